// zyn/legacy/proxies/testing/served_side.h
//
// Test support: one side of the layer serving a peer in this process.
// `ServingEnvironment` is the dispatch's view of it (its public objects,
// the core's root, the served remote-API methods, objects handed back as
// stubs on the calling connection); `RecordingBinding` is a session's
// binding whose peer is that side: each call recorded (target, flags,
// method), then dispatched under a `ServingScope` of the side with the call
// data in it.
//
//   ServingEnvironment owner(&published, &records, toUser);
//   RecordingBinding binding(&owner, {&records, &published, toUser, &layer});  session->SetBinding(&binding);
// As thread-safe as the records; the recorded calls belong to the test thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/served_methods.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"

namespace zyn::legacy::testing {

// The interface of the tests' local objects (not the layer's).
inline constexpr uint32_t kLocalPlugin = 77;
inline constexpr uint32_t kLocalInterface = 0x400;

// Registers the local interface (object size 16) with the core of `root`.
inline bool RegisterLocalInterface(dvcore::DravelObject* root) noexcept {
  return dvcore::MethodEntry<dvcore::RegisterInterfaceFn>(root, dvcore::kMethodRegisterInterface)(
             root, kLocalPlugin, kLocalInterface, nullptr, nullptr, 0, nullptr, 0, 16) == dvcore::kOk;
}
// A new local object under `parent` (null when the core refuses).
inline dvcore::DravelObject* NewLocalObject(dvcore::DravelObject* root, dvcore::DravelObject* parent) noexcept {
  dvcore::DravelObject* object = nullptr;
  if (dvcore::SystemEntry<dvcore::CreateObjectFn>(root, dvcore::kSysCreateObject)(parent, kLocalInterface,
                                                                                 kLocalPlugin, &object) != dvcore::kOk) {
    return nullptr;
  }
  return object;
}

// Closes every record `live` still lists: stub records forced, proxies
// disconnected and released once per count left; each gives its
// connection's count back.
inline void CloseLiveRecords(ProxyRecords& records, const LiveObjectList& live) noexcept {
  for (int pass = 0; pass < 1024 && live.size() != 0; ++pass) {
    for (const void* left : live.Snapshot()) {
      auto* object = const_cast<dvcore::DravelObject*>(static_cast<const dvcore::DravelObject*>(left));
      if (!live.IsInValidateList(object)) continue;
      if (records.IsProxy(object)) {
        records.CloseProxyCall(object, records.IsConnected(object));
      } else {
        records.CloseStubRecord(object, true);
      }
    }
  }
}

class ServingEnvironment final : public ILegacyCallEnvironment {
 public:
  ServingEnvironment(PublicObjectSet* published, ProxyRecords* records, ConnectionRef* caller)
      : m_published(published), m_records(records), m_caller(caller) {}
  bool IsPublicObject(const dvcore::DravelObject* o) noexcept override { return m_published->IsPublic(o, nullptr); }
  bool IsRemoteRootProxy(const dvcore::DravelObject*) noexcept override { return false; }
  bool DescribeInterface(uint32_t, uint32_t, InterfaceMethodInfo*) noexcept override { return false; }
  const dvcore::Entry* RemoteApiMethods() noexcept override { return ServedRecordMethods(); }
  dvcore::DravelObject* Root() noexcept override { return m_records->root(); }
  bool EnterHost() noexcept override { return false; }
  void LeaveHost() noexcept override {}
  result_t ImpersonateClient() noexcept override { return sOk; }
  bool ImpersonateStoredToken() noexcept override { return false; }
  void RevertImpersonation() noexcept override {}
  result_t HandBackObject(dvcore::DravelObject* object, uint64_t* handle) noexcept override {
    *handle = m_records->CreateProxyStub(m_caller, object, true);
    return *handle != 0 ? sOk : eLegacyNoConnection;
  }
  result_t SendGrownSerializable(dvcore::DravelObject*, const uint8_t*, uint32_t) noexcept override {
    return eNotSupported;
  }

