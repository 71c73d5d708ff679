/*
 * Runs the path-level calls against real files and checks three things: the return value, the last
 * error and what is left on disk. POSIX calls and fixture helpers lay out the files under Native()
 * names, and the calls under test get the same names through Path(). Most tests walk a table of
 * rows, with SCOPED_TRACE naming the row that failed. GetLastError() is read before the next file
 * call, because that call could replace the value. Some tables share one set-up among their rows,
 * so the order of rows and of the checks after them matters there.
 */
#include "platform/win/file/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/file/fault.h"
#include "platform/win/file/file.h"
#include "platform/win/file/security.h"
#include "platform/win/file/testing/file_fixture.h"

namespace win {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadAll;
using testing::U16;
using testing::WriteAll;

// The helpers go straight to mkdir() and symlink(), so set-up does not depend on the calls being
// tested. ASSERT_EQ returns from the function it stands in, which is why the helpers return void;
// after a failed one the calling test still runs on.
class DirectoryTest : public testing::FileFixture {
 protected:
  void MakeDir(const std::string& name) { ASSERT_EQ(::mkdir(Native(name).c_str(), 0755), 0); }
  // The target is written into the link as given, while `name` goes through Native(), so callers
  // wrap the target themselves. symlink() does not require the target to exist, which lets the
  // listing test make a dangling link.
  void MakeLink(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), Native(name).c_str()), 0);
  }
};

// File time of now (100 ns units since 1601).
uint64_t NowFileTime() {
  const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  // The nanosecond count is divided by 100 to get file time units, then shifted by the distance
  // from 1601 to 1970 in those units. One second after the start of 1970 is 1000000000 / 100 =
  // 10000000 units plus that offset.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100) +
         116444736000000000ull;
}

// Covers each kind of target (none, file, folder) with and without the replace flag. Only a file
// target with MOVEFILE_REPLACE_EXISTING may lose its content; a folder target is refused either
// way, but with a different error.
TEST_F(DirectoryTest, MoveNeverReplacesUnlessAsked) {
  struct Row {
    const char* name;
    const char* target;  // what exists at the new name: "file", "dir" or ""
    uint32_t flags;
    bool ok;
    // Compared only when `ok` is false; the 0 in the succeeding rows is a filler, since a success
    // says nothing about the last error.
    uint32_t error;
  };
  const Row rows[] = {
      {"to a free name", "", 0, true, 0},
      {"onto a file", "file", 0, false, ERROR_ALREADY_EXISTS},
      {"onto a file, copy allowed", "file", MOVEFILE_COPY_ALLOWED, false, ERROR_ALREADY_EXISTS},
      {"onto a folder", "dir", 0, false, ERROR_ALREADY_EXISTS},
      {"onto a file, replacing", "file", MOVEFILE_REPLACE_EXISTING, true, 0},
      {"onto a file, replacing, write-through", "file", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, true, 0},
      {"onto a folder, replacing", "dir", MOVEFILE_REPLACE_EXISTING, false, ERROR_ACCESS_DENIED},
      {"to a free name, write-through", "", MOVEFILE_WRITE_THROUGH, true, 0},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Numbered names give each row its own pair, src0 and dst0, then src1 and dst1, so a target
    // left by one row cannot turn a later "free name" into an occupied one.
    const std::string from = "src" + std::to_string(i), to = "dst" + std::to_string(i);
    ++i;
    WriteAll(Native(from), "source");
    // Wrapping in std::string compares the text; == on two const char* would compare addresses.
    if (std::string(row.target) == "file") WriteAll(Native(to), "target");
    if (std::string(row.target) == "dir") MakeDir(to);
    EXPECT_EQ(MoveFileExW(Path(from), Path(to), row.flags), row.ok);
    if (row.ok) {
      EXPECT_FALSE(Exists(Native(from)));
      EXPECT_EQ(ReadAll(Native(to)), "source");
    } else {
      EXPECT_EQ(GetLastError(), row.error);
      EXPECT_EQ(ReadAll(Native(from)), "source");  // nothing lost on either side
      // The content check applies to a file target only, as a folder has no bytes to read back.
      if (std::string(row.target) == "file") {
        EXPECT_EQ(ReadAll(Native(to)), "target");
      }
    }
  }
}

