// zyn/base/string.h
//
// Defines `zyn::basic_string_t<T>`, the framework's growable, always
// NUL-terminated string over `char8_t` (narrow: UTF-8 or the current locale's
// multibyte text; `zyn::string_t`) or `char16_t` (UTF-16; `zyn::wstring_t`),
// with a 16-byte inline buffer and an optional `zyn::IAllocator`; the no-throw
// wrappers used at interface boundaries; and the narrow/UTF-16 conversions.
//
//   zyn::wstring_t name(u"Inbox", allocator);
//   name.append(u"/new", 4);
//   zyn::string_t narrow;
//   if (ZYN_FAILED(zyn::text::Utf16ToNarrow(zyn::make_range(name.data(), name.size()), narrow))) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "zyn/base/heap.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn {

// A NUL-terminated narrow text.
using cstr8_t = const char8_t*;

namespace detail {

[[noreturn]] void ThrowLengthError(const char* what);
[[noreturn]] void ThrowOutOfRange(const char* what);
[[noreturn]] void ThrowBadAlloc();

// zyn::detail::DeferredFree
//
// Keeps a block that a growing string operation has replaced alive until the
// operation has finished copying (the source of an append may lie inside the
// old block). The destructor frees the parked block with the allocator found
// in the owning string's allocator field at that moment (null: the process
// heap). Parking a second block frees the first at once. Declare it inside the
// operation, after the string, so that it dies first.
class DeferredFree {
 public:
  DeferredFree() noexcept = default;
  DeferredFree(const DeferredFree&) = delete;
  DeferredFree& operator=(const DeferredFree&) = delete;
  ~DeferredFree() { FreeParked(); }

  // Parks `block` of `units` units, allocated through *allocator_field.
  void Park(void* block, IAllocator* const* allocator_field, size_t units) noexcept {
    FreeParked();
    m_block = block;
    m_allocator = allocator_field;
    m_units = units;
  }

  void* block() const noexcept { return m_block; }
  size_t units() const noexcept { return m_units; }

 private:
  void FreeParked() noexcept {
    if (m_block != nullptr) FreeBlock(*m_allocator, m_block);
    m_block = nullptr;
  }

  void* m_block = nullptr;
  IAllocator* const* m_allocator = nullptr;
  size_t m_units = 0;
};

// Length limits of the string over T. A growing operation fails when the new
// size would reach GrowthLimit; a constructor fails when its unit count
// exceeds ConstructLimit. Both keep (capacity + 1) * sizeof(T) within 64 bits
// (for char16_t the constructor limit does not: such a request is refused as
// std::bad_alloc when the block is taken).
template <typename T>
struct StringLimits {
  static constexpr size_t GrowthLimit = SIZE_MAX / sizeof(T);
  static constexpr size_t ConstructLimit = SIZE_MAX / sizeof(T) - 1;
};
template <>
struct StringLimits<char8_t> {
  static constexpr size_t GrowthLimit = 0xFFFFFFFFFFFFFFFEull;  // 2^64 - 2
  static constexpr size_t ConstructLimit = 0xFFFFFFFFFFFFFFFEull;
};
template <>
struct StringLimits<char16_t> {
  static constexpr size_t GrowthLimit = 0x7FFFFFFFFFFFFFFFull;  // 2^63 - 1
  static constexpr size_t ConstructLimit = 0x7FFFFFFFFFFFFFFFull;
};

}  // namespace detail

// zyn::basic_string_t
//
// Fields, in order: data, size, capacity, allocator, 16-byte inline buffer.
// data[size] is always 0. data points to the inline buffer exactly while the
// text fits in it (15 narrow or 7 UTF-16 units); a heap block always holds
// capacity + 1 units. The string holds one reference on its allocator (null
// means the process heap) and allocates and frees its heap blocks through it.
//
// Exhausted memory throws std::bad_alloc and over-long requests
// std::length_error; a growing operation that throws leaves the string
// unchanged. Not synchronised: one thread at a time. The object refers to its
// own inline buffer, so it must be moved with its move operations, never as
// raw bytes.
template <typename T>
class basic_string_t {
 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;

  // Units that fit in the inline buffer besides the terminator.
  static constexpr size_t inline_capacity = 16 / sizeof(T) - 1;

  // Empty, inline buffer, process heap.
  basic_string_t() noexcept = default;

