/*
 * Exercises the Windows-style file calls on real files and checks the result, the last error and
 * what is left on the disk. Files are opened through CreateFileW with Path(name), while
 * Native(name) gives the same file to POSIX calls and helpers, so the outcome is also seen without
 * the handle that produced it. The table tests walk an array of rows and name the current one with
 * SCOPED_TRACE. The last error is read before another file call can replace it. Share modes,
 * compression records and armed faults outlive a single call, so the order of rows and the closing
 * of handles matter.
 */
#include "platform/win/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/file/directory.h"
#include "platform/win/file/fault.h"
#include "platform/win/file/security.h"
#include "platform/win/file/testing/file_fixture.h"

namespace win {
namespace {

using testing::ModeOf;
using testing::ReadAll;
using testing::SizeOf;
using testing::WriteAll;

class FileTest : public testing::FileFixture {};

constexpr uint32_t kRW = GENERIC_READ | GENERIC_WRITE;

TEST_F(FileTest, DispositionsTable) {
  struct Row {
    const char* name;
    bool exists;  // the file holds "old" before the call
    uint32_t disposition;
    uint32_t access;
    bool ok;
    // Compared on success too: CREATE_ALWAYS and OPEN_ALWAYS return a valid handle and still
    // report ERROR_ALREADY_EXISTS when the file was there, which is how a caller tells opened from
    // created.
    uint32_t lastError;  // after the call, success or not
    const char* after;   // content afterwards, nullptr: no file
  };
  // Each disposition meets an absent and a present file. With "old" on the disk, OPEN_ALWAYS keeps
  // it and CREATE_ALWAYS leaves "", yet both end with ERROR_ALREADY_EXISTS. Read access is enough
  // for CREATE_ALWAYS to truncate, but TRUNCATE_EXISTING without write access is refused. The
  // values 0 and 6 lie just outside the valid dispositions 1 to 5.
  const Row rows[] = {
      {"create new, absent", false, CREATE_NEW, kRW, true, ERROR_SUCCESS, ""},
      {"create new, present", true, CREATE_NEW, kRW, false, ERROR_FILE_EXISTS, "old"},
      {"create always, absent", false, CREATE_ALWAYS, kRW, true, ERROR_SUCCESS, ""},
      {"create always, present: truncated", true, CREATE_ALWAYS, kRW, true, ERROR_ALREADY_EXISTS, ""},
      {"create always, present, read access only", true, CREATE_ALWAYS, GENERIC_READ, true, ERROR_ALREADY_EXISTS, ""},
      {"open existing, absent", false, OPEN_EXISTING, kRW, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"open existing, present", true, OPEN_EXISTING, kRW, true, ERROR_SUCCESS, "old"},
      {"open always, absent", false, OPEN_ALWAYS, kRW, true, ERROR_SUCCESS, ""},
      {"open always, present: kept", true, OPEN_ALWAYS, kRW, true, ERROR_ALREADY_EXISTS, "old"},
      {"truncate existing, absent", false, TRUNCATE_EXISTING, kRW, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"truncate existing, present", true, TRUNCATE_EXISTING, kRW, true, ERROR_SUCCESS, ""},
      {"truncate existing without write access", true, TRUNCATE_EXISTING, GENERIC_READ, false, ERROR_INVALID_PARAMETER,
       "old"},
      {"disposition 0", true, 0, kRW, false, ERROR_INVALID_PARAMETER, "old"},
      {"disposition 6", false, 6, kRW, false, ERROR_INVALID_PARAMETER, nullptr},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new name per row (d0.log, d1.log and so on) keeps a file left by one row from deciding the
    // result of the next.
    const std::string name = "d" + std::to_string(i++) + ".log";
    if (row.exists) WriteAll(Native(name), "old");
    // A marker that no row expects. Rows with ERROR_SUCCESS pass only if CreateFileW resets the
    // last error itself instead of leaving the old value.
    SetLastError(0xDEAD);
    FileHandle f = CreateFileW(Path(name), row.access, FILE_SHARE_READ, nullptr, row.disposition, 0);
    EXPECT_EQ(f.IsValid(), row.ok);
    EXPECT_EQ(GetLastError(), row.lastError);
    // Assigning an empty handle closes the file, so the disk is examined after the close and the
    // next row starts with nothing open.
    f = FileHandle();
    if (row.after == nullptr) {
      EXPECT_FALSE(testing::Exists(Native(name)));
    } else {
      EXPECT_EQ(ReadAll(Native(name)), row.after);
    }
  }
}

TEST_F(FileTest, PathFailuresTable) {
  ASSERT_EQ(::mkdir(Native("folder").c_str(), 0755), 0);
  struct Row {
    const char* name;
    // A counted string rather than a pointer, because one row carries a NUL in the middle of its
    // path.
    std::u16string path;
    uint32_t disposition;
    uint32_t error;
  };
  // A missing folder gives ERROR_PATH_NOT_FOUND even for CREATE_NEW, since only the last component
  // may be created. Bad names use OPEN_ALWAYS, which would create the file if the name were let
  // through, so a refusal cannot be mistaken for a file that was merely absent.
  const Row rows[] = {
      {"missing folder, open", Path("nowhere\\x.log"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"missing folder, create", Path("nowhere\\x.log"), CREATE_NEW, ERROR_PATH_NOT_FOUND},
      {"a file used as folder", Path("plain\\x.log"), OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"a folder opened as file", Path("folder"), OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"a folder opened for writing", Path("folder"), OPEN_ALWAYS, ERROR_ACCESS_DENIED},
      {"empty path", u"", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"wildcard in name", Path("a*b.log"), OPEN_ALWAYS, ERROR_INVALID_NAME},
      {"pipe character in name", Path("a|b.log"), OPEN_ALWAYS, ERROR_INVALID_NAME},
      {"unpaired surrogate", Path("a") + u"\xD800.log", OPEN_ALWAYS, ERROR_INVALID_NAME},
      {"NUL inside", Path("a") + std::u16string(1, u'\0') + u"b", OPEN_ALWAYS, ERROR_INVALID_NAME},
  };
  // Has to exist before the loop: the row that uses "plain" as a folder needs a regular file
  // there, otherwise it would only repeat the missing folder case.
  WriteAll(Native("plain"), "x");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileHandle f = CreateFileW(row.path, kRW, 0, nullptr, row.disposition, 0);
    EXPECT_FALSE(f.IsValid());
    EXPECT_EQ(GetLastError(), row.error);
  }
  // Guards the NUL row: a path cut at its NUL would be plain "a", and OPEN_ALWAYS would have
  // created that file.
  EXPECT_FALSE(testing::Exists(Native("a")));
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  FileHandle f = CreateFileW(Path("rw.bin"), kRW, 0, nullptr, CREATE_NEW, 0);
  ASSERT_TRUE(f.IsValid());
  uint32_t n = 0;
  ASSERT_TRUE(WriteFile(f, "hello world", 11, &n));
  EXPECT_EQ(n, 11u);
  int64_t size = 0;
  ASSERT_TRUE(GetFileSizeEx(f, &size));
  EXPECT_EQ(size, 11);

  struct Seek {
    int64_t distance;
    uint32_t method;
    bool ok;
    int64_t position;  // after the call
    uint32_t error;
  };
  // The rows build on each other, starting at position 11 after the write. 6 from the beginning
  // gives 6, -2 from there gives 4, and -5 from the end gives 11 - 5 = 6. Then -7 would land on
  // -1, so it is refused and the position stays 6. Going to 20, past the end, is allowed. The last
  // row returns to 6 for the reads below.
  const Seek seeks[] = {
      {6, FILE_BEGIN, true, 6, 0},
      {-2, FILE_CURRENT, true, 4, 0},
      {-5, FILE_END, true, 6, 0},
      {-7, FILE_CURRENT, false, 6, ERROR_NEGATIVE_SEEK},
      {0, 3, false, 6, ERROR_INVALID_PARAMETER},
      {20, FILE_BEGIN, true, 20, 0},
      {6, FILE_BEGIN, true, 6, 0},
  };
  for (const Seek& s : seeks) {
    SCOPED_TRACE(::testing::Message() << s.distance << " from " << s.method);
    int64_t pos = -1;
    EXPECT_EQ(SetFilePointerEx(f, s.distance, &pos, s.method), s.ok);
    if (!s.ok) {
      EXPECT_EQ(GetLastError(), s.error);
    }
    int64_t now = -1;
    // A seek by 0 from the current position only reports it, so the check also works after a
    // refused seek, where the position must not have moved.
    ASSERT_TRUE(SetFilePointerEx(f, 0, &now, FILE_CURRENT));
    EXPECT_EQ(now, s.position);
  }
  char buf[16] = {};
  // Asks for 16 bytes with 5 left after position 6: a short read succeeds and n carries the real
  // count.
  ASSERT_TRUE(ReadFile(f, buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(f, buf, sizeof buf, &n));
  EXPECT_EQ(n, 0u);  // the end of the file is not an error
}

TEST_F(FileTest, AccessAndHandleChecks) {
  WriteAll(Native("a.txt"), "abc");
  // Both handles share reading and writing. Without that the second open would be a sharing
  // violation and the access checks could not be reached.
  FileHandle reader =
      CreateFileW(Path("a.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0);
  FileHandle writer =
      CreateFileW(Path("a.txt"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0);
  ASSERT_TRUE(reader.IsValid());
  ASSERT_TRUE(writer.IsValid());
  FileHandle none;
  char buf[4];
  uint32_t n = 0;
  struct Row {
    const char* name;
    // Deferred so that each call runs inside the loop, directly before its own last error is read.
    // Calls made while the table is built would overwrite one another's error.
    std::function<bool()> call;
    uint32_t error;
  };
  const Row rows[] = {
      {"write through a reader", [&] { return WriteFile(reader, "x", 1, &n); }, ERROR_ACCESS_DENIED},
      {"read through a writer", [&] { return ReadFile(writer, buf, 1, &n); }, ERROR_ACCESS_DENIED},
      {"flush a reader", [&] { return FlushFileBuffers(reader); }, ERROR_ACCESS_DENIED},
      {"cut through a reader", [&] { return SetEndOfFile(reader); }, ERROR_ACCESS_DENIED},
      {"read an invalid handle", [&] { return ReadFile(none, buf, 1, &n); }, ERROR_INVALID_HANDLE},
      {"write an invalid handle", [&] { return WriteFile(none, "x", 1, &n); }, ERROR_INVALID_HANDLE},
      {"size of an invalid handle",
       [&] {
         int64_t s;
         return GetFileSizeEx(none, &s);
       },
       ERROR_INVALID_HANDLE},
      {"seek an invalid handle", [&] { return SetFilePointerEx(none, 0, nullptr, FILE_BEGIN); }, ERROR_INVALID_HANDLE},
      {"close an invalid handle", [&] { return CloseHandle(none); }, ERROR_INVALID_HANDLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.call());
    EXPECT_EQ(GetLastError(), row.error);
  }
  // CloseHandle also empties the handle object, so a second close is reported as an invalid handle
  // and does not reach a descriptor number that may have been reused.
  EXPECT_TRUE(CloseHandle(writer));
  EXPECT_FALSE(writer.IsValid());
  EXPECT_FALSE(CloseHandle(writer));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The refused write and the refused cut must have left the content alone.
  EXPECT_EQ(ReadAll(Native("a.txt")), "abc");
}

TEST_F(FileTest, ShareModesTable) {
  constexpr uint32_t R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
  struct Row {
    const char* name;
    uint32_t firstAccess, firstShare, secondAccess, secondShare;
    bool secondOk;
  };
  // The rule works in both directions: each side's access must be allowed by the other side's
  // share mode. In the fourth row the first open shares R | D, which allows the reader, but the
  // reader shares only R while the first holds write access, so the second open fails. Access 0
  // takes no part in the check, so it passes even with share mode 0 on both sides.
  const Row rows[] = {
      {"two readers sharing read", GENERIC_READ, R, GENERIC_READ, R, true},
      {"reader then writer, write not shared", GENERIC_READ, R, GENERIC_WRITE, R | W, false},
      {"reader then writer, write shared", GENERIC_READ, R | W, GENERIC_WRITE, R | W, true},
      {"writer then reader that does not share write", kRW, R | D, GENERIC_READ, R, false},
      {"trace writer then reader sharing all", kRW, R | D, GENERIC_READ, R | W | D, true},
      {"exclusive first", kRW, 0, GENERIC_READ, R | W | D, false},
      {"attribute-only open never conflicts", kRW, 0, 0, 0, true},
      {"delete access needs share delete", GENERIC_READ, R, DELETE, R | W | D, false},
      {"delete access with share delete", GENERIC_READ, R | D, DELETE, R | W | D, true},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "s" + std::to_string(i++);
    // OPEN_ALWAYS creates the row's file, so the second open can use OPEN_EXISTING and fail only
    // because of sharing.
    FileHandle first = CreateFileW(Path(name), row.firstAccess, row.firstShare, nullptr, OPEN_ALWAYS, 0);
    ASSERT_TRUE(first.IsValid());
    FileHandle second = CreateFileW(Path(name), row.secondAccess, row.secondShare, nullptr, OPEN_EXISTING, 0);
    EXPECT_EQ(second.IsValid(), row.secondOk);
    if (!row.secondOk) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // Once the first handle is closed the second open succeeds.
    first = FileHandle();
    // The new open runs before the assignment releases the old second handle. In rows where the
    // second open succeeded, two opens with the same access and share therefore exist for a
    // moment, and a new row of that kind needs a share mode that allows its own access.
    second = CreateFileW(Path(name), row.secondAccess, row.secondShare, nullptr, OPEN_EXISTING, 0);
    EXPECT_TRUE(second.IsValid());
  }
}

TEST_F(FileTest, TruncateAndExtend) {
  FileHandle f = CreateFileW(Path("t.log"), kRW, 0, nullptr, CREATE_NEW, 0);
  ASSERT_TRUE(f.IsValid());
  ASSERT_TRUE(WriteFile(f, "0123456789", 10, nullptr));
  ASSERT_TRUE(SetFilePointerEx(f, 4, nullptr, FILE_BEGIN));
  // Cuts at the current position, so the seek to 4 decides that "0123" remains.
  ASSERT_TRUE(SetEndOfFile(f));
  EXPECT_EQ(ReadAll(Native("t.log")), "0123");

  // By length: the position stays where it was.
  ASSERT_TRUE(SetFilePointerEx(f, 2, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetFileInformationByHandle(f, FileEndOfFileInfo{6}));
  // The length 6 is given explicitly because the string constructor would otherwise stop at the
  // first zero byte. Growing from 4 to 6 fills the gap with zeros.
  EXPECT_EQ(ReadAll(Native("t.log")), std::string("0123\0\0", 6));
  int64_t pos = -1;
  ASSERT_TRUE(SetFilePointerEx(f, 0, &pos, FILE_CURRENT));
  EXPECT_EQ(pos, 2);
  EXPECT_FALSE(SetFileInformationByHandle(f, FileEndOfFileInfo{-1}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(SetFileInformationByHandle(f, FileEndOfFileInfo{0}));
  EXPECT_EQ(SizeOf(Native("t.log")), 0);
  EXPECT_TRUE(FlushFileBuffers(f));
}

TEST_F(FileTest, ReadOnlyFiles) {
  // Created read-only: the creating handle still writes; later writers are refused.
  FileHandle f = CreateFileW(Path("ro.txt"), kRW, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(f.IsValid());
  EXPECT_TRUE(WriteFile(f, "kept", 4, nullptr));
  // The creating handle has share mode 0. Left open, it would make the opens below fail with a
  // sharing violation instead of showing the effect of the read-only attribute.
  f = FileHandle();
  EXPECT_EQ(GetFileAttributesW(Path("ro.txt")), FILE_ATTRIBUTE_READONLY);
  FileHandle w = CreateFileW(Path("ro.txt"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0);
  EXPECT_FALSE(w.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // CREATE_ALWAYS would empty the file, so the refusal has to come before any truncation; the
  // content check at the end confirms it.
  w = CreateFileW(Path("ro.txt"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0);
  EXPECT_FALSE(w.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FileHandle r = CreateFileW(Path("ro.txt"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0);
  EXPECT_TRUE(r.IsValid());
  EXPECT_EQ(ReadAll(Native("ro.txt")), "kept");
}

TEST_F(FileTest, SecurityDescriptorSetsModeOfNewFilesOnly) {
  struct Row {
    const char* sddl;
    mode_t mode;  // 0: whatever the umask gives
  };
  // Access granted to WD, which stands for everyone, reaches the group and other bits: GA gives
  // 0666 and FR gives 0644. Grants to SY and BA alone leave 0600. The last descriptor names an
  // owner and a group but has no access list, so the ordinary creation mode applies.
  const Row rows[] = {
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 0600},
      {"D:(A;;GA;;;WD)", 0666},
      {"D:(A;;FR;;;WD)(A;;FA;;;SY)", 0644},
      {"", 0},
      {"O:SYG:SY", 0},
  };
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sddl);
    SecurityDescriptor sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(row.sddl, SDDL_REVISION_1, &sd));
    // Holds a pointer to sd, which must therefore live until CreateFileW has returned. The false
    // keeps the handle from being inherited.
    SecurityAttributes sa{&sd, false};
    const std::string name = "m" + std::to_string(i++);
    FileHandle f = CreateFileW(Path(name), kRW, 0, &sa, CREATE_NEW, 0);
    ASSERT_TRUE(f.IsValid());
    // A mode taken from a descriptor is expected exactly, whatever the umask; without one, a umask
    // of 022 gives 0666 & ~022 = 0644.
    EXPECT_EQ(ModeOf(Native(name)), row.mode != 0 ? row.mode : (0666 & ~mask));
  }
  // An existing file keeps its mode.
  ASSERT_EQ(::chmod(Native("m0").c_str(), 0640), 0);
  // This descriptor would give a new file 0666. The 0640 set above differs from that and from the
  // 0600 m0 was created with, so changing the mode either way would show.
  SecurityDescriptor open;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;WD)", 1, &open));
  SecurityAttributes sa{&open, false};
  FileHandle f = CreateFileW(Path("m0"), kRW, 0, &sa, OPEN_ALWAYS, 0);
  ASSERT_TRUE(f.IsValid());
  EXPECT_EQ(ModeOf(Native("m0")), 0640u);
}

TEST_F(FileTest, HandleInheritanceFollowsSecurityAttributes) {
  SecurityAttributes inherit{nullptr, true};
  FileHandle a = CreateFileW(Path("i1"), kRW, 0, nullptr, CREATE_NEW, 0);
  FileHandle b = CreateFileW(Path("i2"), kRW, 0, &inherit, CREATE_NEW, 0);
  ASSERT_TRUE(a.IsValid());
  ASSERT_TRUE(b.IsValid());
  // Inheritance maps to the close-on-exec flag: set by default, so a program started with exec
  // does not get the descriptor, and clear when the attributes ask for inheritance.
  EXPECT_NE(::fcntl(a.NativeFd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(b.NativeFd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FileTest, CompressionRequestsAreRecorded) {
  FileHandle f = CreateFileW(Path("c.log"), kRW, FILE_SHARE_READ, nullptr, CREATE_NEW, 0);
  ASSERT_TRUE(f.IsValid());
  struct Row {
    const char* name;
    uint32_t code;
    uint16_t format;
    bool ok;
    uint32_t error;
    uint32_t attributes;  // afterwards
  };
  // The state carries over from row to row, so the order matters. The two refused requests follow
  // a successful one and must leave the file compressed, and the last row leaves LZNT1 for the
  // query after the loop.
  const Row rows[] = {
      {"default switches it on", FSCTL_SET_COMPRESSION, COMPRESSION_FORMAT_DEFAULT, true, 0, FILE_ATTRIBUTE_COMPRESSED},
      {"unknown format", FSCTL_SET_COMPRESSION, 7, false, ERROR_INVALID_PARAMETER, FILE_ATTRIBUTE_COMPRESSED},
      {"unknown control code", 0x00090000, 0, false, ERROR_INVALID_FUNCTION, FILE_ATTRIBUTE_COMPRESSED},
      {"none switches it off", FSCTL_SET_COMPRESSION, COMPRESSION_FORMAT_NONE, true, 0, FILE_ATTRIBUTE_NORMAL},
      {"LZNT1", FSCTL_SET_COMPRESSION, COMPRESSION_FORMAT_LZNT1, true, 0, FILE_ATTRIBUTE_COMPRESSED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at a value other than 0, so the check shows that the call stores 0 itself, on failure
    // as well as on success.
    uint32_t returned = 99;
    EXPECT_EQ(DeviceIoControl(f, row.code, &row.format, sizeof row.format, nullptr, 0, &returned), row.ok);
    if (!row.ok) {
      EXPECT_EQ(GetLastError(), row.error);
    }
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(GetFileAttributesW(Path("c.log")), row.attributes);
  }
  uint16_t format = 0;
  uint32_t returned = 0;
  ASSERT_TRUE(DeviceIoControl(f, FSCTL_GET_COMPRESSION, nullptr, 0, &format, sizeof format, &returned));
  EXPECT_EQ(format, COMPRESSION_FORMAT_LZNT1);
  // The size of the 16-bit format; the next call offers one byte less than that and is refused.
  EXPECT_EQ(returned, 2u);
  EXPECT_FALSE(DeviceIoControl(f, FSCTL_GET_COMPRESSION, nullptr, 0, &format, 1, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(ReadAll(Native("c.log")), "");  // nothing is done to the bytes

  // A read-only handle may not change it; the record ends with the file.
  FileHandle r =
      CreateFileW(Path("c.log"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0);
  const uint16_t none = COMPRESSION_FORMAT_NONE;
  EXPECT_FALSE(DeviceIoControl(r, FSCTL_SET_COMPRESSION, &none, sizeof none, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Both handles must go first: neither was opened with FILE_SHARE_DELETE, so either one would
  // block the deletion.
  f = FileHandle();
  r = FileHandle();
  ASSERT_TRUE(DeleteFileW(Path("c.log")));
  // A new file may be given the inode number of the deleted one. As records are kept by device and
  // inode, the old compression state would reappear here if deletion did not forget it.
  FileHandle again = CreateFileW(Path("c.log"), kRW, 0, nullptr, CREATE_NEW, 0);
  ASSERT_TRUE(again.IsValid());
  EXPECT_EQ(GetFileAttributesW(Path("c.log")), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileTest, StandardOutputHandleWritesToDescriptorOne) {
  EXPECT_FALSE(GetStdHandle(7).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Empties the stdio buffer while descriptor 1 still points to the real output; otherwise text
  // printed earlier could end up in stdout.txt.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int target = ::open(Native("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(target, 0);
  ::dup2(target, STDOUT_FILENO);
  // Results are kept in variables and checked after descriptor 1 is restored. A failure message
  // printed in between would go into stdout.txt and spoil its content.
  bool wrote = false;
  {
    FileHandle out = GetStdHandle(STD_OUTPUT_HANDLE);
    wrote = out.IsValid() && WriteFile(out, "to stdout\n", 10, nullptr);
    // Closing the borrowed handle leaves descriptor 1 open.
    CloseHandle(out);
  }
  // F_GETFD fails with -1 on a closed descriptor. This must be asked before the dup2 below, which
  // would open descriptor 1 again and hide the loss.
  const bool stillOpen = ::fcntl(STDOUT_FILENO, F_GETFD) >= 0;
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(target);
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(ReadAll(Native("stdout.txt")), "to stdout\n");
}

TEST_F(FileTest, InjectedOpenAndWriteFaults) {
  // Arms the next two opens to fail with the given error. Each failure uses up one, so the count
  // goes from 2 to 0 and the third open succeeds.
  InjectFileFault(FileFault::kOpen, 2, ERROR_ACCESS_DENIED);
  EXPECT_EQ(PendingFileFaults(FileFault::kOpen), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    FileHandle f = CreateFileW(Path("f.log"), kRW, 0, nullptr, OPEN_ALWAYS, 0);
    EXPECT_FALSE(f.IsValid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(testing::Exists(Native("f.log")));  // a failed open creates nothing
  }
  EXPECT_EQ(PendingFileFaults(FileFault::kOpen), 0u);
  FileHandle f = CreateFileW(Path("f.log"), kRW, 0, nullptr, OPEN_ALWAYS, 0);
  ASSERT_TRUE(f.IsValid());

  ASSERT_TRUE(WriteFile(f, "one ", 4, nullptr));
  InjectFileFault(FileFault::kWrite, 1, ERROR_DISK_FULL);
  // Set to a value other than 0 to show that a failed write stores a count of 0.
  uint32_t n = 99;
  EXPECT_FALSE(WriteFile(f, "two ", 4, &n));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(WriteFile(f, "three", 5, &n));
  // The failed write neither stored bytes nor moved the position: "three" follows directly at
  // offset 4.
  EXPECT_EQ(ReadAll(Native("f.log")), "one three");

  InjectFileFault(FileFault::kFlush, 1, ERROR_IO_DEVICE);
  EXPECT_FALSE(FlushFileBuffers(f));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  // The fault was armed for one call, so the same flush now succeeds on the same handle.
  EXPECT_TRUE(FlushFileBuffers(f));

  // Re-arming replaces the count; ClearFileFaults disarms everything.
  InjectFileFault(FileFault::kWrite, 5, ERROR_DISK_FULL);
  InjectFileFault(FileFault::kWrite, 1, ERROR_DISK_FULL);
  // 1 and not 6: the second call replaces the 5 instead of adding to it.
  EXPECT_EQ(PendingFileFaults(FileFault::kWrite), 1u);
  // Arms a second kind, so that ClearFileFaults is seen to reset more than the kind armed last.
  InjectFileFault(FileFault::kOpen, 3, ERROR_DISK_FULL);
  ClearFileFaults();
  EXPECT_EQ(PendingFileFaults(FileFault::kWrite), 0u);
  EXPECT_EQ(PendingFileFaults(FileFault::kOpen), 0u);
  EXPECT_TRUE(WriteFile(f, "!", 1, nullptr));
}

}  // namespace
}  // namespace win
