// platform/win/rpc/wire.h
//
// The frames of the RPC runtime's connections (both protocol sequences): a
// 16-byte header, then the body. `win::rpc_wire::DecodeHeader` checks a
// header, `DecodeBind` and `DecodeRequest` the bodies a server accepts;
// `FrameReader` cuts a byte stream into frames the way a server connection
// reads it.
//
//   win::rpc_wire::FrameHeader h;
//   if (win::rpc_wire::DecodeHeader(bytes, &h) == 0 && h.type == FrameType::kRequest) ...
//
// Header (little-endian):
//   0  u32 magic 0x4350525A ("ZRPC")
//   4  u8  type: 1 bind, 2 bind ack, 3 request, 4 response, 5 fault
//   5  u8  flags, 0
//   6  u16 reserved, 0
//   8  u32 call id (bind and bind ack: 0)
//  12  u32 body length, at most kMaxBody
// Bodies:
//   bind      28 bytes: association UUID (16), u32 authentication level,
//             u32 authentication service, u32 impersonation level
//   bind ack   4 bytes: u32 process id of the server
//   request   24 bytes and the data: interface UUID (16), u16 major and u16
//             minor version, u32 procedure number
//   response  the data
//   fault      8 bytes: u32 status, u32 generating component
// A connection starts with one bind (answered by a bind ack); then each
// request gets one response or fault with the same call id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/win/rpc/rpc.h"

namespace win::rpc_wire {

inline constexpr uint32_t kMagic = 0x4350525A;
inline constexpr size_t kHeaderSize = 16;
inline constexpr uint32_t kMaxBody = 64u << 20;
inline constexpr size_t kBindSize = 28;
inline constexpr size_t kRequestPrefixSize = 24;
inline constexpr size_t kFaultSize = 8;

enum class FrameType : uint8_t { kBind = 1, kBindAck = 2, kRequest = 3, kResponse = 4, kFault = 5 };

struct FrameHeader {
  FrameType type = FrameType::kBind;
  uint32_t call_id = 0;
  uint32_t length = 0;
};

struct BindBody {
  UUID association{};
  uint32_t authn_level = 0;
  uint32_t authn_service = 0;
  uint32_t impersonation = 0;
};

struct RequestBody {
  UUID interface_uuid{};
  uint16_t major = 0;
  uint16_t minor = 0;
  uint32_t procnum = 0;
  std::span<const uint8_t> data;
};

std::array<uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& header) noexcept;
// RPC_S_PROTOCOL_ERROR for a short header, a wrong magic, an unknown type,
// non-zero flags or reserved bits, or a body longer than kMaxBody.
RPC_STATUS DecodeHeader(std::span<const uint8_t> bytes, FrameHeader* header) noexcept;

std::array<uint8_t, kBindSize> EncodeBind(const BindBody& bind) noexcept;
// RPC_S_PROTOCOL_ERROR unless exactly kBindSize bytes.
RPC_STATUS DecodeBind(std::span<const uint8_t> body, BindBody* bind) noexcept;

std::array<uint8_t, kRequestPrefixSize> EncodeRequestPrefix(const RequestBody& request) noexcept;
// RPC_S_PROTOCOL_ERROR for fewer than kRequestPrefixSize bytes; `data` views
// the rest of `body`.
RPC_STATUS DecodeRequest(std::span<const uint8_t> body, RequestBody* request) noexcept;

std::array<uint8_t, kFaultSize> EncodeFault(RPC_STATUS status, uint32_t component) noexcept;
RPC_STATUS DecodeFault(std::span<const uint8_t> body, RPC_STATUS* status, uint32_t* component) noexcept;

// Cuts the bytes a client sent into frames and checks them as a server
// connection does: the first frame must be a bind, every later one a
// request.
class FrameReader {
 public:
  void Feed(std::span<const uint8_t> bytes);
  // 0: `*header` and `*body` hold the next frame; kNeedMore: wait for bytes;
  // otherwise the status that ends the connection (RPC_S_PROTOCOL_ERROR).
  static constexpr RPC_STATUS kNeedMore = 0xFFFFFFFFu;
  RPC_STATUS Next(FrameHeader* header, std::vector<uint8_t>* body);

 private:
  std::vector<uint8_t> m_pending;
  size_t m_begin = 0;
  bool m_bound = false;
  bool m_failed = false;
};

// The check FrameReader applies to each frame a client sends, also used by
// the server's own connection loop.
RPC_STATUS CheckClientFrame(const FrameHeader& header, std::span<const uint8_t> body, bool bound) noexcept;

}  // namespace win::rpc_wire
