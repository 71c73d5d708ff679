/*
 * Converts SIDs between text, binary and value form, and maps Linux user ids to SIDs. Text and
 * binary input is checked while it is read into a `Sid`, so the parsers return either a value
 * within the limits or nothing. The pointer-based calls first turn their argument into such a
 * value and report failures through SetLastError. The service uid is the one piece of shared
 * state: an atomic override that is consulted before the environment.
 */
#include "platform/win/security/sid.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/win/core/error.h"

namespace win {
namespace {

// The binary form gives the authority six bytes, so a larger value could not be written back.
constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

// Refuses an empty string, which is how "S-1-5-" and "S-1--5" fail, as well as signs and spaces.
// Explicit character ranges keep the result independent of the locale.
bool AllDigits(std::string_view s, bool hex) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!digit && !letter) return false;
  }
  return true;
}

// A decimal number, or with `allow_hex` also "0x" hexadecimal, up to `max`.
bool ParseSidNumber(std::string_view s, bool allow_hex, uint64_t max, uint64_t* out) {
  unsigned base = 10;
  // More than two characters are needed, so a bare "0x" stays decimal and is then refused because
  // of its 'x'.
  if (allow_hex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (!AllDigits(s, base == 16)) return false;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      d = static_cast<unsigned>(c - 'A' + 10);
    // Tests before multiplying, so `v` never passes `max` or wraps. With max 4294967295 and v =
    // 429496729, a digit 5 gives (max - 5) / 10 = 429496729 and passes; a digit 6 gives 429496728
    // and is refused. `max` must be at least 15, or the subtraction would wrap.
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

// Signed and 64 bits wide, so that every 32-bit uid fits beside the two negative markers.
std::atomic<int64_t> g_service_uid{-2};  // -2: not overridden, -1: overridden to none

}  // namespace

Sid Sid::Make(uint64_t authority, std::initializer_list<uint32_t> subs) {
  Sid sid;
  sid.authority = authority;
  for (uint32_t s : subs) {
    if (sid.count == SID_MAX_SUB_AUTHORITIES) break;
    sid.subs[sid.count++] = s;
  }
  return sid;
}

// Only the first `count` sub-authorities take part; whatever the array holds beyond them does not
// affect equality.
bool operator==(const Sid& a, const Sid& b) noexcept {
  return a.authority == b.authority && a.count == b.count &&
         std::equal(a.subs.begin(), a.subs.begin() + a.count, b.subs.begin());
}

std::string Sid::ToString() const {
  std::string s = "S-1-";
  if (authority >= (uint64_t{1} << 32)) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string digits;
    // Puts each hex digit in front of the previous ones, lowest first, so no leading zeros appear:
    // 2^32 gives "100000000". The branch guarantees a nonzero authority, so there is at least one
    // digit.
    for (uint64_t v = authority; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    s += "0x";
    s += digits;
  } else {
    s += std::to_string(authority);
  }
  for (uint8_t i = 0; i < count; ++i) {
    s += '-';
    s += std::to_string(subs[i]);
  }
  return s;
}

void Sid::AppendBinary(std::vector<uint8_t>& out) const {
  out.push_back(1);
  out.push_back(count);
  // Highest byte first: authority 5 becomes 00 00 00 00 00 05. The sub-authorities below go the
  // other way round, so 21 becomes 15 00 00 00.
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(authority >> shift));
  for (uint8_t i = 0; i < count; ++i) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(subs[i] >> shift));
  }
}

