// zyn/legacy/public_objects/public_objects_test.cpp
#include "zyn/legacy/public_objects/public_objects.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/win/memory/memory.h"

namespace zyn::legacy {
namespace {

// Objects shaped as the core's: a method table, then the system table.
struct CoreShaped {
  // Left null in most of these objects, since IsCoreObject decides by the second word alone.
  const void* methods;
  const void* system;
};
// Only the addresses of these arrays matter, as three distinct system tables; their contents are
// not read.
int g_rootSystem[2], g_proxySystem[2], g_proxySystem2[2];
// Array elements lie at rising addresses, so index order is address order. The last one shares the
// root's table with the first, which gives a valid core object that a test can leave out.
CoreShaped g_objects[4] = {{nullptr, g_rootSystem}, {nullptr, g_proxySystem}, {nullptr, g_proxySystem2},
                           {nullptr, g_rootSystem}};
constexpr CoreSystemTables kTables{g_rootSystem, g_proxySystem, g_proxySystem2};

TEST(PublicObjectSet, AddedObjectsArePublicOthersAreNot) {
  PublicObjectSet set;
  set.AcceptSystemTables(kTables);
  EXPECT_TRUE(set.IsPublic(nullptr, nullptr)) << "no object is always allowed";
  // A well-formed core object is still not public until it is added.
  EXPECT_FALSE(set.IsPublic(&g_objects[1], nullptr));
  // Inserted out of address order, found by the ordered search.
  ASSERT_EQ(set.Add(&g_objects[2], nullptr), sOk);
  // This goes before the entry already there, and the next add goes between the two, so both
  // insertion places are exercised.
  ASSERT_EQ(set.Add(&g_objects[0], nullptr), sOk);
  ASSERT_EQ(set.Add(&g_objects[1], nullptr), sOk);
  ASSERT_EQ(set.Add(&g_objects[1], nullptr), sOk);
  EXPECT_EQ(set.size(), 3u) << "an object is kept once";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(set.IsPublic(&g_objects[i], nullptr)) << i;
  EXPECT_FALSE(set.IsPublic(&g_objects[3], nullptr));
  // Null is refused here although IsPublic accepts it: naming no object is allowed, publishing
  // none is not.
  EXPECT_EQ(set.Add(nullptr, nullptr), eInvalidArgument);

  // The middle entry is taken out, so the checks below also show that the search still works on
  // what remains.
  EXPECT_TRUE(set.Remove(&g_objects[1], nullptr));
  EXPECT_FALSE(set.Remove(&g_objects[1], nullptr));
  EXPECT_FALSE(set.IsPublic(&g_objects[1], nullptr));
  EXPECT_TRUE(set.IsPublic(&g_objects[2], nullptr));
}

TEST(PublicObjectSet, OnlyObjectsOfTheCoreCanBeAdded) {
  PublicObjectSet set;
  // The default tables are all null, and a null place matches no object.
  EXPECT_EQ(set.Add(&g_objects[0], nullptr), eNotCoreObject) << "no core named yet";

  set.AcceptSystemTables(kTables);
  // Plain data two words long (the test reads the second word of what it
  // is given, which a shorter object would not have).
  const uint64_t plain[2] = {7, 7};
  // The second word is a real, non-null address, just not one of the accepted tables.
  CoreShaped foreign{nullptr, &plain};
  // An accepted table's address in the first word must not count; the second word is null.
  CoreShaped noTable{g_rootSystem, nullptr};
  struct Case {
    const char* what;
    const void* object;
  };
  // The last page of a mapping, with an object whose second word lies past it.
  win::SYSTEM_INFO info{};
  win::GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  auto* pages = static_cast<uint8_t*>(win::VirtualAlloc(nullptr, 2 * page, win::MEM_RESERVE | win::MEM_COMMIT,
                                                         win::PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  uint32_t old = 0;
  // The second page stays committed but loses read access, so a check of the commit state alone
  // would wrongly accept it.
  ASSERT_TRUE(win::VirtualProtect(pages + page, page, win::PAGE_NOACCESS, &old));
  // An aligned address whose first word is the last of the readable page: with 4096-byte pages and
  // 8-byte pointers it starts at offset 4088 and its second word at 4096.
  const void* straddling = pages + page - sizeof(void*);
  const void* unreadable = pages + page;
  const Case cases[] = {
      {"plain data", plain},
      {"another system table", &foreign},
      {"no system table", &noTable},
      {"misaligned", reinterpret_cast<const uint8_t*>(&g_objects[0]) + 1},
      {"second word on an unreadable page", straddling},
      {"unreadable", unreadable},
      {"unmapped", reinterpret_cast<const void*>(uintptr_t{0x10000})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(IsCoreObject(c.object, kTables));
    // eNotCoreObject has the same value as eInvalidArgument, so the result alone does not tell a
    // foreign object from null.
    EXPECT_EQ(set.Add(c.object, nullptr), eNotCoreObject);
    EXPECT_FALSE(set.IsPublic(c.object, nullptr));
  }
  EXPECT_EQ(set.size(), 0u) << "nothing added";
  // MEM_RELEASE needs the base address and a size of 0, and frees both pages at once. It comes
  // after the loop because the cases point into them.
  EXPECT_TRUE(win::VirtualFree(pages, 0, win::MEM_RELEASE));

  // Each accepted table makes an object of the core; a table no longer named does not.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set.Add(&g_objects[i], nullptr), sOk) << i;
  // The three objects added above stay in the set; the narrower tables only decide the adds that
  // follow.
  set.AcceptSystemTables({g_rootSystem, nullptr, nullptr});
  EXPECT_EQ(set.Add(&g_objects[3], nullptr), sOk);
  // The proxy table was accepted a moment ago, so the refusal below comes from the replaced tables
  // and not from the object's shape.
  CoreShaped proxy{nullptr, g_proxySystem};
  EXPECT_EQ(set.Add(&proxy, nullptr), eNotCoreObject);
}

TEST(LiveObjectList, KeepsInsertionOrderAndTakesOutTheFirstEqualEntry) {
  LiveObjectList list;
  list.UpdateValidateList(&g_objects[0], true, nullptr);
  list.UpdateValidateList(&g_objects[1], true, nullptr);
  list.UpdateValidateList(&g_objects[0], true, nullptr);
  list.UpdateValidateList(&g_objects[2], true, nullptr);
  EXPECT_EQ(list.Snapshot(), (std::vector<const void*>{&g_objects[0], &g_objects[1], &g_objects[0], &g_objects[2]}));

  // Of the entries at places 0 and 2, the one at 0 goes and the later ones move down without
  // changing order.
  list.UpdateValidateList(&g_objects[0], false, nullptr);
  EXPECT_EQ(list.Snapshot(), (std::vector<const void*>{&g_objects[1], &g_objects[0], &g_objects[2]}));
  EXPECT_TRUE(list.IsInValidateList(&g_objects[0])) << "the second entry stays";

  list.UpdateValidateList(&g_objects[3], false, nullptr);
  EXPECT_EQ(list.size(), 3u) << "removing an object that is not there changes nothing";
  EXPECT_FALSE(list.IsInValidateList(&g_objects[3]));
}

}  // namespace
}  // namespace zyn::legacy
