// zyn/remoting/rope/rope.h
//
// The chained buffer every remote request and reply travels in:
// `zyn::rope_v1::Rope`, a tree of `RopeNode`s each naming a byte range of a
// numbered stream, that several layers fill without copying one another's
// bytes, and `zyn::rope_v1::RopeReader`, which gathers the bytes of one
// stream (after skip nodes have hidden their prefixes) and reads them as one
// sequence. Also the stream ids (`zyn::remoting::stream_ids`), range, skip,
// sequence and lent nodes (a caller's buffer that a called side in the same
// process may fill in place; no stream carries it), and `ReadStreamToVector`.
//
//   zyn::rope_v1::Rope request;
//   r = request.AddNodeWithData(zyn::make_range(args, size), zyn::remoting::stream_ids::RequestData);
//   zyn::rope_v1::RopeReader reader;
//   r = reader.Assign(request.View(), zyn::remoting::stream_ids::RequestData);
//
// Ropes exist only inside one process (nodes hold addresses). A rope and its
// readers belong to one call on one thread: nothing here locks. A rope keeps
// room for a few nodes, ranges and a small byte arena inside itself, so the
// call paths build a request or reply with its header and trailers without
// touching the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/typed_stream/byte_stream.h"

namespace zyn::remoting::stream_ids {

// Stream ids of a rope.
inline constexpr uint32_t RequestData = 1;                 // ORPC header, arguments, mask, priority record
inline constexpr uint32_t Handles = 2;                     // file handles sent with a call, 4 bytes each
inline constexpr uint32_t TransportCallHeader = 1001;      // the transport's call header
inline constexpr uint32_t TransportServiceMessage = 1002;  // the transport's service messages (handshake)

// A stream id with this bit is a skip node for the stream of the low 31 bits.
inline constexpr uint32_t SkipFlag = 0x80000000u;
// The connection hides its request header from the stub with this skip id.
inline constexpr uint32_t SkipRequestData = SkipFlag | RequestData;
// A transport hides a prefix of the handle stream with this skip id.
inline constexpr uint32_t SkipHandles = SkipFlag | Handles;

}  // namespace zyn::remoting::stream_ids

namespace zyn::rope_v1 {

struct RopeNode;

// zyn::rope_v1::RopeVisitor
//
// Receives the ranges of a rope in visiting order (depth first, each node
// array in order). Not reference counted; lives on its caller's stack.
struct RopeVisitor {
  virtual void OnRange(const uint8_t* begin, const uint8_t* end, uint32_t streamId) noexcept = 0;
  // A lent node's buffer (MakeLentNode); a visitor that does not look for
  // one passes over it.
  virtual void OnLent(uint8_t* /*begin*/, uint8_t* /*end*/) noexcept {}

 protected:
  ~RopeVisitor() = default;
};

// What a node is: the function that visits it.
using RopeNodeFunction = void (*)(RopeVisitor& visitor, const RopeNode& node) noexcept;

// Range node: reports (begin, end, stream id).
void VisitRangeNode(RopeVisitor& visitor, const RopeNode& node) noexcept;
// Sequence node: begin/end delimit an array of RopeNode, visited in order.
void ForEachRopeNode(RopeVisitor& visitor, const RopeNode& node) noexcept;
// Empty node: does nothing.
void VisitEmptyNode(RopeVisitor& visitor, const RopeNode& node) noexcept;
// Lent node: reports its buffer to OnLent. It carries no bytes of any
// stream, so no transport copies or sends it; begin/end name a caller's
// writable buffer that a called side in the same process may fill in place
// (RopeReader::Lent).
void VisitLentNode(RopeVisitor& visitor, const RopeNode& node) noexcept;

// zyn::rope_v1::RopeNode
//
// {begin, end, node function, context, stream id}. A range node whose stream
// id has bit 31 set is a skip node: it carries no bytes (begin may be null)
// and its length is the number of bytes of stream (id & 0x7FFFFFFF) to leave
// out, counted from the first bytes of that stream that follow it.
struct RopeNode {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  RopeNodeFunction function = &VisitEmptyNode;
  uint64_t context = 0;
  uint32_t streamId = 0;

