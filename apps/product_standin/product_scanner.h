// apps/product_standin/product_scanner.h
//
// The stand-in product's mail scanner and what it keeps of its scans:
//   * `TestString()`: the standard anti-malware test string (put together at
//     run time, so no binary of this tree carries it whole);
//   * `SignatureSearch`: finds it in data fed in chunks, across chunk ends;
//   * `ScanJournal`: one record per scan (what was read, what was infected,
//     what changed), kept in memory and, when given a file, appended to it
//     as one line per scan;
//   * `ProductScanner`: `IMailScanner` that reads the plain, HTML and RTF
//     bodies and every attachment through the add-in's call-backs, deletes
//     each infected attachment and prefixes the subject of an infected
//     message ("[infected attachment removed] " when it deleted one,
//     "[infected] " when only a body carried the string).
//
//   auto journal = std::make_shared<product_standin::ScanJournal>();
//   objptr_t<IMailScanner> scanner(new product_standin::ProductScanner(journal));
//   r = scanner->Scan(pid, true, message);   // journal->Records().back() tells what it did
//
// Thread rule: Scan may run on several threads at once (each scan keeps its
// own state); the journal is guarded by its own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace product_standin {

// How many attachments in a row may fail to be handed out (IMailAttachments::
// Next) before the scan gives up with that failure.
inline constexpr uint32_t kMaxFailedNext = 16;

// The subject prefixes of an infected message.
inline constexpr char16_t kDeletedPrefix[] = u"[infected attachment removed] ";
inline constexpr char16_t kInfectedPrefix[] = u"[infected] ";

// product_standin::TestString()
std::string TestString();

// product_standin::SignatureSearch
//
// Feed gives true once the test string has been seen in the bytes fed so
// far (in order); it keeps only the tail a match may still need.
class SignatureSearch {
 public:
  SignatureSearch();
  bool Feed(std::string_view bytes);
  bool found() const noexcept { return m_found; }

 private:
  std::string m_signature;
  std::string m_tail;
  bool m_found = false;
};

// product_standin::ScanRecord: what one Scan did.
struct ScanRecord {
  uint64_t processId = 0;
  bool incoming = false;
  std::string subjectBefore, subjectAfter;  // UTF-8
  std::vector<std::string> bodies;          // the bodies read ("plain", "html", "rtf")
  std::vector<std::string> infectedBodies;  // those that carried the string
  std::vector<std::string> clean;           // attachments read and found clean
  std::vector<std::string> deleted;         // attachments that carried it, deleted
  std::vector<std::string> unreadable;      // attachments not handed out ("attachment <n>") or not opened
  uint64_t bytes = 0;                       // bytes read in all
  zyn::result_t result = zyn::sOk;          // what Scan answered
  bool infected() const noexcept { return !deleted.empty() || !infectedBodies.empty(); }
};

// product_standin::ScanJournal
class ScanJournal {
 public:
  // `file`: a file each record is appended to as one line (empty: none).
  explicit ScanJournal(std::string file = {});
  void Add(const ScanRecord& record);
  std::vector<ScanRecord> Records() const;
  // The line a record is written as: tab-separated "scan", process id,
  // "in"/"out", result as 0x%08X, bytes, subject before, subject after,
  // bodies, infected bodies, clean, deleted, unreadable (lists joined by
  // ", ", "-" when empty; tabs and line ends in texts become spaces).
  static std::string Line(const ScanRecord& record);
  // A line Line wrote, read back (for another process that reads the
  // journal's file); false, `*out` untouched, for any other line. A list
  // item that itself holds ", " comes back split.
  static bool ParseLine(std::string_view line, ScanRecord* out);
  // The records of a journal file, in order; other lines are skipped.
  static std::vector<ScanRecord> ReadFile(const std::string& file);
  // A record is appended with other events of the product (one line each).
  void Note(const std::string& line);

 private:
  const std::string m_file;
  mutable std::mutex m_lock;
  std::vector<ScanRecord> m_records;  // guarded by m_lock
};

// product_standin::ProductScanner
class ProductScanner : public zyn::ObjectImpl<plugins::mail::IMailScanner> {
 public:
  // Reads in chunks of `chunk` bytes (at least 1). A message whose subject
  // is `hold` (UTF-8; empty: none) is held: its scan notes "holding
  // <subject>" and waits until ReleaseHeld (a peer's scan that never ends,
  // for tests that end the product during a scan).
  explicit ProductScanner(std::shared_ptr<ScanJournal> journal, uint32_t chunk = 4096, std::string hold = {});
  // Lets every held scan, and every later one, go on.
  void ReleaseHeld();

  // Slot 3. 0 when the message was read whole (changes made as above);
  // eInvalidArgument for no message; the first failing call-back's result
  // otherwise (nothing further is changed). Every scan is recorded.
  zyn::result_t Scan(uint64_t processId, bool incoming, plugins::mail::IMailMessage* message) noexcept override;

 private:
  zyn::result_t ScanMessage(plugins::mail::IMailMessage& message, ScanRecord& record);
  // Reads `part` whole; `unreadable` tells that its stream could not be
  // opened (not a failure of the scan).
  zyn::result_t ReadPart(plugins::mail::IMailPart& part, ScanRecord& record, bool& infected, bool& unreadable);

  const std::shared_ptr<ScanJournal> m_journal;
  const uint32_t m_chunk;
  const std::string m_hold;
  std::mutex m_holdLock;
  std::condition_variable m_holdChanged;
  bool m_released = false;  // guarded by m_holdLock
};

}  // namespace product_standin
