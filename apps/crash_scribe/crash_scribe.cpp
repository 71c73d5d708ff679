// apps/crash_scribe/crash_scribe.cpp
//
// CrashScribe.dll: the stand-in of the product's dump-writing module. Its two
// exports have the dump writer agent (crash_scribe_host.exe, found in this
// module's folder) write a dump of the calling process into the runtime root:
//   ScribeFullImage(exception pointers) -> BOOL   a full dump at a fault
//   ScribeTinyImage()                   -> BOOL   a small dump, no exception
// The agent's command line is prepared when the module is loaded, so a call
// at a fault allocates nothing while the runtime root is the one it was
// loaded under. One scribe call at a time (later callers wait for the
// running one).
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// A prepared launch: the command line reserved for one runtime root, so a
// call at a fault under the same root allocates nothing.
struct Prepared {
  std::string rootVariable;  // ZYN_RUNTIME_DIR as it was when prepared
  std::u16string text;
  zyn::host::AgentCommandLine line;
  bool ready = false;
};

std::mutex g_lock;  // one launch at a time; guards the prepared lines
uint32_t g_requests = 0;
Prepared g_full;
Prepared g_tiny;

bool SameRoot(const Prepared& p) {
  const char* now = std::getenv("ZYN_RUNTIME_DIR");
  return p.ready && std::strcmp(p.rootVariable.c_str(), now != nullptr ? now : "") == 0;
}

bool Prepare(Prepared& p, int kind) {
  try {
    const char* now = std::getenv("ZYN_RUNTIME_DIR");
    p.ready = false;
    p.rootVariable = now != nullptr ? now : "";
    p.text = Template(kind);
    p.ready = ZYN_SUCCEEDED(p.line.Reserve(p.text));
  } catch (...) {
    p.ready = false;
  }
  return p.ready;
}

// Prepared when the module is loaded, ahead of any fault.
const bool kPrepared = [] {
  std::lock_guard<std::mutex> hold(g_lock);
  Prepare(g_full, kFullDump);
  return Prepare(g_tiny, kTinyDump);
}();

int32_t Write(bool full, const win::EXCEPTION_POINTERS* pointers) noexcept {
  std::lock_guard<std::mutex> hold(g_lock);
  Prepared& p = full ? g_full : g_tiny;
  // The runtime root moved since (tests give each test its own): prepare
  // again. A fault under the root the module was loaded with allocates
  // nothing here.
  if (!SameRoot(p) && !Prepare(p, full ? kFullDump : kTinyDump)) return 0;
  return ZYN_SUCCEEDED(zyn::host::CallAgent(nullptr, p.text, pointers, g_requests++, p.line)) ? 1 : 0;
}

}  // namespace

int32_t ScribeFullImage(const win::EXCEPTION_POINTERS* pointers) {
  (void)kPrepared;
  return Write(true, pointers);
}

int32_t ScribeTinyImage() { return Write(false, nullptr); }
