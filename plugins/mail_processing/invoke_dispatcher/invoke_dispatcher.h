// plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h
//
// `plugins::mail_processing::InvokeDispatcher`: carries the scanner's calls on
// a message's model from the remoting's threads to the thread that owns the
// message's MAPI objects. The message processor runs `RunLoop` on the owning
// thread for the time of one scan; every model object hands its work to
// `Invoke`, which runs it there and returns its outcome.
//
//   auto dispatcher = std::make_shared<InvokeDispatcher>(tracer);
//   result_t r = dispatcher->Invoke([&] { *out = accessor->GetProperty(tag); });  // any other thread
//   dispatcher->RunLoop(workerFinished);                                           // the owning thread
//
// Shared (std::shared_ptr) by the message processor and every model object
// of one message; Invoke may be called from any number of threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace plugins::mail_processing {

class InvokeDispatcher {
 public:
  // How long a call waits for RunLoop to start before it is refused.
  static constexpr uint32_t kDefaultStartWaitMs = 30000;

  // Creates the request event (auto-reset, not signalled); a failure throws
  // zyn::CheckResultFailedException with the Win32 error's code.
  explicit InvokeDispatcher(zyn::objptr_t<zyn::ITracer> tracer, uint32_t startWaitMs = kDefaultStartWaitMs);
  ~InvokeDispatcher();
  InvokeDispatcher(const InvokeDispatcher&) = delete;
  InvokeDispatcher& operator=(const InvokeDispatcher&) = delete;

  // InvokeDispatcher::Invoke()
  //
  // Runs `body` on the owning thread and returns its outcome; calls from
  // several threads run one after the other. Never throws. Results:
  //   sOk                the body returned;
  //   ePropertyNotFound  it threw plugins::helpers::HResultCodeException with
  //                      MAPI_E_NOT_FOUND (traced "MAPI_E_NOT_FOUND at <file>
  //                      line <n>" at level 500);
  //   the HRESULT        it threw HResultCodeException with another failure
  //                      (the scanner can act on MAPI's own code; the
  //                      exception is traced at level 300);
  //   what zyn::ManageException gives for anything else it threw (traced at
  //                      level 300), also for an empty body;
  //   eTimeout           RunLoop did not start within the start wait;
  //   eInvalidState      RunLoop has returned (or Close was called): refused at
  //                      once, also a call that was waiting when it returned;
  //   the failure of signalling the request event (traced at level 300).
  // Called on the owning thread while RunLoop serves (a posted call run by
  // the loop's pumping wait), `body` runs there directly.
  [[nodiscard]] zyn::result_t Invoke(std::function<void()> body) noexcept;

  // InvokeDispatcher::RunLoop()
  //
  // Called once, on the owning thread: serves calls until `workerFinished` is
  // signalled (it wins when a call is waiting too). On a thread with an
  // apartment queue (platform/com/message_queue.h) the wait also runs the
  // calls posted to the thread, so the mail client's user-interface thread
  // keeps handling its events during a synchronous scan; elsewhere it waits
  // on the two events only. When it returns, by any path, the dispatcher is
  // closed: a call still waiting is answered eInvalidState. Throws
  // zyn::CheckFailedException when the wait fails or is abandoned, and
  // zyn::CheckResultFailedException with eInvalidState when it is called a
  // second time.
  void RunLoop(win::HANDLE workerFinished);

  // InvokeDispatcher::RunLoopUntil()
  //
  // RunLoop that also ends when `stop` (may be null) is signalled or when
  // `timeoutMs` (win::INFINITE: no limit) have passed since it began, so an
  // owner whose worker hangs in a remote call gets its thread back. Gives
  // how it ended; the worker's event wins over `stop`, and both over the
  // time. Closes the dispatcher on every path, as RunLoop.
  enum class LoopEnd { kWorkerFinished, kStopped, kTimedOut };
  LoopEnd RunLoopUntil(win::HANDLE workerFinished, win::HANDLE stop, uint32_t timeoutMs);

  // InvokeDispatcher::Close()
  //
  // Stops serving for good without RunLoop (for an owner that never got to
  // run it): waiting and later calls are refused with eInvalidState. Any
  // thread; never throws.
  void Close() noexcept;

 private:
  enum class State { kNotStarted, kRunning, kClosed };

  zyn::result_t Call(std::function<void()>& body);
  zyn::result_t RunBody(std::function<void()>& body) noexcept;
  void Serve();
  void Withdraw(uint64_t ticket) noexcept;

  zyn::objptr_t<zyn::ITracer> m_tracer;
  const uint32_t m_startWaitMs;
  win::HANDLE m_requestEvent = nullptr;  // signalled by a caller whose body waits
  std::mutex m_callers;                  // held by a caller for its whole call

  std::mutex m_mutex;
  std::condition_variable m_changed;  // the state changed or a call was answered
  // Guarded by m_mutex.
  State m_state = State::kNotStarted;
  std::thread::id m_owner;
  std::function<void()> m_pending;
  bool m_hasPending = false;
  uint64_t m_issued = 0;    // the number of the last call handed over
  uint64_t m_answered = 0;  // the number of the last call answered
  zyn::result_t m_result = zyn::eUnspecified;
};

}  // namespace plugins::mail_processing
