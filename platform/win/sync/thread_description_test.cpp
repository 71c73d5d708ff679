// Thread descriptions, and the chain of ending threads that join each other.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/testing/threads.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/thread_description.h"
#include "platform/win/sync/wait.h"

namespace {

using sync_test::Join;
using sync_test::OwnedHandle;
using sync_test::StartThread;
using win::HANDLE;

// A Win32 error code wrapped as an HRESULT: 0x8007 in the upper half marks a failure that carries
// such a code, and the lower half is the code, here 6. The next constant carries 0x57, which is
// 87.
constexpr win::HRESULT kInvalidHandle = static_cast<win::HRESULT>(0x80070006u);
constexpr win::HRESULT kInvalidParameter = static_cast<win::HRESULT>(0x80070057u);

// The description of `thread`, or "<failed>" when it cannot be read.
std::u16string DescriptionOf(HANDLE thread) {
  char16_t* text = nullptr;
  if (win::GetThreadDescription(thread, &text) != 0) return u"<failed>";
  std::u16string copy(text);
  // The text belongs to the caller after a successful read, so it is released here, once the copy
  // no longer needs it.
  win::LocalFree(text);
  return copy;
}

std::string KernelName() {
  // Linux names take at most 16 bytes with the terminator, so 32 is ample. The zero fill makes a
  // failed read come back as an empty string.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(ThreadDescription, FullLengthRoundTripThroughEveryKindOfHandle) {
  OwnedHandle thread = StartThread([] {
    // Far longer than the 15 bytes a kernel name can hold, so a description that was kept only
    // there would come back cut.
    const std::u16string long_text(300, u'd');
    EXPECT_EQ(DescriptionOf(win::GetCurrentThread()), u"");  // never set
    EXPECT_EQ(win::SetThreadDescription(win::GetCurrentThread(), long_text.c_str()), 0);
    EXPECT_EQ(DescriptionOf(win::GetCurrentThread()), long_text);

    HANDLE self = nullptr;
    EXPECT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), win::GetCurrentThread(), win::GetCurrentProcess(), &self,
                                     0, false, win::DUPLICATE_SAME_ACCESS));
    // Takes over closing the duplicate. The raw value in `self` stays usable until the lambda
    // returns.
    OwnedHandle owned(self);
    EXPECT_EQ(DescriptionOf(self), long_text);
    // Written through the duplicate and read back through the pseudo-handle below, which shows
    // that both lead to the same thread's description.
    EXPECT_EQ(win::SetThreadDescription(self, u""), 0);  // empty is a description too
    EXPECT_EQ(DescriptionOf(win::GetCurrentThread()), u"");
    return 0u;
  });
  ASSERT_NE(thread.get(), nullptr);
  EXPECT_EQ(Join(thread), 0u);
}

TEST(ThreadDescription, AnotherThreadsDescriptionOutlivesItWhileAHandleIsOpen) {
  // Holds the thread back until its description has been set from outside, so it reads its kernel
  // name after that call and not before.
  OwnedHandle go(win::CreateEventW(nullptr, true, false, nullptr));
  std::string kernel_name_inside;
  OwnedHandle thread = StartThread([&] {
    win::WaitForSingleObject(go.get(), win::INFINITE);
    // Written by the thread and read by the test after Join, so the string needs no lock.
    kernel_name_inside = KernelName();
    return 0u;
  });
  ASSERT_NE(thread.get(), nullptr);
  const std::string before = KernelName();
  ASSERT_EQ(win::SetThreadDescription(thread.get(), u"set from outside"), 0);
  EXPECT_EQ(KernelName(), before);  // the caller's own kernel name is untouched
  ASSERT_TRUE(win::SetEvent(go.get()));
  EXPECT_EQ(Join(thread), 0u);
  EXPECT_NE(kernel_name_inside, "set from outside");  // only a thread mirrors its own
  // The thread has ended by now. The open handle alone keeps its description readable.
  EXPECT_EQ(DescriptionOf(thread.get()), u"set from outside");
}

