// plugins/loader/loader.cpp
#include "plugins/loader/loader.h"

#include <atomic>
#include <utility>

#include "platform/win/broker/broker.h"
#include "platform/win/module/module.h"
#include "platform/win/seh/seh.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/token.h"
#include "platform/win/system/process.h"
#include "plugins/helpers/seh_filter.h"
#include "plugins/module_path/module_path.h"
#include "zyn/base/exception.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/registries/registry_interfaces.h"

namespace plugins {
namespace {

using zyn::objptr_t;
using zyn::result_t;

[[noreturn]] void Raise(uint32_t line, result_t code) {
  throw zyn::CheckResultFailedException(kLoaderFile, line, code);
}

void Check(result_t r, uint32_t line) {
  if (ZYN_FAILED(r)) Raise(line, r);
}

// The loader lock and the singleton.
std::recursive_mutex& LoaderLock() {
  static std::recursive_mutex lock;
  return lock;
}
std::shared_ptr<Loader> g_loader;            // guarded by LoaderLock()
const LoaderDependencies* g_deps = nullptr;  // null: the defaults

// SettingsChangeSink: handed to the host's settings-change notifier.
class SettingsChangeSink : public zyn::ObjectImpl<ISettingsChangeSink> {
 public:
  explicit SettingsChangeSink(ITraceSettingsSink* sink) noexcept
      : zyn::ObjectImpl<ISettingsChangeSink>(1), m_sink(sink) {}
  result_t OnSettingsChanged() noexcept override { return m_sink->OnTraceSettingsChanged(); }

 protected:
  ~SettingsChangeSink() override = default;

 private:
  ITraceSettingsSink* const m_sink;
};

const IProductDescriptor& DefaultDescriptor() { return SuiteDescriptor::Instance(); }

result_t DefaultCreateFramework(const std::optional<zyn::host::TraceConfig>& trace,
                                const std::optional<zyn::host::DumpConfig>& dump,
                                objptr_t<zyn::host::IFrameworkLoader>& out) noexcept {
  return zyn::host::CreateFrameworkLoader(trace, std::nullopt, dump, std::nullopt, out);
}

HostFlags DefaultHostFlags() noexcept {
  HostFlags flags;
  try {
    const zyn::wstring_t image = GetModuleFileNameString(nullptr);
    flags.ieProtected = IsIexploreImage(image.view()) && QueryIeProtectedMode();
  } catch (...) {
    flags.ieProtected = false;
  }
  flags.appContainer = IsAppContainerProcess();
  return flags;
}

char16_t Fold(char16_t c) noexcept {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
  if (c == u'/') return u'\\';
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host detection

bool IsIexploreImage(std::u16string_view path) noexcept {
  if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'.' || path[2] == u'?') &&
      path[3] == u'\\') {
    path.remove_prefix(4);
  }
  const char16_t* name = zyn::host::FindFileNamePosition(path.data(), path.data() + path.size());
  const std::u16string_view file(name, static_cast<size_t>(path.data() + path.size() - name));
  constexpr std::u16string_view kIexplore = u"iexplore.exe";
  if (file.size() != kIexplore.size()) return false;
  for (size_t i = 0; i < file.size(); ++i) {
    if (Fold(file[i]) != Fold(kIexplore[i])) return false;
  }
  return true;
}

bool QueryIeProtectedMode() noexcept {
  win::HMODULE module = win::LoadLibraryW(u"ieframe.dll");
  if (module == nullptr) return true;
  using Query = int32_t (*)(int32_t * protectedMode);
  auto query = reinterpret_cast<Query>(win::GetProcAddress(module, "IEIsProtectedModeProcess"));
  bool answer = true;
  if (query != nullptr) {
    int32_t protectedMode = 0;
    const int32_t r = query(&protectedMode);
    if (r >= 0) {
      answer = protectedMode != 0;
    } else if (static_cast<uint32_t>(r) == 0x80004001u) {
      answer = false;
    }
  }
  win::FreeLibrary(module);
  return answer;
}

bool IsAppContainerProcess() noexcept {
  win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, false, win::GetCurrentProcessId());
  if (process == nullptr) return false;
  bool inside = false;
  win::HANDLE token = nullptr;
  if (win::OpenProcessToken(process, win::TOKEN_QUERY, &token)) {
    uint32_t value = 0;
    uint32_t length = 0;
    inside = win::GetTokenInformation(token, win::TokenIsAppContainer, &value, sizeof value, &length) &&
             length == sizeof value && value == 1;
    win::CloseHandle(token);
  }
  win::CloseHandle(process);
  return inside;
}

