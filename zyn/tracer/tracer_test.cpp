// Tests of the tracer object and the channel multiplexer: the level test and
// its boundary, record buffers on every path, the record a channel receives,
// the holder and list semantics, and tracing from many threads while the
// channels change.
#include "zyn/tracer/tracer.h"
#include "zyn/modules/tracer/module.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/sync/thread.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/process.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/base/trace.h"
#include "zyn/tracer/formatter.h"
#include "zyn/tracer/level_filter.h"
#include "zyn/tracer/testing/recording_channel.h"

namespace zyn {
namespace {

using tracer_test::CallLog;
using tracer_test::RecordingChannel;

class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override { locator.Register(IAllocator::uuid, &alloc); }

  template <typename T>
  objptr_t<T> Create(clsid_t clsid) {
    objptr_t<T> out;
    EXPECT_EQ(CreateObject(&zynGetObjectFactory_Tracer, &locator, clsid, out), sOk);
    return out;
  }
  template <typename T, typename U>
  static objptr_t<T> Query(const objptr_t<U>& object) {
    objptr_t<T> out;
    EXPECT_EQ(object->QueryInterface(T::uuid, out.VoidRef()), sOk);
    return out;
  }
  // A tracer whose channel is `channel`.
  objptr_t<ITracer> TracerWith(ITraceChannel* channel) {
    objptr_t<ITracer> tracer = Create<ITracer>(tracer_clsid::kTracer);
    EXPECT_EQ(Query<ITraceChannelHolder>(tracer)->SetChannel(channel), sOk);
    return tracer;
  }

