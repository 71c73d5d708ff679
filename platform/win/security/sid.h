// platform/win/security/sid.h
//
// Security identifiers as values (`win::Sid`): parsed from and written to
// their text form ("S-1-5-18") and their binary form (revision, count, 48-bit
// authority, 32-bit sub-authorities), compared by value, and the mapping of
// Linux user ids to the identities the system sees (`win::SidForUid`).
//
//   win::Sid sid;
//   if (win::ConvertStringSidToSid("S-1-5-18", &sid) && sid == win::WellKnownSid(win::WinLocalSystemSid)) ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace win {

inline constexpr uint32_t ERROR_NONE_MAPPED = 1332;
inline constexpr uint32_t ERROR_INVALID_SID = 1337;
inline constexpr size_t SID_MAX_SUB_AUTHORITIES = 15;
// Bytes of the largest binary SID (8 + 4 * 15).
inline constexpr size_t SECURITY_MAX_SID_SIZE = 68;

// win::Sid
//
// Revision 1, an identifier authority below 2^48 and 0 to 15 sub-authorities.
// Two SIDs are the same identity exactly when they compare equal, however
// their texts were written ("S-1-1-0" and "S-1-01-0" are one SID).
struct Sid {
  uint64_t authority = 0;
  uint8_t count = 0;
  std::array<uint32_t, SID_MAX_SUB_AUTHORITIES> subs{};

  // Sid::Make()
  //
  // The SID of `authority` and `subs` (at most 15; more are dropped).
  static Sid Make(uint64_t authority, std::initializer_list<uint32_t> subs);

  friend bool operator==(const Sid& a, const Sid& b) noexcept;

  // Sid::ToString()
  //
  // The canonical text: "S-1-", the authority in decimal (in 0x hexadecimal
  // when it is 2^32 or more, as the original writes it), then each
  // sub-authority in decimal.
  std::string ToString() const;

  // Sid::BinarySize() / Sid::AppendBinary()
  //
  // The binary form: u8 revision 1, u8 count, the authority as 6 bytes
  // big-endian, then each sub-authority as u32 little-endian.
  size_t BinarySize() const noexcept { return 8 + 4 * size_t{count}; }
  void AppendBinary(std::vector<uint8_t>& out) const;
};

// win::ParseSidText()
//
// Parses "S-1-<authority>-<sub>...": numbers are decimal, the authority may
// also be 0x hexadecimal; a leading zero is just a digit. Nothing for any
// other text (revision other than 1, empty or non-numeric parts, an
// authority of 2^48 or more, a sub-authority of 2^32 or more, more than 15
// sub-authorities, lower-case "s-").
std::optional<Sid> ParseSidText(std::string_view text) noexcept;

// win::ParseBinarySid()
//
// Reads one binary SID from the start of `bytes`; nothing when the bytes are
// too short, the revision is not 1 or the count is above 15.
std::optional<Sid> ParseBinarySid(std::span<const uint8_t> bytes) noexcept;

// win::ConvertStringSidToSid() / win::ConvertSidToStringSid()
//
// The text conversions with the original's failure protocol: false with
// ERROR_INVALID_SID for text that is not a SID, ERROR_INVALID_PARAMETER for
// null arguments.
bool ConvertStringSidToSid(const char* text, Sid* out) noexcept;
bool ConvertSidToStringSid(const Sid& sid, std::string* out) noexcept;

// Binary SIDs as the original passes them (PSID): a pointer to the binary
// form. Null or malformed SIDs are invalid.
bool IsValidSid(const void* sid) noexcept;
uint32_t GetLengthSid(const void* sid) noexcept;       // 0 for an invalid SID
bool EqualSid(const void* a, const void* b) noexcept;  // false (ERROR_INVALID_SID) when either is invalid
// Copies the binary SID `source` into `dest` of `dest_length` bytes; false
// with ERROR_INSUFFICIENT_BUFFER when it does not fit, ERROR_INVALID_SID when
// `source` is invalid.
bool CopySid(uint32_t dest_length, void* dest, const void* source) noexcept;

enum WellKnownSidType : uint32_t {
  WinNullSid = 0,
  WinWorldSid = 1,
  WinCreatorOwnerRightsSid = 2,
  WinInteractiveSid = 3,
  WinAuthenticatedUserSid = 4,
  WinLocalSystemSid = 5,
  WinLocalServiceSid = 6,
  WinNetworkServiceSid = 7,
  WinBuiltinAdministratorsSid = 8,
  WinBuiltinUsersSid = 9,
  WinLowLabelSid = 10,
  WinAllAppPackagesSid = 11,
};

// win::WellKnownSid()
//
// The fixed SID of `type`: Null S-1-0-0, World S-1-1-0, Owner Rights S-1-3-4,
// Interactive S-1-5-4, Authenticated Users S-1-5-11, LocalSystem S-1-5-18,
// LocalService S-1-5-19, NetworkService S-1-5-20, Administrators
// S-1-5-32-544, Users S-1-5-32-545, low mandatory label S-1-16-4096, all
// application packages S-1-15-2-1.
Sid WellKnownSid(WellKnownSidType type) noexcept;

// win::CreateWellKnownSid()
//
// Writes the binary form of WellKnownSid(type) into `sid` (`*size` bytes in,
// the length written out); false with ERROR_INSUFFICIENT_BUFFER and the
// needed size in `*size` when it does not fit, ERROR_INVALID_PARAMETER for an
// unknown type.
bool CreateWellKnownSid(WellKnownSidType type, void* sid, uint32_t* size) noexcept;

// win::ServiceUid()
//
// The Linux user id that stands for LocalService: set by
// test_hooks::SetServiceUid, else the decimal number in the environment
// variable ZYN_SERVICE_UID, else none. Thread-safe.
std::optional<uint32_t> ServiceUid() noexcept;

// win::SidForUid()
//
// The identity of a Linux user: uid 0 is LocalSystem (S-1-5-18), the service
// uid LocalService (S-1-5-19), every other uid S-1-22-1-<uid> (the Unix-user
// authority).
Sid SidForUid(uint32_t uid) noexcept;

namespace test_hooks {
// Overrides ZYN_SERVICE_UID for the process; nothing restores the default.
void SetServiceUid(std::optional<uint32_t> uid) noexcept;
}  // namespace test_hooks

}  // namespace win