// The refused move must leave "a" where it was, because the second half moves that same file to a
// free name to show that the call does work.
TEST_F(DirectoryTest, MoveWithoutFlagsNeverReplaces) {
  WriteAll(Native("a"), "a");
  WriteAll(Native("b"), "b");
  EXPECT_FALSE(MoveFileW(Path("a"), Path("b")));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadAll(Native("a")), "a");
  EXPECT_EQ(ReadAll(Native("b")), "b");
  EXPECT_TRUE(MoveFileW(Path("a"), Path("c")));
  EXPECT_EQ(ReadAll(Native("c")), "a");
}

// The rows may share one "file" because each of them must fail. Two rows use it as the source with
// a bad target, so reading "f" back afterwards shows that neither moved or damaged it.
TEST_F(DirectoryTest, MoveFailuresTable) {
  MakeDir("folder");
  WriteAll(Native("folder/inner"), "x");
  WriteAll(Native("file"), "f");
  struct Row {
    const char* name;
    std::u16string from, to;
    uint32_t error;
  };
  const Row rows[] = {
      {"missing source", Path("missing"), Path("new"), ERROR_FILE_NOT_FOUND},
      {"source in a missing folder", Path("nowhere\\x"), Path("new"), ERROR_PATH_NOT_FOUND},
      {"target in a missing folder", Path("file"), Path("nowhere\\x"), ERROR_PATH_NOT_FOUND},
      {"invalid target name", Path("file"), Path("a?"), ERROR_INVALID_NAME},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(MoveFileExW(row.from, row.to, 0));
    EXPECT_EQ(GetLastError(), row.error);
  }
  EXPECT_EQ(ReadAll(Native("file")), "f");
  // A folder moves with what it holds.
  EXPECT_TRUE(MoveFileExW(Path("folder"), Path("moved"), 0));
  EXPECT_EQ(ReadAll(Native("moved/inner")), "x");
}

