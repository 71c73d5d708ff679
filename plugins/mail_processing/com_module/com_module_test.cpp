// plugins/mail_processing/com_module/com_module_test.cpp
#include "plugins/mail_processing/com_module/com_module.h"

#include <gtest/gtest.h>

#include "platform/com/object.h"
#include "platform/win/module/module.h"
#include "platform/win/registry/registry.h"
#include "plugins/loader/loader.h"
#include "plugins/mail_processing/options_pages/options_pages.h"
#include "plugins/mail_processing/testing/product_world.h"
#include "plugins/registry/registry_impl.h"
#include "testing/runtime_root_fixture.h"

namespace plugins::mail_processing {
namespace {

// Stand-ins for the add-in object and the Exchange client extension.
struct IFakeAddin : com::IUnknown {
  // The fake carries the real interface's id, so a CreateInstance that asks for IID_IAddin is
  // answered by it as by the real class.
  static constexpr const com::IID& kIid = IID_IAddin;
};
struct IFakeExchClientExt : com::IUnknown {
  static constexpr const com::IID& kIid = IID_IExchClientExt;
};
struct IFakeExchExt : com::IUnknown {
  // ExchEntryPoint makes the object as IExchClientExt and then asks it for IExchExt. The fake
  // needs both ids, or the entry would give null.
  static constexpr const com::IID& kIid = outlook::IID_IExchExt;
};
// Creation inside an outer object succeeds for this fake, while the real add-in class refuses it;
// the two class-map tests expect different results for that reason.
class FakeAddin final : public com::ComObject<FakeAddin, IFakeAddin> {};
class FakeExchClientExt : public com::ComObject<FakeExchClientExt, IFakeExchClientExt, IFakeExchExt> {};

// The extension sits behind the single-instance factory, as the real one does, because the
// entry-point test expects repeated calls to return one object.
constexpr AddinCoclasses kFakes{&MakeFactory<com::ClassFactory<FakeAddin>>,
                                &MakeFactory<com::SingletonClassFactory<FakeExchClientExt>>};

// Only its address matters: it lies inside the test program's image, which is how ThisProgram
// finds the module.
int AnchorInThisProgram() { return 0; }

// The handle is looked up by an address within the module instead of by a file name. The reference
// count stays unchanged, so nobody has to free the handle.
win::HMODULE ThisProgram() {
  win::HMODULE m = nullptr;
  EXPECT_TRUE(win::GetModuleHandleExW(
      win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const void*>(&AnchorInThisProgram), &m));
  return m;
}

// Every test starts with the fake classes and an attached module. A test that needs the real
// classes swaps them in before it asks for any class object.
class ComModuleTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    // The slots are filled before the first request, since they may change only while no class
    // object of theirs is cached.
    AddinModule::SetCoclasses(kFakes);
    // The attach records the module's path; without it RegisterServer would answer E_UNEXPECTED.
    ASSERT_EQ(AddinModule::OnModuleEntry(ThisProgram(), win::DLL_PROCESS_ATTACH, nullptr), 1);
  }
  // The order matters. The detach with a null last argument counts as a free and drops the cached
  // class objects, which SetCoclasses requires; the framework goes after the objects that may use
  // it.
  void TearDown() override {
    (void)AddinModule::OnModuleEntry(ThisProgram(), win::DLL_PROCESS_DETACH, nullptr);
    AddinModule::SetCoclasses(RealCoclasses());
    plugins::Loader::ReleaseLoader();
    RuntimeRootTest::TearDown();
  }
  // Looks for the crash dump service of a loader that is already up. The probe must not start a
  // loader itself, because the detach test relies on a false answer after ReleaseLoader. A service
  // handed out carries a reference, which is given back here.
  static bool LoaderExists() {
    zyn::result_t r = 0;
    zyn::host::ICrashDumpService* service = nullptr;
    const bool exists = plugins::Loader::ExistingDumpService(&r, &service);
    if (service != nullptr) service->Release();
    return exists;
  }
};

