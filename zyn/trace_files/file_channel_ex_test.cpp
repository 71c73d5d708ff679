// Tests of the asynchronous trace file channel: long lines through the ring,
// masks across reopening, flushing, write failures, creation failures,
// concurrent producers, the creator and the interfaces.
#include "zyn/trace_files/file_channel_ex.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/file/fault.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/thread.h"
#include "testing/live_objects.h"
#include "zyn/trace_files/file_texts.h"
#include "zyn/trace_files/testing/trace_files_fixture.h"

namespace zyn {
namespace {

using testing::ReadFileBytes;
using testing::TestRecord;
using testing::ToString;
using testing::U16;
using testing::Utc;

const uint64_t kT0 = Utc(2024, 3, 9, 17, 5, 42);

std::string Banner(const std::string& header = "") {
  return ToString(WriteTraceFileBanner(make_range(reinterpret_cast<const char8_t*>(header.data()), header.size())));
}
std::string Footer() { return ToString(WriteTraceFileFooter()); }

// The bytes of `text` combined with `mask` from its first byte on.
std::string Masked(const std::string& text, const std::vector<uint8_t>& mask) {
  std::string out = text;
  if (mask.empty()) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i % mask.size()]);
  return out;
}

class FileChannelExTest : public testing::TraceFilesTest {
 protected:
  std::string Path(const std::string& name) const { return dir() + "/" + name; }
  objptr_t<ITraceChannel> Create(const std::string& name, const char* header = nullptr,
                                 const std::vector<uint8_t>& mask = {}) {
    objptr_t<ITraceChannel> channel;
    const std::u16string path = U16(Path(name));
    EXPECT_EQ(FileChannelEx::Create(path.c_str(), header, make_range(mask.data(), mask.size()), channel), sOk);
    return channel;
  }
  static result_t Flush(ITraceChannel* channel) {
    objptr_t<ITraceFlush> flush;
    EXPECT_EQ(channel->QueryInterface(ITraceFlush::uuid, flush.VoidRef()), sOk);
    return flush->Flush();
  }
  static FileChannelEx* Ex(ITraceChannel* channel) { return static_cast<FileChannelEx*>(channel); }
};

TEST_F(FileChannelExTest, ALineLongerThanTheRingArrivesIntact) {
  testing::LiveObjectBaseline live;
  std::string line(200000, '\0');
  for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  {
    objptr_t<ITraceChannel> channel = Create("long.log", "hdr");
    TestRecord r("pre\t", line, kT0);
    EXPECT_EQ(channel->Trace(r.get()), sOk);
    TestRecord s("", "short", kT0);
    EXPECT_EQ(channel->Trace(s.get()), sOk);
    EXPECT_EQ(Flush(channel.get()), sOk);
    EXPECT_EQ(ReadFileBytes(Path("long.log")), Banner("hdr") + "pre\t" + line + "\r\nshort\r\n");
  }
  EXPECT_EQ(ReadFileBytes(Path("long.log")), Banner("hdr") + "pre\t" + line + "\r\nshort\r\n" + Footer());
}

