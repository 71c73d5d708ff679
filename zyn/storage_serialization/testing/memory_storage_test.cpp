/*
 * Checks the in-memory storage tree that serializer tests write to and compare as text. Each test
 * builds its own root, works on it through result codes and out-parameters, and then looks at the
 * tree by index, by name or through Dump. Children and values share one creation order, a repeated
 * name reuses its entry, and a value is read back only into a destination of the same kind.
 * Refused calls are checked for what they leave behind as well as for their code.
 */
#include "zyn/storage_serialization/testing/memory_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using zyn::objptr_t;
using zyn::SerValue;
using zyn::storage::IDataStorage;
using zyn::testing::MemoryStorage;
namespace kind = zyn::ser_kind;

TEST(MemoryStorage, ChildrenEnumerateInCreationOrderAndReuseNames) {
  objptr_t<MemoryStorage> root = MemoryStorage::Create();
  objptr_t<IDataStorage> b, a, again;
  ASSERT_EQ(root->CreateChild("b", b.Ref()), 0);
  ASSERT_EQ(root->CreateChild("a", a.Ref()), 0);
  // The second request for "b" yields the existing node, so the count stays at 2 and "b" keeps
  // index 0.
  ASSERT_EQ(root->CreateChild("b", again.Ref()), 0);
  EXPECT_EQ(again.get(), b.get());
  uint32_t count = 0;
  ASSERT_EQ(root->GetChildCount(&count), 0);
  EXPECT_EQ(count, 2u);
  char name[256];
  uint32_t size = sizeof name;
  ASSERT_EQ(root->GetChildName(0, name, &size), 0);
  EXPECT_STREQ(name, "b");
  EXPECT_EQ(size, 1u);
  // size is the capacity on the way in and the length on the way out. The last call left 1 in it,
  // too little for "a" and its terminator, so it is reset before the next call.
  size = sizeof name;
  ASSERT_EQ(root->GetChildName(1, name, &size), 0);
  EXPECT_STREQ(name, "a");
  size = sizeof name;
  EXPECT_EQ(root->GetChildName(2, name, &size), zyn::eInvalidIndex);

  objptr_t<IDataStorage> opened;
  EXPECT_EQ(root->OpenChild("a", opened.Ref()), 0);
  EXPECT_EQ(opened.get(), a.get());
  EXPECT_EQ(root->OpenChild("c", opened.Ref()), zyn::ePathNotFound);
  // The pointer held "a" before the failed call; a failed open must not leave the old child in it.
  EXPECT_EQ(opened.get(), nullptr);
}

TEST(MemoryStorage, NameBufferTooSmallGivesNeededSize) {
  objptr_t<MemoryStorage> root = MemoryStorage::Create();
  objptr_t<IDataStorage> child;
  ASSERT_EQ(root->CreateChild("abcd", child.Ref()), 0);
  char name[4];
  uint32_t size = sizeof name;
  EXPECT_EQ(root->GetChildName(0, name, &size), zyn::eBufferTooSmall);
  // Four characters and the terminator make 5. On failure the size counts the terminator, while on
  // success it does not ("b" gives 1).
  EXPECT_EQ(size, 5u);
  char fits[5];
  size = sizeof fits;
  EXPECT_EQ(root->GetChildName(0, fits, &size), 0);
  EXPECT_STREQ(fits, "abcd");
}

TEST(MemoryStorage, RemoveChildDropsTheSubtree) {
  objptr_t<MemoryStorage> root = MemoryStorage::Create();
  {
    // The inner scope ends the test's own references before the removal, which leaves the subtree
    // to the root.
    objptr_t<IDataStorage> items, inner;
    ASSERT_EQ(root->CreateChild("items", items.Ref()), 0);
    ASSERT_EQ(items->CreateChild("0000", inner.Ref()), 0);
  }
  EXPECT_EQ(root->RemoveChild("items"), 0);
  EXPECT_EQ(root->RemoveChild("items"), zyn::ePathNotFound);
  objptr_t<IDataStorage> items;
  ASSERT_EQ(root->CreateChild("items", items.Ref()), 0);
  // Starting at 7 shows that the call really writes the 0.
  uint32_t count = 7;
  ASSERT_EQ(items->GetChildCount(&count), 0);
  EXPECT_EQ(count, 0u);
}

