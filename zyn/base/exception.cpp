// zyn/base/exception.cpp
//
// Exception texts (descriptions and display texts) and the conversion of a
// caught exception into a result code at an interface boundary.
#include "zyn/base/exception.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "zyn/base/format.h"
#include "zyn/base/trace.h"

namespace zyn {
namespace {

// "0x" or "iid:" style labels with the value as 8 zero-filled lower-case
// hexadecimal digits.
void AppendHex8(wstring_t& out, std::u16string_view label, uint32_t value) {
  // A width of 8 with fill '0' pads the digits only, since the label is appended separately: 0x10
  // after "iid:" gives "iid:00000010".
  FormatSpec layout;
  layout.width = 8;
  layout.fill = '0';
  out.append(label.data(), label.size());
  FormatUnsigned(out, value, 16, layout);
}

// Narrow text converted to UTF-16 and appended; std::bad_alloc or
// std::bad_cast when it cannot be.
void AppendNarrow(wstring_t& out, const char* text) {
  // Null adds nothing, so an exception without a file still gets a display text, ending in "At (0)
  // " when its line is 0.
  if (text == nullptr) return;
  // The conversion fills a temporary, so when it throws `out` has not been touched.
  const wstring_t converted =
      text::NarrowToUtf16(make_range(reinterpret_cast<cstr8_t>(text), std::strlen(text)), nullptr);
  out.append(converted.data(), converted.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// zyn::Exception

Exception::Exception(const char* file, uint32_t line, std::u16string_view description)
    : m_file(file), m_line(line), m_description(description.data(), description.size()) {}

// Clone copies the nested exception as its concrete type, and that type's copy constructor comes
// back here, so a chain is copied link by link.
Exception::Exception(const Exception& other)
    : std::exception(other),
      m_file(other.m_file),
      m_line(other.m_line),
      m_description(other.m_description),
      m_nested(other.m_nested ? other.m_nested->Clone() : nullptr) {}

Exception& Exception::operator=(const Exception& other) {
  if (this == &other) return *this;
  // Copies first, so that a failure leaves this exception unchanged.
  wstring_t description(other.m_description);
  std::unique_ptr<Exception> nested = other.m_nested ? other.m_nested->Clone() : nullptr;
  std::exception::operator=(other);
  m_file = other.m_file;
  m_line = other.m_line;
  m_description = std::move(description);
  // This goes last because it destroys the old chain, and `other` may be a link of it, as in `e =
  // *e.GetNested()`. The fields of `other` must be read before that.
  m_nested = std::move(nested);
  return *this;
}

// Members go in reverse order: the nested exception, then the description.
Exception::~Exception() = default;

const char* Exception::what() const noexcept { return std::exception::what(); }

wstring_t Exception::GetDescription() const { return m_description; }

Exception& Exception::SetDescription(std::u16string_view text) {
  m_description.assign(text.data(), text.size());
  return *this;
}

Exception& Exception::SetNested(const Exception& inner) {
  // Cloning before replacing keeps the current nested exception when Clone throws, and allows
  // `inner` to be part of the chain that is about to be replaced.
  std::unique_ptr<Exception> copy = inner.Clone();
  m_nested = std::move(copy);
  return *this;
}

Exception& Exception::SetNested(std::unique_ptr<Exception> inner) noexcept {
  m_nested = std::move(inner);
  return *this;
}

wstring_t Exception::GetDisplayText() const {
  try {
    wstring_t out;
    AppendNarrow(out, what());
    out.append(u" - ", 3);
    const wstring_t description = GetDescription();
    out.append(description.data(), description.size());
    out.append(u". At ", 5);
    AppendNarrow(out, m_file);
    out.append(u"(", 1);
    FormatUnsigned(out, m_line, 10, FormatSpec{});
    out.append(u") ", 2);
    return out;
  } catch (const std::bad_alloc&) {
    // Only a lack of memory ends here; std::bad_cast from AppendNarrow passes on to the caller.
    return wstring_t();
  }
}

// ---------------------------------------------------------------------------
// Descriptions of the concrete classes.

wstring_t ResultCodeException::GetDescription() const {
  // The qualified call fetches the plain description. With "Failed" and ePlatformError the result
  // is "Failed: 0x80010100 (Unspecified platform error)".
  wstring_t out = Exception::GetDescription();
  if (!out.empty()) out.append(u": ", 2);
  AppendHex8(out, u"0x", static_cast<uint32_t>(m_code));
  out.append(u" (", 2);
  const ResultText text = GetResultCodeText(m_code);
  if (text.text != nullptr && text.length != 0) {
    const wstring_t converted =
        text::NarrowToUtf16(make_range(reinterpret_cast<const char8_t*>(text.text), text.length), nullptr);
    out.append(converted.data(), converted.size());
  } else {
    // The 19 is the length of this literal and must change with it.
    out.append(u"Unknown result code", 19);
  }
  out.append(u")", 1);
  return out;
}

// The base gets the mapped code, while the description keeps the original number: error 5 becomes
// 0x80000045 with "system result code: 5".
CheckResultFailedException::CheckResultFailedException(const char* file, uint32_t line, Win32Error error)
    : ExceptionBase(file, line, Win32ErrorToResult(error.error)) {
  wstring_t description(u"system result code: ");
  FormatUnsigned(description, error.error, 10, FormatSpec{});
  Exception::SetDescription(description.view());
}

wstring_t GetInterfaceException::GetDescription() const {
  wstring_t out = ResultCodeException::GetDescription();
  AppendHex8(out, u": iid:", m_iid);
  return out;
}

wstring_t CreateInstanceException::GetDescription() const {
  wstring_t out = ResultCodeException::GetDescription();
  AppendHex8(out, u": iid:", m_clsid);
  return out;
}

// This class carries no result code, so the id follows the description directly: "cast:
// iid:9cca5603", or just "iid:9cca5603" without one.
wstring_t BadQueryInterfaceException::GetDescription() const {
  wstring_t out = Exception::GetDescription();
  if (!out.empty()) out.append(u": ", 2);
  AppendHex8(out, u"iid:", m_iid);
  return out;
}

// ---------------------------------------------------------------------------
// Boundary conversion.

namespace {

void TraceChain(ITracer* tracer, const char* prefix, const Exception& e) noexcept {
  // A null prefix is replaced by "" because the trace stream writes a null string as "(null)".
  ZYN_TRACE(tracer, ITracer::tlERR) << (prefix != nullptr ? prefix : "") << e;
}

void TraceStandard(ITracer* tracer, const char* prefix, const std::exception& e) noexcept {
  ZYN_TRACE(tracer, ITracer::tlERR) << (prefix != nullptr ? prefix : "") << e.what();
}

}  // namespace

result_t ManageException(ITracer* tracer, const char* prefix) noexcept {
  // A bare `throw;` with no exception in flight would call std::terminate, so this test must come
  // first.
  if (!std::current_exception()) return eUnknownException;
  try {
    // Rethrowing lets the handlers below sort the exception by type. The first match wins, so
    // derived classes must stay above their bases.
    throw;
  } catch (const ResultCodeException& e) {
    TraceChain(tracer, prefix, e);
    // An exception always stands for a failure: a code that is not one
    // (0 or a success code) must not reach the caller as success.
    const result_t code = e.GetCode();
    return ZYN_FAILED(code) ? code : eUnexpected;
  } catch (const Exception& e) {
    TraceChain(tracer, prefix, e);
    return eUnknownException;
  } catch (const std::bad_alloc& e) {
    TraceStandard(tracer, prefix, e);
    return eOutOfMemory;
  } catch (const std::length_error& e) {
    TraceStandard(tracer, prefix, e);
    return eOutOfMemory;
  } catch (const std::exception& e) {
    TraceStandard(tracer, prefix, e);
    return eUnknownException;
  } catch (...) {
    return eUnknownException;
  }
}

result_t ManageException(IServiceLocator* locator, const char* prefix) noexcept {
  objptr_t<ITracer> tracer;
  if (locator != nullptr && ZYN_FAILED(locator->GetInterface(ITracer::uuid, 0, tracer.VoidRef()))) {
    // Drops whatever a failed lookup left behind, so the conversion below runs without a tracer.
    tracer.reset();
  }
  return ManageException(tracer.get(), prefix);
}

}  // namespace zyn
