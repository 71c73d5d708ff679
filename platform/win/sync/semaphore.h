// platform/win/sync/semaphore.h
//
// Semaphore objects: `win::CreateSemaphoreW` with an initial count and a
// maximum of up to 0x7FFFFFFF, and `win::ReleaseSemaphore`. Each satisfied wait
// (wait.h) takes one from the count; the semaphore is signalled while the
// count is above zero.
//
//   HANDLE readers = win::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
//   win::ReleaseSemaphore(readers, 3, nullptr);  // lets three waits through
#pragma once

#include <cstdint>

#include "platform/win/sync/handle.h"

namespace win {

// win::CreateSemaphoreW()
//
// A new semaphore with every access right and count `initial_count`.
// `maximum_count` must be above 0 and `initial_count` from 0 to the maximum,
// else null with ERROR_INVALID_PARAMETER. `security_attributes` is ignored
// and names are not modelled (a name other than null or empty fails with
// ERROR_NOT_SUPPORTED), as for events. Thread-safe.
HANDLE CreateSemaphoreW(const void* security_attributes, int32_t initial_count, int32_t maximum_count,
                        const char16_t* name) noexcept;

// win::ReleaseSemaphore()
//
// Adds `release_count` to the count and lets that many waits through; the
// count before it goes to `*previous_count` when that is not null. Failures
// leave the count as it was: a release that would pass the maximum,
// ERROR_TOO_MANY_POSTS; `release_count` 0 or negative, ERROR_INVALID_PARAMETER;
// a handle naming no semaphore, ERROR_INVALID_HANDLE. Thread-safe.
bool ReleaseSemaphore(HANDLE semaphore, int32_t release_count, int32_t* previous_count) noexcept;

}  // namespace win
