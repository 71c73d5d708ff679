// plugins/mail_processing/async_processor/async_processor.h
//
// `plugins::mail_processing::AsyncProcessor`: received mail scanned in the
// background. It keeps a queue of entry ids, runs one background thread with
// a MAPI session of its own, and hands each queued message to the message
// processor. An id already queued, being processed, or among the last ten
// processed is skipped; one the user opens first is taken out
// (`RemoveMessage`); a failed scan is queued again after a back-off.
//
//   AsyncProcessor async(processor, [settings] { return settings->IsProtectionOn(); }, tracer);
//   async.Start();                       // the add-in's connection
//   async.AddMessage(u"00000000AB12");   // new mail, user-interface thread
//   async.Stop();                        // the add-in's disconnection: cooperative, bounded
//
// Thread rule: AddMessage, RemoveMessage and Stop from any thread (the
// user-interface thread); the queue and the current id are guarded by one
// lock, never held while a message is scanned or a trace is written. The
// background thread shares ownership of all it touches, so it may outlive
// the processor when it does not stop in time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plugins/mail_processing/message_processor/message_processor.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

class AsyncProcessor {
 public:
  struct Options {
    // How long Stop waits for the background thread to end.
    uint32_t stopWaitMs = 60000;
    // The wait before a failed message is scanned again; doubled for each
    // further failure.
    uint32_t retryDelayMs = 5000;
    // Scans of one id that may fail before it is given up.
    uint32_t maxAttempts = 3;
    // The ids remembered as processed.
    size_t processedCount = 10;
  };

  // Refreshes the product's settings when due and says whether mail
  // protection is on; throws when the refresh fails (the id is put back).
  using ProtectionCheck = std::function<bool()>;

  AsyncProcessor(std::shared_ptr<MessageProcessor> processor, ProtectionCheck protectionOn,
                 zyn::objptr_t<zyn::ITracer> tracer, Options options);
  // Stop, then the thread's share of the state is all that may remain.
  ~AsyncProcessor();
  AsyncProcessor(const AsyncProcessor&) = delete;
  AsyncProcessor& operator=(const AsyncProcessor&) = delete;

  // AsyncProcessor::Start()
  //
  // Starts the background thread: it initialises MAPI for itself, logs on a
  // background session ("Logon background session"; a failure is traced and
  // ends the thread), hands it to the message processor and works through
  // the queue until stopped. A second Start throws
  // zyn::CheckResultFailedException(eAlreadyDone).
  void Start();

  // AsyncProcessor::AddMessage()
  //
  // Queues the entry id (hexadecimal text, either letter case) and wakes the
  // thread, unless the thread is not running ("Async processor thread is not
  // running, message not added to queue", level 500), a stop was asked
  // ("Async processor exiting, message not added to queue"), the id is being
  // processed or already queued (traced, level 700). Throws
  // zyn::CheckResultFailedException when the queue event cannot be signalled.
  void AddMessage(std::u16string_view entryId);

  // AsyncProcessor::RemoveMessage()
  //
  // The user opened the message: true when it is being processed now (the
  // read scan is skipped); otherwise every queued copy is removed and false
  // (it is scanned at once on the user-interface thread). Never throws.
  bool RemoveMessage(std::u16string_view entryId) noexcept;

  // Signals the stop event only (the add-in's quit); the thread ends by itself.
  void PrepareStop() noexcept;

  // AsyncProcessor::Stop()
  //
  // Signals the stop event (the thread takes no further id; a scan in
  // progress is abandoned by its dispatcher) and waits up to
  // Options::stopWaitMs for the thread to end, then joins it: true. When it
  // does not end in time: "Unable to stop async processor thread, it is left
  // to end by itself" (level 500), the thread is detached and the result is
  // false: the caller must not uninitialise MAPI. A thread never started:
  // true, nothing traced. Again: the first outcome. Never throws.
  bool Stop() noexcept;

  // Whether the background thread has ended (or never started).
  bool ThreadEnded() const noexcept;
  // The queued ids, normalised, in order (tests and traces).
  std::vector<std::u16string> QueuedIds() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
  bool m_stopped = false;
  bool m_stopResult = true;
};

}  // namespace plugins::mail_processing
