// zyn/transport/alpc/handle_transport/handle_transport.h
//
// The handle-transport block of an ALPC call (rope stream 500): the count n,
// a conversion mask of (n + 31) / 32 words whose bit i says handle i was
// already duplicated into the receiving process, and the n 4-byte values.
// The sender converts its handles into the peer (`ConvertOutgoingHandles`),
// the receiver turns the block into handles of its own
// (`ConvertIncomingHandles`).
//
//   HandleTransportBlock block;
//   if (result_t r = ConvertOutgoingHandles(handles, peer, holder, tracer, &block); ZYN_FAILED(r)) return r;
//   std::vector<uint8_t> bytes = EncodeHandleTransportBlock(block);
//
// Functions over values; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/transport/handles/handle_holders.h"

namespace zyn::transport::alpc {

// The rope stream that carries the block.
inline constexpr uint32_t kHandleTransportStream = 500;

struct HandleTransportBlock {
  std::vector<uint32_t> mask;    // (n + 31) / 32 words
  std::vector<uint32_t> values;  // n handle values

  bool IsConverted(size_t i) const noexcept { return (mask[i / 32] >> (i % 32) & 1u) != 0; }
};

inline constexpr uint32_t HandleMaskWords(uint32_t n) noexcept { return (n + 31) / 32; }

// zyn::transport::alpc::EncodeHandleTransportBlock()
//
// The block's bytes, little-endian. Throws std::bad_alloc.
std::vector<uint8_t> EncodeHandleTransportBlock(const HandleTransportBlock& block);

// zyn::transport::alpc::DecodeHandleTransportBlock()
//
// The bytes of stream 500 (none: the stream is absent). Absent, empty or a
// count of 0: 0 with an empty block. One to three bytes: eBufferTooSmall.
// Anything but exactly the mask and n values after the count: eInvalidSize.
// eOutOfMemory when the block cannot be held. Failures traced (tracer may be
// null).
[[nodiscard]] result_t DecodeHandleTransportBlock(std::optional<range_t<const uint8_t>> bytes,
                                                  HandleTransportBlock* out, ITracer* tracer) noexcept;

// zyn::transport::alpc::ConvertOutgoingHandles()
//
// The block for `handles` of this process. With a valid `peer`, each handle
// is duplicated into the peer's process: its value there is sent with its
// mask bit set and kept in `holder`, which closes it in the peer when the
// call ends; a handle that cannot be duplicated, and every handle without a
// peer, is sent as it is with its bit clear (traced). 0 or eOutOfMemory.
[[nodiscard]] result_t ConvertOutgoingHandles(std::span<const uint32_t> handles,
                                              const std::shared_ptr<const PeerProcessHandle>& peer,
                                              RemoteHandlesHolder& holder, ITracer* tracer,
                                              HandleTransportBlock* out) noexcept;

// zyn::transport::alpc::ConvertIncomingHandles()
//
// Handles of this process for the block, into `out` (which closes them when
// the call ends). A value with its bit clear is duplicated out of the peer's
// process `peer`; a value with its bit set is taken only when the broker
// records that the peer `peerPid` put it here (one message per value) and it
// names a file, and is then duplicated. Any failure: eUnexpected, traced.
[[nodiscard]] result_t ConvertIncomingHandles(const HandleTransportBlock& block, win::HANDLE peer, uint32_t peerPid,
                                              LocalHandlesHolder& out, ITracer* tracer) noexcept;

}  // namespace zyn::transport::alpc