TEST_F(ComModuleTest, ClassMapCachesFactoriesAndKnowsAggregation) {
  com::ComPtr<com::IClassFactory> a, b;
  ASSERT_EQ(AddinModule::GetClassObject(CLSID_Addin, com::IID_IClassFactory, a.VoidRef()), com::S_OK);
  ASSERT_EQ(AddinModule::GetClassObject(CLSID_Addin, com::IID_IClassFactory, b.VoidRef()), com::S_OK);
  // Equal pointers show that the second request was served from the cache.
  EXPECT_EQ(a.Get(), b.Get());
  // This is a well-formed class id that the class map does not list.
  EXPECT_EQ(AddinModule::GetClassObject(CLSID_ItemEventHandler, com::IID_IClassFactory, b.VoidRef()),
            com::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(AddinModule::GetClassObject(CLSID_Addin, com::IID_IClassFactory, nullptr), com::E_POINTER);

  // Pairs a class with the answer expected when its factory is asked to create inside an outer
  // object.
  struct Row {
    const com::CLSID* clsid;
    com::HRESULT aggregated;
  } const rows[] = {{&CLSID_Addin, com::S_OK},
                    {&CLSID_PageAntivirus, com::S_OK},
                    {&CLSID_PageUnableToConnect, com::S_OK},
                    {&CLSID_ExchClientExt, com::CLASS_E_NOAGGREGATION}};
  FakeAddin* outerObject = nullptr;
  ASSERT_EQ(com::CreateComObject(&outerObject), com::S_OK);
  com::ComPtr<com::IUnknown> outer;
  outer = com::ComPtr<com::IUnknown>(static_cast<IFakeAddin*>(outerObject));
  // The ComPtr holds its own reference, so the one from the creation is given back and `outer`
  // alone keeps the object alive.
  outerObject->Release();
  for (const Row& row : rows) {
    SCOPED_TRACE(com::GuidToString(*row.clsid));
    com::ComPtr<com::IClassFactory> f;
    ASSERT_EQ(AddinModule::GetClassObject(*row.clsid, com::IID_IClassFactory, f.VoidRef()), com::S_OK);
    com::ComPtr<com::IUnknown> inner;
    // The request is for IID_IUnknown because COM allows an aggregated object to be created
    // through no other interface.
    EXPECT_EQ(f->CreateInstance(outer.Get(), com::IID_IUnknown, inner.VoidRef()), row.aggregated);
  }

  // An empty slot: the class is not available, and nothing is cached.
  (void)AddinModule::OnModuleEntry(ThisProgram(), win::DLL_PROCESS_DETACH, nullptr);
  // The detach just before emptied the cache. A class object still cached would keep answering for
  // the class in spite of its empty slot.
  AddinModule::SetCoclasses({});
  EXPECT_EQ(AddinModule::GetClassObject(CLSID_ExchClientExt, com::IID_IClassFactory, b.VoidRef()),
            com::CLASS_E_CLASSNOTAVAILABLE);
  // The entry point starts from the same class object, so an empty slot reaches its caller as
  // null.
  EXPECT_EQ(AddinModule::ExchEntryPoint(), nullptr);
}

TEST_F(ComModuleTest, RealClassMapMakesTheAddinAndTheOneExtension) {
  // As a local it ends before TearDown, so the test runs the detach itself on its last line, while
  // the fake framework still stands.
  testing::ProductWorld world;  // the extension's tracer comes from a fake framework
  // The swap is allowed here because this test has not requested a class object yet.
  AddinModule::SetCoclasses(RealCoclasses());
  com::ComPtr<com::IClassFactory> addinFactory, extFactory;
  ASSERT_EQ(AddinModule::GetClassObject(CLSID_Addin, com::IID_IClassFactory, addinFactory.VoidRef()), com::S_OK);
  com::ComPtr<com::IUnknown> addin, aggregated;
  ASSERT_EQ(addinFactory->CreateInstance(nullptr, outlook::IID_IDTExtensibility2, addin.VoidRef()), com::S_OK);
  com::ComPtr<com::IUnknown> asAddin;
  EXPECT_EQ(addin->QueryInterface(IID_IAddin, asAddin.VoidRef()), com::S_OK);
  // The add-in object merely serves as some outer object; the real class refuses aggregation
  // whatever the outer is.
  EXPECT_EQ(addinFactory->CreateInstance(addin.Get(), com::IID_IUnknown, aggregated.VoidRef()),
            com::CLASS_E_NOAGGREGATION);

  ASSERT_EQ(AddinModule::GetClassObject(CLSID_ExchClientExt, com::IID_IClassFactory, extFactory.VoidRef()), com::S_OK);
  com::ComPtr<com::IUnknown> ext;
  ASSERT_EQ(extFactory->CreateInstance(nullptr, IID_IExchClientExt, ext.VoidRef()), com::S_OK);
  // The entry returns a raw pointer with one reference, which the Release below pays back.
  com::IUnknown* entry = AddinModule::ExchEntryPoint();
  ASSERT_NE(entry, nullptr);
  com::ComPtr<com::IUnknown> entryExt;
  // Pointers to different interfaces of one object may differ, so the entry's IExchExt is
  // converted to IExchClientExt before it is compared with `ext`.
  ASSERT_EQ(entry->QueryInterface(IID_IExchClientExt, entryExt.VoidRef()), com::S_OK);
  EXPECT_EQ(entryExt.Get(), ext.Get());  // the one instance of the class
  entry->Release();
  EXPECT_EQ(AddinModule::CanUnloadNow(), com::S_FALSE);  // the mail client still holds the extension
  // Every outside reference has to go before the next unload check, the class objects' as well as
  // the instances'.
  entryExt.Reset();
  ext.Reset();
  extFactory.Reset();
  addin.Reset();
  asAddin.Reset();
  addinFactory.Reset();
  // The extension made by ExchEntryPoint is still kept by its class object,
  // but nobody outside holds it: the module may unload.
  EXPECT_EQ(AddinModule::CanUnloadNow(), com::S_OK);
  // The cached class objects go with the module, before the framework.
  entryExt.Reset();
  ext.Reset();
  extFactory.Reset();
  (void)AddinModule::OnModuleEntry(ThisProgram(), win::DLL_PROCESS_DETACH, nullptr);
}

// Runs with the fake extension. All three pointers are asked for as IExchExt, so they can be
// compared directly.
TEST_F(ComModuleTest, ExchEntryPointAndCoCreateInstanceGiveTheSameObject) {
  ASSERT_TRUE(com::SUCCEEDED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED)));
  com::IUnknown* first = AddinModule::ExchEntryPoint();
  com::IUnknown* second = AddinModule::ExchEntryPoint();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // The add-in's own creation goes through COM, which finds the module's
  // class object.
  com::ComPtr<com::IClassFactory> factory;
  // This is the module's cached class object, the one ExchEntryPoint used. Registering a fresh
  // factory instead would bring a second single instance.
  ASSERT_EQ(AddinModule::GetClassObject(CLSID_ExchClientExt, com::IID_IClassFactory, factory.VoidRef()), com::S_OK);
  com::DWORD cookie = 0;
  // Puts the class object into the process's class table, where CoCreateInstance can find it
  // without any registry entry.
  ASSERT_EQ(com::CoRegisterClassObject(CLSID_ExchClientExt, factory.Get(), com::CLSCTX_INPROC_SERVER,
                                       com::REGCLS_MULTIPLEUSE, &cookie),
            com::S_OK);
  com::ComPtr<com::IUnknown> created;
  ASSERT_EQ(
      com::CoCreateInstance(CLSID_ExchClientExt, nullptr, com::CLSCTX_ALL, outlook::IID_IExchExt, created.VoidRef()),
      com::S_OK);
  EXPECT_EQ(created.Get(), first);
  // The class table holds a reference of its own, which must be gone before the module is
  // detached.
  EXPECT_EQ(com::CoRevokeClassObject(cookie), com::S_OK);
  first->Release();
  second->Release();
  com::CoUninitialize();
}

