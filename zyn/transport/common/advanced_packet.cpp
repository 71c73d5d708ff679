// zyn/transport/common/advanced_packet.cpp
#include "zyn/transport/common/advanced_packet.h"

#include <algorithm>
#include <cstring>

#include "zyn/base/trace.h"

namespace zyn::transport {

using remoting::stream_ids::SkipFlag;

// Flattens a rope into a length-prefixed packet and turns such a packet back into rope nodes.
// Packing visits the rope twice: the constructor's visit sums each stream's data and block
// headers, and ConstructPacket's visit writes them, so a block's size is known before its later
// nodes are reached. Both visits go through TakeNode, which applies trim markers identically, and
// they share the stream table. Parsing checks the header, confines a reader to the body and adds
// one node per contiguous piece. The range reader and writer hide where buffers are split.
MultiRangeReader::MultiRangeReader(range_t<const range_t<const uint8_t>> ranges) noexcept : m_ranges(ranges) {
  for (const auto& r : ranges) m_remaining += r.size();
}

range_t<const uint8_t> MultiRangeReader::NextPiece(uint64_t n) noexcept {
  // Empty ranges and ranges already used up are passed over here, so a piece is empty only when n
  // is 0 or the input is finished. ReadBytes and the parsing loops rely on that to make progress.
  while (m_index < m_ranges.size() && m_offset == m_ranges[m_index].size()) {
    ++m_index;
    m_offset = 0;
  }
  if (m_index == m_ranges.size() || n == 0) return {};
  const range_t<const uint8_t>& r = m_ranges[m_index];
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, r.size() - m_offset));
  const range_t<const uint8_t> piece = make_range(r.begin() + m_offset, take);
  m_offset += take;
  m_remaining -= take;
  return piece;
}

result_t MultiRangeReader::ReadBytes(void* destination, uint64_t n) noexcept {
  // Checking the total first keeps a short read from moving the position. It also guarantees the
  // loop ends, since NextPiece would otherwise return empty pieces forever once the ranges ran
  // out.
  if (n > m_remaining) return eBufferTooSmall;
  auto* out = static_cast<uint8_t*>(destination);
  while (n > 0) {
    const range_t<const uint8_t> piece = NextPiece(n);
    std::memcpy(out, piece.begin(), piece.size());
    out += piece.size();
    n -= piece.size();
  }
  return sOk;
}

MultiRangeWriter::MultiRangeWriter(range_t<const range_t<uint8_t>> ranges) noexcept : m_ranges(ranges) {
  for (const auto& r : ranges) m_remaining += r.size();
}

result_t MultiRangeWriter::WriteBytes(const void* source, uint64_t n) noexcept {
  if (n > m_remaining) return eBufferTooSmall;
  const auto* in = static_cast<const uint8_t*>(source);
  while (n > 0) {
    // No bound on m_index is needed: n is above 0 and no larger than the bytes remaining, so a
    // range with room must still follow.
    while (m_offset == m_ranges[m_index].size()) {
      ++m_index;
      m_offset = 0;
    }
    const range_t<uint8_t>& r = m_ranges[m_index];
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, r.size() - m_offset));
    std::memcpy(r.begin() + m_offset, in, take);
    m_offset += take;
    m_remaining -= take;
    in += take;
    n -= take;
  }
  return sOk;
}

namespace {

uint64_t NodeLength(const uint8_t* begin, const uint8_t* end) noexcept {
  // The distance is taken on integers because pointer subtraction is defined only within one
  // array. For a trim marker this length is all that is used; its bytes are not read.
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(begin));
}

}  // namespace

