// plugins/mail_processing/scanner_connection/mail_scanner_proxy_test.cpp
#include "plugins/mail_processing/scanner_connection/mail_scanner_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plugins/mail_model/mail_model.h"
#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"
#include "plugins/mail_processing/testing/product_world.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "plugins/mail_remoting/testing/scripted_scanner.h"
#include "testing/allocators.h"
#include "testing/tracers.h"

namespace plugins::mail_processing {
namespace {

using plugins::mail::MailLoopback;
using plugins::mail::testing::ScriptedScanner;
using testing::LocalProductRoot;
using testing::ProductWorld;
using zyn::result_t;

// Scans pass through a proxy to a scripted scanner over a loopback connection, and counted traces
// and root lookups show when the proxy connected and when it reused its cached scanner. Failures
// come from the scanner's own answer, from broken sends or from a product that is down, and each
// is followed by a scan that must succeed again. The lifetime and race tests do without the
// loopback. This text must equal the one Connect traces, or the counts find nothing.
constexpr char kConnect[] = "Connect to mail_scanner";

// The product's scanner over a real connection.
class ScannerProxyTest : public ::testing::Test {
 protected:
  ScannerProxyTest() : m_link(&m_allocator, &m_linkTracer) {
    m_link.Serve(mail::IMailScanner::uuid, &m_scanner);
    m_root = testing::LoopbackRoot(m_link);
    m_world.SetRoot(m_root.get());
  }

  // Member order matters: the link is given pointers to the allocator, the tracer and the scanner,
  // so it is declared after them and destroyed before them. The root obtained from the link is
  // released first of all.
  zyn::testing::CountingAllocator m_allocator;
  zyn::testing::CapturingTracer m_linkTracer;
  ProductWorld m_world;
  ScriptedScanner m_scanner;
  plugins::mail::model::Message m_message;
  MailLoopback m_link;
  zyn::objptr_t<zyn::IObject> m_root;
};

TEST_F(ScannerProxyTest, TwoScansConnectOnce) {
  zyn::objptr_t<MailScannerProxy> proxy = MailScannerProxy::Create();
  EXPECT_EQ(proxy->Scan(4242, true, &m_message), zyn::sOk);
  EXPECT_EQ(proxy->Scan(4243, false, &m_message), zyn::sOk);
  EXPECT_EQ(m_world.Count(kConnect), 1u);
  // The second scan finds the cached scanner, so Connect returns before the trace and the lookup.
  // The checks below use values that differ from the first scan's, to show that the second really
  // reached the scanner.
  EXPECT_EQ(m_world.rootLookups(), 1);
  EXPECT_EQ(m_scanner.lastProcessId, 4243u);
  EXPECT_FALSE(m_scanner.lastIncoming);
}

TEST_F(ScannerProxyTest, AFailedScanDropsTheConnection) {
  zyn::objptr_t<MailScannerProxy> proxy = MailScannerProxy::Create();
  constexpr result_t kInfected = static_cast<result_t>(0x80020042u);
  m_scanner.script.answer = kInfected;
  // The connection works here and only the scan's result fails. The proxy turns that result into
  // an exception, forgets the scanner and still hands the same code back.
  EXPECT_EQ(proxy->Scan(1, true, &m_message), kInfected);
  EXPECT_EQ(m_world.Count("mail_scanner_proxy"), 1u);  // traced at 300 with its source
  m_scanner.script.answer = zyn::sOk;
  EXPECT_EQ(proxy->Scan(1, true, &m_message), zyn::sOk);
  // One connect for the first scan and one after the drop.
  EXPECT_EQ(m_world.Count(kConnect), 2u);

  // A broken connection: the connection's own failure, then a new connection.
  constexpr result_t kBroken = static_cast<result_t>(0x80020224u);
  m_link.FailClientSends(kBroken);
  // This scan uses the connection cached by the previous success, so it adds no connect trace. The
  // third one comes from the scan after the sends work again.
  EXPECT_TRUE(ZYN_FAILED(proxy->Scan(1, true, &m_message)));
  m_link.FailClientSends(zyn::sOk);
  EXPECT_EQ(proxy->Scan(1, true, &m_message), zyn::sOk);
  EXPECT_EQ(m_world.Count(kConnect), 3u);
}

TEST_F(ScannerProxyTest, ProductDownThenUp) {
  zyn::objptr_t<MailScannerProxy> proxy = MailScannerProxy::Create();
  m_world.SetDown(zyn::eNotFound);
  const result_t down = proxy->Scan(7, true, &m_message);
  EXPECT_TRUE(ZYN_FAILED(down));
  // The lookup itself failed, so the traced source is the helper's and not the proxy's.
  EXPECT_EQ(m_world.Count("remoting_helpers"), 1u);
  m_world.SetDown(zyn::sOk);
  EXPECT_EQ(proxy->Scan(7, true, &m_message), zyn::sOk);
  // Connect traces before it asks the product, so the failed attempt counts too: one while down,
  // one once up.
  EXPECT_EQ(m_world.Count(kConnect), 2u);
  EXPECT_EQ(m_scanner.lastProcessId, 7u);
}

TEST_F(ScannerProxyTest, GetRemoteServiceGivesNoneWhenTheProductIsAway) {
  EXPECT_TRUE(GetRemoteService<mail::IMailScanner>());
  m_world.SetDown(zyn::eNotFound);
  EXPECT_FALSE(GetRemoteService<mail::IMailScanner>());
  m_world.SetDown(zyn::sOk);
  EXPECT_FALSE(GetRemoteService<mail::ILocalization>());  // the product serves none
  // Two of the three lookups failed, one without a product and one without the service, and each
  // left one trace.
  EXPECT_EQ(m_world.Count("remoting_helpers"), 2u);
}

TEST(ScannerProxyLifeTest, CountedAmongLiveObjects) {
  ProductWorld world;
  const uint32_t before = zyn::GetLiveObjectCount();
  {
    zyn::objptr_t<MailScannerProxy> proxy = MailScannerProxy::Create();
    EXPECT_EQ(zyn::GetLiveObjectCount(), before + 1);
    // Starts out non-null, so the null check below proves that the failed query cleared it.
    void* other = &other;
    EXPECT_EQ(proxy->QueryInterface(0x12345678u, &other), zyn::eNoInterface);
    EXPECT_EQ(other, nullptr);
    zyn::objptr_t<mail::IMailScanner> scanner;
    EXPECT_EQ(proxy->QueryInterface(mail::IMailScanner::uuid, scanner.VoidRef()), zyn::sOk);
  }
  // Both references, the proxy's own and the queried one, end with the block above; one left over
  // would keep the count at before + 1.
  EXPECT_EQ(zyn::GetLiveObjectCount(), before);
}

// A scanner whose every other scan fails, for the race test.
class FlakyScanner final : public zyn::ObjectImpl<mail::IMailScanner> {
 public:
  FlakyScanner() : ObjectImpl(1) {}
  result_t Scan(uint64_t, bool, mail::IMailMessage*) noexcept override {
    // The counter is atomic, so calls 2, 4, 6 and so on fail whichever thread makes them: 300 of
    // the 600 scans.
    return (++m_calls % 2 == 0) ? static_cast<result_t>(0x80020042u) : zyn::sOk;
  }

