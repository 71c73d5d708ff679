// zyn/host/tracing/tracing_test.cpp
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/core/utf8.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"
#include "platform/win/system/file_time.h"
#include "platform/win/system/time_zone.h"
#include "testing/allocators.h"
#include "testing/locators.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/base/trace.h"
#include "zyn/host/tracing/file_name_template.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/host/tracing/level_notifier.h"
#include "zyn/host/tracing/testing/fake_legacy_root.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/modules/tracer/module.h"

namespace {

using zyn::objptr_t;
using zyn::result_t;

// Tests the tracer bring-up, the trace settings, the level notifier, the file name templates, the
// level maps and the bridge to the older framework. TracerBringUp builds a chain through
// CreateTracer with TestEntry, which swaps in CapturingChannel for the stream output, so that what
// passes the filters can be read back from g_captured. That vector and the channel count are
// global because the factory makes the channels and the tests hold no pointer to them. SetUp
// clears the vector and notes the live object count; TearDown releases the chain and checks that
// the count is back. The notifier tests use Notifier instead.
std::u16string U16(const std::string& s) { return win::Utf8ToUtf16Lossy(s); }

// ---------------------------------------------------------------------------
// A channel that keeps what reaches it, standing in for the stream channel.

struct Captured {
  uint32_t level;
  std::string message;
};
std::mutex g_capturedMu;
std::vector<Captured> g_captured;
std::atomic<int> g_capturingChannels{0};

// Copies level and text out of the record, so that the entries stay valid after Trace has
// returned. The constructor and destructor keep the count that shows whether an output was opened
// twice or left alive.
class CapturingChannel : public zyn::ObjectImpl<zyn::ITraceChannel> {
 public:
  CapturingChannel() { ++g_capturingChannels; }
  ~CapturingChannel() override { --g_capturingChannels; }
  result_t Trace(const zyn::TraceRecord* r) noexcept override {
    std::lock_guard<std::mutex> lock(g_capturedMu);
    g_captured.push_back({r->level, std::string(r->message.begin(), r->message.end())});
    return zyn::sOk;
  }
};

std::vector<std::string> CapturedMessages() {
  std::lock_guard<std::mutex> lock(g_capturedMu);
  std::vector<std::string> out;
  for (const Captured& c : g_captured) out.push_back(c.message);
  return out;
}

// The tracer module's entry, with the stream channel replaced by the capturing one.
result_t TestEntry(zyn::IServiceLocator* locator, zyn::clsid_t clsid, zyn::IObjectFactory** out) noexcept {
  if (clsid == zyn::tracer_clsid::kStreamChannel) {
    return zyn::ObjectFactoryEntry<CapturingChannel, zyn::tracer_clsid::kStreamChannel>(locator, clsid, out);
  }
  return zynGetObjectFactory_Tracer(locator, clsid, out);
}

class RecordingLevelSubscriber : public zyn::ObjectImpl<zyn::host::ITraceLevelSubscriber> {
 public:
  std::vector<std::pair<uint32_t, uint32_t>> changes;
  // Optional and not owned. Pointing a level and a start subscriber at the same vector shows which
  // of them was called first.
  std::vector<std::string>* order = nullptr;
  void OnTraceLevelChanged(uint32_t o, uint32_t n) noexcept override {
    changes.emplace_back(o, n);
    if (order != nullptr) order->push_back("level");
  }
};

class RecordingStartSubscriber : public zyn::ObjectImpl<zyn::host::ITraceStartSubscriber> {
 public:
  int starts = 0;
  std::vector<std::string>* order = nullptr;
  void OnTraceStarted() noexcept override {
    ++starts;
    if (order != nullptr) order->push_back("start");
  }
};

class TracerBringUp : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    m_locator.Register(zyn::IAllocator::uuid, &m_allocator);
    // Taken after the base fixture and the locator are set up, so that objects they keep alive are
    // not counted as leaks in TearDown.
    m_baseline = zyn::GetLiveObjectCount();
    std::lock_guard<std::mutex> lock(g_capturedMu);
    g_captured.clear();
  }
  void TearDown() override {
    m_tracer.reset();
    m_settings.reset();
    m_levels.reset();
    EXPECT_EQ(zyn::GetLiveObjectCount(), m_baseline);
    EXPECT_EQ(g_capturingChannels.load(), 0);
    RuntimeRootTest::TearDown();
  }

  result_t Create(const zyn::host::TraceConfig& config) {
    return zyn::host::TracerBootstrap::CreateTracer(&m_locator, config, m_tracer, m_settings, m_levels, &TestEntry);
  }
  // Reads the level from the tracer itself rather than from the settings, so it shows what
  // RecomputeLocked has set.
  uint32_t TracerLevel() {
    objptr_t<zyn::ITraceChannelHolder> holder;
    EXPECT_EQ(m_tracer->QueryInterface(zyn::ITraceChannelHolder::uuid, holder.VoidRef()), zyn::sOk);
    uint32_t level = 0;
    EXPECT_EQ(holder->GetLevel(&level), zyn::sOk);
    return level;
  }
  std::string MappedFile() const { return temp() + "/mapped.trace"; }
  zyn::host::MappedFileChannelSection Mapped(uint32_t level, uint8_t enabled) const {
    zyn::host::MappedFileChannelSection s;
    s.level = level;
    s.enabled = enabled;
    const std::u16string name = U16(MappedFile());
    s.name = zyn::wstring_t(name.data(), name.size());
    return s;
  }
  static zyn::host::StreamChannelSection Stream(uint32_t level, uint8_t enabled) { return {level, enabled}; }
  static zyn::host::MemoryChannelSection Memory(uint32_t level, uint8_t enabled) { return {level, enabled, 4096}; }
  std::string ReadMappedFile() const {
    std::ifstream in(MappedFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  zyn::testing::CountingAllocator m_allocator;
  zyn::testing::FakeServiceLocator m_locator;
  objptr_t<zyn::ITracer> m_tracer;
  objptr_t<zyn::host::ITraceSettings> m_settings;
  objptr_t<zyn::host::ITraceLevelSubscriptions> m_levels;
  uint32_t m_baseline = 0;
};

// Each row gives the expected maximum over the sections marked enabled: 700 and 800 give 800, an
// 800 that is off leaves 700, and no enabled section gives 0. CreateTracer has to reach these
// levels without any further call on the settings.
TEST_F(TracerBringUp, TracerLevelFollowsTheEnabledOutputs) {
  struct Row {
    const char* name;
    std::optional<zyn::host::MemoryChannelSection> memory;
    std::optional<zyn::host::StreamChannelSection> stream;
    uint32_t level;
  } rows[] = {
      {"700 and 800", Memory(700, 1), Stream(800, 1), 800}, {"800 off", Memory(700, 1), Stream(800, 0), 700},
      {"both off", Memory(700, 0), Stream(800, 0), 0},      {"no sections", std::nullopt, std::nullopt, 0},
      {"one at 1000", std::nullopt, Stream(1000, 1), 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::host::TraceConfig config;
    config.memoryChannel = row.memory;
    config.fifthChannel = row.stream;
    ASSERT_EQ(Create(config), zyn::sOk);
    EXPECT_EQ(TracerLevel(), row.level);
    m_tracer.reset();
    m_settings.reset();
    m_levels.reset();
  }
}

TEST_F(TracerBringUp, DisablingTheVerboseOutputLowersTheLevelAndNotifies) {
  zyn::host::TraceConfig config;
  // The prefix ends in a tab, which is why the file is searched for "ERR\tboth outputs" below: the
  // record at 300 gets its ERR from %p.
  config.linePrefix = zyn::string_t(u8"%p\t");
  config.mappedFileChannel = Mapped(700, 1);
  config.fifthChannel = Stream(800, 1);
  ASSERT_EQ(Create(config), zyn::sOk);
  EXPECT_EQ(TracerLevel(), 800u);
  objptr_t<RecordingLevelSubscriber> subscriber(new RecordingLevelSubscriber);
  ASSERT_EQ(m_levels->Subscribe(subscriber.get()), zyn::sOk);

  uint32_t level = 0;
  uint8_t enabled = 0;
  ASSERT_EQ(m_settings->GetChannelLevel(zyn::host::kTraceOutputStream, &level, &enabled), zyn::sOk);
  EXPECT_EQ(level, 800u);
  EXPECT_EQ(enabled, 1);

  // A record at 750 passes the tracer; only the more verbose output writes it.
  ZYN_TRACE(m_tracer.get(), 750) << "between the thresholds";
  // A record passes a threshold when its level is not above it: 300 is under both 700 and 800,
  // while 750 passes the stream's 800 but not the mapped file's 700.
  ZYN_TRACE(m_tracer.get(), 300) << "both outputs";
  // The capturing channel stores the message field, so the line prefix does not appear here.
  EXPECT_EQ(CapturedMessages(), (std::vector<std::string>{"between the thresholds", "both outputs"}));
  // Read while the output is still open and without a flush, so the record has to be visible in
  // the file by now.
  const std::string file = ReadMappedFile();
  EXPECT_EQ(file.find("between the thresholds"), std::string::npos);
  EXPECT_NE(file.find("ERR\tboth outputs"), std::string::npos);

  ASSERT_EQ(m_settings->DisableChannel(zyn::host::kTraceOutputStream), zyn::sOk);
  EXPECT_EQ(TracerLevel(), 700u);
  // One entry: the level drops from 800 to the 700 of the output that stays open, and the
  // subscriber hears of it once.
  EXPECT_EQ(subscriber->changes, (std::vector<std::pair<uint32_t, uint32_t>>{{800, 700}}));
  ASSERT_EQ(m_settings->GetChannelLevel(zyn::host::kTraceOutputStream, &level, &enabled), zyn::sOk);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(m_settings->DisableChannel(zyn::host::kTraceOutputStream), zyn::sOk);  // already off

  // Re-levelling an open output recomputes; a closed one only stores.
  ASSERT_EQ(m_settings->SetChannelLevel(zyn::host::kTraceOutputMappedFile, 900), zyn::sOk);
  EXPECT_EQ(TracerLevel(), 900u);
  ASSERT_EQ(m_settings->SetChannelLevelAlias(zyn::host::kTraceOutputStream, 1000), zyn::sOk);
  EXPECT_EQ(TracerLevel(), 900u);
  EXPECT_EQ(subscriber->changes.back(), (std::pair<uint32_t, uint32_t>{700, 900}));
  ASSERT_EQ(m_levels->Unsubscribe(subscriber.get()), zyn::sOk);
}

TEST_F(TracerBringUp, EnableOfAnOpenOutputOpensNothingNew) {
  zyn::host::TraceConfig config;
  config.fifthChannel = Stream(800, 1);
  ASSERT_EQ(Create(config), zyn::sOk);
  EXPECT_EQ(g_capturingChannels.load(), 1);
  // EnableChannel finds the filter open and returns before making a channel, and the alias
  // forwards to the same method, so the count stays 1.
  EXPECT_EQ(m_settings->EnableChannel(zyn::host::kTraceOutputStream), zyn::sOk);
  EXPECT_EQ(m_settings->EnableChannelAlias(zyn::host::kTraceOutputStream), zyn::sOk);
  EXPECT_EQ(g_capturingChannels.load(), 1);
}

TEST_F(TracerBringUp, FailingOutputAtBringUpLeavesNothingBehind) {
  zyn::host::TraceConfig config;
  config.memoryChannel = Memory(700, 1);
  // Outputs open in index order: memory (1) opens, the fourth (3) fails and the stream (4) is not
  // reached, so the open memory output is what has to be undone.
  config.fourthChannel = zyn::host::FourthChannelSection{700, 1, zyn::string_t(u8"x"), 5};
  config.fifthChannel = Stream(800, 1);
  EXPECT_EQ(Create(config), zyn::eNotImplemented);
  EXPECT_FALSE(m_tracer);
  EXPECT_FALSE(m_settings);
  EXPECT_FALSE(m_levels);
  // Blocks from the fixture's allocator have to be given back too, which the live object count
  // alone would not show.
  EXPECT_EQ(m_allocator.live_blocks(), 0u);
}

TEST_F(TracerBringUp, OutputIndexesAndAbsentFileSections) {
  zyn::host::TraceConfig config;  // no sections at all
  ASSERT_EQ(Create(config), zyn::sOk);
  uint32_t level = 0;
  uint8_t enabled = 0;
  // The outputs are numbered 0 to 4, so 5 is the first index out of range and 200 is one far
  // beyond it.
  for (uint8_t kind : {uint8_t{5}, uint8_t{200}}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(m_settings->EnableChannel(kind), zyn::eInvalidArgument);
    EXPECT_EQ(m_settings->DisableChannel(kind), zyn::eInvalidArgument);
    EXPECT_EQ(m_settings->SetChannelLevel(kind, 100), zyn::eInvalidArgument);
    EXPECT_EQ(m_settings->GetChannelLevel(kind, &level, &enabled), zyn::eInvalidArgument);
  }
  // File outputs the configuration did not describe have nowhere to write.
  EXPECT_EQ(m_settings->EnableChannel(zyn::host::kTraceOutputMappedFile), zyn::eSettingsRequired);
  EXPECT_EQ(m_settings->EnableChannel(zyn::host::kTraceOutputFile), zyn::eSettingsRequired);
  // This output does not require settings, so Enable goes on to create the channel and returns
  // that error rather than eSettingsRequired.
  EXPECT_EQ(m_settings->EnableChannel(zyn::host::kTraceOutputFourth), zyn::eNotImplemented);
  // The memory output needs no settings; its level is 0 until set. Tracing
  // starts from level 0: the start subscribers hear of it first.
  EXPECT_EQ(TracerLevel(), 0u);
  std::vector<std::string> order;
  objptr_t<RecordingLevelSubscriber> levelSubscriber(new RecordingLevelSubscriber);
  objptr_t<RecordingStartSubscriber> start(new RecordingStartSubscriber);
  levelSubscriber->order = &order;
  start->order = &order;
  objptr_t<zyn::host::ITraceStartSubscriptions> starts;
  ASSERT_EQ(m_levels->QueryInterface(zyn::host::ITraceStartSubscriptions::uuid, starts.VoidRef()), zyn::sOk);
  // The level subscriber is added first, so "start" coming first in the expected order is not due
  // to the order of subscribing.
  ASSERT_EQ(m_levels->Subscribe(levelSubscriber.get()), zyn::sOk);
  ASSERT_EQ(starts->Subscribe(start.get()), zyn::sOk);
  // The output is still closed: 600 is stored and the tracer stays at 0. Enabling it then makes a
  // single change from 0 to 600.
  ASSERT_EQ(m_settings->SetChannelLevel(zyn::host::kTraceOutputMemory, 600), zyn::sOk);
  EXPECT_EQ(m_settings->EnableChannel(zyn::host::kTraceOutputMemory), zyn::sOk);
  EXPECT_EQ(TracerLevel(), 600u);
  EXPECT_EQ(order, (std::vector<std::string>{"start", "level"}));
  EXPECT_EQ(levelSubscriber->changes, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 600}}));
  ASSERT_EQ(m_levels->Unsubscribe(levelSubscriber.get()), zyn::sOk);
  ASSERT_EQ(starts->Unsubscribe(start.get()), zyn::sOk);
  // The memory channel has no flush.
  EXPECT_EQ(m_settings->FlushChannels(), zyn::eNoInterface);

  // Settings given later make a file output usable.
  zyn::host::MappedFileChannelSection mapped = Mapped(800, 1);
  // The second field is the object whose reference SetChannelSettings releases; null means there
  // is none to hand over.
  const zyn::host::TraceChannelSettingsRecord record{&mapped, nullptr};
  EXPECT_EQ(m_settings->SetChannelSettings(zyn::host::kTraceOutputMappedFile, &record), zyn::sOk);
  ASSERT_EQ(m_settings->GetChannelLevel(zyn::host::kTraceOutputMappedFile, &level, &enabled), zyn::sOk);
  EXPECT_EQ(level, 800u);
  EXPECT_EQ(enabled, 1);
  EXPECT_TRUE(std::filesystem::exists(MappedFile()));
  EXPECT_EQ(TracerLevel(), 600u);  // settings changes do not recompute
  // This call also recomputes, and the mapped file's 800 now counts. With the memory output
  // closed, the flush no longer meets a channel without the flush interface and succeeds.
  ASSERT_EQ(m_settings->DisableChannel(zyn::host::kTraceOutputMemory), zyn::sOk);
  EXPECT_EQ(m_settings->FlushChannels(), zyn::sOk);
}

