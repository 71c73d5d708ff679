// apps/product_standin/product_scanner.cpp
#include "apps/product_standin/product_scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/win/core/utf8.h"

namespace product_standin {
namespace {

using plugins::mail::IMailAttachments;
using plugins::mail::IMailMessage;
using plugins::mail::IMailPart;
using plugins::mail::IMailStream;
using zyn::objptr_t;
using zyn::result_t;

// A subject as UTF-8 (a lone surrogate, which UTF-8 cannot carry, as "?").
std::string Utf8(const char16_t* text, size_t size) {
  return win::Utf16ToUtf8(std::u16string_view(text, size)).value_or("?");
}

// An empty list becomes "-", which SplitList turns back into an empty list; "plain" and "html"
// become "plain, html".
std::string Joined(const std::vector<std::string>& items) {
  if (items.empty()) return "-";
  std::string text = items[0];
  for (size_t i = 1; i < items.size(); ++i) text += ", " + items[i];
  return text;
}

// A tab ends a field and a line end ends a record, so either one inside a subject or attachment
// name would upset the field count that ParseLine insists on.
std::string Flat(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::string TestString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + std::string("EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
}

SignatureSearch::SignatureSearch() : m_signature(TestString()) {}

// Searches the kept tail together with the new chunk, so a match split over chunks is still seen.
// With the 68-byte string and a first chunk of 4096 bytes without a match, 4029 bytes are dropped
// and 67 stay; a full match cannot fit in those 67, so nothing is found twice.
bool SignatureSearch::Feed(std::string_view bytes) {
  if (m_found) return true;
  m_tail.append(bytes.data(), bytes.size());
  if (m_tail.find(m_signature) != std::string::npos) {
    m_found = true;
    m_tail.clear();
    return true;
  }
  // Only a match that starts in the last signature-length-minus-one bytes can
  // still be completed by later chunks.
  if (m_tail.size() >= m_signature.size()) m_tail.erase(0, m_tail.size() - (m_signature.size() - 1));
  return false;
}

ScanJournal::ScanJournal(std::string file) : m_file(std::move(file)) {}

void ScanJournal::Add(const ScanRecord& record) {
  {
    // The lock ends with this block because Note takes the same non-recursive mutex; calling it
    // with the lock held would deadlock. With scans on several threads, the file's order may
    // therefore differ from the order in memory.
    std::lock_guard guard(m_lock);
    m_records.push_back(record);
  }
  Note(Line(record));
}

void ScanJournal::Note(const std::string& line) {
  if (m_file.empty()) return;
  std::lock_guard guard(m_lock);
  // Opened for appending and closed again within each call, so a line is handed to the file before
  // the lock is released and another process can read it while this one runs.
  std::ofstream out(m_file, std::ios::app | std::ios::binary);
  out << line << "\n";
}

std::vector<ScanRecord> ScanJournal::Records() const {
  std::lock_guard guard(m_lock);
  return m_records;
}

std::string ScanJournal::Line(const ScanRecord& r) {
  // Room for "0x", eight hex digits and the terminating zero, as in "0x80010105".
  char result[11];
  std::snprintf(result, sizeof result, "0x%08X", static_cast<uint32_t>(r.result));
  return "scan\t" + std::to_string(r.processId) + "\t" + (r.incoming ? "in" : "out") + "\t" + result + "\t" +
         std::to_string(r.bytes) + "\t" + Flat(r.subjectBefore) + "\t" + Flat(r.subjectAfter) + "\t" +
         Flat(Joined(r.bodies)) + "\t" + Flat(Joined(r.infectedBodies)) + "\t" + Flat(Joined(r.clean)) + "\t" +
         Flat(Joined(r.deleted)) + "\t" + Flat(Joined(r.unreadable));
}

namespace {

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  if (text == "-") return items;
  for (;;) {
    const size_t comma = text.find(", ");
    // For the last item comma is npos, and substr then takes all that remains, so the item is
    // added before the return below.
    items.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 2);
  }
}

}  // namespace

bool ScanJournal::ParseLine(std::string_view line, ScanRecord* out) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t tab = line.find('\t');
    // Empty fields are kept, so a message without a subject still yields the full number of
    // fields.
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  if (fields.size() != 12 || fields[0] != "scan" || (fields[2] != "in" && fields[2] != "out")) return false;
  const auto number = [](std::string_view text, int base, uint64_t& value) {
    // Twenty digits are the longest a 64-bit decimal can have; larger twenty-digit values are
    // caught through errno, which must be zeroed first because strtoull sets it only on failure.
    // The text is copied since a view has no terminating zero. A leading sign or space, which
    // strtoull would accept, is refused.
    if (text.empty() || text.size() > 20) return false;
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(copy.c_str(), &end, base);
    return errno == 0 && end == copy.c_str() + copy.size() && copy[0] != '-' && copy[0] != '+' && copy[0] != ' ';
  };
  ScanRecord r;
  uint64_t result = 0;
  if (!number(fields[1], 10, r.processId) || !number(fields[4], 10, r.bytes)) return false;
  if (fields[3].size() != 10 || fields[3].substr(0, 2) != "0x" || !number(fields[3].substr(2), 16, result) ||
      result > 0xFFFFFFFFu) {
    return false;
  }
  r.incoming = fields[2] == "in";
  r.result = static_cast<zyn::result_t>(static_cast<uint32_t>(result));
  r.subjectBefore = std::string(fields[5]);
  r.subjectAfter = std::string(fields[6]);
  r.bodies = SplitList(fields[7]);
  r.infectedBodies = SplitList(fields[8]);
  r.clean = SplitList(fields[9]);
  r.deleted = SplitList(fields[10]);
  r.unreadable = SplitList(fields[11]);
  // A null `out` turns the call into a mere check of the line.
  if (out != nullptr) *out = std::move(r);
  return true;
}

