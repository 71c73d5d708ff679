// plugins/mail_processing/settings_provider/product_settings_provider_test.cpp
#include "plugins/mail_processing/settings_provider/product_settings_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/system/clock.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/testing/product_world.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/base/exception.h"

namespace plugins::mail_processing {
namespace {

using testing::LocalProductRoot;
using testing::ProductWorld;
using zyn::result_t;

// The product's settings service: a record to answer, a result, counts.
class FakeSettingsService final : public zyn::ObjectImpl<mail::IMailPluginSettingsService> {
 public:
  FakeSettingsService() : ObjectImpl(1) {}
  result_t GetSettings(::MailPluginSettings* out) noexcept override {
    ++gets;
    std::lock_guard lock(m_lock);
    if (ZYN_FAILED(answer)) return answer;
    if (out != nullptr) *out = record;
    return zyn::sOk;
  }
  result_t SetUserSettings(const ::MailSettings* in) noexcept override {
    ++sets;
    std::lock_guard lock(m_lock);
    if (ZYN_FAILED(answer)) return answer;
    received = *in;
    return zyn::sOk;
  }
  void Set(const MailPluginSettings& r, result_t a = zyn::sOk) {
    std::lock_guard lock(m_lock);
    record = r;
    answer = a;
  }
  MailSettings Received() {
    std::lock_guard lock(m_lock);
    return received;
  }

  std::atomic<int> gets{0};
  std::atomic<int> sets{0};

 private:
  std::mutex m_lock;
  MailPluginSettings record{};
  MailSettings received{};
  result_t answer = zyn::sOk;
};

constexpr MailPluginSettings kAllOn{true, false, true, {true, true, true}};

// The product's settings service over a real connection.
class SettingsProviderTest : public ::testing::Test {
 protected:
  SettingsProviderTest() : m_link(&m_allocator, &m_linkTracer), m_clock(0, 5000) {
    m_link.Serve(mail::IMailPluginSettingsService::uuid, static_cast<mail::IMailPluginSettingsService*>(&m_service));
    m_root = testing::LoopbackRoot(m_link);
    m_world.SetRoot(m_root.get());
  }
  void Tick(uint64_t ms) { m_clock.SetTickCount64(ms); }
  size_t Count(std::string_view part) const { return m_world.Count(part); }

