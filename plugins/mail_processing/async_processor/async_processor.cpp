// plugins/mail_processing/async_processor/async_processor.cpp
#include "plugins/mail_processing/async_processor/async_processor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/mapi/mapi.h"
#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"
#include "plugins/helpers/hresult_exception.h"
#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

namespace {

using Clock = std::chrono::steady_clock;

// For trace lines only: a character outside ASCII becomes a question mark, so the result cannot
// serve as an id.
std::string Narrow(std::u16string_view id) {
  std::string out;
  for (char16_t c : id) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The event starts unsignalled, and a failed creation is raised here, so the rest of the code can
// take both handles as valid.
win::HANDLE NewEvent(bool manualReset) {
  const win::HANDLE event = win::CreateEventW(nullptr, manualReset, false, nullptr);
  ZYN_CHECK_WIN32(event != nullptr);
  return event;
}

}  // namespace

// The state that the AsyncProcessor and its thread own together. The thread holds its own shared
// pointer, so the queue, the events and the processor outlive the AsyncProcessor when Stop has to
// leave the thread behind.
struct AsyncProcessor::Shared {
  struct Entry {
    std::u16string id;            // normalised
    uint32_t failures = 0;        // failed scans so far
    Clock::time_point notBefore;  // not taken before then (a back-off)
  };

