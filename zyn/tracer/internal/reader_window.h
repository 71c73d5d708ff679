// zyn/tracer/internal/reader_window.h
//
// `zyn::detail::ReaderWindow`: how the tracer, the formatter and the
// multiplexer let every tracing thread read the pointer its records go to
// (and take a reference to it) without a lock, while a rare writer replaces
// it. Readers count themselves in the window for the few instructions between
// loading the pointer and adding their reference; a writer publishes the new
// pointer and drains the window before it releases the old one.
//
//   { zyn::detail::ReaderWindow::Scope in(m_window); channel.reset(m_channel.load(std::memory_order_seq_cst)); }
//   old = m_channel.exchange(next, std::memory_order_seq_cst); m_window.Drain();  // then release `old`
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace zyn::detail {

// zyn::detail::ReaderWindow
//
// Readers never wait. Writers must be serialised by their owner (its
// configuration lock) and must not be inside the window themselves. The rule
// that makes it safe: a reader enters (sequentially consistent increment)
// before it loads the published pointer, and a writer loads the count
// (sequentially consistent) after it stored the new pointer; so a writer that
// sees an empty window knows that no reader still holds the old pointer
// without having taken its own reference, and every reader that comes later
// sees the new pointer.
class ReaderWindow {
 public:
  ReaderWindow() noexcept = default;
  ReaderWindow(const ReaderWindow&) = delete;
  ReaderWindow& operator=(const ReaderWindow&) = delete;

  // Enters the window for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(const ReaderWindow& window) noexcept : m_window(window) {
      m_window.m_readers.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Scope() { m_window.m_readers.fetch_sub(1, std::memory_order_release); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const ReaderWindow& m_window;
  };

  // zyn::detail::ReaderWindow::Drain()
  //
  // Waits until no reader is inside the window. Call after publishing the new
  // pointer with a sequentially consistent store or exchange. The window is
  // held only briefly, so this returns quickly even while threads trace.
  void Drain() const noexcept {
    while (m_readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

 private:
  mutable std::atomic<uint32_t> m_readers{0};
};

}  // namespace zyn::detail
