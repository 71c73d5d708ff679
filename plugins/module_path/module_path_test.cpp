// plugins/module_path/module_path_test.cpp
#include "plugins/module_path/module_path.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win/core/utf8.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/base/exception.h"

namespace {

// These two convert between the UTF-8 paths of std::filesystem and the UTF-16 text that the
// functions under test take and return.
std::u16string U16(const std::string& s) { return win::Utf8ToUtf16Lossy(s); }
std::string U8(std::u16string_view s) { return win::Utf16ToUtf8Lossy(s); }

TEST(ModuleFolder, X64SubFolderCountsAsItsParent) {
  struct Row {
    const char16_t* file;
    const char16_t* folder;
  } rows[] = {
      {u"D:\\Program Files\\Product\\x64\\addin.dll", u"D:\\Program Files\\Product"},
      {u"D:\\Program Files\\Product\\X64\\addin.dll", u"D:\\Program Files\\Product"},
      {u"D:\\Program Files\\Product\\x86\\addin.dll", u"D:\\Program Files\\Product\\x86"},    // not x64
      {u"D:\\Program Files\\Product\\x645\\addin.dll", u"D:\\Program Files\\Product\\x645"},  // four characters
      {u"D:\\x64\\addin.dll", u"D:\\"},  // a drive root keeps its "\"
      {u"D:\\addin.dll", u"D:\\"},
      {u"D:addin.dll", u"D:"},
      {u"/opt/product/x64/addin.so", u"/opt/product"},
      {u"/x64/addin.so", u"/"},
      {u"addin.dll", u""},
  };
  // The row's file name goes into the trace, so a failed comparison shows which path it belongs
  // to.
  for (const Row& row : rows) {
    SCOPED_TRACE(U8(row.file));
    EXPECT_EQ(plugins::ModuleFolderOfFile(row.file).view(), std::u16string_view(row.folder));
  }
}

// Gives each test real module files below the fixture's temporary folder, so names come from the
// loader and not from literals.
class ModulePathFiles : public zyn::testing::RuntimeRootTest {
 protected:
  // Copies the fixture module to `path` and loads it; the module stays loaded.
  win::HMODULE LoadCopy(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // copy_file throws when the target exists, so each call needs a path not used before.
    std::filesystem::copy_file(ZYN_FIXTURE_MODULE, path);
    return win::LoadLibraryW(U16(path).c_str());
  }
};

TEST_F(ModulePathFiles, InitModulePathFromALoadedModule) {
  // canonical() resolves symbolic links in the temporary path, so that `base` can be compared with
  // the name reported for the loaded module.
  const std::string base = std::filesystem::canonical(temp()).string();
  win::HMODULE m = LoadCopy(base + "/x64/addin.dll");
  ASSERT_NE(m, nullptr);
  plugins::InitModulePath(m);
  // The two folders differ on purpose: the stored one loses its "x64" part, while GetModuleFolder
  // returns the file's actual folder.
  EXPECT_EQ(U8(plugins::GetStoredModuleFolder().view()), base);
  EXPECT_EQ(U8(plugins::GetModuleFolder(m).view()), base + "/x64");
  EXPECT_TRUE(win::FreeLibrary(m));
}

TEST_F(ModulePathFiles, LongNamesAreReadWhole) {
  const std::string base = std::filesystem::canonical(temp()).string();
  // Both lengths exceed the first buffer of 260 units: 300 needs one doubling, to 520, and 600
  // needs two, to 1040.
  for (size_t target : {300u, 600u}) {
    SCOPED_TRACE(target);
    // Folders of 50 characters until the full name has `target` characters.
    std::string path = base + "/" + std::to_string(target);
    while (path.size() + 51 < target) path += "/" + std::string(50, 'd');
    // The file name takes up what is left, at most 50 characters, so no component added here is
    // longer than that. `base` has to be clearly shorter than 300 for the subtraction to hold.
    path += "/" + std::string(target - path.size() - 1, 'm');
    ASSERT_EQ(path.size(), target);
    win::HMODULE m = LoadCopy(path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(U8(plugins::GetModuleFileNameString(m).view()), path);
    EXPECT_TRUE(win::FreeLibrary(m));
  }
}

TEST(ModuleAttach, FailureStaysInsideTheAttachStep) {
  // A handle never handed out has no file name: InitModulePath throws, the
  // attach step reports failure instead of letting the exception out.
  const auto unknown = reinterpret_cast<win::HMODULE>(uintptr_t{8});
  try {
    plugins::InitModulePath(unknown);
    // Reached only when nothing was thrown; without it a silent return would pass.
    FAIL() << "expected an exception";
  } catch (const zyn::CheckFailedException& e) {
    EXPECT_EQ(e.GetDescription().view(), u"GetModuleFileNameW fail: 7e");  // ERROR_MOD_NOT_FOUND
  }
  // AttachModule is noexcept, so an exception that got past its handler would end the test program
  // instead of failing this check.
  EXPECT_FALSE(plugins::AttachModule(unknown));
}

}  // namespace