TEST_F(TracerBringUp, FailedSettingsChangeKeepsTheOldSettings) {
  zyn::host::TraceConfig config;
  config.fourthChannel = zyn::host::FourthChannelSection{300, 0, zyn::string_t(u8"old"), 1};
  ASSERT_EQ(Create(config), zyn::sOk);
  zyn::host::FourthChannelSection next{900, 1, zyn::string_t(u8"new"), 2};
  const zyn::host::TraceChannelSettingsRecord record{&next, nullptr};
  // The record is marked enabled, so SetSettings tries to open it and fails before storing it. The
  // configured 300 therefore stays, and 900 is not seen.
  EXPECT_EQ(m_settings->SetChannelSettings(zyn::host::kTraceOutputFourth, &record), zyn::eNotImplemented);
  uint32_t level = 0;
  // Starts at 1 so that the 0 expected below must have been written by the call.
  uint8_t enabled = 1;
  ASSERT_EQ(m_settings->GetChannelLevel(zyn::host::kTraceOutputFourth, &level, &enabled), zyn::sOk);
  EXPECT_EQ(level, 300u);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(m_settings->SetChannelSettings(zyn::host::kTraceOutputFourth, nullptr), zyn::eInvalidArgument);
}

TEST_F(TracerBringUp, RotatingFileOutputWritesWhereThePrefixSays) {
  zyn::host::TraceConfig config;
  zyn::host::FileChannelSection file;
  file.level = 700;
  file.enabled = 1;
  // No folder is set, so the one in the prefix is split off: the files should land in the logs
  // folder and their names should begin with OMPL_.
  const std::u16string prefix = U16(temp() + "/logs/OMPL_");
  file.prefix = zyn::wstring_t(prefix.data(), prefix.size());
  config.fileChannel = file;
  ASSERT_EQ(Create(config), zyn::sOk);
  ZYN_TRACE(m_tracer.get(), 500) << "to the rotating file";
  ASSERT_EQ(m_settings->FlushChannels(), zyn::sOk);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(temp() + "/logs")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("OMPL_", 0), 0u);
  EXPECT_EQ(names[0].substr(names[0].size() - 4), ".log");
}

