// zyn/legacy/public_objects/public_objects_test.cpp
#include "zyn/legacy/public_objects/public_objects.h"

#include <gtest/gtest.h>

namespace zyn::legacy {
namespace {

int g_objects[4];

TEST(PublicObjectSet, AddedObjectsArePublicOthersAreNot) {
  PublicObjectSet set;
  EXPECT_TRUE(set.IsPublic(nullptr, nullptr)) << "no object is always allowed";
  EXPECT_FALSE(set.IsPublic(&g_objects[1], nullptr));
  // Inserted out of address order, found by the ordered search.
  ASSERT_EQ(set.Add(&g_objects[2], nullptr), sOk);
  ASSERT_EQ(set.Add(&g_objects[0], nullptr), sOk);
  ASSERT_EQ(set.Add(&g_objects[1], nullptr), sOk);
  ASSERT_EQ(set.Add(&g_objects[1], nullptr), sOk);
  EXPECT_EQ(set.size(), 3u) << "an object is kept once";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(set.IsPublic(&g_objects[i], nullptr)) << i;
  EXPECT_FALSE(set.IsPublic(&g_objects[3], nullptr));
  EXPECT_EQ(set.Add(nullptr, nullptr), eInvalidArgument);

  EXPECT_TRUE(set.Remove(&g_objects[1], nullptr));
  EXPECT_FALSE(set.Remove(&g_objects[1], nullptr));
  EXPECT_FALSE(set.IsPublic(&g_objects[1], nullptr));
  EXPECT_TRUE(set.IsPublic(&g_objects[2], nullptr));
}

TEST(LiveObjectList, KeepsInsertionOrderAndTakesOutTheFirstEqualEntry) {
  LiveObjectList list;
  list.UpdateValidateList(&g_objects[0], true, nullptr);
  list.UpdateValidateList(&g_objects[1], true, nullptr);
  list.UpdateValidateList(&g_objects[0], true, nullptr);
  list.UpdateValidateList(&g_objects[2], true, nullptr);
  EXPECT_EQ(list.Snapshot(), (std::vector<const void*>{&g_objects[0], &g_objects[1], &g_objects[0], &g_objects[2]}));

  list.UpdateValidateList(&g_objects[0], false, nullptr);
  EXPECT_EQ(list.Snapshot(), (std::vector<const void*>{&g_objects[1], &g_objects[0], &g_objects[2]}));
  EXPECT_TRUE(list.IsInValidateList(&g_objects[0])) << "the second entry stays";

  list.UpdateValidateList(&g_objects[3], false, nullptr);
  EXPECT_EQ(list.size(), 3u) << "removing an object that is not there changes nothing";
  EXPECT_FALSE(list.IsInValidateList(&g_objects[3]));
}

}  // namespace
}  // namespace zyn::legacy