// Resolves one node against its stream's pending skip. With a marker of 3, a 2-byte node is
// consumed whole (skip becomes 1, length 0), and a following 3-byte node loses its first byte and
// keeps 2.
result_t AdvancedProtocolProcessorOut::TakeNode(const uint8_t* begin, const uint8_t* end, uint32_t streamId,
                                                NodeData* out) noexcept {
  // Clearing the flag makes a marker and the data it trims share one table entry.
  out->entry = Entry(streamId & ~SkipFlag, &out->index);
  if (out->entry == nullptr) return eOutOfMemory;
  uint64_t length = NodeLength(begin, end);
  if ((streamId & SkipFlag) != 0) {
    out->entry->skip += length;
    out->length = 0;
    return sOk;
  }
  out->skipped = std::min(out->entry->skip, length);
  out->entry->skip -= out->skipped;
  out->length = length - out->skipped;  // 0: not a data node (it neither opens a block nor interleaves)
  return sOk;
}

// Looks the id up linearly and appends it when new. The returned pointer is valid only until the
// next append that reallocates the table, so it must not be kept from one node to the next; the
// index stays valid.
AdvancedProtocolProcessorOut::StreamEntry* AdvancedProtocolProcessorOut::Entry(uint32_t streamId,
                                                                               size_t* index) noexcept {
  for (size_t i = 0; i < m_streams.size(); ++i) {
    if (m_streams[i].streamId == streamId) {
      *index = i;
      return &m_streams[i];
    }
  }
  // The function is noexcept, so an allocation failure has to become a null return here, which
  // TakeNode reports as eOutOfMemory.
  try {
    if (m_streams.capacity() == 0) m_streams.reserve(rpc_advanced::MaximalSimultaneousStreamCount);
    m_streams.push_back(StreamEntry{streamId, 0, 0, 0});
  } catch (...) {
    return nullptr;
  }
  *index = m_streams.size() - 1;
  return &m_streams.back();
}

class AdvancedProtocolProcessorOut::Measure final : public rope_v1::RopeVisitor {
 public:
  explicit Measure(AdvancedProtocolProcessorOut& self) noexcept : m_self(self) {}
  void OnRange(const uint8_t* begin, const uint8_t* end, uint32_t streamId) noexcept override {
    // OnRange has no way to stop the visit, so after a failure the remaining nodes are ignored and
    // the first error is kept.
    if (m_self.m_status != sOk) return;
    NodeData node;
    if ((m_self.m_status = m_self.TakeNode(begin, end, streamId, &node)) != sOk || node.length == 0) return;
    StreamEntry* e = node.entry;
    const size_t index = node.index;
    const uint64_t length = node.length;
    e->dataSize += length;
    // A stream of 1000 or above pays for a header at each data node, a lower one only at its
    // first. Two 28-byte nodes of stream 1001 therefore add 2 * 36 bytes, while 3 and 4 bytes of
    // stream 1 add 8 + 7.
    if (streamId >= rpc_advanced::FirstPerNodeStream || e->blockCount == 0) {
      ++e->blockCount;
      m_self.m_packetSize += rpc_advanced::BlockHeaderSize;
    } else if (m_self.m_lastDataStream != index) {
      m_self.m_interleaved = true;
    }
    m_self.m_packetSize += length;
    // Nodes left without data returned earlier, so they do not break the contiguity of a stream's
    // block.
    m_self.m_lastDataStream = index;
  }

 private:
  AdvancedProtocolProcessorOut& m_self;
};