// A file that cannot be opened gives an empty list, as the first getline already fails.
std::vector<ScanRecord> ScanJournal::ReadFile(const std::string& file) {
  std::vector<ScanRecord> records;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    ScanRecord r;
    if (ParseLine(line, &r)) records.push_back(std::move(r));
  }
  return records;
}

// A chunk of 0 is raised to 1: with an empty buffer, ReadPart would take its first read for the
// end of the stream and search nothing.
ProductScanner::ProductScanner(std::shared_ptr<ScanJournal> journal, uint32_t chunk, std::string hold)
    : m_journal(std::move(journal)), m_chunk(std::max<uint32_t>(chunk, 1)), m_hold(std::move(hold)) {}

// The flag is set under the lock so that a scan between testing it and going to sleep cannot miss
// the wake-up. It is never set back, which is why later scans are not held either.
void ProductScanner::ReleaseHeld() {
  {
    std::lock_guard guard(m_holdLock);
    m_released = true;
  }
  m_holdChanged.notify_all();
}

// Exceptions are turned into a result here, because one leaving a noexcept method would end the
// process.
result_t ProductScanner::Scan(uint64_t processId, bool incoming, IMailMessage* message) noexcept {
  try {
    ScanRecord record;
    record.processId = processId;
    record.incoming = incoming;
    // ScanMessage fills the record as it goes, so a scan that returns a failure is still
    // journalled with what it had read up to then.
    record.result = message == nullptr ? zyn::eInvalidArgument : ScanMessage(*message, record);
    if (m_journal) m_journal->Add(record);
    return record.result;
  } catch (...) {
    return zyn::eOutOfMemory;
  }
}

// Has three outcomes: a failed read is returned and ends the whole scan, a stream that does not
// open sets `unreadable` with a success result, and otherwise `infected` holds the verdict.
result_t ProductScanner::ReadPart(IMailPart& part, ScanRecord& record, bool& infected, bool& unreadable) {
  infected = unreadable = false;
  objptr_t<IMailStream> stream;
  if (ZYN_FAILED(part.GetStream(plugins::mail::kStreamRead, 0, stream.Ref())) || !stream) {
    unreadable = true;
    return zyn::sOk;
  }
  SignatureSearch search;
  std::vector<uint8_t> buffer(m_chunk);
  for (;;) {
    // Made anew for each read, since the callee may have shortened the previous one.
    zyn::range_t<uint8_t> range(buffer.data(), buffer.data() + buffer.size());
    uint32_t done = 0;
    if (const result_t r = stream->Read(&range, &done); ZYN_FAILED(r)) return r;
    // The callee may shorten the range; never trust a count beyond it.
    const size_t got = std::min<size_t>({done, range.size(), buffer.size()});
    if (got == 0) break;
    record.bytes += got;
    // The answer is not used to stop early: reading goes on to the end so that record.bytes counts
    // the whole part.
    search.Feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), got));
  }
  infected = search.found();
  return zyn::sOk;
}

