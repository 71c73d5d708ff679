#include "platform/win/file/mapping.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/file/fault.h"
#include "platform/win/file/file.h"
#include "platform/win/file/testing/file_fixture.h"

namespace win {
namespace {

using testing::ReadAll;
using testing::SizeOf;
using testing::WriteAll;

constexpr uint64_t kWindow = 0x100000;  // 1 MiB, the trace files' window
constexpr uint32_t kRW = GENERIC_READ | GENERIC_WRITE;
constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class MappingTest : public testing::FileFixture {
 protected:
  FileHandle Open(const std::string& name) { return CreateFileW(Path(name), kRW, kShareAll, nullptr, OPEN_ALWAYS, 0); }
};

// A writer over 1 MiB windows as the trace files use them: each window is
// mapped with a mapping that reaches the window's end, the file is cut to the
// written length at the end.
class WindowWriter {
 public:
  explicit WindowWriter(const FileHandle& file) : m_file(file) {}
  ~WindowWriter() { Unmap(); }

  // Maps the window that holds the file's end; the cursor goes to the end.
  bool MapEnd() {
    int64_t size = 0;
    if (!GetFileSizeEx(m_file, &size)) return false;
    const uint64_t offset = static_cast<uint64_t>(size) / kWindow * kWindow;
    if (!MapAt(offset)) return false;
    m_cursor = static_cast<uint64_t>(size) - offset;
    return true;
  }

  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (bytes.size() - done > kWindow - m_cursor) {
      const size_t part = kWindow - m_cursor;
      std::memcpy(m_view + m_cursor, bytes.data() + done, part);
      done += part;
      if (!MapAt(m_offset + kWindow)) return false;
      m_cursor = 0;
    }
    std::memcpy(m_view + m_cursor, bytes.data() + done, bytes.size() - done);
    m_cursor += bytes.size() - done;
    return true;
  }

  // Unmaps and cuts the file to what was written.
  bool Close() {
    const uint64_t length = m_offset + m_cursor;
    Unmap();
    return SetFileInformationByHandle(m_file, FileEndOfFileInfo{static_cast<int64_t>(length)});
  }

  char* view() const { return m_view; }

 private:
  bool MapAt(uint64_t offset) {
    FileMapping mapping = CreateFileMappingW(m_file, PAGE_READWRITE, offset + kWindow);
    if (!mapping.IsValid()) return false;
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, offset, kWindow);
    if (view == nullptr) return false;
    Unmap();
    m_mapping = std::move(mapping);
    m_view = static_cast<char*>(view);
    m_offset = offset;
    return true;
  }

  void Unmap() {
    if (m_view != nullptr) UnmapViewOfFile(m_view);
    m_view = nullptr;
    m_mapping = FileMapping();
  }

  const FileHandle& m_file;
  FileMapping m_mapping;
  char* m_view = nullptr;
  uint64_t m_offset = 0;
  uint64_t m_cursor = 0;
};

TEST_F(MappingTest, WindowsGrowTheFileAndCloseCutsIt) {
  WriteAll(Native("t.log"), "banner\r\n");
  FileHandle f = Open("t.log");
  ASSERT_TRUE(f.IsValid());
  std::string expected = "banner\r\n";
  {
    WindowWriter w(f);
    ASSERT_TRUE(w.MapEnd());
    // The mapping reaches the window's end: the open file is that long, with
    // its old content in place and zeros behind it.
    EXPECT_EQ(SizeOf(Native("t.log")), static_cast<off_t>(kWindow));
    EXPECT_EQ(std::string(w.view(), 8), "banner\r\n");
    EXPECT_EQ(w.view()[8], '\0');

    // 1.5 MiB of lines cross into the second window.
    std::string line = std::string(98, 'x') + "\r\n";
    for (int i = 0; i < 15729; ++i) {
      ASSERT_TRUE(w.Write(line));
      expected += line;
    }
    EXPECT_EQ(SizeOf(Native("t.log")), static_cast<off_t>(2 * kWindow));
    ASSERT_TRUE(w.Close());
  }
  EXPECT_EQ(SizeOf(Native("t.log")), static_cast<off_t>(expected.size()));
  EXPECT_EQ(ReadAll(Native("t.log")), expected);  // no zero tail

  // Reopened, the end is found again and writing continues there.
  WindowWriter again(f);
  ASSERT_TRUE(again.MapEnd());
  ASSERT_TRUE(again.Write("tail\r\n"));
  ASSERT_TRUE(again.Close());
  EXPECT_EQ(ReadAll(Native("t.log")), expected + "tail\r\n");
}