  // Empty, inline buffer; takes a reference on `allocator`.
  explicit basic_string_t(IAllocator* allocator) noexcept : m_allocator(allocator) { AddRefAllocator(); }

  // Empty with room for `capacity` units: up to the inline capacity the inline
  // buffer, otherwise a heap block of capacity + 1 units taken at once.
  basic_string_t(IAllocator* allocator, size_t capacity) : m_allocator(allocator) {
    if (capacity > inline_capacity) {
      m_data = AllocateUnits(m_allocator, capacity);
      m_data[0] = 0;
      m_capacity = capacity;
    }
    AddRefAllocator();
  }

  // A copy of the NUL-terminated `text` (null counts as empty).
  basic_string_t(const T* text, IAllocator* allocator = nullptr) : m_allocator(allocator) {
    InitCopy(text, text == nullptr ? 0 : std::char_traits<T>::length(text));
    AddRefAllocator();
  }

  // A copy of the n units at `text`. Throws std::length_error
  // "zyn::basic_string_t constructor" when n exceeds the constructor limit.
  basic_string_t(const T* text, size_t n, IAllocator* allocator = nullptr) : m_allocator(allocator) {
    if (n > detail::StringLimits<T>::ConstructLimit) detail::ThrowLengthError("zyn::basic_string_t constructor");
    InitCopy(text, n);
    AddRefAllocator();
  }

  // A copy of [first, last).
  basic_string_t(const T* first, const T* last, IAllocator* allocator = nullptr)
      : basic_string_t(first, static_cast<size_t>(last - first), allocator) {}
  explicit basic_string_t(range_t<const T> text, IAllocator* allocator = nullptr)
      : basic_string_t(text.begin(), text.size(), allocator) {}

  // n copies of `unit`. Throws std::length_error "zyn::basic_string_t fill
  // constructor" when n exceeds the constructor limit.
  basic_string_t(size_t n, T unit, IAllocator* allocator = nullptr) : m_allocator(allocator) {
    if (n > detail::StringLimits<T>::ConstructLimit) {
      detail::ThrowLengthError("zyn::basic_string_t fill constructor");
    }
    if (n > inline_capacity) {
      m_data = AllocateUnits(m_allocator, n);
      m_capacity = n;
    }
    std::fill_n(m_data, n, unit);
    m_size = n;
    m_data[n] = 0;
    AddRefAllocator();
  }

  // The copy shares the source's allocator (one more reference) and has room
  // for exactly the source's units (at least the inline capacity).
  basic_string_t(const basic_string_t& other) : m_allocator(other.m_allocator) {
    InitCopy(other.m_data, other.m_size);
    AddRefAllocator();
  }

  // Takes a reference on the source's allocator; a heap block changes owner by
  // pointer, inline contents are copied. The source is left empty (inline
  // buffer, size 0) and keeps its allocator.
  basic_string_t(basic_string_t&& other) noexcept : m_allocator(other.m_allocator) {
    AddRefAllocator();
    TakeContents(other);
  }

  // Same allocator: assigns in place (keeping the block when it is large
  // enough). Otherwise the target adopts the source's allocator through a
  // temporary copy. Strong guarantee.
  basic_string_t& operator=(const basic_string_t& other) {
    if (this == &other) return *this;
    if (m_allocator == other.m_allocator) {
      assign(other.m_data, other.m_size);
    } else {
      basic_string_t copy(other);
      swap(copy);
    }
    return *this;
  }

  // Frees the own heap block, adopts the source's allocator (AddRef, then
  // Release of the old one) and takes the contents as the move constructor
  // does. Self-assignment changes nothing.
  basic_string_t& operator=(basic_string_t&& other) noexcept {
    if (this == &other) return *this;
    if (!IsInline()) detail::FreeBlock(m_allocator, m_data);
    ResetToInline();
    if (other.m_allocator != nullptr) other.m_allocator->AddRef();
    IAllocator* old = std::exchange(m_allocator, other.m_allocator);
    if (old != nullptr) old->Release();
    TakeContents(other);
    return *this;
  }

  // Frees a heap block, then releases the allocator.
  ~basic_string_t() {
    if (!IsInline()) detail::FreeBlock(m_allocator, m_data);
    if (m_allocator != nullptr) m_allocator->Release();
  }

