// apps/demo/scan_stage.h
//
// The demo's scan stage: mail scanned end to end. Two messages from
// testing/mail (one carrying the anti-malware test string in an attachment,
// one clean) are seeded into the MAPI stand-in; for each, the add-in side
// opens it through a MAPI session, builds the small mail model from what
// MAPI gives (subject, attachments with their bytes) and calls
// IMailScanner::Scan through its generated proxy over a loopback pair of
// ORPC connections. On the product side a demo scanner (the product's
// stand-in) reads every attachment in chunks through the call-backs, finds
// the test string, deletes that attachment and marks the subject. Back on
// the add-in side the changes are saved into the MAPI message, which is
// written out as RFC 5322 text and checked.
//
//   bool ok = zyn::demo::RunScanStage(folder, std::cout);
#pragma once

#include <ostream>
#include <string>

namespace zyn::demo {

// Runs the stage; the written messages go to `folder` + "/mail". True when
// every check passed.
bool RunScanStage(const std::string& folder, std::ostream& out);

}  // namespace zyn::demo
