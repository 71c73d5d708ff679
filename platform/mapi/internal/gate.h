// platform/mapi/internal/gate.h
//
// The gate every method of the MAPI stand-in passes first (the owner-thread
// check), and the one seam test support watches it through: a call observer
// that is told of each call and may make it fail. The stand-in's test hooks
// (platform/mapi/testing/testing.h) install one; production code has none.
//
//   if (HRESULT hr = detail::Enter("IMessage::GetProps", session->owner); FAILED(hr)) return hr;
//
// Thread rule: Enter runs on the caller's thread; the observer is called on
// it without any lock of the gate held.
#pragma once

#include <thread>

#include "platform/mapi/mapi.h"

namespace mapi::detail {

// mapi::detail::CallObserver
class CallObserver {
 public:
  // Told of every call before it runs; `wrongThread` says the gate refuses
  // it because it comes from a thread that does not own the session. A
  // failure result makes an accepted call fail with it (ignored for a call
  // refused for its thread); kRaiseAccessViolation makes the gate raise an
  // access violation inside the call instead. Called on the caller's thread,
  // any thread.
  virtual HRESULT OnCall(const char* method, bool wrongThread) noexcept = 0;

 protected:
  ~CallObserver() = default;
};

// The observer's answer that makes the gate raise an access violation (a
// read of address 0) through the structured-exception emulation, so guard
// frames around MAPI calls can be tested.
inline constexpr HRESULT kRaiseAccessViolation = static_cast<HRESULT>(0xC0000005u);

// Installs `observer` for every later call (null: none). The observer must
// live until it is replaced and no call is still inside it. Thread-safe.
void SetCallObserver(CallObserver* observer) noexcept;

// Refuses a thread other than `owner` (when it is not the default id) with
// RPC_E_WRONG_THREAD, writing the method and both threads to stderr; else
// gives what the observer answers, or S_OK, or raises when it answers
// kRaiseAccessViolation (E_UNEXPECTED if a handler continues the call).
HRESULT Enter(const char* method, std::thread::id owner) noexcept;

}  // namespace mapi::detail