  T* data() noexcept { return m_data; }
  const T* data() const noexcept { return m_data; }
  const T* c_str() const noexcept { return m_data; }
  size_t size() const noexcept { return m_size; }
  size_t capacity() const noexcept { return m_capacity; }
  bool empty() const noexcept { return m_size == 0; }
  T* begin() noexcept { return m_data; }
  T* end() noexcept { return m_data + m_size; }
  const T* begin() const noexcept { return m_data; }
  const T* end() const noexcept { return m_data + m_size; }
  // Unit i; i must be at most size() (data[size] is the terminator).
  T& operator[](size_t i) noexcept { return m_data[i]; }
  const T& operator[](size_t i) const noexcept { return m_data[i]; }
  // The allocator, borrowed (no reference added); null for the process heap.
  IAllocator* get_allocator() const noexcept { return m_allocator; }
  // The units as a view; valid until the string changes.
  std::basic_string_view<T> view() const noexcept { return {m_data, m_size}; }

  // zyn::basic_string_t::append()
  //
  // Appends n units. The source may lie inside the string itself: a replaced
  // block stays alive until the copy is done.
  basic_string_t& append(const T* text, size_t n) {
    detail::DeferredFree holder;
    reserve_extra(&holder, n);
    MoveUnits(m_data + m_size, text, n);
    m_size += n;
    m_data[m_size] = 0;
    return *this;
  }
  // Appends [first, last), which may also lie inside the string.
  basic_string_t& append(const T* first, const T* last) { return append(first, static_cast<size_t>(last - first)); }
  basic_string_t& append(range_t<const T> text) { return append(text.begin(), text.size()); }

  // zyn::basic_string_t::push_back()
  void push_back(T unit) { append(&unit, 1); }

  // zyn::basic_string_t::assign()
  //
  // Replaces the contents with n units, in place when they fit (the source
  // may lie inside the string). A new block receives no copy of the old text.
  basic_string_t& assign(const T* text, size_t n) {
    detail::DeferredFree holder;
    if (n > m_size) {
      resize_extra_at(&holder, n - m_size, 0, m_size);
    } else {
      m_size = n;
    }
    MoveUnits(m_data, text, n);
    m_data[n] = 0;
    return *this;
  }
  basic_string_t& assign(range_t<const T> text) { return assign(text.begin(), text.size()); }

  // zyn::basic_string_t::insert()
  //
  // Inserts n units before position pos. A source inside the string is copied
  // first into a temporary with the same allocator. pos beyond the size throws
  // std::out_of_range "zyn::basic_string_t::insert"; for narrow strings a new
  // size reaching 2^64 - 2 throws std::length_error "zyn::basic_string_t::insert".
  basic_string_t& insert(size_t pos, const T* text, size_t n) {
    if (pos > m_size) detail::ThrowOutOfRange("zyn::basic_string_t::insert");
    if constexpr (sizeof(T) == 1) {
      if (n >= detail::StringLimits<T>::GrowthLimit - m_size) {
        detail::ThrowLengthError("zyn::basic_string_t::insert");
      }
    }
    if (n != 0 && Overlaps(text, n)) {
      const basic_string_t copy(text, n, m_allocator);
      InsertUnits(pos, copy.m_data, n);
    } else {
      InsertUnits(pos, text, n);
    }
    return *this;
  }
  basic_string_t& insert(size_t pos, const T* first, const T* last) {
    return insert(pos, first, static_cast<size_t>(last - first));
  }
  basic_string_t& insert(size_t pos, range_t<const T> text) { return insert(pos, text.begin(), text.size()); }

  // zyn::basic_string_t::replace()
  //
  // Replaces min(count, size - pos) units at pos with the n units at `text`
  // (a source inside the string is copied first). pos beyond the size throws
  // std::out_of_range "zyn::basic_string_t::replace".
  basic_string_t& replace(size_t pos, size_t count, const T* text, size_t n) {
    if (pos > m_size) detail::ThrowOutOfRange("zyn::basic_string_t::replace");
    count = std::min(count, m_size - pos);
    if (n != 0 && Overlaps(text, n)) {
      const basic_string_t copy(text, n, m_allocator);
      ReplaceUnits(pos, count, copy.m_data, n);
    } else {
      ReplaceUnits(pos, count, text, n);
    }
    return *this;
  }

