// apps/crash_scribe/crash_scribe.cpp
//
// CrashScribe.dll: the stand-in of the product's dump-writing module. Its two
// exports have the dump writer agent (crash_scribe_host.exe, found in this
// module's folder) write a dump of the calling process into the runtime root:
//   ScribeFullImage(exception pointers) -> BOOL   a full dump at a fault
//   ScribeTinyImage()                   -> BOOL   a small dump, no exception
// It is called from exception filters of software exceptions (fatal faults
// take the crash handler's road), so it may allocate. One scribe call at a
// time (later callers wait for the running one).
#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/win/core/runtime_root.h"
#include "platform/win/seh/seh.h"
#include "zyn/base/result.h"
#include "zyn/host/crash_dump/agent_launch.h"

extern "C" __attribute__((visibility("default"))) int32_t ScribeFullImage(const win::EXCEPTION_POINTERS* pointers);
extern "C" __attribute__((visibility("default"))) int32_t ScribeTinyImage();

namespace {

// The dump kinds the agent is asked for.
constexpr int kFullDump = 2;
constexpr int kTinyDump = 1;

std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string ModuleFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ScribeFullImage), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::u16string Template(int kind) {
  const std::string agent = ModuleFolder() + "/crash_scribe_host.exe";
  return u"\"" + Utf16(agent) + u"\" \"" + Utf16(win::RuntimeRoot() + "/") + u"\" \"CrashScribe_%p_%d.%t.dmp\" \"\" " +
         u"%ph% %ci% " + Utf16(std::to_string(kind)) + u" 0 0 0";
}

// One launch at a time; the request number counts the dumps of the process.
std::mutex g_lock;
uint32_t g_requests = 0;

int32_t Write(bool full, const win::EXCEPTION_POINTERS* pointers) noexcept {
  try {
    // The template names the runtime root as it is now (tests change it).
    const std::u16string text = Template(full ? kFullDump : kTinyDump);
    zyn::host::AgentCommandLine line;
    if (ZYN_FAILED(line.Reserve(text))) return 0;
    std::lock_guard<std::mutex> hold(g_lock);
    return ZYN_SUCCEEDED(zyn::host::CallAgent(nullptr, text, pointers, g_requests++, line)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

int32_t ScribeFullImage(const win::EXCEPTION_POINTERS* pointers) {
  return Write(true, pointers);
}

int32_t ScribeTinyImage() { return Write(false, nullptr); }
