/*
 * Checks how the message allocator carves blocks into slots, moves blocks between its available
 * and full counts, and refuses unusable attribute sizes. The tests inject a size function so that
 * the layout is known in advance, apart from one that goes through the process-wide instance. The
 * first test is one long sequence: every step relies on the occupancy the step before it left, so
 * its calls cannot be reordered. The last test runs the same allocate and free cycle from four
 * threads.
 */
#include "zyn/transport/alpc/memory/alpc_message_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace zyn::transport::alpc {
namespace {

uint32_t Size96(uint32_t) { return 96; }
uint32_t Size257(uint32_t) { return 257; }
uint32_t Size0(uint32_t) { return 0; }

TEST(AlpcMessageMemoryTest, FifteenSlotsFillABlockAndTheSixteenthMakesASecond) {
  AlpcMessageMemory memory(&Size96);
  std::vector<AlpcMessageBuffer> buffers(16);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(memory.Allocate(buffers[i]), 0);
  EXPECT_EQ(memory.AvailableBlocks(), 0u);
  EXPECT_EQ(memory.FullBlocks(), 1u);
  EXPECT_EQ(memory.AttributeStride(), 96u);
  auto* block = static_cast<uint8_t*>(buffers[0].block);
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffers[i].block, block);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(buffers[i].GetMessage()), block + (i + 1) * 4096);
    // Attribute areas share the first page with a 32-byte block header, and messages take the
    // fifteen pages after it. Slot 4, for example, has its attributes at 32 + 4 * 96 = 416 and its
    // message at 5 * 4096 = 20480.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(buffers[i].GetAttributes()), block + 32 + i * 96);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffers[i].GetMessage()) % 4096, 0u);
  }
  uint32_t marker;
  uint16_t occupancy;
  std::memcpy(&marker, block + 16, 4);
  std::memcpy(&occupancy, block + 20, 2);
  EXPECT_EQ(marker, kAlpcBlockMarker);
  // Fifteen taken slots show as sixteen set bits, so one bit of the mask does not stand for a
  // slot.
  EXPECT_EQ(occupancy, 0xFFFF);
  ASSERT_EQ(memory.Allocate(buffers[15]), 0);
  EXPECT_NE(buffers[15].block, block);
  EXPECT_EQ(memory.AvailableBlocks(), 1u);
  EXPECT_EQ(memory.FullBlocks(), 1u);

  // One slot of the full block freed: back on the list; the next allocation
  // takes that slot once the block is at the head of the list.
  memory.Free(buffers[4]);
  EXPECT_EQ(buffers[4].block, nullptr);
  EXPECT_EQ(memory.FullBlocks(), 0u);
  EXPECT_EQ(memory.AvailableBlocks(), 2u);
  memory.Free(buffers[15]);  // the second block empties while the first has room: released
  EXPECT_EQ(memory.AvailableBlocks(), 1u);
  ASSERT_EQ(memory.Allocate(buffers[4]), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(buffers[4].GetMessage()), block + 5 * 4096);

  // The last used slot of the only block with free slots: the block stays.
  for (int i = 0; i < 15; ++i) memory.Free(buffers[i]);
  EXPECT_EQ(memory.AvailableBlocks(), 1u);
  ASSERT_EQ(memory.Allocate(buffers[0]), 0);
  EXPECT_EQ(buffers[0].block, block);
  // Allocating into a buffer that holds a slot gives that slot back first.
  ASSERT_EQ(memory.Allocate(buffers[0]), 0);
  // Had the old slot been kept, the second allocation would have landed on slot 1 at block + 8192.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(buffers[0].GetMessage()), block + 4096);
  memory.Free(buffers[0]);
}

TEST(AlpcMessageMemoryTest, AttributeSizeOutOfRangeFailsEveryAllocation) {
  struct Case {
    AlpcMessageMemory::HeaderSizeFn fn;
    result_t expected;
  } cases[] = {{&Size257, eNotSupported}, {&Size0, ePlatformError}};
  for (const Case& c : cases) {
    AlpcMessageMemory memory(c.fn);
    AlpcMessageBuffer buffer;
    EXPECT_EQ(memory.Allocate(buffer), c.expected);
    // The second call shows that a failed first attempt leaves nothing behind that would let a
    // later one succeed.
    EXPECT_EQ(memory.Allocate(buffer), c.expected);
    EXPECT_EQ(buffer.block, nullptr);
  }
}

TEST(AlpcMessageMemoryTest, TheProcessWideAllocatorSizesThroughTheSystemInterface) {
  AlpcMessageBuffer buffer;
  ASSERT_EQ(AlpcMessageMemory::Instance().Allocate(buffer), 0);
  EXPECT_EQ(AlpcMessageMemory::Instance().AttributeStride(), 96u);  // 8 + 24 + 32 + 32
  AlpcMessageMemory::Instance().Free(buffer);
}

TEST(AlpcMessageMemoryTest, ThreadsAllocateAndFreeTogether) {
  AlpcMessageMemory memory(&Size96);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&memory] {
      // Four threads holding 20 slots each can need 80 at once, which takes at least six blocks of
      // fifteen, so blocks are created and released under contention.
      std::vector<AlpcMessageBuffer> held(20);
      for (int round = 0; round < 50; ++round) {
        for (auto& b : held) ASSERT_EQ(memory.Allocate(b), 0);
        for (auto& b : held) b.GetMessage()->DataLength = 7;
        for (auto& b : held) memory.Free(b);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(memory.FullBlocks(), 0u);
  // However many blocks the threads needed, one empty block remains.
  EXPECT_EQ(memory.AvailableBlocks(), 1u);
}

}  // namespace
}  // namespace zyn::transport::alpc
