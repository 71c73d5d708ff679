// zyn/legacy/remote_manager/testing/legacy_peer.h
//
// Test support for legacy layers in two processes: a host that does nothing
// (`TrivialHosts`), and `LegacyClient`, one client connection to another
// process's layer (binding to "DVRemote:<pid>", Connect, framework messages,
// ReuseSession). Used by the tests and by the peer helper.
//
//   LegacyClient client;
//   ASSERT_EQ(client.Connect(peerPid, identifier), 0);
//   r = client.CallFramework({1, 2, 3}, &reply);
// One thread per client.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zyn/base/result.h"
#include "zyn/legacy/client_checks/connection.h"
#include "zyn/legacy/internal_calls/connect_params.h"
#include "zyn/legacy/remote_manager/remote_manager.h"
#include "zyn/legacy/rpc_procedures/client.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy::testing {

// A host whose core loads and that registers and publishes nothing, has no
// tracer and no server object; tests override the slots they watch.
class NullDravelHost : public DravelHost {
 public:
  bool LoadCoreModule() noexcept override { return true; }
  result_t LoadCore(uint32_t, uint64_t, uint64_t, uint64_t) noexcept override { return sOk; }
  result_t RegisterServer(uint64_t, uint64_t) noexcept override { return sOk; }
  void Unload() noexcept override {}
  result_t SendServerMessage(uint32_t, const void*, uint32_t) noexcept override { return sOk; }
  void* GetServerObject() noexcept override { return nullptr; }
  result_t RegisterServerInterface(uint32_t, const void*, uint32_t, uint32_t, const void*) noexcept override {
    return sOk;
  }
  result_t CreateRootObject(void*, void** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return sOk;
  }
  result_t PublishRoot() noexcept override { return sOk; }
  result_t GetTracer(objptr_t<ITracer>* out) noexcept override {
    out->reset();
    return sOk;
  }
};

// Hosts that are NullDravelHosts.
HostFactory TrivialHosts();

// The framework target of a test layer: the payload reversed.
void ServeReversed(RemoteManager& manager);

class LegacyClient {
 public:
  // Binds to process `pid`'s layer and makes the session (no call yet).
  [[nodiscard]] result_t Bind(uint32_t pid, const uint8_t (&identifier)[16]) noexcept;
  // Bind, then Connect introducing this process (its real pid); on success
  // the session holds the server's session id and salt and its server
  // context is open (RPC_BindServer: state 4).
  [[nodiscard]] result_t Connect(uint32_t pid, const uint8_t (&identifier)[16]) noexcept;
  // A framework message with `payload`; the reply's bytes in `*reply`.
  [[nodiscard]] result_t CallFramework(const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply) noexcept;
  // ReuseSession with `record` (the values claimed), which gets the reply.
  [[nodiscard]] result_t Reuse(PeerAddressRecord* record) noexcept;

  // Closes the server context and frees the binding.
  void Disconnect() noexcept;

  DVSession* session() const noexcept { return m_session.get(); }
  const PeerAddressRecord& server() const noexcept { return m_server; }

 private:
  LegacyConnection m_connection;
  objptr_t<DVSession> m_session;
  PeerAddressRecord m_server;
};

}  // namespace zyn::legacy::testing
