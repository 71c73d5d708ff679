// plugins/mail_processing/message_processor/message_processor.h
//
// `plugins::mail_processing::MessageProcessor`: scans one MAPI message with
// the product's mail scanner. It builds the message's model, has a worker
// thread make the remote Scan while the calling (owning) thread serves the
// scanner's call-backs through the invoke dispatcher, then scans the
// embedded messages one level deeper each time, and saves what changed.
// Also the roads from an Exchange client extension's call-back and from a
// queued entry id to a message, and the session chosen for each road. CAddin makes one and shares it with the
// asynchronous processor.
//
//   auto processor = MessageProcessor::Create(loaderToken, mapiTable, uiSession);
//   zyn::result_t scanned = processor->ProcessMessage(message, /*incoming=*/true, /*useBackgroundSession=*/false, 0);
//   scanned = processor->ProcessExchExtCallback(callback);             // the extension's read event
//   scanned = processor->ProcessByEntryId(u"00000000...", stopEvent);   // the background thread
//
// Thread rule: ProcessMessage runs on the thread that owns `message` (the
// user-interface thread or the background thread; both may be inside it at
// once, each with its own dispatcher, model and worker). The background
// session is set and read under the processor's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"
#include "platform/mapi/mapi.h"
#include "platform/win/sync/handle.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/mapi_loader/mapi_function_table.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace outlook {
struct IExchExtCallback;
}  // namespace outlook

namespace plugins::mail_processing {

class MessageProcessor {
 public:
  struct Options {
    // The longest a scan on the user-interface thread (read, send) may take;
    // then the remote call is abandoned and the scan counts as failed.
    uint32_t syncTimeoutMs = 120000;
    // The deepest level of embedded messages scanned (the message itself is
    // level 0); a deeper one is not scanned and counts as a failed scan.
    int64_t maxDepth = 32;
    // How long the end of a scan that failed on its own steps waits for the
    // worker before leaving it behind.
    uint32_t workerEndWaitMs = 30000;
  };

  // MessageProcessor::Create()
  //
  // The add-in's processor: its tracer from GetPluginTracer and the product's
  // scanner through a MailScannerProxy. `loaderToken` keeps the framework
  // alive while the processor lives; `uiSession` may be null. Throws what
  // GetPluginTracer throws.
  static std::shared_ptr<MessageProcessor> Create(std::shared_ptr<void> loaderToken,
                                                  std::shared_ptr<const MapiFunctionTable> mapi,
                                                  com::ComPtr<mapi::IMAPISession> uiSession);

  MessageProcessor(std::shared_ptr<void> loaderToken, std::shared_ptr<const MapiFunctionTable> mapi,
                   com::ComPtr<mapi::IMAPISession> uiSession, zyn::objptr_t<mail::IMailScanner> scanner,
                   zyn::objptr_t<zyn::ITracer> tracer, Options options);
  ~MessageProcessor();
  MessageProcessor(const MessageProcessor&) = delete;
  MessageProcessor& operator=(const MessageProcessor&) = delete;

  // MessageProcessor::ProcessMessage()
  //
  // Scans `message` (borrowed) on the calling thread, which owns it, and
  // then its embedded messages in attachment-table order, each at depth + 1,
  // with the same flags. The scan's outcome is returned: sOk, the scanner's
  // failure (traced at level 300 by the worker), eTimeout when a scan with
  // useBackgroundSession 0 outlasted Options::syncTimeoutMs, eCancelled when
  // `stop` (may be null) was signalled, eMoreThan past Options::maxDepth
  // (level 500, not scanned), else the failure of saving the changes, else
  // the first failure of the embedded messages. In every case the
  // dispatcher is closed before the worker is joined (or, when its call was
  // abandoned, left to end by itself), the model is saved and its MAPI
  // references let go here, and a session logged on for the scan is logged
  // off. Throws when a step of its own fails (the event, the session, the
  // model, the dispatcher's loop, the embedded messages' table), after that
  // same clean-up.
  zyn::result_t ProcessMessage(mapi::IMessage* message, bool incoming, bool useBackgroundSession, int64_t depth,
                               win::HANDLE stop = nullptr);

  // MessageProcessor::ProcessExchExtCallback()
  //
  // The Exchange client extension's road: the object of `callback` (its
  // GetObject; the store it may give is let go at once) processed as a
  // message being read: incoming, not on the background session, depth 0.
  // Gives what ProcessMessage gives. Throws
  // plugins::helpers::HResultCodeException with GetObject's failure, and
  // zyn::CheckFailedException for a null callback or an object that is no
  // message. Runs on the thread that owns the callback's objects.
  zyn::result_t ProcessExchExtCallback(outlook::IExchExtCallback* callback);

  // MessageProcessor::ProcessByEntryId()
  //
  // The background thread's road: opens the message of the hexadecimal entry
  // id `entryId` on the background session (MAPI_BEST_ACCESS) and processes
  // it (incoming, background session, depth 0). Gives what ProcessMessage
  // gives; throws plugins::helpers::HResultCodeException when the message
  // cannot be opened and eNotInitialized without a background session.
  zyn::result_t ProcessByEntryId(std::u16string_view entryId, win::HANDLE stop = nullptr);

  // MessageProcessor::GetSession()
  //
  // With `useBackgroundSession`: the background session (null when the
  // background thread has none: MAPI objects stay on the thread that opened
  // them, so that thread never borrows the user interface's). Otherwise the
  // user-interface session, else a new one (MAPI_EXTENDED, empty profile and
  // password), and `*loggedOn` says so: the caller logs it off. A failed
  // logon throws plugins::helpers::HResultCodeException.
  com::ComPtr<mapi::IMAPISession> GetSession(bool useBackgroundSession, bool* loggedOn);

  // The background thread's session (null: none); any thread.
  void SetBackgroundSession(com::ComPtr<mapi::IMAPISession> session);
  com::ComPtr<mapi::IMAPISession> BackgroundSession() const;

  // MessageProcessor::HexToBytes()
  //
  // (length / 2) bytes, byte i from the characters 2i (high four bits) and
  // 2i + 1; '0'-'9', 'a'-'f', 'A'-'F' give their value, any other character
  // 0; a last character without a partner is ignored.
  static std::vector<uint8_t> HexToBytes(std::u16string_view text);
  // The entry id as the queue compares it: the upper-case hexadecimal text
  // of HexToBytes, so one id given in either letter case is one id.
  static std::u16string NormalizeEntryId(std::u16string_view text);

  const std::shared_ptr<const MapiFunctionTable>& mapi() const noexcept { return m_mapi; }
  zyn::ITracer* tracer() const noexcept { return m_tracer.get(); }

 private:
  struct Outcome {
    zyn::result_t result = zyn::sOk;
    bool changed = false;
  };
  Outcome Process(mapi::IMessage* message, bool incoming, bool useBackgroundSession, int64_t depth, win::HANDLE stop);

  // Constant after construction.
  const zyn::objptr_t<zyn::ITracer> m_tracer;
  const std::shared_ptr<void> m_loaderToken;
  const std::shared_ptr<const MapiFunctionTable> m_mapi;
  const zyn::objptr_t<mail::IMailScanner> m_scanner;
  const com::ComPtr<mapi::IMAPISession> m_uiSession;
  const Options m_options;

  mutable std::mutex m_lock;
  com::ComPtr<mapi::IMAPISession> m_backgroundSession;  // guarded by m_lock
};

}  // namespace plugins::mail_processing