LoaderDependencies LoaderDependencies::Default() noexcept {
  LoaderDependencies deps;
  deps.descriptor = &DefaultDescriptor;
  deps.createFramework = &DefaultCreateFramework;
  deps.hostFlags = &DefaultHostFlags;
  return deps;
}

LoaderConfig MakeLoaderConfig() {
  LoaderConfig config;
  config.moduleName = zyn::wstring_t(u"OMPL");
  config.traceName = zyn::wstring_t(u"OMPL");
  config.followTraceSettings = 1;
  config.traceEnabled = 1;
  return config;
}

// ---------------------------------------------------------------------------
// The singleton

namespace {
bool ExistingDumpServiceHook(result_t* result, zyn::host::ICrashDumpService** service) noexcept {
  return Loader::ExistingDumpService(result, service);
}
}  // namespace

std::shared_ptr<ILoader> Loader::Instance() {
  std::lock_guard lock(LoaderLock());
  if (!g_loader) {
    const LoaderDependencies deps = g_deps != nullptr ? *g_deps : LoaderDependencies::Default();
    // An unrecoverable-error exception raised during the start is continued;
    // every other exception goes on to the caller.
    win::TryExcept(
        [&deps]() {
          auto created = std::make_shared<Loader>(MakeLoaderConfig(), deps);
          std::shared_ptr<Loader> previous = std::exchange(g_loader, std::move(created));
          (void)previous;
        },
        [](uint32_t code, win::EXCEPTION_POINTERS*) {
          return code == helpers::kUnrecoverableErrorCode ? win::EXCEPTION_CONTINUE_EXECUTION
                                                          : win::EXCEPTION_CONTINUE_SEARCH;
        },
        [](uint32_t) {});
    (void)helpers::SetExistingLoaderDumpServiceHook(&ExistingDumpServiceHook);
  }
  return g_loader;
}

void Loader::ReleaseLoader() noexcept {
  std::shared_ptr<Loader> taken;
  {
    std::lock_guard lock(LoaderLock());
    taken = std::move(g_loader);
    g_loader.reset();
  }
  try {
    taken.reset();  // destroyed outside the lock (unless a caller still holds it)
  } catch (...) {
  }
}

bool Loader::ExistingDumpService(result_t* result, zyn::host::ICrashDumpService** service) noexcept {
  std::shared_ptr<Loader> loader;
  {
    std::lock_guard lock(LoaderLock());
    loader = g_loader;
  }
  if (!loader) return false;
  const result_t r = loader->GetCrashDumpService(service);
  if (result != nullptr) *result = r;
  return true;
}

void Loader::SetDependencies(const LoaderDependencies* deps) noexcept { g_deps = deps; }

void helpers::ReleaseLoader() noexcept { Loader::ReleaseLoader(); }

// ---------------------------------------------------------------------------
// Construction and destruction

objptr_t<zyn::host::IFrameworkLoader> Loader::StartFramework(const LoaderConfig& config, bool tracingAllowed,
                                                             const LoaderDependencies& deps) {
  const IProductDescriptor& descriptor = deps.descriptor();
  std::optional<zyn::host::TraceConfig> trace = MakeTraceConfig(config, tracingAllowed, descriptor);
  std::optional<zyn::host::DumpConfig> dump = MakeDumpConfig(config, descriptor);
  objptr_t<zyn::host::IFrameworkLoader> framework;
  Check(deps.createFramework(trace, dump, framework), loader_lines::kCreateFramework);
  return framework;
}

