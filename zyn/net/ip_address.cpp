// zyn/net/ip_address.cpp
//
// The text forms of the network address types: the dotted-quad, IPv6-group,
// zone, port and prefix readers the parsers are built from, and the
// formatters.
#include "zyn/net/ip_address.h"

#include <cstdio>
#include <new>

namespace zyn {

namespace {

// A read position in a text that ends at `end` or at the first NUL.
class Cursor {
 public:
  explicit Cursor(range_t<const char8_t> text) noexcept : m_pos(text.begin()), m_end(text.end()) {}

  // True when no character is left (the end of the range or a NUL).
  bool AtEnd() const noexcept { return m_pos == m_end || *m_pos == 0; }
  // The next character, or 0 at the end.
  char8_t Peek(size_t ahead = 0) const noexcept {
    for (size_t i = 0; i <= ahead; ++i) {
      if (m_pos + i == m_end || m_pos[i] == 0) return 0;
    }
    return m_pos[ahead];
  }
  void Advance() noexcept { ++m_pos; }
  bool Accept(char8_t c) noexcept {
    if (Peek() != c) return false;
    ++m_pos;
    return true;
  }
  const char8_t* position() const noexcept { return m_pos; }
  const char8_t* end() const noexcept { return m_end; }

 private:
  const char8_t* m_pos;
  const char8_t* m_end;
};

int HexDigit(char8_t c) noexcept {
  if (c >= u8'0' && c <= u8'9') return c - u8'0';
  if (c >= u8'a' && c <= u8'f') return c - u8'a' + 10;
  if (c >= u8'A' && c <= u8'F') return c - u8'A' + 10;
  return -1;
}

bool IsDecimal(char8_t c) noexcept { return c >= u8'0' && c <= u8'9'; }

// One or more decimal digits with a value of at most `limit`.
bool ReadDecimal(Cursor& c, uint64_t limit, uint64_t& value) noexcept {
  if (!IsDecimal(c.Peek())) return false;
  uint64_t v = 0;
  while (IsDecimal(c.Peek())) {
    v = v * 10 + static_cast<uint64_t>(c.Peek() - u8'0');
    if (v > limit) return false;
    c.Advance();
  }
  value = v;
  return true;
}

// One dotted-quad part: hexadecimal after "0x"/"0X" (at least one digit),
// octal when it starts with "0" (that 0 counts as a digit), else decimal.
bool ReadQuadPart(Cursor& c, uint32_t& part) noexcept {
  uint32_t radix = 10;
  if (c.Peek() == u8'0' && (c.Peek(1) == u8'x' || c.Peek(1) == u8'X')) {
    radix = 16;
    c.Advance();
    c.Advance();
  } else if (c.Peek() == u8'0') {
    radix = 8;
  }
  uint32_t v = 0;
  size_t digits = 0;
  for (;;) {
    const int d = HexDigit(c.Peek());
    if (d < 0 || static_cast<uint32_t>(d) >= radix) break;
    v = v * radix + static_cast<uint32_t>(d);
    if (v > 255) return false;
    c.Advance();
    ++digits;
  }
  if (digits == 0) return false;
  part = v;
  return true;
}

// Exactly four parts separated by "."; the first becomes the most
// significant byte. Stops after the fourth part.
bool ParseDottedQuad(Cursor& c, uint32_t& address) noexcept {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (i != 0 && !c.Accept(u8'.')) return false;
    uint32_t part = 0;
    if (!ReadQuadPart(c, part)) return false;
    value = (value << 8) | part;
  }
  address = value;
  return true;
}

// One group: one or more hexadecimal digits, value at most 0xFFFF.
bool ReadGroup(Cursor& c, uint32_t& group) noexcept {
  if (HexDigit(c.Peek()) < 0) return false;
  uint32_t v = 0;
  while (HexDigit(c.Peek()) >= 0) {
    v = (v << 4) | static_cast<uint32_t>(HexDigit(c.Peek()));
    if (v > 0xFFFF) return false;
    c.Advance();
  }
  group = v;
  return true;
}

// The IPv6 groups, optionally ending in a dotted quad for the last 32 bits.
bool ParseIpv6Groups(Cursor& c, ipv6_t& out) noexcept {
  // Look ahead: the colons up to the end, a NUL or "]", and whether a "."
  // occurs. They fix how many groups one "::" stands for.
  uint32_t colons = 0;
  bool dotted = false;
  {
    Cursor ahead = c;
    for (char8_t ch = ahead.Peek(); ch != 0 && ch != u8']'; ahead.Advance(), ch = ahead.Peek()) {
      if (ch == u8':') ++colons;
      if (ch == u8'.') dotted = true;
    }
  }
  if (colons > 7 || (colons == 7 && dotted)) return false;

  // The groups that precede the dotted quad (all eight without one).
  const uint32_t total = dotted ? 6 : 8;
  uint32_t groups[8] = {};
  uint32_t g = 0;
  uint32_t colons_left = colons;  // colons not yet read
  bool compressed = false;

  // After a "::" has been read: the zero groups it stands for. The groups
  // written after it are the remaining colons (plus one, without a dotted
  // quad, when hex digits follow); none when the address ends there. It must
  // stand for at least one group.
  auto compress = [&]() -> bool {
    if (compressed) return false;
    compressed = true;
    uint32_t after = 0;
    if (dotted) {
      after = colons_left;
    } else if (HexDigit(c.Peek()) >= 0) {
      after = colons_left + 1;
    }
    if (g + after >= total) return false;
    g = total - after;
    return true;
  };

  if (c.Peek() == u8':') {
    if (c.Peek(1) != u8':') return false;  // a leading "::" needs both colons
    c.Advance();
    c.Advance();
    colons_left -= 2;
    if (!compress()) return false;
  }
  while (g < total) {
    uint32_t group = 0;
    if (!ReadGroup(c, group)) return false;
    groups[g++] = group;
    if (g == 8) break;  // the eighth group ends the address
    if (!c.Accept(u8':')) return false;
    --colons_left;
    if (c.Peek() == u8':') {
      c.Advance();
      --colons_left;
      if (!compress()) return false;  // also refuses a second "::"
    }
  }
  uint64_t high = 0;
  uint64_t low = 0;
  for (int i = 0; i < 4; ++i) high = (high << 16) | groups[i];
  for (int i = 4; i < 8; ++i) low = (low << 16) | groups[i];
  if (dotted) {
    uint32_t quad = 0;
    if (!ParseDottedQuad(c, quad)) return false;
    low = (low & 0xFFFFFFFF00000000ull) | quad;
  }
  out.high = high;
  out.low = low;
  return true;
}

// "%" and a decimal zone, or nothing (zone 0).
bool ParseZone(Cursor& c, uint32_t& zone) noexcept {
  zone = 0;
  if (!c.Accept(u8'%')) return true;
  uint64_t v = 0;
  if (!ReadDecimal(c, 0xFFFFFFFFu, v)) return false;
  zone = static_cast<uint32_t>(v);
  return true;
}

// ":" and a decimal port, or nothing (port 0).
bool ParsePort(Cursor& c, uint16_t& port) noexcept {
  port = 0;
  if (!c.Accept(u8':')) return true;
  uint64_t v = 0;
  if (!ReadDecimal(c, 0xFFFF, v)) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// "/" and a decimal prefix of at most `limit`.
bool ParsePrefix(Cursor& c, uint32_t limit, uint8_t& prefix) noexcept {
  if (!c.Accept(u8'/')) return false;
  uint64_t v = 0;
  if (!ReadDecimal(c, limit, v)) return false;
  prefix = static_cast<uint8_t>(v);
  return true;
}

bool ReadIpv4Endpoint(Cursor& c, ipv4_endpoint_t& out) noexcept {
  ipv4_endpoint_t v;
  if (!ParseDottedQuad(c, v.address.address)) return false;
  if (!ParsePort(c, v.port)) return false;
  out = v;
  return true;
}

bool ReadIpv6Endpoint(Cursor& c, ipv6_endpoint_t& out) noexcept {
  ipv6_endpoint_t v;
  const bool bracket = c.Accept(u8'[');
  if (!ParseIpv6Groups(c, v.address)) return false;
  if (!ParseZone(c, v.zone)) return false;
  if (bracket) {
    if (!c.Accept(u8']')) return false;
    if (!ParsePort(c, v.port)) return false;
  }
  out = v;
  return true;
}

bool ReadIpv4Network(Cursor& c, ipv4_network_t& out) noexcept {
  ipv4_network_t v;
  if (!ParseDottedQuad(c, v.address.address)) return false;
  if (!ParsePrefix(c, 32, v.prefix)) return false;
  out = v;
  return true;
}

bool ReadIpv6Network(Cursor& c, ipv6_network_t& out) noexcept {
  ipv6_network_t v;
  if (!ParseIpv6Groups(c, v.address)) return false;
  if (!ParseZone(c, v.zone)) return false;
  if (!ParsePrefix(c, 128, v.prefix)) return false;
  out = v;
  return true;
}

// Runs `read` over the whole text into a temporary and assigns `out` only
// when the text matched and nothing but a NUL follows it.
template <typename T, typename Read>
result_t ParseWhole(range_t<const char8_t> text, T& out, Read read) noexcept {
  Cursor c(text);
  T value;
  if (!read(c, value) || !c.AtEnd()) return eUnspecified;
  out = value;
  return sOk;
}

// The either-family rule: empty selects none; no ":" among the first six
// characters selects IPv4.
enum class Family { kNone, kIpv4, kIpv6 };
Family ChooseFamily(range_t<const char8_t> text) noexcept {
  Cursor c(text);
  if (c.AtEnd()) return Family::kNone;
  for (size_t i = 0; i < 6; ++i) {
    const char8_t ch = c.Peek(i);
    if (ch == 0) break;
    if (ch == u8':') return Family::kIpv6;
  }
  return Family::kIpv4;
}

// Assigns the printed text to `out`: the length, or eOutOfMemory with `out`
// unchanged.
int32_t AssignPrinted(const char* text, int printed, string_t& out) noexcept {
  if (printed <= 0) return printed < 0 ? eUnexpected : 0;
  try {
    string_t copy(reinterpret_cast<const char8_t*>(text), static_cast<size_t>(printed));
    out = std::move(copy);
  } catch (...) {
    return eOutOfMemory;
  }
  return printed;
}

uint32_t Group(const ipv6_t& v, int i) noexcept {
  const uint64_t half = i < 4 ? v.high : v.low;
  return static_cast<uint32_t>((half >> (48 - 16 * (i & 3))) & 0xFFFF);
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsers.

result_t ParseIpv4(range_t<const char8_t> text, ipv4_t& out) noexcept {
  return ParseWhole(text, out, [](Cursor& c, ipv4_t& v) {
    ipv4_endpoint_t e;
    if (!ReadIpv4Endpoint(c, e)) return false;
    v = e.address;
    return true;
  });
}

result_t ParseIpv4Endpoint(range_t<const char8_t> text, ipv4_endpoint_t& out) noexcept {
  return ParseWhole(text, out, ReadIpv4Endpoint);
}

result_t ParseIpv4Network(range_t<const char8_t> text, ipv4_network_t& out) noexcept {
  return ParseWhole(text, out, ReadIpv4Network);
}

result_t ParseIpv6Endpoint(range_t<const char8_t> text, ipv6_endpoint_t& out) noexcept {
  return ParseWhole(text, out, ReadIpv6Endpoint);
}

result_t ParseIpv6(range_t<const char8_t> text, ipv6_t& out) noexcept {
  return ParseWhole(text, out, [](Cursor& c, ipv6_t& v) {
    ipv6_endpoint_t e;
    if (!ReadIpv6Endpoint(c, e)) return false;
    v = e.address;
    return true;
  });
}

result_t ParseIpv6Network(range_t<const char8_t> text, ipv6_network_t& out) noexcept {
  return ParseWhole(text, out, ReadIpv6Network);
}

result_t ParseIpAddress(range_t<const char8_t> text, ip_t& out) noexcept {
  ip_t value;
  result_t r = sOk;
  switch (ChooseFamily(text)) {
    case Family::kNone:
      break;
    case Family::kIpv4:
      value.v4 = ipv4_t{};
      r = ParseIpv4(text, value.v4);
      value.family = ip_family::kIpv4;
      break;
    case Family::kIpv6:
      r = ParseIpv6(text, value.v6);
      value.family = ip_family::kIpv6;
      break;
  }
  if (ZYN_FAILED(r)) return r;
  out = value;
  return sOk;
}

result_t ParseIpEndpoint(range_t<const char8_t> text, ip_endpoint_t& out) noexcept {
  ip_endpoint_t value;
  result_t r = sOk;
  switch (ChooseFamily(text)) {
    case Family::kNone:
      break;
    case Family::kIpv4:
      value.v4 = ipv4_endpoint_t{};
      r = ParseIpv4Endpoint(text, value.v4);
      value.family = ip_family::kIpv4;
      break;
    case Family::kIpv6:
      r = ParseIpv6Endpoint(text, value.v6);
      value.family = ip_family::kIpv6;
      break;
  }
  if (ZYN_FAILED(r)) return r;
  out = value;
  return sOk;
}

result_t ParseIpNetwork(range_t<const char8_t> text, ip_network_t& out) noexcept {
  ip_network_t value;
  result_t r = sOk;
  switch (ChooseFamily(text)) {
    case Family::kNone:
      break;
    case Family::kIpv4:
      value.v4 = ipv4_network_t{};
      r = ParseIpv4Network(text, value.v4);
      value.family = ip_family::kIpv4;
      break;
    case Family::kIpv6:
      r = ParseIpv6Network(text, value.v6);
      value.family = ip_family::kIpv6;
      break;
  }
  if (ZYN_FAILED(r)) return r;
  out = value;
  return sOk;
}

// ---------------------------------------------------------------------------
// Formatters.

namespace detail {

int32_t FormatIpv6Text(const ipv6_t& value, uint32_t zone, uint16_t port, char (&buffer)[kIpv6TextBuffer]) noexcept {
  // The longest text fills 64 of the 65 bytes, so no piece is ever cut.
  size_t n = 0;
  // Each piece is printed at buffer + n into the room left; `took` accepts
  // the printed length (a failing or cut print fails the whole text).
  auto at = [&]() { return buffer + n; };
  auto room = [&]() { return kIpv6TextBuffer - n; };
  auto took = [&](int printed) -> bool {
    if (printed < 0 || static_cast<size_t>(printed) >= kIpv6TextBuffer - n) return false;
    n += static_cast<size_t>(printed);
    return true;
  };

  if (port != 0 && !took(std::snprintf(at(), room(), "["))) return eUnexpected;
  if (value.high == 0 && value.low == 0) {
    if (!took(std::snprintf(at(), room(), "::"))) return eUnexpected;
  } else {
    const uint32_t bits32to63 = static_cast<uint32_t>(value.low >> 32);
    const bool quad = (value.high == 0 && bits32to63 == 0 && value.low >= 0x10000) ||  // IPv4-compatible
                      (value.high == 0 && bits32to63 == 0x0000FFFFu) ||                // IPv4-mapped
                      (value.high == 0 && bits32to63 == 0xFFFF0000u) ||                // IPv4-translated
                      Group(value, 5) == 0x5EFE;
    const int groups = quad ? 6 : 8;
    bool compressed = false;
    bool after_compression = false;  // the last thing written is "::"
    bool first = true;
    for (int i = 0; i < groups;) {
      if (Group(value, i) == 0 && !compressed) {
        int j = i;
        while (j < groups && Group(value, j) == 0) ++j;
        if (j - i >= 2) {
          if (!took(std::snprintf(at(), room(), "::"))) return eUnexpected;
          compressed = true;
          after_compression = true;
          first = false;
          i = j;
          continue;
        }
      }
      if (!first && !after_compression && !took(std::snprintf(at(), room(), ":"))) return eUnexpected;
      if (!took(std::snprintf(at(), room(), "%x", Group(value, i)))) return eUnexpected;
      first = false;
      after_compression = false;
      ++i;
    }
    if (quad) {
      if (!first && !after_compression && !took(std::snprintf(at(), room(), ":"))) return eUnexpected;
      const uint32_t a = static_cast<uint32_t>(value.low);
      if (!took(std::snprintf(at(), room(), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF)))
        return eUnexpected;
    }
  }
  if (zone != 0 && !took(std::snprintf(at(), room(), "%%%u", zone))) return eUnexpected;
  if (port != 0 && !took(std::snprintf(at(), room(), "]:%hu", port))) return eUnexpected;
  buffer[n] = 0;
  return static_cast<int32_t>(n);
}

}  // namespace detail

int32_t FormatIpv4(const ipv4_t& value, string_t& out) noexcept {
  char text[16];
  const uint32_t a = value.address;
  const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return AssignPrinted(text, n, out);
}

int32_t FormatIpv4Endpoint(const ipv4_endpoint_t& value, string_t& out) noexcept {
  char text[24];
  const uint32_t a = value.address.address;
  const int n = value.port != 0 ? std::snprintf(text, sizeof text, "%u.%u.%u.%u:%hu", a >> 24, (a >> 16) & 0xFF,
                                                (a >> 8) & 0xFF, a & 0xFF, value.port)
                                : std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF,
                                                (a >> 8) & 0xFF, a & 0xFF);
  return AssignPrinted(text, n, out);
}

int32_t FormatIpv4Network(const ipv4_network_t& value, string_t& out) noexcept {
  char text[24];
  const uint32_t a = value.address.address;
  const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u/%hhu", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                              a & 0xFF, value.prefix);
  return AssignPrinted(text, n, out);
}

int32_t FormatIpv6(const ipv6_t& value, string_t& out) noexcept {
  char text[detail::kIpv6TextBuffer];
  const int32_t n = detail::FormatIpv6Text(value, 0, 0, text);
  if (n < 0) return n;
  return AssignPrinted(text, n, out);
}

int32_t FormatIpv6Endpoint(const ipv6_endpoint_t& value, string_t& out) noexcept {
  char text[detail::kIpv6TextBuffer];
  const int32_t n = detail::FormatIpv6Text(value.address, value.zone, value.port, text);
  if (n < 0) return n;
  return AssignPrinted(text, n, out);
}

int32_t FormatIpv6Network(const ipv6_network_t& value, string_t& out) noexcept {
  // The address part is at most 57 characters here (no port), the prefix 4.
  char text[detail::kIpv6TextBuffer + 8];
  char address[detail::kIpv6TextBuffer];
  const int32_t n = detail::FormatIpv6Text(value.address, value.zone, 0, address);
  if (n < 0) return n;
  const int total = std::snprintf(text, sizeof text, "%s/%u", address, static_cast<unsigned>(value.prefix));
  if (total < 0 || static_cast<size_t>(total) >= sizeof text) return eUnexpected;
  return AssignPrinted(text, total, out);
}

}  // namespace zyn