TEST_F(FileChannelExTest, MasksEveryByteAndStartsTheMaskAgainForEachFile) {
  struct Row {
    const char* name;
    std::vector<uint8_t> mask;
  };
  const Row kRows[] = {
      {"no mask", {}},
      {"one byte", {0x5A}},
      {"two bytes", {0x01, 0x80}},
      {"three bytes", {0xFF, 0x00, 0x33}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string first = std::string(row.name) + "-1.log";
    const std::string second = std::string(row.name) + "-2.log";
    {
      objptr_t<ITraceChannel> channel = Create(first, nullptr, row.mask);
      TestRecord a("", "first file", kT0);
      EXPECT_EQ(channel->Trace(a.get()), sOk);
      // Reopening elsewhere: queued lines go to the old file with its footer.
      const std::u16string path2 = U16(Path(second));
      EXPECT_EQ(Ex(channel.get())->Open(path2.c_str(), "two", make_range(row.mask.data(), row.mask.size())), sOk);
      TestRecord b("", "second file", kT0);
      EXPECT_EQ(channel->Trace(b.get()), sOk);
    }
    EXPECT_EQ(ReadFileBytes(Path(first)), Masked(Banner() + "first file\r\n" + Footer(), row.mask));
    EXPECT_EQ(ReadFileBytes(Path(second)), Masked(Banner("two") + "second file\r\n" + Footer(), row.mask));
  }
}

// A masked file left with a torn last record (a killed writer) is continued
// after the last whole record of its last run, as an unmasked one is: each
// run is masked from its banner on, and the banner is found by its start.
TEST_F(FileChannelExTest, AMaskedFileIsContinuedAfterItsLastWholeRecord) {
  const std::vector<uint8_t> mask = {0x5A, 0x0A, 0x00, 0xC3, 0x0D};  // masks some bytes into '\n'
  const std::string closed = Masked(Banner() + "a\r\n" + Footer(), mask);
  struct Row {
    const char* name;
    std::string left;  // what the killed writers left
    std::string kept;  // what is continued
  } rows[] = {
      {"torn last record", closed + Masked(Banner() + "b\r\ntorn rec", mask),
       closed + Masked(Banner() + "b\r\n", mask)},
      {"whole last record", closed + Masked(Banner() + "b\r\n", mask), closed + Masked(Banner() + "b\r\n", mask)},
      {"torn banner", closed + Masked("QSP TRACE FILE\t Tracer version: 1.", mask), closed},
      {"one torn run", Masked(Banner() + "b\r\nto", mask), Masked(Banner() + "b\r\n", mask)},
      {"no run of this channel", "foreign text", "foreign text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string(row.name) + ".log";
    testing::WriteFileBytes(Path(name), row.left);
    {
      objptr_t<ITraceChannel> channel = Create(name, nullptr, mask);
      TestRecord c("", "c", kT0);
      EXPECT_EQ(channel->Trace(c.get()), sOk);
    }
    EXPECT_EQ(ReadFileBytes(Path(name)), row.kept + Masked(Banner() + "c\r\n" + Footer(), mask));
  }
}

TEST_F(FileChannelExTest, ReopeningTheSamePathChangesNothing) {
  objptr_t<ITraceChannel> channel = Create("same.log");
  TestRecord a("", "a", kT0);
  EXPECT_EQ(channel->Trace(a.get()), sOk);
  EXPECT_EQ(Flush(channel.get()), sOk);
  const std::u16string path = U16(Path("same.log"));
  EXPECT_EQ(Ex(channel.get())->Open(path.c_str(), nullptr, {}), sOk);
  EXPECT_EQ(Flush(channel.get()), sOk);
  EXPECT_EQ(ReadFileBytes(Path("same.log")), Banner() + "a\r\n") << "no footer, no second banner";
}

TEST_F(FileChannelExTest, AppendsToAnExistingFile) {
  testing::WriteFileBytes(Path("old.log"), "earlier\r\n");
  { objptr_t<ITraceChannel> channel = Create("old.log"); }
  EXPECT_EQ(ReadFileBytes(Path("old.log")), "earlier\r\n" + Banner() + Footer());
}

TEST_F(FileChannelExTest, FlushReturnsAfterEarlierLinesAreInTheFile) {
  objptr_t<ITraceChannel> channel = Create("flush.log");
  std::string expected = Banner();
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) {
      const std::string text = "round " + std::to_string(round) + " line " + std::to_string(i);
      TestRecord r("", text, kT0);
      ASSERT_EQ(channel->Trace(r.get()), sOk);
      expected += text + "\r\n";
    }
    ASSERT_EQ(Flush(channel.get()), sOk);
    ASSERT_EQ(ReadFileBytes(Path("flush.log")), expected) << round;
  }
}