// Two open handles differ only in FILE_SHARE_DELETE. Without it both the rename and the delete are
// refused; with it both go through while the handle is still open.
TEST_F(DirectoryTest, MoveAndDeleteRespectShareDelete) {
  WriteAll(Native("locked"), "l");
  WriteAll(Native("shared"), "s");
  FileHandle locked = CreateFileW(Path("locked"), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0);
  FileHandle shared =
      CreateFileW(Path("shared"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(locked.IsValid());
  ASSERT_TRUE(shared.IsValid());
  EXPECT_FALSE(MoveFileExW(Path("locked"), Path("locked2"), 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(Path("locked")));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(Exists(Native("locked")));
  EXPECT_TRUE(MoveFileExW(Path("shared"), Path("shared2"), 0));
  // The delete has to use the new name: the rename succeeded under the open handle, so "shared" no
  // longer exists.
  EXPECT_TRUE(DeleteFileW(Path("shared2")));
  // Assigning an empty handle gives up the open one. The delete refused a few lines above must now
  // succeed, which ties the refusal to the open handle and not to the file.
  locked = FileHandle();
  EXPECT_TRUE(DeleteFileW(Path("locked")));
}

TEST_F(DirectoryTest, DeleteTable) {
  MakeDir("dir");
  WriteAll(Native("target"), "t");
  MakeLink(Native("dir"), "linkdir");
  MakeLink(Native("target"), "linkfile");
  WriteAll(Native("readonly"), "r");
  // Mode 0444 leaves no write bit, which counts as read-only. POSIX unlink() looks at the
  // permissions of the folder, not of the file, so the refusal expected below has to come from
  // DeleteFileW itself.
  ASSERT_EQ(::chmod(Native("readonly").c_str(), 0444), 0);
  WriteAll(Native("plain"), "p");
  struct Row {
    const char* name;
    const char* path;
    bool ok;
    uint32_t error;
  };
  const Row rows[] = {
      {"a file", "plain", true, 0},
      {"a missing file", "missing", false, ERROR_FILE_NOT_FOUND},
      {"in a missing folder", "nowhere\\x", false, ERROR_PATH_NOT_FOUND},
      {"a folder", "dir", false, ERROR_ACCESS_DENIED},
      {"a link to a folder", "linkdir", false, ERROR_ACCESS_DENIED},
      {"a read-only file", "readonly", false, ERROR_ACCESS_DENIED},
      {"a link to a file: only the link goes", "linkfile", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DeleteFileW(Path(row.path)), row.ok);
    if (!row.ok) {
      EXPECT_EQ(GetLastError(), row.error);
    }
  }
  EXPECT_FALSE(Exists(Native("plain")));
  EXPECT_FALSE(Exists(Native("linkfile")));
  // Deleting "linkfile" must not follow the link, so the file it led to still holds its text.
  EXPECT_EQ(ReadAll(Native("target")), "t");
  EXPECT_TRUE(Exists(Native("readonly")));
  EXPECT_TRUE(Exists(Native("dir")));
}

TEST_F(DirectoryTest, CreateAndRemoveFolders) {
  EXPECT_TRUE(CreateDirectoryW(Path("a"), nullptr));
  EXPECT_FALSE(CreateDirectoryW(Path("a"), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  WriteAll(Native("file"), "f");
  // A file that already has the name blocks the new folder with the same error as an existing
  // folder does.
  EXPECT_FALSE(CreateDirectoryW(Path("file"), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(Path("missing\\b"), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(CreateDirectoryW(Path("a\\b"), nullptr));  // both separators work
  EXPECT_TRUE(CreateDirectoryW(U16(temp() + "/a/c"), nullptr));

  struct Row {
    const char* name;
    const char* path;
    bool ok;
    uint32_t error;
  };
  // The link is made while a/b exists, and its row comes before the one that removes a/b, so at
  // that moment it still leads to a folder.
  MakeLink(Native("a/b"), "link");
  // The order of rows matters. "a" is refused while it holds b and c, the later rows empty it, and
  // the last row removes the same "a" successfully.
  const Row rows[] = {
      {"a folder that holds others", "a", false, ERROR_DIR_NOT_EMPTY},
      {"a file", "file", false, ERROR_DIRECTORY},
      {"a missing folder", "missing", false, ERROR_FILE_NOT_FOUND},
      {"in a missing folder", "missing\\x", false, ERROR_PATH_NOT_FOUND},
      {"a link to a folder: only the link goes", "link", true, 0},
      {"an empty folder", "a\\b", true, 0},
      {"another empty folder", "a\\c", true, 0},
      {"the emptied folder", "a", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RemoveDirectoryW(Path(row.path)), row.ok);
    if (!row.ok) {
      EXPECT_EQ(GetLastError(), row.error);
    }
  }
  EXPECT_FALSE(Exists(Native("a")));
  EXPECT_TRUE(Exists(Native("file")));
}

TEST_F(DirectoryTest, FolderSecurityTable) {
  struct Row {
    const char* sddl;
    mode_t mode;  // 0: the umask's default
  };
  const Row rows[] = {
      {"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", 0700},
      {"D:(A;OICI;GA;;;WD)", 0777},
      {"D:(A;;GR;;;WD)", 0755},
      {"", 0},
  };
  // umask() can be read only by setting it, so it is set to 0 and put back at once. The value is
  // process-wide, and the folders created below must see the real one.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sddl);
    SecurityDescriptor sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(row.sddl, SDDL_REVISION_1, &sd));
    // `sa` holds only a pointer to `sd`, so the descriptor has to live until CreateDirectoryW
    // returns; both belong to the same pass of the loop.
    SecurityAttributes sa{&sd, false};
    const std::string name = "f" + std::to_string(i++);
    ASSERT_TRUE(CreateDirectoryW(Path(name), &sa));
    // A mode given by the descriptor must come out exactly, whatever the umask: with mask 022,
    // 0777 stays 0777. Only the row with mode 0 expects the mask to apply, for example 0777 & ~022
    // = 0755.
    EXPECT_EQ(ModeOf(Native(name)), row.mode != 0 ? row.mode : (0777 & ~mask));
  }
}

TEST_F(DirectoryTest, ListingTellsFilesFoldersAndLinkFoldersApart) {
  MakeDir("list");
  WriteAll(Native("list/file.log"), "12345");
  MakeDir("list/sub");
  MakeLink(Native("list/sub"), "list/linkdir");
  MakeLink(Native("list/file.log"), "list/linkfile");
  MakeLink(Native("list/nothing"), "list/dangling");

  struct Expect {
    const char* name;
    uint32_t attributes;
    uint64_t size;
    uint32_t tag;
  };
  // Listed in the order the search must return, ascending by UTF-8 bytes, because the results are
  // compared by index. Links report size 0 even when they lead to a file: "linkfile" has 0
  // although file.log has 5.
  const Expect expected[] = {
      {".", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
      {"..", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT, 0, IO_REPARSE_TAG_SYMLINK},
      {"file.log", FILE_ATTRIBUTE_NORMAL, 5, 0},
      {"linkdir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0, IO_REPARSE_TAG_SYMLINK},
      {"linkfile", FILE_ATTRIBUTE_REPARSE_POINT, 0, IO_REPARSE_TAG_SYMLINK},
      {"sub", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
  };
  FindData d;
  FindHandle h = FindFirstFileW(Path("list\\*"), &d);
  ASSERT_TRUE(h.IsValid());
  const uint64_t now = NowFileTime();
  // FindFirstFileW already delivers the first match, so it seeds the list; a loop over
  // FindNextFileW alone would miss ".". The same `d` is overwritten by each step, hence the
  // copies.
  std::vector<FindData> found{d};
  while (FindNextFileW(h, &d)) found.push_back(d);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  // Stops the test on a wrong count, since the loop below indexes `expected` by the position in
  // `found`.
  ASSERT_EQ(found.size(), std::size(expected));
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(found[i].fileName, U16(expected[i].name));
    EXPECT_EQ(found[i].attributes, expected[i].attributes);
    EXPECT_EQ(found[i].fileSize, expected[i].size);
    EXPECT_EQ(found[i].reparseTag, expected[i].tag);
    // Times are file times of this minute (the clock and the file system agree).
    EXPECT_LT(found[i].lastWriteTime, now + 600000000ull);
    // 600000000 units of 100 ns are 60 seconds, allowed on either side of `now`. A value with the
    // wrong epoch or unit would fall far outside.
    EXPECT_GT(found[i].lastWriteTime, now - 600000000ull);
    // Creation may equal the last write, as it does where no birth time is kept; 10000000 units
    // add one second of slack.
    EXPECT_LE(found[i].creationTime, found[i].lastWriteTime + 10000000ull);
  }
  EXPECT_TRUE(FindClose(h));
  EXPECT_FALSE(h.IsValid());
  // After the close the error must be ERROR_INVALID_HANDLE, not the ERROR_NO_MORE_FILES of a
  // search that has merely run out.
  EXPECT_FALSE(FindNextFileW(h, &d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindClose(h));
}

TEST_F(DirectoryTest, SearchPatternsTable) {
  MakeDir("p");
  for (const char* name : {"trace_1.log", "trace_10.log", "qmt.tmp", "QMT.com", "README", "a.b.c"}) {
    WriteAll(Native(std::string("p/") + name), "x");
  }
  struct Row {
    const char* pattern;
    std::vector<std::u16string> names;  // empty: ERROR_FILE_NOT_FOUND
  };
  // '?' takes exactly one character, so "trace_?.log" finds trace_1.log but not trace_10.log.
  // "*.*" also finds README, which has no dot, and "trace_" finds nothing because a pattern must
  // cover the whole name. Case is ignored in matching but not in sorting: upper case sorts before
  // lower case in bytes, so QMT.com precedes a.b.c.
  const Row rows[] = {
      {"*.log", {u"trace_1.log", u"trace_10.log"}},
      {"trace_?.log", {u"trace_1.log"}},
      {"trace_??.log", {u"trace_10.log"}},
      {"qmt.tmp", {u"qmt.tmp"}},
      {"QMT.TMP", {u"qmt.tmp"}},
      {"qmt.com", {u"QMT.com"}},
      {"*.*", {u".", u"..", u"QMT.com", u"README", u"a.b.c", u"qmt.tmp", u"trace_1.log", u"trace_10.log"}},
      {"*.c", {u"a.b.c"}},
      {"*e*", {u"README", u"trace_1.log", u"trace_10.log"}},
      {"*.txt", {}},
      {"trace_", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    FindData d;
    FindHandle h = FindFirstFileW(Path(std::string("p\\") + row.pattern), &d);
    if (row.names.empty()) {
      EXPECT_FALSE(h.IsValid());
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
      continue;
    }
    ASSERT_TRUE(h.IsValid());
    std::vector<std::u16string> names{d.fileName};
    while (FindNextFileW(h, &d)) names.push_back(d.fileName);
    EXPECT_EQ(names, row.names);
  }
}

TEST_F(DirectoryTest, SearchFailuresTable) {
  WriteAll(Native("file"), "x");
  struct Row {
    const char* name;
    std::u16string pattern;
    uint32_t error;
  };
  // A missing folder and a file used as a folder give the same error. Wildcards are accepted in
  // the last component only, so "*\x" is an invalid name, not a search through several folders.
  const Row rows[] = {
      {"missing folder", Path("missing\\*"), ERROR_PATH_NOT_FOUND},
      {"a file as folder", Path("file\\*"), ERROR_PATH_NOT_FOUND},
      {"wildcard in the folder part", Path("*\\x"), ERROR_INVALID_NAME},
      {"pattern ending in a separator", Path(""), ERROR_FILE_NOT_FOUND},
      {"empty pattern", u"", ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FindData d;
    FindHandle h = FindFirstFileW(row.pattern, &d);
    EXPECT_FALSE(h.IsValid());
    EXPECT_EQ(GetLastError(), row.error);
  }
}

TEST_F(DirectoryTest, AttributesTable) {
  MakeDir("dir");
  WriteAll(Native("file"), "abc");
  WriteAll(Native("ro"), "r");
  ASSERT_EQ(::chmod(Native("ro").c_str(), 0444), 0);
  MakeLink(Native("dir"), "linkdir");
  struct Row {
    const char* name;
    std::u16string path;
    uint32_t attributes;
    uint32_t error;
  };
  const Row rows[] = {
      {"file", Path("file"), FILE_ATTRIBUTE_NORMAL, 0},
      {"read-only file", Path("ro"), FILE_ATTRIBUTE_READONLY, 0},
      {"folder", Path("dir"), FILE_ATTRIBUTE_DIRECTORY, 0},
      {"folder with a trailing separator", Path("dir\\"), FILE_ATTRIBUTE_DIRECTORY, 0},
      {"link folder", Path("linkdir"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"long-path prefix", u"\\\\?\\" + Path("file"), FILE_ATTRIBUTE_NORMAL, 0},
      {"forward slashes", U16(temp() + "/file"), FILE_ATTRIBUTE_NORMAL, 0},
      {"missing", Path("missing"), INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"in a missing folder", Path("missing\\x"), INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {"invalid name", Path("a<b"), INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A lookup changes nothing on disk, so these rows can share one set-up and run in any order.
    EXPECT_EQ(GetFileAttributesW(row.path), row.attributes);
    if (row.attributes == INVALID_FILE_ATTRIBUTES) {
      EXPECT_EQ(GetLastError(), row.error);
    }
  }

  FileAttributeData data;
  ASSERT_TRUE(GetFileAttributesExW(Path("file"), &data));
  EXPECT_EQ(data.attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(data.fileSize, 3u);
  const uint64_t now = NowFileTime();
  EXPECT_GT(data.lastWriteTime, now - 600000000ull);
  EXPECT_LT(data.lastWriteTime, now + 600000000ull);
  EXPECT_FALSE(GetFileAttributesExW(Path("missing"), &data));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The read-only attribute round-trips and gates deletion.
  ASSERT_TRUE(SetFileAttributesW(Path("file"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  // Equality, not a bit test: FILE_ATTRIBUTE_ARCHIVE was passed as well and must not come back.
  EXPECT_EQ(GetFileAttributesW(Path("file")), FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteFileW(Path("file")));
  // Clearing the attribute gives the owner's write bit back, so the delete refused just before now
  // succeeds.
  ASSERT_TRUE(SetFileAttributesW(Path("file"), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(Path("file")), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileW(Path("file")));
  EXPECT_TRUE(SetFileAttributesW(Path("dir"), FILE_ATTRIBUTE_READONLY));  // accepted, not stored
  EXPECT_EQ(GetFileAttributesW(Path("dir")), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(SetFileAttributesW(Path("missing"), 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DirectoryTest, TempAndCurrentFolderBufferProtocol) {
  const char* old = std::getenv("TMPDIR");
  // Copied because a later setenv() or unsetenv() may invalidate the pointer from getenv(). At the
  // end `old` is used only to tell "unset" from "set", and the text comes from this copy.
  const std::string saved = old != nullptr ? old : "";
  struct Row {
    const char* tmpdir;  // nullptr: unset
    std::u16string expected;
  };
  const Row rows[] = {
      {"/var/tmp/x", u"/var/tmp/x/"},
      {"/var/tmp/y/", u"/var/tmp/y/"},
      {"", u"/tmp/"},
      {nullptr, u"/tmp/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tmpdir != nullptr ? row.tmpdir : "(unset)");
    if (row.tmpdir != nullptr)
      ::setenv("TMPDIR", row.tmpdir, 1);
    else
      ::unsetenv("TMPDIR");
    // A length of 0 with a null buffer asks only for the size needed, NUL included. For
    // "/var/tmp/x/" that is 11 + 1 = 12.
    const uint32_t needed = GetTempPathW(0, nullptr);
    EXPECT_EQ(needed, row.expected.size() + 1);
    // The '#' filling shows any stray write. With 11 units offered the call returns 12 and each
    // '#' must remain; with 12 it returns 11, so a result below the offered length means success.
    std::u16string buf(needed, u'#');
    EXPECT_EQ(GetTempPathW(needed - 1, buf.data()), needed);  // one short: nothing copied
    EXPECT_EQ(buf, std::u16string(needed, u'#'));
    EXPECT_EQ(GetTempPathW(needed, buf.data()), needed - 1);
    // The buffer is compared with its terminator, so a missing NUL would show up as a leftover
    // '#'.
    EXPECT_EQ(buf, row.expected + u'\0');
  }
  if (old != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");

  char cwd[4096];
  // getcwd() supplies the expected path independently of the call under test.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const uint32_t needed = GetCurrentDirectoryW(0, nullptr);
  std::u16string buf(needed, u'#');
  EXPECT_EQ(GetCurrentDirectoryW(needed, buf.data()), needed - 1);
  EXPECT_EQ(buf, U16(cwd) + u'\0');
}

TEST_F(DirectoryTest, InjectedFaultsLeaveEverythingInPlace) {
  WriteAll(Native("a"), "a");
  // Arms one failure for the next move. The first call must report the injected error and leave
  // both names as they were; the identical call afterwards succeeds, which shows that the fault is
  // used up after one hit.
  InjectFileFault(FileFault::kMove, 1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(Path("a"), Path("b"), 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists(Native("a")));
  EXPECT_FALSE(Exists(Native("b")));
  EXPECT_TRUE(MoveFileExW(Path("a"), Path("b"), 0));

  // No handle is open on "b", so the sharing violation can come only from the injected fault.
  InjectFileFault(FileFault::kDelete, 1, ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(Path("b")));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(Exists(Native("b")));
  EXPECT_TRUE(DeleteFileW(Path("b")));

  InjectFileFault(FileFault::kCreateDirectory, 1, ERROR_DISK_FULL);
  EXPECT_FALSE(CreateDirectoryW(Path("d"), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // The failed call must not leave a folder behind, otherwise the repeat below would end in
  // ERROR_ALREADY_EXISTS.
  EXPECT_FALSE(Exists(Native("d")));
  EXPECT_TRUE(CreateDirectoryW(Path("d"), nullptr));
}

}  // namespace
}  // namespace win
