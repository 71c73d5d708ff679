// The proxies' handlers in the core's tables, against the core stand-in: a
// user side whose proxies stand for an owner side's objects, both in this
// process, each reaching the other over a session whose binding records the
// call and dispatches it into the other side's served methods.
#include "zyn/legacy/proxies/proxy_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "testing/tracers.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/proxies/object_invoke.h"
#include "zyn/legacy/proxies/proxy_peer.h"
#include "zyn/legacy/proxies/served_methods.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"
#include "zyn/legacy/proxies/testing/served_side.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;
using testing::RecordingBinding;
using testing::ServingEnvironment;

constexpr uint32_t kRemoteIface = 0x00000500u;   // a proxy interface with the layer's property handlers
constexpr uint32_t kRemoteClass = testing::kLocalInterface;  // made in the owner's process under a user proxy
constexpr uint32_t kNumber = 0x20401009u;
constexpr uint32_t kRefers = 0x23200001u;        // an object value
constexpr uint32_t kCodePage = 0x21B00001u;

uint64_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
DravelObject* O(uint64_t w) { return reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(w)); }

// The handlers' layer: the user side's records, the root's entries as the
// core has them (nothing is hooked in the stand-in's table for these tests
// but the entries a test installs).
class UserLayer final : public IProxyHandlerLayer {
 public:
  std::shared_ptr<ProxyRecords> Records() noexcept override { return records; }
  objptr_t<ITracer> Tracer() noexcept override { return nullptr; }
  Entry SavedRootEntry(size_t index) noexcept override { return index < saved.size() ? saved[index] : nullptr; }
  std::shared_ptr<ProxyRecords> records;
  std::array<Entry, dvcore::kSystemTableEntries> saved{};
};

// The owner's saved message-handler entry and layer, recorded.
class OwnerLayer final : public IServedLayer {
 public:
  DravelObject* FindNamedObject(const char*) noexcept override { return nullptr; }
  ConnectionRef* ConnectionToProcess(uint32_t) noexcept override { return nullptr; }
  legacy_result_t OnManagerMessage(const ServedMessage&) noexcept override { return dvcore::kOk; }
  void MarkRootPrepared() noexcept override {}
  Entry SavedRootEntry(size_t) noexcept override { return reinterpret_cast<Entry>(&Saved); }
  static legacy_result_t Saved(DravelObject* object, const dvcore::MessageHandlerRecord* r, uint32_t count) {
    targets.push_back(object);
    records.assign(r, r + count);
    return dvcore::kOk;
  }
  static inline std::vector<DravelObject*> targets;
  static inline std::vector<dvcore::MessageHandlerRecord> records;
};

// Made here unless the class is the remote one under a proxy.
std::shared_ptr<ProxyRecords> g_userRecords;
uint32_t Resolve(DravelObject** slot, uint32_t classId, bool) noexcept {
  return classId == kRemoteClass && g_userRecords && g_userRecords->IsProxy(*slot) ? 0 : 1;
}

// The records' destroyed objects, as the layer's host-use release sees them.
struct Destroyed {
  static inline std::vector<const void*> objects;
  static void Note(const void* object) noexcept { objects.push_back(object); }
};

class ProxyHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_core.Load(ZYN_DVCORE_FOLDER));
    m_root = m_core.root();
    ASSERT_TRUE(testing::RegisterLocalInterface(m_root));
    auto reg = dvcore::MethodEntry<dvcore::RegisterInterfaceFn>(m_root, dvcore::kMethodRegisterInterface);
    static const dvcore::PropertyEntry properties[] = {
        {dvcore::kPropAnyOther, 0, 0, 0, &ProxyGetProperty, &ProxySetProperty, {0, 0}}};
    ASSERT_EQ(reg(m_root, kLayerPluginId, kRemoteIface, nullptr, nullptr, 0, properties, 1, 56), dvcore::kOk);
    // The proxies' table: the root's with the layer's overrides.
    std::memcpy(m_proxyTable.data(), m_root->system, sizeof(Entry) * dvcore::kSystemTableEntries);
    for (size_t i = 0; i < dvcore::kSystemTableEntries; ++i) {
      if (ProxyHandlers().proxy[i] != nullptr) m_proxyTable[i] = ProxyHandlers().proxy[i];
    }
    std::memcpy(m_layer.saved.data(), m_root->system, sizeof(Entry) * dvcore::kSystemTableEntries);
    m_published.AcceptSystemTables({m_root->system, m_proxyTable.data(), m_core.proxyTable2()});
    ASSERT_EQ(m_published.Add(m_root, nullptr), sOk);

    ASSERT_EQ(DVSession::Create(RemoteProcessAddress{}, "owner", &m_tracer, &m_toOwnerSession), sOk);
    ASSERT_EQ(DVSession::Create(RemoteProcessAddress{}, "user", &m_tracer, &m_toUserSession), sOk);
    ASSERT_TRUE(m_toOwnerSession->CompareExchangeState(0, 4));
    ASSERT_TRUE(m_toUserSession->CompareExchangeState(0, 4));
    m_toOwner = ConnectionRef::Create(m_toOwnerSession.get(), W(m_root));
    m_toUser = ConnectionRef::Create(m_toUserSession.get(), W(m_root));
    ASSERT_NE(m_toOwner, nullptr);
    ASSERT_NE(m_toUser, nullptr);
    ProxyCore core{m_root, m_core.create(), m_proxyTable.data(), m_core.proxyTable2(), &Destroyed::Note};
    Destroyed::objects.clear();
    m_user = std::make_shared<ProxyRecords>(core, &m_userPeer, &m_published, nullptr, &m_userLive);
    m_owner = std::make_unique<ProxyRecords>(core, &m_ownerPeer, &m_published, nullptr, &m_ownerLive);
    m_ownerSide = std::make_unique<ServingEnvironment>(&m_published, m_owner.get(), m_toUser);
    m_userSide = std::make_unique<ServingEnvironment>(&m_published, m_user.get(), m_toOwner);
    m_intoOwner = std::make_unique<RecordingBinding>(m_ownerSide.get(),
                                                     ServingContext{m_owner.get(), &m_published, m_toUser, &m_ownerLayer});
    m_intoUser = std::make_unique<RecordingBinding>(m_userSide.get(),
                                                    ServingContext{m_user.get(), &m_published, m_toOwner, &m_ownerLayer});
    m_toOwnerSession->SetBinding(m_intoOwner.get());
    m_toUserSession->SetBinding(m_intoUser.get());
    m_layer.records = m_user;
    g_userRecords = m_user;
    SetProxyHandlerLayer(&m_layer);
  }
  void TearDown() override {
    SetProxyHandlerLayer(nullptr);
    SetCreationTargetResolver(nullptr);
    g_userRecords.reset();
    testing::CloseLiveRecords(*m_user, m_userLive);
    testing::CloseLiveRecords(*m_owner, m_ownerLive);
    m_toOwnerSession->SetBinding(nullptr);
    m_toUserSession->SetBinding(nullptr);
    m_layer.records.reset();
    m_user.reset();
    m_owner.reset();
    EXPECT_EQ(m_toOwner->Release(), 0);
    EXPECT_EQ(m_toUser->Release(), 0);
    EXPECT_EQ(m_core.Unload(), dvcore::kOk);
  }

  DravelObject* Local() {
    DravelObject* o = testing::NewLocalObject(m_root, m_root);
    EXPECT_NE(o, nullptr);
    return o;
  }
  // The user's proxy of an owner's object, made the way the owner hands it
  // out (a stub record, the user's proxy made over method 3).
  DravelObject* ProxyOf(DravelObject* local) {
    // The interface the user's proxy gets: the one with the property handlers.
    EXPECT_EQ(SetNumber(local, kPropCallValue, kRemoteIface), dvcore::kOk);
    const uint64_t handle = m_owner->CreateProxyStub(m_toUser, local, false);
    EXPECT_NE(handle, 0u);
    DravelObject* proxy = O(handle);
    EXPECT_TRUE(m_user->IsProxy(proxy));
    return proxy;
  }
  legacy_result_t SetNumber(DravelObject* o, uint32_t id, uint32_t v) {
    return dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(m_root, dvcore::kSysSetNumberProperty)(o, id, v);
  }
  legacy_result_t GetNumber(DravelObject* o, uint32_t id, uint32_t* v) {
    return dvcore::SystemEntry<dvcore::GetNumberPropertyFn>(m_root, dvcore::kSysGetNumberProperty)(o, id, v);
  }
  // What went to the owner since the last look.
  std::vector<RecordingBinding::Call> Sent() {
    std::vector<RecordingBinding::Call> calls;
    calls.swap(m_intoOwner->calls);
    return calls;
  }

  zyn::testing::CapturingTracer m_tracer;
  testing::TestCore m_core;
  DravelObject* m_root = nullptr;
  std::array<Entry, dvcore::kSystemTableEntries> m_proxyTable{};
  PublicObjectSet m_published;
  LiveObjectList m_userLive, m_ownerLive;
  RemoteApiProxyPeer m_userPeer{nullptr}, m_ownerPeer{nullptr};
  objptr_t<DVSession> m_toOwnerSession, m_toUserSession;
  ConnectionRef* m_toOwner = nullptr;
  ConnectionRef* m_toUser = nullptr;
  std::shared_ptr<ProxyRecords> m_user;
  std::unique_ptr<ProxyRecords> m_owner;
  std::unique_ptr<ServingEnvironment> m_ownerSide, m_userSide;
  std::unique_ptr<RecordingBinding> m_intoOwner, m_intoUser;
  UserLayer m_layer;
  OwnerLayer m_ownerLayer;
};

