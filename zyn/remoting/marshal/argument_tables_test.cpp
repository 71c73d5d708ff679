// zyn/remoting/marshal/argument_tables_test.cpp
#include "zyn/remoting/marshal/argument_tables.h"

#include <gtest/gtest.h>

#include <array>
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
  // The three signature-specific slots do nothing and report success, so each case fills its
  // record by hand and the serialization slots run on exactly that.
  zyn::result_t Marshal(MarshalContext*) noexcept override { return zyn::sOk; }
  zyn::result_t Demarshal(MarshalContext*) noexcept override { return zyn::sOk; }
  int32_t Invoke(void*) noexcept override { return 0; }
};

// IMailPluginUiService::ShowSettings, calling side: result, process id.
struct ShowSettingsRecord {
  // kI32ByReference carries kPointer, so the record holds the value's address: writing reads
  // through the pointer and reading stores through it. The cases point it at a local before either
  // happens.
  int32_t* result;
  uint64_t* processId;
};
// Request and reply describe the same record from opposite directions. An argument that does not
// travel in one direction keeps its position as a kNoValueTemplate entry, which adds no bytes to
// the stream. The tables sit at namespace scope because StaticArgumentsDescriptor keeps a
// descriptor per table address for the life of the process.
constexpr ArgumentFieldEntry kShowSettingsRequest[] = {
    {&kNoValueTemplate, 0}, {&kU64ByReference, offsetof(ShowSettingsRecord, processId)}, {}};
constexpr ArgumentFieldEntry kShowSettingsReply[] = {
    {&kI32ByReference, offsetof(ShowSettingsRecord, result)}, {&kNoValueTemplate, 0}, {}};

// IMailScanner::Scan, calling side: result, process id, incoming, message handle.
struct ScanRecord {
  int32_t* result;
  uint64_t* processId;
  bool* incoming;
  // Held in the record itself: kU64InRecord has no kPointer flag, so the entry's offset leads to
  // the eight bytes of the value, not to an address.
  uint64_t message;
};
constexpr ArgumentFieldEntry kScanRequest[] = {{&kNoValueTemplate, 0},
                                               {&kU64ByReference, offsetof(ScanRecord, processId)},
                                               {&kBoolByReference, offsetof(ScanRecord, incoming)},
                                               {&kU64InRecord, offsetof(ScanRecord, message)},
                                               {}};
// Shares ScanRecord with the fuller request table. Members that no entry names are left out of the
// stream, so one record can serve several tables.
constexpr ArgumentFieldEntry kResultOnly[] = {{&kI32ByReference, offsetof(ScanRecord, result)}, {}};
constexpr ArgumentFieldEntry kNothing[] = {{&kNoValueTemplate, 0}, {}};

// A narrow string and a byte vector by reference (GetDescription's and a
// stream read's reply on the called side).
struct TextRecord {
  int32_t* result;
  zyn::string_t* text;
  // The template for this entry has size 0 and carries meta::kByteVectorAccessor; the elements are
  // reached through that accessor rather than at a fixed size behind the pointer.
  zyn::vector_t<uint8_t>* bytes;
};
constexpr ArgumentFieldEntry kTextReply[] = {{&kI32ByReference, offsetof(TextRecord, result)},
                                             {&kNarrowStringByReference, offsetof(TextRecord, text)},
                                             {&kByteVectorByReference, offsetof(TextRecord, bytes)},
                                             {}};

class ArgumentTables : public ::testing::Test {
 protected:
  // Runs SerializeAppend and flattens stream 1 of the rope, so the result does not show how the
  // bytes were spread over nodes. Cases that care about nodes look at the rope themselves. The
  // EXPECTs do not stop the case: after a failure it goes on with whatever bytes were read.
  Bytes Write(Pack& pack) {
    zyn::rope_v1::Rope rope;
    const SerializationPair pair = Pair();
    EXPECT_EQ(pack.SerializeAppend(&pair, &rope), zyn::sOk);
    zyn::vector_t<uint8_t> out;
    EXPECT_EQ(zyn::rope_v1::ReadStreamToVector(rope.View(), 1, &out), zyn::sOk);
    return Bytes(out.begin(), out.end());
  }
  // Both pointers are borrowed from the fixture, so a pair is good for as long as the fixture
  // lives and can be made anew for each use.
  SerializationPair Pair() { return {&allocator, harness.serializer.get()}; }
  // The stream of `record` serialized whole, as `table` describes it.
  Bytes Whole(void* record, const ArgumentFieldEntry* table) {
    // The serializer allocates this block from the allocator passed to it. The bytes are copied
    // out before the block goes back to the same allocator, which keeps its live-byte count
    // balanced.
    uint8_t* plain = nullptr;
    uint32_t plainSize = 0;
    EXPECT_EQ(Pair().serializer->Serialize(record, StaticArgumentsDescriptor(table), &allocator, &plain, &plainSize),
              zyn::sOk);
    const Bytes bytes(plain, plain + plainSize);
    allocator.Free(plain);
    return bytes;
  }

  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  // Declared last because it is given the addresses of the allocator and the tracer: members are
  // destroyed in reverse order, so both outlive it.
  zyn::remoting::testing::RemotingHarness harness{&allocator, &tracer};
};

