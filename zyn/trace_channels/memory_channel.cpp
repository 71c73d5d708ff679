// zyn/trace_channels/memory_channel.cpp
//
// The memory channel: a ring of the newest trace lines behind a header that a
// dump reader finds by its marker text and value.
#include "zyn/trace_channels/memory_channel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "zyn/base/sync.h"
#include "zyn/tracer/heap_factory.h"

namespace zyn {
namespace {

constexpr uint32_t kMarkerValue = 0xFC97E2D3u;
constexpr size_t kMarkerTextSize = 48;
constexpr size_t kMarkerSize = kMarkerTextSize + 4;  // text, then the value
constexpr uint8_t kMarkerMask = 0xA5;

// Header offsets.
constexpr size_t kAddressOffset = 0;
constexpr size_t kTextOffset = 8;
constexpr size_t kZeroOffset = 56;
constexpr size_t kValueOffset = 60;

constexpr char kEndMarker[] = "End of trace";  // written with its zero: 13 bytes

// The marker (text, then value in little-endian order), each byte combined
// with 0xA5.
struct MaskedMarker {
  uint8_t bytes[kMarkerSize];
};

consteval MaskedMarker MaskMarker() {
  // Dump readers look for this exact text, older class name included.
  constexpr char text[] = "This is memory trace (zyn::trace::MemoryChannel)";
  static_assert(sizeof(text) - 1 == kMarkerTextSize, "the marker text fills 48 bytes");
  MaskedMarker masked{};
  for (size_t i = 0; i < kMarkerTextSize; ++i) {
    masked.bytes[i] = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) ^ kMarkerMask);
  }
  for (size_t i = 0; i < 4; ++i) {
    masked.bytes[kMarkerTextSize + i] =
        static_cast<uint8_t>(static_cast<uint8_t>(kMarkerValue >> (8 * i)) ^ kMarkerMask);
  }
  return masked;
}

// The program keeps the marker only in its masked form, so that a search of a
// dump for the marker finds the buffers' headers and never the program's own
// constant. It is masked when the program is built and never changed, so every
// thread reads the same bytes; each header write unmasks a copy. Volatile
// reads keep the compiler from folding the plain marker into the code.
constinit const volatile MaskedMarker kMaskedMarker = MaskMarker();

// A buffer of `bytes` zero bytes from `allocator` (null: the process heap).
// Throws std::bad_alloc.
vector_t<uint8_t> ZeroBuffer(IAllocator* allocator, size_t bytes) {
  vector_t<uint8_t> buffer(allocator, bytes);  // room for all of it at once
  buffer.append_zeros(bytes);
  return buffer;
}

}  // namespace

MemoryChannel::MemoryChannel(IAllocator* bufferAllocator)
    : m_buffer(ZeroBuffer(bufferAllocator, static_cast<size_t>(kDefaultMemoryTraceSize) + kMemoryTraceHeaderSize)) {
  win::InitializeCriticalSection(&m_guard);
  WriteHeader();
  WriteEndMarker();
}

MemoryChannel::~MemoryChannel() {
  // The freed block must not look like a live trace buffer in a later dump.
  ClearHeader();
  win::DeleteCriticalSection(&m_guard);
}

result_t MemoryChannel::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return HeapFactoryEntry<MemoryChannel, tracer_clsid::kMemoryChannel>(locator, clsid, out);
}

result_t MemoryChannel::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  if (record->level > m_level.load(std::memory_order_relaxed)) return sFalse;
  const size_t prefix = record->prefix.size();
  const size_t message = record->message.size();
  const size_t total = prefix + message + 2;
  SectionLock lock(m_guard);
  if (total > m_size / 2) return eBufferTooSmall;
  if (m_position + total > m_size) KeepNewestHalf(m_size);
  uint8_t* at = Area() + m_position;
  if (prefix != 0) std::memcpy(at, record->prefix.data(), prefix);
  if (message != 0) std::memcpy(at + prefix, record->message.data(), message);
  at[prefix + message] = '\r';
  at[prefix + message + 1] = '\n';
  m_position += static_cast<uint32_t>(total);
  WriteEndMarker();
  return sOk;
}

