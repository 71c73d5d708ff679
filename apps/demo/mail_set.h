// apps/demo/mail_set.h
//
// The demo's set of messages and what it checks of them, for every road
// the add-in may reach the product by: five messages of testing/mail seeded
// into a MAPI stand-in store (three received, one opened for reading, one
// sent), delivered to the add-in through the stand-in mail client's events,
// and afterwards the product's scan records and the saved messages checked
// and shown as a table (what was scanned, what changed, where each saved
// message was written).
//
//   zyn::demo::MailSet mails;
//   if (!mails.Seed(out)) return false;        // then mapi::SetCurrentStore(mails.store())
//   client.Run([&] { ...connect...; mails.DeliverReceived(client); });
//   ok = mails.WaitForReceived(records) && ok;  // the background scans
//   client.Run([&] { mails.ReadAndSend(client); ...disconnect...; });
//   ok = mails.Report(records(), folder + "/mail", out) && ok;
//
// Used by one thread, except that Deliver* and ReadAndSend run on the mail
// client's user-interface thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "apps/product_standin/product_scanner.h"
#include "platform/mail_client/mail_client.h"
#include "platform/mapi/store.h"

namespace zyn::demo {

class MailSet {
 public:
  // Where the product's scan records come from (its journal, in this
  // process or read from its file).
  using Records = std::function<std::vector<product_standin::ScanRecord>()>;

  // Seeds the messages into a new store; false (said on `out`) when a file
  // does not read.
  bool Seed(std::ostream& out);
  const std::shared_ptr<mapi::Store>& store() const noexcept { return m_store; }

  // On the user-interface thread of a client whose add-in is connected:
  // one NewMailEx with the received messages' entry ids.
  void DeliverReceived(mail_client::MailClient& client);
  // Waits (bounded) until `records` holds a scan of every received message
  // and of every message they carry.
  bool WaitForReceived(const Records& records) const;
  // On the user-interface thread: the read message opened (and its Read
  // event fired again, which the add-in skips) and the sent one sent.
  void ReadAndSend(mail_client::MailClient& client);

  // Checks every message's scans and its saved form (the infected
  // attachments gone, nothing else changed; the clean ones unchanged),
  // writes the saved messages into `mailFolder` and prints the table.
  bool Report(const std::vector<product_standin::ScanRecord>& records, const std::string& mailFolder,
              std::ostream& out) const;

  // The subject of the message delivered as `file` (UTF-8), empty when it
  // is not one of the set.
  std::string SubjectOf(const std::string& file) const;
  // The entry id of `file` in the store.
  std::string IdOf(const std::string& file) const;

  enum class Road { kReceived, kRead, kSent };
  struct Mail {
    const char* file;
    Road road;
    bool infected;
    std::string id;                             // entry id in the store
    std::string subject;                        // as MAPI gives it (UTF-8)
    std::vector<std::string> embeddedSubjects;  // of the messages it carries
    std::shared_ptr<mapi::MessageData> before;  // as seeded
  };

 private:
  std::shared_ptr<mapi::Store> m_store;
  std::vector<Mail> m_mails;
};

// The scans among `records` whose message had `subject`.
std::vector<product_standin::ScanRecord> ScansOf(const std::vector<product_standin::ScanRecord>& records,
                                                 const std::string& subject);

// The whole file's bytes (empty when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);

}  // namespace zyn::demo
