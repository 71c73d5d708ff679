// apps/demo/scan_stage.cpp
#include "apps/demo/scan_stage.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/demo/demo_checks.h"
#include "apps/demo/machine.h"
#include "apps/demo/product_road.h"
#include "apps/product_standin/product_scanner.h"
#include "apps/product_standin/product_services.h"
#include "apps/product_standin/product_settings.h"
#include "platform/com/factory.h"
#include "platform/mail_client/mail_client.h"
#include "platform/mapi/mapi.h"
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
using product_standin::ScanRecord;

// How a message reaches the add-in.
enum class Road { kReceived, kRead, kSent };
const char* RoadName(Road road) {
  switch (road) {
    case Road::kReceived:
      return "received (NewMailEx; scanned in the background)";
    case Road::kRead:
      return "opened for reading (scanned at once; read again: skipped)";
    case Road::kSent:
      return "sent (ItemSend; scanned at once)";
  }
  return "?";
}

struct Mail {
  const char* file;
  Road road;
  bool infected;
  std::string id;                              // entry id in the store
  std::string subject;                         // as MAPI gives it (UTF-8)
  std::vector<std::string> embeddedSubjects;   // of the messages it carries
  std::shared_ptr<mapi::MessageData> before;   // as seeded
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The extension, made here as the COM module's class object would make it.
com::HRESULT NewExchClientExt(IExchClientExt** out) {
  return com::CreateComInstance<CExchClientExt>(nullptr, plugins::mail_processing::IID_IExchClientExt,
                                                reinterpret_cast<void**>(out));
}

// What the product's scan should leave of a message: every attachment named
// "eicar.com" gone, at every level, and the subject of each message that lost
// one prefixed; nothing else.
void RemoveInfected(mapi::MessageData& message) {
  bool removed = false;
  for (auto it = message.attachments.begin(); it != message.attachments.end();) {
    if (mapi::TextOf(it->second->props, mapi::PR_ATTACH_LONG_FILENAME_W) == "eicar.com") {
      it = message.attachments.erase(it);
      removed = true;
      continue;
    }
    if (it->second->embedded) RemoveInfected(*it->second->embedded);
    ++it;
  }
  if (!removed) return;
  const mapi::Prop* subject = mapi::Find(message.props, mapi::PR_SUBJECT_W);
  std::u16string marked = product_standin::kDeletedPrefix;
  if (subject != nullptr) marked += subject->wide;
  mapi::Put(message.props, mapi::MakeWide(mapi::PR_SUBJECT_W, marked));
}

// The first line where two texts differ, for a failed comparison.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string l, r;
  for (int n = 1;; ++n) {
    const bool more = static_cast<bool>(std::getline(x, l)), moreToo = static_cast<bool>(std::getline(y, r));
    if (!more && !moreToo) return "none";
    if (!more || !moreToo || l != r) return "line " + std::to_string(n) + ": \"" + l + "\" / \"" + r + "\"";
  }
}

