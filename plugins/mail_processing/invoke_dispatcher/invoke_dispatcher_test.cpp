// The invoke dispatcher: calls from other threads run one at a time on the
// thread in RunLoop, each with its own outcome; a dispatcher that is not (or
// no longer) serving refuses calls instead of blocking them.
#include "plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/com/message_queue.h"
#include "platform/mapi/mapi.h"
#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/wait.h"
#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/invoke_dispatcher/testing/run_scan.h"
#include "testing/tracers.h"
#include "zyn/base/exception.h"

namespace plugins::mail_processing {
namespace {

using helpers::HResultCodeException;

using Event = testing::ScopedEvent;

// GoogleTest builds a new fixture for each test, which matters because a dispatcher allows a
// single RunLoop: the first one leaves it closed for good. The tracer is declared before the
// dispatcher that is given its address, so it is destroyed after it.
class DispatcherTest : public ::testing::Test {
 protected:
  zyn::testing::CapturingTracer tracer;
  std::shared_ptr<InvokeDispatcher> dispatcher =
      std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer));
  // Manual-reset, so once set it stays signalled; a test may set it before RunLoop starts and the
  // loop's first wait still sees it.
  Event workerFinished;
};

// Two threads of 50 calls each compete for m_callers while this thread serves them. The bodies
// themselves record an overlap or a wrong thread, and the results are compared once both threads
// have ended.
TEST_F(DispatcherTest, CallsFromTwoThreadsRunOneAtATimeOnTheOwnerWithTheirOwnOutcomes) {
  const std::thread::id owner = std::this_thread::get_id();
  std::atomic<int> inBody{0};
  std::atomic<bool> overlapped{false}, elsewhere{false};
  auto body = [&](bool fail) {
    // fetch_add gives the count before the addition, so anything but 0 means another body is
    // between this line and the fetch_sub.
    if (inBody.fetch_add(1) != 0) overlapped = true;
    if (std::this_thread::get_id() != owner) elsewhere = true;
    std::this_thread::yield();
    // The count goes down before the throw below; otherwise the first failing body would leave it
    // at 1 and every later body would look like an overlap.
    inBody.fetch_sub(1);
    if (fail) throw HResultCodeException(__FILE__, __LINE__, com::E_FAIL);
  };
  // Each vector is filled by one thread and read only after the join, so neither needs a lock.
  std::vector<zyn::result_t> failing, passing;
  std::thread worker([&] {
    std::thread a([&] {
      for (int i = 0; i < 50; ++i) failing.push_back(dispatcher->Invoke([&] { body(true); }));
    });
    std::thread b([&] {
      for (int i = 0; i < 50; ++i) passing.push_back(dispatcher->Invoke([&] { body(false); }));
    });
    a.join();
    b.join();
    // Set only after both callers are joined. The worker's event wins over a waiting request, so
    // an earlier signal would have the remaining calls refused with eInvalidState.
    win::SetEvent(workerFinished.h);
  });
  dispatcher->RunLoop(workerFinished.h);
  worker.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(elsewhere.load());
  EXPECT_EQ(failing, std::vector<zyn::result_t>(50, static_cast<zyn::result_t>(com::E_FAIL)))
      << "MAPI's own code reaches the caller";
  EXPECT_EQ(passing, std::vector<zyn::result_t>(50, zyn::sOk));
}

TEST_F(DispatcherTest, OutcomeOfEachKindOfBody) {
  struct Case {
    const char* what;
    std::function<void()> body;
    zyn::result_t expected;
  };
  // Written by the body on the owning thread, which is this one, and used below to build the
  // expected trace text.
  int notFoundLine = 0;
  // The rows run in order through one dispatcher, so the second also shows that the m_result left
  // by the first is replaced.
  const std::vector<Case> cases = {
      {"MAPI not found",
       [&] {
         notFoundLine = __LINE__;
         throw HResultCodeException(__FILE__, notFoundLine, mapi::MAPI_E_NOT_FOUND);
       },
       zyn::ePropertyNotFound},
      {"success after a failure", [] {}, zyn::sOk},
      {"another MAPI failure keeps its HRESULT",
       [] { throw HResultCodeException(__FILE__, __LINE__, mapi::MAPI_E_INVALID_OBJECT); },
       static_cast<zyn::result_t>(mapi::MAPI_E_INVALID_OBJECT)},
      {"a result-code exception", [] { throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotSupported); },
       zyn::eNotSupported},
      {"a failed check", [] { throw zyn::CheckFailedException(__FILE__, __LINE__); }, zyn::eUnknownException},
      {"a standard exception", [] { throw std::runtime_error("x"); }, zyn::eUnknownException},
      {"out of memory", [] { throw std::bad_alloc(); }, zyn::eOutOfMemory},
      {"an empty body", nullptr, zyn::eUnknownException},
  };
  std::vector<zyn::result_t> got;
  std::thread worker([&] {
    // Invoke takes its body by value, so the dispatcher moves from a copy and the const row stays
    // intact.
    for (const Case& c : cases) got.push_back(dispatcher->Invoke(c.body));
    win::SetEvent(workerFinished.h);
  });
  dispatcher->RunLoop(workerFinished.h);
  worker.join();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(static_cast<uint32_t>(got[i]), static_cast<uint32_t>(cases[i].expected));
  }
  const std::string line = std::string("MAPI_E_NOT_FOUND at ") + __FILE__ + " line " + std::to_string(notFoundLine);
  bool traced = false;
  // The level and the whole text must both match, so a line with the right words at another level
  // does not count.
  for (const auto& r : tracer.records()) traced = traced || (r.level == zyn::ITracer::tlWRN && r.text == line);
  EXPECT_TRUE(traced) << line;
}

