// zyn/legacy/connections/rpc_road.cpp
//
// The RPC work of the connections: one LegacyConnection per session.
#include <map>
#include <memory>
#include <mutex>

#include "zyn/legacy/client_checks/connection.h"
#include "zyn/legacy/connections/connections.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/remote_manager/remote_manager.h"
#include "zyn/legacy/server_entry/client_call.h"
#include "zyn/legacy/server_entry/server_entry.h"

namespace zyn::legacy {
namespace {

// One session's RPC side. The binding is made once (under m_lock) and then
// used by any number of calls at once.
struct RpcSide {
  std::mutex lock;
  LegacyConnection connection;
  uint64_t remoteRoot = 0;
};

// Makes the side's binding to the session's peer when it has none yet.
result_t EnsureBinding(RpcSide& side, DVSession* session) noexcept {
  std::lock_guard<std::mutex> lock(side.lock);
  if (side.connection.binding) return sOk;
  const RemoteProcessAddress& address = session->address();
  const std::string endpoint = FormatEndpointName(address.processId);
  return InitConnection(*session, endpoint.c_str(), &side.connection);
}

// What makes a session carry calls (IsConnected) and its service calls.
// A session the peer connected gets its binding back to the peer on its
// first call (the layer's own requests to the peer, its legacy calls).
class SessionBinding : public ObjectImpl<IDVSessionBinding> {
 public:
  explicit SessionBinding(std::shared_ptr<RpcSide> side) noexcept : m_side(std::move(side)) {}
  result_t SendServiceCall(DVSession* session, uint16_t type, range_t<const uint8_t> data,
                           std::vector<uint8_t>* out) noexcept override {
    if (const result_t r = EnsureBinding(*m_side, session); ZYN_FAILED(r)) return r;
    RpcBindingObject* binding = m_side->connection.binding.get();
    if (binding == nullptr) return eInvalidState;
    return rpc_invoke3(session, binding, type, data, out, {});
  }

 private:
  std::shared_ptr<RpcSide> m_side;
};

// The internal calls (type 0: Connect, ReuseSession) over the side's
// binding, as zero-session calls: the peer knows no session of ours yet,
// and the session's peer values are left as they are.
InternalCallSender InternalSender(RpcSide& side) {
  RpcBindingObject* binding = side.connection.binding.get();
  return [binding](DVSession* s, range_t<const uint8_t> data, std::vector<uint8_t>* reply) {
    return SendV3Request(s, binding, kCallInternal, data, reply);
  };
}

class RpcConnectRoad final : public IConnectRoad {
 public:
  explicit RpcConnectRoad(ITracer* tracer) : m_tracer(tracer) {}

  result_t Connect(DVSession* session, PeerAddressRecord* record, uint64_t ownRoot,
                   uint64_t* peerRoot) noexcept override {
    *peerRoot = 0;
    std::shared_ptr<RpcSide> side;
    if (const result_t r = Side(session, &side); ZYN_FAILED(r)) return r;
    // Taken over by the peer while the binding was made (its ReuseSession
    // keyed the session, which carries calls now): nothing left to connect.
    if (session->state() != kSessionOutgoing) return kOtherSideInCharge;
    uint64_t root = 0;
    const result_t r =
        legacy::Connect(session, InternalSender(*side), ownRoot, &root, record, "", u"", m_tracer.get());
    if (ZYN_SUCCEEDED(r)) {
      side->remoteRoot = root != 0 ? root : 1;
      *peerRoot = root;
    }
    return r;
  }

  result_t Reuse(DVSession* session, PeerAddressRecord* record) noexcept override {
    std::shared_ptr<RpcSide> side;
    if (const result_t r = Side(session, &side); ZYN_FAILED(r)) return r;
    return ReuseSession(session, InternalSender(*side), record, m_tracer.get());
  }

  result_t Bind(DVSession* session, bool incoming) noexcept override {
    std::shared_ptr<RpcSide> side;
    if (incoming) {
      side = Find(session, true);
      if (!side) return eOutOfMemory;
    } else if (const result_t r = Side(session, &side); ZYN_FAILED(r)) {
      return r;
    }
    objptr_t<SessionBinding> binding;
    if (const result_t r = NewObject(nullptr, nullptr, binding, side); ZYN_FAILED(r)) return r;
    session->SetBinding(binding.get());
    if (incoming) {
      session->ExchangeState(kSessionBound);
      return sOk;
    }
    return RPC_BindServer(*session, &side->connection, side->remoteRoot != 0 ? side->remoteRoot : 1);
  }

  result_t Send(DVSession* session, uint16_t callType, range_t<const uint8_t> data, range_t<const win::HANDLE> handles,
                std::vector<uint8_t>* reply) noexcept override {
    std::shared_ptr<RpcSide> side;
    if (const result_t r = Side(session, &side); ZYN_FAILED(r)) return r;
    return rpc_invoke3(session, side->connection.binding.get(), callType, data, reply, handles);
  }

  void Close(DVSession* session) noexcept override {
    std::shared_ptr<RpcSide> side;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_sides.find(session);
      if (it == m_sides.end()) return;
      side = std::move(it->second);
      m_sides.erase(it);
    }
    session->SetBinding(nullptr);
    std::lock_guard<std::mutex> lock(side->lock);
    rpc_disconnect_from_server(*session, &side->connection);
  }

 private:
  std::shared_ptr<RpcSide> Find(DVSession* session, bool make) noexcept {
    try {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_sides.find(session);
      if (it != m_sides.end()) return it->second;
      if (!make) return nullptr;
      auto side = std::make_shared<RpcSide>();
      m_sides.emplace(session, side);
      return side;
    } catch (...) {
      return nullptr;
    }
  }

  // The session's side with its binding to the peer made.
  result_t Side(DVSession* session, std::shared_ptr<RpcSide>* out) noexcept {
    std::shared_ptr<RpcSide> side = Find(session, true);
    if (!side) return eOutOfMemory;
    if (const result_t r = EnsureBinding(*side, session); ZYN_FAILED(r)) return r;
    *out = std::move(side);
    return sOk;
  }

  objptr_t<ITracer> m_tracer;
  std::mutex m_lock;
  std::map<const DVSession*, std::shared_ptr<RpcSide>> m_sides;
};

}  // namespace

std::unique_ptr<IConnectRoad> MakeRpcConnectRoad(ITracer* tracer) { return std::make_unique<RpcConnectRoad>(tracer); }

}  // namespace zyn::legacy
