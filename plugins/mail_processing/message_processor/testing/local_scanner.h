// plugins/mail_processing/message_processor/testing/local_scanner.h
//
// Test support of the message processor: `LocalScanner`, an IMailScanner in
// the test's process whose scan is a function the test gives, counting its
// references (a scan abandoned by the processor lets go of it last, so a
// test waits for refs() to come back to 0 before it ends).
//
//   LocalScanner scanner;
//   scanner.body = [](mail::IMailMessage* m) { return zyn::sOk; };
//
// Lives on the test's stack (Release never deletes). `body` is set before
// the first scan; scans may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/result.h"

namespace plugins::mail_processing::testing {

class LocalScanner final : public mail::IMailScanner {
 public:
  uint32_t AddRef() noexcept override { return ++m_refs; }
  uint32_t Release() noexcept override { return --m_refs; }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != mail::IMailScanner::uuid) {
      *out = nullptr;
      return zyn::eNoInterface;
    }
    AddRef();
    *out = static_cast<mail::IMailScanner*>(this);
    return zyn::sOk;
  }
  zyn::result_t Scan(uint64_t, bool, mail::IMailMessage* message) noexcept override { return body(message); }
  uint32_t refs() const noexcept { return m_refs.load(); }

  std::function<zyn::result_t(mail::IMailMessage*)> body;

 private:
  std::atomic<uint32_t> m_refs{0};
};

}  // namespace plugins::mail_processing::testing
