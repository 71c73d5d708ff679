// plugins/mail_processing/com_module/com_module.cpp
#include "plugins/mail_processing/com_module/com_module.h"

#include <mutex>
#include <utility>

#include "platform/com/object.h"
#include "plugins/loader/loader.h"
#include "plugins/mail_processing/addin/default_services.h"
#include "plugins/mail_processing/options_pages/options_pages.h"
#include "plugins/module_path/module_path.h"
#include "zyn/host/paths/path_rules.h"

namespace plugins::mail_processing {
namespace {

// Serves the add-in's COM classes from this module: registers them, hands out their class objects
// and tells whether the module can be unloaded. ClassMap fixes the order of the classes, and a
// class's position there also picks its slot in ModuleState::factories and its case in
// FactoryMaker, so the three must change together. OnModuleEntry has to store the module handle
// before registration, which writes the path found from it. One mutex guards the shared state, and
// class objects are made outside it.
constexpr char16_t kProgIdPrefix[] = u"DedaverAVUzUzi.";

// What differs between the classes' scripts.
struct ClassShape {
  const char16_t* progIdName;  // "Addin_<suffix>"
  const char16_t* className;
  const char16_t* clsid;
  bool programmable;
  bool control;  // Control, Insertable, ToolboxBitmap32, MiscStatus, Version
  bool appId;
};

constexpr char16_t kTypeLibText[] = u"{3C7E5A10-6B2D-4F8E-A1C4-7D09E2B65F31}";

// The HKCR part every class has: the versioned and unversioned ProgIDs and
// the CLSID key.
std::u16string ClassScript(const ClassShape& c) {
  const std::u16string progId = std::u16string(kProgIdPrefix) + c.progIdName;
  // The versioned ProgID is the plain one plus ".1"; the plain one points to it through CurVer,
  // and both lead to the same CLSID.
  const std::u16string versioned = progId + u".1";
  const std::u16string clsid(c.clsid), name(c.className);
  std::u16string s;
  s += u"HKCR\n{\n";
  s += u"  " + versioned + u" = s '" + name + u"'\n  {\n    CLSID = s '" + clsid + u"'\n  }\n";
  s += u"  " + progId + u" = s '" + name + u"'\n  {\n    CLSID = s '" + clsid + u"'\n    CurVer = s '" + versioned +
       u"'\n  }\n";
  // CLSID is shared by every COM class on the machine, so NoRemove keeps it when unregistering.
  // ForceRemove clears this class's own key before it is written, so no old values stay behind.
  s += u"  NoRemove CLSID\n  {\n    ForceRemove " + clsid + u" = s '" + name + u"'\n    {\n";
  s += u"      ProgID = s '" + versioned + u"'\n";
  s += u"      VersionIndependentProgID = s '" + progId + u"'\n";
  if (c.programmable) s += u"      ForceRemove Programmable\n";
  // The registrar puts the module's path in for %MODULE%. Apartment makes COM create the objects
  // in a single-threaded apartment.
  s += u"      InprocServer32 = s '%MODULE%'\n      {\n        val ThreadingModel = s 'Apartment'\n      }\n";
  if (c.control) {
    s += u"      ForceRemove Control\n      ForceRemove Insertable\n";
    s += u"      ForceRemove ToolboxBitmap32 = s '%MODULE%, 102'\n";
    s += u"      MiscStatus = s '0'\n      {\n        '1' = s '%OLEMISC%'\n      }\n";
  }
  if (c.appId) s += u"      val AppID = s '%APPID%'\n";
  s += u"      TypeLib = s '" + std::u16string(kTypeLibText) + u"'\n";
  if (c.control) s += u"      Version = s '2.0'\n";
  s += u"    }\n  }\n}\n";
  return s;
}

// The add-in's key under the mail client's add-in key.
std::u16string AddinKeyScript() {
  // Each level above the add-in's own key is NoRemove, because other software keeps its settings
  // there. The add-in's key has no such mark, so unregistering deletes it.
  std::u16string s =
      u"HKLM\n{\n  NoRemove Software\n  {\n    NoRemove Microsoft\n    {\n      NoRemove Office\n"
      u"      {\n        NoRemove Outlook\n        {\n          NoRemove Addins\n          {\n";
  s += u"            " + std::u16string(kAddinProgId) + u"\n            {\n";
  s += u"              val FriendlyName = s 'Norvane Outlook Anti-Virus Addin'\n";
  s += u"              val Description = s 'Addin for anti-virus protection'\n";
  s += u"              val LoadBehavior = d 3\n";
  s += u"              val CommandLineSafe = d 1\n";
  s += u"            }\n          }\n        }\n      }\n    }\n  }\n}\n";
  return s;
}

// The add-in's class object: a new CAddin over the real components for
// every request; no aggregation.
class AddinClassFactory final : public com::ComObject<AddinClassFactory, com::IClassFactory> {
 public:
  static constexpr bool kAggregatable = false;
  // The module state caches this object, so a module lock held by it would keep CanUnloadNow at
  // S_FALSE. Holders outside are found there by reference count instead.
  static constexpr bool kLocksModule = false;

