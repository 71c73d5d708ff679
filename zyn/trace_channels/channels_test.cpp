// Tests shared by the simple channels: their factories and interface ids, the
// level threshold, and the debug-output and stream channels' lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win/file/debug_output.h"
#include "testing/interfaces.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/base/exception.h"
#include "zyn/trace_channels/debug_output_channel.h"
#include "zyn/trace_channels/mapped_file_channel.h"
#include "zyn/trace_channels/memory_channel.h"
#include "zyn/trace_channels/stream_channel.h"
#include "zyn/tracer/heap_factory.h"

namespace zyn {
namespace {

using ::zyn::testing::LiveObjectBaseline;

// The text field gets the message alone, without the prefix, so a channel that output text instead
// of prefix plus message would fail the line tests below.
TraceRecord MakeRecord(std::string_view prefix, std::string_view message, uint32_t level = ITracer::tlERR) {
  TraceRecord r;
  r.text = make_range(message.data(), message.size());
  r.prefix = make_range(prefix.data(), prefix.size());
  r.message = r.text;
  r.level = level;
  return r;
}

// Collects the debugger output while it lives; each entry is one call.
class DebugOutputCapture {
 public:
  DebugOutputCapture() {
    // Installing the sink returns the one it replaces, kept for the destructor. The callback holds
    // this object's address, so the object must stay in place until the old sink is back. The
    // mutex keeps a callback on one thread from changing the list while another adds to it or
    // texts() copies it.
    m_old = win::SetDebugOutputSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(m_mu);
      m_texts.emplace_back(text);
    });
  }
  ~DebugOutputCapture() { win::SetDebugOutputSink(std::move(m_old)); }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_texts;
  }

 private:
  win::DebugOutputSink m_old;
  std::mutex m_mu;
  std::vector<std::string> m_texts;
};

// Points std::cout at `buffer` while it lives.
class CoutRedirect {
 public:
  // rdbuf swaps the buffer and returns the old one in one call. The buffer must outlive this
  // object, so the tests declare it first: locals are destroyed in reverse order, and std::cout is
  // pointed back before the buffer goes.
  explicit CoutRedirect(std::streambuf* buffer) : m_old(std::cout.rdbuf(buffer)) {}
  ~CoutRedirect() {
    std::cout.rdbuf(m_old);
    std::cout.clear();
  }

 private:
  std::streambuf* m_old;
};

