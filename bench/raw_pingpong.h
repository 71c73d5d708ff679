// bench/raw_pingpong.h
//
// What the two-process benchmarks share: the processor time of a process and
// of this one, the report of single round trips (p50, p99, processor time per
// call) and the raw socketpair ping-pong with a forked child that the roads
// are measured beside.
//
//   BENCHMARK(zyn::bench::BM_RawSocketpair)->Arg(64)->UseRealTime();
// One benchmark thread.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zyn::bench {

// Sums user and system time of the process, read from its stat file in /proc. When the file can't
// be read the text is empty, no parenthesis is found and the result is 0.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or parentheses, so fields are
  // counted only after the last one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> f; ++i) {
    // Index 0 is the state, field 3 of the line, so 11 and 12 are fields 14 and 15.
    if (i == 11 || i == 12) ticks += std::strtod(f.c_str(), nullptr);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double SelfCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sorts the caller's samples in place. With 1000 samples, p99 is the element at index 990 and p50
// the one at 500.
inline void Report(benchmark::State& state, std::vector<double>& samples, double cpu_seconds) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["cpu_us_per_call"] = cpu_seconds * 1e6 / static_cast<double>(samples.size());
}

// A stream socket may deliver a message in pieces, so this loops until n bytes are in; end of
// stream and errors both give false.
inline bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline void BM_RawSocketpair(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t child = ::fork();
  // The child echoes until its read fails. It must drop its copy of the parent's end, or it would
  // never see end of stream and waitpid would hang.
  if (child == 0) {
    ::close(fds[0]);
    std::vector<uint8_t> buffer(size);
    while (ReadFull(fds[1], buffer.data(), size)) {
      if (::write(fds[1], buffer.data(), size) != static_cast<ssize_t>(size)) break;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<uint8_t> message(size, 0x5A), reply(size);
  std::vector<double> samples;
  const double cpu0 = SelfCpuSeconds() + ProcessCpuSeconds(child);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(fds[0], message.data(), size) != static_cast<ssize_t>(size) || !ReadFull(fds[0], reply.data(), size)) {
      state.SkipWithError("peer lost");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Read before the child is reaped, since its /proc entry disappears with waitpid.
  const double cpu1 = SelfCpuSeconds() + ProcessCpuSeconds(child);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  Report(state, samples, cpu1 - cpu0);
}

}  // namespace zyn::bench
