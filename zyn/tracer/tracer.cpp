// zyn/tracer/tracer.cpp
//
// The tracer object: level test, record buffers, stamping and hand-over to the
// output channel.
#include "zyn/tracer/tracer.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "platform/win/sync/thread.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/process.h"
#include "zyn/base/exception.h"
#include "zyn/tracer/internal/published_channel.h"

namespace zyn {

namespace {

// Every record block starts with the record's level.
constexpr size_t kRecordHeader = sizeof(uint32_t);

}  // namespace

namespace detail {

namespace {

constexpr size_t kNoReaderSlot = ~size_t{0};

// Bit i set: reader slot i is owned by a running thread.
std::atomic<uint32_t> g_ownedReaderSlots{0};
static_assert(kReaderSlots <= 32, "one bit per owned slot");

// The calling thread's slot; trivially destructible, so it stays readable
// after the thread's other thread-local objects are gone.
thread_local size_t t_readerSlot = kNoReaderSlot;

// Gives the thread's owned slot back when the thread ends; a trace from a
// later thread-local destructor then uses the shared slot.
struct ReaderSlotReturn {
  ~ReaderSlotReturn() {
    const size_t slot = t_readerSlot;
    t_readerSlot = kSharedReaderSlot;
    if (slot < kReaderSlots) {
      // Release: the next owner's plain updates of the counters build on this
      // thread's last ones.
      g_ownedReaderSlots.fetch_and(~(uint32_t{1} << slot), std::memory_order_release);
    }
  }
};

size_t TakeReaderSlot() noexcept {
  t_readerSlot = kSharedReaderSlot;
  constexpr uint32_t kAll = kReaderSlots == 32 ? ~uint32_t{0} : (uint32_t{1} << kReaderSlots) - 1;
  uint32_t owned = g_ownedReaderSlots.load(std::memory_order_relaxed);
  while (owned != kAll) {
    const auto slot = static_cast<size_t>(std::countr_one(owned));
    if (g_ownedReaderSlots.compare_exchange_weak(owned, owned | (uint32_t{1} << slot), std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
      t_readerSlot = slot;
      thread_local ReaderSlotReturn giveBack;  // constructed here, on the thread's first take
      (void)giveBack;
      break;
    }
  }
  return t_readerSlot;
}

}  // namespace

size_t ThisThreadReaderSlot() noexcept {
  const size_t slot = t_readerSlot;
  return slot != kNoReaderSlot ? slot : TakeReaderSlot();
}

}  // namespace detail

Tracer::Tracer(const services::ServiceCreation& creation) noexcept : m_allocator(creation.allocator) {
  // No channel yet: refuse every level, inline as well.
  m_gate.store(GateFor(m_level, nullptr), std::memory_order_relaxed);
}

Tracer::~Tracer() { ReleaseObject(m_channel.load(std::memory_order_relaxed)); }

result_t Tracer::InitializeObject() noexcept { return m_lock.Create(); }

result_t Tracer::ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept {
  if (buffer == nullptr) return eInvalidArgument;
  if (*buffer == nullptr) {
    // The refusal path of every trace statement: one relaxed load, no lock,
    // no stack frame (the allocating paths are tail calls).
    if (!MayAccept(level)) return eNotMatched;
    return OpenRecord(level, buffer, size);
  }
  return EnlargeRecord(buffer, size);
}

result_t Tracer::OpenRecord(uint32_t level, char** buffer, size_t size) noexcept {
  if (size > SIZE_MAX - kRecordHeader) return eOutOfMemory;
  void* block = m_allocator->Alloc(size + kRecordHeader);
  if (block == nullptr) return eOutOfMemory;
  std::memcpy(block, &level, sizeof level);
  *buffer = static_cast<char*>(block) + kRecordHeader;
  return sOk;
}

result_t Tracer::EnlargeRecord(char** buffer, size_t size) noexcept {
  void* block = *buffer - kRecordHeader;
  void* grown = size <= SIZE_MAX - kRecordHeader ? m_allocator->Realloc(block, size + kRecordHeader) : nullptr;
  if (grown == nullptr) {
    m_allocator->Free(block);
    *buffer = nullptr;
    return eOutOfMemory;
  }
  *buffer = static_cast<char*>(grown) + kRecordHeader;
  return sOk;
}

result_t Tracer::SubmitRecord(char* text, size_t length) noexcept {
  if (text == nullptr) return eInvalidArgument;
  void* const block = text - kRecordHeader;
  result_t r = sFalse;  // no channel (it went away after the record was reserved)
  {
    // The channel is used inside the window, without a reference of its own:
    // SetChannel releases the old channel only once the window has drained.
    detail::ReaderWindow::Scope in(m_window);
    ITraceChannel* const channel = m_channel.load(std::memory_order_seq_cst);
    if (channel != nullptr) {
      if (length == static_cast<size_t>(-1)) length = std::strlen(text);
      TraceRecord record;
      record.text = make_range(static_cast<const char*>(text), length);
      record.message = record.text;
      record.threadId = win::GetCurrentThreadId();
      win::FILETIME now;
      win::GetSystemTimeAsFileTime(&now);
      record.time = win::FileTimeToUint64(now);
      std::memcpy(&record.level, block, sizeof record.level);
      record.processId = win::GetCurrentProcessId();  // kept by the platform, not a system call
      r = channel->Trace(&record);
    }
  }
  m_allocator->Free(block);
  return r;
}

result_t Tracer::SetChannel(ITraceChannel* channel) noexcept {
  return detail::ReplacePublished(m_lock, m_window, m_channel, channel, [this](ITraceChannel* next) noexcept {
    m_gate.store(GateFor(m_level, next), std::memory_order_relaxed);
  });
}

result_t Tracer::GetChannel(ITraceChannel** channel) noexcept {
  return detail::CopyPublished(m_lock, m_channel, channel);
}

result_t Tracer::SetLevel(uint32_t level) noexcept {
  try {
    ExclusiveLockGuard guard(m_lock);
    m_level = level;
    m_gate.store(GateFor(m_level, m_channel.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    return sOk;
  } catch (...) {
    return ManageException();
  }
}

result_t Tracer::GetLevel(uint32_t* level) noexcept {
  if (level == nullptr) return eInvalidArgument;
  try {
    SharedLockGuard guard(m_lock);
    *level = m_level;
    return sOk;
  } catch (...) {
    return ManageException();
  }
}

}  // namespace zyn