  com::HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** out) noexcept override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
    try {
      com::ComPtr<CAddin> addin;
      const com::HRESULT hr = CAddin::Create(DefaultAddinServices(&CreateModuleExchClientExt), addin.Ref());
      if (com::FAILED(hr)) return hr;
      // The local reference ends on return, which leaves the caller with the one QueryInterface
      // added.
      return addin->QueryInterface(iid, out);
    } catch (...) {
      // An exception must not cross the COM boundary, and leaving a noexcept method would end the
      // process, so whatever is thrown becomes this code.
      return com::E_OUTOFMEMORY;
    }
  }
  // Moves the count that CanUnloadNow checks first, so each lock needs its matching unlock before
  // the module can go.
  com::HRESULT LockServer(com::BOOL lock) noexcept override {
    lock ? com::LockModule() : com::UnlockModule();
    return com::S_OK;
  }

 private:
  // The extension's single instance, from this module's own class object.
  static com::HRESULT CreateModuleExchClientExt(IExchClientExt** out) {
    com::ComPtr<com::IClassFactory> factory;
    // Going through GetClassObject uses the cached class object, the same one ExchEntryPoint
    // reaches, and respects a maker set by SetCoclasses.
    const com::HRESULT hr = AddinModule::GetClassObject(CLSID_ExchClientExt, com::IID_IClassFactory, factory.VoidRef());
    if (com::FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IExchClientExt, reinterpret_cast<void**>(out));
  }
};

struct ModuleState {
  std::mutex lock;
  // Guarded by lock.
  AddinCoclasses coclasses = RealCoclasses();
  // One slot per ClassMap entry, in the same order; null until the class is first asked for.
  com::ComPtr<com::IClassFactory> factories[4];
  // Null before process attach and again after a free; ModulePath then returns an empty path and
  // registration ends with E_UNEXPECTED.
  win::HMODULE module = nullptr;
  bool perUser = false;
};

ModuleState& State() {
  static ModuleState* state = new ModuleState;  // outlives every static destructor
  return *state;
}

// Maps a ClassMap position to the function that makes its class object; position 3, the last,
// takes the default. The caller holds the state lock, as `coclasses` is guarded by it.
CreateFactoryFn FactoryMaker(size_t index, const AddinCoclasses& coclasses) {
  switch (index) {
    case 0:
      return coclasses.addin;
    case 1:
      return &MakeFactory<com::ClassFactory<PageAntivirus>>;
    case 2:
      return &MakeFactory<com::ClassFactory<PageUnableToConnect>>;
    default:
      return coclasses.exchClientExt;
  }
}

// The names stand here without the percent signs that surround them in the scripts.
registrar::Replacements ReplacementsOf(const std::u16string& modulePath) {
  return {{u"MODULE", modulePath}, {u"APPID", u""}, {u"OLEMISC", kOleMiscText}};
}

}  // namespace

AddinCoclasses RealCoclasses() noexcept {
  return {&MakeFactory<AddinClassFactory>, &MakeFactory<com::SingletonClassFactory<CExchClientExt>>};
}

