/*
 * Checks the conversion of IPv4 and IPv6 addresses, endpoints and networks to text and back.
 * Tables pair values with exact text for the formatters, and text with a result, family and
 * numbers for the parsers; a last test sends random values through both directions and compares
 * the values, not the texts. The helpers at the top turn literals into the library's ranges,
 * strings and addresses. Outputs of the parsers are filled with marker values beforehand, so a
 * rejected text can be shown to have left them untouched.
 */
#include "zyn/net/ip_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace {

using zyn::ip_family::kIpv4;
using zyn::ip_family::kIpv6;
using zyn::ip_family::kNone;

// The range points into the storage of the view and copies nothing, so the text must outlive it.
// The length comes from the view, which lets a NUL inside the text reach the parser.
zyn::range_t<const char8_t> Text(std::string_view s) {
  return zyn::make_range(reinterpret_cast<const char8_t*>(s.data()), s.size());
}

// Copies by length rather than up to a NUL, so a stray terminator counted in the string would show
// up as a mismatch.
std::string Str(const zyn::string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// Groups 0 to 7 as an address.
zyn::ipv6_t Groups(std::initializer_list<uint16_t> g) {
  // The groups are ORed in below, which relies on a default ipv6_t being zero. Groups left out at
  // the end stay zero; more than eight would make the shift negative.
  zyn::ipv6_t v;
  int i = 0;
  for (uint16_t x : g) {
    if (i < 4) {
      // Group 0 lands in bits 48 to 63 of high and group 3 in bits 0 to 15. The cast comes first
      // because a uint16_t promotes to int, which is too narrow for a shift by 48.
      v.high |= static_cast<uint64_t>(x) << (48 - 16 * i);
    } else {
      // Groups 4 to 7 fill low in the same way: group 6 is shifted by 48 - 16 * 2 = 16, so a 1
      // there and a 0 in group 7 give low = 0x10000.
      v.low |= static_cast<uint64_t>(x) << (48 - 16 * (i - 4));
    }
    ++i;
  }
  return v;
}

// With the default zone and port of 0 neither is printed, which leaves the bare address.
std::string FormatV6(const zyn::ipv6_t& v, uint32_t zone = 0, uint16_t port = 0) {
  zyn::string_t out;
  const zyn::ipv6_endpoint_t e{v, zone, port};
  const int32_t n = zyn::FormatIpv6Endpoint(e, out);
  // The returned count must equal the length of the string. EXPECT is used because a fatal ASSERT
  // cannot stand in a function that returns a value.
  EXPECT_EQ(n, static_cast<int32_t>(out.size()));
  return Str(out);
}

// ---------------------------------------------------------------------------
// Formatting.

struct V6FormatCase {
  // Shown through SCOPED_TRACE when a row fails; it takes no part in the comparison.
  const char* name;
  zyn::ipv6_t value;
  uint32_t zone;
  uint16_t port;
  const char* text;
};

// The rows fix these rules: the first run of two or more zero groups becomes "::", even if a later
// run is longer, and a single zero group is written out. The last 32 bits become a dotted quad
// after group 5 = 5efe, after the mapped and translated prefixes, or after six zero groups once
// low reaches 0x10000. A nonzero port adds brackets, a zone alone does not.
TEST(Ipv6Format, Table) {
  const V6FormatCase cases[] = {
      {"zero", Groups({0, 0, 0, 0, 0, 0, 0, 0}), 0, 0, "::"},
      {"loopback", Groups({0, 0, 0, 0, 0, 0, 0, 1}), 0, 0, "::1"},
      {"trailing run", Groups({1, 0, 0, 0, 0, 0, 0, 0}), 0, 0, "1::"},
      {"single leading zero stays", Groups({0, 1, 0, 0, 0, 0, 0, 0}), 0, 0, "0:1::"},
      {"single zero groups stay", Groups({1, 0, 2, 3, 4, 5, 6, 0}), 0, 0, "1:0:2:3:4:5:6:0"},
      {"first run wins over a longer later one", Groups({1, 0, 0, 2, 0, 0, 0, 3}), 0, 0, "1::2:0:0:0:3"},
      {"first run of two before a run of four", Groups({1, 0, 0, 2, 0, 0, 0, 0}), 0, 0, "1::2:0:0:0:0"},
      {"no zeros", Groups({1, 2, 3, 4, 5, 6, 7, 8}), 0, 0, "1:2:3:4:5:6:7:8"},
      {"lower-case hex without leading zeros", Groups({0x2001, 0xdb8, 0, 0, 0, 0xff00, 0x42, 0x8329}), 0, 0,
       "2001:db8::ff00:42:8329"},
      {"low half below 0x10000 is not a quad", Groups({0, 0, 0, 0, 0, 0, 0, 0xffff}), 0, 0, "::ffff"},
      {"IPv4-compatible", Groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), 0, 0, "::1.2.3.4"},
      {"IPv4-compatible at the 0x10000 limit", Groups({0, 0, 0, 0, 0, 0, 1, 0}), 0, 0, "::0.1.0.0"},
      {"IPv4-mapped", Groups({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), 0, 0, "::ffff:1.2.3.4"},
      {"IPv4-translated", Groups({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), 0, 0, "::ffff:0:1.2.3.4"},
      {"ISATAP", Groups({0xfe80, 0, 0, 0, 0, 0x5efe, 0x0a00, 0x0001}), 0, 0, "fe80::5efe:10.0.0.1"},
      {"ISATAP without zero run", Groups({1, 2, 3, 4, 5, 0x5efe, 0, 0}), 0, 0, "1:2:3:4:5:5efe:0.0.0.0"},
      {"zone and port", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 5, 80, "[fe80::1%5]:80"},
      {"zone without port has no brackets", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 5, 0, "fe80::1%5"},
      {"zero address with port", Groups({0, 0, 0, 0, 0, 0, 0, 0}), 0, 443, "[::]:443"},
      {"longest text", Groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x5efe, 0xffff, 0xffff}), 0xFFFFFFFFu, 65535,
       "[ffff:ffff:ffff:ffff:ffff:5efe:255.255.255.255%4294967295]:65535"},
  };
  for (const V6FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(FormatV6(c.value, c.zone, c.port), c.text);
  }
}

