// zyn/base/exception.h
//
// The framework's exceptions: `zyn::Exception` (source file, line, UTF-16
// description, owned nested exception) and its concrete classes made through
// `zyn::ExceptionBase`, the check macros that throw them with file and line,
// and `zyn::ManageException`, which turns the exception being handled into a
// `result_t` (and a trace line at level 300) at an interface boundary.
//
//   ZYN_CHECK_RESULT(file->Open(path));        // throws CheckResultFailedException
//   ZYN_CHECK(size <= limit);                  // throws CheckFailedException
//   ...
//   } catch (...) { return zyn::ManageException(tracer, "Open failed: "); }
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/win/core/error.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"

namespace zyn {

// The source path that the object-client helpers (zyn/base/objclient.h) put
// into the exceptions they throw, and the lines they name.
inline constexpr const char kObjClientFile[] = "zyn/base/objclient.h";
inline constexpr uint32_t kGetInterfaceLine = 113;
inline constexpr uint32_t kCreateInstanceLine = 76;

// zyn::Win32Error
//
// A Windows error number (win::GetLastError()) as a distinct type, so that the
// CheckResultFailedException constructor for errors can never be chosen for a
// `result_t` (or the other way round) by an integer conversion.
struct Win32Error {
  uint32_t error;
};

// zyn::Exception
//
// Base of every framework exception: {file (not owned; a string literal such
// as __FILE__ or null), line, description (UTF-16, may be empty), nested
// exception (owned, may be null)}. Copying deep-copies the nested exception
// with Clone. Concrete classes derive through zyn::ExceptionBase, which
// supplies what(), Rethrow and Clone. An exception object belongs to one
// thread at a time.
class Exception : public std::exception {
 public:
  Exception(const Exception& other);
  Exception(Exception&& other) noexcept = default;
  Exception& operator=(const Exception& other);
  Exception& operator=(Exception&& other) noexcept = default;
  // Deletes the nested exception, then the description.
  ~Exception() override;

  // zyn::Exception::what()
  //
  // The concrete class's name ("CheckFailedException", ...); this base keeps
  // the standard library's text.
  const char* what() const noexcept override;

  // zyn::Exception::GetDescription()
  //
  // The description as a new string. Classes with a code or an id append them
  // (see each class). Throws std::bad_alloc when memory runs out.
  virtual wstring_t GetDescription() const;

  // zyn::Exception::Rethrow()
  //
  // Throws a copy of this object as its concrete type.
  [[noreturn]] virtual void Rethrow() const = 0;

  // zyn::Exception::Clone()
  //
  // A heap copy of this object as its concrete type (nested exception
  // included); the caller owns it.
  [[nodiscard]] virtual std::unique_ptr<Exception> Clone() const = 0;

  // zyn::Exception::GetDisplayText()
  //
  // The one-line form used in traces: what(), " - ", GetDescription(),
  // ". At ", the file, "(", the line in decimal, ") ". Gives an empty text when
  // memory runs out while it is built; a file or what() text that the current
  // locale cannot convert throws std::bad_cast.
  wstring_t GetDisplayText() const;

  // The source file as the thrower gave it (null when none).
  const char* GetFile() const noexcept { return m_file; }
  uint32_t GetLine() const noexcept { return m_line; }
  // The plain description field, without what GetDescription adds.
  const wstring_t& GetPlainDescription() const noexcept { return m_description; }
  // The nested (inner) exception, borrowed; null when none.
  const Exception* GetNested() const noexcept { return m_nested.get(); }

  // Builder calls; each returns this exception. The concrete classes hide
  // them with forms that return the concrete type, so that
  //   throw zyn::SystemException().SetCode(code).SetFile(__FILE__).SetLine(__LINE__);
  // throws the concrete class.
  //
  // SetDescription copies `text` (std::bad_alloc when memory runs out).
  Exception& SetDescription(std::u16string_view text);
  Exception& SetFile(const char* file) noexcept {
    m_file = file;
    return *this;
  }
  Exception& SetLine(uint32_t line) noexcept {
    m_line = line;
    return *this;
  }
  // Stores a copy (Clone) of `inner` as the nested exception, replacing any
  // earlier one.
  Exception& SetNested(const Exception& inner);
  // Adopts `inner` (may be null) as the nested exception.
  Exception& SetNested(std::unique_ptr<Exception> inner) noexcept;

 protected:
  Exception() noexcept = default;
  Exception(const char* file, uint32_t line) noexcept : m_file(file), m_line(line) {}
  Exception(const char* file, uint32_t line, std::u16string_view description);

 private:
  const char* m_file = nullptr;
  uint32_t m_line = 0;
  wstring_t m_description;
  std::unique_ptr<Exception> m_nested;
};

class ResultCodeException;

// zyn::ExceptionBase
//
// Supplies what() (Derived::kName), Rethrow and Clone for Derived, and the
// builder calls returning Derived&. Base is zyn::Exception or one of its
// concrete classes; Base's constructors are inherited.
template <typename Derived, typename Base>
class ExceptionBase : public Base {
 public:
  using Base::Base;

