// platform/win/system/version.h
//
// The operating-system version: the `RTL_OSVERSIONINFOEXW` record (284
// bytes), `win::RtlGetVersion` that fills it from uname(2),
// `win::VerifyVersionInfoW` with `win::VerSetConditionMask`, and
// `win::ScopedOsVersion`, a test hook that makes the process see another
// version (or a failing query).
//
//   win::RTL_OSVERSIONINFOEXW v{};
//   v.dwOSVersionInfoSize = sizeof(v);
//   if (win::RtlGetVersion(&v) == win::STATUS_SUCCESS) use(v.dwMajorVersion, v.dwBuildNumber);
#pragma once

#include <cstdint>
#include <optional>

namespace win {

// Status codes of the native calls (NTSTATUS).
using NTSTATUS = int32_t;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);

// VerifyVersionInfoW's answer when the system does not meet the requirement.
inline constexpr uint32_t ERROR_OLD_WIN_VERSION = 1150;

// The version record. The base part ends after szCSDVersion (276 bytes,
// kOsVersionInfoSize); the extended record is 284 bytes.
struct RTL_OSVERSIONINFOEXW {
  uint32_t dwOSVersionInfoSize;  // set by the caller: 276 or 284
  uint32_t dwMajorVersion;
  uint32_t dwMinorVersion;
  uint32_t dwBuildNumber;
  uint32_t dwPlatformId;
  char16_t szCSDVersion[128];  // service-pack text, NUL-terminated
  uint16_t wServicePackMajor;
  uint16_t wServicePackMinor;
  uint16_t wSuiteMask;
  uint8_t wProductType;
  uint8_t wReserved;
};
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);
using OSVERSIONINFOEXW = RTL_OSVERSIONINFOEXW;

inline constexpr uint32_t kOsVersionInfoSize = 276;
inline constexpr uint32_t kOsVersionInfoExSize = 284;

inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;
inline constexpr uint8_t VER_NT_WORKSTATION = 1;

// win::RtlGetVersion()
//
// Fills `*info` with the running system's version. The caller sets
// dwOSVersionInfoSize first: 276 fills the base part, 284 the whole record;
// any other size, or a null pointer, gives STATUS_INVALID_PARAMETER and
// leaves the record as it was. The size field is not changed.
//
// Without a ScopedOsVersion, the record comes from uname(2), release
// "A.B.C[-...]" and version text V:
//   dwMajorVersion A, dwMinorVersion B, dwBuildNumber C (0 when missing),
//   dwPlatformId VER_PLATFORM_WIN32_NT, szCSDVersion "" (Linux has no service
//   packs), wServicePackMajor/Minor 0, wSuiteMask 0, wProductType
//   VER_NT_WORKSTATION, wReserved 0.
// When uname fails the answer is STATUS_UNSUCCESSFUL and the record is left
// as it was. Thread-safe.
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* info) noexcept;

// Type bits of VerifyVersionInfoW (which fields to compare).
inline constexpr uint32_t VER_MINORVERSION = 0x01;
inline constexpr uint32_t VER_MAJORVERSION = 0x02;
inline constexpr uint32_t VER_BUILDNUMBER = 0x04;
inline constexpr uint32_t VER_PLATFORMID = 0x08;
inline constexpr uint32_t VER_SERVICEPACKMINOR = 0x10;
inline constexpr uint32_t VER_SERVICEPACKMAJOR = 0x20;
inline constexpr uint32_t VER_PRODUCT_TYPE = 0x80;

// Conditions of VerSetConditionMask.
inline constexpr uint8_t VER_EQUAL = 1;
inline constexpr uint8_t VER_GREATER = 2;
inline constexpr uint8_t VER_GREATER_EQUAL = 3;
inline constexpr uint8_t VER_LESS = 4;
inline constexpr uint8_t VER_LESS_EQUAL = 5;

// win::VerSetConditionMask()
//
// Returns `mask` with the comparison `condition` (VER_EQUAL ... VER_LESS_EQUAL)
// recorded for each type bit in `type_bits` (3 bits per type bit; type bits
// above 0x80 are ignored). A condition outside 1-5 makes VerifyVersionInfoW
// fail with ERROR_INVALID_PARAMETER for that field.
uint64_t VerSetConditionMask(uint64_t mask, uint32_t type_bits, uint8_t condition) noexcept;

// win::VerifyVersionInfoW()
//
// Whether the running system (RtlGetVersion) meets `*wanted` in the fields
// named by `type_mask`, each compared with its condition from
// `condition_mask`. Major version, minor version, service-pack major and
// service-pack minor are compared as one number in that order, as the
// original does: the first of the named fields that differs decides, with its
// own condition, and when all are equal the last named one's condition says
// whether equality passes; so 10.0 SP0 meets ">= 6.0 SP1". Build number,
// platform id and product type are compared on their own.
// Returns true when met. Returns false with ERROR_OLD_WIN_VERSION when not
// met, and with ERROR_INVALID_PARAMETER for a null `wanted`, an empty type
// mask, a type bit other than the seven above (the suite mask, 0x40, is not
// modelled), or a named field without a known condition; a version query
// made to fail by ScopedOsVersion gives ERROR_GEN_FAILURE.
// Thread-safe.
bool VerifyVersionInfoW(const RTL_OSVERSIONINFOEXW* wanted, uint32_t type_mask, uint64_t condition_mask) noexcept;

// win::ScopedOsVersion
//
// Test hook: while the object exists, RtlGetVersion (and so
// VerifyVersionInfoW) in the whole process reports `record` (its size field
// is ignored), or fails with `failure`, which must not be STATUS_SUCCESS
// (std::invalid_argument). Objects must be destroyed in reverse order of
// creation.
namespace detail {
struct OsVersionOverride {
  NTSTATUS status;
  RTL_OSVERSIONINFOEXW record;
};
}  // namespace detail

class ScopedOsVersion {
 public:
  explicit ScopedOsVersion(const RTL_OSVERSIONINFOEXW& record);
  explicit ScopedOsVersion(NTSTATUS failure);
  ~ScopedOsVersion();
  ScopedOsVersion(const ScopedOsVersion&) = delete;
  ScopedOsVersion& operator=(const ScopedOsVersion&) = delete;

 private:
  std::optional<detail::OsVersionOverride> m_previous;
};

}  // namespace win