TEST_F(FileChannelExTest, AWriteFailureIsReportedUntilAWriteSucceeds) {
  objptr_t<ITraceChannel> channel = Create("fail.log");
  TestRecord a("", "a", kT0);
  TestRecord lost("", "lost", kT0);
  TestRecord c("", "c", kT0);
  TestRecord d("", "d", kT0);
  EXPECT_EQ(channel->Trace(a.get()), sOk);
  EXPECT_EQ(Flush(channel.get()), sOk);

  win::InjectFileFault(win::FileFault::kWrite, 1, win::ERROR_DISK_FULL);
  EXPECT_EQ(channel->Trace(lost.get()), sOk) << "the failure is not known yet";
  EXPECT_EQ(Flush(channel.get()), sOk);
  EXPECT_EQ(channel->Trace(c.get()), eOutOfSpace) << "reported by the next trace";
  EXPECT_EQ(Flush(channel.get()), sOk);
  EXPECT_EQ(channel->Trace(d.get()), sOk) << "cleared by the successful write of c";
  EXPECT_EQ(Flush(channel.get()), sOk);
  EXPECT_EQ(ReadFileBytes(Path("fail.log")), Banner() + "a\r\nc\r\nd\r\n");
}

// A write that stops part-way (here at a file size limit) leaves no torn
// record: the record is absent, and the next one starts on its own line.
TEST_F(FileChannelExTest, AWriteCutShortLeavesNoTornRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = Path("short.log");
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        objptr_t<ITraceChannel> channel = Create("short.log");
        TestRecord a("", "a", kT0);
        TestRecord cut("", std::string(200, 'x'), kT0);
        TestRecord next("", "next", kT0);
        bool ok = channel->Trace(a.get()) == sOk && Flush(channel.get()) == sOk;
        rlimit limit{};
        ok = ok && ::getrlimit(RLIMIT_FSIZE, &limit) == 0;
        const rlim_t old_soft = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path) + 50);
        ok = ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        ok = ok && channel->Trace(cut.get()) == sOk && Flush(channel.get()) == sOk;
        limit.rlim_cur = old_soft;
        ok = ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        (void)channel->Trace(next.get());  // reports the failure of the cut write
        ok = ok && Flush(channel.get()) == sOk;
        channel.reset();
        const std::string text = ReadFileBytes(path);
        const std::string expected = Banner() + "a\r\nnext\r\n" + Footer();
        if (text != expected) std::fprintf(stderr, "file holds [%s]\n", text.c_str());
        std::exit(ok && text == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The text of a file the channel wrote with `mask`: each run starts with a
// banner, combined with the mask from its first byte on (found here going
// forward, at the start of a line).
std::string Unmasked(const std::string& file, const std::vector<uint8_t>& mask) {
  if (mask.empty()) return file;
  const std::string start = "QSP TRACE FILE\t Tracer version: ";
  std::string out(file.size(), '\0');
  size_t run = 0;
  for (size_t i = 0; i < file.size(); ++i) {
    if (i == 0 || out[i - 1] == '\n') {
      bool banner = i + start.size() <= file.size();
      for (size_t k = 0; banner && k < start.size(); ++k) {
        banner = static_cast<char>(file[i + k] ^ mask[k % mask.size()]) == start[k];
      }
      if (banner) run = i;
    }
    out[i] = static_cast<char>(file[i] ^ mask[(i - run) % mask.size()]);
  }
  return out;
}

// A writer killed again and again, each time appending to the same file:
// every record that a flush confirmed is found whole, once, and each run's
// banner starts on its own line, with and without a mask.
TEST_F(FileChannelExTest, RecordsReportedWrittenSurviveRepeatedKills) {
  const std::vector<uint8_t> masks[] = {{}, {0x5A, 0xC3, 0x11, 0x0A, 0x0D, 0x00, 0x7E}};
  for (const std::vector<uint8_t>& mask : masks) {
    SCOPED_TRACE(mask.size());
    const std::string name = "killed" + std::to_string(mask.size()) + ".log";
    const std::vector<uint64_t> reported = testing::RunKilledWriters(
        5,
        [&](int round, int fd) {
          objptr_t<ITraceChannel> channel;
          const std::u16string path = U16(Path(name));
          if (FileChannelEx::Create(path.c_str(), nullptr, make_range(mask.data(), mask.size()), channel) != sOk) {
            ::_exit(2);
          }
          objptr_t<ITraceFlush> flush;
          if (channel->QueryInterface(ITraceFlush::uuid, flush.VoidRef()) != sOk) ::_exit(2);
          for (uint64_t n = static_cast<uint64_t>(round) * 1'000'000;; ++n) {
            TestRecord r("", testing::KillTestMessage(n), kT0);
            // Every eighth record is confirmed by a flush, with those before it.
            if (channel->Trace(r.get()) != sOk) continue;
            if (n % 8 == 7 && flush->Flush() == sOk) {
              for (uint64_t k = n - 7; k <= n; ++k) {
                if (::write(fd, &k, sizeof k) != sizeof k) ::_exit(4);
              }
            }
          }
        },
        [](int round) { return 200u + 160u * static_cast<uint64_t>(round); });
    // The last run's file is opened once more and closed.
    { objptr_t<ITraceChannel> last = Create(name, nullptr, mask); }
    const std::string banner = Banner();
    const std::string footer = Footer();
    // Each run's banner names its own process.
    const std::string banner_start = banner.substr(0, banner.find("PID:"));
    testing::ExpectReportedRecordsWholeOnce(
        Unmasked(ReadFileBytes(Path(name)), mask), reported, [&](const std::string& line) {
          return line.rfind(banner_start, 0) == 0 || banner.find(line) != std::string::npos ||
                 footer.find(line) != std::string::npos;
        });
  }
}

TEST_F(FileChannelExTest, RefusesBadPathsAndReportsFailedOpens) {
  testing::LiveObjectBaseline live;
  objptr_t<ITraceChannel> channel;
  EXPECT_EQ(FileChannelEx::Create(nullptr, nullptr, {}, channel), eInvalidArgument);
  EXPECT_EQ(FileChannelEx::Create(u"", nullptr, {}, channel), eInvalidArgument);
  EXPECT_EQ(channel, nullptr);
  const std::u16string missing = U16(Path("no/such/folder/t.log"));
  EXPECT_EQ(FileChannelEx::Create(missing.c_str(), nullptr, {}, channel), ePathNotFound);
  EXPECT_EQ(channel, nullptr);
  win::InjectFileFault(win::FileFault::kOpen, 1, win::ERROR_ACCESS_DENIED);
  const std::u16string path = U16(Path("t.log"));
  EXPECT_EQ(FileChannelEx::Create(path.c_str(), nullptr, {}, channel), eAccessDenied);
  EXPECT_FALSE(std::filesystem::exists(Path("t.log")));
}

TEST_F(FileChannelExTest, AFailedThreadStartGivesItsOwnCode) {
  testing::LiveObjectBaseline live;
  const size_t handlesBefore = win::test_hooks::OpenHandleCount();
  win::test_hooks::FailThreadCreation(1, 1450);  // ERROR_NO_SYSTEM_RESOURCES
  objptr_t<ITraceChannel> channel;
  const std::u16string path = U16(Path("t.log"));
  EXPECT_EQ(FileChannelEx::Create(path.c_str(), nullptr, {}, channel), eInsufficientResources);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), handlesBefore) << "the four events are closed again";
  EXPECT_FALSE(std::filesystem::exists(Path("t.log")));
}

