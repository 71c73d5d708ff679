// plugins/mail_processing/message_processor/message_processor.cpp
#include "plugins/mail_processing/message_processor/message_processor.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "platform/mail_client/outlook.h"
#include "platform/win/sync/event.h"
#include "platform/win/system/process.h"
#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h"
#include "plugins/mail_processing/message_model/mail_message_impl.h"
#include "plugins/mail_processing/scanner_connection/mail_scanner_proxy.h"
#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"
#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

namespace {

uint8_t HexValue(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return static_cast<uint8_t>(c - u'0');
  if (c >= u'a' && c <= u'f') return static_cast<uint8_t>(c - u'a' + 10);
  if (c >= u'A' && c <= u'F') return static_cast<uint8_t>(c - u'A' + 10);
  return 0;
}

// What the worker and the owning thread share. The worker holds it (and the
// model and the scanner) by shared ownership, so a worker whose remote call
// was abandoned may end long after the scan, touching nothing freed.
struct WorkerState {
  explicit WorkerState() : finished(win::CreateEventW(nullptr, false, false, nullptr)) {
    ZYN_CHECK_WIN32(finished != nullptr);
  }
  ~WorkerState() { win::CloseHandle(finished); }
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;

  void Finish(zyn::result_t r) {
    {
      std::lock_guard lock(mutex);
      result = r;
      done = true;
    }
    ended.notify_all();
    (void)win::SetEvent(finished);  // a failed signal: the loop's bound still ends it
  }
  bool WaitDone(uint32_t ms) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done; });
  }

  const win::HANDLE finished;  // auto-reset: the dispatcher's loop ends on it
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;                         // guarded by mutex
  zyn::result_t result = zyn::eUnspecified;  // guarded by mutex
};

// The worker's thread: the remote scan, then the references let go (the
// scanner last) before the owner hears that it is done, so nothing of the
// scan is held once it has.
void ScanWorker(std::shared_ptr<WorkerState> state, zyn::objptr_t<mail::IMailScanner> scanner,
                zyn::objptr_t<MailMessageImpl> model, zyn::objptr_t<zyn::ITracer> tracer, bool incoming) {
  zyn::result_t r = zyn::eUnexpected;
  try {
    r = scanner->Scan(win::GetCurrentProcessId(), incoming, model.get());
    if (ZYN_FAILED(r)) throw zyn::CheckResultFailedException(__FILE__, __LINE__, r);
  } catch (...) {
    r = zyn::ManageException(tracer.get());
  }
  model = nullptr;
  tracer = nullptr;
  scanner = nullptr;
  state->Finish(r);
}

// The scan of one message: its worker, dispatcher and model, and the end
// that runs on every path.
class Scan {
 public:
  Scan(zyn::objptr_t<zyn::ITracer> tracer, uint32_t workerEndWaitMs)
      : m_tracer(std::move(tracer)), m_workerEndWaitMs(workerEndWaitMs) {}
  ~Scan() { (void)End(false); }
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  std::shared_ptr<WorkerState> state = std::make_shared<WorkerState>();
  std::shared_ptr<InvokeDispatcher> dispatcher;
  com::ComPtr<mapi::IMAPISession> ownSession;  // logged on for this scan
  zyn::objptr_t<MailMessageImpl> model;
  std::thread worker;

  // Closes the dispatcher (a call still waiting, or coming later, is
  // refused), lets the worker go: joined when it is done, or after waiting
  // `waitMs` at most, else left to end by itself; saves the model and lets
  // go of its MAPI references; logs off the scan's own session. Gives the
  // save's result. Owning thread; never throws; again: sOk.
  zyn::result_t End(bool abandoned) noexcept {
    if (m_ended) return zyn::sOk;
    m_ended = true;
    if (dispatcher) dispatcher->Close();
    if (worker.joinable()) {
      if (abandoned || !state->WaitDone(m_workerEndWaitMs)) {
        ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN) << "Scan worker left to end by itself: its call is abandoned";
        worker.detach();
      } else {
        worker.join();
      }
    }
    zyn::result_t saved = zyn::sOk;
    if (model) {
      saved = model->SaveAndDetach();
      model = nullptr;
    }
    if (ownSession) {
      const com::HRESULT hr = ownSession->Logoff(0, 0, 0);
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF)
          << "Logoff scan session. result: " << zyn::ResultCode(static_cast<zyn::result_t>(hr));
      ownSession = nullptr;
    }
    return saved;
  }

 private:
  const zyn::objptr_t<zyn::ITracer> m_tracer;
  const uint32_t m_workerEndWaitMs;
  bool m_ended = false;
};

}  // namespace