  // The same node with stream id `tag`.
  constexpr RopeNode Stream(uint32_t tag) const noexcept {
    RopeNode node = *this;
    node.streamId = tag;
    return node;
  }
  // Visits this node (and what it contains) with `visitor`.
  void Visit(RopeVisitor& visitor) const noexcept { function(visitor, *this); }
};

// zyn::rope_v1::MakeRangeRope(): a range node over [data, data + size),
// stream 0 (use .Stream(tag)). The rope does not own the bytes; they must
// outlive every use of the node.
inline RopeNode MakeRangeRope(const uint8_t* data, size_t size) noexcept {
  return RopeNode{data, data + size, &VisitRangeNode, 0, 0};
}
// zyn::rope_v1::MakeSequenceNode(): a sequence node over nodes[0, count).
// Valid while the array lives and does not move.
inline RopeNode MakeSequenceNode(const RopeNode* nodes, size_t count) noexcept {
  return RopeNode{reinterpret_cast<const uint8_t*>(nodes), reinterpret_cast<const uint8_t*>(nodes + count),
                  &ForEachRopeNode, 0, 0};
}
// zyn::rope_v1::MakeSkipNode(): hides the next `length` bytes of `streamId`.
inline RopeNode MakeSkipNode(uint32_t streamId, uint64_t length) noexcept {
  return RopeNode{nullptr, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(length)), &VisitRangeNode, 0,
                  streamId | remoting::stream_ids::SkipFlag};
}

// zyn::rope_v1::MakeLentNode(): a lent node over [data, data + size). The
// buffer must outlive every use of the node, and whoever adds the node
// must not touch the buffer until the call that carries the node returns.
inline RopeNode MakeLentNode(uint8_t* data, size_t size) noexcept {
  return RopeNode{data, data + size, &VisitLentNode, 0, 0};
}

namespace detail {

// A list of T with room for N elements inside itself; beyond that its
// storage comes from an optional allocator (null: the process heap). Growth
// reports failure instead of throwing and leaves the list unchanged. T must be
// nothrow-move-constructible.
template <typename T, size_t N>
class SmallList {
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  explicit SmallList(IAllocator* allocator = nullptr) noexcept : m_allocator(allocator) { AddRefObject(m_allocator); }
  ~SmallList() {
    clear();
    FreeHeap();
    ReleaseObject(m_allocator);
  }
  SmallList(const SmallList&) = delete;
  SmallList& operator=(const SmallList&) = delete;

  T* data() noexcept { return m_data; }
  const T* data() const noexcept { return m_data; }
  size_t size() const noexcept { return m_size; }
  size_t capacity() const noexcept { return m_capacity; }
  T& operator[](size_t i) noexcept { return m_data[i]; }
  const T& operator[](size_t i) const noexcept { return m_data[i]; }
  T& back() noexcept { return m_data[m_size - 1]; }

  // Makes room for `capacity` elements in total; false (list unchanged) when
  // memory cannot be had or the byte size cannot be represented.
  bool reserve(size_t capacity) noexcept {
    if (capacity <= m_capacity) return true;
    if (capacity > SIZE_MAX / sizeof(T)) return false;
    void* block = zyn::detail::AllocThrough(m_allocator, capacity * sizeof(T));
    if (block == nullptr) return false;
    T* moved = static_cast<T*>(block);
    for (size_t i = 0; i < m_size; ++i) {
      ::new (static_cast<void*>(moved + i)) T(std::move(m_data[i]));
      m_data[i].~T();
    }
    FreeHeap();
    m_data = moved;
    m_capacity = capacity;
    return true;
  }
  // Appends a value-initialised element; null when room cannot be had.
  T* emplace_back() noexcept {
    if (m_size == m_capacity && !reserve(m_capacity * 2)) return nullptr;
    T* item = ::new (static_cast<void*>(m_data + m_size)) T();
    ++m_size;
    return item;
  }
  void pop_back() noexcept { m_data[--m_size].~T(); }
  void clear() noexcept {
    while (m_size > 0) pop_back();
  }
  // Takes the other list's elements (this list is cleared first).
  void take(SmallList& other) noexcept {
    clear();
    if (other.m_data != other.m_inline) {
      FreeHeap();
      m_data = other.m_data;
      m_capacity = other.m_capacity;
      m_size = other.m_size;
      other.m_data = other.m_inline;
      other.m_capacity = N;
      other.m_size = 0;
      return;
    }
    // The other list's elements fit in the inline room of both.
    for (size_t i = 0; i < other.m_size; ++i) ::new (static_cast<void*>(m_data + i)) T(std::move(other.m_data[i]));
    m_size = other.m_size;
    other.clear();
  }

 private:
  void FreeHeap() noexcept {
    if (m_data != m_inline) zyn::detail::FreeThrough(m_allocator, m_data);
    m_data = m_inline;
    m_capacity = N;
  }

  IAllocator* m_allocator;  // one reference, or null for the process heap
  alignas(T) unsigned char m_storage[N * sizeof(T)];
  T* const m_inline = reinterpret_cast<T*>(m_storage);
  T* m_data = m_inline;
  size_t m_size = 0;
  size_t m_capacity = N;
};

}  // namespace detail

