// zyn/transport/alpc/processor/alpc_port_processor.h
//
// `AlpcPortProcessor`: the process-wide owner of the one I/O completion port
// that every ALPC port of the process is associated with (`AddAlpcPort`),
// and of the worker threads (from the thread manager) that receive the
// ports' messages and hand them to the ports' processors. At most two
// workers wait on the completion port; a worker that takes a message while
// no other waits starts another first, so a worker always waits and more may
// run while handlers block.
//
//   AlpcPortProcessor* processor = AlpcPortProcessor::Get(tracer, threadManager);
//   if (processor != nullptr && ZYN_SUCCEEDED(processor->AddAlpcPort(index))) ...
//   processor->Release();  // the last reference stops the workers
//
// Get, Release and AddAlpcPort are callable from any thread; the last
// Release must not run on one of the processor's own workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/threads/interfaces.h"

namespace zyn::transport::alpc {

class AlpcPortProcessor {
 public:
  // AlpcPortProcessor::Get()
  //
  // The process's processor with one more reference: created and
  // initialised on first use (null when that fails).
  static AlpcPortProcessor* Get(ITracer* tracer, IThreadProvider* threads) noexcept;
  // The references' count and the singleton share one critical section.
  void AddRef() noexcept;
  void Release() noexcept;

  // AlpcPortProcessor::AddAlpcPort()
  //
  // Associates the port in slot `portIndex` with the completion port (its
  // key is the index). eNotFound for an unknown slot; 0x80020223 for a port
  // that is not live; a failed association's mapped status.
  [[nodiscard]] result_t AddAlpcPort(uint64_t portIndex) noexcept;

  // AlpcPortProcessor::StartWorker()
  //
  // Tops the waiting workers up to `target` (at most two; nothing once
  // stopping). A worker is
  // counted as running from here, so the processor's end waits for it even
  // before its thread starts; the count is undone when no thread takes it.
  // eOutOfMemory; the thread provider's failure.
  [[nodiscard]] result_t StartWorker(uint32_t target = 2) noexcept;

  // Workers inside their loop and inside the completion-port wait (tests).
  uint32_t RunningWorkers() const noexcept;
  uint32_t WaitingWorkers() const noexcept { return m_waiting.load(); }

 private:
  class Worker;
  AlpcPortProcessor(ITracer* tracer, IThreadProvider* threads) noexcept;
  ~AlpcPortProcessor();
  result_t Init() noexcept;
  result_t WorkerLoop(void* messageFallback, void* attributesFallback) noexcept;
  void WorkerLeft() noexcept;

  objptr_t<ITracer> m_tracer;
  uint32_t m_references = 0;  // under the process-wide critical section
  win::HANDLE m_completionPort = nullptr;
  objptr_t<IThreadProvider> m_threadProvider;
  std::atomic<bool> m_stopping{false};
  mutable std::mutex m_runMutex;
  std::condition_variable m_shutdownWait;  // signalled when the last running worker leaves
  uint32_t m_running = 0;
  std::atomic<uint32_t> m_waiting{0};
};

}  // namespace zyn::transport::alpc
