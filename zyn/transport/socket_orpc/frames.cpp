// zyn/transport/socket_orpc/frames.cpp
#include "zyn/transport/socket_orpc/frames.h"

namespace zyn::socket_orpc {

void WriteHeader(const FrameHeader& h, uint8_t (&out)[kHeaderSize]) noexcept {
  WriteU32(h.type, out);
  WriteU64(h.callId, out + 4);
  WriteU32(h.length, out + 12);
}

FrameHeader ReadHeader(const uint8_t* bytes) noexcept {
  return FrameHeader{ReadU32(bytes), ReadU64(bytes + 4), ReadU32(bytes + 12)};
}

result_t FrameReader::BeginPayload() noexcept {
  m_current = ReadHeader(m_header);
  m_payloadBytes = 0;
  if (m_current.type < kRequest || m_current.type > kNestedRequest) return eUnspecified;
  // A peer's 16 bytes must not demand any allocation it likes.
  if (m_current.length > m_maxPayload) return eUnspecified;
  try {
    m_payload.resize(m_current.length);
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

}  // namespace zyn::socket_orpc