TEST_F(ProxyHandlersTest, PropertiesAreReadAndSetThroughTheOwner) {
  DravelObject* local = Local();
  DravelObject* other = Local();
  ASSERT_EQ(SetNumber(local, kNumber, 0x1234), dvcore::kOk);
  ASSERT_EQ(dvcore::SystemEntry<dvcore::SetValuePropertyFn>(m_root, dvcore::kSysSetValueProperty)(local, kRefers,
                                                                                                 W(other)),
            dvcore::kOk);
  DravelObject* proxy = ProxyOf(local);
  (void)Sent();

  uint32_t value = 0;
  EXPECT_EQ(GetNumber(proxy, kNumber, &value), dvcore::kOk);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(SetNumber(proxy, kNumber, 7), dvcore::kOk);
  EXPECT_EQ(GetNumber(local, kNumber, &value), dvcore::kOk);
  EXPECT_EQ(value, 7u);  // the owner's object changed
  auto calls = Sent();
  ASSERT_EQ(calls.size(), 2u);
  for (auto [call, method] : {std::pair{calls[0], dvcore::kSysGetPropertyBytes}, {calls[1], dvcore::kSysSetPropertyBytes}}) {
    EXPECT_EQ(call.target, W(local));
    EXPECT_EQ(call.flags, call_data::kFlagSystem);
    EXPECT_EQ(call.method, method);
  }

  // Answered here: the code page, the close-remotely flag.
  uint32_t codePage = 0;
  EXPECT_EQ(ProxyGetProperty(proxy, kCodePage, &codePage, sizeof codePage), dvcore::kOk);
  EXPECT_EQ(codePage, kProxyCodePage);
  EXPECT_EQ(SetNumber(proxy, kPropCloseRemotely, 1), dvcore::kOk);
  EXPECT_EQ(ProxyRecords::ProxyDataOf(proxy)->closeRemotely, 1);
  EXPECT_TRUE(Sent().empty());

  // An object value comes back as the user's proxy of it.
  void* referred = nullptr;
  EXPECT_EQ(dvcore::SystemEntry<dvcore::GetPointerPropertyFn>(m_root, dvcore::kSysGetPointerProperty)(proxy, kRefers,
                                                                                                     &referred),
            dvcore::kOk);
  ASSERT_NE(referred, nullptr);
  auto* otherProxy = static_cast<DravelObject*>(referred);
  EXPECT_TRUE(m_user->IsProxy(otherProxy));
  EXPECT_EQ(ProxyRecords::ProxyDataOf(otherProxy)->secondHandle, W(other));
  // And an object set through the proxy reaches the owner as what it is there.
  const void* given = otherProxy;
  EXPECT_EQ(ProxySetProperty(proxy, kRefers, &given, sizeof given), dvcore::kOk);
  void* stored = nullptr;
  EXPECT_EQ(dvcore::SystemEntry<dvcore::GetPointerPropertyFn>(m_root, dvcore::kSysGetPointerProperty)(local, kRefers,
                                                                                                     &stored),
            dvcore::kOk);
  EXPECT_EQ(W(stored), ProxyRecords::ProxyDataOf(otherProxy)->firstHandle);  // the owner's stub record of it

  (void)Sent();
  // An object that is no proxy of the records is not forwarded for.
  EXPECT_EQ(ProxyGetProperty(local, kNumber, &value, sizeof value), static_cast<legacy_result_t>(eLegacyNoConnection));
  EXPECT_EQ(ProxySetProperty(local, kNumber, &value, sizeof value), static_cast<legacy_result_t>(eLegacyNoConnection));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ProxyHandlersTest, TheProxiesTableForwardsItsEntries) {
  DravelObject* local = Local();
  DravelObject* proxy = ProxyOf(local);
  (void)Sent();
  using One = legacy_result_t (*)(DravelObject*);
  using Two = legacy_result_t (*)(DravelObject*, uint32_t*, uint32_t*);
  EXPECT_EQ(reinterpret_cast<One>(proxy->system[dvcore::kSysCompleteObject])(proxy), dvcore::kOk);
  // The stand-in has no entries 60 and 66: the owner's dispatch refuses them.
  EXPECT_EQ(reinterpret_cast<One>(proxy->system[dvcore::kSysObjectEntry60])(proxy),
            static_cast<legacy_result_t>(eLegacyBadCall));
  uint32_t a = 0, b = 0;
  EXPECT_EQ(reinterpret_cast<Two>(proxy->system[dvcore::kSysObjectEntry66])(proxy, &a, &b),
            static_cast<legacy_result_t>(eLegacyBadCall));
  const auto calls = Sent();
  ASSERT_EQ(calls.size(), 3u);
  const size_t methods[] = {dvcore::kSysCompleteObject, dvcore::kSysObjectEntry60, dvcore::kSysObjectEntry66};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].method, methods[i]);
    EXPECT_EQ(calls[i].flags, call_data::kFlagSystem);
    EXPECT_EQ(calls[i].target, W(local));
  }

  // A proxy of an interface without the handlers keeps a property of the
  // local class here.
  DravelObject* plain = nullptr;
  ASSERT_EQ(m_user->CreateProxyObject(m_toOwner, m_root, true, {kProxyInterface, 1, 2, 0}, &plain), sOk);
  const uint32_t localId = 0x50400001u, one = 1;
  EXPECT_EQ(reinterpret_cast<dvcore::SetPropertyBytesFn>(plain->system[dvcore::kSysSetPropertyBytes])(plain, localId,
                                                                                                    &one, 4),
            dvcore::kOk);
  uint32_t back = 0;
  EXPECT_EQ(reinterpret_cast<dvcore::GetPropertyBytesFn>(plain->system[dvcore::kSysGetPropertyBytes])(plain, localId,
                                                                                                    &back, 4),
            dvcore::kOk);
  EXPECT_EQ(back, 1u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ProxyHandlersTest, DestroyIsForwardedAndClosesAProxyMarkedForIt) {
  // A proxy whose object the owner never made public: the forward is
  // refused, the proxy is closed here when its flag says so.
  DravelObject* hidden = Local();
  for (bool closeRemotely : {false, true}) {
    SCOPED_TRACE(closeRemotely);
    DravelObject* proxy = nullptr;
    ASSERT_EQ(m_user->CreateProxyObject(m_toOwner, m_root, false, {kRemoteIface, 1, W(hidden), 0}, &proxy), sOk);
    ProxyRecords::ProxyDataOf(proxy)->closeRemotely = closeRemotely ? 1 : 0;
    EXPECT_EQ(reinterpret_cast<dvcore::DestroyObjectFn>(proxy->system[dvcore::kSysDestroyObject])(proxy),
              static_cast<legacy_result_t>(eLegacyCallRefused));
    const auto calls = Sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, call_data::kFlagSystem | call_data::kFlagNoLock);
    EXPECT_EQ(calls[0].method, dvcore::kSysDestroyObject);
    EXPECT_EQ(m_userLive.IsInValidateList(proxy), !closeRemotely);
    EXPECT_EQ(m_core.Children(hidden), 0u);
    // Only a proxy that went is reported gone (a creation parent's host use
    // is given back then).
    EXPECT_EQ(std::count(Destroyed::objects.begin(), Destroyed::objects.end(), proxy), closeRemotely ? 1 : 0);
  }
}