TEST_F(FileChannelExTest, EightProducersLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  {
    objptr_t<ITraceChannel> channel = Create("many.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&channel, t] {
        for (int i = 0; i < kLines; ++i) {
          TestRecord r("t" + std::to_string(t) + "\t", "line " + std::to_string(i) + std::string(i % 97, '.'), kT0);
          EXPECT_EQ(channel->Trace(r.get()), sOk);
        }
      });
    }
    threads.emplace_back([&channel] {
      for (int i = 0; i < 20; ++i) EXPECT_EQ(Flush(channel.get()), sOk);
    });
    for (std::thread& th : threads) th.join();
  }
  const std::string text = ReadFileBytes(Path("many.log"));
  const std::string banner = Banner();
  ASSERT_EQ(text.substr(0, banner.size()), banner);
  ASSERT_EQ(text.substr(text.size() - kTraceFileFooterSize), Footer());
  const std::string body = text.substr(banner.size(), text.size() - banner.size() - kTraceFileFooterSize);
  std::vector<int> next(kThreads, 0);
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t end = body.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = body.substr(pos, end - pos);
    const int t = std::stoi(line.substr(1, line.find('\t') - 1));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const int i = next[t]++;
    ASSERT_EQ(line, "t" + std::to_string(t) + "\tline " + std::to_string(i) + std::string(i % 97, '.'));
    pos = end + 2;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

