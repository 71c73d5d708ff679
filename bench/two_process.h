// bench/two_process.h
//
// What the two-process benchmarks share: processor time of this process and
// of a peer, the latency counters (`p50_us`, `p99_us`, `cpu_us_per_call`) and
// the loop that times calls one by one (`TimeCalls`),
// full reads, and the raw socketpair ping-pong beside which a remote call is
// measured, blocking or spinning a bounded time before it blocks (the same
// wait the RPC runtime stand-in does with SetRpcSpinMicroseconds).
//
//   bench::EchoLoop(fd, 64, [] { return 20u; });                 // the peer's side
//   bench::RawRoundTrips(state, fd, peer_pid, 64, 20);          // the caller's side
// Benchmark-only; one thread per descriptor.
#pragma once

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> f; ++i) {
    if (i == 11 || i == 12) ticks += std::strtod(f.c_str(), nullptr);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double SelfCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sets p50_us, p99_us (of the single round trips in `samples`, sorted here)
// and cpu_us_per_call (`cpu_seconds` of both processes over the samples).
inline void Report(benchmark::State& state, std::vector<double>& samples, double cpu_seconds) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["cpu_us_per_call"] = cpu_seconds * 1e6 / static_cast<double>(samples.size());
}

// Times each call of `call` (true: it succeeded; false ends the run with
// `error`) one by one and reports them (Report) with the processor time of
// this process and of `peer` over them.
template <typename Call>
void TimeCalls(benchmark::State& state, pid_t peer, Call call, const char* error = "call failed") {
  std::vector<double> samples;
  const double cpu0 = SelfCpuSeconds() + ProcessCpuSeconds(peer);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError(error);
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double cpu1 = SelfCpuSeconds() + ProcessCpuSeconds(peer);
  Report(state, samples, cpu1 - cpu0);
}

inline bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads exactly n bytes, polling without blocking (yielding the processor
// between polls) for up to spin_us microseconds from the first empty read
// before it blocks in poll (0: blocks at once, in plain blocking reads).
inline bool ReadFullSpinning(int fd, uint8_t* p, size_t n, uint32_t spin_us) {
  if (spin_us == 0) return ReadFull(fd, p, n);
  using Clock = std::chrono::steady_clock;
  bool started = false;
  Clock::time_point end{};
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const Clock::time_point now = Clock::now();
    if (!started) {
      started = true;
      end = now + std::chrono::microseconds(spin_us);
    }
    if (now < end) {
      ::sched_yield();  // as the RPC runtime's wait: a peer woken onto this processor runs
      continue;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

// The peer's side: reads `size` bytes and writes them back until the other
// end closes; spin() gives the bounded spin of each wait.
template <typename Spin>
void EchoLoop(int fd, size_t size, Spin spin) {
  std::vector<uint8_t> buffer(size);
  while (ReadFullSpinning(fd, buffer.data(), size, spin())) {
    if (::send(fd, buffer.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
  }
}

// The caller's side: one round trip of `size` bytes per iteration over `fd`
// to an EchoLoop in process `peer`, waiting for each reply with the bounded
// spin `spin_us`.
inline void RawRoundTrips(benchmark::State& state, int fd, pid_t peer, size_t size, uint32_t spin_us) {
  std::vector<uint8_t> message(size, 0x5A), reply(size);
  TimeCalls(
      state, peer,
      [&] {
        return ::send(fd, message.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size) &&
               ReadFullSpinning(fd, reply.data(), size, spin_us);
      },
      "peer lost");
}

}  // namespace bench