TEST_F(ArgumentTables, GoldenBlocks) {
  int32_t result = 0;
  uint64_t processId = 0x1234;
  bool incoming = true;
  ShowSettingsRecord show{&result, &processId};
  Pack showRequest(kShowSettingsRequest, kShowSettingsReply, &show);
  // Five header bytes come first, then the process id as a base-128 number, high group first, with
  // the top bit set on all but the last byte. 0x1234 splits into 0x24 and 0x34, giving A4 34. The
  // result's no-value entry leaves no trace.
  EXPECT_EQ(Write(showRequest), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x34}));
  Pack showReply(kShowSettingsReply, kShowSettingsRequest, &show);
  // The roles are swapped: the single byte after the header is the result 0, and the process id,
  // now the no-value entry, is absent.
  EXPECT_EQ(Write(showReply), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));

  ScanRecord scan{&result, &processId, &incoming, 3};
  Pack scanRequest(kScanRequest, kResultOnly, &scan);
  // After the header come the process id (A4 34), the bool as 01 and the message handle 3 as 03,
  // in the order of the table's entries.
  EXPECT_EQ(Write(scanRequest), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x34, 0x01, 0x03}));

  struct Result {
    int32_t value;
    Bytes varint;
  };
  // The result travels under the unsigned type code, so a negative value takes the full five bytes
  // instead of being sign-folded. 0x80000040 has 8 in its top four bits (88), three zero groups
  // (80 80 80) and 40 at the end. 0x80020224 splits into 8, 0, 8, 4 and 0x24, hence 88 80 88 84
  // 24.
  const Result results[] = {{static_cast<int32_t>(0x80000040u), {0x88, 0x80, 0x80, 0x80, 0x40}},
                            {static_cast<int32_t>(0x80020224u), {0x88, 0x80, 0x88, 0x84, 0x24}}};
  for (const Result& r : results) {
    SCOPED_TRACE(r.value);
    // `scan` holds the address of `result`, so changing the local changes what the next pack sends
    // without rebuilding the record.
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
  // `processId` and `remainingAfter` are compared for rows that expect sOk; in the failing rows
  // they are placeholders.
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
    // The loop variable is a reference into `rows`, not a copy, so the addresses handed to
    // MakeRangeRope stay valid while the reader walks the nodes.
    for (const Bytes& b : row.ranges) nodes.push_back(zyn::rope_v1::MakeRangeRope(b.data(), b.size()).Stream(1));
    zyn::rope_v1::RopeReader reader;
    // Assign has to succeed even for the row without nodes; the failure of an empty stream is
    // expected from DeserializeFromRope, not from here.
    ASSERT_EQ(reader.Assign(zyn::rope_v1::MakeSequenceNode(nodes.data(), nodes.size()), 1), zyn::sOk);
    int32_t result = 0;
    uint64_t processId = 0;
    ShowSettingsRecord show{&result, &processId};
    Pack called(kShowSettingsReply, kShowSettingsRequest, &show);  // the called side receives the request
    const SerializationPair pair = Pair();
    const zyn::result_t r = called.DeserializeFromRope(&pair, &reader);
    // Here eOutOfSpace serves as a marker for "some failure": the exact code is left open, unlike
    // in the other rows, which compare it.
    if (row.expected == zyn::eOutOfSpace) {
      EXPECT_TRUE(ZYN_FAILED(r));
      continue;
    }
    EXPECT_EQ(r, row.expected);
    if (row.expected == zyn::sOk) {
      EXPECT_EQ(processId, row.processId);
      // Deserializing stops right after the last member, so the two EE bytes that follow A4 34 are
      // still there for whoever reads the stream next.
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
  // The count includes the header: 5 for it, 1 for the result, 1 + 12 for the text with its length
  // and 1 + 3 for the bytes, 23 in all.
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
  // No hand-over is set on this pack, so the vector keeps its bytes and the same writer can
  // serialize again in the allocation-failure part below.
  int32_t result = 3;
  zyn::string_t text(u8"abc");
  zyn::vector_t<uint8_t> bytes;
  uint8_t* data = bytes.append_zeros(64u << 10);
  for (size_t i = 0; i < bytes.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  TextRecord sent{&result, &text, &bytes};
  Pack writer(kTextReply, kTextReply, &sent);
  const SerializationPair pair = Pair();

  // The header, the result 3, the text's length 3 and its letters, then the vector's length: 65536
  // is 4 * 128 * 128, so its groups are 4, 0, 0 and its bytes 84 80 00. With these 13 bytes in
  // front, the whole stream is 65549 bytes long.
  Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x03, 'a', 'b', 'c', 0x84, 0x80, 0x00};
  expected.insert(expected.end(), bytes.begin(), bytes.end());
  uint8_t* plain = nullptr;
  uint32_t plainSize = 0;
  ASSERT_EQ(pair.serializer->Serialize(&sent, StaticArgumentsDescriptor(kTextReply), &allocator, &plain, &plainSize),
            zyn::sOk);
  EXPECT_EQ(Bytes(plain, plain + plainSize), expected);
  allocator.Free(plain);

  // Taken after the plain block is freed and the table's descriptor has been looked up, so the
  // differences below belong to SerializeAppend alone.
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

  // The very next allocation fails. The error must come back as eOutOfMemory with the new rope
  // still empty, so a caller never finds part of a record in it.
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
// Head and tail are kReadReply cut around the byte vector, with the same templates and offsets.
// Together with the vector they must cover the full table in order; otherwise the pieces would not
// add up to the whole record's bytes.
constexpr ArgumentFieldEntry kReadReplyHead[] = {{&kI32ByReference, offsetof(ReadRecord, result)}, {}};
constexpr ArgumentFieldEntry kReadReplyTail[] = {{&kI32ByReference, offsetof(ReadRecord, done)}, {}};
// A table made of its end entry alone: the tail for a record whose last member is the byte vector.
constexpr ArgumentFieldEntry kReadReplyNoTail[] = {{}};
constexpr ArgumentFieldEntry kNoCount[] = {kReadReply[0], kReadReply[1], {}};

TEST_F(ArgumentTables, HandedOverBytesTravelInTheirOwnBlockWithTheWholeRecordsBytes) {
  struct Row {
    const char* name;
    size_t size;
    const ArgumentFieldEntry* table;
    const ArgumentFieldEntry* tail;
    // The limit is exclusive: a vector of exactly kSmallRecordSize bytes is still serialized
    // whole, and one byte more is handed over.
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
    // As an unsigned 32-bit number, -5 is 0xFFFFFFFB and takes five bytes, while 300 takes two (82
    // 2C), so members of more than one byte stand on both sides of the vector.
    int32_t result = -5;
    uint32_t done = 300;
    zyn::vector_t<uint8_t> bytes;
    // This address is kept for the check on the rope further down. After a hand-over the vector no
    // longer has the block, and the pointer is only compared, not read through.
    uint8_t* data = bytes.append_zeros(row.size);
    for (size_t i = 0; i < row.size; ++i) data[i] = static_cast<uint8_t>(i * 13);
    // A hand-over empties the vector, so the contents needed for the final comparison are copied
    // first.
    const Bytes original(bytes.begin(), bytes.end());
    ReadRecord sent{&result, &bytes, &done};
    const SerializationPair pair = Pair();
    // Must run before SerializeAppend: once the rope has taken the block, the record would
    // serialize with an empty vector.
    const Bytes whole = Whole(&sent, row.table);

    Pack writer(row.table, row.table, &sent);
    writer.SetHandOver({kReadReplyHead, row.tail, &bytes});
    zyn::rope_v1::Rope rope;
    ASSERT_EQ(writer.SerializeAppend(&pair, &rope), zyn::sOk);
    zyn::vector_t<uint8_t> out;
    ASSERT_EQ(zyn::rope_v1::ReadStreamToVector(rope.View(), 1, &out), zyn::sOk);
    EXPECT_EQ(Bytes(out.begin(), out.end()), whole) << "the same bytes as the whole record";
    bool blockInRope = false;
    // The size test keeps the empty row out, since the pointer of a vector without elements says
    // nothing about who holds a block.
    for (size_t i = 0; i < rope.GetSize(); ++i) blockInRope |= rope[i].begin == data && row.size != 0;
    EXPECT_EQ(blockInRope, row.handedOver) << "the rope holds the vector's own block";
    // The vector ends up empty because its block moved to the rope, or because it started that
    // way; in the small row it must keep its bytes.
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
    // kNoCount has no entry for `done`, so in that row the count is not sent and the local stays
    // 0.
    if (row.table == kReadReply) {
      EXPECT_EQ(readDone, 300u);
    }
  }
}

// A stream read's reply on the calling side (the bytes land in the
// caller's range) and a stream write's request (result placeholder, the
// bytes, nothing after them).
struct ReadIntoRecord {
  int32_t* result;
  // The range is both input and output: before the read it spans the caller's whole buffer, and
  // afterwards its end marks the bytes received, such as 300 out of 4096.
  zyn::range_t<uint8_t>* bytes;
  uint32_t* done;
};
constexpr ArgumentFieldEntry kReadIntoReply[] = {{&kI32ByReference, offsetof(ReadIntoRecord, result)},
                                                 {&kByteRangeByReference, offsetof(ReadIntoRecord, bytes)},
                                                 {&kI32ByReference, offsetof(ReadIntoRecord, done)},
                                                 {}};
constexpr ArgumentFieldEntry kReadIntoHead[] = {kReadIntoReply[0], {}};
constexpr ArgumentFieldEntry kReadIntoTail[] = {kReadIntoReply[2], {}};

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  // 7 is odd, so the byte values run through all 256 before repeating. Bytes that arrive shifted
  // by less than 256 positions therefore do not compare equal.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// The reply of a stream read is read in pieces: the caller's buffer gets
// the bytes straight from the received block; the members around them
// and every failure come out as reading the whole record gives them.
TEST_F(ArgumentTables, TakenOverBytesLandInTheCallersBufferAsTheWholeRecordReadsThem) {
  struct Row {
    const char* name;
    size_t size;      // bytes the reply carries
    size_t capacity;  // the caller's buffer
    bool split;       // the reply arrives in two rope nodes, cut inside the bytes
    size_t cutShort;  // bytes taken off the stream's end
    size_t extra;     // bytes appended after the record
    zyn::result_t expected;
  };
  // The cuts rely on `done` being 0x12345, which takes three bytes, 84 C6 45. Taking off 2 leaves
  // a lone 84 that announces more to come; taking off 3 removes the count cleanly, which reads as
  // a writer with fewer members; taking off 4000 removes the count and 3997 of the 8192 data
  // bytes.
  const Row rows[] = {
      {"64 KiB in one block", 64u << 10, 64u << 10, false, 0, 0, zyn::sOk},
      {"64 KiB across two nodes", 64u << 10, 64u << 10, true, 0, 0, zyn::sOk},
      {"a short read into a larger buffer", 300, 4096, false, 0, 0, zyn::sOk},
      {"small: read whole", 100, 4096, false, 0, 0, zyn::sOk},
      {"more bytes than the buffer holds", 8192, 4096, false, 0, 0, zyn::eBufferTooSmall},
      {"the stream ends inside the bytes", 8192, 8192, false, 4000, 0, zyn::eUnspecified},
      {"the count cut inside its varint", 8192, 8192, false, 2, 0, zyn::eInvalidSize},
      {"no count: the writer had fewer members", 8192, 8192, false, 3, 0, zyn::sOk},
      {"bytes after the record stay in the reader", 8192, 8192, false, 0, 3, zyn::sOk},
  };
  const SerializationPair pair = Pair();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes data = Pattern(row.size);
    int32_t result = 7;
    uint32_t done = 0x12345;
    // The range type wants mutable pointers, but this record is only serialized, so the pattern is
    // not written to.
    zyn::range_t<uint8_t> sentRange(const_cast<uint8_t*>(data.data()), const_cast<uint8_t*>(data.data()) + data.size());
    ReadIntoRecord sent{&result, &sentRange, &done};
    Bytes stream = Whole(&sent, kReadIntoReply);
    stream.resize(stream.size() - row.cutShort);
    stream.insert(stream.end(), row.extra, 0xEE);

    // The same stream read whole and read in pieces.
    struct Reading {
      int32_t result = 0;
      uint32_t done = 0;
      Bytes buffer;
      zyn::range_t<uint8_t> range;
      zyn::result_t code = zyn::sOk;
      uint64_t position = 0;
    } whole, pieces;
    // Both readings get the same stream, buffer size and node layout and differ only in
    // SetTakeOver, so a difference between them comes from reading in pieces.
    for (Reading* reading : {&whole, &pieces}) {
      // Pre-filled with CC so that bytes which were never stored differ from the pattern instead
      // of passing as zeros.
      reading->buffer.assign(row.capacity, 0xCC);
      reading->range = zyn::range_t<uint8_t>(reading->buffer.data(), reading->buffer.data() + row.capacity);
      ReadIntoRecord received{&reading->result, &reading->range, &reading->done};
      Pack pack(kReadIntoReply, kReadIntoReply, &received);
      // The third member of TakeOver is `into`, here the same range the record points at. When the
      // pieces cannot read the stream, the whole-record pass therefore delivers to the same place.
      if (reading == &pieces) pack.SetTakeOver({kReadIntoHead, kReadIntoTail, &reading->range});
      zyn::rope_v1::Rope rope;
      // Half of the 64 KiB stream lies well inside the data, so neither node holds all of it.
      // Without a split the cut is the stream's end, and the second node is added from an empty
      // range.
      const size_t cut = row.split ? stream.size() / 2 : stream.size();
      ASSERT_EQ(rope.AddNodeWithData(zyn::range_t<const uint8_t>(stream.data(), stream.data() + cut), 1), zyn::sOk);
      ASSERT_EQ(rope.AddNodeWithData(zyn::range_t<const uint8_t>(stream.data() + cut, stream.data() + stream.size()), 1),
                zyn::sOk);
      zyn::rope_v1::RopeReader reader;
      ASSERT_EQ(reader.Assign(rope.View(), 1), zyn::sOk);
      reading->code = pack.DeserializeFromRope(&pair, &reader);
      reading->position = reader.Position();
    }
    EXPECT_EQ(pieces.code, row.expected);
    EXPECT_EQ(whole.code, row.expected);
    // After a failure only the codes are compared; the contents of the buffer and the members are
    // left open.
    if (row.expected != zyn::sOk) continue;
    EXPECT_EQ(pieces.position, whole.position) << "left-over bytes stay where the whole read leaves them";
    EXPECT_EQ(pieces.result, 7);
    // Compared with the whole reading, not with 0x12345: in the row without a count both must keep
    // their initial 0.
    EXPECT_EQ(pieces.done, whole.done);
    EXPECT_EQ(pieces.range.begin(), pieces.buffer.data()) << "the caller's own buffer";
    EXPECT_EQ(Bytes(pieces.range.begin(), pieces.range.end()), data);
    EXPECT_EQ(Bytes(pieces.range.begin(), pieces.range.end()), Bytes(whole.range.begin(), whole.range.end()));
  }
}

// A stream write's request on the called side: the target reads the bytes
// where they were received when they lie in one node, else a copy.
TEST_F(ArgumentTables, ViewedBytesStayInTheReceivedBlockWhereTheyLieInOneNode) {
  struct Row {
    const char* name;
    size_t size;
    bool split;
    bool inPlace;
  };
  const Row rows[] = {
      {"64 KiB in one node", 64u << 10, false, true},
      {"64 KiB across two nodes", 64u << 10, true, false},
      {"small: read whole", 64, false, false},
  };
  const SerializationPair pair = Pair();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes data = Pattern(row.size);
    int32_t result = 0;
    uint32_t done = 9;
    zyn::vector_t<uint8_t> vector;
    vector.append(data.data(), data.data() + data.size());
    ReadRecord sent{&result, &vector, &done};
    const Bytes stream = Whole(&sent, kReadReply);

    zyn::rope_v1::Rope rope;
    const size_t cut = row.split ? stream.size() / 2 : stream.size();
    ASSERT_EQ(rope.AddNodeWithData(zyn::range_t<const uint8_t>(stream.data(), stream.data() + cut), 1), zyn::sOk);
    ASSERT_EQ(rope.AddNodeWithData(zyn::range_t<const uint8_t>(stream.data() + cut, stream.data() + stream.size()), 1),
              zyn::sOk);
    int32_t readResult = 0;
    uint32_t readDone = 0;
    zyn::vector_t<uint8_t> spill;
    zyn::range_t<const uint8_t> view;
    bool inPlace = false;
    // The record's vector is also the take-over's `spill`, so bytes that are not viewed in place
    // land in one vector, whether they were copied from two nodes or read as part of the whole
    // record.
    ReadRecord received{&readResult, &spill, &readDone};
    Pack pack(kReadReply, kReadReply, &received);
    // With `into` null the bytes go to a view or to the spill. The view points into the rope's
    // node, so it may be used only while `rope` lives.
    pack.SetTakeOver({kReadReplyHead, kReadReplyTail, nullptr, &view, &spill, &inPlace});
    zyn::rope_v1::RopeReader reader;
    ASSERT_EQ(reader.Assign(rope.View(), 1), zyn::sOk);
    ASSERT_EQ(pack.DeserializeFromRope(&pair, &reader), zyn::sOk);
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(readDone, 9u);
    EXPECT_EQ(inPlace, row.inPlace);
    const zyn::range_t<const uint8_t> seen = inPlace ? view : spill.as_range();
    EXPECT_EQ(Bytes(seen.begin(), seen.end()), data);
    if (row.inPlace) {
      // The bounds come from the rope's own node rather than from `stream`, because the view has
      // to lie in the received block.
      const uint8_t* block = rope[0].begin;
      EXPECT_TRUE(seen.begin() >= block && seen.end() <= rope[0].end) << "a range over the received block";
      EXPECT_TRUE(spill.empty()) << "no copy";
    }
  }
}

