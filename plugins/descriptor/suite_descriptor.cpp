// plugins/descriptor/suite_descriptor.cpp
#include "plugins/descriptor/suite_descriptor.h"

#include <new>
#include <typeinfo>

#include "platform/win/core/error.h"
#include "platform/win/sync/critical_section.h"
#include "plugins/descriptor/descriptor_locator.h"
#include "plugins/descriptor/product_registry.h"
#include "plugins/module_path/module_path.h"
#include "zyn/base/exception.h"
#include "zyn/host/paths/path_rules.h"

namespace plugins {
namespace {

// Guarded by ModuleFolderLock().
SuiteDescriptor* g_instance = nullptr;

// Frees the module unless the creation got through.
class ModuleHolder {
 public:
  // Takes over the handle; a null one is allowed and is simply not freed.
  explicit ModuleHolder(win::HMODULE module) noexcept : m_module(module) {}
  ~ModuleHolder() {
    if (m_module != nullptr) win::FreeLibrary(m_module);
  }
  ModuleHolder(const ModuleHolder&) = delete;
  ModuleHolder& operator=(const ModuleHolder&) = delete;
  win::HMODULE get() const noexcept { return m_module; }
  // Leaves null behind, so the destructor no longer frees the module and the caller must.
  win::HMODULE release() noexcept { return std::exchange(m_module, nullptr); }

