// zyn/remoting/rope/rope.cpp
#include "zyn/remoting/rope/rope.h"

#include <algorithm>
#include <new>

namespace zyn::rope_v1 {

namespace {

// Node lengths as plain numbers: a skip node's begin may be null.
uint64_t NodeLength(const uint8_t* begin, const uint8_t* end) noexcept {
  // MakeSkipNode stores its count in end with a null begin, so subtracting the addresses as
  // integers gives the count back: null and 16 give 16. Plain pointer subtraction is defined only
  // within one array.
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(begin));
}

// Applies the skip rule to the ranges of one stream: skip nodes of the
// stream add to the bytes to leave out, ranges of the stream first pay off
// what is to be left out, the rest is taken.
template <typename Take>
class StreamCollector final : public RopeVisitor {
 public:
  // Assign instantiates Take as a reference type, so m_take refers to the caller's lambda, which
  // must outlive the visit. m_skip starts at 0 in a new collector, so a second pass over the same
  // root applies the skips afresh.
  StreamCollector(uint32_t streamId, Take take, range_t<uint8_t>* lent = nullptr) noexcept
      : m_stream(streamId), m_take(take), m_lent(lent) {}
  void OnLent(uint8_t* begin, uint8_t* end) noexcept override {
    // The first lent node with a non-null buffer wins; later ones find begin set and are passed
    // over.
    if (m_lent != nullptr && m_lent->begin() == nullptr) *m_lent = range_t<uint8_t>(begin, end);
  }
  void OnRange(const uint8_t* begin, const uint8_t* end, uint32_t id) noexcept override {
    const uint64_t length = NodeLength(begin, end);
    if ((id & remoting::stream_ids::SkipFlag) != 0) {
      // Skips for the same stream add up and affect only ranges visited after them. Whatever is
      // left unpaid when the visit ends is dropped.
      if ((id & ~remoting::stream_ids::SkipFlag) == m_stream) m_skip += length;
      return;
    }
    if (id != m_stream) return;
    // With 10 bytes to skip and ranges of 4 and 8, the first is swallowed and leaves 6, and the
    // second is taken from its byte 6, giving 2 bytes. An empty range also returns here, since 0
    // >= 0, so none reaches m_take.
    if (m_skip >= length) {
      m_skip -= length;
      return;
    }
    const uint8_t* first = begin + m_skip;
    m_skip = 0;
    if (first != end) m_take(first, end);
  }

 private:
  uint32_t m_stream;
  Take m_take;
  range_t<uint8_t>* m_lent;
  uint64_t m_skip = 0;
};

}  // namespace

void VisitRangeNode(RopeVisitor& visitor, const RopeNode& node) noexcept {
  visitor.OnRange(node.begin, node.end, node.streamId);
}

void ForEachRopeNode(RopeVisitor& visitor, const RopeNode& node) noexcept {
  const RopeNode* first = reinterpret_cast<const RopeNode*>(node.begin);
  const RopeNode* last = reinterpret_cast<const RopeNode*>(node.end);
  // Visit calls the child's own node function, so a sequence nested in a sequence recurses. Equal
  // begin and end visit nothing.
  for (const RopeNode* n = first; n != last; ++n) n->Visit(visitor);
}

void VisitEmptyNode(RopeVisitor& /*visitor*/, const RopeNode& /*node*/) noexcept {}

void VisitLentNode(RopeVisitor& visitor, const RopeNode& node) noexcept {
  visitor.OnLent(const_cast<uint8_t*>(node.begin), const_cast<uint8_t*>(node.end));
}

// ---------------------------------------------------------------------------
// Rope

Rope::Rope(IAllocator* nodeAllocator) noexcept : m_nodes(nodeAllocator) {}

Rope::~Rope() = default;  // blocks first (declared after the nodes), then the node list

// The view holds raw addresses into the list's storage, so it has to be rebuilt whenever the list
// grows or its storage moves.
void Rope::RefreshView() noexcept { m_view = MakeSequenceNode(m_nodes.data(), m_nodes.size()); }

