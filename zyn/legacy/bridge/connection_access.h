// zyn/legacy/bridge/connection_access.h
//
// The connection access to an object published under a legacy name
// (`IZynOverDravelConnectionAccess`, 0x8CDA0DE7): Connect finds the
// publisher through the connection code (`IObjectConnector`), CheckConnection
// tells whether the session still lives, GetServiceLocator gives the
// publisher's framework locator (the own one, wrapped, for a local object).
//
//   objptr_t<IZynOverDravelConnectionAccess> access;
//   r = CreateConnectionAccess(&connections, 0xFFFFFFFF, "qh_loader_remote_object", tracer, access.Ref());
//   r = access->GetServiceLocator(peer.Ref());
// Thread-safe; the connector outlives every access it made.
#pragma once

#include <cstdint>
#include <string>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/sessions/session.h"
#include "zyn/remoting/core/interfaces.h"

namespace zyn::legacy {

// Any process, for the process id of a look-up.
inline constexpr uint32_t kAnyProcess = 0xFFFFFFFFu;

// zyn::legacy::ObjectConnection: where a published object was found.
struct ObjectConnection {
  bool local = false;                         // published by this process
  objptr_t<DVSession> session;                // the session to the publisher
  objptr_t<remoting::IORPCConnection> orpc;   // that session's ORPC connection
};

// zyn::legacy::IsSessionAlive(): bound (state 4), not closing, with a binding.
bool IsSessionAlive(const DVSession* session) noexcept;

// zyn::legacy::IObjectConnector: the connection code as the access objects
// call it. Any thread.
class IObjectConnector {
 public:
  virtual ~IObjectConnector() = default;
  // Finds the process that publishes `name` (`pid`, or kAnyProcess) and
  // fills `*where`: local, or the session to it and its ORPC connection.
  // eInvalidState during shutdown; eNotFound when nobody publishes it.
  [[nodiscard]] virtual result_t ConnectForObject(uint32_t pid, const std::string& name,
                                                  ObjectConnection* where) noexcept = 0;
  // The layer's own framework locator (borrowed; null when none).
  virtual IServiceLocator* OwnLocator() noexcept = 0;
};

// zyn::legacy::CreateConnectionAccess()
//
// A new access for `name` in `pid` (one reference in `*out`); eInvalidArgument
// for a null connector or out; eNotSupported when it cannot be made (traced
// at 300 "rmt\tFailed to create ZynOverDravelConnectionAccess: ").
[[nodiscard]] result_t CreateConnectionAccess(IObjectConnector* connector, uint32_t pid, const char* name,
                                              ITracer* tracer, IZynOverDravelConnectionAccess** out) noexcept;

}  // namespace zyn::legacy
