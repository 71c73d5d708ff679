// zyn/transport/rpc/handle_block.h
//
// The handle transport block of a Windows RPC request (stream 500): u32
// count n, (n + 31) / 32 u32 mask words (bit i set: value i was already put
// into the receiver's process), n u32 handle values. Built by the sending
// session, parsed by the receiving one (a peer's bytes: every size is
// checked in 64-bit arithmetic before anything is read).
//
//   std::vector<uint8_t> block = BuildHandleBlock(values, inPeer);
//   HandleBlock parsed; r = ParseHandleBlock(make_range(block.data(), block.size()), &parsed);
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::transport::rpc {

inline constexpr uint32_t kHandleBlockStream = 500;

struct HandleBlock {
  std::vector<uint32_t> values;
  std::vector<bool> inReceiver;  // the mask bit of each value
};

// The mask words of `count` handles.
constexpr uint64_t MaskCount(uint64_t count) noexcept { return (count + 31) / 32; }

// The block for `values` with mask bits `inPeer` (same length; a missing
// entry counts as clear). Empty for no values.
[[nodiscard]] std::vector<uint8_t> BuildHandleBlock(const std::vector<uint32_t>& values,
                                                    const std::vector<bool>& inPeer);

// Parses a received block into *out (cleared first):
//   eBufferTooSmall  fewer than 4 bytes;
//   eInvalidSize     a size other than 4 + 4 x (MaskCount + n), or an n the
//                    block cannot hold;
//   eOutOfMemory.
// A count of 0 in a 4-byte block gives no handles.
[[nodiscard]] result_t ParseHandleBlock(range_t<const uint8_t> bytes, HandleBlock* out) noexcept;

}  // namespace zyn::transport::rpc
