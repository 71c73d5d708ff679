// zyn/transport/socket_orpc/frames.h
//
// The socket frame: {u32 type, u64 call id, u32 payload length} in
// little-endian order, then the payload; `FrameReader` cuts a received byte
// stream into frames. Used by the socket transport connection and the fuzz
// target of the frame parser.
//
//   zyn::socket_orpc::FrameReader reader(zyn::socket_orpc::kDefaultMaxPayload);
//   r = reader.Feed(bytes, [&](const FrameHeader& h, zyn::vector_t<uint8_t>& payload) { return Act(h, payload); });
//
// A FrameReader belongs to the one thread that receives; not synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/remoting/core/wire.h"

namespace zyn::socket_orpc {

// Frame types.
inline constexpr uint32_t kRequest = 1;
inline constexpr uint32_t kReply = 2;
inline constexpr uint32_t kClose = 3;
inline constexpr uint32_t kError = 4;
inline constexpr uint32_t kPeerLevel = 5;
inline constexpr uint32_t kNestedRequest = 6;

inline constexpr size_t kHeaderSize = 16;
// The largest payload accepted unless configured otherwise.
inline constexpr uint32_t kDefaultMaxPayload = 256u << 20;
// The nested-call level this side announces.
inline constexpr uint32_t kNestedLevel = 2;

struct FrameHeader {
  uint32_t type = 0;
  uint64_t callId = 0;
  uint32_t length = 0;
};

// The 16 header bytes of `h`.
void WriteHeader(const FrameHeader& h, uint8_t (&out)[kHeaderSize]) noexcept;
FrameHeader ReadHeader(const uint8_t* bytes) noexcept;

// zyn::socket_orpc::FrameReader
//
// Header bytes go into the 16-byte header, payload bytes straight into the
// payload buffer (one copy). A type outside 1 to 6, or a length above the
// maximum payload, is a frame error (eUnspecified) before anything is
// allocated; eOutOfMemory when the payload cannot be had. After an error the
// reader refuses everything (the channel closes).
class FrameReader {
 public:
  explicit FrameReader(uint32_t maxPayload = kDefaultMaxPayload) noexcept
      : m_maxPayload(maxPayload == 0 ? kDefaultMaxPayload : maxPayload) {}

  // Feeds `bytes`; `act(header, payload)` runs for every complete frame in
  // order (the payload may be moved from) and a failure it returns stops
  // the feed and is returned.
  template <typename Act>
  [[nodiscard]] result_t Feed(range_t<const uint8_t> bytes, Act&& act) noexcept {
    const uint8_t* p = bytes.begin();
    const uint8_t* end = bytes.end();
    if (m_failed) return eUnspecified;
    while (p != end) {
      if (m_headerBytes < kHeaderSize) {
        const size_t take = std::min<size_t>(kHeaderSize - m_headerBytes, static_cast<size_t>(end - p));
        std::memcpy(m_header + m_headerBytes, p, take);
        m_headerBytes += take;
        p += take;
        if (m_headerBytes < kHeaderSize) break;
        if (const result_t r = BeginPayload(); ZYN_FAILED(r)) return Fail(r);
      } else {
        const size_t take = std::min<size_t>(m_current.length - m_payloadBytes, static_cast<size_t>(end - p));
        if (take != 0) std::memcpy(m_payload.data() + m_payloadBytes, p, take);
        m_payloadBytes += take;
        p += take;
      }
      if (m_headerBytes == kHeaderSize && m_payloadBytes == m_current.length) {
        const FrameHeader header = m_current;
        m_headerBytes = 0;
        m_payloadBytes = 0;
        vector_t<uint8_t> payload;
        payload.swap(m_payload);
        if (const result_t r = act(header, payload); ZYN_FAILED(r)) return Fail(r);
      }
    }
    return sOk;
  }

  uint32_t MaxPayload() const noexcept { return m_maxPayload; }

 private:
  result_t BeginPayload() noexcept;
  result_t Fail(result_t r) noexcept {
    m_failed = true;
    return r;
  }

  uint8_t m_header[kHeaderSize] = {};
  size_t m_headerBytes = 0;
  FrameHeader m_current;
  vector_t<uint8_t> m_payload;
  size_t m_payloadBytes = 0;
  uint32_t m_maxPayload;
  bool m_failed = false;
};

}  // namespace zyn::socket_orpc
