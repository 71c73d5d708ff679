// zyn/remoting/rope/rope_test.cpp
#include "zyn/remoting/rope/rope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/allocators.h"

namespace {

using zyn::rope_v1::MakeRangeRope;
using zyn::rope_v1::MakeSequenceNode;
using zyn::rope_v1::MakeSkipNode;
using zyn::rope_v1::Rope;
using zyn::rope_v1::RopeNode;
using zyn::rope_v1::RopeReader;
namespace ids = zyn::remoting::stream_ids;

// Checks how ropes are built and read: nodes tagged with a stream number are joined by a sequence
// node or a Rope, and a RopeReader then collects the bytes of one stream in node order. Range
// builds a node, StreamText assigns a fresh reader, and ReadAll drains whatever that reader has
// left. The tests cover skips, copied and held bytes, growth when allocation fails, seeking,
// trailers cut off the end of a stream, and lent nodes that no stream carries. Bytes behind a
// range node have to outlive the reading, so the tests use literals, fixture members or locals of
// the same scope.
const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// The length stops at the first zero byte, so text cannot carry embedded zeros. Callers pass
// string literals, whose storage lasts for the whole run, so the returned node stays readable.
RopeNode Range(const char* text, uint32_t stream) {
  return MakeRangeRope(Bytes(text), std::char_traits<char>::length(text)).Stream(stream);
}

std::string ReadAll(RopeReader& reader) {
  // Sized from what is left and not from the total, so a reader that was moved first yields only
  // the tail: after Seek(7) on ten bytes this is 3.
  std::string text(reader.Remaining(), '\0');
  uint32_t done = 0;
  EXPECT_EQ(reader.Read(text.data(), static_cast<uint32_t>(text.size()), &done), zyn::sOk);
  // Cutting the text to the reported count makes a short read fail the caller's comparison instead
  // of hiding behind zero padding.
  text.resize(done);
  return text;
}

std::string StreamText(const RopeNode& root, uint32_t stream) {
  RopeReader reader;
  // A non-fatal check, because the fatal ASSERT macros can only be used in functions returning
  // void.
  EXPECT_EQ(reader.Assign(root, stream), zyn::sOk);
  return ReadAll(reader);
}

TEST(Rope, EmptyRopeReadsEveryStreamAsEmpty) {
  Rope rope;
  EXPECT_EQ(rope.GetSize(), 0u);
  RopeReader reader;
  EXPECT_EQ(reader.Assign(rope.View(), ids::RequestData), zyn::sOk);
  EXPECT_EQ(reader.Total(), 0u);
  // A start value other than the expected one proves that Read stores the count even when there is
  // nothing to deliver.
  uint32_t done = 7;
  uint8_t byte = 0;
  EXPECT_EQ(reader.Read(&byte, 1, &done), zyn::sOk);
  EXPECT_EQ(done, 0u);
}

TEST(Rope, StreamBytesTable) {
  struct Row {
    const char* name;
    std::vector<RopeNode> nodes;
    uint32_t stream;
    std::string bytes;
  };
  // A skip counts bytes of its own stream only and acts on ranges that come after it. With a skip
  // of 5 before "abc" and "defg", the first range uses up 3, the remaining 2 drop "de", and "fg"
  // is left.
  const Row rows[] = {
      {"several ranges", {Range("ab", 1), Range("cde", 1), Range("f", 1)}, 1, "abcdef"},
      {"empty ranges between", {Range("ab", 1), Range("", 1), Range("", 2), Range("cd", 1)}, 1, "abcd"},
      {"interleaved streams (1)", {Range("a1", 1), Range("B", 2), Range("b1", 1), Range("C", 1001)}, 1, "a1b1"},
      {"interleaved streams (2)", {Range("a1", 1), Range("B", 2), Range("b1", 1), Range("CD", 2)}, 2, "BCD"},
      {"skip before, as long as the header",
       {MakeSkipNode(1, 18), Range("HEADER-HEADER-1234", 1), Range("args", 1)},
       1,
       "args"},
      {"skip longer than the next range carries over",
       {MakeSkipNode(1, 5), Range("abc", 1), Range("defg", 1)},
       1,
       "fg"},
      {"skip inside one range", {MakeSkipNode(1, 2), Range("abcdef", 1)}, 1, "cdef"},
      {"skip after all bytes has no effect", {Range("abc", 1), MakeSkipNode(1, 3)}, 1, "abc"},
      {"skip of another stream is ignored", {MakeSkipNode(2, 3), Range("abc", 1)}, 1, "abc"},
      {"two skips add up", {MakeSkipNode(1, 1), MakeSkipNode(1, 1), Range("abc", 1)}, 1, "c"},
      {"skip hides a whole stream", {MakeSkipNode(1, 10), Range("abc", 1)}, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RopeNode root = MakeSequenceNode(row.nodes.data(), row.nodes.size());
    RopeReader reader;
    ASSERT_EQ(reader.Assign(root, row.stream), zyn::sOk);
    // Total already has the skipped bytes taken off. In the last row a skip of 10 meets only 3
    // bytes, and the total has to stop at 0 instead of wrapping around.
    EXPECT_EQ(reader.Total(), row.bytes.size());
    EXPECT_EQ(ReadAll(reader), row.bytes);
  }
}

TEST(Rope, NestedSequencesAreVisitedDepthFirst) {
  const RopeNode inner[] = {Range("cd", 1), Range("ef", 1)};
  // The inner sequence stands between two ranges, so its "cd" and "ef" must both appear before
  // "gh"; visiting level by level would put "gh" too early.
  const RopeNode outer[] = {Range("ab", 1), MakeSequenceNode(inner, 2), Range("gh", 1)};
  EXPECT_EQ(StreamText(MakeSequenceNode(outer, 3), 1), "abcdefgh");
}

TEST(Rope, AddNodeWithDataCopiesAndOwnsTheBytes) {
  Rope rope;
  {
    // The string lives in its own block, so by the time the rope is read the source has been both
    // overwritten and destroyed.
    std::string header = "header";
    ASSERT_EQ(rope.AddNodeWithData(zyn::make_range(Bytes(header.c_str()), header.size()), ids::RequestData), zyn::sOk);
    header.assign("XXXXXX");  // the rope holds its own copy
  }
  ASSERT_EQ(rope.AddNodeWithData(zyn::range_t<const uint8_t>(), ids::RequestData), zyn::sOk);
  EXPECT_EQ(rope.GetSize(), 1u) << "an empty range adds no node";
  // A block larger than the inline arena comes from the heap.
  const std::string big(300, 'z');
  ASSERT_EQ(rope.AddNodeWithData(zyn::make_range(Bytes(big.c_str()), big.size()), ids::RequestData), zyn::sOk);
  zyn::vector_t<uint8_t> taken;
  taken.append(Bytes("tail"), Bytes("tail") + 4);
  // This overload takes the vector by move and leaves it empty, unlike the range overload, which
  // leaves its source alone.
  ASSERT_EQ(rope.AddNodeWithData(std::move(taken), ids::RequestData), zyn::sOk);
  EXPECT_TRUE(taken.empty());
  zyn::vector_t<uint8_t> empty;
  ASSERT_EQ(rope.AddNodeWithData(std::move(empty), ids::RequestData), zyn::sOk);
  // Five additions give three nodes: the empty range and the empty vector succeed without adding
  // one.
  EXPECT_EQ(rope.GetSize(), 3u);
  EXPECT_EQ(StreamText(rope.View(), ids::RequestData), "header" + big + "tail");
}

// Counts the references the rope takes on the owner of held bytes.
struct BytesOwner final : zyn::IObject {
  uint32_t AddRef() noexcept override { return ++count; }
  // Reaching zero destroys nothing, because the owner is a local of the test and the count is only
  // there to be inspected.
  uint32_t Release() noexcept override { return --count; }
  // Answers every interface id with itself and counts the reference it hands out.
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = this;
    ++count;
    return zyn::sOk;
  }
  // Starts at 1 for the test's own reference, so anything above that was taken by the rope.
  uint32_t count = 1;
  std::string bytes = std::string(5000, 'h');
};

TEST(Rope, AddNodeHoldingPointsAtTheOwnersBytesAndHoldsTheOwner) {
  BytesOwner owner;
  // The range points into the owner's string, which is not modified afterwards, so the pointers
  // stay valid while the rope uses them.
  const auto held = zyn::make_range(Bytes(owner.bytes.c_str()), owner.bytes.size());
  {
    // The inner scope destroys the rope before the last check on the count.
    Rope rope;
    ASSERT_EQ(rope.AddNodeWithData(zyn::make_range(Bytes("head"), 4), ids::RequestData), zyn::sOk);
    ASSERT_EQ(rope.AddNodeHolding(held, ids::RequestData, &owner), zyn::sOk);
    EXPECT_EQ(owner.count, 2u) << "the rope holds the owner";
    EXPECT_EQ(rope[1].begin, held.begin()) << "the bytes are not copied";
    // Bytes that are not copied need an owner, so null is refused. The size check that follows
    // also shows that the refused call added no node.
    EXPECT_EQ(rope.AddNodeHolding(held, ids::RequestData, nullptr), zyn::eInvalidArgument);
    ASSERT_EQ(rope.AddNodeHolding(zyn::range_t<const uint8_t>(), ids::RequestData, &owner), zyn::sOk);
    EXPECT_EQ(rope.GetSize(), 2u) << "an empty range adds no node and takes no reference";
    // More holders than the inline room.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(rope.AddNodeHolding(zyn::make_range(held.begin(), 1), 7, &owner), zyn::sOk);
    // References are counted per node, not per owner: 2 before the loop plus 5 one-byte nodes
    // gives 7, although they all name the same owner.
    EXPECT_EQ(owner.count, 7u);
    EXPECT_EQ(StreamText(rope.View(), ids::RequestData), "head" + owner.bytes);
    EXPECT_EQ(StreamText(rope.View(), 7), "hhhhh");
  }
  EXPECT_EQ(owner.count, 1u) << "the rope released the owner";
}

TEST(Rope, ManyNodesGrowTheListAndKeepEarlierBytes) {
  Rope rope;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    // The piece dies at the end of each pass, so the final text is right only if growing the node
    // list keeps the earlier copies intact.
    const std::string piece = std::to_string(i) + ",";
    expected += piece;
    ASSERT_EQ(rope.AddNodeWithData(zyn::make_range(Bytes(piece.c_str()), piece.size()), 1), zyn::sOk);
  }
  EXPECT_EQ(rope.GetSize(), 40u);
  EXPECT_EQ(StreamText(rope.View(), 1), expected);
}

