// zyn/remoting/core/calls.cpp
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "zyn/base/exception.h"
#include "zyn/remoting/core/borrow.h"
#include "zyn/remoting/core/transport.h"

namespace zyn::remoting {

// ---------------------------------------------------------------------------
// PendingCall

PendingCall::~PendingCall() {
  // The transport is told first, then the handler hears eCancelled, unless the call has completed
  // already, in which case `Complete` changes nothing.
  if (m_transport) (void)m_transport->Cancel(m_record.callId);
  (void)Complete(m_record.callId, eCancelled, {});
  m_handler.reset();
  m_transport.reset();
}

result_t PendingCall::GetCallId(const CallRecord** out) noexcept {
  // The pointer handed out leads into this object and is valid only as long as it lives.
  if (out == nullptr) return eInvalidArgument;
  *out = &m_record;
  return sOk;
}

// Returns eInvalidState when a completion got there first; the handler then keeps the status it
// was given. The transport's own answer is dropped.
result_t PendingCall::Cancel() noexcept {
  if (m_transport) (void)m_transport->Cancel(m_record.callId);
  return Complete(m_record.callId, eCancelled, {});
}

// The first caller wins: a reply and a cancel may race, and the flag set under the lock lets one
// of them reach the handler. The id passed in is not compared with the record's.
result_t PendingCall::Complete(uint64_t, result_t status, range_t<const uint8_t> reply) noexcept {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_completed) return eInvalidState;
    m_completed = true;
  }
  // Called after the lock is released, so a handler may call `Completed` or `Cancel` on this
  // object without deadlocking on the non-recursive mutex.
  if (m_handler) m_handler->OnCallCompleted(m_handle, m_methodId, status, reply, &m_record.callId);
  return sOk;
}

// Writes the fields without the lock, so it must be done before another thread can complete or
// cancel the call.
void PendingCall::Fill(uint64_t callId, uint64_t context, IAsyncTransportConnection* transport,
                       ICallResultHandler* handler, uint64_t handle, uint16_t methodId) noexcept {
  m_record.callId = callId;
  m_record.context = context;
  m_transport.reset(transport);
  m_handler.reset(handler);
  m_handle = handle;
  m_methodId = methodId;
}

// True from the moment a completion is claimed, which can be before the handler has returned.
bool PendingCall::Completed() const noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_completed;
}

result_t CreatePendingCall(objptr_t<PendingCall>& out) noexcept {
  out.reset();
  try {
    // `attach` takes over the new object's reference without adding one. An exception becomes a
    // result code, and `out` stays empty.
    out.attach(zyn::detail::NewObjectIn<PendingCall>(nullptr));
  } catch (...) {
    return ManageException(static_cast<ITracer*>(nullptr), kConstructionExceptionPrefix);
  }
  return sOk;
}

// ---------------------------------------------------------------------------
// CallStatistics

namespace {

// The time-stamp counter and the monotonic clock read together: the counter
// between two clock readings, the narrowest pair of a few tries (a thread
// preempted in between widens it), the clock taken in the middle.
struct ClockPair {
  uint64_t clock = 0;
  uint64_t nanoseconds = 0;
};

uint64_t ReadMonotonic() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

#if defined(__x86_64__)
// Keeps the narrowest of up to eight readings and stops early at 200 ns or less. With 1000 before
// and 1160 after, the width is 160, the counter is paired with 1080 and the loop ends. The first
// try is accepted whatever its width, so a pair always comes back.
ClockPair ReadClockPair() noexcept {
  constexpr int kTries = 8;
  constexpr uint64_t kNarrowEnough = 200;  // ns
  ClockPair best;
  uint64_t width = UINT64_MAX;
  for (int i = 0; i < kTries && width > kNarrowEnough; ++i) {
    const uint64_t before = ReadMonotonic();
    const uint64_t clock = __builtin_ia32_rdtsc();
    const uint64_t after = ReadMonotonic();
    if (after - before < width) {
      width = after - before;
      best = ClockPair{clock, before + width / 2};
    }
  }
  return best;
}

// The kernel keeps its monotonic clock on the time-stamp counter only when
// the counter runs at a constant rate and agrees between processors.
bool KernelClockIsTsc() noexcept {
  std::FILE* file = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
  if (file == nullptr) return false;
  char name[16] = {};
  const bool read = std::fgets(name, sizeof(name), file) != nullptr;
  std::fclose(file);
  // `fgets` keeps the newline, hence its place in the comparison. A longer name is cut to the
  // buffer and does not match.
  return read && std::strcmp(name, "tsc\n") == 0;
}
#endif

}  // namespace

CallStatistics::CallStatistics() noexcept : m_start(TickCount()), m_frequency(kTickFrequency) {
  (void)CallClockOrigin();  // the call clock's rate is measured from here on at the latest
}

// Counts in units of 100 ns, so one second is 10,000,000 ticks.
uint64_t CallStatistics::TickCount() noexcept {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 100u;
}

uint64_t CallStatistics::MonotonicNanoseconds() noexcept { return ReadMonotonic(); }

