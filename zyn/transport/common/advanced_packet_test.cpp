// Tests of the advanced RPC packet.
#include "zyn/transport/common/advanced_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "testing/tracers.h"

namespace zyn::transport {
namespace {

using remoting::stream_ids::Handles;
using remoting::stream_ids::RequestData;
using remoting::stream_ids::TransportCallHeader;

// Checks the packet format from both sides: exact bytes and sizes when packing, error codes and
// trace text when parsing, and random ropes sent through both. Pack measures and writes a rope
// into one buffer, and Streams reduces a rope to its bytes per stream. Round trips compare the
// Streams results because node boundaries and trim markers do not survive packing. The last test
// drives the range reader and writer directly.
std::vector<uint8_t> Pack(const rope_v1::Rope& rope, result_t* result = nullptr) {
  AdvancedProtocolProcessorOut out(rope.View());
  std::vector<uint8_t> packet(out.GetPacketSize());
  const range_t<uint8_t> where[] = {make_range(packet.data(), packet.size())};
  const result_t r = out.ConstructPacket(make_range(where, 1));
  if (result != nullptr) *result = r;
  EXPECT_EQ(r, sOk);
  return packet;
}

// The bytes of every stream, in node order (skip nodes applied).
std::map<uint32_t, std::vector<uint8_t>> Streams(const rope_v1::RopeNode& rope) {
  // Applies trim markers on its own, without the processor's code, so that an error in the
  // packer's trimming cannot hide in the comparison.
  struct Collect final : rope_v1::RopeVisitor {
    std::map<uint32_t, std::vector<uint8_t>> data;
    std::map<uint32_t, uint64_t> skip;
    void OnRange(const uint8_t* b, const uint8_t* e, uint32_t id) noexcept override {
      const uint64_t n = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(b));
      if ((id & remoting::stream_ids::SkipFlag) != 0) {
        skip[id & ~remoting::stream_ids::SkipFlag] += n;
        return;
      }
      const uint64_t s = std::min(skip[id], n);
      skip[id] -= s;
      // The map entry is made only when bytes are left, so a stream trimmed away whole is absent,
      // just as it is absent from a packet.
      if (n > s) data[id].insert(data[id].end(), b + s, e);
    }
  } c;
  rope.Visit(c);
  return c.data;
}

void Add(rope_v1::Rope& rope, std::vector<uint8_t> bytes, uint32_t stream) {
  // ASSERT_EQ returns from this helper only. The calling test goes on, although it is marked as
  // failed.
  ASSERT_EQ(rope.AddNodeWithData(make_range(static_cast<const uint8_t*>(bytes.data()), bytes.size()), stream), sOk);
}

// Pins the layout byte for byte. The size is 8 for the header, 8 + 5 for the first block and 8 +
// 28 for the second, 57 in all.
TEST(AdvancedPacket, GoldenBytes) {
  rope_v1::Rope rope;
  Add(rope, {1, 2, 3, 4, 5}, RequestData);
  std::vector<uint8_t> header(28);
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(0xA0 + i);
  Add(rope, header, TransportCallHeader);
  AdvancedProtocolProcessorOut out(rope.View());
  EXPECT_EQ(out.GetPacketSize(), 57u);
  EXPECT_FALSE(out.IsInterleaved());
  const std::vector<uint8_t> packet = Pack(rope);
  // The total, 49, leaves out the packet header. The second tag, 0xE9 0x03, is 1001 in
  // little-endian order, so that stream falls under the one-block-per-node rule.
  std::vector<uint8_t> expected = {0xEC, 0xED, 0x70, 0x07, 49, 0, 0,    0,    1, 0, 0,  0, 5, 0, 0,
                                   0,    1,    2,    3,    4,  5, 0xE9, 0x03, 0, 0, 28, 0, 0, 0};
  expected.insert(expected.end(), header.begin(), header.end());
  EXPECT_EQ(packet, expected);
}

// Each case gives the nodes, the measured size and the blocks expected in order. In the
// interleaved case the size is still well defined: 8 + (8 + 5) + (8 + 4) = 33, with both
// RequestData nodes counted in one block.
TEST(AdvancedPacket, BlockingRule) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> nodes;  // stream, size
    uint64_t size;
    bool interleaved;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;  // tag, size
  } cases[] = {
      {"two RequestData in a row", {{RequestData, 3}, {RequestData, 4}}, 8 + 8 + 7, false, {{RequestData, 7}}},
      {"two headers",
       {{TransportCallHeader, 28}, {TransportCallHeader, 28}},
       8 + 2 * 36,
       false,
       {{TransportCallHeader, 28}, {TransportCallHeader, 28}}},
      {"RequestData, Handles, RequestData",
       {{RequestData, 2}, {Handles, 4}, {RequestData, 3}},
       8 + 13 + 12,
       true,
       {{RequestData, 5}, {Handles, 4}}},
      {"header between two data nodes of stream 1000+",
       {{TransportCallHeader, 1}, {RequestData, 1}, {TransportCallHeader, 1}},
       8 + 27,
       false,
       {{TransportCallHeader, 1}, {RequestData, 1}, {TransportCallHeader, 1}}},
      {"empty rope", {}, 8, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rope_v1::Rope rope;
    for (auto [stream, size] : c.nodes) Add(rope, std::vector<uint8_t>(size, static_cast<uint8_t>(stream)), stream);
    AdvancedProtocolProcessorOut out(rope.View());
    EXPECT_EQ(out.GetPacketSize(), c.size);
    EXPECT_EQ(out.IsInterleaved(), c.interleaved);
    // An interleaved rope is measured but not packed, since its later data would not lie inside
    // its own stream's block.
    if (c.interleaved) continue;
    const std::vector<uint8_t> packet = Pack(rope);
    size_t at = 8;
    // Steps from one block header to the next by the expected sizes, starting just past the packet
    // header.
    for (auto [tag, size] : c.blocks) {
      // This must stop the test, because the memcpy below would otherwise read past the end of the
      // packet.
      ASSERT_LE(at + 8, packet.size());
      uint32_t h[2];
      std::memcpy(h, packet.data() + at, 8);
      EXPECT_EQ(h[0], tag);
      EXPECT_EQ(h[1], size);
      at += 8 + size;
    }
    // Landing exactly on the end shows that no extra block follows the expected ones.
    EXPECT_EQ(at, packet.size());
  }
}

