// plugins/mail_processing/async_processor/async_processor_holder_test.cpp
//
// The holder over a real MapiEdk (the MAPI stand-in's modules installed as
// the mail client's): MAPI initialised once with its status kept, the
// thread started and fed only when that succeeded, MAPI uninitialised after
// a stop that ended the thread and not after one that left it running.
#include "plugins/mail_processing/async_processor/async_processor_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/mapi/modules/module_host.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/testing.h"
#include "platform/win/registry/testing/registry_testing.h"
#include "plugins/mail_processing/message_processor/testing/local_scanner.h"
#include "plugins/mail_processing/testing/installed_mapi.h"
#include "plugins/mail_processing/testing/product_world.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"

namespace plugins::mail_processing {
namespace {

// Drives the holder through a successful start, a failed initialisation and a stop that times out.
// The fixture stores one message, counts its scans and shares one MessageProcessor and one MapiEdk
// with each holder. The tests judge the outcome by the captured traces and by how far the count of
// MAPIUninitialize calls moves when the holder goes. Since the thread works at its own pace,
// results are polled for with a time limit, and the fixture is taken down only after the thread
// has dropped its share of the processor.
template <typename F>
bool WaitUntil(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The scanner, tracer and scan counter are members that the background thread reaches through
// pointers, so they must outlive it; the wait in TearDown sees to that, even for a thread its
// holder left running.
class AsyncProcessorHolderTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    win::registry_testing::ResetControls();
    mapi::modules::ResetModuleRecords();
    testing::InstallMailClientMapi(root());
    m_store = mapi::Store::Create();
    mapi::SetCurrentStore(m_store);
    auto m = std::make_shared<mapi::MessageData>();
    mapi::Put(m->props, mapi::MakeWide(mapi::PR_SUBJECT_W, u"Received"));
    m->UpdateComputed();
    const std::string id = m_store->AddMessage(m);
    // The id is plain hexadecimal text, so widening it character by character gives the form
    // AddMessage takes.
    m_id.assign(id.begin(), id.end());
    m_edk = std::make_shared<MapiEdk>();
    // Called off the test's own thread, which is why the counter is atomic.
    m_scanner.body = [this](mail::IMailMessage*) {
      ++m_scans;
      return zyn::sOk;
    };
    m_processor = std::make_shared<MessageProcessor>(nullptr, MapiEdk::SharedFunctions(m_edk), nullptr,
                                                     zyn::objptr_t<mail::IMailScanner>(&m_scanner),
                                                     zyn::objptr_t<zyn::ITracer>(&m_tracer),
                                                     MessageProcessor::Options{});
  }
  void TearDown() override {
    // What the thread shares goes with its end.
    const std::weak_ptr<MessageProcessor> processor = m_processor;
    // Gives up the fixture's own references, so that the weak pointer expires as soon as the
    // thread's share is gone too.
    m_processor.reset();
    m_edk.reset();
    EXPECT_TRUE(WaitUntil([&] { return processor.expired(); }));
    // The store is withdrawn only after the wait above, because a running thread could still be
    // using it.
    mapi::SetCurrentStore(nullptr);
    mapi::modules::ResetModuleRecords();
    win::registry_testing::ResetControls();
    RuntimeRootTest::TearDown();
  }

