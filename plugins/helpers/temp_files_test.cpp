// plugins/helpers/temp_files_test.cpp
#include "plugins/helpers/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/win/core/utf8.h"
#include "testing/runtime_root_fixture.h"

namespace plugins::helpers {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR at a fresh folder for one test.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may not outlive the setenv below. An
    // empty optional records that the variable was not set, so TearDown can remove it instead of
    // leaving it blank.
    if (const char* old = std::getenv("TMPDIR")) m_saved = old;
    ::setenv("TMPDIR", m_dir.path().c_str(), 1);
  }
  void TearDown() override {
    if (m_saved)
      ::setenv("TMPDIR", m_saved->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  fs::path At(const char* name) const { return fs::path(m_dir.path()) / name; }
  // Writes the content before setting the permissions, since a file made read-only first could not
  // be opened for writing.
  void MakeFile(const char* name, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(At(name)) << "x";
    fs::permissions(At(name), perms);
  }

  zyn::testing::TempDir m_dir;
  zyn::testing::TempDir m_outside;
  std::optional<std::string> m_saved;
};

// The names with an extra letter at the end or the start show that the whole name has to match,
// not just a part of it.
TEST_F(TempFolderTest, RemovesStaleFilesOnly) {
  MakeFile("qmt.tmp", fs::perms::owner_read);  // read-only
  MakeFile("QMT.Com");
  MakeFile("qmt.tmpx");
  MakeFile("xqmt.tmp");
  EXPECT_TRUE(DeleteStaleTempFiles());
  EXPECT_FALSE(fs::exists(At("qmt.tmp")));
  EXPECT_TRUE(fs::exists(At("QMT.Com")));  // another extension
  // The requested name is "qmt.com", and "QMT.Com" matches it because ASCII case is ignored.
  EXPECT_TRUE(DeleteStaleTempFiles(u"com"));
  EXPECT_FALSE(fs::exists(At("QMT.Com")));
  EXPECT_TRUE(fs::exists(At("qmt.tmpx")));
  EXPECT_TRUE(fs::exists(At("xqmt.tmp")));
}

TEST_F(TempFolderTest, LeavesDirectoriesAndLinks) {
  fs::create_directory(At("qmt.tmp"));
  // The target lies outside the temporary folder, so damage to it could only come through the
  // link.
  const fs::path target = fs::path(m_outside.path()) / "precious";
  std::ofstream(target) << "keep";
  fs::permissions(target, fs::perms::owner_read);
  fs::create_symlink(target, At("qmt.com"));
  // True means that the folder was known, not that something was removed.
  EXPECT_TRUE(DeleteStaleTempFiles());
  EXPECT_TRUE(DeleteStaleTempFiles(u"com"));
  EXPECT_TRUE(fs::is_directory(At("qmt.tmp")));
  EXPECT_TRUE(fs::is_symlink(At("qmt.com")));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read);  // never chmod'ed
}

TEST_F(TempFolderTest, FolderTextMissingAndUnknownFolder) {
  // TMPDIR was set without a trailing separator, and the returned text has one.
  EXPECT_EQ(win::Utf16ToUtf8Lossy(GetTempFolder().view()), m_dir.path() + "/");
  // A folder name longer than the first buffer is read whole.
  const std::string deep = m_dir.path() + "/" + std::string(150, 'd') + "/" + std::string(150, 'e');
  ::setenv("TMPDIR", deep.c_str(), 1);
  // Two names of 150 letters exceed the first buffer of 260 units, so the second, larger request
  // is exercised. The folder is never created; only its text is asked for.
  EXPECT_EQ(win::Utf16ToUtf8Lossy(GetTempFolder().view()), deep + "/");
  // A folder that does not exist has nothing to clean: known, nothing done.
  ::setenv("TMPDIR", (m_dir.path() + "/missing").c_str(), 1);
  EXPECT_TRUE(DeleteStaleTempFiles());
  ::setenv("TMPDIR", "\xFF\xFE", 1);  // no UTF-16 form: the folder is unknown
  EXPECT_TRUE(GetTempFolder().empty());
  EXPECT_FALSE(DeleteStaleTempFiles());
}

}  // namespace
}  // namespace plugins::helpers
