// platform/win/file/mapping.h
//
// Memory-mapped files: `win::FileMapping` (CreateFileMappingW over an open
// file) and its views (MapViewOfFile, UnmapViewOfFile, FlushViewOfFile). The
// file range behind a mapping and behind each writable view is reserved on the
// disk (posix_fallocate) before anything is mapped, so a full disk is an error
// result (ERROR_DISK_FULL, 112) of these calls instead of SIGBUS on a later
// store into the view.
//
//   win::FileMapping m = win::CreateFileMappingW(file, win::PAGE_READWRITE, offset + 0x100000);
//   void* view = win::MapViewOfFile(m, win::FILE_MAP_WRITE, offset, 0x100000);
//   ... write into view ...; win::UnmapViewOfFile(view); win::CloseHandle(m);
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/file/file.h"

namespace win {

// Page protections of CreateFileMappingW.
inline constexpr uint32_t PAGE_READONLY = 0x02;
inline constexpr uint32_t PAGE_READWRITE = 0x04;

// View access of MapViewOfFile.
inline constexpr uint32_t FILE_MAP_WRITE = 0x0002;  // read and write
inline constexpr uint32_t FILE_MAP_READ = 0x0004;
inline constexpr uint32_t FILE_MAP_ALL_ACCESS = 0x000F001F;

// Views start at multiples of this many bytes.
inline constexpr uint64_t kAllocationGranularity = 0x10000;

// win::FileMapping
//
// A mapping object over a file: the right to map views of the file's first
// MaximumSize() bytes. Move-only; it keeps its own reference to the file, so
// the file handle may be closed first, and it is released when destroyed.
// While it exists, and while any of its views is mapped, the file cannot be cut
// below the mapped range (ERROR_USER_MAPPED_FILE), so the views never lose
// their pages. Views stay valid after the mapping object is gone.
class FileMapping {
 public:
  FileMapping() noexcept = default;
  ~FileMapping();
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  bool IsValid() const noexcept { return m_fd >= 0; }
  // The number of bytes of the file that views may cover.
  uint64_t MaximumSize() const noexcept { return m_size; }

 private:
  friend FileMapping CreateFileMappingW(const FileHandle&, uint32_t, uint64_t);
  friend void* MapViewOfFile(const FileMapping&, uint32_t, uint64_t, size_t);
  friend bool CloseHandle(FileMapping&);
  void Reset() noexcept;

  int m_fd = -1;  // a duplicate of the file's descriptor
  bool m_writable = false;
  uint64_t m_size = 0;
  uint64_t m_dev = 0;
  uint64_t m_ino = 0;
  uint64_t m_token = 0;  // registration of the mapped range
};

// win::CreateFileMappingW()
//
// Creates a mapping of `file` covering `maximumSize` bytes (0: the file's
// current size). When that is more than the file holds, the file grows to it
// with the new range reserved on the disk first (zero bytes), as the mapping
// of Windows grows the file; a disk that cannot hold it gives ERROR_DISK_FULL
// (112) and leaves the file as it was. Counted by FileFault::kReserve when it
// grows the file. A growth of up to 8 MiB is then also written with zero
// bytes through the buffered write path, so that its pages are in the page
// cache (as large folios where the kernel makes them) before a view faults
// them in.
//   protect: PAGE_READONLY (needs read access) or PAGE_READWRITE (needs read and
//            write access); else ERROR_INVALID_PARAMETER. Missing access:
//            ERROR_ACCESS_DENIED.
// Size 0 of an empty file: ERROR_FILE_INVALID. A PAGE_READONLY mapping larger
// than the file: ERROR_ACCESS_DENIED (growing the file needs write access).
// Thread-safe.
FileMapping CreateFileMappingW(const FileHandle& file, uint32_t protect, uint64_t maximumSize);

// win::CloseHandle()
//
// Releases the mapping object; views already mapped stay valid.
// ERROR_INVALID_HANDLE when it was invalid.
bool CloseHandle(FileMapping& mapping);

// win::MapViewOfFile()
//
// Maps `bytes` of the mapping from file offset `offset` (0 bytes: up to the
// mapping's end) and returns the view's base, or null with the last error:
// ERROR_MAPPED_ALIGNMENT when `offset` is not a multiple of
// kAllocationGranularity, ERROR_ACCESS_DENIED when the range passes the
// mapping's end or FILE_MAP_WRITE is asked of a read-only mapping,
// ERROR_INVALID_PARAMETER for an unknown access. A writable view's file range
// is reserved on the disk before it is mapped (ERROR_DISK_FULL when it cannot
// be; counted by FileFault::kReserve), then the mapping itself is counted by
// FileFault::kMapView. Stores into a writable view reach the file (shared).
// A writable view's pages are faulted in as it is mapped, in one call, where
// the kernel offers that (Linux 5.14 and later); elsewhere they are faulted
// in by the first store into each page. The view's address is aligned like
// its file offset (to the largest power of two up to 2 MiB that divides the
// offset and fits the view), so that large page-cache folios are mapped
// whole. Thread-safe.
void* MapViewOfFile(const FileMapping& mapping, uint32_t access, uint64_t offset, size_t bytes);

// win::UnmapViewOfFile()
//
// Unmaps the view whose base is `base` (written pages stay in the file).
// ERROR_INVALID_ADDRESS when `base` is not the base of a view.
bool UnmapViewOfFile(const void* base);

// win::FlushViewOfFile()
//
// Writes the view's dirty pages in [base, base + bytes) to the file and waits
// for them (bytes 0: up to the view's end). `base` may lie anywhere inside a
// view; ERROR_INVALID_ADDRESS otherwise. Counted by FileFault::kFlush.
bool FlushViewOfFile(const void* base, size_t bytes);

}  // namespace win
