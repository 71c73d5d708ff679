// zyn/typed_stream/value_ops.h
//
// Lifetime operations on objects known only by their compiled type
// description: default construction, copy, relocation (move that also ends
// the source) and destruction, each for one object and for a run of objects
// with the description's size as the stride; the holder operations of
// `zyn::OwnedValue`; and the resize of a vector's storage for reading. The
// typed-stream reader uses them for pointees, optional values, vector
// elements, range storage and `any_t` contents.
//
//   void* block = std::malloc(d.size);
//   zyn::detail::ConstructValue(d, block);   // may throw std::bad_alloc
//   zyn::detail::DestroyValue(d, block);
//
// Each operation applies the fast-path flag of the description it is given
// (ZeroInit, TrivialCopy, TrivialRelocate, TrivialDestroy) and walks the body
// only when the flag is absent; members, elements and optional values go
// through the same entry points, so their own flags count. A part whose
// description does not decode (zyn::detail::DecodeType) is left alone by every
// operation alike. Parts deeper than zyn::detail::kMaxNesting levels below the
// operation's object are zero-filled by construction and copy, moved as bytes
// by relocation and left alone by destruction. The operations keep no state;
// they touch only the objects given to them.
#pragma once

#include <cstdint>

#include "zyn/base/result.h"
#include "zyn/typed_stream/type_description.h"

namespace zyn::detail {

// zyn::detail::ConstructValue()
//
// Default-constructs an object of `d` in raw storage of d.size bytes: zero
// bytes with ZeroInit; otherwise empty strings and `any_t`s, null pointers,
// object references and ranges, empty vectors and optionals, and structures
// copied member by member from their prototype. Throws std::bad_alloc (or
// std::length_error) when copying a prototype member needs memory it cannot
// get; the members already made are destroyed first.
void ConstructValue(const TypeDescription& d, void* object);

// zyn::detail::CopyValue()
//
// Copy-constructs the raw `destination` from the live `source`. Strings keep
// the source's allocator (one more reference); vectors get storage of the
// source's byte length from the source's allocator; object references are
// AddRef'd. Throws as ConstructValue; nothing of `destination` is left live.
void CopyValue(const TypeDescription& d, void* destination, const void* source);

// zyn::detail::RelocateValue()
//
// Move-constructs the raw `destination` from `source` and ends the source's
// lifetime: afterwards `source` is raw storage (a string's allocator
// reference has moved or been released).
void RelocateValue(const TypeDescription& d, void* destination, void* source) noexcept;

// zyn::detail::DestroyValue()
//
// Ends the object's lifetime: frees strings, vector storage and `any_t`
// contents, releases object references and allocators. Never fails.
void DestroyValue(const TypeDescription& d, void* object) noexcept;

// Range forms over [first, last) with stride d.size (a size of 0 does
// nothing); destination ranges start at `destination` and have the same
// length. Construction and copy roll back: when item i fails, items first to
// i - 1 are destroyed, each once, first to last, and the exception continues.
void ConstructValues(const TypeDescription& d, void* first, void* last);
void CopyValues(const TypeDescription& d, const void* first, const void* last, void* destination);
void RelocateValues(const TypeDescription& d, void* first, void* last, void* destination) noexcept;
void DestroyValues(const TypeDescription& d, void* first, void* last) noexcept;

// zyn::detail::ResetOwnedValue()
//
// Gives `holder` a new default object of `d` from the process heap, then
// destroys and frees its former object. False when the heap cannot supply
// the block (the holder is unchanged); an exception from construction leaves
// the holder unchanged and frees the block.
[[nodiscard]] bool ResetOwnedValue(OwnedValue& holder, const TypeDescription& d);

// zyn::detail::DestroyOwnedValue()
//
// Destroys and frees the holder's object, if any; the holder becomes empty.
void DestroyOwnedValue(OwnedValue& holder) noexcept;

// zyn::detail::ResizeVectorForReading()
//
// Makes the vector at `vector` (a zyn::VectorLayout) hold n fresh default
// elements of `element`: the elements it holds are destroyed first; when its
// storage is too small it gets a block of exactly n elements from the process
// heap (its former block is freed through its former allocator, which is
// released; from then on it has none). Returns 0; eOutOfMemory when n times the
// element size overflows (the vector is then unchanged), when the block
// cannot be had or construction throws (the vector is then empty), or for an
// element size of 0 with n > 0.
[[nodiscard]] result_t ResizeVectorForReading(const TypeDescription& element, void* vector, uint64_t n) noexcept;

// zyn::detail::GrowVectorForReading()
//
// Grows the vector from its `keep` elements (which must be all it holds) to n
// (n >= keep): when the storage is too small, a block of exactly n elements
// from the process heap takes the kept elements by relocation; then elements
// keep to n - 1 are default-constructed. 0, or eOutOfMemory as for
// ResizeVectorForReading; on failure the vector still holds its `keep`
// elements.
[[nodiscard]] result_t GrowVectorForReading(const TypeDescription& element, VectorLayout& vector, uint64_t keep,
                                            uint64_t n) noexcept;

}  // namespace zyn::detail