class AdvancedProtocolProcessorOut::Write final : public rope_v1::RopeVisitor {
 public:
  Write(AdvancedProtocolProcessorOut& self, MultiRangeWriter& writer) noexcept : m_self(self), m_writer(writer) {}
  void OnRange(const uint8_t* begin, const uint8_t* end, uint32_t streamId) noexcept override {
    if (m_result != sOk) return;
    NodeData node;
    if ((m_result = m_self.TakeNode(begin, end, streamId, &node)) != sOk || node.length == 0) return;
    StreamEntry* e = node.entry;
    const uint64_t length = node.length;
    const uint64_t skipped = node.skipped;
    const bool perNode = streamId >= rpc_advanced::FirstPerNodeStream;
    if (perNode || e->blockCount == 0) {
      // The shared block's size is the total gathered by Measure, because its header goes out
      // before the stream's later nodes are visited.
      const uint64_t blockSize = perNode ? length : e->dataSize;
      if (blockSize > UINT32_MAX) {
        m_result = eInvalidSize;
        return;
      }
      const uint32_t header[2] = {streamId, static_cast<uint32_t>(blockSize)};
      if ((m_result = m_writer.WriteBytes(header, sizeof header)) != sOk) return;
      // In this pass the count serves only as a flag that the stream's header is out. Later nodes
      // of a stream below 1000 then append bare data, which lands in the right block only if
      // IsInterleaved() is false.
      e->blockCount = 1;
    }
    m_result = m_writer.WriteBytes(begin + skipped, length);
  }
  result_t m_result = sOk;

 private:
  AdvancedProtocolProcessorOut& m_self;
  MultiRangeWriter& m_writer;
};

AdvancedProtocolProcessorOut::AdvancedProtocolProcessorOut(const rope_v1::RopeNode& rope) noexcept : m_rope(rope) {
  Measure measure(*this);
  m_rope.Visit(measure);
}

result_t AdvancedProtocolProcessorOut::ConstructPacket(range_t<const range_t<uint8_t>> out) noexcept {
  if (m_status != sOk) return m_status;
  // The size field does not count the 8-byte header itself: a 57-byte packet stores 49. A larger
  // body than 32 bits can express is refused before anything is written.
  if (m_packetSize - rpc_advanced::HeaderSize > UINT32_MAX) return eInvalidSize;
  // The measuring pass leaves its state behind. A marker after the last data of its stream, for
  // example, leaves a skip that would trim the first node of this pass. dataSize is kept, as Write
  // needs it for block headers.
  for (StreamEntry& e : m_streams) {
    e.skip = 0;
    e.blockCount = 0;
  }
  MultiRangeWriter writer(out);
  if (writer.Size() < rpc_advanced::HeaderSize) return eBufferTooSmall;
  const uint32_t header[2] = {rpc_advanced::RpcProtocolSignature,
                              static_cast<uint32_t>(m_packetSize - rpc_advanced::HeaderSize)};
  if (const result_t r = writer.WriteBytes(header, sizeof header); r != sOk) return r;
  Write write(*this, writer);
  m_rope.Visit(write);
  return write.m_result;
}

result_t AdvancedProtocolProcessorIn::AddNode(range_t<const uint8_t> piece, uint32_t tag) noexcept {
  // The start is fixed at the first node added, so whatever the rope already held is left in place
  // ahead of the parsed nodes.
  if (m_next == SIZE_MAX) m_next = m_rope.GetSize();
  // Slots are added ten at a time and filled in order. Eleven pieces grow the rope twice and leave
  // nine slots of the second batch unassigned.
  if (m_next == m_rope.GetSize()) {
    if (const result_t r = m_rope.AddNodesBack(rpc_advanced::MaximalSimultaneousStreamCount); r != sOk) {
      ZYN_TRACE(m_tracer, ITracer::tlERR)
          << "rmt\tError " << ResultCode(r) << " at this->m_rope.AddNodesBack(MaximalSimultaneousStreamCount)";
      return r;
    }
  }
  m_rope[m_next++] = rope_v1::MakeRangeRope(piece.begin(), piece.size()).Stream(tag);
  return sOk;
}