TEST(RopeReader, ManyRangesAreCollectedWhole) {
  std::vector<RopeNode> nodes;
  std::string expected;
  static const char* kPieces[] = {"a", "bc", "", "def", "g", "hi", "jkl", "m", "no", "p", "qrs", "t", "uv", "w"};
  for (const char* piece : kPieces) {
    nodes.push_back(Range(piece, 1));
    nodes.push_back(Range("x", 2));
    expected += piece;
  }
  // The skip goes to the front because it has no effect on bytes before it. It removes "a" and
  // then the "b" of "bc", which is why the expected text starts at offset 2; the "x" nodes of
  // stream 2 do not use it up.
  nodes.insert(nodes.begin(), MakeSkipNode(1, 2));
  EXPECT_EQ(StreamText(MakeSequenceNode(nodes.data(), nodes.size()), 1), expected.substr(2));
}

TEST(Rope, AddNodesBackZeroRefreshesTheView) {
  Rope rope;
  EXPECT_EQ(rope.AddNodesBack(0), zyn::sOk);
  EXPECT_EQ(rope.GetSize(), 0u);
  ASSERT_EQ(rope.AddNodesBack(2), zyn::sOk);
  const char* data = "transport";
  // AddNodesBack only makes room, and the caller fills the nodes by index. Node 0 stays as it was
  // created and must add nothing to the stream.
  rope[1] = MakeRangeRope(Bytes(data), 9).Stream(ids::TransportCallHeader);
  EXPECT_EQ(StreamText(rope.View(), ids::TransportCallHeader), "transport");
}

