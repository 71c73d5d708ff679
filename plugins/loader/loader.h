// plugins/loader/loader.h
//
// `plugins::Loader`: the add-in's single, process-wide owner of the
// in-process framework. Its first use starts the framework (trace and dump
// configuration from the product descriptor, host bring-up through the
// framework loader); afterwards it hands out the tracer, the root locator
// and the crash dump service, registers the add-in's remoting modules with
// the framework's registries, follows the product's trace settings and, on
// demand, connects to the product's root object and returns the product's
// interfaces by id. Every caller reaches it through `plugins::Loader::Instance`,
// which hands out a shared reference, so a concurrent ReleaseLoader never
// destroys the loader under a running call.
//
//   std::shared_ptr<plugins::ILoader> loader = plugins::Loader::Instance();  // throws when the start fails
//   objptr_t<IMailScanner> scanner;
//   r = loader->GetProductInterface(IMailScanner::uuid, scanner.VoidRef());
//   plugins::helpers::ReleaseLoader();  // the add-in goes away: the framework is torn down
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "plugins/descriptor/suite_descriptor.h"
#include "plugins/loader/loader_config.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/host/crash_dump/interfaces.h"
#include "zyn/host/framework_loader/framework_loader.h"

namespace plugins {

// What GetProductInterface returns for every failure (the failure itself is
// traced).
inline constexpr zyn::result_t kProductInterfaceFailed = static_cast<zyn::result_t>(0x80020300u);
// The source that the loader's exceptions name.
inline constexpr char kLoaderFile[] = "loader_impl";

// The lines the loader's exceptions name with kLoaderFile, one per checked
// step; they travel in the traced failure texts.
namespace loader_lines {
inline constexpr uint32_t kCreateFramework = 147;
inline constexpr uint32_t kGetServiceLocator = 194;
inline constexpr uint32_t kGetTracer = 195;
inline constexpr uint32_t kSettingsNotifier = 202;  // asking for the notifier, making its sink
inline constexpr uint32_t kCreateLegacyRemoting = 271;
inline constexpr uint32_t kStartLegacyRemoting = 272;
inline constexpr uint32_t kGetProductObject = 276;
inline constexpr uint32_t kGetTraceSettings = 356;

// A module registration: the registry's provider interface, the module's
// provider object, the registration.
struct Registration {
  uint32_t registry, provider, registration;
};
inline constexpr Registration kPSFactoryModule{312, 315, 320};
inline constexpr Registration kMetaInfoModule{337, 340, 344};

// Applying the trace settings to one output: enabling it, disabling it,
// setting its level.
struct Output {
  uint32_t enable, disable, level;
};
inline constexpr Output kMappedFileOutput{360, 364, 367};
inline constexpr Output kMemoryOutput{371, 375, 378};
inline constexpr Output kFileOutput{382, 386, 389};
}  // namespace loader_lines

// plugins::ILoader, in slot order.
class ILoader {
 public:
  // Slot 0: the crash dump service (0x650503FA) of the host; a null `out`
  // gives eInvalidArgument.
  virtual zyn::result_t GetCrashDumpService(zyn::host::ICrashDumpService** out) noexcept = 0;
  // Slot 1: the product's interface `iid`; kProductInterfaceFailed on any
  // failure, traced.
  virtual zyn::result_t GetProductInterface(zyn::iid_t iid, void** out) noexcept = 0;
  // Slot 2: the tracer with a new reference; 0.
  virtual zyn::result_t GetTracer(zyn::ITracer** out) noexcept = 0;
  // Slot 3: the root locator with a new reference; 0.
  virtual zyn::result_t GetServiceLocator(zyn::IServiceLocator** out) noexcept = 0;
  // Slot 4: registers the proxy/stub factory set of class `clsid` of a
  // module; eFound when it is registered already.
  virtual zyn::result_t RegisterPSFactoryModule(zyn::GetObjectFactoryFn entry, zyn::clsid_t clsid) noexcept = 0;
  // Slot 5: the same for a module's meta-information provider.
  virtual zyn::result_t RegisterMetaInfoModule(zyn::GetObjectFactoryFn entry, zyn::clsid_t clsid) noexcept = 0;
  // Slot 6.
  virtual ~ILoader() = default;
};

// The trace-settings sink of the loader.
class ITraceSettingsSink {
 public:
  virtual zyn::result_t OnTraceSettingsChanged() noexcept = 0;

 protected:
  ~ITraceSettingsSink() = default;
};

// The optional settings-change notifier a host may offer (0xF48F22AE):
// slot 3 subscribes a sink, slot 4 unsubscribes it.
struct ISettingsChangeNotifier : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0xF48F22AEu;
  virtual zyn::result_t Subscribe(zyn::IObject* sink) noexcept = 0;
  virtual zyn::result_t Unsubscribe(zyn::IObject* sink) noexcept = 0;
};

// The sink handed to the notifier (0xCBCB23E7): slot 3 tells the loader.
struct ISettingsChangeSink : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0xCBCB23E7u;
  virtual zyn::result_t OnSettingsChanged() noexcept = 0;
};

