// platform/com/message_queue.h
//
// The message queue of a single-threaded apartment: calls posted to a thread
// (`com::PostApartmentCall`, what PostThreadMessage and the apartment's
// hidden window are for) and the pumping wait that runs them while the thread
// waits (`com::CoWaitForMultipleHandles`). The mail client's stand-in posts
// its events to its user-interface thread this way.
//
//   com::PostApartmentCall(uiThreadId, [] { OnNewMail(); });
//   DWORD index = 0;
//   com::CoWaitForMultipleHandles(0, win::INFINITE, 2, handles, &index);  // runs OnNewMail meanwhile
//
// A thread has a queue from its first CoInitializeEx into a single-threaded
// apartment until it leaves the apartment (or ends); posted calls run only on
// that thread, inside its pumping waits, in the order they were posted.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/com/com.h"
#include "platform/win/sync/handle.h"

namespace com {

// RPC_S_CALLPENDING: the pumping wait's time ran out.
inline constexpr HRESULT RPC_S_CALLPENDING = MakeHresult(0x80010115u);
// HRESULT of ERROR_INVALID_THREAD_ID: the thread has no message queue.
inline constexpr HRESULT E_INVALID_THREAD_ID = MakeHresult(0x800705A4u);

// com::PostApartmentCall()
//
// Queues `call` to run on the thread `threadId` (win::GetCurrentThreadId's
// number) the next time it pumps. S_OK; E_INVALID_THREAD_ID when that thread
// has no queue (it is in no single-threaded apartment, or has ended);
// E_INVALIDARG for an empty call; E_OUTOFMEMORY. Thread-safe. A call still
// queued when its thread leaves the apartment is destroyed without running.
HRESULT PostApartmentCall(uint32_t threadId, std::function<void()> call) noexcept;

// com::HasApartmentQueue()
//
// Whether the calling thread has a queue (is in a single-threaded apartment).
bool HasApartmentQueue() noexcept;

// com::CoWaitForMultipleHandles()
//
// Waits until one of `count` handles is signalled (the lowest signalled
// index wins, as win::WaitForMultipleObjects) or `milliseconds` pass
// (win::INFINITE: no limit). On a thread with a queue the posted calls run
// while it waits: each is run on this thread, outside every lock, and a
// signalled handle is seen before further queued calls; a call that throws is
// dropped (its exception does not reach the waiter). Elsewhere it is a plain
// wait. Results:
//   S_OK                *index = WAIT_OBJECT_0 + i or WAIT_ABANDONED_0 + i
//   RPC_S_CALLPENDING   the time ran out
//   E_INVALIDARG        `flags` other than 0 (no COWAIT_* option is
//                       modelled), null `index`, `count` 0, or more handles
//                       than one wait takes (one less on a thread with a
//                       queue: the queue takes a slot)
//   HRESULT of the wait's last error when the wait fails (for example
//                       ERROR_INVALID_HANDLE)
HRESULT CoWaitForMultipleHandles(DWORD flags, uint32_t milliseconds, uint32_t count, const win::HANDLE* handles,
                                 DWORD* index) noexcept;

}  // namespace com
