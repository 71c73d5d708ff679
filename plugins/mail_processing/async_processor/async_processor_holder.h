// plugins/mail_processing/async_processor/async_processor_holder.h
//
// `plugins::mail_processing::AsyncProcessorHolder`: what CAddin holds of the
// background scanning: the `AsyncProcessor`, and the add-in's MAPI
// initialisation through the process's one `MapiEdk`, with its status. MAPI
// is initialised when the holder is made and uninitialised when it goes,
// after the thread has ended; a thread that did not end in time keeps MAPI.
//
//   AsyncProcessorHolder holder(processor, [provider] { return provider->IsProtectionOn(); }, edk,
//                               GetPluginTracer());
//   holder.Start();                      // the add-in's connection (nothing when MAPI failed)
//   holder.AddMessage(u"00000000AB12");  // new mail
//   holder.PrepareStop();                // the client quits: the thread ends by itself
//   // ~AsyncProcessorHolder: stop (bounded), then MAPIUninitialize
//
// Thread rule: made, used and destroyed on the thread that initialises MAPI
// for the add-in (the mail client's user-interface thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "plugins/mail_processing/async_processor/async_processor.h"
#include "plugins/mail_processing/mapi_loader/mapi_edk.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

class AsyncProcessorHolder {
 public:
  // AsyncProcessorHolder::AsyncProcessorHolder()
  //
  // Makes the AsyncProcessor over `processor` and `protectionOn` (thread not
  // started), keeps `edk` (not null) and sets MapiStatus() from
  // MapiEdk::InitializeMapi with version 0 and MAPI_MULTITHREAD_NOTIFICATIONS;
  // a failure is traced at level 300 ("[ASYNC] Failed to initialize MAPI.
  // Error: " and the code) and the holder is complete anyway. Throws only
  // when the processor cannot be built (its events), or for a null `edk`.
  AsyncProcessorHolder(std::shared_ptr<MessageProcessor> processor, AsyncProcessor::ProtectionCheck protectionOn,
                       std::shared_ptr<MapiEdk> edk, zyn::objptr_t<zyn::ITracer> tracer,
                       AsyncProcessor::Options options = {});
  // Stops the thread ("Stopping async processor thread...", bounded, see
  // AsyncProcessor::Stop), then MAPIUninitialize from the MapiEdk's table
  // when MAPI was initialised and the thread ended. Never throws.
  ~AsyncProcessorHolder();
  AsyncProcessorHolder(const AsyncProcessorHolder&) = delete;
  AsyncProcessorHolder& operator=(const AsyncProcessorHolder&) = delete;

  // MAPI initialisation's result; negative: MAPI is not initialised, no
  // thread runs and nothing is queued.
  mapi::HRESULT MapiStatus() const noexcept { return m_mapiStatus; }

  // AsyncProcessorHolder::Start()
  //
  // With MAPI not initialised: "Failed to start async processor thread.
  // MAPI EDK not initialized." (level 300), false. Otherwise starts the
  // thread ("Async processor thread started successfully", 700), true;
  // throws what AsyncProcessor::Start throws.
  bool Start();

  // Whether the background thread was started and has not ended.
  bool HasThread() const noexcept;

  // AsyncProcessorHolder::AddMessage()
  //
  // With MAPI not initialised: "Failed to add message to async thread
  // queue. MAPI EDK not initialized." (300); an empty id: "Skip add message
  // for empty entry id" (500); otherwise AsyncProcessor::AddMessage (which
  // may throw when the queue event cannot be signalled).
  void AddMessage(std::u16string_view entryId);

  // AsyncProcessor::RemoveMessage: true when the id is being processed now;
  // otherwise every queued copy removed and false. False without a
  // processor. Never throws.
  bool RemoveMessage(std::u16string_view entryId) noexcept;

  // The stop event signalled without waiting (the client quits); traced by
  // AsyncProcessor::PrepareStop. Never throws.
  void PrepareStop() noexcept;

  // The processor (tests, and the queue's contents); null once stopped.
  AsyncProcessor* processor() noexcept { return m_asyncProcessor.get(); }

 private:
  // Constant after construction.
  const zyn::objptr_t<zyn::ITracer> m_tracer;
  std::unique_ptr<AsyncProcessor> m_asyncProcessor;
  const std::shared_ptr<MapiEdk> m_mapiEdk;
  const mapi::HRESULT m_mapiStatus;
  bool m_started = false;
};

}  // namespace plugins::mail_processing
