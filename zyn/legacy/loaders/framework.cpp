// zyn/legacy/loaders/framework.cpp
#include "zyn/legacy/loaders/framework.h"

#include <cstring>
#include <new>

#include "platform/win/core/error.h"
#include "platform/win/module/module.h"
#include "zyn/base/trace.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/legacy/loaders/hosts.h"
#include "zyn/legacy/loaders/module_paths.h"

namespace zyn::legacy {

using namespace dvcore;

namespace {

// Starts and stops an older framework inside this process. StartDravelFramework picks one of two
// loaders by config.mode; the loader maps its DLL, obtains a root object and publishes it through
// PublishLegacyRoot. LoadDravelModule and RegisterServiceLocatorInRoot find the root through that
// published pointer, not through the loader, so a Load must have succeeded before they are of use.
// A new loader moves into the caller's state only once the service locator is registered, so a
// failed start leaves the earlier loader in place. StopDravelFramework clears the locator property
// first and destroys the loader last.
constexpr char16_t kCoreFileName[] = u"dvcore.dll";
constexpr char16_t kRemoteFileName[] = u"dvremote.dll";
constexpr uint32_t kCoreFlags = 0x10000;
constexpr uint32_t kNoExtraFlagBit = 0x01;
constexpr uint32_t kExtraStartFlag = 0x20;
constexpr uint32_t kRemoteFlags = 0x10010000u;
constexpr uint32_t kRemoteSelectedFlags = 0x30010000u;
constexpr uint32_t kUtf16CodePage = 1200;

DravelObject* LegacyRootObject() noexcept { return reinterpret_cast<DravelObject*>(host::GetLegacyRoot()); }

// The loaders' map of a legacy result: the legacy result map, and with
// `allSuccessIsZero` every non-negative result 0.
result_t MapLoaderResult(legacy_result_t r, bool allSuccessIsZero) noexcept {
  // Failures go through the map in either mode; the switch only matters for positive successes.
  // Legacy 3, for example, comes back as 0 with allSuccessIsZero and as 1 without it.
  if (!Failed(r) && allSuccessIsZero) return sOk;
  return host::MapDravelResultToZyn(r);
}

win::HMODULE LoadPath(const std::u16string& path) noexcept {
  // For a full path this flag makes Windows look for the DLL's own dependencies in the DLL's
  // folder first, instead of the program's folder.
  return win::LoadLibraryExW(path.c_str(), nullptr, win::LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

result_t DravelLoaderBase::Load(const DravelFrameworkConfig&) noexcept {
  return host::MapDravelResultToZyn(kNotInitialized);
}

// --- core mode -----------------------------------------------------------------

DravelCoreLoader::~DravelCoreLoader() {
  // DravelUnload lives in the module, so it has to run before FreeLibrary below. Both pointers are
  // needed: a load that failed leaves m_root null, and then the module is only freed.
  if (m_root != nullptr && m_module != nullptr) {
    if (auto unload = reinterpret_cast<DravelUnloadFn>(
            win::GetProcAddress(static_cast<win::HMODULE>(m_module), "DravelUnload"))) {
      (void)unload(m_root);
    }
  }
  // Another loader may have published its own root by now, so the shared pointer is cleared only
  // while it still names this loader's root.
  if (m_root != nullptr && LegacyRootObject() == m_root) PublishLegacyRoot(nullptr);
  m_root = nullptr;
  if (m_module != nullptr) (void)win::FreeLibrary(static_cast<win::HMODULE>(m_module));
  m_module = nullptr;
}

result_t DravelCoreLoader::Load(const DravelFrameworkConfig& config) noexcept {
  win::HMODULE anchor = nullptr;
  if (config.hasAnchor) {
    // The capacity counts the NUL, so 259 characters are accepted and 260 are refused.
    if (config.anchorModule.size() >= kDravelPathCapacity) return eInvalidArgument;
    anchor = win::LoadLibraryW(config.anchorModule.c_str());
    if (anchor == nullptr) return Win32ErrorToResult(win::GetLastError());
  }
  const uint32_t flags = (config.flags & kNoExtraFlagBit) != 0 ? kCoreFlags : kCoreFlags | kExtraStartFlag;
  m_lastResult = LoadCore(anchor, flags);
  // The anchor only serves to locate a folder, so its reference is held just until LoadCore has
  // returned.
  if (anchor != nullptr) (void)win::FreeLibrary(anchor);
  return MapLoaderResult(m_lastResult, false);
}

legacy_result_t DravelCoreLoader::LoadCore(void* anchor, uint32_t flags) noexcept {
  try {
    std::u16string path;
    // Beside the anchor, or beside the program and then by its bare name.
    if (const result_t r = PathBesideModule(anchor, kCoreFileName, &path); r == eInvalidArgument) {
      return kInvalidArgument;
    } else if (ZYN_SUCCEEDED(r)) {
      m_module = LoadPath(path);
    }
    // The search by bare name is for the case without an anchor. When an anchor is given and
    // nothing loads beside it, the result is kModuleNotLoaded, not a core from some other folder.
    if (m_module == nullptr && anchor == nullptr) m_module = LoadPath(kCoreFileName);
    if (m_module == nullptr) return kModuleNotLoaded;
    auto load = reinterpret_cast<DravelLoadFn>(win::GetProcAddress(static_cast<win::HMODULE>(m_module), "DravelLoad"));
    if (load == nullptr) return static_cast<legacy_result_t>(eDravelExportMissing);
    DravelObject* root = nullptr;
    const legacy_result_t r = load(&root, flags, nullptr, nullptr, 0);
    // m_root is set only on success; the destructor reads it to decide whether there is a started
    // core to unload.
    if (!Failed(r)) {
      m_root = root;
      PublishLegacyRoot(root);
    }
    return r;
  } catch (...) {
    // The path strings can throw and the method is noexcept, so exceptions become a result here.
    return static_cast<legacy_result_t>(eOutOfMemory);
  }
}

// --- remote-API mode -------------------------------------------------------------

DravelRemoteLoader::DravelRemoteLoader() noexcept {
  // This stands until the constructor has copied a table. LoadApi starts from this value, so it
  // decides there whether the copied table may be used.
  m_lastResult = kNotInitialized;
  DravelObject* root = LegacyRootObject();
  if (root == nullptr) return;
  uint32_t id = 0;
  legacy_result_t r = MethodEntry<RegisterCustomPropertyFn>(root, kMethodRegisterCustomProperty)(
      root, kRemoteApiProperty, kCustomPropertyType, &id);
  // DravelPluginEntry may have registered the property already. That counts as success, and the
  // code goes on to use id, so it relies on id being filled in for kAlreadyExists too.
  if (Failed(r) && r != kAlreadyExists) {
    m_lastResult = r;
    return;
  }
  void* table = nullptr;
  r = SystemEntry<GetPointerPropertyFn>(root, kSysGetPointerProperty)(root, id, &table);
  if (Failed(r) || table == nullptr) {
    m_lastResult = static_cast<legacy_result_t>(eClassNotFound);
    return;
  }
  // The table is copied by value, so later changes to the published one are not seen here. The
  // source must be at least sizeof m_api bytes long.
  std::memcpy(&m_api, table, sizeof m_api);
  m_lastResult = kOk;
}

DravelRemoteLoader::~DravelRemoteLoader() {
  // Without a module of its own this loader has started nothing, so a table copied from a running
  // root is not deinitialised. LoadApi clears the entry for the same reason when the module has no
  // DVGetAPI2.
  if (m_module != nullptr) {
    if (auto deinit = m_api.Get<dvcore::DVDeinitializeFn>(kDVDeinitialize)) (void)deinit();
  }
  if (m_root != nullptr && LegacyRootObject() == m_root) PublishLegacyRoot(nullptr);
  m_root = nullptr;
  m_module = nullptr;  // the module stays loaded
}

result_t DravelRemoteLoader::Load(const DravelFrameworkConfig& config) noexcept {
  try {
    // Selector 0 with flag bit 0 clear gives 0x10010020; a non-zero selector with bit 0 set gives
    // 0x30010000.
    uint32_t flags = config.remoteSelector != 0 ? kRemoteSelectedFlags : kRemoteFlags;
    if ((config.flags & kNoExtraFlagBit) == 0) flags |= kExtraStartFlag;
    if (config.hasRemoteModule) {
      if (config.remoteModule.empty() || config.remoteModule.size() >= kDravelPathCapacity) return eInvalidArgument;
      m_module = LoadPath(config.remoteModule);
    } else {
      std::u16string path;
      const result_t beside = PathBesideModule(nullptr, kRemoteFileName, &path);
      // Only a path that is too long ends the load here. Any other failure to find or load the
      // neighbouring file falls through to the bare name.
      if (beside == eInvalidArgument) return eInvalidArgument;
      if (ZYN_SUCCEEDED(beside)) m_module = LoadPath(path);
      if (m_module == nullptr) m_module = LoadPath(kRemoteFileName);
    }
    m_lastResult = LoadApi(config.remoteParameters, flags);
    const result_t r = MapLoaderResult(m_lastResult, true);
    if (ZYN_FAILED(r)) return r;
    // This has to follow LoadApi, because LoadDravelModule works on the root published there.
    if (config.proxyStubModule.configured() && ZYN_FAILED(LoadDravelModule(config.proxyStubModule))) {
      return eDravelProxyStubModule;
    }
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

legacy_result_t DravelRemoteLoader::LoadApi(const void* parameters, uint32_t flags) noexcept {
  if (m_module == nullptr) return kModuleNotLoaded;
  // Used only when the module has no DVGetAPI2: the constructor's result then stands for the
  // copied table. With no root running at construction it is kNotInitialized, and the load ends
  // with that code.
  legacy_result_t r = m_lastResult;
  if (auto get = reinterpret_cast<DVGetAPI2Fn>(win::GetProcAddress(static_cast<win::HMODULE>(m_module), "DVGetAPI2"))) {
    r = get(&m_api, kRemoteApiSize);
  } else {
    // The table read from the running root serves; its deinitialisation is
    // not this loader's to call.
    m_api.entries[kDVDeinitialize] = nullptr;
  }
  if (Failed(r)) return r;
  auto init = m_api.Get<dvcore::DVInitializeFn>(kDVInitialize);
  auto getRoot = m_api.Get<dvcore::DVGetRootFn>(kDVGetRoot);
  // Both entries are checked before init is called, so nothing is started whose root could not be
  // fetched.
  if (init == nullptr || getRoot == nullptr) return static_cast<legacy_result_t>(eNotImplemented);
  r = init(parameters, flags, nullptr);
  if (Failed(r)) return r;
  DravelObject* root = nullptr;
  r = getRoot(&root);
  if (Failed(r)) return r;
  m_root = root;
  PublishLegacyRoot(root);
  return r;
}

// --- modules, the locator, start and stop --------------------------------------

result_t LoadDravelModule(const DravelModulePath& module) noexcept {
  DravelObject* root = LegacyRootObject();
  if (root == nullptr) return eNotInitialized;
  if (module.path.size() >= kDravelPathCapacity) return eInvalidArgument;
  void* loaded = nullptr;
  const legacy_result_t r =
      SystemEntry<LoadModuleFn>(root, kSysLoadModule)(root, &loaded, module.path.c_str(), module.flags, kUtf16CodePage);
  return MapLoaderResult(r, false);
}

result_t RegisterServiceLocatorInRoot(objptr_t<IObject>* out, IServiceLocator* locator,
                                      const DravelFrameworkConfig& config) noexcept {
  if (out == nullptr || locator == nullptr) return eInvalidArgument;
  // The params module goes first, so a failure here leaves tracing unconnected and the locator
  // unset.
  if (config.paramsModule.configured() && ZYN_FAILED(LoadDravelModule(config.paramsModule))) {
    return eDravelParamsModule;
  }
  objptr_t<IObject> settings;
  // Tracing is optional: a locator without trace settings skips this block and the locator is
  // still registered.
  if (ZYN_SUCCEEDED(locator->GetInterface(host::ITraceSettings::uuid, 0, settings.VoidRef()))) {
    objptr_t<host::ILegacyTraceConnection> connection;
    if (const result_t r = settings->QueryInterface(host::ILegacyTraceConnection::uuid, connection.VoidRef());
        ZYN_FAILED(r)) {
      return r;
    }
    *out = objptr_t<IObject>(connection.get());
    // *out is already set at this point, so the caller can disconnect and release the connection
    // even when this call fails.
    if (const result_t r = connection->ConnectLegacyTracing(); ZYN_FAILED(r)) return r;
  }
  DravelObject* root = LegacyRootObject();
  if (root == nullptr) return eNotInitialized;
  return MapLoaderResult(
      SystemEntry<SetPointerPropertyFn>(root, kSysSetPointerProperty)(root, kPropServiceLocator, locator), true);
}

namespace {

void DisconnectTracing(objptr_t<IObject>& tracing) noexcept {
  // The static_cast is valid only because RegisterServiceLocatorInRoot stores a pointer taken from
  // an ILegacyTraceConnection. The reset makes a second call do nothing.
  if (!tracing) return;
  (void)static_cast<host::ILegacyTraceConnection*>(tracing.get())->DisconnectLegacyTracing();
  tracing.reset();
}

}  // namespace

result_t StartDravelFramework(DravelFrameworkState& state, IServiceLocator* locator,
                              const DravelFrameworkConfig& config) noexcept {
  if (locator == nullptr) return eInvalidArgument;
  state.noExtraFlag = (config.flags & kNoExtraFlagBit) != 0;
  std::unique_ptr<DravelLoaderBase> loader;
  if (config.mode != 0) {
    loader.reset(new (std::nothrow) DravelRemoteLoader());
  } else {
    loader.reset(new (std::nothrow) DravelCoreLoader());
  }
  result_t r = loader ? loader->Load(config) : eOutOfMemory;
  objptr_t<IObject> tracing;
  if (ZYN_SUCCEEDED(r)) r = RegisterServiceLocatorInRoot(&tracing, locator, config);
  if (ZYN_SUCCEEDED(r)) {
    // The old connection is disconnected before its pointer is overwritten, since releasing it
    // alone would not call DisconnectLegacyTracing.
    DisconnectTracing(state.tracing);
    state.loader = std::move(loader);
    state.tracing = std::move(tracing);
    // The assignment above destroyed the previous loader, whose destructor clears the published
    // root if it is the same pointer. Publishing again makes the new loader's root the current one
    // in that case too.
    if (state.loader->root() != nullptr) PublishLegacyRoot(state.loader->root());
    return sOk;
  }
  objptr_t<ITracer> tracer;
  (void)locator->GetInterface(ITracer::uuid, 0, tracer.VoidRef());
  ZYN_TRACE(tracer.get(), ITracer::tlERR) << "Can't initialize dravel: " << ResultCode(r);
  DisconnectTracing(tracing);
  // The failed loader goes first, because its destructor may clear the published root; only then
  // is the earlier loader's root put back.
  loader.reset();
  // The previous start, when there is one, keeps running.
  if (state.loader && state.loader->root() != nullptr) PublishLegacyRoot(state.loader->root());
  return r;
}

result_t StopDravelFramework(DravelFrameworkState& state) noexcept {
  if (!state.loader) return sOk;
  if (DravelObject* root = state.loader->root()) {
    const legacy_result_t r =
        SystemEntry<SetPointerPropertyFn>(root, kSysSetPointerProperty)(root, kPropServiceLocator, nullptr);
    if (Failed(r)) return eUnexpected;  // the core keeps running with its locator
  }
  // Tracing is disconnected while the core is still loaded; the next step may unload it.
  DisconnectTracing(state.tracing);
  state.loader.reset();
  PublishLegacyRoot(nullptr);
  return sOk;
}

}  // namespace zyn::legacy
