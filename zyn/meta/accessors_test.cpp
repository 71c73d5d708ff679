/*
 * Checks how the array accessors count, resize, address and describe the items of a container they
 * receive as a bare pointer. A vector accessor is handed the vector object, a fixed one the
 * address of its first element, so each test must pass the pointer its accessor expects. Refusals
 * are compared as numeric codes, and several outputs are preset so that a written result can be
 * told from an untouched one. The cases sit at the edges: the index just past the end, a failed
 * growth, null arguments and an absent item record.
 */
#include "zyn/meta/accessors.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "testing/allocators.h"
#include "zyn/base/vector.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/record.h"

namespace {

using zyn::ElementAccessor;
using zyn::result_t;
using zyn::vector_t;
using zyn::testing::CountingAllocator;

// Spelled out as numbers instead of using the zyn names, so that changing the value of a result
// code makes these tests fail.
constexpr uint32_t kUnexpected = 0x80000040u;
constexpr uint32_t kInvalidArgument = 0x80000046u;
constexpr uint32_t kNotFound = 0x8000004Cu;
constexpr uint32_t kOutOfMemory = 0x80000041u;

uint32_t Code(result_t r) { return static_cast<uint32_t>(r); }

TEST(ByteVectorAccessor, CountsResizesAndBoundsItems) {
  CountingAllocator alloc;
  const ElementAccessor& acc = zyn::meta::kByteVectorAccessor;
  vector_t<uint8_t> bytes(&alloc);
  const uint8_t initial[] = {10, 20, 30};
  bytes.append(initial, initial + 3);

  uint32_t count = 99;
  ASSERT_EQ(acc.GetCount(&bytes, &count), zyn::sOk);
  EXPECT_EQ(count, 3u);

  // Growing zero-fills, shrinking drops the tail; the count follows.
  const struct {
    uint32_t resize_to;
    uint32_t count;
  } steps[] = {{5, 5}, {2, 2}, {0, 0}, {4, 4}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.resize_to);
    ASSERT_EQ(acc.Resize(&bytes, s.resize_to), zyn::sOk);
    ASSERT_EQ(acc.GetCount(&bytes, &count), zyn::sOk);
    EXPECT_EQ(count, s.count);
    EXPECT_EQ(bytes.size(), s.count);
  }
  EXPECT_EQ(bytes[3], 0u);

  void* item = nullptr;
  // The last step left four bytes, so index 3 is the last one accepted and 4 the first refused.
  ASSERT_EQ(acc.GetItem(&bytes, 3, &item), zyn::sOk);
  EXPECT_EQ(item, bytes.data() + 3);
  // Cleared again so that the null check after the two refusals shows that neither call wrote to
  // it.
  item = nullptr;
  EXPECT_EQ(Code(acc.GetItem(&bytes, 4, &item)), kInvalidArgument);  // index == count
  EXPECT_EQ(Code(acc.GetItem(&bytes, 0xFFFFFFFFu, &item)), kInvalidArgument);
  EXPECT_EQ(item, nullptr);

  uint32_t size = 0;
  ASSERT_EQ(acc.GetItemSize(&size), zyn::sOk);
  EXPECT_EQ(size, 1u);
  static const zyn::MetaInfo kPlaceholder{};
  const zyn::MetaInfo* type = &kPlaceholder;  // must be overwritten
  // This accessor has no record variable. ItemRecordOf stores null in the output before it answers
  // eNotFound, so the preset pointer does not survive.
  EXPECT_EQ(Code(acc.GetItemMetaInfo(&type)), kNotFound);
  EXPECT_EQ(type, nullptr);
}

TEST(ByteVectorAccessor, FailedGrowthLeavesTheVector) {
  CountingAllocator alloc;
  vector_t<uint8_t> bytes(&alloc);
  const uint8_t initial[] = {1, 2};
  bytes.append(initial, initial + 2);
  // Makes the allocation needed by the growth fail. Resize is noexcept, so the exception has to
  // come back as a result code.
  alloc.FailAfter(0);
  EXPECT_EQ(Code(zyn::meta::kByteVectorAccessor.Resize(&bytes, 1000)), kOutOfMemory);
  alloc.FailNever();
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 1u);
  EXPECT_EQ(bytes[1], 2u);
}