TEST(AdvancedPacket, SkipNodesTrimTheFollowingData) {
  rope_v1::Rope rope;
  ASSERT_EQ(rope.AddNodesBack(1), sOk);
  // The marker takes 3 bytes: both of the first node and the leading 9 of the second. What remains
  // is 1, 2 and 3 in one block of size 3, so the total is 8 + 3 = 11.
  rope[0] = rope_v1::MakeSkipNode(RequestData, 3);
  Add(rope, {9, 9}, RequestData);  // dropped whole: no block of its own
  Add(rope, {9, 1, 2}, RequestData);
  Add(rope, {3}, RequestData);
  const std::vector<uint8_t> packet = Pack(rope);
  const std::vector<uint8_t> expected = {0xEC, 0xED, 0x70, 0x07, 11, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(packet, expected);
}

TEST(AdvancedPacket, TooSmallOutput) {
  rope_v1::Rope rope;
  Add(rope, {1, 2, 3, 4, 5}, RequestData);
  AdvancedProtocolProcessorOut out(rope.View());
  // One byte short lets both headers through and fails on the data, whereas the 7-byte output
  // below cannot even hold the packet header.
  std::vector<uint8_t> packet(out.GetPacketSize() - 1);
  const range_t<uint8_t> where[] = {make_range(packet.data(), packet.size())};
  EXPECT_EQ(out.ConstructPacket(make_range(where, 1)), eBufferTooSmall);
  const range_t<uint8_t> tiny[] = {make_range(packet.data(), 7)};
  EXPECT_EQ(out.ConstructPacket(make_range(tiny, 1)), eBufferTooSmall);
}

TEST(AdvancedPacket, MoreThanTenStreamsGrowTheTable) {
  rope_v1::Rope rope;
  // Fourteen ids exceed the ten entries reserved at first, so the table has to reallocate during
  // measuring. Stream id carries id bytes, which gives 14 * 15 / 2 = 105 bytes of data.
  for (uint32_t id = 1; id <= 14; ++id) Add(rope, std::vector<uint8_t>(id, static_cast<uint8_t>(id)), id);
  // Stream 14 was also the last one added, so the extra node continues its block without
  // interleaving. The size grows by 1 byte and not by another header.
  Add(rope, {0xFF}, 14);  // joins stream 14's block
  AdvancedProtocolProcessorOut out(rope.View());
  EXPECT_FALSE(out.IsInterleaved());
  EXPECT_EQ(out.GetPacketSize(), 8u + 14 * 8 + (14 * 15 / 2) + 1);
  const std::vector<uint8_t> packet = Pack(rope);
  rope_v1::Rope back;
  const range_t<const uint8_t> in[] = {make_range(packet.data(), packet.size())};
  ASSERT_EQ(AdvancedProtocolProcessorIn(back, nullptr).ParsePacket(make_range(in, 1), true), sOk);
  // Comparing per stream ignores that stream 14 went in as two nodes and comes back as one.
  EXPECT_EQ(Streams(back.View()), Streams(rope.View()));
}

TEST(AdvancedPacket, ParseErrors) {
  // Builds input from 32-bit words in the platform's byte order, followed by loose bytes for data
  // or for headers that do not start on a word boundary.
  auto packet = [](std::vector<uint32_t> words, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  const uint32_t sig = rpc_advanced::RpcProtocolSignature;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    result_t expected;
    const char* trace;
    size_t nodes;
  } cases[] = {
      {"7 bytes", {0xEC, 0xED, 0x70, 0x07, 0, 0, 0}, eInvalidSize, ", packet too small to hold the header: 7", 0},
      {"wrong signature", packet({0x0770EDED, 0}), eInvalidSignature, ", wrong packet signature: ", 0},
      {"totalSize past the input", packet({sig, 9, 1, 0}), eInvalidSize, ", wrong packet size: 9 > 8", 0},
      {"empty body", packet({sig, 0}), sOk, nullptr, 0},
      {"bytes after totalSize ignored", packet({sig, 0}, {1, 2, 3}), sOk, nullptr, 0},
      {"trimmed block header", packet({sig, 4, 1}), eInvalidSize, ", inconsistent packet - block header trimmed: 4", 0},
      {"blockSize one past the rest", packet({sig, 11, 1, 4}, {1, 2, 3}), eInvalidSize,
       ", wrong block in packet - invalid block size = 4, remaining packet size = 3", 0},
      {"empty block", packet({sig, 8, 5, 0}), sOk, nullptr, 0},
      {"trim marker tag", packet({sig, 9, 0x80000001u, 1}, {3}), eInvalidType, " - trim marker tag 80000001", 0},
      {"two blocks", packet({sig, 18, 1, 1}, {7, 2, 0, 0, 0, 1, 0, 0, 0, 8}), sOk, nullptr, 2},
  };
  for (const Case& c : cases) {
    // Both modes must give the same result and trace, as the block checks run on the body alone in
    // either case.
    for (bool copy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (copy ? " (copy)" : ""));
      testing::CapturingTracer tracer;
      rope_v1::Rope rope;
      const range_t<const uint8_t> in[] = {make_range(c.bytes.data(), c.bytes.size())};
      EXPECT_EQ(AdvancedProtocolProcessorIn(rope, &tracer).ParsePacket(make_range(in, 1), copy), c.expected);
      if (c.trace != nullptr) {
        EXPECT_TRUE(tracer.Contains(c.trace)) << (tracer.lines().empty() ? "" : tracer.lines()[0]);
      }
      if (c.expected == sOk) {
        size_t dataNodes = 0;
        // Counts streams that have data, not nodes. The two-block case uses tags 1 and 2, so it
        // still counts 2.
        for (const auto& [id, bytes] : Streams(rope.View())) dataNodes += bytes.empty() ? 0 : 1;
        EXPECT_EQ(dataNodes, c.nodes);
      }
    }
  }
}