result_t AdvancedProtocolProcessorIn::ParseBlocks(MultiRangeReader& reader) noexcept {
  while (reader.Size() > 0) {
    if (reader.Size() < rpc_advanced::BlockHeaderSize) {
      ZYN_TRACE(m_tracer, ITracer::tlERR)
          << "rmt\tFailed reader.Size() >= rpc_advanced::BlockHeaderSize"
          << ", inconsistent packet - block header trimmed: " << static_cast<unsigned long long>(reader.Size());
      return eInvalidSize;
    }
    uint32_t block[2];
    (void)reader.ReadBytes(block, sizeof block);
    // The block header is already consumed, so the size is compared with what can really follow
    // it. This also ensures that the loop below gets a non-empty piece each time.
    if (block[1] > reader.Size()) {
      ZYN_TRACE(m_tracer, ITracer::tlERR)
          << "rmt\tFailed blockHeader.blockSize <= reader.Size()"
          << ", wrong block in packet - invalid block size = " << block[1]
          << ", remaining packet size = " << static_cast<unsigned long long>(reader.Size());
      return eInvalidSize;
    }
    if ((block[0] & SkipFlag) != 0) {
      // A packer never writes trim markers: such a tag would make the block
      // trim another stream of the rope.
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed (blockHeader.tag & SkipFlag) == 0"
                                          << ", wrong block in packet - trim marker tag " << fmt::hex << block[0];
      return eInvalidType;
    }
    uint64_t left = block[1];
    // A block split over several ranges becomes several nodes with the same tag, and a block of
    // size 0 adds none.
    while (left > 0) {
      const range_t<const uint8_t> piece = reader.NextPiece(left);
      left -= piece.size();
      if (const result_t r = AddNode(piece, block[0]); r != sOk) return r;
    }
  }
  return sOk;
}

result_t AdvancedProtocolProcessorIn::ParsePacket(range_t<const range_t<const uint8_t>> input, bool copy) noexcept {
  MultiRangeReader reader(input);
  if (reader.Size() < rpc_advanced::HeaderSize) {
    ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed reader.Size() >= rpc_advanced::HeaderSize"
                                        << ", packet too small to hold the header: "
                                        << static_cast<unsigned long long>(reader.Size());
    return eInvalidSize;
  }
  uint32_t header[2];
  (void)reader.ReadBytes(header, sizeof header);
  if (header[0] != rpc_advanced::RpcProtocolSignature) {
    ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed header.signature == rpc_advanced::RpcProtocolSignature"
                                        << ", wrong packet signature: " << header[0];
    return eInvalidSignature;
  }
  if (header[1] > reader.Size()) {
    ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed header.totalSize <= reader.Size()"
                                        << ", wrong packet size: " << header[1] << " > "
                                        << static_cast<unsigned long long>(reader.Size());
    return eInvalidSize;
  }
  const uint64_t dataSize = header[1];
  // An empty body needs no allocation and takes the path below, where it yields an empty list and
  // no blocks.
  if (copy && dataSize > 0) {
    uint8_t* ptr = m_rope.AllocateBlock(dataSize);
    if (ptr == nullptr) {
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed ptr != nullptr, cannot make copy of received data";
      return eOutOfMemory;
    }
    if (const result_t r = reader.ReadBytes(ptr, dataSize); r != sOk) {
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tError " << ResultCode(r) << " at reader.ReadBytes(ptr, DataSize)";
      return r;
    }
    // The copy is a single range, so each non-empty block becomes exactly one node however the
    // input was cut.
    const range_t<const uint8_t> body[] = {make_range(static_cast<const uint8_t*>(ptr), dataSize)};
    MultiRangeReader copied(make_range(body, 1));
    return ParseBlocks(copied);
  }
  // Only the body: the ranges cut at totalSize.
  std::vector<range_t<const uint8_t>> cut;
  // Only range descriptors are collected, so the list may die with this call while the nodes keep
  // pointing into the caller's bytes. Cutting makes the block checks measure against totalSize
  // instead of running into trailing bytes.
  try {
    uint64_t left = dataSize;
    while (left > 0) {
      const range_t<const uint8_t> piece = reader.NextPiece(left);
      cut.push_back(piece);
      left -= piece.size();
    }
  } catch (...) {
    return eOutOfMemory;
  }
  MultiRangeReader body(make_range(static_cast<const range_t<const uint8_t>*>(cut.data()), cut.size()));
  return ParseBlocks(body);
}

}  // namespace zyn::transport
