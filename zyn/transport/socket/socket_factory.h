// zyn/transport/socket/socket_factory.h
//
// The socket connection factory objects: `ThreadedSocketConnectionFactory`
// (class 0xC9BDE4C7, the process's basic service under 0xB807F8E2; its
// dispatcher runs on a thread of its own, started with the first channel or
// listener) and `PolledSocketConnectionFactory` (classes 0xCF544F63 and
// 0xE6826D25; its caller runs the dispatch loop). Both open channels and
// listeners from endpoint records (socket_interfaces.h).
//
//   objptr_t<zyn::sockets::ISocketConnectionFactory> factory;
//   r = zyn::sockets::CreateThreadedSocketConnectionFactory(locator, factory.uuid, factory.VoidRef());
//   r = init->Initialize(&unused);                 // wake event, start-up
//   r = factory->Listen(MakeEndpoint(record), 25, listener.Ref());
//
// Thread-safe; the factory state moves only by compare-and-swap. Stop and
// the last Release may run on the dispatcher thread itself (from inside a
// handler): they then do not wait for that thread, which ends after the
// handler returns.
#pragma once

#include "zyn/base/object.h"
#include "zyn/transport/socket/socket_interfaces.h"

namespace zyn::sockets {

inline constexpr clsid_t kThreadedSocketConnectionFactoryClassId = 0xC9BDE4C7u;
inline constexpr clsid_t kPolledSocketConnectionFactoryClassId = 0xCF544F63u;
inline constexpr clsid_t kPolledSocketConnectionFactoryAliasClassId = 0xE6826D25u;

struct IPolledSocketConnectionFactory;

// zyn::sockets::ISocketRunCallback: slot 3 after every wait of Run.
struct ISocketRunCallback : IObject {
  [[nodiscard]] virtual result_t OnTurn(IPolledSocketConnectionFactory* factory) noexcept = 0;
};

// zyn::sockets::IPolledSocketConnectionFactory (0xE9A56307)
struct IPolledSocketConnectionFactory : ISocketConnectionFactory {
  static constexpr iid_t uuid = 0xE9A56307u;
  // Slot 5: one wait and dispatch (0 dispatched, 1 nothing, or a failure).
  [[nodiscard]] virtual result_t RunOnce(uint32_t timeoutMs) noexcept = 0;
  // Slot 6: the dispatch loop on the calling thread until Stop; with a
  // callback each wait is limited to `timeoutMs` and OnTurn runs before the
  // loop and after every wait. eInvalidState when a loop already runs.
  [[nodiscard]] virtual result_t Run(ISocketRunCallback* callback, uint32_t timeoutMs) noexcept = 0;
  // Slot 7: ends the loop (eInvalidState when none runs).
  [[nodiscard]] virtual result_t Stop() noexcept = 0;
};

// The objects (their interfaces: ISocketConnectionFactory also for id 0,
// the threaded or polled interface, zyn::IStoppable, the service key
// 0xB807F8E2 and the construct interface 0xE6F5E33E), from the process
// heap; the locator gives the stream filter provider when one is needed.
[[nodiscard]] result_t CreateThreadedSocketConnectionFactory(IServiceLocator* locator, iid_t iid, void** out) noexcept;
[[nodiscard]] result_t CreatePolledSocketConnectionFactory(IServiceLocator* locator, iid_t iid, void** out) noexcept;

}  // namespace zyn::sockets
