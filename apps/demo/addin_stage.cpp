// apps/demo/addin_stage.cpp
#include "apps/demo/addin_stage.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "apps/demo/demo_checks.h"
#include "apps/demo/machine.h"
#include "apps/product_standin/product_install.h"
#include "platform/com/interfaces.h"
#include "platform/mail_client/mail_client.h"
#include "platform/mapi/store.h"
#include "platform/win/core/utf8.h"
#include "platform/win/module/module.h"
#include "plugins/mail_processing/com_module/com_module.h"
#include "plugins/mail_processing/options_pages/property_page.h"
#include "plugins/registry/registry_impl.h"

namespace zyn::demo {
namespace {

using plugins::mail_processing::CLSID_Addin;
using plugins::mail_processing::CLSID_PageUnableToConnect;
using GetClassObjectFn = com::HRESULT (*)(const com::CLSID&, const com::IID&, void**);
using NoArgumentFn = com::HRESULT (*)();

std::string Narrow(std::u16string_view text) { return win::Utf16ToUtf8(text).value_or("?"); }

plugins::RegistryKeyPath Hkcr(std::u16string_view path) {
  return {win::HKEY_CLASSES_ROOT, zyn::wstring_t(path.data(), path.size())};
}

// What the mail client finds for one add-in entry: the class id text and the
// file of its in-process server, or nothing.
struct FoundAddin {
  std::u16string progId, clsid, file;
};

std::optional<FoundAddin> FindLoadedAtStart(plugins::RegistryKey& registry) {
  const plugins::RegistryKeyPath addins{win::HKEY_LOCAL_MACHINE,
                                        zyn::wstring_t(plugins::mail_processing::kMailClientAddinsKey)};
  zyn::vector_t<zyn::wstring_t> names;
  registry.EnumerateSubkeys(addins, names);
  for (const zyn::wstring_t& name : names) {
    const plugins::RegistryKeyPath entry = plugins::RegistryKeyPath::Child(addins, name.view());
    if (registry.GetDwordValue(entry, u"LoadBehavior") != 3u) continue;
    const auto clsid = registry.GetStringValue(Hkcr(std::u16string(name.view()) + u"\\CLSID"), u"");
    if (!clsid) continue;
    const auto file =
        registry.GetStringValue(Hkcr(u"CLSID\\" + std::u16string(clsid->view()) + u"\\InprocServer32"), u"");
    if (!file) continue;
    return FoundAddin{std::u16string(name.view()), std::u16string(clsid->view()), std::u16string(file->view())};
  }
  return std::nullopt;
}

// The add-in's trace files in `folder` and their text, one after the other.
std::string ReadTraceFiles(const std::string& folder, size_t& count) {
  std::string text;
  count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    text.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++count;
  }
  return text;
}

// The mail client at start: a store with one message, the client's
// user-interface thread, the add-in made through its class object and
// connected (OnConnection); one new mail is delivered (NewMailEx) and it is
// disconnected. The product is installed beside the add-in (its descriptor
// module, its environment key) and the mail client's MAPI is installed, so
// the add-in's framework starts and it loads MAPI itself. No product process
// runs here, so the product's settings cannot be read: the new mail is not
// scanned and the failed lookup is traced.
bool ConnectAtStart(GetClassObjectFn getClassObject, const std::string& traceFolder, std::ostream& out) {
  bool ok = true;
  std::ifstream file(std::filesystem::path(ZYN_DEMO_MAIL_DIR) / "plain.eml", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto store = mapi::Store::Create();
  std::string id;
  try {
    id = store->AddMessage(mapi::LoadEml(text, store.get()));
  } catch (const std::exception& e) {
    return Check(out, false, std::string("testing/mail/plain.eml read: ") + e.what());
  }
  mapi::SetCurrentStore(store);
  {
    mail_client::MailClient client({.version = u"16.0.1"});
    com::HRESULT made = com::E_FAIL, connected = com::E_FAIL, disconnected = com::E_FAIL;
    client.Run([&] {
      com::ComPtr<com::IClassFactory> factory;
      com::ComPtr<outlook::IDTExtensibility2> addin;
      made = getClassObject(CLSID_Addin, com::IID_IClassFactory, factory.VoidRef());
      if (com::SUCCEEDED(made)) {
        made = factory->CreateInstance(nullptr, outlook::IID_IDTExtensibility2, addin.VoidRef());
      }
      factory.Reset();
      if (com::FAILED(made)) return;
      connected = client.Connect(addin.Get());
      if (com::SUCCEEDED(connected)) {
        client.FireNewMailEx(std::u16string(id.begin(), id.end()));
        disconnected = client.Disconnect();
      }
    });
    ok = Check(out, made == com::S_OK, "the mail client creates Addin through the class map (IDTExtensibility2)") && ok;
    ok = Check(out, connected == com::S_OK,
               "OnConnection: S_OK (the framework started from the product's descriptor; MAPI loaded)") &&
         ok;
    if (connected == com::S_OK) {
      out << "    connected (version 16.0.1); one new mail delivered (NewMailEx " << id << ")\n";
      ok = Check(out, disconnected == com::S_OK, "OnDisconnection: S_OK") && ok;
    }
  }
  mapi::SetCurrentStore(nullptr);

  // The add-in traced into the product's trace folder; its files were
  // closed when the framework went down at disconnection.
  size_t files = 0;
  const std::string traces = ReadTraceFiles(traceFolder, files);
  ok = Check(out, files >= 1, std::to_string(files) + " trace file(s) of the add-in in " + traceFolder) && ok;
  ok = Check(out, traces.find("Application: ") != std::string::npos && traces.find("16.0.1") != std::string::npos,
             "the add-in traced the mail client it connected to (\"Application: ..., version: 16.0.1\")") &&
       ok;
  ok = Check(out, traces.find("=> OnNewMailEx") != std::string::npos && traces.find("loader_impl(") != std::string::npos,
             "it took the new mail and traced that the product cannot be reached") &&
       ok;
  ok = Check(out, traces.find("End of trace file") != std::string::npos,
             "its trace file was closed when the framework went down") &&
       ok;
  return ok;
}

}  // namespace

bool RunAddinStage(const AddinStagePlan& plan, std::ostream& out) {
  // The machine as the mail client finds it: its own MAPI installed, and the
  // product with the add-in in its folder and its descriptor module beside.
  const Machine machine(plan.folder + "/addin", plan.descriptor, plan.addin, out);
  if (!machine.ok()) return false;
  const product_standin::InstalledProduct* product = &machine.product();
  bool ok = true;
  std::error_code ec;
  const std::u16string path = win::Utf8ToUtf16Lossy(std::filesystem::canonical(product->addin(), ec).string());
  win::HMODULE installer = win::LoadLibraryW(path.c_str());
  if (!Check(out, installer != nullptr, "the installer loads " + Narrow(path))) return false;
  auto registerServer = reinterpret_cast<NoArgumentFn>(win::GetProcAddress(installer, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<NoArgumentFn>(win::GetProcAddress(installer, "DllUnregisterServer"));
  ok = Check(out, registerServer != nullptr && unregisterServer != nullptr, "it exports its registration") && ok;
  if (!ok) return false;
  ok = Check(out, registerServer() == com::S_OK, "DllRegisterServer: classes, ProgIDs, type library, add-in key") && ok;

  plugins::RegistryKey registry;
  const std::optional<FoundAddin> found = FindLoadedAtStart(registry);
  ok = Check(out, found.has_value(), "the mail client finds an add-in to load at start (LoadBehavior 3)") && ok;
  if (found) {
    out << "    " << Narrow(found->progId) << " -> " << Narrow(found->clsid) << "\n    -> " << Narrow(found->file)
        << "\n";
    ok = Check(out, found->clsid == win::Utf8ToUtf16Lossy(com::GuidToString(CLSID_Addin)), "its class is Addin") && ok;
    ok = Check(out, found->file == path, "its in-process server is this shared object") && ok;
    win::HMODULE client = win::LoadLibraryW(found->file.c_str());
    ok = Check(out, client == installer, "the mail client loads the same module") && ok;
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(win::GetProcAddress(client, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<NoArgumentFn>(win::GetProcAddress(client, "DllCanUnloadNow"));
    ok = Check(out, getClassObject != nullptr && canUnload != nullptr && win::GetProcAddress(client, "ExchEntryPoint"),
               "it exports DllGetClassObject, DllCanUnloadNow and ExchEntryPoint") &&
         ok;
    if (getClassObject != nullptr && canUnload != nullptr) {
      com::ComPtr<com::IClassFactory> factory;
      com::ComPtr<com::IUnknown> page;
      const bool made =
          getClassObject(CLSID_PageUnableToConnect, com::IID_IClassFactory, factory.VoidRef()) == com::S_OK &&
          factory->CreateInstance(nullptr, outlook::IID_PropertyPage, page.VoidRef()) == com::S_OK;
      factory.Reset();
      ok = Check(out, made, "the options page for an unreachable product is created (PropertyPage)") && ok;
      ok = Check(out, canUnload() == com::S_FALSE, "DllCanUnloadNow: S_FALSE while the page lives") && ok;
      page.Reset();
      ok = Check(out, canUnload() == com::S_OK, "DllCanUnloadNow: S_OK once it is released") && ok;
      ok = ConnectAtStart(getClassObject, product->traceFolder(), out) && ok;
      ok = Check(out, canUnload() == com::S_OK, "DllCanUnloadNow: S_OK once the mail client let the add-in go") && ok;
    }
    (void)win::FreeLibrary(client);
  }

  ok = Check(out, unregisterServer() == com::S_OK, "DllUnregisterServer") && ok;
  ok = Check(out, !FindLoadedAtStart(registry).has_value(), "the add-in key is gone") && ok;
  ok = Check(out, registry.KeyExists(Hkcr(u"CLSID")), "the CLSID root stays") && ok;
  return ok;
}

}  // namespace zyn::demo