// Each row leaves one thing alive, expects a refusal, releases it and expects the unload to be
// allowed again.
TEST_F(ComModuleTest, CanUnloadNowWhileAnythingIsAlive) {
  testing::ProductWorld world;  // the pages' loader runs over a fake framework
  EXPECT_EQ(AddinModule::CanUnloadNow(), com::S_OK);
  com::ComPtr<com::IClassFactory> addinFactory, pageFactory;
  ASSERT_EQ(AddinModule::GetClassObject(CLSID_Addin, com::IID_IClassFactory, addinFactory.VoidRef()), com::S_OK);
  ASSERT_EQ(AddinModule::GetClassObject(CLSID_PageAntivirus, com::IID_IClassFactory, pageFactory.VoidRef()), com::S_OK);

  // `what` selects the thing that the row keeps alive; the factories are held at the start of
  // every row.
  struct Row {
    const char* name;
    int what;  // 0 add-in object, 1 page, 2 LockServer, 3 factory held
  } const rows[] = {{"add-in object", 0}, {"page", 1}, {"locked server", 2}, {"factory held", 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    com::ComPtr<com::IUnknown> object;
    if (row.what == 0) {
      ASSERT_EQ(addinFactory->CreateInstance(nullptr, IID_IAddin, object.VoidRef()), com::S_OK);
    }
    if (row.what == 1) {
      ASSERT_EQ(pageFactory->CreateInstance(nullptr, outlook::IID_PropertyPage, object.VoidRef()), com::S_OK);
    }
    // The lock is counted for the module, so it outlasts the factory pointer dropped just below.
    if (row.what == 2) addinFactory->LockServer(1);
    // Rows 0 to 2 let go of the factories so that only the object or the lock can cause S_FALSE.
    // Row 3 keeps them, as they are what it tests.
    if (row.what != 3) {
      addinFactory.Reset();
      pageFactory.Reset();
    }
    EXPECT_EQ(AddinModule::CanUnloadNow(), com::S_FALSE);
    // In rows 2 and 3 the pointer is already null and this does nothing.
    object.Reset();
    // The factory pointer was dropped above, so the class object is fetched once more to take the
    // lock off. Without this the count would stay above 0 for the rest of the test.
    if (row.what == 2) {
      ASSERT_EQ(AddinModule::GetClassObject(CLSID_Addin, com::IID_IClassFactory, addinFactory.VoidRef()), com::S_OK);
      addinFactory->LockServer(0);
    }
    addinFactory.Reset();
    pageFactory.Reset();
    // The cache still holds its class objects here; its own references alone do not prevent
    // unloading.
    EXPECT_EQ(AddinModule::CanUnloadNow(), com::S_OK);
    // Fetches both factories again so that the next row starts as the first one did.
    ASSERT_EQ(AddinModule::GetClassObject(CLSID_Addin, com::IID_IClassFactory, addinFactory.VoidRef()), com::S_OK);
    ASSERT_EQ(AddinModule::GetClassObject(CLSID_PageAntivirus, com::IID_IClassFactory, pageFactory.VoidRef()),
              com::S_OK);
  }
}

TEST_F(ComModuleTest, DetachAtProcessEndLeavesEverythingAndAFreeReleasesWhatIsLeft) {
  testing::ProductWorld world;
  // `reserved` is the last argument of the module entry: at a detach, non-null means the process
  // is ending and null means the library is being freed.
  struct Row {
    const char* name;
    bool connectionFailed;  // the framework is still up (a failed connection left it)
    void* reserved;
    bool loaderAfter;
  } const rows[] = {
      {"process end after a failed connection", true, reinterpret_cast<void*>(1), true},
      {"free after disconnection", false, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(AddinModule::OnModuleEntry(ThisProgram(), win::DLL_PROCESS_ATTACH, nullptr), 1);
    com::ComPtr<com::IClassFactory> f;
    ASSERT_EQ(AddinModule::GetClassObject(CLSID_Addin, com::IID_IClassFactory, f.VoidRef()), com::S_OK);
    com::ComPtr<com::IUnknown> addin;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IAddin, addin.VoidRef()), com::S_OK);
    (void)plugins::Loader::Instance();  // the connection brings the framework up
    ASSERT_TRUE(LoaderExists());
    if (!row.connectionFailed) {
      // Disconnection: the add-in releases the framework and the mail client
      // its object.
      plugins::Loader::ReleaseLoader();
      addin.Reset();
    }
    // The test's reference goes first, so in the second row the cache holds the last one and the
    // detach can destroy the class object.
    f.Reset();
    EXPECT_EQ(AddinModule::OnModuleEntry(ThisProgram(), win::DLL_PROCESS_DETACH, row.reserved), 1);
    // In the second row the loader is gone because of the ReleaseLoader call above; the detach
    // does not tear the framework down.
    EXPECT_EQ(LoaderExists(), row.loaderAfter);
    if (!row.connectionFailed) {
      // Zero counts show that the detach released the cached class object. The first row skips
      // this, since its add-in object and class object are deliberately left alive.
      EXPECT_EQ(com::ModuleLockCount(), 0);
      EXPECT_EQ(com::LiveComObjectCount(), 0);
    }
    // Cleans up what the process-end row left behind, so that the next row starts without objects,
    // cache or loader.
    addin.Reset();
    (void)AddinModule::OnModuleEntry(ThisProgram(), win::DLL_PROCESS_DETACH, nullptr);
    plugins::Loader::ReleaseLoader();
  }
}

