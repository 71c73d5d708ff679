// plugins/mail_processing/scanner_connection/system_library_test.cpp
#include "plugins/mail_processing/scanner_connection/system_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/win/core/error.h"
#include "platform/win/system/system_directory.h"
#include "testing/runtime_root_fixture.h"

namespace plugins::mail_processing {
namespace {

// Checks how the folder and the name are joined, then fetches the folder and loads from it under a
// runtime root that stands in for the Windows tree. The join rows need no file system, while the
// fixture tests copy a real module into the folder or move the root through an environment
// variable.
TEST(SystemLibraryPathTest, JoinsWithOneBackslash) {
  struct Row {
    std::u16string_view folder;
    std::u16string_view name;
    std::u16string_view path;
  } const rows[] = {
      {u"C:\\Windows\\System32", u"mapi32.dll", u"C:\\Windows\\System32\\mapi32.dll"},
      {u"C:\\Windows\\System32\\", u"mapi32.dll", u"C:\\Windows\\System32\\mapi32.dll"},
      {u"/run/Windows/System32/", u"mapi32.dll", u"/run/Windows/System32/mapi32.dll"},
      {u"", u"mapi32.dll", u"mapi32.dll"},                        // an empty folder: the bare name
      {u"C:\\Windows\\System32", u"", u"C:\\Windows\\System32"},  // an empty name: the folder itself
  };
  for (const Row& row : rows) {
    // Narrowing unit by unit is enough because the paths in the rows are ASCII.
    SCOPED_TRACE(std::string(row.path.begin(), row.path.end()));
    EXPECT_EQ(SystemLibraryPath(row.folder, row.name).view(), row.path);
  }
}

class SystemLibraryTest : public zyn::testing::RuntimeRootTest {};

TEST_F(SystemLibraryTest, FolderAndLoading) {
  const std::string folder = win::SystemFolder();
  EXPECT_EQ(GetSystemDirectoryPath().view(), std::u16string(folder.begin(), folder.end()));

  // A file of the folder loads; a missing one and the folder itself do not,
  // and leave the handle untouched.
  std::filesystem::copy_file(ZYN_FIXTURE_MODULE, folder + "/mapi32.dll");
  win::HMODULE module = nullptr;
  ASSERT_TRUE(LoadSystemLibrary(u"mapi32.dll", &module));
  EXPECT_NE(module, nullptr);
  EXPECT_TRUE(win::FreeLibrary(module));
  // A non-null marker, so that a failed load writing null would show as well.
  win::HMODULE untouched = reinterpret_cast<win::HMODULE>(uintptr_t{1});
  EXPECT_FALSE(LoadSystemLibrary(u"mapistub.dll", &untouched));
  // Read straight after the failed load, since a later call may replace the last error.
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
  // An empty name leaves the path at the folder itself, which is not a loadable module.
  EXPECT_FALSE(LoadSystemLibrary(u"", &untouched));
  EXPECT_EQ(untouched, reinterpret_cast<win::HMODULE>(uintptr_t{1}));
}

TEST_F(SystemLibraryTest, LongFolderGrowsTheBuffer) {
  // At 400 characters or more the path exceeds the first buffer of 260 units, so the loop has to
  // grow it and ask again.
  std::string deep = root();
  while (deep.size() < 400) deep += "/deeper-folder-name";
  ASSERT_EQ(::setenv("ZYN_RUNTIME_DIR", deep.c_str(), 1), 0);
  const std::string expected = deep + "/Windows/System32";
  EXPECT_EQ(GetSystemDirectoryPath().view(), std::u16string(expected.begin(), expected.end()));
  // The variable belongs to the whole process, so it is pointed back at the fixture's root.
  ASSERT_EQ(::setenv("ZYN_RUNTIME_DIR", root().c_str(), 1), 0);
}

}  // namespace
}  // namespace plugins::mail_processing
