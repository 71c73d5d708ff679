// zyn/remoting/core/calls.cpp
#include <atomic>
#include <chrono>
#include <new>

#include "zyn/base/exception.h"
#include "zyn/remoting/core/borrow.h"
#include "zyn/remoting/core/transport.h"

namespace zyn::remoting {

// ---------------------------------------------------------------------------
// PendingCall

PendingCall::~PendingCall() {
  if (m_transport) (void)m_transport->Cancel(m_record.callId);
  (void)Complete(m_record.callId, eCancelled, {});
  m_handler.reset();
  m_transport.reset();
}

result_t PendingCall::GetCallId(const CallRecord** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = &m_record;
  return sOk;
}

result_t PendingCall::Cancel() noexcept {
  if (m_transport) (void)m_transport->Cancel(m_record.callId);
  return Complete(m_record.callId, eCancelled, {});
}

result_t PendingCall::Complete(uint64_t, result_t status, range_t<const uint8_t> reply) noexcept {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_completed) return eInvalidState;
    m_completed = true;
  }
  if (m_handler) m_handler->OnCallCompleted(m_handle, m_methodId, status, reply, &m_record.callId);
  return sOk;
}

void PendingCall::Fill(uint64_t callId, uint64_t context, IAsyncTransportConnection* transport,
                       ICallResultHandler* handler, uint64_t handle, uint16_t methodId) noexcept {
  m_record.callId = callId;
  m_record.context = context;
  m_transport.reset(transport);
  m_handler.reset(handler);
  m_handle = handle;
  m_methodId = methodId;
}

bool PendingCall::Completed() const noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_completed;
}

result_t CreatePendingCall(objptr_t<PendingCall>& out) noexcept {
  out.reset();
  try {
    out.attach(zyn::detail::NewObjectIn<PendingCall>(nullptr));
  } catch (...) {
    return ManageException(static_cast<ITracer*>(nullptr), kConstructionExceptionPrefix);
  }
  return sOk;
}

// ---------------------------------------------------------------------------
// CallStatistics

CallStatistics::CallStatistics() noexcept : m_start(TickCount()), m_frequency(kTickFrequency) {}

uint64_t CallStatistics::TickCount() noexcept {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 100u;
}

uint64_t CallStatistics::TicksToMilliseconds(uint64_t ticks, uint64_t frequency) noexcept {
  if (frequency == 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * 1000u + frequency / 2;
  return static_cast<uint64_t>(scaled / frequency);
}

CallStatistics::Shard& CallStatistics::Mine() noexcept {
  // Threads running at the same time count in different shards.
  return m_shards[CurrentShard(kShards)];
}

void CallStatistics::Started(uint32_t started) noexcept {
  Shard& shard = Mine();
  SpinLockGuard guard(shard.lock);
  ++shard.counts.counters[started];
}

void CallStatistics::Finished(uint32_t finished, uint32_t time, uint64_t ticks) noexcept {
  Shard& shard = Mine();
  SpinLockGuard guard(shard.lock);
  ++shard.counts.counters[finished];
  shard.counts.counters[time] += ticks;
}

result_t CallStatistics::GetSnapshot(CallStatisticsSnapshot* out) const noexcept {
  if (out == nullptr) return eInvalidArgument;
  CallStatisticsSnapshot sum;
  for (const Shard& shard : m_shards) {
    SpinLockGuard guard(shard.lock);
    sum.Add(shard.counts);
  }
  for (uint32_t i : call_counters::kTimes) sum.counters[i] = TicksToMilliseconds(sum.counters[i], m_frequency);
  *out = sum;
  return sOk;
}

}  // namespace zyn::remoting