  testing::LiveObjectBaseline live;
  testing::CountingAllocator alloc;
  testing::FakeServiceLocator locator;  // after alloc: destroyed first
};

TEST_F(TracerTest, NewTracerRefusesEveryRecordWithoutAllocating) {
  objptr_t<ITracer> tracer = Create<ITracer>(tracer_clsid::kTracer);
  const uint64_t allocs = alloc.allocs();
  for (uint32_t level : {0u, 300u, 1000u}) {
    SCOPED_TRACE(level);
    char* buffer = nullptr;
    EXPECT_EQ(tracer->ReserveRecord(level, &buffer, 512), eNotMatched);
    EXPECT_EQ(buffer, nullptr);
  }
  EXPECT_EQ(alloc.allocs(), allocs);
  uint32_t level = 0;
  EXPECT_EQ(Query<ITraceChannelHolder>(tracer)->GetLevel(&level), sOk);
  EXPECT_EQ(level, 1000u);
}

TEST_F(TracerTest, ThresholdBoundary) {
  RecordingChannel channel;
  objptr_t<ITracer> tracer = TracerWith(&channel);
  objptr_t<ITraceChannelHolder> holder = Query<ITraceChannelHolder>(tracer);
  struct Case {
    uint32_t threshold;
    uint32_t level;
    result_t expected;
  };
  const Case cases[] = {
      {1000, 1000, sOk},
      {1000, 1001, eNotMatched},
      {300, 300, sOk},
      {300, 301, eNotMatched},
      {300, 0, sOk},
      {0, 0, sOk},
      {0, 1, eNotMatched},
      {0xFFFFFFFFu, 0xFFFFFFFFu, sOk},  // the whole u32 range passes
      {0xFFFFFFFEu, 0xFFFFFFFFu, eNotMatched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << ", level " << c.level);
    ASSERT_EQ(holder->SetLevel(c.threshold), sOk);
    char* buffer = nullptr;
    EXPECT_EQ(tracer->ReserveRecord(c.level, &buffer, 16), c.expected);
    EXPECT_EQ(buffer != nullptr, c.expected == sOk);
    if (buffer != nullptr) {
      EXPECT_EQ(tracer->SubmitRecord(buffer, 0), sOk);
    }
  }
  EXPECT_EQ(alloc.live_blocks(), 1u);  // the tracer itself
}

TEST_F(TracerTest, ReserveRecordFailures) {
  RecordingChannel channel;
  objptr_t<ITracer> tracer = TracerWith(&channel);
  EXPECT_EQ(tracer->ReserveRecord(300, nullptr, 16), eInvalidArgument);

  // A new record that cannot be allocated.
  alloc.FailAfter(0);
  char* buffer = nullptr;
  EXPECT_EQ(tracer->ReserveRecord(300, &buffer, 16), eOutOfMemory);
  EXPECT_EQ(buffer, nullptr);
  alloc.FailNever();

  // A failed enlargement frees the record and clears the caller's pointer.
  ASSERT_EQ(tracer->ReserveRecord(300, &buffer, 16), sOk);
  alloc.FailAfter(0);
  EXPECT_EQ(tracer->ReserveRecord(1000, &buffer, 4096), eOutOfMemory);
  EXPECT_EQ(buffer, nullptr);
  alloc.FailNever();
  // A size no block can have fails the same way.
  ASSERT_EQ(tracer->ReserveRecord(300, &buffer, 16), sOk);
  EXPECT_EQ(tracer->ReserveRecord(1000, &buffer, SIZE_MAX), eOutOfMemory);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(tracer->ReserveRecord(300, &buffer, SIZE_MAX - 2), eOutOfMemory);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(alloc.live_blocks(), 1u);  // the tracer itself
  EXPECT_EQ(channel.calls(), 0u);
}

TEST_F(TracerTest, EnlargingKeepsTextAndLevelEvenWithoutChannel) {
  RecordingChannel channel;
  RecordingChannel second("second");
  objptr_t<ITracer> tracer = TracerWith(&channel);
  objptr_t<ITraceChannelHolder> holder = Query<ITraceChannelHolder>(tracer);
  char* buffer = nullptr;
  ASSERT_EQ(tracer->ReserveRecord(ITracer::tlWRN, &buffer, 4), sOk);
  std::memcpy(buffer, "abcd", 4);
  // The channel goes away: enlarging an open record still works.
  ASSERT_EQ(holder->SetChannel(nullptr), sOk);
  ASSERT_EQ(tracer->ReserveRecord(ITracer::tlANY, &buffer, 8), sOk);
  std::memcpy(buffer + 4, "efgh", 4);
  // A new channel is in place when the record is submitted.
  ASSERT_EQ(holder->SetChannel(&second), sOk);
  EXPECT_EQ(tracer->SubmitRecord(buffer, 8), sOk);
  ASSERT_EQ(second.records().size(), 1u);
  EXPECT_EQ(second.records()[0].text, "abcdefgh");
  EXPECT_EQ(second.records()[0].level, ITracer::tlWRN);  // the header survived the reallocation
  EXPECT_EQ(channel.calls(), 0u);
  EXPECT_EQ(alloc.live_blocks(), 1u);  // the tracer itself
}

TEST_F(TracerTest, TheRecordAChannelReceives) {
  win::FixedClock clock(133547199030070000ull, 0);
  RecordingChannel channel;
  objptr_t<ITracer> tracer = TracerWith(&channel);

  char* buffer = nullptr;
  ASSERT_EQ(tracer->ReserveRecord(ITracer::tlERR, &buffer, 32), sOk);
  std::strcpy(buffer, "measured up to the zero");
  EXPECT_EQ(tracer->SubmitRecord(buffer, static_cast<size_t>(-1)), sOk);
  buffer = nullptr;
  ASSERT_EQ(tracer->ReserveRecord(ITracer::tlDBG, &buffer, 32), sOk);
  std::memcpy(buffer, "two\0bytes", 9);
  EXPECT_EQ(tracer->SubmitRecord(buffer, 9), sOk);  // an explicit length keeps the zero

  const std::vector<tracer_test::ReceivedRecord> records = channel.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "measured up to the zero");
  EXPECT_EQ(records[1].text, std::string("two\0bytes", 9));
  for (const tracer_test::ReceivedRecord& r : records) {
    EXPECT_TRUE(r.message_is_text);
    EXPECT_TRUE(r.prefix.empty());
    EXPECT_TRUE(r.context_empty);
    EXPECT_EQ(r.number, 0u);
    EXPECT_EQ(r.time, 133547199030070000ull);
    EXPECT_EQ(r.threadId, win::GetCurrentThreadId());
    EXPECT_EQ(r.processId, win::GetCurrentProcessId());
  }
  EXPECT_EQ(records[0].level, ITracer::tlERR);
  EXPECT_EQ(records[1].level, ITracer::tlDBG);
  EXPECT_EQ(alloc.live_blocks(), 1u);  // the tracer itself
}

