/*
 * Checks the handle block against bytes written out by hand, in both directions. One test builds
 * blocks, compares them word for word and parses the longest one back; the other feeds a table of
 * short, malformed and well-formed blocks to the parser and checks the result code with the number
 * of handles left behind.
 */
#include "zyn/transport/rpc/handle_block.h"

#include <gtest/gtest.h>

#include <vector>

namespace zyn::transport::rpc {
namespace {

// Lays the words out little-endian without using the builder, so a byte order mistake there cannot
// cancel itself out in the comparison.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

TEST(HandleBlock, GoldenBlocks) {
  EXPECT_TRUE(BuildHandleBlock({}, {}).empty());
  // Two handles, the second already in the peer.
  EXPECT_EQ(BuildHandleBlock({0x10, 0x20}, {false, true}), Bytes({2, 0x2, 0x10, 0x20}));
  // 33 handles: 4 + 2 x 4 + 33 x 4 = 144 bytes; bits 0 and 32 set.
  std::vector<uint32_t> values(33);
  std::vector<bool> inPeer(33, false);
  for (uint32_t i = 0; i < 33; ++i) values[i] = 0x100 + i;
  inPeer[0] = inPeer[32] = true;
  const std::vector<uint8_t> block = BuildHandleBlock(values, inPeer);
  ASSERT_EQ(block.size(), 144u);
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 12), Bytes({33, 0x1, 0x1}));
  HandleBlock parsed;
  ASSERT_EQ(ParseHandleBlock(make_range(block.data(), block.size()), &parsed), sOk);
  EXPECT_EQ(parsed.values, values);
  EXPECT_EQ(parsed.inReceiver, inPeer);
}

// The wrapping count has 0x03E0F83F mask words, so count plus masks is 0x80000002; times 4 plus 4,
// that is 12 in 32 bits.
TEST(HandleBlock, ParseTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    result_t result;
    size_t count;
  } cases[] = {
      {"empty", {}, eBufferTooSmall, 0},
      {"three bytes", {1, 0, 0}, eBufferTooSmall, 0},
      {"count 0", Bytes({0}), sOk, 0},
      {"count 0 with trailing bytes", Bytes({0, 7}), eInvalidSize, 0},
      {"one handle", Bytes({1, 0, 0x44}), sOk, 1},
      {"one handle, mask word missing", Bytes({1, 0x44}), eInvalidSize, 0},
      {"one handle, extra word", Bytes({1, 0, 0x44, 0}), eInvalidSize, 0},
      // A hostile count whose 32-bit size computation wraps to the block's size.
      {"count whose 32-bit size wraps to 12", Bytes({0x7C1F07C3u, 0, 0}), eInvalidSize, 0},
      {"count 0xFFFFFFFF", Bytes({0xFFFFFFFFu}), eInvalidSize, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleBlock parsed;
    // A leftover value shows that failed parses clear the output too.
    parsed.values = {9};
    EXPECT_EQ(ParseHandleBlock(make_range(c.bytes.data(), c.bytes.size()), &parsed), c.result);
    EXPECT_EQ(parsed.values.size(), c.count);
  }
}

}  // namespace
}  // namespace zyn::transport::rpc
