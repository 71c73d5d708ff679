// zyn/host/crash_handler/wer_callback.cpp
#include "zyn/host/crash_handler/wer_callback.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/module/module.h"
#include "platform/win/process/process.h"
#include "zyn/base/result.h"
#include "zyn/host/crash_dump/agent_launch.h"

namespace zyn::host {
namespace {

// Carries an agent's command line between two processes through a memory block whose address
// Windows error reporting hands over. RegisterWerCallback builds the block and keeps it in
// WerRegistration, because the address is read later, after a crash. In the reporting process,
// OutOfProcessExceptionEventCallback goes through StartAgentFromBlock, which copies the block from
// the crashed process, checks its sizes, compares the program with the agent beside this module
// and only then starts it. FindModulePath serves both sides: it gives the name to register and the
// folder to compare.
constexpr uint32_t kFirstPathUnits = 260;
constexpr int kPathAttempts = 5;
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kMinimumSize = 10;
constexpr uint32_t kSizeLimit = 65545;
constexpr uint32_t kFacilityWin32 = 7;
constexpr win::HRESULT kFail = static_cast<win::HRESULT>(0x80004005);

// Each byte is widened to unsigned before its shift, since a plain uint8_t would become a signed
// int and byte 3 could reach the sign bit. The bytes 08 00 01 00 give 65544.
uint32_t GetU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// This module's file, from the address of one of its own routines.
result_t FindModulePath(wstring_t& path) {
  win::HMODULE module = nullptr;
  // Asking by address finds the module that holds this code even when another program has loaded
  // it; a null handle would name that program's executable instead. The reference count stays
  // unchanged, so nothing has to be released.
  if (!win::GetModuleHandleExW(
          win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const void*>(&FindModulePath), &module)) {
    return Win32ErrorToResult(win::GetLastError());
  }
  std::vector<char16_t> buffer(kFirstPathUnits);
  for (int attempt = 0; attempt < kPathAttempts; ++attempt) {
    const uint32_t n = win::GetModuleFileNameW(module, buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (n == 0) return Win32ErrorToResult(win::GetLastError());
    if (n < buffer.size()) {
      path = wstring_t(buffer.data(), n);
      return sOk;
    }
    // A result equal to the buffer size means the name was cut. The five tries use 260, 520, 1040,
    // 2080 and 4160 units, so the longest path that fits has 4159.
    buffer.resize(std::max<size_t>(buffer.size() * 2, kFirstPathUnits));
  }
  return Win32ErrorToResult(win::ERROR_INSUFFICIENT_BUFFER);
}

// The folder part of `path` (up to its last separator, without it).
std::u16string_view FolderOf(std::u16string_view path) {
  const size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string_view::npos ? std::u16string_view() : path.substr(0, cut);
}

// Both slashes count as equal because the expected path is joined with '/' while the module path
// may use '\'. Letter case matters.
bool SamePath(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto norm = [](char16_t c) { return c == u'\\' ? u'/' : c; };
    if (norm(a[i]) != norm(b[i])) return false;
  }
  return true;
}

// The first argument of `command_line` by the platform's rules: quoted
// without escapes, or up to the first blank.
std::u16string_view FirstArgument(std::u16string_view command_line) {
  // For "x" %ph% the closing quote is at 2, so substr(1, 1) gives x. Without a closing quote, the
  // rest of the line is the argument.
  if (!command_line.empty() && command_line[0] == u'"') {
    const size_t end = command_line.find(u'"', 1);
    return command_line.substr(1, end == std::u16string_view::npos ? std::u16string_view::npos : end - 1);
  }
  return command_line.substr(0, command_line.find_first_of(u" \t"));
}

// Whether `command_line` starts this module's own agent.
bool StartsOurAgent(std::u16string_view command_line) {
  wstring_t module_path;
  if (ZYN_FAILED(FindModulePath(module_path))) return false;
  const std::u16string_view folder = FolderOf(module_path.view());
  if (folder.empty()) return false;
  std::u16string expected(folder);
  expected += u'/';
  expected += kDumpAgentFileName;
  return SamePath(FirstArgument(command_line), expected);
}

// Reads the block's command line out of the crashed process and starts it.
void StartAgentFromBlock(int process_handle, int pid, const void* context) {
  uint8_t header[kHeaderSize];
  const auto address = reinterpret_cast<uintptr_t>(context);
  if (!win::ReadRemoteMemory(static_cast<uint32_t>(pid), address, header, sizeof header, nullptr)) return;
  const uint32_t size = GetU32(header);
  const uint32_t count = GetU32(header + 4);
  // The subtraction is unsigned, so one comparison covers both ends: size 9 wraps to 4294967295
  // and fails, while 65544 gives 65534 and stays below 65535.
  if (size - kMinimumSize >= kSizeLimit - kMinimumSize) return;  // 10 <= size < 65545
  if (count < 1 || count > kWerMaxCount) return;
  // The count bound above has to come first: it keeps 2 * count from overflowing and limits the
  // allocation below to 65536 bytes.
  if (size != kHeaderSize + 2 * count) return;  // the block must describe itself
  std::vector<char16_t> text(count);
  if (!win::ReadRemoteMemory(static_cast<uint32_t>(pid), address + kHeaderSize, text.data(), 2 * size_t{count},
                             nullptr)) {
    return;
  }
  const std::u16string_view command_line(text.data(), text.size());
  // The line comes from a crashed, possibly hostile process: start nothing
  // but our own agent.
  if (!StartsOurAgent(command_line)) return;
  AgentCommandLine line;
  if (ZYN_FAILED(line.Reserve(command_line))) return;
  (void)StartAgentForProcess(command_line, process_handle, static_cast<uint32_t>(pid), line);
}

}  // namespace

// Both header fields are written low byte first, so "ab" becomes 12 0 0 0, 2 0 0 0, 'a' 0 'b' 0.
// The length is not checked here; the reader refuses a block of more than kWerMaxCount units.
std::vector<uint8_t> BuildWerContext(std::u16string_view command_line) {
  const auto count = static_cast<uint32_t>(command_line.size());
  const uint32_t size = kHeaderSize + 2 * count;
  std::vector<uint8_t> block(size);
  for (int i = 0; i < 4; ++i) {
    block[i] = static_cast<uint8_t>(size >> (8 * i));
    block[4 + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  for (uint32_t k = 0; k < count; ++k) {
    block[kHeaderSize + 2 * k] = static_cast<uint8_t>(command_line[k]);
    block[kHeaderSize + 2 * k + 1] = static_cast<uint8_t>(command_line[k] >> 8);
  }
  return block;
}

result_t RegisterWerCallback(WerRegistration& registration, std::u16string_view command_line) noexcept {
  try {
    wstring_t path;
    const result_t found = FindModulePath(path);
    if (ZYN_FAILED(found)) return found;
    std::vector<uint8_t> block = BuildWerContext(command_line);
    const win::HRESULT hr = win::WerRegisterRuntimeExceptionModule(path.view(), block.data());
    if (hr < 0) {
      const auto code = static_cast<uint32_t>(hr);
      // For 0x80070005 the facility is 7 and the low 16 bits give Windows error 5.
      return ResultFacility(hr) == kFacilityWin32 ? Win32ErrorToResult(code & 0xFFFF) : ePlatformError;
    }
    // Moving the vector keeps its heap buffer, so the address just registered stays valid and is
    // the one UnregisterWerCallback passes later. A copy would leave the registration pointing at
    // freed memory.
    registration.modulePath = std::move(path);
    registration.context = std::move(block);
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

void UnregisterWerCallback(WerRegistration& registration) noexcept {
  if (!registration.modulePath.empty() && !registration.context.empty()) {
    (void)win::WerUnregisterRuntimeExceptionModule(registration.modulePath.view(), registration.context.data());
  }
  registration.modulePath = wstring_t();
  registration.context.clear();
}

}  // namespace zyn::host

extern "C" {

win::HRESULT OutOfProcessExceptionEventCallback(const void* context,
                                                const win::WER_RUNTIME_EXCEPTION_INFORMATION* information,
                                                int32_t* ownership_claimed, char16_t* event_name,
                                                uint32_t* event_name_size, uint32_t* signature_count) {
  // The answers are written before the first early return, so the crash is claimed even when no
  // agent starts.
  if (ownership_claimed != nullptr) *ownership_claimed = 1;
  if (event_name != nullptr && event_name_size != nullptr && *event_name_size > 0) event_name[0] = u'\0';
  if (event_name_size != nullptr) *event_name_size = 1;
  if (signature_count != nullptr) *signature_count = 0;
  if (information == nullptr) return 0;
  const int process_handle = static_cast<int>(information->hProcess);
  const int pid = zyn::host::ProcessIdOfHandle(information->hProcess);
  if (pid <= 0) return 0;
  // An exception must not leave this C callback, and swallowing it lets control reach the kill
  // below.
  try {
    zyn::host::StartAgentFromBlock(process_handle, pid, context);
  } catch (...) {
  }
  // End the crashed process in every case. Its exit code cannot be chosen
  // from outside on this platform: it dies of SIGKILL.
  (void)::syscall(SYS_pidfd_send_signal, process_handle, SIGKILL, nullptr, 0u);
  return 0;
}

win::HRESULT OutOfProcessExceptionEventSignatureCallback(const void*, const win::WER_RUNTIME_EXCEPTION_INFORMATION*,
                                                         uint32_t, char16_t*, uint32_t*, char16_t*, uint32_t*) {
  return zyn::host::kFail;
}

win::HRESULT OutOfProcessExceptionEventDebuggerLaunchCallback(const void*,
                                                              const win::WER_RUNTIME_EXCEPTION_INFORMATION*, int32_t*,
                                                              char16_t*, uint32_t*, int32_t*) {
  return 0;
}
}
