// apps/demo/addin_stage.cpp
#include "apps/demo/addin_stage.h"

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>

#include "apps/demo/demo_checks.h"
#include "apps/demo/machine.h"
#include "apps/demo/mail_set.h"
#include "apps/demo/product_process.h"
#include "apps/product_standin/product_install.h"
#include "apps/product_standin/product_scanner.h"
#include "apps/product_standin/product_services.h"
#include "apps/product_standin/product_settings.h"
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

// For printed text only: if the conversion fails, the whole text becomes "?", so the result must
// not be used as a path or a key.
std::string Narrow(std::u16string_view text) { return win::Utf16ToUtf8(text).value_or("?"); }

plugins::RegistryKeyPath Hkcr(std::u16string_view path) {
  return {win::HKEY_CLASSES_ROOT, zyn::wstring_t(path.data(), path.size())};
}

// What the mail client finds for one add-in entry: the class id text and the
// file of its in-process server, or nothing.
struct FoundAddin {
  // progId is the entry's subkey name, clsid the class id text as the registry holds it, and file
  // the server path read through that class id.
  std::u16string progId, clsid, file;
};

// Follows the chain from add-in entry to ProgID to class id to server file and returns the first
// entry for which every link is there. An entry with a broken link is passed over, not reported.
// The stage calls this again after unregistering, when nothing must be found.
std::optional<FoundAddin> FindLoadedAtStart(plugins::RegistryKey& registry) {
  const plugins::RegistryKeyPath addins{win::HKEY_LOCAL_MACHINE,
                                        zyn::wstring_t(plugins::mail_processing::kMailClientAddinsKey)};
  zyn::vector_t<zyn::wstring_t> names;
  registry.EnumerateSubkeys(addins, names);
  for (const zyn::wstring_t& name : names) {
    const plugins::RegistryKeyPath entry = plugins::RegistryKeyPath::Child(addins, name.view());
    // LoadBehavior 3 means loaded at startup and connected; entries with another value are not
    // loaded at start.
    if (registry.GetDwordValue(entry, u"LoadBehavior") != 3u) continue;
    // The entry's subkey name doubles as the ProgID, so the class id is looked up under
    // HKEY_CLASSES_ROOT by that same name.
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
  // With an error code, opening a folder that does not exist yet gives an empty range instead of
  // an exception, so a caller can poll before the first trace file is there. The order of the
  // files is unspecified: search the joined text, but do not rely on which file comes first.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    text.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++count;
  }
  return text;
}

// Two more received messages (testing/mail/plain.eml under other
// subjects): the product is ended under the first one's scan; the second,
// queued behind it, is opened for reading meanwhile.
constexpr char16_t kHeldSubject[] = u"Held by the product";
constexpr char16_t kOpenedSubject[] = u"Opened while queued";

// testing/mail/plain.eml under `subject`, added to `store`; its entry id.
std::string AddPlainAs(mapi::Store& store, std::u16string_view subject) {
  // An exception from reading or parsing is not caught here; ConnectAtStart turns it into a failed
  // check.
  auto message = mapi::LoadEml(ReadFile(std::filesystem::path(ZYN_DEMO_MAIL_DIR) / "plain.eml"), &store);
  // The subject is what tells this message's scans apart in the journal, and it has to be set
  // before the message is moved into the store.
  mapi::Put(message->props, mapi::MakeWide(mapi::PR_SUBJECT_W, subject));
  return store.AddMessage(std::move(message));
}

// A received message of `attachments` attachments of `size` bytes each (no
// test string), as RFC 5322 text.
std::string BulkMessage(int number, int attachments, size_t size) {
  // The 64 characters of the base64 alphabet, so whatever index is picked below, the body stays
  // decodable.
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = "From: Load <load@example.com>\r\nTo: Accounts <accounts@example.com>\r\nSubject: Bulk " +
                     std::to_string(number) +
                     "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                     "--b\r\nContent-Type: text/plain\r\n\r\nMeasured.\r\n";
  for (int a = 0; a < attachments; ++a) {
    text += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"part" +
            std::to_string(a) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // Base64 of `size` bytes: 4 characters per 3 bytes, 76 per line.
    const size_t characters = (size + 2) / 3 * 4;
    for (size_t i = 0; i < characters; ++i) {
      // Stepping by 7, which shares no factor with 64, runs through the whole alphabet before
      // repeating; part 0 of message 0 begins "AHOV". The attachment and message numbers shift the
      // starting character.
      text.push_back(kDigits[(i * 7 + a + number) % 64]);
      if (i % 76 == 75) text += "\r\n";
    }
    text += "\r\n";
  }
  return text + "--b--\r\n";
}

