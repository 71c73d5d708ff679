/*
 * Reads back what the trace channels wrote and compares it with what the demo's workload is known
 * to have traced. Both reports take the same path: the output is cut into lines, TallyLine parses
 * each one and sorts it by worker in a LineTally, and CheckTally compares the tally with the
 * expected records. The file report wants every record, in order across all files; the memory
 * report accepts just the newest ones, since old lines are dropped there. Problems are printed as
 * they are found and collected in one Checks object, whose state is the result.
 */
#include "apps/demo/trace_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

#include "zyn/base/itracer.h"
#include "zyn/trace_files/file_texts.h"
#include "zyn/tracer/formatter.h"

namespace zyn::demo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBannerStart = "QSP TRACE FILE\t Tracer version: ";
constexpr std::string_view kFooterStart = "End of trace file, local time: ";
// These 48 characters fill bytes 8 to 55 of the header; four zero bytes and the four marker bytes
// follow at 56 and 60.
constexpr std::string_view kMemoryMarker = "This is memory trace (zyn::trace::MemoryChannel)";
constexpr uint8_t kMemoryMarkerValue[4] = {0xD3, 0xE2, 0x97, 0xFC};
// The length is given because the zero byte at the end belongs to the marker: 12 characters and
// the zero make 13. Without it the view would stop at the zero.
constexpr std::string_view kEndOfTrace{"End of trace\0", 13};

// Collects the failed checks of one report.
class Checks {
 public:
  explicit Checks(std::ostream& out) : m_out(out) {}
  // Prints and remembers but does not stop the report, so one run can show several problems.
  // Nothing sets m_ok back to true.
  void Fail(const std::string& what) {
    m_out << "    PROBLEM: " << what << "\n";
    m_ok = false;
  }
  bool ok() const { return m_ok; }

 private:
  std::ostream& m_out;
  bool m_ok = true;
};

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHexDigits(std::string_view s) {
  // Empty text is refused, so a thread id of just "0x" does not pass, and neither do capital
  // letters: "1a" is accepted, "1A" is not.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "HH:MM:SS.mmm"
bool IsTimeOfDay(std::string_view s) {
  // The length is tested first, which makes the fixed positions after it valid. Only the shape is
  // checked: "99:99:99.999" passes.
  return s.size() == 12 && IsDigits(s.substr(0, 2)) && s[2] == ':' && IsDigits(s.substr(3, 2)) && s[5] == ':' &&
         IsDigits(s.substr(6, 2)) && s[8] == '.' && IsDigits(s.substr(9, 3));
}

// Splits `text` at every "\r\n"; a rest without one is returned in `tail`.
std::vector<std::string_view> SplitLines(std::string_view text, std::string_view& tail) {
  // The views point into `text`, which has to outlive them. "a\r\nb" gives the line "a" and the
  // tail "b"; "a\r\n" gives the same line and an empty tail.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  tail = text.substr(start);
  return lines;
}

// One file of the rotating file channel.
struct TraceFile {
  fs::path path;
  std::string stamp;    // the 17 characters of local time in the name
  uint64_t number = 0;  // the "_N" before ".log"; 0 when none
  std::string content;
};

// The channel's files in the folder, oldest first: by the time in the name,
// then by the number behind it (a name without a number comes first).
std::vector<TraceFile> ListTraceFiles(const fs::path& folder, const std::string& prefix, Checks& checks) {
  std::vector<TraceFile> files;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The shortest name is the prefix, 17 characters of time and ".log". The length test comes
    // first because the later positions count from both ends of the name.
    if (name.size() < prefix.size() + 17 + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0) {
      checks.Fail("unexpected entry in the trace folder: " + name);
      continue;
    }
    TraceFile file;
    file.path = entry.path();
    file.stamp = name.substr(prefix.size(), 17);
    // What stands between the time and ".log": nothing for a plain name, "_2" for one that ends in
    // "_2.log", which gives the number 2.
    const std::string rest = name.substr(prefix.size() + 17, name.size() - prefix.size() - 17 - 4);
    if (!rest.empty()) {
      if (rest[0] != '_' || !IsDigits(std::string_view(rest).substr(1))) {
        checks.Fail("trace file name of an unexpected shape: " + name);
        continue;
      }
      file.number = std::stoull(rest.substr(1));
    }
    std::ifstream in(file.path, std::ios::binary);
    file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened is reported here but stays in the list with empty content, so
    // its missing banner is reported later too.
    if (!in.good() && !in.eof()) checks.Fail("cannot read " + file.path.string());
    files.push_back(std::move(file));
  }
  if (ec) checks.Fail("cannot list " + folder.string() + ": " + ec.message());
  // The number is compared as a number, so "_10" comes after "_2"; sorting by the name alone would
  // put it before.
  std::sort(files.begin(), files.end(), [](const TraceFile& a, const TraceFile& b) {
    return std::tie(a.stamp, a.number) < std::tie(b.stamp, b.number);
  });
  return files;
}

