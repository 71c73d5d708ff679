/*
 * Exercises the port table with real event handles, following slots from adding through look-up
 * and removal to reuse. Each test builds its own table, so indexes start at 1 and the process-wide
 * table is not touched. Whether a handle was closed is found by trying to duplicate it. The last
 * two tests run look-ups on other threads, against a slot still being set up and against a
 * removal.
 */
#include "zyn/transport/alpc/ports/alpc_ports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"

namespace zyn::transport::alpc {
namespace {

using Type = AlpcPorts::Type;

win::HANDLE NewHandle() { return win::CreateEventW(nullptr, true, false, nullptr); }
// Whether `h` still names an object (the table has not closed it).
bool IsOpen(win::HANDLE h) {
  win::HANDLE copy = nullptr;
  // Windows may hand out a closed handle value again, so a test must ask this before it creates
  // further handles.
  if (!win::DuplicateHandle(win::GetCurrentProcess(), h, win::GetCurrentProcess(), &copy, 0, false,
                            win::DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  win::CloseHandle(copy);
  return true;
}

// Only counts references and never deletes itself, so it can live on the stack; starting at 0
// makes the count equal the references others hold.
struct Owner : IAlpcMessageProcessor {
  std::atomic<uint32_t> refs{0};
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  result_t QueryInterface(iid_t, void**) noexcept override { return eNoInterface; }
  result_t ProcessMessage(AlpcMessage&) noexcept override { return 0; }
};

TEST(AlpcPortsTest, AddFindRemoveAndTheOwner) {
  AlpcPorts table;
  Owner owner;
  uint64_t index = 0;
  win::HANDLE h = NewHandle();
  ASSERT_EQ(table.AddPort(Type::Listen, h, &owner, index), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(owner.refs.load(), 1u);
  AlpcPortRef ref;
  EXPECT_EQ(table.FindPort(0, ref, nullptr), eNotFound);
  EXPECT_EQ(table.FindPort(2, ref, nullptr), eNotFound);
  IAlpcMessageProcessor* found = nullptr;
  ASSERT_EQ(table.FindPort(index, ref, &found), 0);
  EXPECT_TRUE(ref.IsLive());
  EXPECT_EQ(ref.handle, h);
  EXPECT_EQ(found, &owner);
  EXPECT_EQ(table.UsesOf(index), 1u);
  // Gives back the reference FindPort added, leaving the table's own for RemovePort to release.
  found->Release();
  ref.Release();
  EXPECT_EQ(table.UsesOf(index), 0u);
  EXPECT_EQ(table.RemovePort(index), 0);
  EXPECT_EQ(owner.refs.load(), 0u);
  EXPECT_FALSE(IsOpen(h));
  ASSERT_EQ(table.FindPort(index, ref, nullptr), 0);
  EXPECT_EQ(ref.type, static_cast<uint32_t>(Type::Free));
  EXPECT_FALSE(ref.IsLive());
  uint64_t again = 0;
  ASSERT_EQ(table.AddPort(Type::Outgoing, NewHandle(), nullptr, again), 0);
  EXPECT_EQ(again, index);  // the free slot is reused
  // The old handle value is closed by now, but the type check fails before the exchange, so it
  // never enters the slot.
  EXPECT_EQ(table.UpdatePort(again, Type::Incoming, h), eInvalidState);
  win::HANDLE none = nullptr;
  EXPECT_EQ(table.UpdatePort(9, Type::Incoming, none), eNotFound);
}

TEST(AlpcPortsTest, RemoveWhileInUseKeepsTheHandleUntilTheLastUse) {
  AlpcPorts table;
  uint64_t index = 0;
  win::HANDLE h = NewHandle();
  ASSERT_EQ(table.AddPort(Type::Incoming, h, nullptr, index), 0);
  // Declared after the table and so destroyed before it, as a held use is given back through the
  // table.
  AlpcPortRef ref;
  ASSERT_EQ(table.FindPort(index, ref, nullptr), 0);
  ASSERT_EQ(table.RemovePort(index), 0);
  EXPECT_EQ(table.TypeOf(index), Type::Closing);
  EXPECT_TRUE(IsOpen(h));
  uint64_t other = 0;
  ASSERT_EQ(table.AddPort(Type::Incoming, NewHandle(), nullptr, other), 0);
  EXPECT_NE(other, index);  // a Closing slot is not reused
  AlpcPortRef closing;
  ASSERT_EQ(table.FindPort(index, closing, nullptr), 0);
  EXPECT_FALSE(closing.IsLive());  // no new use of a Closing slot
  ref.Release();
  EXPECT_FALSE(IsOpen(h));
  EXPECT_EQ(table.TypeOf(index), Type::Free);
  uint64_t third = 0;
  // Slot 1 has been on the free list since its removal and was passed over while Closing; now that
  // it is Free, the same walk picks it.
  ASSERT_EQ(table.AddPort(Type::Incoming, nullptr, nullptr, third), 0);
  EXPECT_EQ(third, index);
}

TEST(AlpcPortsTest, FindPortWaitsWhileTheSlotIsBeingSet) {
  struct Case {
    bool set;  // set by UpdatePort, else abandoned by the guard
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    AlpcPorts table;
    uint64_t index = 0;
    ASSERT_EQ(table.AddPort(Type::WaitForSet, nullptr, nullptr, index), 0);
    // Held by pointer so that the test can end the reservation before the scope does.
    auto guard = std::make_unique<AlpcPortReservation>(index, table);
    // 99 is not a port type, so it shows if the finder never stored one.
    std::atomic<uint32_t> seen{99};
    std::thread finder([&] {
      AlpcPortRef ref;
      ASSERT_EQ(table.FindPort(index, ref, nullptr), 0);
      seen = ref.type;
    });
    win::HANDLE h = NewHandle();
    if (c.set) {
      ASSERT_EQ(table.UpdatePort(index, Type::Incoming, h), 0);
      EXPECT_EQ(h, nullptr);  // the slot had none
      guard->Clear();
    }
    // This must come before the join: in the abandoned case it is what ends the finder's wait.
    // After Clear it changes nothing.
    guard.reset();
    finder.join();
    EXPECT_EQ(seen.load(), static_cast<uint32_t>(c.set ? Type::Incoming : Type::Abandoned));
    // In this case the handle never entered the table, so the test closes it; in the other, the
    // table's destructor does.
    if (!c.set) win::CloseHandle(h);
  }
}

TEST(AlpcPortsTest, ConcurrentUsesAndRemoval) {
  AlpcPorts table;
  uint64_t index = 0;
  win::HANDLE h = NewHandle();
  ASSERT_EQ(table.AddPort(Type::Incoming, h, nullptr, index), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        AlpcPortRef ref;
        // Look-ups succeed before and after the removal; later ones find Closing or Free and take
        // no use.
        ASSERT_EQ(table.FindPort(index, ref, nullptr), 0);
      }
    });
  }
  threads.emplace_back([&] { EXPECT_EQ(table.RemovePort(index), 0); });
  for (auto& t : threads) t.join();
  // The outcome does not depend on timing: with no uses the removal frees the slot itself,
  // otherwise the last of the releases does.
  EXPECT_EQ(table.UsesOf(index), 0u);
  EXPECT_EQ(table.TypeOf(index), Type::Free);
  EXPECT_FALSE(IsOpen(h));
}

}  // namespace
}  // namespace zyn::transport::alpc