// The longest text has 64 characters: 30 for six groups with their colons, 15 for the quad, 11 for
// "%" and the zone, 2 brackets and 6 for ":65535". With its NUL it needs 65 bytes, so
// kIpv6TextBuffer must not drop below that.
TEST(Ipv6Format, LongestTextFitsItsBuffer) {
  char buffer[zyn::detail::kIpv6TextBuffer];
  // Filled with a nonzero byte so that the NUL found at index 64 must have been written by the
  // formatter.
  std::memset(buffer, 'x', sizeof buffer);
  const zyn::ipv6_t v = Groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x5efe, 0xffff, 0xffff});
  const int32_t n = zyn::detail::FormatIpv6Text(v, 0xFFFFFFFFu, 65535, buffer);
  // Fatal on purpose: the checks below read the buffer at index 64 and then as a C string, which
  // needs the terminator in place.
  ASSERT_EQ(n, 64);
  EXPECT_EQ(buffer[64], '\0');
  EXPECT_EQ(std::string(buffer), "[ffff:ffff:ffff:ffff:ffff:5efe:255.255.255.255%4294967295]:65535");
}

TEST(Ipv6Format, PlainAndNetworkForms) {
  // One string serves several calls; the exact comparisons also show that each call replaces the
  // earlier text instead of appending to it.
  zyn::string_t out;
  EXPECT_EQ(zyn::FormatIpv6(Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), out), 7);
  EXPECT_EQ(Str(out), "fe80::1");

  const zyn::ipv6_network_t net{Groups({0xfe80, 0, 0, 0, 0, 0, 0, 0}), 3, 64};
  EXPECT_EQ(zyn::FormatIpv6Network(net, out), 11);
  EXPECT_EQ(Str(out), "fe80::%3/64");
  // The longest network text has 60 characters: compared with the longest endpoint it loses 2
  // brackets and the 6 of ":65535" and gains the 4 of "/128".
  const zyn::ipv6_network_t widest{Groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0x5efe, 0xffff, 0xffff}),
                                   0xFFFFFFFFu, 128};
  EXPECT_EQ(zyn::FormatIpv6Network(widest, out), 60);
  EXPECT_EQ(Str(out), "ffff:ffff:ffff:ffff:ffff:5efe:255.255.255.255%4294967295/128");
}

