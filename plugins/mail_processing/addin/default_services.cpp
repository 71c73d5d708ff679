#include "plugins/mail_processing/addin/default_services.h"

#include <algorithm>

#include "platform/com/interfaces.h"
#include "plugins/helpers/temp_files.h"
#include "plugins/loader/loader.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/async_processor/async_processor.h"
#include "plugins/mail_processing/mapi_loader/mapi_edk.h"
#include "plugins/mail_processing/message_processor/message_processor.h"
#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"
#include "plugins/mail_remoting/modules/remoting_modules.h"
#include "zyn/base/exception.h"

namespace plugins::mail_processing {
namespace {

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
    return processor->ProcessMessage(message, incoming, /*useBackgroundSession=*/false, 0);
  }
  const std::shared_ptr<MessageProcessor> processor;
};

// The asynchronous processor holder: MAPI initialised for the process under
// the default-mail-client rule (its status decides whether the thread
// starts), the processor, and MAPI uninitialised after a stop that ended the
// thread.
class Background final : public IBackgroundQueue {
 public:
  Background(const MapiRoad& mapi, std::shared_ptr<MessageProcessor> processor,
             zyn::objptr_t<ProductSettingsProvider> settings)
      : m_uninitialize(mapi.uninitialize),
        m_status(mapi.initialize()),
        m_async(std::move(processor), [settings] { return settings->IsProtectionOn(); }, GetPluginTracer(),
                AsyncProcessor::Options{}) {}
  ~Background() override {
    const bool ended = m_async.Stop();
    if (ended && m_status >= 0) m_uninitialize();
  }
  mapi::HRESULT MapiStatus() const noexcept override { return m_status; }
  bool HasThread() const noexcept override { return m_started && !m_async.ThreadEnded(); }
  void Start() override {
    m_async.Start();
    m_started = true;
  }
  void SignalStop() override { m_async.PrepareStop(); }
  void AddMessage(std::u16string_view entryId) override { m_async.AddMessage(entryId); }
  QueueRemoval RemoveMessage(std::u16string_view entryId) override {
    const std::u16string id = MessageProcessor::NormalizeEntryId(entryId);
    const auto queued = m_async.QueuedIds();
    const bool wasQueued = std::find(queued.begin(), queued.end(), id) != queued.end();
    if (m_async.RemoveMessage(entryId)) return QueueRemoval::kCurrent;
    return wasQueued ? QueueRemoval::kRemoved : QueueRemoval::kNotQueued;
  }

 private:
  const std::function<void()> m_uninitialize;
  const mapi::HRESULT m_status;
  AsyncProcessor m_async;
  bool m_started = false;
};

}  // namespace

MapiRoad MapiEdkRoad() {
  // The loaded library, shared by the three steps; the table's owners keep it.
  auto loaded = std::make_shared<std::shared_ptr<MapiEdk>>();
  MapiRoad road;
  road.load = [loaded] {
    *loaded = std::make_shared<MapiEdk>();
    return MapiEdk::SharedFunctions(*loaded);
  };
  road.initialize = [loaded] {
    ZYN_CHECK(*loaded != nullptr);
    return (*loaded)->InitializeMapi({0, mapi::MAPI_MULTITHREAD_NOTIFICATIONS});
  };
  road.uninitialize = [loaded] {
    if (*loaded) (*loaded)->functions().MAPIUninitialize();
    loaded->reset();
  };
  return road;
}

AddinServices DefaultAddinServices(std::function<com::HRESULT(IExchClientExt** out)> createExchClientExt) {
  return RealAddinServices(MapiEdkRoad(), std::move(createExchClientExt));
}

AddinServices RealAddinServices(MapiRoad mapi, std::function<com::HRESULT(IExchClientExt** out)> createExchClientExt) {
  AddinServices s;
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
  s.loadMapi = mapi.load;
  s.getTracer = [] { return GetPluginTracer(); };
  s.createSettings = [] { return std::shared_ptr<IScanDecision>(std::make_shared<Settings>()); };
  s.createExchClientExt = std::move(createExchClientExt);
  s.createMessageProcessor = [](std::shared_ptr<void> token, std::shared_ptr<const MapiFunctionTable> mapi,
                                com::ComPtr<mapi::IMAPISession> ui) {
    return std::shared_ptr<IMessageChecker>(
        std::make_shared<Checker>(MessageProcessor::Create(std::move(token), std::move(mapi), std::move(ui))));
  };
  s.createAsyncProcessor = [mapi](com::ComPtr<mapi::IMAPISession>, std::shared_ptr<IScanDecision> settings,
                                   std::shared_ptr<IMessageChecker> checker, std::shared_ptr<const MapiFunctionTable>) {
    auto* typedSettings = dynamic_cast<Settings*>(settings.get());
    auto* typedChecker = dynamic_cast<Checker*>(checker.get());
    ZYN_CHECK(typedSettings != nullptr && typedChecker != nullptr);
    return std::unique_ptr<IBackgroundQueue>(
        std::make_unique<Background>(mapi, typedChecker->processor, typedSettings->provider));
  };
  s.releaseLoader = [] { helpers::ReleaseLoader(); };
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
