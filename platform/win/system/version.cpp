/*
 * Answers version queries from an override when one is set, otherwise from the kernel release that
 * uname reports. RtlGetVersion and VerifyVersionInfoW both fetch their record through
 * QueryVersion, so an override changes both alike. ScopedOsVersion writes the override into a
 * process-wide slot guarded by a mutex and puts the earlier content back when it ends. Nested
 * objects must therefore end in the reverse order of their creation.
 */
#include "platform/win/system/version.h"

#include <sys/utsname.h>

#include <mutex>
#include <stdexcept>

#include "platform/win/core/error.h"

namespace win {
namespace {

struct OverrideSlot {
  std::mutex mu;
  std::optional<detail::OsVersionOverride> current;  // guarded by mu
};

// Created on first use, so it is ready even when called during static initialisation.
OverrideSlot& Slot() {
  static OverrideSlot slot;
  return slot;
}

// Reads up to three dot-separated decimal numbers from a kernel release text
// such as "6.1.0-18-amd64"; missing ones stay 0, overlong ones are capped.
void ParseRelease(const char* release, uint32_t (&numbers)[3]) {
  const char* p = release;
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9') return;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      // Capped after every digit, so the next multiplication by 10 cannot overflow 64 bits.
      if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
      ++p;
    }
    numbers[i] = static_cast<uint32_t>(value);
    // "6.1.0-18-amd64" gives 6, 1, 0: the third number ends at '-', and the rest is not read.
    if (*p != '.') return;
    ++p;
  }
}

// Leaves `out` untouched on failure. The lock covers only the slot and is released before uname is
// called.
NTSTATUS QueryVersion(RTL_OSVERSIONINFOEXW& out) {
  {
    OverrideSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    if (slot.current) {
      if (slot.current->status != STATUS_SUCCESS) return slot.current->status;
      out = slot.current->record;
      return STATUS_SUCCESS;
    }
  }
  utsname names{};
  if (::uname(&names) != 0) return STATUS_UNSUCCESSFUL;
  uint32_t numbers[3] = {0, 0, 0};
  ParseRelease(names.release, numbers);
  out = RTL_OSVERSIONINFOEXW{};
  out.dwMajorVersion = numbers[0];
  out.dwMinorVersion = numbers[1];
  out.dwBuildNumber = numbers[2];
  out.dwPlatformId = VER_PLATFORM_WIN32_NT;
  out.wProductType = VER_NT_WORKSTATION;
  return STATUS_SUCCESS;
}

// 3 bits per type bit, at 3 * (index of the bit).
int ConditionShift(uint32_t bit) { return 3 * __builtin_ctz(bit); }

// Bit 4 has index 2, so its condition sits at bits 6 to 8. `bit` must not be 0, for which
// __builtin_ctz is undefined.
uint8_t ConditionOf(uint64_t condition_mask, uint32_t bit) {
  return static_cast<uint8_t>((condition_mask >> ConditionShift(bit)) & 7u);
}

// A type without a condition in the mask reads as 0 and is refused.
bool KnownCondition(uint8_t c) { return c >= VER_EQUAL && c <= VER_LESS_EQUAL; }

bool Compare(uint8_t condition, uint32_t actual, uint32_t wanted) {
  switch (condition) {
    case VER_EQUAL:
      return actual == wanted;
    case VER_GREATER:
      return actual > wanted;
    case VER_GREATER_EQUAL:
      return actual >= wanted;
    case VER_LESS:
      return actual < wanted;
    case VER_LESS_EQUAL:
      return actual <= wanted;
    default:
      return false;
  }
}

}  // namespace

// The caller sets dwOSVersionInfoSize beforehand, and it selects the short or the extended layout.
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOEXW* info) noexcept {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  const uint32_t size = info->dwOSVersionInfoSize;
  if (size != kOsVersionInfoSize && size != kOsVersionInfoExSize) return STATUS_INVALID_PARAMETER;
  RTL_OSVERSIONINFOEXW record{};
  // Filled locally first, so a failed query leaves the caller's structure as it was.
  const NTSTATUS status = QueryVersion(record);
  if (status != STATUS_SUCCESS) return status;
  info->dwMajorVersion = record.dwMajorVersion;
  info->dwMinorVersion = record.dwMinorVersion;
  info->dwBuildNumber = record.dwBuildNumber;
  info->dwPlatformId = record.dwPlatformId;
  for (size_t i = 0; i < 128; ++i) info->szCSDVersion[i] = record.szCSDVersion[i];
  info->szCSDVersion[127] = u'\0';
  // With the short size the caller's memory may end before these fields, so they must not be
  // written.
  if (size == kOsVersionInfoExSize) {
    info->wServicePackMajor = record.wServicePackMajor;
    info->wServicePackMinor = record.wServicePackMinor;
    info->wSuiteMask = record.wSuiteMask;
    info->wProductType = record.wProductType;
    info->wReserved = record.wReserved;
  }
  return STATUS_SUCCESS;
}

