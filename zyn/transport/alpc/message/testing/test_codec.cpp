/*
 * Turns a rope's request bytes into a flat packet and back, so that message code can run on a
 * simple payload format. Sizing and writing read the same stream, so a caller sizes its areas with
 * the first and fills them with the second; the parser joins the areas again and adds the payload
 * to a rope. The functions keep no state and are reached through one constant table, which
 * InstallTestCodec registers.
 */
#include "zyn/transport/alpc/message/testing/test_codec.h"

#include <cstring>
#include <vector>

namespace zyn::transport::alpc::testing {
namespace {

result_t Payload(const rope_v1::Rope& rope, vector_t<uint8_t>* out) noexcept {
  return rope_v1::ReadStreamToVector(rope.View(), remoting::stream_ids::RequestData, out);
}

result_t PacketSize(const rope_v1::Rope& rope, uint64_t* size) noexcept {
  vector_t<uint8_t> bytes;
  if (result_t r = Payload(rope, &bytes); ZYN_FAILED(r)) return r;
  *size = 8 + bytes.size();
  return 0;
}

result_t WritePacket(const rope_v1::Rope& rope, std::span<const std::span<uint8_t>> areas) noexcept {
  vector_t<uint8_t> bytes;
  if (result_t r = Payload(rope, &bytes); ZYN_FAILED(r)) return r;
  uint8_t head[8];
  const uint32_t magic = kTestPacketMagic;
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  std::memcpy(head, &magic, 4);
  std::memcpy(head + 4, &length, 4);
  size_t done = 0;
  const size_t total = 8 + bytes.size();
  // The packet runs on from one area into the next, so a boundary may fall inside the header:
  // areas of 5 and 10 bytes take a 12-byte packet as 5 and 7.
  for (std::span<uint8_t> area : areas) {
    for (size_t i = 0; i < area.size() && done < total; ++i, ++done) {
      area[i] = done < 8 ? head[done] : bytes.data()[done - 8];
    }
  }
  // Areas that are too small have been filled by the time this fails.
  return done == total ? 0 : eInvalidSize;
}

result_t ParsePacket(std::span<const std::span<const uint8_t>> areas, bool, rope_v1::Rope& into, ITracer*) noexcept {
  std::vector<uint8_t> all;
  try {
    for (auto a : areas) all.insert(all.end(), a.begin(), a.end());
  } catch (...) {
    return eOutOfMemory;
  }
  if (all.size() < 8) return eInvalidSize;
  uint32_t magic, length;
  std::memcpy(&magic, all.data(), 4);
  std::memcpy(&length, all.data() + 4, 4);
  if (magic != kTestPacketMagic) return eInvalidSignature;
  // The subtraction cannot wrap, as at least 8 bytes are present. Bytes past the length are
  // ignored: 20 bytes in all with length 5 leave 7 unread.
  if (length > all.size() - 8) return eInvalidSize;
  return into.AddNodeWithData(make_range(static_cast<const uint8_t*>(all.data() + 8), static_cast<size_t>(length)),
                              remoting::stream_ids::RequestData);
}

void MakeReplyHeader(const AlpcReplyValues& values, result_t result, uint8_t* out) noexcept {
  // Bytes 16 to 23 are not written below and stay zero.
  std::memset(out, 0, 28);
  const uint16_t version = 0x0100, type = 2;
  std::memcpy(out, &version, 2);
  std::memcpy(out + 2, &type, 2);
  std::memcpy(out + 4, &values.replySessionId, 8);
  std::memcpy(out + 12, &values.callId, 4);
  std::memcpy(out + 24, &result, 4);
}

const AlpcPayloadCodec kCodec{&PacketSize, &WritePacket, &ParsePacket, 28, &MakeReplyHeader};

}  // namespace

void InstallTestCodec() noexcept { SetAlpcPayloadCodec(&kCodec); }

}  // namespace zyn::transport::alpc::testing