TEST_F(MappingTest, GrowthIsReservedOnTheDisk) {
  FileHandle f = Open("r.log");
  ASSERT_TRUE(f.IsValid());
  FileMapping m = CreateFileMappingW(f, PAGE_READWRITE, kWindow);
  ASSERT_TRUE(m.IsValid());
  struct stat st {};
  ASSERT_EQ(::stat(Native("r.log").c_str(), &st), 0);
  // Blocks are allocated for the whole range: the file is not sparse, so
  // stores into a view never need space the disk does not have.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kWindow);
}

TEST_F(MappingTest, FullDiskIsAnErrorNotASignal) {
  WriteAll(Native("full.log"), "kept");
  FileHandle f = Open("full.log");
  ASSERT_TRUE(f.IsValid());

  InjectFileFault(FileFault::kReserve, 1, ERROR_DISK_FULL);
  FileMapping m = CreateFileMappingW(f, PAGE_READWRITE, kWindow);
  EXPECT_FALSE(m.IsValid());
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(ReadAll(Native("full.log")), "kept");  // the file did not grow

  // The view's own reservation fails the same way.
  m = CreateFileMappingW(f, PAGE_READWRITE, kWindow);
  ASSERT_TRUE(m.IsValid());
  InjectFileFault(FileFault::kReserve, 1, ERROR_DISK_FULL);
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, kWindow), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  InjectFileFault(FileFault::kMapView, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, kWindow), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // Failed views leave nothing registered: the file may be cut again.
  m = FileMapping();
  EXPECT_TRUE(SetFileInformationByHandle(f, FileEndOfFileInfo{4}));
  EXPECT_EQ(ReadAll(Native("full.log")), "kept");
}

// Child body of the test below: exits 0 when growing the mapping past the
// file-size limit fails with ERROR_FILE_TOO_LARGE and leaves the file's length.
[[noreturn]] void MapUnderFileSizeLimit(const FileHandle& f, const std::string& path) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit lim{512 * 1024, 512 * 1024};
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
  FileMapping m = CreateFileMappingW(f, PAGE_READWRITE, kWindow);
  if (m.IsValid()) ::_exit(11);
  if (GetLastError() != ERROR_FILE_TOO_LARGE) ::_exit(12);
  if (SizeOf(path) != 4) ::_exit(13);
  ::_exit(0);
}

// The real road to a refused reservation: a file-size limit makes
// posix_fallocate fail (EFBIG) the way a full disk does (ENOSPC). Runs in a
// child process because the limit is process-wide.
TEST_F(MappingTest, RefusedReservationLeavesTheFileAsItWas) {
  const std::string path = Native("limit.log");
  WriteAll(path, "kept");
  FileHandle f = Open("limit.log");
  ASSERT_TRUE(f.IsValid());
  EXPECT_EXIT(MapUnderFileSizeLimit(f, path), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadAll(path), "kept");
}

