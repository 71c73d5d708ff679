/*
 * Checks the integrity code against a second, plainer implementation. The model first lays out the
 * whole hashed sequence in a byte vector and then hashes it in one loop, while the code under test
 * interleaves the values as it goes. A thin wrapper gives the tested function the model's argument
 * list, so tests can compare the two directly. Fixed vectors pin both to known results; the other
 * tests compare model and code, or codes with each other.
 */
#include "zyn/legacy/integrity/integrity.h"

#include <gtest/gtest.h>

#include <vector>

namespace zyn::legacy {
namespace {

using Bytes = std::vector<uint8_t>;

// The hashed byte sequence spelled out, hashed with the published FNV-1a
// 64-bit constants.
uint64_t Fnv1a64(const Bytes& bytes) {
  // The header's constants in decimal, so a slip in either spelling shows up as a mismatch.
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}
void Append(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t Reference(uint64_t a, uint64_t b, const Bytes& data, bool skip, const uint64_t* ts) {
  Bytes seq;
  const Bytes d = skip ? Bytes() : data;
  // For 100 bytes this gives 64 and then 36, with nothing left for the tail; for short data the
  // minimum keeps the iterators below in range.
  const size_t first = std::min<size_t>(d.size(), 64);
  const size_t second = std::min<size_t>(d.size() - first, 64);
  seq.insert(seq.end(), d.begin(), d.begin() + first);
  if (a != 0) Append(seq, a);
  seq.insert(seq.end(), d.begin() + first, d.begin() + first + second);
  if (a != 0) Append(seq, b);
  if (ts != nullptr) Append(seq, *ts);
  seq.insert(seq.end(), d.begin() + first + second, d.end());
  return Fnv1a64(seq);
}

uint64_t Code(uint64_t a, uint64_t b, const Bytes& data, bool skip, const uint64_t* ts) {
  IntegrityInputs in;
  in.a = a;
  in.b = b;
  in.data = make_range(data.data(), data.size());
  in.skipData = skip;
  // A null pointer means no time stamp. A pointer to 0 means one is present, and its eight zero
  // bytes still change the hash.
  in.hasTimestamp = ts != nullptr;
  in.timestamp = ts != nullptr ? *ts : 0;
  return ComputeIntegrityCode(in);
}

TEST(LegacyIntegrityCode, Vectors) {
  const uint64_t zero = 0;
  const Bytes abc = {'a', 'b', 'c'};
  const struct {
    const char* name;
    uint64_t a, b;
    Bytes data;
    const uint64_t* ts;
    uint64_t expected;
  } vectors[] = {
      {"V4 empty, A = 0", 0, 0, {}, nullptr, 0xCBF29CE484222325ull},
      {"V4 empty, A = 1, B = 2", 1, 2, {}, nullptr, 0x7717980363C8E066ull},
      {"V4 abc, A = 1, B = 2", 1, 2, abc, nullptr, 0x2E577E6D06F98588ull},
      {"V3 empty, A = 0, ts = 0", 0, 0, {}, &zero, 0xA8C7F832281A39C5ull},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    // The model is held to the literal as well, so a mistake shared by both implementations cannot
    // pass here.
    EXPECT_EQ(Reference(v.a, v.b, v.data, false, v.ts), v.expected);
    EXPECT_EQ(Code(v.a, v.b, v.data, false, v.ts), v.expected);
  }
}

TEST(LegacyIntegrityCode, LongDataInterleavesTheSessionValues) {
  Bytes data(200);
  // 13 is odd, so the 200 bytes all differ modulo 256 and a stretch hashed in the wrong place
  // changes the input.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  const uint64_t ts = 0x01DA2B3C4D5E6F70ull;
  // The sizes straddle both cut points: 65 leaves one byte after A, and 129 leaves one byte after
  // B and the time stamp.
  for (size_t size : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
    SCOPED_TRACE(size);
    const Bytes d(data.begin(), data.begin() + size);
    EXPECT_EQ(Code(0x1111, 0x2222, d, false, &ts), Reference(0x1111, 0x2222, d, false, &ts));
    EXPECT_EQ(Code(0x1111, 0x2222, d, false, nullptr), Reference(0x1111, 0x2222, d, false, nullptr));
    // A = 0 leaves B out as well.
    EXPECT_EQ(Code(0, 0x2222, d, false, nullptr), Reference(0, 0, d, false, nullptr));
  }
  // Each value sits where it belongs: swapping them changes the code.
  EXPECT_NE(Code(1, 2, data, false, nullptr), Code(2, 1, data, false, nullptr));
}

TEST(LegacyIntegrityCode, DataIsLeftOutForCallTypeThreeAndAbove) {
  EXPECT_FALSE(IntegritySkipsData(0));
  EXPECT_FALSE(IntegritySkipsData(2));
  EXPECT_TRUE(IntegritySkipsData(3));
  EXPECT_TRUE(IntegritySkipsData(0xFFF0));
  const Bytes one = {1, 2, 3};
  const Bytes other(300, 0xEE);
  const uint64_t ts = 5;
  EXPECT_EQ(Code(7, 8, one, true, nullptr), Code(7, 8, other, true, nullptr));
  // Skipping the data equals having none, while the session values and the time stamp still count.
  EXPECT_EQ(Code(7, 8, one, true, &ts), Code(7, 8, {}, false, &ts));
  EXPECT_NE(Code(7, 8, one, false, nullptr), Code(7, 8, other, false, nullptr));
}

}  // namespace
}  // namespace zyn::legacy