TEST(Rope, FailedGrowthLeavesTheNodeListUnchanged) {
  zyn::testing::CountingAllocator allocator;
  Rope rope(&allocator);
  // Fills the inline room exactly, so the next node is the first one to need the allocator.
  for (size_t i = 0; i < Rope::kInlineNodes; ++i) {
    ASSERT_EQ(rope.AddNodeWithData(zyn::make_range(Bytes("x"), 1), 1), zyn::sOk);
  }
  EXPECT_EQ(allocator.allocs(), 0u) << "the inline room holds the first nodes";
  allocator.FailAfter(0);
  EXPECT_EQ(rope.AddNodesBack(1), zyn::eOutOfMemory);
  // The refused "y" must not show up in the text read below, so a failed add leaves neither a node
  // nor bytes behind.
  EXPECT_EQ(rope.AddNodeWithData(zyn::make_range(Bytes("y"), 1), 1), zyn::eOutOfMemory);
  EXPECT_EQ(rope.AddNodesBack(SIZE_MAX), zyn::eOutOfMemory) << "a count whose size cannot be represented";
  EXPECT_EQ(rope.GetSize(), Rope::kInlineNodes);
  EXPECT_EQ(StreamText(rope.View(), 1), std::string(Rope::kInlineNodes, 'x'));
  // A failed growth is not final: once memory is available the same rope accepts nodes again.
  allocator.FailNever();
  ASSERT_EQ(rope.AddNodeWithData(zyn::make_range(Bytes("y"), 1), 1), zyn::sOk);
  EXPECT_EQ(StreamText(rope.View(), 1), std::string(Rope::kInlineNodes, 'x') + "y");
}

