// zyn/tracer/multiplexer.cpp
//
// The channel multiplexer: one record to every listed channel, in list order.
#include <atomic>
#include <new>

#include "zyn/base/exception.h"
#include "zyn/base/vector.h"
#include "zyn/tracer/tracer.h"

namespace zyn {

// An immutable list of channels shared by the multiplexer and the Trace calls
// running through it. Each entry holds one reference; the array itself is
// reference counted and lives on the process heap. Changing the list means
// building a new array, so a Trace call never sees a list change under it.
class TraceChannelMultiplexer::ChannelArray {
 public:
  ChannelArray() noexcept = default;
  ChannelArray(const ChannelArray&) = delete;
  ChannelArray& operator=(const ChannelArray&) = delete;

  uint32_t AddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The last Release releases every listed channel, so call it with no lock held.
  uint32_t Release() noexcept {
    const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // Entries in list order. Filled before the array is published; read-only after.
  vector_t<objptr_t<ITraceChannel>> channels;

 private:
  ~ChannelArray() = default;

  std::atomic<uint32_t> m_refs{1};
};

TraceChannelMultiplexer::TraceChannelMultiplexer(const services::ServiceCreation& /*creation*/) noexcept {}

TraceChannelMultiplexer::~TraceChannelMultiplexer() { ReleaseObject(m_channels.load(std::memory_order_relaxed)); }

result_t TraceChannelMultiplexer::InitializeObject() noexcept { return m_lock.Create(); }

result_t TraceChannelMultiplexer::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  // The list is used inside the window, without a reference of its own:
  // AddChannel and RemoveChannel release the old list once it has drained.
  detail::ReaderWindow::Scope in(m_window);
  const ChannelArray* const current = m_channels.load(std::memory_order_seq_cst);
  if (current != nullptr) {
    for (const objptr_t<ITraceChannel>& channel : current->channels) {
      (void)channel->Trace(record);  // one channel's failure does not stop the others
    }
  }
  return sOk;
}

result_t TraceChannelMultiplexer::AddChannel(ITraceChannel* channel) noexcept {
  if (channel == nullptr) return eInvalidArgument;
  try {
    objptr_t<ChannelArray> replaced;
    {
      ExclusiveLockGuard guard(m_lock);
      const ChannelArray* current = m_channels.load(std::memory_order_relaxed);
      objptr_t<ChannelArray> next;
      next.attach(new ChannelArray());
      const size_t count = current != nullptr ? current->channels.size() : 0;
      next->channels.reserve(count + 1);
      for (size_t i = 0; i < count; ++i) next->channels.push_back(current->channels[i]);
      next->channels.emplace_back(channel);
      replaced.attach(m_channels.exchange(next.detach(), std::memory_order_seq_cst));
      m_window.Drain();
    }
    return sOk;  // `replaced` is released here, after the lock is left
  } catch (...) {
    return ManageException();
  }
}

result_t TraceChannelMultiplexer::RemoveChannel(ITraceChannel* channel) noexcept {
  if (channel == nullptr) return eInvalidArgument;
  try {
    objptr_t<ChannelArray> replaced;
    {
      ExclusiveLockGuard guard(m_lock);
      const ChannelArray* current = m_channels.load(std::memory_order_relaxed);
      const size_t count = current != nullptr ? current->channels.size() : 0;
      size_t found = count;
      for (size_t i = 0; i < count; ++i) {
        if (current->channels[i].get() == channel) {
          found = i;
          break;
        }
      }
      if (found == count) return eNotFound;
      ChannelArray* next = nullptr;
      if (count > 1) {
        objptr_t<ChannelArray> built;
        built.attach(new ChannelArray());
        built->channels.reserve(count - 1);
        for (size_t i = 0; i < count; ++i) {
          if (i != found) built->channels.push_back(current->channels[i]);
        }
        next = built.detach();
      }
      replaced.attach(m_channels.exchange(next, std::memory_order_seq_cst));
      m_window.Drain();
    }
    return sOk;  // the removed channel is released with `replaced`, after the lock is left
  } catch (...) {
    return ManageException();
  }
}

}  // namespace zyn
