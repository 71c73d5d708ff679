// zyn/transport/socket_orpc/frames.cpp
#include "zyn/transport/socket_orpc/frames.h"

namespace zyn::socket_orpc {

// Fixes the layout by offset: type at 0, call id at 4, length at 12, 16 bytes in all. ReadHeader
// must use the same offsets.
void WriteHeader(const FrameHeader& h, uint8_t (&out)[kHeaderSize]) noexcept {
  remoting::wire::StoreU32(out, h.type);
  remoting::wire::StoreU64(out + 4, h.callId);
  remoting::wire::StoreU32(out + 12, h.length);
}

FrameHeader ReadHeader(const uint8_t* bytes) noexcept {
  return FrameHeader{remoting::wire::LoadU32(bytes), remoting::wire::LoadU64(bytes + 4),
                     remoting::wire::LoadU32(bytes + 12)};
}

// Runs once all header bytes are in. Sizing m_payload here lets Feed copy straight into it; a
// length of 0 completes the frame at once.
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