std::shared_ptr<MessageProcessor> MessageProcessor::Create(std::shared_ptr<void> loaderToken,
                                                           std::shared_ptr<const MapiFunctionTable> mapi,
                                                           com::ComPtr<mapi::IMAPISession> uiSession) {
  zyn::objptr_t<MailScannerProxy> proxy = MailScannerProxy::Create();
  return std::make_shared<MessageProcessor>(std::move(loaderToken), std::move(mapi), std::move(uiSession),
                                            zyn::objptr_t<mail::IMailScanner>(proxy.get()), GetPluginTracer(),
                                            Options{});
}

MessageProcessor::MessageProcessor(std::shared_ptr<void> loaderToken, std::shared_ptr<const MapiFunctionTable> mapi,
                                   com::ComPtr<mapi::IMAPISession> uiSession, zyn::objptr_t<mail::IMailScanner> scanner,
                                   zyn::objptr_t<zyn::ITracer> tracer, Options options)
    : m_tracer(std::move(tracer)),
      m_loaderToken(std::move(loaderToken)),
      m_mapi(std::move(mapi)),
      m_scanner(std::move(scanner)),
      m_uiSession(std::move(uiSession)),
      m_options(options) {}

MessageProcessor::~MessageProcessor() = default;

void MessageProcessor::SetBackgroundSession(com::ComPtr<mapi::IMAPISession> session) {
  com::ComPtr<mapi::IMAPISession> old;
  {
    std::lock_guard lock(m_lock);
    old = std::exchange(m_backgroundSession, std::move(session));
  }
  // `old` is released here, after the lock, on the caller's (its own) thread.
}

com::ComPtr<mapi::IMAPISession> MessageProcessor::BackgroundSession() const {
  std::lock_guard lock(m_lock);
  return m_backgroundSession;
}

com::ComPtr<mapi::IMAPISession> MessageProcessor::GetSession(bool useBackgroundSession, bool* loggedOn) {
  *loggedOn = false;
  if (useBackgroundSession) return BackgroundSession();
  if (m_uiSession) return m_uiSession;
  com::ComPtr<mapi::IMAPISession> session;
  char empty[] = "";
  const com::HRESULT hr = m_mapi->MAPILogonEx(0, empty, empty, mapi::MAPI_EXTENDED, session.Ref());
  if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, __LINE__, hr);
  *loggedOn = true;
  return session;
}

zyn::result_t MessageProcessor::ProcessMessage(mapi::IMessage* message, bool incoming, bool useBackgroundSession,
                                               int64_t depth, win::HANDLE stop) {
  return Process(message, incoming, useBackgroundSession, depth, stop).result;
}

