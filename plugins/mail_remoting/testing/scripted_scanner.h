// plugins/mail_remoting/testing/scripted_scanner.h
//
// Test support for the mail interfaces across a real connection (no
// GoogleTest inside, so the benchmark uses it too): `ScriptedScanner`, an
// IMailScanner that, inside Scan, enumerates the attachments, reads each
// stream in chunks up to the first short read, and optionally renames the first part, deletes the
// second and changes the subject (served over a plugins::mail::MailLoopback
// in the tests, benchmarks and fuzz targets).
//
//   plugins::mail::testing::ScriptedScanner scanner;
//   plugins::mail::MailLoopback link(&allocator, &tracer);
//   link.Serve(IMailScanner::uuid, &scanner);
//
// The scanner lives on the test's stack and is not deleted at count 0; its
// Scan runs on the thread the loopback delivers on.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/object.h"

namespace plugins::mail::testing {

// The scanner's script.
struct ScanScript {
  uint32_t chunk = 4096;            // bytes per Read
  bool renameFirst = false;         // SetName("renamed.txt") on the first attachment
  bool deleteSecond = false;        // Delete() the second attachment
  bool changeSubject = false;       // SetSubject(u"[scanned] " + subject)
  zyn::result_t answer = zyn::sOk;  // what Scan returns when every call succeeded
};

class ScriptedScanner final : public IMailScanner {
 public:
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override;
  // Runs the script against `message`; the first failing call's result
  // ends the scan and is returned.
  zyn::result_t Scan(uint64_t processId, bool incoming, IMailMessage* message) noexcept override;

  ScanScript script;
  uint64_t lastProcessId = 0;
  bool lastIncoming = false;
  uint64_t bytesRead = 0;
  uint32_t attachmentsSeen = 0;
  std::atomic<uint32_t> refs{0};
};

}  // namespace plugins::mail::testing
