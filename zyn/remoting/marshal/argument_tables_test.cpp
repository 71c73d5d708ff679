// zyn/remoting/marshal/argument_tables_test.cpp
#include "zyn/remoting/marshal/argument_tables.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace {

using namespace zyn::remoting;
using Bytes = std::vector<uint8_t>;

// A pack over two tables with nothing to marshal (the mechanism alone).
class Pack final : public TableArgumentPack {
 public:
  using TableArgumentPack::TableArgumentPack;
  zyn::result_t Marshal(MarshalContext*) noexcept override { return zyn::sOk; }
  zyn::result_t Demarshal(MarshalContext*) noexcept override { return zyn::sOk; }
  int32_t Invoke(void*) noexcept override { return 0; }
};

// IMailPluginUiService::ShowSettings, calling side: result, process id.
struct ShowSettingsRecord {
  int32_t* result;
  uint64_t* processId;
};
constexpr ArgumentFieldEntry kShowSettingsRequest[] = {
    {&kNoValueTemplate, 0}, {&kU64ByReference, offsetof(ShowSettingsRecord, processId)}, {}};
constexpr ArgumentFieldEntry kShowSettingsReply[] = {
    {&kI32ByReference, offsetof(ShowSettingsRecord, result)}, {&kNoValueTemplate, 0}, {}};

// IMailScanner::Scan, calling side: result, process id, incoming, message handle.
struct ScanRecord {
  int32_t* result;
  uint64_t* processId;
  bool* incoming;
  uint64_t message;
};
constexpr ArgumentFieldEntry kScanRequest[] = {{&kNoValueTemplate, 0},
                                               {&kU64ByReference, offsetof(ScanRecord, processId)},
                                               {&kBoolByReference, offsetof(ScanRecord, incoming)},
                                               {&kU64InRecord, offsetof(ScanRecord, message)},
                                               {}};
constexpr ArgumentFieldEntry kResultOnly[] = {{&kI32ByReference, offsetof(ScanRecord, result)}, {}};
constexpr ArgumentFieldEntry kNothing[] = {{&kNoValueTemplate, 0}, {}};

// A narrow string and a byte vector by reference (GetDescription's and a
// stream read's reply on the called side).
struct TextRecord {
  int32_t* result;
  zyn::string_t* text;
  zyn::vector_t<uint8_t>* bytes;
};
constexpr ArgumentFieldEntry kTextReply[] = {{&kI32ByReference, offsetof(TextRecord, result)},
                                             {&kNarrowStringByReference, offsetof(TextRecord, text)},
                                             {&kByteVectorByReference, offsetof(TextRecord, bytes)},
                                             {}};

class ArgumentTables : public ::testing::Test {
 protected:
  Bytes Write(Pack& pack) {
    zyn::rope_v1::Rope rope;
    const SerializationPair pair = Pair();
    EXPECT_EQ(pack.SerializeAppend(&pair, &rope), zyn::sOk);
    zyn::vector_t<uint8_t> out;
    EXPECT_EQ(zyn::rope_v1::ReadStreamToVector(rope.View(), 1, &out), zyn::sOk);
    return Bytes(out.begin(), out.end());
  }
  SerializationPair Pair() { return {&allocator, harness.serializer.get()}; }

  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  zyn::remoting::testing::RemotingHarness harness{&allocator, &tracer};
};

TEST_F(ArgumentTables, GoldenBlocks) {
  int32_t result = 0;
  uint64_t processId = 0x1234;
  bool incoming = true;
  ShowSettingsRecord show{&result, &processId};
  Pack showRequest(kShowSettingsRequest, kShowSettingsReply, &show);
  EXPECT_EQ(Write(showRequest), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x34}));
  Pack showReply(kShowSettingsReply, kShowSettingsRequest, &show);
  EXPECT_EQ(Write(showReply), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));

  ScanRecord scan{&result, &processId, &incoming, 3};
  Pack scanRequest(kScanRequest, kResultOnly, &scan);
  EXPECT_EQ(Write(scanRequest), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x34, 0x01, 0x03}));

  struct Result {
    int32_t value;
    Bytes varint;
  };
  const Result results[] = {{static_cast<int32_t>(0x80000040u), {0x88, 0x80, 0x80, 0x80, 0x40}},
                            {static_cast<int32_t>(0x80020224u), {0x88, 0x80, 0x88, 0x84, 0x24}}};
  for (const Result& r : results) {
    SCOPED_TRACE(r.value);
    result = r.value;
    Pack reply(kResultOnly, kResultOnly, &scan);
    Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), r.varint.begin(), r.varint.end());
    EXPECT_EQ(Write(reply), expected);
  }
  Pack commit(kNothing, kNothing, &scan);
  EXPECT_EQ(Write(commit), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00})) << "a method without in-values";
}

