// zyn/net/ip_address.h
//
// The framework's network address value types: IPv4, IPv6 and either-family
// addresses (`zyn::ipv4_t`, `zyn::ipv6_t`, `zyn::ip_t`), endpoints (address
// and port) and networks (address and prefix length), with their text
// parsers and formatters. Each type is also a described type whose value
// serializer writes the compact binary form and the storage form (the text
// under the value name "value"); their records are declared at the end.
//
//   zyn::ip_t peer;
//   if (ZYN_SUCCEEDED(zyn::ParseIpAddress(zyn::make_range(text, n), peer)) && peer.family == zyn::ip_family::kIpv6) ...
//   zyn::string_t name;
//   zyn::FormatIpv6Endpoint(endpoint, name);   // "[fe80::1%5]:80"
//
// The text forms are fixed because peers compare endpoint names: parsing
// accepts octal ("010" is 8) and hexadecimal ("0x0A" is 10) parts in dotted
// quads, and formatting compresses the FIRST run of two or more zero groups
// (1::2:0:0:0:3), not the longest. All functions are thread-safe and never
// throw.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/meta/record.h"

namespace zyn {

// The family tags of the either-family types.
namespace ip_family {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kIpv4 = 4;
inline constexpr uint32_t kIpv6 = 6;
}  // namespace ip_family

// zyn::ipv4_t: the address in host byte order, first octet in the most
// significant byte (1.2.3.4 is 0x01020304).
struct ipv4_t {
  uint32_t address = 0;
};

// zyn::ipv6_t: one 128-bit integer, low half first. `high` holds groups 0
// to 3 (group 0 in its most significant 16 bits), `low` groups 4 to 7.
struct ipv6_t {
  uint64_t low = 0;
  uint64_t high = 0;
};

// zyn::ip_t: an address of either family. Only the member selected by
// `family` is part of the value.
struct ip_t {
  constexpr ip_t() noexcept : v6{} {}

  union {
    ipv4_t v4;
    ipv6_t v6;
  };
  uint32_t family = ip_family::kNone;
};

struct ipv4_endpoint_t {
  ipv4_t address;
  uint16_t port = 0;
};

struct ipv6_endpoint_t {
  ipv6_t address;
  uint32_t zone = 0;  // scope id
  uint16_t port = 0;
};

struct ip_endpoint_t {
  constexpr ip_endpoint_t() noexcept : v6{} {}

  union {
    ipv4_endpoint_t v4;
    ipv6_endpoint_t v6;
  };
  uint32_t family = ip_family::kNone;
};

struct ipv4_network_t {
  ipv4_t address;
  uint8_t prefix = 0;  // 0 to 32
};

struct ipv6_network_t {
  ipv6_t address;
  uint32_t zone = 0;
  uint8_t prefix = 0;  // 0 to 128
};

struct ip_network_t {
  constexpr ip_network_t() noexcept : v6{} {}

