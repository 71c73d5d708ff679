// zyn/transport/session/common_transport.h
//
// `CommonTransport`: the transport object the framework sees
// (`ICommonTransport` 0x029EFA85, `ITransportEndpointNames` 0xD9FF8DBD). It
// wraps one channel transport (`IChannelTransport`), keeps the sessions made
// over it, resolves endpoints into sessions through the channel's name
// service, runs the server side of the connect handshake, asks its handler
// to admit clients, registers itself and its sessions in the GlobalCatalog
// and closes sessions asynchronously on a small pool. Also the transport
// factory operations and the registry of channel creators by class id.
//
//   objptr_t<ICommonTransport> transport;
//   r = CreateTransport(locator, kAlpcTransportClassId, &settings, transport.Ref());
//   r = transport->Start();
//   r = transport->Connect(&endpoint, session.Ref());
//
// Any thread. The transport's lock guards only short list and field
// operations; no lock of it is held while it calls a session's connect or
// close, the catalogue or the channel (except a session's GetEndpoint while
// it looks for an existing session).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/serialization/binary_interfaces.h"
#include "zyn/threads/interfaces.h"
#include "zyn/transport/session/interfaces.h"

namespace zyn::transport {

// How a channel and its sessions reach their common transport without
// holding it alive: null once the transport is gone.
struct TransportAnchor {
  std::mutex lock;
  CommonTransport* transport = nullptr;
};

class CommonTransport final : public ObjectImpl<ICommonTransport, ITransportEndpointNames> {
 public:
  enum class Lookup { kResolve, kAdd };
  // `connectionFactory` is the remoting module entry the sessions make their
  // ORPC connections through.
  CommonTransport(IServiceLocator* locator, ITracer* tracer, const TransportSettings& settings, Lookup lookup,
                  GetObjectFactoryFn connectionFactory) noexcept;
  ~CommonTransport() override;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // Gets the serializer, creates the channel of `transportClass`, its name
  // resolver, and registers the channel in the catalogue.
  [[nodiscard]] result_t Init(clsid_t transportClass) noexcept;
  // The serializer only (the TCP default transport registers nothing).
  [[nodiscard]] result_t GetSerializer() noexcept;
  // For a channel made outside Init (the TCP transport).
  void SetChannel(IChannelTransport* channel) noexcept;
  // The channel (borrowed; null before Init).
  IChannelTransport* Channel() const noexcept { return m_transport.get(); }

  // ICommonTransport.
  result_t Start() noexcept override;
  result_t Stop() noexcept override;
  result_t SetHandler(IClientAuthorizer* handler) noexcept override;
  result_t Connect(const TypedEndpoint* endpoint, ISession** out) noexcept override;
  ICommonTransport* AsResolvingTransport() noexcept override { return m_lookup == Lookup::kResolve ? this : nullptr; }
  ICommonTransport* AsAddingTransport() noexcept override { return m_lookup == Lookup::kAdd ? this : nullptr; }
  result_t LookupSession(const TypedEndpoint* endpoint, IObject** session) noexcept override;

  // ITransportEndpointNames.
  result_t RegisterEndpointName(const char* name) noexcept override;
  result_t UnregisterEndpointName(const char* name) noexcept override;
  result_t FindEndpointsByName(const LpcEndpoint* condition,
                               vector_t<NamingServiceEndpoint>* endpoints) noexcept override;

  // What the channels and sessions call.
  uint64_t GetInstanceId() const noexcept { return m_instanceId; }
  const TransportSettings& GetSettings() const noexcept { return m_settings; }
  IBinarySerializer* Serializer() const noexcept { return m_serializer.get(); }
  ITracer* GetTracer() const noexcept { return m_tracer.get(); }
  IServiceLocator* GetServiceLocator() const noexcept { return m_locator.get(); }
  GetObjectFactoryFn ConnectionFactory() const noexcept { return m_connectionFactory; }
  const std::shared_ptr<TransportAnchor>& Anchor() const noexcept { return m_anchor; }
  // The transport of `anchor` with a new reference into *out; 0 with *out
  // null once it is gone.
  static result_t FromAnchor(const std::shared_ptr<TransportAnchor>& anchor, CommonTransport** out) noexcept;
  bool IsRunning() noexcept;

