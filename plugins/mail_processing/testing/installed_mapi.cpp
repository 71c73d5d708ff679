// plugins/mail_processing/testing/installed_mapi.cpp
#include "plugins/mail_processing/testing/installed_mapi.h"

#include <filesystem>
#include <stdexcept>

#include "platform/mapi/modules/module_host.h"
#include "platform/win/core/utf8.h"
#include "platform/win/registry/registry.h"
#include "platform/win/registry/testing/registry_testing.h"
#include "plugins/mail_processing/mapi_loader/mapi_edk.h"

namespace plugins::mail_processing::testing {

namespace {

void Check(uint32_t error, const char* what) {
  if (error != 0) throw std::runtime_error(std::string("installing the mail client's MAPI: ") + what);
}

}  // namespace

InstalledMapi::InstalledMapi(const std::string& runtimeRoot) {
  namespace rt = win::registry_testing;
  rt::ResetControls();
  mapi::modules::ResetModuleRecords();
  mapi::modules::InstallStubLibrary();
  const std::string dll = std::filesystem::canonical(
                              mapi::modules::InstallMapiLibrary(runtimeRoot + "/Program Files/Office16/OLMAPI32.DLL"))
                              .string();
  Check(rt::SeedString(win::HKEY_LOCAL_MACHINE, kOutlookClientKey, u"MSIComponentID", kMailClientMapiComponent),
        "component id");
  Check(rt::SeedString(win::HKEY_LOCAL_MACHINE, kOutlookClientKey, u"MSIApplicationLCID", u"1033"), "qualifier");
  Check(rt::SeedString(win::HKEY_LOCAL_MACHINE, kOutlookClientKey, u"MSIOfficeLCID", u"1033"), "office qualifier");
  Check(mapi::modules::RegisterComponentPath(kMailClientMapiComponent, u"1033", win::Utf8ToUtf16Lossy(dll)),
        "component path");
  Check(rt::SeedString(win::HKEY_LOCAL_MACHINE, kMailClientsKey, u"", kOutlookClientName), "default client");
  m_library = dll;
}

InstalledMapi::~InstalledMapi() {
  mapi::modules::ResetModuleRecords();
  win::registry_testing::ResetControls();
}

}  // namespace plugins::mail_processing::testing