Loader::Loader(const LoaderConfig& config, const LoaderDependencies& deps) : m_deps(deps) {
  const HostFlags flags = deps.hostFlags();
  m_hostIsIeProtected = flags.ieProtected;
  m_hostIsAppContainer = flags.appContainer;
  const bool allowed = !m_hostIsIeProtected && !m_hostIsAppContainer;
  m_frameworkLoader = StartFramework(config, allowed, deps);

  const TraceSettingsAdapter& trace = deps.descriptor().GetTraceSettings();
  m_traceLevel = trace.GetTraceLevel();
  m_traceSwitch = trace.IsTraceEnabled() ? 1 : 0;

  Check(m_frameworkLoader->GetServiceLocator(m_root.Ref()), loader_lines::kGetServiceLocator);
  Check(m_root->GetInterface(zyn::ITracer::uuid, 0, m_tracer.VoidRef()), loader_lines::kGetTracer);

  if (config.followTraceSettings != 0 && config.traceEnabled != 0 && allowed) {
    const result_t r = m_root->GetInterface(ISettingsChangeNotifier::uuid, 0, m_settingsNotifier.VoidRef());
    if (r == zyn::eNoInterface) return;
    Check(r, loader_lines::kSettingsNotifier);
    Check(zyn::CreateInstanceWithAllocator<SettingsChangeSink>(nullptr, nullptr, ISettingsChangeSink::uuid,
                                                               m_settingsSink.VoidRef(),
                                                               static_cast<ITraceSettingsSink*>(this)),
          loader_lines::kSettingsNotifier);
    (void)m_settingsNotifier->Subscribe(m_settingsSink.get());
  }
}

Loader::~Loader() {
  objptr_t<zyn::IObject> sink;
  objptr_t<zyn::host::IRemoteRootAccess> access;
  {
    std::lock_guard lock(LoaderLock());
    m_stopping = true;
    sink = m_settingsSink;
    access = m_productAccess;
  }
  // The outward calls run after the lock is left.
  if (sink && m_settingsNotifier) (void)m_settingsNotifier->Unsubscribe(sink.get());
  if (access) (void)access->Stop();
  sink.reset();
  access.reset();
  m_settingsSink.reset();
  m_productAccess.reset();
  m_settingsNotifier.reset();
  m_tracer.reset();
  m_root.reset();
  m_frameworkLoader.reset();
}

// ---------------------------------------------------------------------------
// ILoader

result_t Loader::GetCrashDumpService(zyn::host::ICrashDumpService** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_root->GetInterface(zyn::host::ICrashDumpService::uuid, 0, reinterpret_cast<void**>(out));
}

result_t Loader::GetTracer(zyn::ITracer** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  zyn::AddRefObject(m_tracer.get());
  *out = m_tracer.get();
  return zyn::sOk;
}

result_t Loader::GetServiceLocator(zyn::IServiceLocator** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  zyn::AddRefObject(m_root.get());
  *out = m_root.get();
  return zyn::sOk;
}

result_t Loader::GetProductInterface(zyn::iid_t iid, void** out) noexcept {
  try {
    objptr_t<zyn::host::IRemoteRootAccess> access;
    {
      std::lock_guard lock(LoaderLock());
      if (!m_productAccess) {
        zyn::host::RemotingSettings settings;
        const ProductAddress address = m_deps.descriptor().GetProductAddress();
        static_assert(sizeof address.bytes == sizeof settings.address);
        for (size_t i = 0; i < sizeof address.bytes; ++i) settings.address[i] = address.bytes[i];
        settings.flag = 0;
        objptr_t<zyn::host::IRemoteRootAccess> started;
        Check(m_frameworkLoader->CreateLegacyRemoting(&settings, started.Ref()), loader_lines::kCreateLegacyRemoting);
        Check(started->Start(), loader_lines::kStartLegacyRemoting);
        m_productAccess = std::move(started);  // kept only once started: a failure is retried
      }
      access = m_productAccess;
    }
    Check(access->GetRemoteObjectByName(2, iid, out), loader_lines::kGetProductObject);
    return zyn::sOk;
  } catch (...) {
    (void)zyn::ManageException(m_tracer.get());
    return kProductInterfaceFailed;
  }
}

