// zyn/transport/socket_server/orpc_server.cpp
//
// The server registry, the two servers and their factory.
#include "zyn/transport/socket_server/orpc_server.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "zyn/base/exception.h"
#include "zyn/threads/interfaces.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/socket/socket_factory.h"
#include "zyn/transport/socket/socket_interfaces.h"
#include "zyn/transport/socket_orpc/socket_connection.h"

namespace zyn::socket_server {
namespace {

using remoting::CallStatisticsSnapshot;
using remoting::IORPCConnection;
using socket_orpc::ICallDispatcher;

// Declared ahead because RegistryLink needs only a pointer to it; OnConnectionClosed calls into
// the registry and is therefore defined after that class.
class SocketServerRegistry;

// The weak link every connection holds back to its registry.
class RegistryLink final : public ObjectImpl<remoting::IConnectionCloseHandler> {
 public:
  void OnConnectionClosed(IORPCConnection* connection) noexcept override;
  // Null cuts the link. OnConnectionClosed reads the pointer and takes its reference under this
  // same lock, so a close arriving after the cut finds null, and one that came before it keeps the
  // registry alive for itself.
  void Attach(SocketServerRegistry* registry) noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    m_registry = registry;
  }

 private:
  std::mutex m_lock;
  SocketServerRegistry* m_registry = nullptr;  // guarded by m_lock; cleared when the registry goes
};

// Closes an ended connection and tells the handler, on the registry's worker.
class CloseTask final : public ObjectImpl<IRunnable> {
 public:
  // The task holds references, so the connection outlives its removal from the list, and the
  // handler told is the one set when it was removed, even if the server's handler has changed
  // since.
  CloseTask(IORPCConnection* connection, IORPCServerHandler* handler) noexcept
      : m_connection(connection), m_handler(handler) {}
  result_t Run(uint64_t) override {
    (void)m_connection->Close();
    // Told after Close, whose result is dropped, so the report goes out even when closing fails.
    if (m_handler) m_handler->OnConnectionClosed(m_connection.get());
    return sOk;
  }

 private:
  objptr_t<IORPCConnection> m_connection;
  objptr_t<IORPCServerHandler> m_handler;
};

// Accepts, lists, counts and closes the connections of one server. Whoever takes a connection out
// of m_connections, RemoveConnection or RemoveAll, does so under m_lock and then sees to its
// closing and its report; that keeps the report single when several paths end the same connection.
class SocketServerRegistry final : public ObjectImpl<sockets::ISocketAcceptHandler> {
 public:
  explicit SocketServerRegistry(IServiceLocator* locator) noexcept
      : m_locator(locator), m_start(remoting::CallStatistics::TickCount()) {}
  ~SocketServerRegistry() override {
    Unlink();
    if (m_dispatcher) m_dispatcher->Stop();
  }
  // Connections that end from now on no longer reach this registry; the
  // owner calls it while it still holds its reference.
  void Unlink() noexcept {
    if (m_link) m_link->Attach(nullptr);
  }

