// zyn/legacy/loaders/hosts.h
//
// The two hosts through which the remote manager's InitDravel loads or
// adopts the older framework's core (`zyn::legacy::DravelFrameworkHost`,
// `zyn::legacy::DravelExternalHost`, made by `MakeDravelHost`), the plug-in
// entry the core calls while it loads (`DravelPluginEntry`), the hooks of
// the root's tables (`HookRootSystemTable`, `HookRootInterfaceTable`), the
// tracer the layer traces through (`DravelTracerAdapter`), and the host
// factory of the process's remote manager (`MakeDravelHost`).
//
//   zyn::legacy::SetLegacyHostFactory(&zyn::legacy::MakeDravelHost);
//   r = zyn::legacy::LayerManager().InitDravel(0, &parameters, identifier);   // DravelFrameworkHost
// Hosts are driven by their manager under its initialisation lock; the hooks
// are installed once, from the core's call of the plug-in entry; the tracer
// adapter may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/proxies/layer_objects.h"
#include "zyn/legacy/remote_manager/remote_manager.h"

namespace zyn::legacy {

// The layer's plug-in id and interfaces: zyn/legacy/proxies/layer_objects.h.
inline constexpr uint32_t kServerInterface = 5;
// Properties of the server object.
inline constexpr uint32_t kPropServerModulePath = 0x20901003u;
inline constexpr uint32_t kPropServerPluginId = 0x20401009u;
inline constexpr uint32_t kPropServerModuleHandle = 0x30C02000u;
inline constexpr uint32_t kPropServerReserved = 0x2060100Bu;
// The property a proxy keeps in its data.
inline constexpr uint32_t kPropProxyField = 0x215000C0u;
// The core's start: the trace configuration of system entry 32.
inline constexpr uint32_t kCoreTraceBufferSize = 16384;
inline constexpr uint32_t kCoreTraceStartLevel = 500;

// zyn::legacy::DravelFrameworkHost: the core loaded by this module
// ("dvcore.dll" in this module's folder). Its constructor stores the start
// flags in the manager's flag word (only bit 31 when the word is already set).
class DravelFrameworkHost final : public DravelHost {
 public:
  DravelFrameworkHost(RemoteManager& manager, uint32_t flags) noexcept;
  ~DravelFrameworkHost() override;
  bool LoadCoreModule() noexcept override;
  result_t LoadCore(uint32_t flags, uint64_t coreValue, uint64_t callback, uint64_t argument) noexcept override;
  result_t RegisterServer(uint64_t callback, uint64_t argument) noexcept override;
  void Unload() noexcept override;
  result_t SendServerMessage(uint32_t messageClass, const void* data, uint32_t parameter) noexcept override;
  void* GetServerObject() noexcept override { return m_server; }
  result_t RegisterServerInterface(uint32_t interfaceId, const void* methodTable, uint32_t methodCount,
                                   uint32_t objectSize, const void* extra) noexcept override;
  result_t CreateRootObject(void* parent, void** out) noexcept override;
  result_t PublishRoot() noexcept override;
  result_t GetTracer(objptr_t<ITracer>* out) noexcept override;

  RemoteManager& manager() const noexcept { return m_manager; }
  // The folder the core is loaded from (default: this module's).
  static void SetCoreFolderForTesting(const std::u16string& folder);

 private:
  RemoteManager& m_manager;
  objptr_t<ITracer> m_tracer;  // the one GetTracer made (the manager's lock is not ours to take)
  void* m_module = nullptr;
  dvcore::DravelObject* m_server = nullptr;
};

// zyn::legacy::DravelExternalHost: the core hosted by the caller; keeps a
// reference to the caller's locator, which also gives the tracer. Its
// constructor stores the start flags in the manager's flag word.
class DravelExternalHost final : public InertDravelHost {
 public:
  DravelExternalHost(RemoteManager& manager, IServiceLocator* locator, uint32_t flags) noexcept;
  ~DravelExternalHost() override;
  result_t GetTracer(objptr_t<ITracer>* out) noexcept override;

