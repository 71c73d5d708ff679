// zyn/base/string_pairs_test.cpp
#include "zyn/base/string_pairs.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/allocators.h"

namespace {

using zyn::wstring_t;
using zyn::testing::CountingAllocator;

// A string long enough to live in a heap block of `alloc`.
wstring_t Long(const char16_t* tag, zyn::IAllocator* alloc) {
  // The prefix alone is 26 units, past the 7 that a wide string holds inline, so every element
  // owns a heap block whatever its tag.
  wstring_t s(u"element-with-a-heap-block-", alloc);
  s.append(tag, std::char_traits<char16_t>::length(tag));
  return s;
}

TEST(StringPairVector, CopiesWithTheirAllocator) {
  CountingAllocator alloc;
  {
    zyn::StringPairVector pairs(&alloc);
    for (const char16_t* name : {u"PATH", u"HOME", u"LANG", u"TEMP", u"USER"}) {
      pairs.emplace_back(Long(name, &alloc), Long(u"value", &alloc));
    }
    zyn::StringPairVector copy = pairs;
    ASSERT_EQ(copy.size(), 5u);
    EXPECT_EQ(copy[2].first, Long(u"LANG", &alloc));
    EXPECT_EQ(copy[4].second, Long(u"value", &alloc));
    EXPECT_EQ(copy[4].second.get_allocator(), &alloc);
  }
  // Both lists are gone here. A block or reference still counted would be one that the copy, or
  // the list's growth, failed to give back.
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(alloc.refs(), 0u);
}

}  // namespace