  // Must succeed before connections are accepted: OnAccept and RemoveConnection use m_factory and
  // m_dispatcher without a null check.
  result_t Init(sockets::ISocketConnectionFactory* factory, const ThreadBasedORPCServerFactorySettings& limits,
                const ORPCServerSettings& common) noexcept {
    if (factory == nullptr || limits.maxProcessorThreads == 0) return eInvalidArgument;
    m_link.attach(new (std::nothrow) RegistryLink());
    if (!m_link) return eOutOfMemory;
    // The reference is added by hand because attach takes over the pointer without counting it.
    m_link->AddRef();
    m_link->Attach(this);
    // Always a worker of its own: a connection that ends is never closed
    // from inside its own call.
    if (const result_t r = socket_orpc::CreateCallDispatcher(m_locator.get(), nullptr, 2, 10000, m_dispatcher);
        ZYN_FAILED(r)) {
      return r;
    }
    m_factory.reset(factory);
    m_limits = limits;
    m_options.threads = limits.maxProcessorThreads;
    m_options.queueLength = limits.maxRequestQueueLength;
    m_options.callTimeoutMs = common.callTimeoutMs;
    m_options.nestedCalls = common.nestedCalls;
    m_options.sendThreshold = common.sendThreshold;
    m_options.maxPayload = common.maxPayload == 0 ? socket_orpc::kDefaultMaxPayload : common.maxPayload;
    // m_sharedPool stays null unless the limit is per server, and OnAccept passes it on either
    // way. With the default of 8 and three connections, one pool of at most 8 threads serves all
    // three; otherwise each connection gets the 8 through its own options.
    if (limits.limitPerServer) {
      objptr_t<IThreadPoolFactory> pools;
      if (const result_t r = GetInterface(m_locator.get(), pools); ZYN_FAILED(r)) return r;
      const ThreadPoolSettings settings{0, limits.maxProcessorThreads, limits.maxRequestQueueLength, 0, false};
      if (const result_t r = pools->CreateThreadPool(&settings, nullptr, m_sharedPool.Ref()); ZYN_FAILED(r)) return r;
    }
    return sOk;
  }

