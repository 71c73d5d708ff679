// The served remote API methods as the running layer serves them: the
// layer's own IServedLayer (names through the name service, the host's
// hooks, the prepared mark) under the remote manager's legacy target.
#include "zyn/legacy/remote_api/served_layer.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/call_data/arguments.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/legacy/remote_manager/remote_manager.h"
#include "zyn/remoting/connection_pair/connection_pair.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;
using namespace call_data;

// Argument types of a served message: an object slot is passed as the address of a variable
// holding the object pointer, a buffer as the address of its bytes.
constexpr uint32_t kObject = kByReference | kObjectPointer | kKindObject;
constexpr uint32_t kInBuffer = kByReference | kKindBuffer;

// Argument values travel as 64-bit numbers, so pointers are widened to that before they are
// written.
uint64_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// Objects travel as their addresses (the layer's objects are public here).
uint64_t Identity(void*, void* object) { return reinterpret_cast<uintptr_t>(object); }

// What the host's hooks were handed.
struct HostHooks {
  // The hooks are plain functions without a context argument, so what they receive has to be kept
  // in static members. These outlive a test, and SetUp empties them.
  static inline std::vector<ServedMessage> messages;
  static inline std::string payload;
  static inline std::vector<dvcore::MessageHandlerRecord> handlerRecords;
  static legacy_result_t ServerMessage(const ServedMessage& m) noexcept {
    messages.push_back(m);
    // The stored message keeps only a pointer to its data, so the bytes are copied while the call
    // is still running. Data of exactly kSerializedMessageSize is not taken as text.
    if (m.data != nullptr && m.size != kSerializedMessageSize) payload.assign(static_cast<const char*>(m.data), m.size);
    // This 7, and the 5 of SavedHandlers, are just distinct values by which a test sees that the
    // hook's own result came back to the caller.
    return 7;
  }
  static legacy_result_t SavedHandlers(DravelObject*, const dvcore::MessageHandlerRecord* records, uint32_t count) {
    handlerRecords.assign(records, records + count);
    return 5;
  }
  // Only the add entry is known here. Every other index gives null, which lets a test see a served
  // method whose saved entry is absent although the hook is set.
  static Entry Saved(size_t index) noexcept {
    return index == dvcore::kSysAddMessageHandlers ? reinterpret_cast<Entry>(&SavedHandlers) : nullptr;
  }
};

// Runs the layer with a real core loaded and its root published under a name. The core comes first
// because the proxy core, the accepted system tables and the registration all need its root; the
// tables are accepted before the root is registered, or the registration would be refused.
class ServedLayerTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    ASSERT_TRUE(m_core.Load(ZYN_DVCORE_FOLDER));
    m_root = m_core.root();
    FillDravelRemoteApi(&m_api);
    m_layerTracer.set_check(false);  // the layer keeps it past the test
    m_locator.objects[ITracer::uuid] = &m_layerTracer;
    const DravelInitContext context{{0, 0, 0}, &m_locator, 0};
    ASSERT_EQ(
        m_api.Get<DVInitializeFn>(kDVInitialize)(m_address, kDVCallerSuppliesHost | kDVDoNotStartServer, &context), 0u);
    // Set only once DVInitialize has succeeded, so that TearDown does not withdraw objects from,
    // or end, a layer that never started.
    m_started = true;
    SetLayerProxyCore({m_root, m_core.create(), m_core.proxyTable(), m_core.proxyTable2()});
    LayerPublicObjects().AcceptSystemTables({m_root->system, m_core.proxyTable(), m_core.proxyTable2()});
    ASSERT_EQ(m_api.Get<DVRegisterObjectFn>(kDVRegisterObject)("qh_served_named", m_root), 0u);
    ASSERT_EQ(DVSession::Create(RemoteProcessAddress{}, "peer", &m_tracer, &m_session), sOk);
    ASSERT_TRUE(m_session->CompareExchangeState(0, 4));
    HostHooks::messages.clear();
    HostHooks::payload.clear();
    HostHooks::handlerRecords.clear();
    ClearRootPrepared();
  }
  void TearDown() override {
    // The hooks and the prepared mark belong to the process, not to the fixture, and would carry
    // over into the next test.
    SetServedLayerHooks({});
    ClearRootPrepared();
    if (m_started) {
      (void)m_api.Get<DVUnregisterObjectFn>(kDVUnregisterObject)(m_root);
      EXPECT_EQ(m_api.Get<DVDeinitializeFn>(kDVDeinitialize)(), 0u);
    }
    // The layer has to drop the core's root and tables before the core is unloaded, or it would
    // keep pointers into an unloaded module.
    SetLayerProxyCore({});
    LayerPublicObjects().AcceptSystemTables({});
    EXPECT_EQ(m_core.Unload(), dvcore::kOk);
    EndLayerProcessStateForTests();
    RuntimeRootTest::TearDown();
  }

  // One remote API call of the peer's session, as the peer writes it.
  legacy_result_t Call(uint32_t method, std::span<const uint32_t> types, std::span<const uint64_t> values) {
    // Builds the call data in memory, with the root as target, and hands it straight to the
    // manager's serving code, so no second process is needed. The reply bytes are dropped; only
    // the method's result is returned.
    CallDataWriter writer;
    Header header;
    header.target = W(m_root);
    header.flags = kFlagRemoteApi;
    header.method = method;
    EXPECT_EQ(writer.Begin(header), sOk);
    ArgumentConverters converters;
    converters.objectToHandle = &Identity;
    EXPECT_EQ(WriteArguments(&writer, types, values, converters), sOk);
    std::vector<uint8_t> reply;
    return static_cast<legacy_result_t>(
        LayerManager().ServeLegacyCall(m_session.get(), nullptr, writer.data(), &reply));
  }

  testing::TestCore m_core;
  DravelObject* m_root = nullptr;
  DravelRemoteApi m_api;
  remoting::TableLocator m_locator;
  bool m_started = false;
  const uint8_t m_address[16] = {0x44, 0x56, 0x2D, 0x73, 0x6C, 0x79, 0x2D, 0x74, 0x65, 0x73, 0x74, 9, 8, 7, 6, 5};
  zyn::testing::CapturingTracer m_tracer;
  // Allocated and never deleted, since the layer holds on to it after the fixture is gone. It is
  // separate from m_tracer, which ends with the fixture.
  zyn::testing::CapturingTracer& m_layerTracer = *new zyn::testing::CapturingTracer;
  objptr_t<DVSession> m_session;
};

