#include "zyn/legacy/call_data/call_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zyn/legacy/call_data/arguments.h"

namespace zyn::legacy::call_data {
namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t Word(const void* p) { return reinterpret_cast<uintptr_t>(p); }
std::vector<uint8_t> Bytes(const CallDataWriter& w) { return {w.data().begin(), w.data().end()}; }

// The header, a 4-byte value, two empty strings and an 8-byte value by
// reference: each record 31 bytes plus its size after the one before; the
// strings passed by value are marked present (the receiver passes them as
// pointers only then), the value is copied whatever its field says.
TEST(CallData, VectorWithEmptyStringsAndStrides) {
  uint64_t out = 0x0102030405060708ull;
  CallDataWriter w;
  ASSERT_EQ(w.Begin({0x1122334455667788ull, 4, 13, 99, 0xAABBCCDDu}), 0);
  const uint32_t types[] = {4, 9, 10, 0x80000005u};
  const uint64_t values[] = {7, Word(""), Word(u""), Word(&out)};
  ASSERT_EQ(WriteArguments(&w, types, values, {}), 0);

  std::vector<uint8_t> expected(163, 0);
  Put64(expected, 0, 0x1122334455667788ull);
  Put32(expected, 8, 4);
  Put32(expected, 12, 13);
  Put32(expected, 16, 4);  // the record count, whatever Begin was given
  Put32(expected, 20, 0xAABBCCDDu);
  struct Rec {
    size_t at;
    uint32_t type, size, next;
    uint64_t address;
  } recs[] = {{24, 4, 4, 59, 0},
                {59, 9, 1, 91, kPresentMark},
                {91, 10, 2, 124, kPresentMark},
                {124, 0x80000005u, 8, 0, Word(&out)}};
  for (const Rec& r : recs) {
    Put32(expected, r.at, r.type);
    Put32(expected, r.at + 4, r.size);
    Put32(expected, r.at + 8, r.next);
    Put32(expected, r.at + 12, 0xFEEDFACEu);
    Put64(expected, r.at + 16, r.address);
  }
  expected[48] = 7;                                   // the value
  Put64(expected, 148, 0x0102030405060708ull);        // the by-reference value
  EXPECT_EQ(Bytes(w), expected);
  ASSERT_EQ(w.references().size(), 1u);
  EXPECT_EQ(w.references()[0].offset, 124u);
}

TEST(CallData, GrowsByTheRecordOr16384) {
  struct Case {
    std::vector<uint32_t> sizes;
    size_t capacity;
  } cases[] = {
      {{100}, 16384},
      {{20000}, 16384 + 20024},              // one record larger than 16384: by its size
      {{5000, 5000, 5000, 5000}, 2 * 16384},  // the fourth does not fit: by 16384
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    CallDataWriter w;
    ASSERT_EQ(w.Begin({}), 0);
    std::vector<uint8_t> payload(20000, 0x5A);
    size_t end = 24;
    for (uint32_t size : c.sizes) {
      ASSERT_EQ(w.AddRecord(48, payload.data(), size, nullptr), 0);
      end += 31 + size;
    }
    EXPECT_EQ(w.capacity(), c.capacity);
    EXPECT_EQ(w.data().size(), end);
    // Every record reads back whole.
    std::vector<uint8_t> bytes = Bytes(w);
    size_t n = 0;
    ASSERT_EQ(WalkRecords(make_range(bytes.data(), bytes.size()), 24, 10,
                          [&](const RecordView& r) {
                            EXPECT_EQ(r.size, c.sizes[n]);
                            EXPECT_EQ(r.data[0], 0x5A);
                            ++n;
                            return sOk;
                          }),
              0);
    EXPECT_EQ(n, c.sizes.size());
  }
}

TEST(CallData, BuffersObjectsAndSerializables) {
  uint8_t in[5] = {1, 2, 3, 4, 5};
  uint32_t inSize = 5;
  int object = 0;
  int* objectRef = &object;
  CallDataWriter w;
  ASSERT_EQ(w.Begin({}), 0);
  ArgumentConverters converters;
  converters.objectToHandle = [](void*, void* o) -> uint64_t { return o != nullptr ? 0xABCDu : 0; };
  converters.serialize = [](void*, void*, uint8_t* buffer, uint32_t size, uint32_t* written) -> result_t {
    if (size < 10000) return eBufferTooSmall;  // grows twice: 4096, 8192, 12288
    std::memset(buffer, 0x77, 10000);
    *written = 10000;
    return sOk;
  };
  const uint32_t types[] = {48, 48 | kSizeByPointer, 48 | kOutObject, 50, 50 | kObjectPointer, 57};
  const uint64_t values[] = {Word(in), 3, Word(in), Word(&inSize), Word(in), 4, Word(&object), Word(&objectRef), 1};
  ASSERT_EQ(WriteArguments(&w, types, values, converters), 0);
  std::vector<uint8_t> bytes = Bytes(w);
  std::vector<RecordView> recs;
  ASSERT_EQ(WalkRecords(make_range(bytes.data(), bytes.size()), 24, 10,
                        [&](const RecordView& r) {
                          recs.push_back(r);
                          return sOk;
                        }),
            0);
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].size, 3u);
  EXPECT_EQ(recs[1].size, 5u);
  EXPECT_EQ(recs[1].data[4], 5);
  EXPECT_EQ(recs[2].size, 4u);
  EXPECT_EQ(recs[2].data[0], 0);  // out only: nothing copied in
  EXPECT_EQ(recs[3].data[0], 0xCD);
  EXPECT_EQ(recs[4].data[1], 0xAB);
  EXPECT_EQ(recs[5].size, 10000u + 4096u);
  EXPECT_EQ(recs[5].data[9999], 0x77);
  EXPECT_EQ(recs[5].data[10000], 0);
  // Passed by value, each carries the present mark, never an address here.
  for (const RecordView& r : recs) EXPECT_EQ(r.address, kPresentMark);

  // Passed by value with null words: absent (the receiver passes null).
  CallDataWriter absent;
  ASSERT_EQ(absent.Begin({}), 0);
  const uint32_t nulls[] = {9, 48, 50, 50 | kObjectPointer, 57};
  const uint64_t zeros[] = {0, 0, 0, 0, 0, 0};
  ASSERT_EQ(WriteArguments(&absent, nulls, zeros, converters), 0);
  bytes = Bytes(absent);
  size_t seen = 0;
  ASSERT_EQ(WalkRecords(make_range(bytes.data(), bytes.size()), 24, 10,
                        [&](const RecordView& r) {
                          ++seen;
                          EXPECT_EQ(r.address, 0u) << "record " << seen;
                          return sOk;
                        }),
            0);
  EXPECT_EQ(seen, 5u);

  // An object by reference must say where it lives (bit 20): its word would
  // otherwise be the object, whose first word the reply would overwrite.
  CallDataWriter byReference;
  ASSERT_EQ(byReference.Begin({}), 0);
  const uint32_t bare[] = {kByReference | kKindObject};
  const uint64_t objectWord[] = {Word(&object)};
  EXPECT_EQ(WriteArguments(&byReference, bare, objectWord, converters), eInvalidArgument);
  EXPECT_TRUE(byReference.references().empty());

  // A serializer that never has room: refused after the capped growths.
  converters.serialize = [](void*, void*, uint8_t*, uint32_t, uint32_t*) -> result_t { return eBufferTooSmall; };
  CallDataWriter again;
  ASSERT_EQ(again.Begin({}), 0);
  const uint32_t one[] = {57};
  const uint64_t word[] = {1};
  EXPECT_EQ(WriteArguments(&again, one, word, converters), eBufferTooSmall);
  // Value words that run out.
  const uint32_t buffer[] = {48};
  EXPECT_EQ(WriteArguments(&again, buffer, word, converters), eInvalidArgument);
}