  const char* what() const noexcept override { return Derived::kName; }
  [[noreturn]] void Rethrow() const override { throw static_cast<const Derived&>(*this); }
  [[nodiscard]] std::unique_ptr<Exception> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }

  Derived& SetDescription(std::u16string_view text) {
    Exception::SetDescription(text);
    return Self();
  }
  Derived& SetFile(const char* file) noexcept {
    Exception::SetFile(file);
    return Self();
  }
  Derived& SetLine(uint32_t line) noexcept {
    Exception::SetLine(line);
    return Self();
  }
  Derived& SetNested(const Exception& inner) {
    Exception::SetNested(inner);
    return Self();
  }
  Derived& SetNested(std::unique_ptr<Exception> inner) noexcept {
    Exception::SetNested(std::move(inner));
    return Self();
  }
  // Only for classes that carry a result code.
  Derived& SetCode(result_t code) noexcept requires std::is_base_of_v<ResultCodeException, Base> {
    Base::SetCode(code);
    return Self();
  }

 private:
  Derived& Self() noexcept { return static_cast<Derived&>(*this); }
};

// zyn::ResultCodeException
//
// An exception carrying a `result_t`. GetDescription: the description, ": "
// when it is not empty, "0x" and the code as 8 lower-case hexadecimal digits,
// " (", the code's text (zyn::GetResultCodeText), ")". ManageException gives
// the code as the result.
class ResultCodeException : public ExceptionBase<ResultCodeException, Exception> {
 public:
  static constexpr char kName[] = "ResultCodeException";

  ResultCodeException() noexcept = default;
  // No file, line 0.
  explicit ResultCodeException(result_t code, std::u16string_view description = {})
      : ExceptionBase(nullptr, 0, description), m_code(code) {}
  ResultCodeException(const char* file, uint32_t line, result_t code, std::u16string_view description = {})
      : ExceptionBase(file, line, description), m_code(code) {}

  wstring_t GetDescription() const override;

  result_t GetCode() const noexcept { return m_code; }
  ResultCodeException& SetCode(result_t code) noexcept {
    m_code = code;
    return *this;
  }

 private:
  result_t m_code = 0;
};

// zyn::CheckResultFailedException
//
// Thrown when a called function's result fails (ZYN_CHECK_RESULT) or a
// Windows call fails (ZYN_CHECK_WIN32).
class CheckResultFailedException : public ExceptionBase<CheckResultFailedException, ResultCodeException> {
 public:
  static constexpr char kName[] = "CheckResultFailedException";

  // The failed result; empty description.
  CheckResultFailedException(const char* file, uint32_t line, result_t code) : ExceptionBase(file, line, code) {}
  // The code is zyn::Win32ErrorToResult(error); the description is
  // "system result code: " and the error number in decimal.
  CheckResultFailedException(const char* file, uint32_t line, Win32Error error);
};

// zyn::CheckFailedException
//
// Thrown when a checked condition is false (ZYN_CHECK). No code, empty
// description; ManageException gives eUnknownException.
class CheckFailedException : public ExceptionBase<CheckFailedException, Exception> {
 public:
  static constexpr char kName[] = "CheckFailedException";

  CheckFailedException(const char* file, uint32_t line) noexcept : ExceptionBase(file, line) {}
};

// zyn::GetInterfaceException
//
// Thrown by the throwing zyn::GetInterface (zyn/base/objclient.h) when a
// service locator does not give the interface: the locator's code, the
// interface id, line 113, empty description. GetDescription: the
// ResultCodeException text, ": iid:" and the id as 8 lower-case hexadecimal
// digits.
class GetInterfaceException : public ExceptionBase<GetInterfaceException, ResultCodeException> {
 public:
  static constexpr char kName[] = "GetInterfaceException";

  GetInterfaceException(iid_t iid, const char* file, result_t code)
      : ExceptionBase(file, kGetInterfaceLine, code), m_iid(iid) {}

  wstring_t GetDescription() const override;
  iid_t GetIid() const noexcept { return m_iid; }

 private:
  iid_t m_iid;
};

// zyn::CreateInstanceException
//
// Thrown when an object of a class cannot be created: the code, the class
// id, file kObjClientFile, line 76, empty description. GetDescription labels
// the class id "iid:" like GetInterfaceException.
class CreateInstanceException : public ExceptionBase<CreateInstanceException, ResultCodeException> {
 public:
  static constexpr char kName[] = "CreateInstanceException";

  CreateInstanceException(result_t code, clsid_t clsid)
      : ExceptionBase(kObjClientFile, kCreateInstanceLine, code), m_clsid(clsid) {}

  wstring_t GetDescription() const override;
  clsid_t GetClassId() const noexcept { return m_clsid; }

 private:
  clsid_t m_clsid;
};

// zyn::SystemException
//
// A failed system service, with its code; usually built with the builder
// calls (SetDescription, SetCode, SetFile, SetLine).
class SystemException : public ExceptionBase<SystemException, ResultCodeException> {
 public:
  static constexpr char kName[] = "SystemException";

  SystemException() noexcept = default;
  SystemException(const char* file, uint32_t line, result_t code, std::u16string_view description = {})
      : ExceptionBase(file, line, code, description) {}
};