TEST(Ipv4Format, AddressEndpointAndNetwork) {
  zyn::string_t out;
  // The first part of the quad is the top byte of the number: 0x01020304 prints as 1.2.3.4.
  EXPECT_EQ(zyn::FormatIpv4(zyn::ipv4_t{0x01020304}, out), 7);
  EXPECT_EQ(Str(out), "1.2.3.4");
  EXPECT_EQ(zyn::FormatIpv4(zyn::ipv4_t{0xFFFFFFFFu}, out), 15);
  EXPECT_EQ(Str(out), "255.255.255.255");
  EXPECT_EQ(zyn::FormatIpv4Endpoint(zyn::ipv4_endpoint_t{{0x7F000001}, 8080}, out), 14);
  EXPECT_EQ(Str(out), "127.0.0.1:8080");
  // Port 0 counts as no port, so the colon goes too and the length falls from 14 to 9.
  EXPECT_EQ(zyn::FormatIpv4Endpoint(zyn::ipv4_endpoint_t{{0x7F000001}, 0}, out), 9);
  EXPECT_EQ(Str(out), "127.0.0.1");
  EXPECT_EQ(zyn::FormatIpv4Network(zyn::ipv4_network_t{{0x0A000000}, 8}, out), 10);
  EXPECT_EQ(Str(out), "10.0.0.0/8");
}

// ---------------------------------------------------------------------------
// Parsing.

struct IpParseCase {
  // v6 is compared only in rows of family kIpv6 and v4 only in rows of kIpv4; v4 stands last with
  // a default so that the IPv6 rows can omit it. Rejected rows use neither, nor their family.
  const char* name;
  // A view rather than a C string, since some rows hold a NUL that must not shorten them.
  std::string_view text;
  zyn::result_t result;
  uint32_t family;
  zyn::ipv6_t v6;   // family 6
  uint32_t v4 = 0;  // family 4
};

// The one code expected for every malformed text in these tests, whatever part of it is wrong.
constexpr zyn::result_t kBad = zyn::eUnspecified;