// A stream buffer that refuses every byte.
class RefusingBuffer : public std::streambuf {
 protected:
  // Both overrides are needed: with no put area, single characters go through overflow and blocks
  // through xsputn. End-of-file and a count of 0 are how a buffer reports failure to the stream,
  // which then sets its error state.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

struct FactoryCase {
  const char* name;
  GetObjectFactoryFn getter;
  clsid_t clsid;
  std::vector<iid_t> answered;  // the first is the primary interface
  std::vector<iid_t> refused;
};

// Class and interface ids are written as numbers, apart from IObjectFactory::uuid, so that a
// changed constant in a header fails here instead of changing the expectation along with it.
const FactoryCase kFactoryCases[] = {
    {"debug output",
     &DebugOutputChannel::GetFactory,
     0x9E242D65u,
     {0x76ECFC46u, 0x029286C5u},
     {0x3A7FDEA9u, 0xC0D69049u, 0x140002B4u, IObjectFactory::uuid}},
    {"memory",
     &MemoryChannel::GetFactory,
     0xD175B2A3u,
     {0x029286C5u, 0xC0D69049u},
     {0x76ECFC46u, 0x3A7FDEA9u, 0x140002B4u}},
    {"stream",
     &StreamChannel::GetFactory,
     0x45D26B24u,
     {0x76ECFC46u, 0x029286C5u},
     {0x3A7FDEA9u, 0xC0D69049u, 0x140002B4u}},
    // The mapped-file class gives a creator, not a channel.
    {"mapped file creator",
     &MappedFileChannel::GetFactory,
     0x50BCFEFBu,
     {0x140002B4u},
     {0x029286C5u, 0x76ECFC46u, 0x3A7FDEA9u}},
};

TEST(ChannelFactory, AnswersOnlyItsClassId) {
  // Declared first and so destroyed last, after the object pointers below it have gone.
  LiveObjectBaseline live;
  for (const FactoryCase& c : kFactoryCases) {
    SCOPED_TRACE(c.name);
    objptr_t<IObjectFactory> factory;
    // Ids that must be turned down, among them 0 and the direct neighbour of the right one: for
    // the stream class, 0x45D26B24 + 1 = 0x45D26B25.
    for (clsid_t other : {0u, c.clsid + 1, 0x16FAFD30u}) {
      // Starts as a non-null marker that is never dereferenced. Finding null afterwards proves
      // that the refusal itself cleared the output.
      IObjectFactory* raw = reinterpret_cast<IObjectFactory*>(0x1);
      EXPECT_EQ(c.getter(nullptr, other, &raw), eNotImplemented);
      EXPECT_EQ(raw, nullptr);
    }
    EXPECT_EQ(c.getter(nullptr, c.clsid, nullptr), eInvalidArgument);
    ASSERT_EQ(c.getter(nullptr, c.clsid, factory.Ref()), sOk);
    ASSERT_TRUE(factory);
    objptr_t<IObjectFactory> again;
    // Id 0 asks the factory for its primary interface, which has to be the very pointer the getter
    // gave.
    EXPECT_EQ(factory->QueryInterface(0, again.VoidRef()), sOk);
    EXPECT_EQ(again.get(), factory.get());
  }
}

TEST(ChannelFactory, InterfaceIds) {
  LiveObjectBaseline live;
  for (const FactoryCase& c : kFactoryCases) {
    SCOPED_TRACE(c.name);
    objptr_t<IObjectFactory> factory;
    ASSERT_EQ(c.getter(nullptr, c.clsid, factory.Ref()), sOk);

    objptr_t<IObject> primary;
    // An assertion rather than an expectation, because the table check below needs a real object.
    ASSERT_EQ(factory->CreateInstance(nullptr, c.answered.front(), primary.VoidRef()), sOk);
    // Id 0 gives the primary interface, through every interface of the object.
    testing::ExpectInterfaceTable(primary.get(), c.answered, c.refused);
    for (iid_t iid : c.answered) {
      SCOPED_TRACE(iid);
      // A new object can be asked for this id directly.
      objptr_t<IObject> fresh;
      EXPECT_EQ(factory->CreateInstance(nullptr, iid, fresh.VoidRef()), sOk);
      EXPECT_TRUE(fresh);
    }
    // Refusal is checked at creation too: an object that lacks the interface must give
    // eNoInterface and a cleared output, not a pointer of another type.
    for (iid_t iid : c.refused) {
      SCOPED_TRACE(iid);
      void* out = reinterpret_cast<void*>(0x1);
      EXPECT_EQ(factory->CreateInstance(nullptr, iid, &out), eNoInterface);
      EXPECT_EQ(out, nullptr);
    }
    // The id is one the class does answer, so the missing output pointer is the only possible
    // reason for the error.
    EXPECT_EQ(factory->CreateInstance(nullptr, c.answered.front(), nullptr), eInvalidArgument);
  }
}

TEST(ChannelFactory, CreatesThroughTheObjectHelper) {
  LiveObjectBaseline live;
  zyn::testing::FakeServiceLocator locator;
  objptr_t<ITraceChannelLevel> level;
  ASSERT_EQ(CreateObject(&StreamChannel::GetFactory, &locator, tracer_clsid::kStreamChannel, level), sOk);
  EXPECT_EQ(level->GetLevel(), 1000u);
  objptr_t<IMemoryChannelControl> control;
  ASSERT_EQ(CreateObject(&MemoryChannel::GetFactory, &locator, tracer_clsid::kMemoryChannel, control), sOk);
  EXPECT_EQ(control->GetLevel(), 1000u);
  // The channels take nothing from the locator: their objects come from the
  // process heap.
  EXPECT_EQ(locator.total_lookups(), 0u);
}

// A channel class whose construction fails, to reach the factory's
// exception path.
class FailingChannel : public ObjectImpl<ITraceChannel> {
 public:
  // Throws a specific code, so the test can tell it was carried through from the exception and not
  // replaced by a general failure.
  FailingChannel() { throw ResultCodeException(eInvalidState); }
  result_t Trace(const TraceRecord*) noexcept override { return sOk; }
};

TEST(ChannelFactory, ConstructionExceptionBecomesTheResultAndATraceLine) {
  LiveObjectBaseline live;
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;
  // The tracer is reachable only through this locator, which is passed to CreateInstance below;
  // the failure line is expected to arrive here.
  locator.Register(ITracer::uuid, &tracer);
  objptr_t<IObjectFactory> factory;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. The id appears twice because the requested class must match the one the entry is
  // built for.
  ASSERT_EQ((HeapFactoryEntry<FailingChannel, 0x1234>(&locator, 0x1234, factory.Ref())), sOk);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->CreateInstance(&locator, ITraceChannel::uuid, &out), eInvalidState);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(tracer.records().size(), 1u);
  EXPECT_EQ(tracer.records()[0].level, ITracer::tlERR);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with";
  // otherwise it gives npos.
  EXPECT_EQ(tracer.lines()[0].rfind("Object2Factory", 0), 0u) << tracer.lines()[0];
  // Nothing of the failed object stays counted.
  factory.reset();
  EXPECT_TRUE(live.Balanced());
}

