// apps/demo/mail_set.cpp
#include "apps/demo/mail_set.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "apps/demo/demo_checks.h"
#include "platform/mapi/mapi.h"

namespace zyn::demo {
namespace {

namespace fs = std::filesystem;
using product_standin::ScanRecord;
using Road = MailSet::Road;

const char* RoadName(Road road) {
  switch (road) {
    case Road::kReceived:
      return "received (NewMailEx; scanned in the background)";
    case Road::kRead:
      return "opened for reading (scanned at once; read again: skipped)";
    case Road::kSent:
      return "sent (ItemSend; scanned at once)";
  }
  // Reached only by a value outside the enumeration, since the three roads return above.
  return "?";
}

// What the product's scan should leave of a message: every attachment named
// "eicar.com" gone, at every level, and the subject of each message that lost
// one prefixed; nothing else.
void RemoveInfected(mapi::MessageData& message) {
  // Set for this level alone. When just an attached message loses something, the recursive call
  // marks that inner message and the outer subject stays as it was.
  bool removed = false;
  for (auto it = message.attachments.begin(); it != message.attachments.end();) {
    if (mapi::TextOf(it->second->props, mapi::PR_ATTACH_LONG_FILENAME_W) == "eicar.com") {
      // erase gives the iterator after the removed attachment, so this path skips the increment at
      // the end of the loop. Incrementing as well would pass over the following attachment.
      it = message.attachments.erase(it);
      removed = true;
      continue;
    }
    if (it->second->embedded) RemoveInfected(*it->second->embedded);
    ++it;
  }
  if (!removed) return;
  const mapi::Prop* subject = mapi::Find(message.props, mapi::PR_SUBJECT_W);
  // The new subject is put together in a separate string before Put changes the properties that
  // `subject` points into. A message without a subject gets the prefix alone.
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
  // The separator goes in front of an item once something has been written: {"a", "b"} gives "a,
  // b", with nothing after the last one.
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// One row of the closing table.
void PrintRow(std::ostream& out, const std::string& what, const std::string& road, const ScanRecord* r) {
  // A null record stands for a message the product did not scan; its row ends after saying so.
  out << "    | " << what << "\n    |     " << road << "\n";
  if (r == nullptr) {
    out << "    |     not scanned\n";
    return;
  }
  std::string changed;
  if (!r->deleted.empty()) changed = Joined(r->deleted) + " deleted";
  // The separator depends on the part before it: a deletion and a new subject are joined by "; ",
  // while a new subject alone starts the text.
  if (r->subjectAfter != r->subjectBefore) {
    changed += (changed.empty() ? "" : "; ") + std::string("subject now \"") + r->subjectAfter + "\"";
  }
  out << "    |     scanned (" << (r->incoming ? "incoming" : "outgoing") << ", "
      << Hex(static_cast<uint32_t>(r->result)) << "): bodies " << Joined(r->bodies) << "; attachments clean "
      << Joined(r->clean) << ", infected " << Joined(r->deleted)
      << (r->unreadable.empty() ? "" : ", passed over " + Joined(r->unreadable)) << "; " << r->bytes << " bytes read\n"
      << "    |     changed: " << (changed.empty() ? "nothing" : changed) << "\n";
}

}  // namespace

// Matches the subject from before the scan, since the scan itself puts a prefix on the subject of
// an infected message. The subject is the only key, so the messages of the set, attached ones
// included, need different subjects for their scans to be told apart.
std::vector<ScanRecord> ScansOf(const std::vector<ScanRecord>& records, const std::string& subject) {
  std::vector<ScanRecord> found;
  for (const ScanRecord& r : records) {
    if (r.subjectBefore == subject) found.push_back(r);
  }
  return found;
}

bool MailSet::Seed(std::ostream& out) {
  // The empty braces are the id, the subject, the attached messages' subjects and the seeded
  // message, which the loop below fills in from the store.
  m_mails = {
      {"attachment.eml", Road::kReceived, false, {}, {}, {}, {}},  {"eicar.eml", Road::kReceived, true, {}, {}, {}, {}},
      {"nested_eicar.eml", Road::kReceived, true, {}, {}, {}, {}}, {"html.eml", Road::kRead, false, {}, {}, {}, {}},
      {"plain.eml", Road::kSent, false, {}, {}, {}, {}},
  };
  m_store = mapi::Store::Create();
  for (Mail& m : m_mails) {
    try {
      m.id = m_store->AddMessage(mapi::LoadEml(ReadFile(fs::path(ZYN_DEMO_MAIL_DIR) / m.file), m_store.get()));
    } catch (const std::exception& e) {
      // Check prints the line and gives back its false condition, which is also the answer of
      // Seed. The set is then only partly filled and should not be used.
      return Check(out, false, std::string("testing/mail/") + m.file + " read: " + e.what());
    }
    // Taken from the store and not from LoadEml's result, so that the later comparison starts from
    // the message as the store holds it.
    m.before = m_store->FindMessage(m.id);
    m.subject = mapi::TextOf(m.before->props, mapi::PR_SUBJECT_W);
    // Looks one level deep: the messages attached directly to this one are listed, but not those
    // attached to them in turn.
    for (const auto& [number, attachment] : m.before->attachments) {
      if (attachment->embedded) {
        m.embeddedSubjects.push_back(mapi::TextOf(attachment->embedded->props, mapi::PR_SUBJECT_W));
      }
    }
  }
  out << "    five messages from testing/mail seeded into the MAPI stand-in's store (each with a compressed RTF "
         "body):\n    received attachment.eml, eicar.eml, nested_eicar.eml; read html.eml; sent plain.eml\n";
  return true;
}

std::string MailSet::SubjectOf(const std::string& file) const {
  for (const Mail& m : m_mails) {
    if (file == m.file) return m.subject;
  }
  return {};
}

// The id is empty when the file is not in the set, and also before Seed has run.
std::string MailSet::IdOf(const std::string& file) const {
  for (const Mail& m : m_mails) {
    if (file == m.file) return m.id;
  }
  return {};
}

void MailSet::DeliverReceived(mail_client::MailClient& client) {
  // NewMailEx takes the entry ids as one comma-separated text, so three messages arrive as
  // "id1,id2,id3" in a single event. The ids are widened char by char and so have to be ASCII.
  std::u16string received;
  for (const Mail& m : m_mails) {
    if (m.road != Road::kReceived) continue;
    if (!received.empty()) received += u",";
    received += std::u16string(m.id.begin(), m.id.end());
  }
  client.FireNewMailEx(received);
}

// Collects the subjects to wait for first, then polls until each has a scan. An infected message
// that carries another one therefore adds two subjects. False means that WaitFor's time ran out.
bool MailSet::WaitForReceived(const Records& records) const {
  std::vector<std::string> subjects;
  for (const Mail& m : m_mails) {
    if (m.road != Road::kReceived) continue;
    subjects.push_back(m.subject);
    subjects.insert(subjects.end(), m.embeddedSubjects.begin(), m.embeddedSubjects.end());
  }
  return WaitFor([&] {
    // The records are fetched once per poll, so that the whole list of subjects is judged against
    // the same state of the journal.
    const std::vector<ScanRecord> now = records();
    for (const std::string& s : subjects) {
      // One scan is enough to end the wait. That there was exactly one is left to Report, which
      // can also see a repeated scan.
      if (ScansOf(now, s).empty()) return false;
    }
    return true;
  });
}

// Takes the messages in the order of the set, so the read one is handled before the sent one.
// Received messages match neither branch; DeliverReceived has announced them.
void MailSet::ReadAndSend(mail_client::MailClient& client) {
  for (const Mail& m : m_mails) {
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
}

// Checks the scan results first, then takes each message through its table rows, its scan count
// and direction, and its saved form. A failed check lowers the result but does not stop the
// report.
bool MailSet::Report(const std::vector<ScanRecord>& records, const std::string& mailFolder, std::ostream& out) const {
  bool ok = true;
  std::error_code ec;
  fs::create_directories(mailFolder, ec);
  // Goes through the records and not the messages, so a failed scan of something outside the set
  // is reported too.
  for (const ScanRecord& r : records) {
    ok = Check(out, r.result == sOk, "a scan of \"" + r.subjectBefore + "\" answered 0") && ok;
  }
  out << "\n    what was scanned and what changed:\n";
  for (const Mail& m : m_mails) {
    const std::vector<ScanRecord> scans = ScansOf(records, m.subject);
    // A message scanned more than once shows its first scan here; the count check further down
    // reports the repetition.
    PrintRow(out, std::string(m.file) + " \"" + m.subject + "\"", RoadName(m.road),
             scans.empty() ? nullptr : &scans[0]);
    for (const std::string& inner : m.embeddedSubjects) {
      const std::vector<ScanRecord> innerScans = ScansOf(records, inner);
      PrintRow(out, std::string("  its attached message \"") + inner + "\"", "scanned after it, one level deeper",
               innerScans.empty() ? nullptr : &innerScans[0]);
      ok = Check(out, innerScans.size() == 1, "the attached message was scanned once") && ok;
    }
    ok = Check(out, scans.size() == 1,
               std::string(m.file) + " was scanned once (" + std::to_string(scans.size()) + ")") &&
         ok;
    if (!scans.empty()) {
      // A message opened for reading counts as incoming, like a received one; kSent alone is
      // expected to be outgoing.
      ok = Check(out, scans[0].incoming == (m.road != Road::kSent),
                 std::string("as ") + (m.road == Road::kSent ? "outgoing" : "incoming") + " mail") &&
           ok;
    }
    const std::shared_ptr<mapi::MessageData> after = m_store->FindMessage(m.id);
    // A message that is no longer in the store gives an empty text, which then fails the
    // comparison instead of dereferencing null.
    const std::string text = after ? mapi::WriteEml(*after) : std::string();
    const fs::path written = fs::path(mailFolder) / m.file;
    std::ofstream(written, std::ios::binary) << text;
    // Works on a clone because RemoveInfected changes the message it is given, while `before` has
    // to stay as seeded. Both sides go through WriteEml, so what is compared is the content of the
    // messages and not the formatting of the original file.
    auto expected = m.before->Clone();
    if (m.infected) RemoveInfected(*expected);
    const std::string wanted = mapi::WriteEml(*expected);
    // Does not rely on RemoveInfected, which shapes the expected text: this looks in the saved
    // text itself for the attachment's name and the test string.
    if (m.infected) {
      ok = Check(out,
                 text.find("eicar.com") == std::string::npos &&
                     text.find(product_standin::TestString()) == std::string::npos,
                 "the infected attachment is gone from the saved message") &&
           ok;
    }
    // The closing parenthesis of the message comes from either branch, because a mismatch adds the
    // first differing line inside it. The expected text is passed first, so it is the left one of
    // the two quoted lines.
    ok = Check(out, text == wanted,
               std::string(m.infected ? "nothing else changed" : "the message is saved unchanged") + " (" +
                   written.string() +
                   (text == wanted ? ")" : "; first difference " + FirstDifference(wanted, text) + ")")) &&
         ok;
  }
  out << "    the saved messages: " << mailFolder << "\n";
  return ok;
}

std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened leaves a stream that yields no characters, so a missing file and
  // an empty one give the same result. Binary mode keeps the line endings as they are in the file.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zyn::demo
