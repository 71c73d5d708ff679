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
constexpr uint32_t ResultFacility(result_t r) noexcept { return (static_cast<uint32_t>(r) >> 16) & 0x7FFFu; }

// The named codes, each written once: X(name, bits, text). The list makes
// the constants below and the text tables of GetResultCodeText
// (zyn/base/result.cpp), so a comment can name a code (eInvalidArgument)
// and its value and text are found here.
//
// General codes (facility 0).
#define ZYN_GENERAL_RESULT_CODES(X)                                 \
  X(sOk, 0x00000000u, "No error")                                   \
  X(sFalse, 0x00000001u, "False")                                   \
  X(eNoInterface, 0x80000001u, "Interface not supported")           \
  X(eUnexpected, 0x80000040u, "Unexpected")                         \
  X(eOutOfMemory, 0x80000041u, "Out of memory")                     \
  X(eNotSupported, 0x80000042u, "Not supported")                    \
  X(eNotImplemented, 0x80000043u, "Not implemented")                \
  X(eBufferTooSmall, 0x80000044u, "Buffer too small")               \
  X(eAccessDenied, 0x80000045u, "Access denied")                    \
  X(eInvalidArgument, 0x80000046u, "Invalid argument")              \
  X(eNotMatched, 0x8000004Au, "Not matched")                        \
  X(eUnspecified, 0x8000004Bu, "Unspecified error")                 \
  X(eNotFound, 0x8000004Cu, "Not found")                            \
  X(eFound, 0x8000004Du, "Found")                                   \
  X(eLocked, 0x8000004Fu, "Locked")                                 \
  X(eNotLocked, 0x80000050u, "Not locked")                          \
  X(eCancelled, 0x80000051u, "Operation cancelled")                 \
  X(eMethodNotFound, 0x80000057u, "Method not found")               \
  X(eStackEmpty, 0x80000058u, "Stack is empty")                     \
  X(eMediaError, 0x80000059u, "Media error")                        \
  X(eInvalidSignature, 0x8000005Au, "Invalid signature")            \
  X(eInvalidVersion, 0x8000005Bu, "Invalid version")                \
  X(eInvalidSize, 0x8000005Cu, "Invalid size")                      \
  X(eInvalidType, 0x8000005Du, "Invalid type")                      \
  X(eInvalidIndex, 0x8000005Eu, "Invalid index")                    \
  X(eOutOfSpace, 0x80000062u, "Out of space")                       \
  X(eNotReady, 0x80000063u, "Not ready")                            \
  X(eLessThan, 0x80000064u, "Less than")                            \
  X(eMoreThan, 0x80000065u, "More than")                            \
  X(eProhibited, 0x80000066u, "Prohibited")                         \
  X(eAlreadyDone, 0x80000067u, "Already done")                      \
  X(eNeedReboot, 0x80000068u, "Need reboot")                        \
  X(eBasesCorrupted, 0x80000069u, "Bases corrupted")                \
  X(eInvalidState, 0x8000006Au, "Invalid state")                    \
  X(eNotInitialized, 0x8000006Bu, "Not initialized")                \
  X(eInsufficientResources, 0x8000006Cu, "Insufficient resources")  \
  X(eInvalidResult, 0x80000071u, "Invalid result")                  \
  X(eUnknownException, 0x80000072u, "Unknown exception")            \
  X(eMetaInfoNotFound, 0x80000076u, "Meta information not found")   \
  X(eNumericOverflow, 0x80000077u, "Numerical type overflow")       \
  X(eClassNotFound, 0x80000100u, "Class not found")                 \
  X(eSettingsRequired, 0x80000101u, "Settings are required")        \
  X(eUnexpectedSettings, 0x80000102u, "Unexpected settings")        \
  X(eWrongSettingsType, 0x80000103u, "Wrong settings type")         \
  X(eWrongSettingsRevision, 0x80000104u, "Wrong settings revision") \
  X(eSettingsNotFound, 0x80000105u, "Settings not found")           \
  X(eObjectUntrusted, 0x80000106u, "Object is untrusted")           \
  X(ePropertyNotFound, 0x80000180u, "Property not found")           \
  X(eTimeout, 0x80000221u, "Operation timeout")

// Platform codes (facility 1).
#define ZYN_PLATFORM_RESULT_CODES(X)                                                   \
  X(ePlatformError, 0x80010100u, "Unspecified platform error")                         \
  X(eInvalidHandle, 0x80010101u, "Invalid handle")                                     \
  X(eFileNotFound, 0x80010102u, "File not found")                                      \
  X(ePathNotFound, 0x80010103u, "Path not found")                                      \
  X(eSharingViolation, 0x80010104u, "Sharing violation")                               \
  X(eAlreadyExists, 0x80010105u, "Already exists")                                     \
  X(eWaitAbandoned, 0x80010106u, "Wait abandoned")                                     \
  X(eSymbolNotFound, 0x80010107u, "Symbol not found")                                  \
  X(eSxsIncorrect, 0x80010108u, "Sxs is incorrect")                                    \
  X(eInvalidPathName, 0x80010109u, "Invalid path name")                                \
  X(eAnonymousTokenOpen, 0x80010110u, "Cannot open an anonymous level security token") \
  X(eInvalidPassword, 0x80010111u, "Password is invalid")                              \
  X(eModuleNotFound, 0x80010112u, "Module not found")                                  \
  X(eBadImageSignature, 0x80010113u, "System image bad signature")                     \
  X(eCloudFileRequestAborted, 0x80010114u, "Cloud file request aborted")               \
  X(eMappingFailed, 0x80010115u, "Memory mapping failed")

#define ZYN_DEFINE_RESULT_CODE(name, bits, text) inline constexpr result_t name = static_cast<result_t>(bits);
ZYN_GENERAL_RESULT_CODES(ZYN_DEFINE_RESULT_CODE)
ZYN_PLATFORM_RESULT_CODES(ZYN_DEFINE_RESULT_CODE)
#undef ZYN_DEFINE_RESULT_CODE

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