 private:
  win::HMODULE m_module;
};

}  // namespace

std::unique_ptr<SuiteDescriptor> SuiteDescriptor::Create(std::u16string_view moduleFolder) {
  // Declared before the module holder, so on an exception it is destroyed after the module has
  // been freed. Anything stored in it that comes from the module must therefore be cleared by hand
  // before unwinding; see the catch block below.
  std::unique_ptr<SuiteDescriptor> d(new SuiteDescriptor());
  d->m_modulePath = zyn::wstring_t(moduleFolder.data(), moduleFolder.size());
  // Needed before the module is used, as the entry and the factory both receive this locator.
  DescriptorServiceLocator::Create(d->m_locator);

  zyn::wstring_t path = d->m_modulePath;
  // A folder of D:\Product becomes D:\Product\x64\suite_descriptor.dll.
  zyn::host::AppendPathPart(path, u"x64");
  zyn::host::AppendPathPart(path, u"suite_descriptor.dll");
  // With a full path, this flag makes Windows look for the module's own dependencies in the
  // module's folder rather than in the executable's.
  ModuleHolder module(win::LoadLibraryExW(path.c_str(), nullptr, win::LOAD_WITH_ALTERED_SEARCH_PATH));
  if (module.get() == nullptr) {
    throw zyn::CheckResultFailedException(kSuiteDescriptorSource, kDescriptorLoadLine,
                                          zyn::Win32Error{win::GetLastError()});
  }
  const auto entry = reinterpret_cast<zyn::GetObjectFactoryFn>(win::GetProcAddress(module.get(), kDescriptorEntryName));
  if (entry == nullptr) {
    throw zyn::CheckResultFailedException(kLoadModuleSource, kDescriptorEntryLine,
                                          zyn::Win32Error{win::GetLastError()});
  }

  // Declared after the module holder, so unwinding releases the object before the library is
  // freed; its release runs code inside that library.
  zyn::objptr_t<ISuiteDescriptor> descriptor;
  {
    // The inner scope releases the factory as soon as the descriptor exists, while the module is
    // still loaded.
    zyn::objptr_t<zyn::IObjectFactory> factory;
    zyn::result_t r = entry(d->m_locator.get(), kSuiteDescriptorClassId, factory.Ref());
    // A success code without an object becomes a failure, so the next step never calls through an
    // empty pointer. The same check after CreateInstance protects the later uses of `descriptor`.
    if (ZYN_SUCCEEDED(r) && !factory) r = zyn::eNoInterface;
    if (ZYN_SUCCEEDED(r)) r = factory->CreateInstance(d->m_locator.get(), ISuiteDescriptor::uuid, descriptor.VoidRef());
    if (ZYN_SUCCEEDED(r) && !descriptor) r = zyn::eNoInterface;
    if (ZYN_FAILED(r)) {
      descriptor.reset();
      factory.reset();  // the module's objects go before the module
      throw zyn::CheckResultFailedException(kSuiteDescriptorSource, kDescriptorCreateLine, r);
    }
  }

  zyn::objptr_t<ITraceSettingsSource> traceSource;
  // Missing settings do not fail the creation: the source is emptied and its adapter then answers
  // the defaults.
  if (ZYN_FAILED(descriptor->GetTraceSettings(traceSource.Ref()))) traceSource.reset();
  zyn::objptr_t<IDumpSettingsSource> dumpSource;
  if (ZYN_FAILED(descriptor->GetDumpSettings(dumpSource.Ref()))) dumpSource.reset();
  try {
    d->m_traceSettings = std::make_unique<TraceSettingsAdapter>(std::move(traceSource));
    d->m_dumpSettings = std::make_unique<DumpSettingsAdapter>(std::move(dumpSource));
  } catch (...) {
    // If the second adapter cannot be allocated, the first already sits in `d`, which outlives the
    // module holder. Without this reset its sources would be released after FreeLibrary, in
    // unloaded code.
    d->m_traceSettings.reset();
    traceSource.reset();
    dumpSource.reset();
    descriptor.reset();
    throw;
  }
  d->m_descriptor = std::move(descriptor);
  // The handle changes owner only after the last step that can throw, so until here the holder
  // frees it and from here the destructor of `d` does.
  d->m_module = module.release();
  return d;
}

const SuiteDescriptor& SuiteDescriptor::Instance() {
  // Held through the whole creation, so two threads making the first call cannot load the module
  // twice; the second waits and finds g_instance set.
  ModuleFolderLockGuard guard;
  if (g_instance == nullptr) {
    const zyn::wstring_t folder = GetStoredModuleFolder();
    // If Create throws, the assignment does not happen and g_instance stays null.
    g_instance = Create(folder.view()).release();
  }
  return *g_instance;
}

void SuiteDescriptor::ResetInstanceForTesting() {
  SuiteDescriptor* old = nullptr;
  {
    ModuleFolderLockGuard guard;
    // The pointer is taken under the lock but deleted after it is released, so the module is not
    // unloaded with the lock held. References obtained from Instance earlier are dangling
    // afterwards.
    old = std::exchange(g_instance, nullptr);
  }
  delete old;
}

SuiteDescriptor::~SuiteDescriptor() {
  // The order matters: the adapters and the descriptor hold objects whose code lives in the
  // module, so they go before FreeLibrary, and the locator that was handed to the module goes
  // last. m_module is null when Create failed before handing it over.
  m_dumpSettings.reset();
  m_traceSettings.reset();
  m_descriptor.reset();
  if (m_module != nullptr) win::FreeLibrary(m_module);
  m_locator.reset();
}

zyn::wstring_t SuiteDescriptor::GetModulePath() const { return m_modulePath; }

zyn::wstring_t SuiteDescriptor::GetRegistryRoot() const {
  zyn::wstring_t root;
  (void)m_descriptor->GetRegistryRoot(&root);  // the result is not examined: a failure leaves the text
  return root;
}

zyn::wstring_t SuiteDescriptor::GetRegistryRootText() const { return GetRegistryRoot(); }

zyn::wstring_t SuiteDescriptor::GetDataFolder() const {
  zyn::wstring_t root;
  // Unlike GetRegistryRoot, a failed call stops here, so text left by a failure is not used as a
  // key path.
  if (ZYN_FAILED(m_descriptor->GetRegistryRoot(&root))) return {};
  return ReadDataFolder(root.view());
}

zyn::wstring_t SuiteDescriptor::GetBaseFolder() const {
  zyn::wstring_t root;
  if (ZYN_FAILED(m_descriptor->GetRegistryRoot(&root))) return {};
  return ReadBaseFolder(root.view());
}

ProductAddress SuiteDescriptor::GetProductAddress() const {
  ProductAddress address;
  (void)m_descriptor->GetProductAddress(&address);
  return address;
}

// Create returns only after both adapters are set, so neither pointer is null in a descriptor it
// hands out.
const TraceSettingsAdapter& SuiteDescriptor::GetTraceSettings() const { return *m_traceSettings; }
const DumpSettingsAdapter& SuiteDescriptor::GetDumpSettings() const { return *m_dumpSettings; }

zyn::wstring_t GetProductRegistryRoot() {
  const zyn::wstring_t root = SuiteDescriptor::Instance().GetRegistryRoot();
  zyn::wstring_t copy;
  const zyn::result_t r = zyn::AssignNoThrow(zyn::make_range(root.data(), root.size()), copy);
  // Tested before the general failure check, which would otherwise turn an out-of-memory result
  // into std::bad_cast.
  if (r == zyn::eOutOfMemory) throw std::bad_alloc();
  if (ZYN_FAILED(r)) throw std::bad_cast();
  return copy;
}

}  // namespace plugins