  // zyn::basic_string_t::resize()
  //
  // Growing appends n - size copies of `unit` (zeros in the one-argument
  // form); shrinking only moves the terminator. Throws as reserve_extra does.
  void resize(size_t n) { resize(n, T{}); }
  void resize(size_t n, T unit) {
    if (n > m_size) {
      reserve_extra(nullptr, n - m_size);
      std::fill(m_data + m_size, m_data + n, unit);
    }
    m_size = n;
    m_data[n] = 0;
  }

  // zyn::basic_string_t::reserve_extra()
  //
  // Makes room for n more units; the caller writes them and the terminator.
  // When a new block is taken, the old one goes into `holder` (freed when the
  // holder dies) or, with a null holder, is freed at once. Throws
  // std::length_error "zyn::basic_string_t::reserve_extra()" when size + n
  // would reach the growth limit (2^64 - 2 narrow, 2^63 - 1 UTF-16 units).
  void reserve_extra(detail::DeferredFree* holder, size_t n) {
    if (n <= m_capacity - m_size) return;
    // size is below the limit, so limit - size cannot wrap where size + n could.
    if (n >= detail::StringLimits<T>::GrowthLimit - m_size) {
      detail::ThrowLengthError("zyn::basic_string_t::reserve_extra()");
    }
    const size_t capacity = GrownCapacity(m_size + n);
    T* block = AllocateUnits(m_allocator, capacity);
    CopyUnits(block, m_data, m_size);
    block[m_size] = 0;
    ReleaseBlock(holder);
    m_data = block;
    m_capacity = capacity;
  }

  // zyn::basic_string_t::resize_extra_at()
  //
  // Makes the string `extra` units longer: units before pos stay, the count
  // units at pos are left for the caller to overwrite (a new block receives
  // no copy of them), the tail after pos + count moves to pos + count + extra.
  // The string is terminated at its new size. pos + count beyond the size
  // throws std::out_of_range "zyn::basic_string_t::resize_extra_at"; a new
  // size reaching the growth limit throws std::length_error with the same text.
  void resize_extra_at(detail::DeferredFree* holder, size_t extra, size_t pos, size_t count) {
    if (pos > m_size || count > m_size - pos) detail::ThrowOutOfRange("zyn::basic_string_t::resize_extra_at");
    const size_t tail = m_size - pos - count;
    if (extra <= m_capacity - m_size) {
      MoveUnits(m_data + pos + count + extra, m_data + pos + count, tail);
      m_size += extra;
      m_data[m_size] = 0;
      return;
    }
    if (extra >= detail::StringLimits<T>::GrowthLimit - m_size) {
      detail::ThrowLengthError("zyn::basic_string_t::resize_extra_at");
    }
    const size_t size = m_size + extra;
    const size_t capacity = GrownCapacity(size);
    T* block = AllocateUnits(m_allocator, capacity);
    CopyUnits(block, m_data, pos);
    CopyUnits(block + pos + count + extra, m_data + pos + count, tail);
    block[size] = 0;
    ReleaseBlock(holder);
    m_data = block;
    m_capacity = capacity;
    m_size = size;
  }

  // zyn::basic_string_t::reserve()
  //
  // True when n units fit; otherwise takes a block of exactly n + 1 units,
  // moves the text there and gives true, or gives false (string unchanged, no
  // exception) when the block cannot be had.
  [[nodiscard]] bool reserve(size_t n) noexcept {
    if (n <= m_capacity) return true;
    T* block = TryAllocateUnits(m_allocator, n);
    if (block == nullptr) return false;
    CopyUnits(block, m_data, m_size + 1);
    ReleaseBlock(nullptr);
    m_data = block;
    m_capacity = n;
    return true;
  }

  // zyn::basic_string_t::substr()
  //
  // A new string on the process heap with min(count, size - pos) units from
  // pos. pos beyond the size throws std::out_of_range "zyn::basic_string_t::append()".
  basic_string_t substr(size_t pos, size_t count) const {
    if (pos > m_size) detail::ThrowOutOfRange("zyn::basic_string_t::append()");
    return basic_string_t(m_data + pos, std::min(count, m_size - pos), nullptr);
  }