const std::vector<ClassEntry>& AddinModule::ClassMap() {
  static const std::vector<ClassEntry> map = [] {
    std::vector<ClassEntry> m;
    // The add-in is the one class with two scripts joined: its HKCR part and its key under the
    // mail client.
    m.push_back({&CLSID_Addin, u"Addin",
                 ClassScript({u"Addin_5A0C7E39-B14D-4F86-92E3-C7D8A1B6F054", u"Addin Class",
                              u"{8A2F4C61-1D7B-4E93-B5A0-C6E8123F0D47}", true, false, false}) +
                     AddinKeyScript()});
    m.push_back({&CLSID_PageAntivirus, u"PageAntivirus",
                 ClassScript({u"PageAntivirus_83E1B6C2-4A9F-4D07-B5C1-2F6E9D03A8B7", u"PageAntivirus Class",
                              u"{2E9B7D14-8C3A-4A61-9F05-B13D7E6A2C88}", true, true, false})});
    m.push_back({&CLSID_PageUnableToConnect, u"PageUnableToConnect",
                 ClassScript({u"PageUnableToConnect_1C6F9A28-D3E7-4B50-A49B-7E0D2C5F81A3", u"PageUnableToConnect Class",
                              u"{5F1C0A93-7E24-4B6D-8D39-0A4F6B21E7C5}", true, true, false})});
    m.push_back({&CLSID_ExchClientExt, u"ExchClientExt",
                 ClassScript({u"ExchClientExt_F2B84D01-6C3A-4E97-8B5D-94A1C7E0263F", u"ExchClientExt Class",
                              u"{47B6E2D0-3F19-4C85-A7E2-9D5C0B81F36A}", false, false, true})});
    return m;
  }();
  return map;
}

const registrar::TypeLibRecord& AddinModule::TypeLib() {
  static const registrar::TypeLibRecord lib{LIBID_OUTLOOKADDINLib,
                                            2,
                                            0,
                                            0x409,
                                            u"DedaverAVUzUzi 2.0 Type Library",
                                            {{IID_IAddin, u"IAddin"},
                                             {IID_IPageAntivirus, u"IPageAntivirus"},
                                             {IID_IPageUnableToConnect, u"IPageUnableToConnect"}}};
  return lib;
}

// Has an effect only on class objects not made yet: one already cached stays in use, so call this
// before the first GetClassObject for the class.
void AddinModule::SetCoclasses(const AddinCoclasses& coclasses) noexcept {
  std::lock_guard lock(State().lock);
  State().coclasses = coclasses;
}

// Applies to the type library alone; the class scripts name their own root keys.
void AddinModule::SetPerUserRegistration(bool perUser) noexcept {
  std::lock_guard lock(State().lock);
  State().perUser = perUser;
}

int AddinModule::OnModuleEntry(win::HMODULE module, uint32_t reason, void* reserved) noexcept {
  ModuleState& state = State();
  if (reason == win::DLL_PROCESS_ATTACH) {
    // On failure the handle stays unset and the 0 returned makes the load fail.
    if (!plugins::AttachModule(module)) return 0;
    std::lock_guard lock(state.lock);
    state.module = module;
    return 1;
  }
  // Thread attach and detach notices need no work here.
  if (reason != win::DLL_PROCESS_DETACH) return 1;
  // The process is ending: other threads may already be gone and the loader
  // lock is held; nothing is released or waited for.
  if (reserved != nullptr) return 1;
  // A free: only the cached class objects are left to release here. The
  // framework went at disconnection or in CanUnloadNow; tearing it down here
  // would join its threads under the loader lock.
  com::ComPtr<com::IClassFactory> left[4];
  {
    std::lock_guard lock(state.lock);
    for (size_t i = 0; i < 4; ++i) left[i] = std::move(state.factories[i]);
    state.module = nullptr;
  }
  return 1;  // `left` is released outside the lock
}