TEST(ParseIpAddress, Table) {
  using std::string_view_literals::operator""sv;
  // Rows with a NUL need the sv suffix, or the view would end at it; one literal is split after
  // "\0" because "\01" would be read as a single octal escape. A colon within the first six
  // characters selects IPv6: "0000a::1" has it at the sixth and parses, "00000a::1" at the seventh
  // and fails as IPv4. An IPv6 text may hold at most seven colons, or six when it ends in a quad.
  const IpParseCase cases[] = {
      {"decimal quad", "1.2.3.4", 0, kIpv4, {}, 0x01020304},
      {"octal part", "010.0.0.1", 0, kIpv4, {}, 0x08000001},
      {"hexadecimal part", "0x0A.0.0.1", 0, kIpv4, {}, 0x0A000001},
      {"upper-case hex prefix and digits", "0X0a.0.0.0xFF", 0, kIpv4, {}, 0x0A0000FF},
      {"a lone 0 is octal zero", "0.0.0.0", 0, kIpv4, {}, 0},
      {"octal with many leading zeros", "0000001.0377.0.0", 0, kIpv4, {}, 0x01FF0000},
      {"port checked and dropped", "1.2.3.4:80", 0, kIpv4, {}, 0x01020304},
      {"a NUL ends the text", "1.2.3.4\0junk"sv, 0, kIpv4, {}, 0x01020304},
      {"empty text", "", 0, kNone, {}, 0},
      {"text starting with NUL",
       "\0"
       "1.2.3.4"sv,
       0,
       kNone,
       {},
       0},
      {"IPv6 loopback", "::1", 0, kIpv6, Groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"zone dropped", "::1%3", 0, kIpv6, Groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"brackets and port dropped", "[::1]:80", 0, kIpv6, Groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"brackets without port", "[fe80::1%7]", 0, kIpv6, Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"all eight groups", "1:2:3:4:5:6:7:8", 0, kIpv6, Groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"\"::\" for one group before the last", "1:2:3:4:5:6::8", 0, kIpv6, Groups({1, 2, 3, 4, 5, 6, 0, 8})},
      {"\"::\" for the two last groups", "1:2:3:4:5:6::", 0, kIpv6, Groups({1, 2, 3, 4, 5, 6, 0, 0})},
      {"\"::\" for the two first groups", "::3:4:5:6:7:8", 0, kIpv6, Groups({0, 0, 3, 4, 5, 6, 7, 8})},
      {"\"::\" alone", "::", 0, kIpv6, Groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {"mixed case, leading zeros", "00fE:0000000A::", 0, kIpv6, Groups({0xfe, 0xa, 0, 0, 0, 0, 0, 0})},
      {"mapped quad", "::ffff:1.2.3.4", 0, kIpv6, Groups({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})},
      {"quad after six groups", "1:2:3:4:5:6:1.2.3.4", 0, kIpv6, Groups({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"quad right after \"::\"", "::1.2.3.4", 0, kIpv6, Groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304})},
      {"octal quad in IPv6", "::010.0.0.1", 0, kIpv6, Groups({0, 0, 0, 0, 0, 0, 0x0800, 0x0001})},
      {"colon within the first six characters", "0000a::1", 0, kIpv6, Groups({0xa, 0, 0, 0, 0, 0, 0, 1})},
      {"largest zone and port", "[fe80::1%4294967295]:65535", 0, kIpv6, Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      // Rejections.
      {"part above 255", "256.0.0.1", kBad, 0, {}},
      {"three parts", "1.2.3", kBad, 0, {}},
      {"five parts", "1.2.3.4.5", kBad, 0, {}},
      {"8 is no octal digit", "08.0.0.1", kBad, 0, {}},
      {"hex prefix without digits", "0x.0.0.1", kBad, 0, {}},
      {"hex part above 255", "0x100.0.0.1", kBad, 0, {}},
      {"trailing space", "1.2.3.4 ", kBad, 0, {}},
      {"port above 65535", "1.2.3.4:65536", kBad, 0, {}},
      {"colon without port", "1.2.3.4:", kBad, 0, {}},
      {"empty part", "1..3.4", kBad, 0, {}},
      {"eight colons", "1:2:3:4:5:6:7::", kBad, 0, {}},
      {"eight colons, leading \"::\"", "::2:3:4:5:6:7:8", kBad, 0, {}},
      {"nine groups", "1:2:3:4:5:6:7:8:9", kBad, 0, {}},
      {"seven colons with a quad", "1:2:3:4:5:6:7:1.2.3.4", kBad, 0, {}},
      {"two \"::\"", "1::2::3", kBad, 0, {}},
      {"single leading colon", ":1::", kBad, 0, {}},
      {"single trailing colon", "1:2:3:4:5:6:7:", kBad, 0, {}},
      {"seven groups without \"::\"", "1:2:3:4:5:6:7", kBad, 0, {}},
      {"group above 0xffff", "12345::", kBad, 0, {}},
      {"not a hex digit", "g::1", kBad, 0, {}},
      {"zone without digits", "fe80::1%", kBad, 0, {}},
      {"zone above 32 bits", "fe80::1%4294967296", kBad, 0, {}},
      {"port without brackets", "::1]:80", kBad, 0, {}},
      {"missing closing bracket", "[::1", kBad, 0, {}},
      {"port above 65535 in brackets", "[::1]:65536", kBad, 0, {}},
      {"first colon at the seventh character selects IPv4", "00000a::1", kBad, 0, {}},
      {"quad too short in IPv6", "::1.2.3", kBad, 0, {}},
  };
  for (const IpParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    zyn::ip_t out;
    // No real family has the value 99, so the checks can tell an untouched output from one that
    // was written.
    out.family = 99;
    // The braces follow member order, low before high, the reverse of how the halves appear in
    // text.
    out.v6 = zyn::ipv6_t{0x1111, 0x2222};
    const zyn::result_t r = zyn::ParseIpAddress(Text(c.text), out);
    EXPECT_EQ(r, c.result);
    if (r != 0) {
      // A failed parse leaves the value as it was.
      EXPECT_EQ(out.family, 99u);
      EXPECT_EQ(out.v6.low, 0x1111u);
      EXPECT_EQ(out.v6.high, 0x2222u);
      continue;
    }
    EXPECT_EQ(out.family, c.family);
    // Only the member that the family selects is compared; for kNone, the result of empty text,
    // the family is the whole answer.
    if (c.family == kIpv4) {
      EXPECT_EQ(out.v4.address, c.v4);
    }
    if (c.family == kIpv6) {
      EXPECT_EQ(out.v6.high, c.v6.high);
      EXPECT_EQ(out.v6.low, c.v6.low);
    }
  }
}

// ParseIpv4 has nowhere to put a port, yet accepts one and drops it.
TEST(ParseIpv4, PortIsDroppedAndPlainValueKeptOnFailure) {
  zyn::ipv4_t v{0xDEADBEEF};
  EXPECT_EQ(zyn::ParseIpv4(Text("1.2.3.4:80"), v), 0);
  EXPECT_EQ(v.address, 0x01020304u);
  v.address = 0xDEADBEEF;
  // Fails in the last part, after three parts were read.
  EXPECT_EQ(zyn::ParseIpv4(Text("9.9.9.x"), v), kBad);
  EXPECT_EQ(v.address, 0xDEADBEEFu);
}

TEST(ParseIpv6, ZoneAndPortAreDropped) {
  zyn::ipv6_t v;
  EXPECT_EQ(zyn::ParseIpv6(Text("[::1]:80"), v), 0);
  EXPECT_EQ(v.high, 0u);
  EXPECT_EQ(v.low, 1u);
  v = zyn::ipv6_t{7, 7};
  // Seven good groups come before the bad one, so a parser that stored halves as it went along
  // would be caught by the two checks below.
  EXPECT_EQ(zyn::ParseIpv6(Text("1:2:3:4:5:6:7:x"), v), kBad);
  EXPECT_EQ(v.low, 7u);
  EXPECT_EQ(v.high, 7u);
}

// The text doubles as the trace label. In rejected rows the last three fields are fillers, and
// zone is compared for IPv6 only.
struct EndpointCase {
  const char* text;
  zyn::result_t result;
  uint32_t family;
  uint16_t port;
  uint32_t zone;
};

TEST(ParseIpEndpoint, Table) {
  const EndpointCase cases[] = {
      {"1.2.3.4:80", 0, kIpv4, 80, 0},
      {"1.2.3.4:0", 0, kIpv4, 0, 0},
      {"1.2.3.4", 0, kIpv4, 0, 0},
      {"1.2.3.4:65535", 0, kIpv4, 65535, 0},
      {"1.2.3.4:65536", kBad, 0, 0, 0},
      {"1.2.3.4:", kBad, 0, 0, 0},
      {"1.2.3.4:80x", kBad, 0, 0, 0},
      {"[fe80::1%5]:80", 0, kIpv6, 80, 5},
      {"fe80::1%5", 0, kIpv6, 0, 5},
      {"[::1]", 0, kIpv6, 0, 0},
      {"[::1]:", kBad, 0, 0, 0},
      {"[::1]:65536", kBad, 0, 0, 0},
      {"", 0, kNone, 0, 0},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.text);
    zyn::ip_endpoint_t out;
    out.family = 99;
    const zyn::result_t r = zyn::ParseIpEndpoint(Text(c.text), out);
    EXPECT_EQ(r, c.result);
    if (r != 0) {
      EXPECT_EQ(out.family, 99u);
      continue;
    }
    EXPECT_EQ(out.family, c.family);
    if (c.family == kIpv4) {
      EXPECT_EQ(out.v4.port, c.port);
    }
    if (c.family == kIpv6) {
      EXPECT_EQ(out.v6.port, c.port);
      EXPECT_EQ(out.v6.zone, c.zone);
    }
  }
}

struct NetworkCase {
  const char* text;
  zyn::result_t result;
  uint32_t family;
  uint8_t prefix;
  uint32_t zone;
};

// The prefix is decimal even with leading zeros, unlike the parts of a quad: "/032" is 32, not
// octal 26, and "/033" is 33 and so refused, where octal 27 would have passed. Empty text still
// succeeds as kNone although a "/" is required otherwise.
TEST(ParseIpNetwork, Table) {
  const NetworkCase cases[] = {
      {"10.0.0.0/8", 0, kIpv4, 8, 0},
      {"10.0.0.0/32", 0, kIpv4, 32, 0},
      {"10.0.0.0/032", 0, kIpv4, 32, 0},  // leading zeros allowed
      {"10.0.0.0/0", 0, kIpv4, 0, 0},
      {"10.0.0.0/33", kBad, 0, 0, 0},
      {"10.0.0.0/033", kBad, 0, 0, 0},
      {"10.0.0.0", kBad, 0, 0, 0},   // "/" required
      {"10.0.0.0/", kBad, 0, 0, 0},  // digits required
      {"10.0.0.0:80/8", kBad, 0, 0, 0},
      {"::/128", 0, kIpv6, 128, 0},
      {"fe80::%3/64", 0, kIpv6, 64, 3},
      {"::/129", kBad, 0, 0, 0},
      {"::", kBad, 0, 0, 0},
      {"[::]/64", kBad, 0, 0, 0},  // no brackets in networks
      {"", 0, kNone, 0, 0},
  };
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.text);
    zyn::ip_network_t out;
    out.family = 99;
    const zyn::result_t r = zyn::ParseIpNetwork(Text(c.text), out);
    EXPECT_EQ(r, c.result);
    if (r != 0) {
      EXPECT_EQ(out.family, 99u);
      continue;
    }
    EXPECT_EQ(out.family, c.family);
    if (c.family == kIpv4) {
      EXPECT_EQ(out.v4.prefix, c.prefix);
    }
    if (c.family == kIpv6) {
      EXPECT_EQ(out.v6.prefix, c.prefix);
      EXPECT_EQ(out.v6.zone, c.zone);
    }
  }
}