// With $ZYN_DEMO_MEASURE set to a count: that many received messages of ten
// attachments of 100 KiB each, scanned end to end; prints messages per
// second (nothing is checked).
void Measure(mail_client::MailClient& client, mapi::Store& store, const MailSet::Records& records, std::ostream& out) {
  const char* count = std::getenv("ZYN_DEMO_MEASURE");
  // An unset variable, text that is not a number, zero and negative counts all end here, so a
  // normal run of the stage skips the measurement.
  const int messages = count != nullptr ? std::atoi(count) : 0;
  if (messages <= 0) return;
  std::u16string ids;
  for (int i = 0; i < messages; ++i) {
    const std::string id = store.AddMessage(mapi::LoadEml(BulkMessage(i, 10, 100 * 1024), &store));
    // The ids are collected into one comma-separated list, so the client announces all the
    // messages in a single event. Loading and storing them happens before the clock starts and is
    // not measured.
    ids += (ids.empty() ? u"" : u",") + std::u16string(id.begin(), id.end());
  }
  // The journal already holds the scans of the demo's own messages, so the wait below counts only
  // what is added beyond this number.
  const size_t before = records().size();
  const auto start = std::chrono::steady_clock::now();
  client.Run([&] { client.FireNewMailEx(ids); });
  const bool done = WaitFor([&] { return records().size() >= before + static_cast<size_t>(messages); });
  // Taken after the wait, so it covers the time from the announcement to the last scan seen in the
  // journal: 20 messages in 4 seconds are printed as 5 per second. If the wait gives up, the rate
  // is printed as 0.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out << "    measured: " << messages << " received messages of 10 attachments of 100 KiB each scanned end to end in "
      << seconds << " s: " << (done ? messages / seconds : 0.0) << " messages per second"
      << (done ? "" : " (not all were scanned within 60 s)") << "\n";
}

