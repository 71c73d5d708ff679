// zyn/base/vector.h
//
// Defines `zyn::vector_t<T>`, the framework's growable array: the sequence type
// framework interfaces pass and return (byte buffers, lists of 16- and 32-bit
// values, of strings, of string pairs, of interface pointers). Like the
// framework strings it allocates through an optional `zyn::IAllocator` (null:
// the process heap), so one component can free a buffer another filled.
//
//   zyn::vector_t<uint8_t> bytes(allocator);
//   bytes.append(packet.begin(), packet.end());   // grows to max(needed, 4)
//
// Failure: exhausted memory throws std::bad_alloc, a count past max_size()
// throws std::length_error ("vector::append", "vector::insert",
// "vector::reserve"); the vector is unchanged in both cases, since a new block
// is built completely before the old one is given up. Not synchronised: a
// vector belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "zyn/base/heap.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/string.h"

namespace zyn {

namespace detail {

// Out-of-line throwers keep the growth paths small.
[[noreturn]] void ThrowVectorLengthError(const char* what);
[[noreturn]] void ThrowVectorBadAlloc();

inline constexpr char kVectorAppend[] = "vector::append";
inline constexpr char kVectorInsert[] = "vector::insert";
inline constexpr char kVectorReserve[] = "vector::reserve";

}  // namespace detail

// zyn::vector_t
//
// Layout, in this order: begin (null when nothing was ever allocated), end,
// capacity end, allocator (one reference held; null means the process heap).
// An empty vector that never allocated is all zeros.
//
// Elements that are trivially copyable (bytes, 16- and 32-bit values) are
// zero-filled and moved as raw bytes; other elements (strings, string pairs,
// objptr_t) are value-initialised, copied or moved with their constructors and
// destroyed with their destructors (Release for objptr_t).
template <typename T>
class vector_t {
  static_assert(alignof(T) <= alignof(std::max_align_t), "allocator blocks are max_align_t aligned");
  static constexpr bool kTrivial = std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>;

 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  // The largest element count: the largest count whose byte size fits in
  // 64 bits.
  static constexpr size_t max_size() noexcept { return SIZE_MAX / sizeof(T); }

  constexpr vector_t() noexcept = default;

  // zyn::vector_t::vector_t(allocator, n)
  //
  // Takes `allocator` (AddRef; null: the process heap). With n > 0 allocates
  // room for n elements at once (size 0, capacity n); throws std::bad_alloc or
  // std::length_error ("vector::reserve") and then holds no reference.
  explicit vector_t(IAllocator* allocator, size_t n = 0) : m_allocator(allocator) {
    if (n > 0) {
      if (n > max_size()) detail::ThrowVectorLengthError(detail::kVectorReserve);
      m_begin = m_end = allocate(n);
      m_capacityEnd = m_begin + n;
    }
  }

  // Capacity is the source's element count; shares the source's allocator.
  vector_t(const vector_t& other) : m_allocator(other.m_allocator) {
    const size_t n = other.size();
    if (n == 0) return;
    T* block = allocate(n);
    try {
      copy_construct(other.m_begin, n, block);
    } catch (...) {
      deallocate(block);
      throw;
    }
    m_begin = block;
    m_end = m_capacityEnd = block + n;
  }

  // Takes the block and the allocator; the source is left all zeros.
  vector_t(vector_t&& other) noexcept { swap(other); }

  ~vector_t() {
    destroy_range(m_begin, m_end);
    deallocate(m_begin);
  }

  // Copy into a temporary (with the source's allocator), swap, destroy the
  // temporary: the target adopts the source's allocator. Strong guarantee.
  vector_t& operator=(const vector_t& other) {
    if (this != &other) {
      vector_t copy(other);
      swap(copy);
    }
    return *this;
  }
  vector_t& operator=(vector_t&& other) noexcept {
    if (this != &other) {
      vector_t taken(std::move(other));
      swap(taken);
    }
    return *this;
  }

  // zyn::vector_t::swap(): exchanges the three pointers and the allocators.
  void swap(vector_t& other) noexcept {
    std::swap(m_begin, other.m_begin);
    std::swap(m_end, other.m_end);
    std::swap(m_capacityEnd, other.m_capacityEnd);
    m_allocator.swap(other.m_allocator);
  }
  friend void swap(vector_t& a, vector_t& b) noexcept { a.swap(b); }

  // Access.
  T* begin() noexcept { return m_begin; }
  T* end() noexcept { return m_end; }
  const T* begin() const noexcept { return m_begin; }
  const T* end() const noexcept { return m_end; }
  T* data() noexcept { return m_begin; }
  const T* data() const noexcept { return m_begin; }
  size_t size() const noexcept { return static_cast<size_t>(m_end - m_begin); }
  size_t capacity() const noexcept { return static_cast<size_t>(m_capacityEnd - m_begin); }
  bool empty() const noexcept { return m_begin == m_end; }
  // Element i; i must be below size().
  T& operator[](size_t i) noexcept { return m_begin[i]; }
  const T& operator[](size_t i) const noexcept { return m_begin[i]; }
  // The first or last element; the vector must not be empty.
  T& front() noexcept { return *m_begin; }
  T& back() noexcept { return m_end[-1]; }
  const T& front() const noexcept { return *m_begin; }
  const T& back() const noexcept { return m_end[-1]; }
  // The allocator of the block (borrowed; null: the process heap).
  IAllocator* get_allocator() const noexcept { return m_allocator.get(); }
  // The elements as a non-owning view, valid until the vector changes.
  range_t<T> as_range() noexcept { return range_t<T>(m_begin, m_end); }
  range_t<const T> as_range() const noexcept { return range_t<const T>(m_begin, m_end); }

