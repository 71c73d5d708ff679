// The export of an object's state to a peer's proxy, against the core
// stand-in: what the filter and the converter make of the properties, the
// buffer's regrowth and its cap, the export once per stub record, and the
// state arriving in the peer's proxy over the dispatch.
#include "zyn/legacy/proxies/state_export.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zyn/legacy/call_data/arguments.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/proxies/served_methods.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"
#include "zyn/legacy/proxies/testing/served_side.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;

constexpr uint32_t kNumber = 0x20401009u;
constexpr uint32_t kLocalOnly = 0x20400F01u;  // the stand-in's "may not go to a peer"
constexpr uint32_t kRefers = 0x23200001u;     // object-valued properties
constexpr uint32_t kRefersSelf = 0x23200002u;
constexpr uint32_t kRefersLocalOnly = 0x23200003u;

uint64_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A core's export entry that never fits: the size it asks for multiplied
// by `grow` each time.
struct NeverFits {
  static inline uint32_t grow = 1;
  static inline uint32_t size = 0;
  static inline int calls = 0;
  static legacy_result_t Export(DravelObject*, uint32_t* needed, uint32_t, uint8_t*, uint32_t, dvcore::ObjectConverterFn,
                                dvcore::PropertyFilterFn, void*) {
    ++calls;
    size *= grow;
    *needed = size;
    return dvcore::kBufferTooSmall;
  }
};

class StateExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_side.Start(ZYN_DVCORE_FOLDER, &m_peer));
    (void)m_published.Remove(m_root, nullptr);  // public only where a test says
  }
  void TearDown() override { EXPECT_TRUE(m_side.Finish()); }
  DravelObject* Local() {
    DravelObject* o = testing::NewLocalObject(m_root, m_root);
    EXPECT_NE(o, nullptr);
    return o;
  }
  legacy_result_t SetNumber(DravelObject* o, uint32_t id, uint32_t v) {
    return dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(m_root, dvcore::kSysSetNumberProperty)(o, id, v);
  }
  legacy_result_t SetValue(DravelObject* o, uint32_t id, uint64_t v) {
    return dvcore::SystemEntry<dvcore::SetValuePropertyFn>(m_root, dvcore::kSysSetValueProperty)(o, id, v);
  }
  uint32_t Number(DravelObject* o, uint32_t id) {
    uint32_t v = 0;
    return dvcore::SystemEntry<dvcore::GetNumberPropertyFn>(m_root, dvcore::kSysGetNumberProperty)(o, id, &v) ==
                   dvcore::kOk
               ? v
               : 0xFFFFFFFFu;
  }
  // The object value `id` of a state read into a fresh object (no handle conversion).
  uint64_t ValueIn(const std::vector<uint8_t>& state, uint32_t id) {
    DravelObject* copy = Local();
    EXPECT_EQ(dvcore::SystemEntry<dvcore::ImportStateFn>(m_root, dvcore::kSysImportState)(
                  copy, dvcore::kStateMode, state.data(), static_cast<uint32_t>(state.size()), nullptr, nullptr),
              dvcore::kOk);
    void* value = nullptr;
    EXPECT_EQ(
        dvcore::SystemEntry<dvcore::GetPointerPropertyFn>(m_root, dvcore::kSysGetPointerProperty)(copy, id, &value),
        dvcore::kOk);
    return W(value);
  }

  testing::RecordingPeer m_peer;
  testing::ServedSide m_side;
  testing::TestCore& m_core = m_side.core;
  DravelObject*& m_root = m_side.root;
  PublicObjectSet& m_published = m_side.published;
  LiveObjectList& m_live = m_side.live;
  std::unique_ptr<ProxyRecords>& m_records = m_side.records;
  ConnectionRef*& m_connection = m_side.connection;
};

