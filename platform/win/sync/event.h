// platform/win/sync/event.h
//
// Event objects: `win::CreateEventW`/`win::CreateEventA` (auto- or
// manual-reset, initial state; a name makes an event shared by every process
// under the runtime root), `win::SetEvent` and `win::ResetEvent`. An event
// handle is waited on with the functions of wait.h and closed with
// win::CloseHandle.
//
//   HANDLE queued = win::CreateEventW(nullptr, /*manual_reset=*/false, false, nullptr);
//   win::SetEvent(queued);                       // wakes one waiter, then resets
//   win::WaitForSingleObject(queued, win::INFINITE);
#pragma once

#include <cstdint>

#include "platform/win/sync/handle.h"

namespace win {

// win::CreateEventW()
//
// A new event with every access right, signalled when `initial_state` is
// true. A manual-reset event stays signalled until ResetEvent and releases
// every waiter; an auto-reset one releases exactly one wait and is reset by
// it. `security_attributes` is accepted and ignored (there is no access check
// on synchronisation objects here). A null or empty `name` makes an unnamed
// event. Any other name (at most 120 bytes of UTF-8) names one event of the
// runtime root, shared by the processes that open it: the first creates it
// with `manual_reset` and `initial_state` (last error 0), later ones open it
// as it is (last error ERROR_ALREADY_EXISTS, the two flags ignored); it goes
// away when the last handle in any process is closed. A wait on a named event
// sees another process's SetEvent within a few milliseconds, with the same
// results as an unnamed one (an auto-reset event signalled once may release
// one waiter in each of two processes that look at the same moment). Null
// (with the last error) on failure: ERROR_INVALID_NAME for a name that is
// too long or not UTF-16, ERROR_NOT_ENOUGH_MEMORY, or the file error.
// Thread-safe.
HANDLE CreateEventW(const void* security_attributes, bool manual_reset, bool initial_state,
                    const char16_t* name) noexcept;

// win::CreateEventA()
//
// CreateEventW with a narrow (UTF-8) name.
HANDLE CreateEventA(const void* security_attributes, bool manual_reset, bool initial_state, const char* name) noexcept;

// win::SetEvent()
//
// Signals the event: a manual-reset event releases all current and later
// waits until reset; an auto-reset event releases one wait (the longest-
// blocked one is not guaranteed to be chosen). False with ERROR_INVALID_HANDLE
// when `event` names no event. Thread-safe.
bool SetEvent(HANDLE event) noexcept;

// win::ResetEvent()
//
// Makes the event non-signalled. False with ERROR_INVALID_HANDLE when `event`
// names no event. Thread-safe.
bool ResetEvent(HANDLE event) noexcept;

}  // namespace win