TEST(Rope, AllocateBlockGivesZeroedBlocksAndNullForZero) {
  Rope rope;
  // Null is the normal answer for a size of zero, so it means a lack of memory only when the size
  // was not zero.
  EXPECT_EQ(rope.AllocateBlock(0), nullptr);
  uint8_t* small = rope.AllocateBlock(12);
  // 300 bytes already exceed the inline arena, so this block comes from the heap, and it has to be
  // zeroed too.
  uint8_t* large = rope.AllocateBlock(1000);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(std::count(small, small + 12, 0), 12);
  EXPECT_EQ(std::count(large, large + 1000, 0), 1000);
}

class RopeReaderOverPieces : public ::testing::Test {
 protected:
  // "abcde" "" "fgh" "ij" in stream 1.
  void SetUp() override { ASSERT_EQ(reader.Assign(MakeSequenceNode(nodes, 4), 1), zyn::sOk); }
  // Declared before the reader and therefore destroyed after it, so the nodes outlive the reader
  // that was assigned from them.
  const RopeNode nodes[4] = {Range("abcde", 1), Range("", 1), Range("fgh", 1), Range("ij", 1)};
  RopeReader reader;
};

TEST_F(RopeReaderOverPieces, SeekToTotalAndBeyond) {
  // The position just past the last byte is valid and leaves nothing to read; one further is an
  // error.
  EXPECT_EQ(reader.Seek(10), zyn::sOk);
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_EQ(reader.Seek(11), zyn::eInvalidArgument);
  // The positions sit on both sides of each boundary: 4 and 5 around the end of "abcde" and the
  // empty range, 7 and 8 around the end of "fgh". Every pass after the first also seeks backwards,
  // since ReadAll leaves the reader at the end.
  for (uint64_t p : {0u, 4u, 5u, 7u, 8u, 9u}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(reader.Seek(p), zyn::sOk);
    EXPECT_EQ(reader.Position(), p);
    EXPECT_EQ(ReadAll(reader), std::string("abcdefghij").substr(p));
  }
}

TEST_F(RopeReaderOverPieces, ReadU64AcrossBoundariesMatchesOneRange) {
  uint64_t split = 0;
  // From offset 1 the eight bytes come in parts of 4, 3 and 1: "bcde", "fgh" and "i", with the
  // empty range in between.
  ASSERT_EQ(reader.Seek(1), zyn::sOk);
  ASSERT_EQ(reader.ReadU64(&split), zyn::sOk);
  uint64_t flat = 0;
  // The expected value is made from the same bytes in memory, so the comparison does not depend on
  // the machine's byte order.
  std::memcpy(&flat, "bcdefghi", 8);
  EXPECT_EQ(split, flat);
  uint32_t short_read = 0;
  ASSERT_EQ(reader.Seek(7), zyn::sOk);
  EXPECT_EQ(reader.ReadU32(&short_read), zyn::eNotFound) << "3 bytes left";
  // The failed read still used up the 3 bytes it found, so a caller that wants them has to seek
  // back.
  EXPECT_EQ(reader.Remaining(), 0u);
}