TEST_F(StateExportTest, ObjectValuesTravelAsHandlesForTheConnection) {
  DravelObject* object = Local();
  DravelObject* other = Local();
  DravelObject* localOnly = Local();
  ASSERT_EQ(SetNumber(localOnly, kLocalOnly, 1), dvcore::kOk);
  ASSERT_EQ(SetNumber(object, kNumber, 0x77), dvcore::kOk);
  ASSERT_EQ(SetValue(object, kRefers, W(other)), dvcore::kOk);
  ASSERT_EQ(SetValue(object, kRefersSelf, W(object)), dvcore::kOk);
  ASSERT_EQ(SetValue(object, kRefersLocalOnly, W(localOnly)), dvcore::kOk);
  ASSERT_EQ(dvcore::SystemEntry<dvcore::SetPointerPropertyFn>(m_root, dvcore::kSysSetPointerProperty)(
                object, 0x20C00555u, object),
            dvcore::kOk);

  ASSERT_EQ(ExportObjectState(*m_records, m_peer, m_connection, object, 0x4444), sOk);
  ASSERT_EQ(m_peer.states.size(), 1u);
  EXPECT_EQ(m_peer.states[0].handle, 0x4444u);
  const std::vector<uint8_t>& state = m_peer.states[0].bytes;
  EXPECT_EQ(ValueIn(state, kRefersSelf), kSelfHandle);
  EXPECT_EQ(ValueIn(state, kRefersLocalOnly), 0u);  // the core keeps it here
  // The other object got its stub for the connection; its handle went.
  ASSERT_EQ(m_peer.created, std::vector<uint64_t>{W(other)});
  EXPECT_EQ(ValueIn(state, kRefers), 0x9000u);
  EXPECT_NE(m_records->FindStubRecord(other, m_connection), nullptr);
  EXPECT_EQ(Number(object, kPropStateImported), 1u);

  // Without a connection the converter writes 0; the filter refuses
  // pointers and properties without a value.
  StateExportContext none{m_records.get(), nullptr};
  uint64_t handle = 5;
  EXPECT_EQ(StateObjectConverter(object, other, &handle, &none), dvcore::kOk);
  EXPECT_EQ(handle, 0u);
  const uint32_t value = 1;
  EXPECT_EQ(StateFilter(object, 0x20C00555u, &value, nullptr), dvcore::kUnspecified);
  EXPECT_EQ(StateFilter(object, kNumber, nullptr, nullptr), dvcore::kUnspecified);
  EXPECT_EQ(StateFilter(object, kNumber, &value, nullptr), dvcore::kOk);
}