  // zyn::basic_string_t::swap()
  //
  // Exchanges allocators, sizes, capacities and texts: heap blocks change owner
  // by pointer, inline texts are exchanged unit by unit with their terminators.
  void swap(basic_string_t& other) noexcept {
    if (this == &other) return;
    const bool mine_inline = IsInline();
    const bool theirs_inline = other.IsInline();
    if (mine_inline && theirs_inline) {
      std::swap_ranges(m_inline, m_inline + kInlineUnits, other.m_inline);
    } else if (mine_inline) {
      T* block = other.m_data;
      CopyUnits(other.m_inline, m_inline, m_size + 1);
      other.m_data = other.m_inline;
      m_data = block;
    } else if (theirs_inline) {
      T* block = m_data;
      CopyUnits(m_inline, other.m_inline, other.m_size + 1);
      m_data = m_inline;
      other.m_data = block;
    } else {
      std::swap(m_data, other.m_data);
    }
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_allocator, other.m_allocator);
  }

  // zyn::basic_string_t::operator==()
  //
  // Same size and the same units (allocators and capacities do not matter).
  friend bool operator==(const basic_string_t& a, const basic_string_t& b) noexcept {
    return a.m_size == b.m_size && (a.m_size == 0 || std::memcmp(a.m_data, b.m_data, a.m_size * sizeof(T)) == 0);
  }

 private:
  static constexpr size_t kInlineUnits = 16 / sizeof(T);

  bool IsInline() const noexcept { return m_data == m_inline; }

  void AddRefAllocator() noexcept {
    if (m_allocator != nullptr) m_allocator->AddRef();
  }

  void ResetToInline() noexcept {
    m_data = m_inline;
    m_size = 0;
    m_capacity = inline_capacity;
    m_inline[0] = 0;
  }

  // A block for `capacity` units plus the terminator, or null when the byte
  // count would not fit in 64 bits or the allocator refuses.
  static T* TryAllocateUnits(IAllocator* allocator, size_t capacity) noexcept {
    if (capacity >= SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(detail::AllocateBlock(allocator, (capacity + 1) * sizeof(T)));
  }
  static T* AllocateUnits(IAllocator* allocator, size_t capacity) {
    T* block = TryAllocateUnits(allocator, capacity);
    if (block == nullptr) detail::ThrowBadAlloc();
    return block;
  }

  static void CopyUnits(T* to, const T* from, size_t n) noexcept {
    if (n != 0) std::memcpy(to, from, n * sizeof(T));
  }
  static void MoveUnits(T* to, const T* from, size_t n) noexcept {
    if (n != 0) std::memmove(to, from, n * sizeof(T));
  }

  // max(needed, 2 x capacity), the doubling clamped to the largest capacity
  // the growth limit allows (needed is already below the limit).
  size_t GrownCapacity(size_t needed) const noexcept {
    constexpr size_t kLargest = detail::StringLimits<T>::GrowthLimit - 1;
    const size_t doubled = m_capacity > kLargest / 2 ? kLargest : 2 * m_capacity;
    return std::max(needed, doubled);
  }

  // True when [text, text + n) touches the current block (inline or heap,
  // terminator and spare room included).
  bool Overlaps(const T* text, size_t n) const noexcept {
    const uintptr_t first = reinterpret_cast<uintptr_t>(m_data);
    const uintptr_t last = reinterpret_cast<uintptr_t>(m_data + m_capacity + 1);
    const uintptr_t source = reinterpret_cast<uintptr_t>(text);
    if (source >= last) return false;
    return source >= first || n > (first - source) / sizeof(T);
  }

  // Gives up the current heap block (into `holder` when given); the caller
  // stores the new block at once.
  void ReleaseBlock(detail::DeferredFree* holder) noexcept {
    if (IsInline()) return;
    if (holder != nullptr) {
      holder->Park(m_data, &m_allocator, m_capacity + 1);
    } else {
      detail::FreeBlock(m_allocator, m_data);
    }
  }

  // Fills a freshly constructed string (inline, empty) with n units. Takes no
  // reference, so a throw leaves nothing to undo.
  void InitCopy(const T* text, size_t n) {
    if (n > inline_capacity) {
      m_data = AllocateUnits(m_allocator, n);
      m_capacity = n;
    }
    CopyUnits(m_data, text, n);
    m_size = n;
    m_data[n] = 0;
  }

  // Moves the contents of `other` into this string, which is inline and empty
  // and holds its allocator already; leaves `other` empty and inline.
  void TakeContents(basic_string_t& other) noexcept {
    if (other.IsInline()) {
      CopyUnits(m_inline, other.m_inline, other.m_size + 1);
      m_data = m_inline;
      m_capacity = inline_capacity;
    } else {
      m_data = other.m_data;
      m_capacity = other.m_capacity;
    }
    m_size = other.m_size;
    other.ResetToInline();
  }

  void InsertUnits(size_t pos, const T* text, size_t n) {
    resize_extra_at(nullptr, n, pos, 0);
    CopyUnits(m_data + pos, text, n);
  }

  // `text` does not lie inside the string.
  void ReplaceUnits(size_t pos, size_t count, const T* text, size_t n) {
    if (n > count) {
      resize_extra_at(nullptr, n - count, pos, count);
    } else if (n < count) {
      MoveUnits(m_data + pos + n, m_data + pos + count, m_size - pos - count);
      m_size -= count - n;
      m_data[m_size] = 0;
    }
    CopyUnits(m_data + pos, text, n);
  }

  T* m_data = m_inline;
  size_t m_size = 0;
  size_t m_capacity = inline_capacity;
  IAllocator* m_allocator = nullptr;
  T m_inline[kInlineUnits] = {};
};