std::optional<Sid> ParseSidText(std::string_view text) noexcept {
  if (text.size() < 4 || text.substr(0, 4) != "S-1-") return std::nullopt;
  text.remove_prefix(4);
  Sid sid;
  bool first = true;
  while (true) {
    const size_t dash = text.find('-');
    // On the last part `dash` is npos, and substr then takes all that remains. After a trailing
    // dash one more empty part follows, which ParseSidNumber refuses.
    const std::string_view part = text.substr(0, dash);
    uint64_t v = 0;
    if (first) {
      if (!ParseSidNumber(part, true, kMaxAuthority, &v)) return std::nullopt;
      sid.authority = v;
      first = false;
    } else {
      // The count is tested first, so a sixteenth sub-authority is refused before it could be
      // written past the array.
      if (sid.count == SID_MAX_SUB_AUTHORITIES || !ParseSidNumber(part, false, 0xFFFFFFFFull, &v)) {
        return std::nullopt;
      }
      sid.subs[sid.count++] = static_cast<uint32_t>(v);
    }
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return sid;
}

std::optional<Sid> ParseBinarySid(std::span<const uint8_t> bytes) noexcept {
  // Eight bytes are the fixed header. The count must be checked before it is used for the size
  // below and as the bound of the loop that fills `subs`.
  if (bytes.size() < 8 || bytes[0] != 1 || bytes[1] > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  Sid sid;
  sid.count = bytes[1];
  // Longer input is accepted and the bytes after the SID are ignored.
  if (bytes.size() < sid.BinarySize()) return std::nullopt;
  for (size_t i = 2; i < 8; ++i) sid.authority = (sid.authority << 8) | bytes[i];
  for (uint8_t i = 0; i < sid.count; ++i) {
    const size_t at = 8 + 4 * size_t{i};
    sid.subs[i] = static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
                  (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
  }
  return sid;
}

bool ConvertStringSidToSid(const char* text, Sid* out) noexcept {
  if (text == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::optional<Sid> sid = ParseSidText(text);
  if (!sid) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  *out = *sid;
  return true;
}

bool ConvertSidToStringSid(const Sid& sid, std::string* out) noexcept {
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // ToString allocates, and an exception leaving this noexcept function would end the process. It
  // throws before the assignment, so `*out` keeps its old value on failure.
  try {
    *out = sid.ToString();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

namespace {
// A binary SID behind a pointer of unknown length: the header says how long
// it is.
std::optional<Sid> FromPointer(const void* p) {
  if (p == nullptr) return std::nullopt;
  const auto* b = static_cast<const uint8_t*>(p);
  // The count is limited before it sizes the span. Beyond that the header is taken at its word:
  // the caller must own 8 + 4 * count readable bytes.
  if (b[0] != 1 || b[1] > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  return ParseBinarySid(std::span<const uint8_t>(b, 8 + 4 * size_t{b[1]}));
}
}  // namespace

bool IsValidSid(const void* sid) noexcept { return FromPointer(sid).has_value(); }

uint32_t GetLengthSid(const void* sid) noexcept {
  std::optional<Sid> s = FromPointer(sid);
  // Zero can stand for failure because a valid SID has at least its 8 header bytes.
  return s ? static_cast<uint32_t>(s->BinarySize()) : 0;
}

bool EqualSid(const void* a, const void* b) noexcept {
  std::optional<Sid> x = FromPointer(a);
  std::optional<Sid> y = FromPointer(b);
  if (!x || !y) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  // Clears the last error so that a false result can be told apart: ERROR_SUCCESS means two valid
  // but different SIDs.
  SetLastError(ERROR_SUCCESS);
  return *x == *y;
}

bool CopySid(uint32_t dest_length, void* dest, const void* source) noexcept {
  const uint32_t length = GetLengthSid(source);
  if (length == 0) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  if (dest == nullptr || dest_length < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  // memmove allows `dest` and `source` to overlap.
  std::memmove(dest, source, length);
  return true;
}

Sid WellKnownSid(WellKnownSidType type) noexcept {
  switch (type) {
    case WinNullSid:
      return Sid::Make(0, {0});
    case WinWorldSid:
      return Sid::Make(1, {0});
    case WinCreatorOwnerRightsSid:
      return Sid::Make(3, {4});
    case WinInteractiveSid:
      return Sid::Make(5, {4});
    case WinAuthenticatedUserSid:
      return Sid::Make(5, {11});
    case WinLocalSystemSid:
      return Sid::Make(5, {18});
    case WinLocalServiceSid:
      return Sid::Make(5, {19});
    case WinNetworkServiceSid:
      return Sid::Make(5, {20});
    case WinBuiltinAdministratorsSid:
      return Sid::Make(5, {32, 544});
    case WinBuiltinUsersSid:
      return Sid::Make(5, {32, 545});
    case WinLowLabelSid:
      return Sid::Make(16, {4096});
    case WinAllAppPackagesSid:
      return Sid::Make(15, {2, 1});
    default:
      // An unlisted type yields authority 0 with no sub-authorities, not an error;
      // CreateWellKnownSid therefore checks the range itself.
      return Sid{};
  }
}

bool CreateWellKnownSid(WellKnownSidType type, void* sid, uint32_t* size) noexcept {
  // The bound is the last enumerator, so a type added after it must move this check as well as
  // extend the switch.
  if (size == nullptr || type > WinAllAppPackagesSid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const Sid value = WellKnownSid(type);
  const uint32_t needed = static_cast<uint32_t>(value.BinarySize());
  // A null buffer counts as too small, so a caller can pass one to learn the needed size.
  if (sid == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::vector<uint8_t> out;
  try {
    value.AppendBinary(out);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::memcpy(sid, out.data(), out.size());
  *size = needed;
  return true;
}

std::optional<uint32_t> ServiceUid() noexcept {
  const int64_t overridden = g_service_uid.load();
  if (overridden >= 0) return static_cast<uint32_t>(overridden);
  if (overridden == -1) return std::nullopt;
  const char* text = std::getenv("ZYN_SERVICE_UID");
  uint64_t v = 0;
  // The largest uid taken is 4294967294; the next value is -1 as a uid_t, which Linux calls use
  // for "no id".
  if (text == nullptr || !ParseSidNumber(text, false, 0xFFFFFFFEull, &v)) return std::nullopt;
  return static_cast<uint32_t>(v);
}

Sid SidForUid(uint32_t uid) noexcept {
  // Tested before the service uid, so uid 0 stays LocalSystem even if the service uid is set to 0.
  if (uid == 0) return WellKnownSid(WinLocalSystemSid);
  // An empty optional equals no uid, so without a service uid this falls through to the Unix-user
  // form.
  if (ServiceUid() == uid) return WellKnownSid(WinLocalServiceSid);
  return Sid::Make(22, {1, uid});
}

namespace test_hooks {
// No value is stored as -1, not -2, so afterwards the environment variable is ignored too.
void SetServiceUid(std::optional<uint32_t> uid) noexcept { g_service_uid.store(uid ? int64_t{*uid} : -1); }
}  // namespace test_hooks

}  // namespace win
