// platform/win/file/debug_output.h
//
// Debugger output (OutputDebugStringA / OutputDebugStringW). Without a debugger
// Windows drops the text; here it goes to a sink that a program or a test
// installs (`win::SetDebugOutputSink`), and nowhere while none is installed.
//
//   std::string seen;
//   win::SetDebugOutputSink([&](std::string_view t) { seen += t; });
//   win::OutputDebugStringA("line\n");
#pragma once

#include <functional>
#include <string_view>

namespace win {

// Receives each text passed to OutputDebugString, as UTF-8 bytes without a
// terminating NUL. Calls are serialised (one at a time, in the order they
// entered); the sink must not call OutputDebugString or SetDebugOutputSink.
using DebugOutputSink = std::function<void(std::string_view text)>;

// win::SetDebugOutputSink()
//
// Installs `sink` (an empty function: drop the output) and returns the sink
// it replaces. Waits for a call in progress on the old sink. Thread-safe.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

// win::OutputDebugStringA()
//
// Passes the NUL-terminated `text` to the sink as it is; a null `text` passes
// nothing. Never fails and never changes the last error.
void OutputDebugStringA(const char* text) noexcept;

// win::OutputDebugStringW()
//
// Passes the NUL-terminated UTF-16 `text` to the sink in UTF-8, with '?' for
// each unpaired surrogate (as the conversion to the narrow code page gives).
void OutputDebugStringW(const char16_t* text) noexcept;

}  // namespace win
