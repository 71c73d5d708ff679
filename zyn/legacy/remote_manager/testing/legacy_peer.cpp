// zyn/legacy/remote_manager/testing/legacy_peer.cpp
#include "zyn/legacy/remote_manager/testing/legacy_peer.h"

#include <unistd.h>

#include <algorithm>

#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/server_entry/client_call.h"

namespace zyn::legacy::testing {

// The returned factory ignores its request and makes a fresh host on each call, so callers never
// share one.
HostFactory TrivialHosts() {
  return [](const HostRequest&) { return std::make_unique<InertDravelHost>(); };
}

// The answer travels in *out and the result is always 0: a payload of 1, 2, 3 comes back as 3, 2,
// 1, and an empty one comes back empty. The handler captures nothing, so it holds no reference to
// `manager`.
void ServeReversed(RemoteManager& manager) {
  manager.SetFrameworkTarget(
      [](DVSession*, transport::ICallImpersonation*, range_t<const uint8_t> payload, const HandleVector*,
         std::vector<uint8_t>* out) {
        out->assign(payload.begin(), payload.end());
        std::reverse(out->begin(), out->end());
        return result_t{0};
      });
}

// The same 16 bytes serve as both the instance and the request identifier of the address.
result_t LegacyClient::Bind(uint32_t pid, const uint8_t (&identifier)[16]) noexcept {
  const std::string endpoint = FormatEndpointName(pid);
  RemoteProcessAddress address;
  address.processId = pid;
  std::copy(std::begin(identifier), std::end(identifier), address.instanceIdentifier);
  std::copy(std::begin(identifier), std::end(identifier), address.requestIdentifier);
  // InitConnection dereferences m_session, so a failed Create has to return before it.
  if (const result_t r = DVSession::Create(address, endpoint.c_str(), nullptr, &m_session); ZYN_FAILED(r)) return r;
  return InitConnection(*m_session, endpoint.c_str(), &m_connection);
}

result_t LegacyClient::Connect(uint32_t pid, const uint8_t (&identifier)[16],
                               const std::u16string& appContainerPath) noexcept {
  if (const result_t r = Bind(pid, identifier); ZYN_FAILED(r)) return r;
  // The record works in both directions: it goes out with this process's pid, session id and salt,
  // and after a successful Connect it is read as the server's.
  PeerAddressRecord record;
  record.processId = static_cast<uint32_t>(::getpid());
  record.sessionId = m_session->ownSessionId();
  record.salt = m_session->ownSalt();
  // The sender captures a bare pointer; m_connection keeps owning the binding, which must stay in
  // place until the Connect below returns.
  RpcBindingObject* binding = m_connection.binding.get();
  const InternalCallSender send = [binding](DVSession* s, range_t<const uint8_t> data, std::vector<uint8_t>* reply) {
    return rpc_invoke3(s, binding, kCallInternal, data, reply, {});
  };
  uint64_t root = 0;
  if (const result_t r = legacy::Connect(m_session.get(), send, 0, &root, &record, "", appContainerPath, nullptr);
      ZYN_FAILED(r)) {
    return r;
  }
  // Reached only on success, so server() never shows a record from a failed attempt.
  m_server = record;
  m_session->SetPeerValues(record.sessionId, record.salt);
  // A root of 0 is replaced by 1, so RPC_BindServer is never given a zero root.
  return RPC_BindServer(*m_session, &m_connection, root != 0 ? root : 1);
}

result_t LegacyClient::CallFramework(const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply) noexcept {
  // m_session is empty until Bind has made it, so a call before that ends here and leaves *reply
  // alone.
  if (!m_session) return eNotInitialized;
  // Kept in a local because the range passed below only points at these bytes, which must last for
  // the whole call.
  const std::vector<uint8_t> message = MakeFrameworkMessage(make_range(payload.data(), payload.size()));
  return rpc_invoke3(m_session.get(), m_connection.binding.get(), kCallFrameworkMessage,
                     make_range(message.data(), message.size()), reply, {});
}

result_t LegacyClient::Reuse(PeerAddressRecord* record) noexcept {
  if (!m_session) return eNotInitialized;
  RpcBindingObject* binding = m_connection.binding.get();
  const InternalCallSender send = [binding](DVSession* s, range_t<const uint8_t> data, std::vector<uint8_t>* reply) {
    return rpc_invoke3(s, binding, kCallInternal, data, reply, {});
  };
  return ReuseSession(m_session.get(), send, record, nullptr);
}

// Does nothing before Bind. m_session is not reset here, so session() still returns it afterwards.
void LegacyClient::Disconnect() noexcept {
  if (m_session) rpc_disconnect_from_server(*m_session, &m_connection);
}

}  // namespace zyn::legacy::testing
