// platform/win/file/file.h
//
// File handles of the file stand-in: `win::FileHandle` and the calls made on
// it, with Windows semantics (the last error on failure, Windows error
// numbers): CreateFileW with its dispositions, access and share modes,
// ReadFile, WriteFile, SetFilePointerEx, GetFileSizeEx, SetEndOfFile,
// SetFileInformationByHandle (end of file), FlushFileBuffers, CloseHandle,
// GetStdHandle, and DeviceIoControl for the compression requests.
//
//   win::FileHandle f = win::CreateFileW(u"/var/log/t.log", win::GENERIC_READ | win::GENERIC_WRITE,
//                                        win::FILE_SHARE_READ, nullptr, win::OPEN_ALWAYS, 0);
//   if (!f.IsValid()) return win::GetLastError();
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win/core/error.h"
#include "platform/win/file/security.h"

namespace win {
namespace detail {
struct FileHandleAccess;
}  // namespace detail

// Share modes. Checked against the other handles of this process only.
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;

// File attributes, as GetFileAttributesW and the search report them and
// CreateFileW takes them.
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x800;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Reparse tag of a symbolic link (the search's reparseTag of a link).
inline constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;

// Move methods of SetFilePointerEx.
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;

// Standard handles of GetStdHandle.
inline constexpr uint32_t STD_INPUT_HANDLE = static_cast<uint32_t>(-10);
inline constexpr uint32_t STD_OUTPUT_HANDLE = static_cast<uint32_t>(-11);
inline constexpr uint32_t STD_ERROR_HANDLE = static_cast<uint32_t>(-12);

// Control codes of DeviceIoControl and the compression formats they carry
// (a 16-bit value).
inline constexpr uint32_t FSCTL_GET_COMPRESSION = 0x0009003C;
inline constexpr uint32_t FSCTL_SET_COMPRESSION = 0x0009C040;
inline constexpr uint16_t COMPRESSION_FORMAT_NONE = 0;
inline constexpr uint16_t COMPRESSION_FORMAT_DEFAULT = 1;
inline constexpr uint16_t COMPRESSION_FORMAT_LZNT1 = 2;

// Windows errors of this area that the common list does not hold.
inline constexpr uint32_t ERROR_FILE_INVALID = 1006;
inline constexpr uint32_t ERROR_MAPPED_ALIGNMENT = 1132;
inline constexpr uint32_t ERROR_USER_MAPPED_FILE = 1224;

// win::FileHandle
//
// An open file of this process. Move-only; owns its descriptor and closes it
// when destroyed (the standard handles from GetStdHandle are borrowed and are
// never closed). A default-constructed handle is invalid, as is the handle a
// failed call returns. One handle may be used from several threads at once
// (not closed, moved or assigned while others use it): the calls map onto
// single POSIX calls on the shared descriptor, so the file position is shared
// as on Windows.
class FileHandle {
 public:
  FileHandle() noexcept = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // True while the handle is open.
  bool IsValid() const noexcept { return m_fd >= 0; }
  // The POSIX descriptor (-1 when invalid); still owned by the handle.
  int NativeFd() const noexcept { return m_fd; }
  // The access rights granted at open (GENERIC_* bits).
  uint32_t Access() const noexcept { return m_access; }

 private:
  friend struct detail::FileHandleAccess;  // the stand-in's own calls build and take apart handles

  // Closes the descriptor and leaves the handle invalid; false with errno set
  // when close() reported an error (the descriptor is gone all the same).
  bool Reset() noexcept;

  int m_fd = -1;
  bool m_owned = false;
  uint32_t m_access = 0;
  uint64_t m_id = 0;  // registration of the open in the process's open-file table
  uint64_t m_dev = 0;
  uint64_t m_ino = 0;
};

// win::CreateFileW()
//
// Opens or creates the file `path` (a Windows-style path, see ToNativePath).
//   access:      GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE (read), GENERIC_ALL,
//                FILE_READ_DATA, FILE_WRITE_DATA, FILE_APPEND_DATA (write), DELETE;
//                0 opens for attribute queries only (GetFileSizeEx).
//   share:       FILE_SHARE_* bits; an open that conflicts with another open
//                handle of this process fails with ERROR_SHARING_VIOLATION (32).
//   security:    may be null; its descriptor's DACL sets the mode bits of a
//                file this call creates (SecurityDescriptor::ModeBits);
//                inheritHandle keeps the descriptor open across exec.
//   disposition: CREATE_NEW (fails with ERROR_FILE_EXISTS when present),
//                CREATE_ALWAYS (creates or truncates), OPEN_EXISTING (fails
//                with ERROR_FILE_NOT_FOUND when absent), OPEN_ALWAYS (opens or
//                creates), TRUNCATE_EXISTING (needs GENERIC_WRITE; fails when
//                absent). Others: ERROR_INVALID_PARAMETER.
//   attributes:  FILE_ATTRIBUTE_READONLY makes a created file read-only (the new
//                handle still writes); other attributes and all FILE_FLAG_*
//                bits are accepted and ignored.
// On success the last error is ERROR_ALREADY_EXISTS (183) when CREATE_ALWAYS
// or OPEN_ALWAYS found the file, else ERROR_SUCCESS. Failures, with the last
// error: ERROR_PATH_NOT_FOUND (a parent folder is missing), ERROR_ACCESS_DENIED
// (a folder; write access to a read-only file; permissions),
// ERROR_USER_MAPPED_FILE (truncating a file that has a live mapping),
// ERROR_INVALID_NAME, other errno translations. Thread-safe.
FileHandle CreateFileW(std::u16string_view path, uint32_t access, uint32_t share, const SecurityAttributes* security,
                       uint32_t disposition, uint32_t attributes);

// win::CloseHandle()
//
// Closes `file` and leaves it invalid. ERROR_INVALID_HANDLE when it was
// invalid already. Closing a borrowed standard handle only forgets it.
bool CloseHandle(FileHandle& file);

// win::GetStdHandle()
//
// A borrowed handle on standard input, output or error (GENERIC_READ for
// input, GENERIC_WRITE for the others); ERROR_INVALID_PARAMETER for any other
// value. Writes through it reach the descriptor directly, bypassing stdio.
FileHandle GetStdHandle(uint32_t which);

// win::ReadFile()
//
// Reads up to `bytes` at the file position into `buffer` and advances the
// position; `*read` (may be null) receives the count, 0 at the end of the
// file (which is success). ERROR_ACCESS_DENIED without read access,
// ERROR_INVALID_HANDLE for an invalid handle.
bool ReadFile(const FileHandle& file, void* buffer, uint32_t bytes, uint32_t* read);

// win::WriteFile()
//
// Writes all `bytes` at the file position and advances it. A failure part-way
// (ERROR_DISK_FULL, ERROR_FILE_TOO_LARGE, ...) returns false with `*written`
// (may be null) holding what was written. ERROR_ACCESS_DENIED without write
// access. Counted by FileFault::kWrite.
bool WriteFile(const FileHandle& file, const void* buffer, uint32_t bytes, uint32_t* written);

// win::SetFilePointerEx()
//
// Moves the file position by `distance` from FILE_BEGIN, FILE_CURRENT or
// FILE_END; `*newPosition` (may be null) receives it. A position before the
// start gives ERROR_NEGATIVE_SEEK; a bad method ERROR_INVALID_PARAMETER.
bool SetFilePointerEx(const FileHandle& file, int64_t distance, int64_t* newPosition, uint32_t method);

// win::GetFileSizeEx()
//
// The file's size in bytes.
bool GetFileSizeEx(const FileHandle& file, int64_t* size);

// win::SetEndOfFile()
//
// Cuts or extends the file at the current file position (new bytes are
// zero). Needs write access. Cutting below the range of a live mapping or
// view of the file gives ERROR_USER_MAPPED_FILE and changes nothing.
bool SetEndOfFile(const FileHandle& file);

// The FileEndOfFileInfo record of SetFileInformationByHandle.
struct FileEndOfFileInfo {
  int64_t endOfFile = 0;
};

// win::SetFileInformationByHandle()
//
// Sets the file's length to `info.endOfFile` without moving the file position;
// otherwise as SetEndOfFile. A negative length gives ERROR_INVALID_PARAMETER.
bool SetFileInformationByHandle(const FileHandle& file, const FileEndOfFileInfo& info);

// win::FlushFileBuffers()
//
// Writes the file's data and metadata to the disk (fsync). Needs write access
// (ERROR_ACCESS_DENIED). Counted by FileFault::kFlush.
bool FlushFileBuffers(const FileHandle& file);

// win::DeviceIoControl()
//
// The file-system controls of compression, which this stand-in records and
// does not carry out (the file system stores the bytes as they are):
//   FSCTL_SET_COMPRESSION: `in` points to a uint16_t format (NONE, DEFAULT or
//     LZNT1; other values ERROR_INVALID_PARAMETER), `inSize` at least 2; needs
//     write access. Afterwards GetFileAttributesW and the search report
//     FILE_ATTRIBUTE_COMPRESSED for the file unless the format was NONE. The
//     record lives in this process only and ends when the file is deleted.
//   FSCTL_GET_COMPRESSION: writes the recorded format (NONE when never set) as
//     a uint16_t to `out` (`outSize` at least 2, else ERROR_INSUFFICIENT_BUFFER).
// `*returned` (may be null) receives the bytes written to `out`. Any other
// code gives ERROR_INVALID_FUNCTION.
bool DeviceIoControl(const FileHandle& file, uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* returned);

}  // namespace win
