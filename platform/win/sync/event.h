// platform/win/sync/event.h
//
// Event objects: `win::CreateEventW` (auto- or manual-reset, initial state),
// `win::SetEvent` and `win::ResetEvent`. An event handle is waited on with the
// functions of wait.h and closed with win::CloseHandle.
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
// on synchronisation objects here). Named objects are not modelled: a null or
// empty `name` makes an unnamed event, any other name fails with
// ERROR_NOT_SUPPORTED. Null (with the last error) on failure, also
// ERROR_NOT_ENOUGH_MEMORY. Thread-safe.
HANDLE CreateEventW(const void* security_attributes, bool manual_reset, bool initial_state,
                    const char16_t* name) noexcept;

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