TEST(FixedArrayAccessor, SixBytesInPlace) {
  constexpr zyn::meta::FixedArrayAccessor<uint8_t, 6> kSix{};
  const ElementAccessor& acc = kSix;
  uint8_t address[6] = {1, 2, 3, 4, 5, 6};

  uint32_t count = 0;
  ASSERT_EQ(acc.GetCount(address, &count), zyn::sOk);
  EXPECT_EQ(count, 6u);

  // Storage in place can neither grow nor shrink, so 5 is refused just as 7 is.
  const struct {
    uint32_t count;
    uint32_t result;
  } resizes[] = {{6, 0}, {7, kUnexpected}, {5, kUnexpected}, {0, kUnexpected}, {0xFFFFFFFFu, kUnexpected}};
  for (const auto& r : resizes) {
    SCOPED_TRACE(r.count);
    EXPECT_EQ(Code(acc.Resize(address, r.count)), r.result);
  }

  const struct {
    uint32_t index;
    uint32_t result;
  } items[] = {{0, 0}, {5, 0}, {6, kInvalidArgument}, {7, kInvalidArgument}, {0xFFFFFFFFu, kInvalidArgument}};
  for (const auto& i : items) {
    SCOPED_TRACE(i.index);
    void* item = nullptr;
    EXPECT_EQ(Code(acc.GetItem(address, i.index, &item)), i.result);
    // The expected address is formed only for accepted indexes; from 6 on the pointer must still
    // be the null it started as.
    EXPECT_EQ(item, i.result == 0 ? address + i.index : nullptr);
  }
  void* last = nullptr;
  ASSERT_EQ(acc.GetItem(address, 5, &last), zyn::sOk);
  EXPECT_EQ(*static_cast<uint8_t*>(last), 6u);

  uint32_t size = 0;
  ASSERT_EQ(acc.GetItemSize(&size), zyn::sOk);
  EXPECT_EQ(size, 1u);
  const zyn::MetaInfo* type = nullptr;
  EXPECT_EQ(Code(acc.GetItemMetaInfo(&type)), kNotFound);
}

TEST(ElementAccessors, NullArgumentsAreRefused) {
  constexpr zyn::meta::FixedArrayAccessor<uint8_t, 6> kSix{};
  const ElementAccessor* accessors[] = {&zyn::meta::kByteVectorAccessor, &kSix};
  vector_t<uint8_t> bytes;
  // Six items make index 0 valid, and 6 is the count the fixed accessor accepts, so a null
  // argument is the only ground for refusal below.
  bytes.resize(6);
  for (const ElementAccessor* acc : accessors) {
    // The fixed accessor casts this pointer to the element type and the vector accessor casts it
    // to the vector, so the two are not interchangeable.
    void* container = acc == &kSix ? static_cast<void*>(bytes.data()) : static_cast<void*>(&bytes);
    uint32_t count = 0;
    void* item = nullptr;
    EXPECT_EQ(Code(acc->Resize(nullptr, 6)), kInvalidArgument);
    EXPECT_EQ(Code(acc->GetCount(nullptr, &count)), kInvalidArgument);
    EXPECT_EQ(Code(acc->GetCount(container, nullptr)), kInvalidArgument);
    EXPECT_EQ(Code(acc->GetItem(nullptr, 0, &item)), kInvalidArgument);
    EXPECT_EQ(Code(acc->GetItem(container, 0, nullptr)), kInvalidArgument);
    EXPECT_EQ(Code(acc->GetItemMetaInfo(nullptr)), kInvalidArgument);
    EXPECT_EQ(Code(acc->GetItemSize(nullptr)), kInvalidArgument);
  }
}

struct Pair {
  uint32_t key;
  uint32_t value;
};

TEST(VectorAccessor, DescribedItemsNameTheirRecord) {
  static const zyn::MetaInfoField kFields[] = {zyn::meta::kEndField};
  static const zyn::MetaInfo kPair{0x5A5A5A5A, "Pair", sizeof(Pair), kFields, &zyn::meta::kTypeTraits<Pair>};
  static const zyn::MetaInfo* const kPairRecord = &kPair;
  // A variable that exists but holds null, unlike the byte accessor's absent variable;
  // ItemRecordOf answers eNotFound for both.
  static const zyn::MetaInfo* const kNotYetKnown = nullptr;
  const zyn::meta::VectorAccessor<Pair> known(&kPairRecord);
  const zyn::meta::VectorAccessor<Pair> unknown(&kNotYetKnown);

  const zyn::MetaInfo* type = nullptr;
  ASSERT_EQ(known.GetItemMetaInfo(&type), zyn::sOk);
  EXPECT_EQ(type, &kPair);
  EXPECT_EQ(Code(unknown.GetItemMetaInfo(&type)), kNotFound);
  uint32_t size = 0;
  ASSERT_EQ(known.GetItemSize(&size), zyn::sOk);
  EXPECT_EQ(size, 8u);

  vector_t<Pair> pairs;
  ASSERT_EQ(known.Resize(&pairs, 3), zyn::sOk);
  void* item = nullptr;
  ASSERT_EQ(known.GetItem(&pairs, 2, &item), zyn::sOk);
  // With 8-byte items, index 2 lies 16 bytes past the start of the data.
  EXPECT_EQ(item, &pairs[2]);
  EXPECT_EQ(pairs[2].key, 0u);
}

}  // namespace