// A zyn::Tracer that counts the ReserveRecord calls that reach it.
class CountingTracer : public Tracer {
 public:
  using Tracer::Tracer;
  result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept override {
    reserve_calls.fetch_add(1, std::memory_order_relaxed);
    return Tracer::ReserveRecord(level, buffer, size);
  }
  std::atomic<uint64_t> reserve_calls{0};
};

// A level the tracer refuses is refused by the statement's inline gate: no
// ReserveRecord call, no item evaluated, nothing allocated. A level it accepts
// still makes exactly one call.
TEST_F(TracerTest, RefusedStatementMakesNoReserveRecordCall) {
  objptr_t<ITracer> tracer;
  ASSERT_EQ(services::CreateServiceObject<CountingTracer>(&locator, ITracer::uuid, tracer.VoidRef()), sOk);
  CountingTracer* counting = static_cast<CountingTracer*>(tracer.get());
  objptr_t<ITraceChannelHolder> holder = Query<ITraceChannelHolder>(tracer);
  RecordingChannel channel;

  struct Step {
    const char* name;
    bool channel;  // the tracer's channel is set
    uint32_t threshold;
    uint32_t level;
    bool accepted;
  };
  const Step steps[] = {
      {"no channel: the lowest level is refused", false, 1000, 0, false},
      {"no channel: the threshold itself is refused", false, 1000, 1000, false},
      {"channel: at the threshold", true, 300, 300, true},
      {"channel: one above the threshold", true, 300, 301, false},
      {"channel: far above the threshold", true, 300, ITracer::tlANY, false},
      {"channel: the whole u32 range", true, 0xFFFFFFFFu, 0xFFFFFFFFu, true},
      {"channel removed again", false, 0xFFFFFFFFu, 0, false},
  };
  size_t delivered = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(holder->SetChannel(s.channel ? &channel : nullptr), sOk);
    ASSERT_EQ(holder->SetLevel(s.threshold), sOk);
    EXPECT_EQ(tracer->MayAccept(s.level), s.accepted);
    const uint64_t calls = counting->reserve_calls.load();
    const uint64_t allocs = alloc.allocs();
    int evaluated = 0;
    auto item = [&evaluated] {
      ++evaluated;
      return "item";
    };
    ZYN_TRACE(tracer, s.level) << item();
    EXPECT_EQ(counting->reserve_calls.load() - calls, s.accepted ? 1u : 0u);
    EXPECT_EQ(evaluated, s.accepted ? 1 : 0);
    if (s.accepted) {
      ++delivered;
    } else {
      EXPECT_EQ(alloc.allocs(), allocs);
    }
    EXPECT_EQ(channel.records().size(), delivered);
  }
  ASSERT_EQ(holder->SetChannel(nullptr), sOk);
}

// A tracer that keeps the default gate (here the test tracer) is asked for
// every statement, refused ones included, exactly as without the gate.
TEST(TraceGate, DefaultGateAsksReserveRecordEveryTime) {
  testing::CapturingTracer tracer;
  tracer.set_level(ITracer::tlERR);
  for (uint32_t level : {0u, ITracer::tlERR + 1, ITracer::tlANY, 0xFFFFFFFFu}) {
    EXPECT_TRUE(tracer.MayAccept(level)) << level;
  }
  int evaluated = 0;
  auto item = [&evaluated](const char* text) {
    ++evaluated;
    return text;
  };
  ZYN_TRACE(&tracer, ITracer::tlINF) << item("refused");
  ZYN_TRACE(&tracer, ITracer::tlERR) << item("kept");
  ZYN_TRACE(&tracer, 0xFFFFFFFFu) << item("refused too");
  EXPECT_EQ(tracer.reserve_calls(), 3u);
  EXPECT_EQ(tracer.refusals(), 2u);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(tracer.lines(), std::vector<std::string>{"kept"});
}