  Shared(std::shared_ptr<MessageProcessor> p, ProtectionCheck check, zyn::objptr_t<zyn::ITracer> t, Options o)
      : tracer(std::move(t)),
        processor(std::move(p)),
        protectionOn(std::move(check)),
        options(o),
        stopEvent(NewEvent(true)),
        queueEvent(NewEvent(false)) {}
  ~Shared() {
    win::CloseHandle(queueEvent);
    win::CloseHandle(stopEvent);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A poll with no wait. It does not use up the signal, because the stop event is manual reset:
  // once set, it is seen by this check and by the wait in Run alike.
  bool StopSignalled() const noexcept { return win::WaitForSingleObject(stopEvent, 0) == win::WAIT_OBJECT_0; }

  // Constant after construction.
  const zyn::objptr_t<zyn::ITracer> tracer;
  const std::shared_ptr<MessageProcessor> processor;
  const ProtectionCheck protectionOn;
  const Options options;
  const win::HANDLE stopEvent;   // manual reset
  // One wait consumes the signal. A set that arrives while the thread is draining stays pending
  // and wakes the next wait, so no added message is missed.
  const win::HANDLE queueEvent;  // auto-reset

  mutable std::mutex lock;
  std::condition_variable endedChanged;
  // Guarded by lock.
  std::deque<Entry> queue;
  std::u16string current;
  bool running = false;
  // True before Start as well, when there is no thread to wait for.
  bool ended = true;

  // The background thread's only.
  std::vector<std::u16string> processed;

  void Run() noexcept;
  void Drain();
  std::optional<Entry> TakeNext();
  void ProcessEntry(Entry entry);
  void Requeue(Entry entry, bool counted);
  uint32_t WaitMs() const;
  void SetEnded() noexcept;
};

void AsyncProcessor::Shared::SetEnded() noexcept {
  {
    std::lock_guard guard(lock);
    running = false;
    ended = true;
  }
  endedChanged.notify_all();
}

// Gives the time until the earliest entry falls due, so that the wait in Run ends by itself for a
// message that is backing off. An empty queue waits without limit, since only an event can then
// bring work.
uint32_t AsyncProcessor::Shared::WaitMs() const {
  std::lock_guard guard(lock);
  std::optional<Clock::time_point> earliest;
  for (const Entry& e : queue) {
    if (!earliest || e.notBefore < *earliest) earliest = e.notBefore;
  }
  if (!earliest) return win::INFINITE;
  // Rounded up: a wait cut short of the entry's time would find nothing due
  // and come round again at once, for as long as the remainder lasts.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now()).count();
  // With 1.2 ms left the rounding gives 2; an overdue entry gives zero or less and so no wait at
  // all. The cap keeps a very distant time from being cut by the cast or read as INFINITE.
  return left > 0 ? static_cast<uint32_t>(std::min<int64_t>(left, 0x7FFFFFFF)) : 0;
}

// Takes the first entry that is due, not simply the front one, so a message in back-off does not
// hold up those behind it. Nothing is returned both for an empty queue and for one whose entries
// must all still wait; only the first case is traced.
std::optional<AsyncProcessor::Shared::Entry> AsyncProcessor::Shared::TakeNext() {
  std::optional<Entry> taken;
  size_t left = 0;
  bool empty = false;
  {
    std::lock_guard guard(lock);
    const Clock::time_point now = Clock::now();
    const auto due = std::find_if(queue.begin(), queue.end(), [&](const Entry& e) { return e.notBefore <= now; });
    if (due != queue.end()) {
      taken = std::move(*due);
      queue.erase(due);
      // Set under the same lock as the erase, so AddMessage and RemoveMessage see the id either in
      // the queue or as current, with no gap in which it could be added twice.
      current = taken->id;
      left = queue.size();
    } else {
      empty = queue.empty();
    }
  }
  if (taken) {
    ZYN_TRACE(tracer.get(), zyn::ITracer::tlINF)
        << "[ASYNC] Processing message from queue, " << left << " messages remain...";
  } else if (empty) {
    ZYN_TRACE(tracer.get(), zyn::ITracer::tlINF) << "[ASYNC] Message queue is empty";
  }
  return taken;
}

// Puts a message back with a delay. Only counted calls use up attempts: with maxAttempts at 3, the
// first two failed scans queue the message again and the third drops it. An uncounted call can
// repeat without limit.
void AsyncProcessor::Shared::Requeue(Entry entry, bool counted) {
  if (counted && ++entry.failures >= options.maxAttempts) {
    ZYN_TRACE(tracer.get(), zyn::ITracer::tlWRN)
        << "[ASYNC] Message given up after " << entry.failures << " failed scans: " << Narrow(entry.id).c_str();
    return;
  }
  // The delay doubles from the second failure on: with retryDelayMs at 1000, failures 1, 2 and 3
  // wait 1000, 2000 and 4000 ms, and an entry with no failures waits 1000. The limit of 16 and the
  // 64-bit operand keep the shift from overflowing.
  const uint32_t shift = std::min<uint32_t>(entry.failures == 0 ? 0 : entry.failures - 1, 16);
  entry.notBefore = Clock::now() + std::chrono::milliseconds(uint64_t{options.retryDelayMs} << shift);
  {
    std::lock_guard guard(lock);
    const bool queued = std::any_of(queue.begin(), queue.end(), [&](const Entry& e) { return e.id == entry.id; });
    // A copy added again meanwhile is scanned anyway.
    if (!queued) queue.push_back(std::move(entry));
  }
  ZYN_TRACE(tracer.get(), zyn::ITracer::tlWRN) << "[ASYNC] Message queued again";
  (void)win::SetEvent(queueEvent);
}

void AsyncProcessor::Shared::ProcessEntry(Entry entry) {
  bool on = false;
  try {
    on = protectionOn();
  } catch (...) {
    // The product cannot be asked now: the id waits for the next try.
    (void)zyn::ManageException(tracer.get());
    Requeue(std::move(entry), false);
    return;
  }
  if (!on) {
    // The message is dropped here, not queued again: it is neither recorded as processed nor
    // retried when protection comes back on, unless it is added anew.
    ZYN_TRACE(tracer.get(), zyn::ITracer::tlINF) << "[ASYNC] Processing of message is skipped, task not ready";
    return;
  }
  if (std::find(processed.begin(), processed.end(), entry.id) != processed.end()) {
    ZYN_TRACE(tracer.get(), zyn::ITracer::tlINF) << "Skip already processed " << Narrow(entry.id).c_str();
    return;
  }
  // Starts as a failure and takes the exception's code if the scan throws, so a throw and a failed
  // result share the retry path below.
  zyn::result_t scanned = zyn::eUnexpected;
  try {
    scanned = processor->ProcessByEntryId(entry.id, stopEvent);
  } catch (...) {
    scanned = zyn::ManageException(tracer.get());
  }
  if (ZYN_FAILED(scanned)) {
    // Not recorded: the message is scanned again later, unless the thread
    // is stopping (the queue is dropped then).
    if (!StopSignalled()) Requeue(std::move(entry), true);
    return;
  }
  // Only successful scans are remembered, and the oldest id goes first: with processedCount at 2,
  // finishing a, b and c leaves b and c, so a would be scanned again if it were added.
  processed.push_back(entry.id);
  if (processed.size() > options.processedCount) processed.erase(processed.begin());
}

void AsyncProcessor::Shared::Drain() {
  // Runs until nothing is due, because several additions may have been merged into one signal of
  // the auto-reset event. The stop event is checked between messages, so a stop does not wait for
  // the whole queue.
  while (!StopSignalled()) {
    std::optional<Entry> entry = TakeNext();
    if (!entry) return;
    ProcessEntry(std::move(*entry));
    std::lock_guard guard(lock);
    current.clear();
  }
}

// The whole life of the background thread: MAPI is initialised, a session opened and handed to the
// processor, and then events are served until a stop. An exception ends the loop but still reaches
// the clean-up below, which undoes only the steps that succeeded.
void AsyncProcessor::Shared::Run() noexcept {
  const MapiFunctionTable& mapi = *processor->mapi();
  bool initialized = false;
  com::ComPtr<mapi::IMAPISession> session;
  try {
    mapi::MAPIINIT_0 init{0, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};
    const com::HRESULT hr = mapi.MAPIInitialize(&init);
    if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, __LINE__, hr);
    initialized = true;
    // Always a session of this thread's own: MAPI objects stay on the
    // thread that opened them, so the user interface's session is not used.
    ZYN_TRACE(tracer.get(), zyn::ITracer::tlINF) << "Logon background session";
    const com::HRESULT logon =
        mapi.MAPILogonEx(0, nullptr, nullptr, mapi::MAPI_EXTENDED | mapi::MAPI_BG_SESSION, session.Ref());
    if (com::FAILED(logon)) throw helpers::HResultCodeException(__FILE__, __LINE__, logon);
    processor->SetBackgroundSession(session);
    const win::HANDLE events[] = {stopEvent, queueEvent};
    for (;;) {
      ZYN_TRACE(tracer.get(), zyn::ITracer::tlINF) << "[ASYNC] Async processor thread is waiting for events...";
      // The stop event is listed first because the lowest signalled index is reported, so a stop
      // wins over waiting messages. A timeout is normal and means that a backed-off entry has come
      // due; it drains like the queue event.
      const uint32_t r = win::WaitForMultipleObjects(2, events, false, WaitMs());
      if (r == win::WAIT_OBJECT_0) {
        ZYN_TRACE(tracer.get(), zyn::ITracer::tlINF) << "[ASYNC] Async processor thread exiting";
        break;
      }
      if (r != win::WAIT_OBJECT_0 + 1 && r != win::WAIT_TIMEOUT) throw zyn::CheckFailedException(__FILE__, __LINE__);
      Drain();
    }
  } catch (...) {
    (void)zyn::ManageException(tracer.get());
  }
  if (session) {
    // The processor lets go of the session before it is logged off, and the last reference here
    // goes before MAPI is uninitialised.
    processor->SetBackgroundSession(nullptr);
    const com::HRESULT hr = session->Logoff(0, 0, 0);
    ZYN_TRACE(tracer.get(), zyn::ITracer::tlINF)
        << "Logoff background session. result: " << zyn::ResultCode(static_cast<zyn::result_t>(hr));
    session = nullptr;  // released on the thread that opened it
  }
  if (initialized) mapi.MAPIUninitialize();
  // Must stay the last step: Stop takes this as the sign that joining will not block for long.
  SetEnded();
}

AsyncProcessor::AsyncProcessor(std::shared_ptr<MessageProcessor> processor, ProtectionCheck protectionOn,
                               zyn::objptr_t<zyn::ITracer> tracer, Options options)
    : m_shared(std::make_shared<Shared>(std::move(processor), std::move(protectionOn), std::move(tracer), options)) {}

AsyncProcessor::~AsyncProcessor() { (void)Stop(); }

// Works once per object: a second call, or one after Stop, throws.
void AsyncProcessor::Start() {
  {
    std::lock_guard guard(m_shared->lock);
    if (m_thread.joinable() || m_stopped) {
      throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eAlreadyDone);
    }
    // Set before the thread exists, so that a message added right after Start is accepted and the
    // thread's own SetEnded cannot be overwritten.
    m_shared->running = true;
    m_shared->ended = false;
  }
  try {
    m_thread = std::thread([shared = m_shared] { shared->Run(); });
  } catch (...) {
    // No thread will run to do this, and without it messages would be accepted that nobody takes.
    m_shared->SetEnded();
    throw;
  }
}

