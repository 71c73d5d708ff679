// platform/win/file/fault.h
//
// Fault injection for tests of code built on the file stand-in: the next N
// calls of one kind of file operation fail with a chosen Windows error, before
// they touch anything, so a test can reach the failure paths (full disk, failed
// open, failed rename) without a broken machine.
//
//   win::InjectFileFault(win::FileFault::kReserve, 1, win::ERROR_DISK_FULL);
//   // the next file-range reservation (growing a mapping) fails with 112
#pragma once

#include <cstdint>

namespace win {

// The operations that can be made to fail, and the calls that count as one.
enum class FileFault : uint32_t {
  kOpen,             // CreateFileW
  kWrite,            // WriteFile
  kFlush,            // FlushFileBuffers, FlushViewOfFile
  kMove,             // MoveFileExW, MoveFileW
  kDelete,           // DeleteFileW
  kCreateDirectory,  // CreateDirectoryW
  kReserve,          // the posix_fallocate of CreateFileMappingW and MapViewOfFile
  kMapView,          // MapViewOfFile (the mmap itself, after its reservation)
};

// win::InjectFileFault()
//
// The next `count` calls of kind `op`, on any thread, fail with `error` as the
// last error and without any other effect (a failed WriteFile reports 0 bytes
// written). Replaces what was armed for `op` before; `count` 0 disarms it.
// Faults are process-wide: tests that use them must not run file work of the
// same kind on other threads that they do not expect to fail. Thread-safe.
void InjectFileFault(FileFault op, uint32_t count, uint32_t error) noexcept;

// win::ClearFileFaults()
//
// Disarms every injected fault. Thread-safe.
void ClearFileFaults() noexcept;

// win::PendingFileFaults()
//
// How many more calls of kind `op` will fail. Thread-safe.
uint32_t PendingFileFaults(FileFault op) noexcept;

// win::FileFaultsInUse()
//
// True once a fault has been armed in this process. Code that would make
// counted calls ahead of time on another thread makes them in order instead
// while this holds, so that armed faults meet the calls the test expects.
// Thread-safe.
bool FileFaultsInUse() noexcept;

// win::AheadOfTimeScope
//
// Held by a helper thread around counted calls it makes ahead of time (before
// the caller needs their result). Arming a fault waits until every such scope
// has ended, and a scope begun once a fault was armed is not `ok()`: its
// holder then makes no calls. So a fault never meets a call made ahead of
// time, and what was made before the arming is thrown away by its user (who
// checks FileFaultsInUse) and made again in order.
class AheadOfTimeScope {
 public:
  AheadOfTimeScope() noexcept;
  ~AheadOfTimeScope();
  AheadOfTimeScope(const AheadOfTimeScope&) = delete;
  AheadOfTimeScope& operator=(const AheadOfTimeScope&) = delete;
  bool ok() const noexcept { return m_ok; }

 private:
  bool m_ok;
};

namespace detail {

// Called at the head of each counted operation: true, with the last error set,
// when an armed fault takes this call. Cheap when nothing is armed.
bool TakeFileFault(FileFault op) noexcept;

}  // namespace detail
}  // namespace win