TEST_F(StateExportTest, ARefusedOrOverlongStateIsNotMarked) {
  DravelObject* object = Local();
  m_peer.stateAnswer = static_cast<result_t>(0x80000240u);
  EXPECT_EQ(ExportObjectState(*m_records, m_peer, m_connection, object, 0x4444), m_peer.stateAnswer);
  EXPECT_EQ(Number(object, kPropStateImported), 0xFFFFFFFFu);
  m_peer.stateAnswer = sOk;
  EXPECT_EQ(ExportObjectState(*m_records, m_peer, nullptr, object, 0x4444), eInvalidArgument);
  EXPECT_EQ(ExportObjectState(*m_records, m_peer, m_connection, object, 0), eInvalidArgument);

  const Entry original = m_root->system[dvcore::kSysExportState];
  m_root->system[dvcore::kSysExportState] = reinterpret_cast<Entry>(&NeverFits::Export);
  struct Case {
    const char* name;
    uint32_t grow;
    int most;  // calls of the entry: the measure and each buffer tried
  } cases[] = {
      {"a size that stops growing", 1, 2},
      {"a size that outgrows every buffer", 3, 2 + kMaxStateGrowth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeverFits::grow = c.grow;
    NeverFits::size = 100;
    NeverFits::calls = 0;
    EXPECT_EQ(ExportObjectState(*m_records, m_peer, m_connection, object, 0x4444), eStateNotExported);
    EXPECT_GE(NeverFits::calls, 2);
    EXPECT_LE(NeverFits::calls, c.most);
  }
  m_root->system[dvcore::kSysExportState] = original;
  EXPECT_EQ(m_peer.states.size(), 1u);  // only the one the peer refused
}

TEST_F(StateExportTest, AStubExportsOnceAndOnlyWhenAsked) {
  DravelObject* object = Local();
  ASSERT_EQ(SetNumber(object, kNumber, 3), dvcore::kOk);
  const uint64_t handle = m_records->CreateProxyStub(m_connection, object, false);
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(m_peer.states.empty());
  EXPECT_EQ(m_records->CreateProxyStub(m_connection, object, true, true), handle);
  EXPECT_EQ(m_records->CreateProxyStub(m_connection, object, true, true), handle);
  ASSERT_EQ(m_peer.states.size(), 1u);
  EXPECT_EQ(m_peer.states[0].handle, handle);
  // A new record asked to export sends its state with its making.
  DravelObject* second = Local();
  const uint64_t secondHandle = m_records->CreateProxyStub(m_connection, second, false, true);
  ASSERT_EQ(m_peer.states.size(), 2u);
  EXPECT_EQ(m_peer.states[1].handle, secondHandle);
}

TEST_F(StateExportTest, TheStateArrivesInThePeersProxyOverTheDispatch) {
  // The peer side's records in this process, the state read by the served
  // method 5 from call data as the peer receives it.
  DravelObject* proxy = nullptr;
  LiveObjectList userLive;
  testing::RecordingPeer toOwner;
  ProxyRecords user({m_root, m_core.create(), m_core.proxyTable(), m_core.proxyTable2()}, &toOwner, &m_published,
                    nullptr, &userLive);
  ASSERT_EQ(user.CreateProxyObject(m_connection, m_root, true, {kProxyInterface, 1, 2, 0}, &proxy), sOk);
  ASSERT_EQ(m_published.Add(m_root, nullptr), sOk);
  testing::OwnerEnvironment environment(&m_published, m_root, ServedRecordMethods());

  DravelObject* object = Local();
  ASSERT_EQ(SetNumber(object, kNumber, 0x55), dvcore::kOk);
  ASSERT_EQ(SetValue(object, kRefersSelf, W(object)), dvcore::kOk);
  ASSERT_EQ(ExportObjectState(*m_records, m_peer, m_connection, object, W(proxy)), sOk);
  ASSERT_EQ(m_peer.states.size(), 1u);

  call_data::CallDataWriter writer;
  call_data::Header header;
  header.target = W(m_root);
  header.flags = call_data::kFlagRemoteApi;
  header.method = kMethodImportState;
  ASSERT_EQ(writer.Begin(header), sOk);
  std::vector<uint8_t> state = m_peer.states[0].bytes;
  const uint32_t types[] = {30, call_data::kByReference | call_data::kKindBuffer};
  const uint64_t values[] = {W(proxy), W(state.data()), state.size()};
  ASSERT_EQ(call_data::WriteArguments(&writer, types, values, {}), sOk);
  std::vector<uint8_t> data(writer.data().begin(), writer.data().end());
  {
    ServingScope scope({&user, &m_published, m_connection, nullptr, data.data(), data.size()});
    EXPECT_EQ(rpc_send_receive_server(&environment, nullptr, data.data(), data.size()), sOk);
  }
  EXPECT_EQ(Number(proxy, kNumber), 0x55u);
  EXPECT_EQ(Number(proxy, kPropStateImported), 1u);
  void* self = nullptr;
  ASSERT_EQ(dvcore::SystemEntry<dvcore::GetPointerPropertyFn>(m_root, dvcore::kSysGetPointerProperty)(
                proxy, kRefersSelf, &self),
            dvcore::kOk);
  EXPECT_EQ(self, proxy);  // the self handle became the proxy itself
  user.CloseProxyCall(proxy, true);
  user.CloseProxyCall(proxy, false);
  (void)m_published.Remove(m_root, nullptr);
}

}  // namespace
}  // namespace zyn::legacy
