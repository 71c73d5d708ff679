// apps/demo/scan_stage.h
//
// The demo's scan stage: mail scanned end to end by the add-in's own
// components. The mail client's MAPI and the stand-in product are installed
// (apps/demo/machine.h); the product's services run in this process and
// the add-in reaches its root across a loopback pair of ORPC connections
// (apps/demo/product_road.h). Five messages from testing/mail are seeded
// into the MAPI stand-in: three are received (a clean one with two
// attachments, one with the anti-malware test string in an attachment, one
// carrying a message that has it in its own attachment), one is opened for
// reading (HTML body) and one is sent. The stand-in mail client loads
// `CAddin` over its real components and connects it; received mail is
// scanned on the add-in's background thread, the read and the sent message
// at once on the client's user-interface thread; the product's scanner
// reads the bodies and attachments through the call-backs, deletes the
// infected attachments and marks the subjects. The stage prints what was
// scanned and what changed, writes every message out as RFC 5322 text and
// checks that the infected attachments are gone and nothing else changed.
//
//   bool ok = zyn::demo::RunScanStage({.descriptor = "/build/suite_descriptor.so", .folder = folder}, std::cout);
#pragma once

#include <ostream>
#include <string>

namespace zyn::demo {

struct ScanStagePlan {
  std::string descriptor;  // the built product descriptor module
  std::string folder;      // the demo's folder: the product goes to "<folder>/road/product", mail to "<folder>/mail"
};

// Runs the stage. True when every check passed.
bool RunScanStage(const ScanStagePlan& plan, std::ostream& out);

}  // namespace zyn::demo