 private:
  std::atomic<uint32_t> m_calls{0};
};

// Scans of received mail and of read mail at once, with failures dropping
// the cached scanner under the other thread (run under the tsan preset).
TEST(ScannerProxyRaceTest, TwoThreadsScanWithFailures) {
  ProductWorld world;
  FlakyScanner scanner;
  LocalProductRoot root;
  root.Serve(mail::IMailScanner::uuid, static_cast<mail::IMailScanner*>(&scanner));
  world.SetRoot(static_cast<mail::IProductRoot*>(&root));
  // Declared after the scanner and the root, which live on the stack, so the proxy releases its
  // cached scanner while both still exist.
  zyn::objptr_t<MailScannerProxy> proxy = MailScannerProxy::Create();
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  // The null message is fine here because FlakyScanner ignores its arguments.
  auto scan = [&] {
    for (int i = 0; i < 300; ++i) {
      (ZYN_SUCCEEDED(proxy->Scan(1, true, nullptr)) ? ok : failed)++;
    }
  };
  std::thread a(scan), b(scan);
  a.join();
  b.join();
  EXPECT_EQ(ok + failed, 600);
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0);
  // Every connect is one root lookup; at least one per failure that found
  // the cache still holding the scanner that failed.
  EXPECT_GE(root.lookups(), 1);
  // Each scan calls Connect once, and Connect makes at most one lookup, so 600 scans cannot make
  // more.
  EXPECT_LE(root.lookups(), 600);
}

}  // namespace
}  // namespace plugins::mail_processing
