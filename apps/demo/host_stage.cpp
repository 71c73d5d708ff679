// apps/demo/host_stage.cpp
#include "apps/demo/host_stage.h"
#include "apps/demo/demo_checks.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/descriptor/descriptor_interfaces.h"
#include "plugins/descriptor/suite_descriptor.h"
#include "plugins/loader/loader.h"
#include "plugins/mail_remoting/modules/remoting_modules.h"
#include "zyn/base/result.h"
#include "zyn/host/crash_dump/interfaces.h"
#include "zyn/meta/meta_info.h"
#include "zyn/registries/registry_interfaces.h"

namespace zyn::demo {
namespace {

namespace fs = std::filesystem;

// Widens char by char, one UTF-16 unit for each byte, so the text has to be ASCII: "/tmp" becomes
// four units.
std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The demo product's trace settings: outputs 0 and 1 off, trace files on at
// level 700 in the demo's folder.
class DemoTraceSource : public ObjectImpl<plugins::ITraceSettingsSource, plugins::ITraceFileSettingsSource> {
 public:
  explicit DemoTraceSource(std::u16string folder) : m_folder(std::move(folder)) {}
  // The assignment binds tighter than the comma: the value is stored first and sOk is what gets
  // returned. The other one-line getters here work the same way.
  result_t IsEncryptionEnabled(uint8_t* v) noexcept override { return *v = 0, sOk; }
  result_t IsTraceEnabled(uint8_t* v) noexcept override { return *v = 0, sOk; }
  result_t GetTraceLevel(uint32_t* v) noexcept override { return *v = ITracer::tlINF, sOk; }
  result_t GetSecondarySwitch(uint8_t* v) noexcept override { return *v = 0, sOk; }
  result_t GetSecondaryLevel(uint32_t* v) noexcept override { return *v = 0, sOk; }
  result_t GetChannelName(const char16_t* key, wstring_t* name) noexcept override {
    // A channel is simply named by its key. The length is counted up to the terminator, so the key
    // must be a null-terminated string.
    name->assign(key, std::char_traits<char16_t>::length(key));
    return sOk;
  }
  result_t GetDumpFilePrefix(wstring_t* prefix) noexcept override {
    prefix->assign(u"DEMO", 4);
    return sOk;
  }
  result_t IsFileTraceEnabled(uint8_t* v) noexcept override { return *v = 1, sOk; }
  result_t GetTraceFolder(wstring_t* folder) noexcept override {
    folder->assign(m_folder.data(), m_folder.size());
    return sOk;
  }

 private:
  // A copy of the folder text, so the source does not depend on the lifetime of the descriptor
  // that made it.
  std::u16string m_folder;
};

// The demo's dump settings: dump files are named "demo", the two other texts are empty and the
// flag is off.
class DemoDumpSource : public ObjectImpl<plugins::IDumpSettingsSource> {
 public:
  DemoDumpSource() = default;
  result_t GetFirstText(wstring_t* text) noexcept override { return text->assign(u"", 0), sOk; }
  result_t GetDumpFileName(wstring_t* name) noexcept override { return name->assign(u"demo", 4), sOk; }
  result_t GetThirdText(wstring_t* text) noexcept override { return text->assign(u"", 0), sOk; }
  result_t GetFlag(uint8_t* flag) noexcept override { return *flag = 0, sOk; }
};

// The demo's product descriptor.
class DemoDescriptor final : public plugins::IProductDescriptor {
 public:
  // The members are initialized in the order they are declared, so m_folder has to stay ahead of
  // m_trace, whose source is built from it. Both sources start at 0 references; the objptr_t
  // around each takes the first.
  explicit DemoDescriptor(const std::string& folder)
      : m_folder(Utf16(folder)),
        m_trace(objptr_t<plugins::ITraceSettingsSource>(new DemoTraceSource(m_folder))),
        m_dump(objptr_t<plugins::IDumpSettingsSource>(new DemoDumpSource)) {}
  wstring_t GetModulePath() const override { return wstring_t(m_folder.data(), m_folder.size()); }
  wstring_t GetRegistryRoot() const override { return {}; }
  wstring_t GetDataFolder() const override { return wstring_t(m_folder.data(), m_folder.size()); }
  wstring_t GetBaseFolder() const override { return {}; }
  plugins::ProductAddress GetProductAddress() const override { return {}; }
  const plugins::TraceSettingsAdapter& GetTraceSettings() const override { return m_trace; }
  const plugins::DumpSettingsAdapter& GetDumpSettings() const override { return m_dump; }
  wstring_t GetRegistryRootText() const override { return {}; }