TEST_F(ArgumentTables, ReadingBackTable) {
  struct Row {
    const char* name;
    std::vector<Bytes> ranges;
    zyn::result_t expected;
    uint64_t processId;
    uint64_t remainingAfter;
  };
  const Row rows[] = {
      {"one range", {{1, 0, 0, 0, 0, 0xA4, 0x34}}, zyn::sOk, 0x1234, 0},
      {"split over two ranges", {{1, 0, 0, 0}, {0, 0xA4, 0x34}}, zyn::sOk, 0x1234, 0},
      {"extra bytes stay in the reader", {{1, 0, 0, 0, 0, 0xA4, 0x34, 0xEE, 0xEE}}, zyn::sOk, 0x1234, 2},
      {"unique id 1 is another type", {{1, 0, 0, 0, 1, 0xA4, 0x34}}, zyn::eNotMatched, 0, 0},
      {"empty stream", {}, zyn::eOutOfSpace, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<zyn::rope_v1::RopeNode> nodes;
    for (const Bytes& b : row.ranges) nodes.push_back(zyn::rope_v1::MakeRangeRope(b.data(), b.size()).Stream(1));
    zyn::rope_v1::RopeReader reader;
    ASSERT_EQ(reader.Assign(zyn::rope_v1::MakeSequenceNode(nodes.data(), nodes.size()), 1), zyn::sOk);
    int32_t result = 0;
    uint64_t processId = 0;
    ShowSettingsRecord show{&result, &processId};
    Pack called(kShowSettingsReply, kShowSettingsRequest, &show);  // the called side receives the request
    const SerializationPair pair = Pair();
    const zyn::result_t r = called.DeserializeFromRope(&pair, &reader);
    if (row.expected == zyn::eOutOfSpace) {
      EXPECT_TRUE(ZYN_FAILED(r));
      continue;
    }
    EXPECT_EQ(r, row.expected);
    if (row.expected == zyn::sOk) {
      EXPECT_EQ(processId, row.processId);
      EXPECT_EQ(reader.Remaining(), row.remainingAfter);
    }
  }
}

TEST_F(ArgumentTables, StringsAndByteVectorsRoundTrip) {
  int32_t result = 7;
  zyn::string_t text(u8"Subject line");
  zyn::vector_t<uint8_t> bytes;
  const uint8_t data[] = {9, 8, 7};
  bytes.append(data, data + 3);
  TextRecord sent{&result, &text, &bytes};
  Pack writer(kTextReply, kTextReply, &sent);
  const Bytes block = Write(writer);
  int32_t result2 = 0;
  zyn::string_t text2;
  zyn::vector_t<uint8_t> bytes2;
  TextRecord received{&result2, &text2, &bytes2};
  Pack reader(kTextReply, kTextReply, &received);
  uint32_t read = 0;
  const SerializationPair pair = Pair();
  ASSERT_EQ(
      reader.DeserializeFromBlock(&pair, zyn::range_t<const uint8_t>(block.data(), block.data() + block.size()), &read),
      zyn::sOk);
  EXPECT_EQ(read, block.size());
  EXPECT_EQ(result2, 7);
  EXPECT_EQ(text2.view(), text.view());
  ASSERT_EQ(bytes2.size(), 3u);
  EXPECT_EQ(bytes2[2], 7);
}

// A record past the stack buffer (a stream read's 64 KiB reply): the same
// bytes as a plain Serialize, in one block of exactly the stream's size that
// the rope's one node points into; an allocation that fails appends nothing.
TEST_F(ArgumentTables, LargeRecordGoesIntoOneBlockOfItsSize) {
  int32_t result = 3;
  zyn::string_t text(u8"abc");
  zyn::vector_t<uint8_t> bytes;
  uint8_t* data = bytes.append_zeros(64u << 10);
  for (size_t i = 0; i < bytes.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  TextRecord sent{&result, &text, &bytes};
  Pack writer(kTextReply, kTextReply, &sent);
  const SerializationPair pair = Pair();

  Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x03, 'a', 'b', 'c', 0x84, 0x80, 0x00};
  expected.insert(expected.end(), bytes.begin(), bytes.end());
  uint8_t* plain = nullptr;
  uint32_t plainSize = 0;
  ASSERT_EQ(pair.serializer->Serialize(&sent, StaticArgumentsDescriptor(kTextReply), &allocator, &plain, &plainSize),
            zyn::sOk);
  EXPECT_EQ(Bytes(plain, plain + plainSize), expected);
  allocator.Free(plain);

  const uint64_t allocsBefore = allocator.allocs();
  const uint64_t bytesBefore = allocator.live_bytes();
  {
    zyn::rope_v1::Rope rope;
    ASSERT_EQ(writer.SerializeAppend(&pair, &rope), zyn::sOk);
    ASSERT_EQ(rope.GetSize(), 1u);
    const zyn::rope_v1::RopeNode& node = rope[0];
    EXPECT_EQ(node.streamId, 1u);
    EXPECT_TRUE(allocator.owns(node.begin)) << "the rope took the serialized block itself";
    EXPECT_EQ(Bytes(node.begin, node.end), expected);
    EXPECT_EQ(allocator.allocs() - allocsBefore, 1u) << "one block, sized from the measured stream";
    EXPECT_EQ(allocator.live_bytes() - bytesBefore, expected.size());
  }
  EXPECT_EQ(allocator.live_bytes(), bytesBefore) << "the rope frees the block through the allocator";

  allocator.FailAfter(0);
  zyn::rope_v1::Rope rope;
  EXPECT_EQ(writer.SerializeAppend(&pair, &rope), zyn::eOutOfMemory);
  EXPECT_EQ(rope.GetSize(), 0u);
  allocator.FailNever();
}

// A stream read's reply on the called side: result, the bytes, the count.
struct ReadRecord {
  int32_t* result;
  zyn::vector_t<uint8_t>* bytes;
  uint32_t* done;
};
constexpr ArgumentFieldEntry kReadReply[] = {{&kI32ByReference, offsetof(ReadRecord, result)},
                                             {&kByteVectorByReference, offsetof(ReadRecord, bytes)},
                                             {&kI32ByReference, offsetof(ReadRecord, done)},
                                             {}};
constexpr ArgumentFieldEntry kReadReplyHead[] = {{&kI32ByReference, offsetof(ReadRecord, result)}, {}};
constexpr ArgumentFieldEntry kReadReplyTail[] = {{&kI32ByReference, offsetof(ReadRecord, done)}, {}};
constexpr ArgumentFieldEntry kReadReplyNoTail[] = {{}};
constexpr ArgumentFieldEntry kNoCount[] = {kReadReply[0], kReadReply[1], {}};

TEST_F(ArgumentTables, HandedOverBytesTravelInTheirOwnBlockWithTheWholeRecordsBytes) {
  struct Row {
    const char* name;
    size_t size;
    const ArgumentFieldEntry* table;
    const ArgumentFieldEntry* tail;
    bool handedOver;
  };
  const Row rows[] = {
      {"64 KiB, a member after the bytes", 64u << 10, kReadReply, kReadReplyTail, true},
      {"64 KiB, nothing after the bytes", 64u << 10, kNoCount, kReadReplyNoTail, true},
      {"one byte past the small-record buffer", kSmallRecordSize + 1, kReadReply, kReadReplyTail, true},
      {"small: serialized whole", kSmallRecordSize, kReadReply, kReadReplyTail, false},
      {"empty: serialized whole", 0, kReadReply, kReadReplyTail, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t result = -5;
    uint32_t done = 300;
    zyn::vector_t<uint8_t> bytes;
    uint8_t* data = bytes.append_zeros(row.size);
    for (size_t i = 0; i < row.size; ++i) data[i] = static_cast<uint8_t>(i * 13);
    const Bytes original(bytes.begin(), bytes.end());
    ReadRecord sent{&result, &bytes, &done};
    const SerializationPair pair = Pair();
    uint8_t* plain = nullptr;
    uint32_t plainSize = 0;
    ASSERT_EQ(pair.serializer->Serialize(&sent, StaticArgumentsDescriptor(row.table), &allocator, &plain, &plainSize),
              zyn::sOk);
    const Bytes whole(plain, plain + plainSize);
    allocator.Free(plain);

    Pack writer(row.table, row.table, &sent);
    writer.SetHandOver({kReadReplyHead, row.tail, &bytes});
    zyn::rope_v1::Rope rope;
    ASSERT_EQ(writer.SerializeAppend(&pair, &rope), zyn::sOk);
    zyn::vector_t<uint8_t> out;
    ASSERT_EQ(zyn::rope_v1::ReadStreamToVector(rope.View(), 1, &out), zyn::sOk);
    EXPECT_EQ(Bytes(out.begin(), out.end()), whole) << "the same bytes as the whole record";
    bool blockInRope = false;
    for (size_t i = 0; i < rope.GetSize(); ++i) blockInRope |= rope[i].begin == data && row.size != 0;
    EXPECT_EQ(blockInRope, row.handedOver) << "the rope holds the vector's own block";
    EXPECT_EQ(bytes.empty(), row.handedOver || row.size == 0);

    // The calling side reads the record back whole.
    zyn::rope_v1::RopeReader reader;
    ASSERT_EQ(reader.Assign(rope.View(), 1), zyn::sOk);
    int32_t readResult = 0;
    uint32_t readDone = 0;
    zyn::vector_t<uint8_t> readBytes;
    ReadRecord received{&readResult, &readBytes, &readDone};
    Pack reading(row.table, row.table, &received);
    ASSERT_EQ(reading.DeserializeFromRope(&pair, &reader), zyn::sOk);
    EXPECT_EQ(readResult, -5);
    EXPECT_EQ(Bytes(readBytes.begin(), readBytes.end()), original);
    if (row.table == kReadReply) {
      EXPECT_EQ(readDone, 300u);
    }
  }
}

TEST_F(ArgumentTables, DescriptorHasRoomForTenPositionsAndTheEndRecord) {
  ArgumentFieldEntry table[13] = {};
  for (int i = 0; i < 12; ++i) table[i] = {&kU32InRecord, static_cast<uint32_t>(4 * i)};
  zyn::MetaInfoField storage[kMaxArgumentPositions + 1];
  zyn::MetaInfo header{};
  const zyn::MetaInfo* type = MakeArgumentsDescriptor(table, storage, &header);
  EXPECT_EQ(type->serid, 0u);
  EXPECT_EQ(type->fields[9].offset, 36u);
  EXPECT_EQ(type->fields[10].flags, zyn::field_flags::kEndOfTable) << "an 11th entry is cut, the end record stays";
}

TEST_F(ArgumentTables, SerializeToBlockLeavesTheBufferToTheCaller) {
  int32_t result = 0;
  uint64_t processId = 5;
  ShowSettingsRecord show{&result, &processId};
  Pack pack(kShowSettingsRequest, kShowSettingsReply, &show);
  SerializedBlock block{&allocator, nullptr, 0};
  const SerializationPair pair = Pair();
  ASSERT_EQ(pack.SerializeToBlock(&pair, &block), zyn::sOk);
  EXPECT_EQ(Bytes(block.buffer, block.buffer + block.size), (Bytes{1, 0, 0, 0, 0, 5}));
  allocator.Free(block.buffer);
}

}  // namespace
