// CAddin with its real components (loader, settings provider, message
// processor, asynchronous processor) over the mail client stand-in, the MAPI
// stand-in linked in and a product in the test's process: received mail is
// scanned on the background thread, mail being read on the client's
// user-interface thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mail_client/mail_client.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/test_mail.h"
#include "platform/mapi/testing/testing.h"
#include "plugins/mail_processing/addin/addin.h"
#include "plugins/mail_processing/addin/default_services.h"
#include "plugins/mail_processing/message_processor/testing/local_scanner.h"
#include "plugins/mail_processing/testing/product_world.h"

namespace plugins::mail_processing {
namespace {

using com::ComPtr;

class Settings final : public zyn::ObjectImpl<mail::IMailPluginSettingsService> {
 public:
  Settings() : ObjectImpl(1) {}
  zyn::result_t GetSettings(::MailPluginSettings* out) noexcept override {
    *out = MailPluginSettings{true, false, true, MailSettings{true, true, true}};
    return zyn::sOk;
  }
  zyn::result_t SetUserSettings(const ::MailSettings*) noexcept override { return zyn::sOk; }
};

// The MAPI stand-in linked into the test, initialised as the add-in's
// holder initialises it.
// The extension, made here as the COM module's class object would make it.
com::HRESULT NewExchClientExt(IExchClientExt** out) {
  return com::CreateComInstance<CExchClientExt>(nullptr, IID_IExchClientExt, reinterpret_cast<void**>(out));
}

MapiRoad LinkedMapi() {
  MapiRoad road;
  road.load = [] { return LinkedMapiFunctionTable(); };
  road.initialize = [] { return mapi::MAPIInitialize(nullptr); };
  road.uninitialize = [] { mapi::MAPIUninitialize(); };
  return road;
}

TEST(AddinWorld, ReceivedMailIsScannedInTheBackgroundAndReadMailAtOnce) {
  testing::ProductWorld world;
  testing::LocalProductRoot root;
  testing::LocalScanner scanner;
  Settings settings;
  std::mutex lock;
  std::vector<std::u16string> subjects;  // guarded by lock
  std::atomic<int> scans{0};
  scanner.body = [&](mail::IMailMessage* message) {
    zyn::wstring_t subject;
    if (ZYN_SUCCEEDED(message->GetSubject(&subject))) {
      std::lock_guard guard(lock);
      subjects.emplace_back(subject.c_str(), subject.size());
    }
    ++scans;
    return zyn::sOk;
  };
  root.Serve(mail::IMailScanner::uuid, &scanner);
  root.Serve(mail::IMailPluginSettingsService::uuid, static_cast<mail::IMailPluginSettingsService*>(&settings));
  world.SetRoot(static_cast<mail::IProductRoot*>(&root));

  const uint64_t violations = mapi::testing::AffinityViolations();
  auto store = mapi::Store::Create();
  mapi::SetCurrentStore(store);
  const std::string received =
      store->AddMessage(mapi::LoadEml(mapi::testing::ReadMail(ZYN_TESTING_MAIL_DIR, "attachment.eml")));
  const std::string read = store->AddMessage(mapi::LoadEml(mapi::testing::ReadMail(ZYN_TESTING_MAIL_DIR, "plain.eml")));
  {
    mail_client::MailClient client({.version = u"16.0.1"});
    ComPtr<CAddin> addin;
    client.Run([&] {
      ASSERT_EQ(CAddin::Create(RealAddinServices(LinkedMapi(), &NewExchClientExt), addin.Ref()), com::S_OK);
      ASSERT_EQ(client.Connect(addin.Get()), com::S_OK);
      // Received, in lower case as the extension road would give it.
      std::u16string id(received.begin(), received.end());
      for (char16_t& c : id) c = static_cast<char16_t>(c >= u'A' && c <= u'F' ? c - u'A' + u'a' : c);
      client.FireNewMailEx(id);
    });
    // The background thread takes it (a wait for an outcome, not a timing).
    for (int i = 0; i < 6000 && scans.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(scans.load(), 1);
    client.Run([&] {
      auto item = client.ItemFromStore(std::u16string(read.begin(), read.end()));
      client.OpenItem(item.Get());  // checked here, on the user-interface thread
      EXPECT_EQ(scans.load(), 2);
      client.FireRead(item.Get());  // within 30 s: not again
      EXPECT_EQ(scans.load(), 2);
      client.FireUnload(item.Get());
      EXPECT_EQ(client.Disconnect(), com::S_OK);
      addin = nullptr;
    });
  }
  std::lock_guard guard(lock);
  EXPECT_EQ(subjects, (std::vector<std::u16string>{u"Invoice 2024-0117", u"Report"}));
  for (int i = 0; i < 6000 && scanner.refs() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(scanner.refs(), 0u);
  // Every MAPI call stayed on the thread that owns its objects.
  EXPECT_EQ(mapi::testing::AffinityViolations(), violations);
  mapi::SetCurrentStore(nullptr);
}

}  // namespace
}  // namespace plugins::mail_processing