  // zyn::vector_t::append(first, last)
  //
  // Appends a copy of [first, last), growing by the rule in grown_capacity()
  // when the free room is smaller than the range. The range may lie inside
  // this vector: it is copied before the old block is given up.
  void append(const T* first, const T* last) {
    const size_t n = static_cast<size_t>(last - first);
    fill_back(
        n, [first, n](T* dest) { copy_construct(first, n, dest); }, detail::kVectorAppend);
  }
  void append(range_t<const T> items) { append(items.begin(), items.end()); }

  // Appends n zero elements (value-initialised: empty strings, null objptr_t)
  // and returns the first of them.
  T* append_zeros(size_t n) {
    fill_back(
        n, [n](T* dest) { zero_construct(dest, n); }, detail::kVectorAppend);
    return m_end - n;
  }

  // Appends one element constructed from `args` (a copy, or a move for an
  // rvalue) and returns it. `args` may refer to an element of this vector.
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    fill_back(
        1, [&args...](T* dest) { ::new (static_cast<void*>(dest)) T(std::forward<Args>(args)...); },
        detail::kVectorAppend);
    return m_end[-1];
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  // zyn::vector_t::insert()
  //
  // Inserts a copy (or move) of one element, or a copy of [first, last),
  // before `pos` (a pointer into [begin, end]) and returns a pointer to the
  // first inserted element. Same growth rule as append; a count past
  // max_size() throws std::length_error "vector::insert". The inserted
  // elements are built at the end first and then rotated into place, so the
  // source may lie inside this vector and a failure leaves it unchanged.
  T* insert(const T* pos, const T& value) {
    return insert_built(pos, 1, [&value](T* dest) { ::new (static_cast<void*>(dest)) T(value); });
  }
  T* insert(const T* pos, T&& value) {
    return insert_built(pos, 1, [&value](T* dest) { ::new (static_cast<void*>(dest)) T(std::move(value)); });
  }
  T* insert(const T* pos, const T* first, const T* last) {
    const size_t n = static_cast<size_t>(last - first);
    return insert_built(pos, n, [first, n](T* dest) { copy_construct(first, n, dest); });
  }

  // Removes [first, last) (pointers into [begin, end]) and returns a pointer
  // to the element that followed them. Keeps the capacity.
  T* erase(const T* first, const T* last) noexcept(std::is_nothrow_move_assignable_v<T>) {
    T* f = m_begin + (first - m_begin);
    T* l = m_begin + (last - m_begin);
    if (f == l) return f;
    T* new_end;
    if constexpr (kTrivial) {
      const size_t tail = static_cast<size_t>(m_end - l);
      if (tail != 0) std::memmove(static_cast<void*>(f), static_cast<const void*>(l), tail * sizeof(T));
      new_end = f + tail;
    } else {
      new_end = std::move(l, m_end, f);
    }
    destroy_range(new_end, m_end);
    m_end = new_end;
    return f;
  }
  T* erase(const T* pos) noexcept(std::is_nothrow_move_assignable_v<T>) { return erase(pos, pos + 1); }

  // Removes the last element; the vector must not be empty.
  void pop_back() noexcept {
    --m_end;
    destroy_range(m_end, m_end + 1);
  }

  // Destroys every element; keeps the block and its capacity.
  void clear() noexcept {
    destroy_range(m_begin, m_end);
    m_end = m_begin;
  }

  // zyn::vector_t::resize(n)
  //
  // Shrinking destroys the elements past n and moves end back (the block and
  // its capacity stay); growing appends zero elements, in place when the room
  // suffices, otherwise by the growth rule.
  void resize(size_t n) {
    const size_t count = size();
    if (n <= count) {
      destroy_range(m_begin + n, m_end);
      m_end = m_begin + n;
    } else {
      append_zeros(n - count);
    }
  }

  // zyn::vector_t::reserve(n)
  //
  // When n exceeds the capacity, moves the elements into a block of exactly n
  // elements and frees the old block; never shrinks. n past max_size() throws
  // std::length_error "vector::reserve".
  void reserve(size_t n) {
    if (n <= capacity()) return;
    if (n > max_size()) detail::ThrowVectorLengthError(detail::kVectorReserve);
    T* block = allocate(n);
    const size_t count = size();
    relocate_to(block, block, block);
    adopt(block, count, n);
  }