  void SetHandler(IORPCServerHandler* handler) noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler.reset(handler);
  }
  // Gives a counted copy, so the caller can use the handler after the lock is released, even while
  // SetHandler replaces it.
  objptr_t<IORPCServerHandler> Handler() noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_handler;
  }

  // The socket dispatcher's thread: a connection waits on a listener.
  result_t OnAccept(const anyptr_t& request, sockets::ISocketListener*, IObject*) noexcept override {
    objptr_t<sockets::ISocketChannel> channel;
    if (const result_t r = m_factory->Connect(request, 0, channel.Ref()); ZYN_FAILED(r)) return r;
    // The connection is listed and its handler told before it reads: a
    // handler that refuses the peer closes it before it serves anything.
    IORPCConnection* opened = nullptr;
    objptr_t<IORPCConnection> connection;
    const result_t made = socket_orpc::CreateORPCConnection(
        m_locator.get(), m_link.get(), channel.get(), m_sharedPool.get(), m_options, connection,
        [&](IORPCConnection* c) {
          {
            // The inner scope ends this lock before Handler() takes it again, as std::mutex is not
            // recursive. The handler may also close the connection, which can lead back to
            // RemoveConnection and the same lock.
            std::lock_guard<std::mutex> guard(m_lock);
            m_connections.emplace_back(c);  // a failure throws: the connection is closed unread
          }
          // Set only once the connection is listed, so the failure path below does not try to
          // remove one that never got in. If a refused connection was already removed through the
          // link, that second removal gets eNotFound and the handler is not told twice.
          opened = c;
          if (objptr_t<IORPCServerHandler> handler = Handler()) handler->OnConnectionOpened(c);
        });
    if (ZYN_FAILED(made)) {
      // Closed by its handler, or it could not start: reported closed.
      if (opened != nullptr) (void)RemoveConnection(opened);
      return made;
    }
    return sOk;
  }

  // Through the link, when a connection ends.
  result_t RemoveConnection(IORPCConnection* connection) noexcept {
    objptr_t<IORPCConnection> removed;
    objptr_t<IORPCServerHandler> handler;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = std::find_if(m_connections.begin(), m_connections.end(),
                             [&](const objptr_t<IORPCConnection>& c) { return c.get() == connection; });
      if (it == m_connections.end()) return eNotFound;
      // The reference is moved out before the erase, so the connection lives on until it is
      // closed, outside the lock.
      removed = std::move(*it);
      m_connections.erase(it);
      // Done under the same lock as the erase: a GetStatistics running meanwhile finds the
      // connection either in the list or in m_removed, not in both and not in neither.
      AddStatistics(removed.get(), m_removed);
      handler = m_handler;
    }
    objptr_t<IRunnable> task(new (std::nothrow) CloseTask(removed.get(), handler.get()));
    // Without memory for the task, or when the dispatcher refuses it, the connection is closed and
    // reported right here on the caller's thread.
    if (!task || ZYN_FAILED(m_dispatcher->Dispatch(task.get()))) {
      (void)removed->Close();
      if (handler) handler->OnConnectionClosed(removed.get());
    }
    return sOk;
  }

  // Empties the list under the lock and closes the connections outside it, on the caller's thread.
  // When a close comes back through the link, RemoveConnection no longer finds the connection, so
  // it is neither counted nor reported again.
  void RemoveAll() noexcept {
    std::vector<objptr_t<IORPCConnection>> all;
    objptr_t<IORPCServerHandler> handler;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      all.swap(m_connections);
      for (auto& c : all) AddStatistics(c.get(), m_removed);
      handler = m_handler;
    }
    for (auto& c : all) {
      (void)c->Close();
      if (handler) handler->OnConnectionClosed(c.get());
    }
  }

  // Lets the close tasks already queued run (each opened connection is
  // reported closed) and takes no more: later ends are handled at once.
  void FinishTasks() noexcept { m_dispatcher->Stop(); }

  // Adds the live connections to the totals of the removed ones. A connection that cannot be asked
  // is left out and makes the result eUnexpected, but the output is still filled with the rest.
  result_t GetStatistics(CallStatisticsSnapshot* out) noexcept {
    if (out == nullptr) return eInvalidArgument;
    std::vector<objptr_t<IORPCConnection>> all;
    CallStatisticsSnapshot total;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      try {
        all = m_connections;
      } catch (...) {
        return eOutOfMemory;
      }
      // Read under the same lock as the list copy; a connection removed between the two steps
      // would be counted twice.
      total = m_removed;
    }
    result_t failure = sOk;
    for (auto& c : all) {
      if (!AddStatistics(c.get(), total)) failure = eUnexpected;
    }
    // Overwritten, not summed: this counter becomes the milliseconds since the registry was made,
    // however many connections there were. A Stop and a new Start do not reset it.
    total.counters[remoting::call_counters::kTicks] = remoting::CallStatistics::TicksToMilliseconds(
        remoting::CallStatistics::TickCount() - m_start, remoting::CallStatistics::kTickFrequency);
    *out = total;
    return failure;
  }

  size_t Count() noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_connections.size();
  }

 private:
  static bool AddStatistics(IORPCConnection* connection, CallStatisticsSnapshot& total) noexcept {
    objptr_t<remoting::IConnectionStatistics> source;
    CallStatisticsSnapshot one;
    if (ZYN_FAILED(connection->QueryInterface(remoting::IConnectionStatistics::uuid, source.VoidRef())) ||
        ZYN_FAILED(source->GetStatistics(&one))) {
      return false;
    }
    total.Add(one);
    return true;
  }

  objptr_t<IServiceLocator> m_locator;
  objptr_t<RegistryLink> m_link;
  std::unique_ptr<ICallDispatcher> m_dispatcher;
  objptr_t<sockets::ISocketConnectionFactory> m_factory;
  ThreadBasedORPCServerFactorySettings m_limits;
  socket_orpc::SocketConnectionOptions m_options;
  objptr_t<IThreadPool> m_sharedPool;
  std::mutex m_lock;  // over the list, the totals and the handler
  std::vector<objptr_t<IORPCConnection>> m_connections;
  objptr_t<IORPCServerHandler> m_handler;
  // Sums of the connections already taken off the list, kept across a Stop and a new Start.
  CallStatisticsSnapshot m_removed;
  uint64_t m_start;
};

void RegistryLink::OnConnectionClosed(IORPCConnection* connection) noexcept {
  objptr_t<SocketServerRegistry> registry;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_registry == nullptr) return;
    // The reference is taken under the lock but used after it, because RemoveConnection takes the
    // registry's own lock and may call the handler.
    registry.reset(m_registry);  // its owner unlinks it before dropping it
  }
  (void)registry->RemoveConnection(connection);
}