 private:
  IServiceLocator* m_locator;  // one reference
};

// zyn::legacy::MakeDravelHost(): the HostFactory of the process's manager.
std::unique_ptr<DravelHost> MakeDravelHost(const HostRequest& request);

// zyn::legacy::DravelPluginEntry()
//
// What the core calls while it loads for the framework host: publishes the
// root, sets its trace output (property 0x21F01000) to a routine that writes
// each line to the debugger output, configures its trace (system entry 32
// with 16384, 500), hooks its tables, sets "DV_REMOTE_MANAGER_PROP" to the
// host's manager and "cpnDRAVEL_REMOTE_API" to this module's remote API
// table, and registers the layer's three interfaces (root proxies, proxies,
// stubs); `callback` (when given) is told (root, argument, 0) between the
// first two. The first or second registration's failure is returned.
[[nodiscard]] dvcore::legacy_result_t DravelPluginEntry(DravelFrameworkHost* host, dvcore::DravelObject* root,
                                                        uint64_t callback, uint64_t argument) noexcept;

// zyn::legacy::RootHookHandlers: the layer's handlers that the hooks install
// (null: the root's own entry stays): object creation (system entries 19,
// 45, 76), entries 70, 72, 29 and 30 of the root, and the proxy overrides of
// entries 13, 20, 23, 59, 60 and 66 of the proxies' table. The proxies and the
// creation target set them before the core is loaded.
struct RootHookHandlers {
  dvcore::Entry system[dvcore::kSystemTableEntries] = {};
  dvcore::Entry proxy[dvcore::kSystemTableEntries] = {};
};
void SetRootHookHandlers(const RootHookHandlers& handlers) noexcept;

// zyn::legacy::PublishLegacyRoot()
//
// Publishes (or, with null, clears) the process's legacy root; the trace
// relay's cached function belonged to the previous one. The objects of that
// core (its root's system table, the proxies' two tables) become the only
// ones that can be public (DVRegisterObject, the proxy records).
void PublishLegacyRoot(dvcore::DravelObject* root) noexcept;

// zyn::legacy::HookRootSystemTable()
//
// Saves the root's system entries 19, 45, 70, 72 and 76, installs the
// layer's handlers (RootHookHandlers) in 19, 45, 76, 70, 72, 29 and 30,
// copies the hooked table to ProxySystemTable and ProxySystemTable2, and
// overrides entries 13, 20, 23, 59, 60 and 66 of ProxySystemTable.
void HookRootSystemTable(dvcore::DravelObject* root) noexcept;
// zyn::legacy::HookRootInterfaceTable()
//
// Replaces the root's method entries 3, 5 and 40 with the legacy name
// service's custom properties (so that ids agree across processes), entry 4
// with one that returns 0, and copies the first 52 entries to the method
// table of remote root proxies.
void HookRootInterfaceTable(dvcore::DravelObject* root) noexcept;

// The tables the hooks filled (valid while the core that was hooked runs).
const dvcore::Entry* ProxySystemTable() noexcept;
const dvcore::Entry* ProxySystemTable2() noexcept;
const dvcore::Entry* RootProxyMethodTable() noexcept;
// The root's own system entry `index` as it was before the hook (19, 45,
// 70, 72 and 76; null otherwise).
dvcore::Entry SavedRootEntry(size_t index) noexcept;

// zyn::legacy::DravelTracerAdapter
//
// The layer's tracer over the legacy core: ReserveRecord refuses a new record
// above the legacy trace level (root property 0x20E000E3 mapped with
// DravelToZynTraceLevel; 700 when no root) with eNotMatched; records carry
// {u32 size, u32 level} in front of the text. SubmitRecord terminates the
// text, replaces every '%' by '&' and writes it through the core's trace
// function at ZynToDravelTraceLevel(level). QueryInterface answers 0 and
// ITracer. Any thread.
class DravelTracerAdapter final : public ObjectImpl<ITracer> {
 public:
  DravelTracerAdapter() noexcept : ObjectImpl(1) {}
  result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept override;
  result_t SubmitRecord(char* text, size_t length) noexcept override;

 protected:
  ~DravelTracerAdapter() override = default;
};

}  // namespace zyn::legacy
