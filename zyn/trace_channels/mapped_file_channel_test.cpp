// Tests of the mapped-file channel and its creator: banner, lines and footer
// in new and existing files, the cut on release, failures of open, mapping and
// writes, and concurrent writers.
#include "zyn/trace_channels/mapped_file_channel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/file/fault.h"
#include "platform/win/file/file.h"
#include "platform/win/file/text.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/process.h"
#include "testing/live_objects.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/trace_files/file_texts.h"

namespace zyn {
namespace {

using ::zyn::testing::LiveObjectBaseline;

// 2024-03-09 17:05:42 UTC.
constexpr uint64_t kNow = 133544775420000000ull;
// Has to match the size of the window the channel maps: the tests compare the length of an open
// file with it and place lines at its edge by arithmetic.
constexpr uint64_t kWindow = 0x100000;

// The record only points into `prefix` and `message`, so both strings must outlive the Trace call.
// Callers keep computed text in a named variable for that reason. The default level lies below the
// starting threshold of 1000, so such a record is written.
TraceRecord MakeRecord(std::string_view prefix, std::string_view message, uint32_t level = ITracer::tlERR) {
  TraceRecord r;
  r.text = make_range(message.data(), message.size());
  r.prefix = make_range(prefix.data(), prefix.size());
  r.message = r.text;
  r.level = level;
  return r;
}

std::string ToStd(const string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// The banner and footer the channel writes while the clock is fixed at kNow.
std::string Banner(std::string_view header) {
  // The text depends on the fixed clock and on this process's id, so it equals what a channel
  // opened by the same test writes. An empty header stands for both a null and an empty header of
  // the creator.
  const auto text = make_range(reinterpret_cast<const char8_t*>(header.data()), header.size());
  return ToStd(FormatTraceFileBanner(text, win::Uint64ToFileTime(kNow), win::GetCurrentProcessId()));
}
std::string Footer() { return ToStd(FormatTraceFileFooter(win::Uint64ToFileTime(kNow))); }

class MappedFileChannelTest : public zyn::testing::RuntimeRootTest {
 protected:
  // Faults are cleared first, so that one left unused by a test that stopped early cannot hit the
  // file work of the base teardown or of the next test.
  void TearDown() override {
    win::ClearFileFaults();
    RuntimeRootTest::TearDown();
  }

  // Native and Path name the same file: the first for the standard streams and stat, the second
  // for the channel.
  std::string Native(const std::string& name) const { return temp() + "/" + name; }
  std::u16string Path(const std::string& name) const { return *win::Utf8ToUtf16(Native(name)); }

  // Binary mode keeps "\r\n" and zero bytes as they are on disk. A file that cannot be opened
  // reads as an empty string.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the whole content. The stream is closed on return, so the bytes are in the file
  // before a channel opens it.
  static void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Gives -1 when stat fails, which keeps a missing file apart from an empty one.
  static int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }

  // The creator, through the class factory.
  objptr_t<ITraceFileCreator> Creator() {
    objptr_t<ITraceFileCreator> creator;
    EXPECT_EQ(CreateObject(&MappedFileChannel::GetFactory, nullptr, tracer_clsid::kMappedFileChannel, creator), sOk);
    return creator;
  }

  // Banner and footer take their times at opening and at the last Release. Holding the clock as a
  // member keeps it fixed across both, so the expected texts can be built at any point of a test.
  win::FixedClock m_clock{kNow, 0};
};

TEST_F(MappedFileChannelTest, NewFileHoldsBannerLinesAndFooter) {
  // Declared first, so it is destroyed last, after the test's object references are gone.
  LiveObjectBaseline live;
  const std::string file = Native("a.log");
  {
    // This is the only reference to the channel. Leaving the scope runs the destructor, which
    // appends the footer and cuts the file, so the content must be read after the closing brace.
    objptr_t<ITraceChannel> channel;
    ASSERT_EQ(Creator()->CreateWithHeader(Path("a.log").c_str(), "build 7", channel.Ref()), sOk);
    const TraceRecord one = MakeRecord("09:05:03.007\t0x1a2c\tERR\t", "one");
    const TraceRecord two = MakeRecord("", "two");
    EXPECT_EQ(channel->Trace(&one), sOk);
    EXPECT_EQ(channel->Trace(&two), sOk);
    // While open the file is as long as its mapped window.
    EXPECT_EQ(FileSize(file), static_cast<int64_t>(kWindow));
  }
  EXPECT_EQ(ReadAll(file), Banner("build 7") + "09:05:03.007\t0x1a2c\tERR\tone\r\n" + "two\r\n" + Footer());
}

TEST_F(MappedFileChannelTest, ExistingFileGetsABannerAtItsOldEnd) {
  LiveObjectBaseline live;
  const std::string file = Native("b.log");
  WriteAll(file, "old line\r\n");
  const TraceRecord line = MakeRecord("P\t", "new");
  // The second round opens a file that already ends in a footer: its banner must follow directly,
  // with the first round's text untouched.
  for (int round = 0; round < 2; ++round) {
    objptr_t<ITraceChannel> channel;
    ASSERT_EQ(Creator()->Create(Path("b.log").c_str(), channel.Ref()), sOk);
    EXPECT_EQ(channel->Trace(&line), sOk);
  }
  // Both rounds write the same bytes because the time and the process id do not change between
  // them.
  const std::string stretch = Banner("") + "P\tnew\r\n" + Footer();
  EXPECT_EQ(ReadAll(file), "old line\r\n" + stretch + stretch);
}

// A writer killed while its window was mapped leaves the file as long as the
// window: text, perhaps a torn last line, then zero bytes. The next channel
// continues after the last whole line, never after the zeros.
TEST_F(MappedFileChannelTest, KilledWritersFileContinuesAfterItsLastWholeLine) {
  struct Case {
    const char* what;
    std::string left;  // what the killed writer left
    std::string kept;  // what the next channel keeps of it
  };
  // In the torn case the file holds 10 bytes of whole line, 3 of "tor" and 100 zeros. Only the
  // first 10 bytes stay, since the text is cut after the last "\r\n". With no line end at all,
  // nothing stays.
  const Case cases[] = {
      {"zero tail", std::string("old line\r\n") + std::string(4096, '\0'), "old line\r\n"},
      {"torn line and zero tail", std::string("old line\r\ntor") + std::string(100, '\0'), "old line\r\n"},
      {"only zeros", std::string(512, '\0'), ""},
  };
  const TraceRecord line = MakeRecord("P\t", "new");
  for (const Case& c : cases) {
    const std::string file = Native("killed.log");
    // Overwrites what the previous case left under the same name.
    WriteAll(file, c.left);
    {
      objptr_t<ITraceChannel> channel;
      ASSERT_EQ(Creator()->Create(Path("killed.log").c_str(), channel.Ref()), sOk) << c.what;
      EXPECT_EQ(channel->Trace(&line), sOk) << c.what;
    }
    EXPECT_EQ(ReadAll(file), c.kept + Banner("") + "P\tnew\r\n" + Footer()) << c.what;
  }
}

TEST_F(MappedFileChannelTest, CreatorSlots) {
  LiveObjectBaseline live;
  objptr_t<ITraceFileCreator> creator = Creator();
  ASSERT_TRUE(creator);
  // Slot 4 lies between Create (slot 3) and CreateWithHeader (slot 5) and creates nothing.
  EXPECT_EQ(creator->Reserved4(), eNotImplemented);

  // A null path is refused by every slot, and the out pointer is cleared.
  const uint8_t mask_bytes[] = {1, 2, 3};
  const range_t<const uint8_t> mask = make_range(mask_bytes, sizeof mask_bytes);
  // A non-null value that is never dereferenced. It is set again before each call, as otherwise
  // the null from the previous call would hide a slot that does not clear the pointer.
  ITraceChannel* out = reinterpret_cast<ITraceChannel*>(0x1);
  EXPECT_EQ(creator->Create(nullptr, &out), eInvalidArgument);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<ITraceChannel*>(0x1);
  EXPECT_EQ(creator->CreateWithHeader(nullptr, "h", &out), eInvalidArgument);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<ITraceChannel*>(0x1);
  EXPECT_EQ(creator->CreateWithHeaderAndMask(nullptr, "h", mask, &out), eInvalidArgument);
  EXPECT_EQ(out, nullptr);
  // The out pointer is checked before the open, so this call does not create x.log.
  EXPECT_EQ(creator->Create(Path("x.log").c_str(), nullptr), eInvalidArgument);

  // The mask changes nothing for this channel.
  {
    objptr_t<ITraceChannel> channel;
    ASSERT_EQ(creator->CreateWithHeaderAndMask(Path("m.log").c_str(), "hdr", mask, channel.Ref()), sOk);
    // A second reference to the same channel. The footer is written only when both pointers are
    // gone, which the end of this block ensures.
    objptr_t<ITraceFlush> flush;
    ASSERT_EQ(channel->QueryInterface(ITraceFlush::uuid, flush.VoidRef()), sOk);
    EXPECT_EQ(flush->Flush(), sOk);
  }
  EXPECT_EQ(ReadAll(Native("m.log")), Banner("hdr") + Footer());
}

TEST_F(MappedFileChannelTest, OpenFailuresGiveTheConvertedError) {
  LiveObjectBaseline live;
  objptr_t<ITraceFileCreator> creator = Creator();
  struct Case {
    const char* name;
    std::u16string path;
    result_t expected;
  };
  // Another handle that shares nothing keeps the channel out.
  const std::u16string locked = Path("locked.log");
  // Has to stay open until the loop below is done, as the sharing violation lasts only as long as
  // this handle.
  win::FileHandle holder =
      win::CreateFileW(locked, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr, win::OPEN_ALWAYS, 0);
  ASSERT_TRUE(holder.IsValid());
  // OPEN_ALWAYS creates a missing file but not a missing folder, so the first path fails although
  // the file name itself is fine.
  const Case cases[] = {
      {"missing folder", Path("no/such/folder/a.log"), ePathNotFound},
      {"sharing violation", locked, eSharingViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    objptr_t<ITraceChannel> channel;
    EXPECT_EQ(creator->Create(c.path.c_str(), channel.Ref()), c.expected);
    EXPECT_FALSE(channel);
  }
}

TEST_F(MappedFileChannelTest, FailedMappingLeavesTheFileAsItWas) {
  LiveObjectBaseline live;
  const std::string file = Native("full.log");
  WriteAll(file, "old line\r\n");
  // The open succeeds and the mapping fails, so the error comes back through MapEndOfText. The
  // fault is used up by that one attempt, which is why the second Create below works without
  // clearing it.
  win::InjectFileFault(win::FileFault::kReserve, 1, win::ERROR_DISK_FULL);
  objptr_t<ITraceChannel> channel;
  EXPECT_EQ(Creator()->Create(Path("full.log").c_str(), channel.Ref()), Win32ErrorToResult(win::ERROR_DISK_FULL));
  EXPECT_FALSE(channel);
  // Neither a banner nor the zeros of a window may be left behind after the failure.
  EXPECT_EQ(ReadAll(file), "old line\r\n");
  // The file was closed: it can be opened again at once.
  ASSERT_EQ(Creator()->Create(Path("full.log").c_str(), channel.Ref()), sOk);
}

TEST_F(MappedFileChannelTest, LinesCrossingWindowsArriveIntact) {
  LiveObjectBaseline live;
  const std::string file = Native("big.log");
  std::string expected = Banner("");
  {
    objptr_t<ITraceChannel> channel;
    ASSERT_EQ(Creator()->Create(Path("big.log").c_str(), channel.Ref()), sOk);
    // Each line takes 1002 to 1005 bytes, about 2.31 million in total, so the text passes the
    // window ends at 1048576 and 2097152. The fill letter changes with each line, so a misplaced
    // piece shows up in the comparison.
    for (int i = 0; i < 2300; ++i) {
      const std::string message = std::to_string(i) + std::string(997, static_cast<char>('a' + i % 26));
      const TraceRecord r = MakeRecord("P\t", message);
      ASSERT_EQ(channel->Trace(&r), sOk) << i;
      expected += "P\t" + message + "\r\n";
    }
    // One line longer than a whole window.
    const std::string huge(kWindow + 100, 'h');
    const TraceRecord r = MakeRecord("", huge);
    ASSERT_EQ(channel->Trace(&r), sOk);
    expected += huge + "\r\n";
  }
  expected += Footer();
  const std::string content = ReadAll(file);
  EXPECT_EQ(content.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text. The size
  // check above gives the first hint instead.
  EXPECT_TRUE(content == expected);
}

TEST_F(MappedFileChannelTest, FailedWriteIsTheResultAndTheFileStaysOpen) {
  LiveObjectBaseline live;
  const std::string file = Native("w.log");
  std::string expected = Banner("");
  {
    objptr_t<ITraceChannel> channel;
    ASSERT_EQ(Creator()->Create(Path("w.log").c_str(), channel.Ref()), sOk);
    // TEST_Offset is not part of the interface. The downcast holds because the creator hands out
    // the ITraceChannel base of a MappedFileChannel.
    MappedFileChannel* impl = static_cast<MappedFileChannel*>(channel.get());
    // Fill the first window up to 10 bytes before its end.
    const uint64_t room = kWindow - impl->TEST_Offset() - 10;
    const std::string filler(room - 2, 'f');
    const TraceRecord fill = MakeRecord("", filler);
    ASSERT_EQ(channel->Trace(&fill), sOk);
    expected += filler + "\r\n";
    ASSERT_EQ(impl->TEST_Offset(), kWindow - 10);

    // The next window cannot be mapped: the line that needs it fails and is
    // not in the file.
    win::InjectFileFault(win::FileFault::kReserve, 1, win::ERROR_DISK_FULL);
    // This line needs 35 bytes and only 10 are left in the window.
    const TraceRecord lost = MakeRecord("P\t", "this line needs the next window");
    EXPECT_EQ(channel->Trace(&lost), Win32ErrorToResult(win::ERROR_DISK_FULL));
    // The cursor must not move, not even by the 10 bytes that would have fitted; otherwise the
    // next line would follow a torn one.
    EXPECT_EQ(impl->TEST_Offset(), kWindow - 10);
    // A line that fits and one that crosses into the next window still work.
    const TraceRecord small = MakeRecord("", "fits");
    EXPECT_EQ(channel->Trace(&small), sOk);
    expected += "fits\r\n";
    const TraceRecord crossing = MakeRecord("P\t", "crosses now");
    EXPECT_EQ(channel->Trace(&crossing), sOk);
    expected += "P\tcrosses now\r\n";
  }
  expected += Footer();
  EXPECT_TRUE(ReadAll(file) == expected);
}

TEST_F(MappedFileChannelTest, LevelThreshold) {
  LiveObjectBaseline live;
  objptr_t<ITraceChannel> channel;
  ASSERT_EQ(Creator()->Create(Path("l.log").c_str(), channel.Ref()), sOk);
  objptr_t<ITraceChannelLevel> level;
  ASSERT_EQ(channel->QueryInterface(ITraceChannelLevel::uuid, level.VoidRef()), sOk);
  EXPECT_EQ(level->GetLevel(), 1000u);
  level->SetLevel(300);
  MappedFileChannel* impl = static_cast<MappedFileChannel*>(channel.get());
  const uint64_t before = impl->TEST_Offset();
  // 301 is above the threshold of 300, so Trace returns sFalse, before it takes the lock or
  // touches the file.
  const TraceRecord above = MakeRecord("P\t", "above", 301);
  EXPECT_EQ(channel->Trace(&above), sFalse);
  EXPECT_EQ(impl->TEST_Offset(), before);
  // A level equal to the threshold passes, as the check is strictly greater. "P\tat\r\n" is 2 + 2
  // + 2 = 6 bytes, the step expected in the offset.
  const TraceRecord at = MakeRecord("P\t", "at", 300);
  EXPECT_EQ(channel->Trace(&at), sOk);
  EXPECT_EQ(impl->TEST_Offset(), before + 6);
}

TEST_F(MappedFileChannelTest, ConcurrentWritersGetWholeLines) {
  LiveObjectBaseline live;
  const std::string file = Native("c.log");
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  {
    objptr_t<ITraceChannel> channel;
    ASSERT_EQ(Creator()->Create(Path("c.log").c_str(), channel.Ref()), sOk);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The threads share one channel by reference, so they must be joined before it leaves its
      // scope. The thread number is copied because the loop variable goes on changing.
      threads.emplace_back([&channel, t] {
        const std::string prefix = "T" + std::to_string(t) + "\t";
        // Long enough lines that the writers cross a window boundary.
        const std::string pad(150, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          const std::string message = std::to_string(i) + " " + pad;
          const TraceRecord r = MakeRecord(prefix, message);
          EXPECT_EQ(channel->Trace(&r), sOk);
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
  const std::string content = ReadAll(file);
  const std::string banner = Banner("");
  const std::string footer = Footer();
  // Proves that the run really passed a window end: 8000 lines of 157 to 159 bytes come to about
  // 1.27 million bytes.
  ASSERT_GT(content.size(), kWindow);
  ASSERT_EQ(content.substr(0, banner.size()), banner);
  ASSERT_EQ(content.substr(content.size() - footer.size()), footer);
  const std::string lines = content.substr(banner.size(), content.size() - banner.size() - footer.size());
  // The number expected next from each thread. Lines of different threads may mix in any order,
  // but a thread starts a line only after its previous Trace has returned, so its own numbers must
  // rise by one.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  size_t count = 0;
  while (start < lines.size()) {
    const size_t end = lines.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = lines.substr(start, end - start);
    // Reads the single digit after "T", so "T3\t..." gives 3. This works only while kThreads is at
    // most 10.
    const int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "T" + std::to_string(t) + "\t" + std::to_string(next[t]) + " " +
                        std::string(150, static_cast<char>('a' + t)));
    ++next[t];
    ++count;
    start = end + 2;
  }
  // Together with the rising numbers per thread, the total of 8000 shows that no line was lost or
  // written twice.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zyn
