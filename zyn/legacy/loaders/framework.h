// zyn/legacy/loaders/framework.h
//
// The start and stop of the older framework in-process, as the framework
// loader calls them (`zyn::legacy::StartDravelFramework`,
// `zyn::legacy::StopDravelFramework`): in core mode `DravelCoreLoader` loads
// "dvcore.dll" and starts its root, in remote-API mode `DravelRemoteLoader`
// loads "dvremote.dll" and starts it through its own table; then the host's
// service locator is registered in the root (`RegisterServiceLocatorInRoot`,
// which also connects the older framework's tracing).
//
//   zyn::legacy::DravelFrameworkState state;
//   r = zyn::legacy::StartDravelFramework(state, locator, config);
//   r = zyn::legacy::StopDravelFramework(state);
// A state belongs to one thread at a time (the framework loader's, under its
// lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/core_contract/core_contract.h"

namespace zyn::legacy {

// Results of the loaders.
inline constexpr result_t eDravelModuleNotLoaded = static_cast<result_t>(0x800001C1u);
inline constexpr result_t eDravelExportMissing = static_cast<result_t>(0x800001C4u);
inline constexpr result_t eDravelParamsModule =
    static_cast<result_t>(0xA6460101u);  // "Dravel 'params' module couldn't be loaded"
inline constexpr result_t eDravelProxyStubModule =
    static_cast<result_t>(0xA6460102u);  // "Dravel 'proxy-stub' module couldn't be loaded"

// The path buffers of the loaders hold this many characters with the NUL;
// a longer path fails with eInvalidArgument (never truncated).
inline constexpr size_t kDravelPathCapacity = 260;

// A module of the older framework: a path (empty: not configured) and the
// flags handed to the core's module load.
struct DravelModulePath {
  std::u16string path;
  uint32_t flags = 0;
  bool configured() const noexcept { return !path.empty(); }
};

// zyn::legacy::DravelFrameworkConfig: the legacy settings of the framework
// loader's configuration.
struct DravelFrameworkConfig {
  bool hasAnchor = false;
  std::u16string anchorModule;    // its folder holds "dvcore.dll" (none: the program's)
  DravelModulePath paramsModule;  // loaded after the start
  uint8_t flags = 0;              // bit 0: no 0x20 in the start flags
  bool hasRemoteModule = false;
  std::u16string remoteModule;             // "dvremote.dll" to load (none: beside the program)
  DravelModulePath proxyStubModule;        // loaded after a remote-API start
  const void* remoteParameters = nullptr;  // handed to DVInitialize
  uint8_t remoteSelector = 0;              // remote-API start flags 0x30010000 instead of 0x10010000
  uint8_t mode = 0;                        // non-zero: remote-API mode
};

// zyn::legacy::DravelLoaderBase: one loaded older framework; destroying it
// unloads.
class DravelLoaderBase {
 public:
  virtual ~DravelLoaderBase() = default;
  // Loads and starts the framework; eNotInitialized in the base.
  [[nodiscard]] virtual result_t Load(const DravelFrameworkConfig& config) noexcept;
  // The root it started (null before).
  dvcore::DravelObject* root() const noexcept { return m_root; }

 protected:
  dvcore::DravelObject* m_root = nullptr;
  dvcore::legacy_result_t m_lastResult = 0;
};

// zyn::legacy::DravelCoreLoader: core mode.
class DravelCoreLoader final : public DravelLoaderBase {
 public:
  ~DravelCoreLoader() override;
  // The anchor (configured path, else the program), then LoadCore with
  // 0x10000 (flag bit 0 set) or 0x10020; an anchor that cannot be loaded
  // gives the mapped Windows error. Legacy 1 and 2 -> 0, 3 -> 1.
  [[nodiscard]] result_t Load(const DravelFrameworkConfig& config) noexcept override;
  // "dvcore.dll" beside `anchor` (null: beside the program, then the bare
  // name), DravelLoad with `flags`; the root is published. A path that does
  // not fit kDravelPathCapacity: eInvalidArgument; no module:
  // eDravelModuleNotLoaded; no export: eDravelExportMissing; else the
  // legacy result.
  [[nodiscard]] dvcore::legacy_result_t LoadCore(void* anchor, uint32_t flags) noexcept;

 private:
  void* m_module = nullptr;
};

// zyn::legacy::DravelRemoteLoader: remote-API mode.
class DravelRemoteLoader final : public DravelLoaderBase {
 public:
  // Copies the table published on a running root ("cpnDRAVEL_REMOTE_API");
  // the last result starts as eNotInitialized, an empty property gives
  // eClassNotFound.
  DravelRemoteLoader() noexcept;
  ~DravelRemoteLoader() override;
  [[nodiscard]] result_t Load(const DravelFrameworkConfig& config) noexcept override;
  // DVGetAPI2 of the loaded module fills the table (without it the copied
  // table is kept and its DVDeinitialize cleared); then DVInitialize
  // (parameters, flags, 0) and DVGetRoot; the root is published.
  [[nodiscard]] dvcore::legacy_result_t LoadApi(const void* parameters, uint32_t flags) noexcept;
  const DravelRemoteApi& api() const noexcept { return m_api; }
  dvcore::legacy_result_t lastResult() const noexcept { return m_lastResult; }

 private:
  DravelRemoteApi m_api{};
  void* m_module = nullptr;
};

// zyn::legacy::LoadDravelModule(): system entry 39 of the root with the
// module's path (UTF-16, code page 1200) and flags; legacy 1 and 2 -> 0,
// 3 -> 1. No root: eNotInitialized.
[[nodiscard]] result_t LoadDravelModule(const DravelModulePath& module) noexcept;

// zyn::legacy::DravelFrameworkState: what the framework loader keeps.
struct DravelFrameworkState {
  bool noExtraFlag = false;                  // bit 0 of the settings' flag byte
  std::unique_ptr<DravelLoaderBase> loader;  // the current loader
  objptr_t<IObject> tracing;                 // the tracing connection (0x9CE3B565)
};

// zyn::legacy::RegisterServiceLocatorInRoot()
//
// The 'params' module (failure: eDravelParamsModule), then the host's trace
// settings (0x450B5350) asked for their legacy trace connection
// (0x9CE3B565) into *out, whose ConnectLegacyTracing is called (a failure of
// the query or the call is returned), then the root's property 0x20C000E7
// set to `locator`. Every non-negative result gives 0.
[[nodiscard]] result_t RegisterServiceLocatorInRoot(objptr_t<IObject>* out, IServiceLocator* locator,
                                                    const DravelFrameworkConfig& config) noexcept;

// zyn::legacy::StartDravelFramework()
//
// A remote loader (config.mode != 0) or a core loader, Load, then
// RegisterServiceLocatorInRoot; on success the new loader replaces the
// state's. A failure is traced as "Can't initialize dravel: " and the code
// through the locator's tracer, the new loader is destroyed (the previous one
// stays) and the code returned. eInvalidArgument for a null locator.
[[nodiscard]] result_t StartDravelFramework(DravelFrameworkState& state, IServiceLocator* locator,
                                            const DravelFrameworkConfig& config) noexcept;

// zyn::legacy::StopDravelFramework()
//
// Clears the root's locator property first; when that fails nothing else is
// released and the result is eUnexpected. Otherwise the tracing connection
// is disconnected and released, the loader destroyed (the core unloaded)
// and the root cleared; 0 (also for a state that never started).
[[nodiscard]] result_t StopDravelFramework(DravelFrameworkState& state) noexcept;

}  // namespace zyn::legacy
