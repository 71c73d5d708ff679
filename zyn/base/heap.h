// zyn/base/heap.h
//
// Defines the process heap that stands behind every null `zyn::IAllocator*`
// (`zyn::detail::ProcessHeapAlloc`/`ProcessHeapFree`), and `zyn::Allocator`,
// the one-pointer holder through which containers allocate and free blocks.
//
//   zyn::Allocator heap(allocator);           // null: the process heap
//   char16_t* units = heap.AllocateUnits(8);  // throws std::bad_alloc on null
//   heap.Free(units);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "zyn/base/object.h"

namespace zyn::detail {

// zyn::detail::ProcessHeapAlloc()
//
// A block of `bytes` bytes from the process heap, or null when the heap is
// exhausted. A request of 0 bytes still gives a distinct, freeable block; one
// above PTRDIFF_MAX bytes, which no heap can satisfy, gives null at once.
// Thread-safe.
inline void* ProcessHeapAlloc(size_t bytes) noexcept {
  if (bytes > static_cast<size_t>(PTRDIFF_MAX)) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

// zyn::detail::ProcessHeapFree()
//
// Gives back a block from ProcessHeapAlloc; null is ignored. Thread-safe.
inline void ProcessHeapFree(void* block) noexcept { std::free(block); }

// zyn::detail::AllocateBlock()
//
// `bytes` bytes through `allocator` (its Alloc), or from the process heap when
// `allocator` is null. Null when the allocation fails; never throws.
inline void* AllocateBlock(IAllocator* allocator, size_t bytes) noexcept {
  return allocator != nullptr ? allocator->Alloc(bytes) : ProcessHeapAlloc(bytes);
}

// zyn::detail::FreeBlock()
//
// Frees a block from AllocateBlock with the same `allocator` (its Free), or
// into the process heap when `allocator` is null. A null block is ignored.
inline void FreeBlock(IAllocator* allocator, void* block) noexcept {
  if (block == nullptr) return;
  if (allocator != nullptr) {
    allocator->Free(block);
  } else {
    ProcessHeapFree(block);
  }
}

}  // namespace zyn::detail

namespace zyn {

class Allocator;

// zyn::AllocatedBuffer
//
// A buffer record {begin, end, holder}: `count` elements' worth of storage
// from `holder` (uninitialised). The record owns nothing by itself: whoever
// keeps it gives the block back with holder.Free(begin).
template <typename T>
struct AllocatedBuffer;

// zyn::Allocator
//
// Holds one reference on a `zyn::IAllocator` (AddRef when stored, Release when
// dropped; null means the process heap) and allocates through it. Every
// allocating member throws `std::bad_alloc` when the allocator returns null or
// when the byte count would not fit in 64 bits; Free never throws. Not
// synchronised: one thread at a time, like the container that holds it.
class Allocator {
 public:
  Allocator() noexcept = default;
  // Takes a reference on `allocator` (none when null).
  explicit Allocator(IAllocator* allocator) noexcept : m_allocator(allocator) {
    if (m_allocator != nullptr) m_allocator->AddRef();
  }
  Allocator(const Allocator& other) noexcept : Allocator(other.m_allocator) {}
  Allocator(Allocator&& other) noexcept : m_allocator(std::exchange(other.m_allocator, nullptr)) {}
  Allocator& operator=(Allocator other) noexcept {
    swap(other);
    return *this;
  }
  ~Allocator() {
    if (m_allocator != nullptr) m_allocator->Release();
  }

  // The held allocator, borrowed (no reference added); null for the process heap.
  IAllocator* get() const noexcept { return m_allocator; }

  // zyn::Allocator::Allocate()
  //
  // A block of `bytes` bytes.
  void* Allocate(size_t bytes) const {
    void* block = detail::AllocateBlock(m_allocator, bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }

  // zyn::Allocator::AllocateUnits()
  //
  // Room for `units` UTF-16 units.
  char16_t* AllocateUnits(size_t units) const {
    if (units > SIZE_MAX / sizeof(char16_t)) throw std::bad_alloc();
    return static_cast<char16_t*>(Allocate(units * sizeof(char16_t)));
  }

  // zyn::Allocator::AllocateBuffer()
  //
  // A buffer record for `count` elements of T; the record's holder shares this
  // holder's allocator.
  template <typename T>
  AllocatedBuffer<T> AllocateBuffer(size_t count) const;

  // zyn::Allocator::Free()
  //
  // Gives back a block allocated through this holder's allocator (or another
  // holder of the same allocator). A null block is ignored.
  void Free(void* block) const noexcept { detail::FreeBlock(m_allocator, block); }

  void swap(Allocator& other) noexcept { std::swap(m_allocator, other.m_allocator); }

 private:
  IAllocator* m_allocator = nullptr;
};

template <typename T>
struct AllocatedBuffer {
  T* begin = nullptr;
  T* end = nullptr;
  Allocator holder;
};

template <typename T>
AllocatedBuffer<T> Allocator::AllocateBuffer(size_t count) const {
  if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  T* begin = static_cast<T*>(Allocate(count * sizeof(T)));
  return AllocatedBuffer<T>{begin, begin + count, *this};
}

}  // namespace zyn
