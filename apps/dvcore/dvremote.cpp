// dvremote.dll: our stand-in of the older framework's remote module. Its
// table (DVGetAPI2) has the three entries the loader uses: DVInitialize
// loads the core beside this module ("dvcore.dll") and makes a root,
// DVDeinitialize ends it, DVGetRoot hands the root out.
#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

#include "zyn/legacy/core_contract/core_contract.h"

using namespace zyn::legacy::dvcore;

namespace {

std::mutex g_mu;
void* g_core = nullptr;          // guarded by g_mu
DravelObject* g_root = nullptr;  // guarded by g_mu

std::string OwnFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

legacy_result_t DVInitialize(const void* /*parameters*/, uint32_t flags, void* /*reserved*/) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_root != nullptr) return kAlreadyExists;
  void* core = ::dlopen((OwnFolder() + "/dvcore.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (core == nullptr) return kModuleNotLoaded;
  auto load = reinterpret_cast<DravelLoadFn>(::dlsym(core, "DravelLoad"));
  DravelObject* root = nullptr;
  const legacy_result_t r = load != nullptr ? load(&root, flags, nullptr, nullptr, 0) : 0x800001C4u;
  if (Failed(r)) {
    ::dlclose(core);
    return r;
  }
  g_core = core;
  g_root = root;
  return kTrue;
}

legacy_result_t DVDeinitialize() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_root == nullptr) return kNotInitialized;
  auto unload = reinterpret_cast<DravelUnloadFn>(::dlsym(g_core, "DravelUnload"));
  if (unload != nullptr) (void)unload(g_root);
  ::dlclose(g_core);
  g_core = nullptr;
  g_root = nullptr;
  return kOk;
}

legacy_result_t DVGetRoot(DravelObject** root) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (root == nullptr) return kInvalidArgument;
  *root = g_root;
  return g_root != nullptr ? kOk : kNotInitialized;
}

}  // namespace

// The variant built without DVGetAPI2 names its table export otherwise, as
// an older remote module does; the loader does not look for that name.
#ifndef ZYN_DVREMOTE_WITHOUT_GETAPI2
#define ZYN_DVREMOTE_TABLE_EXPORT DVGetAPI2
#else
#define ZYN_DVREMOTE_TABLE_EXPORT DVGetAPI
#endif
extern "C" __attribute__((visibility("default"))) legacy_result_t ZYN_DVREMOTE_TABLE_EXPORT(void* table,
                                                                                            uint32_t size) {
  if (table == nullptr || size < kRemoteApiSize) return kInvalidArgument;
  Entry entries[kRemoteApiSize / sizeof(Entry)] = {};
  entries[0] = reinterpret_cast<Entry>(&DVInitialize);
  entries[1] = reinterpret_cast<Entry>(&DVDeinitialize);
  entries[2] = reinterpret_cast<Entry>(&DVGetRoot);
  std::memcpy(table, entries, sizeof entries);
  return kTrue;
}