TEST_F(DispatcherTest, NotFoundIsPropertyNotFoundAlsoWhenItsTraceIsOff) {
  // At this level the warning is not captured, as the last check confirms. RunBody picks
  // ePropertyNotFound from the exception's HRESULT, independent of whether the line is written.
  tracer.set_level(zyn::ITracer::tlDNG);
  zyn::result_t r = zyn::sOk;
  std::thread worker([&] {
    r = dispatcher->Invoke([] { throw HResultCodeException(__FILE__, __LINE__, mapi::MAPI_E_NOT_FOUND); });
    win::SetEvent(workerFinished.h);
  });
  dispatcher->RunLoop(workerFinished.h);
  worker.join();
  EXPECT_EQ(r, zyn::ePropertyNotFound);
  EXPECT_FALSE(tracer.Contains("MAPI_E_NOT_FOUND"));
}

TEST_F(DispatcherTest, AfterRunLoopReturnedACallFailsAtOnce) {
  win::SetEvent(workerFinished.h);
  dispatcher->RunLoop(workerFinished.h);  // returns at once: nothing waits
  bool ran = false;
  zyn::result_t r = zyn::sOk;
  std::thread([&] { r = dispatcher->Invoke([&] { ran = true; }); }).join();
  EXPECT_EQ(r, zyn::eInvalidState);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(tracer.Contains("no longer serves calls"));
  // The state is kClosed rather than kNotStarted, so RunLoopUntil throws before it waits on
  // anything.
  EXPECT_THROW(dispatcher->RunLoop(workerFinished.h), zyn::CheckResultFailedException) << "one loop per dispatcher";
}

TEST_F(DispatcherTest, ACallWaitingWhenTheWorkerFinishesIsAnsweredInvalidState) {
  // The caller comes before the loop starts; the worker's event is already
  // signalled, so the loop returns without running it whichever comes first.
  win::SetEvent(workerFinished.h);
  bool ran = false;
  zyn::result_t r = zyn::sOk;
  // If this thread is first, it waits for the loop to start, then either hands its body over, and
  // Close answers it, or finds kClosed. If it is late, it finds kClosed at once. Each order gives
  // eInvalidState.
  std::thread caller([&] { r = dispatcher->Invoke([&] { ran = true; }); });
  dispatcher->RunLoop(workerFinished.h);
  caller.join();
  EXPECT_EQ(r, zyn::eInvalidState);
  EXPECT_FALSE(ran);
}

TEST_F(DispatcherTest, BeforeTheLoopStartsACallWaitsOnlyBoundedOrUntilClosed) {
  // With a start wait of 0 ms, wait_for checks the state once and gives up, so the call can be
  // made on the test's own thread without blocking it.
  InvokeDispatcher impatient(zyn::objptr_t<zyn::ITracer>(&tracer), 0);
  bool ran = false;
  EXPECT_EQ(impatient.Invoke([&] { ran = true; }), zyn::eTimeout);
  EXPECT_TRUE(tracer.Contains("did not start serving calls"));
  zyn::result_t r = zyn::sOk;
  // This dispatcher has the default wait of 30000 ms; Close ends it early by changing the state
  // and notifying m_changed.
  std::thread caller([&] { r = dispatcher->Invoke([&] { ran = true; }); });
  dispatcher->Close();  // an owner that never runs the loop
  caller.join();
  EXPECT_EQ(r, zyn::eInvalidState);
  EXPECT_FALSE(ran);
}

