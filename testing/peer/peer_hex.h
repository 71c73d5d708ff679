// testing/peer/peer_hex.h
//
// The peer helper's text form of bytes: `zyn::testing::ToHex` and
// `zyn::testing::FromHex` (lower-case hexadecimal, "-" for no bytes), shared
// by the helper program and the tests that talk to it.
//
//   peer.Call("handle-make " + zyn::testing::ToHex({'h', 'i'}));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zyn::testing {

std::string ToHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromHex(const std::string& text);

}  // namespace zyn::testing
