// Tests of the binary format's byte-level pieces: varints, the output
// buffer's growth and measuring, sticky failures, and the stream header.
#include "zyn/serialization/binary_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "zyn/serialization/testing/test_records.h"

namespace zyn::binary {
namespace {

using serialization_test::Hex;
using serialization_test::ToHex;

// The result points into `bytes` and owns nothing, so the vector must outlive it; the tests keep
// it in a named local for that reason.
InputBuffer Over(const std::vector<uint8_t>& bytes) {
  InputBuffer in;
  in.data = bytes.data();
  in.capacity = in.limit = static_cast<uint32_t>(bytes.size());
  return in;
}

TEST(Varint, EncodesMostSignificantGroupFirst) {
  struct Row {
    uint64_t value;
    const char* bytes;
  };
  // The rows sit on the edges of the 7-bit groups: 16383 is 127 * 128 + 127 and fills two bytes,
  // while 16384 needs a third. A full 32-bit value leaves 4 bits for its first group (8F), a full
  // 64-bit value 1 bit (81).
  const Row rows[] = {
      {0, "00"},
      {127, "7F"},
      {128, "81 00"},
      {300, "82 2C"},
      {16383, "FF 7F"},
      {16384, "81 80 00"},
      {0x6680855C, "86 B4 82 8A 5C"},
      {0x80000040, "88 80 80 80 40"},
      {0xFFFFFFFF, "8F FF FF FF 7F"},
      {0xFFFFFFFFFFFFFFFFull, "81 FF FF FF FF FF FF FF FF 7F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    uint8_t out[kMaxVarint64Bytes];
    const uint32_t n = EncodeVarint(row.value, out);
    EXPECT_EQ(ToHex(out, n), row.bytes);
    EXPECT_EQ(n, VarintLength(row.value));

    const std::vector<uint8_t> bytes = Hex(row.bytes);
    InputBuffer in = Over(bytes);
    uint64_t back = 0;
    ASSERT_EQ(in.ReadVarint64(&back), sOk);
    EXPECT_EQ(back, row.value);
    EXPECT_EQ(in.position, bytes.size());
    // The 64-bit row is left out here because its ten bytes exceed the five that ReadVarint32
    // accepts.
    if (row.value <= 0xFFFFFFFF) {
      InputBuffer in32 = Over(bytes);
      uint32_t back32 = 0;
      ASSERT_EQ(in32.ReadVarint32(&back32), sOk);
      EXPECT_EQ(back32, row.value);
    }
  }
}

TEST(Varint, RejectsMalformedAndTruncatedInput) {
  struct Row {
    const char* bytes;
    bool wide;
    result_t expected;
    const char* why;
  };
  // The number of bytes consumed decides between the two errors. Four bytes that all announce
  // another end in eInvalidSize, but after five the reader gives eUnspecified without looking for
  // a sixth, so it makes no difference whether that byte is there.
  const Row rows[] = {
      {"", false, eOutOfSpace, "no byte where the value starts"},
      {"81", false, eInvalidSize, "data ends after the first byte"},
      {"81 80 80 80", false, eInvalidSize, "data ends inside"},
      {"81 80 80 80 80 00", false, eUnspecified, "a sixth byte"},
      {"81 80 80 80 80", false, eUnspecified, "the fifth byte announces a sixth"},
      {"81 80 80 80 80 80 80 80 80 80 00", true, eUnspecified, "an eleventh byte"},
      {"", true, eOutOfSpace, "no byte (64-bit)"},
      {"FF", true, eInvalidSize, "data ends after the first byte (64-bit)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::vector<uint8_t> bytes = Hex(row.bytes);
    InputBuffer in = Over(bytes);
    if (row.wide) {
      // The 7 is a marker: a failed read must leave the caller's variable as it was.
      uint64_t v = 7;
      EXPECT_EQ(in.ReadVarint64(&v), row.expected);
      EXPECT_EQ(v, 7u);
    } else {
      uint32_t v = 7;
      EXPECT_EQ(in.ReadVarint32(&v), row.expected);
      EXPECT_EQ(v, 7u);
    }
  }
}

// Five groups of seven ones make 35 bits, and the cast to 32 bits drops the upper three. The
// reader therefore accepts a first byte of FF, where the encoder would write 8F for the same
// result.
TEST(Varint, ValueIsTakenModulo32Bits) {
  const std::vector<uint8_t> bytes = Hex("FF FF FF FF 7F");  // 35 bits of ones
  InputBuffer in = Over(bytes);
  uint32_t v = 0;
  ASSERT_EQ(in.ReadVarint32(&v), sOk);
  EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST(Varint, EveryPrefixOfAnEncodingIsTruncated) {
  uint8_t full[kMaxVarint64Bytes];
  const uint32_t n = EncodeVarint(0x80000040, full);
  // The value encodes to five bytes, so the lengths run from 0 to 4 and the complete encoding is
  // not among them. Length 0 fails before the value starts, the others inside it.
  for (uint32_t len = 0; len < n; ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> bytes(full, full + len);
    InputBuffer in = Over(bytes);
    uint32_t v = 0;
    EXPECT_EQ(in.ReadVarint32(&v), len == 0 ? eOutOfSpace : eInvalidSize);
  }
}

TEST(InputBuffer, FixedWidthReadsStopAtTheLimit) {
  const std::vector<uint8_t> bytes = Hex("34 12 78 56 34 12");
  InputBuffer in = Over(bytes);
  uint16_t u16 = 0;
  ASSERT_EQ(in.ReadU16(&u16), sOk);
  EXPECT_EQ(u16, 0x1234);
  // Only the limit is lowered; the bytes behind it are still in the vector, so the failure proves
  // that reads obey limit and not capacity.
  in.limit = 5;  // three bytes left of a four-byte value
  uint32_t u32 = 0;
  EXPECT_EQ(in.ReadU32(&u32), eInvalidSize);
  // A failed fixed-width read consumes nothing, which is why the same read succeeds once the limit
  // is raised again.
  EXPECT_EQ(in.position, 2u);
  in.limit = 6;
  ASSERT_EQ(in.ReadU32(&u32), sOk);
  EXPECT_EQ(u32, 0x12345678u);
  EXPECT_EQ(in.ReadU32(&u32), eOutOfSpace);
  uint8_t byte = 0;
  EXPECT_EQ(in.ReadByte(&byte), eOutOfSpace);
  // Moved back by hand to leave exactly one byte, the case between a full value and no data.
  in.position = 5;
  EXPECT_EQ(in.ReadU16(&u16), eInvalidSize);
}

TEST(OutputBuffer, GrowsThroughTheAllocator) {
  testing::CountingAllocator alloc;
  OutputBuffer out;
  out.allocator = &alloc;
  ASSERT_EQ(out.WriteByte(1), sOk);
  EXPECT_EQ(out.capacity, 32u);  // the smallest block
  // 1 + 31 bytes fill the block to exactly 32, which must not grow it; the next byte needs 33 and
  // does.
  std::vector<uint8_t> more(31, 2);
  ASSERT_EQ(out.Write(more.data(), more.size()), sOk);
  EXPECT_EQ(out.capacity, 32u);
  ASSERT_EQ(out.WriteByte(3), sOk);
  EXPECT_EQ(out.capacity, 64u);  // doubled
  // 33 + 200 = 233 bytes are needed, and 233 + 1 = 234 is more than twice 64.
  std::vector<uint8_t> big(200, 4);
  ASSERT_EQ(out.Write(big.data(), big.size()), sOk);
  EXPECT_EQ(out.capacity, 234u);  // the size needed plus one beats doubling
  EXPECT_EQ(out.size, 233u);
  // The three positions hold the first byte written, the byte that forced the second block and the
  // last byte, so they show that the contents survived each copy.
  EXPECT_EQ(out.data[0], 1);
  EXPECT_EQ(out.data[32], 3);
  EXPECT_EQ(out.data[232], 4);
  EXPECT_EQ(alloc.live_blocks(), 1u);  // every replaced block was freed
  out.FreeOwnBlock();
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(OutputBuffer, CallersBlockIsReplacedButNeverFreed) {
  testing::CountingAllocator alloc;
  // This array lives on the stack and must never reach the allocator's Free.
  uint8_t mine[4] = {9, 9, 9, 9};
  OutputBuffer out;
  out.data = mine;
  out.capacity = sizeof mine;
  out.allocator = &alloc;
  out.external = 1;
  ASSERT_EQ(out.WriteU32(0x01020304), sOk);
  EXPECT_EQ(out.data, mine);  // filled in place
  ASSERT_EQ(out.WriteByte(5), sOk);
  EXPECT_NE(out.data, mine);
  // The flag is cleared with the replacement; otherwise FreeOwnBlock below would leave the new
  // block allocated.
  EXPECT_EQ(out.external, 0);
  EXPECT_EQ(ToHex(out.data, out.size), "04 03 02 01 05");
  EXPECT_EQ(alloc.frees(), 0u);
  out.FreeOwnBlock();
  EXPECT_EQ(alloc.frees(), 1u);
}

// There is no allocator and counting is not allowed, so the first write that does not fit has
// nowhere to go.
TEST(OutputBuffer, FailureIsStickySoNoBytesGoMissing) {
  uint8_t block[3] = {};
  OutputBuffer out;
  out.data = block;
  out.capacity = sizeof block;
  out.external = 1;
  EXPECT_EQ(out.WriteU32(7), eBufferTooSmall);
  // One byte would fit, but the stream already lost four.
  EXPECT_EQ(out.WriteByte(1), eBufferTooSmall);
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(out.failure, eBufferTooSmall);
}

// The first write finds capacity 0 and switches to counting. The sizes are 2 for the varint and 4
// for the integer; the write at position 2 ends at 6 as well, so it adds nothing.
TEST(OutputBuffer, MeasuringCountsWithoutStoring) {
  OutputBuffer out;
  out.measureFlags = OutputBuffer::kCountingAllowed;
  ASSERT_EQ(out.WriteVarint(300), sOk);
  ASSERT_EQ(out.WriteU32(1), sOk);
  ASSERT_EQ(out.WriteU32At(2, 9), sOk);
  EXPECT_TRUE(out.counting());
  EXPECT_EQ(out.size, 6u);
  EXPECT_EQ(out.data, nullptr);
}

// Counting makes the limit reachable without allocating 4 GiB. 0xFFFFFFFB + 4 is 0xFFFFFFFF, the
// largest size allowed, and one more byte would need 0x100000000.
TEST(OutputBuffer, StreamsOf4GiBAreRefused) {
  OutputBuffer out;
  out.measureFlags = OutputBuffer::kCountingAllowed;
  ASSERT_EQ(out.WriteU32At(0xFFFFFFFBu, 1), sOk);  // ends at the last 32-bit position
  EXPECT_EQ(out.size, 0xFFFFFFFFu);
  EXPECT_EQ(out.WriteByte(1), eInvalidArgument);
  EXPECT_EQ(out.failure, eInvalidArgument);
  EXPECT_EQ(out.size, 0xFFFFFFFFu);
}

TEST(StreamHeader, WrittenByMode) {
  struct Row {
    uint32_t mode;
    const char* bytes;
  };
  // Mode 0x10100 keeps 0x0100 as its low word, stored as 00 01. In the last row bit 0 of the mode
  // is set, so ~mode & 3 is 2, and the 0x10 bit does not suppress the "strm" header.
  const Row rows[] = {
      {0, "01 00 00 00"},
      {0x8, "01 00 08 00"},
      {0x10, ""},
      {0x18, ""},
      {0x100000, "01 00 00 00"},
      {0x10100, "01 00 00 01"},  // the low 16 bits
      {0x200000, "73 74 72 6D 02 00 00 00 03 00 00 00"},
      {0x200003, "73 74 72 6D 02 00 00 00 00 00 00 00"},
      {0x200011, "73 74 72 6D 02 00 00 00 02 00 00 00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    OutputBuffer out;
    out.measureFlags = 0;
    testing::CountingAllocator alloc;
    out.allocator = &alloc;
    WriteHeader(out, row.mode);
    EXPECT_EQ(out.failure, sOk);
    EXPECT_EQ(ToHex(out.data, out.size), row.bytes);
    // OutputBuffer has no destructor, so its block must be given back while the allocator still
    // exists. Rows without a header never allocated one, and the call then only resets the fields.
    out.FreeOwnBlock();
  }
}

TEST(StreamHeader, ReadAndCompared) {
  struct Row {
    const char* why;
    uint32_t mode;
    const char* bytes;
    result_t expected;
    uint32_t version;
    uint32_t position;
  };
  // Empty input gives version 0 because the missing bytes read as zeros, while modes that expect
  // no header report 1 and leave the position at 0. A differing mode word is found only after the
  // header was consumed, so the position is still 4 there.
  const Row rows[] = {
      {"reader mode 0 accepts any mode word", 0, "01 00 08 00", sOk, 1, 4},
      {"matching mode word", 0x8, "01 00 08 00", sOk, 1, 4},
      {"differing mode word", 0x8, "01 00 00 00", eInvalidSignature, 1, 4},
      {"only the low 16 bits are compared", 0x100008, "01 00 08 00", sOk, 1, 4},
      {"the version is reported, not checked", 0, "07 00 00 00", sOk, 7, 4},
      {"a short header reads as zeros", 0, "01", sOk, 1, 1},
      {"a short header fails a non-zero mode", 0x8, "01 00", eInvalidSignature, 1, 2},
      {"no header in mode 0x10", 0x10, "01 00 00 00", sOk, 1, 0},
      {"no header read in mode 0x200000", 0x200000, "73 74 72 6D", sOk, 1, 0},
      {"empty input", 0, "", sOk, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::vector<uint8_t> bytes = Hex(row.bytes);
    InputBuffer in = Over(bytes);
    // No row expects 99, so a version that was never stored would show up.
    uint32_t version = 99;
    EXPECT_EQ(ReadHeader(in, row.mode, &version), row.expected);
    EXPECT_EQ(version, row.version);
    EXPECT_EQ(in.position, row.position);
  }
}

}  // namespace
}  // namespace zyn::binary