  zyn::testing::CountingAllocator m_allocator;
  zyn::testing::CapturingTracer m_linkTracer;
  ProductWorld m_world;
  FakeSettingsService m_service;
  plugins::mail::MailLoopback m_link;
  zyn::objptr_t<zyn::IObject> m_root;
  win::FixedClock m_clock;
};

TEST_F(SettingsProviderTest, IsNeedScanTruthTable) {
  struct Row {
    const char* name;
    MailPluginSettings record;
    bool answers[4];  // kinds 0 (read), 1 (receive), 2 (send), 3 (unknown)
    const char* sendTrace;
  } const rows[] = {
      {"all on", kAllOn, {true, true, true, false}, "IsNeedScan by user settings: 1, areSettingsMutable: 1"},
      {"incoming only",
       {true, true, true, {true, true, true}},
       {true, true, false, false},
       "Check incoming only set. Scanning not need on send"},
      {"protection off",
       {false, false, true, {true, true, true}},
       {false, false, false, false},
       "Plugin disabled. Scanning not needed"},
      {"switches apart",
       {true, false, false, {true, false, true}},
       {false, true, true, false},
       "IsNeedScan by user settings: 1, areSettingsMutable: 0"},
      {"switches off",
       {true, false, true, {false, false, false}},
       {false, false, false, false},
       "IsNeedScan by user settings: 0, areSettingsMutable: 1"},
  };
  zyn::objptr_t<ProductSettingsProvider> provider = ProductSettingsProvider::Create();
  uint64_t now = 10000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_service.Set(row.record);
    for (uint8_t kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(static_cast<int>(kind));
      now += kSettingsRefreshIntervalMs;  // every answer from a fresh record
      Tick(now);
      m_world.tracer().Clear();
      EXPECT_EQ(provider->IsNeedScan(kind), row.answers[kind]);
      if (kind == 2) {
        EXPECT_EQ(Count(row.sendTrace), 1u);
      }
      if (kind == 3 && row.record.isPluginEnabled) {
        EXPECT_EQ(Count("IsNeedScan by user settings: 0, areSettingsMutable: "), 1u);
      }
    }
  }
  EXPECT_EQ(m_service.gets, 20);
}

TEST_F(SettingsProviderTest, RefreshesAtMostOncePerSecond) {
  m_service.Set(kAllOn);
  zyn::objptr_t<ProductSettingsProvider> provider = ProductSettingsProvider::Create();
  // The first refresh is made whatever the tick count reads, 0 included.
  Tick(0);
  EXPECT_TRUE(provider->IsNeedScan(CheckKind::kReceive));
  EXPECT_EQ(m_service.gets, 1);
  Tick(500);
  EXPECT_TRUE(provider->IsNeedScan(CheckKind::kRead));
  EXPECT_EQ(m_service.gets, 1);
  EXPECT_EQ(Count("Skip update for ConfigUpdateTime"), 1u);
  Tick(999);
  (void)provider->IsNeedScan(CheckKind::kRead);
  EXPECT_EQ(m_service.gets, 1);
  Tick(1000);
  (void)provider->IsNeedScan(CheckKind::kRead);
  EXPECT_EQ(m_service.gets, 2);
}

TEST_F(SettingsProviderTest, TickCounterWrap) {
  m_service.Set(kAllOn);
  zyn::objptr_t<ProductSettingsProvider> provider = ProductSettingsProvider::Create();
  Tick(0xFFFFFF00u);  // 256 ms before the 32-bit counter wraps
  (void)provider->IsNeedScan(CheckKind::kRead);
  EXPECT_EQ(m_service.gets, 1);
  Tick(0x100000100u);  // 256 ms after it: 512 ms passed
  (void)provider->IsNeedScan(CheckKind::kRead);
  EXPECT_EQ(m_service.gets, 1);
  Tick(0x100000100u + 1000);
  (void)provider->IsNeedScan(CheckKind::kRead);
  EXPECT_EQ(m_service.gets, 2);
}

TEST_F(SettingsProviderTest, FailedRefreshThrowsKeepsTheRecordAndWaitsASecond) {
  m_service.Set(kAllOn);
  zyn::objptr_t<ProductSettingsProvider> provider = ProductSettingsProvider::Create();
  Tick(10000);
  EXPECT_TRUE(provider->IsNeedScan(CheckKind::kSend));

  constexpr result_t kRefused = static_cast<result_t>(0x80020010u);
  m_service.Set({false, false, false, {false, false, false}}, kRefused);
  Tick(11000);
  try {
    (void)provider->IsNeedScan(CheckKind::kSend);
    ADD_FAILURE() << "no exception";
  } catch (const zyn::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetCode(), kRefused);
  }
  EXPECT_EQ(m_service.gets, 2);
  // Within the second after the failure: no call, the record it had.
  Tick(11500);
  EXPECT_TRUE(provider->IsNeedScan(CheckKind::kSend));
  EXPECT_EQ(m_service.gets, 2);
  Tick(12000);
  EXPECT_THROW((void)provider->IsNeedScan(CheckKind::kSend), zyn::CheckResultFailedException);
  EXPECT_EQ(m_service.gets, 3);
}

TEST_F(SettingsProviderTest, ProductDown) {
  zyn::objptr_t<ProductSettingsProvider> provider = ProductSettingsProvider::Create();
  m_world.SetDown(zyn::eNotFound);
  Tick(10000);
  EXPECT_THROW((void)provider->IsNeedScan(CheckKind::kRead), zyn::CheckResultFailedException);
  // The page shows protection off and traces the failure.
  m_service.Set(kAllOn);
  Tick(11000);
  m_world.tracer().Clear();
  const PageSettingsView down = provider->GetSettingsForPage();
  EXPECT_EQ(down.enabled, 0);
  ASSERT_FALSE(m_world.tracer().records().empty());
  EXPECT_EQ(m_world.tracer().records().back().level, zyn::ITracer::tlERR);
  // Up again.
  m_world.SetDown(zyn::sOk);
  Tick(12000);
  EXPECT_EQ(provider->GetSettingsForPage().enabled, 1);
}

TEST_F(SettingsProviderTest, ProtectionSwitchForTheBackgroundThread) {
  zyn::objptr_t<ProductSettingsProvider> provider = ProductSettingsProvider::Create();
  m_service.Set({false, false, true, {true, true, true}});
  Tick(10000);
  EXPECT_FALSE(provider->IsProtectionOn());
  m_service.Set(kAllOn);
  Tick(11000);
  EXPECT_TRUE(provider->IsProtectionOn());
  // A due refresh that fails throws: the queued message is tried again later.
  m_world.SetDown(zyn::eNotFound);
  Tick(12000);
  EXPECT_THROW((void)provider->IsProtectionOn(), zyn::CheckResultFailedException);
  m_world.SetDown(zyn::sOk);
}