TEST(DebugOutputChannel, WritesPrefixMessageAndNewline) {
  LiveObjectBaseline live;
  DebugOutputCapture capture;
  objptr_t<ITraceChannel> channel;
  ASSERT_EQ(CreateObject(&DebugOutputChannel::GetFactory, nullptr, tracer_clsid::kDebugOutputChannel, channel), sOk);
  // Three shapes of record: both parts, no prefix, no message. The last must still give a line,
  // "P\t" followed by the newline.
  const TraceRecord lines[] = {MakeRecord("09:05:03.007\t0x1a2c\tERR\t", "disk full"), MakeRecord("", "bare"),
                               MakeRecord("P\t", "")};
  for (const TraceRecord& r : lines) EXPECT_EQ(channel->Trace(&r), sOk);
  // Comparing the list, not joined text, also requires exactly one debugger call per record; a
  // newline sent separately would show up as an extra entry.
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"09:05:03.007\t0x1a2c\tERR\tdisk full\n", "bare\n", "P\t\n"}));
}

TEST(StreamChannel, WritesPrefixMessageAndNewline) {
  LiveObjectBaseline live;
  std::stringbuf out;
  CoutRedirect redirect(&out);
  objptr_t<ITraceChannel> channel;
  ASSERT_EQ(CreateObject(&StreamChannel::GetFactory, nullptr, tracer_clsid::kStreamChannel, channel), sOk);
  const TraceRecord first = MakeRecord("09:05:03.007\t0x1a2c\tERR\t", "disk full");
  const TraceRecord second = MakeRecord("", "bare");
  EXPECT_EQ(channel->Trace(&first), sOk);
  EXPECT_EQ(channel->Trace(&second), sOk);
  EXPECT_EQ(out.str(), "09:05:03.007\t0x1a2c\tERR\tdisk full\nbare\n");
}