 private:
  PublicObjectSet* m_published;
  ProxyRecords* m_records;
  ConnectionRef* m_caller;
};

class RecordingBinding final : public ObjectImpl<IDVSessionBinding> {
 public:
  struct Call {
    uint64_t target;
    uint32_t flags;
    uint32_t method;
  };
  RecordingBinding(ILegacyCallEnvironment* side, ServingContext serving) : m_side(side), m_serving(serving) {}
  void Destroy() noexcept override {}
  result_t SendServiceCall(DVSession*, uint16_t, range_t<const uint8_t> data,
                           std::vector<uint8_t>* out) noexcept override {
    out->assign(data.begin(), data.end());
    call_data::Header h;
    if (call_data::ReadHeader(make_range(out->data(), out->size()), &h) == 0) calls.push_back({h.target, h.flags, h.method});
    ServingContext serving = m_serving;
    serving.callData = out->data();
    serving.callSize = out->size();
    ServingScope scope(serving);
    return rpc_send_receive_server(m_side, nullptr, out->data(), out->size());
  }
  std::vector<Call> calls;

 private:
  ILegacyCallEnvironment* m_side;
  ServingContext m_serving;
};

// The other side as the records see it, recorded: method 3 answered with
// made-up proxy handles (0x9000 on), states (method 5) kept and answered
// with `stateAnswer`, the rest taken.
class RecordingPeer final : public IProxyPeer {
 public:
  result_t CreateProxy(ConnectionRef*, uint64_t, bool, const StubDescription& d, uint64_t* handle) noexcept override {
    created.push_back(d.object);
    *handle = nextHandle++;
    return sOk;
  }
  result_t AddStubReference(ConnectionRef*, uint64_t) noexcept override { return sOk; }
  result_t CloseProxy(ConnectionRef*, uint64_t) noexcept override { return sOk; }
  result_t CloseStub(ConnectionRef*, uint64_t) noexcept override { return sOk; }
  result_t SendState(ConnectionRef*, uint64_t handle, const uint8_t* bytes, uint32_t size) noexcept override {
    states.push_back({handle, std::vector<uint8_t>(bytes, bytes + size)});
    return stateAnswer;
  }
  struct State {
    uint64_t handle;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint64_t> created;  // the objects the records made stubs for
  std::vector<State> states;
  result_t stateAnswer = sOk;
  uint64_t nextHandle = 0x9000;
};

// One side over the core stand-in of `folder`: the core with the local
// interface, public objects over its tables (the root public), the records
// over `peer`, and a connection without session to the other side (root
// handle 0x5151).
struct ServedSide {
  TestCore core;
  dvcore::DravelObject* root = nullptr;
  PublicObjectSet published;
  LiveObjectList live;
  std::unique_ptr<ProxyRecords> records;
  ConnectionRef* connection = nullptr;

  bool Start(const std::string& folder, IProxyPeer* peer) {
    if (!core.Load(folder) || !RegisterLocalInterface(core.root())) return false;
    root = core.root();
    published.AcceptSystemTables({root->system, core.proxyTable(), core.proxyTable2()});
    records = std::make_unique<ProxyRecords>(ProxyCore{root, core.create(), core.proxyTable(), core.proxyTable2()},
                                             peer, &published, nullptr, &live);
    connection = ConnectionRef::Create(nullptr, 0x5151);
    return connection != nullptr && published.Add(root, nullptr) == sOk;
  }
  // Every record closed, the records gone; false when the connection keeps
  // a count or the core does not unload cleanly.
  bool Finish() {
    if (records) CloseLiveRecords(*records, live);
    records.reset();
    const bool balanced = connection == nullptr || connection->Release() == 0;
    connection = nullptr;
    return core.Unload() == dvcore::kOk && balanced;
  }
};

}  // namespace zyn::legacy::testing