// ---------------------------------------------------------------------------
// The level notifier.

// A notifier with its three other interfaces.
struct Notifier {
  // Uses EXPECT because the ASSERT macros return from the function, which gtest does not support
  // in a constructor.
  Notifier() {
    EXPECT_EQ(zyn::host::TraceLevelNotifier::Create(notifier), zyn::sOk);
    EXPECT_EQ(notifier->QueryInterface(zyn::host::ITraceLevelSubscriptions::uuid, levels.VoidRef()), zyn::sOk);
    EXPECT_EQ(notifier->QueryInterface(zyn::host::ITraceStartSubscriptions::uuid, starts.VoidRef()), zyn::sOk);
    EXPECT_EQ(notifier->QueryInterface(zyn::host::ITraceLevelChangeNotification::uuid, change.VoidRef()), zyn::sOk);
  }
  objptr_t<zyn::host::ITraceLevelNotifier> notifier;
  objptr_t<zyn::host::ITraceLevelSubscriptions> levels;
  objptr_t<zyn::host::ITraceStartSubscriptions> starts;
  objptr_t<zyn::host::ITraceLevelChangeNotification> change;
};

TEST(TraceLevelNotifier, StartSubscribersComeFirstWhenTracingStarts) {
  Notifier n;
  auto& levels = n.levels;
  auto& starts = n.starts;
  auto& change = n.change;
  std::vector<std::string> order;
  objptr_t<RecordingLevelSubscriber> level(new RecordingLevelSubscriber);
  objptr_t<RecordingStartSubscriber> start(new RecordingStartSubscriber);
  level->order = &order;
  start->order = &order;
  ASSERT_EQ(levels->Subscribe(level.get()), zyn::sOk);
  ASSERT_EQ(starts->Subscribe(start.get()), zyn::sOk);
  // Leaving level 0 starts tracing, so both subscribers are called, the start one first. The step
  // from 700 to 800 calls only the level subscriber, which gives three entries and one start.
  change->NotifyLevelChanged(0, 700);
  change->NotifyLevelChanged(700, 800);
  EXPECT_EQ(order, (std::vector<std::string>{"start", "level", "level"}));
  EXPECT_EQ(start->starts, 1);
  EXPECT_EQ(levels->Unsubscribe(level.get()), zyn::sOk);
  EXPECT_EQ(levels->Unsubscribe(level.get()), zyn::eNotFound);
  EXPECT_EQ(starts->UnsubscribeAndWait(start.get()), zyn::sOk);
  // Another step up from 0 would call both again; the order staying at three entries shows that
  // both are gone.
  change->NotifyLevelChanged(0, 100);
  EXPECT_EQ(order.size(), 3u);
}

