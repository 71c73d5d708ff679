// zyn/base/result.h
//
// Defines `zyn::result_t`, the 32-bit result of every framework interface
// method, the named general (facility 0) and platform (facility 1) codes, and
// the functions that give a code's English text and translate Windows errors.
//
//   result_t r = file.Open(path);
//   if (ZYN_FAILED(r)) trace << "open failed: " << zyn::ResultCode(r);
//
// Layout: bit 31 failure, bits 16-30 facility (0 general, 1 platform, 7 Windows
// errors in HRESULT form, 0x2641-0x2646 the host's components), bits 0-15 code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyn {

using result_t = int32_t;

#define ZYN_SUCCEEDED(r) (static_cast<::zyn::result_t>(r) >= 0)
#define ZYN_FAILED(r) (static_cast<::zyn::result_t>(r) < 0)

// Facility of a code (bits 16-30).
constexpr uint32_t ResultFacility(result_t r) noexcept {
  return (static_cast<uint32_t>(r) >> 16) & 0x7FFFu;
}

// General codes (facility 0).
inline constexpr result_t sOk = static_cast<result_t>(0x00000000u);  //  "No error"
inline constexpr result_t sFalse = static_cast<result_t>(0x00000001u);  //  "False"
inline constexpr result_t eNoInterface = static_cast<result_t>(0x80000001u);  //  "Interface not supported"
inline constexpr result_t eUnexpected = static_cast<result_t>(0x80000040u);  //  "Unexpected"
inline constexpr result_t eOutOfMemory = static_cast<result_t>(0x80000041u);  //  "Out of memory"
inline constexpr result_t eNotSupported = static_cast<result_t>(0x80000042u);  //  "Not supported"
inline constexpr result_t eNotImplemented = static_cast<result_t>(0x80000043u);  //  "Not implemented"
inline constexpr result_t eBufferTooSmall = static_cast<result_t>(0x80000044u);  //  "Buffer too small"
inline constexpr result_t eAccessDenied = static_cast<result_t>(0x80000045u);  //  "Access denied"
inline constexpr result_t eInvalidArgument = static_cast<result_t>(0x80000046u);  //  "Invalid argument"
inline constexpr result_t eNotMatched = static_cast<result_t>(0x8000004Au);  //  "Not matched"
inline constexpr result_t eUnspecified = static_cast<result_t>(0x8000004Bu);  //  "Unspecified error"
inline constexpr result_t eNotFound = static_cast<result_t>(0x8000004Cu);  //  "Not found"
inline constexpr result_t eFound = static_cast<result_t>(0x8000004Du);  //  "Found"
inline constexpr result_t eLocked = static_cast<result_t>(0x8000004Fu);  //  "Locked"
inline constexpr result_t eNotLocked = static_cast<result_t>(0x80000050u);  //  "Not locked"
inline constexpr result_t eCancelled = static_cast<result_t>(0x80000051u);  //  "Operation cancelled"
inline constexpr result_t eMethodNotFound = static_cast<result_t>(0x80000057u);  //  "Method not found"
inline constexpr result_t eStackEmpty = static_cast<result_t>(0x80000058u);  //  "Stack is empty"
inline constexpr result_t eMediaError = static_cast<result_t>(0x80000059u);  //  "Media error"
inline constexpr result_t eInvalidSignature = static_cast<result_t>(0x8000005Au);  //  "Invalid signature"
inline constexpr result_t eInvalidVersion = static_cast<result_t>(0x8000005Bu);  //  "Invalid version"
inline constexpr result_t eInvalidSize = static_cast<result_t>(0x8000005Cu);  //  "Invalid size"
inline constexpr result_t eInvalidType = static_cast<result_t>(0x8000005Du);  //  "Invalid type"
inline constexpr result_t eInvalidIndex = static_cast<result_t>(0x8000005Eu);  //  "Invalid index"
inline constexpr result_t eOutOfSpace = static_cast<result_t>(0x80000062u);  //  "Out of space"
inline constexpr result_t eNotReady = static_cast<result_t>(0x80000063u);  //  "Not ready"
inline constexpr result_t eLessThan = static_cast<result_t>(0x80000064u);  //  "Less than"
inline constexpr result_t eMoreThan = static_cast<result_t>(0x80000065u);  //  "More than"
inline constexpr result_t eProhibited = static_cast<result_t>(0x80000066u);  //  "Prohibited"
inline constexpr result_t eAlreadyDone = static_cast<result_t>(0x80000067u);  //  "Already done"
inline constexpr result_t eNeedReboot = static_cast<result_t>(0x80000068u);  //  "Need reboot"
inline constexpr result_t eBasesCorrupted = static_cast<result_t>(0x80000069u);  //  "Bases corrupted"
inline constexpr result_t eInvalidState = static_cast<result_t>(0x8000006Au);  //  "Invalid state"
inline constexpr result_t eNotInitialized = static_cast<result_t>(0x8000006Bu);  //  "Not initialized"
inline constexpr result_t eInsufficientResources = static_cast<result_t>(0x8000006Cu);  //  "Insufficient resources"
inline constexpr result_t eInvalidResult = static_cast<result_t>(0x80000071u);  //  "Invalid result"
inline constexpr result_t eUnknownException = static_cast<result_t>(0x80000072u);  //  "Unknown exception"
inline constexpr result_t eMetaInfoNotFound = static_cast<result_t>(0x80000076u);  //  "Meta information not found"
inline constexpr result_t eNumericOverflow = static_cast<result_t>(0x80000077u);  //  "Numerical type overflow"
inline constexpr result_t eClassNotFound = static_cast<result_t>(0x80000100u);  //  "Class not found"
inline constexpr result_t eSettingsRequired = static_cast<result_t>(0x80000101u);  //  "Settings are required"
inline constexpr result_t eUnexpectedSettings = static_cast<result_t>(0x80000102u);  //  "Unexpected settings"
inline constexpr result_t eWrongSettingsType = static_cast<result_t>(0x80000103u);  //  "Wrong settings type"
inline constexpr result_t eWrongSettingsRevision = static_cast<result_t>(0x80000104u);  //  "Wrong settings revision"
inline constexpr result_t eSettingsNotFound = static_cast<result_t>(0x80000105u);  //  "Settings not found"
inline constexpr result_t eObjectUntrusted = static_cast<result_t>(0x80000106u);  //  "Object is untrusted"
inline constexpr result_t ePropertyNotFound = static_cast<result_t>(0x80000180u);  //  "Property not found"
inline constexpr result_t eTimeout = static_cast<result_t>(0x80000221u);  //  "Operation timeout"

