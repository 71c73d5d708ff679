// zyn/base/vector.cpp
//
// The vector's out-of-line failure paths and the instances over trivial
// elements (bytes, 16- and 32-bit values), compiled once here.
#include "zyn/base/vector.h"

#include <new>
#include <stdexcept>

namespace zyn {

namespace detail {

void ThrowVectorLengthError(const char* what) { throw std::length_error(what); }

void ThrowVectorBadAlloc() { throw std::bad_alloc(); }

}  // namespace detail

template class vector_t<uint8_t>;
template class vector_t<uint16_t>;
template class vector_t<uint32_t>;

}  // namespace zyn