// What both servers share.
class ServerBase : public remoting::IConnectionStatistics, public ITransportServerInfoSource {
 public:
  // Listens on the addresses right away, so the ports are known before Start; accepting waits
  // until Attach hands the listeners the registry. The first failure is returned and leaves later
  // addresses untried.
  result_t Init(IServiceLocator* locator, const anyptr_t& settings, const ThreadBasedORPCServerFactorySettings& limits,
                sockets::ISocketConnectionFactory* factory) noexcept {
    if (settings.object() == nullptr ||
        (settings.serid() != kTcpServerSettingsKind && settings.serid() != kUdsServerSettingsKind)) {
      return eInvalidArgument;
    }
    // Both settings records have ORPCServerSettings as their only base, so the common part is read
    // before the kind is told apart.
    const auto* common = static_cast<const ORPCServerSettings*>(settings.object());
    m_registry.reset(new (std::nothrow) SocketServerRegistry(locator));
    if (!m_registry) return eOutOfMemory;
    if (const result_t r = m_registry->Init(factory, limits, *common); ZYN_FAILED(r)) return r;
    m_factory.reset(factory);
    if (settings.serid() == kUdsServerSettingsKind) {
      const auto* uds = static_cast<const UdsORPCServerSettings*>(settings.object());
      try {
        sockets::UdsEndpointRecord record{uds->path};
        objptr_t<sockets::ISocketListener> listener;
        return factory->Listen(sockets::MakeEndpoint(record), 25, listener.Ref());  // refused: not supported
      } catch (...) {
        return eOutOfMemory;
      }
    }
    const auto* tcp = static_cast<const TcpORPCServerSettings*>(settings.object());
    if (tcp->addresses.empty()) return eInvalidArgument;
    m_tcpStarted = true;
    m_backlog = static_cast<int32_t>(tcp->backlog);
    m_filterOptions = tcp->filterOptions;
    for (const TcpBindingInfo& address : tcp->addresses) {
      try {
        uint16_t bound = 0;
        // The port kept is the one bound, not the one asked for. If port 0 is requested and the
        // system picks 50123, m_info holds 50123, and a Start after a Stop listens on 50123 again,
        // so clients find the server where it was.
        if (const result_t r = Listen(address.address, address.portNumber, &bound); ZYN_FAILED(r)) return r;
        m_info.bindingInfo.push_back(TcpBindingInfo{address.address, bound});
      } catch (...) {
        return eOutOfMemory;
      }
    }
    return sOk;
  }

  result_t GetStatistics(CallStatisticsSnapshot* out) noexcept override { return m_registry->GetStatistics(out); }
  result_t GetServerInfo(anyptr_t* out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    if (!m_tcpStarted) return eNotInitialized;
    *out = anyptr_t(&m_info, types::serid_t{kTcpServerInfoSerid});
    return sOk;
  }

 protected:
  // The listeners lose their handler before the list is emptied. The registry is unlinked before
  // its connections are closed and this reference is dropped, so a late close finds no registry.
  // m_registry is null when Init turned the settings down.
  ~ServerBase() {
    for (auto& l : m_listeners) (void)l->SetHandler(nullptr);
    if (m_registry) {
      m_registry->Unlink();
      m_registry->RemoveAll();
      m_registry->SetHandler(nullptr);
    }
  }
  result_t Attach(IORPCServerHandler* handler) noexcept {
    if (m_listeners.empty() && m_tcpStarted) {
      // Started again after a stop: listening again on the ports bound first.
      for (const TcpBindingInfo& address : m_info.bindingInfo) {
        try {
          if (const result_t r = Listen(address.address, address.portNumber, nullptr); ZYN_FAILED(r)) return r;
        } catch (...) {
          return eOutOfMemory;
        }
      }
    }
    // Set before any listener gets the registry: a connection accepted at once must already find
    // the handler, or its opening would go unreported.
    m_registry->SetHandler(handler);
    result_t last = sOk;
    // One failing listener does not end the loop; the others are still attached, and the last
    // failure is returned.
    for (auto& l : m_listeners) {
      if (const result_t r = l->SetHandler(m_registry.get()); ZYN_FAILED(r)) last = r;
    }
    return last;
  }
  // A stopped server does not listen: a connection request is refused,
  // never left unanswered in a backlog nothing accepts from.
  void Detach() noexcept {
    for (auto& l : m_listeners) (void)l->SetHandler(nullptr);
    m_listeners.clear();
    // RemoveAll closes what is still listed, then FinishTasks lets the tasks of connections that
    // ended shortly before run out. The handler is let go last, after the reports.
    m_registry->RemoveAll();
    m_registry->FinishTasks();
    m_registry->SetHandler(nullptr);
  }