 private:
  std::u16string m_folder;
  plugins::TraceSettingsAdapter m_trace;
  plugins::DumpSettingsAdapter m_dump;
};

// The loader's dependencies take a plain function, which can carry no object with it, so the
// descriptor is reached through this pointer. It is set only while RunHostStage runs, and
// Descriptor() must not be called outside that time because it dereferences without a test.
DemoDescriptor* g_descriptor = nullptr;
const plugins::IProductDescriptor& Descriptor() { return *g_descriptor; }

using zyn::demo::Check;
using zyn::demo::Hex;

}  // namespace

// Installs the demo's dependencies, runs the loader inside a try block, restores the dependencies,
// and then reads the trace file that the run left. A failed check does not end the stage: the
// later ones still run and print, and the result is the conjunction of them.
bool RunHostStage(const std::string& folder, std::ostream& out) {
  const std::string hostFolder = folder + "/host";
  std::error_code ec;
  // An error here is not reported at once. It shows up at the end, when the number of trace files
  // in the folder is not 1.
  fs::create_directories(hostFolder, ec);
  DemoDescriptor descriptor(hostFolder + "/");
  g_descriptor = &descriptor;
  plugins::LoaderDependencies deps = plugins::LoaderDependencies::Default();
  deps.descriptor = &Descriptor;
  // This comes before Loader::Instance(), so that the framework is started with the demo's
  // descriptor instead of the default one.
  plugins::Loader::SetDependencies(&deps);

  bool ok = true;
  try {
    std::shared_ptr<plugins::ILoader> loader = plugins::Loader::Instance();
    out << "    the loader started the framework: trace and dump configuration, host and service locator,\n"
           "    tracer, product line, the ten basic services, typed-stream serializer factory, the service\n"
           "    locator's proxy/stub factory, crash dump service\n";
    objptr_t<host::ICrashDumpService> dumps;
    // Check stands to the left of "&& ok" so that it is called, and its line printed, even when an
    // earlier check has failed. The same order is kept in the checks below.
    ok =
        Check(out, loader->GetCrashDumpService(dumps.Ref()) == sOk && dumps, "the host has a crash dump service") && ok;
    // The add-in's two remoting modules, in the order it registers them.
    struct Registration {
      const char* what;
      // Both registration methods have this signature, so a row can name the one it needs and a
      // single loop can run the table.
      result_t (plugins::ILoader::*step)(GetObjectFactoryFn, clsid_t) noexcept;
      GetObjectFactoryFn entry;
      clsid_t clsid;
    } const registrations[] = {
        {"ILocalization's proxies and stubs", &plugins::ILoader::RegisterPSFactoryModule,
         &GetObjectFactory_GenericRemoting, kGenericPSFactoryClassId},
        {"the mail interfaces' proxies and stubs", &plugins::ILoader::RegisterPSFactoryModule,
         &GetObjectFactory_MailRemoting, kMailPSFactoryClassId},
        {"the localisation records' meta-information", &plugins::ILoader::RegisterMetaInfoModule,
         &GetObjectFactory_GenericRemoting, kGenericMetaInfoClassId},
        {"the mail records' meta-information", &plugins::ILoader::RegisterMetaInfoModule,
         &GetObjectFactory_MailRemoting, kMailMetaInfoClassId},
    };
    for (const Registration& r : registrations) {
      // The outer parentheses are needed because a call binds tighter than .*, and the loader is
      // dereferenced first because shared_ptr has no ->* operator.
      const result_t registered = ((*loader).*r.step)(r.entry, r.clsid);
      ok = Check(out, registered == sOk, std::string(r.what) + " registered: " + Hex(registered)) && ok;
    }
    // The framework's registries now answer from the modules.
    objptr_t<IServiceLocator> root;
    (void)loader->GetServiceLocator(root.Ref());
    // The results of the lookups below are dropped on purpose: a registry that was not found
    // leaves its pointer null, and the loops turn that into eNoInterface, so it appears as failed
    // checks and not as a crash.
    objptr_t<IPSFactoryRegistry> factories;
    objptr_t<IMetaInfoRegistryV1> records;
    (void)GetInterface(root.get(), factories);
    (void)GetInterface(root.get(), records);
    // The first id, 0x492B374D, is also the one asked of the product further down: its proxy/stub
    // factory must be found although no product offers the interface itself.
    for (const iid_t iid : {0x492B374Du, 0xAA79D81Bu, 0x8C8C26EEu}) {
      objptr_t<IObject> factory;
      const result_t found = factories ? factories->GetFactory(iid, factory.Ref()) : eNoInterface;
      ok = Check(out, found == sOk && factory, "proxy/stub factory of interface " + Hex(iid) + ": " + Hex(found)) && ok;
    }
    for (const uint32_t serid : {0x6680855Cu, 0x3B71E81Cu, 0xBC12396Du, 0x009E110Eu}) {
      const MetaInfo* info = nullptr;
      const result_t found = records ? records->GetMetaInfo(serid, &info) : eNoInterface;
      // The null test has to precede info->serid. Comparing the id also catches a registry that
      // answers with the description of a different record.
      ok = Check(out, found == sOk && info != nullptr && info->serid == serid,
                 "record " + Hex(serid) + " described: " + (info != nullptr && info->name ? info->name : "-")) &&
           ok;
    }
    objptr_t<IObject> scanner;
    // Here the failure is the expected outcome: the check passes for kProductInterfaceFailed and
    // for no other code, success included. The lookup also has to leave a line in the trace file,
    // which is searched for "loader_impl" at the end.
    const result_t product = loader->GetProductInterface(0x492B374Du, scanner.VoidRef());
    ok = Check(out, product == plugins::kProductInterfaceFailed,
               "no product runs here: the mail scanner is not found, " + Hex(product) + " (traced)") &&
         ok;
    // The crash dump service and this function's share of the loader are given up before
    // ReleaseLoader takes the framework down.
    dumps.reset();
    loader.reset();
    plugins::Loader::ReleaseLoader();
    out << "    the loader was released: the framework was torn down in its fixed order\n";
  } catch (...) {
    // Whatever was thrown in the block becomes one failed check. Check gives back false, so ok is
    // false from here on, and the stage still goes on to the clean-up and the trace file.
    ok = Check(out, false, "the framework started");
  }
  // The dependencies and the descriptor are locals of this function, so neither may stay reachable
  // once it returns. This runs after a failure too, because the exception was caught above.
  plugins::Loader::SetDependencies(nullptr);
  g_descriptor = nullptr;

  // The host's trace file.
  std::vector<fs::path> files;
  // With an error code, a folder that cannot be opened gives an empty range instead of an
  // exception, and the check below then reports 0 files.
  for (const auto& entry : fs::directory_iterator(hostFolder, ec)) files.push_back(entry.path());
  ok = Check(out, files.size() == 1, std::to_string(files.size()) + " trace file(s) in " + hostFolder) && ok;
  if (files.size() == 1) {
    std::ifstream in(files[0], std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. The text is read whole because it is used twice: line by line for display and
    // in one piece for the searches below.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out << "    --- " << files[0].filename().string() << " ---\n";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // The file is opened in binary mode and getline removes only the "\n", so a line ending in
      // "\r\n" would still carry its "\r" into the output.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out << "    | " << line << "\n";
    }
    out << "    ---\n";
    ok = Check(out, text.find("Tillbrook Delivery ") != std::string::npos, "the product line") && ok;
    ok = Check(out, text.find("loader_impl") != std::string::npos, "the failed product lookup") && ok;
  }
  return ok;
}

}  // namespace zyn::demo