MessageProcessor::Outcome MessageProcessor::Process(mapi::IMessage* message, bool incoming, bool useBackgroundSession,
                                                    int64_t depth, win::HANDLE stop) {
  const std::string name = depth == 0 ? std::string("ProcessMessage")
                                      : "Process embedded message. Attachment depth: " + std::to_string(depth);
  const zyn::detail::ScopeTrace scope(m_tracer.get(), name.c_str());
  if (depth > m_options.maxDepth) {
    // Each level is a frame of this thread: a bound keeps a hostile message
    // from exhausting the stack.
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN)
        << "Embedded message not scanned: nested deeper than " << m_options.maxDepth << " levels";
    return {zyn::eMoreThan, false};
  }
  ZYN_CHECK(message != nullptr);

  Scan scan(m_tracer, m_options.workerEndWaitMs);
  scan.dispatcher = std::make_shared<InvokeDispatcher>(m_tracer);
  bool loggedOn = false;
  com::ComPtr<mapi::IMAPISession> session = GetSession(useBackgroundSession, &loggedOn);
  if (loggedOn) scan.ownSession = session;
  if (!session) throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotInitialized);
  auto accessor = MapiPropertiesAccessor::Create(m_tracer, m_mapi, message);
  scan.model = MailMessageImpl::Create(m_tracer, std::move(session), com::ComPtr<mapi::IMessage>(message), m_mapi,
                                       scan.dispatcher, accessor);
  accessor = nullptr;  // the model holds it

  scan.worker =
      std::thread([state = scan.state, scanner = m_scanner, model = scan.model, tracer = m_tracer, incoming]() mutable {
        ScanWorker(std::move(state), std::move(scanner), std::move(model), std::move(tracer), incoming);
      });

  const uint32_t timeout = useBackgroundSession ? win::INFINITE : m_options.syncTimeoutMs;
  const InvokeDispatcher::LoopEnd end = scan.dispatcher->RunLoopUntil(scan.state->finished, stop, timeout);

  Outcome outcome;
  switch (end) {
    case InvokeDispatcher::LoopEnd::kWorkerFinished: {
      std::lock_guard lock(scan.state->mutex);
      outcome.result = scan.state->result;
      break;
    }
    case InvokeDispatcher::LoopEnd::kTimedOut:
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlERR)
          << "Scan did not end within " << m_options.syncTimeoutMs << " ms: the scan is abandoned";
      outcome.result = zyn::eTimeout;
      break;
    case InvokeDispatcher::LoopEnd::kStopped:
    default:
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN) << "Scan stopped: the scan is abandoned";
      outcome.result = zyn::eCancelled;
      break;
  }
  const bool abandoned = end != InvokeDispatcher::LoopEnd::kWorkerFinished;
  if (abandoned) {
    (void)scan.End(true);
    return outcome;
  }
  scan.dispatcher->Close();
  scan.worker.join();

  zyn::result_t nested = zyn::sOk;
  for (EmbeddedMessage& embedded : scan.model->GetEmbeddedMessages()) {
    const Outcome inner = Process(embedded.message.Get(), incoming, useBackgroundSession, depth + 1, stop);
    // The embedded message saved into its attachment: the attachment is
    // saved into this message, and this message into the store.
    if (inner.changed) embedded.attachment->MarkDirty();
    if (ZYN_FAILED(inner.result) && ZYN_SUCCEEDED(nested)) nested = inner.result;
  }
  outcome.changed = scan.model->HasUnsavedChanges();
  const zyn::result_t saved = scan.End(false);
  if (ZYN_FAILED(saved)) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlERR) << "Scanned message not saved: " << zyn::ResultCode(saved);
    outcome.changed = false;
  }
  if (ZYN_SUCCEEDED(outcome.result)) outcome.result = ZYN_FAILED(saved) ? saved : nested;
  return outcome;
}

zyn::result_t MessageProcessor::ProcessExchExtCallback(outlook::IExchExtCallback* callback) {
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Create IMessage from IExchExtCallback";
  ZYN_CHECK(callback != nullptr);
  void* store = nullptr;
  com::ComPtr<mapi::IMAPIProp> object;
  const com::HRESULT hr = callback->GetObject(&store, object.Ref());
  // The store is not needed: the message carries its own.
  if (store != nullptr) static_cast<com::IUnknown*>(store)->Release();
  if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, __LINE__, hr);
  com::ComPtr<mapi::IMessage> message;
  ZYN_CHECK(object && com::SUCCEEDED(object.As(message)));
  object = nullptr;
  return ProcessMessage(message.Get(), true, false, 0);
}

zyn::result_t MessageProcessor::ProcessByEntryId(std::u16string_view entryId, win::HANDLE stop) {
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Get IMessage from entry list";
  bool loggedOn = false;
  const com::ComPtr<mapi::IMAPISession> session = GetSession(true, &loggedOn);
  if (!session) throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotInitialized);
  const std::vector<uint8_t> bytes = HexToBytes(entryId);
  com::ComPtr<com::IUnknown> object;
  mapi::ULONG type = 0;
  const com::HRESULT hr = session->OpenEntry(static_cast<mapi::ULONG>(bytes.size()), bytes.data(), &mapi::IID_IMessage,
                                             mapi::MAPI_BEST_ACCESS, &type, object.Ref());
  if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, __LINE__, hr);
  com::ComPtr<mapi::IMessage> message;
  ZYN_CHECK(com::SUCCEEDED(object->QueryInterface(mapi::IID_IMessage, message.VoidRef())));
  object = nullptr;
  return ProcessMessage(message.Get(), true, true, 0, stop);
}

std::vector<uint8_t> MessageProcessor::HexToBytes(std::u16string_view text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return bytes;
}

std::u16string MessageProcessor::NormalizeEntryId(std::u16string_view text) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  for (uint8_t b : HexToBytes(text)) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace plugins::mail_processing
