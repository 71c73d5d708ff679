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
#include <string>
#include <vector>

#include "zyn/base/result.h"
#include "zyn/legacy/client_checks/connection.h"
#include "zyn/legacy/internal_calls/connect_params.h"
#include "zyn/legacy/remote_manager/remote_manager.h"
#include "zyn/legacy/rpc_procedures/client.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy::testing {

// Hosts that do nothing (InertDravelHost).
HostFactory TrivialHosts();

// The framework target of a test layer: the payload reversed.
void ServeReversed(RemoteManager& manager);

class LegacyClient {
 public:
  // Binds to process `pid`'s layer and makes the session (no call yet).
  [[nodiscard]] result_t Bind(uint32_t pid, const uint8_t (&identifier)[16]) noexcept;
  // Bind, then Connect introducing this process (its real pid); on success
  // the session holds the server's session id and salt and its server
  // context is open (RPC_BindServer: state 4). A client in an AppContainer
  // names its path.
  [[nodiscard]] result_t Connect(uint32_t pid, const uint8_t (&identifier)[16],
                                 const std::u16string& appContainerPath = u"") noexcept;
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
