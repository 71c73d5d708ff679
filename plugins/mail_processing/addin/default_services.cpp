/*
 * Builds the table of functions through which the add-in makes its components, each one a small
 * adapter or lambda over a real class. The order of calls matters: loadMapi must have run, and the
 * function table it returned must still be held, before createAsyncProcessor is called, because
 * that step reaches the same MapiEdk through a weak pointer. createAsyncProcessor also takes back
 * the adapters made by createSettings and createMessageProcessor and opens them, so the
 * user-interface path and the background queue share one settings provider and one message
 * processor. Removal from the queue is reported in three states, which the adapter derives from a
 * snapshot of the queue.
 */
#include "plugins/mail_processing/addin/default_services.h"

#include <algorithm>

#include "platform/com/interfaces.h"
#include "plugins/helpers/temp_files.h"
#include "plugins/loader/loader.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/async_processor/async_processor_holder.h"
#include "plugins/mail_processing/mapi_loader/mapi_edk.h"
#include "plugins/mail_processing/message_processor/message_processor.h"
#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"
#include "plugins/mail_remoting/modules/remoting_modules.h"
#include "zyn/base/exception.h"

namespace plugins::mail_processing {
namespace {

// Keeps the provider itself reachable, not just the IScanDecision view, because the background
// queue needs its IsProtectionOn, which that interface is not used for here.
class Settings final : public IScanDecision {
 public:
  Settings() : provider(ProductSettingsProvider::Create()) {}
  bool IsNeedScan(CheckKind kind) override { return provider->IsNeedScan(kind); }
  const zyn::objptr_t<ProductSettingsProvider> provider;
};

class Checker final : public IMessageChecker {
 public:
  explicit Checker(std::shared_ptr<MessageProcessor> p) : processor(std::move(p)) {}
  zyn::result_t CheckMessage(mapi::IMessage* message, bool incoming) override {
    // Checks made through this adapter do not use the background session, which belongs to the
    // asynchronous processor's thread.
    return processor->ProcessMessage(message, incoming, /*useBackgroundSession=*/false, 0);
  }
  zyn::result_t CheckExchExtCallback(outlook::IExchExtCallback* callback) override {
    return processor->ProcessExchExtCallback(callback);
  }
  const std::shared_ptr<MessageProcessor> processor;
};

// The add-in's view of the asynchronous processor holder, which owns the
// thread and MAPI's initialisation.
class Background final : public IBackgroundQueue {
 public:
  // The lambda captures the provider by value, so the provider lives as long as the holder keeps
  // the check, even after the Settings adapter is gone.
  Background(std::shared_ptr<MessageProcessor> processor, zyn::objptr_t<ProductSettingsProvider> settings,
             std::shared_ptr<MapiEdk> edk)
      : m_holder(
            std::move(processor), [settings] { return settings->IsProtectionOn(); }, std::move(edk),
            GetPluginTracer()) {}
  mapi::HRESULT MapiStatus() const noexcept override { return m_holder.MapiStatus(); }
  bool HasThread() const noexcept override { return m_holder.HasThread(); }
  void Start() override { (void)m_holder.Start(); }
  void SignalStop() override { m_holder.PrepareStop(); }
  void AddMessage(std::u16string_view entryId) override { m_holder.AddMessage(entryId); }
  // The holder's answer is true only while the message is being processed, so a snapshot of the
  // queue taken beforehand is what tells a removed id from one that was never there. The snapshot
  // has to come first: after the removal the id would be missing in both cases. The search uses
  // the normalised id because the queue stores ids in that form.
  QueueRemoval RemoveMessage(std::u16string_view entryId) override {
    const std::u16string id = MessageProcessor::NormalizeEntryId(entryId);
    AsyncProcessor* async = m_holder.processor();
    if (async == nullptr) return QueueRemoval::kNotQueued;
    const auto queued = async->QueuedIds();
    const bool wasQueued = std::find(queued.begin(), queued.end(), id) != queued.end();
    if (m_holder.RemoveMessage(entryId)) return QueueRemoval::kCurrent;
    return wasQueued ? QueueRemoval::kRemoved : QueueRemoval::kNotQueued;
  }

