// platform/win/rpc/wire.cpp
#include "platform/win/rpc/wire.h"

#include <cstring>

namespace win::rpc_wire {
namespace {

// Bytes are stored one at a time, so the layout is little-endian on any host and p needs no
// alignment.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Data1 to Data3 go low byte first and Data4 as it stands: Data1 0x11223344 starts the 16 bytes
// with 44 33 22 11.
void PutUuid(uint8_t* p, const UUID& u) {
  Put32(p, u.Data1);
  Put16(p + 4, u.Data2);
  Put16(p + 6, u.Data3);
  std::memcpy(p + 8, u.Data4, 8);
}
UUID GetUuid(const uint8_t* p) {
  UUID u{};
  u.Data1 = Get32(p);
  u.Data2 = Get16(p + 4);
  u.Data3 = Get16(p + 6);
  std::memcpy(u.Data4, p + 8, 8);
  return u;
}

}  // namespace

std::array<uint8_t, kHeaderSize> EncodeHeader(const FrameHeader& header) noexcept {
  // Zeroing also fills bytes 5 to 7, the flags and reserved field that DecodeHeader insists are 0.
  std::array<uint8_t, kHeaderSize> out{};
  Put32(out.data(), kMagic);
  out[4] = static_cast<uint8_t>(header.type);
  Put32(out.data() + 8, header.call_id);
  Put32(out.data() + 12, header.length);
  return out;
}

RPC_STATUS DecodeHeader(std::span<const uint8_t> bytes, FrameHeader* header) noexcept {
  if (bytes.size() < kHeaderSize || Get32(bytes.data()) != kMagic) return RPC_S_PROTOCOL_ERROR;
  const uint8_t type = bytes[4];
  if (type < 1 || type > 5 || bytes[5] != 0 || Get16(bytes.data() + 6) != 0) return RPC_S_PROTOCOL_ERROR;
  // Refusing a large length from the header alone keeps FrameReader from buffering toward a body
  // it would not take. Exactly 64 MiB still passes.
  const uint32_t length = Get32(bytes.data() + 12);
  if (length > kMaxBody) return RPC_S_PROTOCOL_ERROR;
  // Nothing is written to *header until the checks above have passed.
  header->type = static_cast<FrameType>(type);
  header->call_id = Get32(bytes.data() + 8);
  header->length = length;
  return RPC_S_OK;
}

std::array<uint8_t, kBindSize> EncodeBind(const BindBody& bind) noexcept {
  std::array<uint8_t, kBindSize> out{};
  PutUuid(out.data(), bind.association);
  Put32(out.data() + 16, bind.authn_level);
  Put32(out.data() + 20, bind.authn_service);
  Put32(out.data() + 24, bind.impersonation);
  return out;
}

RPC_STATUS DecodeBind(std::span<const uint8_t> body, BindBody* bind) noexcept {
  if (body.size() != kBindSize) return RPC_S_PROTOCOL_ERROR;
  bind->association = GetUuid(body.data());
  bind->authn_level = Get32(body.data() + 16);
  bind->authn_service = Get32(body.data() + 20);
  bind->impersonation = Get32(body.data() + 24);
  return RPC_S_OK;
}

std::array<uint8_t, kRequestPrefixSize> EncodeRequestPrefix(const RequestBody& request) noexcept {
  std::array<uint8_t, kRequestPrefixSize> out{};
  PutUuid(out.data(), request.interface_uuid);
  Put16(out.data() + 16, request.major);
  Put16(out.data() + 18, request.minor);
  Put32(out.data() + 20, request.procnum);
  return out;
}

RPC_STATUS DecodeRequest(std::span<const uint8_t> body, RequestBody* request) noexcept {
  // Exactly 24 bytes are a request with no data. The data view points into body, so it lives no
  // longer than the caller's buffer.
  if (body.size() < kRequestPrefixSize) return RPC_S_PROTOCOL_ERROR;
  request->interface_uuid = GetUuid(body.data());
  request->major = Get16(body.data() + 16);
  request->minor = Get16(body.data() + 18);
  request->procnum = Get32(body.data() + 20);
  request->data = body.subspan(kRequestPrefixSize);
  return RPC_S_OK;
}

std::array<uint8_t, kFaultSize> EncodeFault(RPC_STATUS status, uint32_t component) noexcept {
  std::array<uint8_t, kFaultSize> out{};
  Put32(out.data(), status);
  Put32(out.data() + 4, component);
  return out;
}

RPC_STATUS DecodeFault(std::span<const uint8_t> body, RPC_STATUS* status, uint32_t* component) noexcept {
  if (body.size() != kFaultSize) return RPC_S_PROTOCOL_ERROR;
  *status = Get32(body.data());
  *component = Get32(body.data() + 4);
  return RPC_S_OK;
}

// The bodies are decoded just to check them and the result is dropped, so a caller that wants the
// fields decodes again. Once bound, a second bind is refused like any other non-request.
RPC_STATUS CheckClientFrame(const FrameHeader& header, std::span<const uint8_t> body, bool bound) noexcept {
  if (!bound) {
    BindBody bind;
    if (header.type != FrameType::kBind || header.call_id != 0) return RPC_S_PROTOCOL_ERROR;
    return DecodeBind(body, &bind);
  }
  RequestBody request;
  if (header.type != FrameType::kRequest) return RPC_S_PROTOCOL_ERROR;
  return DecodeRequest(body, &request);
}

void FrameReader::Feed(std::span<const uint8_t> bytes) {
  // Space is reclaimed only when every byte has been handed out. With a partial frame pending, the
  // consumed bytes before m_begin stay in place.
  if (m_begin > 0 && m_begin == m_pending.size()) {
    m_pending.clear();
    m_begin = 0;
  }
  m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
}

RPC_STATUS FrameReader::Next(FrameHeader* header, std::vector<uint8_t>* body) {
  if (m_failed) return RPC_S_PROTOCOL_ERROR;
  const std::span<const uint8_t> rest(m_pending.data() + m_begin, m_pending.size() - m_begin);
  if (rest.size() < kHeaderSize) return kNeedMore;
  FrameHeader h;
  RPC_STATUS status = DecodeHeader(rest, &h);
  // The subtraction cannot wrap, since rest holds at least a header. A bind needs 16 + 28 = 44
  // bytes: with 43 this returns kNeedMore, moves nothing, and the next call decodes the header
  // again. A bad header fails at once, without waiting for its body.
  if (status == RPC_S_OK && rest.size() - kHeaderSize < h.length) return kNeedMore;
  if (status == RPC_S_OK) status = CheckClientFrame(h, rest.subspan(kHeaderSize, h.length), m_bound);
  if (status != RPC_S_OK) {
    // The refusal is final: m_begin still points at the bad frame, and later calls return the
    // error whatever is fed.
    m_failed = true;
    return status;
  }
  // Copied, since a later Feed can clear or move m_pending.
  body->assign(rest.begin() + kHeaderSize, rest.begin() + kHeaderSize + h.length);
  m_begin += kHeaderSize + h.length;
  // The first frame to get this far can only be a bind, because CheckClientFrame lets nothing else
  // through while m_bound is false.
  m_bound = true;
  *header = h;
  return RPC_S_OK;
}

}  // namespace win::rpc_wire