TEST_F(DispatcherTest, AFailedWaitThrowsAndClosesTheDispatcher) {
  ASSERT_TRUE(win::test_hooks::InjectWaitFault(workerFinished.h, win::test_hooks::WaitFault::kAbandoned));
  // The exception leaves RunLoopUntil through its Closer, which closes the dispatcher during
  // unwinding; the call below is therefore refused instead of waiting for a loop.
  EXPECT_THROW(dispatcher->RunLoop(workerFinished.h), zyn::CheckFailedException);
  zyn::result_t r = zyn::sOk;
  std::thread([&] { r = dispatcher->Invoke([] {}); }).join();
  EXPECT_EQ(r, zyn::eInvalidState);
}

TEST_F(DispatcherTest, APostedCallIsServedWhileTheLoopWaitsOnAnApartmentThread) {
  // 0 stands for "not started yet", as no Win32 thread has that id.
  std::atomic<uint32_t> ownerId{0};
  uint32_t postedRanOn = 0;
  zyn::result_t inline_ = zyn::eUnspecified, fromOther = zyn::eUnspecified;
  bool innerRan = false;
  std::thread owner([&] {
    // The thread needs an apartment before the loop starts, as only then does the loop's wait also
    // run calls posted to it.
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), com::S_OK);
    ownerId = win::GetCurrentThreadId();
    dispatcher->RunLoop(workerFinished.h);
    com::CoUninitialize();
  });
  while (ownerId.load() == 0) std::this_thread::yield();
  std::thread worker([&] {
    // Returns only once the loop has served it, so the loop is known to be running when the call
    // is posted.
    fromOther = dispatcher->Invoke([] {});
    // The mail client's event, handled on its thread while the scan runs;
    // the handler's own call on the model runs in place there.
    ASSERT_EQ(com::PostApartmentCall(ownerId,
                                     [&] {
                                       postedRanOn = win::GetCurrentThreadId();
                                       // Call finds kRunning and its own thread id in m_owner, and
                                       // runs the body directly without taking m_callers or a
                                       // ticket.
                                       inline_ = dispatcher->Invoke([&] { innerRan = true; });
                                       // Set last, inside the posted call, so the loop cannot be
                                       // told to end before the inner call has its result.
                                       win::SetEvent(workerFinished.h);
                                     }),
              com::S_OK);
  });
  worker.join();
  // The posted call writes its results on the owner thread and may outlast the worker, so they are
  // read only after this join.
  owner.join();
  EXPECT_EQ(fromOther, zyn::sOk);
  EXPECT_EQ(postedRanOn, ownerId.load());
  EXPECT_EQ(inline_, zyn::sOk);
  EXPECT_TRUE(innerRan);
}

}  // namespace
}  // namespace plugins::mail_processing

namespace plugins::mail_processing {
namespace {

// An owner whose worker never finishes gets its thread back by the stop
// event or by the time-out; a call waiting then is refused, not left hanging.
TEST(DispatcherLoopEnd, StopAndTimeOutEndTheLoopAndRefuseTheWaitingCall) {
  zyn::testing::CapturingTracer tracer;
  struct Row {
    const char* what;
    bool stop;
    uint32_t timeoutMs;
    InvokeDispatcher::LoopEnd end;
  };
  // In the time-out row the deadline has passed by the first turn, so the wait is 0 ms and ends
  // with RPC_S_CALLPENDING, giving kTimedOut. In the stop row the third handle is signalled, index
  // 2, giving kStopped.
  for (const Row& row : {Row{"stop", true, win::INFINITE, InvokeDispatcher::LoopEnd::kStopped},
                         Row{"time-out", false, 0, InvokeDispatcher::LoopEnd::kTimedOut}}) {
    SCOPED_TRACE(row.what);
    // One per row, since the loop closes its dispatcher on every path.
    InvokeDispatcher dispatcher{zyn::objptr_t<zyn::ITracer>(&tracer)};
    testing::ScopedEvent never, stop;
    if (row.stop) {
      ASSERT_TRUE(win::SetEvent(stop.h));
    }
    EXPECT_EQ(dispatcher.RunLoopUntil(never.h, stop.h, row.timeoutMs), row.end);
    // This thread was the loop's owner, but the state is now kClosed, so the body is refused
    // rather than run in place.
    EXPECT_EQ(dispatcher.Invoke([] {}), zyn::eInvalidState);
  }
  // The worker's event wins over a stop signalled at the same time.
  InvokeDispatcher dispatcher{zyn::objptr_t<zyn::ITracer>(&tracer)};
  testing::ScopedEvent finished, stop;
  ASSERT_TRUE(win::SetEvent(finished.h));
  ASSERT_TRUE(win::SetEvent(stop.h));
  // Both handles are signalled; the wait reports the lower index, and the worker's event is at 0
  // while stop is at 2.
  EXPECT_EQ(dispatcher.RunLoopUntil(finished.h, stop.h, win::INFINITE), InvokeDispatcher::LoopEnd::kWorkerFinished);
}

}  // namespace
}  // namespace plugins::mail_processing