TEST(ThreadDescription, DescriptionsArePerThread) {
  // Each thread writes its own element, and both are read after the joins, so the array needs no
  // lock.
  std::u16string seen[2];
  std::thread a([&] {
    EXPECT_EQ(win::SetThreadDescription(win::GetCurrentThread(), u"first"), 0);
    seen[0] = DescriptionOf(win::GetCurrentThread());
  });
  std::thread b([&] {
    EXPECT_EQ(win::SetThreadDescription(win::GetCurrentThread(), u"second"), 0);
    seen[1] = DescriptionOf(win::GetCurrentThread());
  });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], u"first");
  EXPECT_EQ(seen[1], u"second");
}

// One description and the kernel name that the setting thread should have afterwards.
struct KernelNameCase {
  const char* name;
  std::u16string description;
  std::string kernel_name;
};

TEST(ThreadDescription, KernelNameIsTheFirstFifteenBytesOfUtf8) {
  // The limit is 15 bytes, and a character that does not fit whole is dropped. Eight two-byte
  // characters are 16 bytes, so seven remain, which is 14. Twelve ASCII characters plus a
  // four-byte one are also 16, so the last goes, while eleven plus four are exactly 15 and stay.
  const KernelNameCase cases[] = {
      {"short ASCII", u"thread manager", "thread manager"},
      {"exactly fifteen", u"123456789012345", "123456789012345"},
      {"long ASCII is cut", u"a description longer than fifteen", "a description l"},
      {"two-byte characters are not split", u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"a surrogate pair is one four-byte character", u"0123456789ab\U0001F600", "0123456789ab"},
      {"a surrogate pair that fits", u"01234567890\U0001F600", "01234567890\xf0\x9f\x98\x80"},
      {"an unpaired surrogate becomes U+FFFD", u"x\xD800y", "x\xef\xbf\xbdy"},
      {"empty keeps what the kernel name was", u"", "before"},
  };
  for (const KernelNameCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string kernel_name;
    std::u16string description;
    // A new thread for each row starts without a description and leaves the test runner's own
    // kernel name alone.
    std::thread worker([&] {
      // Gives the empty row a name to keep. In the other rows this name has to be replaced.
      pthread_setname_np(pthread_self(), "before");
      EXPECT_EQ(win::SetThreadDescription(win::GetCurrentThread(), c.description.c_str()), 0);
      kernel_name = KernelName();
      description = DescriptionOf(win::GetCurrentThread());
    });
    worker.join();
    EXPECT_EQ(kernel_name, c.kernel_name);
    EXPECT_EQ(description, c.description);  // the description itself is never cut
  }
}

TEST(ThreadDescription, BadArgumentsFailAndKeepTheOldDescription) {
  // A thread of its own keeps these descriptions off the test thread. A failed ASSERT inside the
  // lambda leaves the lambda, not the test.
  std::thread worker([] {
    ASSERT_EQ(win::SetThreadDescription(win::GetCurrentThread(), u"kept"), 0);
    // One character over the limit is the shortest length that must be refused. The next string is
    // exactly at the limit and must be accepted.
    const std::u16string too_long(win::kMaxThreadDescriptionLength + 1, u'x');
    const std::u16string longest(win::kMaxThreadDescriptionLength, u'y');
    EXPECT_EQ(win::SetThreadDescription(win::GetCurrentThread(), nullptr), kInvalidParameter);
    EXPECT_EQ(win::SetThreadDescription(win::GetCurrentThread(), too_long.c_str()), kInvalidParameter);
    EXPECT_EQ(DescriptionOf(win::GetCurrentThread()), u"kept");
    EXPECT_EQ(win::GetThreadDescription(win::GetCurrentThread(), nullptr), kInvalidParameter);

    OwnedHandle event(win::CreateEventW(nullptr, false, false, nullptr));
    char16_t* text = reinterpret_cast<char16_t*>(&text);                       // must come back null
    EXPECT_EQ(win::GetThreadDescription(event.get(), &text), kInvalidHandle);  // not a thread
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(win::SetThreadDescription(event.get(), u"x"), kInvalidHandle);
    EXPECT_EQ(win::SetThreadDescription(nullptr, u"x"), kInvalidHandle);
    EXPECT_EQ(DescriptionOf(win::GetCurrentThread()), u"kept");

    // The refusals above must not stop a valid call from replacing the old text.
    EXPECT_EQ(win::SetThreadDescription(win::GetCurrentThread(), longest.c_str()), 0);
    EXPECT_EQ(DescriptionOf(win::GetCurrentThread()), longest);
  });
  worker.join();
}

