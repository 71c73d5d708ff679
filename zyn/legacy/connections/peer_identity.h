// zyn/legacy/connections/peer_identity.h
//
// `PeerIdentity`: a small framework object that carries a peer's 32-bit
// value (its process id, or the IPv4 address of a network peer) for the
// layer's rundown notification; `ILegacyRundownListener`, the listener the
// framework object given to the layer's start may offer, told of each
// client run down (`NotifyRundownListener`).
//
//   NotifyRundownListener(startObject, session->address(), tracer);
// Thread-safe; the listener is called on the rundown's thread, no lock held.
#pragma once

#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// zyn::legacy::IPeerIdentityObject (0xF61A2A8F): the identity's main
// interface (AddRef, Release, QueryInterface only).
struct IPeerIdentityObject : IObject {
  static constexpr iid_t uuid = 0xF61A2A8Fu;
};

// zyn::legacy::IPeerIdentity (0xE54EB853)
struct IPeerIdentity : IObject {
  static constexpr iid_t uuid = 0xE54EB853u;
  // Slot 3. The peer's value into *out (eInvalidArgument for null).
  [[nodiscard]] virtual result_t GetValue(uint32_t* out) noexcept = 0;
};

// zyn::legacy::ILegacyRundownListener (0x6C52444E): what the framework
// object of the layer's start answers when it wants to know of rundowns.
struct ILegacyRundownListener : IObject {
  static constexpr iid_t uuid = 0x6C52444Eu;
  // Slot 3. The client at `client` was run down; `peer` is its
  // PeerIdentity (borrowed for the call). The result is not looked at.
  virtual result_t OnClientRundown(const RemoteProcessAddress* client, IPeerIdentityObject* peer) noexcept = 0;
};

// zyn::legacy::CreatePeerIdentity(): the identity of `address`: its process
// id, or for a network peer its host as inet_addr reads it.
[[nodiscard]] result_t CreatePeerIdentity(const RemoteProcessAddress& address, objptr_t<IPeerIdentityObject>* out) noexcept;

// zyn::legacy::NotifyRundownListener(): when `startObject` (may be null)
// answers ILegacyRundownListener, tells it of the client at `address`.
void NotifyRundownListener(IObject* startObject, const RemoteProcessAddress& address, ITracer* tracer) noexcept;

}  // namespace zyn::legacy
