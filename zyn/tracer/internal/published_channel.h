// zyn/tracer/internal/published_channel.h
//
// Internal to zyn_tracer: GetChannel and SetChannel of the objects that
// publish a channel pointer to tracing threads through a
// zyn::detail::ReaderWindow (the tracer and the formatter).
//
//   return detail::CopyPublished(m_lock, m_channel, channel);  // in GetChannel
//   return detail::ReplacePublished(m_lock, m_window, m_channel, channel,
//                                   [](ITraceChannel*) noexcept {});  // in SetChannel
#pragma once

#include <atomic>

#include "zyn/base/exception.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/sync.h"
#include "zyn/tracer/internal/reader_window.h"

namespace zyn::detail {

// zyn::detail::CopyPublished()
//
// Under the shared view of `lock`: *out = the published pointer (may be
// null), AddRef'd for the caller; 0. eInvalidArgument for a null `out`; a
// failed lock wait gives its result (through zyn::ManageException) with *out
// null.
template <typename T>
[[nodiscard]] result_t CopyPublished(ReaderWriterLock& lock, const std::atomic<T*>& published, T** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  try {
    SharedLockGuard guard(lock);
    T* current = published.load(std::memory_order_relaxed);
    AddRefObject(current);
    *out = current;
    return sOk;
  } catch (...) {
    return ManageException();
  }
}

// zyn::detail::ReplacePublished()
//
// Publishes `next` (may be null; it gets the holder's reference) in place of
// the current pointer: under the exclusive view of `lock` the pointer is
// exchanged, `also_locked(next)` (which must not throw) updates what depends
// on it, and `window` is drained, so no reader still holds the old pointer
// without a reference. The old pointer is released after the lock is left, as
// its last Release may run anything. 0; a failed lock wait gives its result
// (through zyn::ManageException) and changes nothing, `next` then holding no
// new reference.
template <typename T, typename AlsoLocked>
[[nodiscard]] result_t ReplacePublished(ReaderWriterLock& lock, const ReaderWindow& window, std::atomic<T*>& published,
                                        T* next, AlsoLocked&& also_locked) noexcept {
  try {
    T* old = nullptr;
    AddRefObject(next);
    try {
      ExclusiveLockGuard guard(lock);
      old = published.exchange(next, std::memory_order_seq_cst);
      also_locked(next);
      window.Drain();
    } catch (...) {
      ReleaseObject(next);
      throw;
    }
    ReleaseObject(old);
    return sOk;
  } catch (...) {
    return ManageException();
  }
}

}  // namespace zyn::detail
