// plugins/mail_processing/async_processor/async_processor_holder.cpp
#include "plugins/mail_processing/async_processor/async_processor_holder.h"

#include <utility>

#include "platform/mapi/mapi.h"
#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

namespace {

// Ties the lifetime of background mail scanning to one MAPI initialisation. The constructor builds
// the processor first and then initialises MAPI, keeping the status, which Start, AddMessage and
// the destructor consult before acting. Messages pass through to the processor only when that
// status is not negative. Destruction runs in the opposite order: the thread is stopped first, and
// MAPI is uninitialised only when the thread is known to have ended.
constexpr uint32_t kInf = zyn::ITracer::tlINF;
constexpr uint32_t kWrn = zyn::ITracer::tlWRN;
constexpr uint32_t kErr = zyn::ITracer::tlERR;

// Runs from the constructor's initialiser list, so a null `edk` throws out of the constructor,
// while a negative status is traced and returned for the holder to keep.
mapi::HRESULT InitializeMapi(MapiEdk* edk, zyn::ITracer* tracer) {
  ZYN_CHECK(edk != nullptr);
  const mapi::HRESULT status = edk->InitializeMapi({0, mapi::MAPI_MULTITHREAD_NOTIFICATIONS});
  if (status < 0) {
    ZYN_TRACE(tracer, kErr) << "[ASYNC] Failed to initialize MAPI. Error: "
                            << zyn::ResultCode(static_cast<zyn::result_t>(status));
  }
  return status;
}

}  // namespace

// Members are initialised in declaration order, which this list relies on: m_tracer is ready
// before the processor and InitializeMapi use it, and m_mapiEdk before its pointer is passed on.
AsyncProcessorHolder::AsyncProcessorHolder(std::shared_ptr<MessageProcessor> processor,
                                           AsyncProcessor::ProtectionCheck protectionOn, std::shared_ptr<MapiEdk> edk,
                                           zyn::objptr_t<zyn::ITracer> tracer, AsyncProcessor::Options options)
    : m_tracer(std::move(tracer)),
      m_asyncProcessor(
          std::make_unique<AsyncProcessor>(std::move(processor), std::move(protectionOn), m_tracer, options)),
      m_mapiEdk(std::move(edk)),
      m_mapiStatus(InitializeMapi(m_mapiEdk.get(), m_tracer.get())) {}

AsyncProcessorHolder::~AsyncProcessorHolder() {
  bool ended = true;
  if (m_asyncProcessor) {
    ZYN_TRACE(m_tracer.get(), kInf) << "Stopping async processor thread...";
    ended = m_asyncProcessor->Stop();
    // A thread left to end by itself keeps its share of the processor's
    // state; only this owner goes.
    m_asyncProcessor.reset();
    if (ended) ZYN_TRACE(m_tracer.get(), kInf) << "Async processor thread stopped";
  } else {
    ZYN_TRACE(m_tracer.get(), kInf) << "Async processor thread already stopped";
  }
  // A failed initialisation has nothing to undo, so this is tested before the thread's outcome.
  if (m_mapiStatus < 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "UninitializeMapi: MAPI EDK is not initialized";
  } else if (!ended) {
    // The thread may still call MAPI: uninitialising under it would pull
    // the library's state away from a running caller.
    ZYN_TRACE(m_tracer.get(), kWrn) << "UninitializeMapi: skipped, the async processor thread has not ended";
  } else {
    m_mapiEdk->functions().MAPIUninitialize();
  }
}

bool AsyncProcessorHolder::Start() {
  if (m_mapiStatus < 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "Failed to start async processor thread. MAPI EDK not initialized.";
    return false;
  }
  ZYN_CHECK(m_asyncProcessor != nullptr);
  m_asyncProcessor->Start();
  // Reached only when Start did not throw, so a failed start leaves HasThread false.
  m_started = true;
  ZYN_TRACE(m_tracer.get(), kInf) << "Async processor thread started successfully";
  return true;
}

bool AsyncProcessorHolder::HasThread() const noexcept {
  // Also turns false when the thread ends by itself, for instance after PrepareStop, although
  // m_started stays true.
  return m_started && m_asyncProcessor && !m_asyncProcessor->ThreadEnded();
}

void AsyncProcessorHolder::AddMessage(std::u16string_view entryId) {
  if (m_mapiStatus < 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "Failed to add message to async thread queue. MAPI EDK not initialized.";
    return;
  }
  if (entryId.empty()) {
    ZYN_TRACE(m_tracer.get(), kWrn) << "Skip add message for empty entry id";
    return;
  }
  ZYN_CHECK(m_asyncProcessor != nullptr);
  m_asyncProcessor->AddMessage(entryId);
}

bool AsyncProcessorHolder::RemoveMessage(std::u16string_view entryId) noexcept {
  // False covers both a missing processor and an id not being processed now; in either case the
  // caller scans the message itself.
  return m_asyncProcessor && m_asyncProcessor->RemoveMessage(entryId);
}

void AsyncProcessorHolder::PrepareStop() noexcept {
  if (m_asyncProcessor) m_asyncProcessor->PrepareStop();
}

}  // namespace plugins::mail_processing
