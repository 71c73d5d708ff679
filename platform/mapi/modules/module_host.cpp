// platform/mapi/modules/module_host.cpp
#include "platform/mapi/modules/module_host.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "platform/win/core/utf8.h"
#include "platform/win/registry/registry.h"
#include "platform/win/seh/seh.h"
#include "platform/win/system/system_directory.h"

namespace mapi::modules {
namespace {

// Stands between the program and its loadable MAPI modules: it copies module files into place,
// keeps component paths in the registry, and gives the modules a table of function pointers
// through zynMapiHostEntries. Of that table, Initialize, GetComponentPath and IsNameHidden are
// defined here; the other entries go straight to the program's MAPI. The setters below change one
// shared Switches object under its lock, and IsNameHidden and Initialize read it when a module
// calls in. GetComponentPath finds only what is already in the registry, so RegisterComponentPath
// has to come first.
struct Switches {
  std::mutex lock;
  std::set<std::string, std::less<>> hidden;          // guarded by lock
  uint32_t faults = 0;                                // guarded by lock
  std::vector<ULONG> flags;                           // guarded by lock
  std::shared_ptr<const std::function<void()>> hook;  // guarded by lock
};

Switches& State() {
  static Switches* state = new Switches;  // lives to the end of the process: modules may call late
  return *state;
}

bool IsNameHidden(const char* name) {
  Switches& s = State();
  std::lock_guard lock(s.lock);
  return name != nullptr && s.hidden.find(std::string_view(name)) != s.hidden.end();
}

// Takes the lock twice and runs the hook in between without it. A hook that calls
// RaiseFaultInInitialize(1) therefore makes this very call fault, because the count is read after
// the hook returns.
HRESULT Initialize(void* init) {
  Switches& s = State();
  bool fault = false;
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(s.lock);
    // Holding a second reference keeps the function alive while it runs, even if OnInitialize or
    // ResetModuleRecords replaces the shared one meanwhile.
    hook = s.hook;
  }
  if (hook && *hook) (*hook)();
  {
    std::lock_guard lock(s.lock);
    // Recorded before the fault is decided, so a call that faults still leaves its flags in the
    // list.
    s.flags.push_back(init != nullptr ? static_cast<MAPIINIT_0*>(init)->ulFlags : 0);
    if (s.faults > 0) {
      --s.faults;
      fault = true;
    }
  }
  // Raised only after the block above has released the lock: unwinding from a fault may skip
  // destructors, which would leave the mutex locked for good.
  if (fault) {
    const uintptr_t arguments[2] = {0, 0};  // a read at address 0
    win::RaiseException(win::EXCEPTION_ACCESS_VIOLATION, 0, 2, arguments);
    return MAPI_E_CALL_FAILED;  // continued by a handler
  }
  return mapi::MAPIInitialize(init);
}

// Copies beside the target and renames over it: a module of that name that
// is loaded keeps its own file (rewriting it in place would change the image
// under the loaded module).
void CopyModule(const char* from, const std::string& to) {
  const std::filesystem::path target(to);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  std::filesystem::path next = target;
  // "mapistub.dll" becomes "mapistub.dll.new" in the same folder, which keeps the rename within
  // one file system. A leftover from an earlier copy is overwritten.
  next += ".new";
  std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(next, target);
}

}  // namespace

std::string InstallStubLibrary(std::string_view fileName) {
  const std::string path = win::SystemFolder() + "/" + std::string(fileName);
  CopyModule(ZYN_MAPISTUB_MODULE, path);
  return path;
}

std::string InstallMapiLibrary(const std::string& path) {
  CopyModule(ZYN_MAPI32_MODULE, path);
  return path;
}

uint32_t RegisterComponentPath(std::u16string_view componentId, std::optional<std::u16string_view> qualifier,
                               std::u16string_view path) {
  std::u16string keyName(kComponentsKey);
  keyName += u'\\';
  keyName += componentId;
  win::HKEY key = nullptr;
  uint32_t r = win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                                    win::KEY_WRITE, nullptr, &key, nullptr);
  if (r != win::ERROR_SUCCESS) return r;
  const std::u16string value(qualifier.value_or(u""));
  // A view need not end in a NUL, so it is copied into a string that does. The size below counts
  // that NUL in bytes: 5 characters give (5 + 1) * 2 = 12.
  const std::u16string data(path);
  r = win::RegSetValueExW(key, value.c_str(), 0, win::REG_SZ, reinterpret_cast<const uint8_t*>(data.c_str()),
                          static_cast<uint32_t>((data.size() + 1) * sizeof(char16_t)));
  (void)win::RegCloseKey(key);
  return r;
}

