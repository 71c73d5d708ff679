// plugins/mail_processing/scanner_connection/mail_scanner_proxy.h
//
// `plugins::mail_processing::MailScannerProxy`: the add-in's own IMailScanner.
// It connects to the product's mail scanner on its first scan, forwards each
// scan to it, and drops the connection after any failed scan so that the
// next scan connects again. The message processor owns one and scans through
// it from its worker threads.
//
//   zyn::objptr_t<MailScannerProxy> scanner = MailScannerProxy::Create();  // throws without a tracer
//   const zyn::result_t r = scanner->Scan(processId, /*incoming=*/true, message);
//
// Thread rule: Scan and Connect may run on several threads at once; the
// cached scanner is read, replaced and cleared under the proxy's own lock,
// and every call into the product runs outside it.
#pragma once

#include <cstdint>
#include <mutex>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

// The source and line a failed scan's exception names.
inline constexpr char kMailScannerProxyFile[] = "mail_scanner_proxy";
inline constexpr uint32_t kMailScannerProxyLine = 29;

class MailScannerProxy : public zyn::ObjectImpl<mail::IMailScanner> {
 public:
  // A proxy with its tracer (GetPluginTracer) and no connection yet, counted
  // among the module's live objects. Throws what GetPluginTracer throws.
  static zyn::objptr_t<MailScannerProxy> Create();

  // Slot 3: Connect, then the connected scanner's Scan with the same
  // arguments. 0 when both succeed. Any failure (no product, no scanner
  // service, a broken connection, the scan's own failing result) drops the
  // cached scanner, when it is still the one that failed, and returns the
  // code zyn::ManageException gives (traced at level 300). Never throws.
  zyn::result_t Scan(uint64_t processId, bool incoming, mail::IMailMessage* message) noexcept override;

  // MailScannerProxy::Connect()
  //
  // The cached scanner with one more reference; without one, traces
  // "Connect to mail_scanner" (700), asks the product for IMailScanner and
  // caches it. Throws zyn::CheckResultFailedException ("remoting_helpers",
  // line 32) with the lookup's code.
  zyn::objptr_t<mail::IMailScanner> Connect();

  MailScannerProxy(const MailScannerProxy&) = delete;
  MailScannerProxy& operator=(const MailScannerProxy&) = delete;

 protected:
  MailScannerProxy();
  ~MailScannerProxy() override = default;

 private:
  // Clears the cache when it still holds `failed`; the reference is released
  // after the lock is left.
  void Forget(mail::IMailScanner* failed) noexcept;

  // Constant after construction.
  const zyn::objptr_t<zyn::ITracer> m_tracer;

  std::mutex m_lock;
  zyn::objptr_t<mail::IMailScanner> m_scanner;  // guarded by m_lock
};

}  // namespace plugins::mail_processing
