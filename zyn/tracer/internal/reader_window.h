// zyn/tracer/internal/reader_window.h
//
// `zyn::detail::ReaderWindow`: how the tracer, the formatter and the
// multiplexer let every tracing thread use the pointer its records go to
// without a lock and without a reference of its own, while a rare writer
// replaces it. Readers count themselves in the window for as long as they
// use the pointer (the whole call through it); a writer publishes the new
// pointer and drains the window before it releases the old one.
//
//   { zyn::detail::ReaderWindow::Scope in(m_window); ITraceChannel* c = m_channel.load(std::memory_order_seq_cst);
//   ...c->Trace(...)... } old = m_channel.exchange(next, std::memory_order_seq_cst); m_window.Drain();  // then release
//   `old`
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace zyn::detail {

// The reader slot of the calling thread. The first kReaderSlots threads that
// trace at the same time each own a slot (given back when the thread ends),
// so they count themselves on cache lines of their own, and only the owner
// writes its counters; further threads share the slot kSharedReaderSlot.
inline constexpr size_t kReaderSlots = 16;
inline constexpr size_t kSharedReaderSlot = kReaderSlots;
size_t ThisThreadReaderSlot() noexcept;

// zyn::detail::ReaderWindow
//
// Readers never wait for a writer. Writers must be serialised by their owner
// (its configuration lock) and must not be inside the window themselves (a
// writer called from inside a call through the pointer would wait for
// itself). Each reader slot has two counters, one per epoch; a reader counts
// itself in the current epoch, a writer flips the epoch and waits only for
// the readers of the old one, so a steady stream of new readers cannot keep
// it waiting.
//
// Why it is safe (all operations sequentially consistent): a reader
// increments its counter and then checks that the epoch is still the one it
// counted in (else it leaves and starts again) before it loads the pointer; a
// writer stores the new pointer, flips the epoch and then reads the old
// epoch's counters. A reader whose increment the writer does not see loads
// the pointer after the writer's store, so it has the new one; a reader that
// counted in the new epoch saw the flip, which comes after the store. A
// reader of an epoch flipped twice meanwhile was seen and waited for by the
// writer of the first flip.
class ReaderWindow {
 public:
  ReaderWindow() noexcept = default;
  ReaderWindow(const ReaderWindow&) = delete;
  ReaderWindow& operator=(const ReaderWindow&) = delete;

  // Enters the window for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(const ReaderWindow& window) noexcept : m_slot(ThisThreadReaderSlot()) {
      m_counter = window.Enter(m_slot);
    }
    ~Scope() { Leave(*m_counter, m_slot); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const size_t m_slot;
    std::atomic<uint32_t>* m_counter;
  };

  // zyn::detail::ReaderWindow::Drain()
  //
  // Waits until no reader that may still use the old pointer is inside the
  // window. Call after publishing the new pointer with a sequentially
  // consistent store or exchange. Waits as long as the calls through the old
  // pointer take.
  void Drain() const noexcept {
    const uint32_t old = m_epoch.fetch_xor(1, std::memory_order_seq_cst);
    for (const Slot& slot : m_slots) {
      while (slot.readers[old].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }

 private:
  static constexpr size_t kCacheLine = 64;

  // 64 bytes, so that the counters of two slots never share a cache line
  // (the owning objects come from allocators that align to 16 bytes only).
  struct Slot {
    std::atomic<uint32_t> readers[2] = {0, 0};  // per epoch
    char pad[kCacheLine - 2 * sizeof(std::atomic<uint32_t>)];
  };

  std::atomic<uint32_t>* Enter(size_t index) const noexcept {
    Slot& slot = m_slots[index];
    for (;;) {
      const uint32_t epoch = m_epoch.load(std::memory_order_seq_cst);
      std::atomic<uint32_t>& counter = slot.readers[epoch];
      counter.fetch_add(1, std::memory_order_seq_cst);
      if (m_epoch.load(std::memory_order_seq_cst) == epoch) return &counter;
      Leave(counter, index);  // a writer flipped meanwhile
    }
  }

  // The counter of an owned slot is written by its owner only, so leaving
  // needs no read-modify-write, only the release order (everything read
  // through the pointer comes before the count that a writer waits for).
  static void Leave(std::atomic<uint32_t>& counter, size_t index) noexcept {
    if (index != kSharedReaderSlot) {
      counter.store(counter.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    } else {
      counter.fetch_sub(1, std::memory_order_release);
    }
  }

  mutable std::atomic<uint32_t> m_epoch{0};
  [[maybe_unused]] char
      m_pad[kCacheLine - sizeof(std::atomic<uint32_t>)];  // read by every reader, written by no reader
  mutable Slot m_slots[kReaderSlots + 1];                 // the owned slots, then the shared one
};

}  // namespace zyn::detail
