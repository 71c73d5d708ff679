// zyn/trace_files/testing/trace_files_fixture.h
//
// Helpers of the trace file channel tests only: a fixture with its own
// folder, a fixed clock and a fixed time zone, and small file readers.
//
//   class FileChannelTest : public zyn::testing::TraceFilesTest {};
//   std::string text = ReadFileBytes(dir() + "/trace.log");
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/file/fault.h"
#include "platform/win/file/text.h"
#include "testing/fake_clock.h"
#include "testing/runtime_root_fixture.h"
#include "testing/utf16.h"
#include "zyn/base/string.h"
#include "zyn/tracer/channel.h"

namespace zyn::testing {

// The file time of a UTC calendar moment.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The names of the files (not folders) in `folder`, sorted.
inline std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string ToString(const zyn::string_t& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// The message of record `n` in the kill tests: its number and a filler
// whose length varies, so that records cross window and buffer ends.
inline std::string KillTestMessage(uint64_t n) {
  return "record " + std::to_string(n) + " " + std::string(n * 7919 % 389, static_cast<char>('a' + n % 26));
}

// Runs `rounds` writer processes one after the other. Each is forked and
// runs `writer(round, fd)`, which writes records numbered from
// round * 1'000'000 on and, after each record it was told is written,
// writes its number (a uint64_t) to `fd`; it never returns. The parent
// kills it with SIGKILL once it has reported `killAfter(round)` records
// (while it is writing the next one) and collects every number it
// reported. Returns the reported numbers.
inline std::vector<uint64_t> RunKilledWriters(int rounds, const std::function<void(int, int)>& writer,
                                              const std::function<uint64_t(int)>& killAfter) {
  std::vector<uint64_t> reported;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      writer(round, fds[1]);
      ::_exit(3);
    }
    ::close(fds[1]);
    const uint64_t target = killAfter(round);
    uint64_t count = 0;
    bool killed = false;
    uint64_t n = 0;
    size_t have = 0;
    for (;;) {
      const ssize_t got = ::read(fds[0], reinterpret_cast<char*>(&n) + have, sizeof n - have);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
      if (have < sizeof n) continue;
      have = 0;
      reported.push_back(n);
      if (++count == target && !killed) {
        ::kill(child, SIGKILL);
        killed = true;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;
  }
  return reported;
}

// Checks the lines of `text` (the files' bytes): no zero byte anywhere; every
// line that starts with "record " is a whole record (KillTestMessage); every
// reported record is there exactly once. `other` says whether any other
// line (banner, footer) is expected.
inline void ExpectReportedRecordsWholeOnce(const std::string& text, const std::vector<uint64_t>& reported,
                                           const std::function<bool(const std::string&)>& other) {
  EXPECT_EQ(text.find('\0'), std::string::npos) << "zero bytes in the files";
  std::map<uint64_t, int> seen;
  size_t begin = 0;
  int bad = 0;
  while (begin < text.size()) {
    size_t end = text.find("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 2;
    if (line.rfind("record ", 0) == 0) {
      const uint64_t n = std::stoull(line.substr(7));
      if (line == KillTestMessage(n)) {
        ++seen[n];
        continue;
      }
    }
    if (!other(line) && ++bad <= 5) ADD_FAILURE() << "torn or foreign line: [" << line.substr(0, 120) << "]";
  }
  EXPECT_EQ(bad, 0);
  int missing = 0;
  for (uint64_t n : reported) {
    const auto it = seen.find(n);
    if (it == seen.end() || it->second != 1) {
      if (++missing <= 5)
        ADD_FAILURE() << "record " << n << " found " << (it == seen.end() ? 0 : it->second) << " times";
    }
  }
  EXPECT_EQ(missing, 0);
}

// A record as the formatter hands it on: `prefix` and `message`, level, time.
struct TestRecord {
  std::string prefix;
  std::string message;
  zyn::TraceRecord record;

  TestRecord(std::string p, std::string m, uint64_t time, uint32_t level = 300)
      : prefix(std::move(p)), message(std::move(m)) {
    record.text = zyn::range_t<const char>(message.data(), message.data() + message.size());
    record.prefix = zyn::range_t<const char>(prefix.data(), prefix.data() + prefix.size());
    record.message = record.text;
    record.time = time;
    record.level = level;
    record.threadId = 0x1a2c;
    record.processId = 4242;
  }
  TestRecord(const TestRecord&) = delete;
  TestRecord& operator=(const TestRecord&) = delete;
  const zyn::TraceRecord* get() const { return &record; }
};

// Each test gets its own folder (dir()), a fixed clock at 2024-03-09
// 17:05:42 UTC and a time zone one hour east of UTC without daylight time;
// injected file faults are cleared afterwards.
class TraceFilesTest : public RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    m_clock = std::make_unique<FakeClock>(Utc(2024, 3, 9, 17, 5, 42), 1000, -60);
  }
  void TearDown() override {
    win::ClearFileFaults();
    m_clock.reset();
    RuntimeRootTest::TearDown();
  }

  const std::string& dir() const { return temp(); }
  win::FixedClock& clock() { return m_clock->clock(); }

 private:
  std::unique_ptr<FakeClock> m_clock;
};

}  // namespace zyn::testing