// Replaces the condition of each selected type and keeps the others, so a full mask is built by
// passing each result into the next call.
uint64_t VerSetConditionMask(uint64_t mask, uint32_t type_bits, uint8_t condition) noexcept {
  for (uint32_t bit = 1; bit != 0 && bit <= 0x80u; bit <<= 1) {
    if ((type_bits & bit) == 0) continue;
    const int shift = ConditionShift(bit);
    mask = (mask & ~(uint64_t{7} << shift)) | (static_cast<uint64_t>(condition & 7u) << shift);
  }
  return mask;
}

// Validates the request before looking at the version, so a bad call gives ERROR_INVALID_PARAMETER
// whatever the system is.
bool VerifyVersionInfoW(const RTL_OSVERSIONINFOEXW* wanted, uint32_t type_mask, uint64_t condition_mask) noexcept {
  constexpr uint32_t kKnownBits = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID |
                                  VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR | VER_PRODUCT_TYPE;
  if (wanted == nullptr || type_mask == 0 || (type_mask & ~kKnownBits) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  for (uint32_t bit = 1; bit <= 0x80u; bit <<= 1) {
    if ((type_mask & bit) != 0 && !KnownCondition(ConditionOf(condition_mask, bit))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  RTL_OSVERSIONINFOEXW actual{};
  if (QueryVersion(actual) != STATUS_SUCCESS) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }

  struct Field {
    uint32_t bit;
    uint32_t actual;
    uint32_t wanted;
  };
  // Compared as one number, most significant first.
  const Field ordered[] = {
      {VER_MAJORVERSION, actual.dwMajorVersion, wanted->dwMajorVersion},
      {VER_MINORVERSION, actual.dwMinorVersion, wanted->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, actual.wServicePackMajor, wanted->wServicePackMajor},
      {VER_SERVICEPACKMINOR, actual.wServicePackMinor, wanted->wServicePackMinor},
  };
  bool met = true;
  bool decided = false;
  uint8_t last_condition = 0;
  for (const Field& f : ordered) {
    if ((type_mask & f.bit) == 0) continue;
    last_condition = ConditionOf(condition_mask, f.bit);
    // The first differing field decides by its own condition. With "greater or equal", 10.0
    // against a wanted 6.1 is settled by 10 >= 6, and the minor numbers are not compared.
    if (f.actual != f.wanted) {
      met = Compare(last_condition, f.actual, f.wanted);
      decided = true;
      break;
    }
  }
  // All requested fields were equal. Comparing 0 with 0 then passes for the conditions that admit
  // equality and fails for strict "greater" or "less".
  if (!decided && last_condition != 0) met = Compare(last_condition, 0, 0);
  // Compared on their own.
  const Field separate[] = {
      {VER_BUILDNUMBER, actual.dwBuildNumber, wanted->dwBuildNumber},
      {VER_PLATFORMID, actual.dwPlatformId, wanted->dwPlatformId},
      {VER_PRODUCT_TYPE, actual.wProductType, wanted->wProductType},
  };
  for (const Field& f : separate) {
    // Can only turn the result to false, so these must hold in addition to the ordered comparison.
    if ((type_mask & f.bit) != 0 && !Compare(ConditionOf(condition_mask, f.bit), f.actual, f.wanted)) met = false;
  }
  if (!met) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return false;
  }
  return true;
}

// Saves whatever was set before, including nothing, for the destructor to restore.
ScopedOsVersion::ScopedOsVersion(const RTL_OSVERSIONINFOEXW& record) {
  OverrideSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  m_previous = slot.current;
  slot.current = detail::OsVersionOverride{STATUS_SUCCESS, record};
  slot.current->record.dwOSVersionInfoSize = kOsVersionInfoExSize;
}

ScopedOsVersion::ScopedOsVersion(NTSTATUS failure) {
  // Checked before the slot is touched. A success status here would make QueryVersion hand out the
  // empty record as a real version.
  if (failure == STATUS_SUCCESS) throw std::invalid_argument("win::ScopedOsVersion: a failure status must not be 0");
  OverrideSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  m_previous = slot.current;
  slot.current = detail::OsVersionOverride{failure, RTL_OSVERSIONINFOEXW{}};
}

ScopedOsVersion::~ScopedOsVersion() {
  OverrideSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.current = m_previous;
}

}  // namespace win