result_t Rope::AddNodesBack(uint64_t n) noexcept {
  const size_t count = m_nodes.size();
  // This bounds count + n, written as a subtraction so that a huge n cannot wrap the sum.
  if (n > SIZE_MAX / sizeof(RopeNode) - count) return eOutOfMemory;
  if (count + n > m_nodes.capacity()) {
    // Doubling covers count + n only when count >= n: 8 full nodes plus 1 grow to 16, while 0
    // nodes plus 20 take the other branch and get 20.
    const size_t grown = count >= n ? std::max<size_t>(4, 2 * count) : std::max<size_t>(4, count + n);
    if (!m_nodes.reserve(grown)) return eOutOfMemory;
  }
  for (uint64_t i = 0; i < n; ++i) (void)m_nodes.emplace_back();  // room was made above
  RefreshView();
  return sOk;
}

uint8_t* Rope::AllocateRaw(size_t n) noexcept {
  // Small blocks come from the rope's own arena, 8-byte aligned.
  const size_t aligned = (m_arenaUsed + 7) & ~size_t{7};
  // Testing n alone first keeps aligned + n from wrapping. With 5 bytes used, aligned is 8, so 88
  // bytes still fit and 89 go to a heap block. The arena mark does not move in that case, so a
  // later small block can still use the rest.
  if (n <= kInlineBytes && aligned + n <= kInlineBytes) {
    m_arenaUsed = aligned + n;
    return m_arena + aligned;
  }
  // Slot room is made before the block, so the emplace_back below cannot return null.
  if (m_blocks.size() == m_blocks.capacity() && !m_blocks.reserve(std::max<size_t>(4, 2 * m_blocks.size()))) {
    return nullptr;
  }
  try {
    // Room only: the caller fills it (a zero fill or a copy, not both).
    vector_t<uint8_t> block(nullptr, n);
    block.reset_storage(block.data(), n, n);
    vector_t<uint8_t>* slot = m_blocks.emplace_back();
    slot->swap(block);
    return slot->data();
  } catch (...) {
    return nullptr;
  }
}

uint8_t* Rope::AllocateBlock(uint64_t n) noexcept {
  // The size test comes before the casts, which would truncate n where size_t is narrower than 64
  // bits.
  if (n == 0 || n > SIZE_MAX) return nullptr;
  uint8_t* block = AllocateRaw(static_cast<size_t>(n));
  if (block != nullptr) std::memset(block, 0, static_cast<size_t>(n));
  return block;
}

result_t Rope::AddNodeWithData(range_t<const uint8_t> data, uint32_t streamId) noexcept {
  if (data.empty()) return sOk;
  if (const result_t r = AddNodesBack(1); ZYN_FAILED(r)) return r;
  uint8_t* block = AllocateRaw(data.size());
  if (block == nullptr) return eOutOfMemory;
  std::memcpy(block, data.begin(), data.size());
  m_nodes.back() = RopeNode{block, block + data.size(), &VisitRangeNode, 0, streamId};
  return sOk;
}

result_t Rope::AddNodeWithData(vector_t<uint8_t>&& data, uint32_t streamId) noexcept {
  if (data.empty()) return sOk;
  // Both steps that can fail, slot room and node, come before the swap, so a failure leaves the
  // caller's vector untouched.
  if (m_blocks.size() == m_blocks.capacity() && !m_blocks.reserve(std::max<size_t>(4, 2 * m_blocks.size()))) {
    return eOutOfMemory;
  }
  if (const result_t r = AddNodesBack(1); ZYN_FAILED(r)) return r;
  vector_t<uint8_t>* slot = m_blocks.emplace_back();  // room was made above
  slot->swap(data);                                   // buffer and allocator move; the source is left empty
  m_nodes.back() = RopeNode{slot->data(), slot->data() + slot->size(), &VisitRangeNode, 0, streamId};
  return sOk;
}

result_t Rope::AddNodeHolding(range_t<const uint8_t> data, uint32_t streamId, IObject* holder) noexcept {
  if (holder == nullptr) return eInvalidArgument;
  if (data.empty()) return sOk;
  // The holder's slot is secured before the node is appended, so no node can end up in the list
  // without its holder.
  if (m_holders.size() == m_holders.capacity() && !m_holders.reserve(std::max<size_t>(4, 2 * m_holders.size()))) {
    return eOutOfMemory;
  }
  if (const result_t r = AddNodesBack(1); ZYN_FAILED(r)) return r;
  objptr_t<IObject>* slot = m_holders.emplace_back();  // room was made above
  *slot = objptr_t<IObject>(holder);
  m_nodes.back() = RopeNode{data.begin(), data.end(), &VisitRangeNode, 0, streamId};
  return sOk;
}

// ---------------------------------------------------------------------------
// RopeReader