  // One listener on `address`:`port` (the port bound into *bound); throws
  // only out-of-memory.
  result_t Listen(const string_t& address, uint16_t port, uint16_t* bound) {
    sockets::TcpEndpointRecord record{address, port, m_filterOptions};
    objptr_t<sockets::ISocketListener> listener;
    if (const result_t r = m_factory->Listen(sockets::MakeEndpoint(record), m_backlog, listener.Ref()); ZYN_FAILED(r)) {
      return r;
    }
    m_listeners.push_back(listener);
    // Read from the record after the listen call, not from the argument, so a request for port 0
    // yields the port really bound.
    if (bound != nullptr) *bound = record.port;
    return sOk;
  }

  objptr_t<SocketServerRegistry> m_registry;
  objptr_t<sockets::ISocketConnectionFactory> m_factory;
  int32_t m_backlog = 25;
  anyptr_t m_filterOptions;
  std::vector<objptr_t<sockets::ISocketListener>> m_listeners;
  TcpTransportServerInfo m_info;
  // Set by Init for TCP settings and not cleared by Detach. Together with an empty m_listeners it
  // tells Attach that the server was stopped and has to listen again.
  bool m_tcpStarted = false;
};

// Its interfaces each derive from IObject, so the three IObject methods are overridden here once
// for all of them. The count starts at 0 and the first objptr_t holding the server raises it.
class NonBlockingORPCServer final : public RefCounted, public IORPCServer, public ServerBase {
 public:
  NonBlockingORPCServer() noexcept : RefCounted(0) {}
  uint32_t AddRef() noexcept override { return RefCounted::AddRef(); }
  uint32_t Release() noexcept override { return RefCounted::Release(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return QueryInterfaceByMap<NonBlockingORPCServer, interface_entry<IORPCServer, 0>, interface_entry<IORPCServer>,
                               interface_entry<remoting::IConnectionStatistics>,
                               interface_entry<ITransportServerInfoSource>>(this, iid, out);
  }
  result_t Start(IORPCServerHandler* handler, uint64_t) noexcept override { return Attach(handler); }
  result_t Stop() noexcept override {
    Detach();
    return sOk;
  }
};

class BlockingORPCServer final : public RefCounted, public IBlockingORPCServer, public ServerBase {
 public:
  BlockingORPCServer() noexcept : RefCounted(0) {}
  uint32_t AddRef() noexcept override { return RefCounted::AddRef(); }
  uint32_t Release() noexcept override { return RefCounted::Release(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return QueryInterfaceByMap<BlockingORPCServer, interface_entry<IBlockingORPCServer, 0>,
                               interface_entry<IBlockingORPCServer>, interface_entry<remoting::IConnectionStatistics>,
                               interface_entry<ITransportServerInfoSource>>(this, iid, out);
  }
  // Attaches, runs the polled loop and detaches. Detach also runs when attaching failed, which
  // undoes listeners already attached. The result is that of attaching; what Run returns is
  // dropped.
  result_t Start(IORPCServerHandler* handler, uint32_t timeoutMs) noexcept override {
    objptr_t<sockets::IPolledSocketConnectionFactory> polled;
    if (const result_t r = m_factory->QueryInterface(sockets::IPolledSocketConnectionFactory::uuid, polled.VoidRef());
        ZYN_FAILED(r)) {
      return r;
    }
    class Turn final : public ObjectImpl<sockets::ISocketRunCallback> {
     public:
      explicit Turn(IORPCServerHandler* handler) noexcept : m_handler(handler) {}
      result_t OnTurn(sockets::IPolledSocketConnectionFactory* factory) noexcept override {
        // Stopping the factory from within a turn is what ends the Run below. A value other than 1
        // keeps the loop going, and so does a missing handler.
        if (m_handler && m_handler->OnTurn(factory) == 1) (void)factory->Stop();
        return sOk;
      }

     private:
      objptr_t<IORPCServerHandler> m_handler;
    };
    objptr_t<Turn> turn(new (std::nothrow) Turn(handler));
    if (!turn) return eOutOfMemory;
    const result_t r = Attach(handler);
    if (ZYN_SUCCEEDED(r)) (void)polled->Run(turn.get(), timeoutMs);
    Detach();
    return r;
  }
};

class ServerFactory : public ObjectImpl<IThreadBasedORPCServerFactory, IThreadBasedORPCServerFactorySettings> {
 public:
  explicit ServerFactory(IServiceLocator* locator) noexcept : m_locator(locator) {}

