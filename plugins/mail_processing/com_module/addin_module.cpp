// plugins/mail_processing/com_module/addin_module.cpp
//
// The add-in's shared object: its exports. Everything else in it is local
// to it (the version script exports.map), as a module's own data is.
#include "plugins/mail_processing/com_module/com_module.h"
#include "zyn/host/crash_handler/wer_callback.h"

using plugins::mail_processing::AddinModule;

#define ZYN_ADDIN_EXPORT extern "C" __attribute__((visibility("default")))

// The shared object carries its own copy of the platform's stand-ins, whose
// module table does not know the loader's handle: the module names itself
// by an address inside it (the same file, so the same path and folder).
ZYN_ADDIN_EXPORT int zynModuleEntry(win::HMODULE, uint32_t reason, void* reserved) {
  win::HMODULE self = nullptr;
  if (!win::GetModuleHandleExW(
          win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const void*>(&zynModuleEntry), &self)) {
    return reason == win::DLL_PROCESS_ATTACH ? 0 : 1;
  }
  return AddinModule::OnModuleEntry(self, reason, reserved);
}

ZYN_ADDIN_EXPORT com::HRESULT DllGetClassObject(const com::CLSID& clsid, const com::IID& iid, void** out) {
  return AddinModule::GetClassObject(clsid, iid, out);
}

ZYN_ADDIN_EXPORT com::HRESULT DllCanUnloadNow() { return AddinModule::CanUnloadNow(); }

ZYN_ADDIN_EXPORT com::HRESULT DllRegisterServer() { return AddinModule::RegisterServer(); }

ZYN_ADDIN_EXPORT com::HRESULT DllUnregisterServer() { return AddinModule::UnregisterServer(); }

ZYN_ADDIN_EXPORT com::IUnknown* ExchEntryPoint() { return AddinModule::ExchEntryPoint(); }

// The error-reporting callbacks come from the crash handler's library; the
// table keeps them in the shared object, where exports.map exports them.
extern "C" __attribute__((used)) void* const zynAddinWerCallbacks[] = {
    reinterpret_cast<void*>(&OutOfProcessExceptionEventCallback),
    reinterpret_cast<void*>(&OutOfProcessExceptionEventSignatureCallback),
    reinterpret_cast<void*>(&OutOfProcessExceptionEventDebuggerLaunchCallback),
};