// Queues an id unless it is already queued or being processed, comparing normalised forms so that
// two spellings of one id count as the same. A message that is not accepted is only traced; the
// caller gets no error. The outcome is noted under the lock and traced after it is released.
void AsyncProcessor::AddMessage(std::u16string_view entryId) {
  Shared& s = *m_shared;
  enum class Outcome { kNotRunning, kStopping, kCurrent, kQueued, kAdded } outcome;
  size_t length = 0;
  const std::u16string id = MessageProcessor::NormalizeEntryId(entryId);
  {
    std::lock_guard guard(s.lock);
    if (!s.running) {
      outcome = Outcome::kNotRunning;
    } else if (s.StopSignalled()) {
      outcome = Outcome::kStopping;
    } else if (id == s.current) {
      outcome = Outcome::kCurrent;
    } else if (std::any_of(s.queue.begin(), s.queue.end(), [&](const Shared::Entry& e) { return e.id == id; })) {
      outcome = Outcome::kQueued;
    } else {
      s.queue.push_back(Shared::Entry{id, 0, Clock::now()});
      length = s.queue.size();
      outcome = Outcome::kAdded;
      ZYN_CHECK_WIN32(win::SetEvent(s.queueEvent));
    }
  }
  zyn::ITracer* tracer = s.tracer.get();
  switch (outcome) {
    case Outcome::kNotRunning:
      ZYN_TRACE(tracer, zyn::ITracer::tlWRN) << "Async processor thread is not running, message not added to queue";
      break;
    case Outcome::kStopping:
      ZYN_TRACE(tracer, zyn::ITracer::tlINF) << "Async processor exiting, message not added to queue";
      break;
    case Outcome::kCurrent:
      ZYN_TRACE(tracer, zyn::ITracer::tlINF) << "Message is being processed now. Skip add to queue";
      break;
    case Outcome::kQueued:
      ZYN_TRACE(tracer, zyn::ITracer::tlINF) << "Message is already present in queue";
      break;
    case Outcome::kAdded:
    default:
      ZYN_TRACE(tracer, zyn::ITracer::tlINF)
          << "Message is added to queue, queue now contains " << length << " messages";
      break;
  }
}

