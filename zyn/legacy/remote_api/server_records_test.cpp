// Where objects are created: the server records, the per-user hosts and
// their use counts, over injected starts, roots and close requests.
#include "zyn/legacy/remote_api/server_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kHostPid = 5001;
constexpr uint32_t kOwnerPid = 6001;

// The layer as the records see it: every root asked for is a new parent
// stub (the remote root proxy made for that creation).
struct FakeLayer {
  std::string user = "alice";
  result_t startResult = sOk;
  std::vector<std::string> started;
  std::vector<uint32_t> closed;
  std::vector<uint32_t> rootsAskedFor;
  std::vector<std::unique_ptr<int>> stubs;
  int proxy = 0;

  ServerRecords::Hooks Hooks() {
    ServerRecords::Hooks hooks;
    hooks.isProxy = [this](const void* object) { return object == &proxy; };
    hooks.currentUser = [this] { return user; };
    hooks.startHost = [this](const std::string& name, uint32_t* pid) {
      started.push_back(name);
      if (ZYN_SUCCEEDED(startResult)) *pid = kHostPid + static_cast<uint32_t>(started.size()) - 1;
      return startResult;
    };
    hooks.rootOf = [this](uint32_t pid, void** root) {
      rootsAskedFor.push_back(pid);
      stubs.push_back(std::make_unique<int>(0));
      *root = stubs.back().get();
      return sOk;
    };
    hooks.closeProcess = [this](uint32_t pid) { closed.push_back(pid); };
    return hooks;
  }
};

TEST(ServerRecords, TwoObjectsOfAPerUserClassShareOneHost) {
  FakeLayer layer;
  ServerRecords records(layer.Hooks());
  ASSERT_EQ(records.Add({0x100, kServerPerUserHost, 0, "avp_host"}), sOk);
  zyn::testing::CapturingTracer tracer;

  void* first = nullptr;
  EXPECT_FALSE(records.ResolveCreationTarget(&first, 0x100, false, &tracer)) << "in the host";
  void* second = nullptr;
  EXPECT_FALSE(records.ResolveCreationTarget(&second, 0x100, false, &tracer));
  ASSERT_EQ(layer.started, std::vector<std::string>{"avp_host"}) << "one host for the user";
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second) << "each creation its own parent stub";
  EXPECT_EQ(layer.rootsAskedFor, (std::vector<uint32_t>{kHostPid, kHostPid}));
  ASSERT_EQ(records.hosts().size(), 1u);
  EXPECT_EQ(records.hosts()[0].processId, kHostPid);
  EXPECT_EQ(records.hosts()[0].user, "alice");
  EXPECT_EQ(records.hosts()[0].uses, 2u);
  EXPECT_TRUE(tracer.Contains("rmt\tCreating process for user alice"));

  // Another user gets a host of their own.
  layer.user = "bob";
  void* third = nullptr;
  EXPECT_FALSE(records.ResolveCreationTarget(&third, 0x100, false, &tracer));
  EXPECT_EQ(layer.started.size(), 2u);
  EXPECT_EQ(records.hosts().size(), 2u);

  // The host is asked to close only with its last use; a stub released
  // twice, or one that holds no use, changes nothing.
  records.ReleaseHostUse(first, &tracer);
  EXPECT_TRUE(layer.closed.empty());
  records.ReleaseHostUse(first, &tracer);
  records.ReleaseHostUse(&layer.proxy, &tracer);
  EXPECT_TRUE(layer.closed.empty());
  ASSERT_EQ(records.hosts().size(), 2u);
  EXPECT_EQ(records.hosts()[0].uses, 1u);
  records.ReleaseHostUse(second, &tracer);
  EXPECT_EQ(layer.closed, std::vector<uint32_t>{kHostPid});
  ASSERT_EQ(records.hosts().size(), 1u);
  EXPECT_EQ(records.hosts()[0].user, "bob");

  // Removing the record ends the hosts that are left.
  EXPECT_EQ(records.Remove(0x100), sOk);
  EXPECT_EQ(layer.closed, (std::vector<uint32_t>{kHostPid, kHostPid + 1}));
  EXPECT_TRUE(records.hosts().empty());
  EXPECT_EQ(records.Remove(0x100), eNotFound);
}

