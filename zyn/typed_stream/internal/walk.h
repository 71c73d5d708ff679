// zyn/typed_stream/internal/walk.h
//
// Pieces shared by the sources of the typed-stream walk (serializer.cpp,
// basic_values.cpp, element_range.cpp): the per-item steps that the
// per-value walk and the element-range walk both use, so that a range writes
// and reads exactly the bytes of one per-value walk per item; nested
// contexts; and the bookkeeping of a reading call. Not for other components.
#pragma once

#include <cstdint>
#include <vector>

#include "zyn/typed_stream/serializer.h"

namespace zyn {

// What one Deserialize call records besides its owned values: the places
// (ranges and string views of the object) it pointed at owned storage, with
// what they held before, and how many values it visited (the work bound of
// the restore walk on failure).
struct BinarySerializer3::WalkState {
  struct Place {
    void* place;         // the range or view
    const void* target;  // the owned storage it was pointed at
    uint64_t sequence;   // order of recording
    uint8_t previous[16];
  };
  uint64_t visits = 0;
  std::vector<Place> places;
};

namespace detail::typed_stream {

using Walk = BinarySerializer3;
using Context = BinarySerializer3::WalkContext;

// Reads grow storage (vectors, range storage, strings) in steps of at most
// this many bytes beyond what the data has delivered so far.
inline constexpr uint64_t kReadGrowthStep = 0x10000;
// A vector read starts with room for this many items (or one growth step,
// whichever is less) and doubles from there as items arrive.
inline constexpr uint64_t kFirstReadItems = 16;
// An object the reader makes (a vector element, a pointee, the value of an
// any_t) larger than one growth step must take at least one stream byte per
// this many bytes of memory, and is never larger than kMaxReadObjectSize: a
// description cannot make a few stream bytes claim gigabytes.
inline constexpr uint64_t kMaxBytesPerStreamByte = 64;
inline constexpr uint64_t kMaxReadObjectSize = uint64_t{1} << 24;

// Fewest stream bytes one value of `d` takes (saturating; 0 only for values
// without any content).
[[nodiscard]] uint64_t MinStreamBytes(const TypeDescription& d, uint32_t depth) noexcept;

// Whether the reader may allocate an object of `d` before its data arrives
// (see kMaxBytesPerStreamByte).
[[nodiscard]] bool ReaderMayAllocate(const TypeDescription& d) noexcept;

// zyn::detail::typed_stream::NestedContext
//
// A copy of the parent context with one more path node (on this object) and
// one more nesting level. Must not outlive the parent's path.
class NestedContext {
 public:
  NestedContext(const Context* parent, const char* name, uint64_t depth) noexcept
      : m_node{name, parent->path}, m_context(*parent) {
    m_context.path = &m_node;
    m_context.depth = depth;
    m_context.nesting = parent->nesting + 1;
  }
  NestedContext(const NestedContext&) = delete;
  NestedContext& operator=(const NestedContext&) = delete;

  Context* get() noexcept { return &m_context; }

 private:
  Walk::PathNode m_node;
  Context m_context;
};

// A copy of the context one nesting level deeper with the same path: the
// context of a shared-entry hop.
inline Context Deeper(const Context* parent) noexcept {
  Context c = *parent;
  ++c.nesting;
  return c;
}

// The step of one item of a decoded description `d` (d decodes to `t`), as
// WriteValue and ReadValue do it after decoding.
[[nodiscard]] result_t WriteItem(const TypeDescription& d, const DecodedType& t, Context* context,
                                 const uint8_t* object);
[[nodiscard]] result_t ReadItem(const TypeDescription& d, const DecodedType& t, Context* context, uint8_t* object);

// Reads n elements of `element` into the vector `v` (its elements are
// destroyed first), growing its storage in bounded steps as the elements
// arrive. eOutOfMemory when n times the element size overflows, storage cannot
// be had, or the elements carry no stream bytes and n of them exceed one
// growth step.
[[nodiscard]] result_t ReadVectorItems(const TypeDescription& element, Context* context, VectorLayout& v, uint64_t n);

// Records that the range or view at `place` (16 bytes, holding `previous`)
// is about to point at owned storage `target`. Without a reading call's
// state, or when memory runs out, nothing is recorded (a restore then sets
// the place to null).
void RecordPlace(Context* context, void* place, const void* target) noexcept;

// Counts one visited value in the reading call's state.
inline void CountVisit(Context* context) noexcept {
  if (context->state != nullptr) ++context->state->visits;
}

}  // namespace detail::typed_stream
}  // namespace zyn
