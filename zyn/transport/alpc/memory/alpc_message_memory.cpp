/*
 * Hands out message buffers from 64-KB mappings in which page 0 holds the block header and the 15
 * attribute areas, and pages 1 to 15 hold the messages. A block's occupancy bits decide which list
 * it is on: one with a free slot is on m_available, a full one on m_full. Allocate and Free move
 * blocks between the lists under m_lock, while the attribute stride is settled once, before that
 * lock is taken.
 */
#include "zyn/transport/alpc/memory/alpc_message_memory.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstring>

#include "zyn/transport/alpc/api/alpc_api.h"

namespace zyn::transport::alpc {

// The block header at offset 0: list links, the marker at 16 and the
// occupancy at 20 (bit 0 stands for page 0 and is always set).
struct AlpcMessageMemory::Block {
  Block* next;
  Block* prev;
  uint32_t marker;
  uint16_t occupancy;
};

void AlpcMessageMemory::List::Append(Block* b) noexcept {
  b->next = nullptr;
  b->prev = tail;
  (tail ? tail->next : head) = b;
  tail = b;
  ++count;
}

// A missing neighbour means the block is at that end, so the head or tail moves instead. The block
// must be on this very list, otherwise the ends and the count of the wrong list change.
void AlpcMessageMemory::List::Unlink(Block* b) noexcept {
  (b->prev ? b->prev->next : head) = b->next;
  (b->next ? b->next->prev : tail) = b->prev;
  b->next = b->prev = nullptr;
  --count;
}

AlpcMessageMemory& AlpcMessageMemory::Instance() noexcept {
  static AlpcMessageMemory memory(nullptr);
  return memory;
}

// Unmaps full and partly used blocks alike without taking the lock, so no buffer may still be in
// use and no other thread may be calling.
AlpcMessageMemory::~AlpcMessageMemory() {
  for (List* list : {&m_available, &m_full}) {
    while (Block* b = list->head) {
      list->Unlink(b);
      ::munmap(b, kAlpcBlockSize);
    }
  }
}

// Runs once, before any lock is taken: racing first allocations wait for
// the one that sizes, so the stride is only ever stored once.
result_t AlpcMessageMemory::Size() noexcept {
  // Returning early still completes the once, so a failure is remembered and every later Allocate
  // on this allocator gives the same code.
  std::call_once(m_sized, [this] {
    HeaderSizeFn headerSize = m_headerSize;
    if (headerSize == nullptr) {
      m_sizeResult = EnsureAlpcApi(nullptr);
      if (ZYN_FAILED(m_sizeResult)) return;
      headerSize = alpcApi.AlpcGetHeaderSize;
    }
    const uint32_t size = headerSize(MessageAttributes::Allocated);
    if (size == 0) {
      m_sizeResult = ePlatformError;
      return;
    }
    if (size > 256) {
      m_sizeResult = eNotSupported;
      return;
    }
    // Rounds up to a multiple of 16: 16 stays 16, 17 becomes 32, 100 becomes 112. The largest
    // accepted size, 256, puts the end of the 15 areas at 256 * 15 + 32 = 3872, still inside page
    // 0.
    const uint32_t stride = ((size - 1) & ~uint32_t{15}) + 16;
    if (stride * kAlpcSlotsPerBlock + m_attributeOffset >= kAlpcMessageBufferSize) {
      m_sizeResult = eNotSupported;
      return;
    }
    m_stride = stride;
  });
  return m_sizeResult;
}

result_t AlpcMessageMemory::Allocate(AlpcMessageBuffer& buffer) noexcept {
  Free(buffer);
  if (result_t r = Size(); ZYN_FAILED(r)) return r;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_available.head == nullptr) {
    void* memory = ::mmap(nullptr, kAlpcBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return eOutOfMemory;
    auto* b = static_cast<Block*>(memory);
    b->marker = kAlpcBlockMarker;
    // Bit 0 is taken from the start so that page 0 is never handed out; the links need no set-up
    // because Append writes them.
    b->occupancy = 1;
    m_available.Append(b);
  }
  static_assert(offsetof(Block, marker) == 16 && offsetof(Block, occupancy) == 20);
  Block* b = m_available.head;
  uint32_t slot = 1;
  while (slot <= kAlpcSlotsPerBlock && (b->occupancy & (1u << slot)) != 0) ++slot;
  if (slot > kAlpcSlotsPerBlock) return eUnexpected;
  b->occupancy = static_cast<uint16_t>(b->occupancy | (1u << slot));
  auto* base = reinterpret_cast<uint8_t*>(b);
  buffer.block = b;
  buffer.message = reinterpret_cast<win::PORT_MESSAGE*>(base + slot * kAlpcMessageBufferSize);
  // Slots count from 1 but attribute areas from 0: slot 3 has its message at 0x3000 and its
  // attributes two strides past the offset.
  buffer.attributes = reinterpret_cast<win::ALPC_MESSAGE_ATTRIBUTES*>(base + m_attributeOffset + (slot - 1) * m_stride);
  buffer.fallback = 0;
  if (b->occupancy == 0xFFFF) {
    m_available.Unlink(b);
    m_full.Append(b);
  }
  return 0;
}

void AlpcMessageMemory::Free(AlpcMessageBuffer& buffer) noexcept {
  if (buffer.block == nullptr) return;
  auto* b = static_cast<Block*>(buffer.block);
  // The slot is recovered from the message address, so `message` must still be what Allocate
  // stored.
  const size_t slot = static_cast<size_t>(reinterpret_cast<uint8_t*>(buffer.message) - reinterpret_cast<uint8_t*>(b)) /
                      kAlpcMessageBufferSize;
  buffer.block = nullptr;
  buffer.message = nullptr;
  buffer.attributes = nullptr;
  Block* release = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const uint16_t before = b->occupancy;
    b->occupancy = static_cast<uint16_t>(before & ~(1u << slot));
    // Only page 0 is left. The block had a single slot in use and so was on m_available, never on
    // m_full. It is kept if no other block has a free slot, which spares a new mapping when one
    // buffer is allocated and freed repeatedly.
    if (b->occupancy == 1) {
      m_available.Unlink(b);
      if (m_available.head == nullptr) {
        m_available.Append(b);  // kept as the spare
      } else {
        release = b;
      }
    } else if (before == 0xFFFF) {
      m_full.Unlink(b);
      m_available.Append(b);
    }
  }
  // The block is on no list by now, so it can be unmapped after the lock is released without
  // holding up other threads.
  if (release != nullptr) ::munmap(release, kAlpcBlockSize);
}

size_t AlpcMessageMemory::AvailableBlocks() const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_available.count;
}

size_t AlpcMessageMemory::FullBlocks() const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_full.count;
}

}  // namespace zyn::transport::alpc