// Unsubscribes itself from inside its notification.
class SelfRemovingSubscriber : public zyn::ObjectImpl<zyn::host::ITraceLevelSubscriber> {
 public:
  zyn::host::ITraceLevelSubscriptions* list = nullptr;
  bool wait = false;
  // Differs from the sFalse expected later, so a notification that did not run is noticed.
  result_t result = -1;
  void OnTraceLevelChanged(uint32_t, uint32_t) noexcept override {
    result = wait ? list->UnsubscribeAndWait(this) : list->Unsubscribe(this);
  }
};

TEST(TraceLevelNotifier, UnsubscribingFromInsideTheOwnNotificationDefersTheRelease) {
  for (bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "UnsubscribeAndWait" : "Unsubscribe");
    // Compared after the inner block, when the notifier and the subscriber have been released; a
    // reference left behind by the deferred release would raise the count.
    const uint32_t before = zyn::GetLiveObjectCount();
    {
      Notifier n;
      auto& levels = n.levels;
      auto& change = n.change;
      objptr_t<SelfRemovingSubscriber> s(new SelfRemovingSubscriber);
      s->list = levels.get();
      s->wait = wait;
      ASSERT_EQ(levels->Subscribe(s.get()), zyn::sOk);
      change->NotifyLevelChanged(100, 200);  // returns: no wait for itself
      EXPECT_EQ(s->result, zyn::sFalse);     // the release was pending
      change->NotifyLevelChanged(200, 300);
      // A second call would try to unsubscribe once more and overwrite the result, so an unchanged
      // sFalse is the evidence.
      EXPECT_EQ(s->result, zyn::sFalse);  // not called again
    }
    EXPECT_EQ(zyn::GetLiveObjectCount(), before);
  }
}