TEST_F(ServedLayerTest, NamedObjectsAreThisProcesssRecordsOfTheNameService) {
  // No caller is needed here: the lookup by name does not touch the calling connection.
  LayerServedLayer layer(nullptr);
  EXPECT_EQ(layer.FindNamedObject("qh_served_named"), m_root);
  EXPECT_EQ(layer.FindNamedObject("qh_served_unknown"), nullptr);
  EXPECT_EQ(layer.FindNamedObject(nullptr), nullptr);
  (void)m_api.Get<DVUnregisterObjectFn>(kDVUnregisterObject)(m_root);
  EXPECT_EQ(layer.FindNamedObject("qh_served_named"), nullptr) << "a withdrawn object is found no more";
}

// The layer's own classes reach the host's server-object handler; without
// a host the method says so instead of dropping the message.
TEST_F(ServedLayerTest, TheLayersMessagesReachTheHostsServerObject) {
  const uint32_t types[] = {kKindU32, kKindU32, kObject, kObject, kObject, kInBuffer | kSizeByPointer};
  char text[] = "hello";
  uint32_t size = 5;
  DravelObject* none = nullptr;
  // Six types take seven values, because a buffer uses two: its address and then its size. With
  // kSizeByPointer the second is the address of the size. The size of 5 leaves out the terminating
  // zero of the text, so the payload is exactly "hello".
  const uint64_t values[] = {kMessageManager, 9, W(&none), W(&none), W(&none), W(text), W(&size)};
  // SetUp installs no hooks, so this first call runs as in a process without a host.
  EXPECT_EQ(Call(kMethodMessage, types, values), dvcore::kNotInitialized);
  EXPECT_TRUE(HostHooks::messages.empty());

  SetServedLayerHooks({&HostHooks::Saved, &HostHooks::ServerMessage});
  EXPECT_EQ(Call(kMethodMessage, types, values), 7u);
  ASSERT_EQ(HostHooks::messages.size(), 1u);
  EXPECT_EQ(HostHooks::messages[0].messageClass, kMessageManager);
  EXPECT_EQ(HostHooks::messages[0].messageId, 9u);
  EXPECT_EQ(HostHooks::payload, "hello");
}

TEST_F(ServedLayerTest, HandlerRecordsGoToTheRootsSavedEntry) {
  dvcore::MessageHandlerRecord records[1] = {{W(m_root), 0x30, 1, {0, 0}}};
  const uint32_t types[] = {kInBuffer};
  // Without kSizeByPointer the buffer's second value is the size itself, not an address.
  const uint64_t values[] = {W(records), sizeof records};
  EXPECT_EQ(Call(kMethodAddHandlers, types, values), dvcore::kNotSupported) << "no saved entry without the host";
  SetServedLayerHooks({&HostHooks::Saved, &HostHooks::ServerMessage});
  EXPECT_EQ(Call(kMethodAddHandlers, types, values), 5u);
  ASSERT_EQ(HostHooks::handlerRecords.size(), 1u);
  EXPECT_EQ(HostHooks::handlerRecords[0].object, W(m_root));
  EXPECT_EQ(Call(kMethodRemoveHandlers, types, values), dvcore::kNotSupported) << "72 was not saved here";
}

// Method 15 marks the root and asks for the rundown notice on the caller's
// connection: its rundown then sends the root 0xFFFF1003.
TEST_F(ServedLayerTest, ThePreparedMarkAsksForTheCallersRundownNotice) {
  const uint32_t types[] = {kKindU32};
  const uint64_t zero[] = {0};
  EXPECT_FALSE(LayerRootPrepared());
  EXPECT_EQ(Call(kMethodRootPrepared, types, zero), dvcore::kOk);
  EXPECT_TRUE(LayerRootPrepared());

  // The served call above checks only the mark. The notice is checked on a layer built directly
  // over a connection that the test owns and can inspect.
  ConnectionRef* connection = ConnectionRef::Create(m_session.get(), 0);
  ASSERT_NE(connection, nullptr);
  LayerServedLayer layer(connection);
  EXPECT_FALSE(connection->rundownNoticeRequested());
  layer.MarkRootPrepared();
  EXPECT_TRUE(connection->rundownNoticeRequested());
  // A count of 0 shows that the layer borrowed the connection and took no reference of its own.
  EXPECT_EQ(connection->Release(), 0);
}

}  // namespace
}  // namespace zyn::legacy
