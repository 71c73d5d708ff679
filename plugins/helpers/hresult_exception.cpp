// plugins/helpers/hresult_exception.cpp
#include "plugins/helpers/hresult_exception.h"

#include <memory>

namespace plugins::helpers {
namespace {

// Copies the calling thread's COM error texts once, in the constructor, and formats them later
// from those copies, so GetDescription touches no thread state. ManageHResultException works from
// the exception in flight and turns it into a result code. The two deleters tie BSTR and
// IErrorInfo ownership to scopes, so a text copy that throws still releases both.
struct BstrDeleter {
  void operator()(char16_t* text) const noexcept { win::SysFreeString(text); }
};
using BstrHolder = std::unique_ptr<char16_t, BstrDeleter>;

struct ErrorInfoReleaser {
  void operator()(win::IErrorInfo* info) const noexcept { info->Release(); }
};

void AppendAscii(zyn::wstring_t& out, const char* text) {
  for (; *text != '\0'; ++text) out.push_back(static_cast<char16_t>(*text));
}

}  // namespace

HResultCodeException::HResultCodeException(const char* file, uint32_t line, win::HRESULT hr)
    : ExceptionBase(file, line), m_hr(hr) {
  win::IErrorInfo* raw = nullptr;
  if (win::GetErrorInfo(0, &raw) != win::S_OK || raw == nullptr) return;
  const std::unique_ptr<win::IErrorInfo, ErrorInfoReleaser> info(raw);
  m_hasErrorInfo = true;
  win::BSTR text = nullptr;
  // The temporary holder frees the BSTR at the end of the statement, after BstrToText has copied
  // it, even when the copy throws.
  if (info->GetDescription(&text) == win::S_OK) m_errorDescription = BstrToText(BstrHolder(text).get());
  // The old pointer has been freed by now, so it must not be carried into the next call.
  text = nullptr;
  if (info->GetSource(&text) == win::S_OK) m_errorSource = BstrToText(BstrHolder(text).get());
}

zyn::wstring_t HResultCodeException::GetDescription() const {
  zyn::wstring_t text = GetPlainDescription();
  if (!text.empty()) text.push_back(u' ');
  AppendAscii(text, "HRESULT=0x");
  const auto value = static_cast<uint32_t>(m_hr);
  // Highest digit first: for 0x80004005, shift 28 gives '8' and shift 0 gives the final '5'.
  for (int shift = 28; shift >= 0; shift -= 4)
    text.push_back(static_cast<char16_t>(u"0123456789abcdef"[(value >> shift) & 0xF]));
  if (m_hasErrorInfo) {
    if (!m_errorDescription.empty()) {
      AppendAscii(text, " description: ");
      text.append(m_errorDescription.data(), m_errorDescription.size());
    }
    if (!m_errorSource.empty()) {
      AppendAscii(text, " file: ");
      text.append(m_errorSource.data(), m_errorSource.size());
    }
  }
  return text;
}

zyn::result_t ManageHResultException(zyn::ITracer* tracer, const char* prefix) noexcept {
  // This runs first so that the exception is traced once and a fallback code is ready; the bare
  // throw below only raises the same exception again to learn its type.
  const zyn::result_t managed = zyn::ManageException(tracer, prefix);
  try {
    throw;
  } catch (const HResultCodeException& e) {
    return e.hr() < 0 ? static_cast<zyn::result_t>(e.hr()) : zyn::eUnexpected;
  } catch (...) {
    return managed;
  }
}

zyn::wstring_t BstrToText(win::BSTR text) {
  if (text == nullptr) return {};
  return zyn::wstring_t(text, win::SysStringLen(text));
}

}  // namespace plugins::helpers