// A stream write's request on the calling side: the caller's own block is
// a node of the request rope; the stream is the whole record's.
TEST_F(ArgumentTables, LentBytesTravelWhereTheCallerKeepsThem) {
  struct Row {
    const char* name;
    size_t size;
    bool lent;
  };
  const Row rows[] = {
      {"64 KiB", 64u << 10, true},
      {"one byte past the small-record buffer", kSmallRecordSize + 1, true},
      {"small: serialized whole", kSmallRecordSize, false},
      {"empty: serialized whole", 0, false},
  };
  const SerializationPair pair = Pair();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the rope, and so destroyed after it: in the lent rows the rope points
    // straight at these bytes and does not own them.
    Bytes data = Pattern(row.size);
    int32_t result = 0;
    uint32_t done = 5;
    zyn::range_t<uint8_t> range(data.data(), data.data() + data.size());
    ReadIntoRecord sent{&result, &range, &done};
    const Bytes whole = Whole(&sent, kReadIntoReply);

    Pack writer(kReadIntoReply, kReadIntoReply, &sent);
    // `bytes` is null and `borrowed` names the range, so the block stays the caller's and nothing
    // is emptied, unlike the vector form.
    writer.SetHandOver({kReadIntoHead, kReadIntoTail, nullptr, &range});
    zyn::rope_v1::Rope rope;
    ASSERT_EQ(writer.SerializeAppend(&pair, &rope), zyn::sOk);
    zyn::vector_t<uint8_t> out;
    ASSERT_EQ(zyn::rope_v1::ReadStreamToVector(rope.View(), 1, &out), zyn::sOk);
    EXPECT_EQ(Bytes(out.begin(), out.end()), whole) << "the same bytes as the whole record";
    bool callersBlock = false;
    for (size_t i = 0; i < rope.GetSize(); ++i) callersBlock |= rope[i].begin == data.data() && row.size != 0;
    EXPECT_EQ(callersBlock, row.lent) << "a node over the caller's own bytes";
  }
}

