// platform/mapi/internal/code_page.h
//
// 8-bit text in a Windows code page, as MAPI gives and takes PT_STRING8
// properties: conversions between UTF-8 (how the store keeps every text)
// and the store's code page, through glibc's iconv. Used by the MAPI
// objects at their boundary (GetProps, SetProps, property streams,
// restrictions).
//
//   std::string narrow = detail::ToCodePage("Grüße – Übersicht", 1252);  // 17 bytes
//
// Thread rule: every function is thread-safe (each call has its own
// converter).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mapi::detail {

// Whether this host converts `codePage` (1252, 1250 to 1258, 437, 850, 932,
// 936, 949, 950, 20127, 28591 to 28599, 65001 and whatever else iconv knows
// as "CP<n>").
bool KnowsCodePage(uint32_t codePage);
// `utf8` in `codePage`; each character the code page cannot hold is '?'
// (as the platform's conversion without best fit gives), and so is each
// ill-formed UTF-8 sequence. `codePage` must be one the host knows.
std::string ToCodePage(std::string_view utf8, uint32_t codePage);
// `text` in `codePage` as UTF-8; each byte that starts no character of the
// code page becomes U+FFFD.
std::string FromCodePage(std::string_view text, uint32_t codePage);

}  // namespace mapi::detail
