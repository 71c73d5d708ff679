// zyn/transport/session.h
//
// `zyn::transport::ISession` (0xD090632B), one logical connection between
// this process and a peer transport as `ICommonTransport::Connect` hands it
// to callers and as the ORPC connection over it asks it for the peer, and
// `zyn::transport::ISessionRundownCallback`, the object a user of a session
// registers to hear of its close.
//
//   zyn::objptr_t<zyn::transport::ISession> session;
//   r = transport->Connect(&endpoint, session.Ref());
//   r = session->GetRemoteServiceLocator(remote.Ref());
//
// Every method may be called from any thread; slots are fixed, new methods
// are added only at the end. Every method returns a result_t and never lets
// an exception escape.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/meta/holders.h"

namespace zyn::transport {

// The type word of the typed pointer GetPeerProcessId gives: it points to
// the peer's process id, a u64.
inline constexpr uint32_t kPeerProcessIdSerid = 0x66747893u;

// zyn::transport::ISessionRundownCallback (no id is queried)
//
// Supplied by users of a session. Both slots are called once per close, in
// the order the callbacks were added, with the close lock of the session
// held: they must not call back into the session's close or callback
// operations. `code` is 0x80020223 when the session was already
// disconnected when the close began, else 0.
struct ISessionRundownCallback : IObject {
  // Slot 3: the close begins.
  virtual void OnClosing(uint32_t code) noexcept = 0;
  // Slot 4: the close has ended; the session has dropped the callback.
  virtual void OnClosed(uint32_t code) noexcept = 0;
};

// zyn::transport::ISession (0xD090632B)
struct ISession : IObject {
  static constexpr iid_t uuid = 0xD090632Bu;

  // Slot 3: queues `callback` (the session takes a reference) to hear of
  // the close; eInvalidState once the close has begun.
  [[nodiscard]] virtual result_t AddRundownCallback(ISessionRundownCallback* callback) noexcept = 0;
  // Slot 4: removes every queued occurrence of `callback` and releases it; 0.
  [[nodiscard]] virtual result_t RemoveRundownCallback(ISessionRundownCallback* callback) noexcept = 0;
  // Slot 5: {the peer's u64 process id, kPeerProcessIdSerid, no owner},
  // valid while the session lives.
  [[nodiscard]] virtual result_t GetPeerProcessId(anyptr_t* out) noexcept = 0;
  // Slot 6: the locator the session's ORPC connection offers to the peer
  // (borrowed; the connection takes its own reference).
  [[nodiscard]] virtual result_t SetServiceLocatorForRemoteSide(IServiceLocator* locator) noexcept = 0;
  // Slot 7: the peer's service locator, AddRef'd into *out; eInvalidState
  // when the session is not connected or has no ORPC connection.
  [[nodiscard]] virtual result_t GetRemoteServiceLocator(IServiceLocator** out) noexcept = 0;
  // Slot 8: not implemented.
  [[nodiscard]] virtual result_t Reserved8() noexcept { return eNotImplemented; }
  // Slot 9: adds `callback` as AddRundownCallback does, then has the
  // session's transport close the session on its own thread; returns at
  // once (eInvalidState when the session has no transport).
  [[nodiscard]] virtual result_t CloseAsync(ISessionRundownCallback* callback) noexcept = 0;
};

}  // namespace zyn::transport
