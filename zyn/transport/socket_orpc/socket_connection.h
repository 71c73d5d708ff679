// zyn/transport/socket_orpc/socket_connection.h
//
// The ORPC road over one socket channel: the call dispatchers that choose
// the thread an incoming request runs on, the socket transport connection
// (frames out, replies matched to waiting callers, nested requests run on
// the waiting caller's thread, a send threshold that stops reading) with its
// receiving half, and `CreateORPCConnection`, which puts a framework ORPC
// connection on a channel. Used by the connection factory of class
// 0x176E6A5F and the socket ORPC servers.
//
//   zyn::socket_orpc::SocketConnectionOptions options;  options.nestedCalls = true;
//   objptr_t<zyn::remoting::IORPCConnection> connection;
//   r = zyn::socket_orpc::CreateORPCConnection(locator, nullptr, channel, nullptr, options, connection);
//   r = connection->GetServiceLocator(peer.Ref());
//
// Thread-safe: calls from any number of threads; frames arrive on the socket
// dispatcher's thread; requests run on the call dispatcher's threads, nested
// ones on the thread that waits for their parent call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "zyn/base/object.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/threads/interfaces.h"
#include "zyn/transport/socket/socket_interfaces.h"
#include "zyn/transport/socket_orpc/frames.h"

namespace zyn::socket_orpc {

// zyn::socket_orpc::CallLimits: a dispatcher's thread and queue limits.
struct CallLimits {
  uint32_t maxThreads = 0;
  uint32_t queueLength = 0;
};

// zyn::socket_orpc::ICallDispatcher: where incoming requests run. Not
// reference counted (its owner destroys it). Thread-safe.
class ICallDispatcher {
 public:
  virtual ~ICallDispatcher() = default;
  // Runs or queues `call` (its Run with 0); eInvalidState after Stop.
  [[nodiscard]] virtual result_t Dispatch(IRunnable* call) noexcept = 0;
  // Refuses further calls; a pool waits until it is idle (not on its own
  // thread), an executor's dispatcher until the calls it submitted ended
  // (except those the stopping thread runs).
  virtual void Stop() noexcept = 0;
  // Cancels what has not started yet.
  virtual void CancelAll() noexcept = 0;
  // eNotSupported without a pool of its own.
  [[nodiscard]] virtual result_t GetLimits(CallLimits* out) noexcept = 0;
  [[nodiscard]] virtual result_t SetLimits(const CallLimits& limits) noexcept = 0;
};

// zyn::socket_orpc::ServingScope: marks the calling thread as running
// `call` (an incoming request or a completion of a socket connection) for
// the scope's lifetime; scopes nest. A dispatcher's Stop does not wait for
// a call the stopping thread runs, and a connection whose last reference
// goes inside a call is destroyed on another thread (the call's thread may
// be a worker of the pool the connection holds). Thread-local.
class ServingScope {
 public:
  explicit ServingScope(const IRunnable* call) noexcept;
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;
  // True while the calling thread runs `call` in some scope.
  [[nodiscard]] static bool Runs(const IRunnable* call) noexcept;
  // True while the calling thread runs any call.
  [[nodiscard]] static bool Any() noexcept;

 private:
  const IRunnable* m_call;
  ServingScope* m_previous;
};

// zyn::socket_orpc::CreateCallDispatcher(): with an executor, one over it;
// else with `threads` above 1 a pool of `threads` threads and a queue of
// `queueLength` tasks (IThreadPoolFactory from the locator); else the
// calling thread.
[[nodiscard]] result_t CreateCallDispatcher(IServiceLocator* locator, IThreadPool* executor, uint32_t threads,
                                            uint32_t queueLength, std::unique_ptr<ICallDispatcher>& out) noexcept;

// What a socket transport connection is made with.
struct SocketConnectionOptions {
  uint32_t threads = 1;                      // of its own call pool (below 2: the receiving thread)
  uint32_t queueLength = 10000;              // of that pool
  uint32_t callTimeoutMs = 0;                // between events of one call; 0: none
  bool nestedCalls = false;                  // call-backs on the waiting thread (never inline then)
  uint32_t sendThreshold = 0;                // sends in flight that stop reading; 0: never
  uint32_t maxPayload = kDefaultMaxPayload;  // a larger frame closes the channel (reason 2)
};

// zyn::socket_orpc::CreateSocketTransportConnection(): the transport
// connection alone over `channel`, initialised; its IIncomingCallSink into
// *out. It reads once a stub is set (SetSendReceiveStub).
[[nodiscard]] result_t CreateSocketTransportConnection(IServiceLocator* locator, sockets::ISocketChannel* channel,
                                                       IThreadPool* executor, const SocketConnectionOptions& options,
                                                       objptr_t<remoting::IIncomingCallSink>& out) noexcept;

// What sees a new connection before it reads anything (a server's
// admission): it may close the connection, which then never serves a
// request. It must not call over the connection (nothing is read yet).
using BeforeReading = std::function<void(remoting::IORPCConnection* connection)>;

// zyn::socket_orpc::CreateORPCConnection(): a transport connection over
// `channel` and a framework ORPC connection on it (from the process heap),
// started (`beforeReading`, when given, is called first); `closeHandler`
// (may be null) hears when it is disconnected. The half-built objects are
// closed and released on failure (eInvalidState when `beforeReading`
// closed the connection).
[[nodiscard]] result_t CreateORPCConnection(IServiceLocator* locator, remoting::IConnectionCloseHandler* closeHandler,
                                            sockets::ISocketChannel* channel, IThreadPool* executor,
                                            const SocketConnectionOptions& options,
                                            objptr_t<remoting::IORPCConnection>& out,
                                            const BeforeReading& beforeReading = {}) noexcept;

}  // namespace zyn::socket_orpc
