// zyn/typed_stream/testing/memory_stream.cpp
#include "zyn/typed_stream/testing/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace zyn::testing {

// Serves reads from one buffer and collects writes in another, with separate positions. Each Read
// or Write is counted, then FailNow may refuse it, and Limit decides how many bytes move. A short
// or empty transfer still returns sOk, so callers must look at `done`.
result_t MemoryByteStream::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid != 0 && iid != IByteStream::uuid) {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  *out = static_cast<IByteStream*>(this);
  return sOk;
}

bool MemoryByteStream::FailNow() noexcept {
  if (!m_failing) return false;
  // The counter stays at 0, so failure is permanent: FailAfter(2, code) lets two calls through and
  // fails the third and later ones.
  if (m_failAfter == 0) return true;
  --m_failAfter;
  return false;
}

uint32_t MemoryByteStream::Limit(uint32_t size, uint64_t at, uint64_t available) const noexcept {
  uint64_t n = std::min<uint64_t>(size, available);
  if (m_chunk != 0) n = std::min<uint64_t>(n, m_chunk);
  // Testing `at` first keeps the unsigned subtraction from wrapping once the position is past the
  // end offset.
  n = at >= m_end ? 0 : std::min(n, m_end - at);
  return static_cast<uint32_t>(n);
}

result_t MemoryByteStream::Read(void* buffer, uint32_t size, uint32_t* done) noexcept {
  ++m_readCalls;
  *done = 0;
  if (FailNow()) return m_failCode;
  const uint32_t n = Limit(size, m_position, m_input.size() - m_position);
  if (n != 0) std::memcpy(buffer, m_input.data() + m_position, n);
  m_position += n;
  *done = n;
  return sOk;
}

result_t MemoryByteStream::Write(const void* data, uint32_t size, uint32_t* done) noexcept {
  ++m_writeCalls;
  *done = 0;
  if (FailNow()) return m_failCode;
  const uint32_t n = Limit(size, m_output.size(), UINT64_MAX);
  try {
    const auto* p = static_cast<const uint8_t*>(data);
    m_output.insert(m_output.end(), p, p + n);
  } catch (...) {
    // The method is noexcept, so an escaping allocation failure would terminate the test; `done`
    // is still 0 here.
    return eOutOfMemory;
  }
  *done = n;
  return sOk;
}

result_t MemoryByteStream::GetPosition(uint64_t* out) noexcept {
  *out = m_position;
  return sOk;
}

result_t MemoryByteStream::GetSize(uint64_t* out) noexcept {
  *out = m_input.size();
  return sOk;
}

}  // namespace zyn::testing