TEST(StreamChannel, FailingStreamGivesUnspecifiedAndRecovers) {
  LiveObjectBaseline live;
  objptr_t<ITraceChannel> channel;
  ASSERT_EQ(CreateObject(&StreamChannel::GetFactory, nullptr, tracer_clsid::kStreamChannel, channel), sOk);
  const TraceRecord record = MakeRecord("P\t", "line");
  {
    RefusingBuffer refusing;
    CoutRedirect redirect(&refusing);
    EXPECT_EQ(channel->Trace(&record), eUnspecified);
    // Must be checked while the refusing buffer is still installed: changing a stream's buffer
    // clears its error state, so after this block the check would pass even if the channel had
    // cleared nothing.
    EXPECT_TRUE(std::cout.good());  // the error state was cleared
  }
  std::stringbuf out;
  CoutRedirect redirect(&out);
  // The same channel object is used again, showing that the failed write left it able to output a
  // whole line.
  EXPECT_EQ(channel->Trace(&record), sOk);
  EXPECT_EQ(out.str(), "P\tline\n");
}

// Sets a channel's threshold through whichever interface it has.
void SetThreshold(IObject* channel, uint32_t level) {
  objptr_t<ITraceChannelLevel> l;
  if (ZYN_SUCCEEDED(channel->QueryInterface(ITraceChannelLevel::uuid, l.VoidRef()))) {
    l->SetLevel(level);
    EXPECT_EQ(l->GetLevel(), level);
    return;
  }
  objptr_t<IMemoryChannelControl> c;
  // A failed assertion returns only from this helper; the calling test carries on with the old
  // threshold.
  ASSERT_EQ(channel->QueryInterface(IMemoryChannelControl::uuid, c.VoidRef()), sOk);
  c->SetLevel(level);
  EXPECT_EQ(c->GetLevel(), level);
}

