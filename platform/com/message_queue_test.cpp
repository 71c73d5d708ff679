// The message queue of a single-threaded apartment: calls posted from other
// threads run on the apartment's thread inside its pumping waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/message_queue.h"
#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/thread.h"

namespace {

using com::S_OK;

// An unnamed auto-reset event, closed at the end of the scope.
struct Event {
  // Auto-reset and initially unsignalled: a wait that succeeds on it consumes the signal, which
  // the later zero-timeout waits in these tests depend on.
  win::HANDLE h = win::CreateEventW(nullptr, false, false, nullptr);
  ~Event() { win::CloseHandle(h); }
};

TEST(ApartmentQueue, OnlyASingleThreadedApartmentHasOne) {
  // Apartment membership belongs to a thread, so a fresh thread starts with none and leaves the
  // test runner's thread unaffected.
  std::thread([] {
    const uint32_t self = win::GetCurrentThreadId();
    EXPECT_FALSE(com::HasApartmentQueue());
    EXPECT_EQ(com::PostApartmentCall(self, [] {}), com::E_INVALID_THREAD_ID);
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(com::PostApartmentCall(self, [] {}), com::E_INVALID_THREAD_ID) << "the multithreaded apartment has none";
    com::CoUninitialize();
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_TRUE(com::HasApartmentQueue());
    // The thread has a queue at this point, so the error can only come from the check for an empty
    // call.
    EXPECT_EQ(com::PostApartmentCall(self, nullptr), com::E_INVALIDARG);
    int ran = 0;
    EXPECT_EQ(com::PostApartmentCall(self, [&] { ++ran; }), S_OK);
    // Leaving the apartment removes the queue and destroys the pending lambda, so `ran` stays 0.
    com::CoUninitialize();
    EXPECT_FALSE(com::HasApartmentQueue());
    EXPECT_EQ(ran, 0) << "a call queued when the thread leaves its apartment never runs";
    EXPECT_EQ(com::PostApartmentCall(self, [] {}), com::E_INVALID_THREAD_ID);
  }).join();
}

TEST(ApartmentQueue, PostedCallsRunInOrderOnTheApartmentThreadWhileItWaits) {
  Event done;
  std::atomic<uint32_t> uiThread{0};
  std::vector<int> order;  // written on the apartment thread only
  std::vector<uint32_t> ranOn;
  std::thread ui([&] {
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), S_OK);
    // Published only after CoInitializeEx has made the queue, so a poster that sees a nonzero id
    // can post at once.
    uiThread = win::GetCurrentThreadId();
    com::DWORD index = 99;
    EXPECT_EQ(com::CoWaitForMultipleHandles(0, win::INFINITE, 1, &done.h, &index), S_OK);
    EXPECT_EQ(index, win::WAIT_OBJECT_0);
    com::CoUninitialize();
  });
  while (uiThread.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(com::PostApartmentCall(uiThread,
                                     [&, i] {
                                       order.push_back(i);
                                       ranOn.push_back(win::GetCurrentThreadId());
                                       // The last call signals the handle its own thread is
                                       // waiting on; the pump then loops, finds slot 0 signalled
                                       // and returns.
                                       if (i == 2) win::SetEvent(done.h);
                                     }),
              S_OK);
  }
  // Joining first makes it sound to read `order` and `ranOn` here without a lock.
  ui.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (uint32_t id : ranOn) EXPECT_EQ(id, uiThread.load());
}

TEST(ApartmentQueue, ASignalledHandleIsSeenBeforeQueuedCalls) {
  std::thread([] {
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), S_OK);
    Event stop;
    int ran = 0;
    ASSERT_EQ(com::PostApartmentCall(win::GetCurrentThreadId(), [&] { ++ran; }), S_OK);
    win::SetEvent(stop.h);
    com::DWORD index = 99;
    // Both `stop` (slot 0) and the queue's event (slot 1) are signalled; the lowest index wins, so
    // the wait returns before the call is taken.
    EXPECT_EQ(com::CoWaitForMultipleHandles(0, win::INFINITE, 1, &stop.h, &index), S_OK);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(ran, 0);
    // The previous wait consumed `stop` but left the queue's event signalled. The first pass
    // therefore returns slot 1 and runs the call, and the second finds nothing and times out.
    EXPECT_EQ(com::CoWaitForMultipleHandles(0, 0, 1, &stop.h, &index), com::RPC_S_CALLPENDING);
    EXPECT_EQ(ran, 1) << "a wait that times out still served the queue";
    // A call that throws is dropped; the wait goes on.
    ASSERT_EQ(com::PostApartmentCall(win::GetCurrentThreadId(), [] { throw 1; }), S_OK);
    EXPECT_EQ(com::CoWaitForMultipleHandles(0, 0, 1, &stop.h, &index), com::RPC_S_CALLPENDING);
    com::CoUninitialize();
  }).join();
}

TEST(ApartmentQueue, ElsewhereThePumpingWaitIsAPlainWait) {
  Event a, b;
  win::SetEvent(b.h);
  com::DWORD index = 99;
  const win::HANDLE both[] = {a.h, b.h};
  EXPECT_EQ(com::CoWaitForMultipleHandles(0, win::INFINITE, 2, both, &index), S_OK);
  EXPECT_EQ(index, 1u);
  // The wait above reset `b`, so neither handle is signalled now.
  EXPECT_EQ(com::CoWaitForMultipleHandles(0, 0, 2, both, &index), com::RPC_S_CALLPENDING);
  EXPECT_EQ(com::CoWaitForMultipleHandles(1, 0, 2, both, &index), com::E_INVALIDARG);
  EXPECT_EQ(com::CoWaitForMultipleHandles(0, 0, 2, both, nullptr), com::E_INVALIDARG);
  const win::HANDLE bogus = reinterpret_cast<win::HANDLE>(uintptr_t{0x7FFFFFFC});
  // The underlying wait fails, and its last error comes back as an HRESULT.
  EXPECT_EQ(com::CoWaitForMultipleHandles(0, 0, 1, &bogus, &index), com::HresultFromWin32(win::ERROR_INVALID_HANDLE));
}

}  // namespace
