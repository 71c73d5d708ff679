// zyn/host/paths/path_rules_test.cpp
#include "zyn/host/paths/path_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win/core/utf8.h"

namespace zyn::host {
namespace {

// Checks the splitting and joining rules against small tables of paths. U8 turns each path into
// UTF-8 so that SCOPED_TRACE can name the failing row.
std::string U8(std::u16string_view s) { return win::Utf16ToUtf8Lossy(s); }

TEST(PathRules, FileNamePosition) {
  struct Row {
    const char16_t* path;
    size_t position;
  } rows[] = {
      {u"D:addin.dll", 2}, {u"addin.dll", 0}, {u"D:\\dir\\addin.dll", 7}, {u"/dir/sub\\addin.dll", 9}, {u"D:", 2},
      {u"x", 0},           {u"", 0},
  };
  // In "D:\dir\addin.dll" the last separator is at 6, so the name starts at 7; "D:" has an empty
  // name at 2, its end.
  for (const Row& row : rows) {
    SCOPED_TRACE(U8(row.path));
    const std::u16string_view p(row.path);
    EXPECT_EQ(FindFileNamePosition(p.data(), p.data() + p.size()) - p.data(), static_cast<ptrdiff_t>(row.position));
  }
}

TEST(PathRules, PathJoiningRule) {
  struct Row {
    const char16_t* folder;
    const char16_t* joined;
  } rows[] = {{u"", u"x64"}, {u"D:\\P", u"D:\\P\\x64"}, {u"D:\\P\\", u"D:\\P\\x64"}, {u"/opt/p/", u"/opt/p/x64"}};
  // The empty folder must give plain "x64", since a leading separator would make the result
  // rooted.
  for (const Row& row : rows) {
    SCOPED_TRACE(U8(row.folder));
    zyn::wstring_t folder(row.folder);
    AppendPathPart(folder, u"x64");
    EXPECT_EQ(folder.view(), std::u16string_view(row.joined));
  }
}

}  // namespace
}  // namespace zyn::host
