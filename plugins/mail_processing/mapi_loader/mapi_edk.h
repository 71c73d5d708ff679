// plugins/mail_processing/mapi_loader/mapi_edk.h
//
// `plugins::mail_processing::MapiEdk`: finds the Extended MAPI that belongs to
// the installed mail client, loads it and resolves the eight entry points the
// add-in calls ("the MAPI EDK"), and initialises MAPI while the mail client's
// entry is the default mail client (`InitializeMapi`). CAddin creates the one
// MapiEdk of the process and shares it with the asynchronous processor; the
// library stays loaded until the last owner lets go. Also the registry
// helpers it uses (`ReadRegistryString`, `SetDefaultMailClient`).
//
//   auto edk = std::make_shared<MapiEdk>();                  // throws when MAPI cannot be had
//   const mapi::HRESULT status = edk->InitializeMapi({0, mapi::MAPI_MULTITHREAD_NOTIFICATIONS});
//   edk->functions().MAPILogonEx(0, nullptr, nullptr, flags, &session);
//   std::shared_ptr<const MapiFunctionTable> mapi = MapiEdk::SharedFunctions(edk);   // for the mail objects
//
// Thread rule: construction and InitializeMapi on one thread (once per
// process); the function table is constant afterwards and may be called from
// any thread as MAPI allows.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mapi/modules/entries.h"
#include "platform/win/module/module.h"
#include "platform/win/registry/registry.h"
#include "plugins/mail_processing/mapi_loader/mapi_function_table.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/string.h"

namespace plugins::mail_processing {

// The mail client whose MAPI is loaded, as the registry names it.
inline constexpr char16_t kOutlookClientName[] = u"Microsoft Outlook";
// The default mail client's key and the mail client's own key (HKEY_LOCAL_MACHINE).
inline constexpr char16_t kMailClientsKey[] = u"SOFTWARE\\Clients\\Mail";
inline constexpr char16_t kOutlookClientKey[] = u"Software\\Clients\\Mail\\Microsoft Outlook";
// MAPIInitialize's result when a fault is raised inside it.
inline constexpr mapi::HRESULT kMapiInitializeFault = static_cast<mapi::HRESULT>(0x80040202u);

class MapiEdk {
 public:
  // MapiEdk::MapiEdk()
  //
  // Takes the tracer (GetPluginTracer), loads the MAPI library
  // (LoadMapiLibrary) and resolves the function table. Throws the framework's
  // exceptions: no stub library, no "FGetComponentPath", the mail client's
  // key or one of its three values missing or empty, no component path, a
  // library that does not load, an entry point found neither by name nor by
  // its ordinal.
  MapiEdk();
  // Frees the library (a failure there is ignored).
  ~MapiEdk();
  MapiEdk(const MapiEdk&) = delete;
  MapiEdk& operator=(const MapiEdk&) = delete;

  // MapiEdk::InitializeMapi()
  //
  // MAPIInitialize with `options` while "Microsoft Outlook" is the default
  // mail client: a different default is set to it for the call and restored
  // afterwards exactly as it was (same bytes, same value type), whatever the
  // outcome. RPC_E_CHANGED_MODE is retried once with flags MAPI_NO_COINIT
  // alone. Gives S_OK; the first call's failure (other than
  // RPC_E_CHANGED_MODE); kMapiInitializeFault for a fault raised inside a
  // call; E_FAIL when the default mail client cannot be read (MAPIInitialize
  // then not called) or set, when the retry fails, or for any other failure
  // (traced at level 300). Never throws.
  [[nodiscard]] mapi::HRESULT InitializeMapi(const mapi::MAPIINIT_0& options) noexcept;

  // The resolved entry points; all set once construction has succeeded.
  const MapiFunctionTable& functions() const noexcept { return m_functions; }

  // MapiEdk::SharedFunctions()
  //
  // The resolved table of `edk` (not null), owned together with it: the
  // library stays loaded while any copy lives (what the mail objects hold).
  static std::shared_ptr<const MapiFunctionTable> SharedFunctions(const std::shared_ptr<const MapiEdk>& edk) noexcept {
    return std::shared_ptr<const MapiFunctionTable>(edk, &edk->m_functions);
  }

 private:
  // Loads the stub library, finds the component path and loads the MAPI
  // library into m_module (see mapi_edk.cpp).
  void LoadMapiLibrary();
  void ResolveFunctions();
  // MAPIInitialize under the structured-exception guard.
  mapi::HRESULT GuardedInitialize(const mapi::MAPIINIT_0& options) noexcept;

  // Constant after construction.
  zyn::objptr_t<zyn::ITracer> m_tracer;
  win::HMODULE m_module = nullptr;
  MapiFunctionTable m_functions;
};

// plugins::mail_processing::ReadRegistryString()
//
// The text of string value `name` (empty: the default value) of the open
// `key`, in the narrow encoding of the C library's locale. Only REG_SZ and
// REG_EXPAND_SZ are text; one trailing NUL is not part of it. Throws
// zyn::CheckFailedException when the value is missing, empty, of another type
// or cannot be read; std::bad_alloc without memory; std::bad_cast when the
// text cannot be converted.
zyn::string_t ReadRegistryString(win::HKEY key, const char16_t* name);

// plugins::mail_processing::RegistryText()
//
// The text of a value as stored (`type`, `size` bytes at `data`), as
// ReadRegistryString gives it: REG_SZ or REG_EXPAND_SZ only, an odd last byte
// kept as a unit of its own, one trailing NUL dropped, converted to the
// locale's narrow encoding. Throws as ReadRegistryString (an empty value is
// refused too).
zyn::string_t RegistryText(uint32_t type, const uint8_t* data, size_t size);

// plugins::mail_processing::SetDefaultMailClient()
//
// Writes `client` (narrow, the locale's encoding) as the default value of
// "SOFTWARE\Clients\Mail", type REG_SZ with its terminating NUL. Throws
// zyn::CheckFailedException when the key cannot be opened or written,
// std::bad_alloc or std::bad_cast when the text cannot be converted. The key
// is closed in every case.
void SetDefaultMailClient(const zyn::string_t& client);

}  // namespace plugins::mail_processing