result_t RopeReader::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == IByteStream::uuid) {
    *out = static_cast<IByteStream*>(this);
    return sOk;
  }
  *out = nullptr;
  return eNoInterface;
}

result_t RopeReader::Assign(const RopeNode& root, uint32_t streamId) noexcept {
  m_lent = {};
  m_index = m_offset = 0;
  m_remaining = m_total = 0;
  m_ranges.clear();
  // Most streams have a few ranges: one pass collects them into the inline
  // room. A stream with more is counted first, so that its list is
  // allocated once.
  uint64_t total = 0;
  bool overflow = false;
  auto quick = [this, &total, &overflow](const uint8_t* b, const uint8_t* e) {
    // Exactly capacity() ranges still fit; one more sets overflow and makes total meaningless. The
    // visit runs on regardless, so a lent node behind the overflow is still found.
    if (overflow || m_ranges.size() == m_ranges.capacity()) {
      overflow = true;
      return;
    }
    *m_ranges.emplace_back() = Range{b, e};
    total += NodeLength(b, e);
  };
  StreamCollector<decltype(quick)&> quickPass(streamId, quick, &m_lent);
  root.Visit(quickPass);
  if (!overflow) {
    m_remaining = m_total = total;
    return sOk;
  }
  // The partial list is dropped because the collecting pass starts again from the first range.
  m_ranges.clear();
  uint64_t count = 0;
  total = 0;
  auto counter = [&count, &total](const uint8_t* b, const uint8_t* e) {
    ++count;
    total += NodeLength(b, e);
  };
  StreamCollector<decltype(counter)&> counting(streamId, counter);
  root.Visit(counting);
  // Counting and collecting apply the same skip rule to the same root, so the reserved room
  // matches and emplace_back below does not return null. On failure the list is empty and the
  // totals are still 0.
  if (count > SIZE_MAX || !m_ranges.reserve(static_cast<size_t>(count))) return eOutOfMemory;
  auto collect = [this](const uint8_t* b, const uint8_t* e) { *m_ranges.emplace_back() = Range{b, e}; };
  StreamCollector<decltype(collect)&> collecting(streamId, collect);
  root.Visit(collecting);
  m_remaining = m_total = total;
  return sOk;
}

// Walks the ranges from the start. With ranges of 4 and 6, position 4 gives index 1, offset 0,
// position 7 gives index 1, offset 3, and position 10 gives index 2, one past the list. A refused
// position leaves the reader where it was.
result_t RopeReader::Seek(uint64_t position) noexcept {
  if (position > m_total) return eInvalidArgument;
  m_remaining = m_total - position;
  m_index = m_offset = 0;
  uint64_t rest = position;
  while (m_index < m_ranges.size()) {
    const uint64_t length = NodeLength(m_ranges[m_index].begin, m_ranges[m_index].end);
    if (rest < length) break;
    rest -= length;
    ++m_index;
  }
  m_offset = rest;
  return sOk;
}

uint64_t RopeReader::Copy(uint8_t* out, uint64_t n) noexcept {
  // Clamping to m_remaining makes a short read a smaller count, not an error; callers compare the
  // returned count.
  n = std::min(n, m_remaining);
  uint64_t copied = 0;
  while (copied < n && m_index < m_ranges.size()) {
    const Range& range = m_ranges[m_index];
    const uint64_t available = NodeLength(range.begin, range.end) - m_offset;
    // With ranges of 4 and 6, offset 3 and n = 5, the first round copies 1 byte and the second 4,
    // ending at index 1, offset 4.
    const uint64_t chunk = std::min(available, n - copied);
    std::memcpy(out + copied, range.begin + m_offset, static_cast<size_t>(chunk));
    copied += chunk;
    m_offset += chunk;
    if (m_offset == NodeLength(range.begin, range.end)) {
      ++m_index;
      m_offset = 0;
    }
  }
  m_remaining -= copied;
  return copied;
}

result_t RopeReader::Read(void* buffer, uint32_t size, uint32_t* done) noexcept {
  if (done == nullptr || (buffer == nullptr && size > 0)) return eInvalidArgument;
  *done = static_cast<uint32_t>(Copy(static_cast<uint8_t*>(buffer), size));
  return sOk;
}

result_t RopeReader::Write(const void* /*data*/, uint32_t /*size*/, uint32_t* /*done*/) noexcept {
  return eNotSupported;
}

result_t RopeReader::GetPosition(uint64_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = Position();
  return sOk;
}

result_t RopeReader::GetSize(uint64_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = m_total;
  return sOk;
}

