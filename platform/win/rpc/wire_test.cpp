/*
 * Pins the frame layout byte by byte and checks that the decoders and FrameReader refuse what
 * breaks it. Encoded headers and bodies are compared with literal bytes or read back through the
 * matching decoder, and damaged or shortened copies must give RPC_S_PROTOCOL_ERROR. The last test
 * joins two frames into a stream, feeds it one byte at a time and expects each frame once, then
 * gives fresh readers a single bad frame each.
 */
#include "platform/win/rpc/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace win::rpc_wire {
namespace {

// The length field follows body, but type, call id and body are not checked, so this also builds
// frames a server must refuse.
std::vector<uint8_t> Frame(FrameType type, uint32_t call_id, std::vector<uint8_t> body) {
  const auto h = EncodeHeader({type, call_id, static_cast<uint32_t>(body.size())});
  std::vector<uint8_t> out;
  out.reserve(h.size() + body.size());
  for (uint8_t b : h) out.push_back(b);
  for (uint8_t b : body) out.push_back(b);
  return out;
}

TEST(RpcWire, HeaderBytes) {
  const auto h = EncodeHeader({FrameType::kRequest, 0x01020304, 0x20});
  // Each field has its low byte first: the magic 0x4350525A opens with 5A, and the call id
  // 0x01020304 reads 4, 3, 2, 1.
  const std::vector<uint8_t> expected = {0x5A, 0x52, 0x50, 0x43, 3, 0, 0, 0, 4, 3, 2, 1, 0x20, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), expected);
  FrameHeader back;
  ASSERT_EQ(DecodeHeader(h, &back), RPC_S_OK);
  EXPECT_EQ(back.type, FrameType::kRequest);
  EXPECT_EQ(back.call_id, 0x01020304u);
  EXPECT_EQ(back.length, 0x20u);
}

TEST(RpcWire, BadHeadersRefused) {
  const auto good = EncodeHeader({FrameType::kBind, 0, 28});
  // One byte of a valid header is changed per case. Types 0 and 6 lie just outside 1 to 5. Byte 15
  // is the top byte of the length, so 0x10 there turns 28 into 0x1000001C, above kMaxBody.
  struct Case {
    size_t at;
    uint8_t value;
  } cases[] = {{0, 0x00}, {4, 0}, {4, 6}, {5, 1}, {6, 1}, {15, 0x10}};
  for (const Case& c : cases) {
    auto bad = good;
    bad[c.at] = c.value;
    FrameHeader h;
    EXPECT_EQ(DecodeHeader(bad, &h), RPC_S_PROTOCOL_ERROR) << c.at;
  }
  FrameHeader h;
  EXPECT_EQ(DecodeHeader(std::span<const uint8_t>(good.data(), 15), &h), RPC_S_PROTOCOL_ERROR);
}

TEST(RpcWire, BodiesRoundTrip) {
  BindBody bind{{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}}, 1, 0, 2};
  const auto bind_bytes = EncodeBind(bind);
  EXPECT_EQ(bind_bytes[0], 0x44);
  EXPECT_EQ(bind_bytes[4], 0x66);
  EXPECT_EQ(bind_bytes[8], 1);
  BindBody back;
  ASSERT_EQ(DecodeBind(bind_bytes, &back), RPC_S_OK);
  EXPECT_EQ(back.association, bind.association);
  EXPECT_EQ(back.impersonation, 2u);
  EXPECT_EQ(DecodeBind(std::span<const uint8_t>(bind_bytes.data(), 27), &back), RPC_S_PROTOCOL_ERROR);

  RequestBody request;
  request.interface_uuid = bind.association;
  request.major = 2;
  request.minor = 0;
  request.procnum = 7;
  std::vector<uint8_t> body;
  const auto prefix = EncodeRequestPrefix(request);
  body.assign(prefix.begin(), prefix.end());
  body.push_back(0xEE);
  RequestBody read;
  ASSERT_EQ(DecodeRequest(body, &read), RPC_S_OK);
  EXPECT_EQ(read.procnum, 7u);
  EXPECT_EQ(read.major, 2);
  ASSERT_EQ(read.data.size(), 1u);
  EXPECT_EQ(read.data[0], 0xEE);
  EXPECT_EQ(DecodeRequest(std::span<const uint8_t>(body.data(), 23), &read), RPC_S_PROTOCOL_ERROR);

  RPC_STATUS status = 0;
  uint32_t component = 0;
  ASSERT_EQ(DecodeFault(EncodeFault(1745, 3), &status, &component), RPC_S_OK);
  EXPECT_EQ(status, 1745u);
  EXPECT_EQ(component, 3u);
}

TEST(RpcWire, ReaderChecksOrderAndCutsFrames) {
  const auto bind = EncodeBind({});
  std::vector<uint8_t> stream = Frame(FrameType::kBind, 0, {bind.begin(), bind.end()});
  const auto prefix = EncodeRequestPrefix({});
  std::vector<uint8_t> request(prefix.begin(), prefix.end());
  // The body is 24 + 1 bytes, so the stream is 44 + 41 = 85 bytes: the bind comes out at byte 44,
  // the request at byte 85.
  request.push_back(9);
  const std::vector<uint8_t> second = Frame(FrameType::kRequest, 5, request);
  stream.insert(stream.end(), second.begin(), second.end());
  FrameReader reader;
  FrameHeader h;
  std::vector<uint8_t> body;
  // Byte by byte: a frame comes out once it is whole.
  int frames = 0;
  for (uint8_t b : stream) {
    reader.Feed(std::span<const uint8_t>(&b, 1));
    RPC_STATUS s;
    while ((s = reader.Next(&h, &body)) == RPC_S_OK) ++frames;
    ASSERT_EQ(s, FrameReader::kNeedMore);
  }
  EXPECT_EQ(frames, 2);
  // h and body still hold the last frame, as Next leaves both alone when it returns kNeedMore.
  EXPECT_EQ(h.call_id, 5u);
  EXPECT_EQ(body, request);

  // Each header is well formed, so the refusal comes from the order or body check. The 27-byte
  // bind is complete by its own length and so is refused, not waited for.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"request before bind", Frame(FrameType::kRequest, 1, request)},
      {"bind of 27 bytes", Frame(FrameType::kBind, 0, std::vector<uint8_t>(27))},
      {"bind with a call id", Frame(FrameType::kBind, 1, {bind.begin(), bind.end()})},
      {"response from a client", Frame(FrameType::kResponse, 0, {})},
  };
  for (const Case& c : cases) {
    FrameReader r;
    r.Feed(c.bytes);
    EXPECT_EQ(r.Next(&h, &body), RPC_S_PROTOCOL_ERROR) << c.what;
    EXPECT_EQ(r.Next(&h, &body), RPC_S_PROTOCOL_ERROR) << c.what;  // the connection stays failed
  }
}

}  // namespace
}  // namespace win::rpc_wire