// zyn::BadQueryInterfaceException
//
// Thrown when an object does not answer an interface id it was required to
// answer. GetDescription: the description, ": " when it is not empty, "iid:"
// and the id as 8 lower-case hexadecimal digits. ManageException gives
// eUnknownException.
class BadQueryInterfaceException : public ExceptionBase<BadQueryInterfaceException, Exception> {
 public:
  static constexpr char kName[] = "BadQueryInterfaceException";

  BadQueryInterfaceException(const char* file, uint32_t line, iid_t iid, std::u16string_view description = {})
      : ExceptionBase(file, line, description), m_iid(iid) {}

  wstring_t GetDescription() const override;
  iid_t GetIid() const noexcept { return m_iid; }

 private:
  iid_t m_iid;
};

}  // namespace zyn

namespace zyn::datetime {

// zyn::datetime::TimeSystemError
//
// A failed time or time-zone call. Derives from SystemException directly and
// changes only what() ("TimeSystemError"): Rethrow and Clone give a
// SystemException with the same file, line, description, code and nested
// exception.
class TimeSystemError : public SystemException {
 public:
  static constexpr char kName[] = "TimeSystemError";

  TimeSystemError() noexcept = default;
  TimeSystemError(const char* file, uint32_t line, result_t code, std::u16string_view description = {})
      : SystemException(file, line, code, description) {}

  const char* what() const noexcept override { return kName; }

  TimeSystemError& SetDescription(std::u16string_view text) {
    Exception::SetDescription(text);
    return *this;
  }
  TimeSystemError& SetCode(result_t code) noexcept {
    ResultCodeException::SetCode(code);
    return *this;
  }
  TimeSystemError& SetFile(const char* file) noexcept {
    Exception::SetFile(file);
    return *this;
  }
  TimeSystemError& SetLine(uint32_t line) noexcept {
    Exception::SetLine(line);
    return *this;
  }
  TimeSystemError& SetNested(const Exception& inner) {
    Exception::SetNested(inner);
    return *this;
  }
};

}  // namespace zyn::datetime

namespace zyn {

// zyn::ManageException() (tracer form)
//
// Call only inside a catch handler (outside one it gives eUnknownException
// and traces nothing). Classifies the exception being handled, in this order:
//   zyn::ResultCodeException (any subclass)  its code; eUnexpected
//                                            (eUnexpected) when the code is
//                                            not a failure (0 or positive)
//   any other zyn::Exception                 eUnknownException
//   std::bad_alloc, std::length_error        eOutOfMemory
//   any other std::exception                 eUnknownException
//   anything else                            eUnknownException, not traced
// The first five write one line at level 300 (tlERR) into `tracer` (none when
// null or when the tracer refuses the level): `prefix` (nothing when null),
// then the exception chain (display texts joined by ";"), or for a standard
// exception its what() ("(null)" when null). Never throws: a failure while
// tracing only shortens or drops the line. Thread-safe.
[[nodiscard]] result_t ManageException(ITracer* tracer = nullptr, const char* prefix = nullptr) noexcept;

// zyn::ManageException() (service-locator form)
//
// Asks `locator` for its tracer (ITracer, instance 0) and converts as the
// tracer form does, releasing the tracer afterwards. Without a locator, or
// when the lookup fails, it converts without tracing. Object factories pass
// the prefix "Exception during object construction: ".
[[nodiscard]] result_t ManageException(IServiceLocator* locator, const char* prefix = nullptr) noexcept;

}  // namespace zyn

// Check macros. Each evaluates its argument exactly once and throws with the
// file and line of the macro's use.
//
// ZYN_CHECK(cond): throws zyn::CheckFailedException when `cond` is false.
#define ZYN_CHECK(cond)                                                 \
  do {                                                                  \
    if (!(cond)) throw ::zyn::CheckFailedException(__FILE__, __LINE__); \
  } while (false)

// ZYN_CHECK_RESULT(expr): throws zyn::CheckResultFailedException with the
// result when `expr` (a result_t) fails.
#define ZYN_CHECK_RESULT(expr)                                                        \
  do {                                                                                \
    const ::zyn::result_t zyn_check_result_ = (expr);                                 \
    if (ZYN_FAILED(zyn_check_result_)) {                                              \
      throw ::zyn::CheckResultFailedException(__FILE__, __LINE__, zyn_check_result_); \
    }                                                                                 \
  } while (false)

// ZYN_CHECK_WIN32(expr): for a platform call that reports failure by giving
// false and leaving the error in win::GetLastError(); throws
// zyn::CheckResultFailedException built from that error when `expr` is false.
#define ZYN_CHECK_WIN32(expr)                                                                                \
  do {                                                                                                       \
    if (!(expr)) {                                                                                           \
      throw ::zyn::CheckResultFailedException(__FILE__, __LINE__, ::zyn::Win32Error{::win::GetLastError()}); \
    }                                                                                                        \
  } while (false)

// ZYN_THROW_RESULT(code): throws zyn::ResultCodeException with `code`.
#define ZYN_THROW_RESULT(code) throw ::zyn::ResultCodeException(__FILE__, __LINE__, (code))
