/*
 * Checks the errno translation and the per-thread last error. One table-driven test covers the
 * pure mapping; the others store a value, read it back and look for leaks between threads or into
 * errno. The last error outlives a single test on the same thread, so each test that reads it
 * first sets the value it relies on.
 */
#include "platform/win/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

// One row: a label for failure messages, the errno given and the Windows error expected.
struct ErrnoCase {
  const char* name;
  int err;
  uint32_t win32;
};

// Expected values are written out here rather than taken from the implementation's table, so a
// changed mapping there fails until its row is changed too. Names that may share a value, such as
// EAGAIN and EWOULDBLOCK, each have a row and must agree.
constexpr ErrnoCase kErrnoCases[] = {
    {"no error", 0, win::ERROR_SUCCESS},
    {"ENOENT", ENOENT, win::ERROR_FILE_NOT_FOUND},
    {"ENOTDIR", ENOTDIR, win::ERROR_PATH_NOT_FOUND},
    {"EACCES", EACCES, win::ERROR_ACCESS_DENIED},
    {"EPERM", EPERM, win::ERROR_ACCESS_DENIED},
    {"EISDIR: opening a folder as a file", EISDIR, win::ERROR_ACCESS_DENIED},
    {"EBADF", EBADF, win::ERROR_INVALID_HANDLE},
    {"ENOMEM", ENOMEM, win::ERROR_NOT_ENOUGH_MEMORY},
    {"EEXIST: the general form, not the CREATE_NEW one", EEXIST, win::ERROR_ALREADY_EXISTS},
    {"EINVAL", EINVAL, win::ERROR_INVALID_PARAMETER},
    {"ENOSPC", ENOSPC, win::ERROR_DISK_FULL},
    {"EDQUOT", EDQUOT, win::ERROR_DISK_FULL},
    {"ENAMETOOLONG", ENAMETOOLONG, win::ERROR_FILENAME_EXCED_RANGE},
    {"ENOTEMPTY", ENOTEMPTY, win::ERROR_DIR_NOT_EMPTY},
    {"EBUSY", EBUSY, win::ERROR_SHARING_VIOLATION},
    {"ETXTBSY", ETXTBSY, win::ERROR_SHARING_VIOLATION},
    {"EAGAIN", EAGAIN, win::ERROR_NO_SYSTEM_RESOURCES},
    {"EWOULDBLOCK", EWOULDBLOCK, win::ERROR_NO_SYSTEM_RESOURCES},
    {"EMFILE", EMFILE, win::ERROR_TOO_MANY_OPEN_FILES},
    {"ENFILE", ENFILE, win::ERROR_TOO_MANY_OPEN_FILES},
    {"EPIPE", EPIPE, win::ERROR_BROKEN_PIPE},
    {"ETIMEDOUT", ETIMEDOUT, win::ERROR_TIMEOUT},
    {"ECANCELED", ECANCELED, win::ERROR_OPERATION_ABORTED},
    {"EINTR", EINTR, win::ERROR_OPERATION_ABORTED},
    {"EROFS", EROFS, win::ERROR_WRITE_PROTECT},
    {"EXDEV", EXDEV, win::ERROR_NOT_SAME_DEVICE},
    {"ESPIPE", ESPIPE, win::ERROR_SEEK_ON_DEVICE},
    {"EFBIG", EFBIG, win::ERROR_FILE_TOO_LARGE},
    {"ERANGE: caller buffer too small", ERANGE, win::ERROR_INSUFFICIENT_BUFFER},
    {"ELOOP", ELOOP, win::ERROR_CANT_RESOLVE_FILENAME},
    {"EILSEQ", EILSEQ, win::ERROR_NO_UNICODE_TRANSLATION},
    {"ENOSYS", ENOSYS, win::ERROR_NOT_SUPPORTED},
    {"EOPNOTSUPP", EOPNOTSUPP, win::ERROR_NOT_SUPPORTED},
    {"EFAULT", EFAULT, win::ERROR_NOACCESS},
    {"EIO", EIO, win::ERROR_IO_DEVICE},
    {"EDEADLK", EDEADLK, win::ERROR_POSSIBLE_DEADLOCK},
    {"ECONNREFUSED", ECONNREFUSED, win::ERROR_CONNECTION_REFUSED},
    {"EOWNERDEAD: holder of a robust lock died", EOWNERDEAD, win::ERROR_ABANDONED_WAIT_0},
    // Anything without an entry is a general failure, never success.
    {"unlisted errno (ENOTBLK)", ENOTBLK, win::ERROR_GEN_FAILURE},
    {"negative value", -1, win::ERROR_GEN_FAILURE},
    {"far past every errno", 100000, win::ERROR_GEN_FAILURE},
};

TEST(ErrnoToWin32Error, Table) {
  for (const ErrnoCase& row : kErrnoCases) {
    // Adds the row's label to a failure, which would otherwise show only two numbers. EXPECT
    // rather than ASSERT lets the remaining rows run.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(win::ErrnoToWin32Error(row.err), row.win32);
  }
}

TEST(LastError, SetAndGetOnOneThread) {
  win::SetLastError(win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // A number outside the listed constants must come back unchanged: the setter stores any 32-bit
  // value without checking or mapping it.
  win::SetLastError(0xDEADBEEFu);
  EXPECT_EQ(win::GetLastError(), 0xDEADBEEFu);
  win::SetLastError(win::ERROR_SUCCESS);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
}

TEST(LastError, IsPerThread) {
  win::SetLastError(win::ERROR_FILE_NOT_FOUND);
  // Both start values differ from what is expected, so the checks fail if the thread never writes
  // them.
  uint32_t seen_at_start = 0xFFFFFFFFu;
  uint32_t seen_at_end = 0;
  std::thread other([&] {
    seen_at_start = win::GetLastError();
    win::SetLastError(win::ERROR_TIMEOUT);
    seen_at_end = win::GetLastError();
  });
  // The join must come before the checks: it makes the thread's writes to the captured locals
  // visible and ends their use.
  other.join();
  EXPECT_EQ(seen_at_start, win::ERROR_SUCCESS);  // a new thread starts clean
  EXPECT_EQ(seen_at_end, win::ERROR_TIMEOUT);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);  // untouched by the other thread
}

TEST(LastError, FromErrno) {
  win::SetLastError(win::ERROR_SUCCESS);
  // Set just before the call, since the form without an argument reads errno itself.
  errno = ENOENT;
  EXPECT_EQ(win::SetLastErrorFromErrno(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(errno, ENOENT);  // left for the caller

  // errno still holds ENOENT while EBUSY is passed, so ERROR_SHARING_VIOLATION proves that this
  // form uses its argument and ignores errno.
  EXPECT_EQ(win::SetLastErrorFromErrno(EBUSY), win::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
