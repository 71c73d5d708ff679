// Tests of the rotating trace file channel: names, folders, rotation by size
// and period, retention, failed opens, continuing a file, naming mode 1, the
// creator and the control interface.
#include "zyn/trace_files/file_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/file/directory.h"
#include "platform/win/file/fault.h"
#include "testing/live_objects.h"
#include "zyn/trace_files/file_texts.h"
#include "zyn/trace_files/internal/trace_file_io.h"
#include "zyn/trace_files/mapped_trace_file.h"
#include "zyn/trace_files/testing/trace_files_fixture.h"

namespace zyn {
namespace {

using testing::FileNames;
using testing::ReadFileBytes;
using testing::TestRecord;
using testing::ToString;
using testing::U16;
using testing::Utc;
using testing::WriteFileBytes;

// The record time most tests use: 17:05:42 UTC, 18:05:42 in the test zone.
const uint64_t kT0 = Utc(2024, 3, 9, 17, 5, 42);
// Record times count in steps of 100 nanoseconds, so 10'000'000 of them move the time in a file
// name by one second, while kT0 + 1 stays within the same second.
constexpr uint64_t kSecond = 10'000'000;

// Builds the expected banner with the same writer the library offers, so the tests compare whole
// files byte by byte without repeating its text. The banner names the running process, so this
// result does not equal the banner of a file written by a child process.
std::string Banner(const std::string& header = "") {
  return ToString(WriteTraceFileBanner(make_range(reinterpret_cast<const char8_t*>(header.data()), header.size())));
}
// Takes no time argument, yet one test expects 18:05:42 in it. The byte comparisons therefore
// depend on the local time staying fixed between the closing of a file and this call.
std::string Footer() { return ToString(WriteTraceFileFooter()); }

class FileChannelTest : public testing::TraceFilesTest {
 protected:
  // Sets only the prefix and the folder. Everything else keeps its default, and the tests rely on
  // those defaults: no size limit, no period, timestamp names and level 1000.
  FileChannelSettings Settings() const {
    FileChannelSettings s;
    s.filePrefix = u"trace_";
    s.folder = wstring_t(U16(dir()).c_str());
    return s;
  }
  // Uses EXPECT because the ASSERT macros of GoogleTest need a function returning void, so a
  // failed creation is reported here but still returns to the caller. Without appendToLast,
  // creation opens no trace file; the first accepted record does that.
  objptr_t<ITraceChannel> Open(const FileChannelSettings& s) {
    objptr_t<ITraceChannel> channel;
    EXPECT_EQ(FileChannel::Open(s, channel), sOk);
    return channel;
  }
  std::string Path(const std::string& name) const { return dir() + "/" + name; }
};

// ---------------------------------------------------------------------------
// Names.

TEST(FileChannelNames, MatchesOnlyTheChannelsOwnNames) {
  struct Row {
    const char16_t* name;
    uint32_t mode;
    bool match;
    const char* why;
  };
  // A mode 0 name is the prefix, exactly 17 time characters, an optional underscore with one to
  // nine digits, then the extension. The final row has 5 characters where prefix and extension
  // need 6 + 4 = 10, so the lengths have to be compared before the middle part is cut out.
  constexpr Row kRows[] = {
      {u"trace_2024-03-09T170542.log", 0, true, "timestamp"},
      {u"trace_2024-03-09T170542_1.log", 0, true, "timestamp and number"},
      {u"trace_2024-03-09T170542_123456789.log", 0, true, "nine digits"},
      {u"trace_2024-03-09T170542_1234567890.log", 0, false, "ten digits are not ours"},
      {u"trace_2024-03-09T170542_.log", 0, false, "underscore without digits"},
      {u"trace_2024-03-09T170542_1a.log", 0, false, "letter in the number"},
      {u"trace_2024-03-09X170542.log", 0, false, "X instead of T"},
      {u"trace_2024-03-09T17054.log", 0, false, "one digit short"},
      {u"trace_2024-03-09T1705420.log", 0, false, "one digit long"},
      {u"trace_2xxxxxxxxxxxxxxx.log", 0, false, "digit and 16 characters is not a time"},
      {u"trace_2024_03_09T170542.log", 0, false, "wrong separators"},
      {u"Trace_2024-03-09T170542.log", 0, false, "prefix compared case-sensitively"},
      {u"trace_2024-03-09T170542.LOG", 0, false, "extension compared case-sensitively"},
      {u"trace_.log", 0, false, "no time in mode 0"},
      {u"trace_2024-03-09T170542.log", 2, true, "other modes name as mode 0"},
      {u"trace_.log", 1, true, "mode 1 current file"},
      {u"trace__7.log", 1, true, "mode 1 numbered file"},
      {u"trace__.log", 1, false, "mode 1 underscore without digits"},
      {u"trace_7.log", 1, false, "mode 1 number without underscore"},
      {u"trace_2024-03-09T170542.log", 1, false, "mode 1 does not take timestamps"},
      {u"trace", 1, false, "shorter than prefix and extension"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(FileChannel::MatchTraceFileName(row.name, u"trace_", row.mode), row.match);
  }
}

// The result tells three cases apart: 0 for the bare base name, the value for an underscore
// followed by digits, and -1 for a path that does not belong to the base. Leading zeros are
// accepted, so "_007" gives 7, while "_1_2" gives -1 because "1_2" is not all digits.
TEST(FileChannelNames, ParsesTheNumberBehindABase) {
  struct Row {
    const char16_t* path;
    int64_t number;
  };
  constexpr Row kRows[] = {
      {u"/d/app.log", 0},    {u"/d/app_1.log", 1},  {u"/d/app_10.log", 10}, {u"/d/app_007.log", 7},
      {u"/d/app_.log", -1},  {u"/d/app_x.log", -1}, {u"/d/app1.log", -1},   {u"/d/other.log", -1},
      {u"/d/app_1.txt", -1}, {u"/d/app", -1},       {u"/e/app_1.log", -1},  {u"/d/app_1_2.log", -1},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.path, row.path + std::char_traits<char16_t>::length(row.path)));
    EXPECT_EQ(FileChannel::ParseFileNameSuffix(row.path, u"/d/app", u".log"), row.number);
  }
}

TEST(FileChannelNames, FormatsTheLocalTimeInSeventeenCharacters) {
  TraceTime t{};
  t.year = 2024;
  t.month = 2;  // March
  t.day = 9;
  t.hour = 7;
  t.minute = 5;
  t.second = 2;
  // The text already in the string shows that the time is appended and does not replace what is
  // there.
  wstring_t out(u"x");
  FileChannel::FormatFileNameTime(out, t);
  EXPECT_EQ(out.view(), std::u16string_view(u"x2024-03-09T070502"));
  // A fifth year digit would break the fixed width of 17 characters, which the name matching
  // depends on. The whole time is replaced by the last moment of year 9999, not just the year.
  t.year = 10000;
  wstring_t late;
  FileChannel::FormatFileNameTime(late, t);
  EXPECT_EQ(late.view(), std::u16string_view(u"9999-12-31T235959"));
}

// ---------------------------------------------------------------------------
// Folders.

TEST(TraceFolders, MakesOneCanonicalAbsoluteForm) {
  // Relative rows are resolved against the working directory of the process, so their expected
  // text can only be built at run time.
  const std::string cwd = std::filesystem::current_path().string();
  struct Row {
    const char16_t* in;
    std::string out;
  };
  // Both kinds of slash separate levels, repeated ones count as one, and a trailing one is dropped
  // except for the root itself. "/a/b/../c/./d/" loses b through "..", skips "." and ends as
  // "/a/c/d"; ".." at the root has nothing to remove and stays there.
  const Row kRows[] = {
      {u"/a/b/../c/./d/", "/a/c/d"},
      {u"\\a\\b\\", "/a/b"},
      {u"/a//b", "/a/b"},
      {u"\\\\?\\/x/y", "/x/y"},
      {u"/..", "/"},
      {u"/", "/"},
      {u"x/y", cwd + "/x/y"},
      {u"./x/../y", cwd + "/y"},
      {u"", cwd},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(MakeAbsoluteFolderPath(row.in).view(), testing::U16(row.out));
  }
}

// A separator is added only when the folder does not already end in one of either kind. An empty
// folder gets none, since "/n" would name a file in the root instead of a relative one.
TEST(TraceFolders, JoinsWithOneSeparator) {
  EXPECT_EQ(JoinTracePath(u"/a", u"n").view(), std::u16string_view(u"/a/n"));
  EXPECT_EQ(JoinTracePath(u"/a/", u"n").view(), std::u16string_view(u"/a/n"));
  EXPECT_EQ(JoinTracePath(u"a\\", u"n").view(), std::u16string_view(u"a\\n"));
  EXPECT_EQ(JoinTracePath(u"", u"n").view(), std::u16string_view(u"n"));
}

class TraceFolderTreeTest : public testing::TraceFilesTest {};

TEST_F(TraceFolderTreeTest, CreatesMissingLevelsAndRefusesAFileInTheWay) {
  const std::string deep = dir() + "/a/b/c";
  ASSERT_EQ(CreateFolderTree(U16(deep)), sOk);
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_EQ(CreateFolderTree(U16(deep)), sOk) << "an existing folder is fine";

  WriteFileBytes(dir() + "/file", "x");
  // The second to last level exists but is a file, so no folder can be made below it. This gets
  // its own error, unlike a level that already exists as a folder, which counts as success.
  EXPECT_EQ(CreateFolderTree(U16(dir() + "/file/sub")), eInvalidPathName);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/file/sub"));

  // The failure hits the creation of "/x", the first missing level. The call has to stop there and
  // hand on the translated error; trying "/x/y" next could only hide the real cause.
  win::InjectFileFault(win::FileFault::kCreateDirectory, 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateFolderTree(U16(dir() + "/x/y")), eAccessDenied);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/x"));
}

// ---------------------------------------------------------------------------
// Writing and rotating.

// The file's helper maps the next window ahead of the writer. Lines that
// cross windows arrive whole, and Close, also right after the helper was
// started for the next window, cuts the file to what was written.
TEST_F(FileChannelTest, WindowsMappedAheadKeepTheTextAndCloseCutsIt) {
  if (win::FileFaultsInUse()) GTEST_SKIP() << "file faults were armed in this process: windows are mapped in order";
  constexpr uint64_t kWindow = MappedTraceFile::kTraceWindowSize;
  const std::string path = Path("ahead.log");
  std::string expected;
  uint64_t n = 0;
  // Each round continues the file, writes past the helper's trigger in the
  // next window (or further) and closes at once.
  for (uint64_t round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    win::FileHandle handle;
    ASSERT_EQ(OpenFileForTrace(handle, U16(path), kTraceFileRead | kTraceFileWrite, nullptr), sOk);
    MappedTraceFile file;
    ASSERT_EQ(file.MapEnd(std::move(handle)), sOk);
    // The target lies an eighth of a window past the next boundary, plus a third of a window for
    // each round. Round 0 starts at 0 and ends just after 1.125 windows; round 1 continues there
    // and ends after 2 + 0.125 + 0.333, about 2.46 windows. Close thus meets the helper at
    // different points of its work.
    const uint64_t until = (file.Offset() / kWindow + 1) * kWindow + kWindow / 8 + round * (kWindow / 3);
    while (file.Offset() < until) {
      ++n;
      // The filler is 700 to 1199 letters long, so line ends drift against the window boundaries
      // and lines get split at varying places. The number and the changing letter make a lost,
      // repeated or shifted piece visible.
      const std::string line =
          "line " + std::to_string(n) + std::string(700 + n % 500, static_cast<char>('a' + n % 26));
      ASSERT_EQ(file.WriteRanges(make_range(line.data(), line.size()), {}, kTraceLineEnd), sOk);
      expected += line + "\r\n";
    }
    EXPECT_EQ(file.Close(), sOk);
    const std::string bytes = ReadFileBytes(path);
    // The length is compared first because a wrong cut on Close shows up there. The contents are
    // compared as a plain bool so that a mismatch does not print both texts in full.
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);
  }
}