result_t ProductScanner::ScanMessage(IMailMessage& message, ScanRecord& record) {
  zyn::wstring_t subject;
  if (const result_t r = message.GetSubject(&subject); ZYN_FAILED(r)) return r;
  // Both start out equal; subjectAfter changes only once SetSubject has succeeded.
  record.subjectBefore = record.subjectAfter = Utf8(subject.data(), subject.size());
  if (!m_hold.empty() && record.subjectBefore == m_hold) {
    if (m_journal) m_journal->Note("holding " + m_hold);
    std::unique_lock lock(m_holdLock);
    // The predicate is tested before sleeping and after each wake-up, so a scan that comes after
    // the release passes straight through and a spurious wake-up does not end the hold.
    m_holdChanged.wait(lock, [&] { return m_released; });
  }

  // The bodies: a message need not have each (the add-in answers a missing
  // one with a failure, which is not the scan's).
  struct Body {
    const char* name;
    result_t (IMailMessage::*get)(IMailPart**) noexcept;
  } const bodies[] = {{"plain", &IMailMessage::GetPlainBody},
                      {"html", &IMailMessage::GetHtmlBody},
                      {"rtf", &IMailMessage::GetRtfBody}};
  for (const Body& body : bodies) {
    objptr_t<IMailPart> part;
    if (ZYN_FAILED((message.*body.get)(part.Ref())) || !part) continue;
    bool infected = false, unreadable = false;
    if (const result_t r = ReadPart(*part, record, infected, unreadable); ZYN_FAILED(r)) return r;
    // A body whose stream does not open is left out of the record altogether; only attachments are
    // listed as unreadable.
    if (unreadable) continue;
    record.bodies.push_back(body.name);
    if (infected) record.infectedBodies.push_back(body.name);
  }

  objptr_t<IMailAttachments> attachments;
  if (const result_t r = message.GetAttachments(attachments.Ref()); ZYN_FAILED(r)) return r;
  // A success result without an object still counts as a failure, as there would be nothing to
  // enumerate.
  if (!attachments) return zyn::eNoInterface;
  // An attachment the add-in cannot hand out (an attached message, which it
  // hands to a scan of its own) fails its Next and the enumeration goes on
  // behind it; a run of failures means the enumeration itself is broken.
  uint32_t failuresInARow = 0;
  // The index also counts attachments that were not handed out, so a failure on the third call is
  // recorded as "attachment 2".
  for (uint32_t index = 0;; ++index) {
    objptr_t<IMailPart> part;
    const result_t next = attachments->Next(part.Ref());
    if (ZYN_FAILED(next)) {
      // With a limit of 16, sixteen failures in a row are recorded and skipped, and the
      // seventeenth ends the scan with its own result. One success in between starts the count
      // again.
      if (++failuresInARow > kMaxFailedNext) return next;
      record.unreadable.push_back("attachment " + std::to_string(index));
      continue;
    }
    failuresInARow = 0;
    // sFalse marks the end of the enumeration and is a success code, so the failure test above
    // does not catch it.
    if (next == zyn::sFalse || !part) break;
    zyn::string_t name;
    if (const result_t r = part->GetName(&name); ZYN_FAILED(r)) return r;
    const std::string shown(reinterpret_cast<const char*>(name.data()), name.size());
    bool infected = false, unreadable = false;
    if (const result_t r = ReadPart(*part, record, infected, unreadable); ZYN_FAILED(r)) return r;
    if (unreadable) {
      record.unreadable.push_back(shown);
    } else if (!infected) {
      record.clean.push_back(shown);
    } else {
      // Recorded as deleted only after Delete succeeded. If it fails, the scan ends at once with
      // that result and the subject is left as it was.
      if (const result_t r = part->Delete(); ZYN_FAILED(r)) return r;
      record.deleted.push_back(shown);
    }
  }
  if (!record.infected()) return zyn::sOk;

  // A deleted attachment decides the prefix even when a body carried the string too.
  const std::u16string prefix = record.deleted.empty() ? kInfectedPrefix : kDeletedPrefix;
  const std::u16string_view current(subject.data(), subject.size());
  // Only the prefix chosen for this scan is looked for. "[infected] Hi" stays as it is when just a
  // body is infected, but becomes "[infected attachment removed] [infected] Hi" when an attachment
  // was deleted.
  if (current.substr(0, prefix.size()) == prefix) return zyn::sOk;  // marked by an earlier scan
  std::u16string marked = prefix;
  marked.append(current);
  const zyn::wstring_t text(marked.c_str());
  if (const result_t r = message.SetSubject(&text); ZYN_FAILED(r)) return r;
  record.subjectAfter = Utf8(marked.data(), marked.size());
  return zyn::sOk;
}

}  // namespace product_standin
