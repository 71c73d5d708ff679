/*
 * Carries out the Windows-style handle calls on POSIX descriptors, turning errno into the last
 * error when a POSIX call fails. CreateFileW opens the descriptor, then registers the open under
 * its device and inode in the process-wide FileTable; the handle keeps the registration id, and
 * Reset gives it back before closing. Truncation and length changes hold the table's mutex,
 * because the extents of live mappings recorded there limit how far a file may be cut. The
 * operations that fault injection counts ask TakeFileFault before their own checks, so an armed
 * fault is used up even by a call with bad arguments.
 */
#include "platform/win/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/win/file/fault.h"
#include "platform/win/file/internal/file_state.h"
#include "platform/win/file/text.h"

namespace win {
namespace {

using detail::FileHandleAccess;
using detail::FileTable;
using detail::HasReadAccess;
using detail::HasWriteAccess;
using detail::InodeKey;

// How often OPEN_ALWAYS / CREATE_ALWAYS retry when the file vanishes between
// the exclusive create and the plain open (another process deleting it).
constexpr int kCreateRetries = 8;

// Callers run this before looking at Access(): Reset and the moves leave m_access as it was, so a
// closed handle still shows its old rights.
bool CheckHandle(const FileHandle& file) {
  if (!file.IsValid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

// Leaves errno from the last attempt for the caller to translate. The mode matters only with
// O_CREAT, so plain opens pass 0.
int OpenRetryingEintr(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Cuts or extends the file of `file` to `length`, refusing to cut below a live
// mapping of the file. The check and the cut run under the table's lock so that
// no mapping can be set up in between.
bool SetLength(const FileHandle& file, int64_t length) {
  FileTable& table = FileTable::Get();
  std::lock_guard<std::mutex> lock(table.mu());
  // Both callers pass a length of 0 or more, which the unsigned cast relies on. Cutting exactly to
  // the largest extent is allowed: with 8192 bytes mapped, 8192 passes and 8191 is refused.
  if (static_cast<uint64_t>(length) < table.MaxExtentLocked(FileHandleAccess::Key(file))) {
    SetLastError(ERROR_USER_MAPPED_FILE);
    return false;
  }
  if (::ftruncate(file.NativeFd(), length) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

}  // namespace

FileHandle::~FileHandle() { Reset(); }

// The source must lose its descriptor and its id together; otherwise its destructor would close
// the file and remove the registration that now belong to the new handle.
FileHandle::FileHandle(FileHandle&& other) noexcept
    : m_fd(other.m_fd),
      m_owned(other.m_owned),
      m_access(other.m_access),
      m_id(other.m_id),
      m_dev(other.m_dev),
      m_ino(other.m_ino) {
  other.m_fd = -1;
  other.m_owned = false;
  other.m_id = 0;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test, self-assignment would close the file and then copy the emptied fields back.
  if (this != &other) {
    Reset();
    m_fd = other.m_fd;
    m_owned = other.m_owned;
    m_access = other.m_access;
    m_id = other.m_id;
    m_dev = other.m_dev;
    m_ino = other.m_ino;
    other.m_fd = -1;
    other.m_owned = false;
    other.m_id = 0;
  }
  return *this;
}

bool FileHandle::Reset() noexcept {
  bool ok = true;
  if (m_fd >= 0 && m_owned) {
    // The registration goes while the descriptor still pins the inode. After the close, a deleted
    // file's inode number can be reused, and an open of the new file could then meet this stale
    // entry and fail with a sharing violation. Id 0 marks a handle that was never registered.
    if (m_id != 0) FileTable::Get().RemoveOpen(InodeKey{m_dev, m_ino}, m_id);
    // Linux releases the descriptor even when close() reports an error, so
    // it is never retried.
    ok = ::close(m_fd) == 0;
  }
  m_fd = -1;
  m_owned = false;
  m_id = 0;
  return ok;
}

FileHandle CreateFileW(std::u16string_view path, uint32_t access, uint32_t share, const SecurityAttributes* security,
                       uint32_t disposition, uint32_t attributes) {
  if (detail::TakeFileFault(FileFault::kOpen)) return {};
  // Refusing TRUNCATE_EXISTING without write access here means that only CREATE_ALWAYS can reach
  // the truncation below with a descriptor that is not writable.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (disposition == TRUNCATE_EXISTING && !HasWriteAccess(access))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::string native;
  if (!ToNativePath(path, &native)) return {};

  const bool read = HasReadAccess(access);
  const bool write = HasWriteAccess(access);
  const bool creates = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  int flags = O_NOCTTY;
  // POSIX descriptors survive exec unless told otherwise, so the usual case of no inheritance is
  // the one that needs a flag.
  if (security == nullptr || !security->inheritHandle) flags |= O_CLOEXEC;
  if (read && write)
    flags |= O_RDWR;
  else if (write)
    flags |= O_WRONLY;
  else if (read || creates)
    flags |= O_RDONLY;
  else
    flags |= O_PATH;  // attribute queries only

  // Kept apart from createMode because a mode from the descriptor is applied again after the open,
  // while the default 0666 is left to the umask.
  std::optional<mode_t> explicitMode;
  if (security != nullptr && security->securityDescriptor != nullptr) {
    explicitMode = FileModeBits(*security->securityDescriptor, false);
  }
  mode_t createMode = explicitMode.value_or(0666);
  // Clears the three write bits, so 0666 becomes 0444. The explicit mode gets the same cut, or the
  // later fchmod would put the write bits back.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    createMode &= ~static_cast<mode_t>(0222);
    if (explicitMode) *explicitMode &= ~static_cast<mode_t>(0222);
  }

  int fd = -1;
  bool created = false;
  switch (disposition) {
    case CREATE_NEW:
      fd = OpenRetryingEintr(native.c_str(), flags | O_CREAT | O_EXCL, createMode);
      if (fd < 0) {
        if (errno == EEXIST)
          SetLastError(ERROR_FILE_EXISTS);
        else
          detail::FailFromErrno(errno, native);
        return {};
      }
      created = true;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // The exclusive create comes first because it alone tells whether this call made the file,
      // which decides the truncation, the mode and the final last error. EEXIST leads to a plain
      // open; ENOENT from that open means the file vanished in between, so the loop tries again.
      // Other errors end it, and errno still holds the last one for the report below.
      for (int attempt = 0; attempt < kCreateRetries && fd < 0; ++attempt) {
        fd = OpenRetryingEintr(native.c_str(), flags | O_CREAT | O_EXCL, createMode);
        if (fd >= 0) {
          created = true;
          break;
        }
        if (errno != EEXIST) break;
        fd = OpenRetryingEintr(native.c_str(), flags, 0);
        if (fd < 0 && errno != ENOENT) break;
      }
      if (fd < 0) {
        detail::FailFromErrno(errno, native);
        return {};
      }
      break;
    default:  // OPEN_EXISTING, TRUNCATE_EXISTING
      fd = OpenRetryingEintr(native.c_str(), flags, 0);
      if (fd < 0) {
        detail::FailFromErrno(errno, native);
        return {};
      }
      break;
  }

  // For failures once the descriptor is open but no handle owns it yet. Callers translate errno in
  // the argument, so it is read before close() can change it.
  auto fail = [&](uint32_t error) {
    ::close(fd);
    SetLastError(error);
    return FileHandle();
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(ErrnoToWin32Error(errno));
  // Opening a folder with O_RDONLY or O_PATH succeeds on Linux, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);  // a folder is not opened as a file
  // Tested by hand because a privileged process passes the system's permission check. A file just
  // created is exempt, since its first handle may write even when the file is made read-only.
  if (!created && write && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    return fail(ERROR_ACCESS_DENIED);  // the file is read-only
  }
  // The umask has already cut the mode given to open(); under umask 022, 0666 became 0644. fchmod
  // sets the requested bits in full.
  if (created && explicitMode && ::fchmod(fd, *explicitMode) != 0) return fail(ErrnoToWin32Error(errno));

  const InodeKey key = detail::KeyFromStat(st);
  const bool truncate =
      !created && S_ISREG(st.st_mode) && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  FileTable& table = FileTable::Get();
  uint64_t id = 0;
  uint32_t error = ERROR_SUCCESS;
  {
    // One lock covers the sharing check, the extent check and the truncation, so no other open or
    // mapping can be registered between them. The sharing check runs first, so a refused open
    // never empties the file.
    std::lock_guard<std::mutex> lock(table.mu());
    if (!table.TryAddOpenLocked(key, access, share, &id)) {
      error = ERROR_SHARING_VIOLATION;
    } else if (truncate) {
      // Truncation goes to length 0, so a mapped extent of any size rules it out.
      if (table.MaxExtentLocked(key) > 0) {
        error = ERROR_USER_MAPPED_FILE;
      } else if (write ? ::ftruncate(fd, 0) != 0
                       // CREATE_ALWAYS without write access still empties the file.
                       : ::truncate(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0) != 0) {
        error = ErrnoToWin32Error(errno);
      }
      // The open was registered before the truncation failed, so it must be taken out again; after
      // a sharing violation there is nothing to remove.
      if (error != ERROR_SUCCESS) table.RemoveOpenLocked(key, id);
    }
  }
  if (error != ERROR_SUCCESS) return fail(error);
  SetLastError(!created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
  return FileHandleAccess::Make(fd, true, access, id, key);
}

bool CloseHandle(FileHandle& file) {
  if (!CheckHandle(file)) return false;
  if (!FileHandleAccess::Reset(file)) {
    // Reset only assigns fields after close(), so errno is still the one close() set. The handle
    // is invalid even on this path, and a second CloseHandle gives ERROR_INVALID_HANDLE.
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

FileHandle GetStdHandle(uint32_t which) {
  int fd;
  uint32_t access;
  switch (which) {
    case STD_INPUT_HANDLE:
      fd = STDIN_FILENO;
      access = GENERIC_READ;
      break;
    case STD_OUTPUT_HANDLE:
      fd = STDOUT_FILENO;
      access = GENERIC_WRITE;
      break;
    case STD_ERROR_HANDLE:
      fd = STDERR_FILENO;
      access = GENERIC_WRITE;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return {};
  }
  // The key lets the calls that look the file up (compression, mapped ranges)
  // find the same record as a handle opened by name. Borrowed handles take no
  // part in sharing (they are not registered as opens).
  struct stat st {};
  // When fstat fails, as for a closed standard stream, the handle still comes back valid with a
  // default key, and the error shows up in the call that uses the descriptor.
  const InodeKey key = ::fstat(fd, &st) == 0 ? detail::KeyFromStat(st) : InodeKey{};
  return FileHandleAccess::Make(fd, false, access, 0, key);
}

bool ReadFile(const FileHandle& file, void* buffer, uint32_t bytes, uint32_t* read) {
  // Cleared before any check, so the count is defined on each failure path.
  if (read != nullptr) *read = 0;
  if (!CheckHandle(file)) return false;
  if (!HasReadAccess(file.Access())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (buffer == nullptr && bytes != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  ssize_t n;
  do {
    // A single read may return less than asked and still succeed: a pipe holding 100 bytes gives
    // 100 for a request of 4096. Only an interrupted read, which transferred nothing, is repeated.
    n = ::read(file.NativeFd(), buffer, bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (read != nullptr) *read = static_cast<uint32_t>(n);
  return true;
}

bool WriteFile(const FileHandle& file, const void* buffer, uint32_t bytes, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (detail::TakeFileFault(FileFault::kWrite)) return false;
  if (!CheckHandle(file)) return false;
  if (!HasWriteAccess(file.Access())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (buffer == nullptr && bytes != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const auto* p = static_cast<const char*>(buffer);
  uint32_t done = 0;
  // write() may take only part of the data, so the loop resumes behind it: if 4096 of 10000 bytes
  // are taken, the next round offers 5904 from offset 4096. An interrupted call leaves `done`
  // unchanged. With 0 bytes the loop is skipped and the call succeeds.
  while (done < bytes) {
    const ssize_t n = ::write(file.NativeFd(), p + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      if (written != nullptr) *written = done;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  if (written != nullptr) *written = done;
  return true;
}

bool SetFilePointerEx(const FileHandle& file, int64_t distance, int64_t* newPosition, uint32_t method) {
  if (!CheckHandle(file)) return false;
  int whence;
  switch (method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  // A position past the end is accepted and does not change the size; the file grows only with a
  // later write or SetEndOfFile.
  const off_t pos = ::lseek(file.NativeFd(), static_cast<off_t>(distance), whence);
  if (pos < 0) {
    // The method is valid here, so EINVAL means a position before the start.
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrnoToWin32Error(errno));
    return false;
  }
  if (newPosition != nullptr) *newPosition = pos;
  return true;
}

// Makes no access check, because handles opened for attribute queries alone must be able to ask
// for the size.
bool GetFileSizeEx(const FileHandle& file, int64_t* size) {
  if (!CheckHandle(file)) return false;
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  struct stat st {};
  if (::fstat(file.NativeFd(), &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  *size = st.st_size;
  return true;
}

bool SetEndOfFile(const FileHandle& file) {
  if (!CheckHandle(file)) return false;
  if (!HasWriteAccess(file.Access())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Moving by 0 from the current position only reads it. At position 100 in a 40-byte file,
  // SetLength then adds 60 zero bytes.
  const off_t pos = ::lseek(file.NativeFd(), 0, SEEK_CUR);
  if (pos < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return SetLength(file, pos);
}

bool SetFileInformationByHandle(const FileHandle& file, const FileEndOfFileInfo& info) {
  if (!CheckHandle(file)) return false;
  // Must be refused before SetLength, whose unsigned cast would turn -1 into a huge length that
  // passes the extent check.
  if (info.endOfFile < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!HasWriteAccess(file.Access())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return SetLength(file, info.endOfFile);
}

bool FlushFileBuffers(const FileHandle& file) {
  if (detail::TakeFileFault(FileFault::kFlush)) return false;
  if (!CheckHandle(file)) return false;
  if (!HasWriteAccess(file.Access())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (::fsync(file.NativeFd()) != 0 && errno != EINVAL) {
    // EINVAL: a pipe or terminal, which holds no file buffers to write.
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool DeviceIoControl(const FileHandle& file, uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (!CheckHandle(file)) return false;
  if (code != FSCTL_SET_COMPRESSION && code != FSCTL_GET_COMPRESSION) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  struct stat st {};
  if (::fstat(file.NativeFd(), &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_INVALID_FUNCTION);  // only files carry a compression state here
    return false;
  }
  // The key was stored at open, so a format set through one handle is seen by other handles and
  // path queries of the same file.
  const InodeKey key = FileHandleAccess::Key(file);
  if (code == FSCTL_SET_COMPRESSION) {
    if (in == nullptr || inSize < sizeof(uint16_t)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    uint16_t format = 0;
    // Copied bytewise because the caller's buffer need not be aligned for a uint16_t.
    std::memcpy(&format, in, sizeof format);
    // The three formats are 0, 1 and 2, so one upper bound checks them all. DEFAULT is recorded as
    // 1 and read back as 1, not turned into LZNT1.
    if (format > COMPRESSION_FORMAT_LZNT1) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (!HasWriteAccess(file.Access())) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    FileTable::Get().SetCompression(key, format);
    return true;
  }
  if (out == nullptr || outSize < sizeof(uint16_t)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  const uint16_t format = FileTable::Get().Compression(key);
  std::memcpy(out, &format, sizeof format);
  if (returned != nullptr) *returned = sizeof format;
  return true;
}

}  // namespace win
