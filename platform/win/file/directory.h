// platform/win/file/directory.h
//
// Path-level calls of the file stand-in, with Windows semantics: DeleteFileW,
// MoveFileExW / MoveFileW (which never replace an existing file unless asked),
// CreateDirectoryW, RemoveDirectoryW, GetFileAttributesW(Ex), SetFileAttributesW,
// the folder search (FindFirstFileW, FindNextFileW, FindClose) that tells
// files, folders and link folders apart, GetTempPathW and GetCurrentDirectoryW.
//
//   win::FindData d;
//   win::FindHandle h = win::FindFirstFileW(u"/var/log/trace\\*", &d);
//   if (h.IsValid()) do { ... d.fileName, d.attributes ... } while (win::FindNextFileW(h, &d));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/file/file.h"
#include "platform/win/file/security.h"

namespace win {

// Flags of MoveFileExW.
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr uint32_t MOVEFILE_WRITE_THROUGH = 0x8;

// win::DeleteFileW()
//
// Removes the file `path`, or a symbolic link to a file (not its target).
// Fails with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when absent,
// ERROR_ACCESS_DENIED for a folder or a link to a folder (RemoveDirectoryW
// removes those) and for a read-only file, ERROR_SHARING_VIOLATION while a
// handle of this process has it open without FILE_SHARE_DELETE. A file open
// with FILE_SHARE_DELETE loses its name at once (POSIX unlink) rather than at
// its last close. Counted by FileFault::kDelete.
bool DeleteFileW(std::u16string_view path);

// win::MoveFileExW()
//
// Renames `existing` (a file, a folder or a link) to `newName`. Without
// MOVEFILE_REPLACE_EXISTING an existing `newName` is never replaced, not even
// for a moment: the move is renameat2(RENAME_NOREPLACE), or, where the file
// system lacks that, link() then unlink() (files only: a folder then fails
// with ERROR_INVALID_PARAMETER, or ERROR_NOT_SUPPORTED when the kernel lacks
// renameat2); an existing target gives ERROR_ALREADY_EXISTS
// (183). With MOVEFILE_REPLACE_EXISTING an existing file is replaced
// atomically; an existing folder as target gives ERROR_ACCESS_DENIED.
// MOVEFILE_WRITE_THROUGH also flushes the target's folder to the disk.
// MOVEFILE_COPY_ALLOWED is accepted, but nothing is copied: moves between file
// systems fail with ERROR_NOT_SAME_DEVICE. Other failures:
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing source or target
// folder, ERROR_SHARING_VIOLATION while this process has the source open
// without FILE_SHARE_DELETE. Counted by FileFault::kMove.
bool MoveFileExW(std::u16string_view existing, std::u16string_view newName, uint32_t flags);

// win::MoveFileW()
//
// MoveFileExW(existing, newName, MOVEFILE_COPY_ALLOWED): never replaces.
bool MoveFileW(std::u16string_view existing, std::u16string_view newName);

// win::CreateDirectoryW()
//
// Creates the folder `path` (its parent must exist: ERROR_PATH_NOT_FOUND).
// `security` may be null (default security, the umask applies); its
// descriptor's DACL sets the folder's mode bits (SecurityDescriptor::ModeBits).
// ERROR_ALREADY_EXISTS when anything of that name exists. Counted by
// FileFault::kCreateDirectory.
bool CreateDirectoryW(std::u16string_view path, const SecurityAttributes* security);

// win::RemoveDirectoryW()
//
// Removes the empty folder `path`, or a symbolic link to a folder (not its
// target). ERROR_DIR_NOT_EMPTY when it holds anything, ERROR_DIRECTORY when it
// is not a folder, ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when absent.
bool RemoveDirectoryW(std::u16string_view path);

// win::GetFileAttributesW()
//
// The attributes of what `path` names, without following a final symbolic
// link: FILE_ATTRIBUTE_DIRECTORY for a folder; FILE_ATTRIBUTE_REPARSE_POINT
// for a symbolic link, with FILE_ATTRIBUTE_DIRECTORY too when it leads to a
// folder (a link folder); for a file FILE_ATTRIBUTE_READONLY when its owner may
// not write it and FILE_ATTRIBUTE_COMPRESSED when compression was requested
// (DeviceIoControl); FILE_ATTRIBUTE_NORMAL when none of these apply.
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when
// absent.
uint32_t GetFileAttributesW(std::u16string_view path);

// The record of GetFileAttributesExW. Times are file times: 100 ns units since
// 1601-01-01 UTC. Creation is the birth time where the file system keeps one,
// else the last write time.
struct FileAttributeData {
  uint32_t attributes = 0;
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t fileSize = 0;  // 0 for folders and links
};

// win::GetFileAttributesExW()
//
// Attributes (as GetFileAttributesW), times and size of what `path` names.
bool GetFileAttributesExW(std::u16string_view path, FileAttributeData* data);

// win::SetFileAttributesW()
//
// Applies FILE_ATTRIBUTE_READONLY to a file: set, every write permission bit
// is removed; clear, the owner's is given back. Other attributes, and
// attributes of folders and links, are accepted and not stored.
bool SetFileAttributesW(std::u16string_view path, uint32_t attributes);

// One entry of a folder search.
struct FindData {
  uint32_t attributes = 0;  // as GetFileAttributesW
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t fileSize = 0;    // 0 for folders and links
  uint32_t reparseTag = 0;  // IO_REPARSE_TAG_SYMLINK for a link, else 0
  std::u16string fileName;  // the name only, without its folder
};

// win::FindHandle
//
// A folder search in progress. Move-only; closed when destroyed.
class FindHandle {
 public:
  FindHandle() noexcept = default;
  FindHandle(FindHandle&& other) noexcept
      : m_valid(std::exchange(other.m_valid, false)),
        m_entries(std::move(other.m_entries)),
        m_next(std::exchange(other.m_next, 0)) {}
  FindHandle& operator=(FindHandle&& other) noexcept {
    m_valid = std::exchange(other.m_valid, false);
    m_entries = std::move(other.m_entries);
    m_next = std::exchange(other.m_next, 0);
    return *this;
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;

  bool IsValid() const noexcept { return m_valid; }

 private:
  friend FindHandle FindFirstFileW(std::u16string_view, FindData*);
  friend bool FindNextFileW(FindHandle&, FindData*);
  friend bool FindClose(FindHandle&);

  bool m_valid = false;
  std::vector<FindData> m_entries;  // the matches, taken when the search started
  size_t m_next = 0;
};

// win::FindFirstFileW()
//
// Starts a search of the folder part of `pattern` for names that match its
// last component, in which '*' stands for any run of characters and '?' for
// exactly one ("*.*" matches every name); letters match regardless of ASCII
// case, as Windows searches do. The matches, "." and ".." included when they
// match, are taken when the search starts, in ascending order of their UTF-8
// bytes; names that are not valid UTF-8 are left out (they have no UTF-16
// form). `*data` receives the first match. Failures, with an invalid handle:
// ERROR_PATH_NOT_FOUND when the folder is missing or not a folder,
// ERROR_FILE_NOT_FOUND when nothing matches, ERROR_INVALID_NAME.
FindHandle FindFirstFileW(std::u16string_view pattern, FindData* data);

// win::FindNextFileW()
//
// The next match into `*data`; false with ERROR_NO_MORE_FILES after the last,
// ERROR_INVALID_HANDLE for an invalid search.
bool FindNextFileW(FindHandle& find, FindData* data);

// win::FindClose()
//
// Ends the search and leaves the handle invalid; ERROR_INVALID_HANDLE when it
// was invalid.
bool FindClose(FindHandle& find);

// win::GetTempPathW()
//
// The temporary folder: $TMPDIR when it is set and not empty, else "/tmp",
// always ending in '/'. When `bufferLength` units (NUL included) are enough,
// copies it with its NUL into `buffer` and returns its length without the NUL;
// otherwise returns the length it needs, NUL included, and copies nothing.
// 0 with ERROR_NO_UNICODE_TRANSLATION when $TMPDIR is not valid UTF-8.
uint32_t GetTempPathW(uint32_t bufferLength, char16_t* buffer);

// win::GetCurrentDirectoryW()
//
// The current folder (an absolute path with '/' separators, no trailing '/'
// except for the root), with the buffer protocol of GetTempPathW. 0 with the
// last error when it cannot be read.
uint32_t GetCurrentDirectoryW(uint32_t bufferLength, char16_t* buffer);

}  // namespace win