TEST_F(ProxyHandlersTest, CreationGoesWhereTheCreationTargetSays) {
  DravelObject* local = Local();
  DravelObject* proxy = ProxyOf(local);
  (void)Sent();
  SetCreationTargetResolver(&Resolve);
  struct Case {
    size_t entry;
    uint32_t method;
  } cases[] = {{dvcore::kSysCreateObject, kMethodCreateObject}, {dvcore::kSysCreateObjectEx, kMethodCreateObjectEx}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto create = reinterpret_cast<dvcore::CreateObjectFn>(ProxyHandlers().root[c.entry]);
    // Under the proxy: made by the owner under its object, handed back as a proxy.
    DravelObject* made = nullptr;
    EXPECT_EQ(create(proxy, kRemoteClass, testing::kLocalPlugin, &made), dvcore::kOk);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(m_user->IsProxy(made));
    const auto calls = Sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    EXPECT_EQ(calls[0].flags, call_data::kFlagRemoteApi);
    EXPECT_EQ(calls[0].target, W(local));
    // Here: the root's own entry.
    DravelObject* here = nullptr;
    EXPECT_EQ(create(m_root, kRemoteClass, testing::kLocalPlugin, &here), dvcore::kOk);
    EXPECT_NE(here, nullptr);
    EXPECT_FALSE(m_user->IsProxy(here));
    EXPECT_TRUE(Sent().empty());
  }
  EXPECT_EQ(m_core.Children(local), 3u);  // the two objects made there, and the stub record

  // An owner that hands back nothing the user knows gives no object.
  DravelObject* stray = nullptr;
  ASSERT_EQ(m_user->CreateProxyObject(m_toOwner, m_root, false, {kRemoteIface, 1, W(Local()), 0}, &stray), sOk);
  DravelObject* made = nullptr;
  auto create = reinterpret_cast<dvcore::CreateObjectFn>(ProxyHandlers().root[dvcore::kSysCreateObject]);
  EXPECT_EQ(create(stray, kRemoteClass, testing::kLocalPlugin, &made), static_cast<legacy_result_t>(eLegacyCallRefused));
  EXPECT_EQ(made, nullptr);
}