const CallStatistics::ClockOrigin& CallStatistics::CallClockOrigin() noexcept {
  // Initialised once, even when threads race here, and shared by all instances in the process.
  // Both readings stay 0 when the counter is not used.
  static const ClockOrigin origin = [] {
    ClockOrigin made;
#if defined(__x86_64__)
    made.tsc = KernelClockIsTsc();
    if (made.tsc) {
      const ClockPair pair = ReadClockPair();
      made.clock = pair.clock;
      made.nanoseconds = pair.nanoseconds;
    }
#endif
    return made;
  }();
  return origin;
}

// Rounds to the nearest millisecond by adding half the divisor. At a frequency of 10,000,000,
// 15,000 ticks give 2 and 14,999 give 1. The 128-bit product keeps large tick counts from
// overflowing.
uint64_t CallStatistics::TicksToMilliseconds(uint64_t ticks, uint64_t frequency) noexcept {
  if (frequency == 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * 1000u + frequency / 2;
  return static_cast<uint64_t>(scaled / frequency);
}

// Multiplies before dividing to keep precision, and rounds down. If 3,000,000 clocks span
// 1,000,000 ns, then 3,000 clocks are 1,000 ns, or 10 ticks of 100 ns.
uint64_t CallStatistics::ClockToTicks(uint64_t clocks, uint64_t clockSpan, uint64_t nanosecondSpan) noexcept {
  if (clockSpan == 0) return 0;
  constexpr uint64_t kNanosecondsPerTick = 1'000'000'000u / kTickFrequency;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(clocks) * nanosecondSpan;
  return static_cast<uint64_t>(scaled / (static_cast<unsigned __int128>(clockSpan) * kNanosecondsPerTick));
}

CallStatistics::Shard& CallStatistics::Mine() noexcept {
  // Threads running at the same time count in different shards.
  return m_shards[CurrentShard(kShards)].shard;
}

void CallStatistics::Started(uint32_t started) noexcept {
  Shard& shard = Mine();
  // The lock is needed although shards follow processors: a thread can be moved after choosing its
  // shard, and processor numbers wrap around the shard count.
  SpinLockGuard guard(shard.lock);
  ++shard.counts.counters[started];
}

void CallStatistics::Finished(uint32_t finished, uint32_t time, uint64_t ticks) noexcept {
  Shard& shard = Mine();
  SpinLockGuard guard(shard.lock);
  ++shard.counts.counters[finished];
  shard.counts.counters[time] += ticks;
}

// Stores the raw clock difference and leaves conversion to `GetSnapshot`, so finishing a call
// costs no division.
void CallStatistics::FinishedSince(uint32_t finished, uint32_t time, uint64_t start) noexcept {
  // Read before the lock is taken, so waiting for the shard does not count as call time.
  const uint64_t now = CallClock();
  // A start later than now counts as 0 instead of wrapping to a huge value.
  const uint64_t clocks = now > start ? now - start : 0;
  size_t slot = 0;
  while (slot < kTimeCount && call_counters::kTimes[slot] != time) ++slot;
  Shard& shard = Mine();
  SpinLockGuard guard(shard.lock);
  ++shard.counts.counters[finished];
  // A `time` that is not in `kTimes` leaves the call counted but adds no duration.
  if (slot < kTimeCount) shard.clockTotals[slot] += clocks;
}

result_t CallStatistics::GetSnapshot(CallStatisticsSnapshot* out) const noexcept {
  if (out == nullptr) return eInvalidArgument;
  CallStatisticsSnapshot sum;
  uint64_t clocks[kTimeCount] = {};
  for (const PaddedShard& padded : m_shards) {
    const Shard& shard = padded.shard;
    // Shards are locked one after another, so calls finishing meanwhile may show in one shard and
    // not in another; the sum is not a single instant.
    SpinLockGuard guard(shard.lock);
    sum.Add(shard.counts);
    for (size_t i = 0; i < kTimeCount; ++i) clocks[i] += shard.clockTotals[i];
  }
  // The call clock's rate over the time since its origin (1:1 when it
  // counts nanoseconds).
  uint64_t clockSpan = 1;
  uint64_t nanosecondSpan = 1;
#if defined(__x86_64__)
  if (const ClockOrigin& origin = CallClockOrigin(); origin.tsc) {
    const ClockPair now = ReadClockPair();
    clockSpan = now.clock - origin.clock;
    nanosecondSpan = now.nanoseconds - origin.nanoseconds;
  }
#endif
  for (size_t i = 0; i < kTimeCount; ++i) {
    if (clocks[i] != 0) sum.counters[call_counters::kTimes[i]] += ClockToTicks(clocks[i], clockSpan, nanosecondSpan);
  }
  // Milliseconds come last, after ticks from all shards and both finish methods are summed, so
  // rounding happens once. Two shards of 4,000 ticks at 10,000,000 per second give 1 ms together,
  // but would give 0 if rounded separately.
  for (uint32_t i : call_counters::kTimes) sum.counters[i] = TicksToMilliseconds(sum.counters[i], m_frequency);
  *out = sum;
  return sOk;
}

}  // namespace zyn::remoting