TEST_F(FileChannelTest, WritesBannerLinesAndFooterAndLeavesNoZeroTail) {
  // Declared outside the inner block, so it is destroyed after the channel and the records have
  // gone.
  testing::LiveObjectBaseline live;
  {
    // The channel must be released before the file is read: closing writes the footer and cuts the
    // unused rest of the mapped window. The same inner block appears in many of the tests below
    // for this reason.
    objptr_t<ITraceChannel> channel = Open(Settings());
    TestRecord a("P\t", "first", kT0);
    TestRecord b("", "second", kT0 + 1);
    EXPECT_EQ(channel->Trace(a.get()), sOk);
    EXPECT_EQ(channel->Trace(b.get()), sOk);
  }
  // The name comes from the time of the record that opened the file, in local time: 17:05:42 UTC
  // becomes 180542. Later records do not change it.
  ASSERT_EQ(FileNames(dir()), std::vector<std::string>{"trace_2024-03-09T180542.log"});
  const std::string text = ReadFileBytes(Path("trace_2024-03-09T180542.log"));
  EXPECT_EQ(text, Banner() + "P\tfirst\r\nsecond\r\n" + Footer());
  EXPECT_EQ(Footer(), "End of trace file, local time: 2024-03-09 18:05:42\r\n");
  EXPECT_EQ(std::filesystem::file_size(Path("trace_2024-03-09T180542.log")), text.size());
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST_F(FileChannelTest, RotatesBySizeKeepingRoomForTheFooter) {
  const std::string line(100, 'x');  // 102 bytes with the line end
  // A record fits only if the footer still fits behind it. After one line the file needs banner +
  // 102 + footer, after two it needs exactly the limit, which is allowed. The third line would
  // exceed it by 102 bytes, so it goes to a new file.
  const uint64_t limit = Banner().size() + 2 * 102 + kTraceFileFooterSize;
  FileChannelSettings s = Settings();
  s.maxFileSize = limit;
  {
    objptr_t<ITraceChannel> channel = Open(s);
    for (int i = 0; i < 3; ++i) {
      // The records are one second apart, so the third, which causes the rotation, carries kT0
      // plus two seconds and names its file 180544.
      TestRecord r("", line, kT0 + static_cast<uint64_t>(i) * kSecond);
      EXPECT_EQ(channel->Trace(r.get()), sOk) << i;
    }
  }
  const std::vector<std::string> expected{"trace_2024-03-09T180542.log", "trace_2024-03-09T180544.log"};
  ASSERT_EQ(FileNames(dir()), expected);
  EXPECT_EQ(std::filesystem::file_size(Path(expected[0])), limit) << "exactly full, never beyond";
  EXPECT_EQ(ReadFileBytes(Path(expected[0])), Banner() + line + "\r\n" + line + "\r\n" + Footer());
  EXPECT_EQ(ReadFileBytes(Path(expected[1])), Banner() + line + "\r\n" + Footer());
}

TEST_F(FileChannelTest, UnlimitedSizeNeverRotates) {
  {
    objptr_t<ITraceChannel> channel = Open(Settings());
    const std::string line(4000, 'y');
    // 300 lines of 4002 bytes make 1,200,600 bytes. The contents must run across the window
    // boundary without a gap of zero bytes.
    for (int i = 0; i < 300; ++i) {  // well past one mapped window
      TestRecord r("", line, kT0);
      ASSERT_EQ(channel->Trace(r.get()), sOk) << i;
    }
  }
  ASSERT_EQ(FileNames(dir()).size(), 1u);
  const std::string text = ReadFileBytes(Path("trace_2024-03-09T180542.log"));
  EXPECT_EQ(text.size(), Banner().size() + 300 * 4002 + kTraceFileFooterSize);
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST_F(FileChannelTest, NumbersFilesOpenedWithinOneSecond) {
  FileChannelSettings s = Settings();
  // Even the banner is longer than this limit. A fresh file still takes the record it was opened
  // for, so a limit that is too small costs one file per record but never refuses a record or
  // rotates endlessly.
  s.maxFileSize = 1;  // every record needs a new file
  {
    objptr_t<ITraceChannel> channel = Open(s);
    for (int i = 0; i < 3; ++i) {
      // The times differ by single steps of 100 nanoseconds, so all three files would get the same
      // timestamp. The first keeps the plain name and the next ones add _1 and _2.
      TestRecord r("", "line" + std::to_string(i), kT0 + static_cast<uint64_t>(i));
      EXPECT_EQ(channel->Trace(r.get()), sOk);
    }
  }
  const std::vector<std::string> expected{"trace_2024-03-09T180542.log", "trace_2024-03-09T180542_1.log",
                                          "trace_2024-03-09T180542_2.log"};
  ASSERT_EQ(FileNames(dir()), expected);
  EXPECT_EQ(ReadFileBytes(Path(expected[2])), Banner() + "line2\r\n" + Footer());
}

TEST_F(FileChannelTest, NumbersPastTenWithinOneSecondAfterARestart) {
  // Ten or more numbered files of one second: _10 is newer than _9 and _1.
  for (const char* n : {"", "_1", "_2", "_3", "_4", "_5", "_6", "_7", "_8", "_9", "_10"}) {
    WriteFileBytes(Path(std::string("trace_2024-03-09T180542") + n + ".log"), n);
  }
  FileChannelSettings s = Settings();
  // The suffixes have to be compared as numbers. As text "_10" sorts before "_2", which would make
  // _9 look newest and delete the wrong files. By number the new file becomes _11, and with a
  // count of three only _10 and _9 stay beside it.
  s.maxFileCount = 3;
  {
    objptr_t<ITraceChannel> channel = Open(s);
    TestRecord r("", "new", kT0);
    EXPECT_EQ(channel->Trace(r.get()), sOk);
  }
  // The helper lists names in text order, not by age, which is why _9 comes last here.
  const std::vector<std::string> expected{"trace_2024-03-09T180542_10.log", "trace_2024-03-09T180542_11.log",
                                          "trace_2024-03-09T180542_9.log"};
  EXPECT_EQ(FileNames(dir()), expected);
}

TEST_F(FileChannelTest, RotatesByPeriodInLocalTime) {
  // 2024-03-03 is a Sunday. The zone is one hour east of UTC, so local
  // midnight is 23:00 UTC of the day before.
  struct Row {
    const char* name;
    uint32_t period;
    uint64_t first;
    uint64_t second;
    bool rotates;
  };
  // A rotation depends on crossing a local boundary, not on the time elapsed. Tuesday to the next
  // Monday is only six days but crosses the start of a week, while Monday to Wednesday does not.
  // For the month row, 31 March 23:00 UTC is already 1 April 00:00 in the test zone. An unknown
  // period value acts like no period.
  const Row kRows[] = {
      {"week: Sunday then Monday", kTracePeriodWeek, Utc(2024, 3, 3, 12), Utc(2024, 3, 4, 12), true},
      {"week: Monday then 8 days later", kTracePeriodWeek, Utc(2024, 3, 4, 12), Utc(2024, 3, 12, 12), true},
      {"week: Tuesday then next Monday", kTracePeriodWeek, Utc(2024, 3, 5, 12), Utc(2024, 3, 11, 12), true},
      {"week: Monday then Wednesday", kTracePeriodWeek, Utc(2024, 3, 4, 12), Utc(2024, 3, 6, 12), false},
      {"week: Sunday 23:30 UTC is Monday locally", kTracePeriodWeek, Utc(2024, 3, 3, 12), Utc(2024, 3, 3, 23, 30),
       true},
      {"day: local midnight passed", kTracePeriodDay, Utc(2024, 3, 5, 22, 59, 59), Utc(2024, 3, 5, 23), true},
      {"day: same local day", kTracePeriodDay, Utc(2024, 3, 5, 23), Utc(2024, 3, 6, 22, 59, 59), false},
      {"hour: next hour", kTracePeriodHour, Utc(2024, 3, 5, 10, 59, 59), Utc(2024, 3, 5, 11), true},
      {"hour: same hour", kTracePeriodHour, Utc(2024, 3, 5, 10), Utc(2024, 3, 5, 10, 59, 59), false},
      {"month: local month changed", kTracePeriodMonth, Utc(2024, 3, 30), Utc(2024, 3, 31, 23), true},
      {"month: same month", kTracePeriodMonth, Utc(2024, 3, 1), Utc(2024, 3, 31, 22, 59, 59), false},
      {"no period", kTracePeriodNone, Utc(2024, 3, 1), Utc(2024, 5, 1), false},
      {"unknown period", 9, Utc(2024, 3, 1), Utc(2024, 5, 1), false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own folder, named by its index in the table, so files of earlier rows are
    // not counted.
    const std::string folder = dir() + "/" + std::to_string(&row - kRows);
    FileChannelSettings s = Settings();
    s.folder = wstring_t(U16(folder).c_str());
    s.period = row.period;
    {
      objptr_t<ITraceChannel> channel = Open(s);
      TestRecord a("", "a", row.first);
      TestRecord b("", "b", row.second);
      // The same check once more within the same second.
      TestRecord c("", "c", row.second + 1);
      EXPECT_EQ(channel->Trace(a.get()), sOk);
      EXPECT_EQ(channel->Trace(b.get()), sOk);
      EXPECT_EQ(channel->Trace(c.get()), sOk);
    }
    // Two files mean exactly one rotation across the three records.
    EXPECT_EQ(FileNames(folder).size(), row.rotates ? 2u : 1u);
  }
}

TEST_F(FileChannelTest, PeriodCountsFromTheChannelsOwnRotationNotFromAContinuedFile) {
  WriteFileBytes(Path("trace_2024-03-01T000000.log"), "old\r\n");
  FileChannelSettings s = Settings();
  s.period = kTracePeriodDay;
  // The continued file is eight days older than the record by its name, which would be a new day
  // if the name were used as the start of the period. No rotation is expected, so the record lands
  // in the old file.
  s.appendToLast = 1;
  {
    objptr_t<ITraceChannel> channel = Open(s);
    TestRecord a("", "a", kT0);
    EXPECT_EQ(channel->Trace(a.get()), sOk);
  }
  EXPECT_EQ(FileNames(dir()), std::vector<std::string>{"trace_2024-03-01T000000.log"});
}

// ---------------------------------------------------------------------------
// Retention.

TEST_F(FileChannelTest, KeepsTheNewestFilesByCount) {
  for (int day = 1; day <= 5; ++day) {
    WriteFileBytes(Path("trace_2024-03-0" + std::to_string(day) + "T000000.log"), "old");
  }
  std::filesystem::create_directory(Path("trace_2024-01-01T000000.log"));  // a folder is not a trace file
  WriteFileBytes(Path("trace_2xxxxxxxxxxxxxxx.log"), "not ours");
  FileChannelSettings s = Settings();
  // Six files match once the new one exists. The three newest stay, 9, 5 and 4 March, and 1 to 3
  // March are deleted. The folder and the name that does not match take none of the three places
  // and are not deleted either, although the folder's name is the oldest of all.
  s.maxFileCount = 3;
  {
    objptr_t<ITraceChannel> channel = Open(s);
    TestRecord r("", "new", kT0);
    EXPECT_EQ(channel->Trace(r.get()), sOk);
  }
  const std::vector<std::string> expected{"trace_2024-03-04T000000.log", "trace_2024-03-05T000000.log",
                                          "trace_2024-03-09T180542.log", "trace_2xxxxxxxxxxxxxxx.log"};
  EXPECT_EQ(FileNames(dir()), expected);
  EXPECT_TRUE(std::filesystem::is_directory(Path("trace_2024-01-01T000000.log")));
}

TEST_F(FileChannelTest, KeepsTheNewestFilesByTotalSize) {
  for (int day = 1; day <= 4; ++day) {
    WriteFileBytes(Path("trace_2024-03-0" + std::to_string(day) + "T000000.log"), std::string(100, 'o'));
  }
  struct Row {
    uint64_t maxTotalSize;
    std::vector<std::string> kept;
  };
  // The new file is listed with size 0 at its rotation, so it always stays.
  const Row kRows[] = {
      {250, {"trace_2024-03-03T000000.log", "trace_2024-03-04T000000.log", "trace_2024-03-09T180542.log"}},
      {10, {"trace_2024-03-09T180542.log"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.maxTotalSize);
    const std::string folder = dir() + "/" + std::to_string(row.maxTotalSize);
    std::filesystem::create_directory(folder);
    for (int day = 1; day <= 4; ++day) {
      const std::string name = "trace_2024-03-0" + std::to_string(day) + "T000000.log";
      // The files in the outer folder serve as templates, since each row deletes from its own
      // copies.
      std::filesystem::copy_file(Path(name), folder + "/" + name);
    }
    FileChannelSettings s = Settings();
    s.folder = wstring_t(U16(folder).c_str());
    s.maxTotalSize = row.maxTotalSize;
    {
      objptr_t<ITraceChannel> channel = Open(s);
      TestRecord r("", "new", kT0);
      EXPECT_EQ(channel->Trace(r.get()), sOk);
    }
    EXPECT_EQ(FileNames(folder), row.kept);
  }
}

// ---------------------------------------------------------------------------
// Failures.

TEST_F(FileChannelTest, RetriesAFailedOpenOnlyAfterOneSecond) {
  objptr_t<ITraceChannel> channel = Open(Settings());
  // Armed after creation, because this channel opens its file only with the first record. It makes
  // one open fail, so a later attempt can succeed.
  win::InjectFileFault(win::FileFault::kOpen, 1, win::ERROR_ACCESS_DENIED);
  struct Step {
    uint64_t time;
    result_t result;
  };
  // The wait is measured with the times of the records and not with a clock, so the test needs no
  // sleep. The difference must be greater than one second: at exactly 10'000'000 steps the channel
  // still answers eNotReady without touching the file system.
  const Step kSteps[] = {
      {kT0, eAccessDenied},            // the open fails
      {kT0 + kSecond / 2, eNotReady},  // within the second: no new attempt
      {kT0 + kSecond, eNotReady},      // exactly one second: still none
      {kT0 + kSecond + 1, sOk},        // more than one second: opened
      {kT0 + kSecond + 2, sOk},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.time - kT0);
    TestRecord r("", "r", step.time);
    EXPECT_EQ(channel->Trace(r.get()), step.result);
  }
  channel.reset();
  // The name carries the time of the record whose attempt succeeded, 18:05:43. Records refused
  // before that are lost, not kept for later, so the file holds two lines for five calls.
  EXPECT_EQ(FileNames(dir()), std::vector<std::string>{"trace_2024-03-09T180543.log"});
  EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-09T180543.log")), Banner() + "r\r\nr\r\n" + Footer());
}

TEST_F(FileChannelTest, AWindowThatCannotBeMappedLosesOnlyItsRecord) {
  const std::string line(100000, 'w');
  std::string expected = Banner();
  {
    objptr_t<ITraceChannel> channel = Open(Settings());
    // Ten lines of 100,002 bytes take 1,000,020 bytes, so the next long line needs a second
    // window, and mapping that one is what fails.
    for (int i = 0; i < 10; ++i) {  // ten lines fit in the first window
      TestRecord r("", line, kT0);
      ASSERT_EQ(channel->Trace(r.get()), sOk);
      expected += line + "\r\n";
    }
    win::InjectFileFault(win::FileFault::kReserve, 1, win::ERROR_DISK_FULL);
    TestRecord lost("", std::string(100000, 'L'), kT0);
    EXPECT_EQ(channel->Trace(lost.get()), eOutOfSpace);
    TestRecord next("", "after", kT0);
    EXPECT_EQ(channel->Trace(next.get()), sOk) << "the file stayed open";
    // The next record follows directly behind the tenth line. No part of the lost line may stay in
    // the file, because the expected text contains none of its letters.
    expected += "after\r\n";
  }
  ASSERT_EQ(FileNames(dir()).size(), 1u);
  EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-09T180542.log")), expected + Footer());
}

TEST_F(FileChannelTest, AnInvalidSecurityDescriptorFailsTheOpen) {
  FileChannelSettings s = Settings();
  // The descriptor cannot be parsed, but creation still succeeds. The error appears with the first
  // record, when the file is about to be created, and no file is left behind.
  s.securityDescriptor = string_t(u8"D:(bogus");
  objptr_t<ITraceChannel> channel = Open(s);
  TestRecord r("", "r", kT0);
  EXPECT_EQ(channel->Trace(r.get()), eInvalidArgument);
  EXPECT_TRUE(FileNames(dir()).empty());

  // Grants full access to the system account and the administrators group only, with inherited
  // entries blocked. On this platform that becomes read and write for the owner and nothing for
  // group and others, mode 0600.
  s.securityDescriptor = string_t(u8"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  channel = Open(s);
  EXPECT_EQ(channel->Trace(r.get()), sOk);
  channel.reset();
  const auto perms = std::filesystem::status(Path("trace_2024-03-09T180542.log")).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// ---------------------------------------------------------------------------
// Continuing, naming mode 1, folders.

TEST_F(FileChannelTest, AppendToLastContinuesTheNewestFileAfterItsOldEnd) {
  WriteFileBytes(Path("trace_2024-03-01T000000.log"), "older\r\n");
  WriteFileBytes(Path("trace_2024-03-02T000000.log"), "old line\r\n");
  FileChannelSettings s = Settings();
  // The newest file is chosen by the time in its name, here 2 March. Its old contents stay in
  // front, and the channel writes another banner behind them, so a file continued several times
  // has one banner per run.
  s.appendToLast = 1;
  {
    objptr_t<ITraceChannel> channel = Open(s);
    TestRecord r("", "continued", kT0);
    EXPECT_EQ(channel->Trace(r.get()), sOk);
  }
  EXPECT_EQ(FileNames(dir()).size(), 2u);
  EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-02T000000.log")), "old line\r\n" + Banner() + "continued\r\n" + Footer());
  EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-01T000000.log")), "older\r\n");
}

// A file left by a killed process is as long as its mapped window, with a
// zero tail and perhaps a torn last line: it is continued after its last
// whole line, without the zeros and without rotating at once.
TEST_F(FileChannelTest, AppendToLastContinuesAKilledFileAfterItsLastWholeLine) {
  struct Case {
    const char* name;
    std::string text;  // what the killed writer had written before the zeros
    std::string kept;
  };
  // Everything behind the last line end is dropped, since a torn record cannot be completed. "torn
  // rec" goes while "second" with its line end stays; without any line end nothing is kept and the
  // file begins with the new banner.
  const Case cases[] = {
      {"torn last line", "old line\r\nsecond\r\ntorn rec", "old line\r\nsecond\r\n"},
      {"whole last line", "old line\r\n", "old line\r\n"},
      {"nothing whole", "torn", ""},
      {"only zeros", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied for each case, otherwise the file of the previous case would be
    // continued or counted.
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    std::string killed = c.text;
    // Filling up to one window gives the length that a file has when its writer dies before Close
    // can cut it.
    killed.resize(MappedTraceFile::kTraceWindowSize, '\0');
    WriteFileBytes(Path("trace_2024-03-02T000000.log"), killed);
    FileChannelSettings s = Settings();
    s.appendToLast = 1;
    s.maxFileSize = 2 * MappedTraceFile::kTraceWindowSize;
    {
      objptr_t<ITraceChannel> channel = Open(s);
      TestRecord r("", "continued", kT0);
      EXPECT_EQ(channel->Trace(r.get()), sOk);
    }
    EXPECT_EQ(FileNames(dir()), std::vector<std::string>{"trace_2024-03-02T000000.log"});
    EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-02T000000.log")), c.kept + Banner() + "continued\r\n" + Footer());
  }
}

// A rotation that fails once the new file exists (here: no room to grow it)
// leaves no empty trace file behind; an existing file it failed to continue
// stays.
TEST_F(FileChannelTest, AFailedRotationRemovesTheFileItCreated) {
  {
    objptr_t<ITraceChannel> channel = Open(Settings());
    win::InjectFileFault(win::FileFault::kReserve, 1, win::ERROR_DISK_FULL);
    TestRecord r("", "lost", kT0);
    EXPECT_EQ(channel->Trace(r.get()), eOutOfSpace);
    // Checked while the channel is still alive: the failed Trace call itself removes the file, and
    // not the later release.
    EXPECT_TRUE(FileNames(dir()).empty());
  }
  WriteFileBytes(Path("trace_2024-03-02T000000.log"), "old line\r\n");
  FileChannelSettings s = Settings();
  s.appendToLast = 1;
  // Armed before creation, because with appendToLast the channel continues the last file as it is
  // created. That failure does not fail the creation, since Open still expects sOk.
  win::InjectFileFault(win::FileFault::kReserve, 1, win::ERROR_DISK_FULL);
  objptr_t<ITraceChannel> channel = Open(s);
  EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-02T000000.log")), "old line\r\n");
}

// A writer killed again and again, each time continuing the last file:
// every record it was told is written is found whole, once; no zero bytes
// are left between the runs, and no run starts with a rotation.
TEST_F(FileChannelTest, RecordsReportedWrittenSurviveRepeatedKills) {
  FileChannelSettings s = Settings();
  s.appendToLast = 1;
  // Large enough to continue a killed file, small enough that a long run can also pass through a
  // rotation.
  s.maxFileSize = 3 * MappedTraceFile::kTraceWindowSize;
  const std::vector<uint64_t> reported = testing::RunKilledWriters(
      6,
      [&](int round, int fd) {
        objptr_t<ITraceChannel> channel;
        if (FileChannel::Open(s, channel) != sOk) ::_exit(2);
        // Each round starts its numbers at its own multiple of a million, so a record found twice
        // cannot come from two different rounds. The loop has no end of its own; the process is
        // killed in the middle of it.
        for (uint64_t n = static_cast<uint64_t>(round) * 1'000'000;; ++n) {
          TestRecord r("", testing::KillTestMessage(n), kT0);
          // The number is reported only after Trace returned sOk, so every reported record must be
          // in the files. The other direction does not hold: a kill between the two calls leaves a
          // written record that was never reported.
          if (channel->Trace(r.get()) == sOk && ::write(fd, &n, sizeof n) != sizeof n) ::_exit(4);
        }
      },
      [](int round) { return 3000u + 4100u * static_cast<uint64_t>(round); });
  // The last run's file is continued once more and closed.
  { objptr_t<ITraceChannel> last = Open(s); }
  // A continued file is not rotated at once: only a run killed right after
  // a rotation leaves a file without a record (at most the last one).
  std::string text;
  int without_records = 0;
  for (const std::string& name : FileNames(dir())) {
    const std::string bytes = ReadFileBytes(Path(name));
    // Record texts start with "record " at the beginning of a line. Requiring the line end in
    // front keeps the word from being matched inside another line.
    if (bytes.find("\r\nrecord ") == std::string::npos) ++without_records;
    text += bytes;
  }
  EXPECT_LE(without_records, 1);
  const std::string banner = Banner();
  const std::string footer = Footer();
  // Each run's banner names its own process.
  const std::string banner_start = banner.substr(0, banner.find("PID:"));
  // Tells the checker which lines are not records. The line with the process number is recognized
  // by its start only, because each child had another number; the other banner lines and the
  // footer must occur in this process's own texts. An empty line passes too, as it is found in any
  // string.
  testing::ExpectReportedRecordsWholeOnce(text, reported, [&](const std::string& line) {
    return line.rfind(banner_start, 0) == 0 || banner.find(line) != std::string::npos ||
           footer.find(line) != std::string::npos;
  });
}

TEST_F(FileChannelTest, NumberedModeKeepsTheCurrentNameAndNumbersOlderFiles) {
  FileChannelSettings s = Settings();
  s.filePrefix = u"app";
  s.namingMode = kTraceNamingNumbered;
  // Forces a rotation for each record. The current file is always app.log; at a rotation it is
  // renamed to the next free number. So n0 becomes app_1, n1 becomes app_2 and n2 stays in
  // app.log: a higher number means a newer file, and existing numbers are not shifted.
  s.maxFileSize = 1;
  {
    objptr_t<ITraceChannel> channel = Open(s);
    for (int i = 0; i < 3; ++i) {
      TestRecord r("", "n" + std::to_string(i), kT0 + static_cast<uint64_t>(i) * kSecond);
      EXPECT_EQ(channel->Trace(r.get()), sOk);
    }
  }
  const std::vector<std::string> expected{"app.log", "app_1.log", "app_2.log"};
  ASSERT_EQ(FileNames(dir()), expected);
  EXPECT_EQ(ReadFileBytes(Path("app.log")), Banner() + "n2\r\n" + Footer());
  EXPECT_EQ(ReadFileBytes(Path("app_2.log")), Banner() + "n1\r\n" + Footer());
  EXPECT_EQ(ReadFileBytes(Path("app_1.log")), Banner() + "n0\r\n" + Footer());
}

TEST_F(FileChannelTest, NumberedModeRestartsAfterElevenFiles) {
  WriteFileBytes(Path("app.log"), "current");
  for (int n = 1; n <= 10; ++n) WriteFileBytes(Path("app_" + std::to_string(n) + ".log"), std::to_string(n));
  FileChannelSettings s = Settings();
  s.filePrefix = u"app";
  s.namingMode = kTraceNamingNumbered;
  // The old app.log becomes app_11, one above the highest number. Of the twelve files then present
  // the five newest stay: app.log and 11, 10, 9, 8. Compared as text, 9 would be the highest
  // number and the rename would run into the existing app_10.
  s.maxFileCount = 5;
  {
    objptr_t<ITraceChannel> channel = Open(s);
    TestRecord r("", "after restart", kT0);
    EXPECT_EQ(channel->Trace(r.get()), sOk);
  }
  const std::vector<std::string> expected{"app.log", "app_10.log", "app_11.log", "app_8.log", "app_9.log"};
  ASSERT_EQ(FileNames(dir()), expected);
  EXPECT_EQ(ReadFileBytes(Path("app_11.log")), "current");
  EXPECT_EQ(ReadFileBytes(Path("app.log")), Banner() + "after restart\r\n" + Footer());
}

TEST_F(FileChannelTest, ARelativeFolderIsFixedAtCreation) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::create_directory(dir() + "/cwd1");
  std::filesystem::create_directory(dir() + "/cwd2");
  std::filesystem::current_path(dir() + "/cwd1");
  FileChannelSettings s = Settings();
  // Resolved to the folder below cwd1 during creation. The change to cwd2 happens before the first
  // record, so a folder resolved only when the file is opened would end up in the wrong place.
  s.folder = u"./logs/../logs";
  objptr_t<ITraceChannel> channel = Open(s);
  std::filesystem::current_path(dir() + "/cwd2");
  TestRecord r("", "r", kT0);
  EXPECT_EQ(channel->Trace(r.get()), sOk);
  channel.reset();
  // The working directory belongs to the whole process, so it is restored before the checks; later
  // tests and the cleanup of the folder would otherwise run from inside it.
  std::filesystem::current_path(before);
  EXPECT_EQ(FileNames(dir() + "/cwd1/logs"), std::vector<std::string>{"trace_2024-03-09T180542.log"});
  EXPECT_FALSE(std::filesystem::exists(dir() + "/cwd2/logs"));
}

TEST_F(FileChannelTest, CreatesItsFolderWithMissingParents) {
  FileChannelSettings s = Settings();
  s.folder = wstring_t(U16(dir() + "/a/b/c").c_str());
  objptr_t<ITraceChannel> channel = Open(s);
  // The folder exists right after creation, before any record was written.
  EXPECT_TRUE(std::filesystem::is_directory(dir() + "/a/b/c"));
  std::filesystem::remove_all(dir() + "/a");  // gone again: the rotation makes it anew
  TestRecord r("", "r", kT0);
  EXPECT_EQ(channel->Trace(r.get()), sOk);
  channel.reset();
  EXPECT_EQ(FileNames(dir() + "/a/b/c").size(), 1u);
}

// ---------------------------------------------------------------------------
// Interfaces.

TEST_F(FileChannelTest, AnswersItsInterfaces) {
  testing::LiveObjectBaseline live;
  objptr_t<ITraceChannel> channel = Open(Settings());
  struct Row {
    iid_t iid;
    result_t result;
  };
  // Interface id 0 asks for the base object interface. The last two rows are real interfaces that
  // this object does not offer: levels are set through the control interface, and the creator is a
  // separate object.
  constexpr Row kRows[] = {
      {0, sOk},
      {ITraceChannel::uuid, sOk},
      {IFileChannelControl::uuid, sOk},
      {ITraceFlush::uuid, sOk},
      {ITraceChannelLevel::uuid, eNoInterface},
      {IFileChannelCreator::uuid, eNoInterface},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.iid);
    // Starts as a value that is neither null nor valid, so the checks show that a success stores a
    // pointer and a failure stores null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(channel->QueryInterface(row.iid, &out), row.result);
    if (row.result == sOk) {
      ASSERT_NE(out, nullptr);
      // Each successful query adds a reference that must be given back, or the channel would never
      // be closed. The cast works because each returned interface starts with the base object
      // interface.
      static_cast<IObject*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  void* primary = nullptr;
  ASSERT_EQ(channel->QueryInterface(0, &primary), sOk);
  // The base query returns the same address as the channel pointer, so that address can serve to
  // compare objects for identity.
  EXPECT_EQ(primary, static_cast<void*>(channel.get()));
  // Gives back the reference taken by the query above; the smart pointer still holds its own.
  channel->Release();
}

TEST_F(FileChannelTest, ControlsLevelAndFlush) {
  objptr_t<ITraceChannel> channel = Open(Settings());
  objptr_t<IFileChannelControl> control;
  ASSERT_EQ(channel->QueryInterface(IFileChannelControl::uuid, control.VoidRef()), sOk);
  objptr_t<ITraceFlush> flush;
  ASSERT_EQ(channel->QueryInterface(ITraceFlush::uuid, flush.VoidRef()), sOk);

  EXPECT_EQ(flush->Flush(), eInvalidState) << "no file yet";
  EXPECT_EQ(control->GetLevel(), 1000u);
  EXPECT_EQ(control->Reserved5(), eNotImplemented);
  // A record passes if its level is not greater than the channel's level: 500 is written, 501 is
  // refused. A refusal returns sFalse, which is not an error, and happens before a file is opened.
  control->SetLevel(500);
  EXPECT_EQ(control->GetLevel(), 500u);
  TestRecord above("", "above", kT0, 501);
  TestRecord at("", "at", kT0, 500);
  EXPECT_EQ(channel->Trace(above.get()), sFalse);
  EXPECT_TRUE(FileNames(dir()).empty()) << "a refused record opens nothing";
  EXPECT_EQ(channel->Trace(at.get()), sOk);
  EXPECT_EQ(flush->Flush(), sOk);
  // The channel is still open, so the file has no footer and may still be as long as its mapped
  // window. Only the banner and the four bytes of "at" with its line end are compared.
  EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-09T180542.log")).substr(0, Banner().size() + 4), Banner() + "at\r\n");
}

TEST_F(FileChannelTest, HeaderTextAppliesToFilesOpenedLater) {
  FileChannelSettings s = Settings();
  // The header is read when a file is opened, so with a new file per record each change shows in
  // the next record's file. The first file keeps its old header, and a null header gives the plain
  // banner again.
  s.maxFileSize = 1;  // every record needs a new file
  s.headerText = string_t(u8"first header");
  {
    objptr_t<ITraceChannel> channel = Open(s);
    objptr_t<IFileChannelControl> control;
    ASSERT_EQ(channel->QueryInterface(IFileChannelControl::uuid, control.VoidRef()), sOk);
    TestRecord a("", "a", kT0);
    // One second apart, so the three files get different timestamps and no numbers.
    TestRecord b("", "b", kT0 + kSecond);
    TestRecord c("", "c", kT0 + 2 * kSecond);
    EXPECT_EQ(channel->Trace(a.get()), sOk);
    EXPECT_EQ(control->SetHeaderText("second header"), sOk);
    EXPECT_EQ(channel->Trace(b.get()), sOk);
    EXPECT_EQ(control->SetHeaderText(nullptr), sOk);
    EXPECT_EQ(channel->Trace(c.get()), sOk);
  }
  EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-09T180542.log")), Banner("first header") + "a\r\n" + Footer());
  EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-09T180543.log")), Banner("second header") + "b\r\n" + Footer());
  EXPECT_EQ(ReadFileBytes(Path("trace_2024-03-09T180544.log")), Banner() + "c\r\n" + Footer());
}

TEST_F(FileChannelTest, CreatorBuildsChannelsFromSettingsAndParams) {
  testing::LiveObjectBaseline live;
  objptr_t<IObjectFactory> factory;
  // The class id is checked before a factory is made: for this one the call fails and the output
  // stays null.
  EXPECT_EQ(FileChannel::GetFactory(nullptr, tracer_clsid::kFileChannelEx, factory.Ref()), eNotImplemented);
  EXPECT_EQ(factory, nullptr);
  ASSERT_EQ(FileChannel::GetFactory(nullptr, tracer_clsid::kFileChannel, factory.Ref()), sOk);
  objptr_t<IFileChannelCreator> creator;
  ASSERT_EQ(factory->CreateInstance(nullptr, IFileChannelCreator::uuid, creator.VoidRef()), sOk);
  objptr_t<IObject> identity;
  EXPECT_EQ(creator->QueryInterface(0, identity.VoidRef()), sOk);
  objptr_t<ITraceChannel> wrong;
  // The factory makes only the creator. Channels come from the creator's own methods, because they
  // need settings that CreateInstance cannot carry.
  EXPECT_EQ(factory->CreateInstance(nullptr, ITraceChannel::uuid, wrong.VoidRef()), eNoInterface);

  // Not null at first, to show that a failed Create clears the output so that the caller does not
  // release a stale pointer.
  ITraceChannel* channel = reinterpret_cast<ITraceChannel*>(1);
  EXPECT_EQ(creator->Create(nullptr, &channel), eInvalidArgument);
  EXPECT_EQ(channel, nullptr);
  FileChannelSettings empty;
  EXPECT_EQ(creator->Create(&empty, &channel), eInvalidArgument) << "empty prefix";
  EXPECT_EQ(creator->CreateFromParams(nullptr, nullptr, &channel), eInvalidArgument);

  FileChannelParams params;
  params.filePrefix = u"p_";
  params.folder = wstring_t(U16(dir()).c_str());
  params.maxFileSize = 1;
  // The header is a separate argument here, while FileChannelSettings carries it as a field. The
  // returned pointer is raw and owns one reference.
  ASSERT_EQ(creator->CreateFromParams(&params, "from params", &channel), sOk);
  ASSERT_NE(channel, nullptr);
  TestRecord r("", "r", kT0);
  EXPECT_EQ(channel->Trace(r.get()), sOk);
  // Drops that reference, which closes the file; only then is the footer there to compare.
  channel->Release();
  EXPECT_EQ(ReadFileBytes(Path("p_2024-03-09T180542.log")), Banner("from params") + "r\r\n" + Footer());
}

TEST_F(FileChannelTest, ConcurrentWritersKeepEveryLineWhole) {
  FileChannelSettings s = Settings();
  // The 16,000 lines take about 215,000 bytes in total, a little more than one file may hold, so
  // at least one rotation happens while the threads are writing.
  s.maxFileSize = 200000;
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    objptr_t<ITraceChannel> channel = Open(s);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&channel, t] {
        for (int i = 0; i < kLines; ++i) {
          TestRecord r("t" + std::to_string(t) + "\t", "line " + std::to_string(i), kT0);
          EXPECT_EQ(channel->Trace(r.get()), sOk);
        }
      });
    }
    // The threads use the channel through a reference to the local variable, so they must have
    // ended before the block releases it.
    for (std::thread& th : threads) th.join();
  }
  // Holds the next line number expected from each thread and is carried across files, so the files
  // must be read in the order they were written. Names sort as text, which works for the plain
  // name followed by _1; with ten or more numbered files _10 would come before _2 and this check
  // would fail.
  std::vector<int> next(kThreads, 0);
  size_t files = 0;
  for (const std::string& name : FileNames(dir())) {
    ++files;
    const std::string text = ReadFileBytes(Path(name));
    const std::string banner = Banner();
    ASSERT_EQ(text.substr(0, banner.size()), banner);
    // Guards the subtraction below, which would wrap around to a huge length for a file shorter
    // than banner and footer.
    ASSERT_GE(text.size(), banner.size() + kTraceFileFooterSize);
    EXPECT_LE(text.size(), 200000u);
    std::string body = text.substr(banner.size(), text.size() - banner.size() - kTraceFileFooterSize);
    size_t pos = 0;
    while (pos < body.size()) {
      const size_t end = body.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos);
      const std::string line = body.substr(pos, end - pos);
      // The thread number stands between the leading letter and the tab: for "t3" and a tab at
      // position 2 one character is taken, giving 3.
      const int t = std::stoi(line.substr(1, line.find('\t') - 1));
      // The whole line is rebuilt and compared, so pieces of two records mixed together, a skipped
      // number and a repeated one all fail here.
      ASSERT_EQ(line, "t" + std::to_string(t) + "\tline " + std::to_string(next[t]));
      ++next[t];
      pos = end + 2;
    }
  }
  EXPECT_GT(files, 1u);
  // As the numbers were seen in order without gaps, reaching kLines proves that each line of the
  // thread arrived exactly once.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

}  // namespace
}  // namespace zyn