TEST_F(FileChannelExTest, AnswersItsInterfacesAndLevel) {
  testing::LiveObjectBaseline live;
  objptr_t<ITraceChannel> channel = Create("level.log");
  struct Row {
    iid_t iid;
    result_t result;
  };
  constexpr Row kRows[] = {
      {0, sOk},
      {ITraceChannelLevel::uuid, sOk},
      {ITraceChannel::uuid, sOk},
      {ITraceFlush::uuid, sOk},
      {ITraceFileCreator::uuid, eNoInterface},
      {ITraceChannelList::uuid, eNoInterface},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.iid);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(channel->QueryInterface(row.iid, &out), row.result);
    if (row.result == sOk) {
      static_cast<IObject*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  objptr_t<ITraceChannelLevel> level;
  objptr_t<IObject> primary;
  ASSERT_EQ(channel->QueryInterface(ITraceChannelLevel::uuid, level.VoidRef()), sOk);
  ASSERT_EQ(channel->QueryInterface(0, primary.VoidRef()), sOk);
  EXPECT_EQ(static_cast<void*>(primary.get()), static_cast<void*>(level.get()));

  EXPECT_EQ(level->GetLevel(), 1000u);
  level->SetLevel(300);
  TestRecord above("", "above", kT0, 301);
  TestRecord at("", "at", kT0, 300);
  EXPECT_EQ(channel->Trace(above.get()), sFalse);
  EXPECT_EQ(channel->Trace(at.get()), sOk);
  EXPECT_EQ(Flush(channel.get()), sOk);
  EXPECT_EQ(ReadFileBytes(Path("level.log")), Banner() + "at\r\n");
}

TEST_F(FileChannelExTest, CreatorOpensFilesByPath) {
  testing::LiveObjectBaseline live;
  objptr_t<IObjectFactory> factory;
  EXPECT_EQ(FileChannelEx::GetFactory(nullptr, tracer_clsid::kFileChannel, factory.Ref()), eNotImplemented);
  EXPECT_EQ(factory, nullptr);
  ASSERT_EQ(FileChannelEx::GetFactory(nullptr, tracer_clsid::kFileChannelEx, factory.Ref()), sOk);
  objptr_t<ITraceFileCreator> creator;
  ASSERT_EQ(factory->CreateInstance(nullptr, ITraceFileCreator::uuid, creator.VoidRef()), sOk);
  EXPECT_EQ(creator->Reserved4(), eNotImplemented);

  ITraceChannel* channel = reinterpret_cast<ITraceChannel*>(1);
  EXPECT_EQ(creator->Create(nullptr, &channel), eInvalidArgument);
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(creator->CreateWithHeader(u"", "h", &channel), eInvalidArgument);

  const std::u16string plain = U16(Path("plain.log"));
  const std::u16string headed = U16(Path("headed.log"));
  const std::u16string masked = U16(Path("masked.log"));
  const uint8_t mask[] = {0x20};
  ASSERT_EQ(creator->Create(plain.c_str(), &channel), sOk);
  channel->Release();
  ASSERT_EQ(creator->CreateWithHeader(headed.c_str(), "header line", &channel), sOk);
  channel->Release();
  ASSERT_EQ(creator->CreateWithHeaderAndMask(masked.c_str(), nullptr, make_range(mask, 1), &channel), sOk);
  channel->Release();
  EXPECT_EQ(ReadFileBytes(Path("plain.log")), Banner() + Footer());
  EXPECT_EQ(ReadFileBytes(Path("headed.log")), Banner("header line") + Footer());
  EXPECT_EQ(ReadFileBytes(Path("masked.log")), Masked(Banner() + Footer(), {0x20}));
}

}  // namespace
}  // namespace zyn