// Blocks inside its notification until told to go on.
class BlockingSubscriber : public zyn::ObjectImpl<zyn::host::ITraceLevelSubscriber> {
 public:
  // Both events are manual-reset and start unset, so a SetEvent that comes before the wait is not
  // lost and the event stays set.
  BlockingSubscriber()
      : entered(win::CreateEventW(nullptr, true, false, nullptr)),
        release(win::CreateEventW(nullptr, true, false, nullptr)) {}
  ~BlockingSubscriber() override {
    win::CloseHandle(entered);
    win::CloseHandle(release);
  }
  void OnTraceLevelChanged(uint32_t, uint32_t) noexcept override {
    // `entered` tells the test that the delivery is under way; `ended` is set last, so it is true
    // only once the delivery is about to return.
    win::SetEvent(entered);
    (void)win::WaitForSingleObject(release, win::INFINITE);
    ended = true;
  }
  win::HANDLE entered;
  win::HANDLE release;
  std::atomic<bool> ended{false};
};

TEST(TraceLevelNotifier, UnsubscribeAndWaitFromAnotherThreadWaitsForTheDelivery) {
  Notifier n;
  auto& levels = n.levels;
  auto& change = n.change;
  objptr_t<BlockingSubscriber> s(new BlockingSubscriber);
  ASSERT_EQ(levels->Subscribe(s.get()), zyn::sOk);
  std::thread deliverer([&] { change->NotifyLevelChanged(100, 200); });
  // Without this wait the remover could unsubscribe before the delivery has begun, and there would
  // be nothing to wait for.
  ASSERT_EQ(win::WaitForSingleObject(s->entered, win::INFINITE), win::WAIT_OBJECT_0);
  // Written by the remover thread and read after its join, so a plain bool is enough.
  bool endedWhenReturned = false;
  std::thread remover([&] {
    EXPECT_EQ(levels->UnsubscribeAndWait(s.get()), zyn::sOk);
    endedWhenReturned = s->ended.load();
  });
  // May come before the remover has made its call. The check holds in either case: the call waits
  // for a running delivery, and a finished one has already set `ended`.
  win::SetEvent(s->release);
  remover.join();
  deliverer.join();
  EXPECT_TRUE(endedWhenReturned);
}