 private:
  AsyncProcessorHolder m_holder;
};

}  // namespace

AddinServices DefaultAddinServices(std::function<com::HRESULT(IExchClientExt** out)> createExchClientExt) {
  // The one MapiEdk of the add-in: made by loadMapi, reached again by the
  // holder, which initialises MAPI through it. Its owners are the function
  // table's and the holder; this slot owns nothing, so a failed connection's
  // teardown frees the library.
  auto edk = std::make_shared<std::weak_ptr<MapiEdk>>();
  AddinServices s;
  // Each of the two remoting factories is registered twice under different class ids, once for
  // proxies and stubs and once for meta information. The results are dropped, so a failed
  // registration is not reported to the caller.
  s.registerModules = [] {
    const std::shared_ptr<ILoader> loader = Loader::Instance();
    (void)loader->RegisterPSFactoryModule(&GetObjectFactory_GenericRemoting, kGenericPSFactoryClassId);
    (void)loader->RegisterPSFactoryModule(&GetObjectFactory_MailRemoting, kMailPSFactoryClassId);
    (void)loader->RegisterMetaInfoModule(&GetObjectFactory_GenericRemoting, kGenericMetaInfoClassId);
    (void)loader->RegisterMetaInfoModule(&GetObjectFactory_MailRemoting, kMailMetaInfoClassId);
  };
  s.deleteStaleTempFiles = [] {
    (void)helpers::DeleteStaleTempFiles();
    (void)helpers::DeleteStaleTempFiles(u"com");
  };
  s.loadMapi = [edk] {
    auto loaded = std::make_shared<MapiEdk>();
    *edk = loaded;
    // The local owner ends with this function, so from here on the returned table is what keeps
    // the MapiEdk alive until the holder takes its share.
    return MapiEdk::SharedFunctions(loaded);
  };
  s.getTracer = [] { return GetPluginTracer(); };
  s.createSettings = [] { return std::shared_ptr<IScanDecision>(std::make_shared<Settings>()); };
  s.createExchClientExt = std::move(createExchClientExt);
  s.createMessageProcessor = [](std::shared_ptr<void> token, std::shared_ptr<const MapiFunctionTable> mapi,
                                com::ComPtr<mapi::IMAPISession> ui) {
    return std::shared_ptr<IMessageChecker>(
        std::make_shared<Checker>(MessageProcessor::Create(std::move(token), std::move(mapi), std::move(ui))));
  };
  // The background thread never uses the user interface's session: MAPI
  // objects stay on the thread that opened them.
  s.createAsyncProcessor = [edk](com::ComPtr<mapi::IMAPISession>, std::shared_ptr<IScanDecision> settings,
                                 std::shared_ptr<IMessageChecker> checker, std::shared_ptr<const MapiFunctionTable>) {
    // The casts succeed only for objects made by this table's own createSettings and
    // createMessageProcessor; a substitute for either makes the check below fail. The lock also
    // yields null if loadMapi has not run or its table has already been released.
    auto* typedSettings = dynamic_cast<Settings*>(settings.get());
    auto* typedChecker = dynamic_cast<Checker*>(checker.get());
    std::shared_ptr<MapiEdk> loaded = edk->lock();
    ZYN_CHECK(typedSettings != nullptr && typedChecker != nullptr && loaded != nullptr);
    return std::unique_ptr<IBackgroundQueue>(
        std::make_unique<Background>(typedChecker->processor, typedSettings->provider, std::move(loaded)));
  };
  s.releaseLoader = [] { helpers::ReleaseLoader(); };
  // The two failures differ for the caller: no value means the localisation service could not be
  // had, while an empty caption means the service was there but the text lookup failed.
  s.productCaption = []() -> std::optional<std::u16string> {
    const auto texts = GetRemoteService<mail::ILocalization>();
    if (!texts) return std::nullopt;
    zyn::wstring_t caption;
    if (ZYN_FAILED(texts->GetString(1, u"AntiVirusPluginName", &caption))) return std::u16string();
    return std::u16string(caption.c_str(), caption.size());
  };
  return s;
}

}  // namespace plugins::mail_processing
