// apps/demo/scan_stage.cpp
#include "apps/demo/scan_stage.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "apps/demo/demo_checks.h"
#include "apps/demo/machine.h"
#include "apps/demo/mail_set.h"
#include "apps/demo/product_road.h"
#include "apps/product_standin/product_services.h"
#include "apps/product_standin/product_settings.h"
#include "platform/com/factory.h"
#include "platform/mail_client/mail_client.h"
#include "platform/mapi/store.h"
#include "plugins/mail_processing/addin/addin.h"
#include "plugins/mail_processing/addin/default_services.h"
#include "zyn/base/result.h"

namespace zyn::demo {
namespace {

namespace fs = std::filesystem;
using plugins::mail_processing::CAddin;
using plugins::mail_processing::CExchClientExt;
using plugins::mail_processing::IExchClientExt;

// The extension, made here as the COM module's class object would make it.
com::HRESULT NewExchClientExt(IExchClientExt** out) {
  return com::CreateComInstance<CExchClientExt>(nullptr, plugins::mail_processing::IID_IExchClientExt,
                                                reinterpret_cast<void**>(out));
}

}  // namespace

bool RunScanStage(const ScanStagePlan& plan, std::ostream& out) {
  const Machine machine(plan.folder + "/road", plan.descriptor, {}, out);
  if (!machine.ok()) return false;
  const std::string productFolder = machine.product().folder();
  const product_standin::ProductOptions options = product_standin::ProductOptions::InFolder(productFolder);
  {
    // The block closes the stream, so the settings are fully written before the product is built
    // from the same options.
    std::ofstream settings(options.settingsFile, std::ios::binary);
    settings << "# the stand-in product's settings of the add-in\n"
             << product_standin::FormatSettings(product_standin::DefaultSettings());
  }
  product_standin::Product product(options);
  out << "    the product: its root serves IMailScanner, IMailPluginSettingsService, IMailPluginUiService and\n"
         "    ILocalization by id; settings from "
      << options.settingsFile << "\n";

  MailSet mails;
  if (!mails.Seed(out)) return false;
  // The store belongs to `mails`, so it is the current one only until the stage sets it back to
  // null below, before `mails` is destroyed.
  mapi::SetCurrentStore(mails.store());
  bool ok = true;
  // Both begin as failures, so a path that never reaches Connect or Disconnect cannot pass for a
  // success.
  com::HRESULT connected = com::E_FAIL, disconnected = com::E_FAIL;
  int rootRequests = 0;
  uint32_t requests = 0, callbacks = 0;
  // A function and not a list, so that each call reads the journal as it stands at that moment;
  // scans are still being added while WaitForReceived runs.
  const MailSet::Records records = [&] { return product.journal->Records(); };
  try {
    // The road comes first so that it is destroyed last: the add-in and the client, declared after
    // it, are gone before the loader gets its real dependencies back. Its constructor can throw,
    // which the catch below turns into a failed check.
    ProductRoad road(product, productFolder);
    mail_client::MailClient client({.version = u"16.0.1"});
    com::ComPtr<CAddin> addin;
    // The add-in is created, connected, used and released inside client.Run. If Create fails,
    // `connected` keeps E_FAIL and the check after this reports it.
    client.Run([&] {
      if (com::FAILED(CAddin::Create(plugins::mail_processing::DefaultAddinServices(&NewExchClientExt), addin.Ref()))) {
        return;
      }
      connected = client.Connect(addin.Get());
      if (com::SUCCEEDED(connected)) mails.DeliverReceived(client);
    });
    // Check stands before `&& ok`, so it runs and prints its line even when an earlier check has
    // failed. The later checks keep this order for the same reason.
    ok = Check(out, connected == com::S_OK,
               "the add-in (CAddin over its real components) connects: framework, MAPI, the product's settings") &&
         ok;
    if (connected == com::S_OK) {
      ok = Check(out, mails.WaitForReceived(records),
                 "the background thread scanned every received message and the message it carries") &&
           ok;
      client.Run([&] {
        mails.ReadAndSend(client);
        disconnected = client.Disconnect();
        // Drops this reference inside client.Run, after the disconnect and while the road is still
        // there.
        addin = nullptr;
      });
      ok = Check(out, disconnected == com::S_OK, "OnDisconnection: S_OK (the framework went down)") && ok;
    }
    // The counters are copied out because the road ends with the try block. After an exception
    // before this point they stay 0, so the check on them fails as well.
    rootRequests = road.rootRequests();
    requests = road.requestsToProduct();
    callbacks = road.callbacksToAddin();
  } catch (const std::exception& e) {
    ok = Check(out, false, std::string("the road to the product: ") + e.what());
  }
  mapi::SetCurrentStore(nullptr);
  ok = Check(out, rootRequests >= 1 && requests > 0 && callbacks > 0,
             "the add-in reached the product's root " + std::to_string(rootRequests) + " time(s); " +
                 std::to_string(requests) + " request(s) crossed to the product, " + std::to_string(callbacks) +
                 " call-back(s) to the add-in (the loopback pair of ORPC connections)") &&
       ok;
  ok = mails.Report(records(), plan.folder + "/mail", out) && ok;

  std::error_code ec;
  size_t traces = 0;
  // With the error code a folder that cannot be opened gives an empty loop instead of an
  // exception, and the check below then fails on 0 files.
  for (const auto& entry : fs::directory_iterator(machine.product().traceFolder(), ec)) {
    if (entry.path().extension() == ".log") ++traces;
  }
  ok = Check(out, traces >= 1, "the add-in's trace file(s): " + machine.product().traceFolder()) && ok;
  ok = Check(out, fs::exists(options.journalFile), "the product's journal, one line per scan: " + options.journalFile) &&
       ok;
  return ok;
}

}  // namespace zyn::demo