// Random ropes (streams, sizes, skip nodes, no interleaving of streams
// below 1000), packed across randomly cut output ranges and parsed back
// from randomly cut input ranges, with and without copying.
TEST(AdvancedPacket, RoundTripOverRandomRopes) {
  // The constant seed gives the same sequence on each run, so a round number named in a failure
  // can be reproduced.
  std::mt19937 random(20261227);
  const uint32_t ids[] = {
      RequestData, Handles, 3, 7, TransportCallHeader, remoting::stream_ids::TransportServiceMessage, 1500};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    rope_v1::Rope rope;
    std::vector<uint32_t> closed;  // streams below 1000 that another stream followed
    uint32_t last = 0;
    const int nodes = static_cast<int>(random() % 12);
    for (int i = 0; i < nodes; ++i) {
      uint32_t id = ids[random() % std::size(ids)];
      // Returning to a stream below 1000 after another stream's data would interleave it, so such
      // a node is dropped. Streams of 1000 and above may recur freely.
      if (id < 1000 && id != last && std::find(closed.begin(), closed.end(), id) != closed.end()) continue;
      if (random() % 5 == 0) {
        const size_t k = rope.GetSize();
        ASSERT_EQ(rope.AddNodesBack(1), sOk);
        // The marker trims 0 to 3 bytes. It may consume a following short node whole, or come
        // after the last data of its stream and trim nothing.
        rope[k] = rope_v1::MakeSkipNode(id, random() % 4);
        continue;
      }
      std::vector<uint8_t> bytes(1 + random() % 40);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      Add(rope, bytes, id);
      // Only data nodes close a stream; the marker branch above leaves before this point. The
      // stream is closed even when the new node ends up trimmed whole, which is stricter than the
      // packer requires.
      if (last != 0 && last != id && last < 1000) closed.push_back(last);
      last = id;
    }
    AdvancedProtocolProcessorOut out(rope.View());
    ASSERT_FALSE(out.IsInterleaved());
    std::vector<uint8_t> packet(out.GetPacketSize());
    std::vector<range_t<uint8_t>> where;
    for (size_t at = 0; at < packet.size();) {
      // Pieces of 1 to 16 bytes cut through the 8-byte headers as well as the data, so both must
      // be handled across range boundaries.
      const size_t n = std::min(packet.size() - at, static_cast<size_t>(1 + random() % 16));
      where.push_back(make_range(packet.data() + at, n));
      at += n;
    }
    ASSERT_EQ(out.ConstructPacket(make_range(static_cast<const range_t<uint8_t>*>(where.data()), where.size())), sOk);
    std::vector<range_t<const uint8_t>> in;
    for (size_t at = 0; at < packet.size();) {
      const size_t n = std::min(packet.size() - at, static_cast<size_t>(1 + random() % 16));
      in.push_back(make_range(static_cast<const uint8_t*>(packet.data()) + at, n));
      at += n;
    }
    // Without copying, the parsed nodes point into packet, which lives until the end of the round
    // and so outlasts back.
    for (bool copy : {false, true}) {
      rope_v1::Rope back;
      ASSERT_EQ(AdvancedProtocolProcessorIn(back, nullptr)
                    .ParsePacket(make_range(static_cast<const range_t<const uint8_t>*>(in.data()), in.size()), copy),
                sOk);
      EXPECT_EQ(Streams(back.View()), Streams(rope.View()));
      // Parsed from one range, every block is one node again, so packing the
      // parsed rope gives the same packet; cut input splits blocks of streams
      // of 1000 and above into several nodes.
      if (copy) {
        EXPECT_EQ(Pack(back), packet);
      }
    }
  }
}

