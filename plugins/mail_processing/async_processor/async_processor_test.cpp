// plugins/mail_processing/async_processor/async_processor_test.cpp
//
// The background scanning of received mail over the MAPI stand-in: the
// queue's de-duplication (the id being processed, queued copies, either
// letter case, the last ten processed), failed scans queued again with a
// back-off and never recorded, protection off, a settings refresh that
// throws, RemoveMessage, and the cooperative, bounded stop of a thread whose
// scan or settings call hangs; the holder's MAPI initialisation and its
// undoing. The tests wait for what the thread does (no timing is asserted).
#include "plugins/mail_processing/async_processor/async_processor.h"
#include "plugins/mail_processing/async_processor/async_processor_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/modules/module_host.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/testing.h"
#include "plugins/mail_processing/message_processor/testing/local_scanner.h"
#include "plugins/mail_processing/properties_accessor/testing/mapi_session.h"
#include "plugins/mail_processing/testing/installed_mapi.h"
#include "plugins/mail_processing/testing/product_world.h"
#include "testing/live_objects.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/base/exception.h"

namespace plugins::mail_processing {
namespace {

using zyn::result_t;

// Polls `done` until it holds; gives up (the test then fails) after a bound
// far beyond any load, so a fault shows as a failure and not as a hang.
template <typename F>
bool WaitUntil(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A settings check that hangs, outside any dispatcher, until released.
class Hang {
 public:
  AsyncProcessor::ProtectionCheck Check() {
    return [this] {
      std::unique_lock guard(m_lock);
      m_inside = true;
      m_changed.notify_all();
      m_changed.wait(guard, [&] { return m_release; });
      return false;
    };
  }
  void WaitInside() {
    std::unique_lock guard(m_lock);
    m_changed.wait(guard, [&] { return m_inside; });
  }
  void Release() {
    {
      std::lock_guard guard(m_lock);
      m_release = true;
    }
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_inside = false, m_release = false;
};
std::u16string Lower(const std::string& s) {
  std::u16string out;
  for (char c : s) out.push_back(static_cast<char16_t>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// Notes the subject of each scan, fails the subjects it is told to (a count
// each), and holds the scan of `gated` until opened.
class Gate {
 public:
  result_t Scan(mail::IMailMessage* message) {
    zyn::wstring_t subject;
    const result_t r = message->GetSubject(&subject);
    const std::string text(subject.data(), subject.data() + subject.size());
    std::unique_lock guard(m_lock);
    m_scans.push_back(ZYN_SUCCEEDED(r) ? text : "(none)");
    if (text == gated) {
      m_blocked = true;
      m_changed.notify_all();
      m_changed.wait(guard, [&] { return m_open; });
    }
    if (auto f = m_failures.find(text); f != m_failures.end() && f->second > 0) {
      --f->second;
      return static_cast<result_t>(0x80020042u);
    }
    return zyn::sOk;
  }
  std::vector<std::string> scans() {
    std::lock_guard guard(m_lock);
    return m_scans;
  }
  bool blocked() {
    std::lock_guard guard(m_lock);
    return m_blocked;
  }
  void Open() {
    {
      std::lock_guard guard(m_lock);
      m_open = true;
    }
    m_changed.notify_all();
  }
  void SetFailures(const std::string& subject, int count) {
    std::lock_guard guard(m_lock);
    m_failures[subject] = count;
  }

  std::string gated;  // set before the scans start

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_scans;
  std::map<std::string, int> m_failures;
  bool m_blocked = false;
  bool m_open = false;
};

class AsyncTest : public ::testing::Test {
 protected:
  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CapturingTracer tracer;
  testing::MapiSession session;
  Gate scanner;
  testing::LocalScanner local;
  std::atomic<bool> protection{true};
  std::atomic<int> refreshFailures{0};
  std::vector<std::string> ids;  // "m0", "m1", ... by index

  AsyncTest() {
    local.body = [this](mail::IMailMessage* m) { return scanner.Scan(m); };
    for (int i = 0; i < 12; ++i) {
      auto m = std::make_shared<mapi::MessageData>();
      mapi::Put(m->props, mapi::MakeWide(mapi::PR_MESSAGE_CLASS_W, u"IPM.Note"));
      mapi::Put(m->props, mapi::MakeWide(mapi::PR_SUBJECT_W, Wide("m" + std::to_string(i))));
      m->UpdateComputed();
      ids.push_back(session.store->AddMessage(m));
    }
  }
  ~AsyncTest() override {
    scanner.Open();
    async.reset();
    processor.reset();
    // A scan abandoned at the stop lets go of the scanner last.
    EXPECT_TRUE(WaitUntil([&] { return local.refs() == 0; }));
  }

  void Make(AsyncProcessor::Options options = {}, com::ComPtr<mapi::IMAPISession> ui = nullptr) {
    // Back-offs stay short in tests, unless a test sets its own.
    if (options.retryDelayMs == AsyncProcessor::Options{}.retryDelayMs) options.retryDelayMs = 1;
    processor = std::make_shared<MessageProcessor>(nullptr, LinkedMapiFunctionTable(), std::move(ui),
                                                   zyn::objptr_t<mail::IMailScanner>(&local),
                                                   zyn::objptr_t<zyn::ITracer>(&tracer), MessageProcessor::Options{});
    async = std::make_unique<AsyncProcessor>(
        processor,
        [this] {
          if (refreshFailures > 0) {
            --refreshFailures;
            throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotFound);
          }
          return protection.load();
        },
        zyn::objptr_t<zyn::ITracer>(&tracer), options);
  }
  size_t Lines(std::string_view part) {
    size_t n = 0;
    for (const std::string& line : tracer.lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  void Add(int i) { async->AddMessage(Wide(ids[i])); }
  // Adds the id again once the thread has let go of it (it is no longer the
  // current one), so the add is not skipped as "being processed".
  void AddAgain(int i) {
    EXPECT_TRUE(WaitUntil([&] { return !async->RemoveMessage(Wide(ids[i])); }));
    Add(i);
  }
  bool ScannedCount(size_t n) {
    return WaitUntil([&] { return scanner.scans().size() >= n; }) && scanner.scans().size() == n;
  }

  std::shared_ptr<MessageProcessor> processor;
  std::unique_ptr<AsyncProcessor> async;
};

TEST_F(AsyncTest, OneIdIsQueuedAndScannedOnce) {
  scanner.gated = "m0";
  Make();
  async->Start();
  Add(0);
  ASSERT_TRUE(WaitUntil([&] { return scanner.blocked(); }));

  struct Row {
    const char* what;
    std::u16string id;
    std::vector<std::u16string> queued;
    const char* trace;
  };
  const Row rows[] = {
      {"the id being processed", Wide(ids[0]), {}, "Message is being processed now. Skip add to queue"},
      {"the same id in lower case", Lower(ids[0]), {}, "Message is being processed now. Skip add to queue"},
      {"a new id", Wide(ids[1]), {Wide(ids[1])}, "Message is added to queue, queue now contains 1 messages"},
      {"queued once", Wide(ids[1]), {Wide(ids[1])}, "Message is already present in queue"},
      {"the queued id in lower case", Lower(ids[1]), {Wide(ids[1])}, "Message is already present in queue"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    tracer.Clear();
    async->AddMessage(row.id);
    EXPECT_EQ(async->QueuedIds(), row.queued);
    EXPECT_TRUE(tracer.Contains(row.trace));
  }
  // The user opens them: the one in progress is left, the queued one taken out.
  EXPECT_TRUE(async->RemoveMessage(Lower(ids[0])));
  EXPECT_FALSE(async->RemoveMessage(Lower(ids[1])));
  EXPECT_TRUE(async->QueuedIds().empty());

  Add(1);
  scanner.Open();
  ASSERT_TRUE(ScannedCount(2));
  // Added again after its processing: queued, then skipped as processed.
  AddAgain(0);
  EXPECT_TRUE(WaitUntil([&] { return tracer.Contains("Skip already processed " + ids[0]); }));
  EXPECT_EQ(scanner.scans(), (std::vector<std::string>{"m0", "m1"}));
}

TEST_F(AsyncTest, TheEleventhProcessedIdPushesOutTheFirst) {
  Make();
  async->Start();
  for (int i = 0; i < 11; ++i) {
    Add(i);
    ASSERT_TRUE(ScannedCount(static_cast<size_t>(i) + 1));
  }
  tracer.Clear();
  AddAgain(1);  // still among the last ten
  EXPECT_TRUE(WaitUntil([&] { return tracer.Contains("Skip already processed " + ids[1]); }));
  AddAgain(0);  // pushed out: scanned again
  ASSERT_TRUE(ScannedCount(12));
  EXPECT_EQ(scanner.scans().back(), "m0");
}

TEST_F(AsyncTest, AFailedScanIsQueuedAgainAndNotRecorded) {
  scanner.SetFailures("m0", 1);
  scanner.SetFailures("m1", 100);
  AsyncProcessor::Options options;
  options.maxAttempts = 3;
  Make(options);
  async->Start();
  Add(0);
  ASSERT_TRUE(ScannedCount(2)) << "failed once, then scanned again";
  EXPECT_TRUE(tracer.Contains("[ASYNC] Message queued again"));
  AddAgain(0);
  EXPECT_TRUE(WaitUntil([&] { return tracer.Contains("Skip already processed " + ids[0]); }));

  Add(1);
  EXPECT_TRUE(WaitUntil([&] { return tracer.Contains("[ASYNC] Message given up after 3 failed scans"); }));
  EXPECT_EQ(scanner.scans(), (std::vector<std::string>{"m0", "m0", "m1", "m1", "m1"}));
  // Never recorded: a later event scans it again.
  scanner.SetFailures("m1", 0);
  AddAgain(1);
  ASSERT_TRUE(ScannedCount(6));
}

// While a queued id waits out its back-off the thread sleeps until it is
// due: it does not come round again and again for the last fraction of a
// millisecond (each round a trace line).
TEST_F(AsyncTest, TheBackOffIsWaitedOutNotSpunThrough) {
  scanner.SetFailures("m0", 1);
  AsyncProcessor::Options options;
  options.retryDelayMs = 30;
  Make(options);
  async->Start();
  Add(0);
  ASSERT_TRUE(ScannedCount(2)) << "failed once, then scanned again";
  // Started, woken by the add, by the requeue, by the back-off's end, after
  // the scan: a handful of rounds, not hundreds.
  EXPECT_LT(Lines("[ASYNC] Async processor thread is waiting for events"), 12u);
}

TEST_F(AsyncTest, ProtectionOffConsumesWithoutRecording) {
  protection = false;
  Make();
  async->Start();
  Add(0);
  EXPECT_TRUE(WaitUntil([&] { return tracer.Contains("[ASYNC] Processing of message is skipped, task not ready"); }));
  EXPECT_TRUE(scanner.scans().empty());
  protection = true;
  AddAgain(0);
  ASSERT_TRUE(ScannedCount(1));
}

TEST_F(AsyncTest, ARefreshThatThrowsPutsTheIdBack) {
  refreshFailures = 2;
  Make();
  async->Start();
  Add(0);
  ASSERT_TRUE(ScannedCount(1));
  EXPECT_EQ(refreshFailures.load(), 0);
  EXPECT_GE(Lines("[ASYNC] Message queued again"), 2u);
}

TEST_F(AsyncTest, AStuckScanStillShutsDownWithinTheBound) {
  scanner.gated = "m0";
  Make();
  async->Start();
  Add(0);
  Add(1);
  ASSERT_TRUE(WaitUntil([&] { return scanner.blocked(); }));
  EXPECT_TRUE(async->Stop()) << "the stop reaches the dispatcher's loop";
  EXPECT_TRUE(async->ThreadEnded());
  EXPECT_TRUE(tracer.Contains("Scan stopped: the scan is abandoned"));
  EXPECT_TRUE(tracer.Contains("Logoff background session. result: 0x00000000"));
  EXPECT_EQ(scanner.scans(), (std::vector<std::string>{"m0"})) << "no id is taken after the stop";
  tracer.Clear();
  Add(2);
  EXPECT_TRUE(tracer.Contains("message not added to queue"));
  EXPECT_TRUE(async->QueuedIds().size() <= 1u);
}

TEST_F(AsyncTest, AThreadThatDoesNotEndInTimeIsLeftToEndByItself) {
  Hang hang;
  AsyncProcessor::Options options;
  options.stopWaitMs = 20;
  Make(options);
  async = std::make_unique<AsyncProcessor>(processor, hang.Check(), zyn::objptr_t<zyn::ITracer>(&tracer), options);
  async->Start();
  Add(0);
  hang.WaitInside();
  EXPECT_FALSE(async->Stop());
  EXPECT_TRUE(tracer.Contains("Unable to stop async processor thread, it is left to end by itself"));
  hang.Release();
  EXPECT_TRUE(WaitUntil([&] { return async->ThreadEnded(); }));
}

TEST_F(AsyncTest, NotRunningQueuesNothingAndStopsSilently) {
  Make();
  Add(0);
  EXPECT_TRUE(async->QueuedIds().empty());
  EXPECT_TRUE(tracer.Contains("Async processor thread is not running, message not added to queue"));
  tracer.Clear();
  EXPECT_TRUE(async->Stop());
  EXPECT_TRUE(tracer.lines().empty());
  EXPECT_THROW(async->Start(), zyn::CheckResultFailedException);
}

TEST_F(AsyncTest, TheBackgroundThreadLogsOnASessionOfItsOwnEvenWithAUiSession) {
  Make({}, session.session);
  const uint64_t logons = mapi::testing::CallCount("MAPILogonEx");
  async->Start();
  Add(0);
  ASSERT_TRUE(ScannedCount(1));
  EXPECT_EQ(mapi::testing::CallCount("MAPILogonEx"), logons + 1);
  EXPECT_TRUE(tracer.Contains("Logon background session"));
  EXPECT_TRUE(async->Stop());
  EXPECT_TRUE(tracer.Contains("Logoff background session. result: 0x00000000"));
  EXPECT_EQ(processor->BackgroundSession(), nullptr);
}

// The holder over a real MapiEdk (the MAPI stand-in's modules installed as
// the mail client's): MAPI initialised once with its status kept, the
// thread started and fed only when that succeeded, MAPI uninitialised after
// a stop that ended the thread and not after one that left it running.
class AsyncProcessorHolderTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    m_mapi.emplace(root());
    m_store = mapi::Store::Create();
    mapi::SetCurrentStore(m_store);
    auto m = std::make_shared<mapi::MessageData>();
    mapi::Put(m->props, mapi::MakeWide(mapi::PR_SUBJECT_W, u"Received"));
    m->UpdateComputed();
    const std::string id = m_store->AddMessage(m);
    m_id.assign(id.begin(), id.end());
    m_edk = std::make_shared<MapiEdk>();
    m_scanner.body = [this](mail::IMailMessage*) {
      ++m_scans;
      return zyn::sOk;
    };
    m_processor = std::make_shared<MessageProcessor>(
        nullptr, MapiEdk::SharedFunctions(m_edk), nullptr, zyn::objptr_t<mail::IMailScanner>(&m_scanner),
        zyn::objptr_t<zyn::ITracer>(&m_tracer), MessageProcessor::Options{});
  }
  void TearDown() override {
    // What the thread shares goes with its end.
    const std::weak_ptr<MessageProcessor> processor = m_processor;
    m_processor.reset();
    m_edk.reset();
    EXPECT_TRUE(WaitUntil([&] { return processor.expired(); }));
    mapi::SetCurrentStore(nullptr);
    m_mapi.reset();
    RuntimeRootTest::TearDown();
  }

  std::unique_ptr<AsyncProcessorHolder> Make(
      AsyncProcessor::ProtectionCheck check = [] { return true; }, AsyncProcessor::Options options = {}) {
    return std::make_unique<AsyncProcessorHolder>(m_processor, std::move(check), m_edk,
                                                  zyn::objptr_t<zyn::ITracer>(&m_tracer), options);
  }
  uint64_t Uninitialized() const { return mapi::testing::CallCount("MAPIUninitialize"); }

  std::optional<testing::InstalledMapi> m_mapi;
  testing::ProductWorld m_world;  // the loader's tracer, which MapiEdk takes
  zyn::testing::CapturingTracer m_tracer;
  testing::LocalScanner m_scanner;
  std::atomic<int> m_scans{0};
  std::shared_ptr<mapi::Store> m_store;
  std::u16string m_id;
  std::shared_ptr<MapiEdk> m_edk;
  std::shared_ptr<MessageProcessor> m_processor;
};

TEST_F(AsyncProcessorHolderTest, InitialisedMapiRunsTheThreadAndIsUndoneAfterIt) {
  auto holder = Make();
  EXPECT_EQ(holder->MapiStatus(), com::S_OK);
  EXPECT_EQ(mapi::modules::InitializeFlags(), std::vector<mapi::ULONG>{mapi::MAPI_MULTITHREAD_NOTIFICATIONS});
  EXPECT_FALSE(holder->HasThread());
  ASSERT_TRUE(holder->Start());
  EXPECT_TRUE(m_tracer.Contains("Async processor thread started successfully"));
  EXPECT_TRUE(holder->HasThread());
  holder->AddMessage(u"");
  EXPECT_TRUE(m_tracer.Contains("Skip add message for empty entry id"));
  holder->AddMessage(m_id);
  ASSERT_TRUE(WaitUntil([&] { return m_scans.load() == 1; }));
  const uint64_t before = Uninitialized();
  holder.reset();
  EXPECT_TRUE(m_tracer.Contains("Stopping async processor thread..."));
  EXPECT_TRUE(m_tracer.Contains("Async processor thread stopped"));
  // The thread's own MAPIUninitialize, then the holder's.
  EXPECT_EQ(Uninitialized(), before + 2);
  EXPECT_FALSE(m_tracer.Contains("UninitializeMapi"));
}

TEST_F(AsyncProcessorHolderTest, FailedInitialisationKeepsItsStatusAndStartsNothing) {
  mapi::modules::RaiseFaultInInitialize(1);
  auto holder = Make();
  EXPECT_EQ(holder->MapiStatus(), kMapiInitializeFault);
  EXPECT_TRUE(m_tracer.Contains("[ASYNC] Failed to initialize MAPI. Error: 0x80040202"));
  EXPECT_FALSE(holder->Start());
  EXPECT_TRUE(m_tracer.Contains("Failed to start async processor thread. MAPI EDK not initialized."));
  EXPECT_FALSE(holder->HasThread());
  holder->AddMessage(m_id);
  EXPECT_TRUE(m_tracer.Contains("Failed to add message to async thread queue. MAPI EDK not initialized."));
  EXPECT_TRUE(holder->processor()->QueuedIds().empty());
  const uint64_t before = Uninitialized();
  holder.reset();
  EXPECT_EQ(Uninitialized(), before);
  EXPECT_TRUE(m_tracer.Contains("UninitializeMapi: MAPI EDK is not initialized"));
  EXPECT_EQ(m_scans.load(), 0);
}

TEST_F(AsyncProcessorHolderTest, AThreadLeftRunningKeepsMapiInitialised) {
  Hang hang;
  AsyncProcessor::Options options;
  options.stopWaitMs = 20;
  auto holder = Make(hang.Check(), options);
  ASSERT_TRUE(holder->Start());
  holder->AddMessage(m_id);
  hang.WaitInside();
  const uint64_t before = Uninitialized();
  holder.reset();
  EXPECT_TRUE(m_tracer.Contains("Unable to stop async processor thread, it is left to end by itself"));
  EXPECT_TRUE(m_tracer.Contains("UninitializeMapi: skipped, the async processor thread has not ended"));
  EXPECT_FALSE(m_tracer.Contains("Async processor thread stopped"));
  EXPECT_EQ(Uninitialized(), before);
  hang.Release();
  // The thread ends by itself: its session logged off, its own MAPI undone.
  EXPECT_TRUE(WaitUntil([&] { return m_tracer.Contains("Logoff background session"); }));
}

}  // namespace
}  // namespace plugins::mail_processing
