// zyn/remoting/core/wire_test.cpp
#include "zyn/remoting/core/wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "zyn/remoting/core/interfaces.h"

namespace {

using namespace zyn::remoting;
using Bytes = std::vector<uint8_t>;

// Pins the wire forms to literal bytes, so that an encoder and decoder changed in the same wrong
// way still fail. Headers go through two helpers: one encodes into a buffer of the largest header
// size and trims it to the returned length, the other wraps bytes as a one-stream rope and runs
// both decoding steps. The later tests do the same for the reply prefix and for handle arrays.
Bytes Encode(const wire::RequestHeader& header) {
  uint8_t out[wire::kMaxRequestHeaderSize] = {};
  const size_t n = wire::EncodeRequestHeader(header, out);
  return Bytes(out, out + n);
}

// The rope node points into the caller's bytes, which must outlive the call; a temporary argument
// does. The reader check is an EXPECT because a fatal ASSERT needs a function returning void.
zyn::result_t Decode(const Bytes& bytes, wire::RequestHeader* out) {
  const auto node = zyn::rope_v1::MakeRangeRope(bytes.data(), bytes.size()).Stream(stream_ids::RequestData);
  zyn::rope_v1::RopeReader reader;
  EXPECT_EQ(reader.Assign(node, stream_ids::RequestData), zyn::sOk);
  if (const zyn::result_t r = wire::DecodeRequestType(reader, out); ZYN_FAILED(r)) return r;
  return wire::DecodeRequestBody(reader, out);
}

// The three headers, little-endian, unaligned.
TEST(OrpcWire, RequestHeadersBytes) {
  struct Row {
    const char* name;
    wire::RequestHeader header;
    Bytes bytes;
  };
  // The call row gives each byte of its fields a different value, 0x01 to 0x0E, so a swapped byte
  // order or a shifted offset shows up. The handle starts at byte 4, the method id at 12 and the
  // argument size at 14, unaligned.
  const Row rows[] = {
      {"call",
       wire::CallHeader(0x0807060504030201ull, 0x0A09, 0x0E0D0C0B),
       {0x01, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}},
      {"release", wire::ReleaseHeader(7, 3), {0x02, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}},
      {"object state", wire::ObjectStateHeader(0x1122, 0), {0x03, 0, 0, 0, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Encode(row.header), row.bytes);
    EXPECT_EQ(wire::RequestHeaderSize(row.header.type), row.bytes.size());
    wire::RequestHeader back;
    ASSERT_EQ(Decode(row.bytes, &back), zyn::sOk);
    EXPECT_EQ(back.type, row.header.type);
    EXPECT_EQ(back.handle, row.header.handle);
    EXPECT_EQ(back.methodId, row.header.methodId);
    EXPECT_EQ(back.count, row.header.count);
    // Every shorter form is refused.
    for (size_t n = 0; n < row.bytes.size(); ++n) {
      SCOPED_TRACE(n);
      // Lengths 0 to 3 fail on the type word, longer ones in the body; a call cut to 13 bytes
      // stops halfway through its method id.
      EXPECT_EQ(Decode(Bytes(row.bytes.begin(), row.bytes.begin() + n), &back), eMalformedRequest);
    }
  }
  wire::RequestHeader unknown;
  // Both inputs are as long as a release header, so the type alone causes the refusal, and the
  // code differs from that of a short header.
  EXPECT_EQ(Decode({0x04, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, &unknown), eCallFailed);
  EXPECT_EQ(Decode({0x00, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, &unknown), eCallFailed);
}

TEST(OrpcWire, ReplyPrefix) {
  uint8_t bytes[wire::kReplyPrefixSize];
  wire::EncodeReplyPrefix({eBadCallData, 0x0102030405060708ull}, bytes);
  // The result comes first, low byte first: 0x80020226 is stored as 26 02 02 80.
  EXPECT_EQ(Bytes(bytes, bytes + sizeof bytes), (Bytes{0x26, 0x02, 0x02, 0x80, 8, 7, 6, 5, 4, 3, 2, 1}));
  const wire::ReplyPrefix back = wire::DecodeReplyPrefix(bytes);
  EXPECT_EQ(back.result, eBadCallData);
  EXPECT_EQ(back.handle, 0x0102030405060708ull);
  // One byte short and exactly enough, the two sides of the limit.
  for (size_t n : {size_t{11}, size_t{12}}) {
    SCOPED_TRACE(n);
    const auto node = zyn::rope_v1::MakeRangeRope(bytes, n).Stream(stream_ids::RequestData);
    zyn::rope_v1::RopeReader reader;
    ASSERT_EQ(reader.Assign(node, stream_ids::RequestData), zyn::sOk);
    wire::ReplyPrefix read;
    EXPECT_EQ(wire::ReadReplyPrefix(reader, &read), n == 12 ? zyn::sOk : eMalformedRequest);
  }
}

TEST(OrpcWire, HandleArrays) {
  const uint32_t handles[] = {0x04030201u, 9};
  zyn::vector_t<uint8_t> bytes;
  ASSERT_EQ(wire::HandleArrayBytes(zyn::range_t<const uint32_t>(handles, handles + 2), &bytes), zyn::sOk);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{1, 2, 3, 4, 9, 0, 0, 0}));
  const uint8_t data[] = {0xAA};
  // Stream 1 comes first with one byte, 0xAA, which must not turn up among the handles read from
  // stream 2.
  const zyn::rope_v1::RopeNode parts[] = {zyn::rope_v1::MakeRangeRope(data, 1).Stream(stream_ids::RequestData),
                                          wire::HandleArrayNode(handles, 2)};
  const zyn::rope_v1::RopeNode request = zyn::rope_v1::MakeSequenceNode(parts, 2);
  zyn::vector_t<uint32_t> back;
  // A leftover element shows whether reading replaces the contents or appends to them.
  back.push_back(77);  // replaced
  ASSERT_EQ(wire::ReadHandleArray(request, &back), zyn::sOk);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], handles[0]);
  EXPECT_EQ(back[1], handles[1]);
  ASSERT_EQ(wire::ReadHandleArray(parts[0], &back), zyn::sOk);
  EXPECT_TRUE(back.empty()) << "no stream 2: no handles";
}

}  // namespace