  std::unique_ptr<AsyncProcessorHolder> Make(AsyncProcessor::ProtectionCheck check = [] { return true; },
                                             AsyncProcessor::Options options = {}) {
    return std::make_unique<AsyncProcessorHolder>(m_processor, std::move(check), m_edk,
                                                  zyn::objptr_t<zyn::ITracer>(&m_tracer), options);
  }
  // Tests take this count just before destroying the holder and compare the difference, so earlier
  // calls do not matter.
  uint64_t Uninitialized() const { return mapi::testing::CallCount("MAPIUninitialize"); }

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
  // One element means one initialisation so far: the holder's, as the thread has not been started
  // yet.
  EXPECT_EQ(mapi::modules::InitializeFlags(), std::vector<mapi::ULONG>{mapi::MAPI_MULTITHREAD_NOTIFICATIONS});
  EXPECT_FALSE(holder->HasThread());
  ASSERT_TRUE(holder->Start());
  EXPECT_TRUE(m_tracer.Contains("Async processor thread started successfully"));
  EXPECT_TRUE(holder->HasThread());
  holder->AddMessage(u"");
  EXPECT_TRUE(m_tracer.Contains("Skip add message for empty entry id"));
  holder->AddMessage(m_id);
  // A completed scan proves that the thread has its own MAPI initialisation and session, so its
  // uninitialise call is still to come when the count is taken.
  ASSERT_TRUE(WaitUntil([&] { return m_scans.load() == 1; }));
  const uint64_t before = Uninitialized();
  holder.reset();
  EXPECT_TRUE(m_tracer.Contains("Stopping async processor thread..."));
  EXPECT_TRUE(m_tracer.Contains("Async processor thread stopped"));
  // The thread's own MAPIUninitialize, then the holder's.
  EXPECT_EQ(Uninitialized(), before + 2);
  // Both the "not initialized" and the "skipped" traces start with this text, so its absence shows
  // that the destructor took the normal path.
  EXPECT_FALSE(m_tracer.Contains("UninitializeMapi"));
}

TEST_F(AsyncProcessorHolderTest, FailedInitialisationKeepsItsStatusAndStartsNothing) {
  // Set before Make, because the holder initialises MAPI in its constructor.
  mapi::modules::RaiseFaultInInitialize(1);
  auto holder = Make();
  EXPECT_EQ(holder->MapiStatus(), kMapiInitializeFault);
  EXPECT_TRUE(m_tracer.Contains("[ASYNC] Failed to initialize MAPI. Error: 0x80040202"));
  EXPECT_FALSE(holder->Start());
  EXPECT_TRUE(m_tracer.Contains("Failed to start async processor thread. MAPI EDK not initialized."));
  EXPECT_FALSE(holder->HasThread());
  holder->AddMessage(m_id);
  EXPECT_TRUE(m_tracer.Contains("Failed to add message to async thread queue. MAPI EDK not initialized."));
  // The processor exists even though MAPI failed, so its queue can be inspected: the id was
  // refused before reaching it.
  EXPECT_TRUE(holder->processor()->QueuedIds().empty());
  const uint64_t before = Uninitialized();
  holder.reset();
  EXPECT_EQ(Uninitialized(), before);
  EXPECT_TRUE(m_tracer.Contains("UninitializeMapi: MAPI EDK is not initialized"));
  EXPECT_EQ(m_scans.load(), 0);
}

TEST_F(AsyncProcessorHolderTest, AThreadLeftRunningKeepsMapiInitialised) {
  // The check captures these locals by reference and runs on the background thread, so the test
  // must not return while the check is still inside.
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, release = false;
  AsyncProcessor::Options options;
  // A short limit keeps the test quick; the check cannot return before `release` is set, so the
  // stop is bound to time out.
  options.stopWaitMs = 20;
  auto holder = Make(
      [&] {
        std::unique_lock guard(lock);
        inside = true;
        changed.notify_all();
        // Waiting gives up the lock, which lets the test read `inside` and later set `release`.
        changed.wait(guard, [&] { return release; });
        // Protection is reported as off, so no scan follows the release.
        return false;
      },
      options);
  ASSERT_TRUE(holder->Start());
  holder->AddMessage(m_id);
  {
    std::unique_lock guard(lock);
    // Without this wait the stop could arrive before the thread entered the check, and the thread
    // might then end in time.
    changed.wait(guard, [&] { return inside; });
  }
  const uint64_t before = Uninitialized();
  // Returns after the stop limit with the thread still held in the check, so the unchanged count
  // below is read while that thread is alive.
  holder.reset();
  EXPECT_TRUE(m_tracer.Contains("Unable to stop async processor thread, it is left to end by itself"));
  EXPECT_TRUE(m_tracer.Contains("UninitializeMapi: skipped, the async processor thread has not ended"));
  EXPECT_FALSE(m_tracer.Contains("Async processor thread stopped"));
  EXPECT_EQ(Uninitialized(), before);
  {
    std::lock_guard guard(lock);
    // Changed under the lock, so the waiting check cannot miss it between testing the flag and
    // going to sleep.
    release = true;
  }
  changed.notify_all();
  // The thread ends by itself: its session logged off, its own MAPI undone.
  EXPECT_TRUE(WaitUntil([&] { return m_tracer.Contains("Logoff background session"); }));
}

}  // namespace
}  // namespace plugins::mail_processing
