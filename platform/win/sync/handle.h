// platform/win/sync/handle.h
//
// The process's kernel-handle table: `win::HANDLE` values naming reference-
// counted kernel objects (`win::KernelObject`), `win::CloseHandle`,
// `win::DuplicateHandle`, `win::CompareObjectHandles` and the two pseudo-
// handles. Events, semaphores, threads and tokens are all kernel objects; other
// stand-ins may add their own kinds by deriving from `win::KernelObject`.
//
//   HANDLE copy = nullptr;
//   win::DuplicateHandle(win::GetCurrentProcess(), event, win::GetCurrentProcess(), &copy, 0,
//                        false, win::DUPLICATE_SAME_ACCESS);
//   win::CloseHandle(copy);  // the event lives on through `event`
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace win {

// An opaque reference to a kernel object; null names nothing. Real handles are
// multiples of 4 below 2^31, so they survive a round trip through 32 bits.
using HANDLE = void*;

// The failure value of functions that return it instead of null (and, as on the
// original platform, the same value as the current-process pseudo-handle).
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

// Options of DuplicateHandle.
inline constexpr uint32_t DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr uint32_t DUPLICATE_SAME_ACCESS = 0x2;

// win::KernelObject
//
// Base of every object a HANDLE may name. The object lives while any handle,
// wait or other holder keeps a std::shared_ptr to it; its destructor runs when
// the last one goes, on whichever thread drops it, with no stand-in lock held.
class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject();
};

// Access right on a process handle that DuplicateHandle needs.
inline constexpr uint32_t PROCESS_DUP_HANDLE = 0x0040;

// win::ProcessObject
//
// Base of the object a handle to another process names (the handle broker,
// platform/win/broker, makes them). DuplicateHandle calls these to move
// handles into, out of and inside that process; handle values there are the
// 32-bit values of that process's own table. Each returns false with the last
// error set when the process refuses or cannot be reached.
class ProcessObject : public KernelObject {
 public:
  // The process id.
  virtual uint32_t ProcessId() const noexcept = 0;
  // The process's effective user id, or nothing when it has ended.
  virtual std::optional<uint32_t> UserId() const noexcept = 0;
  // The object behind `value` in that process, with its access; with
  // `close_source` the value is closed there as well.
  virtual bool TakeHandle(uint32_t value, bool close_source, std::shared_ptr<KernelObject>* object,
                          uint32_t* access) noexcept = 0;
  // Enters `object` into that process with `access`; its new value in `*value`.
  virtual bool PutHandle(const std::shared_ptr<KernelObject>& object, uint32_t access, uint32_t* value) noexcept = 0;
  // Closes `value` in that process.
  virtual bool CloseRemoteHandle(uint32_t value) noexcept = 0;
  // A new handle to what `value` names, inside that process.
  virtual bool DuplicateWithin(uint32_t value, uint32_t access, bool same_access, bool close_source,
                               uint32_t* new_value) noexcept = 0;
};

// win::GetCurrentProcess()
//
// The pseudo-handle (value -1) that names the calling process. It needs no
// closing; CloseHandle of it succeeds and does nothing. It is taken as the
// process argument of DuplicateHandle; it names no waitable object here.
HANDLE GetCurrentProcess() noexcept;

// win::GetCurrentThread()
//
// The pseudo-handle (value -2) that names the calling thread wherever a thread
// handle is taken. Duplicating it gives a real handle to the calling thread
// that stays valid after the thread ends. CloseHandle of it does nothing.
HANDLE GetCurrentThread() noexcept;

// win::CloseHandle()
//
// Closes `handle`: the table entry goes; the object goes with its last
// reference. Null, an unknown or an already closed handle fails with
// ERROR_INVALID_HANDLE; the two pseudo-handles succeed without effect.
// Thread-safe.
bool CloseHandle(HANDLE handle) noexcept;

// win::DuplicateHandle()
//
// Gives `*target` a new handle to the object that `source` names, with
// `access` or, with DUPLICATE_SAME_ACCESS, the source's access. With
// DUPLICATE_CLOSE_SOURCE the source handle is closed as well, even when the
// duplication fails; `target` may then be null, and nothing is duplicated.
// The process handles are GetCurrentProcess() or handles to other processes
// (`ProcessObject`, opened with PROCESS_DUP_HANDLE, else ERROR_ACCESS_DENIED):
// a handle may be duplicated into another process, out of one, inside one,
// or closed in one (`target` null with DUPLICATE_CLOSE_SOURCE); `*target` is
// then the value in the target process. `inherit` has no effect. Failures: an
// invalid source or process handle, ERROR_INVALID_HANDLE; a null `target`
// without DUPLICATE_CLOSE_SOURCE or unknown option bits,
// ERROR_INVALID_PARAMETER; what the other process refuses, its error.
// `*target` is null after a failure. Thread-safe.
bool DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target, uint32_t access,
                     bool inherit, uint32_t options) noexcept;

// win::CompareObjectHandles()
//
// True when both handles name the same kernel object. Different objects give
// false with the last error unchanged; an invalid handle gives false with
// ERROR_INVALID_HANDLE. Thread-safe.
bool CompareObjectHandles(HANDLE first, HANDLE second) noexcept;

// win::InsertHandle()
//
// For stand-ins that create kernel objects: enters `object` in the table with
// `access` and returns the new handle. Null (last error
// ERROR_NOT_ENOUGH_MEMORY) when memory runs out; a null `object` gives null
// with ERROR_INVALID_PARAMETER. Thread-safe.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object, uint32_t access) noexcept;

// win::LookupHandle()
//
// The object `handle` names and, when `access` is not null, the handle's
// access mask; GetCurrentThread() names the calling thread. Null (last error
// ERROR_INVALID_HANDLE) when the handle names nothing. Thread-safe.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, uint32_t* access = nullptr) noexcept;

// win::LookupHandleAs()
//
// LookupHandle limited to objects of type T: a handle to another kind of
// object also gives null with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, uint32_t* access = nullptr) noexcept;

namespace test_hooks {

// win::test_hooks::OpenHandleCount()
//
// The number of open handles in the process (pseudo-handles not counted), so a
// test can check that it returns to its baseline.
size_t OpenHandleCount() noexcept;

}  // namespace test_hooks

namespace detail {
void SetInvalidHandleError() noexcept;
}  // namespace detail

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, uint32_t* access) noexcept {
  std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(LookupHandle(handle, access));
  if (typed == nullptr) detail::SetInvalidHandleError();
  return typed;
}

}  // namespace win