TEST(Channels, RecordAboveTheThresholdGivesOneAndNoOutput) {
  LiveObjectBaseline live;
  DebugOutputCapture debug;
  std::stringbuf out;
  CoutRedirect redirect(&out);
  struct Case {
    const char* name;
    GetObjectFactoryFn getter;
    clsid_t clsid;
  };
  const Case cases[] = {
      {"debug output", &DebugOutputChannel::GetFactory, tracer_clsid::kDebugOutputChannel},
      {"memory", &MemoryChannel::GetFactory, tracer_clsid::kMemoryChannel},
      {"stream", &StreamChannel::GetFactory, tracer_clsid::kStreamChannel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    objptr_t<ITraceChannel> channel;
    ASSERT_EQ(CreateObject(c.getter, nullptr, c.clsid, channel), sOk);
    // At creation the threshold is 1000: 1000 passes, 1001 does not.
    const TraceRecord at_any = MakeRecord("", "x", 1000);
    const TraceRecord above_any = MakeRecord("", "x", 1001);
    // Nothing compares the output right after this call; the exact lists at the end of the test
    // would reveal a stray line.
    EXPECT_EQ(channel->Trace(&above_any), sFalse);
    EXPECT_EQ(channel->Trace(&at_any), sOk);
    SetThreshold(channel.get(), 400);
    // Snapshots are needed because the captures span all the channels. In the debug output round,
    // for instance, one text, "x\n", is already there.
    const size_t debug_before = debug.texts().size();
    const std::string out_before = out.str();
    const TraceRecord above = MakeRecord("P\t", "above", 401);
    const TraceRecord at = MakeRecord("P\t", "at", 400);
    EXPECT_EQ(channel->Trace(&above), sFalse);
    EXPECT_EQ(debug.texts().size(), debug_before);
    EXPECT_EQ(out.str(), out_before);
    EXPECT_EQ(channel->Trace(&at), sOk);
  }
  // Each writing channel leaves two lines, one at level 1000 and one at 400. The memory channel's
  // accepted records must appear in neither output.
  EXPECT_EQ(debug.texts(), (std::vector<std::string>{"x\n", "P\tat\n"}));
  EXPECT_EQ(out.str(), "x\nP\tat\n");
}

TEST(Channels, ConcurrentWritersGetWholeLines) {
  LiveObjectBaseline live;
  DebugOutputCapture debug;
  std::stringbuf out;
  CoutRedirect redirect(&out);
  objptr_t<ITraceChannel> debug_channel;
  objptr_t<ITraceChannel> stream_channel;
  objptr_t<ITraceChannel> other_stream_channel;
  ASSERT_EQ(CreateObject(&DebugOutputChannel::GetFactory, nullptr, tracer_clsid::kDebugOutputChannel, debug_channel),
            sOk);
  ASSERT_EQ(CreateObject(&StreamChannel::GetFactory, nullptr, tracer_clsid::kStreamChannel, stream_channel), sOk);
  ASSERT_EQ(CreateObject(&StreamChannel::GetFactory, nullptr, tracer_clsid::kStreamChannel, other_stream_channel), sOk);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is by
    // reference, which holds because the threads are joined before those locals go.
    threads.emplace_back([&, t] {
      const std::string prefix = "T" + std::to_string(t) + "\t";
      // Two stream channels share standard output: their lines must not mix.
      ITraceChannel* stream = (t % 2 == 0 ? stream_channel : other_stream_channel).get();
      for (int i = 0; i < kLines; ++i) {
        const std::string message = "line " + std::to_string(i);
        const TraceRecord r = MakeRecord(prefix, message);
        EXPECT_EQ(debug_channel->Trace(&r), sOk);
        EXPECT_EQ(stream->Trace(&r), sOk);
      }
    });
  }
  // Joining comes before any reading, since the string buffer has no lock of its own against a
  // writer.
  for (std::thread& th : threads) th.join();

  // Every line arrives once, whole, and each thread's lines in its order.
  auto check = [&](const std::vector<std::string>& lines) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      ASSERT_GE(line.size(), 3u);
      // Reads a single digit after the "T", so kThreads must not exceed 10. The size check above
      // keeps the index in range.
      const int t = line[1] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      // next[t] is the number expected from thread t. After "T3\tline 0\n" next[3] becomes 1, so a
      // lost, repeated or reordered line breaks the match.
      EXPECT_EQ(line, "T" + std::to_string(t) + "\tline " + std::to_string(next[t]) + "\n");
      ++next[t];
    }
  };
  check(debug.texts());
  std::vector<std::string> stream_lines;
  std::istringstream in(out.str());
  // getline drops the newline; it is put back so that both outputs go through the same check.
  for (std::string line; std::getline(in, line);) stream_lines.push_back(line + "\n");
  check(stream_lines);
}

TEST(StreamChannelCriticalSection, OneRecursiveSectionForTheProcess) {
  win::CRITICAL_SECTION& section = zyn::StreamChannelCriticalSection();
  EXPECT_EQ(&section, &zyn::StreamChannelCriticalSection());
  win::EnterCriticalSection(&section);
  win::EnterCriticalSection(&section);
  // Starts as true, so the false expected below can only come from the other thread's failed
  // attempt.
  bool other_entered = true;
  // The attempt needs a second thread, because the owner can always enter again. Joining at once
  // makes the result ready to read.
  std::thread([&] {
    other_entered = win::TryEnterCriticalSection(&zyn::StreamChannelCriticalSection());
    if (other_entered) win::LeaveCriticalSection(&zyn::StreamChannelCriticalSection());
  }).join();
  EXPECT_FALSE(other_entered);
  // Each of the two entries needs its own leave; after only one, the section would still belong to
  // this thread and the next attempt would fail.
  win::LeaveCriticalSection(&section);
  win::LeaveCriticalSection(&section);
  std::thread([&] {
    other_entered = win::TryEnterCriticalSection(&zyn::StreamChannelCriticalSection());
    if (other_entered) win::LeaveCriticalSection(&zyn::StreamChannelCriticalSection());
  }).join();
  EXPECT_TRUE(other_entered);
}

}  // namespace
}  // namespace zyn
