// plugins/mail_remoting/testing/mail_loopback.h
//
// Test support for the mail interfaces across a real connection (no
// GoogleTest inside, so the benchmark uses it too):
//   * `MailLoopback`: two ORPC connections over a loopback transport pair
//     with the mail and localisation proxy/stub tables and the mail
//     records' meta-information; the server side serves the objects a test
//     gives it, the client side asks for them by interface id;
//   * `ScriptedScanner`: an IMailScanner that, inside Scan, enumerates the
//     attachments, reads each stream in chunks, and optionally renames the
//     first part, deletes the second and changes the subject.
//
//   plugins::mail::testing::MailLoopback link(&allocator, &tracer);
//   link.Serve(IMailScanner::uuid, &scanner);
//   zyn::objptr_t<IMailScanner> remote = link.Remote<IMailScanner>();
//
// The served objects (a scanner here, the mail model of
// plugins/mail_model) live on the test's stack and are not deleted at
// count 0. One test thread drives a link; the worker delivery runs
// call-backs on the loopback's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_model/mail_model.h"
#include "zyn/base/object.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/connection/testing/connection_pair.h"

namespace plugins::mail::testing {

class MailLoopback {
 public:
  MailLoopback(zyn::IAllocator* allocator, zyn::ITracer* tracer,
               zyn::remoting::testing::Delivery delivery = zyn::remoting::testing::Delivery::kInline);
  ~MailLoopback();
  MailLoopback(const MailLoopback&) = delete;
  MailLoopback& operator=(const MailLoopback&) = delete;

  // The server answers `iid` with `object` (borrowed; asked by
  // QueryInterface(iid) for each lookup).
  void Serve(zyn::iid_t iid, zyn::IObject* object);
  // The client's proxy of what the server serves for I (null on failure;
  // the first call negotiates the features).
  template <typename I>
  zyn::objptr_t<I> Remote() {
    zyn::objptr_t<I> out;
    (void)Lookup(I::uuid, out.VoidRef());
    return out;
  }
  zyn::result_t Lookup(zyn::iid_t iid, void** out);
  // Fails every later send of the client (0: no longer).
  void FailClientSends(zyn::result_t code) noexcept;

  zyn::remoting::testing::ConnectionPair& pair() noexcept { return *m_pair; }

 private:
  zyn::remoting::testing::TableLocator m_typesLocator;
  zyn::objptr_t<zyn::IMetaInfoRegistry> m_types;
  std::vector<zyn::registries::PSFactoryTableEntry> m_rows;
  std::unique_ptr<zyn::remoting::testing::ConnectionPair> m_pair;
  zyn::objptr_t<zyn::IServiceLocator> m_peer;
};

// The scanner's script.
struct ScanScript {
  uint32_t chunk = 4096;        // bytes per Read
  bool renameFirst = false;     // SetName("renamed.txt") on the first attachment
  bool deleteSecond = false;    // Delete() the second attachment
  bool changeSubject = false;   // SetSubject(u"[scanned] " + subject)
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