// Finds the class by a linear search, takes the cached class object or makes and caches one, then
// asks it for `iid`. An unsupported `iid` fails only at that last step, and the class object stays
// cached.
com::HRESULT AddinModule::GetClassObject(const com::CLSID& clsid, const com::IID& iid, void** out) noexcept {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  const std::vector<ClassEntry>& map = ClassMap();
  size_t index = 0;
  while (index < map.size() && !(*map[index].clsid == clsid)) ++index;
  if (index == map.size()) return com::CLASS_E_CLASSNOTAVAILABLE;
  ModuleState& state = State();
  com::ComPtr<com::IClassFactory> factory;
  CreateFactoryFn make = nullptr;
  {
    std::lock_guard lock(state.lock);
    factory = state.factories[index];
    make = FactoryMaker(index, state.coclasses);
  }
  if (!factory) {
    // SetCoclasses may leave a maker null, which makes that class unavailable.
    if (make == nullptr) return com::CLASS_E_CLASSNOTAVAILABLE;
    com::ComPtr<com::IClassFactory> made;
    // Runs without the lock: the mutex isn't recursive, so a maker that came back into this class
    // would otherwise block itself.
    const com::HRESULT hr = make(made.Ref());
    if (com::FAILED(hr)) return hr;
    // `made` is declared before this lock, so a copy that lost the race is released only after the
    // mutex is free.
    std::lock_guard lock(state.lock);
    // A second thread may have cached one meanwhile: every caller gets that one.
    if (!state.factories[index]) state.factories[index] = made;
    factory = state.factories[index];
  }
  return factory->QueryInterface(iid, out);
}

com::HRESULT AddinModule::CanUnloadNow() noexcept {
  if (com::ModuleLockCount() != 0) return com::S_FALSE;
  ModuleState& state = State();
  {
    std::lock_guard lock(state.lock);
    for (com::ComPtr<com::IClassFactory>& f : state.factories) {
      if (!f) continue;
      // Ours and the one just taken: anything beyond is a holder outside.
      const com::ULONG refs = f->AddRef();
      f->Release();
      // With the cache as sole holder, AddRef returns 1 + 1 = 2 and the check passes; one client
      // outside makes it 3, and the module must stay.
      if (refs > 2) return com::S_FALSE;
    }
  }
  // Reached only with no module lock and no class object held outside, and after the mutex is
  // released. The cached class objects stay, so a later GetClassObject can still use them.
  plugins::Loader::ReleaseLoader();
  return com::S_OK;
}

std::u16string AddinModule::ModulePath() {
  win::HMODULE module = nullptr;
  {
    std::lock_guard lock(State().lock);
    // Only the handle is copied under the lock; the path is looked up after it.
    module = State().module;
  }
  if (module == nullptr) return {};
  const zyn::wstring_t path = plugins::GetModuleFileNameString(module);
  return std::u16string(path.view());
}

com::HRESULT AddinModule::RegisterServer() noexcept { return UpdateRegistration(true); }

com::HRESULT AddinModule::UnregisterServer() noexcept { return UpdateRegistration(false); }

com::HRESULT AddinModule::UpdateRegistration(bool doRegister) noexcept {
  try {
    const std::u16string path = ModulePath();
    if (path.empty()) return com::E_UNEXPECTED;
    const registrar::Replacements replacements = ReplacementsOf(path);
    for (const ClassEntry& entry : ClassMap()) {
      const com::HRESULT hr = registrar::UpdateRegistryFromScript(entry.script, replacements, doRegister);
      // The first failure ends the run, so the type library is handled only once every class
      // script has succeeded.
      if (com::FAILED(hr)) return hr;
    }
    bool perUser = false;
    {
      std::lock_guard lock(State().lock);
      perUser = State().perUser;
    }
    if (!doRegister) return registrar::UnRegisterTypeLib(TypeLib(), perUser);
    const zyn::wstring_t folder = zyn::host::FolderOfPath(path);
    // The module's own path is given as the type library's file.
    return registrar::RegisterTypeLib(TypeLib(), path, folder.view(), perUser);
  } catch (...) {
    return com::E_OUTOFMEMORY;
  }
}

// Gives null if any step fails. Otherwise the caller owns one reference, the one from the last
// QueryInterface, since `factory` and `ext` release theirs on return.
com::IUnknown* AddinModule::ExchEntryPoint() noexcept {
  com::ComPtr<com::IClassFactory> factory;
  if (com::FAILED(GetClassObject(CLSID_ExchClientExt, com::IID_IClassFactory, factory.VoidRef()))) return nullptr;
  com::ComPtr<com::IUnknown> ext;
  if (com::FAILED(factory->CreateInstance(nullptr, IID_IExchClientExt, ext.VoidRef())) || !ext) return nullptr;
  com::IUnknown* exchExt = nullptr;
  if (com::FAILED(ext->QueryInterface(outlook::IID_IExchExt, reinterpret_cast<void**>(&exchExt)))) return nullptr;
  return exchExt;
}

}  // namespace plugins::mail_processing