TEST_F(SettingsProviderTest, PageView) {
  struct Row {
    const char* name;
    MailPluginSettings record;
    PageSettingsView view;
  } const rows[] = {
      {"mutable, incoming only", {true, true, true, {true, false, true}}, {1, 1, 1, 1, 0, 1}},
      {"immutable hides incoming only", {true, true, false, {false, true, false}}, {1, 0, 0, 0, 1, 0}},
      {"off", {false, false, true, {true, true, true}}, {0, 1, 0, 1, 1, 1}},
  };
  zyn::objptr_t<ProductSettingsProvider> provider = ProductSettingsProvider::Create();
  uint64_t now = 10000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_service.Set(row.record);
    Tick(now += kSettingsRefreshIntervalMs);
    const PageSettingsView v = provider->GetSettingsForPage();
    EXPECT_EQ(v.enabled, row.view.enabled);
    EXPECT_EQ(v.isMutable, row.view.isMutable);
    EXPECT_EQ(v.incomingOnly, row.view.incomingOnly);
    EXPECT_EQ(v.onDelivery, row.view.onDelivery);
    EXPECT_EQ(v.onRead, row.view.onRead);
    EXPECT_EQ(v.onSend, row.view.onSend);
  }
}

TEST_F(SettingsProviderTest, SetUserSettingsReachesTheProductAndLeavesTheCache) {
  m_service.Set({true, false, true, {false, false, false}});
  zyn::objptr_t<ProductSettingsProvider> provider = ProductSettingsProvider::Create();
  Tick(10000);
  EXPECT_FALSE(provider->IsNeedScan(CheckKind::kRead));
  provider->SetUserSettings(MailSettings{true, true, false});
  const MailSettings got = m_service.Received();
  EXPECT_TRUE(got.checkOnDelivery);
  EXPECT_TRUE(got.checkOnRead);
  EXPECT_FALSE(got.checkOnSend);
  Tick(10100);
  EXPECT_FALSE(provider->IsNeedScan(CheckKind::kRead));  // the cache waits for the product's view

  constexpr result_t kPolicy = static_cast<result_t>(0x80020005u);
  m_service.Set({}, kPolicy);
  try {
    provider->SetUserSettings(MailSettings{false, false, false});
    ADD_FAILURE() << "no exception";
  } catch (const zyn::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetCode(), kPolicy);
  }
}

// Refreshes from the user-interface and the background thread at once (run
// under the tsan preset): one call per due second, answers from whole records.
TEST(SettingsProviderRaceTest, RefreshFromTwoThreads) {
  ProductWorld world;
  FakeSettingsService service;
  LocalProductRoot root;
  root.Serve(mail::IMailPluginSettingsService::uuid, static_cast<mail::IMailPluginSettingsService*>(&service));
  world.SetRoot(static_cast<mail::IProductRoot*>(&root));
  win::FixedClock clock(0, 1);
  service.Set(kAllOn);
  zyn::objptr_t<ProductSettingsProvider> provider = ProductSettingsProvider::Create();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> scans{0};
  auto scan = [&] {
    while (!stop) {
      ++scans;
      // Records alternate between all on and all off: never half of each.
      const PageSettingsView v = provider->GetSettingsForPage();
      if (v.enabled != v.onRead || v.onRead != v.onSend) ++wrong;
      (void)provider->IsNeedScan(CheckKind::kReceive);
    }
  };
  std::thread ui(scan), background(scan);
  constexpr int kSeconds = 200;
  for (int second = 1; second <= kSeconds; ++second) {
    service.Set(second % 2 == 0 ? kAllOn : MailPluginSettings{false, false, true, {false, false, false}});
    clock.SetTickCount64(static_cast<uint64_t>(second) * kSettingsRefreshIntervalMs);
    // Each second sees scans, however slowly the threads are scheduled.
    const int seen = scans;
    while (scans < seen + 2) std::this_thread::yield();
  }
  stop = true;
  ui.join();
  background.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(service.gets, kSeconds + 1);
  EXPECT_GE(service.gets, 1);
}

}  // namespace
}  // namespace plugins::mail_processing
