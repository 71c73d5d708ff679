// platform/win/sync/critical_section.h
//
// The recursive critical section: `win::CRITICAL_SECTION` and
// `win::InitializeCriticalSection`, `EnterCriticalSection`,
// `TryEnterCriticalSection`, `LeaveCriticalSection`, `DeleteCriticalSection`.
// As on the original platform the owning thread may enter again; it must leave
// as many times as it entered.
//
//   win::CRITICAL_SECTION guard;
//   win::InitializeCriticalSection(&guard);
//   win::EnterCriticalSection(&guard); ... win::LeaveCriticalSection(&guard);
//   win::DeleteCriticalSection(&guard);
#pragma once

#include <pthread.h>

namespace win {

// win::CRITICAL_SECTION
//
// Storage for one critical section; its contents belong to the functions
// below. Usable from InitializeCriticalSection until DeleteCriticalSection; it
// must not be copied or moved while initialised.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;  // a recursive mutex
};

// win::InitializeCriticalSection()
//
// Makes `section` usable, not owned by any thread. Safe during static
// initialisation. Ends the process when the system refuses the lock (it only
// can when memory is exhausted).
void InitializeCriticalSection(CRITICAL_SECTION* section) noexcept;

// win::EnterCriticalSection()
//
// Waits until no other thread owns `section`, then owns it; a thread that
// already owns it enters again at once.
void EnterCriticalSection(CRITICAL_SECTION* section) noexcept;

// win::TryEnterCriticalSection()
//
// Enters `section` when that needs no waiting (it is free or the caller owns
// it) and returns true; otherwise returns false at once.
bool TryEnterCriticalSection(CRITICAL_SECTION* section) noexcept;

// win::LeaveCriticalSection()
//
// Undoes one Enter (or successful TryEnter) of the owning thread. Leaving a
// section the caller does not own is a bug in the caller: the process ends
// with a message on stderr.
void LeaveCriticalSection(CRITICAL_SECTION* section) noexcept;

// win::DeleteCriticalSection()
//
// Frees what InitializeCriticalSection set up. The section must not be owned
// (deleting an owned section ends the process with a message on stderr); it may
// be initialised again afterwards.
void DeleteCriticalSection(CRITICAL_SECTION* section) noexcept;

}  // namespace win