TEST_F(ArgumentTables, DescriptorHasRoomForTenPositionsAndTheEndRecord) {
  // Twelve entries and the zeroed thirteenth as the end, two more than the descriptor has
  // positions for. Entry 9 sits at 4 * 9 = 36 and is the last one kept; record 10 is the end
  // record.
  ArgumentFieldEntry table[13] = {};
  for (int i = 0; i < 12; ++i) table[i] = {&kU32InRecord, static_cast<uint32_t>(4 * i)};
  zyn::MetaInfoField storage[kMaxArgumentPositions + 1];
  zyn::MetaInfo header{};
  const zyn::MetaInfo* type = MakeArgumentsDescriptor(table, storage, &header);
  EXPECT_EQ(type->serid, 0u);
  EXPECT_EQ(type->fields[9].offset, 36u);
  EXPECT_EQ(type->fields[10].flags, zyn::field_flags::kEndOfTable) << "an 11th entry is cut, the end record stays";
}

// Tables as std::arrays, for the constant descriptors.
constexpr std::array<ArgumentFieldEntry, 4> kScanReplyArray = {
    {{&kI32ByReference, 0}, {&kNoValueTemplate, 0}, {&kBoolByReference, 16}, {}}};
constexpr std::array<ArgumentFieldEntry, 4> kTextReplyArray = {{{&kI32ByReference, offsetof(TextRecord, result)},
                                                                {&kNarrowStringByReference, offsetof(TextRecord, text)},
                                                                {&kByteVectorByReference, offsetof(TextRecord, bytes)},
                                                                {}}};