void MemoryChannel::SetLevel(uint32_t level) noexcept { m_level.store(level, std::memory_order_relaxed); }

uint32_t MemoryChannel::GetLevel() noexcept { return m_level.load(std::memory_order_relaxed); }

result_t MemoryChannel::Configure(const MemoryChannelSettings* settings) noexcept {
  if (settings == nullptr) return eInvalidArgument;
  SectionLock lock(m_guard);
  const result_t r = Resize(settings->size);
  if (ZYN_FAILED(r)) return r;
  m_level.store(settings->level, std::memory_order_relaxed);
  return sOk;
}

result_t MemoryChannel::SetSize(uint32_t size) noexcept {
  SectionLock lock(m_guard);
  return Resize(size);
}

std::vector<uint8_t> MemoryChannel::TEST_Buffer() {
  SectionLock lock(m_guard);
  return std::vector<uint8_t>(m_buffer.begin(), m_buffer.end());
}

uint32_t MemoryChannel::TEST_Position() {
  SectionLock lock(m_guard);
  return m_position;
}

result_t MemoryChannel::Resize(uint32_t size) noexcept {
  if (size == m_size) return sOk;
  const size_t bytes = static_cast<size_t>(size) + kMemoryTraceHeaderSize;
  if (size > m_size) {
    // The larger buffer is made before anything changes, so that a shortage
    // leaves the area, its size and its lines exactly as they were (the size
    // never runs ahead of the buffer).
    vector_t<uint8_t> grown;
    try {
      grown = ZeroBuffer(m_buffer.get_allocator(), bytes);
    } catch (...) {
      WriteHeader();
      return eOutOfMemory;
    }
    std::memcpy(grown.data() + kMemoryTraceHeaderSize, Area(), m_size);
    ClearHeader();  // the old block goes back to the heap without a header
    m_buffer.swap(grown);
  } else {
    ClearHeader();
    if (m_position > size) KeepNewestHalf(size);
    // Lines past the new end are dropped; leave none of their text behind.
    std::memset(Area() + size, 0, m_size - size);
    m_buffer.resize(bytes);  // shrinking keeps the block: cannot fail
  }
  m_size = size;
  WriteHeader();
  WriteEndMarker();
  return sOk;
}

void MemoryChannel::KeepNewestHalf(uint32_t limit) noexcept {
  const uint32_t half = limit / 2;
  uint8_t* area = Area();
  std::memmove(area, area + (m_position - half), half);
  m_position = half;
  std::memset(area + half, 0, limit - half);
}

void MemoryChannel::WriteHeader() noexcept {
  uint8_t* header = m_buffer.data();
  const uint64_t address = reinterpret_cast<uintptr_t>(static_cast<void*>(this));
  for (size_t i = 0; i < 8; ++i) header[kAddressOffset + i] = static_cast<uint8_t>(address >> (8 * i));
  for (size_t i = 0; i < kMarkerTextSize; ++i) {
    header[kTextOffset + i] = static_cast<uint8_t>(kMaskedMarker.bytes[i] ^ kMarkerMask);
  }
  std::memset(header + kZeroOffset, 0, 4);
  for (size_t i = 0; i < 4; ++i) {
    header[kValueOffset + i] = static_cast<uint8_t>(kMaskedMarker.bytes[kMarkerTextSize + i] ^ kMarkerMask);
  }
}

void MemoryChannel::ClearHeader() noexcept { std::memset(m_buffer.data(), 0, kMemoryTraceHeaderSize); }

void MemoryChannel::WriteEndMarker() noexcept {
  const size_t room = m_size - m_position;
  std::memcpy(Area() + m_position, kEndMarker, std::min(sizeof(kEndMarker), room));
}

}  // namespace zyn
