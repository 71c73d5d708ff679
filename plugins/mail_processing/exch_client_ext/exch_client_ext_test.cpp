// The Exchange client extension: Install over client versions and contexts,
// the events re-fired to subscribers in slot order, the single instance.
#include "plugins/mail_processing/exch_client_ext/exch_client_ext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/factory.h"
#include "platform/com/interfaces.h"
#include "plugins/mail_processing/testing/product_world.h"

namespace plugins::mail_processing {
namespace {

using com::ComPtr;

// A callback with a build version, or a failing GetVersion.
class FakeCallback final : public com::ComObject<FakeCallback, outlook::IExchExtCallback> {
 public:
  // Stands in for the client's side of Install. It insists on the build version flag, so a call
  // with other flags would show up as a failed installation.
  com::HRESULT GetVersion(com::ULONG* version, com::ULONG flags) noexcept override {
    if (flags != outlook::EECBGV_GETBUILDVERSION) return com::E_INVALIDARG;
    // On failure the caller's version stays untouched, so Install must not go by it.
    if (com::FAILED(failure)) return failure;
    *version = build;
    return com::S_OK;
  }
  com::HRESULT GetWindow(void**) noexcept override { return com::E_NOTIMPL; }
  com::HRESULT GetMenu(void**) noexcept override { return com::E_NOTIMPL; }
  com::HRESULT GetToolbar(com::ULONG, void**) noexcept override { return com::E_NOTIMPL; }
  com::HRESULT GetSession(mapi::IMAPISession**, mapi::IAddrBook**) noexcept override { return com::E_NOTIMPL; }
  com::HRESULT GetObject(void**, mapi::IMAPIProp**) noexcept override { return com::E_NOTIMPL; }
  com::HRESULT GetSelectionCount(com::ULONG*) noexcept override { return com::E_NOTIMPL; }
  com::HRESULT GetSelectionItem(com::ULONG, com::ULONG*, uint8_t**, com::ULONG*, char*, com::ULONG, com::ULONG*,
                                com::ULONG) noexcept override {
    return com::E_NOTIMPL;
  }
  // The high word 0x000D is the major version that Install accepts; the low word plays no part in
  // its check.
  com::ULONG build = 0x000D0FA0u;
  com::HRESULT failure = com::S_OK;
};

// A subscriber of _IExchExtEvents that records "name:DISPID" and checks the
// argument is the callback.
class Subscriber final : public com::ComObject<Subscriber, com::ISupportErrorInfo> {
 public:
  // The sink is a separate object inside the subscriber, with one handler for each DISPID. The
  // handlers capture `this`, so the subscriber must outlive its connection.
  Subscriber()
      : sink(static_cast<com::ISupportErrorInfo*>(this), DIID__IExchExtEvents,
             {{kDispExtOnDelivery, {com::VT_VARIANT}, [this](auto a, auto*) { return Got(1, a[0]); }},
              {kDispExtOnRead, {com::VT_VARIANT}, [this](auto a, auto*) { return Got(2, a[0]); }}}) {}
  com::HRESULT InterfaceSupportsErrorInfo(const com::IID&) noexcept override { return com::S_OK; }
  // Comparing the pointers shows that the very callback given to the extension arrives, as an
  // IUnknown in a variant.
  com::HRESULT Got(int dispid, const com::VARIANT& argument) {
    log->push_back(name + ":" + std::to_string(dispid));
    EXPECT_EQ(argument.vt, com::VT_UNKNOWN);
    EXPECT_EQ(argument.punkVal, expected);
    return com::E_FAIL;  // ignored: the next subscriber is still called
  }
  com::DispEventSink sink;
  std::string name;
  // Borrowed from the test and used without a null check, so it must be set before the first event
  // is fired.
  std::vector<std::string>* log = nullptr;
  // Compared only and never called, so no reference is held.
  com::IUnknown* expected = nullptr;
};

// COM is initialised for each test because some go through its class table. The fake framework in
// m_world has to exist before an extension is made, as the constructor fetches its tracer from
// there.
class ExchClientExtTest : public ::testing::Test {
 protected:
  ExchClientExtTest() { com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED); }
  ~ExchClientExtTest() override { com::CoUninitialize(); }
  // Creates the object directly, past the single-instance factory, so each test gets an extension
  // without earlier subscribers.
  ComPtr<CExchClientExt> Make() {
    ComPtr<CExchClientExt> ext;
    EXPECT_EQ(com::CreateComObject(ext.Ref()), com::S_OK);
    return ext;
  }
  testing::ProductWorld m_world;
};

TEST_F(ExchClientExtTest, InstallOverVersionAndContext) {
  auto ext = Make();
  ComPtr<FakeCallback> callback;
  com::CreateComObject(callback.Ref());
  // One row for each way through the version check: accepted, wrong major version and no version
  // at all.
  struct Version {
    const char* name;
    com::ULONG build;
    com::HRESULT failure;
  } versions[] = {
      {"build 0x000D", 0x000D0FA0u, com::S_OK},
      {"build 0x000C", 0x000C0FA0u, com::S_OK},
      {"GetVersion fails", 0, com::E_FAIL},
  };
  for (const Version& v : versions) {
    // 0 and 15 lie just outside the named contexts 1 to 14, so both ends of the range are covered.
    for (com::ULONG context = 0; context <= 15; ++context) {
      SCOPED_TRACE(std::string(v.name) + " context " + std::to_string(context));
      callback->build = v.build;
      callback->failure = v.failure;
      // Records of the previous round would otherwise satisfy the Contains checks below.
      m_world.tracer().Clear();
      // The expected rule is written out in plain numbers, apart from the constants that Install
      // uses.
      const bool takes = v.build == 0x000D0FA0u && (context == 1 || (context >= 6 && context <= 12));
      EXPECT_EQ(ext->Install(callback.Get(), context, 0), takes ? com::S_OK : com::S_FALSE);
      // The context is traced before the version is asked for, so this line is expected in every
      // round, including those where GetVersion fails.
      EXPECT_TRUE(m_world.tracer().Contains(std::string("plugins::mail_processing::CExchClientExt::Install context: ") +
                                            EecontextName(context)));
      // The failure is traced by the exception handler, after the context line, so it is the last
      // record.
      if (v.failure != com::S_OK) {
        EXPECT_EQ(m_world.tracer().records().back().level, zyn::ITracer::tlERR);
      } else if (v.build != 0x000D0FA0u) {
        // The whole version is traced in decimal, not just its high word: 0x000C0FA0 appears as
        // 790432.
        EXPECT_TRUE(m_world.tracer().Contains(" not installed. version: " + std::to_string(v.build)));
      } else if (!takes) {
        EXPECT_TRUE(m_world.tracer().Contains(" not installed. eecontext: " + std::to_string(context)));
      }
    }
  }
  EXPECT_STREQ(EecontextName(2), "EECONTEXT_VIEWER");
  EXPECT_STREQ(EecontextName(14), "EECONTEXT_TASK");
  EXPECT_STREQ(EecontextName(15), "UNKNOWN");
}

TEST_F(ExchClientExtTest, EventsReachSubscribersInSlotOrderSkippingFreedSlots) {
  auto ext = Make();
  ComPtr<FakeCallback> callback;
  com::CreateComObject(callback.Ref());
  // No subscriber: S_FALSE and nobody called.
  EXPECT_EQ(ext->OnDelivery(callback.Get()), com::S_FALSE);

  std::vector<std::string> log;
  ComPtr<Subscriber> subs[3];
  ComPtr<com::IConnectionPoint> point;
  ASSERT_EQ(ext->FindConnectionPoint(DIID__IExchExtEvents, point.Ref()), com::S_OK);
  com::DWORD cookies[3] = {};
  // Subscribes "a", "b" and "c" in this order, which gives them the cookies 1, 2 and 3.
  for (int i = 0; i < 3; ++i) {
    com::CreateComObject(subs[i].Ref());
    subs[i]->name = std::string(1, static_cast<char>('a' + i));
    subs[i]->log = &log;
    // Must match the callback passed to OnDelivery and OnRead below, or Got reports a mismatch.
    subs[i]->expected = callback.Get();
    ASSERT_EQ(point->Advise(&subs[i]->sink, &cookies[i]), com::S_OK);
    EXPECT_EQ(cookies[i], static_cast<com::DWORD>(i + 1));  // slot + 1
  }
  ASSERT_EQ(point->Unadvise(cookies[1]), com::S_OK);  // slot 2 freed
  // A cookie is good for one Unadvise; the second finds an empty slot.
  EXPECT_EQ(point->Unadvise(cookies[1]), com::CONNECT_E_NOCONNECTION);
  EXPECT_EQ(ext->OnDelivery(callback.Get()), com::S_FALSE);
  EXPECT_EQ(ext->OnRead(callback.Get()), com::S_FALSE);
  // "b" is missing because its slot is free. "c" is called although "a" returned a failure, and
  // that failure does not change the S_FALSE above.
  EXPECT_EQ(log, (std::vector<std::string>{"a:1", "c:1", "a:2", "c:2"}));

  // The freed cookie is reused by the next subscriber, and it fires in its slot.
  com::DWORD again = 0;
  ASSERT_EQ(point->Advise(&subs[1]->sink, &again), com::S_OK);
  // The new connection takes the free slot in the middle instead of being appended, so it gets
  // cookie 2 again.
  EXPECT_EQ(again, cookies[1]);
  log.clear();
  EXPECT_EQ(ext->OnRead(callback.Get()), com::S_FALSE);
  // "b" subscribed last yet is called second, because the order follows the slots and not the time
  // of subscribing.
  EXPECT_EQ(log, (std::vector<std::string>{"a:2", "b:2", "c:2"}));
  // A sink without the event interface cannot subscribe.
  ComPtr<FakeCallback> stranger;
  // This fake offers only the client's callback interface, so the connection point finds no event
  // interface on it.
  com::CreateComObject(stranger.Ref());
  com::DWORD none = 0;
  EXPECT_EQ(point->Advise(stranger.Get(), &none), com::CONNECT_E_CANNOTCONNECT);
  // The other message events do nothing.
  EXPECT_EQ(ext->OnWrite(callback.Get()), com::S_FALSE);
  EXPECT_EQ(ext->OnSubmit(callback.Get()), com::S_FALSE);
  // `again` stands for the middle slot here, since the first cookie for it was already given up
  // and handed out anew.
  for (com::DWORD c : {cookies[0], again, cookies[2]}) EXPECT_EQ(point->Unadvise(c), com::S_OK);
}

// A failure in the constructor must not be remembered: the same factory object serves both the
// failed request and the later successful ones.
TEST_F(ExchClientExtTest, SingleInstanceFactoryRetriesAFailedFirstCreation) {
  ComPtr<com::IClassFactory> factory;
  ASSERT_EQ(com::CreateComInstance<com::SingletonClassFactory<CExchClientExt>>(nullptr, com::IID_IClassFactory,
                                                                               factory.VoidRef()),
            com::S_OK);
  com::DWORD cookie = 0;
  // CoCreateInstance finds the factory through this entry in the process's class table, so no
  // registry entry is needed.
  ASSERT_EQ(com::CoRegisterClassObject(kClsidExchClientExt, factory.Get(), com::CLSCTX_INPROC_SERVER,
                                       com::REGCLS_MULTIPLEUSE, &cookie),
            com::S_OK);
  // The framework cannot give a tracer yet: the creation fails, and is not kept.
  m_world.FailTracer(zyn::eNoInterface);
  ComPtr<IExchClientExt> first, second;
  // The tracer's error reaches the caller as E_FAIL, because the constructor turns every failure
  // of the loader into that code.
  EXPECT_EQ(com::CoCreateInstance(kClsidExchClientExt, nullptr, com::CLSCTX_ALL, IID_IExchClientExt, first.VoidRef()),
            com::E_FAIL);
  m_world.FailTracer(zyn::sOk);
  ASSERT_EQ(com::CoCreateInstance(kClsidExchClientExt, nullptr, com::CLSCTX_ALL, IID_IExchClientExt, first.VoidRef()),
            com::S_OK);
  ASSERT_EQ(com::CoCreateInstance(kClsidExchClientExt, nullptr, com::CLSCTX_ALL, IID_IExchClientExt, second.VoidRef()),
            com::S_OK);
  // Both requests name the same interface, so equal pointers mean one object.
  EXPECT_EQ(first.Get(), second.Get());
  ComPtr<outlook::IExchExt> asExt;
  EXPECT_EQ(first.As(asExt), com::S_OK);
  ComPtr<com::IUnknown> aggregated;
  // `first` is just a convenient outer object; the class is marked as not aggregatable.
  EXPECT_EQ(factory->CreateInstance(first.Get(), com::IID_IUnknown, aggregated.VoidRef()), com::CLASS_E_NOAGGREGATION);
  // The test's references go first, so that revoking the class object leaves none of them behind.
  first = nullptr, second = nullptr, asExt = nullptr;
  EXPECT_EQ(com::CoRevokeClassObject(cookie), com::S_OK);
}

}  // namespace
}  // namespace plugins::mail_processing
