/*
 * Keeps the process's table from handle values to shared kernel objects and their access masks,
 * under one mutex. InsertHandle assigns a value, LookupHandle returns a shared reference that
 * outlives a concurrent close, and CloseHandle removes the entry. The pseudo-handles are handled
 * before the table is searched or simply have no entry there. DuplicateHandle combines these
 * functions for the calling process and uses the ProcessObject methods for others.
 */
#include "platform/win/sync/handle.h"

#include <unistd.h>

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/win/core/error.h"
#include "platform/win/sync/internal/thread_object.h"

namespace win {
namespace {

// Neither pseudo value is a multiple of 4, so no table entry can have one.
constexpr uintptr_t kCurrentProcessValue = ~uintptr_t{0};     // -1
constexpr uintptr_t kCurrentThreadValue = ~uintptr_t{0} - 1;  // -2
constexpr uintptr_t kHandleStep = 4;
constexpr uintptr_t kLastHandleValue = 0x7FFFFFFC;  // keeps handles within 31 bits
// This is the number of distinct values from 4 to 0x7FFFFFFC, 536870911. Refusing an insertion at
// that size ensures that the search for an unused value ends.
constexpr size_t kMaxOpenHandles = kLastHandleValue / kHandleStep;

struct Entry {
  std::shared_ptr<KernelObject> object;
  uint32_t access;
};

struct HandleTable {
  std::mutex mu;
  // Guarded by mu.
  std::unordered_map<uintptr_t, Entry> entries;
  uintptr_t next = kHandleStep;  // the value tried first by the next insertion
};

// Never destroyed: handles may still be closed by destructors of other static
// objects while the process exits.
HandleTable& Table() {
  static HandleTable* const table = new HandleTable;
  return *table;
}

uintptr_t Value(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

bool IsPseudoHandle(HANDLE handle) {
  return Value(handle) == kCurrentProcessValue || Value(handle) == kCurrentThreadValue;
}

}  // namespace

KernelObject::~KernelObject() = default;

namespace detail {
// Lets the LookupHandleAs template in handle.h set the error without that header including
// error.h.
void SetInvalidHandleError() noexcept { SetLastError(ERROR_INVALID_HANDLE); }
}  // namespace detail

HANDLE GetCurrentProcess() noexcept { return reinterpret_cast<HANDLE>(kCurrentProcessValue); }

HANDLE GetCurrentThread() noexcept { return reinterpret_cast<HANDLE>(kCurrentThreadValue); }

HANDLE InsertHandle(std::shared_ptr<KernelObject> object, uint32_t access) noexcept {
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  if (table.entries.size() >= kMaxOpenHandles) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  // Values are not reused until the counter wraps, so a stale handle is
  // reported as invalid rather than silently naming a newer object.
  uintptr_t value = table.next;
  // Steps past values still open after a wrap. After 0x7FFFFFFC comes 4, never 0, because null
  // must not name an object.
  while (table.entries.count(value) != 0) {
    value = value >= kLastHandleValue ? kHandleStep : value + kHandleStep;
  }
  try {
    table.entries.emplace(value, Entry{std::move(object), access});
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Advanced only after a successful insertion: with 8 just used, the next call tries 12 even if 8
  // has been closed meanwhile.
  table.next = value >= kLastHandleValue ? kHandleStep : value + kHandleStep;
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, uint32_t* access) noexcept {
  // Only the thread pseudo-handle is resolved here. The process one is not in the table and so
  // ends as ERROR_INVALID_HANDLE.
  if (Value(handle) == kCurrentThreadValue) {
    std::shared_ptr<KernelObject> self = detail::CurrentThreadObject();
    if (self == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (access != nullptr) *access = detail::kThreadAllAccess;
    return self;
  }
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.entries.find(Value(handle));
  if (it == table.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (access != nullptr) *access = it->second.access;
  return it->second.object;
}

bool CloseHandle(HANDLE handle) noexcept {
  if (IsPseudoHandle(handle)) return true;
  std::shared_ptr<KernelObject> object;  // released after the table lock
  {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.entries.find(Value(handle));
    if (it == table.entries.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // Moving the reference out first means that erase destroys an empty pointer. The object's
    // destructor may then close other handles, which would deadlock on this non-recursive mutex if
    // it ran under the lock.
    object = std::move(it->second.object);
    table.entries.erase(it);
  }
  return true;
}

namespace {

// The process a process handle names: null for the calling process, else the
// other process's object. False with the last error for a bad handle or one
// without PROCESS_DUP_HANDLE.
bool ResolveProcess(HANDLE process, std::shared_ptr<ProcessObject>* out) {
  out->reset();
  if (Value(process) == kCurrentProcessValue) return true;
  uint32_t access = 0;
  std::shared_ptr<ProcessObject> object = LookupHandleAs<ProcessObject>(process, &access);
  if (object == nullptr) return false;  // ERROR_INVALID_HANDLE set
  if ((access & PROCESS_DUP_HANDLE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A real handle to the calling process is reported as null too, so DuplicateHandle uses the
  // local table instead of remote calls.
  if (object->ProcessId() != static_cast<uint32_t>(::getpid())) *out = std::move(object);
  return true;
}

// Table values are at most 0x7FFFFFFC, so narrowing them to 32 bits loses nothing.
uint32_t RemoteValue(HANDLE handle) { return static_cast<uint32_t>(Value(handle)); }

}  // namespace

// Works by where the two ends are: a null `from` or `to` after ResolveProcess means this process.
// A remote source is closed, duplicated in place or fetched here first; a local source is looked
// up here. The object then goes into the target's table with PutHandle or InsertHandle.
bool DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target, uint32_t access,
                     bool /*inherit*/, uint32_t options) noexcept {
  if (target != nullptr) *target = nullptr;
  // The two known bits make 3, so options of 3 pass while 4 leaves a bit over and is refused.
  if ((options & ~(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const bool close_source = (options & DUPLICATE_CLOSE_SOURCE) != 0;
  const bool same_access = (options & DUPLICATE_SAME_ACCESS) != 0;
  if (target == nullptr && !close_source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::shared_ptr<ProcessObject> from, to;
  if (!ResolveProcess(source_process, &from)) return false;
  if (target != nullptr && !ResolveProcess(target_process, &to)) return false;

  if (from != nullptr) {
    if (target == nullptr) return from->CloseRemoteHandle(RemoteValue(source));
    // Two handles to one process may lead to different objects, so the process ids are compared as
    // well. The object then need not leave that process.
    if (to == from || (to != nullptr && to->ProcessId() == from->ProcessId())) {
      uint32_t value = 0;
      if (!from->DuplicateWithin(RemoteValue(source), access, same_access, close_source, &value)) return false;
      *target = reinterpret_cast<HANDLE>(uintptr_t{value});
      return true;
    }
    std::shared_ptr<KernelObject> object;
    uint32_t source_access = 0;
    // With close_source the source is closed as the object is taken, hence also when entering it
    // in the target fails afterwards.
    if (!from->TakeHandle(RemoteValue(source), close_source, &object, &source_access)) return false;
    const uint32_t granted = same_access ? source_access : access;
    if (to != nullptr) {
      uint32_t value = 0;
      if (!to->PutHandle(object, granted, &value)) return false;
      *target = reinterpret_cast<HANDLE>(uintptr_t{value});
      return true;
    }
    HANDLE copy = InsertHandle(std::move(object), granted);
    if (copy == nullptr) return false;
    *target = copy;
    return true;
  }

  uint32_t source_access = 0;
  std::shared_ptr<KernelObject> object = LookupHandle(source, &source_access);
  if (object == nullptr) return false;  // last error set by LookupHandle
  // A null target got past the checks above only with close_source set, so closing is all that is
  // asked.
  if (target == nullptr) return CloseHandle(source);
  const uint32_t granted = same_access ? source_access : access;
  HANDLE copy = nullptr;
  if (to != nullptr) {
    uint32_t value = 0;
    if (to->PutHandle(object, granted, &value)) copy = reinterpret_cast<HANDLE>(uintptr_t{value});
  } else {
    copy = InsertHandle(std::move(object), granted);
  }
  if (close_source) {
    // The close comes after the insertion, so the new value differs from the source's. Its own
    // failure, say because another thread closed the source first, must not hide the duplication's
    // error.
    const uint32_t error = GetLastError();
    CloseHandle(source);
    SetLastError(error);
  }
  if (copy == nullptr) return false;
  *target = copy;
  return true;
}

bool CompareObjectHandles(HANDLE first, HANDLE second) noexcept {
  std::shared_ptr<KernelObject> a = LookupHandle(first);
  if (a == nullptr) return false;
  std::shared_ptr<KernelObject> b = LookupHandle(second);
  if (b == nullptr) return false;
  // Both references are still held, so equal addresses mean one object and not a new one in reused
  // memory.
  return a == b;
}

namespace test_hooks {

size_t OpenHandleCount() noexcept {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  return table.entries.size();
}

}  // namespace test_hooks
}  // namespace win