  // zyn::vector_t::reset_storage(block, count, capacity)
  //
  // Destroys the elements, frees the old block (through the allocator) and
  // adopts `block`, which must come from this vector's allocator (or the
  // process heap when it is null) and hold `count` constructed elements in
  // room for `capacity` (count <= capacity). Passing the current block keeps
  // it: only the elements past `count` are destroyed.
  void reset_storage(T* block, size_t count, size_t capacity) noexcept {
    if (block != nullptr && block == m_begin) {
      if (block + count < m_end) destroy_range(block + count, m_end);
    } else {
      destroy_range(m_begin, m_end);
      deallocate(m_begin);
    }
    m_begin = block;
    m_end = block != nullptr ? block + count : nullptr;
    m_capacityEnd = block != nullptr ? block + capacity : nullptr;
  }

 private:
  // Blocks.
  T* allocate(size_t n) {
    void* p = detail::AllocateBlock(m_allocator.get(), n * sizeof(T));
    if (p == nullptr) detail::ThrowVectorBadAlloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* block) noexcept { detail::FreeBlock(m_allocator.get(), block); }

  // Element helpers; each constructs all n elements or, on an exception,
  // destroys what it built and rethrows.
  static void copy_construct(const T* src, size_t n, T* dest) {
    if (n == 0) return;
    if constexpr (kTrivial) {
      std::memcpy(static_cast<void*>(dest), static_cast<const void*>(src), n * sizeof(T));
    } else {
      std::uninitialized_copy_n(src, n, dest);
    }
  }
  static void zero_construct(T* dest, size_t n) {
    if (n == 0) return;
    if constexpr (kTrivial) {
      std::memset(static_cast<void*>(dest), 0, n * sizeof(T));
    } else {
      std::uninitialized_value_construct_n(dest, n);
    }
  }
  static void destroy_range(T* first, T* last) noexcept {
    if constexpr (!kTrivial) std::destroy(first, last);
  }

  // zyn::vector_t growth: the new capacity when n more elements do not fit:
  // max(n > count ? count + n : min(2 * count, max_size()), 4), kept within
  // max_size(). A request past max_size() throws std::length_error `what`.
  static size_t grown_capacity(size_t count, size_t n, const char* what) {
    if (n > max_size() - count) detail::ThrowVectorLengthError(what);
    size_t cap = n > count ? count + n : (count > max_size() / 2 ? max_size() : 2 * count);
    if (cap < 4) cap = std::min<size_t>(4, max_size());
    return cap;
  }

  // Moves the current elements to the front of `block` (a byte copy for
  // trivial elements; move-construct then destroy the old ones, or copy when
  // moving may throw) and frees the old block. If copying throws, the old
  // elements and block are untouched; the elements already built in `block`
  // ([built_first, built_last)) are destroyed and `block` is freed before
  // rethrowing.
  void relocate_to(T* block, T* built_first, T* built_last) {
    const size_t count = size();
    if (count != 0) {
      if constexpr (kTrivial) {
        std::memcpy(static_cast<void*>(block), static_cast<const void*>(m_begin), count * sizeof(T));
      } else if constexpr (std::is_nothrow_move_constructible_v<T>) {
        std::uninitialized_move_n(m_begin, count, block);
        std::destroy(m_begin, m_end);
      } else {
        try {
          std::uninitialized_copy_n(m_begin, count, block);
        } catch (...) {
          destroy_range(built_first, built_last);
          deallocate(block);
          throw;
        }
        std::destroy(m_begin, m_end);
      }
    }
    deallocate(m_begin);
  }

  void adopt(T* block, size_t count, size_t cap) noexcept {
    m_begin = block;
    m_end = block + count;
    m_capacityEnd = block + cap;
  }

  // Constructs n new elements at the end with `build(dest)`: in place when the
  // room suffices, otherwise in a new block (built first), after which the old
  // elements are transferred and the old block freed.
  template <typename Build>
  void fill_back(size_t n, Build&& build, const char* what) {
    if (n == 0) return;
    if (n <= static_cast<size_t>(m_capacityEnd - m_end)) {
      build(m_end);
      m_end += n;
      return;
    }
    const size_t count = size();
    const size_t cap = grown_capacity(count, n, what);
    T* block = allocate(cap);
    try {
      build(block + count);
    } catch (...) {
      deallocate(block);
      throw;
    }
    relocate_to(block, block + count, block + count + n);
    adopt(block, count + n, cap);
  }

  template <typename Build>
  T* insert_built(const T* pos, size_t n, Build&& build) {
    const size_t index = static_cast<size_t>(pos - m_begin);
    fill_back(n, std::forward<Build>(build), detail::kVectorInsert);
    if (n != 0) std::rotate(m_begin + index, m_end - n, m_end);
    return m_begin + index;
  }

  T* m_begin = nullptr;
  T* m_end = nullptr;
  T* m_capacityEnd = nullptr;
  objptr_t<IAllocator> m_allocator;
};

static_assert(sizeof(vector_t<uint8_t>) == 4 * sizeof(void*), "vector_t is {begin, end, capacity end, allocator}");

extern template class vector_t<uint8_t>;
extern template class vector_t<uint16_t>;
extern template class vector_t<uint32_t>;

}  // namespace zyn
