// Thread pool throughput and hand-off latency.
//
// Throughput: every benchmark thread is one submitter; an iteration submits a
// batch of empty tasks and waits until the batch has run, so the figure is
// tasks submitted *and completed* per second. The same batches go through
// boost::asio::thread_pool with the same number of workers, in the same
// binary. `cpu_per_task` is the process's processor time (all threads, idle
// workers' spinning included) per task.
//
// Latency: from AcquireThread to the first instruction of the runnable, with
// an idle manager thread available, once while it still watches for work
// (it became idle a moment ago) and once after it has gone to sleep.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/base/itracer.h"
#include "zyn/base/null_tracer.h"
#include "zyn/base/object.h"
#include "zyn/threads/interfaces.h"
#include "zyn/threads/thread_manager.h"

namespace {

constexpr int kBatch = 1000;  // tasks per submitter per iteration
constexpr int kWorkers = 8;   // pool maximum, and asio's thread count

// ------------------------------------------------------------ the services a manager needs

zyn::objptr_t<zyn::IAllocator> MakeAllocator() {
  zyn::objptr_t<zyn::IAllocator> allocator;
  (void)zyn::MallocAllocator::Create(allocator);
  return allocator;
}

struct Framework {
  Framework() {
    (void)zyn::CreateObject(&zyn::ThreadManager::GetFactory, &locator, zyn::kThreadManagerClassId, manager);
    zyn::objptr_t<zyn::IThreadManagerConstruct> construct;
    (void)manager->QueryInterface(zyn::IThreadManagerConstruct::uuid, construct.VoidRef());
    const zyn::ThreadManagerSettings settings{64, 60000};
    (void)construct->Construct(&settings);
  }
  zyn::objptr_t<zyn::IAllocator> allocator = MakeAllocator();
  zyn::NullTracer tracer;
  zyn::fuzzing::FixedLocator locator{allocator.get(), &tracer};
  zyn::objptr_t<zyn::IThreadManager> manager;
};

Framework& TheFramework() {
  static Framework* framework = new Framework;  // kept for the whole run
  return *framework;
}

uint64_t ProcessCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The empty task: counts itself down in its submitter's counter.
class CountDown final : public zyn::IRunnable {
 public:
  uint32_t AddRef() noexcept override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() noexcept override { return m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  zyn::result_t Run(uint64_t) noexcept override {
    m_left.fetch_sub(1, std::memory_order_acq_rel);
    return zyn::sOk;
  }
  // The count the submitter waits on, apart from the reference count so that
  // the two do not share a cache line (asio's tasks have only the count).
  alignas(64) std::atomic<int> m_left{0};

 private:
  alignas(64) std::atomic<uint32_t> m_refs{1};  // lives on the submitter's stack
};

void WaitUntilZero(const std::atomic<int>& left) {
  while (left.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// ------------------------------------------------------------ throughput

struct PoolRun {
  zyn::objptr_t<zyn::IThreadPool> pool;
  std::atomic<uint64_t> cpu_start{0};
};
PoolRun g_pool_run;

void BM_ThreadPool2_EmptyTasks(benchmark::State& state) {
  if (state.thread_index() == 0) {
    const zyn::ThreadPoolSettings settings{0, kWorkers, 0xFFFFFFFFu, 60000, false};
    zyn::objptr_t<zyn::IThreadPoolFactory> factory;
    (void)TheFramework().manager->QueryInterface(zyn::IThreadPoolFactory::uuid, factory.VoidRef());
    if (ZYN_FAILED(factory->CreateThreadPool(&settings, nullptr, g_pool_run.pool.Ref()))) {
      state.SkipWithError("CreateThreadPool failed");
    }
  }
  CountDown task;
  uint64_t cpu_start = 0;
  for (auto _ : state) {
    if (cpu_start == 0) cpu_start = ProcessCpuNanoseconds();
    zyn::IThreadPool* pool = g_pool_run.pool.get();
    task.m_left.store(kBatch, std::memory_order_relaxed);
    for (int i = 0; i < kBatch; ++i) {
      while (pool->Submit(&task, nullptr) == zyn::eInsufficientResources) std::this_thread::yield();
    }
    WaitUntilZero(task.m_left);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    const double cpu = static_cast<double>(ProcessCpuNanoseconds() - cpu_start);
    state.counters["cpu_per_task_ns"] =
        benchmark::Counter(cpu / static_cast<double>(state.iterations() * kBatch * state.threads()));
    g_pool_run.pool.reset();
  }
}

std::unique_ptr<boost::asio::thread_pool> g_asio;

void BM_Asio_EmptyTasks(benchmark::State& state) {
  if (state.thread_index() == 0) g_asio = std::make_unique<boost::asio::thread_pool>(kWorkers);
  std::atomic<int> left{0};
  uint64_t cpu_start = 0;
  for (auto _ : state) {
    if (cpu_start == 0) cpu_start = ProcessCpuNanoseconds();
    boost::asio::thread_pool& pool = *g_asio;
    left.store(kBatch, std::memory_order_relaxed);
    for (int i = 0; i < kBatch; ++i) {
      boost::asio::post(pool, [&left] { left.fetch_sub(1, std::memory_order_acq_rel); });
    }
    WaitUntilZero(left);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    const double cpu = static_cast<double>(ProcessCpuNanoseconds() - cpu_start);
    state.counters["cpu_per_task_ns"] =
        benchmark::Counter(cpu / static_cast<double>(state.iterations() * kBatch * state.threads()));
    g_asio->join();
    g_asio.reset();
  }
}

BENCHMARK(BM_ThreadPool2_EmptyTasks)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Asio_EmptyTasks)->Threads(1)->Threads(8)->UseRealTime();

// ------------------------------------------------------------ hand-off latency

// Records the moment it starts running.
class StartStamp final : public zyn::IRunnable {
 public:
  uint32_t AddRef() noexcept override { return 2; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  zyn::result_t Run(uint64_t) noexcept override {
    m_started.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    return zyn::sOk;
  }
  std::atomic<int64_t> m_started{0};
};

// state.range(0): microseconds the idle thread is left alone before the
// hand-over (0: it has just become idle and still watches for work; 500: it
// sleeps on its event and must be woken).
void BM_AcquireThread_Latency(benchmark::State& state) {
  zyn::IThreadManager* manager = TheFramework().manager.get();
  zyn::ThreadManager& concrete = *static_cast<zyn::ThreadManager*>(manager);
  StartStamp task;
  const auto rest = std::chrono::microseconds(state.range(0));
  if (concrete.TEST_ThreadCount() == 0) {
    (void)manager->AcquireThread(&task);  // the first thread
    while (task.m_started.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  }
  uint64_t idle_cpu = 0;
  for (auto _ : state) {
    // Wait until a thread is idle, then leave it alone for a while; the
    // processor time the process uses meanwhile is what the idle thread's
    // spin costs.
    while (concrete.TEST_IdleCount() == 0) std::this_thread::yield();
    if (rest.count() > 0) {
      const uint64_t before_rest = ProcessCpuNanoseconds();
      std::this_thread::sleep_for(rest);
      idle_cpu += ProcessCpuNanoseconds() - before_rest;
    }
    task.m_started.store(0, std::memory_order_relaxed);
    const auto before = std::chrono::steady_clock::now();
    if (ZYN_FAILED(manager->AcquireThread(&task))) {
      state.SkipWithError("AcquireThread failed");
      break;
    }
    int64_t started = 0;
    while ((started = task.m_started.load(std::memory_order_acquire)) == 0) {
    }
    const std::chrono::steady_clock::duration latency =
        std::chrono::steady_clock::duration(started) - before.time_since_epoch();
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
  if (rest.count() > 0) {
    state.counters["idle_cpu_ns"] = benchmark::Counter(static_cast<double>(idle_cpu) /
                                                       static_cast<double>(std::max<int64_t>(1, state.iterations())));
  }
}

BENCHMARK(BM_AcquireThread_Latency)->Arg(0)->Arg(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