// The process id is kept between records; a forked child must stamp its own.
TEST_F(TracerTest, ProcessIdFollowsFork) {
  RecordingChannel channel;
  objptr_t<ITracer> tracer = TracerWith(&channel);
  ZYN_TRACE(tracer, ITracer::tlERR) << "parent";
  ASSERT_EQ(channel.records().size(), 1u);
  EXPECT_EQ(channel.records()[0].processId, static_cast<uint32_t>(::getpid()));

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "child";
    const std::vector<tracer_test::ReceivedRecord> records = channel.records();
    const bool ok = records.size() == 2 && records[1].processId == static_cast<uint32_t>(::getpid()) &&
                    records[1].processId != records[0].processId;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's record carried the parent's process id";
}

TEST_F(TracerTest, SubmitRecordFreesTheBlockOnEveryPath) {
  struct Case {
    const char* name;
    result_t channel_result;
    bool remove_channel;  // between reserve and submit
    result_t expected;
  };
  const Case cases[] = {
      {"written", sOk, false, sOk},
      {"channel refuses the level", sFalse, false, sFalse},
      {"channel fails: its code is the result", eNotReady, false, eNotReady},
      {"channel removed after the reserve", sOk, true, sFalse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingChannel channel;
    channel.set_result(c.channel_result);
    objptr_t<ITracer> tracer = TracerWith(&channel);
    char* buffer = nullptr;
    ASSERT_EQ(tracer->ReserveRecord(ITracer::tlINF, &buffer, 8), sOk);
    std::memcpy(buffer, "12345678", 8);
    if (c.remove_channel) {
      ASSERT_EQ(Query<ITraceChannelHolder>(tracer)->SetChannel(nullptr), sOk);
    }
    EXPECT_EQ(tracer->SubmitRecord(buffer, 8), c.expected);
    EXPECT_EQ(channel.calls(), c.remove_channel ? 0u : 1u);
    EXPECT_EQ(alloc.live_blocks(), 1u);  // the tracer itself
  }
  objptr_t<ITracer> tracer = Create<ITracer>(tracer_clsid::kTracer);
  EXPECT_EQ(tracer->SubmitRecord(nullptr, 0), eInvalidArgument);
}

TEST_F(TracerTest, HolderKeepsOneReference) {
  RecordingChannel first("first");
  RecordingChannel second("second");
  {
    objptr_t<ITracer> tracer = Create<ITracer>(tracer_clsid::kTracer);
    objptr_t<ITraceChannelHolder> holder = Query<ITraceChannelHolder>(tracer);
    objptr_t<ITraceChannel> got;
    EXPECT_EQ(holder->GetChannel(got.Ref()), sOk);
    EXPECT_FALSE(got);

    ASSERT_EQ(holder->SetChannel(&first), sOk);
    EXPECT_EQ(first.refs(), 1);
    EXPECT_EQ(holder->GetChannel(got.Ref()), sOk);
    EXPECT_EQ(got.get(), &first);
    EXPECT_EQ(first.refs(), 2);
    got.reset();

    ASSERT_EQ(holder->SetChannel(&second), sOk);  // the old channel is released
    EXPECT_EQ(first.refs(), 0);
    EXPECT_EQ(second.refs(), 1);
    ASSERT_EQ(holder->SetChannel(&second), sOk);  // setting the same one again keeps one reference
    EXPECT_EQ(second.refs(), 1);

    EXPECT_EQ(holder->GetChannel(nullptr), eInvalidArgument);
    EXPECT_EQ(holder->GetLevel(nullptr), eInvalidArgument);
    uint32_t level = 0;
    ASSERT_EQ(holder->SetLevel(ITracer::tlIMP), sOk);
    ASSERT_EQ(holder->GetLevel(&level), sOk);
    EXPECT_EQ(level, ITracer::tlIMP);
  }
  // The last release of the tracer releases its channel.
  EXPECT_EQ(second.refs(), 0);
}

TEST_F(TracerTest, QueryInterfaceTable) {
  struct Case {
    clsid_t clsid;
    iid_t primary;
    iid_t secondary;
  };
  const Case cases[] = {
      {tracer_clsid::kTracer, ITracer::uuid, ITraceChannelHolder::uuid},
      {tracer_clsid::kTraceChannelMultiplexer, ITraceChannel::uuid, ITraceChannelList::uuid},
      {tracer_clsid::kTraceFormatter, ITraceChannel::uuid, ITraceFormatter::uuid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clsid);
    objptr_t<IObject> object = Create<IObject>(c.clsid);
    ASSERT_TRUE(object);
    objptr_t<IObject> primary, secondary, via_secondary, none;
    ASSERT_EQ(object->QueryInterface(c.primary, primary.VoidRef()), sOk);
    EXPECT_EQ(object.get(), primary.get());  // id 0 gives the primary interface
    ASSERT_EQ(object->QueryInterface(c.secondary, secondary.VoidRef()), sOk);
    EXPECT_NE(secondary.get(), primary.get());
    ASSERT_EQ(secondary->QueryInterface(0, via_secondary.VoidRef()), sOk);
    EXPECT_EQ(via_secondary.get(), primary.get());
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(secondary->QueryInterface(IObjectFactory::uuid, &p), eNoInterface);
    EXPECT_EQ(p, nullptr);
    // Releasing the last reference through the secondary part destroys the object once.
    primary.reset();
    via_secondary.reset();
    object.reset();
    EXPECT_FALSE(live.Balanced());
    secondary.reset();
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
  EXPECT_TRUE(live.Balanced());
}

// ---------------------------------------------------------------------------
// Multiplexer.

TEST_F(TracerTest, MultiplexerCallsEveryChannelInListOrder) {
  CallLog log;
  RecordingChannel a("a", &log), b("b", &log), c("c", &log);
  a.set_result(eNotReady);  // failures are dropped and do not stop the others
  b.set_result(sFalse);
  objptr_t<ITraceChannel> mux = Create<ITraceChannel>(tracer_clsid::kTraceChannelMultiplexer);
  objptr_t<ITraceChannelList> list = Query<ITraceChannelList>(mux);
  TraceRecord record;
  EXPECT_EQ(mux->Trace(&record), sOk);  // empty list
  EXPECT_EQ(mux->Trace(nullptr), eInvalidArgument);

  ASSERT_EQ(list->AddChannel(&a), sOk);
  ASSERT_EQ(list->AddChannel(&b), sOk);
  ASSERT_EQ(list->AddChannel(&c), sOk);
  EXPECT_EQ(a.refs(), 1);
  const char text[] = "line";
  record.text = record.message = make_range(text, 4);
  record.level = 300;
  EXPECT_EQ(mux->Trace(&record), sOk);
  EXPECT_EQ(log.names(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(c.records().size(), 1u);
  EXPECT_EQ(c.records()[0].message, "line");
  EXPECT_TRUE(c.records()[0].message_is_text);  // the very record, not a copy
  mux.reset();
  list.reset();
  EXPECT_EQ(a.refs() + b.refs() + c.refs(), 0);  // the last release releases every entry
}

TEST_F(TracerTest, MultiplexerAddRemoveSemantics) {
  CallLog log;
  RecordingChannel a("a", &log), b("b", &log), c("c", &log), unlisted("unlisted", &log);
  objptr_t<ITraceChannel> mux = Create<ITraceChannel>(tracer_clsid::kTraceChannelMultiplexer);
  objptr_t<ITraceChannelList> list = Query<ITraceChannelList>(mux);
  TraceRecord record;
  auto order = [&] {
    log.Clear();
    EXPECT_EQ(mux->Trace(&record), sOk);
    return log.names();
  };
  using Names = std::vector<std::string>;

  EXPECT_EQ(list->AddChannel(nullptr), eInvalidArgument);
  EXPECT_EQ(list->RemoveChannel(nullptr), eInvalidArgument);
  EXPECT_EQ(list->RemoveChannel(&a), eNotFound);  // empty list

  // Duplicates are allowed; removing takes the first entry only and keeps the order behind it.
  ASSERT_EQ(list->AddChannel(&a), sOk);
  ASSERT_EQ(list->AddChannel(&b), sOk);
  ASSERT_EQ(list->AddChannel(&a), sOk);
  ASSERT_EQ(list->AddChannel(&c), sOk);
  EXPECT_EQ(order(), (Names{"a", "b", "a", "c"}));
  EXPECT_EQ(a.refs(), 2);
  EXPECT_EQ(list->RemoveChannel(&unlisted), eNotFound);
  EXPECT_EQ(order(), (Names{"a", "b", "a", "c"}));

  ASSERT_EQ(list->RemoveChannel(&a), sOk);
  EXPECT_EQ(a.refs(), 1);
  EXPECT_EQ(order(), (Names{"b", "a", "c"}));
  ASSERT_EQ(list->RemoveChannel(&c), sOk);
  EXPECT_EQ(order(), (Names{"b", "a"}));
  ASSERT_EQ(list->RemoveChannel(&b), sOk);
  ASSERT_EQ(list->RemoveChannel(&a), sOk);
  EXPECT_EQ(order(), Names{});
  EXPECT_EQ(list->RemoveChannel(&a), eNotFound);
  EXPECT_EQ(a.refs() + b.refs() + c.refs(), 0);
  // The list lives on the process heap; the locator's allocator holds only the multiplexer.
  ASSERT_EQ(list->AddChannel(&a), sOk);
  EXPECT_EQ(alloc.live_blocks(), 1u);
}

// ---------------------------------------------------------------------------
// Level filter.

TEST_F(TracerTest, LevelFilter) {
  RecordingChannel channel;
  channel.set_result(eNotReady);
  objptr_t<TraceLevelFilter> filter;
  EXPECT_EQ(TraceLevelFilter::Create(nullptr, 500, filter), eInvalidArgument);
  ASSERT_EQ(TraceLevelFilter::Create(&channel, 500, filter), sOk);
  EXPECT_EQ(channel.refs(), 1);
  EXPECT_EQ(filter->GetChannel(), &channel);
  struct Case {
    uint32_t threshold, level;
    result_t expected;
  };
  const Case cases[] = {{500, 500, eNotReady}, {500, 501, eNotMatched}, {500, 0, eNotReady}, {0, 1, eNotMatched}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threshold << "/" << c.level);
    filter->SetLevel(c.threshold);
    EXPECT_EQ(filter->GetLevel(), c.threshold);
    TraceRecord record;
    record.level = c.level;
    EXPECT_EQ(filter->Trace(&record), c.expected);  // the wrapped channel's result when it passes
  }
  EXPECT_EQ(channel.calls(), 2u);
  void* p = nullptr;
  ASSERT_EQ(filter->QueryInterface(0, &p), sOk);
  EXPECT_EQ(p, static_cast<ITraceChannel*>(filter.get()));
  static_cast<ITraceChannel*>(p)->Release();
  EXPECT_EQ(filter->QueryInterface(ITraceChannelLevel::uuid, &p), eNoInterface);
  filter.reset();
  EXPECT_EQ(channel.refs(), 0);
}

// ---------------------------------------------------------------------------
// Many threads.

// Replacing what a layer passes records to returns only once the calls that
// are still running through the old one have come back: calls take no
// reference of their own, so the old one may go as soon as the replacing
// call returns. A record stays inside the channel until the main thread lets
// it go; the replacing call runs meanwhile on another thread and must see the
// record out when it returns.
TEST_F(TracerTest, ReplacingWaitsForTheCallsThroughTheOldChannel) {
  struct Case {
    const char* name;
    // Builds the layer in front of `inner`; returns the tracer to trace into
    // and the replacing call.
    std::function<std::function<result_t()>(ITraceChannel* inner, objptr_t<ITracer>& tracer,
                                            std::vector<objptr_t<ITraceChannel>>& keep)>
        build;
  };
  const Case cases[] = {
      {"tracer SetChannel",
       [&](ITraceChannel* inner, objptr_t<ITracer>& tracer, std::vector<objptr_t<ITraceChannel>>&) {
         tracer = TracerWith(inner);
         ITraceChannelHolder* holder = Query<ITraceChannelHolder>(tracer).get();
         return std::function<result_t()>([holder] { return holder->SetChannel(nullptr); });
       }},
      {"formatter SetChannel",
       [&](ITraceChannel* inner, objptr_t<ITracer>& tracer, std::vector<objptr_t<ITraceChannel>>& keep) {
         keep.push_back(Create<ITraceChannel>(tracer_clsid::kTraceFormatter));
         ITraceFormatter* format = Query<ITraceFormatter>(keep.back()).get();
         EXPECT_EQ(format->SetChannel(inner), sOk);
         tracer = TracerWith(keep.back().get());
         return std::function<result_t()>([format] { return format->SetChannel(nullptr); });
       }},
      {"multiplexer RemoveChannel",
       [&](ITraceChannel* inner, objptr_t<ITracer>& tracer, std::vector<objptr_t<ITraceChannel>>& keep) {
         keep.push_back(Create<ITraceChannel>(tracer_clsid::kTraceChannelMultiplexer));
         ITraceChannelList* list = Query<ITraceChannelList>(keep.back()).get();
         EXPECT_EQ(list->AddChannel(inner), sOk);
         tracer = TracerWith(keep.back().get());
         return std::function<result_t()>([list, inner] { return list->RemoveChannel(inner); });
       }},
  };
  // A channel whose Trace waits for `go`.
  class HoldingChannel final : public ITraceChannel {
   public:
    uint32_t AddRef() noexcept override { return static_cast<uint32_t>(++refs); }
    uint32_t Release() noexcept override { return static_cast<uint32_t>(--refs); }
    result_t QueryInterface(iid_t, void** out) noexcept override {
      *out = nullptr;
      return eNoInterface;
    }
    result_t Trace(const TraceRecord*) noexcept override {
      inside = true;
      while (!go.load()) std::this_thread::yield();
      left = true;
      return sOk;
    }
    std::atomic<int32_t> refs{0};
    std::atomic<bool> inside{false}, go{false}, left{false};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingChannel inner;
    std::vector<objptr_t<ITraceChannel>> keep;
    objptr_t<ITracer> tracer;
    const std::function<result_t()> replace = c.build(&inner, tracer, keep);
    std::thread tracing([&] { ZYN_TRACE(tracer.get(), ITracer::tlERR) << "held"; });
    while (!inner.inside.load()) std::this_thread::yield();
    std::atomic<bool> left_when_replaced{false};
    std::thread replacing([&] {
      EXPECT_EQ(replace(), sOk);
      left_when_replaced = inner.left.load();
    });
    // Give a replacing call that does not wait the chance to come back early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inner.go = true;
    replacing.join();
    tracing.join();
    EXPECT_TRUE(left_when_replaced.load());
    tracer.reset();
    keep.clear();
    EXPECT_EQ(inner.refs.load(), 0);
  }
}

// Eight threads trace through tracer -> formatter -> multiplexer -> channels
// while another thread keeps adding and removing channels, replacing the
// tracer's channel and moving its level. Every record block must come back,
// every reference must be released, and every record that arrives must be
// whole.
TEST_F(TracerTest, EightThreadsTraceWhileChannelsChurn) {
  constexpr int kThreads = 8;
  constexpr int kRecordsPerThread = 3000;
  RecordingChannel steady("steady"), churn1("churn1"), churn2("churn2");
  for (RecordingChannel* c : {&churn1, &churn2}) c->set_keep(false);

  objptr_t<ITraceChannel> mux = Create<ITraceChannel>(tracer_clsid::kTraceChannelMultiplexer);
  objptr_t<ITraceChannel> formatter = Create<ITraceChannel>(tracer_clsid::kTraceFormatter);
  ASSERT_EQ(Query<ITraceFormatter>(formatter)->SetChannel(mux.get()), sOk);
  ASSERT_EQ(Query<ITraceChannelList>(mux)->AddChannel(&steady), sOk);
  objptr_t<ITracer> tracer = TracerWith(formatter.get());
  objptr_t<ITraceChannelHolder> holder = Query<ITraceChannelHolder>(tracer);
  objptr_t<ITraceChannelList> list = Query<ITraceChannelList>(mux);
  objptr_t<ITraceFormatter> format = Query<ITraceFormatter>(formatter);

  // One pattern is longer than a string's inline buffer, so the pattern
  // buffers are reallocated while threads read them.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad_results{0};
  std::thread churner([&] {
    uint32_t round = 0;
    while (!stop.load()) {
      ++round;
      if (list->AddChannel(&churn1) != sOk) ++bad_results;
      if (list->AddChannel(&churn2) != sOk) ++bad_results;
      if (list->RemoveChannel(&churn1) != sOk) ++bad_results;
      if (format->SetFormat(round % 2 ? "%Y-%m-%d %X %I %p " : "[%p] %D ") != sOk) ++bad_results;
      if (round % 3 == 0) {
        if (holder->SetChannel(nullptr) != sOk) ++bad_results;
        if (holder->SetChannel(formatter.get()) != sOk) ++bad_results;
      }
      if (holder->SetLevel(round % 5 == 0 ? ITracer::tlERR : ITracer::tlANY) != sOk) ++bad_results;
      if (list->RemoveChannel(&churn2) != sOk) ++bad_results;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> tracers;
  for (int t = 0; t < kThreads; ++t) {
    tracers.emplace_back([&, t] {
      ITracer* raw = tracer.get();
      for (int i = 0; i < kRecordsPerThread; ++i) {
        ZYN_TRACE(raw, i % 2 ? ITracer::tlERR : ITracer::tlDBG)
            << "thread " << t << " record " << i << ": " << std::string(static_cast<size_t>(i % 700), 'x');
      }
    });
  }
  for (std::thread& t : tracers) t.join();
  stop = true;
  churner.join();

  EXPECT_EQ(bad_results.load(), 0u);
  EXPECT_GT(steady.calls(), 0u);
  // Every record that arrived is whole: a prefix from one of the patterns and
  // the message its statement wrote.
  uint64_t broken = 0;
  for (const tracer_test::ReceivedRecord& r : steady.records()) {
    int t = -1, i = -1;
    const bool parsed = std::sscanf(r.message.c_str(), "thread %d record %d: ", &t, &i) == 2;
    const std::string expected = "thread " + std::to_string(t) + " record " + std::to_string(i) + ": " +
                                 std::string(static_cast<size_t>(i >= 0 ? i % 700 : 0), 'x');
    const std::string name = GetTraceLevelName(r.level);
    auto ends_with = [&](const std::string& tail) {
      return r.prefix.size() > tail.size() && r.prefix.compare(r.prefix.size() - tail.size(), tail.size(), tail) == 0;
    };
    const bool prefix_ok = r.prefix == "[" + name + "] 0 " ||
                           (r.prefix.size() > 16 && (ends_with(" " + name + " ") || ends_with("\t" + name + "\t")));
    if (!parsed || r.message != expected || !prefix_ok || r.level != (i % 2 ? ITracer::tlERR : ITracer::tlDBG)) {
      ++broken;
    }
  }
  EXPECT_EQ(broken, 0u);
  EXPECT_LE(steady.calls(), static_cast<uint64_t>(kThreads) * kRecordsPerThread);
  // Tracer, formatter, multiplexer and the long pattern's buffer: no record is left open.
  EXPECT_LE(alloc.live_blocks(), 4u);
  holder.reset();
  tracer.reset();
  list.reset();
  format.reset();
  formatter.reset();
  mux.reset();
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(steady.refs() + churn1.refs() + churn2.refs(), 0);
}

}  // namespace
}  // namespace zyn
