// zyn/trace_channels/memory_channel.h
//
// `zyn::MemoryChannel`: the output channel that keeps the most recent
// trace lines in a memory buffer whose 64-byte header can be found in a
// process dump, and its control interface `zyn::IMemoryChannelControl` with
// the settings record `zyn::MemoryChannelSettings`. Made through its class
// factory (class id 0xD175B2A3), which the tracer's module entry offers.
//
//   zyn::objptr_t<zyn::IMemoryChannelControl> control;
//   if (ZYN_SUCCEEDED(zyn::CreateObject(&zyn::MemoryChannel::GetFactory, locator,
//                                       zyn::tracer_clsid::kMemoryChannel, control)))
//     r = control->SetSize(0x40000);
//
// Buffer layout (little-endian), header then area:
//   0  8   address of the channel object
//   8  48  "This is memory trace (zyn::trace::MemoryChannel)" (no zero)
//   56 4   zero
//   60 4   0xFC97E2D3 (bytes D3 E2 97 FC)
//   64 ... the area: lines of prefix, message, "\r\n", oldest first, and
//          "End of trace" with its zero right after the newest line (cut
//          where the area ends).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win/sync/critical_section.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/tracer/channel.h"

namespace zyn {

// zyn::MemoryChannelSettings
//
// What IMemoryChannelControl::Configure takes: the threshold and the area
// size in bytes.
struct MemoryChannelSettings {
  uint32_t level;
  uint32_t size;
};

// zyn::IMemoryChannelControl (0xC0D69049)
//
// The configuration interface of the memory channel. Slots are fixed; add new
// methods only at the end. Thread-safe.
struct IMemoryChannelControl : IObject {
  static constexpr iid_t uuid = 0xC0D69049u;

  // Slot 3. Stores the threshold: records above it are not written.
  virtual void SetLevel(uint32_t level) noexcept = 0;
  // Slot 4. The threshold (the value itself, not a result code).
  virtual uint32_t GetLevel() noexcept = 0;
  // Slot 5. Resizes the area to `settings->size` (as SetSize) and, when that
  // succeeds, sets the threshold to `settings->level`. eOutOfMemory
  // (eOutOfMemory): the area and the threshold are unchanged. Null `settings`:
  // eInvalidArgument. Else 0.
  [[nodiscard]] virtual result_t Configure(const MemoryChannelSettings* settings) noexcept = 0;
  // Slot 6. Resizes the area to `size` bytes. The current size changes
  // nothing. A smaller size that the written lines no longer fit keeps the
  // newest half of the new size. eOutOfMemory: no room for a
  // larger buffer; the area, its lines and the header are unchanged. Else 0.
  [[nodiscard]] virtual result_t SetSize(uint32_t size) noexcept = 0;
};

// The size of the header in front of the area.
inline constexpr size_t kMemoryTraceHeaderSize = 64;
// The area size of a new memory channel (128 KiB).
inline constexpr uint32_t kDefaultMemoryTraceSize = 0x20000;

// zyn::MemoryChannel
//
// Answers 0 and ITraceChannel (its primary interface) and
// IMemoryChannelControl. Threshold 1000 and an area of 128 KiB at creation.
// Trace and the resizing calls run under the channel's critical section, so
// lines never interleave; the threshold is a relaxed atomic. The object and
// its buffer come from the process heap.
class MemoryChannel : public ObjectImpl<ITraceChannel, IMemoryChannelControl> {
 public:
  // A channel in its creation state: threshold 1000, area 0x20000 bytes of
  // zeros, header written, "End of trace" at the start of the area.
  // `bufferAllocator` is where the buffer comes from (null: the process heap,
  // as the factory makes it; tests pass a failing allocator). Throws
  // std::bad_alloc when the buffer cannot be allocated.
  explicit MemoryChannel(IAllocator* bufferAllocator = nullptr);
  MemoryChannel(const MemoryChannel&) = delete;
  MemoryChannel& operator=(const MemoryChannel&) = delete;

  // zyn::MemoryChannel::GetFactory()
  //
  // The factory getter (GetObjectFactoryFn): class id 0xD175B2A3 gives a new
  // factory whose CreateInstance makes a channel and answers the requested
  // id; any other id sets *out to null and gives eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

  // ITraceChannel, slot 3.
  //   1               the record's level is above the threshold;
  //   eBufferTooSmall a line (prefix + message + "\r\n") longer than half the
  //                   area (eBufferTooSmall); nothing written, content kept;
  //   0               written. When the line does not fit behind the newest
  //                   one, the oldest half of the area is dropped first: the
  //                   half-area that ends at the write position moves to the
  //                   start and the rest is zeroed. "End of trace" follows.
  result_t Trace(const TraceRecord* record) noexcept override;

  // IMemoryChannelControl: see there.
  void SetLevel(uint32_t level) noexcept override;
  uint32_t GetLevel() noexcept override;
  result_t Configure(const MemoryChannelSettings* settings) noexcept override;
  result_t SetSize(uint32_t size) noexcept override;

  // zyn::MemoryChannel::TEST_Buffer()
  //
  // A copy of the whole buffer (header and area), taken under the critical
  // section. For tests.
  std::vector<uint8_t> TEST_Buffer();
  // zyn::MemoryChannel::TEST_Position()
  //
  // The write position in the area. For tests.
  uint32_t TEST_Position();

 protected:
  ~MemoryChannel() override;

 private:
  // Resizes the area to `size` (see SetSize). Caller holds m_guard.
  [[nodiscard]] result_t Resize(uint32_t size) noexcept;
  // Keeps the newest half of `limit` bytes: moves the limit/2 bytes that end
  // at the position to the start of the area, puts the position behind them
  // and zeroes the area up to `limit`. Caller holds m_guard; the position must
  // lie within (limit/2, size].
  void KeepNewestHalf(uint32_t limit) noexcept;
  // Writes the 64-byte header into the buffer. Caller holds m_guard.
  void WriteHeader() noexcept;
  // Zeroes the 64-byte header, so that a buffer given up leaves no header
  // behind in the heap. Caller holds m_guard.
  void ClearHeader() noexcept;
  // Writes "End of trace" and its zero at the position (cut where the area
  // ends) without moving the position. Caller holds m_guard.
  void WriteEndMarker() noexcept;
  uint8_t* Area() noexcept { return m_buffer.data() + kMemoryTraceHeaderSize; }

  std::atomic<uint32_t> m_level{kDefaultTraceThreshold};
  // Guarded by m_guard.
  uint32_t m_size = kDefaultMemoryTraceSize;
  vector_t<uint8_t> m_buffer;  // always m_size + 64 bytes
  uint32_t m_position = 0;     // at most m_size
  win::CRITICAL_SECTION m_guard;
};

}  // namespace zyn