TEST_F(ComModuleTest, RegistrationRoundTrip) {
  plugins::RegistryKey registry;
  // Builds a path below HKEY_CLASSES_ROOT. The length is passed along because a string view need
  // not end in a null character.
  const auto hkcr = [](std::u16string_view path) {
    return plugins::RegistryKeyPath{win::HKEY_CLASSES_ROOT, zyn::wstring_t(path.data(), path.size())};
  };
  const plugins::RegistryKeyPath addinKey{
      win::HKEY_LOCAL_MACHINE, zyn::wstring_t((std::u16string(kMailClientAddinsKey) + u"\\" + kAddinProgId).c_str())};
  const plugins::RegistryKeyPath addinsKey{win::HKEY_LOCAL_MACHINE, zyn::wstring_t(kMailClientAddinsKey)};
  constexpr char16_t kPageClsid[] = u"CLSID\\{2E9B7D14-8C3A-4A61-9F05-B13D7E6A2C88}";
  // A stale key of an older registration, and a class of other software.
  registry.CreateKey(hkcr(std::u16string(kPageClsid) + u"\\Stale"));
  // The stale key must vanish at registration, whereas this one must still exist after removal.
  registry.CreateKey(hkcr(u"CLSID\\{00000000-1111-2222-3333-444444444444}"));

  ASSERT_EQ(AddinModule::RegisterServer(), com::S_OK);
  EXPECT_EQ(registry.GetStringValue(addinKey, u"FriendlyName")->view(), u"Norvane Outlook Anti-Virus Addin");
  EXPECT_EQ(registry.GetStringValue(addinKey, u"Description")->view(), u"Addin for anti-virus protection");
  EXPECT_EQ(registry.GetDwordValue(addinKey, u"LoadBehavior"), 3u);
  EXPECT_EQ(registry.GetDwordValue(addinKey, u"CommandLineSafe"), 1u);
  // An empty value name reads the key's default value, where COM looks for the server's path.
  EXPECT_EQ(
      registry.GetStringValue(hkcr(u"CLSID\\{8A2F4C61-1D7B-4E93-B5A0-C6E8123F0D47}\\InprocServer32"), u"")->view(),
      AddinModule::ModulePath());
  EXPECT_TRUE(registry.KeyExists(hkcr(u"CLSID\\{8A2F4C61-1D7B-4E93-B5A0-C6E8123F0D47}\\Programmable")));
  // This is the decimal text put in for %OLEMISC%: 0x20191 is 131072 + 401 = 131473.
  EXPECT_EQ(registry.GetStringValue(hkcr(std::u16string(kPageClsid) + u"\\MiscStatus\\1"), u"")->view(), u"131473");
  EXPECT_EQ(registry.GetStringValue(hkcr(std::u16string(kPageClsid) + u"\\ToolboxBitmap32"), u"")->view(),
            AddinModule::ModulePath() + u", 102");
  // Registering clears the class's old key before writing it, so nothing below it survives from an
  // earlier registration.
  EXPECT_FALSE(registry.KeyExists(hkcr(std::u16string(kPageClsid) + u"\\Stale")));
  EXPECT_EQ(registry.GetStringValue(hkcr(u"CLSID\\{47B6E2D0-3F19-4C85-A7E2-9D5C0B81F36A}"), u"AppID")->view(), u"");
  // The scripts differ: the Exchange extension's class gets no Programmable key, unlike the class
  // checked above.
  EXPECT_FALSE(registry.KeyExists(hkcr(u"CLSID\\{47B6E2D0-3F19-4C85-A7E2-9D5C0B81F36A}\\Programmable")));
  // The unversioned ProgID points to the current versioned one, which is the same name with ".1"
  // added.
  EXPECT_EQ(registry.GetStringValue(hkcr(std::u16string(kAddinProgId) + u"\\CurVer"), u"")->view(),
            std::u16string(kAddinProgId) + u".1");
  EXPECT_TRUE(registry.KeyExists(hkcr(u"TypeLib\\{3C7E5A10-6B2D-4F8E-A1C4-7D09E2B65F31}\\2.0")));

  ASSERT_EQ(AddinModule::UnregisterServer(), com::S_OK);
  EXPECT_FALSE(registry.KeyExists(addinKey));
  // The parent key is shared with other add-ins, so removal takes only this add-in's own subkey.
  EXPECT_TRUE(registry.KeyExists(addinsKey));  // NoRemove
  EXPECT_TRUE(registry.KeyExists(hkcr(u"CLSID")));
  EXPECT_TRUE(registry.KeyExists(hkcr(u"CLSID\\{00000000-1111-2222-3333-444444444444}")));
  EXPECT_FALSE(registry.KeyExists(hkcr(kPageClsid)));
  EXPECT_FALSE(registry.KeyExists(hkcr(u"CLSID\\{8A2F4C61-1D7B-4E93-B5A0-C6E8123F0D47}")));
  EXPECT_FALSE(registry.KeyExists(hkcr(kAddinProgId)));
  EXPECT_FALSE(registry.KeyExists(hkcr(u"TypeLib\\{3C7E5A10-6B2D-4F8E-A1C4-7D09E2B65F31}")));
  // Interface keys come from the type library's records and not from a class's script, so this
  // checks the other half of the removal.
  EXPECT_FALSE(registry.KeyExists(hkcr(u"Interface\\{6B0E3F92-A4C7-41D8-B2E6-5C17A9D03E84}")));
}

}  // namespace
}  // namespace plugins::mail_processing
