// zyn/transport/alpc/processor/testing/worker_fakes.h
//
// Test support for what stands on the completion-port workers: a thread
// provider that runs each runnable on a thread of its own (joined by Join),
// and a message processor that records the type of each message it is
// handed and answers with a set result.
//
//   ThreadsPerTask threads;
//   AlpcPortProcessor* processor = AlpcPortProcessor::Get(nullptr, &threads);
//   RecordingProcessor recorder;  ...  ASSERT_TRUE(recorder.WaitFor(1));
//
// Both live on the test's stack (their references are not counted) and must
// outlive the processor's workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/threads/interfaces.h"
#include "zyn/transport/alpc/message/alpc_message.h"
#include "zyn/transport/alpc/ports/alpc_ports.h"

namespace zyn::transport::alpc::testing {

class ThreadsPerTask final : public ObjectImpl<IThreadProvider> {
 public:
  ThreadsPerTask() : ObjectImpl<IThreadProvider>(1) {}
  ~ThreadsPerTask() override { Join(); }
  result_t AcquireThread(IRunnable* runnable) noexcept override {
    if (m_fail) return eInsufficientResources;
    runnable->AddRef();
    std::lock_guard<std::mutex> lock(m_mu);
    m_threads.emplace_back([runnable] {
      (void)runnable->Run(0);
      runnable->Release();
    });
    return 0;
  }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      threads.swap(m_threads);
    }
    for (auto& t : threads) t.join();
  }
  // While on, no thread is handed out.
  bool m_fail = false;

 protected:
  void Destroy() noexcept override {}

 private:
  std::mutex m_mu;
  std::vector<std::thread> m_threads;
};

class RecordingProcessor final : public ObjectImpl<IAlpcMessageProcessor> {
 public:
  explicit RecordingProcessor(result_t answer = 0) : ObjectImpl<IAlpcMessageProcessor>(1), m_answer(answer) {}
  result_t ProcessMessage(AlpcMessage& message) noexcept override {
    std::lock_guard<std::mutex> lock(m_mu);
    m_types.push_back(message.GetType());
    m_pids.push_back(message.GetSourcePid());
    m_cv.notify_all();
    return m_answer;
  }
  // Waits for the n-th message (generously: no timing is asserted).
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_types.size() >= n; });
  }
  std::vector<AlpcMessage::Type> m_types;
  std::vector<uint64_t> m_pids;

 protected:
  void Destroy() noexcept override {}

 private:
  result_t m_answer;
  std::mutex m_mu;
  std::condition_variable m_cv;
};

}  // namespace zyn::transport::alpc::testing
