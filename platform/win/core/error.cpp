/*
 * Keeps one last-error number per thread and fills it either directly or by translating an errno
 * value. A translation looks the value up in a constant table, falls back to a general failure,
 * stores the result for the calling thread and also returns it. The thread-local number is the
 * only state that changes, so no lock is needed. Callers must translate errno before another call
 * can overwrite it.
 */
#include "platform/win/core/error.h"

#include <cerrno>

namespace win {
namespace {

thread_local uint32_t t_last_error = ERROR_SUCCESS;

// One translation pair: the errno value searched for and the Windows number it gives.
struct ErrnoEntry {
  int err;
  uint32_t win32;
};

// Scanned in order; the first match wins. Some errno names share a value on
// Linux (EAGAIN/EWOULDBLOCK, ENOTSUP/EOPNOTSUPP, EDEADLK/EDEADLOCK), so a
// table is used rather than a switch, where they would be duplicate labels.
constexpr ErrnoEntry kErrnoTable[] = {
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_INVALID_PARAMETER},  // opening a process id that does not exist
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_IO_DEVICE},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {EBADF, ERROR_INVALID_HANDLE},
    {ECHILD, ERROR_WAIT_NO_CHILDREN},
    {EAGAIN, ERROR_NO_SYSTEM_RESOURCES},
    {EWOULDBLOCK, ERROR_NO_SYSTEM_RESOURCES},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOTTY, ERROR_INVALID_FUNCTION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_SEEK_ON_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},
    {EDEADLK, ERROR_POSSIBLE_DEADLOCK},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EAFNOSUPPORT, ERROR_NOT_SUPPORTED},
    {EPROTONOSUPPORT, ERROR_NOT_SUPPORTED},
    {ENOBUFS, ERROR_NO_SYSTEM_RESOURCES},
    {ECONNABORTED, ERROR_CONNECTION_ABORTED},
    {ECONNRESET, ERROR_NETNAME_DELETED},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {EINPROGRESS, ERROR_IO_PENDING},
    {EDQUOT, ERROR_DISK_FULL},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EOWNERDEAD, ERROR_ABANDONED_WAIT_0},
};

}  // namespace

uint32_t GetLastError() noexcept { return t_last_error; }

void SetLastError(uint32_t error) noexcept { t_last_error = error; }

uint32_t ErrnoToWin32Error(int err) noexcept {
  // Zero has no table entry, so without this test "no error" would fall through to
  // ERROR_GEN_FAILURE.
  if (err == 0) return ERROR_SUCCESS;
  // A linear scan: EBUSY passes the entries before it and stops at its own with
  // ERROR_SHARING_VIOLATION (32). Two names with one value must map to the same error, or the
  // later entry would have no effect.
  for (const ErrnoEntry& e : kErrnoTable) {
    if (e.err == err) return e.win32;
  }
  // An unknown errno still has to read as a failure, so it never becomes ERROR_SUCCESS.
  return ERROR_GEN_FAILURE;
}

// errno is read as the argument, before any other work could change it.
uint32_t SetLastErrorFromErrno() noexcept { return SetLastErrorFromErrno(errno); }

// The store is unconditional: an `err` of 0 replaces an earlier error with ERROR_SUCCESS.
uint32_t SetLastErrorFromErrno(int err) noexcept {
  const uint32_t win32 = ErrnoToWin32Error(err);
  t_last_error = win32;
  return win32;
}

}  // namespace win