TEST(MemoryStorage, ValuesReplaceInPlaceAndReadBackByKind) {
  objptr_t<MemoryStorage> root = MemoryStorage::Create();
  SerValue v;
  v.Set<kind::kUInt32>(7);
  ASSERT_EQ(root->SetValue("count", &v, 9), 0);
  v.Set<kind::kBool>(true);
  ASSERT_EQ(root->SetValue("flag", &v, 0), 0);
  uint32_t member = 42;
  v.Set<zyn::ser_kind::ByRef(kind::kUInt32)>(&member);
  ASSERT_EQ(root->SetValue("count", &v, 0), 0);  // read through the pointer, kept first
  EXPECT_EQ(root->Dump(), "count = u32 0x2a\nflag = bool 1\n");
  uint32_t count = 0;
  ASSERT_EQ(root->GetValueCount(&count), 0);
  EXPECT_EQ(count, 2u);

  uint32_t target = 0;
  SerValue ref;
  ref.Set<zyn::ser_kind::ByRef(kind::kUInt32)>(&target);
  EXPECT_EQ(root->GetValue("count", &ref, 0), 0);
  EXPECT_EQ(target, 42u);

  SerValue wrong;
  wrong.Set<kind::kInt32>(5);
  // A stored u32 is not converted to i32, though both have 32 bits, and the refused read leaves
  // the caller's 5 alone.
  EXPECT_EQ(root->GetValue("count", &wrong, 0), zyn::eInvalidType);
  EXPECT_EQ(wrong.Get<kind::kInt32>(), 5);
  EXPECT_EQ(root->GetValue("missing", &wrong, 0), zyn::eFileNotFound);
}

TEST(MemoryStorage, ByteRangesNeedTheirExactRoom) {
  objptr_t<MemoryStorage> root = MemoryStorage::Create();
  uint8_t source[4] = {1, 2, 3, 4};
  SerValue v;
  v.Set<kind::kByteRange>(zyn::ByteRange(source, source + 4));
  ASSERT_EQ(root->SetValue("id", &v, 0), 0);
  EXPECT_EQ(root->Dump(), "id = bytes 01 02 03 04\n");

  uint8_t small[3] = {9, 9, 9};
  SerValue into_small;
  into_small.Set<kind::kByteRange>(zyn::ByteRange(small, small + 3));
  EXPECT_EQ(root->GetValue("id", &into_small, 0), zyn::eInvalidType);
  // Three bytes of room for four stored ones is refused outright; no partial copy is made.
  EXPECT_EQ(small[0], 9);

  uint8_t exact[4] = {};
  SerValue into_exact;
  into_exact.Set<kind::kByteRange>(zyn::ByteRange(exact, exact + 4));
  EXPECT_EQ(root->GetValue("id", &into_exact, 0), 0);
  EXPECT_EQ(std::memcmp(exact, source, 4), 0);
}

TEST(MemoryStorage, RefusesValuesItCannotKeep) {
  objptr_t<MemoryStorage> root = MemoryStorage::Create();
  SerValue empty;
  EXPECT_EQ(root->SetValue("x", &empty, 0), zyn::eInvalidType);
  SerValue holder;
  holder.MoveIn(zyn::PolymorphicHolder());
  EXPECT_EQ(root->SetValue("x", &holder, 0), zyn::eInvalidType);
  // Neither refused value may leave an entry named "x" behind.
  EXPECT_EQ(root->Dump(), "");
}

TEST(MemoryStorage, DumpShowsNestingAndEveryKind) {
  objptr_t<MemoryStorage> root = MemoryStorage::Create();
  SerValue v;
  // The id is above the largest int32_t, hence the cast; Dump prints the same 32 bits in hex.
  v.Set<kind::kInt32>(static_cast<int32_t>(0xD5974E38u));
  ASSERT_EQ(root->SetValue("unique_id", &v, 0), 0);
  objptr_t<IDataStorage> child;
  ASSERT_EQ(root->CreateChild("inner", child.Ref()), 0);
  v.Set<kind::kDouble>(0.5);
  ASSERT_EQ(child->SetValue("d", &v, 0), 0);
  v.MoveIn(zyn::string_t(u8"a\"b"));
  ASSERT_EQ(child->SetValue("s", &v, 0), 0);
  v.MoveIn(zyn::wstring_t(u"x\u00e9"));
  ASSERT_EQ(child->SetValue("w", &v, 0), 0);
  v.Set<kind::kDateTime>(0x1234);
  ASSERT_EQ(root->SetValue("t", &v, 0), 0);
  // "t" was set on the root after "inner" was created, so it follows the closing brace: values and
  // children are listed in one sequence. The quote and the accented letter come out as escapes.
  EXPECT_EQ(root->Dump(),
            "unique_id = i32 0xd5974e38\n"
            "inner {\n"
            "  d = f64 0.5\n"
            "  s = str \"a\\x22b\"\n"
            "  w = wstr \"x\\u00e9\"\n"
            "}\n"
            "t = time 0x1234\n");
}

}  // namespace