  result_t SetSettings(const ThreadBasedORPCServerFactorySettings* settings) noexcept override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (settings != nullptr) m_settings = *settings;
    return sOk;
  }

  result_t CreateNonBlockingServer(const anyptr_t& settings, IObject** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    // The service is looked up by its transport interface and then asked for the sockets one,
    // which has the Listen and Connect calls the server needs.
    objptr_t<transport::ISocketConnectionFactory> service;
    if (const result_t r = GetInterface(m_locator.get(), service); ZYN_FAILED(r)) return r;
    objptr_t<sockets::ISocketConnectionFactory> factory;
    if (ZYN_FAILED(service->QueryInterface(sockets::ISocketConnectionFactory::uuid, factory.VoidRef()))) {
      return eNoInterface;
    }
    objptr_t<NonBlockingORPCServer> server(new (std::nothrow) NonBlockingORPCServer());
    if (!server) return eOutOfMemory;
    if (const result_t r = server->Init(m_locator.get(), settings, Settings(), factory.get()); ZYN_FAILED(r)) return r;
    *out = static_cast<IORPCServer*>(server.detach());
    return sOk;
  }

  result_t CreateServer(const anyptr_t& settings, IObject** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    // Each blocking server gets its own factory, because its Start runs and stops that factory's
    // loop.
    objptr_t<sockets::ISocketConnectionFactory> factory;
    if (const result_t r = sockets::CreatePolledSocketConnectionFactory(
            m_locator.get(), sockets::ISocketConnectionFactory::uuid, factory.VoidRef());
        ZYN_FAILED(r)) {
      return r;
    }
    objptr_t<transport::ISocketConnectionFactoryInit> init;
    if (ZYN_FAILED(factory->QueryInterface(transport::ISocketConnectionFactoryInit::uuid, init.VoidRef()))) {
      return eUnexpected;
    }
    const uint8_t unused = 0;
    if (const result_t r = init->Initialize(&unused); ZYN_FAILED(r)) return r;
    objptr_t<BlockingORPCServer> server(new (std::nothrow) BlockingORPCServer());
    if (!server) return eOutOfMemory;
    if (const result_t r = server->Init(m_locator.get(), settings, Settings(), factory.get()); ZYN_FAILED(r)) return r;
    *out = static_cast<IBlockingORPCServer*>(server.detach());
    return sOk;
  }

 private:
  // Returns a copy made under the lock, so a server being created works with one consistent set
  // even if SetSettings runs meanwhile.
  ThreadBasedORPCServerFactorySettings Settings() noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_settings;
  }
  objptr_t<IServiceLocator> m_locator;
  std::mutex m_lock;
  ThreadBasedORPCServerFactorySettings m_settings;
};

}  // namespace

// The locator is passed twice: first for CreateInstanceOf itself, last as the argument of
// ServerFactory's constructor.
result_t CreateThreadBasedORPCServerFactory(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  return CreateInstanceOf<ServerFactory>(locator, iid, out, locator);
}

}  // namespace zyn::socket_server