TEST(MultiRange, ShortReadsAndWritesCopyNothing) {
  uint8_t a[3] = {1, 2, 3}, b[2] = {4, 5};
  const range_t<const uint8_t> in[] = {make_range(static_cast<const uint8_t*>(a), 3),
                                       make_range(static_cast<const uint8_t*>(b), 2)};
  MultiRangeReader reader(make_range(in, 2));
  uint8_t got[6] = {};
  // Six bytes are asked for and five exist. The unchanged Size() below shows that the failed read
  // did not move the position.
  EXPECT_EQ(reader.ReadBytes(got, 6), eBufferTooSmall);
  EXPECT_EQ(reader.Size(), 5u);
  // This read crosses a boundary: three bytes come from a and the fourth, 4, is the first of b.
  ASSERT_EQ(reader.ReadBytes(got, 4), sOk);
  EXPECT_EQ(got[3], 4);
  uint8_t c[2], d[2];
  const range_t<uint8_t> out[] = {make_range(c, 2), make_range(d, 2)};
  MultiRangeWriter writer(make_range(out, 2));
  EXPECT_EQ(writer.WriteBytes(got, 5), eBufferTooSmall);
  EXPECT_EQ(writer.Size(), 4u);
  // Two bytes fill c and the third goes to d[0]. The refused write of 5 before it left all 4 bytes
  // of room available.
  ASSERT_EQ(writer.WriteBytes(got, 3), sOk);
  EXPECT_EQ(d[0], 3);
}

}  // namespace
}  // namespace zyn::transport