// Each text is valid up to its last number, which is just out of range for its field (99999, 40,
// 70000, 200). The failure therefore comes after the address, and the zone if any, has been read,
// when a partial write would be most likely.
TEST(ParsePlainTypes, FailureLeavesEveryPlainValueUnchanged) {
  zyn::ipv4_endpoint_t e4{{0xAABBCCDD}, 1234};
  EXPECT_EQ(zyn::ParseIpv4Endpoint(Text("5.6.7.8:99999"), e4), kBad);
  EXPECT_EQ(e4.address.address, 0xAABBCCDDu);
  EXPECT_EQ(e4.port, 1234);
  zyn::ipv4_network_t n4{{0xAABBCCDD}, 17};
  EXPECT_EQ(zyn::ParseIpv4Network(Text("5.6.7.8/40"), n4), kBad);
  EXPECT_EQ(n4.address.address, 0xAABBCCDDu);
  EXPECT_EQ(n4.prefix, 17);
  // In member order: low 1, high 2, zone 3, port 4. All differ from the numbers in the text, so
  // any overwritten field that is checked shows.
  zyn::ipv6_endpoint_t e6{{1, 2}, 3, 4};
  EXPECT_EQ(zyn::ParseIpv6Endpoint(Text("[::5%6]:70000"), e6), kBad);
  EXPECT_EQ(e6.address.low, 1u);
  EXPECT_EQ(e6.zone, 3u);
  EXPECT_EQ(e6.port, 4);
  zyn::ipv6_network_t n6{{1, 2}, 3, 4};
  EXPECT_EQ(zyn::ParseIpv6Network(Text("::5%6/200"), n6), kBad);
  EXPECT_EQ(n6.address.high, 2u);
  EXPECT_EQ(n6.zone, 3u);
  EXPECT_EQ(n6.prefix, 4);
}

