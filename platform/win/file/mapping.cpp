#include "platform/win/file/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <mutex>

#include "platform/win/file/fault.h"
#include "platform/win/file/internal/file_state.h"

namespace win {
namespace {

using detail::FileHandleAccess;
using detail::FileTable;
using detail::InodeKey;

// Reserves [offset, offset + length) of the file on the disk, growing the file
// when the range passes its end. posix_fallocate returns the error number.
bool Reserve(int fd, uint64_t offset, uint64_t length) {
  if (detail::TakeFileFault(FileFault::kReserve)) return false;
  int rc;
  do {
    rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
  } while (rc == EINTR);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  return true;
}

// Writes zero bytes over [offset, offset + length), a range that lies past the
// file's old end and is reserved already. Best effort: it only changes how
// the pages come into the page cache. Written through the buffered write
// path, they arrive as large folios at once; a view that then faults them in
// maps them whole, where faulting in never-written pages one by one through
// the mapping costs microseconds per page. Ranges above kZeroFillLimit are
// left to the page faults (the file range is reserved either way).
constexpr uint64_t kZeroFillLimit = 8u << 20;

void FillWithZeros(int fd, uint64_t offset, uint64_t length) noexcept {
  if (length > kZeroFillLimit) return;
  static const char zeros[64 * 1024] = {};
  iovec pieces[16];
  while (length != 0) {
    int count = 0;
    uint64_t batch = 0;
    while (count < 16 && batch < length) {
      const uint64_t n = std::min<uint64_t>(sizeof zeros, length - batch);
      pieces[count++] = iovec{const_cast<char*>(zeros), static_cast<size_t>(n)};
      batch += n;
    }
    const ssize_t written = ::pwritev(fd, pieces, count, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    offset += static_cast<uint64_t>(written);
    length -= static_cast<uint64_t>(written);
  }
}

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Cleared once the kernel has said it does not know MADV_POPULATE_WRITE.
std::atomic<bool> g_populate_supported{true};

// Faults in every page of a new writable view [base, base + length) with one
// call, instead of one page fault per page on the first store into each. The
// range is reserved on the disk already, so populating it cannot fail for a
// missing block (the SIGBUS case). Best effort: a kernel without the advice
// (before Linux 5.14: EINVAL; ENOSYS where madvise itself is missing) is not
// asked again, and any other failure leaves the pages to be faulted in on
// first use, as without it.
void Prefault(void* base, size_t length) noexcept {
#ifdef MADV_POPULATE_WRITE
  if (!g_populate_supported.load(std::memory_order_relaxed)) return;
  if (::madvise(base, length, MADV_POPULATE_WRITE) != 0 && (errno == EINVAL || errno == ENOSYS)) {
    g_populate_supported.store(false, std::memory_order_relaxed);
  }
#else
  (void)base;
  (void)length;
#endif
}

// Maps [offset, offset + length) of `fd` shared at an address that is as far
// aligned as the file offset allows (up to 2 MiB, and not beyond the view's
// size), so that large page-cache folios of the file line up with the view
// and are mapped whole. Reserves an inaccessible range with room for the
// alignment first, places the view into it and gives back the rest. Falls
// back to any address when the reservation fails.
void* MapAligned(int fd, uint64_t offset, size_t length, int protection) noexcept {
  const size_t page = PageSize();
  size_t align = length >= (size_t{2} << 20) ? (size_t{2} << 20) : std::bit_floor(length);
  while (align > page && offset % align != 0) align /= 2;
  if (align > page) {
    void* reserved = ::mmap(nullptr, length + align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved != MAP_FAILED) {
      const auto start = reinterpret_cast<uintptr_t>(reserved);
      const uintptr_t base = (start + align - 1) & ~(static_cast<uintptr_t>(align) - 1);
      void* view = ::mmap(reinterpret_cast<void*>(base), length, protection, MAP_SHARED | MAP_FIXED, fd,
                          static_cast<off_t>(offset));
      if (view == MAP_FAILED) {
        const int error = errno;
        ::munmap(reserved, length + align);
        errno = error;
        return MAP_FAILED;
      }
      if (base > start) ::munmap(reserved, base - start);
      const uintptr_t end = start + length + align;
      if (end > base + length) ::munmap(reinterpret_cast<void*>(base + length), end - (base + length));
      return view;
    }
  }
  return ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
}

}  // namespace

FileMapping::~FileMapping() { Reset(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : m_fd(other.m_fd),
      m_writable(other.m_writable),
      m_size(other.m_size),
      m_dev(other.m_dev),
      m_ino(other.m_ino),
      m_token(other.m_token) {
  other.m_fd = -1;
  other.m_token = 0;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    Reset();
    m_fd = other.m_fd;
    m_writable = other.m_writable;
    m_size = other.m_size;
    m_dev = other.m_dev;
    m_ino = other.m_ino;
    m_token = other.m_token;
    other.m_fd = -1;
    other.m_token = 0;
  }
  return *this;
}

void FileMapping::Reset() noexcept {
  if (m_fd >= 0) {
    FileTable::Get().RemoveExtent(InodeKey{m_dev, m_ino}, m_token);
    ::close(m_fd);
  }
  m_fd = -1;
  m_token = 0;
}

FileMapping CreateFileMappingW(const FileHandle& file, uint32_t protect, uint64_t maximumSize) {
  if (!file.IsValid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  if (protect != PAGE_READONLY && protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  const bool writable = protect == PAGE_READWRITE;
  const uint32_t access = file.Access();
  if (!detail::HasReadAccess(access) || (writable && !detail::HasWriteAccess(access))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  const InodeKey key = FileHandleAccess::Key(file);
  FileTable& table = FileTable::Get();
  // The range is registered before the file's size is read, so nothing in
  // this process can cut the file below it between reading the size, growing
  // the file and mapping it. A mapping of the current size (0) learns its
  // range only from the size: it reads the size again after registering and
  // starts over when a cut came in between.
  uint64_t size = 0, max = 0, token = 0;
  for (int attempt = 0;; ++attempt) {
    if (maximumSize != 0) token = table.AddExtent(key, maximumSize);
    struct stat st {};
    const int rc = ::fstat(file.NativeFd(), &st);
    if (rc != 0 || !S_ISREG(st.st_mode)) {
      const uint32_t error = rc != 0 ? ErrnoToWin32Error(errno) : ERROR_INVALID_PARAMETER;
      if (token != 0) table.RemoveExtent(key, token);
      SetLastError(error);
      return {};
    }
    size = static_cast<uint64_t>(st.st_size);
    max = maximumSize != 0 ? maximumSize : size;
    if (maximumSize != 0 || size == 0) break;
    token = table.AddExtent(key, max);
    struct stat again {};
    if (::fstat(file.NativeFd(), &again) == 0 && static_cast<uint64_t>(again.st_size) >= max) break;
    table.RemoveExtent(key, token);
    token = 0;
    if (attempt == 3) {
      SetLastError(ERROR_FILE_INVALID);  // the file keeps being cut under us
      return {};
    }
  }
  auto fail = [&](uint32_t error) {
    if (token != 0) table.RemoveExtent(key, token);
    SetLastError(error);
    return FileMapping();
  };
  if (max == 0) return fail(ERROR_FILE_INVALID);
  if (max > static_cast<uint64_t>(INT64_MAX)) return fail(ERROR_INVALID_PARAMETER);
  if (max > size && !writable) return fail(ERROR_ACCESS_DENIED);
  const int fd = ::fcntl(file.NativeFd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(ErrnoToWin32Error(errno));
  if (max > size && !Reserve(fd, size, max - size)) {
    const uint32_t error = GetLastError();
    // A failed reservation may have left the file partly grown: put its length
    // back so that nothing of it survives.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_size) > size) {
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // The length stays as the kernel left it; the error reported is the
        // reservation's.
      }
    }
    ::close(fd);
    return fail(error);
  }
  if (max > size) FillWithZeros(fd, size, max - size);
  FileMapping m;
  m.m_fd = fd;
  m.m_writable = writable;
  m.m_size = max;
  m.m_dev = key.dev;
  m.m_ino = key.ino;
  m.m_token = token;
  return m;
}

bool CloseHandle(FileMapping& mapping) {
  if (!mapping.IsValid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  mapping.Reset();
  return true;
}

void* MapViewOfFile(const FileMapping& mapping, uint32_t access, uint64_t offset, size_t bytes) {
  if (!mapping.IsValid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  bool write;
  if ((access & FILE_MAP_WRITE) != 0) {
    write = true;
  } else if (access == FILE_MAP_READ) {
    write = false;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (write && !mapping.m_writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (offset % kAllocationGranularity != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  if (offset >= mapping.m_size || (bytes != 0 && bytes > mapping.m_size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const uint64_t length64 = bytes != 0 ? bytes : mapping.m_size - offset;
  if (length64 > SIZE_MAX) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const auto length = static_cast<size_t>(length64);
  const InodeKey key{mapping.m_dev, mapping.m_ino};
  FileTable& table = FileTable::Get();
  const uint64_t token = table.AddExtent(key, offset + length);
  auto fail = [&]() -> void* {
    table.RemoveExtent(key, token);
    return nullptr;
  };
  // Stores into the view must never need a disk block that is not there:
  // reserve the view's range first (a no-op where it is allocated already).
  if (write && !Reserve(mapping.m_fd, offset, length)) return fail();
  if (detail::TakeFileFault(FileFault::kMapView)) return fail();
  void* base = MapAligned(mapping.m_fd, offset, length, write ? PROT_READ | PROT_WRITE : PROT_READ);
  if (base == MAP_FAILED) {
    SetLastErrorFromErrno();
    return fail();
  }
  if (write) Prefault(base, length);
  table.AddView(base, FileTable::View{length, key, token});
  return base;
}

bool UnmapViewOfFile(const void* base) {
  FileTable& table = FileTable::Get();
  FileTable::View view;
  if (base == nullptr || !table.TakeView(base, &view)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  ::munmap(const_cast<void*>(base), view.length);
  table.RemoveExtent(view.key, view.token);
  return true;
}

bool FlushViewOfFile(const void* base, size_t bytes) {
  if (detail::TakeFileFault(FileFault::kFlush)) return false;
  void* viewBase = nullptr;
  FileTable::View view;
  if (base == nullptr || !FileTable::Get().FindView(base, &viewBase, &view)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  const auto begin = reinterpret_cast<uintptr_t>(base);
  const auto viewEnd = reinterpret_cast<uintptr_t>(viewBase) + view.length;
  const uintptr_t end = bytes == 0 || bytes > viewEnd - begin ? viewEnd : begin + bytes;
  const uintptr_t start = begin & ~(static_cast<uintptr_t>(PageSize()) - 1);
  if (::msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

}  // namespace win
