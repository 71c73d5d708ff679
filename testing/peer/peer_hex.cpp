/*
 * Turns bytes into hexadecimal text and back, with "-" standing for an empty list, so the text
 * form is never empty.
 */
#include "testing/peer/peer_hex.h"

namespace zyn::testing {

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out.empty() ? "-" : out;
}

std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> out;
  if (text == "-") return out;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  // The high digit comes first: "6a" gives 6 << 4 | 10, which is 0x6a.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(value(text[i]) << 4 | value(text[i + 1])));
  }
  return out;
}

}  // namespace zyn::testing