TEST_F(MappingTest, NothingCutsBelowALiveMapping) {
  FileHandle f = Open("m.log");
  ASSERT_TRUE(f.IsValid());
  FileMapping m = CreateFileMappingW(f, PAGE_READWRITE, 2 * kWindow);
  ASSERT_TRUE(m.IsValid());
  void* view = MapViewOfFile(m, FILE_MAP_WRITE, kWindow, kWindow);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(CloseHandle(m));  // the view keeps its range alive

  struct Row {
    const char* name;
    std::function<bool()> cut;
  };
  const Row rows[] = {
      {"SetFileInformationByHandle", [&] { return SetFileInformationByHandle(f, FileEndOfFileInfo{10}); }},
      {"SetEndOfFile", [&] { return SetFilePointerEx(f, 10, nullptr, FILE_BEGIN) && SetEndOfFile(f); }},
      {"CREATE_ALWAYS",
       [&] { return CreateFileW(Path("m.log"), kRW, kShareAll, nullptr, CREATE_ALWAYS, 0).IsValid(); }},
      {"TRUNCATE_EXISTING",
       [&] { return CreateFileW(Path("m.log"), kRW, kShareAll, nullptr, TRUNCATE_EXISTING, 0).IsValid(); }},
  };
  FileHandle reader =
      CreateFileW(Path("m.log"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.cut());
    EXPECT_EQ(GetLastError(), ERROR_USER_MAPPED_FILE);
    EXPECT_EQ(SizeOf(Native("m.log")), static_cast<off_t>(2 * kWindow));
  }
  std::memcpy(view, "still mapped", 12);  // the pages are there
  // Growing is allowed.
  EXPECT_TRUE(SetFileInformationByHandle(f, FileEndOfFileInfo{3 * kWindow}));
  ASSERT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(SetFileInformationByHandle(f, FileEndOfFileInfo{static_cast<int64_t>(kWindow) + 12}));
  char buf[12];
  uint32_t n = 0;
  ASSERT_TRUE(SetFilePointerEx(reader, kWindow, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(reader, buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "still mapped");
}

// Threads map, write and unmap windows of one file while another keeps trying
// to cut it: a cut either waits for no mapping or is refused, so no store ever
// lands on a page the file no longer has (that would be SIGBUS).
TEST_F(MappingTest, CutsRaceSafelyWithMappings) {
  FileHandle f = Open("race.log");
  ASSERT_TRUE(f.IsValid());
  constexpr int kRounds = 200;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        FileMapping m = CreateFileMappingW(f, PAGE_READWRITE, kAllocationGranularity);
        if (!m.IsValid()) {
          ++unexpected;
          continue;
        }
        void* v = MapViewOfFile(m, FILE_MAP_WRITE, 0, kAllocationGranularity);
        if (v == nullptr) {
          ++unexpected;
          continue;
        }
        std::memset(v, 'a' + t, kAllocationGranularity);
        if (!UnmapViewOfFile(v)) ++unexpected;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!SetFileInformationByHandle(f, FileEndOfFileInfo{0}) && GetLastError() != ERROR_USER_MAPPED_FILE) {
        ++unexpected;
      }
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
}

TEST_F(MappingTest, MappingOutlivesItsFileHandle) {
  FileMapping m;
  {
    FileHandle f = Open("o.log");
    ASSERT_TRUE(f.IsValid());
    m = CreateFileMappingW(f, PAGE_READWRITE, kWindow);
    ASSERT_TRUE(m.IsValid());
  }
  void* view = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0);  // 0 bytes: to the mapping's end
  ASSERT_NE(view, nullptr);
  std::memcpy(view, "written", 7);
  EXPECT_TRUE(FlushViewOfFile(static_cast<char*>(view) + 3, 2));  // from inside the view
  EXPECT_TRUE(FlushViewOfFile(view, 0));
  ASSERT_TRUE(UnmapViewOfFile(view));
  EXPECT_EQ(ReadAll(Native("o.log")).substr(0, 8), std::string("written\0", 8));
}