// zyn::rope_v1::Rope
//
// View node (empty in a new rope; from the first AddNodesBack a sequence node
// over the rope's own node list), the node list and the blocks the rope
// owns. A rope is neither copied nor moved: its view node points into it.
// Range nodes made by AddNodeWithData point into blocks that never move
// while the rope lives; growing the node list moves the node records, so a
// sequence node over the list that someone else built is valid only until
// the list next changes.
class Rope {
 public:
  // Nodes and bytes a rope holds without touching the heap.
  static constexpr size_t kInlineNodes = 8;
  static constexpr size_t kInlineBytes = 96;

  // `nodeAllocator` (borrowed, a reference is taken; null: the process heap)
  // grows the node list once it outgrows the inline room.
  explicit Rope(IAllocator* nodeAllocator = nullptr) noexcept;
  ~Rope();
  Rope(const Rope&) = delete;
  Rope& operator=(const Rope&) = delete;

  // zyn::rope_v1::Rope::View(): the view node; visiting the rope visits it.
  const RopeNode& View() const noexcept { return m_view; }

  // zyn::rope_v1::Rope::AddNodesBack()
  //
  // Appends n empty nodes and makes the view a sequence node over the whole
  // list (also for n = 0). Growth: to max(4, 2 x count) records when count >=
  // n, else max(4, count + n). eOutOfMemory when memory cannot be had or n
  // records cannot be represented; the list and the view are then unchanged.
  [[nodiscard]] result_t AddNodesBack(uint64_t n) noexcept;

  // zyn::rope_v1::Rope::AllocateBlock()
  //
  // n zero bytes owned by the rope (never moved while it lives); null for
  // n = 0 or when memory cannot be had (not reported otherwise).
  uint8_t* AllocateBlock(uint64_t n) noexcept;

  // zyn::rope_v1::Rope::AddNodeWithData() (copying form)
  //
  // Copies `data` into a block of the rope and appends a range node over it
  // in `streamId`. An empty range adds nothing and gives 0. eOutOfMemory when
  // the node or the block cannot be had; a node appended before the block
  // failed stays an empty node (it carries no bytes).
  [[nodiscard]] result_t AddNodeWithData(range_t<const uint8_t> data, uint32_t streamId) noexcept;

  // zyn::rope_v1::Rope::AddNodeWithData() (taking form)
  //
  // Moves the vector's buffer (and a reference to its allocator) into the
  // rope and appends a range node over it. An empty vector is left as it is
  // and gives 0; on eOutOfMemory the vector keeps its bytes.
  [[nodiscard]] result_t AddNodeWithData(vector_t<uint8_t>&& data, uint32_t streamId) noexcept;

  // zyn::rope_v1::Rope::AddNodeHolding() (holding form)
  //
  // Appends a range node over `data` in `streamId` without copying it: the
  // bytes stay where they are (a caller's or a target's own block) and the
  // rope keeps a reference on `holder`, which must keep them alive and
  // unchanged, until the rope is destroyed (after the send that carries
  // them has completed). A null holder is refused (eInvalidArgument); an
  // empty range adds nothing and gives 0. eOutOfMemory (nothing added, no
  // reference kept) when the node or the holder's slot cannot be had.
  [[nodiscard]] result_t AddNodeHolding(range_t<const uint8_t> data, uint32_t streamId, IObject* holder) noexcept;

  // Number of nodes; node i (writable, e.g. for a transport that fills nodes
  // made by AddNodesBack with MakeRangeRope(...).Stream(tag)).
  size_t GetSize() const noexcept { return m_nodes.size(); }
  RopeNode& operator[](size_t i) noexcept { return m_nodes[i]; }
  const RopeNode& operator[](size_t i) const noexcept { return m_nodes[i]; }

 private:
  void RefreshView() noexcept;
  // n > 0 bytes of the rope, not yet filled (never moved while it lives),
  // or null when memory cannot be had.
  uint8_t* AllocateRaw(size_t n) noexcept;

  RopeNode m_view;
  detail::SmallList<RopeNode, kInlineNodes> m_nodes;
  detail::SmallList<vector_t<uint8_t>, 2> m_blocks;  // blocks from the heap or taken vectors
  detail::SmallList<objptr_t<IObject>, 2> m_holders;  // keep the bytes of holding nodes alive
  size_t m_arenaUsed = 0;
  alignas(8) uint8_t m_arena[kInlineBytes];
};

// zyn::rope_v1::RopeReader
//
// Reads the bytes of one stream of a rope in order, across range
// boundaries. Implements zyn::IByteStream (AddRef/Release do nothing: the
// reader lives on its caller's stack; Write and slots 5 and 8 answer
// eNotSupported). The rope's bytes must outlive the reader.
class RopeReader final : public IByteStream {
 public:
  struct Range {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
  };
  static constexpr size_t kInlineRanges = 8;

  RopeReader() noexcept = default;
  RopeReader(const RopeReader&) = delete;
  RopeReader& operator=(const RopeReader&) = delete;

