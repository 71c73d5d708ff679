// platform/win/file/internal/file_state.h
//
// Internal to the file stand-in: the process-wide table of open files (share
// modes), of mapped ranges (so nothing cuts a file below a live mapping, which
// would turn the next access into SIGBUS), of mapped views (UnmapViewOfFile
// gets only an address) and of recorded compression states; plus the helpers
// that describe a path (attributes, times) and name a missing path's error.
//
//   detail::FileTable::Get().TryAddOpen(key, access, share, &id);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/file/file.h"

namespace win::detail {

// Identity of a file: device and inode.
struct InodeKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend auto operator<=>(const InodeKey&, const InodeKey&) = default;
};

// The key of what `st` describes.
InodeKey KeyFromStat(const struct stat& st) noexcept;

// Builds and reads FileHandle's private state for the stand-in's own calls.
struct FileHandleAccess {
  static FileHandle Make(int fd, bool owned, uint32_t access, uint64_t id, InodeKey key) noexcept;
  static InodeKey Key(const FileHandle& f) noexcept { return InodeKey{f.m_dev, f.m_ino}; }
  static bool Reset(FileHandle& f) noexcept { return f.Reset(); }
};

// Access classes of the share-mode check.
bool HasReadAccess(uint32_t access) noexcept;
bool HasWriteAccess(uint32_t access) noexcept;
bool HasDeleteAccess(uint32_t access) noexcept;

class FileTable {
 public:
  // The one table of the process (never destroyed, so handles closed during
  // exit still find it).
  static FileTable& Get();

  // Serialises a check against the table with the POSIX call that acts on it
  // (cutting a file, unlinking it). Held only around single system calls.
  std::mutex& mu() { return m_mu; }

  // FileTable::TryAddOpen()
  //
  // Registers an open of `key` with `access` and `share` and gives its id;
  // false when it conflicts with an open registered before (the Windows share
  // rule: each side's access must be allowed by the other side's share mode).
  // Requires mu() held.
  bool TryAddOpenLocked(InodeKey key, uint32_t access, uint32_t share, uint64_t* id);
  void RemoveOpen(InodeKey key, uint64_t id);
  void RemoveOpenLocked(InodeKey key, uint64_t id);

  // True when no open of `key` denies deletion (each allows FILE_SHARE_DELETE
  // or has no data access). Requires mu() held.
  bool DeleteAllowedLocked(InodeKey key) const;

  // Mapped ranges: a mapping object or a view that reaches `extent` bytes into
  // the file. The token identifies the registration for removal.
  uint64_t AddExtent(InodeKey key, uint64_t extent);
  void RemoveExtent(InodeKey key, uint64_t token);
  // The furthest extent of a live mapping or view of `key` (0 for none).
  // Requires mu() held.
  uint64_t MaxExtentLocked(InodeKey key) const;

  // Views, by base address.
  struct View {
    size_t length = 0;
    InodeKey key;
    uint64_t token = 0;
  };
  void AddView(void* base, const View& view);
  // Removes and returns the view whose base is exactly `base`.
  bool TakeView(const void* base, View* view);
  // The view that contains `address`.
  bool FindView(const void* address, void** base, View* view) const;

  // Recorded compression state (COMPRESSION_FORMAT_*; NONE when never set).
  void SetCompression(InodeKey key, uint16_t format);
  uint16_t Compression(InodeKey key) const;
  // Forgets the compression record of a file whose name was removed.
  void ForgetFile(InodeKey key);

 private:
  struct Open {
    uint64_t id;
    uint32_t access;
    uint32_t share;
  };
  struct Inode {
    std::vector<Open> opens;
    std::map<uint64_t, uint64_t> extents;  // token -> extent
    uint16_t compression = 0;
  };

  void DropIfEmptyLocked(std::map<InodeKey, Inode>::iterator it);

  mutable std::mutex m_mu;
  // Guarded by m_mu.
  std::map<InodeKey, Inode> m_inodes;
  std::map<uintptr_t, View> m_views;
  uint64_t nextId_ = 1;
};

// What a path names, without following a final symbolic link.
struct PathInfo {
  uint32_t attributes = 0;
  uint64_t creationTime = 0;  // file times: 100 ns units since 1601-01-01 UTC
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t size = 0;
  uint32_t reparseTag = 0;
  InodeKey key;
  bool isDirectory = false;  // a folder itself, not a link to one
  bool isLink = false;
  bool linkToDirectory = false;
};

// Fills `info` for `path` relative to `dirfd` (AT_FDCWD for the current
// folder); false with errno set when it cannot be examined.
bool QueryPathInfo(int dirfd, const char* path, PathInfo* info);

// The Windows error for a path that does not exist: ERROR_PATH_NOT_FOUND when
// its folder is missing too (or is not a folder), else ERROR_FILE_NOT_FOUND.
uint32_t MissingPathError(const std::string& native);

// Sets the last error for errno `err` from a call on `native`, telling a
// missing file from a missing folder on ENOENT. Returns false for chaining.
bool FailFromErrno(int err, const std::string& native);

}  // namespace win::detail
