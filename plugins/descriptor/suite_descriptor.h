// plugins/descriptor/suite_descriptor.h
//
// The product descriptor: `plugins::SuiteDescriptor` loads the product's
// descriptor module "x64\suite_descriptor.dll" from the add-in's module
// folder once per process, creates its descriptor object through the
// module's "zynGetObjectFactory" entry and wraps it in fixed operations with
// defaults (`plugins::IProductDescriptor`): the product's registry root, data
// and base folders, the address of its root object, and its trace and dump
// settings. `plugins::GetProductRegistryRoot` gives the registry root of the
// singleton.
//
//   const plugins::IProductDescriptor& d = plugins::SuiteDescriptor::Instance();  // throws on failure
//   zyn::wstring_t data = d.GetDataFolder();
//
// Code that builds on the descriptor (configuration records, the loader)
// takes an IProductDescriptor&, so tests can hand it a fake.
#pragma once

#include <memory>
#include <string_view>

#include "platform/win/module/module.h"
#include "plugins/descriptor/descriptor_interfaces.h"
#include "plugins/descriptor/settings_adapters.h"
#include "zyn/base/object.h"
#include "zyn/base/string.h"

namespace plugins {

// The sources and lines the creation's exceptions carry.
inline constexpr char kSuiteDescriptorSource[] = "suite_descriptor_impl";
inline constexpr char kLoadModuleSource[] = "load_module_ex";
inline constexpr uint32_t kDescriptorLoadLine = 108;
inline constexpr uint32_t kDescriptorEntryLine = 29;
inline constexpr uint32_t kDescriptorCreateLine = 115;

// plugins::IProductDescriptor
//
// What the add-in knows of the installed product. The operations keep their
// slot order (slot 8 is the destructor). Texts are copies; every operation
// may throw std::bad_alloc and nothing else. They take no lock.
class IProductDescriptor {
 public:
  // Slot 0. The add-in's module folder.
  virtual zyn::wstring_t GetModulePath() const = 0;
  // Slot 1. The product's registry key path below HKEY_LOCAL_MACHINE.
  virtual zyn::wstring_t GetRegistryRoot() const = 0;
  // Slot 2. The data folder (plugins::ReadDataFolder); empty when nothing is found.
  virtual zyn::wstring_t GetDataFolder() const = 0;
  // Slot 3. The base folder (plugins::ReadBaseFolder); empty when absent.
  virtual zyn::wstring_t GetBaseFolder() const = 0;
  // Slot 4. The address record of the product's root object.
  virtual ProductAddress GetProductAddress() const = 0;
  // Slot 5. The trace settings (borrowed; lives as long as the descriptor).
  virtual const TraceSettingsAdapter& GetTraceSettings() const = 0;
  // Slot 6. The dump settings (borrowed; lives as long as the descriptor).
  virtual const DumpSettingsAdapter& GetDumpSettings() const = 0;
  // Slot 7. The same as slot 1 (nothing in this system calls it).
  virtual zyn::wstring_t GetRegistryRootText() const = 0;
  // Slot 8.
  virtual ~IProductDescriptor() = default;
};

// plugins::SuiteDescriptor
//
// {module folder, descriptor locator, module handle, descriptor object,
// trace adapter, dump adapter}. The registry root is asked from the
// descriptor object on every use; when that call fails or gives an empty
// root, the data and base folders are empty and no key is opened.
class SuiteDescriptor final : public IProductDescriptor {
 public:
  // plugins::SuiteDescriptor::Instance()
  //
  // The process-wide descriptor, created on first use under the module
  // folder's lock (plugins::ModuleFolderLock) from the stored module folder.
  // A failed creation raises to the caller (see Create) and leaves the
  // singleton empty, so the next call tries again from the beginning. The
  // descriptor lives until the process ends.
  static const SuiteDescriptor& Instance();

  // plugins::SuiteDescriptor::Create()
  //
  // Loads `moduleFolder` "\x64\suite_descriptor.dll" (the "\" only when the
  // folder does not end in a separator) and creates the descriptor. Raises:
  //   zyn::CreateInstanceException   the locator's allocator (class 0x4757E09C);
  //   zyn::CheckResultFailedException from the Windows error, source
  //       "suite_descriptor_impl" line 108: the module does not load;
  //       "load_module_ex" line 29: it has no "zynGetObjectFactory";
  //   zyn::CheckResultFailedException with the result, "suite_descriptor_impl"
  //       line 115: the entry, the factory or its CreateInstance fails;
  //   std::bad_alloc.
  // Nothing of a failed attempt survives (the module is freed again).
  static std::unique_ptr<SuiteDescriptor> Create(std::u16string_view moduleFolder);

  // plugins::SuiteDescriptor::ResetInstanceForTesting()
  //
  // Destroys the singleton (tests only: the add-in never does, as the
  // module's objects may still be in use).
  static void ResetInstanceForTesting();

  zyn::wstring_t GetModulePath() const override;
  zyn::wstring_t GetRegistryRoot() const override;
  zyn::wstring_t GetDataFolder() const override;
  zyn::wstring_t GetBaseFolder() const override;
  ProductAddress GetProductAddress() const override;
  const TraceSettingsAdapter& GetTraceSettings() const override;
  const DumpSettingsAdapter& GetDumpSettings() const override;
  zyn::wstring_t GetRegistryRootText() const override;

  // Destroys the dump adapter, then the trace adapter, releases the
  // descriptor, frees the module and releases the locator.
  ~SuiteDescriptor() override;

  SuiteDescriptor(const SuiteDescriptor&) = delete;
  SuiteDescriptor& operator=(const SuiteDescriptor&) = delete;

 private:
  SuiteDescriptor() = default;

  // Constant after construction (members in the order they are destroyed
  // last-first).
  zyn::wstring_t m_modulePath;
  zyn::objptr_t<zyn::IServiceLocator> m_locator;
  win::HMODULE m_module = nullptr;
  zyn::objptr_t<ISuiteDescriptor> m_descriptor;
  std::unique_ptr<TraceSettingsAdapter> m_traceSettings;
  std::unique_ptr<DumpSettingsAdapter> m_dumpSettings;
};

// plugins::GetProductRegistryRoot()
//
// SuiteDescriptor::Instance().GetRegistryRoot(), copied with
// zyn::AssignNoThrow: a copy failing for lack of memory throws
// std::bad_alloc, any other failure std::bad_cast. Raises what Instance
// raises.
zyn::wstring_t GetProductRegistryRoot();

}  // namespace plugins
