// bench/remoting_bench.cpp
//
// A null remote call in one process: proxy -> fake rope connection (call
// header, skip node) -> stub -> target and back, through the real call
// paths and the binary serializer. Beside it: the direct virtual call it
// stands for, the same call over the flat (copying) road, and a call with
// two in values and an out value. Counters: heap allocations per call
// (every malloc of the process, the argument serializer's buffers included).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "zyn/remoting/testing/remoting_fakes.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void __libc_free(void* block);

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Every heap allocation of the process passes here.
extern "C" void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* block, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
extern "C" void free(void* block) { __libc_free(block); }

namespace {

using namespace zyn::remoting::testing;

template <typename Call>
void RunCalls(benchmark::State& state, bool flat, Call call) {
  HeapAllocator allocator;
  QuietTracer tracer;
  RemotingHarness harness(&allocator, &tracer, zyn::remoting::kFlagNullArgumentFlags);
  harness.connection.recordRequests = false;
  harness.connection.refuseRopes = flat;
  zyn::objptr_t<ITestService> proxy = harness.MakeProxy();
  if (call(*proxy) != zyn::sOk) {
    state.SkipWithError("the call failed");
    return;
  }
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(call(*proxy));
  const uint64_t allocations = g_allocations.load() - before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_DirectNullCall(benchmark::State& state) {
  TestService target;
  ITestService* service = &target;
  benchmark::DoNotOptimize(service);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(service->Null());
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DirectNullCall);

void BM_RemoteNullCall(benchmark::State& state) {
  RunCalls(state, false, [](ITestService& proxy) { return proxy.Null(); });
}
BENCHMARK(BM_RemoteNullCall);

void BM_RemoteNullCallFlatRoad(benchmark::State& state) {
  RunCalls(state, true, [](ITestService& proxy) { return proxy.Null(); });
}
BENCHMARK(BM_RemoteNullCallFlatRoad);

void BM_RemoteAddCall(benchmark::State& state) {
  RunCalls(state, false, [](ITestService& proxy) {
    uint32_t sum = 0;
    return proxy.Add(20, 22, &sum);
  });
}
BENCHMARK(BM_RemoteAddCall);

}  // namespace

BENCHMARK_MAIN();