TEST_F(RopeReaderOverPieces, AssignAgainResetsThePosition) {
  ASSERT_EQ(reader.Seek(6), zyn::sOk);
  ASSERT_EQ(reader.Assign(MakeSequenceNode(nodes, 4), 1), zyn::sOk);
  EXPECT_EQ(reader.Position(), 0u);
  EXPECT_EQ(ReadAll(reader), "abcdefghij");
}

TEST_F(RopeReaderOverPieces, ByteStreamSlots) {
  void* out = nullptr;
  EXPECT_EQ(reader.QueryInterface(zyn::IByteStream::uuid, &out), zyn::sOk);
  // The cast picks the address of the interface part, which need not equal the address of the
  // reader itself.
  EXPECT_EQ(out, static_cast<zyn::IByteStream*>(&reader));
  EXPECT_EQ(reader.QueryInterface(0x1234, &out), zyn::eNoInterface);
  // A refused query clears the output, which still held the pointer from the successful one.
  EXPECT_EQ(out, nullptr);
  uint32_t done = 0;
  EXPECT_EQ(reader.Write("x", 1, &done), zyn::eNotSupported);
  EXPECT_EQ(reader.ReservedSlot5(), zyn::eNotSupported);
  uint64_t size = 0, position = 9;
  EXPECT_EQ(reader.GetSize(&size), zyn::sOk);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(reader.GetPosition(&position), zyn::sOk);
  EXPECT_EQ(position, 0u);
}

TEST(RopeReaderTrailer, CutAcrossRangesKeepsThePosition) {
  // The last 4 bytes span a 5-byte range and a 1-byte range.
  const uint8_t first[] = {'a', 'b', 0x11, 0x22, 0x33};
  const uint8_t second[] = {0x04};
  const RopeNode nodes[] = {MakeRangeRope(first, 5).Stream(1), MakeRangeRope(second, 1).Stream(1)};
  RopeReader reader;
  ASSERT_EQ(reader.Assign(MakeSequenceNode(nodes, 2), 1), zyn::sOk);
  uint8_t byte = 0;
  uint32_t done = 0;
  ASSERT_EQ(reader.Read(&byte, 1, &done), zyn::sOk);
  uint32_t mask = 0xFFFF, position = 7;
  ASSERT_EQ(reader.ReadTrailerU32(&mask, &position), zyn::sOk);
  // The trailer is little-endian and its first three bytes end the first range: 11 22 33 followed
  // by 04 reads as 0x04332211.
  EXPECT_EQ(mask, 0x04332211u);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(reader.Position(), 1u);
  // Taking the trailer shortens the stream from 6 bytes to 2. One of these was read before, so
  // only "b" is left.
  EXPECT_EQ(reader.Total(), 2u);
  EXPECT_EQ(ReadAll(reader), "b");
  EXPECT_EQ(reader.ContiguousRest().size(), 0u);
}

TEST(RopeReaderTrailer, ExactlyFourBytesLeavesAnEmptyStream) {
  const uint8_t data[] = {1, 0, 0, 0};
  const RopeNode node = MakeRangeRope(data, 4).Stream(1);
  RopeReader reader;
  ASSERT_EQ(reader.Assign(node, 1), zyn::sOk);
  uint32_t mask = 0;
  ASSERT_EQ(reader.ReadTrailerU32(&mask), zyn::sOk);
  EXPECT_EQ(mask, 1u);
  EXPECT_EQ(reader.Total(), 0u);
  EXPECT_EQ(reader.Position(), 0u);
}

TEST(RopeReaderTrailer, FailuresTable) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool raw;
    zyn::result_t expected;
  };
  // The bytes 0, 0, 0, 0x80 form 0x80000000. Only the mask reader rejects that top bit; the raw
  // reader checks nothing but that four bytes are there.
  const Row rows[] = {
      {"three bytes", {1, 2, 3}, false, zyn::eInvalidSize},
      {"mask with bit 31", {0, 0, 0, 0x80}, false, zyn::eInvalidVersion},
      {"raw record may have bit 31", {0, 0, 0, 0x80}, true, zyn::sOk},
      {"raw three bytes", {1, 2, 3}, true, zyn::eInvalidSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RopeNode node = MakeRangeRope(row.bytes.data(), row.bytes.size()).Stream(1);
    RopeReader reader;
    ASSERT_EQ(reader.Assign(node, 1), zyn::sOk);
    uint32_t mask = 0;
    uint8_t raw[4] = {};
    EXPECT_EQ(row.raw ? reader.ReadTrailerBytes(raw) : reader.ReadTrailerU32(&mask), row.expected);
  }
}