// Checks the records of one worker against what the workload traced at or
// below `threshold`: all of them in order (`suffixOnly` false) or, for a
// buffer that keeps only the newest lines, the newest ones in order.
void CheckWorkerRecords(uint32_t worker, const std::vector<uint32_t>& seen, const Workload& workload,
                        uint32_t threshold, bool suffixOnly, const char* where, Checks& checks) {
  std::vector<uint32_t> expected;
  for (uint32_t k = 1; k <= workload.records; ++k) {
    // Builds the ideal list from the workload's own rule: the record numbers, counted from 1,
    // whose level the output lets through.
    if (Workload::LevelOf(k) <= threshold) expected.push_back(k);
  }
  // For the newest ones the tail of `expected` with the length of `seen` is compared. With 1, 2,
  // 4, 5 expected, 4, 5 passes and 2, 5 does not, and an empty list passes. The size test must
  // come first, or the start of that tail would lie before the beginning of `expected`.
  const bool match =
      suffixOnly ? seen.size() <= expected.size() && std::equal(seen.begin(), seen.end(), expected.end() - seen.size())
                 : seen == expected;
  if (!match) {
    checks.Fail("worker " + std::to_string(worker) + ": " + std::to_string(seen.size()) + " records in " + where +
                ", not the " + (suffixOnly ? "newest of the " : "") + std::to_string(expected.size()) +
                " expected ones in order");
  }
}

// What the lines of one output hold, per writer.
struct LineTally {
  // A worker gets an entry with its first accepted line, so one that wrote nothing is absent and
  // readers have to use find.
  std::map<uint32_t, std::vector<uint32_t>> workerRecords;  // worker -> record numbers in line order
  std::map<uint32_t, std::set<std::string>> workerThreads;  // worker -> thread ids seen
  uint32_t stageRecords = 0;
  uint32_t lines = 0;
};

// Checks one whole line and counts it in `tally`.
void TallyLine(std::string_view line, const Expected& expected, uint32_t threshold, LineTally& tally, Checks& checks) {
  // Counted before parsing, so the total also holds lines that are then refused.
  ++tally.lines;
  TraceLine parsed;
  if (!ParseTraceLine(line, parsed)) {
    checks.Fail("a line without the prefix \"HH:MM:SS.mmm<tab>0x<thread><tab><level><tab>\": " + std::string(line));
    return;
  }
  // The demo's own lines are told apart by their text. They are counted and checked for their
  // fixed level, but take no part in the worker checks.
  if (parsed.message.starts_with("demo: ")) {
    ++tally.stageRecords;
    if (parsed.level != GetTraceLevelName(ITracer::tlIMP))
      checks.Fail("a demo line with level " + std::string(parsed.level));
    return;
  }
  unsigned worker = 0, record = 0, records = 0;
  // The message is a view into a longer text and sscanf needs a terminating zero, hence the copy.
  const std::string message(parsed.message);
  // sscanf alone is too lenient, as it ignores anything behind the last number. The text is
  // therefore built again from the numbers and compared whole, which also checks the total:
  // "worker 1: record 2 of 9x" yields three numbers but differs from the rebuilt text.
  if (std::sscanf(message.c_str(), "worker %u: record %u of %u", &worker, &record, &records) != 3 || worker < 1 ||
      worker > expected.workload.workers || record < 1 || record > expected.workload.records ||
      message != WorkerRecordText(worker, record, expected.workload.records)) {
    checks.Fail("a line that no worker wrote: " + std::string(line));
    return;
  }
  const uint32_t level = Workload::LevelOf(record);
  if (parsed.level != GetTraceLevelName(level)) {
    checks.Fail("record " + std::to_string(record) + " of worker " + std::to_string(worker) + " carries the level " +
                std::string(parsed.level) + " instead of " + GetTraceLevelName(level));
  }
  if (level > threshold) {
    checks.Fail("a record above the output's level " + std::to_string(threshold) +
                " got through: " + std::string(line));
  }
  // The record is kept even after a complaint about its level, so a wrong label alone is not
  // reported a second time as a missing record.
  tally.workerRecords[worker].push_back(record);
  tally.workerThreads[worker].insert(std::string(parsed.thread));
}