TEST_F(ProxyHandlersTest, HandlerRecordsReachTheOwnerWithHandlesItKnows) {
  DravelObject* local = Local();
  DravelObject* proxy = ProxyOf(local);
  DravelObject* mine = Local();  // a user object the owner learns of through the records
  (void)Sent();
  auto add = reinterpret_cast<dvcore::MessageHandlersFn>(ProxyHandlers().root[dvcore::kSysAddMessageHandlers]);
  const dvcore::MessageHandlerRecord records[] = {{W(mine), 0x40, 1, {2, 3}}};
  OwnerLayer::targets.clear();
  EXPECT_EQ(add(proxy, records, 1), dvcore::kOk);  // the stand-in has no entry 70 of its own
  ASSERT_EQ(OwnerLayer::targets.size(), 1u);
  EXPECT_EQ(OwnerLayer::targets[0], local);
  ASSERT_EQ(OwnerLayer::records.size(), 1u);
  // The owner got its own proxy of `mine`, made for the records.
  DravelObject* ownersProxy = O(OwnerLayer::records[0].object);
  EXPECT_TRUE(m_owner->IsProxy(ownersProxy));
  EXPECT_EQ(ProxyRecords::ProxyDataOf(ownersProxy)->secondHandle, W(mine));
  EXPECT_EQ(OwnerLayer::records[0].messageClass, 0x40u);
  bool sentEleven = false;
  for (const auto& call : Sent()) sentEleven = sentEleven || call.method == kMethodAddHandlers;
  EXPECT_TRUE(sentEleven);
}

TEST_F(ProxyHandlersTest, HandlerRecordsOfALocalObjectReachEveryPeerHoldingAProxy) {
  DravelObject* local = Local();
  DravelObject* proxy = ProxyOf(local);
  DravelObject* named = Local();  // the owner's object the records name
  // The handlers run on the owner's side now.
  m_layer.records = std::shared_ptr<ProxyRecords>(m_owner.get(), [](ProxyRecords*) {});
  auto add = reinterpret_cast<dvcore::MessageHandlersFn>(ProxyHandlers().root[dvcore::kSysAddMessageHandlers]);
  const dvcore::MessageHandlerRecord records[] = {{W(named), 0x41, 2, {0, 0}}};
  OwnerLayer::targets.clear();
  EXPECT_EQ(add(local, records, 1), dvcore::kOk);
  // The user's proxy of the object got them, with its own proxy of `named`.
  ASSERT_EQ(OwnerLayer::targets.size(), 1u);
  EXPECT_EQ(OwnerLayer::targets[0], proxy);
  ASSERT_EQ(OwnerLayer::records.size(), 1u);
  DravelObject* usersNamed = O(OwnerLayer::records[0].object);
  EXPECT_TRUE(m_user->IsProxy(usersNamed));
  EXPECT_EQ(ProxyRecords::ProxyDataOf(usersNamed)->secondHandle, W(named));
  // A local object no peer holds sends nothing.
  m_intoUser->calls.clear();
  OwnerLayer::targets.clear();
  EXPECT_EQ(add(Local(), records, 1), dvcore::kOk);
  EXPECT_TRUE(OwnerLayer::targets.empty());
  for (const auto& call : m_intoUser->calls) EXPECT_NE(call.method, kMethodAddHandlers);
  m_layer.records = m_user;
}

}  // namespace
}  // namespace zyn::legacy