// ---------------------------------------------------------------------------
// Format-then-parse over random values.

zyn::ipv6_t RandomIpv6(std::mt19937& rng) {
  std::uniform_int_distribution<uint32_t> word(0, 0xFFFF);
  std::uniform_int_distribution<int> coin(0, 3);
  uint16_t g[8];
  // Each group is zero at least three times out of four, so runs of zeros, and with them "::" in
  // varying places, come up often. Evenly random groups would hardly ever produce one.
  for (uint16_t& x : g) x = coin(rng) == 0 ? static_cast<uint16_t>(word(rng)) : 0;
  switch (coin(rng)) {  // now and then one of the quad forms
    case 0:
      // This group alone makes the last two groups print as a quad, whatever the first five hold.
      g[5] = 0x5EFE;
      break;
    case 1:
      // The mapped form needs all five leading groups to be zero; groups 6 and 7 keep their random
      // values and become the quad.
      g[0] = g[1] = g[2] = g[3] = g[4] = 0;
      g[5] = 0xFFFF;
      break;
    default:
      break;
  }
  return Groups({g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]});
}

TEST(IpText, FormatThenParseRoundTrips) {
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may map the same generator output differently in another one.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<uint32_t> u32;
  std::uniform_int_distribution<uint32_t> u16(0, 0xFFFF);
  for (int i = 0; i < 5000; ++i) {
    zyn::string_t text;

    const zyn::ipv4_endpoint_t e4{{u32(rng)}, static_cast<uint16_t>(u16(rng))};
    ASSERT_GT(zyn::FormatIpv4Endpoint(e4, text), 0);
    zyn::ipv4_endpoint_t back4;
    // Fatal, because after a failed parse the comparisons below would only look at an output that
    // was never filled. The text is added to the message to show which form failed.
    ASSERT_EQ(zyn::ParseIpv4Endpoint(zyn::make_range(text.data(), text.size()), back4), 0) << Str(text);
    EXPECT_EQ(back4.address.address, e4.address.address) << Str(text);
    EXPECT_EQ(back4.port, e4.port) << Str(text);

    // The two conditions mix all shapes over six rounds: zone and port at 0, zone alone at 3, port
    // alone at 2 and 4, neither at 1 and 5.
    const zyn::ipv6_endpoint_t e6{RandomIpv6(rng), i % 3 == 0 ? u32(rng) : 0,
                                  static_cast<uint16_t>(i % 2 == 0 ? u16(rng) : 0)};
    ASSERT_GT(zyn::FormatIpv6Endpoint(e6, text), 0);
    zyn::ipv6_endpoint_t back6;
    ASSERT_EQ(zyn::ParseIpv6Endpoint(zyn::make_range(text.data(), text.size()), back6), 0) << Str(text);
    EXPECT_EQ(back6.address.high, e6.address.high) << Str(text);
    EXPECT_EQ(back6.address.low, e6.address.low) << Str(text);
    EXPECT_EQ(back6.zone, e6.zone) << Str(text);
    EXPECT_EQ(back6.port, e6.port) << Str(text);

    // The remainder gives prefixes from 0 to 128, both ends included. Bits beyond the prefix are
    // not cleared, so the comparison below also requires the text to carry them through.
    const zyn::ipv6_network_t n6{e6.address, e6.zone, static_cast<uint8_t>(u32(rng) % 129)};
    ASSERT_GT(zyn::FormatIpv6Network(n6, text), 0);
    zyn::ipv6_network_t backn;
    ASSERT_EQ(zyn::ParseIpv6Network(zyn::make_range(text.data(), text.size()), backn), 0) << Str(text);
    EXPECT_EQ(backn.address.high, n6.address.high) << Str(text);
    EXPECT_EQ(backn.address.low, n6.address.low) << Str(text);
    EXPECT_EQ(backn.prefix, n6.prefix) << Str(text);

    // The same for IPv4, with prefixes from 0 to 32.
    const zyn::ipv4_network_t n4{{u32(rng)}, static_cast<uint8_t>(u32(rng) % 33)};
    ASSERT_GT(zyn::FormatIpv4Network(n4, text), 0);
    zyn::ipv4_network_t backn4;
    ASSERT_EQ(zyn::ParseIpv4Network(zyn::make_range(text.data(), text.size()), backn4), 0) << Str(text);
    EXPECT_EQ(backn4.address.address, n4.address.address);
    EXPECT_EQ(backn4.prefix, n4.prefix);
  }
}

}  // namespace
