// plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.cpp
#include "plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h"

#include <chrono>
#include <utility>

#include "platform/com/message_queue.h"
#include "platform/mapi/mapi.h"
#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "plugins/helpers/hresult_exception.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

InvokeDispatcher::InvokeDispatcher(zyn::objptr_t<zyn::ITracer> tracer, uint32_t startWaitMs)
    : m_tracer(std::move(tracer)), m_startWaitMs(startWaitMs) {
  m_requestEvent = win::CreateEventW(nullptr, false, false, nullptr);
  ZYN_CHECK_WIN32(m_requestEvent != nullptr);
}

InvokeDispatcher::~InvokeDispatcher() {
  Close();
  win::CloseHandle(m_requestEvent);
}

zyn::result_t InvokeDispatcher::Invoke(std::function<void()> body) noexcept {
  try {
    return Call(body);
  } catch (...) {
    return zyn::ManageException(m_tracer.get());
  }
}

zyn::result_t InvokeDispatcher::Call(std::function<void()>& body) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::kRunning && m_owner == std::this_thread::get_id()) {
      // A call the loop's own pumping wait is running: this is the owning
      // thread, so the body runs here (waiting for the loop would never end).
      return RunBody(body);
    }
  }
  std::lock_guard<std::mutex> callers(m_callers);
  uint64_t ticket = 0;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(m_startWaitMs),
                            [&] { return m_state != State::kNotStarted; })) {
      lock.unlock();
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN) << "Call refused: the owner thread did not start serving calls";
      return zyn::eTimeout;
    }
    if (m_state == State::kClosed) {
      lock.unlock();
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN) << "Call refused: the owner thread no longer serves calls";
      return zyn::eInvalidState;
    }
    m_pending = std::move(body);
    m_hasPending = true;
    ticket = ++m_issued;
  }
  if (!win::SetEvent(m_requestEvent)) {
    const uint32_t error = win::GetLastError();
    Withdraw(ticket);
    throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::Win32Error{error});
  }
  // The loop answers every call it was handed, also when it ends first, so
  // this wait ends; and the body, which refers to this frame, is never left
  // behind to run after the caller returned.
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [&] { return m_answered >= ticket; });
  return m_result;
}

void InvokeDispatcher::Withdraw(uint64_t ticket) noexcept {
  std::function<void()> dropped;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_hasPending && m_issued == ticket) {
      dropped = std::move(m_pending);
      m_pending = nullptr;
      m_hasPending = false;
      m_answered = ticket;
      m_result = zyn::eUnspecified;
      return;
    }
    // The loop took it already: wait for its answer before the frame goes.
    m_changed.wait(lock, [&] { return m_answered >= ticket; });
  }
}

zyn::result_t InvokeDispatcher::RunBody(std::function<void()>& body) noexcept {
  try {
    if (!body) throw std::bad_function_call();
    body();
    return zyn::sOk;
  } catch (const helpers::HResultCodeException& e) {
    if (e.hr() == mapi::MAPI_E_NOT_FOUND) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN)
          << "MAPI_E_NOT_FOUND at " << e.GetFile() << " line " << e.GetLine();
      return zyn::ePropertyNotFound;
    }
    // MAPI's own code reaches the scanner, which can act on it.
    return helpers::ManageHResultException(m_tracer.get());
  } catch (...) {
    return zyn::ManageException(m_tracer.get());
  }
}

void InvokeDispatcher::Serve() {
  std::function<void()> body;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_hasPending) return;  // a signal whose call was withdrawn
    body = std::move(m_pending);
    m_pending = nullptr;
    m_hasPending = false;
    ticket = m_issued;
  }
  const zyn::result_t result = RunBody(body);
  body = nullptr;  // destroyed here, before its caller goes on
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
    m_answered = ticket;
  }
  m_changed.notify_all();
}

void InvokeDispatcher::RunLoop(win::HANDLE workerFinished) {
  (void)RunLoopUntil(workerFinished, nullptr, win::INFINITE);
}

InvokeDispatcher::LoopEnd InvokeDispatcher::RunLoopUntil(win::HANDLE workerFinished, win::HANDLE stop,
                                                         uint32_t timeoutMs) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::kNotStarted) throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eInvalidState);
    m_state = State::kRunning;
    m_owner = std::this_thread::get_id();
  }
  m_changed.notify_all();
  struct Closer {
    InvokeDispatcher* self;
    ~Closer() { self->Close(); }
  } closer{this};
  // The worker's event first, so it wins when several are signalled.
  const win::HANDLE handles[] = {workerFinished, m_requestEvent, stop};
  const uint32_t count = stop != nullptr ? 3 : 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint32_t wait = win::INFINITE;
    if (timeoutMs != win::INFINITE) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
    }
    // Posted calls of the thread's apartment run inside this wait.
    com::DWORD index = 0;
    const com::HRESULT hr = com::CoWaitForMultipleHandles(0, wait, count, handles, &index);
    if (hr == com::RPC_S_CALLPENDING) return LoopEnd::kTimedOut;
    if (com::FAILED(hr) || index >= win::WAIT_OBJECT_0 + count) throw zyn::CheckFailedException(__FILE__, __LINE__);
    if (index == win::WAIT_OBJECT_0) return LoopEnd::kWorkerFinished;
    if (index == win::WAIT_OBJECT_0 + 2) return LoopEnd::kStopped;
    Serve();
  }
}

void InvokeDispatcher::Close() noexcept {
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State::kClosed;
    if (m_hasPending) {
      dropped = std::move(m_pending);
      m_pending = nullptr;
      m_hasPending = false;
      m_result = zyn::eInvalidState;
      m_answered = m_issued;
    }
  }
  dropped = nullptr;  // before its caller can go on
  m_changed.notify_all();
}

}  // namespace plugins::mail_processing