template <typename T>
void swap(basic_string_t<T>& a, basic_string_t<T>& b) noexcept {
  a.swap(b);
}

extern template class basic_string_t<char8_t>;
extern template class basic_string_t<char16_t>;

// Narrow framework string.
using string_t = basic_string_t<char8_t>;
// UTF-16 framework string.
using wstring_t = basic_string_t<char16_t>;

static_assert(sizeof(string_t) == 48 && sizeof(wstring_t) == 48);

// zyn::AssignNoThrow()
//
// Makes `target` hold a copy of `text` (which may lie inside it). 0, or
// eOutOfMemory for any exception.
[[nodiscard]] result_t AssignNoThrow(range_t<const char16_t> text, wstring_t& target) noexcept;

// zyn::ResizeNoThrow()
//
// target.resize(n): 0, eOutOfMemory for std::bad_alloc,
// eUnspecified for any other exception (such as a length error).
[[nodiscard]] result_t ResizeNoThrow(wstring_t& target, size_t n) noexcept;

}  // namespace zyn

namespace zyn::text {

// zyn::text::Utf16ToNarrow()
//
// Converts UTF-16 text to the multibyte encoding of the C library's current
// locale (LC_CTYPE), character by character: a lead surrogate followed by a
// trail surrogate is one code point, a lone surrogate is a character by
// itself, a zero unit gives a zero byte. `target` is resized to the result.
// Gives 0; eInvalidArgument for a character the locale cannot
// encode (a lone surrogate in UTF-8); eOutOfMemory when the
// target cannot grow. Never throws; on failure the target may hold a partial
// result. Thread-safe as far as the locale is not changed meanwhile.
[[nodiscard]] result_t Utf16ToNarrow(range_t<const char16_t> text, string_t& target) noexcept;

// zyn::text::NarrowToUtf16()
//
// Converts multibyte text in the current locale's encoding to UTF-16; a code
// point above 0xFFFF becomes a surrogate pair, a zero byte a zero unit.
// `target` is resized to the result. Gives 0; eInvalidArgument
// for an invalid or truncated sequence or a code point beyond 0x10FFFF;
// eOutOfMemory when the target cannot grow. Never throws.
[[nodiscard]] result_t NarrowToUtf16(range_t<const char8_t> text, wstring_t& target) noexcept;

// zyn::text::NarrowToUtf16() (constructor form)
//
// The UTF-16 form of `text` in a new string using `allocator`. Throws
// std::bad_alloc when memory runs out and std::bad_cast for text that cannot
// be converted.
wstring_t NarrowToUtf16(range_t<const char8_t> text, IAllocator* allocator = nullptr);

// zyn::text::NarrowToUtf16() (per-byte append form)
//
// Converts the n bytes at `bytes` one byte at a time (a fresh conversion state
// and an input length of 1 for each) and appends each resulting unit to
// `target`; a zero byte gives a zero unit. Stops at the first byte that yields
// no character on its own (such as a lead byte of a multibyte sequence) and
// returns the number of bytes consumed. Meant for ASCII text such as digits.
// Throws std::bad_alloc when `target` cannot grow (the units appended so far
// stay).
size_t NarrowToUtf16(cstr8_t bytes, size_t n, wstring_t& target);

}  // namespace zyn::text
