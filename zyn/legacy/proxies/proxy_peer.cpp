/*
 * Packs each request of the proxy records into two parallel arrays, one of record types and one of
 * values, and hands them to a shared helper that makes the call on the connection's session.
 * By-reference values are addresses of locals or of a private copy, so these stay in scope until
 * the call returns. Nothing is retried or remembered between calls, and the connection's count is
 * left to the caller.
 */
#include "zyn/legacy/proxies/proxy_peer.h"

#include <new>
#include <vector>

#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/served_methods.h"

namespace zyn::legacy {
namespace {

// The receiving side passes a buffer only when the record names where it
// came from (a by-reference record), so the description goes as one.
constexpr uint32_t kInBuffer = call_data::kByReference | call_data::kKindBuffer;
constexpr uint32_t kOutU64 = call_data::kByReference | call_data::kKindU64;

}  // namespace

// A buffer type takes two slots of `values`, address then size, so the spans may differ in length;
// their order must match.
result_t RemoteApiProxyPeer::Send(ConnectionRef* connection, uint32_t method, std::span<const uint32_t> types,
                                  std::span<const uint64_t> values) noexcept {
  if (connection == nullptr) return eLegacyNoConnection;
  // Our own reference keeps the session alive through the call, even if Detach empties the
  // connection meanwhile.
  const objptr_t<DVSession> session = connection->session();
  if (session == nullptr) return eLegacyNoConnection;
  call_data::Header header;
  header.target = connection->rootHandle();
  header.flags = call_data::kFlagRemoteApi;
  header.method = method;
  return InvokeOnSession(session.get(), header, types, values, {}, {}, m_tracer);
}

result_t RemoteApiProxyPeer::CreateProxy(ConnectionRef* connection, uint64_t parentHandle, bool addRef,
                                         const StubDescription& description, uint64_t* handle) noexcept {
  if (handle == nullptr) return eInvalidArgument;
  uint64_t got = 0;
  StubDescription sent = description;  // the reply's copy lands here
  const uint32_t types[] = {call_data::kKindU64, call_data::kKindU32, kInBuffer, kOutU64};
  // Five values for four types: the buffer uses the third and fourth, the out handle's address is
  // the fifth.
  const uint64_t values[] = {parentHandle, addRef ? 1u : 0u, reinterpret_cast<uintptr_t>(&sent), sizeof sent,
                             reinterpret_cast<uintptr_t>(&got)};
  const result_t r = Send(connection, kMethodCreateProxy, types, values);
  if (ZYN_FAILED(r)) return r;
  // `*handle` is written only on full success; on failure the caller's value stays as it was.
  if (got == 0) return eLegacyNoConnection;
  *handle = got;
  return r;
}

result_t RemoteApiProxyPeer::AddStubReference(ConnectionRef* connection, uint64_t handle) noexcept {
  const uint32_t types[] = {call_data::kKindU64};
  const uint64_t values[] = {handle};
  return Send(connection, kMethodAddReference, types, values);
}

// `handle` names the peer's proxy, as CreateProxy returned it for a stub record here.
result_t RemoteApiProxyPeer::CloseProxy(ConnectionRef* connection, uint64_t handle) noexcept {
  const uint32_t types[] = {call_data::kKindU64};
  const uint64_t values[] = {handle};
  return Send(connection, kMethodCloseProxy, types, values);
}

// The opposite direction: `handle` names the peer's stub record, which a proxy here keeps as its
// `firstHandle`.
result_t RemoteApiProxyPeer::CloseStub(ConnectionRef* connection, uint64_t handle) noexcept {
  const uint32_t types[] = {call_data::kKindU64};
  const uint64_t values[] = {handle};
  return Send(connection, kMethodCloseStub, types, values);
}

result_t RemoteApiProxyPeer::SendState(ConnectionRef* connection, uint64_t handle, const uint8_t* bytes,
                                       uint32_t size) noexcept {
  // Null with size 0 passes as an empty state.
  if (bytes == nullptr && size != 0) return eInvalidArgument;
  // The reply's copy lands in a copy of ours, never in the caller's bytes.
  std::vector<uint8_t> sent;
  try {
    sent.assign(bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    // Caught here because an exception leaving a noexcept method would end the process.
    return eOutOfMemory;
  }
  const uint32_t types[] = {call_data::kKindU64, kInBuffer};
  const uint64_t values[] = {handle, reinterpret_cast<uintptr_t>(sent.data()), size};
  return Send(connection, kMethodImportState, types, values);
}

}  // namespace zyn::legacy
