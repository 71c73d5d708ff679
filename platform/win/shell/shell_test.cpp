// platform/win/shell/shell_test.cpp
#include "platform/win/shell/shell.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win/module/module.h"
#include "platform/win/shell/testing/shell_testing.h"

namespace {

// The folder table is shared by the whole process, so it is reset on both sides of each test to
// keep one test's changes out of the next.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override { win::shell_testing::ResetShell(); }
  void TearDown() override { win::shell_testing::ResetShell(); }
};

// Copies the path before freeing the block. A failed call leaves the pointer null and gives an
// empty string, so callers look at `hr` to tell the outcome.
std::u16string Known(const win::KNOWNFOLDERID& id, int32_t* hr) {
  char16_t* path = nullptr;
  *hr = win::SHGetKnownFolderPath(id, win::KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::u16string out = path != nullptr ? path : u"";
  win::CoTaskMemFree(path);
  return out;
}

TEST_F(Shell, ReachedThroughTheModuleLoader) {
  win::HMODULE shell = win::LoadLibraryW(u"shell32");
  ASSERT_NE(shell, nullptr);
  EXPECT_NE(win::GetProcAddress(shell, "SHGetKnownFolderPath"), nullptr);
  EXPECT_NE(win::GetProcAddress(shell, "SHGetFolderPathW"), nullptr);
  // The handle loaded above sees this change, since the resolver reads the switch at each lookup.
  win::shell_testing::SetKnownFolderFunctionPresent(false);
  EXPECT_EQ(win::GetProcAddress(shell, "SHGetKnownFolderPath"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  EXPECT_NE(win::GetProcAddress(shell, "SHGetFolderPathW"), nullptr);
  EXPECT_TRUE(win::FreeLibrary(shell));
}

TEST_F(Shell, KnownFolderAndCsidlModesReadOneTable) {
  win::shell_testing::SetKnownFolder(win::FOLDERID_Windows, u"C:\\Windows");
  // Starts at a value other than success, so the 0 checked below must come from the call.
  int32_t hr = -1;
  EXPECT_EQ(Known(win::FOLDERID_Windows, &hr), u"C:\\Windows");
  EXPECT_EQ(hr, 0);
  char16_t buffer[win::MAX_PATH];
  EXPECT_EQ(win::SHGetFolderPathW(nullptr, win::CSIDL_WINDOWS, nullptr, win::SHGFP_TYPE_CURRENT, buffer), 0);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Windows");

  win::shell_testing::SetKnownFolderMissing(win::FOLDERID_ProgramFilesX64);
  EXPECT_EQ(Known(win::FOLDERID_ProgramFilesX64, &hr), u"");
  EXPECT_EQ(hr, win::kHResultFileNotFound);
  // Any code set for a folder has to come back unchanged from both calls.
  win::shell_testing::SetKnownFolderFailure(win::FOLDERID_System, static_cast<int32_t>(0x80070005u));
  EXPECT_EQ(Known(win::FOLDERID_System, &hr), u"");
  EXPECT_EQ(hr, static_cast<int32_t>(0x80070005u));
  EXPECT_EQ(win::SHGetFolderPathW(nullptr, win::CSIDL_SYSTEM, nullptr, win::SHGFP_TYPE_CURRENT, buffer),
            static_cast<int32_t>(0x80070005u));
  // No CSIDL for the 64-bit program files folder.
  EXPECT_EQ(win::SHGetFolderPathW(nullptr, 9999, nullptr, win::SHGFP_TYPE_CURRENT, buffer), win::kHResultInvalidArg);

  // 260 units is one more than the fixed buffer can hold beside its terminator, so the older call
  // refuses the path with the insufficient-buffer error. The known-folder call allocates to fit
  // and returns it whole.
  win::shell_testing::SetKnownFolder(win::FOLDERID_Profile, std::u16string(win::MAX_PATH, u'a'));
  EXPECT_EQ(win::SHGetFolderPathW(nullptr, win::CSIDL_PROFILE, nullptr, win::SHGFP_TYPE_CURRENT, buffer),
            static_cast<int32_t>(0x8007007Au));
  EXPECT_EQ(Known(win::FOLDERID_Profile, &hr).size(), win::MAX_PATH);
}

}  // namespace