// Checks the per-worker results of `tally` (see CheckWorkerRecords) and that
// each worker traced from one thread of its own.
void CheckTally(const LineTally& tally, const Expected& expected, uint32_t threshold, bool suffixOnly,
                const char* where, Checks& checks) {
  std::set<std::string> threads;
  // Goes over the expected workers and not the ones seen, so a silent worker is compared with an
  // empty list. That fails where its full list is wanted and passes where only the newest lines
  // are kept, since all of its lines may have been dropped.
  for (uint32_t w = 1; w <= expected.workload.workers; ++w) {
    const auto records = tally.workerRecords.find(w);
    CheckWorkerRecords(w, records != tally.workerRecords.end() ? records->second : std::vector<uint32_t>{},
                       expected.workload, threshold, suffixOnly, where, checks);
    const auto ids = tally.workerThreads.find(w);
    if (ids == tally.workerThreads.end()) continue;
    if (ids->second.size() != 1) checks.Fail("worker " + std::to_string(w) + " shows more than one thread id");
    for (const std::string& id : ids->second) {
      // The ids within one worker's set differ from each other, so a failed insert means that an
      // earlier worker had this id.
      if (!threads.insert(id).second) checks.Fail("two workers show the same thread id " + id);
    }
  }
}

void PrintIndented(std::ostream& out, const char* label, std::string_view text) {
  out << "      " << label << text << "\n";
}

}  // namespace

bool ParseTraceLine(std::string_view line, TraceLine& out) noexcept {
  std::string_view fields[3];
  size_t start = 0;
  // Takes the first three tabs as separators; the message is all that follows and may hold tabs
  // itself or be empty.
  for (std::string_view& field : fields) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return false;
    field = line.substr(start, tab - start);
    start = tab + 1;
  }
  if (!IsTimeOfDay(fields[0]) || !fields[1].starts_with("0x") || !IsHexDigits(fields[1].substr(2)) ||
      fields[2].size() != 3) {
    return false;
  }
  // `out` is written only on success, and its views point into `line`, so they are valid no longer
  // than that text.
  out = {fields[0], fields[1], fields[2], line.substr(start)};
  return true;
}

