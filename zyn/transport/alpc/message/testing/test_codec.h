// zyn/transport/alpc/message/testing/test_codec.h
//
// A payload codec for the message's tests and fuzz target, standing in for
// the transport layer's packet: an 8-byte header (u32 0x544B5050, u32
// length) and the bytes of the rope's stream 1, laid across the areas; the
// answer header is 28 bytes with the call id at 12 and the result at 24.
//
//   zyn::transport::alpc::testing::InstallTestCodec();
//
// Stateless; any thread.
#pragma once

#include "zyn/transport/alpc/message/alpc_message.h"

namespace zyn::transport::alpc::testing {

void InstallTestCodec() noexcept;
inline constexpr uint32_t kTestPacketMagic = 0x544B5050u;

}  // namespace zyn::transport::alpc::testing