// What a request writes back: its own three out values, whatever the reply
// says about addresses.
struct Outs {
  uint32_t before = 0xC0FFEE00u;
  uint32_t number = 0;
  uint8_t buffer[16] = {};
  uint64_t handle = 0;
  uint32_t after = 0xC0FFEE11u;
};

struct Request {
  Outs outs;
  CallDataWriter w;
  std::vector<uint8_t> reply;  // a well-formed answer: the request with new values
  Request() {
    EXPECT_EQ(w.Begin({}), 0);
    const uint32_t types[] = {0x80000004u, 7, 0x80000000u | 48, 0x80000000u | kObjectPointer | 50};
    const uint64_t values[] = {Word(&outs.number), 0, Word(outs.buffer), 16, Word(&outs.handle)};
    EXPECT_EQ(WriteArguments(&w, types, values, {}), 0);
    reply = Bytes(w);
    // rec0 at 24 (4), rec1 at 59 (kind 7: no data), rec2 at 90 (16), rec3 at 137 (8).
    Put32(reply, 48, 0x12345678u);
    std::memset(reply.data() + 90 + 24, 0xEE, 16);
    Put64(reply, 137 + 24, 0x8877665544332211ull);
  }
};

TEST(CallDataReply, WritesOnlyTheRequestsOwnOutValues) {
  Request q;
  // A foreign address in every record's address field is not used.
  uint64_t victim = 0;
  for (size_t at : {24u, 59u, 90u, 137u}) Put64(q.reply, at + 16, Word(&victim));
  ASSERT_EQ(q.w.ApplyReply(make_range(q.reply.data(), q.reply.size()), nullptr, nullptr), 0);
  EXPECT_EQ(q.outs.number, 0x12345678u);
  EXPECT_EQ(q.outs.buffer[15], 0xEE);
  EXPECT_EQ(q.outs.handle, 0x8877665544332211ull);
  EXPECT_EQ(victim, 0u);
  EXPECT_EQ(q.outs.before, 0xC0FFEE00u);
  EXPECT_EQ(q.outs.after, 0xC0FFEE11u);
}