int32_t GetComponentPath(const char* component, const char* qualifier, char* path, uint32_t size, int32_t) noexcept {
  if (component == nullptr || path == nullptr || size == 0) return 0;
  try {
    const std::optional<std::u16string> id = win::Utf8ToUtf16(component);
    const std::optional<std::u16string> valueName = win::Utf8ToUtf16(qualifier != nullptr ? qualifier : "");
    if (!id || !valueName) return 0;
    std::u16string keyName(kComponentsKey);
    keyName += u'\\';
    keyName += *id;
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, keyName.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS) {
      return 0;
    }
    uint32_t type = 0;
    uint32_t bytes = 0;
    std::u16string data;
    // The first query fetches only type and size. If the value grows before the second one, that
    // query fails and the answer is 0.
    uint32_t r = win::RegQueryValueExW(key, valueName->c_str(), nullptr, &type, nullptr, &bytes);
    if (r == win::ERROR_SUCCESS && type == win::REG_SZ) {
      data.resize(bytes / sizeof(char16_t) + 1);
      r = win::RegQueryValueExW(key, valueName->c_str(), nullptr, &type, reinterpret_cast<uint8_t*>(data.data()),
                                &bytes);
      // Shrinks to what was really read. For "ab" with its NUL, 6 bytes: 4 units are reserved, 3
      // remain here, and the cut at the NUL below leaves 2.
      data.resize(std::min<size_t>(data.size(), bytes / sizeof(char16_t)));
    }
    (void)win::RegCloseKey(key);
    if (r != win::ERROR_SUCCESS || type != win::REG_SZ) return 0;
    if (const size_t nul = data.find(u'\0'); nul != std::u16string::npos) data.resize(nul);
    const std::optional<std::string> narrow = win::Utf16ToUtf8(data);
    if (!narrow || narrow->empty()) return 0;
    // size is at least 1 here, so size - 1 cannot wrap. A size of 8 leaves 7 bytes of text and the
    // NUL.
    const size_t n = std::min<size_t>(narrow->size(), size - 1);
    std::memcpy(path, narrow->data(), n);
    path[n] = '\0';
    return 1;
  } catch (...) {
    return 0;
  }
}

void HideExportName(std::string_view name) {
  Switches& s = State();
  std::lock_guard lock(s.lock);
  s.hidden.emplace(name);
}

void ShowAllExportNames() {
  Switches& s = State();
  std::lock_guard lock(s.lock);
  s.hidden.clear();
}

// Replaces the pending count instead of adding to it; 0 cancels faults not yet raised.
void RaiseFaultInInitialize(uint32_t count) {
  Switches& s = State();
  std::lock_guard lock(s.lock);
  s.faults = count;
}

void OnInitialize(std::function<void()> hook) {
  auto held = std::make_shared<const std::function<void()>>(std::move(hook));
  Switches& s = State();
  std::lock_guard lock(s.lock);
  s.hook = std::move(held);
}

std::vector<ULONG> InitializeFlags() {
  Switches& s = State();
  std::lock_guard lock(s.lock);
  return s.flags;
}

void ResetModuleRecords() {
  Switches& s = State();
  std::lock_guard lock(s.lock);
  s.hidden.clear();
  s.faults = 0;
  s.flags.clear();
  s.hook.reset();
}

}  // namespace mapi::modules

extern "C" const mapi::modules::HostEntries* zynMapiHostEntries() {
  using namespace mapi::modules;
  // The initialisers are matched to the members of HostEntries by position, so both lists have to
  // change together. Being static, the table stays valid for modules that keep the pointer.
  static const HostEntries entries{
      &Initialize,           &mapi::MAPIUninitialize, &mapi::MAPILogonEx, &mapi::HrGetOneProp,
      &mapi::HrQueryAllRows, &mapi::MAPIFreeBuffer,   &mapi::FreeProws,   &mapi::WrapCompressedRTFStream,
      &GetComponentPath,     &IsNameHidden,
  };
  return &entries;
}