  union {
    ipv4_network_t v4;
    ipv6_network_t v6;
  };
  uint32_t family = ip_family::kNone;
};

// ---------------------------------------------------------------------------
// Parsers.
//
// Each reads the whole `text`, which may end early at a NUL, and answers 0
// with the value, or eUnspecified when the text does not match
// (also when anything but a NUL follows the accepted text); the output is
// written only on success. Dotted-quad parts are decimal, octal (leading 0)
// or hexadecimal (leading 0x or 0X), each at most 255. IPv6 groups are 1 or
// more hexadecimal digits with a value of at most 0xFFFF; one "::" stands
// for one or more zero groups; a dotted quad may give the last 32 bits.
// Ports are decimal, at most 65535; zones decimal, at most 0xFFFFFFFF;
// prefix lengths decimal (leading zeros allowed).

// zyn::ParseIpv4(): a dotted quad, optionally ":" and a port (checked, then
// dropped).
[[nodiscard]] result_t ParseIpv4(range_t<const char8_t> text, ipv4_t& out) noexcept;

// zyn::ParseIpv4Endpoint(): a dotted quad, optionally ":" and a port.
[[nodiscard]] result_t ParseIpv4Endpoint(range_t<const char8_t> text, ipv4_endpoint_t& out) noexcept;

// zyn::ParseIpv4Network(): a dotted quad, "/" and a prefix of at most 32.
[[nodiscard]] result_t ParseIpv4Network(range_t<const char8_t> text, ipv4_network_t& out) noexcept;

// zyn::ParseIpv6Endpoint()
//
// Optionally "[", the groups, optionally "%" and a zone; when the text began
// with "[": "]" and optionally ":" and a port (a port only inside brackets).
[[nodiscard]] result_t ParseIpv6Endpoint(range_t<const char8_t> text, ipv6_endpoint_t& out) noexcept;

// zyn::ParseIpv6(): as ParseIpv6Endpoint, the zone and port checked and
// dropped.
[[nodiscard]] result_t ParseIpv6(range_t<const char8_t> text, ipv6_t& out) noexcept;

// zyn::ParseIpv6Network(): the groups, optionally "%" and a zone, "/" and a
// prefix of at most 128; no brackets.
[[nodiscard]] result_t ParseIpv6Network(range_t<const char8_t> text, ipv6_network_t& out) noexcept;

// zyn::ParseIpAddress()
//
// An empty text (or one starting with a NUL) gives family kNone and 0. A
// text with no ":" among its first six characters is read by ParseIpv4
// (family 4), any other by ParseIpv6 (family 6, zone and port dropped).
[[nodiscard]] result_t ParseIpAddress(range_t<const char8_t> text, ip_t& out) noexcept;

// zyn::ParseIpEndpoint(): empty: family kNone; no ":" among the first six
// characters: ParseIpv4Endpoint (4); otherwise ParseIpv6Endpoint (6).
[[nodiscard]] result_t ParseIpEndpoint(range_t<const char8_t> text, ip_endpoint_t& out) noexcept;

// zyn::ParseIpNetwork(): empty: family kNone; no ":" among the first six
// characters: ParseIpv4Network (4); otherwise ParseIpv6Network (6).
[[nodiscard]] result_t ParseIpNetwork(range_t<const char8_t> text, ip_network_t& out) noexcept;

// ---------------------------------------------------------------------------
// Formatters.
//
// Each returns the printed length and assigns `out` only when it is above
// 0; a negative result (eOutOfMemory when `out` cannot grow) leaves `out`
// as it was.

// zyn::FormatIpv4(): "%u.%u.%u.%u", most significant byte first.
int32_t FormatIpv4(const ipv4_t& value, string_t& out) noexcept;

// zyn::FormatIpv4Endpoint(): "a.b.c.d:port", or "a.b.c.d" when the port is 0.
int32_t FormatIpv4Endpoint(const ipv4_endpoint_t& value, string_t& out) noexcept;

// zyn::FormatIpv4Network(): "a.b.c.d/prefix".
int32_t FormatIpv4Network(const ipv4_network_t& value, string_t& out) noexcept;

// zyn::FormatIpv6(): the groups as detail::FormatIpv6Text writes them, no
// zone, no port.
int32_t FormatIpv6(const ipv6_t& value, string_t& out) noexcept;

// zyn::FormatIpv6Endpoint(): with zone and port: "[fe80::1%5]:80"; with port
// 0 no brackets: "fe80::1%5".
int32_t FormatIpv6Endpoint(const ipv6_endpoint_t& value, string_t& out) noexcept;

// zyn::FormatIpv6Network(): the address with its zone and "/prefix".
int32_t FormatIpv6Network(const ipv6_network_t& value, string_t& out) noexcept;

namespace detail {

// The buffer an IPv6 text is printed into; the longest text,
// "[ffff:ffff:ffff:ffff:ffff:5efe:255.255.255.255%4294967295]:65535", has
// 64 characters.
inline constexpr size_t kIpv6TextBuffer = 65;

// zyn::detail::FormatIpv6Text()
//
// Prints an IPv6 address into `buffer` and returns the length (or a
// negative result when printing fails). With a port: "[" first. The zero
// address is "::"; otherwise the groups from group 0 in "%x", separated by
// ":", the first run of two or more zero groups written as "::" and every
// other zero group as "0". The last 32 bits become a dotted quad for
// IPv4-compatible (::a.b.c.d, low half at least 0x10000), IPv4-mapped
// (::ffff:a.b.c.d), IPv4-translated (::ffff:0:a.b.c.d) addresses and when
// group 5 is 0x5efe. Then "%zone" when the zone is not 0 and "]:port" when
// the port is not 0.
int32_t FormatIpv6Text(const ipv6_t& value, uint32_t zone, uint16_t port, char (&buffer)[kIpv6TextBuffer]) noexcept;

}  // namespace detail

}  // namespace zyn

// The described records. Each has one field, the value itself (name "",
// flags 0x60010000), whose value serializer writes the binary and storage
// forms; the field's record variable stays null, so the type is always found
// by its serialization id.
ZYN_DECLARE_RECORD(zyn::ipv4_t, 0x58E5A230u);
ZYN_DECLARE_RECORD(zyn::ipv6_t, 0x5B61765Eu);
ZYN_DECLARE_RECORD(zyn::ip_t, 0xB1550054u);
ZYN_DECLARE_RECORD(zyn::ipv4_endpoint_t, 0xFADBE59Cu);
ZYN_DECLARE_RECORD(zyn::ipv6_endpoint_t, 0x16E07B03u);
ZYN_DECLARE_RECORD(zyn::ip_endpoint_t, 0x0202D02Fu);
ZYN_DECLARE_RECORD(zyn::ipv4_network_t, 0x2549B7EDu);
ZYN_DECLARE_RECORD(zyn::ipv6_network_t, 0x7D250E2Cu);
ZYN_DECLARE_RECORD(zyn::ip_network_t, 0x9ED26D30u);