result_t RopeReader::ReadU32(uint32_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = 0;
  return Copy(reinterpret_cast<uint8_t*>(out), 4) == 4 ? sOk : eNotFound;
}

result_t RopeReader::ReadU64(uint64_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = 0;
  return Copy(reinterpret_cast<uint8_t*>(out), 8) == 8 ? sOk : eNotFound;
}

result_t RopeReader::CutTrailer(uint8_t (&out)[4], bool isMask) noexcept {
  // Tests what remains, not the total, so the trailer is wholly unread and the cut cannot reach
  // behind the current position.
  if (m_remaining < 4) return eInvalidSize;
  const uint64_t saved = Position();
  if (const result_t r = Seek(m_total - 4); ZYN_FAILED(r)) return r;
  if (Copy(out, 4) != 4) return eNotFound;
  // out[3] is the top byte of a little-endian value, so 0x80 tests its bit 31. Nothing has been
  // cut yet at this return.
  if (isMask && (out[3] & 0x80) != 0) return eInvalidVersion;  // left at the end, as the check found it
  if (const result_t r = Seek(saved); ZYN_FAILED(r)) return r;
  if (m_remaining < 4) return eInvalidArgument;
  uint64_t cut = 4;
  while (cut > 0 && m_ranges.size() > 0) {
    Range& last = m_ranges.back();
    const uint64_t length = NodeLength(last.begin, last.end);
    // Strictly greater, so a range used up exactly is popped instead of staying empty. With last
    // ranges of 10 and 3, the 3 is popped, cut becomes 1 and the 10 shrinks to 9.
    if (length > cut) {
      last.end -= cut;
      break;
    }
    cut -= length;
    m_ranges.pop_back();
  }
  // Both counts drop by 4, so Position() stays the same. A further call takes the 4 bytes before
  // these, so stacked trailers come off in reverse order of appending.
  m_total -= 4;
  m_remaining -= 4;
  return sOk;
}

result_t RopeReader::ReadTrailerU32(uint32_t* mask, uint32_t* position) noexcept {
  if (mask == nullptr) return eInvalidArgument;
  *mask = 0;
  if (position != nullptr) *position = 0;
  // The bytes go to a local first, so a refused mask leaves *mask at 0.
  uint8_t bytes[4] = {};
  const result_t r = CutTrailer(bytes, true);
  if (ZYN_FAILED(r)) return r;
  std::memcpy(mask, bytes, 4);
  return sOk;
}

result_t RopeReader::ReadTrailerBytes(uint8_t (&out)[4]) noexcept { return CutTrailer(out, false); }

range_t<const uint8_t> RopeReader::ContiguousRest() const noexcept {
  // Checked first because at the end m_index may lie past the list.
  if (m_remaining == 0) return {};
  if (m_index + 1 != m_ranges.size()) return {};
  const Range& range = m_ranges[m_index];
  return range_t<const uint8_t>(range.begin + m_offset, range.end);
}

range_t<const uint8_t> RopeReader::PeekContiguous(uint64_t n) const noexcept {
  if (n == 0 || n > m_remaining || m_index >= m_ranges.size()) return {};
  const Range& range = m_ranges[m_index];
  // With 2 bytes left in the current range and n = 3 the result is empty even if the next range
  // has more; the caller then has to copy.
  if (n > NodeLength(range.begin, range.end) - m_offset) return {};
  const uint8_t* first = range.begin + m_offset;
  return range_t<const uint8_t>(first, first + n);
}

result_t ReadStreamToVector(const RopeNode& rope, uint32_t streamId, vector_t<uint8_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  RopeReader reader;
  if (const result_t r = reader.Assign(rope, streamId); ZYN_FAILED(r)) return r;
  try {
    out->resize(static_cast<size_t>(reader.Total()));
  } catch (...) {
    return eOutOfMemory;
  }
  if (reader.Total() > 0) {
    uint8_t* data = out->data();
    uint64_t left = reader.Total();
    while (left > 0) {
      uint32_t done = 0;
      // Read takes a 32-bit size, so large streams go in pieces of at most 1 GiB: 2.5 GiB takes
      // three reads. left matches what the reader still holds, so each read fills its chunk and
      // the loop ends.
      const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(left, 0x40000000u));
      (void)reader.Read(data, chunk, &done);
      data += done;
      left -= done;
    }
  }
  return sOk;
}

}  // namespace zyn::rope_v1
