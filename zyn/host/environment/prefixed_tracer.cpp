// zyn/host/environment/prefixed_tracer.cpp
#include "zyn/host/environment/prefixed_tracer.h"

#include <cstring>

namespace zyn::host {

result_t PrefixedTracer::Create(ITracer* inner, const char* prefix, objptr_t<ITracer>& out) noexcept {
  out.reset();
  return CreateInstanceWithAllocator<PrefixedTracer>(nullptr, nullptr, ITracer::uuid, out.VoidRef(), inner,
                                                     prefix != nullptr ? prefix : "");
}

PrefixedTracer::PrefixedTracer(ITracer* inner, const char* prefix)
    : m_inner(inner), m_prefix(reinterpret_cast<const char8_t*>(prefix)) {}

result_t PrefixedTracer::ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept {
  if (buffer == nullptr) return eInvalidArgument;
  if (!m_inner) {
    *buffer = nullptr;
    return eNotMatched;
  }
  const size_t room = m_prefix.size();
  // Without this check size + room could wrap around, and the inner tracer would reserve a record
  // far too small.
  if (size > SIZE_MAX - room) return eOutOfMemory;
  // An open record was handed out `room` bytes behind its real start, 7 for "qh.env\t". The inner
  // tracer knows only the real start, so the pointer is moved back first.
  char* whole = *buffer != nullptr ? *buffer - room : nullptr;
  const result_t r = m_inner->ReserveRecord(level, &whole, size + room);
  if (ZYN_FAILED(r) || whole == nullptr) {
    *buffer = nullptr;
    return ZYN_FAILED(r) ? r : eUnexpected;
  }
  *buffer = whole + room;
  return r;
}

result_t PrefixedTracer::SubmitRecord(char* text, size_t length) noexcept {
  if (text == nullptr || !m_inner) return eInvalidArgument;
  const size_t room = m_prefix.size();
  // Resolved before the prefix is added: (size_t)-1 plus 7 would wrap around to 6.
  if (length == static_cast<size_t>(-1)) length = std::strlen(text);
  char* whole = text - room;
  // Copies no terminating zero, so the caller's text follows the prefix directly.
  std::memcpy(whole, m_prefix.data(), room);
  return m_inner->SubmitRecord(whole, length + room);
}

}  // namespace zyn::host