// The decision for each kind of record and parent.
TEST(ServerRecords, WhereAnObjectIsCreated) {
  FakeLayer layer;
  ServerRecords records(layer.Hooks());
  ASSERT_EQ(records.Add({0x1, 0, 0, ""}), sOk);
  ASSERT_EQ(records.Add({0x2, kServerOwnerEvenForProxy, 0, ""}), sOk);
  ASSERT_EQ(records.Add({0x4, kServerInProcess, kOwnerPid, ""}), sOk);
  ASSERT_EQ(records.Add({0x8, kServerPerUserHost, 0, "avp_host"}), sOk);
  int local = 0;
  const struct {
    const char* name;
    uint32_t classId;
    void* parent;
    bool forced;
    bool here;
    bool parentChanged;
  } rows[] = {
      {"no record", 0x77, &local, false, true, false},
      {"a record without flags", 0x1, &local, false, true, false},
      {"a proxy parent", 0x1, &layer.proxy, false, true, false},
      {"a proxy parent, flag 1: its process", 0x2, &layer.proxy, false, false, false},
      {"flag 4: the record's process", 0x4, &local, false, false, true},
      {"flag 4, forced", 0x4, &local, true, true, false},
      {"flag 2, forced", 0x8, &local, true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    void* parent = row.parent;
    EXPECT_EQ(records.ResolveCreationTarget(&parent, row.classId, row.forced, nullptr), row.here);
    EXPECT_EQ(parent != row.parent, row.parentChanged);
  }
  EXPECT_EQ(layer.rootsAskedFor, std::vector<uint32_t>{kOwnerPid});
  EXPECT_TRUE(layer.started.empty());

  // A host that cannot start, or a user without a name: here, and no host
  // is recorded.
  zyn::testing::CapturingTracer tracer;
  layer.startResult = eUnexpected;
  void* parent = &local;
  EXPECT_TRUE(records.ResolveCreationTarget(&parent, 0x8, false, &tracer));
  EXPECT_EQ(parent, &local);
  EXPECT_TRUE(tracer.Contains("rmt\tFailed to create process: "));
  layer.startResult = sOk;
  layer.user.clear();
  EXPECT_TRUE(records.ResolveCreationTarget(&parent, 0x8, false, &tracer));
  EXPECT_TRUE(records.hosts().empty());
  EXPECT_EQ(layer.started.size(), 1u);
}

// The layer's own table: server records by entry, and the close request of
// every user host when there are none.
class ServerEntries : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    FillDravelRemoteApi(&m_api);
  }
  DravelRemoteApi m_api{};
};

TEST_F(ServerEntries, RecordsByEntryAndCloseRequests) {
  const auto add = m_api.Get<DVAddServerRecordFn>(kDVAddServerRecord);
  const auto remove = m_api.Get<DVRemoveServerRecordFn>(kDVRemoveServerRecord);
  ASSERT_EQ(add(0xABC, 0, 0, "program"), 0u);
  void* parent = nullptr;
  EXPECT_TRUE(ResolveCreationTarget(&parent, 0xABC, false));
  EXPECT_EQ(remove(0xABC), 0u);
  EXPECT_EQ(remove(0xABC), 0x8000004Cu) << "an unknown class id";
  const auto close = m_api.Get<DVCloseProcessRequestFn>(kDVCloseProcessRequest);
  EXPECT_EQ(close(kCloseAllUserHosts), 0u);
  EXPECT_EQ(close(0), 0u) << "this process is not asked";
  EXPECT_EQ(close(kCloseAnyProcess), 0x8000006Au) << "the layer does not run";
  // Objects through the root need the core the loaders name.
  void* made = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_api.Get<DVCallRootMethodFn>(kDVCallRootMethod19)(nullptr, &made, 1, 2, 0), 0x8000006Au);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(m_api.Get<DVCallRootMethodFn>(kDVCallRemoteRootMethod19)(nullptr, &made, 1, 2, 0), 0x8000004Cu)
      << "no connection: not another process's object";
}

}  // namespace
}  // namespace zyn::legacy
