// zyn/threads/unrecoverable_error.h
//
// `zyn::unrecoverable_error`: ends the process when the framework finds
// itself in a state it cannot leave (a thread about to wait for itself where
// no result can be returned). Before the end it calls the installed hook with
// the fatal-error code 0x42849FD0 and the text "zyn::unrecoverable_error";
// tests install a hook to see the call.
//
//   if (OnOwnWorker()) zyn::unrecoverable_error();  // never returns
#pragma once

#include <cstdint>

namespace zyn {

// The code and the text that zyn::unrecoverable_error reports.
inline constexpr uint32_t kUnrecoverableErrorCode = 0x42849FD0u;
inline constexpr char kUnrecoverableErrorText[] = "zyn::unrecoverable_error";

// Called with kUnrecoverableErrorCode and kUnrecoverableErrorText before the
// process ends. The hook may log; returning from it does not stop the end.
using UnrecoverableErrorHook = void (*)(uint32_t code, const char* text) noexcept;

// zyn::SetUnrecoverableErrorHook()
//
// Installs `hook` (null: the default, which writes the text and the code to
// stderr) and returns the one it replaces. Thread-safe.
UnrecoverableErrorHook SetUnrecoverableErrorHook(UnrecoverableErrorHook hook) noexcept;

// zyn::unrecoverable_error()
//
// Calls the hook, then aborts the process (std::abort). Never returns.
[[noreturn]] void unrecoverable_error() noexcept;

}  // namespace zyn
