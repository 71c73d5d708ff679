// testing/peer/peer_hex.h
//
// Hexadecimal text of bytes and back, for the peer helper's binary arguments
// and results ("-" stands for no bytes). Shared by the helper program and the
// test side's client.
//
//   std::string text = zyn::testing::ToHex({0x01, 0xab});  // "01ab"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zyn::testing {

std::string ToHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromHex(const std::string& text);

}  // namespace zyn::testing