// Platform codes (facility 1).
inline constexpr result_t ePlatformError = static_cast<result_t>(0x80010100u);  //  "Unspecified platform error"
inline constexpr result_t eInvalidHandle = static_cast<result_t>(0x80010101u);  //  "Invalid handle"
inline constexpr result_t eFileNotFound = static_cast<result_t>(0x80010102u);  //  "File not found"
inline constexpr result_t ePathNotFound = static_cast<result_t>(0x80010103u);  //  "Path not found"
inline constexpr result_t eSharingViolation = static_cast<result_t>(0x80010104u);  //  "Sharing violation"
inline constexpr result_t eAlreadyExists = static_cast<result_t>(0x80010105u);  //  "Already exists"
inline constexpr result_t eWaitAbandoned = static_cast<result_t>(0x80010106u);  //  "Wait abandoned"
inline constexpr result_t eSymbolNotFound = static_cast<result_t>(0x80010107u);  //  "Symbol not found"
inline constexpr result_t eSxsIncorrect = static_cast<result_t>(0x80010108u);  //  "Sxs is incorrect"
inline constexpr result_t eInvalidPathName = static_cast<result_t>(0x80010109u);  //  "Invalid path name"
inline constexpr result_t eAnonymousTokenOpen = static_cast<result_t>(0x80010110u);  //  "Cannot open an anonymous level security token"
inline constexpr result_t eInvalidPassword = static_cast<result_t>(0x80010111u);  //  "Password is invalid"
inline constexpr result_t eModuleNotFound = static_cast<result_t>(0x80010112u);  //  "Module not found"
inline constexpr result_t eBadImageSignature = static_cast<result_t>(0x80010113u);  //  "System image bad signature"
inline constexpr result_t eCloudFileRequestAborted = static_cast<result_t>(0x80010114u);  //  "Cloud file request aborted"
inline constexpr result_t eMappingFailed = static_cast<result_t>(0x80010115u);  //  "Memory mapping failed"

// A code's text: {text, length}; {nullptr, 0} means "no text". The text is
// static and not NUL-terminated by contract (callers use the length).
struct ResultText {
  const char* text;
  size_t length;
};

// Signature of a text provider, as trace items and exception descriptions take it.
using ResultTextProvider = ResultText (*)(result_t);

// zyn::GetResultCodeText()
//
// Facility 0 and 1 codes from the general and platform tables; "Unknown result
// code" for any code of any facility that has no entry. Thread-safe.
ResultText GetResultCodeText(result_t code) noexcept;

// zyn::GetResultCodeTextAll()
//
// The host's text provider: facilities 0x2641-0x2644 and 0x2646 from their own
// tables (the empty range for an unlisted code of those facilities), every
// other facility through GetResultCodeText. Thread-safe.
ResultText GetResultCodeTextAll(result_t code) noexcept;

// zyn::Win32ErrorToResult()
//
// Translates a Windows error number or HRESULT: a listed error gives its code;
// an unlisted error below 0x10000 gives 0x80070000 | e; any other non-negative
// value gives 0; a failure HRESULT of facility 7 is unwrapped to its low 16
// bits and translated again (one that carries error 0 gives ePlatformError,
// so a failure never comes out as success); any other failure HRESULT gives
// ePlatformError. Thread-safe.
[[nodiscard]] result_t Win32ErrorToResult(uint32_t error) noexcept;

}  // namespace zyn