bool ShowTraceFiles(const Expected& expected, std::ostream& out) {
  Checks checks(out);
  std::string prefix;
  for (char16_t c : expected.plan.filePrefix) prefix.push_back(static_cast<char>(c));  // ASCII prefix
  const std::vector<TraceFile> files = ListTraceFiles(expected.plan.folder, prefix, checks);
  out << "    " << files.size() << " trace file(s) in " << expected.plan.folder << ", oldest first\n";
  if (files.empty()) checks.Fail("the file channel wrote no file");

  // One tally for all files: with the files oldest first, a worker's records must run on in order
  // from one file into the next.
  LineTally tally;
  for (const TraceFile& file : files) {
    const std::string_view content = file.content;
    const std::string name = file.path.filename().string();
    out << "\n    " << file.path.string() << "  (" << content.size() << " bytes)\n";
    const size_t bannerEnd = content.find("\r\n\r\n");
    if (!content.starts_with(kBannerStart) || bannerEnd == std::string_view::npos) {
      checks.Fail(name + " does not begin with the trace file banner");
      continue;
    }
    // Makes sure that banner, blank line and footer fit without overlapping. The sizes are
    // unsigned, so the subtraction for the body below would wrap around without this test.
    if (content.size() < bannerEnd + 4 + kTraceFileFooterSize) {
      checks.Fail(name + " has no room for its footer");
      continue;
    }
    // Keeps the line end of the last banner line, which SplitLines needs to count it as a line,
    // and leaves out the blank line. In a file of 1000 bytes with bannerEnd 200 and a footer of
    // 100, the body would start at 204 and be 696 bytes long.
    const std::string_view banner = content.substr(0, bannerEnd + 2);
    const std::string_view footer = content.substr(content.size() - kTraceFileFooterSize);
    const std::string_view body = content.substr(bannerEnd + 4, content.size() - kTraceFileFooterSize - bannerEnd - 4);

    std::string_view rest;
    const std::vector<std::string_view> bannerLines = SplitLines(banner, rest);
    for (size_t i = 0; i < bannerLines.size(); ++i)
      PrintIndented(out, i == 0 ? "banner: " : "        ", bannerLines[i]);

    // Overwrites `rest`, so the test for a missing line end further down speaks of the body and
    // not of the banner.
    const std::vector<std::string_view> lines = SplitLines(body, rest);
    out << "      lines:  " << lines.size() << "\n";
    const size_t shown = 2;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Prints the first two and the last two lines. Of 5 lines, 0, 1, 3 and 4 are shown and the
      // gap says 1 more; with 4 or fewer each line meets this condition, so the subtraction in the
      // other branch cannot go below zero.
      if (i < shown || i + shown >= lines.size()) {
        PrintIndented(out, "        ", lines[i]);
      } else if (i == shown) {
        out << "        ... " << (lines.size() - 2 * shown) << " more lines ...\n";
      }
    }
    std::string_view footerText = footer.substr(0, footer.size() - 2);
    PrintIndented(out, "footer: ", footerText);

    if (!footer.starts_with(kFooterStart) || !footer.ends_with("\r\n")) {
      checks.Fail(name + " does not end with the trace file footer");
    }
    if (!rest.empty()) checks.Fail(name + " has a line without its line end");
    if (content.find('\0') != std::string_view::npos) checks.Fail(name + " holds zero bytes (an uncut tail)");
    // A limit of 0 means that the size is not limited.
    if (expected.plan.maxFileSize != 0 && content.size() > expected.plan.maxFileSize) {
      checks.Fail(name + " is larger than the size limit of " + std::to_string(expected.plan.maxFileSize) + " bytes");
    }
    for (std::string_view line : lines) TallyLine(line, expected, expected.plan.fileLevel, tally, checks);
  }

  CheckTally(tally, expected, expected.plan.fileLevel, false, "the trace files", checks);
  if (tally.stageRecords != expected.stageRecords) {
    checks.Fail(std::to_string(tally.stageRecords) + " demo lines in the trace files instead of " +
                std::to_string(expected.stageRecords));
  }
  // Used for the printed summary; the verdict comes from the checks above. With 3 demo lines and 4
  // workers that have 50 records each at or below the level, it is 203.
  const uint32_t want =
      expected.stageRecords + expected.workload.workers * expected.workload.CountUpTo(expected.plan.fileLevel);
  out << "\n    check: " << tally.lines << " lines in all, " << want << " expected (every record at or below level "
      << expected.plan.fileLevel << ", once, in order per worker): " << (checks.ok() ? "OK" : "FAILED") << "\n";
  return checks.ok();
}

MemorySnapshot TakeMemorySnapshot(MemoryChannel& channel) {
  MemorySnapshot snapshot;
  // Buffer and position are fetched by two calls, so nothing may be traced between them, or the
  // position would not fit the copy.
  snapshot.buffer = channel.TEST_Buffer();
  snapshot.position = channel.TEST_Position();
  // Kept as an address to compare with the one in the header; ShowMemoryChannel does not use the
  // object behind it.
  snapshot.channel = &channel;
  return snapshot;
}