// ---------------------------------------------------------------------------
// Templates and level maps.

TEST(TraceFileNameTemplate, Expansion) {
  // A zeroed TIME_ZONE_INFORMATION has no bias, so the local time in the names equals the time in
  // `st`.
  win::ScopedTimeZoneProvider utc(std::make_shared<win::RuleTimeZoneProvider>(win::TIME_ZONE_INFORMATION{}));
  // The third field is the day of the week, which SystemTimeToFileTime ignores. Of 14:05:27 the %d
  // placeholder shows hours and minutes, as 14.05, and leaves the seconds out.
  win::SYSTEMTIME st{2026, 3, 0, 3, 14, 5, 27, 0};
  win::FILETIME ft{};
  ASSERT_TRUE(win::SystemTimeToFileTime(&st, &ft));
  struct Row {
    const char16_t* text;
    uint32_t kind;
    int64_t process;
    const char16_t* expanded;
  } rows[] = {
      {u"%p_%d.log", 1, 1234, u"1234_03.03_14.05.log"},
      {u"%t", 1, 0, u"TINY"},
      {u"%t%t%t%t", 2, 0, u"MINIMINIMINIMINI"},
      {u"%t", 4, 0, u"FULL"},
      {u"%t", 7, 0, u"_ALL"},
      {u"[%t]", 3, 0, u"[]"},
      {u"%%", 1, 0, u"%"},
      {u"%x", 1, 0, u"x"},
      {u"a%", 1, 0, u"a"},  // a "%" at the very end is dropped
      {u"%p", 1, -42, u"-42"},
      {u"n%n", 1, 0, u"n7"},
      {u"", 1, 0, u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(win::Utf16ToUtf8Lossy(row.text));
    // The kind selects the text of %t: 1, 2, 4 and 7 have one, and 3 expands to nothing. The
    // second field, 7, is what %n prints.
    const zyn::host::TraceFileNameContext c{row.kind, 7, row.process, win::FileTimeToUint64(ft)};
    const std::u16string_view t(row.text);
    // Starts non-empty so that the row with the empty template shows the old text being replaced.
    zyn::wstring_t out(u"old");
    ASSERT_EQ(zyn::host::ExpandTraceFileNameTemplate(zyn::make_range(t.data(), t.size()), c, out), zyn::sOk);
    EXPECT_EQ(out.view(), std::u16string_view(row.expanded));
  }
}

TEST(TraceLevelMaps, BothDirections) {
  // The map is not one to one: 200 and 300 both give 300, and 600, 700 and 750 give 800. The
  // values 650 and 1000 have no counterpart and give 0.
  const std::pair<uint32_t, uint32_t> toZyn[] = {{0, 100},   {100, 200},  {200, 300}, {300, 300}, {350, 500},
                                                 {400, 600}, {500, 700},  {600, 800}, {700, 800}, {750, 800},
                                                 {800, 900}, {900, 1000}, {650, 0},   {1000, 0}};
  for (const auto& [legacy, level] : toZyn) {
    SCOPED_TRACE(legacy);
    EXPECT_EQ(zyn::host::DravelToZynTraceLevel(legacy), level);
  }
  // Going back does not restore a merged value: legacy 600 becomes 800, and 800 becomes 700. An
  // unmapped 650 gives 0x7FFFFFFF here instead of 0.
  const std::pair<uint32_t, uint32_t> toLegacy[] = {{0, 0},     {100, 0},   {200, 100},  {300, 300},
                                                    {400, 300}, {500, 350}, {600, 400},  {700, 500},
                                                    {800, 700}, {900, 800}, {1000, 900}, {650, 0x7FFFFFFF}};
  for (const auto& [level, legacy] : toLegacy) {
    SCOPED_TRACE(level);
    EXPECT_EQ(zyn::host::ZynToDravelTraceLevel(level), legacy);
  }
  // Success codes 1 and 2 both become sOk and 3 becomes sFalse; 0x80001234 has no counterpart and
  // passes through unchanged.
  const std::pair<uint32_t, result_t> results[] = {{0x80000046u, zyn::eInvalidArgument},
                                                   {0x800000C2u, zyn::eNotInitialized},
                                                   {0x800000C5u, zyn::eNotFound},
                                                   {0x8000D002u, zyn::eNotFound},
                                                   {0x800000D1u, zyn::eAlreadyExists},
                                                   {1, zyn::sOk},
                                                   {2, zyn::sOk},
                                                   {3, zyn::sFalse},
                                                   {0x80001234u, static_cast<result_t>(0x80001234u)}};
  for (const auto& [legacy, mapped] : results) {
    SCOPED_TRACE(legacy);
    EXPECT_EQ(zyn::host::MapDravelResultToZyn(legacy), mapped);
  }
  // The reverse map: 1 becomes 3 where the legacy map turns 3 into 1.
  const std::pair<result_t, uint32_t> reverse[] = {{zyn::eNotFound, 0x800000C5u},
                                                   {zyn::eFileNotFound, 0x800000C5u},
                                                   {zyn::ePathNotFound, 0x800000C5u},
                                                   {zyn::eAlreadyExists, 0x800000D1u},
                                                   {zyn::eNotInitialized, 0x800000C2u},
                                                   {zyn::sFalse, 3},
                                                   {zyn::eInvalidArgument, 0x80000046u},
                                                   {zyn::sOk, 0},
                                                   {2, 2},
                                                   {static_cast<result_t>(0x80001234u), 0x80001234u}};
  for (const auto& [framework, legacy] : reverse) {
    SCOPED_TRACE(framework);
    EXPECT_EQ(zyn::host::MapZynResultToDravel(framework), legacy);
  }
}

// ---------------------------------------------------------------------------
// The bridge from the older framework's tracing.

TEST_F(TracerBringUp, LegacyTraceBridge) {
  zyn::host::TraceConfig config;
  config.fifthChannel = Stream(800, 1);
  ASSERT_EQ(Create(config), zyn::sOk);
  objptr_t<zyn::host::ILegacyTraceConnection> connection;
  ASSERT_EQ(m_settings->QueryInterface(zyn::host::ILegacyTraceConnection::uuid, connection.VoidRef()), zyn::sOk);

  EXPECT_EQ(connection->ConnectLegacyTracing(), zyn::eNotInitialized);  // no older framework
  {
    zyn::host::testing::FakeLegacyRoot root;
    // A failed registration is reported through the result map and must leave the bridge free to
    // connect on the next try.
    root.registerResult = zyn::host::kLegacyNotInitialized;
    EXPECT_EQ(connection->ConnectLegacyTracing(), zyn::eNotInitialized);
    root.registerResult = 3;  // legacy success codes 1 to 3
    root.propertyResult = 2;
    ASSERT_EQ(connection->ConnectLegacyTracing(), zyn::sOk);
    ASSERT_NE(root.routine, nullptr);
    ASSERT_EQ(root.properties.size(), 1u);
    EXPECT_EQ(root.properties[0].property, zyn::host::kLegacyTraceLevelProperty);
    EXPECT_EQ(root.properties[0].value, 700u);  // ZynToDravel(800)
    EXPECT_EQ(root.properties[0].extra, 0u);

    root.Emit("legacy at 350", 350);  // traced at 500
    root.Emit("legacy at 900", 900);  // 1000: above the tracer's level
    {
      // Held in a block of its own: tracing into the capturing channel takes the same mutex, which
      // is not recursive.
      std::lock_guard<std::mutex> lock(g_capturedMu);
      ASSERT_EQ(g_captured.size(), 1u);
      EXPECT_EQ(g_captured[0].level, 500u);
      EXPECT_EQ(g_captured[0].message, "legacy at 350");
    }

    // A level change reaches the older framework while connected.
    ASSERT_EQ(m_settings->SetChannelLevel(zyn::host::kTraceOutputStream, 1000), zyn::sOk);
    ASSERT_EQ(root.properties.size(), 2u);
    EXPECT_EQ(root.properties[1].value, 900u);

    ASSERT_EQ(connection->DisconnectLegacyTracing(), zyn::sOk);
    EXPECT_EQ(root.routine, nullptr);
    // Legacy 100 maps to 200, well within the tracer's level of 1000, so it is the disconnection
    // that has to keep this record out of the capture.
    zyn::host::LegacyTraceBridge::Output("after disconnect", 100);
    ASSERT_EQ(m_settings->SetChannelLevel(zyn::host::kTraceOutputStream, 900), zyn::sOk);
    // The tracer's level has gone from 1000 to 900, yet no third property is set, because the
    // bridge is no longer connected.
    EXPECT_EQ(root.properties.size(), 2u);
  }
  EXPECT_EQ(CapturedMessages().size(), 1u);
}

}  // namespace
