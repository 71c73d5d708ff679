// platform/win/sync/thread.h
//
// Threads with waitable handles: `win::CreateThread` and the runtime library's
// `win::_beginthreadex`, `win::GetCurrentThreadId` (the 32-bit kernel thread
// id), `win::GetExitCodeThread`, `win::Sleep`, `win::SwitchToThread`, and the
// hook that makes thread creation fail. A thread handle is signalled once its
// thread has ended, so joining is a wait (wait.h), with or without a limit.
//
//   uint32_t id = 0;
//   HANDLE worker = win::CreateThread(nullptr, 0, &Body, context, 0, &id);
//   win::WaitForSingleObject(worker, win::INFINITE);  // join
//   win::CloseHandle(worker);
#pragma once

#include <cstdint>

#include "platform/win/sync/handle.h"

namespace win {

// The function a new thread runs; its result becomes the thread's exit code.
using LPTHREAD_START_ROUTINE = uint32_t (*)(void* parameter);

// The exit code GetExitCodeThread reports while the thread runs.
inline constexpr uint32_t STILL_ACTIVE = 259;

// A CreateThread flag: `stack_size` is the reserved size (the only kind of
// size there is here, so it means the same as without the flag).
inline constexpr uint32_t STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

// win::CreateThread()
//
// Starts a thread running `start(parameter)` at once and returns a handle to
// it with every access right; the thread's id goes to `*thread_id` when that
// is not null. `stack_size` 0 gives the default stack, another value a stack
// of at least that size. `security_attributes` is ignored. The thread runs
// detached: closing the handle does not stop it, and the handle stays
// waitable after the thread ended. The handle is signalled after `start` has
// returned and the thread's thread_local objects have been destroyed. An
// exception escaping `start` ends the process (std::terminate).
// Null with the last error on failure: `start` null or a `flags` value other
// than 0 or STACK_SIZE_PARAM_IS_A_RESERVATION, ERROR_INVALID_PARAMETER (in
// particular, suspended creation is not modelled); the system refusing a
// thread, its error (ERROR_NO_SYSTEM_RESOURCES, ERROR_NOT_ENOUGH_MEMORY); an
// injected failure (test_hooks::FailThreadCreation), the injected error. On
// failure `start` never runs. Thread-safe.
HANDLE CreateThread(const void* security_attributes, size_t stack_size, LPTHREAD_START_ROUTINE start, void* parameter,
                    uint32_t flags, uint32_t* thread_id) noexcept;

// win::_beginthreadex()
//
// The runtime library's thread start: CreateThread with the same arguments,
// returning the thread handle as an integer. 0 on failure, with errno set
// (EINVAL for an invalid argument, else EAGAIN) and the last error left as
// CreateThread set it, so callers may report either. Thread-safe.
uintptr_t _beginthreadex(const void* security_attributes, uint32_t stack_size, LPTHREAD_START_ROUTINE start,
                         void* arglist, uint32_t initflag, uint32_t* thrdaddr) noexcept;

// win::GetCurrentThreadId()
//
// The calling thread's id: its Linux kernel thread id (gettid), unique among
// the threads running in the system. Thread-safe, cheap after the first call.
uint32_t GetCurrentThreadId() noexcept;

// win::GetExitCodeThread()
//
// Stores the exit code of the thread `thread` names in `*exit_code`:
// STILL_ACTIVE while it runs, then the value its start routine returned (0 for
// threads not started by CreateThread). False with ERROR_INVALID_HANDLE for a
// handle that names no thread, ERROR_INVALID_PARAMETER for a null
// `exit_code`. Thread-safe.
bool GetExitCodeThread(HANDLE thread, uint32_t* exit_code) noexcept;

// win::Sleep()
//
// Suspends the calling thread for at least `milliseconds` (INFINITE: for
// ever); 0 gives up the rest of the time slice.
void Sleep(uint32_t milliseconds) noexcept;

// win::GetThreadId()
//
// The id of the thread `thread` names (GetCurrentThread() included); 0 with
// ERROR_INVALID_HANDLE when it names no thread. Thread-safe.
uint32_t GetThreadId(HANDLE thread) noexcept;

// win::SwitchToThread()
//
// Yields the processor to another ready thread. Always true: the system does
// not tell whether another thread ran.
bool SwitchToThread() noexcept;

namespace test_hooks {

// win::test_hooks::FailThreadCreation()
//
// Makes the next `count` thread creations in the process (CreateThread and
// _beginthreadex, from any thread) fail with `error` without starting a
// thread. A count of 0 cancels what is left of an earlier call.
void FailThreadCreation(uint32_t count, uint32_t error) noexcept;

}  // namespace test_hooks

}  // namespace win