// The smallest valid table: the end entry alone, which yields a descriptor that starts with its
// end record.
constexpr std::array<ArgumentFieldEntry, 1> kEmptyArray = {{{}}};
// Value-initializing the array leaves the thirteenth entry with a null template, which ends the
// table; the loop must not fill it.
constexpr std::array<ArgumentFieldEntry, 13> kTwelveArray = [] {
  std::array<ArgumentFieldEntry, 13> table{};
  for (uint32_t i = 0; i < 12; ++i) table[i] = {&kU32InRecord, 4 * i};
  return table;
}();

// A constant descriptor holds the records of the one looked up
// by table (the same bytes then travel), up to its end record.
TEST_F(ArgumentTables, CompileTimeDescriptorsHoldTheLookedUpRecords) {
  struct Row {
    const char* name;
    const zyn::MetaInfo* made;
    const ArgumentFieldEntry* table;
  };
  const Row rows[] = {
      {"scan reply", ConstantArgumentsDescriptor<kScanReplyArray>::Get(), kScanReplyArray.data()},
      {"text reply", ConstantArgumentsDescriptor<kTextReplyArray>::Get(), kTextReplyArray.data()},
      {"no entries", ConstantArgumentsDescriptor<kEmptyArray>::Get(), kEmptyArray.data()},
      {"cut at ten", ConstantArgumentsDescriptor<kTwelveArray>::Get(), kTwelveArray.data()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const zyn::MetaInfo* looked = StaticArgumentsDescriptor(row.table);
    ASSERT_NE(looked, nullptr);
    EXPECT_EQ(row.made->serid, looked->serid);
    EXPECT_EQ(row.made->name, looked->name);
    EXPECT_EQ(row.made->size, looked->size);
    EXPECT_EQ(row.made->traits, looked->traits);
    for (size_t i = 0;; ++i) {
      SCOPED_TRACE(i);
      const zyn::MetaInfoField& a = row.made->fields[i];
      const zyn::MetaInfoField& b = looked->fields[i];
      EXPECT_EQ(a.type, b.type);
      EXPECT_EQ(a.flags, b.flags);
      EXPECT_EQ(a.offset, b.offset);
      EXPECT_EQ(a.size, b.size);
      EXPECT_EQ(a.extension, b.extension);
      EXPECT_EQ(a.valueSerializer, b.valueSerializer);
      // Only whether a name exists is compared: equal "" literals from two translation units may
      // have different addresses. The end record's name is null, the others' are not.
      EXPECT_EQ(a.name == nullptr, b.name == nullptr);
      // Stops at whichever end record comes first, so descriptors of different length fail on the
      // flags check above without the loop running past the shorter one.
      if (b.flags == zyn::field_flags::kEndOfTable || a.flags == zyn::field_flags::kEndOfTable) break;
    }
  }
}

TEST_F(ArgumentTables, SerializeToBlockLeavesTheBufferToTheCaller) {
  int32_t result = 0;
  uint64_t processId = 5;
  ShowSettingsRecord show{&result, &processId};
  Pack pack(kShowSettingsRequest, kShowSettingsReply, &show);
  // The block brings its allocator and starts without a buffer. SerializeToBlock fills in buffer
  // and size, and the buffer then belongs to the caller, who frees it through that same allocator.
  SerializedBlock block{&allocator, nullptr, 0};
  const SerializationPair pair = Pair();
  ASSERT_EQ(pack.SerializeToBlock(&pair, &block), zyn::sOk);
  EXPECT_EQ(Bytes(block.buffer, block.buffer + block.size), (Bytes{1, 0, 0, 0, 0, 5}));
  allocator.Free(block.buffer);
}

}  // namespace
