// platform/win/thread_priority/thread_priority.h
//
// The thread-priority services the remoting's call priority uses: the
// scheduling priority of a thread (`win::GetThreadPriority`,
// `win::SetThreadPriority`), the thread information classes 22 (I/O
// priority) and 24 (memory-page priority) through the ntdll-like query and
// set functions, which answer an NTSTATUS, and the status-to-error function.
// The three ntdll-like functions are reached through
// `win::FindThreadInformationFunctions`, the way code that resolves them at
// run time sees them (any of them may be missing).
//
//   const win::ThreadInformationFunctions fns = win::FindThreadInformationFunctions();
//   uint32_t io = 0;
//   NTSTATUS s = fns.query(win::GetCurrentThread(), win::ThreadIoPriority, &io, sizeof io, nullptr);
//
// The values are emulated per thread and never reach the kernel: an
// unprivileged Linux process could lower its own priority but never raise it
// back, and a call must leave its thread as it found it. Only the calling
// thread (its pseudo-handle or a real handle to it) can be queried or set.
#pragma once

#include <cstdint>

#include "platform/win/core/error.h"
#include "platform/win/sync/handle.h"

namespace win {

using NTSTATUS = int32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061u);

// Scheduling priorities a thread may be set to.
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
// What GetThreadPriority answers for a handle it cannot query.
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Thread information classes.
inline constexpr uint32_t ThreadIoPriority = 22;    // u32: 0 very low, 1 low, 2 normal, 3 high, 4 critical
inline constexpr uint32_t ThreadPagePriority = 24;  // u32: 0 (lowest) .. 5 (normal)

// A new thread's emulated values.
inline constexpr uint32_t kDefaultIoPriority = 2;
inline constexpr uint32_t kDefaultPagePriority = 5;

// win::GetThreadPriority()
//
// The scheduling priority of `thread` (the calling thread only); any other
// handle gives THREAD_PRIORITY_ERROR_RETURN with ERROR_INVALID_HANDLE as the
// last error.
int GetThreadPriority(HANDLE thread) noexcept;

// win::SetThreadPriority()
//
// Sets the calling thread's scheduling priority to one of the seven values
// above (or the values between -2 and 2); anything else fails with
// ERROR_INVALID_PARAMETER, another thread's handle with ERROR_INVALID_HANDLE.
bool SetThreadPriority(HANDLE thread, int priority) noexcept;

// The ntdll-like functions.
using NtQueryInformationThreadFn = NTSTATUS (*)(HANDLE thread, uint32_t infoClass, void* info, uint32_t length,
                                                uint32_t* returnLength);
using NtSetInformationThreadFn = NTSTATUS (*)(HANDLE thread, uint32_t infoClass, const void* info, uint32_t length);
using RtlNtStatusToDosErrorFn = uint32_t (*)(NTSTATUS status);

// win::NtQueryInformationThread()
//
// Classes 22 and 24 with a 4-byte buffer: STATUS_SUCCESS and the value (and 4
// in *returnLength when given). A length other than 4 gives
// STATUS_INFO_LENGTH_MISMATCH, a null buffer STATUS_ACCESS_DENIED (the
// kernel's answer to a bad user pointer), another class
// STATUS_INVALID_INFO_CLASS, another thread's handle STATUS_INVALID_HANDLE.
NTSTATUS NtQueryInformationThread(HANDLE thread, uint32_t infoClass, void* info, uint32_t length,
                                  uint32_t* returnLength) noexcept;

// win::NtSetInformationThread()
//
// As the query. Class 22 takes 0 to 2 (3 and 4 need a privilege this process
// never holds: STATUS_PRIVILEGE_NOT_HELD; more is STATUS_INVALID_PARAMETER);
// class 24 takes 0 to 5 (more is STATUS_INVALID_PARAMETER).
NTSTATUS NtSetInformationThread(HANDLE thread, uint32_t infoClass, const void* info, uint32_t length) noexcept;

// win::RtlNtStatusToDosError()
//
// STATUS_SUCCESS gives ERROR_SUCCESS; the statuses above their Windows
// errors (ERROR_INVALID_PARAMETER, ERROR_BAD_LENGTH, ERROR_INVALID_HANDLE,
// ERROR_ACCESS_DENIED, ERROR_PRIVILEGE_NOT_HELD); any other status
// ERROR_MR_MID_NOT_FOUND (317), as the original does for statuses it has no
// mapping for.
uint32_t RtlNtStatusToDosError(NTSTATUS status) noexcept;

inline constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;

// win::ThreadInformationFunctions
//
// The three functions as a run-time lookup finds them; a null member is a
// function the system library does not export.
struct ThreadInformationFunctions {
  NtQueryInformationThreadFn query = nullptr;
  NtSetInformationThreadFn set = nullptr;
  RtlNtStatusToDosErrorFn statusToError = nullptr;
};

// win::FindThreadInformationFunctions(): the three functions above.
ThreadInformationFunctions FindThreadInformationFunctions() noexcept;

// Fault injection for tests, per calling thread: the next query (or set) of
// `infoClass` on this thread answers `status` without touching the value
// (one shot each). STATUS_SUCCESS clears a pending injection.
void InjectQueryInformationStatus(uint32_t infoClass, NTSTATUS status) noexcept;
void InjectSetInformationStatus(uint32_t infoClass, NTSTATUS status) noexcept;
// Puts the calling thread's three emulated values back to a new thread's
// (0, 2, 5) and clears pending injections.
void ResetThreadPriorityEmulation() noexcept;

}  // namespace win