bool ShowMemoryChannel(const MemorySnapshot& snapshot, const Expected& expected, std::ostream& out) {
  Checks checks(out);
  const std::vector<uint8_t>& buffer = snapshot.buffer;
  // The fixed offsets below rely on a full header, so the report ends here when there is none.
  if (buffer.size() < kMemoryTraceHeaderSize) {
    checks.Fail("the buffer is shorter than its header");
    return false;
  }

  // The header a dump reader looks for.
  uint64_t address = 0;
  // Puts the address together from its lowest byte up: bytes 10 and 20 (hex) followed by zeros
  // give 0x2010.
  for (size_t i = 0; i < 8; ++i) address |= static_cast<uint64_t>(buffer[i]) << (8 * i);
  const std::string_view marker(reinterpret_cast<const char*>(buffer.data() + 8), kMemoryMarker.size());
  const bool zeroOk = buffer[56] == 0 && buffer[57] == 0 && buffer[58] == 0 && buffer[59] == 0;
  const bool valueOk = std::memcmp(buffer.data() + 60, kMemoryMarkerValue, 4) == 0;
  std::ostringstream hex;
  hex << std::hex << address;
  out << "    header: \"" << marker << "\", marker bytes " << (valueOk ? "D3 E2 97 FC" : "wrong") << ", channel at 0x"
      << hex.str() << "\n";
  if (marker != kMemoryMarker) checks.Fail("the header text is not the memory trace marker");
  if (!zeroOk || !valueOk) checks.Fail("the header's marker value is wrong");
  if (address != reinterpret_cast<uintptr_t>(snapshot.channel)) checks.Fail("the header names another object");

  // The area: lines up to the position, then "End of trace".
  const size_t areaSize = buffer.size() - kMemoryTraceHeaderSize;
  const std::string_view area(reinterpret_cast<const char*>(buffer.data() + kMemoryTraceHeaderSize), areaSize);
  if (areaSize != expected.plan.memorySize) {
    checks.Fail("the area holds " + std::to_string(areaSize) + " bytes instead of " +
                std::to_string(expected.plan.memorySize));
  }
  // A position equal to the size is allowed and means a full area. Beyond it substr would throw,
  // so the report stops.
  if (snapshot.position > areaSize) {
    checks.Fail("the write position lies beyond the area");
    return false;
  }
  // Near the end of the area the marker may not fit whole, so only the part that has room is
  // compared: with 5 bytes left that is "End o", with none left nothing.
  const std::string_view endMarker = area.substr(snapshot.position, kEndOfTrace.size());
  const bool endOk = endMarker == kEndOfTrace.substr(0, endMarker.size());
  out << "    area:   " << areaSize << " bytes, " << snapshot.position << " in use, "
      << (endOk ? "\"End of trace\" right after the newest line" : "no end marker") << "\n";
  if (!endOk) checks.Fail("\"End of trace\" does not follow the newest line");

  std::string_view rest;
  std::vector<std::string_view> lines = SplitLines(area.substr(0, snapshot.position), rest);
  if (!rest.empty()) checks.Fail("the newest line in the buffer has no line end");
  // When the area filled up the oldest half was dropped, and the first line
  // kept may be the cut-off end of an older one.
  bool cut = false;
  TraceLine parsed;
  // Only the first line may be broken, and it is removed before the tally so that it is not
  // reported as malformed. If the cut fell exactly between two lines, the first one parses and is
  // kept.
  if (!lines.empty() && !ParseTraceLine(lines.front(), parsed)) {
    cut = true;
    lines.erase(lines.begin());
  }
  LineTally tally;
  for (std::string_view line : lines) TallyLine(line, expected, expected.plan.memoryLevel, tally, checks);
  // Here each worker's records need only be the newest of its expected ones, as older lines may
  // have been dropped.
  CheckTally(tally, expected, expected.plan.memoryLevel, true, "the memory channel", checks);

  const uint32_t traced =
      expected.stageRecords + expected.workload.workers * expected.workload.CountUpTo(expected.plan.memoryLevel);
  out << "    kept:   " << lines.size() << " whole lines of the " << traced << " records at or below level "
      << expected.plan.memoryLevel;
  if (lines.size() < traced) out << " (the oldest were dropped as the area filled)";
  if (cut) out << ", after the cut-off end of an older line";
  out << "\n";
  for (uint32_t w = 1; w <= expected.workload.workers; ++w) {
    const auto records = tally.workerRecords.find(w);
    const size_t n = records != tally.workerRecords.end() ? records->second.size() : 0;
    out << (w == 1 ? "            from worker " : ", ") << (w == 1 ? "" : "worker ") << w << ": " << n;
  }
  out << "\n";
  if (!lines.empty()) {
    PrintIndented(out, "oldest: ", lines.front());
    PrintIndented(out, "newest: ", lines.back());
  }
  // The order of the tests matters: back() needs a line to exist, and `parsed` holds the newest
  // line only after ParseTraceLine has succeeded.
  if (lines.empty() || !ParseTraceLine(lines.back(), parsed) || parsed.message != expected.lastStageMessage) {
    checks.Fail("the newest line is not the demo's last record \"" + expected.lastStageMessage + "\"");
  }
  out << "    check: header, end marker, levels and newest lines: " << (checks.ok() ? "OK" : "FAILED") << "\n";
  return checks.ok();
}

}  // namespace zyn::demo