// What the loader's host process is.
struct HostFlags {
  bool ieProtected = false;  // Internet Explorer in protected mode
  bool appContainer = false;
};

// plugins::IsIexploreImage()
//
// Whether the file-name part of `imagePath` (after a leading "\\.\" or
// "\\?\") is "iexplore.exe", compared without regard to case, "\" and "/"
// alike.
bool IsIexploreImage(std::u16string_view imagePath) noexcept;

// plugins::QueryIeProtectedMode()
//
// The answer of "ieframe.dll"'s "IEIsProtectedModeProcess": its answer when
// the call succeeds; false for 0x80004001; true when the library or export
// is missing or the call fails otherwise.
bool QueryIeProtectedMode() noexcept;

// plugins::IsAppContainerProcess()
//
// True only when this process's token answers TokenIsAppContainer with
// exactly 4 bytes holding 1.
bool IsAppContainerProcess() noexcept;

// Where the loader takes the world from; the defaults are the real ones,
// tests replace them.
struct LoaderDependencies {
  // The product descriptor (SuiteDescriptor::Instance). May throw.
  const IProductDescriptor& (*descriptor)() = nullptr;
  // The framework loader's creation (zyn::host::CreateFrameworkLoader).
  zyn::result_t (*createFramework)(const std::optional<zyn::host::TraceConfig>& trace,
                                   const std::optional<zyn::host::DumpConfig>& dump,
                                   zyn::objptr_t<zyn::host::IFrameworkLoader>& out) noexcept = nullptr;
  // What the host process is.
  HostFlags (*hostFlags)() noexcept = nullptr;

  static LoaderDependencies Default() noexcept;
};

// The loader's start-up record.
LoaderConfig MakeLoaderConfig();

// plugins::Loader
class Loader final : public ILoader, private ITraceSettingsSink {
 public:
  // plugins::Loader::Instance()
  //
  // The process's loader, created on first use under the loader lock (an
  // unrecoverable-error exception raised inside the creation is continued);
  // a failed creation raises its exception and leaves no loader, so the next
  // call tries again.
  static std::shared_ptr<ILoader> Instance();

  // plugins::Loader::ReleaseLoader()
  //
  // Takes the loader out of the singleton under the lock and destroys it
  // after leaving the lock (callers still holding it keep it alive until
  // their call ends). Nothing when there is none. Never throws.
  static void ReleaseLoader() noexcept;

  // Whether a loader exists now, and its crash dump service (the SEH
  // filter's question; never creates a loader).
  static bool ExistingDumpService(zyn::result_t* result, zyn::host::ICrashDumpService** service) noexcept;

  // Replaces where the loader takes the world from (null: the real world);
  // for tests and for the demo, whose product is its own. Only while no loader
  // exists.
  static void SetDependencies(const LoaderDependencies* deps) noexcept;

  // Constructs from the configuration (raises CheckResultFailedException).
  Loader(const LoaderConfig& config, const LoaderDependencies& deps);
  ~Loader() override;

  zyn::result_t GetCrashDumpService(zyn::host::ICrashDumpService** out) noexcept override;
  zyn::result_t GetProductInterface(zyn::iid_t iid, void** out) noexcept override;
  zyn::result_t GetTracer(zyn::ITracer** out) noexcept override;
  zyn::result_t GetServiceLocator(zyn::IServiceLocator** out) noexcept override;
  zyn::result_t RegisterPSFactoryModule(zyn::GetObjectFactoryFn entry, zyn::clsid_t clsid) noexcept override;
  zyn::result_t RegisterMetaInfoModule(zyn::GetObjectFactoryFn entry, zyn::clsid_t clsid) noexcept override;

  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

 private:
  zyn::result_t OnTraceSettingsChanged() noexcept override;
  void ApplyTraceSettings();
  static zyn::objptr_t<zyn::host::IFrameworkLoader> StartFramework(const LoaderConfig& config, bool tracingAllowed,
                                                                   const LoaderDependencies& deps);

  const LoaderDependencies m_deps;
  bool m_hostIsIeProtected = false;
  bool m_hostIsAppContainer = false;
  bool m_stopping = false;  // guarded by the loader lock
  zyn::objptr_t<zyn::host::IFrameworkLoader> m_frameworkLoader;
  zyn::objptr_t<zyn::IServiceLocator> m_root;
  zyn::objptr_t<zyn::ITracer> m_tracer;
  uint8_t m_traceSwitch = 0;  // guarded by the loader lock
  uint32_t m_traceLevel = 0;  // guarded by the loader lock
  zyn::objptr_t<ISettingsChangeNotifier> m_settingsNotifier;
  zyn::objptr_t<zyn::host::IRemoteRootAccess> m_productAccess;  // guarded by the loader lock
  zyn::objptr_t<zyn::IObject> m_settingsSink;
};

namespace helpers {
// plugins::helpers::ReleaseLoader(): Loader::ReleaseLoader.
void ReleaseLoader() noexcept;
}  // namespace helpers

}  // namespace plugins
