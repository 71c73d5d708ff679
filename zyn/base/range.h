// zyn/base/range.h
//
// Defines `zyn::range_t<T>`, the non-owning view {begin, end} in which texts,
// bytes, packets and stream nodes are handed to framework calls (passed by
// value), and `zyn::make_range`, which builds one from (begin, end) or from
// (pointer, count).
//
//   const uint8_t packet[] = {1, 2, 3};
//   zyn::range_t<const uint8_t> r = zyn::make_range(packet, sizeof packet);  // r.size() == 3
#pragma once

#include <cstddef>
#include <type_traits>

namespace zyn {

// zyn::range_t
//
// Two pointers and nothing else; owns nothing and never frees. The viewed
// elements must outlive the range. An empty range (begin == end, possibly both
// null) must not be dereferenced.
template <typename T>
class range_t {
 public:
  using value_type = std::remove_cv_t<T>;
  using pointer = T*;
  using iterator = T*;

  constexpr range_t() noexcept = default;
  // [first, last): `last` must not lie before `first`.
  constexpr range_t(T* first, T* last) noexcept : m_begin(first), m_end(last) {}
  // A range over mutable elements converts to one over const elements.
  template <typename U>
  requires(std::is_same_v<const U, T> && !std::is_same_v<U, T>) constexpr range_t(range_t<U> other) noexcept
      : m_begin(other.begin()), m_end(other.end()) {}

  constexpr T* begin() const noexcept { return m_begin; }
  constexpr T* end() const noexcept { return m_end; }
  constexpr T* data() const noexcept { return m_begin; }
  constexpr size_t size() const noexcept { return static_cast<size_t>(m_end - m_begin); }
  constexpr bool empty() const noexcept { return m_begin == m_end; }
  // Element i; i must be below size().
  constexpr T& operator[](size_t i) const noexcept { return m_begin[i]; }

 private:
  T* m_begin = nullptr;
  T* m_end = nullptr;
};

// zyn::make_range(first, last): the range [first, last).
template <typename T>
constexpr range_t<T> make_range(T* first, T* last) noexcept {
  return range_t<T>(first, last);
}

// zyn::make_range(pointer, count): the range [pointer, pointer + count). With
// count 0 the range is empty and `pointer` may be null.
template <typename T>
constexpr range_t<T> make_range(T* pointer, size_t count) noexcept {
  return count == 0 ? range_t<T>(pointer, pointer) : range_t<T>(pointer, pointer + count);
}

}  // namespace zyn