namespace {

// The registration steps both module kinds share: the registry's provider
// interface from `root`, the module's object of class `clsid` as
// `Provider`, its registration, each failure naming its line of `lines`;
// eFound is returned as it is. Raises CheckResultFailedException.
template <typename Registry, typename Provider>
result_t RegisterModule(zyn::IServiceLocator* root, zyn::GetObjectFactoryFn entry, zyn::clsid_t clsid,
                        const loader_lines::Registration& lines) {
  objptr_t<Registry> registry;
  Check(root->GetInterface(Registry::uuid, 0, registry.VoidRef()), lines.registry);
  objptr_t<Provider> provider;
  Check(zyn::CreateObject(entry, root, Provider::uuid, clsid, provider.VoidRef()), lines.provider);
  const result_t r = registry->Register(provider.get());
  if (r == zyn::eFound) return r;
  Check(r, lines.registration);
  return zyn::sOk;
}

}  // namespace

result_t Loader::RegisterPSFactoryModule(zyn::GetObjectFactoryFn entry, zyn::clsid_t clsid) noexcept {
  try {
    return RegisterModule<zyn::IPSFactoryProviderRegistry, zyn::IPSFactoryRegistry>(m_root.get(), entry, clsid,
                                                                                    loader_lines::kPSFactoryModule);
  } catch (...) {
    return zyn::ManageException(m_tracer.get());
  }
}

result_t Loader::RegisterMetaInfoModule(zyn::GetObjectFactoryFn entry, zyn::clsid_t clsid) noexcept {
  try {
    return RegisterModule<zyn::IMetaInfoProviderRegistry, zyn::IMetaInfoRegistry>(m_root.get(), entry, clsid,
                                                                                  loader_lines::kMetaInfoModule);
  } catch (...) {
    return zyn::ManageException(m_tracer.get());
  }
}

// ---------------------------------------------------------------------------
// Following the trace settings

result_t Loader::OnTraceSettingsChanged() noexcept {
  try {
    std::lock_guard lock(LoaderLock());
    if (m_stopping) return zyn::sOk;
    const TraceSettingsAdapter& trace = m_deps.descriptor().GetTraceSettings();
    const uint32_t level = trace.GetTraceLevel();
    const uint8_t traceSwitch = trace.IsTraceEnabled() ? 1 : 0;
    if (level == m_traceLevel && traceSwitch == m_traceSwitch) return zyn::sOk;
    m_traceLevel = level;
    m_traceSwitch = traceSwitch;
    ApplyTraceSettings();
    return zyn::sOk;
  } catch (...) {
    return zyn::ManageException(m_tracer.get());
  }
}

void Loader::ApplyTraceSettings() {
  objptr_t<zyn::host::ITraceSettings> settings;
  Check(m_root->GetInterface(zyn::host::ITraceSettings::uuid, 0, settings.VoidRef()), loader_lines::kGetTraceSettings);
  // Outputs 0 and 1 follow the product's trace switch, output 2 (the trace
  // files) its file-trace switch; all three its level.
  struct Output {
    uint8_t kind;
    bool enabled;
    loader_lines::Output lines;
  };
  const Output outputs[] = {
      {0, m_traceSwitch != 0, loader_lines::kMappedFileOutput},
      {1, m_traceSwitch != 0, loader_lines::kMemoryOutput},
      {2, m_deps.descriptor().GetTraceSettings().IsFileTraceEnabled(), loader_lines::kFileOutput},
  };
  for (const Output& o : outputs) {
    if (o.enabled) {
      Check(settings->EnableChannel(o.kind), o.lines.enable);
    } else {
      Check(settings->DisableChannel(o.kind), o.lines.disable);
    }
    Check(settings->SetChannelLevel(o.kind, m_traceLevel), o.lines.level);
  }
}

}  // namespace plugins
