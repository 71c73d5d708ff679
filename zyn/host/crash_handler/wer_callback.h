// zyn/host/crash_handler/wer_callback.h
//
// The error-reporting callback: the crash handler registers this module as a
// runtime exception module with the dump writer agent's command line as the
// context (`RegisterWerCallback`); when a process crashes beyond its own
// handling, the reporting process calls `OutOfProcessExceptionEventCallback`,
// which reads the command line out of the crashed process, starts the agent
// for it and ends it.
//
//   WerRegistration registration;
//   ZYN_CHECK_RESULT(RegisterWerCallback(registration, command_line));
//   UnregisterWerCallback(registration);
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/win/wer/wer.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/host/config/trace_dump_config.h"

namespace zyn::host {

// Bounds of the context block's character count.
inline constexpr uint32_t kWerMaxCount = 32768;

// zyn::host::WerRegistration
//
// This module's full path and the context block {u32 size = 8 + 2 x count,
// u32 count, count UTF-16 units}, little-endian; empty when nothing is
// registered.
struct WerRegistration {
  wstring_t modulePath;
  std::vector<uint8_t> context;
};

// zyn::host::BuildWerContext()
//
// The context block for `command_line`.
std::vector<uint8_t> BuildWerContext(std::u16string_view command_line);

// zyn::host::RegisterWerCallback()
//
// Finds this module's path (from the address of one of its routines; the
// buffer starts at 260 units and doubles while it fills, at most five tries),
// builds the block and registers both. 0 with `registration` filled; a
// Windows error as a result; a registration failure of facility 7 as its low
// 16 bits mapped, any other as ePlatformError.
[[nodiscard]] result_t RegisterWerCallback(WerRegistration& registration, std::u16string_view command_line) noexcept;

// zyn::host::UnregisterWerCallback()
//
// Unregisters when both path and block are present, then empties both.
void UnregisterWerCallback(WerRegistration& registration) noexcept;

}  // namespace zyn::host

extern "C" {

// OutOfProcessExceptionEventCallback()
//
// Runs in the reporting process. Claims the crash (ownership TRUE, empty event
// name of size 1, no signatures), reads the context block's header out of the
// crashed process, checks it (10 <= size < 65545, 1 <= count <= 32768, size ==
// 8 + 2 x count), reads the command line and starts it, with "%ph%" and
// "%pid%" naming the crashed process, only when its first argument is
// crash_scribe_host.exe in this module's folder; waits for the agent; then
// ends the crashed process and answers S_OK, whatever happened before.
win::HRESULT OutOfProcessExceptionEventCallback(const void* context,
                                                const win::WER_RUNTIME_EXCEPTION_INFORMATION* information,
                                                int32_t* ownership_claimed, char16_t* event_name,
                                                uint32_t* event_name_size, uint32_t* signature_count);

// Always E_FAIL (0x80004005); writes nothing.
win::HRESULT OutOfProcessExceptionEventSignatureCallback(const void* context,
                                                         const win::WER_RUNTIME_EXCEPTION_INFORMATION* information,
                                                         uint32_t index, char16_t* name, uint32_t* name_size,
                                                         char16_t* value, uint32_t* value_size);

// Always S_OK; writes nothing.
win::HRESULT OutOfProcessExceptionEventDebuggerLaunchCallback(const void* context,
                                                              const win::WER_RUNTIME_EXCEPTION_INFORMATION* information,
                                                              int32_t* custom_debugger, char16_t* debugger_launch,
                                                              uint32_t* debugger_launch_size, int32_t* auto_launch);
}