TEST(RopeReader, ContiguousRestOnlyWithinTheLastRange) {
  const RopeNode nodes[] = {Range("abc", 1), Range("def", 1)};
  RopeReader reader;
  ASSERT_EQ(reader.Assign(MakeSequenceNode(nodes, 2), 1), zyn::sOk);
  // At the start the rest spans two ranges, so no single pointer can describe it and the result is
  // null. Offset 4 lies in the last range, one byte in, which leaves "ef".
  EXPECT_EQ(reader.ContiguousRest().begin(), nullptr);
  ASSERT_EQ(reader.Seek(4), zyn::sOk);
  const zyn::range_t<const uint8_t> rest = reader.ContiguousRest();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.begin()), rest.size()), "ef");
}

TEST(ReadStreamToVector, CopiesOneStreamAndEmptiesForNone) {
  const RopeNode nodes[] = {Range("ab", 1), Range("zz", 2), Range("cd", 1)};
  zyn::vector_t<uint8_t> out;
  ASSERT_EQ(zyn::rope_v1::ReadStreamToVector(MakeSequenceNode(nodes, 3), 1, &out), zyn::sOk);
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcd");
  // A stream that no node carries is a success, and the "abcd" from the previous call must be gone
  // from the output.
  ASSERT_EQ(zyn::rope_v1::ReadStreamToVector(MakeSequenceNode(nodes, 3), 1001, &out), zyn::sOk);
  EXPECT_TRUE(out.empty());
}

}  // namespace

// A lent node carries no bytes: stream readers and a visitor that copies
// ranges (as a transport does) pass over it; a reader reports the first one
// under its root, through nested sequences.
TEST(RopeLentNode, OnlyTheReaderSeesItAndNoStreamCarriesIt) {
  uint8_t first[8] = {};
  uint8_t second[4] = {};
  const RopeNode inner[] = {Range("ab", 1), zyn::rope_v1::MakeLentNode(first, sizeof first)};
  const RopeNode outer[] = {MakeSequenceNode(inner, 2), zyn::rope_v1::MakeLentNode(second, sizeof second),
                            Range("cd", 1)};
  const RopeNode root = MakeSequenceNode(outer, 3);
  RopeReader reader;
  ASSERT_EQ(reader.Assign(root, 1), zyn::sOk);
  // Going depth first, the lent node inside the inner sequence comes before the one beside it, so
  // it is the one reported.
  EXPECT_EQ(reader.Lent().begin(), first);
  EXPECT_EQ(reader.Lent().size(), sizeof first);
  EXPECT_EQ(ReadAll(reader), "abcd");
  for (uint32_t stream : {0u, 1u, 2u, 1001u}) {
    SCOPED_TRACE(stream);
    zyn::vector_t<uint8_t> bytes;
    ASSERT_EQ(zyn::rope_v1::ReadStreamToVector(root, stream, &bytes), zyn::sOk);
    EXPECT_EQ(bytes.size(), stream == 1 ? 4u : 0u);
  }
  struct Copier final : zyn::rope_v1::RopeVisitor {
    std::vector<const uint8_t*> seen;
    void OnRange(const uint8_t* begin, const uint8_t*, uint32_t) noexcept override { seen.push_back(begin); }
  } copier;
  root.Visit(copier);
  // Of the four leaves under the root, only "ab" and "cd" reach OnRange.
  EXPECT_EQ(copier.seen.size(), 2u) << "only the byte ranges";

  // The reader is used again on purpose: Assign must forget the lent range found under the
  // previous root.
  ASSERT_EQ(reader.Assign(Range("ef", 1), 1), zyn::sOk);
  EXPECT_EQ(reader.Lent().begin(), nullptr) << "none under the new root";
}
