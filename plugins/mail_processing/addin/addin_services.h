// plugins/mail_processing/addin/addin_services.h
//
// What `CAddin` is built from: the message processor it checks messages
// with, the background queue of received mail, the scan decision, and the
// start-up steps that reach the framework, MAPI and the product. The COM
// module fills `AddinServices` with the real components; tests give fakes
// that record what the add-in did.
//
//   AddinServices services = ...;            // every member set
//   CAddin::Create(std::move(services), addin.Ref());
//
// Thread rule: CAddin calls them on the mail client's user-interface thread;
// the background queue's own thread is its business.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/com.h"
#include "platform/mail_client/outlook.h"
#include "platform/mapi/mapi.h"
#include "plugins/mail_processing/exch_client_ext/exch_client_ext.h"
#include "plugins/mail_processing/mapi_loader/mapi_function_table.h"
#include "plugins/mail_processing/settings_provider/product_settings_provider.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace plugins::mail_processing {

// The scan decision (ProductSettingsProvider::IsNeedScan). Throws when a due
// refresh of the product's settings fails.
class IScanDecision {
 public:
  virtual ~IScanDecision() = default;
  virtual bool IsNeedScan(CheckKind kind) = 0;
};

// The message processor as the add-in uses it.
class IMessageChecker {
 public:
  virtual ~IMessageChecker() = default;
  // Scans `message` (borrowed, owned by the calling thread) at once, pumping
  // the calling thread's queue meanwhile, so events re-enter the add-in.
  // The scan's result; throws when a step of its own fails.
  virtual zyn::result_t CheckMessage(mapi::IMessage* message, bool incoming) = 0;
  // The Exchange client extension's read event: the message of `callback`
  // (borrowed) scanned as CheckMessage scans a message being read. The
  // scan's result; throws when the call-back gives no message or a step of
  // its own fails.
  virtual zyn::result_t CheckExchExtCallback(outlook::IExchExtCallback* callback) = 0;
};

// What taking an entry id out of the background queue found.
enum class QueueRemoval {
  kCurrent,    // the background thread is scanning it now: nothing removed
  kRemoved,    // it was queued: every copy removed
  kNotQueued,  // neither
};

// The asynchronous processor holder: the background thread, its MAPI status
// and its queue of entry ids (compared without letter case). Destroying it
// stops the thread (bounded), logs its session off and uninitialises MAPI.
class IBackgroundQueue {
 public:
  virtual ~IBackgroundQueue() = default;
  // MAPIInitialize's result for the background thread (negative: no thread).
  virtual mapi::HRESULT MapiStatus() const noexcept = 0;
  virtual bool HasThread() const noexcept = 0;
  // Starts the thread ("Async processor thread started successfully");
  // throws when it exists already or cannot start.
  virtual void Start() = 0;
  // Signals the thread's stop event without waiting; throws when that fails.
  virtual void SignalStop() = 0;
  // Queues an entry id unless it is current or queued already.
  virtual void AddMessage(std::u16string_view entryId) = 0;
  virtual QueueRemoval RemoveMessage(std::u16string_view entryId) = 0;
};

struct AddinServices {
  // The four registrations of the remoting and meta-information modules with
  // the loader (their first use starts the framework); results ignored.
  std::function<void()> registerModules;
  // The add-in's leftover temporary files removed ("qmt.tmp", "qmt.com").
  std::function<void()> deleteStaleTempFiles;
  // MAPI loaded: its function table, which keeps the library loaded.
  std::function<std::shared_ptr<const MapiFunctionTable>()> loadMapi;
  std::function<zyn::objptr_t<zyn::ITracer>()> getTracer;
  std::function<std::shared_ptr<IScanDecision>()> createSettings;
  // The Exchange client extension (the class's single instance).
  std::function<com::HRESULT(IExchClientExt** out)> createExchClientExt;
  // The message processor; it keeps `loaderToken` for its life.
  std::function<std::shared_ptr<IMessageChecker>(std::shared_ptr<void> loaderToken,
                                                 std::shared_ptr<const MapiFunctionTable> mapi,
                                                 com::ComPtr<mapi::IMAPISession> uiSession)>
      createMessageProcessor;
  // The asynchronous processor holder (it initialises MAPI for its thread).
  std::function<std::unique_ptr<IBackgroundQueue>(
      com::ComPtr<mapi::IMAPISession> uiSession, std::shared_ptr<IScanDecision> settings,
      std::shared_ptr<IMessageChecker> processor, std::shared_ptr<const MapiFunctionTable> mapi)>
      createAsyncProcessor;
  // The last owner of the loader token is gone: the framework is torn down.
  std::function<void()> releaseLoader;
  // The options page's caption from the product's localisation; nullopt
  // when the product cannot be reached.
  std::function<std::optional<std::u16string>()> productCaption;
};

}  // namespace plugins::mail_processing