  // The server side of one service request: `request` holds the service
  // message; *serviceResult (preset by the caller to eUnexpected) receives
  // the handshake's result and `reply` the answer's service message; *session
  // the session it reached.
  [[nodiscard]] result_t HandleServiceMessage(const rope_v1::RopeNode& request, result_t* serviceResult,
                                              rope_v1::Rope* reply, objptr_t<ITransportSession>* session) noexcept;
  [[nodiscard]] result_t HandleServiceConnect(const ConnectMessage& in, ConnectMessage* out,
                                              objptr_t<ITransportSession>* session) noexcept;
  [[nodiscard]] result_t AuthorizeClient(ISession* session) noexcept;
  [[nodiscard]] result_t SerializeServiceMessage(const ConnectMessage& message, vector_t<uint8_t>* out) noexcept;
  [[nodiscard]] result_t DeserializeServiceMessage(range_t<const uint8_t> data, ConnectMessage* out) noexcept;

  // An accepted connection of the TCP transport: registered and connected
  // as incoming.
  [[nodiscard]] result_t RegisterSession(ITransportSession* session) noexcept;
  // Called by a session's close: unlinks it (releasing the list's reference
  // only when this call unlinked it) and removes it from the catalogue.
  result_t OnSessionRemoved(ITransportSession* session) noexcept;
  // Queues the hard close of `session` on the transport's pool; 0 without
  // queuing once stopped.
  [[nodiscard]] result_t CloseSessionAsync(ITransportSession* session) noexcept;
  // The session for the first ready endpoint: an existing live one for any
  // of them, else a new one (1 for an existing session, 0 for a new one).
  [[nodiscard]] result_t FindOrAddSession(const std::vector<NamingServiceEndpoint>& ready,
                                          objptr_t<ITransportSession>& out) noexcept;
  [[nodiscard]] result_t ResolveEndpoint(const TypedEndpoint& endpoint,
                                         std::vector<NamingServiceEndpoint>& ready) noexcept;

  size_t SessionCount() noexcept;

  // For channels that keep their own session matching (the TCP transport):
  // under the transport's exclusive lock, the first listed session that
  // `match` accepts goes into `out` (a reference; result 1); else, with a
  // `candidate`, the candidate is appended to the list and returned (0),
  // without one eNotFound. With a candidate a stopped transport gives
  // eInvalidState. `match` runs under the lock: it may read the session's
  // fields only.
  template <class Match>
  [[nodiscard]] result_t FindOrLinkSession(Match&& match, ITransportSession* candidate,
                                           objptr_t<ITransportSession>& out) noexcept {
    out.reset();
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (candidate != nullptr && !m_running) return eInvalidState;
    for (const auto& session : m_sessions) {
      if (match(session.get())) {
        out = session;
        return sFalse;
      }
    }
    if (candidate == nullptr) return eNotFound;
    try {
      m_sessions.emplace_back(candidate);
    } catch (...) {
      return eOutOfMemory;
    }
    out.reset(candidate);
    return sOk;
  }

 protected:
  // The last release stops the transport first (closing its sessions,
  // which reach it through their channel), then destroys it.
  void Destroy() noexcept override;

 private:
  result_t GetSession(const TypedEndpoint& endpoint, objptr_t<ITransportSession>& out) noexcept;
  result_t AddSession(const TypedEndpoint& endpoint, objptr_t<ITransportSession>& out) noexcept;
  result_t CloseSessionAsyncOrThrow(ITransportSession* session);

  objptr_t<IServiceLocator> m_locator;
  objptr_t<ITracer> m_tracer;
  const uint64_t m_instanceId;
  const Lookup m_lookup;
  const GetObjectFactoryFn m_connectionFactory;
  objptr_t<IBinarySerializer> m_serializer;
  objptr_t<IChannelTransport> m_transport;
  objptr_t<INameResolver> m_nameResolver;
  bool m_registered = false;
  bool m_destroying = false;
  std::shared_ptr<TransportAnchor> m_anchor;

