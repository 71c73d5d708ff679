// zyn/remoting/core/borrow_test.cpp
#include "zyn/remoting/core/borrow.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zyn::remoting {
namespace {

// An object that knows whether it is still alive when it is used.
class Watched final : public IObject {
 public:
  explicit Watched(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  uint32_t AddRef() noexcept override { return m_refs.fetch_add(1) + 1; }
  uint32_t Release() noexcept override {
    const uint32_t left = m_refs.fetch_sub(1) - 1;
    if (left == 0) {
      m_alive.store(false);
      m_destroyed->fetch_add(1);
      delete this;
    }
    return left;
  }
  result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return eNoInterface;
  }
  // Used while borrowed: a dead object here is a use after the finish.
  bool Use() noexcept {
    m_uses.fetch_add(1, std::memory_order_relaxed);
    return m_alive.load();
  }

 private:
  std::atomic<uint32_t> m_refs{1};
  std::atomic<bool> m_alive{true};
  std::atomic<uint64_t> m_uses{0};
  std::atomic<int>* m_destroyed;
};

struct Finished {
  static void Count(void* context) noexcept { static_cast<std::atomic<int>*>(context)->fetch_add(1); }
};

TEST(ShardedUsage, FinishRunsOnceWhenTheLastCallInsideLeaves) {
  std::atomic<int> finished{0};
  ShardedUsage usage(&Finished::Count, &finished);
  ShardedUsage::Shard* a = usage.Enter();
  ShardedUsage::Shard* b = usage.Enter();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  usage.Close();
  EXPECT_EQ(finished.load(), 0) << "two calls still inside";
  EXPECT_EQ(usage.Enter(), nullptr) << "closed: nobody enters";
  usage.Exit(a);
  EXPECT_EQ(finished.load(), 0);
  usage.Exit(b);
  EXPECT_EQ(finished.load(), 1);
  usage.Close();
  EXPECT_EQ(finished.load(), 1) << "a second close does nothing";

  std::atomic<int> idle{0};
  ShardedUsage unused(&Finished::Count, &idle);
  unused.Close();
  EXPECT_EQ(idle.load(), 1) << "nobody inside: at once";
}

// A borrow handed on is left once, by its last holder: a move empties the
// source, a move onto a borrow leaves the one it held, Leave ends it early.
TEST(Borrowed, HandedOnBorrowsLeaveOnce) {
  std::atomic<int> finished{0};
  ShardedUsage usage(&Finished::Count, &finished);
  int object = 0;
  {
    Borrowed<int> first(&usage, usage.Enter(), &object);
    Borrowed<int> second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), &object);
    Borrowed<int> third(&usage, usage.Enter(), &object);
    third = std::move(second);  // leaves the borrow third held
    EXPECT_FALSE(second);
    usage.Close();
    EXPECT_EQ(finished.load(), 0) << "one borrow still inside";
    third.Leave();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_FALSE(third);
    third.Leave();
  }
  EXPECT_EQ(finished.load(), 1) << "nothing is left twice";
}

TEST(BorrowSlot, SetOnceBorrowUseDetach) {
  std::atomic<int> destroyed{0};
  auto* object = new Watched(&destroyed);
  {
    BorrowSlot<Watched> slot;
    EXPECT_FALSE(slot.Borrow());
    EXPECT_EQ(slot.Set(object), sOk);
    EXPECT_EQ(slot.Set(object), eInvalidState);
    object->Release();  // the slot's reference keeps it
    {
      auto borrowed = slot.Borrow();
      ASSERT_TRUE(borrowed);
      objptr_t<Watched> detached = slot.Detach();
      ASSERT_TRUE(detached);
      EXPECT_FALSE(slot.Borrow()) << "detached: nothing more is lent";
      EXPECT_TRUE(borrowed->Use());
      detached.reset();
      EXPECT_EQ(destroyed.load(), 0) << "still borrowed: the slot's reference stays";
      EXPECT_TRUE(borrowed->Use());
    }
    EXPECT_EQ(destroyed.load(), 1) << "the last borrower let it go";
    EXPECT_FALSE(slot.Detach());
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(BorrowSlot, ABorrowerMayDetachWhatItBorrows) {
  std::atomic<int> destroyed{0};
  BorrowSlot<Watched> slot;
  auto* object = new Watched(&destroyed);
  ASSERT_EQ(slot.Set(object), sOk);
  object->Release();
  {
    auto borrowed = slot.Borrow();
    (void)slot.Detach();  // a close from inside a call never waits
    EXPECT_TRUE(borrowed->Use());
  }
  EXPECT_EQ(destroyed.load(), 1);
}

// Calls on many threads race the detach: every use sees a live object, the
// object goes exactly once, and no borrow starts after the detach.
TEST(BorrowSlot, CallsRacingTheDetachNeverSeeAGoneObject) {
  constexpr int kRounds = 40;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> destroyed{0};
    BorrowSlot<Watched> slot;
    auto* object = new Watched(&destroyed);
    ASSERT_EQ(slot.Set(object), sOk);
    object->Release();
    std::atomic<bool> go{false};
    std::atomic<bool> detached{false};
    std::atomic<int> dead{0};
    std::atomic<int> lateBorrows{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
          const bool wasDetached = detached.load();
          if (t % 2 == 0) {
            auto borrowed = slot.Borrow();
            if (borrowed) {
              if (!borrowed->Use()) dead.fetch_add(1);
              if (wasDetached) lateBorrows.fetch_add(1);
            }
          } else if (objptr_t<Watched> used = slot.Use()) {  // a counted reference outlives the slot
            if (!used->Use()) dead.fetch_add(1);
            if (wasDetached) lateBorrows.fetch_add(1);
          }
        }
      });
    }
    go.store(true);
    std::this_thread::yield();
    objptr_t<Watched> last = slot.Detach();
    detached.store(true);
    last.reset();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(dead.load(), 0);
    EXPECT_EQ(lateBorrows.load(), 0);
    EXPECT_EQ(destroyed.load(), 1);
  }
}

}  // namespace
}  // namespace zyn::remoting
