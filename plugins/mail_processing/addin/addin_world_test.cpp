// CAddin with its real components (loader, MAPI loader, settings provider,
// message processor, asynchronous processor holder) over the mail client
// stand-in, the MAPI stand-in installed as the mail client's and a product
// in the test's process: received mail is scanned on the background thread,
// mail being read on the client's user-interface thread, on the 2007 object
// model's road and on the Exchange client extension's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/factory.h"
#include "platform/mail_client/mail_client.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/test_mail.h"
#include "platform/mapi/testing/testing.h"
#include "plugins/mail_processing/addin/addin.h"
#include "plugins/mail_processing/addin/default_services.h"
#include "plugins/mail_processing/message_processor/testing/local_scanner.h"
#include "plugins/mail_processing/testing/installed_mapi.h"
#include "plugins/mail_processing/testing/product_world.h"
#include "testing/runtime_root_fixture.h"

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

// The extension, made here as the COM module's class object would make it.
com::HRESULT NewExchClientExt(IExchClientExt** out) {
  return com::CreateComInstance<CExchClientExt>(nullptr, IID_IExchClientExt, reinterpret_cast<void**>(out));
}

// The mail client's MAPI installed as on a machine (the MAPI stand-in's
// modules, forwarding to the stand-in linked in), so the add-in's own MAPI
// loader finds, loads and initialises it; the product with its scanner,
// which notes each scanned subject; a store of messages.
class AddinWorld : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    m_mapi.emplace(root());
    m_scanner.body = [this](mail::IMailMessage* message) {
      zyn::wstring_t subject;
      if (ZYN_SUCCEEDED(message->GetSubject(&subject))) {
        std::lock_guard guard(m_lock);
        m_subjects.emplace_back(subject.c_str(), subject.size());
      }
      ++m_scans;
      return zyn::sOk;
    };
    m_root.Serve(mail::IMailScanner::uuid, &m_scanner);
    m_root.Serve(mail::IMailPluginSettingsService::uuid, static_cast<mail::IMailPluginSettingsService*>(&m_settings));
    m_world.SetRoot(static_cast<mail::IProductRoot*>(&m_root));
    m_violations = mapi::testing::AffinityViolations();
    m_store = mapi::Store::Create();
    mapi::SetCurrentStore(m_store);
  }
  void TearDown() override {
    for (int i = 0; i < 6000 && m_scanner.refs() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_scanner.refs(), 0u);
    // Every MAPI call stayed on the thread that owns its objects.
    EXPECT_EQ(mapi::testing::AffinityViolations(), m_violations);
    mapi::SetCurrentStore(nullptr);
    m_mapi.reset();
    RuntimeRootTest::TearDown();
  }

  std::string Add(const char* mail) {
    return m_store->AddMessage(mapi::LoadEml(mapi::testing::ReadMail(ZYN_TESTING_MAIL_DIR, mail)));
  }
  std::vector<std::u16string> Subjects() {
    std::lock_guard guard(m_lock);
    return m_subjects;
  }

  std::optional<testing::InstalledMapi> m_mapi;
  testing::ProductWorld m_world;
  testing::LocalProductRoot m_root;
  testing::LocalScanner m_scanner;
  Settings m_settings;
  std::mutex m_lock;
  std::vector<std::u16string> m_subjects;  // guarded by m_lock
  std::atomic<int> m_scans{0};
  uint64_t m_violations = 0;
  std::shared_ptr<mapi::Store> m_store;
};

TEST_F(AddinWorld, ReceivedMailIsScannedInTheBackgroundAndReadMailAtOnce) {
  const std::string received = Add("attachment.eml");
  const std::string read = Add("plain.eml");
  mail_client::MailClient client({.version = u"16.0.1"});
  ComPtr<CAddin> addin;
  client.Run([&] {
    ASSERT_EQ(CAddin::Create(DefaultAddinServices(&NewExchClientExt), addin.Ref()), com::S_OK);
    ASSERT_EQ(client.Connect(addin.Get()), com::S_OK);
    // Received, in lower case as the extension road would give it.
    std::u16string id(received.begin(), received.end());
    for (char16_t& c : id) c = static_cast<char16_t>(c >= u'A' && c <= u'F' ? c - u'A' + u'a' : c);
    client.FireNewMailEx(id);
  });
  // The background thread takes it (a wait for an outcome, not a timing).
  for (int i = 0; i < 6000 && m_scans.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(m_scans.load(), 1);
  client.Run([&] {
    auto item = client.ItemFromStore(std::u16string(read.begin(), read.end()));
    client.OpenItem(item.Get());  // checked here, on the user-interface thread
    EXPECT_EQ(m_scans.load(), 2);
    client.FireRead(item.Get());  // within 30 s: not again
    EXPECT_EQ(m_scans.load(), 2);
    client.FireUnload(item.Get());
    EXPECT_EQ(client.Disconnect(), com::S_OK);
    addin = nullptr;
  });
  EXPECT_EQ(Subjects(), (std::vector<std::u16string>{u"Invoice 2024-0117", u"Report"}));
}

TEST_F(AddinWorld, ReadThroughTheExtensionIsScannedOnce) {
  const std::string read = Add("plain.eml");
  const std::u16string id(read.begin(), read.end());
  mail_client::MailClient client({.version = u"11.0.8217"});
  ComPtr<CAddin> addin;
  client.Run([&] {
    // The extension's class, as the COM module registers it: one instance
    // for the add-in and the client.
    ComPtr<com::IClassFactory> factory;
    ASSERT_EQ(com::CreateComInstance<com::SingletonClassFactory<CExchClientExt>>(nullptr, com::IID_IClassFactory,
                                                                                 factory.VoidRef()),
              com::S_OK);
    com::DWORD cookie = 0;
    ASSERT_EQ(com::CoRegisterClassObject(kClsidExchClientExt, factory.Get(), com::CLSCTX_INPROC_SERVER,
                                         com::REGCLS_MULTIPLEUSE, &cookie),
              com::S_OK);
    // The add-in takes the one instance from that class object too.
    const auto fromClassObject = [](IExchClientExt** out) {
      return com::CoCreateInstance(kClsidExchClientExt, nullptr, com::CLSCTX_ALL, IID_IExchClientExt,
                                   reinterpret_cast<void**>(out));
    };
    ASSERT_EQ(CAddin::Create(DefaultAddinServices(fromClassObject), addin.Ref()), com::S_OK);
    ASSERT_EQ(client.Connect(addin.Get()), com::S_OK);
    ComPtr<outlook::IExchExt> ext;
    ASSERT_EQ(
        com::CoCreateInstance(kClsidExchClientExt, nullptr, com::CLSCTX_ALL, outlook::IID_IExchExt, ext.VoidRef()),
        com::S_OK);
    client.LoadExtension(ext.Get());
    // Scanned here, on the user-interface thread, through the call-back.
    EXPECT_EQ(client.ExtensionRead(id), com::S_FALSE);
    EXPECT_EQ(m_scans.load(), 1);
    EXPECT_EQ(client.ExtensionRead(id), com::S_FALSE);  // within 30 s: not again
    EXPECT_EQ(m_scans.load(), 1);
    client.UnloadExtension();
    ext = nullptr;
    EXPECT_EQ(client.Disconnect(), com::S_OK);
    addin = nullptr;
    EXPECT_EQ(com::CoRevokeClassObject(cookie), com::S_OK);
  });
  EXPECT_EQ(Subjects(), std::vector<std::u16string>{u"Report"});
  EXPECT_EQ(m_world.Count("Create IMessage from IExchExtCallback"), 1u);
}

}  // namespace
}  // namespace plugins::mail_processing