TEST(ThreadDescription, RunTimeLookupCanBeMadeToFindNothing) {
  win::ThreadDescriptionFunctions found = win::FindThreadDescriptionFunctions();
  EXPECT_EQ(found.get, &win::GetThreadDescription);
  EXPECT_EQ(found.set, &win::SetThreadDescription);

  // Switched off for a single lookup and back on before the results are checked, so other tests
  // find the functions again.
  win::test_hooks::SetThreadDescriptionsAvailable(false);
  const win::ThreadDescriptionFunctions absent = win::FindThreadDescriptionFunctions();
  win::test_hooks::SetThreadDescriptionsAvailable(true);
  EXPECT_EQ(absent.get, nullptr);
  EXPECT_EQ(absent.set, nullptr);
  // What a caller found earlier keeps working.
  std::thread worker([&] {
    EXPECT_EQ(found.set(win::GetCurrentThread(), u"still works"), 0);
    EXPECT_EQ(DescriptionOf(win::GetCurrentThread()), u"still works");
  });
  worker.join();
  EXPECT_EQ(win::FindThreadDescriptionFunctions().set, &win::SetThreadDescription);
}

// ------------------------------------------------- the chain of ending threads

std::atomic<int> g_thread_locals_gone{0};

// Its destructor runs while a thread is ending, after the thread's function has returned, and so
// counts threads that have finished their thread_local clean-up.
struct CountsDestruction {
  ~CountsDestruction() { g_thread_locals_gone.fetch_add(1); }
};

// Each ending thread stores a handle to itself in one slot and waits for the
// thread whose handle it replaced, so waiting for the handle left in the slot
// waits for all of them, thread_local objects included.
TEST(ThreadExitChain, JoiningTheLastHandleJoinsEveryThread) {
  constexpr int kThreads = 12;
  // The counter is global, so a repeated run in the same process would otherwise start from the
  // old total.
  g_thread_locals_gone = 0;
  std::atomic<HANDLE> last{nullptr};
  std::atomic<int> stored{0};
  std::vector<OwnedHandle> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(StartThread([&] {
      // Constructed when a thread first passes this line, which is also what arranges for its
      // destructor to run at that thread's exit.
      static thread_local CountsDestruction marker;
      (void)&marker;
      // The pseudo-handle means whichever thread uses it. Another thread can wait for this one
      // only through a real handle, hence the duplicate.
      HANDLE self = nullptr;
      EXPECT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), win::GetCurrentThread(), win::GetCurrentProcess(),
                                       &self, 0, false, win::DUPLICATE_SAME_ACCESS));
      // The exchange is atomic, so each stored handle goes to exactly one taker, which then waits
      // for it and closes it. If A, B and C store in that order, A gets null, B waits for A, C
      // waits for B, and C's handle is left.
      HANDLE previous = last.exchange(self);
      // Counted after the exchange, so a count of 12 means that every thread's handle has been
      // through the slot.
      stored.fetch_add(1);
      if (previous != nullptr) {
        EXPECT_EQ(win::WaitForSingleObject(previous, win::INFINITE), win::WAIT_OBJECT_0);
        win::CloseHandle(previous);
      }
      return 0u;
    }));
    ASSERT_NE(threads.back().get(), nullptr);
  }
  // Close our own handles: only the chain is left to join the threads.
  for (OwnedHandle& thread : threads) ASSERT_TRUE(win::CloseHandle(thread.release()));
  while (stored.load() != kThreads) win::Sleep(1);
  // Taken only once all threads have stored. Emptying the slot earlier would let a later thread
  // find null and start a second chain that nobody here waits for.
  HANDLE final_handle = last.exchange(nullptr);
  ASSERT_NE(final_handle, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(final_handle, win::INFINITE), win::WAIT_OBJECT_0);
  win::CloseHandle(final_handle);
  // No further waiting is needed: a thread's handle is signalled only after its thread_local
  // objects are gone, and the last thread had waited for the one before it.
  EXPECT_EQ(g_thread_locals_gone.load(), kThreads);
}

}  // namespace