// True means only that the message is being processed now and was left alone. False covers an id
// that was removed, one that was not queued and an internal failure.
bool AsyncProcessor::RemoveMessage(std::u16string_view entryId) noexcept {
  try {
    const std::u16string id = MessageProcessor::NormalizeEntryId(entryId);
    std::lock_guard guard(m_shared->lock);
    // Between messages the current id is empty, so without the first test an empty id would be
    // reported as being processed.
    if (!id.empty() && id == m_shared->current) return true;
    std::erase_if(m_shared->queue, [&](const Shared::Entry& e) { return e.id == id; });
    return false;
  } catch (...) {
    (void)zyn::ManageException(m_shared->tracer.get());
    return false;
  }
}

// Signals the stop and returns without waiting, so the thread can wind down before Stop is called
// to wait for it.
void AsyncProcessor::PrepareStop() noexcept {
  ZYN_TRACE(m_shared->tracer.get(), zyn::ITracer::tlINF) << "Preparing to stop async processor thread...";
  if (!m_thread.joinable()) {
    ZYN_TRACE(m_shared->tracer.get(), zyn::ITracer::tlINF) << "Async processor not started";
    return;
  }
  if (!win::SetEvent(m_shared->stopEvent)) {
    ZYN_TRACE(m_shared->tracer.get(), zyn::ITracer::tlERR)
        << "Failed set stop event " << zyn::ResultCode(zyn::Win32ErrorToResult(win::GetLastError()));
    return;
  }
  ZYN_TRACE(m_shared->tracer.get(), zyn::ITracer::tlINF) << "Stop of async processor thread prepared";
}

// Waits at most stopWaitMs for the thread to finish, and keeps the answer, so later calls,
// including the destructor's, return it at once. False means that the thread was still running
// when the wait ran out. An object that was never started stops successfully and can no longer be
// started.
bool AsyncProcessor::Stop() noexcept {
  if (m_stopped) return m_stopResult;
  m_stopped = true;
  if (!m_thread.joinable()) return m_stopResult = true;
  Shared& s = *m_shared;
  if (!win::SetEvent(s.stopEvent)) {
    ZYN_TRACE(s.tracer.get(), zyn::ITracer::tlERR)
        << "Failed set stop event " << zyn::ResultCode(zyn::Win32ErrorToResult(win::GetLastError()));
  }
  bool ended = false;
  {
    std::unique_lock guard(s.lock);
    // The predicate also covers a thread that ended before this wait began, for example after a
    // failed logon, when no further notification would come.
    ended = s.endedChanged.wait_for(guard, std::chrono::milliseconds(s.options.stopWaitMs), [&] { return s.ended; });
  }
  if (ended) {
    m_thread.join();
    return m_stopResult = true;
  }
  ZYN_TRACE(s.tracer.get(), zyn::ITracer::tlWRN)
      << "Unable to stop async processor thread, it is left to end by itself";
  // A std::thread destroyed while still joinable would terminate the process, so the thread is let
  // go; it keeps the shared state alive through its own pointer.
  m_thread.detach();
  return m_stopResult = false;
}

bool AsyncProcessor::ThreadEnded() const noexcept {
  std::lock_guard guard(m_shared->lock);
  return m_shared->ended;
}

// A copy in queue order, which includes entries in back-off but not the message being processed.
std::vector<std::u16string> AsyncProcessor::QueuedIds() const {
  std::lock_guard guard(m_shared->lock);
  std::vector<std::u16string> ids;
  for (const Shared::Entry& e : m_shared->queue) ids.push_back(e.id);
  return ids;
}

}  // namespace plugins::mail_processing
