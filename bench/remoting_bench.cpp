// bench/remoting_bench.cpp
//
// A null remote call in one process: proxy -> fake rope connection (call
// header, skip node) -> stub -> target and back, through the real call
// paths and the binary serializer. Beside it: the direct virtual call it
// stands for, the same call over the flat (copying) road, and a call with
// two in values and an out value. Counters: heap allocations per call
// (every malloc of the process, the argument serializer's buffers included).
//
// The same null call between two real ORPC connections over the loopback
// transport pair (inline delivery: header, transport hand-over, the
// SendReceiveStub, the stub registry's lookup, statistics), from one and from
// eight threads on one connection (to the test service, and to a quiet
// target whose calls write nothing); and a call shaped like a 64 KiB
// IMailStream::Read (the stub puts 64 KiB of the target's bytes into the
// reply, the caller reads them out of the reply into its buffer) beside a
// memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include <cstring>
#include <mutex>
#include <vector>

#include "zyn/base/null_tracer.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/remoting/testing/read_shaped.h"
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
  zyn::NullTracer tracer;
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
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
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

// ---------------------------------------------------------------------------
// Over the loopback pair.

void BM_LoopbackNullCall(benchmark::State& state) {
  HeapAllocator allocator;
  zyn::NullTracer tracer;
  ConnectionPair pair(&allocator, &tracer);
  pair.link.a.recordRequests = false;
  zyn::objptr_t<ITestService> service = pair.RemoteService();
  if (!service || service->Null() != zyn::sOk) {
    state.SkipWithError("the call failed");
    return;
  }
  const uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(service->Null());
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoopbackNullCall);

// One pair shared by every thread of the threaded benchmarks (made once,
// never destroyed), serving the test service or a quiet one: the test
// service counts its calls and records the thread's priorities in shared
// fields, which eight threads contend on whatever the remoting does; the
// quiet one (SharedTestService) writes nothing.
ITestService* SharedService(bool quiet) {
  static ITestService* services[2] = {};
  static std::once_flag once[2];
  std::call_once(once[quiet ? 1 : 0], [quiet] {
    static HeapAllocator allocator;
    static zyn::NullTracer tracer;
    static SharedTestService target;
    auto* pair = new ConnectionPair(&allocator, &tracer);
    pair->link.a.recordRequests = false;
    if (quiet) pair->server.Serve(ITestService::uuid, &target);
    services[quiet ? 1 : 0] = pair->RemoteService().detach();
  });
  return services[quiet ? 1 : 0];
}

void RunThreadedNullCalls(benchmark::State& state, bool quiet) {
  ITestService* service = SharedService(quiet);
  if (service == nullptr) {
    state.SkipWithError("no service");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(service->Null());
  state.SetItemsProcessed(state.iterations());
}

void BM_LoopbackNullCallThreads(benchmark::State& state) { RunThreadedNullCalls(state, false); }
BENCHMARK(BM_LoopbackNullCallThreads)->Threads(1)->Threads(8)->UseRealTime();

void BM_LoopbackQuietNullCallThreads(benchmark::State& state) { RunThreadedNullCalls(state, true); }
BENCHMARK(BM_LoopbackQuietNullCallThreads)->Threads(1)->Threads(8)->UseRealTime();

// Each thread calls over a pair of its own (to a quiet target): nothing of
// the remoting is shared between the threads, so what eight threads lose
// here against one is the machine's own limit (processors, memory), the
// ceiling of the shared-pair figures above.
void BM_LoopbackOwnPairNullCallThreads(benchmark::State& state) {
  HeapAllocator allocator;
  zyn::NullTracer tracer;
  SharedTestService target;
  ConnectionPair pair(&allocator, &tracer);
  pair.link.a.recordRequests = false;
  pair.server.Serve(ITestService::uuid, &target);
  zyn::objptr_t<ITestService> service = pair.RemoteService();
  if (!service || service->Null() != zyn::sOk) {
    state.SkipWithError("the call failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(service->Null());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackOwnPairNullCallThreads)->Threads(1)->Threads(8)->UseRealTime();

// The read-shaped call (zyn/remoting/testing/read_shaped.h).
constexpr size_t kReadSize = zyn::remoting::testing::kReadShapedSize;
using zyn::remoting::testing::IReadShaped;
using zyn::remoting::testing::ReadSource;

void BM_LoopbackRead64K(benchmark::State& state) {
  HeapAllocator allocator;
  zyn::NullTracer tracer;
  ConnectionPair pair(&allocator, &tracer, Delivery::kInline, zyn::remoting::testing::ReadShapedRow());
  pair.link.a.recordRequests = false;
  zyn::objptr_t<ITestService> negotiated = pair.RemoteService();
  ReadSource source;
  uint64_t handle = 0;
  if (!negotiated || pair.server.connection->Registry()->CreateStub(IReadShaped::uuid, &source, &handle) != zyn::sOk) {
    state.SkipWithError("setup failed");
    return;
  }
  zyn::remoting::IORPCRopeConnection* connection = pair.client.connection.get();
  std::vector<uint8_t> buffer(kReadSize);
  const uint32_t size = kReadSize;
  for (auto _ : state) {
    if (zyn::remoting::testing::ReadThrough(connection, handle, size, buffer.data()) != zyn::sOk) {
      state.SkipWithError("the call failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReadSize);
}
BENCHMARK(BM_LoopbackRead64K);

void BM_Memcpy64K(benchmark::State& state) {
  std::vector<uint8_t> source(kReadSize, 0x5A), buffer(kReadSize);
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.data(), kReadSize);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReadSize);
}
BENCHMARK(BM_Memcpy64K);

}  // namespace

BENCHMARK_MAIN();