std::string Joined(const std::vector<std::string>& items, const char* none = "-") {
  if (items.empty()) return none;
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The scans of the journal whose message had `subject`.
std::vector<ScanRecord> ScansOf(const std::vector<ScanRecord>& records, const std::string& subject) {
  std::vector<ScanRecord> found;
  for (const ScanRecord& r : records) {
    if (r.subjectBefore == subject) found.push_back(r);
  }
  return found;
}

// Waits (bounded) until the journal holds a scan of every subject in `subjects`.
bool WaitForScans(const product_standin::ScanJournal& journal, const std::vector<std::string>& subjects) {
  for (int i = 0; i < 6000; ++i) {
    const std::vector<ScanRecord> records = journal.Records();
    bool all = true;
    for (const std::string& s : subjects) all = all && !ScansOf(records, s).empty();
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One row of the closing table.
void PrintRow(std::ostream& out, const std::string& what, const std::string& road, const ScanRecord* r) {
  out << "    | " << what << "\n    |     " << road << "\n";
  if (r == nullptr) {
    out << "    |     not scanned\n";
    return;
  }
  std::string changed;
  if (!r->deleted.empty()) changed = Joined(r->deleted) + " deleted";
  if (r->subjectAfter != r->subjectBefore) {
    changed += (changed.empty() ? "" : "; ") + std::string("subject now \"") + r->subjectAfter + "\"";
  }
  out << "    |     scanned (" << (r->incoming ? "incoming" : "outgoing") << ", " << Hex(static_cast<uint32_t>(r->result))
      << "): bodies " << Joined(r->bodies) << "; attachments clean " << Joined(r->clean) << ", infected "
      << Joined(r->deleted) << (r->unreadable.empty() ? "" : ", not readable " + Joined(r->unreadable)) << "; "
      << r->bytes << " bytes read\n"
      << "    |     changed: " << (changed.empty() ? "nothing" : changed) << "\n";
}

}  // namespace

bool RunScanStage(const ScanStagePlan& plan, std::ostream& out) {
  const fs::path mailFolder = fs::path(plan.folder) / "mail";
  std::error_code ec;
  fs::create_directories(mailFolder, ec);

  const Machine machine(plan.folder + "/road", plan.descriptor, {}, out);
  if (!machine.ok()) return false;
  const std::string productFolder = machine.product().folder();
  const product_standin::ProductOptions options = product_standin::ProductOptions::InFolder(productFolder);
  const std::string& settingsFile = options.settingsFile;
  const std::string& journalFile = options.journalFile;
  {
    std::ofstream settings(settingsFile, std::ios::binary);
    settings << "# the stand-in product's settings of the add-in\n"
             << product_standin::FormatSettings(product_standin::DefaultSettings());
  }
  product_standin::Product product(options);
  out << "    the product: its root serves IMailScanner, IMailPluginSettingsService, IMailPluginUiService and\n"
         "    ILocalization by id; settings from "
      << settingsFile << "\n";

  Mail mails[] = {
      {"attachment.eml", Road::kReceived, false, {}, {}, {}, {}},
      {"eicar.eml", Road::kReceived, true, {}, {}, {}, {}},
      {"nested_eicar.eml", Road::kReceived, true, {}, {}, {}, {}},
      {"html.eml", Road::kRead, false, {}, {}, {}, {}},
      {"plain.eml", Road::kSent, false, {}, {}, {}, {}},
  };
  auto store = mapi::Store::Create();
  for (Mail& m : mails) {
    try {
      m.id = store->AddMessage(mapi::LoadEml(ReadFile(fs::path(ZYN_DEMO_MAIL_DIR) / m.file), store.get()));
    } catch (const std::exception& e) {
      return Check(out, false, std::string("testing/mail/") + m.file + " read: " + e.what());
    }
    m.before = store->FindMessage(m.id);
    m.subject = mapi::TextOf(m.before->props, mapi::PR_SUBJECT_W);
    for (const auto& [number, attachment] : m.before->attachments) {
      if (attachment->embedded) m.embeddedSubjects.push_back(mapi::TextOf(attachment->embedded->props, mapi::PR_SUBJECT_W));
    }
  }
  out << "    five messages from testing/mail seeded into the MAPI stand-in's store (each with a compressed RTF body)\n";
  mapi::SetCurrentStore(store);

  bool ok = true;
  com::HRESULT connected = com::E_FAIL, disconnected = com::E_FAIL;
  int rootRequests = 0;
  uint32_t requests = 0, callbacks = 0;
  std::vector<ScanRecord> readScans;
  try {
    ProductRoad road(product, productFolder);
    mail_client::MailClient client({.version = u"16.0.1"});
    com::ComPtr<CAddin> addin;
    client.Run([&] {
      if (com::FAILED(CAddin::Create(plugins::mail_processing::DefaultAddinServices(&NewExchClientExt), addin.Ref()))) {
        return;
      }
      connected = client.Connect(addin.Get());
      if (com::FAILED(connected)) return;
      std::u16string received;
      for (const Mail& m : mails) {
        if (m.road != Road::kReceived) continue;
        if (!received.empty()) received += u",";
        received += std::u16string(m.id.begin(), m.id.end());
      }
      client.FireNewMailEx(received);
    });
    ok = Check(out, connected == com::S_OK,
               "the add-in (CAddin over its real components) connects: framework, MAPI, the product's settings") &&
         ok;
    if (connected == com::S_OK) {
      std::vector<std::string> waited;
      for (const Mail& m : mails) {
        if (m.road != Road::kReceived) continue;
        waited.push_back(m.subject);
        waited.insert(waited.end(), m.embeddedSubjects.begin(), m.embeddedSubjects.end());
      }
      ok = Check(out, WaitForScans(*product.journal, waited),
                 "the background thread scanned every received message and the message it carries") &&
           ok;
      client.Run([&] {
        for (const Mail& m : mails) {
          const std::u16string id(m.id.begin(), m.id.end());
          if (m.road == Road::kRead) {
            auto item = client.ItemFromStore(id);
            client.OpenItem(item.Get());  // scanned here, on the user-interface thread
            client.FireRead(item.Get());  // within 30 s: not again
            client.FireUnload(item.Get());
          } else if (m.road == Road::kSent) {
            auto item = client.ItemFromStore(id);
            (void)client.FireItemSend(static_cast<outlook::_MailItem*>(item.Get()));
          }
        }
        disconnected = client.Disconnect();
        addin = nullptr;
      });
      ok = Check(out, disconnected == com::S_OK, "OnDisconnection: S_OK (the framework went down)") && ok;
    }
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

  // What each message became, checked and written out.
  const std::vector<ScanRecord> records = product.journal->Records();
  for (const ScanRecord& r : records) ok = Check(out, r.result == sOk, "a scan of \"" + r.subjectBefore + "\" answered 0") && ok;
  out << "\n    what was scanned and what changed:\n";
  for (Mail& m : mails) {
    const std::vector<ScanRecord> scans = ScansOf(records, m.subject);
    PrintRow(out, std::string(m.file) + " \"" + m.subject + "\"", RoadName(m.road), scans.empty() ? nullptr : &scans[0]);
    for (const std::string& inner : m.embeddedSubjects) {
      const std::vector<ScanRecord> innerScans = ScansOf(records, inner);
      PrintRow(out, std::string("  its attached message \"") + inner + "\"", "scanned after it, one level deeper",
               innerScans.empty() ? nullptr : &innerScans[0]);
      ok = Check(out, innerScans.size() == 1, "the attached message was scanned once") && ok;
    }
    ok = Check(out, scans.size() == 1, std::string(m.file) + " was scanned once (" + std::to_string(scans.size()) + ")") &&
         ok;
    if (!scans.empty()) {
      ok = Check(out, scans[0].incoming == (m.road != Road::kSent),
                 std::string("as ") + (m.road == Road::kSent ? "outgoing" : "incoming") + " mail") &&
           ok;
    }
    const std::shared_ptr<mapi::MessageData> after = store->FindMessage(m.id);
    const std::string text = after ? mapi::WriteEml(*after) : std::string();
    const fs::path written = mailFolder / m.file;
    std::ofstream(written, std::ios::binary) << text;
    auto expected = m.before->Clone();
    if (m.infected) RemoveInfected(*expected);
    const std::string wanted = mapi::WriteEml(*expected);
    if (m.infected) {
      ok = Check(out, text.find("eicar.com") == std::string::npos && text.find(product_standin::TestString()) == std::string::npos,
                 "the infected attachment is gone from the saved message") &&
           ok;
    }
    ok = Check(out, text == wanted,
               std::string(m.infected ? "nothing else changed" : "the message is saved unchanged") + " (" +
                   written.string() + (text == wanted ? ")" : "; first difference " + FirstDifference(wanted, text) + ")")) &&
         ok;
  }

  size_t traces = 0;
  for (const auto& entry : fs::directory_iterator(machine.product().traceFolder(), ec)) {
    if (entry.path().extension() == ".log") ++traces;
  }
  ok = Check(out, traces >= 1, "the add-in's trace file(s): " + machine.product().traceFolder()) && ok;
  ok = Check(out, fs::exists(journalFile), "the product's journal, one line per scan: " + journalFile) && ok;
  out << "    the saved messages: " << mailFolder.string() << "\n";
  return ok;
}

}  // namespace zyn::demo
