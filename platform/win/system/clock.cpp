#include "platform/win/system/clock.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace win {
namespace {

// The fixed clock of a FixedClock. `active` lets readers skip the lock while
// no FixedClock exists; the values are read and written under `mu`.
struct FixedState {
  std::atomic<bool> active{false};
  std::mutex mu;
  bool installed = false;  // guarded by mu
  uint64_t file_time = 0;  // guarded by mu
  uint64_t tick_ms = 0;    // guarded by mu
  uint64_t tick_rest = 0;  // guarded by mu; 100-ns units below tick_ms, < 10000
};

FixedState& Fixed() {
  static FixedState state;
  return state;
}

uint64_t RealSystemTime() noexcept {
  // The system time moves on with the scheduler's tick, as the system time
  // call it stands in for does; reading the tick's clock costs a fifth of
  // reading the exact one, and every trace record reads it.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // Before 1970 cannot happen on a running system; clamp rather than wrap.
  if (ts.tv_sec < 0) return kFileTimeUnixEpoch;
  return kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * kFileTimePerSecond +
         static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

uint64_t RealTickCount64() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t SystemTimeNow() noexcept {
  FixedState& f = Fixed();
  if (f.active.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.installed) return f.file_time;
  }
  return RealSystemTime();
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* out) noexcept {
  if (out != nullptr) *out = Uint64ToFileTime(SystemTimeNow());
}

uint64_t SystemTimeResolution() noexcept {
  timespec res{};
  ::clock_getres(CLOCK_REALTIME_COARSE, &res);
  const uint64_t units =
      static_cast<uint64_t>(res.tv_sec) * kFileTimePerSecond + static_cast<uint64_t>(res.tv_nsec) / 100u;
  return units > 0 ? units : 1;
}

void GetSystemTime(SYSTEMTIME* out) noexcept {
  if (out == nullptr) return;
  const FILETIME ft = Uint64ToFileTime(SystemTimeNow());
  // Every value the clock gives is far below kMaxFileTime, so this succeeds.
  (void)FileTimeToSystemTime(&ft, out);
}

uint64_t GetTickCount64() noexcept {
  FixedState& f = Fixed();
  if (f.active.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.installed) return f.tick_ms;
  }
  return RealTickCount64();
}

uint32_t GetTickCount() noexcept { return static_cast<uint32_t>(GetTickCount64()); }

FixedClock::FixedClock(uint64_t file_time, uint64_t tick_ms) {
  FixedState& f = Fixed();
  std::lock_guard<std::mutex> lock(f.mu);
  if (f.installed) throw std::logic_error("win::FixedClock: another FixedClock already exists");
  f.installed = true;
  f.file_time = file_time;
  f.tick_ms = tick_ms;
  f.tick_rest = 0;
  f.active.store(true, std::memory_order_release);
}

FixedClock::~FixedClock() {
  FixedState& f = Fixed();
  std::lock_guard<std::mutex> lock(f.mu);
  f.installed = false;
  f.active.store(false, std::memory_order_release);
}

void FixedClock::SetSystemTime(uint64_t file_time) {
  FixedState& f = Fixed();
  std::lock_guard<std::mutex> lock(f.mu);
  f.file_time = file_time;
}

void FixedClock::SetTickCount64(uint64_t tick_ms) {
  FixedState& f = Fixed();
  std::lock_guard<std::mutex> lock(f.mu);
  f.tick_ms = tick_ms;
  f.tick_rest = 0;
}

void FixedClock::Advance(uint64_t units) {
  FixedState& f = Fixed();
  std::lock_guard<std::mutex> lock(f.mu);
  f.file_time += units;
  f.tick_rest += units % 10000u;
  f.tick_ms += units / 10000u + f.tick_rest / 10000u;
  f.tick_rest %= 10000u;
}

}  // namespace win
