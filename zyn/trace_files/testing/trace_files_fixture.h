// zyn/trace_files/testing/trace_files_fixture.h
//
// Helpers of the trace file channel tests only: a fixture with its own
// folder, a fixed clock and a fixed time zone, and small file readers.
//
//   class FileChannelTest : public zyn::testing::TraceFilesTest {};
//   std::string text = ReadFileBytes(dir() + "/trace.log");
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

inline std::string ToString(const zyn::string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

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
    clock_ = std::make_unique<FakeClock>(Utc(2024, 3, 9, 17, 5, 42), 1000, -60);
  }
  void TearDown() override {
    win::ClearFileFaults();
    clock_.reset();
    RuntimeRootTest::TearDown();
  }

  const std::string& dir() const { return temp(); }
  win::FixedClock& clock() { return clock_->clock(); }

 private:
  std::unique_ptr<FakeClock> clock_;
};

}  // namespace zyn::testing
