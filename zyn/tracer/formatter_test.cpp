// Tests of the prefix pattern (letters, escapes, level names, output limits)
// and of the formatter layer between the tracer and its channels.
#include "zyn/tracer/formatter.h"
#include "zyn/modules/tracer/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/sync/thread.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/file_time.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "zyn/base/trace.h"
#include "zyn/tracer/testing/recording_channel.h"
#include "zyn/tracer/tracer.h"

namespace zyn {
namespace {

using tracer_test::RecordingChannel;

// Builds the 100-nanosecond file time of a UTC calendar time. The third field, the day of the
// week, is passed as 0 because the conversion ignores it. A failed conversion is reported but not
// fatal: `ft` stays zero and the result is 0.
uint64_t FileTimeOf(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second,
                    uint16_t ms) {
  const win::SYSTEMTIME st{year, month, 0, day, hour, minute, second, ms};
  win::FILETIME ft{};
  EXPECT_TRUE(win::SystemTimeToFileTime(&st, &ft));
  return win::FileTimeToUint64(ft);
}

// A record as the tracer builds it, with the fields the letters print set.
TraceRecord SampleRecord() {
  TraceRecord r;
  // 4567 units of 100 ns are 0.4567 ms, less than the 10,000 units of one millisecond, so the
  // record still prints .123.
  r.time = FileTimeOf(2024, 3, 9, 17, 5, 42, 123) + 4567;  // sub-millisecond units are dropped
  r.threadId = 0x1a2c;
  r.processId = 4242;
  r.level = 300;
  r.number = 77;
  return r;
}

// Runs one expansion and checks the output contract on the way: no byte behind the buffer changes,
// the result is below `size`, and a zero stands at the result's index. The pattern tests go
// through it so that each case also tests these bounds.
std::string Expand(std::string_view pattern, const TraceRecord& record, size_t size = kTracePrefixBufferSize) {
  // The fill is not zero, so a missing terminator shows up as 0x7f instead of passing by luck.
  std::string buffer(size + 1, '\x7f');  // one guard byte behind the buffer
  const size_t n = FormatTracePrefix(pattern, record, buffer.data(), size);
  EXPECT_EQ(buffer[size], '\x7f') << "wrote past the buffer";
  // With size 0 the string holds the guard byte alone, so there is no terminator to look for and
  // the checks below would fail.
  if (size == 0) return {};
  EXPECT_LT(n, size);
  EXPECT_EQ(buffer[n], '\0') << "not zero-terminated";
  return buffer.substr(0, n);
}

TEST(TracePrefix, DefaultPatternGivesTheExactPrefix) {
  TraceRecord r;
  r.time = FileTimeOf(2023, 11, 30, 9, 5, 3, 7);
  r.threadId = 0x1a2c;
  r.level = 300;
  EXPECT_EQ(Expand(kDefaultTracePrefixPattern, r), "09:05:03.007\t0x1a2c\tERR\t");
}

// The date and time of a second are converted once and kept; records of
// other seconds (later, earlier, far apart, the same second of another day)
// and records of several threads at once still print their own.
TEST(TracePrefix, CalendarOfEachRecordsOwnSecond) {
  // Neighbours are chosen to upset a kept calendar: the same second again, the next one, back to
  // the earlier one, then the same time of day two months later. File time 0 (1601-01-01) would
  // expose an empty cache mistaken for a valid entry. The last entry adds 9999 units, just short
  // of a millisecond, so it still prints .123.
  const uint64_t times[] = {
      FileTimeOf(2024, 3, 9, 17, 5, 42, 123),    FileTimeOf(2024, 3, 9, 17, 5, 42, 999),
      FileTimeOf(2024, 3, 9, 17, 5, 43, 0),      FileTimeOf(2024, 3, 9, 17, 5, 42, 1),
      FileTimeOf(2024, 5, 9, 17, 5, 42, 1),      FileTimeOf(1601, 1, 1, 0, 0, 0, 0),
      FileTimeOf(2399, 12, 31, 23, 59, 59, 999), FileTimeOf(2024, 2, 29, 23, 59, 59, 500),
      FileTimeOf(2024, 3, 1, 0, 0, 0, 0),        FileTimeOf(2024, 3, 9, 17, 5, 42, 123) + 9999,
  };
  // Converts every time afresh through the platform call, so the expected text does not depend on
  // anything the formatter keeps between records.
  const auto expected = [](uint64_t time) {
    const win::FILETIME ft = win::Uint64ToFileTime(time);
    win::SYSTEMTIME st{};
    EXPECT_TRUE(win::FileTimeToSystemTime(&ft, &st));
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return std::string(text);
  };
  TraceRecord r = SampleRecord();
  // The second round starts with the first time right after the last, which lies in the same
  // second, and meets all the other times again after different ones.
  for (int round = 0; round < 2; ++round) {
    for (const uint64_t time : times) {
      r.time = time;
      EXPECT_EQ(Expand("%Y-%m-%d %H:%M:%S.%i", r), expected(time));
    }
  }
  std::vector<std::thread> threads;
  // One counter per thread, so the threads share no element and need no lock; the counters are
  // read only after every join.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs; the captures by
    // reference stay valid since the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      TraceRecord mine = SampleRecord();
      for (int i = 0; i < 2000; ++i) {
        // Thread t starts at entry t, so threads at the same step ask for different entries of the
        // table.
        mine.time = times[(i + t) % std::size(times)];
        char buffer[64];
        const size_t n = FormatTracePrefix("%Y-%m-%d %H:%M:%S.%i", mine, buffer, sizeof buffer);
        if (std::string(buffer, n) != expected(mine.time)) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(TracePrefix, PatternTable) {
  struct Case {
    const char* pattern;
    const char* expected;
  };
  // Backslashes are doubled for the C++ compiler: "\\x" reaches the formatter as a backslash and
  // an x. Letters are case-sensitive, which is why "%x" is copied while "%X" prints the time.
  const Case cases[] = {
      {"%Y-%m-%d", "2024-03-09"},
      {"%H:%M:%S.%i", "17:05:42.123"},
      {"%X", "17:05:42.123"},
      {"%p", "ERR"},
      {"%P", "4242"},
      {"%I", "0x1a2c"},
      {"%D", "77"},
      {"%%", "%"},
      {"100%%", "100%"},
      {"%q", "%q"},    // not a letter: both characters
      {"%x%", "%x%"},  // a percent sign at the end stays
      {"abc%", "abc%"},
      {"\\x", "\\x"},  // not an escape: both characters
      {"\\\\", "\\"},
      {"a\\", "a\\"},  // a backslash at the end stays
      {"\\a\\b\\f\\n\\r\\t\\v", "\a\b\f\n\r\t\v"},
      {"\\'\\\"\\?", "'\"?"},
      {"[%p] %C|", "[ERR] |"},  // empty context prints nothing
      {"", ""},
      {"plain text", "plain text"},
      {"%Y%m%d%H%M%S", "20240309170542"},
  };
  const TraceRecord record = SampleRecord();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Expand(c.pattern, record), c.expected);
  }
}

TEST(TracePrefix, NumbersArePaddedOrNot) {
  // Single-digit date and time values make missing padding visible, while the ids and the record
  // number go from a bare 0 up to the largest 64-bit value, 20 digits long.
  TraceRecord r;
  r.time = FileTimeOf(1601, 1, 2, 3, 4, 5, 6);
  r.threadId = 0;
  r.processId = 0;
  r.number = UINT64_MAX;
  EXPECT_EQ(Expand("%Y|%m|%d|%H|%M|%S|%i|%X", r), "1601|01|02|03|04|05|006|03:04:05.006");
  EXPECT_EQ(Expand("%I %P %D", r), "0x0 0 18446744073709551615");
  r.threadId = 0xFFFFFFFFu;
  EXPECT_EQ(Expand("%I", r), "0xffffffff");
}

TEST(TracePrefix, LevelNames) {
  struct Case {
    uint32_t level;
    const char* name;
  };
  // The values sit on both sides of the steps: 99 still rounds down to 0, 399 to 300 and 1099 to
  // 1000, while 1100 is the first level without a name. The largest 32-bit value checks that a
  // huge level does not index past the names.
  const Case cases[] = {
      {0, "NON"},   {99, "NON"},   {100, "ALW"},  {200, "CRT"},  {300, "ERR"},  {399, "ERR"},
      {400, "DNG"}, {500, "WRN"},  {600, "IMP"},  {700, "INF"},  {750, "INF"},  {800, "DBG"},
      {900, "PRN"}, {1000, "ANY"}, {1099, "ANY"}, {1100, "UNK"}, {5000, "UNK"}, {0xFFFFFFFFu, "UNK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_STREQ(GetTraceLevelName(c.level), c.name);
    TraceRecord r;
    r.level = c.level;
    EXPECT_EQ(Expand("%p", r), c.name);
  }
}

TEST(TracePrefix, ContextStopsAtItsZeroOrItsEnd) {
  // The array holds eight bytes, with a zero at index 3 and the literal's own zero at index 7. A
  // length of 7 therefore contains only the inner zero, 4 ends just behind it, and 2 contains
  // none.
  const char text[] = "abc\0def";
  struct Case {
    const char* name;
    size_t length;  // of the range over `text`
    const char* expected;
  };
  const Case cases[] = {
      {"empty range", 0, "<>"},
      {"zero inside the range", 7, "<abc>"},
      {"zero right at the end", 3 + 1, "<abc>"},
      {"no zero within the range: never read past it", 2, "<ab>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceRecord r;
    r.context = make_range(text, c.length);
    EXPECT_EQ(Expand("<%C>", r), c.expected);
  }
}

TEST(TracePrefix, ComputerName) {
  // Zero-filled and offered one byte short, so the name is terminated even if the call cuts it off
  // without writing a zero.
  char host[256] = {};
  const std::string expected =
      ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? std::string(host) : std::string("unknown");
  EXPECT_EQ(Expand("%N", TraceRecord{}), expected);
}

TEST(TracePrefix, OutputLimits) {
  const TraceRecord record = SampleRecord();
  struct Case {
    const char* name;
    std::string pattern;
    size_t size;
    std::string expected;
  };
  // "%X" needs 12 characters and a zero. After 1015 characters 9 bytes remain, so it ends the walk
  // and the "b", which would have fitted, is lost; after 1011 characters exactly 13 remain. In
  // "abcdef%%" with 5 bytes, a, b and c are written with 5, 4 and 3 left, d to f are skipped with
  // 2 left, and the percent item still fits with its zero.
  const Case cases[] = {
      {"plain characters need 3 bytes left", std::string(2000, 'a'), 1024, std::string(1022, 'a')},
      {"an item that does not fit ends the prefix", std::string(1015, 'a') + "%Xb", 1024, std::string(1015, 'a')},
      {"an item that just fits, with its zero", std::string(1011, 'a') + "%X", 1024,
       std::string(1011, 'a') + "17:05:42.123"},
      {"an item fits where a plain character would not", "ab%%", 3, "a%"},
      {"skipped characters do not end the walk", "abcdef%%", 5, "abc%"},
      {"the expansion ends at the first item that does not fit", "%X%p", 12, ""},
      {"exactly item and zero", "%X", 13, "17:05:42.123"},
      {"a two-character form counts each character", "%q", 3, "%"},
      {"room for the zero only", "abc", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Expand(c.pattern, record, c.size), c.expected);
  }
  // No room at all: nothing is written.
  EXPECT_EQ(FormatTracePrefix("abc", record, nullptr, 0), 0u);
  // A valid pointer with size 0 shows that not even the terminating zero is written.
  char untouched = 'z';
  EXPECT_EQ(FormatTracePrefix("abc", record, &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'z');
}

TEST(TracePrefix, UnconvertibleTimeEndsTheExpansion) {
  TraceRecord r;
  r.time = UINT64_MAX;  // beyond the last file time the calendar accepts
  r.level = 300;
  // The text before the failing item stays, and the second "%p" is not printed although its level
  // is valid.
  EXPECT_EQ(Expand("%p %X %p", r), "ERR ");
  EXPECT_EQ(Expand("%p %Y", r), "ERR ");
}

// ---------------------------------------------------------------------------
// The formatter layer.

class FormatterTest : public ::testing::Test {
 protected:
  // The allocator must be registered before the object is created, since the formatter takes its
  // memory from the locator. `formatter` and `control` are two interfaces, and two references, of
  // one object.
  void SetUp() override {
    locator.Register(IAllocator::uuid, &alloc);
    ASSERT_EQ(CreateObject(&zynGetObjectFactory_Tracer, &locator, tracer_clsid::kTraceFormatter, formatter), sOk);
    ASSERT_EQ(formatter->QueryInterface(ITraceFormatter::uuid, control.VoidRef()), sOk);
  }
  void TearDown() override {
    control.reset();
    formatter.reset();
  }

  // Members are destroyed in reverse order, so this order matters: the allocator outlives the
  // pointers to objects made from it, and `live` goes last.
  testing::LiveObjectBaseline live;
  testing::CountingAllocator alloc;
  testing::FakeServiceLocator locator;
  objptr_t<ITraceChannel> formatter;
  objptr_t<ITraceFormatter> control;
};

TEST_F(FormatterTest, PatternCanBeReadAndReplaced) {
  string_t pattern;
  ASSERT_EQ(control->GetFormat(&pattern), sOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pattern.data()), pattern.size()), "%X\t%I\t%p\t");
  EXPECT_EQ(control->GetFormat(nullptr), eInvalidArgument);

  EXPECT_EQ(control->SetFormat(nullptr), eInvalidArgument);  // and the pattern stays
  ASSERT_EQ(control->GetFormat(&pattern), sOk);
  // Three two-character items and three tabs make 9 characters.
  EXPECT_EQ(pattern.size(), 9u);

  const std::string longer = "%Y-%m-%dT%X [%p] {%P:%I} #%D ";  // longer than the inline buffer
  ASSERT_EQ(control->SetFormat(longer.c_str()), sOk);
  ASSERT_EQ(control->GetFormat(&pattern), sOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pattern.data()), pattern.size()), longer);
  EXPECT_TRUE(alloc.live_blocks() >= 2u);  // the pattern lives in the locator's allocator
}

TEST_F(FormatterTest, PatternCopyFailsCleanly) {
  const std::string longer(100, 'p');
  // 100 characters do not fit the string's inline buffer, so the copy has to allocate and fails.
  // The new pattern is built in the buffer that is not active, which is why the old one survives.
  alloc.FailAfter(0);
  EXPECT_EQ(control->SetFormat(longer.c_str()), eOutOfMemory);
  alloc.FailNever();
  string_t pattern;
  ASSERT_EQ(control->GetFormat(&pattern), sOk);
  EXPECT_EQ(pattern.size(), 9u);  // unchanged
}

TEST_F(FormatterTest, WithoutInnerChannelNothingIsFormatted) {
  TraceRecord record = SampleRecord();
  EXPECT_EQ(formatter->Trace(&record), sFalse);
  // A null record is refused even without an inner channel, so that check comes before the one for
  // the channel.
  EXPECT_EQ(formatter->Trace(nullptr), eInvalidArgument);
  objptr_t<ITraceChannel> inner;
  // Having no channel is not an error: the call succeeds and hands out null.
  EXPECT_EQ(control->GetChannel(inner.Ref()), sOk);
  EXPECT_FALSE(inner);
  EXPECT_EQ(control->GetChannel(nullptr), eInvalidArgument);
}

TEST_F(FormatterTest, PassesACopyWithThePrefix) {
  RecordingChannel inner;
  // An unusual result, so that a formatter returning its own success instead of the channel's
  // answer would be noticed.
  inner.set_result(eNotReady);
  ASSERT_EQ(control->SetChannel(&inner), sOk);
  EXPECT_EQ(inner.refs(), 1);
  ASSERT_EQ(control->SetFormat("[%p %D] "), sOk);

  TraceRecord record = SampleRecord();
  const char text[] = "message text";
  record.text = record.message = make_range(text, std::strlen(text));
  EXPECT_EQ(formatter->Trace(&record), eNotReady);  // the inner channel's result
  ASSERT_EQ(inner.records().size(), 1u);
  const tracer_test::ReceivedRecord got = inner.records()[0];
  EXPECT_EQ(got.prefix, "[ERR 77] ");
  EXPECT_EQ(got.message, "message text");
  EXPECT_TRUE(got.message_is_text);  // message and text are passed on unchanged
  EXPECT_EQ(got.level, record.level);
  EXPECT_EQ(got.time, record.time);
  EXPECT_EQ(got.threadId, record.threadId);
  EXPECT_EQ(got.processId, record.processId);
  EXPECT_EQ(got.number, record.number);
  EXPECT_TRUE(record.prefix.empty());  // the caller's record is not touched

  objptr_t<ITraceChannel> current;
  ASSERT_EQ(control->GetChannel(current.Ref()), sOk);
  EXPECT_EQ(current.get(), &inner);
  // This pointer holds a reference of its own and must let go before the count can be expected to
  // reach 0.
  current.reset();
  // `inner` lives on the stack and is gone before TearDown releases the formatter, so the
  // formatter's reference has to be dropped here.
  ASSERT_EQ(control->SetChannel(nullptr), sOk);
  EXPECT_EQ(inner.refs(), 0);
  EXPECT_EQ(formatter->Trace(&record), sFalse);
}

// The whole chain as the bring-up builds it: a trace statement reaches every
// channel behind the multiplexer with the default prefix.
TEST_F(FormatterTest, ChainFromTraceStatementToChannels) {
  // A fixed clock makes the time in the prefix predictable.
  win::FixedClock clock(FileTimeOf(2023, 11, 30, 9, 5, 3, 7), 0);
  RecordingChannel a("a"), b("b");
  objptr_t<ITraceChannel> mux;
  objptr_t<ITraceChannelList> list;
  objptr_t<ITracer> tracer;
  objptr_t<ITraceChannelHolder> holder;
  ASSERT_EQ(CreateObject(&zynGetObjectFactory_Tracer, &locator, tracer_clsid::kTraceChannelMultiplexer, mux), sOk);
  ASSERT_EQ(mux->QueryInterface(ITraceChannelList::uuid, list.VoidRef()), sOk);
  ASSERT_EQ(CreateObject(&zynGetObjectFactory_Tracer, &locator, tracer_clsid::kTracer, tracer), sOk);
  ASSERT_EQ(tracer->QueryInterface(ITraceChannelHolder::uuid, holder.VoidRef()), sOk);
  ASSERT_EQ(control->SetChannel(mux.get()), sOk);
  ASSERT_EQ(holder->SetChannel(formatter.get()), sOk);
  ASSERT_EQ(list->AddChannel(&a), sOk);
  ASSERT_EQ(list->AddChannel(&b), sOk);

  ZYN_TRACE(tracer, ITracer::tlERR) << "open failed: " << 42;
  // This statement must not reach the channels; the check for exactly one record in each of them
  // below proves it.
  ZYN_TRACE(tracer, 1001) << "refused";

  char thread[16];
  std::snprintf(thread, sizeof thread, "0x%x", win::GetCurrentThreadId());
  for (RecordingChannel* c : {&a, &b}) {
    SCOPED_TRACE(c->name());
    ASSERT_EQ(c->records().size(), 1u);
    EXPECT_EQ(c->records()[0].prefix, std::string("09:05:03.007\t") + thread + "\tERR\t");
    EXPECT_EQ(c->records()[0].message, "open failed: 42");
  }
  EXPECT_EQ(alloc.live_blocks(), 3u);  // the three objects; no record left open

  holder.reset();
  tracer.reset();
  // The formatter belongs to the fixture and outlives `a` and `b`, so its hold on the multiplexer
  // is cut here. The resets below then drop the test's own references, and with the multiplexer go
  // its references to both channels.
  ASSERT_EQ(control->SetChannel(nullptr), sOk);
  list.reset();
  mux.reset();
  EXPECT_EQ(a.refs() + b.refs(), 0);
}

}  // namespace
}  // namespace zyn
