// zyn/remoting/priority/call_priority.h
//
// Call priority: a caller running at lowered priority (below-normal
// scheduling, very low I/O, low memory-page priority) has the thread that
// executes its remote call run lowered the same way. The proxy captures the
// calling thread's lowered kinds into a 4-byte `CallPriority` record that
// ends the request; the stub saves its thread's priorities, applies the
// record for the call and restores them afterwards. Which kinds take part is
// chosen per method by its staticAttr bits (1 thread, 2 I/O, 4 page).
//
//   zyn::remoting::CallPriority record;
//   if (zyn::remoting::CaptureCallPriority(&record, staticAttr) != 0) methodId |= kMethodIdPriorityFlag;
//   // stub: saved = SaveCallPriority(staticAttr); ApplyCallPriority(&record, staticAttr); ...;
//   RestoreCallPriority(&saved);
//
// Only the calling thread is queried and changed; nothing is shared.
// Capture, apply and restore never fail a call: a failed query counts as the
// normal value, a failed change is ignored.
#pragma once

#include <cstdint>

#include "platform/win/thread_priority/thread_priority.h"
#include "zyn/base/result.h"
#include "zyn/remoting/rope/rope.h"

namespace zyn::remoting {

// staticAttr bits: the kinds of priority a method sends.
inline constexpr uint16_t kPriorityThread = 1;
inline constexpr uint16_t kPriorityIo = 2;
inline constexpr uint16_t kPriorityPage = 4;
inline constexpr uint16_t kPriorityKinds = kPriorityThread | kPriorityIo | kPriorityPage;

// Record codes: 64 not lowered (or kind not selected); the lowered row of
// each kind.
inline constexpr uint8_t kPriorityCodeNormal = 64;
inline constexpr uint8_t kPriorityCodeThreadBelowNormal = 63;
inline constexpr uint8_t kPriorityCodeIoVeryLow = 62;
inline constexpr uint8_t kPriorityCodePageLow = 63;

// The system values behind the lowered rows.
inline constexpr int32_t kThreadPriorityBelowNormal = -1;
inline constexpr uint32_t kIoPriorityVeryLow = 0;
inline constexpr uint32_t kIoPriorityNormal = 2;
inline constexpr uint32_t kPagePriorityLow = 2;
inline constexpr uint32_t kPagePriorityNormal = 5;

// zyn::remoting::CallPriority
//
// The 4 wire bytes, in order: thread code, I/O code, page code, 0. Present
// at the end of a request exactly when the method id has bit 0x8000.
struct CallPriority {
  uint8_t thread = kPriorityCodeNormal;
  uint8_t io = kPriorityCodeNormal;
  uint8_t page = kPriorityCodeNormal;
  uint8_t reserved = 0;

  // zyn::remoting::CallPriority::DeserializeFromRope()
  //
  // Takes the record from the end of the reader's stream and cuts it off
  // (the reader's position is unchanged). eInvalidSize when fewer than 4
  // bytes remain, eNotFound on a short read, eInvalidArgument when the
  // position cannot be restored.
  [[nodiscard]] result_t DeserializeFromRope(rope_v1::RopeReader& reader) noexcept;
};
static_assert(sizeof(CallPriority) == 4);

// zyn::remoting::SavedCallPriority
//
// What the stub puts back after a call: the mask of kinds it saved and the
// thread's own values, exactly as it found them.
struct SavedCallPriority {
  uint16_t mask = 0;
  int32_t thread = 0;
  uint32_t io = kIoPriorityNormal;
  uint32_t page = kPagePriorityNormal;
};

// zyn::remoting::CaptureCallPriority()
//
// For each kind selected in staticAttr, reads the calling thread's value
// (scheduling priority clamped to -15, -2, -1, 0, 1, 2, 15; a failed I/O or
// page query counts as normal) and returns the mask of the kinds found
// lowered (scheduling -1, I/O 0, page below 5). Writes *record only when
// the mask is not 0, with each kind's code (64 for kinds not lowered or not
// selected).
uint16_t CaptureCallPriority(CallPriority* record, uint16_t staticAttr) noexcept;

// zyn::remoting::SaveCallPriority()
//
// The calling thread's current values of the kinds selected in staticAttr,
// unchanged (a page priority of 3 is saved as 3), for RestoreCallPriority. A
// failed query saves the normal value and leaves the kind out of the mask:
// what could not be read is not written back.
SavedCallPriority SaveCallPriority(uint16_t staticAttr) noexcept;

// zyn::remoting::ApplyCallPriority()
//
// For each kind selected in staticAttr whose record byte is its lowered code
// (63 thread, 62 I/O, 63 page) lowers the calling thread (-1, 0, 2) and sets
// the kind's bit in the returned mask (set when the change was attempted;
// failures are not reported). Any other byte changes nothing.
uint16_t ApplyCallPriority(const CallPriority* record, uint16_t staticAttr) noexcept;

// zyn::remoting::RestoreCallPriority()
//
// Puts back every kind in saved->mask to its saved value; failures ignored.
void RestoreCallPriority(const SavedCallPriority* saved) noexcept;

// zyn::remoting::QueryThreadInformationU32() / SetThreadInformationU32()
//
// Thread information classes 22 (I/O) and 24 (page) through the system
// library's query and set functions. Status 0 gives 0 (the query writes
// *value only then); STATUS_INVALID_INFO_CLASS gives eNotSupported; another
// status goes through the status-to-error function and zyn::Win32ErrorToResult
// (eUnspecified when that function is missing). A missing query or set
// function gives eNotImplemented and changes nothing.
[[nodiscard]] result_t QueryThreadInformationU32(win::HANDLE thread, uint32_t infoClass, uint32_t* value) noexcept;
[[nodiscard]] result_t SetThreadInformationU32(win::HANDLE thread, uint32_t infoClass, uint32_t value) noexcept;

// zyn::remoting::SetThreadInformationFunctions()
//
// The functions are looked up once, when the module's globals are set up;
// tests replace them (null members: functions the system library lacks) and
// get the previous ones back to restore them. Not for use while calls run.
win::ThreadInformationFunctions SetThreadInformationFunctions(
    const win::ThreadInformationFunctions& functions) noexcept;

}  // namespace zyn::remoting
