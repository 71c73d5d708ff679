// platform/win/thread_priority/thread_priority.cpp
#include "platform/win/thread_priority/thread_priority.h"

#include "platform/win/core/error.h"

namespace win {
namespace {

// The emulated state of one thread. The member initialisers define both a new thread's values and
// what a reset restores.
struct EmulatedPriorities {
  int scheduling = THREAD_PRIORITY_NORMAL;
  uint32_t io = kDefaultIoPriority;
  uint32_t page = kDefaultPagePriority;
  // One-shot injected statuses, by class (index 0: class 22, 1: class 24).
  NTSTATUS queryFault[2] = {STATUS_SUCCESS, STATUS_SUCCESS};
  // STATUS_SUCCESS marks an empty slot, so a success cannot be injected as a fault.
  NTSTATUS setFault[2] = {STATUS_SUCCESS, STATUS_SUCCESS};
};

// Each thread has its own copy, which needs no lock but cannot be reached from another thread;
// this is why the functions below refuse other threads' handles.
thread_local EmulatedPriorities t_priorities;

// Only the calling thread: its pseudo-handle, or a real handle that names it.
bool IsCallingThread(HANDLE thread) noexcept {
  // A real handle differs in value from the pseudo-handle even when it names the same thread, so a
  // mismatch here leads to the object comparison.
  if (thread == GetCurrentThread()) return true;
  HANDLE self = GetCurrentThread();
  return thread != nullptr && CompareObjectHandles(thread, self);
}

// Gives the slot shared by both fault arrays: 22 gives 0, 24 gives 1. Callers must rule out -1
// before indexing.
int ClassIndex(uint32_t infoClass) noexcept {
  if (infoClass == ThreadIoPriority) return 0;
  if (infoClass == ThreadPagePriority) return 1;
  return -1;
}

// One pending injected status, taken (cleared) when present.
NTSTATUS TakeFault(NTSTATUS& slot) noexcept {
  const NTSTATUS s = slot;
  slot = STATUS_SUCCESS;
  return s;
}

}  // namespace

// The error value lies outside the range SetThreadPriority accepts, so it cannot be confused with
// a stored priority. Success leaves the last error alone.
int GetThreadPriority(HANDLE thread) noexcept {
  if (!IsCallingThread(thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return t_priorities.scheduling;
}

bool SetThreadPriority(HANDLE thread, int priority) noexcept {
  if (!IsCallingThread(thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Accepts -15, 15 and -2 to 2; the gaps between them, such as -3 and 14, are refused and the old
  // value stays.
  const bool valid = priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
                     (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  t_priorities.scheduling = priority;
  return true;
}

NTSTATUS NtQueryInformationThread(HANDLE thread, uint32_t infoClass, void* info, uint32_t length,
                                  uint32_t* returnLength) noexcept {
  const int index = ClassIndex(infoClass);
  if (index < 0) return STATUS_INVALID_INFO_CLASS;
  if (!IsCallingThread(thread)) return STATUS_INVALID_HANDLE;
  if (length != sizeof(uint32_t)) return STATUS_INFO_LENGTH_MISMATCH;
  if (info == nullptr) return STATUS_ACCESS_DENIED;
  // Taken only after the argument checks, so a malformed call does not use up a pending injection.
  // Returning here leaves both output parameters unwritten.
  if (const NTSTATUS fault = TakeFault(t_priorities.queryFault[index]); fault != STATUS_SUCCESS) return fault;
  const uint32_t value = index == 0 ? t_priorities.io : t_priorities.page;
  *static_cast<uint32_t*>(info) = value;
  if (returnLength != nullptr) *returnLength = sizeof(uint32_t);
  return STATUS_SUCCESS;
}

NTSTATUS NtSetInformationThread(HANDLE thread, uint32_t infoClass, const void* info, uint32_t length) noexcept {
  const int index = ClassIndex(infoClass);
  if (index < 0) return STATUS_INVALID_INFO_CLASS;
  if (!IsCallingThread(thread)) return STATUS_INVALID_HANDLE;
  if (length != sizeof(uint32_t)) return STATUS_INFO_LENGTH_MISMATCH;
  if (info == nullptr) return STATUS_ACCESS_DENIED;
  // Comes before the value is examined: with a fault pending, even an out-of-range value returns
  // the fault and consumes it.
  if (const NTSTATUS fault = TakeFault(t_priorities.setFault[index]); fault != STATUS_SUCCESS) return fault;
  const uint32_t value = *static_cast<const uint32_t*>(info);
  if (index == 0) {
    // The range test must come first. 5 is invalid, while 3 and 4 are valid but need the
    // privilege; in the other order 5 would also answer STATUS_PRIVILEGE_NOT_HELD.
    if (value > 4) return STATUS_INVALID_PARAMETER;
    if (value > kDefaultIoPriority) return STATUS_PRIVILEGE_NOT_HELD;
    t_priorities.io = value;
  } else {
    // The default is also the highest page priority, so it serves as the upper limit.
    if (value > kDefaultPagePriority) return STATUS_INVALID_PARAMETER;
    t_priorities.page = value;
  }
  return STATUS_SUCCESS;
}

// Two statuses share ERROR_INVALID_PARAMETER, so the mapping cannot be reversed. The result is
// only returned; the last error is not set.
uint32_t RtlNtStatusToDosError(NTSTATUS status) noexcept {
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_INVALID_INFO_CLASS:
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    case STATUS_INFO_LENGTH_MISMATCH:
      return ERROR_BAD_LENGTH;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_PRIVILEGE_NOT_HELD:
      return ERROR_PRIVILEGE_NOT_HELD;
    default:
      return ERROR_MR_MID_NOT_FOUND;
  }
}

ThreadInformationFunctions FindThreadInformationFunctions() noexcept {
  return ThreadInformationFunctions{&NtQueryInformationThread, &NtSetInformationThread, &RtlNtStatusToDosError};
}

// A later injection for the same class replaces the pending one, and an unknown class is ignored.
void InjectQueryInformationStatus(uint32_t infoClass, NTSTATUS status) noexcept {
  const int index = ClassIndex(infoClass);
  if (index >= 0) t_priorities.queryFault[index] = status;
}

void InjectSetInformationStatus(uint32_t infoClass, NTSTATUS status) noexcept {
  const int index = ClassIndex(infoClass);
  if (index >= 0) t_priorities.setFault[index] = status;
}

void ResetThreadPriorityEmulation() noexcept { t_priorities = EmulatedPriorities{}; }

}  // namespace win