TEST(CallDataReply, HostileRepliesWriteNothing) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  } cases[] = {
      {"a bigger size", [](std::vector<uint8_t>& r) { Put32(r, 90 + 4, 40); }},
      {"a moved offset", [](std::vector<uint8_t>& r) { Put32(r, 59 + 8, 100); }},
      {"another type", [](std::vector<uint8_t>& r) { Put32(r, 24, 0x80000005u); }},
      {"a chain that runs back", [](std::vector<uint8_t>& r) { Put32(r, 90 + 8, 24); }},
      {"a chain into itself", [](std::vector<uint8_t>& r) { Put32(r, 59 + 8, 59); }},
      {"a size past the end", [](std::vector<uint8_t>& r) { Put32(r, 137 + 4, 0x7FFFFFF0u); }},
      {"a record cut off", [](std::vector<uint8_t>& r) { r.resize(137 + 20); }},
      {"no records", [](std::vector<uint8_t>& r) { Put32(r, 16, 0); }},
      {"a header cut off", [](std::vector<uint8_t>& r) { r.resize(20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request q;
    c.spoil(q.reply);
    EXPECT_EQ(q.w.ApplyReply(make_range(q.reply.data(), q.reply.size()), nullptr, nullptr), eInvalidSize);
    EXPECT_EQ(q.outs.number, 0u);
    EXPECT_EQ(q.outs.buffer[0], 0);
    EXPECT_EQ(q.outs.handle, 0u);
  }
  // A smaller size writes only that much.
  Request q;
  Put32(q.reply, 90 + 4, 2);
  ASSERT_EQ(q.w.ApplyReply(make_range(q.reply.data(), q.reply.size()), nullptr, nullptr), 0);
  EXPECT_EQ(q.outs.buffer[1], 0xEE);
  EXPECT_EQ(q.outs.buffer[2], 0);
}

TEST(CallDataWalk, BoundsAndCounts) {
  std::vector<uint8_t> b(200, 0);
  Put32(b, 24 + 4, 4);   // rec at 24, size 4
  Put32(b, 24 + 8, 60);  // next at 60 (>= 24 + 24 + 4)
  Put32(b, 60 + 4, 0);
  size_t count = 0;
  auto none = [](const RecordView&) { return sOk; };
  EXPECT_EQ(WalkRecords(make_range(b.data(), b.size()), 24, 10, none, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(WalkRecords(make_range(b.data(), b.size()), 24, 1, none), eMoreThan);
  Put32(b, 24 + 8, 51);  // overlaps the first record's data
  EXPECT_EQ(WalkRecords(make_range(b.data(), b.size()), 24, 10, none), eInvalidSize);
  EXPECT_EQ(WalkRecords(make_range(b.data(), b.size()), 10, 10, none), eInvalidSize);  // inside the header
  EXPECT_EQ(WalkRecords(make_range(b.data(), b.size()), 190, 10, none), eInvalidSize);
  EXPECT_EQ(WalkRecords(make_range(b.data(), b.size()), 0, 10, none, &count), 0);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace zyn::legacy::call_data