  // IObject: 0 and IByteStream::uuid answer the reader itself.
  uint32_t AddRef() noexcept override { return 0; }
  uint32_t Release() noexcept override { return 0; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // zyn::rope_v1::RopeReader::Assign()
  //
  // Collects the ranges of `streamId` under `root` (skip nodes applied) and
  // positions the reader at their start: index, offset and position 0,
  // remaining = total = their byte count. May be called again on a used
  // reader. eOutOfMemory (the reader then reads as empty) when the range
  // list cannot be had; never throws.
  [[nodiscard]] result_t Assign(const RopeNode& root, uint32_t streamId) noexcept;

  // The buffer of the first lent node under the root of the last Assign
  // (an empty range with a null begin when there was none).
  range_t<uint8_t> Lent() const noexcept { return m_lent; }

  // zyn::rope_v1::RopeReader::Seek(): eInvalidArgument when position > total.
  [[nodiscard]] result_t Seek(uint64_t position) noexcept;

  // zyn::IByteStream::Read (slot 3): min(size, remaining) bytes; 0 also when
  // nothing is left (*done 0). A null buffer with size > 0 or a null done
  // gives eInvalidArgument.
  result_t Read(void* buffer, uint32_t size, uint32_t* done) noexcept override;
  result_t Write(const void* data, uint32_t size, uint32_t* done) noexcept override;
  result_t GetPosition(uint64_t* out) noexcept override;
  result_t GetSize(uint64_t* out) noexcept override;

  // zyn::rope_v1::RopeReader::ReadU32() / ReadU64()
  //
  // 4 (8) bytes in memory order. With fewer left, those are consumed and
  // eNotFound is returned (*out then holds them in its low bytes).
  [[nodiscard]] result_t ReadU32(uint32_t* out) noexcept;
  [[nodiscard]] result_t ReadU64(uint64_t* out) noexcept;

  // zyn::rope_v1::RopeReader::ReadTrailerU32()
  //
  // Clears *mask (and *position when given: the two words of a call's
  // marshal context), then takes the last 4 bytes of the stream as a u32
  // null-argument mask and cuts them off, so the bytes before read as if the
  // trailer had never been there; the reader's position is unchanged.
  //   eInvalidSize     fewer than 4 bytes remain;
  //   eInvalidVersion  the value has bit 31 set (the reader is left at the end);
  //   eInvalidArgument the position could not be restored.
  [[nodiscard]] result_t ReadTrailerU32(uint32_t* mask, uint32_t* position = nullptr) noexcept;

  // zyn::rope_v1::RopeReader::ReadTrailerBytes()
  //
  // The raw form of the trailer read for a 4-byte record (the call priority
  // record): copies the last 4 bytes into out[0..4) and cuts them off.
  // eInvalidSize (fewer than 4 remain), eNotFound (a short read),
  // eInvalidArgument (position lost).
  [[nodiscard]] result_t ReadTrailerBytes(uint8_t (&out)[4]) noexcept;

  uint64_t Position() const noexcept { return m_total - m_remaining; }
  uint64_t Total() const noexcept { return m_total; }
  uint64_t Remaining() const noexcept { return m_remaining; }

  // zyn::rope_v1::RopeReader::ContiguousRest()
  //
  // The bytes from the position to the end when they lie in one range
  // (always so when nothing remains: an empty range), else an empty range
  // with a null begin. Lets a deserializer read in place.
  range_t<const uint8_t> ContiguousRest() const noexcept;

  // zyn::rope_v1::RopeReader::PeekContiguous()
  //
  // The next n bytes from the position when they lie in one range (an
  // empty range for n = 0), else an empty range with a null begin; the
  // position does not move. Lets a reader use a received block in place.
  range_t<const uint8_t> PeekContiguous(uint64_t n) const noexcept;

 private:
  // Copies up to n bytes from the position; returns the count.
  uint64_t Copy(uint8_t* out, uint64_t n) noexcept;
  result_t CutTrailer(uint8_t (&out)[4], bool isMask) noexcept;

  detail::SmallList<Range, kInlineRanges> m_ranges;
  range_t<uint8_t> m_lent;
  uint64_t m_index = 0;
  uint64_t m_offset = 0;
  uint64_t m_remaining = 0;
  uint64_t m_total = 0;
};

// zyn::rope_v1::ReadStreamToVector()
//
// The bytes of `streamId` under `rope` into *out: an empty stream empties
// *out; otherwise *out is resized to the stream's size and filled.
// eOutOfMemory when the vector (or the reader's list) cannot be had.
[[nodiscard]] result_t ReadStreamToVector(const RopeNode& rope, uint32_t streamId, vector_t<uint8_t>* out) noexcept;

}  // namespace zyn::rope_v1
