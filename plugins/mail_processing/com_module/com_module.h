// plugins/mail_processing/com_module/com_module.h
//
// The add-in's COM module: the class map of its four creatable classes
// (Addin, PageAntivirus, PageUnableToConnect, ExchClientExt) with their
// cached class factories, the module entry's attach and detach steps, the
// four COM exports' logic (class objects, unload check, registration and
// removal by the registration scripts and the type library's records) and
// the Exchange client extension's entry. The shared object
// (`zyn_mail_addin`, addin_module.cpp) exports them; tests call them here.
//
//   HRESULT hr = AddinModule::GetClassObject(CLSID_Addin, com::IID_IClassFactory, factory.VoidRef());
//
// Thread rule: any thread; the class map's cache is guarded by the module's
// lock, which is never held while a factory is created or released. The
// entry runs under the module loader's lock and so never waits for a thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/factory.h"
#include "platform/com/interfaces.h"
#include "platform/registrar/registrar.h"
#include "platform/win/module/module.h"
#include "plugins/mail_processing/addin/addin.h"
#include "plugins/mail_processing/exch_client_ext/exch_client_ext.h"

namespace plugins::mail_processing {

inline constexpr const com::CLSID& CLSID_Addin = kClsidAddin;
inline constexpr const com::CLSID& CLSID_ExchClientExt = kClsidExchClientExt;
inline constexpr com::CLSID CLSID_ItemEventHandler = com::ParseGuid("C93A5E27-0B64-4D1F-8E7A-25F1D9C4B608");
inline constexpr com::GUID LIBID_OUTLOOKADDINLib = com::ParseGuid("3C7E5A10-6B2D-4F8E-A1C4-7D09E2B65F31");

// The key the mail client finds its add-ins under, and the add-in's ProgID.
inline constexpr char16_t kMailClientAddinsKey[] = u"Software\\Microsoft\\Office\\Outlook\\Addins";
inline constexpr char16_t kAddinProgId[] = u"DedaverAVUzUzi.Addin_5A0C7E39-B14D-4F86-92E3-C7D8A1B6F054";
// %OLEMISC%: recompose on resize, cannot link inside, inside-out, activate
// when visible, set client site first (0x20191), in decimal.
inline constexpr char16_t kOleMiscText[] = u"131473";

// Makes a class object of factory class F (com::ClassFactory<T> or
// com::SingletonClassFactory<T>) with one reference into *out.
using CreateFactoryFn = com::HRESULT (*)(com::IClassFactory** out);
template <typename F>
com::HRESULT MakeFactory(com::IClassFactory** out) {
  return com::CreateComInstance<F>(nullptr, com::IID_IClassFactory, reinterpret_cast<void**>(out));
}

// The classes the module offers beyond its pages: the add-in object and the
// Exchange client extension. A null slot gives CLASS_E_CLASSNOTAVAILABLE.
struct AddinCoclasses {
  CreateFactoryFn addin = nullptr;
  CreateFactoryFn exchClientExt = nullptr;
};

// The real ones, which the module starts with: CAddin over
// DefaultAddinServices, whose Exchange client extension comes from this
// module's own ExchClientExt class object (never through COM's class table,
// which inside the shared object is the module's own copy), and
// CExchClientExt behind the single-instance factory.
AddinCoclasses RealCoclasses() noexcept;

// One class of the class map.
struct ClassEntry {
  const com::CLSID* clsid;
  const char16_t* name;   // for traces and tests
  std::u16string script;  // the registration script
};

class AddinModule {
 public:
  // The four entries in class-map order (Addin, PageAntivirus,
  // PageUnableToConnect, ExchClientExt), with their scripts.
  static const std::vector<ClassEntry>& ClassMap();
  // The type library's records (OUTLOOKADDINLib 2.0, locale 0x409, the
  // dual interfaces).
  static const registrar::TypeLibRecord& TypeLib();

  // Fills the two class slots (tests give fakes; RealCoclasses() restores).
  // Only while no class object of them is cached.
  static void SetCoclasses(const AddinCoclasses& coclasses) noexcept;
  // Whether the type library is registered per user (HKCU\Software\Classes).
  static void SetPerUserRegistration(bool perUser) noexcept;

  // The module entry (DllMain): attach stores the module (its path and the
  // add-in's folder, plugins::AttachModule) and answers whether that worked;
  // a detach with the "process is ending" flag does nothing (what is left
  // may leak: other threads may be gone); a detach at a free releases the
  // cached class objects, nothing more (the framework is torn down at
  // disconnection or by CanUnloadNow, never under the loader's lock).
  // Other reasons: 1.
  static int OnModuleEntry(win::HMODULE module, uint32_t reason, void* reserved) noexcept;

  // DllGetClassObject: the class object of `clsid` (created on first request
  // and cached) asked for `iid`. E_POINTER for a null `out`;
  // CLASS_E_CLASSNOTAVAILABLE for a class not in the map or whose slot is
  // empty; a factory's own failure.
  static com::HRESULT GetClassObject(const com::CLSID& clsid, const com::IID& iid, void** out) noexcept;

  // DllCanUnloadNow: S_FALSE while the module's lock count is above 0 (every
  // live object, page and LockServer) or a cached class object is held
  // beyond the cache; else the framework, when still up, is torn down
  // (plugins::Loader::ReleaseLoader) and S_OK.
  static com::HRESULT CanUnloadNow() noexcept;

  // DllRegisterServer / DllUnregisterServer: every class's script in
  // class-map order with %MODULE% (the module's path), %APPID% (empty) and
  // %OLEMISC%, then the type library's records (removal per user when set).
  // S_OK or the first failure (E_UNEXPECTED before the attach).
  static com::HRESULT RegisterServer() noexcept;
  static com::HRESULT UnregisterServer() noexcept;

  // ExchEntryPoint: an ExchClientExt (its class object's CreateInstance for
  // IExchClientExt, which for the single-instance factory is the one
  // object) asked for IExchExt, returned with one reference; null when
  // either step fails.
  static com::IUnknown* ExchEntryPoint() noexcept;

  // The module's path as registered (%MODULE%); empty before the attach.
  static std::u16string ModulePath();

 private:
  static com::HRESULT UpdateRegistration(bool doRegister) noexcept;
};

}  // namespace plugins::mail_processing
