// zyn/legacy/remote_api/remote_api_test.cpp
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "testing/runtime_root_fixture.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/remoting/connection_pair/connection_pair.h"

namespace zyn::legacy {
namespace {

// The filled table is the reference and each row asks for a copy of another size. Only whole
// 8-byte entries are copied: 203 bytes hold 25 entries, so 200 bytes match the table and the last
// 3 are zero. 400 is more than the 48 entries of the table, so 384 bytes match and 16 are zero. 7
// bytes hold no entry and come back all zero.
TEST(DravelRemoteApiCopy, CopiesWholeEntriesOnlyAndZeroesTheRest) {
  DravelRemoteApi full;
  FillDravelRemoteApi(&full);
  const auto* table = reinterpret_cast<const uint8_t*>(&full);
  const struct {
    size_t size;
    size_t copied;  // bytes of entries
  } rows[] = {{200, 200}, {203, 200}, {400, 384}, {384, 384}, {7, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    // The 0xCC fill makes a byte the copy left untouched differ from one it zeroed.
    std::vector<uint8_t> buffer(row.size, 0xCC);
    ASSERT_EQ(GetDravelRemoteApi(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(std::memcmp(buffer.data(), table, row.copied), 0);
    for (size_t i = row.copied; i < row.size; ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i;
  }
  // A null buffer is refused even though 8 bytes would have room for an entry.
  EXPECT_EQ(GetDravelRemoteApi(nullptr, 8), 0x80000046u);

  // The entries the host and the older framework use are there; the rest
  // is null until its piece lands.
  for (size_t entry : {kDVInitialize, kDVDeinitialize, kDVGetRoot, kDVStopServer, kDVRegisterObject,
                       kDVUnregisterObject, kDVGetApiVersion, kDVStartServer, kDVGetConnectionByObjectName,
                       kDVSetAuthorizationCallback, kDVSetAuthorizationCallback2, kDVReplaceAuthorizationCallback,
                       kDVReplaceAuthorizationCallback2, kDVAddConnectionAddress, kDVGetObjectProxy,
                       kDVReleaseProxy, kDVAddRefProxy, kDVSetProxyContext, kDVSetProcessIdentifier,
                       kDVGetProcessConnection}) {
    EXPECT_NE(full.entries[entry], nullptr) << entry;
  }
  EXPECT_EQ(full.Get<DVGetApiVersionFn>(kDVGetApiVersion)(), 3u);
}

void FirstCallback() {}
void SecondCallback() {}
legacy_result_t Allow(uint32_t, const uint8_t*, void*, uint32_t*, IObject*) { return 0; }
legacy_result_t Deny(uint32_t, const uint8_t*, void*, uint32_t*, IObject*) { return 1; }

// The four authorisation entries: a set callback is what the next exchange
// gives back, before the layer starts as after.
TEST(DravelRemoteApiAuthorization, SetAndReplaceExchangeTheCallbacks) {
  DravelRemoteApi api;
  FillDravelRemoteApi(&api);
  ASSERT_EQ(api.Get<DVSetAuthorizationCallbackFn>(kDVSetAuthorizationCallback)(&FirstCallback), 0u);
  // The argument goes both ways: it carries the new callback in and the previous one out. This
  // exchange stores SecondCallback and returns FirstCallback; the next one stores null and returns
  // SecondCallback, which leaves no callback behind for later tests.
  DVAuthorizationCallback one = &SecondCallback;
  ASSERT_EQ(api.Get<DVReplaceAuthorizationCallbackFn>(kDVReplaceAuthorizationCallback)(&one), 0u);
  EXPECT_EQ(one, &FirstCallback);
  one = nullptr;
  ASSERT_EQ(api.Get<DVReplaceAuthorizationCallbackFn>(kDVReplaceAuthorizationCallback)(&one), 0u);
  EXPECT_EQ(one, &SecondCallback);

  ASSERT_EQ(api.Get<DVSetAuthorizationCallback2Fn>(kDVSetAuthorizationCallback2)(&Allow), 0u);
  DVAuthorizationCallback2 two = &Deny;
  ASSERT_EQ(api.Get<DVReplaceAuthorizationCallback2Fn>(kDVReplaceAuthorizationCallback2)(&two), 0u);
  EXPECT_EQ(two, &Allow);
  two = nullptr;
  ASSERT_EQ(api.Get<DVReplaceAuthorizationCallback2Fn>(kDVReplaceAuthorizationCallback2)(&two), 0u);
  EXPECT_EQ(two, &Deny);
  // A null argument is an error, unlike the pointer to a null callback above, which is a valid
  // exchange that clears the callback.
  EXPECT_EQ(api.Get<DVReplaceAuthorizationCallback2Fn>(kDVReplaceAuthorizationCallback2)(nullptr), 0x80000046u);
}

// A served object: an interface the locator answers.
struct IProbe : IObject {
  static constexpr iid_t uuid = 0x7E57F00Du;
};
class Probe final : public IProbe {
 public:
  // The counts are constant because the probe is a member of the fixture: releasing the last
  // reference must not delete it.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    // Interface id 0 is accepted as well as the probe's own. For any other id the out pointer is
    // left unwritten.
    if (iid != 0 && iid != uuid) return eNoInterface;
    *out = static_cast<IProbe*>(this);
    return sOk;
  }
};

class RemoteApiLayer : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    FillDravelRemoteApi(&m_api);
    // The entry is in place before a test hands the locator to DVInitialize, so the layer can
    // answer for IProbe from its start.
    m_locator.objects[IProbe::uuid] = &m_probe;
  }
  void TearDown() override {
    // The layer's process state goes first, while the fixture's locator and probe and the runtime
    // root still exist; the base fixture follows, in the reverse order of SetUp.
    EndLayerProcessStateForTests();
    RuntimeRootTest::TearDown();
  }
  DravelRemoteApi m_api;
  remoting::TableLocator m_locator;
  Probe m_probe;
  const uint8_t m_address[16] = {0x44, 0x56, 0x2D, 0x61, 0x70, 0x69, 0x2D, 0x74, 0x65, 0x73, 0x74, 1, 2, 3, 4, 5};
};

TEST_F(RemoteApiLayer, AnObjectPublishedHereIsReachedWithoutASession) {
  auto get = m_api.Get<DVGetConnectionByObjectNameFn>(kDVGetConnectionByObjectName);
  objptr_t<IZynOverDravelConnectionAccess> access;
  EXPECT_EQ(get(kAnyProcess, "qh_loader_remote_object", access.Ref()), 0x8000006Au) << "before the start";

  const DravelInitContext context{{0, 0, 0}, &m_locator, 0};
  ASSERT_EQ(m_api.Get<DVInitializeFn>(kDVInitialize)(m_address, kDVCallerSuppliesHost | kDVDoNotStartServer, &context),
            0u);
  ASSERT_EQ(m_api.Get<DVStartServerFn>(kDVStartServer)(), 0u);

  // Getting the access object succeeds although the name is not published yet. The name is looked
  // up when the access is used, which is why this same object fails now and succeeds after the
  // registration below.
  ASSERT_EQ(get(kAnyProcess, "qh_loader_remote_object", access.Ref()), 0u);
  objptr_t<IServiceLocator> locator;
  EXPECT_EQ(access->GetServiceLocator(locator.Ref()), eNotFound) << "nothing published yet";
  EXPECT_EQ(access->CheckConnection(), eUnspecified);

  // Only an object of the core can be published: a plain address is refused
  // and its name not taken; an object with the core's system table is.
  uint64_t plain[2] = {0, 0};
  EXPECT_EQ(m_api.Get<DVRegisterObjectFn>(kDVRegisterObject)("qh_loader_remote_object", plain), 0x80000046u);
  EXPECT_FALSE(LayerPublicObjects().IsPublic(plain, nullptr));
  EXPECT_EQ(access->GetServiceLocator(locator.Ref()), eNotFound) << "the name was not taken";
  // Only the address of this array matters, as the system table that the object's second word
  // points to. Its one entry is null and is not there to be called.
  void (*coreSystem[1])() = {};
  struct {
    const void* methods;
    const void* system;
  } root{nullptr, coreSystem};
  // This has to come before the registration, which accepts an object only when its system table
  // is among those named here.
  LayerPublicObjects().AcceptSystemTables({coreSystem, nullptr, nullptr});
  ASSERT_EQ(m_api.Get<DVRegisterObjectFn>(kDVRegisterObject)("qh_loader_remote_object", &root), 0u);
  EXPECT_TRUE(LayerPublicObjects().IsPublic(&root, nullptr));
  ASSERT_EQ(access->GetServiceLocator(locator.Ref()), sOk);
  EXPECT_EQ(access->CheckConnection(), sOk) << "local";
  objptr_t<IProbe> probe;
  ASSERT_EQ(locator->GetInterface(IProbe::uuid, 0, probe.VoidRef()), sOk);
  EXPECT_EQ(probe.get(), &m_probe) << "the own locator answers";
  EXPECT_EQ(LayerConnections()->sessionCount(), 0u) << "no session for a local object";

  // The object is withdrawn by its address, not by the name it was published under.
  ASSERT_EQ(m_api.Get<DVUnregisterObjectFn>(kDVUnregisterObject)(&root), 0u);
  EXPECT_FALSE(LayerPublicObjects().IsPublic(&root, nullptr));
  // The accepted table is a local array of this test, so the layer must forget its address before
  // the test returns.
  LayerPublicObjects().AcceptSystemTables({});
  // A fresh access object is used because the first one has already reached the object; this one
  // has to look the name up after the withdrawal.
  objptr_t<IZynOverDravelConnectionAccess> second;
  ASSERT_EQ(get(kAnyProcess, "qh_loader_remote_object", second.Ref()), 0u);
  EXPECT_EQ(second->Connect(), eNotFound) << "withdrawn";

  EXPECT_EQ(m_api.Get<DVStopServerFn>(kDVStopServer)(), 0u);
  EXPECT_EQ(m_api.Get<DVDeinitializeFn>(kDVDeinitialize)(), 0u);
  // The access object may outlive the layer: the same call that gave eNotFound a moment ago now
  // reports the stopped layer through eInvalidState.
  EXPECT_EQ(second->Connect(), eInvalidState) << "after the stop";
}

}  // namespace
}  // namespace zyn::legacy
