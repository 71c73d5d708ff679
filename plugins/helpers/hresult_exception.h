// plugins/helpers/hresult_exception.h
//
// `plugins::helpers::HResultCodeException`, the exception the add-in throws
// when a COM, Outlook or MAPI call fails: the HRESULT and the COM error
// information of the failing call, taken from the throwing thread when the
// exception is made. Also `BstrToText`.
//
//   if (FAILED(hr)) throw plugins::helpers::HResultCodeException(__FILE__, __LINE__, hr);
//   // GetDescription(): "HRESULT=0x80004005 description: Disk full file: Store"
#pragma once

#include <cstdint>

#include "platform/win/com_error/error_info.h"
#include "zyn/base/exception.h"
#include "zyn/base/string.h"

namespace plugins::helpers {

// plugins::helpers::HResultCodeException
//
// A zyn::Exception (file, line, description, nested) with `hr`. The
// description is empty when it is made. The constructor takes the calling
// thread's COM error information (win::GetErrorInfo with reserved 0, which
// empties the thread's slot) and keeps its description and source, so the
// text is the same however often, and on whichever thread, it is formatted.
// GetDescription: the description, " " when it is not empty, "HRESULT=0x"
// and `hr` as 8 lower-case hexadecimal digits; then, when there was error
// information, " description: " and its description when that is not empty,
// and " file: " and its source when that is not empty. ManageException gives
// eUnknownException.
class HResultCodeException : public zyn::ExceptionBase<HResultCodeException, zyn::Exception> {
 public:
  static constexpr char kName[] = "HResultCodeException";

  // Throws std::bad_alloc when the error texts cannot be kept.
  HResultCodeException(const char* file, uint32_t line, win::HRESULT hr);

  win::HRESULT hr() const noexcept { return m_hr; }
  bool HasErrorInfo() const noexcept { return m_hasErrorInfo; }

  zyn::wstring_t GetDescription() const override;

 private:
  win::HRESULT m_hr;
  bool m_hasErrorInfo = false;
  zyn::wstring_t m_errorDescription;
  zyn::wstring_t m_errorSource;
};

// plugins::helpers::ManageHResultException()
//
// zyn::ManageException for the add-in's mail objects: call only inside a
// catch handler. The exception is classified and traced (level 300) as
// ManageException does, but an HResultCodeException gives its own HRESULT
// when that is a failure (eUnexpected when it is not), so a failing MAPI
// call reaches the scanner with MAPI's code. Never throws.
[[nodiscard]] zyn::result_t ManageHResultException(zyn::ITracer* tracer, const char* prefix = nullptr) noexcept;

// plugins::helpers::BstrToText()
//
// The SysStringLen units of `text` (NULs inside kept); null gives an empty
// text. Throws std::bad_alloc.
zyn::wstring_t BstrToText(win::BSTR text);

}  // namespace plugins::helpers