  std::shared_mutex m_lock;  // guards the fields below
  bool m_running = false;
  objptr_t<IClientAuthorizer> m_handler;
  std::vector<objptr_t<ITransportSession>> m_sessions;  // one reference each, in link order
  objptr_t<IThreadPool> m_threadPool;
  const TransportSettings m_settings;
};

// Registers the creator of the channel of `transportClass` (replacing one);
// null unregisters. Thread-safe.
void RegisterChannelTransportCreator(clsid_t transportClass, ChannelTransportCreator creator) noexcept;
// Registers the creator of the TCP channel (replacing one); null
// unregisters. Thread-safe.
void RegisterTcpChannelTransportCreator(TcpChannelTransportCreator creator) noexcept;

// zyn::transport::CreateTransportByClsid()
//
// The channel of kAlpcTransportClassId or kRpcTransportClassId by its
// registered creator; kDefaultTransportClassId: the ALPC channel, or the
// Windows RPC channel when that cannot be made; eNotImplemented for any
// other class or a class without a creator.
[[nodiscard]] result_t CreateTransportByClsid(clsid_t transportClass, IServiceLocator* locator, ITracer* tracer,
                                              CommonTransport* common, IChannelTransport** out) noexcept;

// zyn::transport::CreateChannelNameResolver()
//
// The name service a local-port or Windows RPC channel makes in its Init:
// for `common`'s settings and instance id, its universal value and request
// keys drawn from the operating system's random source.
[[nodiscard]] result_t CreateChannelNameResolver(CommonTransport& common, INameResolver** out) noexcept;

// The factory operations: a started-not transport of `transportClass`
// (CreateTransport) or of the default class (CreateTransportWithFallback).
// A failed Init leaves nothing registered.
[[nodiscard]] result_t CreateTransport(IServiceLocator* locator, clsid_t transportClass,
                                       const TransportSettings* settings, GetObjectFactoryFn connectionFactory,
                                       ICommonTransport** out) noexcept;

// zyn::transport::CreateDefaultTransport()
//
// The TCP transport: a common transport whose Connect always makes a new
// session (its channel finds existing ones by peer endpoint), over the
// registered TCP channel with both optional settings; no name service, not
// in the catalogue. eInvalidArgument for both parts at once; eNotImplemented
// without a registered TCP channel.
[[nodiscard]] result_t CreateDefaultTransport(IServiceLocator* locator, const TcpServerSettings* serverSettings,
                                              const TcpClientSettings* clientSettings,
                                              GetObjectFactoryFn connectionFactory, ICommonTransport** out) noexcept;

// The remoting module's transport factory object (ITransportCreator,
// ITransportCreatorByClass, ITcpTransportCreator), made through
// `connectionFactory`'s module.
template <GetObjectFactoryFn ConnectionFactory>
class TransportFactory : public ObjectImpl<ITransportCreator, ITransportCreatorByClass, ITcpTransportCreator> {
 public:
  explicit TransportFactory(IServiceLocator* locator) noexcept : m_locator(locator) {}
  result_t CreateTransport(const TransportSettings* settings, ICommonTransport** out) noexcept override {
    return transport::CreateTransport(m_locator.get(), kDefaultTransportClassId, settings, ConnectionFactory, out);
  }
  result_t CreateTransport(clsid_t transportClass, const TransportSettings* settings,
                           ICommonTransport** out) noexcept override {
    return transport::CreateTransport(m_locator.get(), transportClass, settings, ConnectionFactory, out);
  }
  result_t CreateDefaultTransport(const TcpServerSettings* serverSettings, const TcpClientSettings* clientSettings,
                                  ICommonTransport** out) noexcept override {
    return transport::CreateDefaultTransport(m_locator.get(), serverSettings, clientSettings, ConnectionFactory, out);
  }

 private:
  objptr_t<IServiceLocator> m_locator;
};

}  // namespace zyn::transport
