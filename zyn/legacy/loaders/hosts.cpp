// zyn/legacy/loaders/hosts.cpp
#include "zyn/legacy/loaders/hosts.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/win/core/error.h"
#include "platform/win/file/debug_output.h"
#include "platform/win/module/module.h"
#include "zyn/base/trace.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/loaders/framework.h"
#include "zyn/legacy/loaders/module_paths.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/legacy/packets/headers.h"
#include "zyn/legacy/proxies/proxy_handlers.h"
#include "zyn/legacy/proxies/proxy_records.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/legacy/remote_api/served_layer.h"
#include "zyn/legacy/remote_api/server_records.h"
#include "zyn/legacy/trace_relay/trace_relay.h"

namespace zyn::legacy {

using namespace dvcore;
using host::MapZynResultToDravel;

namespace {

// Hosts the older core in this process and hooks its root object. DravelFrameworkHost loads the
// core and hands it a plug-in callback that leads to DravelPluginEntry, which redirects entries of
// the root's method and system tables and registers the layer's interfaces. The order matters:
// LoadCoreModule, then LoadCore, then RegisterServer, with Unload at the end. The saved entries,
// copied tables and current manager are process-wide, so they describe one hooked core at a time.
// PublishLegacyRoot changes the current root and refreshes what the layer derives from it.
// DravelExternalHost loads nothing and takes its tracer from a service locator.
constexpr uint32_t kAlw = ITracer::tlALW;
constexpr uint32_t kErr = ITracer::tlERR;
constexpr char16_t kCoreFileName[] = u"dvcore.dll";

std::mutex g_folderLock;
std::u16string g_coreFolder;  // guarded by g_folderLock; empty: this module's folder

// The hooked tables (filled once per hooked core, before any remote object
// exists; read afterwards).
std::mutex g_hookLock;
// The proxies' handlers (zyn/legacy/proxies/proxy_handlers.h) until another set is named.
RootHookHandlers LayerHookHandlers() noexcept {
  // This runs during static initialisation of g_handlers, so ProxyHandlers() must be usable before
  // main starts.
  RootHookHandlers handlers;
  const ProxyHandlerTables& tables = ProxyHandlers();
  std::copy(tables.root.begin(), tables.root.end(), handlers.system);
  std::copy(tables.proxy.begin(), tables.proxy.end(), handlers.proxy);
  return handlers;
}
RootHookHandlers g_handlers = LayerHookHandlers();  // guarded by g_hookLock
Entry g_savedRoot[kSystemTableEntries] = {};
// What the handlers use of the running layer: its proxy records and tracer,
// the root's entries saved by the hook.
class HookLayer final : public IProxyHandlerLayer {
 public:
  std::shared_ptr<ProxyRecords> Records() noexcept override { return LayerProxyRecords(); }
  objptr_t<ITracer> Tracer() noexcept override { return LayerManager().tracer(); }
  // The qualification matters: an unqualified call would find this member first and recurse
  // without end.
  Entry SavedRootEntry(size_t index) noexcept override { return zyn::legacy::SavedRootEntry(index); }
};
HookLayer g_hookLayer;
// Where the proxies' creation hooks make an object: the layer's server
// records decide (a class of another process: *slot becomes that process's
// root, 0 is returned).
uint32_t LayerCreationTarget(DravelObject** slot, uint32_t classId, bool forced) noexcept {
  void* parent = *slot;
  // The slot is written back in both cases, so a caller must read it again after the call even
  // when the answer is 1.
  const bool here = ResolveCreationTarget(&parent, classId, forced);
  *slot = static_cast<DravelObject*>(parent);
  return here ? 1u : 0u;
}

// The framework host's server object while it is registered: a peer's
// messages of the layer's own classes go to its message handler.
std::atomic<DravelObject*> g_serverObject{nullptr};
legacy_result_t ServerObjectMessage(const ServedMessage& message) noexcept {
  // Pairs with the release store in RegisterServer, so a thread that sees the object also sees the
  // setup done before it was stored. Null, before registration or after Unload, answers
  // kNotInitialized.
  DravelObject* server = g_serverObject.load(std::memory_order_acquire);
  if (server == nullptr) return kNotInitialized;
  return SystemEntry<SendMessageFn>(server, kSysSendMessage)(server, message.messageClass, message.data, message.size);
}
// The same object for the proxies: its global messages stay here.
const DravelObject* ServerObject() noexcept { return g_serverObject.load(std::memory_order_acquire); }
Entry g_proxySystem[kSystemTableEntries] = {};
Entry g_proxySystem2[kSystemTableEntries] = {};
Entry g_rootProxyMethods[kRootMethodEntries] = {};
// The manager whose custom-properties table the root's hooked entries use.
std::atomic<RemoteManager*> g_hookManager{nullptr};
// The root's own method entries, copied before the hook overwrites them; OriginalMethod calls
// through this copy.
Entry g_originalMethods[kRootMethodEntries] = {};
// This module's remote API table as published on the root.
DravelRemoteApi g_publishedApi{};
// The remote API entries that publish and withdraw a named object, as the
// host calls them: 6 (name, object) and 7 (object).
constexpr size_t kRegisterObjectEntry = 6;
constexpr size_t kUnregisterObjectEntry = 7;
using RegisterObjectEntryFn = legacy_result_t (*)(const char* name, void* object);
using UnregisterObjectEntryFn = legacy_result_t (*)(void* object);
constexpr char kPublishedRootName[] = "DVRoot";

DravelObject* LegacyRootObject() noexcept { return reinterpret_cast<DravelObject*>(host::GetLegacyRoot()); }

// The trace output set on the root at the plug-in entry: each line to the
// debugger output.
void DebugTraceOutput(const void* data, uint32_t) {
  // The data is read as a NUL-terminated string and the length argument is ignored. The copy is
  // needed to append the line end; if it cannot be allocated the line is dropped, so no exception
  // reaches the core.
  if (data == nullptr) return;
  try {
    std::string line(static_cast<const char*>(data));
    line += '\n';
    win::OutputDebugStringA(line.c_str());
  } catch (...) {
  }
}

// The notification callback of InitDravel's parameters.
void Notify(uint64_t callback, DravelObject* root, uint64_t argument, uint32_t stage) noexcept {
  // The callback travels as an integer address and 0 means none. Stage 0 is sent from the plug-in
  // entry once the root proxy interface is registered, stage 1 once the server object has started.
  if (callback != 0) reinterpret_cast<DravelNotifyFn>(callback)(root, argument, stage);
}

// The root's custom-property entries over the legacy name service.
PropertyTable* HookTable() noexcept {
  // The table is looked up on each call, because Unload clears the manager and a manager may have
  // no table open. Null sends the hooked entries back to the root's own methods.
  RemoteManager* manager = g_hookManager.load();
  return manager != nullptr ? manager->customProperties() : nullptr;
}
// The root's own entry `index` (saved by the hook), for when no table is
// open.
template <typename Fn, size_t Index, typename... Args>
legacy_result_t OriginalMethod(Args... args) {
  // Null here means that no interface table has been hooked yet.
  auto original = reinterpret_cast<Fn>(g_originalMethods[Index]);
  return original != nullptr ? original(args...) : kNotInitialized;
}
legacy_result_t HookedRegisterProperty(DravelObject* root, const char* name, uint32_t type, uint32_t* id) {
  PropertyTable* table = HookTable();
  if (table == nullptr)
    return OriginalMethod<RegisterCustomPropertyFn, kMethodRegisterCustomProperty>(root, name, type, id);
  // Arguments are checked only on this path, as the fallback above hands them to the root's own
  // method unchanged. The table takes id first, unlike the entry.
  if (name == nullptr || id == nullptr) return kInvalidArgument;
  return MapZynResultToDravel(table->RegisterProperty(id, name, type));
}
legacy_result_t HookedFindProperty(DravelObject* root, const char* name, uint32_t type, uint32_t* id) {
  PropertyTable* table = HookTable();
  if (table == nullptr) return OriginalMethod<FindCustomPropertyFn, kMethodFindCustomProperty>(root, name, type, id);
  if (name == nullptr || id == nullptr) return kInvalidArgument;
  return MapZynResultToDravel(table->FindProperty(id, name, type));
}
legacy_result_t HookedFindPropertyById(DravelObject* root, uint32_t id, char* name, uint32_t size) {
  PropertyTable* table = HookTable();
  if (table == nullptr)
    return OriginalMethod<FindCustomPropertyByIdFn, kMethodFindCustomPropertyById>(root, id, name, size);
  // The table reports a length that this entry has no parameter for, so it is dropped.
  uint32_t length = 0;
  return MapZynResultToDravel(table->FindPropertyById(id, &length, name, size));
}
// Installed as method entry 4 by HookRootInterfaceTable, which makes that method succeed without
// doing anything.
legacy_result_t ReturnZero() { return kOk; }

// Finds the custom property `name` (registering it when no process has) and
// sets it on the root to `value`.
legacy_result_t SetCustomPointer(DravelObject* root, const char* name, void* value) noexcept {
  uint32_t id = 0;
  // After the plug-in entry has hooked the root, this find and the register below reach
  // HookedFindProperty and HookedRegisterProperty, and so the manager's table when one is open.
  legacy_result_t r =
      MethodEntry<FindCustomPropertyFn>(root, kMethodFindCustomProperty)(root, name, kCustomPropertyType, &id);
  if (Failed(r)) {
    r = MethodEntry<RegisterCustomPropertyFn>(root, kMethodRegisterCustomProperty)(root, name, kCustomPropertyType,
                                                                                   &id);
    // Another process may register the name between the find and the register, so kAlreadyExists
    // is accepted and id is used as filled in.
    if (Failed(r) && r != kAlreadyExists) return r;
  }
  return SystemEntry<SetPointerPropertyFn>(root, kSysSetPointerProperty)(root, id, value);
}

// The internal tables and the property table of the layer's interfaces: the
// proxy records' object events (initialised, closing), copied in by the
// plug-in entry.
Entry g_proxyInternal[kInternalTableEntries] = {};
Entry g_stubInternal[kInternalTableEntries] = {};
// The registrations pass the length of this array as a literal 2, in RegisterServerInterface and
// in DravelPluginEntry; a new entry needs both changed.
const PropertyEntry kProxyProperties[2] = {
    {kPropProxyField, 0x20, 4, 1, nullptr, nullptr, {0, 0}},
    {kPropAnyOther, 0, 0, 0, &ProxyGetProperty, &ProxySetProperty, {0, 0}},
};

struct PluginContext {
  DravelFrameworkHost* host;
  uint64_t callback;
  uint64_t argument;
};
legacy_result_t PluginThunk(DravelObject* root, void* context) {
  // The context is the PluginContext that LoadCore keeps on its stack, so it may be read only
  // while DravelLoad is running.
  auto* c = static_cast<PluginContext*>(context);
  return DravelPluginEntry(c->host, root, c->callback, c->argument);
}

std::u16string CoreFolderOverride() {
  // Returns a copy, so the caller can build its path without holding the lock.
  std::lock_guard<std::mutex> lock(g_folderLock);
  return g_coreFolder;
}

}  // namespace

// --- DravelFrameworkHost -----------------------------------------------------

DravelFrameworkHost::DravelFrameworkHost(RemoteManager& manager, uint32_t flags) noexcept : m_manager(manager) {
  const uint32_t word = manager.startFlagsWord();
  // The first host to find the word 0 stores its flags whole. Once the word is set, a later host
  // can only add kStartFreeCoreAtUnload; its other flags are ignored and no bit is ever cleared
  // here.
  manager.SetStartFlagsWord(word != 0 ? word | (flags & kStartFreeCoreAtUnload) : flags);
}

DravelFrameworkHost::~DravelFrameworkHost() = default;

void DravelFrameworkHost::SetCoreFolderForTesting(const std::u16string& folder) {
  std::lock_guard<std::mutex> lock(g_folderLock);
  g_coreFolder = folder;
}

bool DravelFrameworkHost::LoadCoreModule() noexcept {
  ITracer* tracer = m_tracer.get();
  try {
    std::u16string path;
    result_t r = sOk;
    const std::u16string folder = CoreFolderOverride();
    if (folder.empty()) {
      r = PathBesideModule(ThisDravelModule(), kCoreFileName, &path);
    } else {
      path = folder + u"/" + kCoreFileName;
      // The length includes the separator and the file name. 259 characters still fit with the
      // NUL, 260 do not.
      if (path.size() >= kDravelPathCapacity) r = eInvalidArgument;
    }
    // A path that is too long never reaches Windows, so GetLastError would hold an unrelated code;
    // a fixed one is traced instead.
    uint32_t error = r == eInvalidArgument ? win::ERROR_FILENAME_EXCED_RANGE : 0;
    if (ZYN_SUCCEEDED(r)) {
      m_module = win::LoadLibraryExW(path.c_str(), nullptr, win::LOAD_WITH_ALTERED_SEARCH_PATH);
      if (m_module == nullptr) error = win::GetLastError();
    } else if (error == 0) {
      error = win::GetLastError();
    }
    if (m_module == nullptr) {
      ZYN_TRACE(tracer, kErr) << "rmt\tCannot load "
                              << "dvcore.dll"
                              << ", error: " << error;
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

result_t DravelFrameworkHost::LoadCore(uint32_t flags, uint64_t coreValue, uint64_t callback,
                                       uint64_t argument) noexcept {
  // LoadCoreModule must have succeeded first, as it is what sets m_module.
  if (m_module == nullptr) return static_cast<result_t>(kModuleNotLoaded);
  auto load = reinterpret_cast<DravelLoadFn>(win::GetProcAddress(static_cast<win::HMODULE>(m_module), "DravelLoad"));
  if (load == nullptr) return eDravelExportMissing;
  PluginContext context{this, callback, argument};
  DravelObject* root = nullptr;
  // The core receives the thunk together with its context, and the thunk leads to
  // DravelPluginEntry, where the hooks are installed.
  const legacy_result_t r = load(&root, flags, &PluginThunk, &context, coreValue);
  if (!Failed(r) && root != nullptr) PublishLegacyRoot(root);
  // The legacy code is cast, not mapped, so callers see legacy values, positive ones included.
  return static_cast<result_t>(r);
}

result_t DravelFrameworkHost::RegisterServer(uint64_t callback, uint64_t argument) noexcept {
  DravelObject* root = LegacyRootObject();
  if (root == nullptr) return static_cast<result_t>(kNotInitialized);
  try {
    DravelObject* server = nullptr;
    legacy_result_t r =
        SystemEntry<CreateObjectFn>(root, kSysCreateObject)(root, kServerObjectInterface, kLayerPluginId, &server);
    if (Failed(r)) return static_cast<result_t>(r);
    std::u16string path;
    if (const result_t p = DravelModuleFileName(ThisDravelModule(), &path); ZYN_FAILED(p)) return p;
    r = SystemEntry<SetStringPropertyFn>(server, kSysSetStringProperty)(server, kPropServerModulePath, path.c_str(),
                                                                        static_cast<uint32_t>(path.size()), 1200);
    // Each step from here on runs only while r holds no failure, so the code returned at the end
    // is that of the first step that failed.
    if (!Failed(r))
      r = SystemEntry<SetNumberPropertyFn>(server, kSysSetNumberProperty)(server, kPropServerPluginId, kLayerPluginId);
    if (!Failed(r))
      r = SystemEntry<SetPointerPropertyFn>(server, kSysSetPointerProperty)(server, kPropServerModuleHandle,
                                                                            ThisDravelModule());
    if (!Failed(r)) r = SystemEntry<SetValuePropertyFn>(server, kSysSetValueProperty)(server, kPropServerReserved, 0);
    if (!Failed(r)) r = SystemEntry<CompleteObjectFn>(server, kSysCompleteObject)(server);
    if (!Failed(r)) {
      auto start = MethodEntry<ServerStartFn>(server, kServerMethodStart);
      // A server object without a start method counts as a failure and is destroyed below like the
      // others.
      r = start != nullptr ? start(server) : kInvalidArgument;
    }
    if (Failed(r)) {
      (void)SystemEntry<DestroyObjectFn>(server, kSysDestroyObject)(server);
      return static_cast<result_t>(r);
    }
    m_server = server;
    // Stored only after the object has been completed and started, so a peer's message cannot
    // reach a half-built server through ServerObjectMessage.
    g_serverObject.store(server, std::memory_order_release);
    ZYN_TRACE(m_tracer.get(), kAlw) << "rmt\tRegister server";
    Notify(callback, root, argument, 1);
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

void DravelFrameworkHost::Unload() noexcept {
  DravelObject* root = LegacyRootObject();
  if (root != nullptr) {
    DravelRemoteApi api{};
    (void)GetDravelRemoteApi(&api, sizeof api);
    // The root's published name is withdrawn before the core is unloaded, while the root pointer
    // is still valid. The table starts zeroed, so if it was not filled the entry is null and the
    // call is skipped.
    if (auto withdraw = api.Get<UnregisterObjectEntryFn>(kUnregisterObjectEntry)) (void)withdraw(root);
    ZYN_TRACE(m_tracer.get(), kAlw) << "rmt\tDravel unloading...";
    if (m_module != nullptr) {
      if (auto unload = reinterpret_cast<DravelUnloadFn>(
              win::GetProcAddress(static_cast<win::HMODULE>(m_module), "DravelUnload"))) {
        (void)unload(root);
      }
    }
    m_server = nullptr;
    g_serverObject.store(nullptr, std::memory_order_release);
    // From here HookTable returns null, so a hooked entry that is still called uses the root's own
    // method instead of the manager.
    g_hookManager.store(nullptr);
    PublishLegacyRoot(nullptr);
  }
  // This stands outside the root check, so a module whose start never gave a root is freed too.
  // Without the flag the module stays mapped and m_module keeps its handle.
  if (m_module != nullptr && (m_manager.startFlagsWord() & kStartFreeCoreAtUnload) != 0) {
    (void)win::FreeLibrary(static_cast<win::HMODULE>(m_module));
    m_module = nullptr;
  }
}

result_t DravelFrameworkHost::SendServerMessage(uint32_t messageClass, const void* data, uint32_t parameter) noexcept {
  if (m_server == nullptr) return static_cast<result_t>(kNotInitialized);
  return static_cast<result_t>(
      SystemEntry<SendMessageFn>(m_server, kSysSendMessage)(m_server, messageClass, data, parameter));
}

result_t DravelFrameworkHost::RegisterServerInterface(uint32_t interfaceId, const void* methodTable,
                                                      uint32_t methodCount, uint32_t objectSize,
                                                      const void* extra) noexcept {
  DravelObject* root = LegacyRootObject();
  if (root == nullptr) return static_cast<result_t>(kNotInitialized);
  // Works only after the plug-in entry, which fills g_proxyInternal. A non-zero object size grows
  // by 44, so 100 registers as 144; 0 registers 56, the size the plug-in entry uses for the plain
  // proxy interface.
  return static_cast<result_t>(MethodEntry<RegisterServerInterfaceFn>(root, kMethodRegisterServerInterface)(
      root, 0, interfaceId, kLayerPluginId, 0, 1, 79, g_proxyInternal, static_cast<const Entry*>(methodTable),
      methodCount, kProxyProperties, 2, objectSize != 0 ? objectSize + 44 : 56, 0, extra, 0, 0));
}

result_t DravelFrameworkHost::CreateRootObject(void* parent, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  DravelObject* root = LegacyRootObject();
  if (root == nullptr) return static_cast<result_t>(kNotInitialized);
  // With no parent the new object is created under the root itself. The creation entry is taken
  // from the root's table in either case.
  auto* under = parent != nullptr ? static_cast<DravelObject*>(parent) : root;
  DravelObject* made = nullptr;
  const legacy_result_t r =
      SystemEntry<CreateObjectFn>(root, kSysCreateObjectEx)(under, kRootProxyInterface, kLayerPluginId, &made);
  if (Failed(r)) return static_cast<result_t>(r);
  *out = made;
  return sOk;
}

result_t DravelFrameworkHost::PublishRoot() noexcept {
  DravelRemoteApi api{};
  (void)GetDravelRemoteApi(&api, sizeof api);
  auto publish = api.Get<RegisterObjectEntryFn>(kRegisterObjectEntry);
  DravelObject* root = LegacyRootObject();
  // Reported as success, so a caller cannot tell from the result whether the name was published.
  if (publish == nullptr || root == nullptr) return sOk;  // nothing to publish through
  return static_cast<result_t>(publish(kPublishedRootName, root));
}

result_t DravelFrameworkHost::GetTracer(objptr_t<ITracer>* out) noexcept {
  if (out == nullptr) return static_cast<result_t>(kInvalidArgument);
  auto* adapter = new (std::nothrow) DravelTracerAdapter();
  if (adapter == nullptr) return static_cast<result_t>(MapZynResultToDravel(eOutOfMemory));
  out->attach(adapter);
  // The host keeps its own reference, since its later trace lines go through m_tracer. Call this
  // before LoadCoreModule if a failed load is to be traced with this adapter.
  m_tracer = *out;
  return sOk;
}

// --- DravelExternalHost ------------------------------------------------------

DravelExternalHost::DravelExternalHost(RemoteManager& manager, IServiceLocator* locator, uint32_t flags) noexcept
    : m_locator(locator) {
  // Replaces the whole word, whereas DravelFrameworkHost keeps the bits already stored.
  manager.SetStartFlagsWord(flags);
  // Balanced by the Release in the destructor; the locator is held as a raw pointer, so both calls
  // have to stay in step.
  if (m_locator != nullptr) m_locator->AddRef();
}

DravelExternalHost::~DravelExternalHost() {
  if (m_locator != nullptr) m_locator->Release();
}

result_t DravelExternalHost::GetTracer(objptr_t<ITracer>* out) noexcept {
  if (out == nullptr || m_locator == nullptr) return static_cast<result_t>(kInvalidArgument);
  // Whatever the caller's pointer held is released before the lookup, so it is gone even when the
  // lookup fails.
  out->reset();
  const result_t r = m_locator->GetInterface(ITracer::uuid, 0, out->VoidRef());
  return static_cast<result_t>(MapZynResultToDravel(r));
}

// --- the factory ---------------------------------------------------------------

std::unique_ptr<DravelHost> MakeDravelHost(const HostRequest& request) {
  // A null result can mean a missing manager or, from the nothrow allocations below, a lack of
  // memory.
  if (request.manager == nullptr) return nullptr;
  if (request.external) {
    return std::unique_ptr<DravelHost>(new (std::nothrow)
                                           DravelExternalHost(*request.manager, request.locator, request.flags));
  }
  return std::unique_ptr<DravelHost>(new (std::nothrow) DravelFrameworkHost(*request.manager, request.flags));
}

// --- the plug-in entry and the hooks -----------------------------------------

legacy_result_t DravelPluginEntry(DravelFrameworkHost* host, DravelObject* root, uint64_t callback,
                                  uint64_t argument) noexcept {
  if (host == nullptr || root == nullptr) return kInvalidArgument;
  PublishLegacyRoot(root);
  (void)SystemEntry<SetPointerPropertyFn>(root, kSysSetPointerProperty)(root, kPropTraceOutput,
                                                                        reinterpret_cast<void*>(&DebugTraceOutput));
  (void)SystemEntry<ConfigureFn>(root, kSysConfigure)(root, kCoreTraceBufferSize, kCoreTraceStartLevel, 0);
  // Set before the tables are hooked, so that a redirected property call finds its manager from
  // the first moment.
  g_hookManager.store(&host->manager());
  SetProxyHandlerLayer(&g_hookLayer);
  SetServedLayerHooks({&SavedRootEntry, &ServerObjectMessage});
  SetCreationTargetResolver(&LayerCreationTarget);
  // Must come before the root proxy interface is registered, because it fills the
  // g_rootProxyMethods table handed over there.
  HookRootInterfaceTable(root);
  HookRootSystemTable(root);
  (void)SetCustomPointer(root, kRemoteManagerProperty, &host->manager());
  (void)GetDravelRemoteApi(&g_publishedApi, sizeof g_publishedApi);
  (void)SetCustomPointer(root, kRemoteApiProperty, &g_publishedApi);

  // The event tables are copied into globals because the registrations below, and later
  // RegisterServerInterface, pass these arrays to the core.
  std::memcpy(g_proxyInternal, ProxyRecords::ProxyEvents(), sizeof g_proxyInternal);
  std::memcpy(g_stubInternal, ProxyRecords::StubEvents(), sizeof g_stubInternal);
  auto registerInterface = MethodEntry<RegisterInterfaceFn>(root, kMethodRegisterInterface);
  legacy_result_t r = registerInterface(root, kLayerPluginId, kRootProxyInterface, g_proxyInternal, g_rootProxyMethods,
                                        kRootMethodEntries, nullptr, 0, 104);
  // The root proxy and proxy interfaces are required, so a failure of either ends the entry. The
  // stub registration further down is not, and its result is ignored.
  if (Failed(r)) return r;
  Notify(callback, root, argument, 0);
  r = registerInterface(root, kLayerPluginId, kProxyInterface, g_proxyInternal, nullptr, 0, kProxyProperties, 2, 56);
  if (Failed(r)) return r;
  (void)registerInterface(root, kLayerPluginId, kStubInterface, g_stubInternal, nullptr, 0, nullptr, 0, 56);
  return kTrue;
}

void PublishLegacyRoot(DravelObject* root) noexcept {
  // The shared pointer changes first, then what depends on it: the cached trace function, the
  // system tables and the proxy core. A null root resets the last two to empty values.
  host::SetLegacyRoot(reinterpret_cast<host::LegacyRoot*>(root));
  ForgetTraceFunction();
  LayerPublicObjects().AcceptSystemTables(root != nullptr ? CoreSystemTables{root->system, g_proxySystem, g_proxySystem2}
                                                          : CoreSystemTables{});
  // The layer's proxy records work on this core: its own creation entry
  // (the saved one when the root's table holds the hook) and the proxies'
  // tables.
  ProxyCore core;
  if (root != nullptr) {
    Entry create = nullptr;
    {
      // g_hookLock is not recursive, so PublishLegacyRoot must not be called while it is held. The
      // block releases it before the layer is given the new core.
      std::lock_guard<std::mutex> lock(g_hookLock);
      create = root->system[kSysCreateObject];
      const Entry hook = g_handlers.system[kSysCreateObject];
      // If the hook itself were handed to the proxy records, their creations would run back
      // through the hook, so the saved entry takes its place.
      if (hook != nullptr && create == hook) create = g_savedRoot[kSysCreateObject];
    }
    core = {root, reinterpret_cast<CreateObjectFn>(create), g_proxySystem, g_proxySystem2,
            // A destroyed proxy that was a creation's parent gives its host use back.
            &ReleaseHostUse, &ServerObject};
  }
  SetLayerProxyCore(core);
}

void SetRootHookHandlers(const RootHookHandlers& handlers) noexcept {
  // Name the handlers before the root is hooked. Tables already hooked keep the old entries, and
  // PublishLegacyRoot, which compares against this set, would then take an old hook for the core's
  // own entry.
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_handlers = handlers;
}

void HookRootSystemTable(DravelObject* root) noexcept {
  if (root == nullptr) return;
  // The order is save, replace, copy, override. Hook a given table once only: a second pass would
  // save the hooks as if they were the core's own entries.
  std::lock_guard<std::mutex> lock(g_hookLock);
  Entry* table = root->system;
  std::memset(g_savedRoot, 0, sizeof g_savedRoot);
  // Only these five originals are kept. Entries 29 and 30 may be replaced below without being
  // saved, so their handlers get null from SavedRootEntry.
  for (size_t i : {19u, 45u, 70u, 72u, 76u}) g_savedRoot[i] = table[i];
  for (size_t i : {19u, 45u, 76u, 70u, 72u, 29u, 30u}) {
    // A null handler leaves the core's own entry in place.
    if (g_handlers.system[i] != nullptr) table[i] = g_handlers.system[i];
  }
  // Both proxy tables are copied after the replacement, so they carry the hooked entries as well.
  // Only g_proxySystem then receives the proxy handlers; g_proxySystem2 remains a plain copy of
  // the hooked root table.
  std::memcpy(g_proxySystem, table, sizeof g_proxySystem);
  std::memcpy(g_proxySystem2, table, sizeof g_proxySystem2);
  for (size_t i : {13u, 20u, 23u, 59u, 60u, 66u}) {
    if (g_handlers.proxy[i] != nullptr) g_proxySystem[i] = g_handlers.proxy[i];
  }
}

void HookRootInterfaceTable(DravelObject* root) noexcept {
  if (root == nullptr) return;
  std::lock_guard<std::mutex> lock(g_hookLock);
  Entry* methods = root->methods;
  // The root's own entries stay reachable through the copy while no table
  // is open (HookTable).
  std::memcpy(g_originalMethods, methods, sizeof g_originalMethods);
  methods[kMethodRegisterCustomProperty] = reinterpret_cast<Entry>(&HookedRegisterProperty);
  methods[4] = reinterpret_cast<Entry>(&ReturnZero);
  methods[kMethodFindCustomProperty] = reinterpret_cast<Entry>(&HookedFindProperty);
  methods[kMethodFindCustomPropertyById] = reinterpret_cast<Entry>(&HookedFindPropertyById);
  // Copied last, so that root proxies registered with this table use the redirected property
  // methods too.
  std::memcpy(g_rootProxyMethods, methods, sizeof g_rootProxyMethods);
}

const Entry* ProxySystemTable() noexcept { return g_proxySystem; }
const Entry* ProxySystemTable2() noexcept { return g_proxySystem2; }
const Entry* RootProxyMethodTable() noexcept { return g_rootProxyMethods; }
// An index in range can still give null: only the entries saved by HookRootSystemTable are filled,
// and none before it has run.
Entry SavedRootEntry(size_t index) noexcept { return index < kSystemTableEntries ? g_savedRoot[index] : nullptr; }

}  // namespace zyn::legacy