TEST_F(MappingTest, FailuresTable) {
  WriteAll(Native("ro.log"), "data");
  FileHandle rw = Open("rw.log");
  FileHandle ro = CreateFileW(Path("ro.log"), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0);
  FileHandle wo = CreateFileW(Path("wo.log"), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0);
  ASSERT_TRUE(rw.IsValid() && ro.IsValid() && wo.IsValid());
  FileMapping rwMap = CreateFileMappingW(rw, PAGE_READWRITE, 2 * kWindow);
  FileMapping roMap = CreateFileMappingW(ro, PAGE_READONLY, 0);
  ASSERT_TRUE(rwMap.IsValid() && roMap.IsValid());
  EXPECT_EQ(roMap.MaximumSize(), 4u);
  FileHandle none;
  FileMapping noMap;
  int local = 0;

  struct Row {
    const char* name;
    std::function<bool()> call;  // true when the call succeeded
    uint32_t error;
  };
  const Row rows[] = {
      {"mapping an invalid handle", [&] { return CreateFileMappingW(none, PAGE_READWRITE, 1).IsValid(); },
       ERROR_INVALID_HANDLE},
      {"unknown protection", [&] { return CreateFileMappingW(rw, 0x40, 1).IsValid(); }, ERROR_INVALID_PARAMETER},
      {"read-write over a reader", [&] { return CreateFileMappingW(ro, PAGE_READWRITE, 0).IsValid(); },
       ERROR_ACCESS_DENIED},
      {"any mapping over a writer only", [&] { return CreateFileMappingW(wo, PAGE_READONLY, 0).IsValid(); },
       ERROR_ACCESS_DENIED},
      {"read-only mapping past the end", [&] { return CreateFileMappingW(ro, PAGE_READONLY, 5).IsValid(); },
       ERROR_ACCESS_DENIED},
      {"size 0 of an empty file",
       [&] {
         FileHandle e = Open("empty.log");
         return CreateFileMappingW(e, PAGE_READWRITE, 0).IsValid();
       },
       ERROR_FILE_INVALID},
      {"view of an invalid mapping", [&] { return MapViewOfFile(noMap, FILE_MAP_READ, 0, 1) != nullptr; },
       ERROR_INVALID_HANDLE},
      {"unaligned offset", [&] { return MapViewOfFile(rwMap, FILE_MAP_WRITE, 4096, 4096) != nullptr; },
       ERROR_MAPPED_ALIGNMENT},
      {"view past the end", [&] { return MapViewOfFile(rwMap, FILE_MAP_WRITE, kWindow, kWindow + 1) != nullptr; },
       ERROR_ACCESS_DENIED},
      {"offset at the end", [&] { return MapViewOfFile(rwMap, FILE_MAP_READ, 2 * kWindow, 0) != nullptr; },
       ERROR_ACCESS_DENIED},
      {"write view of a read-only mapping", [&] { return MapViewOfFile(roMap, FILE_MAP_WRITE, 0, 4) != nullptr; },
       ERROR_ACCESS_DENIED},
      {"unknown view access", [&] { return MapViewOfFile(rwMap, 0x20, 0, 4) != nullptr; }, ERROR_INVALID_PARAMETER},
      {"unmap what is not a view", [&] { return UnmapViewOfFile(&local); }, ERROR_INVALID_ADDRESS},
      {"unmap null", [&] { return UnmapViewOfFile(nullptr); }, ERROR_INVALID_ADDRESS},
      {"flush what is not a view", [&] { return FlushViewOfFile(&local, 4); }, ERROR_INVALID_ADDRESS},
      {"close an invalid mapping", [&] { return CloseHandle(noMap); }, ERROR_INVALID_HANDLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.call());
    EXPECT_EQ(GetLastError(), row.error);
  }

  // A read-only view sees the bytes; a second unmap of the same view fails.
  const void* view = MapViewOfFile(roMap, FILE_MAP_READ, 0, 4);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(view), 4), "data");
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

  // An injected flush failure is reported once.
  void* w = MapViewOfFile(rwMap, FILE_MAP_WRITE, 0, kWindow);
  ASSERT_NE(w, nullptr);
  InjectFileFault(FileFault::kFlush, 1, ERROR_IO_DEVICE);
  EXPECT_FALSE(FlushViewOfFile(w, 0));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_TRUE(FlushViewOfFile(w, 0));
  EXPECT_TRUE(UnmapViewOfFile(w));
}

}  // namespace
}  // namespace win
