// plugins/mail_processing/com_module/addin_module_test.cpp
//
// The add-in as the mail client meets it: the shared object loaded through
// the module stand-in.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/com/interfaces.h"
#include "platform/win/core/utf8.h"
#include "platform/win/module/module.h"
#include "platform/win/registry/registry.h"
#include "plugins/mail_processing/com_module/com_module.h"
#include "plugins/mail_processing/options_pages/property_page.h"
#include "testing/runtime_root_fixture.h"

namespace plugins::mail_processing {
namespace {

using GetClassObjectFn = com::HRESULT (*)(const com::CLSID&, const com::IID&, void**);
using NoArgumentFn = com::HRESULT (*)();
using ExchEntryPointFn = com::IUnknown* (*)();

class AddinSharedObject : public zyn::testing::RuntimeRootTest {};

// Any failure to open counts as missing, so a key that exists but can't be read gives false too.
bool KeyExists(win::HKEY root, const std::u16string& path) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(root, path.c_str(), 0, win::KEY_READ, &key) != 0) return false;
  win::RegCloseKey(key);
  return true;
}

TEST_F(AddinSharedObject, ExportsRegistersAndUnloads) {
  // The canonical path is absolute and free of symbolic links, so it can be compared below with
  // the path the module finds for itself.
  const std::u16string path = win::Utf8ToUtf16Lossy(std::filesystem::canonical(ZYN_MAIL_ADDIN).string());
  win::HMODULE module = win::LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr) << win::GetLastError();
  for (const char* name :
       {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer", "ExchEntryPoint",
        "OutOfProcessExceptionEventCallback", "OutOfProcessExceptionEventSignatureCallback",
        "OutOfProcessExceptionEventDebuggerLaunchCallback", "zynModuleEntry"}) {
    // EXPECT rather than ASSERT, so one run names every missing export.
    EXPECT_NE(win::GetProcAddress(module, name), nullptr) << name;
  }
  // Nothing else of the framework inside is visible.
  EXPECT_EQ(win::GetProcAddress(module, "_ZN3com15ModuleLockCountEv"), nullptr);

  auto getClassObject = reinterpret_cast<GetClassObjectFn>(win::GetProcAddress(module, "DllGetClassObject"));
  auto canUnload = reinterpret_cast<NoArgumentFn>(win::GetProcAddress(module, "DllCanUnloadNow"));
  auto registerServer = reinterpret_cast<NoArgumentFn>(win::GetProcAddress(module, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<NoArgumentFn>(win::GetProcAddress(module, "DllUnregisterServer"));

  ASSERT_EQ(registerServer(), com::S_OK);
  const std::u16string addinKey = std::u16string(kMailClientAddinsKey) + u"\\" + kAddinProgId;
  EXPECT_TRUE(KeyExists(win::HKEY_LOCAL_MACHINE, addinKey));
  char16_t inproc[1024] = {};
  // Holds back one zeroed char16_t (2048 - 2 = 2046 bytes), so the text read is terminated even if
  // the stored value isn't.
  uint32_t bytes = sizeof inproc - 2;
  win::HKEY key = nullptr;
  // The text form of the add-in's CLSID, as its registration script writes it; the two must stay
  // equal.
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT, u"CLSID\\{8A2F4C61-1D7B-4E93-B5A0-C6E8123F0D47}\\InprocServer32",
                               0, win::KEY_READ, &key),
            0u);
  ASSERT_EQ(win::RegQueryValueExW(key, u"", nullptr, nullptr, reinterpret_cast<uint8_t*>(inproc), &bytes), 0u);
  win::RegCloseKey(key);
  // Shows that %MODULE% in the script was replaced by the path of the loaded module.
  EXPECT_EQ(std::u16string(inproc), path);

  EXPECT_EQ(canUnload(), com::S_OK);
  com::ComPtr<com::IClassFactory> factory;
  // A page class comes from a plain class factory, so this needs neither the add-in's services nor
  // a mail client.
  ASSERT_EQ(getClassObject(CLSID_PageUnableToConnect, com::IID_IClassFactory, factory.VoidRef()), com::S_OK);
  com::ComPtr<com::IUnknown> page;
  ASSERT_EQ(factory->CreateInstance(nullptr, com::IID_IUnknown, page.VoidRef()), com::S_OK);
  // The factory goes first: a class object held outside also makes DllCanUnloadNow answer S_FALSE,
  // and the next check is meant to see the page alone.
  factory.Reset();
  EXPECT_EQ(canUnload(), com::S_FALSE);  // a page is alive
  page.Reset();
  EXPECT_EQ(canUnload(), com::S_OK);

  ASSERT_EQ(unregisterServer(), com::S_OK);
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, addinKey));
  // The parent key is shared with other add-ins, so unregistering must leave it; the script marks
  // it NoRemove.
  EXPECT_TRUE(KeyExists(win::HKEY_LOCAL_MACHINE, kMailClientAddinsKey));
  // The module stays loaded, as COM keeps an in-process server until the
  // process frees unused libraries: the process-wide singletons of its own
  // copy of the framework live in it (freeing it would leave them behind).
}

}  // namespace
}  // namespace plugins::mail_processing
