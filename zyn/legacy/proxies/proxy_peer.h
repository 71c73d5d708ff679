// zyn/legacy/proxies/proxy_peer.h
//
// `RemoteApiProxyPeer`: the road of the proxy records to the peer of a
// connection, each request a legacy call with call flag 2 (a remote API
// method) on the connection's session, aimed at the peer's root: method 3
// (make a proxy), 5 (an object's state), 6 (one more reference), 7 (close
// a proxy), 8 (close a stub record).
//
//   RemoteApiProxyPeer peer(tracer);
//   ProxyRecords records(core, &peer, &published, tracer, &live);
// Any thread; no lock of the layer is held while a call runs.
#pragma once

#include <cstdint>
#include <span>

#include "zyn/base/itracer.h"
#include "zyn/legacy/proxies/proxy_records.h"

namespace zyn::legacy {

// The remote API methods the records send.
inline constexpr uint32_t kMethodCreateProxy = 3;
inline constexpr uint32_t kMethodAddReference = 6;
inline constexpr uint32_t kMethodCloseProxy = 7;
inline constexpr uint32_t kMethodCloseStub = 8;

class RemoteApiProxyPeer final : public IProxyPeer {
 public:
  explicit RemoteApiProxyPeer(ITracer* tracer) noexcept : m_tracer(tracer) {}
  // Each: a connection without session (run down): 0x80000240; then
  // InvokeOnSession's results (0x80000045, nothing sent, on a session that
  // refuses legacy calls). CreateProxy: the records {parent handle (u64),
  // addRef (u32), the 32-byte description, the out handle (u64 by
  // reference)}; a reply without a handle gives 0x80000240.
  [[nodiscard]] result_t CreateProxy(ConnectionRef* connection, uint64_t parentHandle, bool addRef,
                                     const StubDescription& description, uint64_t* handle) noexcept override;
  // The others: the one record {handle (u64)}.
  [[nodiscard]] result_t AddStubReference(ConnectionRef* connection, uint64_t handle) noexcept override;
  [[nodiscard]] result_t CloseProxy(ConnectionRef* connection, uint64_t handle) noexcept override;
  [[nodiscard]] result_t CloseStub(ConnectionRef* connection, uint64_t handle) noexcept override;
  // Method 5: {handle (u64), the state (a by-reference buffer)}.
  [[nodiscard]] result_t SendState(ConnectionRef* connection, uint64_t handle, const uint8_t* bytes,
                                   uint32_t size) noexcept override;

 private:
  result_t Send(ConnectionRef* connection, uint32_t method, std::span<const uint32_t> types,
                std::span<const uint64_t> values) noexcept;
  ITracer* m_tracer;
};

}  // namespace zyn::legacy
