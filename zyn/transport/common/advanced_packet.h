// zyn/transport/common/advanced_packet.h
//
// The advanced RPC packet: a request or reply rope as one flat byte
// sequence, for transports that need the whole message in one buffer (the
// Windows RPC procedure buffers, the ALPC in-message data). Header {u32
// signature 0x0770EDEC, u32 totalSize of what follows}, then blocks {u32
// tag = stream id, u32 blockSize, data} back to back. The data nodes of a
// stream below 1000 form one block per stream, those of a stream of 1000 or
// above one block each; blocks appear in the order of their first data node.
// `AdvancedProtocolProcessorOut` measures a rope in one pass and writes it in
// a second across a list of writable ranges; `AdvancedProtocolProcessorIn`
// parses a packet given as a list of ranges back into a rope.
//
//   AdvancedProtocolProcessorOut out(request.View());
//   if (out.IsInterleaved()) return eNotSupported;
//   std::vector<uint8_t> packet(out.GetPacketSize());
//   range_t<uint8_t> where[] = {make_range(packet.data(), packet.size())};
//   r = out.ConstructPacket(make_range(where, 1));
//   r = AdvancedProtocolProcessorIn(reply, tracer).ParsePacket(inputs, /*copy*/ true);
//
// One processor belongs to one call on one thread; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/remoting/rope/rope.h"

namespace zyn::transport {

namespace rpc_advanced {
inline constexpr uint32_t RpcProtocolSignature = 0x0770EDECu;
inline constexpr size_t HeaderSize = 8;
inline constexpr size_t BlockHeaderSize = 8;
// Streams below this id are packed into one block per stream.
inline constexpr uint32_t FirstPerNodeStream = 1000;
// The stream table's first size and the rope's growth step when parsing.
inline constexpr size_t MaximalSimultaneousStreamCount = 10;
}  // namespace rpc_advanced

// Copies bytes across a list of ranges, advancing a position {range index,
// offset in range, bytes remaining}. Fewer than n bytes remaining:
// eBufferTooSmall and nothing is copied.
class MultiRangeReader {
 public:
  explicit MultiRangeReader(range_t<const range_t<const uint8_t>> ranges) noexcept;
  uint64_t Size() const noexcept { return m_remaining; }
  [[nodiscard]] result_t ReadBytes(void* destination, uint64_t n) noexcept;
  // The next contiguous piece of at most n bytes (advances past it); empty
  // when nothing remains.
  range_t<const uint8_t> NextPiece(uint64_t n) noexcept;

 private:
  range_t<const range_t<const uint8_t>> m_ranges;
  size_t m_index = 0;
  size_t m_offset = 0;
  uint64_t m_remaining = 0;
};

class MultiRangeWriter {
 public:
  explicit MultiRangeWriter(range_t<const range_t<uint8_t>> ranges) noexcept;
  uint64_t Size() const noexcept { return m_remaining; }
  [[nodiscard]] result_t WriteBytes(const void* source, uint64_t n) noexcept;

 private:
  range_t<const range_t<uint8_t>> m_ranges;
  size_t m_index = 0;
  size_t m_offset = 0;
  uint64_t m_remaining = 0;
};

class AdvancedProtocolProcessorOut {
 public:
  // Measures `rope` (which must not change while the processor is used).
  explicit AdvancedProtocolProcessorOut(const rope_v1::RopeNode& rope) noexcept;

  // 8 + the data sizes + 8 per block.
  uint64_t GetPacketSize() const noexcept { return m_packetSize; }
  // True when the data nodes of a stream below 1000 are broken up by a data
  // node of another stream: its block would not be contiguous.
  bool IsInterleaved() const noexcept { return m_interleaved; }
  // eOutOfMemory when the stream table could not grow while measuring.
  result_t Status() const noexcept { return m_status; }

  // Writes the packet across `out`: eBufferTooSmall (packing stops) when
  // the ranges hold less than GetPacketSize() bytes; Status() when it failed.
  [[nodiscard]] result_t ConstructPacket(range_t<const range_t<uint8_t>> out) noexcept;

 private:
  struct StreamEntry {
    uint32_t streamId = 0;
    uint64_t skip = 0;
    uint64_t dataSize = 0;
    uint32_t blockCount = 0;
  };
  class Measure;
  class Write;
  // One node as both passes see it: its stream's entry, the bytes its
  // stream's pending skip took from its start, the data left (0 for a trim
  // marker or a node the skip took whole).
  struct NodeData {
    StreamEntry* entry = nullptr;
    size_t index = 0;
    uint64_t skipped = 0;
    uint64_t length = 0;
  };
  result_t TakeNode(const uint8_t* begin, const uint8_t* end, uint32_t streamId, NodeData* out) noexcept;
  // The entry of `streamId`, added when new; null when the table cannot grow.
  StreamEntry* Entry(uint32_t streamId, size_t* index) noexcept;

  const rope_v1::RopeNode& m_rope;
  uint64_t m_packetSize = rpc_advanced::HeaderSize;
  size_t m_lastDataStream = SIZE_MAX;
  bool m_interleaved = false;
  result_t m_status = sOk;
  std::vector<StreamEntry> m_streams;  // grows past the first 10 ids instead of mixing them up
};

class AdvancedProtocolProcessorIn {
 public:
  // Nodes are appended to `rope`; `tracer` (borrowed, may be null) gets
  // the failed checks.
  AdvancedProtocolProcessorIn(rope_v1::Rope& rope, ITracer* tracer) noexcept : m_rope(rope), m_tracer(tracer) {}

  // zyn::transport::AdvancedProtocolProcessorIn::ParsePacket()
  //
  // Appends one node per contiguous piece of every block's data, tagged
  // with the block's tag. With `copy` the packet body is first copied into
  // a block the rope owns; without it the nodes point into `input`, which
  // must outlive the rope. Bytes after totalSize are ignored.
  //   eInvalidSize       shorter than the header; totalSize past the input;
  //                      a trimmed block header; a blockSize past the rest;
  //   eInvalidSignature  a wrong signature;
  //   eInvalidType       a block tag with bit 31 set (a trim marker's id);
  //   eOutOfMemory       the copy or the rope's nodes could not be had.
  // On failure the nodes appended so far stay (the caller drops the rope).
  [[nodiscard]] result_t ParsePacket(range_t<const range_t<const uint8_t>> input, bool copy) noexcept;

 private:
  result_t ParseBlocks(MultiRangeReader& reader) noexcept;
  result_t AddNode(range_t<const uint8_t> piece, uint32_t tag) noexcept;

  rope_v1::Rope& m_rope;
  ITracer* m_tracer;
  size_t m_next = SIZE_MAX;  // next node to fill; SIZE_MAX before the first
};

}  // namespace zyn::transport