// The mail client at start, with the product's process running: a store
// with the demo's messages, the client's user-interface thread, the add-in
// made through its class object and connected (OnConnection: its framework
// starts from the product's descriptor, it loads the installed MAPI). The
// received messages are scanned on its background thread, one is read and
// one sent, every scan crossing to the product's process over the legacy
// remote layer. Then the product is ended during a scan: the scan fails, the
// add-in queues the message again, and once a new product process runs the
// next attempt connects anew and scans it.
bool ConnectAtStart(GetClassObjectFn getClassObject, const AddinStagePlan& plan, const Machine& machine,
                    std::ostream& out) {
  // Collects the verdict. Throughout, Check stands to the left of "&& ok" so that it still runs
  // and prints its line after an earlier failure; swapping the two would silence later checks.
  // Early returns are kept for failures that leave nothing to go on with.
  bool ok = true;
  const product_standin::ProductOptions options = product_standin::ProductOptions::InFolder(machine.product().folder());
  {
    // The enclosing block closes the stream, so the settings are flushed to disk before the
    // product's process is started.
    std::ofstream settings(options.settingsFile, std::ios::binary);
    settings << "# the stand-in product's settings of the add-in\n"
             << product_standin::FormatSettings(product_standin::DefaultSettings());
  }
  // Reads the journal file anew on each call. The scans are recorded by another process, so this
  // is how the waits below see its progress.
  const MailSet::Records records = [&] { return product_standin::ScanJournal::ReadFile(options.journalFile); };
  std::string why;
  const std::string heldSubject = win::Utf16ToUtf8(kHeldSubject).value_or("?");
  const std::string openedSubject = win::Utf16ToUtf8(kOpenedSubject).value_or("?");
  // The third argument names the subject whose scan this process holds. The replacement process
  // further down is made without it, so there the same message goes through.
  auto product = std::make_unique<ProductProcess>(plan.product, machine.product().folder(), heldSubject);
  if (!Check(out, product->Start(why),
             "the product's process runs and has published its root as "
             "\"qh_loader_remote_object\"" +
                 (why.empty() ? "" : ": " + why))) {
    return false;
  }
  out << "    the product's process " << product->pid() << ": " << plan.product << " (it holds the scan of \""
      << heldSubject << "\")\n";

  MailSet mails;
  if (!mails.Seed(out)) return false;
  std::string held, opened;
  try {
    // Both are only put into the store here; their ids are kept so that each can be announced at
    // the right moment, after the product has been made to wait.
    held = AddPlainAs(*mails.store(), kHeldSubject);
    opened = AddPlainAs(*mails.store(), kOpenedSubject);
  } catch (const std::exception& e) {
    return Check(out, false, std::string("testing/mail/plain.eml read: ") + e.what());
  }
  // Text of the message before any scan, compared at the end to show that a failed and a repeated
  // scan left it as it was.
  const std::string heldBefore = mapi::WriteEml(*mails.store()->FindMessage(held));
  mapi::SetCurrentStore(mails.store());
  {
    // The client lives in this block, so it is gone before the current store is cleared and before
    // the trace is searched for its closing line. The version given here is looked for in the
    // trace.
    mail_client::MailClient client({.version = u"16.0.1"});
    // They start as failures, so a step that is never reached cannot pass for a success.
    com::HRESULT made = com::E_FAIL, connected = com::E_FAIL, disconnected = com::E_FAIL;
    com::ComPtr<outlook::IDTExtensibility2> addin;
    // Creating and connecting run on the client's own thread, as do the later events and the
    // disconnection. The add-in pointer is declared outside because it must outlive this task.
    client.Run([&] {
      com::ComPtr<com::IClassFactory> factory;
      made = getClassObject(CLSID_Addin, com::IID_IClassFactory, factory.VoidRef());
      if (com::SUCCEEDED(made)) {
        made = factory->CreateInstance(nullptr, outlook::IID_IDTExtensibility2, addin.VoidRef());
      }
      factory.Reset();
      if (com::FAILED(made)) return;
      connected = client.Connect(addin.Get());
      // Mail is announced only to a connected add-in, in the same task as the connection, so no
      // other task of this stage comes between them.
      if (com::SUCCEEDED(connected)) mails.DeliverReceived(client);
    });
    ok = Check(out, made == com::S_OK, "the mail client creates Addin through the class map (IDTExtensibility2)") && ok;
    ok = Check(out, connected == com::S_OK,
               "OnConnection: S_OK (the framework started from the product's descriptor; MAPI loaded)") &&
         ok;
    // Without a connection nothing would be scanned and each wait below would only run into its
    // time limit, so the stage goes straight to the closing checks.
    if (connected == com::S_OK) {
      ok = Check(out, mails.WaitForReceived(records),
                 "the background thread scanned every received message and the message it carries, in the "
                 "product's process") &&
           ok;
      client.Run([&] { mails.ReadAndSend(client); });
      // Called from this thread, not inside Run, because it hands its own task to the client and
      // then waits. It needs a living product, so it comes before the kill.
      Measure(client, *mails.store(), records, out);

      // The product ends under a scan (it holds the scan of this one
      // subject), and a new one takes over.
      client.Run([&] { client.FireNewMailEx(std::u16string(held.begin(), held.end())); });
      // The product's "holding" line in the journal proves that the scan has arrived. Killing the
      // process before that would not test a scan that breaks off midway.
      ok = Check(out, WaitFor([&] {
                   return ReadFile(options.journalFile).find("holding " + heldSubject) != std::string::npos;
                 }),
                 "its scan reached the product and waits there") &&
           ok;
      // The second message waits in the add-in's queue behind the held one;
      // opened for reading, it is taken out of the queue and scanned at once.
      client.Run([&] {
        // The announcement puts the message in the queue, where the held scan blocks its turn;
        // opening the item then has to bring its scan forward.
        client.FireNewMailEx(std::u16string(opened.begin(), opened.end()));
        auto item = client.ItemFromStore(std::u16string(opened.begin(), opened.end()));
        client.OpenItem(item.Get());
        client.FireUnload(item.Get());
      });
      // Checked at once, without waiting: the scan must be complete by the time the client's task
      // has returned.
      ok = Check(out, ScansOf(records(), openedSubject).size() == 1,
                 "\"" + openedSubject + "\", queued behind it and opened for reading, was scanned at once") &&
           ok;
      // SIGKILL cannot be caught, so the product gets no chance to answer the scan or to shut down
      // in order. The wait status tells this death apart from an exit of its own.
      const int status = product->End(SIGKILL);
      ok = Check(out, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
                 "the product's process was killed during the scan") &&
           ok;
      size_t files = 0;
      // Waiting for the trace line before starting a new product makes sure the failure path was
      // taken; a new process started sooner could hide it. The file count is not used here.
      ok = Check(out, WaitFor([&] {
                   return ReadTraceFiles(machine.product().traceFolder(), files).find("[ASYNC] Message queued again") !=
                          std::string::npos;
                 }),
                 "the scan failed and the add-in queued the message again (traced)") &&
           ok;
      // The new object is built first and the old one destroyed by the assignment; the process
      // itself starts only with the next call.
      product = std::make_unique<ProductProcess>(plan.product, machine.product().folder());
      ok = Check(out, product->Start(why), "a new product process runs" + (why.empty() ? "" : ": " + why)) && ok;
      // Only the newest record of this subject has to be a success.
      ok = Check(out, WaitFor([&] {
                   const auto scans = ScansOf(records(), heldSubject);
                   return !scans.empty() && scans.back().result == zyn::sOk;
                 }),
                 "the next attempt connected to it anew and scanned \"" + heldSubject + "\"") &&
           ok;
      // The last reference is dropped on the client's thread, right after disconnecting. One left
      // over would keep the module from reporting that it can unload.
      client.Run([&] {
        disconnected = client.Disconnect();
        addin = nullptr;
      });
      ok = Check(out, disconnected == com::S_OK, "OnDisconnection: S_OK") && ok;
      // The message may no longer be found; that counts as a failed check instead of being
      // dereferenced.
      const auto heldAfter = mails.store()->FindMessage(held);
      ok = Check(out, heldAfter && mapi::WriteEml(*heldAfter) == heldBefore, "the held message is saved unchanged") &&
           ok;
      // Asked a second time because the queue has moved on since: a leftover queue entry would
      // have raised the count to 2.
      ok = Check(out, ScansOf(records(), openedSubject).size() == 1,
                 "the opened one was not scanned again from the queue") &&
           ok;
    }
  }
  mapi::SetCurrentStore(nullptr);
  (void)product->End(SIGTERM);
  // The journal is a file, so it can still be read now that the product has been ended.
  ok = mails.Report(records(), plan.folder + "/mail", out) && ok;

  // Read afresh after the client is gone, since the closing line is written only when the add-in's
  // framework shuts down.
  size_t files = 0;
  const std::string traces = ReadTraceFiles(machine.product().traceFolder(), files);
  ok = Check(out, files >= 1,
             std::to_string(files) + " trace file(s) of the add-in in " + machine.product().traceFolder()) &&
       ok;
  ok = Check(out, traces.find("Application: ") != std::string::npos && traces.find("16.0.1") != std::string::npos,
             "the add-in traced the mail client it connected to (\"Application: ..., version: 16.0.1\")") &&
       ok;
  ok = Check(out, traces.find("connection for 'qh_loader_remote_object'") != std::string::npos,
             "it reached the product over the legacy remote layer (\"connection for 'qh_loader_remote_object'\")") &&
       ok;
  ok = Check(out, traces.find("End of trace file") != std::string::npos,
             "its trace file was closed when the framework went down") &&
       ok;
  out << "    the product's scan journal: " << options.journalFile << "\n";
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
  // The canonical path has no links or relative parts, so it can be compared as plain text with
  // the file name found in the registry.
  const std::u16string path = win::Utf8ToUtf16Lossy(std::filesystem::canonical(product->addin(), ec).string());
  win::HMODULE installer = win::LoadLibraryW(path.c_str());
  if (!Check(out, installer != nullptr, "the installer loads " + Narrow(path))) return false;
  auto registerServer = reinterpret_cast<NoArgumentFn>(win::GetProcAddress(installer, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<NoArgumentFn>(win::GetProcAddress(installer, "DllUnregisterServer"));
  ok = Check(out, registerServer != nullptr && unregisterServer != nullptr, "it exports its registration") && ok;
  // Both functions are called below without another test, so a missing one ends the stage here.
  if (!ok) return false;
  // A failed registration is noted but does not end the stage. From here on there is no early
  // return, so the unregistration at the end is reached whatever the checks say.
  ok = Check(out, registerServer() == com::S_OK, "DllRegisterServer: classes, ProgIDs, type library, add-in key") && ok;

  plugins::RegistryKey registry;
  const std::optional<FoundAddin> found = FindLoadedAtStart(registry);
  ok = Check(out, found.has_value(), "the mail client finds an add-in to load at start (LoadBehavior 3)") && ok;
  if (found) {
    out << "    " << Narrow(found->progId) << " -> " << Narrow(found->clsid) << "\n    -> " << Narrow(found->file)
        << "\n";
    ok = Check(out, found->clsid == win::Utf8ToUtf16Lossy(com::GuidToString(CLSID_Addin)), "its class is Addin") && ok;
    ok = Check(out, found->file == path, "its in-process server is this shared object") && ok;
    // Loading the same file again gives the same handle and a second reference. Only this one is
    // given back below; the installer's stays, which keeps the unregister function callable
    // afterwards.
    win::HMODULE client = win::LoadLibraryW(found->file.c_str());
    ok = Check(out, client == installer, "the mail client loads the same module") && ok;
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(win::GetProcAddress(client, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<NoArgumentFn>(win::GetProcAddress(client, "DllCanUnloadNow"));
    // ExchEntryPoint is only looked up, never called.
    ok = Check(out, getClassObject != nullptr && canUnload != nullptr && win::GetProcAddress(client, "ExchEntryPoint"),
               "it exports DllGetClassObject, DllCanUnloadNow and ExchEntryPoint") &&
         ok;
    if (getClassObject != nullptr && canUnload != nullptr) {
      com::ComPtr<com::IClassFactory> factory;
      com::ComPtr<com::IUnknown> page;
      const bool made =
          getClassObject(CLSID_PageUnableToConnect, com::IID_IClassFactory, factory.VoidRef()) == com::S_OK &&
          factory->CreateInstance(nullptr, outlook::IID_PropertyPage, page.VoidRef()) == com::S_OK;
      // The class factory is let go first, so that the page alone accounts for the S_FALSE
      // expected next.
      factory.Reset();
      ok = Check(out, made, "the options page for an unreachable product is created (PropertyPage)") && ok;
      ok = Check(out, canUnload() == com::S_FALSE, "DllCanUnloadNow: S_FALSE while the page lives") && ok;
      page.Reset();
      ok = Check(out, canUnload() == com::S_OK, "DllCanUnloadNow: S_OK once it is released") && ok;
      ok = ConnectAtStart(getClassObject, plan, machine, out) && ok;
      // ConnectAtStart has released the add-in and destroyed its client by now, so any object
      // still counted was left behind by that run.
      ok = Check(out, canUnload() == com::S_OK, "DllCanUnloadNow: S_OK once the mail client let the add-in go") && ok;
    }
    (void)win::FreeLibrary(client);
  }

  ok = Check(out, unregisterServer() == com::S_OK, "DllUnregisterServer") && ok;
  ok = Check(out, !FindLoadedAtStart(registry).has_value(), "the add-in key is gone") && ok;
  // The CLSID key is shared by all registered classes: unregistering may remove the add-in's own
  // entries below it, but not the key itself.
  ok = Check(out, registry.KeyExists(Hkcr(u"CLSID")), "the CLSID root stays") && ok;
  return ok;
}

}  // namespace zyn::demo
