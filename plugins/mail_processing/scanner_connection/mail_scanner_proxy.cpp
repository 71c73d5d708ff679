// plugins/mail_processing/scanner_connection/mail_scanner_proxy.cpp
#include "plugins/mail_processing/scanner_connection/mail_scanner_proxy.h"

#include <utility>

#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

zyn::objptr_t<MailScannerProxy> MailScannerProxy::Create() {
  return zyn::objptr_t<MailScannerProxy>(zyn::detail::NewAllocatedObject<MailScannerProxy>(nullptr));
}

MailScannerProxy::MailScannerProxy() : m_tracer(GetPluginTracer()) {}

zyn::objptr_t<mail::IMailScanner> MailScannerProxy::Connect() {
  {
    std::lock_guard lock(m_lock);
    if (m_scanner) return m_scanner;
  }
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Connect to mail_scanner";
  zyn::objptr_t<mail::IMailScanner> connected = GetProductService<mail::IMailScanner>();
  zyn::objptr_t<mail::IMailScanner> previous;
  {
    std::lock_guard lock(m_lock);
    previous = std::exchange(m_scanner, connected);
  }
  return connected;  // `previous` (another thread's connection, if any) is released here, unlocked
}

void MailScannerProxy::Forget(mail::IMailScanner* failed) noexcept {
  zyn::objptr_t<mail::IMailScanner> dropped;
  std::lock_guard lock(m_lock);
  // A scanner another thread has connected since is left alone.
  if (m_scanner.get() == failed) dropped = std::move(m_scanner);
  // `dropped` is declared before the guard, so it is released after the unlock.
}

zyn::result_t MailScannerProxy::Scan(uint64_t processId, bool incoming, mail::IMailMessage* message) noexcept {
  zyn::objptr_t<mail::IMailScanner> scanner;
  try {
    scanner = Connect();
    const zyn::result_t r = scanner->Scan(processId, incoming, message);
    if (ZYN_FAILED(r)) throw zyn::CheckResultFailedException(kMailScannerProxyFile, kMailScannerProxyLine, r);
    return zyn::sOk;
  } catch (...) {
    // A failed connection leaves `scanner` null: only a null cache matches,
    // and there is nothing to clear.
    Forget(scanner.get());
    return zyn::ManageException(m_tracer.get());
  }
}

}  // namespace plugins::mail_processing
