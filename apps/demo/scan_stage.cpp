// apps/demo/scan_stage.cpp
#include "apps/demo/scan_stage.h"
#include "apps/demo/demo_checks.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/mapi/mapi.h"
#include "platform/mapi/store.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_model/mail_model.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "zyn/base/null_tracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::demo {
namespace {

namespace fs = std::filesystem;
using plugins::mail::IMailAttachments;
using plugins::mail::IMailMessage;
using plugins::mail::IMailPart;
using plugins::mail::IMailScanner;
using plugins::mail::IMailStream;
using plugins::mail::MailLoopback;
namespace model = plugins::mail::model;

using zyn::demo::Check;
using zyn::demo::Hex;

std::string Utf8(const std::u16string& s) {
  std::string text;
  for (char16_t c : s) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');  // the demo's subjects are ASCII
  return text;
}

// The standard anti-malware test string, put together at run time so that
// the demo's own binary does not carry it whole.
std::string TestString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + std::string("EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

// What the product's stand-in did in one Scan.
struct ScanReport {
  uint32_t calls = 0;  // calls it made on the add-in's objects
  uint32_t reads = 0;  // IMailStream::Read calls among them
  uint64_t bytes = 0;  // attachment bytes read
  std::vector<std::string> clean;
  std::vector<std::string> infected;  // deleted
};

// DemoProductScanner: the demo's stand-in for the product's mail scanner.
// It reads every attachment through the add-in's call-backs in chunks of
// kChunk bytes, looks for the test string (also across chunk boundaries),
// deletes an attachment that carries it and marks the subject of the
// message. A stack object: counted references, never deleted.
class DemoProductScanner final : public IMailScanner {
 public:
  static constexpr uint32_t kChunk = 32;

  uint32_t AddRef() noexcept override { return ++m_refs; }
  uint32_t Release() noexcept override { return --m_refs; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    if (iid != 0 && iid != IMailScanner::uuid) {
      *out = nullptr;
      return eNoInterface;
    }
    AddRef();
    *out = static_cast<IMailScanner*>(this);
    return sOk;
  }

  result_t Scan(uint64_t, bool, IMailMessage* message) noexcept override {
    report = ScanReport{};
    if (message == nullptr) return eInvalidArgument;
    try {
      return ScanMessage(*message);
    } catch (...) {
      return eOutOfMemory;
    }
  }

  ScanReport report;

 private:
  result_t ScanMessage(IMailMessage& message) {
    const std::string signature = TestString();
    objptr_t<IMailAttachments> attachments;
    ++report.calls;
    if (const result_t r = message.GetAttachments(attachments.Ref()); ZYN_FAILED(r)) return r;
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
      objptr_t<IMailPart> part;
      ++report.calls;
      const result_t next = attachments->Next(part.Ref());
      if (ZYN_FAILED(next)) return next;
      if (next == sFalse) break;
      string_t name;
      ++report.calls;
      if (const result_t r = part->GetName(&name); ZYN_FAILED(r)) return r;
      const std::string shown(reinterpret_cast<const char*>(name.data()), name.size());
      objptr_t<IMailStream> stream;
      ++report.calls;
      if (const result_t r = part->GetStream(plugins::mail::kStreamRead, 0, stream.Ref()); ZYN_FAILED(r)) return r;
      // `window` keeps the bytes not yet searched plus the tail that a match
      // starting in an earlier chunk may still need.
      std::string window;
      bool found = false;
      for (;;) {
        range_t<uint8_t> range(buffer.data(), buffer.data() + buffer.size());
        uint32_t done = 0;
        ++report.calls;
        ++report.reads;
        if (const result_t r = stream->Read(&range, &done); ZYN_FAILED(r)) return r;
        if (done == 0) break;
        report.bytes += done;
        window.append(reinterpret_cast<const char*>(buffer.data()), std::min<size_t>(done, buffer.size()));
        if (window.find(signature) != std::string::npos) found = true;
        if (window.size() >= signature.size()) window.erase(0, window.size() - (signature.size() - 1));
      }
      stream.reset();
      if (!found) {
        report.clean.push_back(shown);
        continue;
      }
      ++report.calls;
      if (const result_t r = part->Delete(); ZYN_FAILED(r)) return r;
      report.infected.push_back(shown);
    }
    if (report.infected.empty()) return sOk;
    wstring_t subject;
    ++report.calls;
    if (const result_t r = message.GetSubject(&subject); ZYN_FAILED(r)) return r;
    std::u16string marked = u"[infected attachment removed] ";
    marked.append(subject.data(), subject.size());
    const wstring_t text(marked.c_str());
    ++report.calls;
    return message.SetSubject(&text);
  }

  uint32_t m_refs = 0;
};

// The add-in side of one message: what MAPI gave and where it came from.
struct Opened {
  com::ComPtr<mapi::IMessage> message;
  std::unique_ptr<model::Message> model;
  std::vector<mapi::ULONG> attachNumbers;  // per model part
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opens the message and builds the mail model from its subject and its
// attachments by value (names and bytes). False, with the reason, on a MAPI
// failure.
bool OpenModel(mapi::IMAPISession& session, const std::string& hexId, Opened& opened, std::string& why) {
  const std::vector<uint8_t> id = *mapi::FromHex(hexId);
  mapi::ULONG type = 0;
  mapi::HRESULT hr =
      session.OpenEntry(static_cast<mapi::ULONG>(id.size()), id.data(), &mapi::IID_IMessage, mapi::MAPI_BEST_ACCESS,
                        &type, reinterpret_cast<mapi::IUnknown**>(opened.message.Ref()));
  if (mapi::FAILED(hr)) return why = "IMAPISession::OpenEntry " + Hex(static_cast<uint32_t>(hr)), false;
  opened.model = std::make_unique<model::Message>();
  mapi::SPropValue* value = nullptr;
  hr = mapi::HrGetOneProp(opened.message.Get(), mapi::PR_SUBJECT_W, &value);
  if (mapi::SUCCEEDED(hr)) {
    opened.model->subject = value->Value.lpszW != nullptr ? value->Value.lpszW : u"";
    mapi::MAPIFreeBuffer(value);
  } else {
    opened.model->subject.clear();
  }
  com::ComPtr<mapi::IMAPITable> table;
  hr = opened.message->GetAttachmentTable(0, table.Ref());
  if (mapi::FAILED(hr)) return why = "IMessage::GetAttachmentTable " + Hex(static_cast<uint32_t>(hr)), false;
  mapi::SizedSPropTagArray<3> columns;
  columns.aulPropTag[0] = mapi::PR_ATTACH_NUM;
  columns.aulPropTag[1] = mapi::PR_ATTACH_METHOD;
  columns.aulPropTag[2] = mapi::PR_ATTACH_LONG_FILENAME_A;
  mapi::SRowSet* rows = nullptr;
  hr = mapi::HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, &rows);
  if (mapi::FAILED(hr)) return why = "HrQueryAllRows " + Hex(static_cast<uint32_t>(hr)), false;
  bool ok = true;
  for (mapi::ULONG i = 0; i < rows->cRows && ok; ++i) {
    const mapi::SPropValue* row = rows->aRow[i].lpProps;
    if (row[0].ulPropTag != mapi::PR_ATTACH_NUM || row[1].ulPropTag != mapi::PR_ATTACH_METHOD ||
        row[1].Value.l != mapi::ATTACH_BY_VALUE) {
      continue;  // only attachments by value carry bytes for the model
    }
    const mapi::ULONG number = row[0].Value.ul;
    const std::string name = row[2].ulPropTag == mapi::PR_ATTACH_LONG_FILENAME_A && row[2].Value.lpszA != nullptr
                                 ? row[2].Value.lpszA
                                 : "attachment " + std::to_string(number);
    com::ComPtr<mapi::IAttach> attach;
    hr = opened.message->OpenAttach(number, nullptr, 0, attach.Ref());
    if (mapi::SUCCEEDED(hr)) hr = mapi::HrGetOneProp(attach.Get(), mapi::PR_ATTACH_DATA_BIN, &value);
    if (mapi::FAILED(hr)) {
      why = "the data of attachment " + std::to_string(number) + ": " + Hex(static_cast<uint32_t>(hr));
      ok = false;
      break;
    }
    std::vector<uint8_t> bytes(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    mapi::MAPIFreeBuffer(value);
    opened.model->parts.push_back(std::make_unique<model::Part>(opened.model.get(), name, std::move(bytes)));
    opened.attachNumbers.push_back(number);
  }
  mapi::FreeProws(rows);
  return ok;
}

// Applies what the scan changed in the model to the MAPI message and saves
// it. `changed` says whether anything was saved.
bool ApplyChanges(Opened& opened, const std::u16string& subjectBefore, bool& changed, std::string& why) {
  changed = false;
  for (size_t i = 0; i < opened.model->parts.size(); ++i) {
    if (!opened.model->parts[i]->deleted) continue;
    const mapi::HRESULT hr = opened.message->DeleteAttach(opened.attachNumbers[i], 0, nullptr, 0);
    if (mapi::FAILED(hr)) return why = "IMessage::DeleteAttach " + Hex(static_cast<uint32_t>(hr)), false;
    changed = true;
  }
  if (opened.model->subject != subjectBefore) {
    std::u16string subject = opened.model->subject;
    mapi::SPropValue value{};
    value.ulPropTag = mapi::PR_SUBJECT_W;
    value.Value.lpszW = subject.data();
    const mapi::HRESULT hr = opened.message->SetProps(1, &value, nullptr);
    if (mapi::FAILED(hr)) return why = "IMessage::SetProps " + Hex(static_cast<uint32_t>(hr)), false;
    changed = true;
  }
  if (!changed) return true;
  const mapi::HRESULT hr = opened.message->SaveChanges(0);
  if (mapi::FAILED(hr)) return why = "IMessage::SaveChanges " + Hex(static_cast<uint32_t>(hr)), false;
  return true;
}

struct Case {
  const char* file;
  bool infected;
};

}  // namespace

bool RunScanStage(const std::string& folder, std::ostream& out) {
  const fs::path mailFolder = fs::path(folder) / "mail";
  std::error_code ec;
  fs::create_directories(mailFolder, ec);
  const Case cases[] = {{"eicar.eml", true}, {"attachment.eml", false}};

  bool ok = true;
  auto store = mapi::Store::Create();
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string text = ReadFile(fs::path(ZYN_DEMO_MAIL_DIR) / c.file);
    try {
      ids.push_back(store->AddMessage(mapi::LoadEml(text, store.get())));
    } catch (const std::exception& e) {
      return Check(out, false, std::string("testing/mail/") + c.file + " read: " + e.what());
    }
  }
  out << "    testing/mail/eicar.eml and testing/mail/attachment.eml seeded into the MAPI stand-in's store\n";
  mapi::SetCurrentStore(store);
  mapi::MAPIINIT_0 init{0, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
  mapi::HRESULT hr = mapi::MAPIInitialize(&init);
  if (mapi::FAILED(hr)) {
    mapi::SetCurrentStore(nullptr);
    return Check(out, false, "MAPIInitialize: " + Hex(static_cast<uint32_t>(hr)));
  }
  com::ComPtr<mapi::IMAPISession> session;
  hr = mapi::MAPILogonEx(0, nullptr, nullptr, mapi::MAPI_EXTENDED | mapi::MAPI_BG_SESSION, session.Ref());
  ok = Check(out, mapi::SUCCEEDED(hr) && session, "a MAPI session on the store: " + Hex(static_cast<uint32_t>(hr))) &&
       ok;

  // The models outlive the connections, which may hold call-back objects
  // until they are closed.
  std::vector<Opened> opened(std::size(cases));
  objptr_t<IAllocator> allocator;
  if (ZYN_FAILED(MallocAllocator::Create(allocator))) ok = Check(out, false, "an allocator for the connections");
  NullTracer tracer;
  DemoProductScanner product;
  if (session && allocator) {
    MailLoopback link(allocator.get(), &tracer);
    link.Serve(IMailScanner::uuid, &product);
    objptr_t<IMailScanner> scanner = link.Remote<IMailScanner>();
    ok = Check(out, static_cast<bool>(scanner),
               "two ORPC connections over a loopback pair; the add-in holds the generated proxy of the product's "
               "IMailScanner") &&
         ok;
    auto& toProduct = link.pair().link.a;
    auto& toAddIn = link.pair().link.b;
    for (size_t i = 0; i < std::size(cases) && scanner; ++i) {
      const Case& c = cases[i];
      out << "    --- testing/mail/" << c.file << " ---\n";
      const std::string before = mapi::WriteEml(*store->FindMessage(ids[i]));
      std::string why;
      if (!OpenModel(*session.Get(), ids[i], opened[i], why)) {
        ok = Check(out, false, "the message opened through MAPI: " + why);
        continue;
      }
      model::Message& message = *opened[i].model;
      const std::u16string subjectBefore = message.subject;
      uint64_t size = 0;
      std::string names;
      for (const auto& part : message.parts) {
        size += part->data.size();
        names += (names.empty() ? "" : ", ") + part->name + " (" + std::to_string(part->data.size()) + " bytes)";
      }
      out << "    add-in: subject \"" << Utf8(subjectBefore) << "\", " << message.parts.size()
          << " attachment(s) from MAPI: " << names << "\n";
      const uint32_t requestsBefore = toProduct.sends.load();
      const uint32_t callbacksBefore = toAddIn.sends.load();
      const result_t scanned = scanner->Scan(static_cast<uint64_t>(getpid()), true, &message);
      const uint32_t requests = toProduct.sends.load() - requestsBefore;
      const uint32_t callbacks = toAddIn.sends.load() - callbacksBefore;
      const ScanReport& report = product.report;
      out << "    crossed: " << requests << " request(s) add-in -> product (IMailScanner::Scan); " << callbacks
          << " request(s) product -> add-in: the product's " << report.calls
          << " calls on IMailAttachments, IMailPart, IMailStream, IMailMessage (" << report.reads
          << " IMailStream::Read of up to " << DemoProductScanner::kChunk << " bytes, " << report.bytes
          << " attachment bytes in all), the rest for the references of the objects it was handed\n";
      std::string verdict = report.infected.empty() ? "clean" : "infected:";
      for (const std::string& name : report.infected) verdict += " " + name + " deleted";
      out << "    product (the demo's stand-in scanner): " << verdict << "; Scan answered "
          << Hex(static_cast<uint32_t>(scanned)) << "\n";
      ok = Check(out, scanned == sOk, "IMailScanner::Scan succeeded across the connection") && ok;
      ok = Check(out, requests >= 1 && callbacks >= report.calls,
                 "every call-back crossed the connection back to the add-in") &&
           ok;
      ok = Check(out, report.bytes == size, "the product read every attachment byte (" + std::to_string(size) + ")") &&
           ok;

      bool changed = false;
      if (!ApplyChanges(opened[i], subjectBefore, changed, why)) {
        ok = Check(out, false, "the changes applied to the MAPI message: " + why);
        continue;
      }
      const std::string after = mapi::WriteEml(*store->FindMessage(ids[i]));
      const fs::path written = mailFolder / c.file;
      {
        std::ofstream file(written, std::ios::binary);
        file << after;
      }
      out << "    add-in: " << (changed ? "changes saved into the MAPI message" : "nothing to save")
          << "; written out as " << written.string() << "\n";
      std::shared_ptr<mapi::MessageData> reread;
      try {
        reread = mapi::LoadEml(after);
      } catch (const std::exception&) {
      }
      ok = Check(out, reread != nullptr, "the written message reads back as mail") && ok;
      if (c.infected) {
        ok = Check(out, report.infected == std::vector<std::string>{"eicar.com"},
                   "the product found the test string in eicar.com") &&
             ok;
        ok = Check(out,
                   after.find("eicar.com") == std::string::npos &&
                       after.find("WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJE") == std::string::npos &&
                       after.find(TestString()) == std::string::npos,
                   "the infected attachment is gone from the written message") &&
             ok;
        ok = Check(out, reread != nullptr && reread->attachments.empty(),
                   "the written message has no attachment left") &&
             ok;
        ok = Check(out, after.find("Subject: [infected attachment removed] Your parcel") != std::string::npos,
                   "the written message carries the changed subject") &&
             ok;
        ok = Check(out, after.find("Open the attached file to track your parcel.") != std::string::npos,
                   "the body is kept") &&
             ok;
      } else {
        ok = Check(out, report.infected.empty() && report.clean.size() == message.parts.size(),
                   "the product found nothing in " + std::to_string(report.clean.size()) + " attachment(s)") &&
             ok;
        ok = Check(out, !changed && after == before, "the clean message is written unchanged") && ok;
      }
    }
    scanner.reset();
  }
  for (Opened& o : opened) o.message = nullptr;
  if (session) {
    (void)session->Logoff(0, 0, 0);
    session = nullptr;
  }
  mapi::MAPIUninitialize();
  mapi::SetCurrentStore(nullptr);
  return ok;
}

}  // namespace zyn::demo
