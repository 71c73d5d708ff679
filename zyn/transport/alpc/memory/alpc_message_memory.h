// zyn/transport/alpc/memory/alpc_message_memory.h
//
// The message memory of the ALPC layer: `AlpcMessageMemory`, the
// process-wide allocator of message buffer pairs (a page-aligned 4-KB
// message buffer and its attribute area), carved out of 64-KB blocks of 15
// slots with one empty block kept as a spare, and `AlpcMessageBuffer`, the
// handle a message keeps on its pair.
//
//   AlpcMessageBuffer buffer;
//   if (result_t r = AlpcMessageMemory::Instance().Allocate(buffer); ZYN_FAILED(r)) return r;
//   ... buffer.GetMessage(), buffer.GetAttributes() ...
//   AlpcMessageMemory::Instance().Free(buffer);
//
// Thread-safe: any thread allocates and frees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/win/alpc/alpc.h"
#include "zyn/base/result.h"

namespace zyn::transport::alpc {

inline constexpr size_t kAlpcMessageBufferSize = 4096;
inline constexpr size_t kAlpcBlockSize = 0x10000;
inline constexpr uint32_t kAlpcBlockMarker = 0xA1BCA1BCu;
inline constexpr uint32_t kAlpcSlotsPerBlock = 15;

// zyn::transport::alpc::AlpcMessageBuffer
//
// One buffer pair; `block` is null when the pair is not the allocator's
// (nothing held, or fallback buffers with `fallback` 1).
struct AlpcMessageBuffer {
  void* block = nullptr;
  win::PORT_MESSAGE* message = nullptr;
  win::ALPC_MESSAGE_ATTRIBUTES* attributes = nullptr;
  uint32_t fallback = 0;

  win::PORT_MESSAGE* GetMessage() const noexcept { return message; }
  win::ALPC_MESSAGE_ATTRIBUTES* GetAttributes() const noexcept { return attributes; }
};

class AlpcMessageMemory {
 public:
  // The size of the attribute header for the given attribute bits.
  using HeaderSizeFn = uint32_t (*)(uint32_t flags);

  // The process-wide allocator (sizes its slots through the ALPC system
  // interface, which its first allocation initialises).
  static AlpcMessageMemory& Instance() noexcept;

  // An allocator of its own (tests): `headerSize` replaces the system
  // interface's AlpcGetHeaderSize.
  explicit AlpcMessageMemory(HeaderSizeFn headerSize) noexcept : m_headerSize(headerSize) {}
  ~AlpcMessageMemory();
  AlpcMessageMemory(const AlpcMessageMemory&) = delete;
  AlpcMessageMemory& operator=(const AlpcMessageMemory&) = delete;

  // AlpcMessageMemory::Allocate()
  //
  // Gives back what `buffer` holds, then fills it with a fresh slot. Codes:
  // the system interface's failed status; ePlatformError for an attribute
  // size of 0; eNotSupported for one above 256; eOutOfMemory when no block
  // can be made; eUnexpected when the lists are inconsistent.
  [[nodiscard]] result_t Allocate(AlpcMessageBuffer& buffer) noexcept;

  // AlpcMessageMemory::Free()
  //
  // Returns the slot `buffer` holds (if any) and clears its block. Never
  // fails.
  void Free(AlpcMessageBuffer& buffer) noexcept;

  // Blocks with a free slot and blocks without one (tests).
  size_t AvailableBlocks() const noexcept;
  size_t FullBlocks() const noexcept;
  // The attribute stride (0 before the first allocation).
  uint32_t AttributeStride() const noexcept { return m_stride; }

 private:
  struct Block;
  struct List {
    Block* head = nullptr;
    Block* tail = nullptr;
    size_t count = 0;
    void Append(Block* b) noexcept;
    void Unlink(Block* b) noexcept;
  };

  result_t Size() noexcept;

  HeaderSizeFn m_headerSize;
  std::once_flag m_sized;
  result_t m_sizeResult = 0;
  uint32_t m_stride = 0;
  uint32_t m_attributeOffset = 32;
  mutable std::mutex m_lock;
  List m_available;
  List m_full;
};

}  // namespace zyn::transport::alpc
