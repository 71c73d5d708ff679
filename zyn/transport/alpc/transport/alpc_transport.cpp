/*
 * Carries remoting calls over ALPC ports: it opens a listen port, accepts or makes connections,
 * and sends packets built from ropes. CreateAlpcTransport loads the ALPC entry points, constructs
 * the transport and runs Init, which opens the listen port; connection requests are refused until
 * StartServer sets m_running. An incoming request goes from ProcessMessage through the common
 * transport's handshake and ends in AcceptInto, which ties the new port to a session, or in
 * AnswerLocked, which ties it to no session. Ports live in the global AlpcPorts table and are
 * passed around as slot indices. m_lock guards the running state: starting and stopping take it
 * exclusively, while connecting, accepting and sending share it.
 */
#include "zyn/transport/alpc/transport/alpc_transport.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "platform/win/sync/handle.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/transport/alpc/access/app_container_access.h"
#include "zyn/transport/alpc/access/connection_request.h"
#include "zyn/transport/alpc/access/impersonation_policy.h"
#include "zyn/transport/alpc/api/alpc_api.h"
#include "zyn/transport/alpc/listen_port/alpc_listen_port.h"
#include "zyn/transport/alpc/names/alpc_port_name.h"
#include "zyn/transport/common/advanced_packet.h"

namespace zyn::transport::alpc {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;

// The payload of an ALPC message is the transport's advanced packet; an
// answer carrying only a result has the transport's response header.
result_t PacketSize(const rope_v1::Rope& rope, uint64_t* size) noexcept {
  AdvancedProtocolProcessorOut out(rope.View());
  // Interleaved ropes are turned away before the status is looked at, so the caller gets
  // eNotSupported for them whatever the status says. On both error paths *size keeps its old
  // value.
  if (out.IsInterleaved()) return eNotSupported;
  if (ZYN_FAILED(out.Status())) return out.Status();
  *size = out.GetPacketSize();
  return sOk;
}

// The rope is written straight into the caller's areas: the vector holds only pointer and length
// pairs, in the order of the areas. Three areas of 100, 50 and 20 bytes become three ranges over
// the same memory.
result_t WritePacket(const rope_v1::Rope& rope, std::span<const std::span<uint8_t>> areas) noexcept {
  AdvancedProtocolProcessorOut out(rope.View());
  std::vector<range_t<uint8_t>> ranges;
  // push_back can throw on allocation failure, and an exception leaving a noexcept function would
  // end the process, so it is turned into a result code.
  try {
    for (std::span<uint8_t> a : areas) ranges.push_back(make_range(a.data(), a.size()));
  } catch (...) {
    return eOutOfMemory;
  }
  return out.ConstructPacket(make_range(static_cast<const range_t<uint8_t>*>(ranges.data()), ranges.size()));
}

// Mirror of WritePacket: the received areas are described as ranges in their given order and
// parsed into the rope. The choice between copying and not copying the data is passed on
// unchanged.
result_t ParsePacket(std::span<const std::span<const uint8_t>> areas, bool copyData, rope_v1::Rope& into,
                     ITracer* tracer) noexcept {
  std::vector<range_t<const uint8_t>> ranges;
  try {
    for (std::span<const uint8_t> a : areas) ranges.push_back(make_range(a.data(), a.size()));
  } catch (...) {
    return eOutOfMemory;
  }
  return AdvancedProtocolProcessorIn(into, tracer)
      .ParsePacket(make_range(static_cast<const range_t<const uint8_t>*>(ranges.data()), ranges.size()), copyData);
}

// Builds the header of an answer that carries only a result. The caller must provide at least
// kResponseHeaderSize bytes at out, the size that kTransportCodec announces for this function.
void MakeReplyHeader(const AlpcReplyValues& values, result_t result, uint8_t* out) noexcept {
  TransportMessageResponseHeader header;
  header.common.callType = static_cast<uint16_t>(CallType::ZynCallResponse);
  header.common.sessionId = values.replySessionId;
  header.callId = values.callId;
  header.result = result;
  // The integrity code comes after the call type and session id are filled in, because it is
  // handed the common header holding them. It uses the integrity session id, which is a separate
  // value from the reply session id stored in the header.
  SetMessageIntegrityCode(values.integritySessionId, values.integritySalt, header.common);
  uint8_t bytes[kResponseHeaderSize];
  StoreHeader(header, bytes);
  std::memcpy(out, bytes, sizeof bytes);
}

// The members are matched by position, so the order here must follow the declaration of
// AlpcPayloadCodec. The table has static lifetime, which lets the codec setter be given its
// address.
const AlpcPayloadCodec kTransportCodec{&PacketSize, &WritePacket, &ParsePacket, kResponseHeaderSize, &MakeReplyHeader};

// The sender of the connection request this thread is handling (0: none).
thread_local uint64_t t_connectionRequestSender = 0;

// Publishes the sender's pid to VerifyClientInsideCall for as long as the scope lives, on this
// thread only. The destructor writes 0 and not the former value, so scopes must not be nested on
// one thread.
struct SenderScope {
  explicit SenderScope(uint64_t pid) noexcept { t_connectionRequestSender = pid; }
  ~SenderScope() { t_connectionRequestSender = 0; }
};

// The returned range points into storage, so storage must outlive it and stay unchanged while it
// is used. A failed read and an empty stream both give nullopt; callers cannot tell them apart.
std::optional<range_t<const uint8_t>> StreamBytes(const rope_v1::RopeNode& rope, uint32_t id,
                                                  vector_t<uint8_t>& storage) noexcept {
  if (ZYN_FAILED(rope_v1::ReadStreamToVector(rope, id, &storage)) || storage.size() == 0) return std::nullopt;
  return make_range(static_cast<const uint8_t*>(storage.data()), storage.size());
}

}  // namespace

void RegisterAlpcTransport() noexcept {
  static std::once_flag once;
  // However often and from however many threads registration is requested, the lambda runs once,
  // and concurrent callers wait until it has finished.
  std::call_once(once, [] {
    SetAlpcPayloadCodec(&kTransportCodec);
    RegisterChannelTransportCreator(kAlpcTransportClassId, &CreateAlpcTransport);
  });
}

// On success the caller receives the reference held by the local pointer; on failure after the
// argument check *out is null.
result_t CreateAlpcTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                             IChannelTransport** out) noexcept {
  if (out == nullptr || common == nullptr) return eInvalidArgument;
  *out = nullptr;
  // The entry points are needed before a transport exists: later code calls through alpcApi and
  // tests only NtAlpcConnectPortEx for null.
  if (result_t r = EnsureAlpcApi(tracer); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r) << " at alpcApi.Init(GetTracer())";
    return r;
  }
  SetAlpcPayloadCodec(&kTransportCodec);
  objptr_t<AlpcTransport> transport;
  try {
    transport.reset(new AlpcTransport(locator, tracer, common));
  } catch (...) {
    ZYN_TRACE(tracer, kErr) << "rmt\tFailed !!alpcTransport";
    return eOutOfMemory;
  }
  // If Init fails halfway, the local pointer gives up the transport, and the destructor then
  // cleans up whatever Init had already obtained.
  if (result_t r = transport->Init(); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r) << " at alpcTransport->Init()";
    return r;
  }
  *out = static_cast<IChannelTransport*>(transport.detach());
  return sOk;
}

AlpcTransport::AlpcTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common) noexcept
    : m_locator(locator), m_tracer(tracer), m_common(common) {}

// StopServer does nothing for a transport that was never started, yet Init may already have opened
// a listen port and taken a port processor. The two checks below cover that case; after a real
// stop both members are already cleared, so nothing is released twice.
AlpcTransport::~AlpcTransport() {
  (void)StopServer();
  if (m_listenPort != AlpcPorts::kNone) (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(m_listenPort);
  if (m_portProcessor != nullptr) m_portProcessor->Release();
}

// An iid of 0 is answered as IChannelTransport. Each pointer is cast to its interface before it is
// stored in the untyped out, because the bases of one object can lie at different addresses. The
// added reference belongs to the caller.
result_t AlpcTransport::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (iid == 0 || iid == IChannelTransport::uuid) {
    *out = static_cast<IChannelTransport*>(this);
  } else if (iid == ICrossSessionCalls::uuid) {
    *out = static_cast<ICrossSessionCalls*>(this);
  } else if (iid == IAlpcMessageProcessor::uuid) {
    *out = static_cast<IAlpcMessageProcessor*>(this);
  } else {
    return eNoInterface;
  }
  AddRef();
  return sOk;
}

// m_portProcessor is a plain pointer that stands for one reference. StopServer or the destructor
// gives it back with Release, so this must run only while the member is null.
result_t AlpcTransport::GetProcessor() noexcept {
  objptr_t<IThreadManager> threads;
  if (result_t r = GetInterface(m_locator.get(), threads); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at zyn::GetInterface(GetServiceLocator(), threadProvider.Ref())";
    return r;
  }
  m_portProcessor = AlpcPortProcessor::Get(m_tracer.get(), threads.get());
  if (m_portProcessor == nullptr) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!m_portProcessor, cannot get ALPC port processor";
    return eUnexpected;
  }
  return sOk;
}

result_t AlpcTransport::Init() noexcept {
  // The session id is looked up only when this settings bit is set; otherwise m_processSessionId
  // keeps its initial value.
  if ((m_common->GetSettings().flags & 2u) != 0) m_processSessionId = RetrieveSessionId(::getpid());
  // eNotSupported is let through, so a platform without AppContainer detection still gets a
  // transport. Detection comes before the listen port because the port is created with
  // m_appContainerPath.
  if (result_t r = DetectAppContainer(m_tracer.get(), m_appContainerPath); ZYN_FAILED(r) && r != eNotSupported) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed ZYN_SUCCEEDED(res) || (res == zyn::eNotSupported)";
    return r;
  }
  // The processor must exist before CreateListenPort, which is given a dereferenced
  // m_portProcessor.
  if (result_t r = GetProcessor(); ZYN_FAILED(r)) return r;
  if (result_t r = CreateChannelNameResolver(*m_common, m_nameService.Ref()); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr)
        << "rmt\tError " << ResultCode(r)
        << " at naming_service::CreateNameResolver(resolver.Ref(), GetTracer(), m_common->GetSettings(), "
           "m_common->GetInstanceId())";
    return r;
  }
  const AdjustSecurityDescriptor sd(m_tracer.get());
  return CreateListenPort(m_common->GetInstanceId(), m_appContainerPath, sd.SelfRelative(), *m_portProcessor,
                          static_cast<IAlpcMessageProcessor*>(this), m_tracer.get(), m_listenPort);
}

// Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH counts as
// missing: a process that exists but may not be signalled fails with EPERM and still yields 1. A
// missing process yields 0xFFFFFFFE.
uint32_t AlpcTransport::RetrieveSessionId(uint64_t pid) noexcept {
  // One logon session on this platform: every live process is in session 1.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    ZYN_TRACE(m_tracer.get(), 800) << "rmt\tRetrieveSessionId: no process with PID " << pid;
    return 0xFFFFFFFEu;
  }
  ZYN_TRACE(m_tracer.get(), 600) << "rmt\tRetrieveSessionId: process with PID " << pid << " belong to session " << 1u;
  return 1;
}

result_t AlpcTransport::GetImplementation(uint32_t tag, void** out) noexcept {
  return OwnImplementation(tag, AlpcImplementationTag, this, out);
}

result_t AlpcTransport::GetNameResolver(INameResolver** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = m_nameService.get();
  // The stored pointer is the transport's own, so a reference is added for the caller to release.
  AddRefObject(*out);
  return sOk;
}

// The session is handed out only once its connection is initialized. On failure the local pointer
// drops it and *out stays null.
result_t AlpcTransport::CreateSession(const NamingServiceEndpoint& endpoint, ITransportSession** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<AlpcSession> session;
  try {
    session.reset(new AlpcSession(*this, endpoint));
  } catch (...) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!newSession";
    return eOutOfMemory;
  }
  if (result_t r = session->InitializeORPCConnection(); ZYN_FAILED(r)) return r;
  session->OpenRemoteProcess();
  *out = static_cast<ITransportSession*>(session.detach());
  return sOk;
}

// Starts the server, or restarts it after a stop. The first start normally reuses the processor
// and listen port made by Init; after StopServer both are gone and are made again here. A server
// that is already running is left alone and reported with 1 instead of sOk.
result_t AlpcTransport::StartServer() noexcept {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  if (m_running) return 1;
  const auto instance = static_cast<unsigned long long>(m_common->GetInstanceId());
  ZYN_TRACE(m_tracer.get(), 600) << "rmt\tRemoting ALPC server " << instance << " begin starting...";
  if (m_portProcessor == nullptr) {
    if (result_t r = GetProcessor(); ZYN_FAILED(r)) return r;
  }
  if (m_listenPort == AlpcPorts::kNone) {
    const AdjustSecurityDescriptor sd(m_tracer.get());
    if (result_t r = CreateListenPort(m_common->GetInstanceId(), m_appContainerPath, sd.SelfRelative(), *m_portProcessor,
                                      static_cast<IAlpcMessageProcessor*>(this), m_tracer.get(), m_listenPort);
        ZYN_FAILED(r)) {
      // CreateListenPort may have stored an index before it failed. The slot is removed and the
      // member reset to kNone, so the next start tries again and the destructor does not remove
      // the same slot a second time.
      if (m_listenPort != AlpcPorts::kNone) (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(m_listenPort);
      m_listenPort = AlpcPorts::kNone;
      return r;
    }
  }
  m_running = true;
  guard.unlock();
  ZYN_TRACE(m_tracer.get(), 600) << "rmt\tRemoting ALPC server " << instance << " started";
  return sOk;
}

// Takes the port and processor out of the members under the lock and releases them after it. With
// listen port slot 7, m_listenPort becomes kNone and the local copy 7 is removed; a second call
// sees m_running false and returns sOk. The exclusive lock also waits for sends, connects and
// accepts that hold it shared.
result_t AlpcTransport::StopServer() noexcept {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  if (!m_running) return sOk;
  const auto instance = static_cast<unsigned long long>(m_common->GetInstanceId());
  ZYN_TRACE(m_tracer.get(), 600) << "rmt\tRemoting server " << instance << " begin stopping...";
  m_running = false;
  const uint64_t listen = m_listenPort;
  m_listenPort = AlpcPorts::kNone;
  AlpcPortProcessor* processor = m_portProcessor;
  m_portProcessor = nullptr;
  guard.unlock();
  // The slot's owner (this transport) is released outside the lock.
  if (listen != AlpcPorts::kNone) (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(listen);
  if (processor != nullptr) processor->Release();
  ZYN_TRACE(m_tracer.get(), 600) << "rmt\tRemoting server " << instance << " stopped";
  return sOk;
}

result_t AlpcTransport::VerifyClientInsideCall(const ConnectMessage& peer) noexcept {
  // The sender is read from thread-local storage, so the check works only when the handshake calls
  // back on the thread that is handling the request. Elsewhere it is 0 and there is no sender to
  // compare with. For a request sent by process 500 that announces 700, the check receives 700 and
  // 500.
  const uint64_t sender = t_connectionRequestSender;
  if (sender == 0) return sOk;
  return CheckAnnouncedPid(peer.pid, sender, m_tracer.get());
}

result_t AlpcTransport::DisableCrossSessionCalls() noexcept {
  // The exchange returns the former value, so the trace is written only when the state really
  // changes, even if several threads call at once.
  if (m_crossSession.exchange(0) != 0) ZYN_TRACE(m_tracer.get(), 600) << "rmt\tCross-session calls are disabled";
  return sOk;
}

result_t AlpcTransport::EnableCrossSessionCalls() noexcept {
  if (m_crossSession.exchange(1) != 1) ZYN_TRACE(m_tracer.get(), 600) << "rmt\tCross-session calls are enabled";
  return sOk;
}

// Receives messages for the listen port and for connections that AnswerLocked made. Accepted
// sessions register themselves as processor of their own ports, so their traffic does not come
// through here. Anything not handled is traced and answered with 1.
result_t AlpcTransport::ProcessMessage(AlpcMessage& message) noexcept {
  if (message.GetType() == AlpcMessage::Type::ConnectionRequest) return HandleConnectionRequest(message);
  // A closing notice for the listen port itself is excluded, since that slot is removed by
  // StopServer or the destructor.
  if (message.GetType() == AlpcMessage::Type::PortClosed && message.GetTargetPort() != m_listenPort) {
    // The peer dropped a connection that only carried a "Locked" answer.
    (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(message.GetTargetPort());
    return sOk;
  }
  ZYN_TRACE(m_tracer.get(), 800) << "rmt\tWrong message type 0x" << fmt::hex << static_cast<uint32_t>(message.GetType())
                                 << fmt::dec << " rejected by transport "
                                 << static_cast<unsigned long long>(m_common->GetInstanceId());
  return 1;
}

// Works in stages: check the transport header, parse the remaining blocks, run the handshake in
// the common transport, then answer according to its outcome. The header is read from its stream
// before ParseBlocks, the service message after it.
result_t AlpcTransport::HandleConnectionRequest(AlpcMessage& message) noexcept {
  vector_t<uint8_t> headerStorage;
  TransportMessageRequestHeader request;
  if (result_t r = CheckConnectionRequestHeader(
          StreamBytes(message.ReadRope().View(), remoting::stream_ids::TransportCallHeader, headerStorage), &request,
          m_tracer.get());
      ZYN_FAILED(r)) {
    return r;
  }
  message.SetCallId(request.callId);
  if (result_t r = message.ParseBlocks(false); ZYN_FAILED(r)) return r;
  // These bytes are kept beyond the emptiness check because AnswerLocked deserializes them again
  // to learn the peer's session id.
  vector_t<uint8_t> service;
  if (!StreamBytes(message.ReadRope().View(), remoting::stream_ids::TransportServiceMessage, service)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !serviceMessage.empty(), no data in service message";
    return eInvalidType;
  }
  // The transport's lock is not held across the handshake: the common
  // transport takes its own lock there, and holds it while it starts this
  // transport. A stop in between shows up as a closed listen port below.
  {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    if (!m_running) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running, transport is not running";
      return eInvalidState;
    }
  }
  ZYN_TRACE(m_tracer.get(), 800) << "rmt\tin service: " << static_cast<unsigned long long>(m_common->GetInstanceId());
  // Starting with a failure code means that a handler which succeeds without setting the result
  // does not count as an established connection.
  result_t serviceResult = eUnexpected;
  rope_v1::Rope reply;
  objptr_t<ITransportSession> session;
  {
    // The handshake asks VerifyClientInsideCall before it binds anything:
    // the pid the peer announces must be the sender of this request.
    SenderScope sender(message.GetSourcePid());
    // Two results come back: the return value tells whether the message could be handled,
    // serviceResult how the handshake ended. Both must be good before a connection is accepted.
    if (result_t r = m_common->HandleServiceMessage(message.ReadRope().View(), &serviceResult, &reply, &session);
        ZYN_FAILED(r)) {
      return r;
    }
  }
  // This outcome is tested before the general failure check, because the peer has to receive an
  // actual answer rather than have the result returned from here.
  if (serviceResult == eLocked) {
    // This side decides a simultaneous connect: the peer is told so, and
    // keeps its session Connecting for this side's own connect.
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return !m_running ? eInvalidState : AnswerLocked(message, request, service);
  }
  if (ZYN_FAILED(serviceResult)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(serviceResult)
                                    << " at callResult, connection establishing is unsuccessful: "
                                    << message.GetSourcePid();
    return serviceResult;
  }
  if (!session) return eUnexpected;
  // The lock is taken anew and m_running read again, as the server may have stopped during the
  // handshake. Holding it through AcceptInto keeps m_portProcessor valid there.
  std::shared_lock<std::shared_mutex> guard(m_lock);
  const result_t r = !m_running ? eInvalidState : AcceptInto(message, request, serviceResult, reply, *session);
  // The handshake has already produced the session, so it must be closed when no port could be
  // attached to it.
  if (ZYN_FAILED(r)) (void)session->Close();
  return r;
}

// Turns the received request into the accept message in place, and returns in listen the port on
// which the request arrived. Both accept paths call this before they reserve a slot, so a failure
// here leaves nothing to undo in the port table.
result_t AlpcTransport::PrepareAccept(AlpcMessage& message, uint64_t peerSessionId, uint32_t callId, result_t result,
                                      const rope_v1::Rope& reply, AlpcPortRef& listen) noexcept {
  TransportMessageResponseHeader accept;
  accept.common.callType = static_cast<uint16_t>(CallType::ServiceResponse);
  // The answer is addressed with the peer's session id, not with one of this side.
  accept.common.sessionId = peerSessionId;
  accept.callId = callId;
  accept.result = result;
  SetMessageIntegrityCode(AnySession, 0, accept.common);
  uint8_t headerBytes[kResponseHeaderSize];
  StoreHeader(accept, headerBytes);
  if (result_t r = message.PrepareOutgoing(AlpcMessage::Type::ConnectionAccept, message.Header().cookie);
      ZYN_FAILED(r)) {
    return r;
  }
  // The port is looked up by the message's target and not through m_listenPort. If it was closed
  // in the meantime, the lookup or the IsLive check ends the accept.
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().FindPort(message.GetTargetPort(), listen, nullptr); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr)
        << "rmt\tError " << ResultCode(r)
        << " at AlpcPorts::GetGlobalAlpcPorts().FindPort(message.GetTargetPort(), port, nullptr)";
    return r;
  }
  if (!listen.IsLive()) {
    ZYN_TRACE(m_tracer.get(), 500) << "rmt\tCannot accept connection because port is closed already";
    return remoting::eDisconnected;
  }
  return message.Construct(listen, std::span<const uint8_t>(headerBytes, sizeof headerBytes), reply);
}

// Accepts the connection at port level while the header carries eLocked, so the peer learns the
// outcome from a regular answer. The resulting slot has this transport as its processor, not a
// session.
result_t AlpcTransport::AnswerLocked(AlpcMessage& message, const TransportMessageRequestHeader& request,
                                     const vector_t<uint8_t>& service) noexcept {
  ConnectMessage peer;
  // The size check keeps the start of the range below from passing its end. A message of exactly
  // the header size is let through with an empty body, and deserialization decides about it.
  if (service.size() < service_protocol::kMessageCommonHeaderSize) return eInvalidSize;
  if (result_t r = m_common->DeserializeServiceMessage(
          make_range(service.data() + service_protocol::kMessageCommonHeaderSize, service.data() + service.size()),
          &peer);
      ZYN_FAILED(r)) {
    return r;
  }
  AlpcPortRef listen;
  rope_v1::Rope empty;
  if (result_t r = PrepareAccept(message, peer.sessionId, request.callId, eLocked, empty, listen); ZYN_FAILED(r)) {
    return r;
  }
  // The connection lives until the peer drops it (its closing notice reaches
  // this transport, which removes the slot).
  uint64_t slot = AlpcPorts::kNone;
  // The slot is reserved without a handle because its index must be known first: it is passed to
  // the accept call as the port's context. The handle follows through UpdatePort.
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().AddPort(AlpcPorts::Type::WaitForSet, nullptr,
                                                           static_cast<IAlpcMessageProcessor*>(this), slot);
      ZYN_FAILED(r)) {
    return r;
  }
  AlpcPortReservation reservation(slot);
  const win::ALPC_PORT_ATTRIBUTES portAttr = AcceptedPortAttributes(kSecurityIdentification);
  win::HANDLE port = nullptr;
  const NTSTATUS s = alpcApi.NtAlpcAcceptConnectPort(&port, listen.handle, MessageSendFlags::ReleaseMessage, nullptr,
                                                     &portAttr, reinterpret_cast<void*>(static_cast<uintptr_t>(slot)),
                                                     message.GetMessage(), message.GetAttributes(), 1);
  // The pending mark is cleared before the status is examined, so it is gone on the failure path
  // too.
  message.ClearConnectionPending();
  if (s != 0) return NtStatusToResult(s);
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().UpdatePort(slot, AlpcPorts::Type::Incoming, port); ZYN_FAILED(r)) {
    // Until UpdatePort succeeds the new handle belongs to this function and must be closed here;
    // afterwards it belongs to the slot.
    if (port != nullptr) win::CloseHandle(port);
    return r;
  }
  reservation.Clear();
  if (result_t r = m_portProcessor->AddAlpcPort(slot); ZYN_FAILED(r)) {
    (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(slot);
    return r;
  }
  return sOk;
}

// Attaches the accepted connection to the session. The order matters: reserve a slot, give it to
// the session, accept with the slot index as context, store the handle, register with the
// processor, and finally let the session prepare the port. The caller holds m_lock shared and
// closes the session if any step fails.
result_t AlpcTransport::AcceptInto(AlpcMessage& message, const TransportMessageRequestHeader& request,
                                   result_t serviceResult, rope_v1::Rope& reply, ITransportSession& session) noexcept {
  void* impl = nullptr;
  if (result_t r = session.GetImplementation(AlpcImplementationTag, &impl); ZYN_FAILED(r) || impl == nullptr) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at session->GetImplementation(AlpcImplementationTag, "
                                       "reinterpret_cast<ptr_t*>(&sessionImpl))";
    return ZYN_FAILED(r) ? r : eUnexpected;
  }
  // A copy: the session's own connect may store the peer's values meanwhile.
  const SessionBase::PeerIds peer = static_cast<AlpcSession*>(impl)->GetPeerIds();
  // The pid recorded in the session must be the one ALPC reports for the message. A session
  // recorded for process 500 is not bound to a request sent by process 700; that ends with
  // eAccessDenied before any slot is reserved.
  if (peer.pid != message.GetSourcePid()) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed session->GetClientInfo().pid == message.GetSourcePid(), session "
                                       "PID and message PID aren't equal: "
                                    << peer.pid << " <> " << message.GetSourcePid();
    return eAccessDenied;
  }
  AlpcPortRef listen;
  if (result_t r = PrepareAccept(message, peer.sessionId, request.callId, serviceResult, reply, listen);
      ZYN_FAILED(r)) {
    return r;
  }
  auto* alpcSession = static_cast<AlpcSession*>(impl);
  uint64_t accepted = AlpcPorts::kNone;
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().AddPort(AlpcPorts::Type::WaitForSet, nullptr,
                                                           static_cast<IAlpcMessageProcessor*>(alpcSession), accepted);
      ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at AlpcPorts::GetGlobalAlpcPorts().AddPortW(AlpcPorts::Type::WaitForSet, "
                                       "zyn::Handle(), sessionImpl, acceptedPortIndex)";
    return r;
  }
  AlpcPortReservation reservation(accepted);
  // The session takes the slot before the peer is accepted, so a session that has been
  // disconnected meanwhile is noticed while the connection can still be abandoned.
  if (result_t r = alpcSession->SetPort(accepted); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), 500) << "rmt\tCannot set port to connection because it is disconnected already";
    // The reservation is cleared first because the slot is removed explicitly on the next line and
    // must not be handled twice.
    reservation.Clear();
    (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(accepted);
    return r;
  }
  const win::ALPC_PORT_ATTRIBUTES portAttr = AcceptedPortAttributes(alpcSession->ImpersonationLevel());
  win::HANDLE port = nullptr;
  const NTSTATUS s = alpcApi.NtAlpcAcceptConnectPort(
      &port, listen.handle, MessageSendFlags::ReleaseMessage, nullptr, &portAttr,
      reinterpret_cast<void*>(static_cast<uintptr_t>(accepted)), message.GetMessage(), message.GetAttributes(), 1);
  message.ClearConnectionPending();
  if (s != 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNT error 0x" << fmt::hex << static_cast<uint32_t>(s) << fmt::dec
                                    << " at alpcApi.NtAlpcAcceptConnectPort(...), cannot accept connection";
    return NtStatusToResult(s);
  }
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().UpdatePort(accepted, AlpcPorts::Type::Incoming, port);
      ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at AlpcPorts::GetGlobalAlpcPorts().UpdatePort(acceptedPortIndex, "
                                       "AlpcPorts::Type::Incoming, zyn::Handle{acceptedPort})";
    if (port != nullptr) win::CloseHandle(port);
    return r;
  }
  // From here the slot holds a real handle and the reservation no longer covers it. If
  // registration below fails, cleanup goes through the caller, which closes the session.
  reservation.Clear();
  if (result_t r = m_portProcessor->AddAlpcPort(accepted); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at m_portProcessor->AddAlpcPort(acceptedPortIndex)";
    return r;
  }
  return alpcSession->PreparePort(accepted);
}

// Makes the outgoing connection for a session that already has a slot: session.GetPort() must name
// it, since the handle is stored there. The shared lock is held for the whole connect, so
// StopServer cannot take the processor away before the port is registered.
result_t AlpcTransport::ConnectSession(AlpcSession& session, AlpcMessage& message, uint32_t level) noexcept {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  if (!m_running) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running, transport already stopped";
    return eInvalidState;
  }
  NamingServiceEndpoint endpoint;
  if (result_t r = session.GetEndpoint(&endpoint); ZYN_FAILED(r)) return r;
  std::u16string name;
  if (result_t r = MakeAlpcPortName(endpoint.instanceId, static_cast<uint32_t>(endpoint.remotePid), u"", name);
      ZYN_FAILED(r)) {
    return r;
  }
  ZYN_TRACE(m_tracer.get(), 600) << "rmt\tSession " << static_cast<unsigned long long>(session.GetSessionId())
                                 << " is connecting to port " << std::u16string_view(name);
  // UNICODE_STRING lengths count bytes, not characters: a name of 30 UTF-16 units gives 60. The
  // structure only points at the text, so name must stay alive and unchanged until the connect
  // call returns.
  win::UNICODE_STRING nameString{static_cast<uint16_t>(name.size() * 2), static_cast<uint16_t>(name.size() * 2),
                                 name.c_str()};
  const win::ALPC_PORT_ATTRIBUTES portAttr = ConnectPortAttributes(level);
  win::HANDLE port = nullptr;
  size_t bufferSize = 4096;
  NTSTATUS s = 0;
  // The extended call is optional. The plain one takes only a name, so the security descriptor is
  // not passed on that path.
  if (alpcApi.NtAlpcConnectPortEx != nullptr) {
    // The connection name's attributes carry the endpoints' AppContainer
    // descriptor, as the listen port's do.
    const AdjustSecurityDescriptor sd(m_tracer.get());
    const win::OBJECT_ATTRIBUTES attr = PortObjectAttributes(&nameString, sd.SelfRelative());
    s = alpcApi.NtAlpcConnectPortEx(&port, &attr, nullptr, &portAttr, MessageSendFlags::None, nullptr,
                                    message.GetMessage(), &bufferSize, message.GetAttributes(), nullptr, nullptr);
  } else {
    s = alpcApi.NtAlpcConnectPort(&port, &nameString, nullptr, &portAttr, MessageSendFlags::None, nullptr,
                                  message.GetMessage(), &bufferSize, message.GetAttributes(), nullptr, nullptr);
  }
  if (s != 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNT error 0x" << fmt::hex << static_cast<uint32_t>(s) << fmt::dec
                                    << " at alpcApi.NtAlpcConnectPortEx(&port, &attr, &clientAttr, &portAttr, ...)";
    return NtStatusToResult(s);
  }
  ZYN_TRACE(m_tracer.get(), 800) << "rmt\tOutgoing port index 0x" << fmt::hex << session.GetPort() << fmt::dec;
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().UpdatePort(session.GetPort(), AlpcPorts::Type::Outgoing, port);
      ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at AlpcPorts::GetGlobalAlpcPorts().UpdatePort(session->GetPort(), "
                                       "AlpcPorts::Type::Outgoing, zyn::Handle{port})";
    if (port != nullptr) win::CloseHandle(port);
    return r;
  }
  // The port is registered only after its handle is in the slot, because the processor is given
  // just the slot index.
  if (result_t r = m_portProcessor->AddAlpcPort(session.GetPort()); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at m_portProcessor->AddAlpcPort(session->GetPort())";
    return r;
  }
  return sOk;
}

// Sends without waiting for an answer: the receive arguments are all null. Failures come back as
// converted NT status codes, and a stopped transport gives eInvalidState without touching the
// port.
result_t AlpcTransport::Send(const AlpcPortRef& port, AlpcMessage& message) noexcept {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  if (!m_running) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running, transport already stopped";
    return eInvalidState;
  }
  // A message whose header type is still Undefined is sent without flags. One that already carries
  // a type is sent with ReleaseMessage, as the accept calls do for the request they answer.
  const uint32_t flags = GetMessageType(message.GetMessage()->Type) == MessageType::Undefined
                             ? MessageSendFlags::None
                             : MessageSendFlags::ReleaseMessage;
  const NTSTATUS s = alpcApi.NtAlpcSendWaitReceivePort(port.handle, flags, message.GetMessage(),
                                                       message.GetAttributes(), nullptr, nullptr, nullptr, nullptr);
  if (s != 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNT error 0x" << fmt::hex << static_cast<uint32_t>(s) << fmt::dec
                                    << " at alpcApi.NtAlpcSendWaitReceivePort(port, ...)";
    return NtStatusToResult(s);
  }
  return sOk;
}

// Sends a request and waits for its reply in the same message object: buffer and attributes serve
// both directions, so the request's content is overwritten. Anything needed from it must be saved
// beforehand. The shared lock is held during the wait, so StopServer cannot proceed until the call
// returns.
result_t AlpcTransport::SendReceive(const AlpcPortRef& port, AlpcMessage& message) noexcept {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  if (!m_running) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running, transport already stopped";
    return eInvalidState;
  }
  // On input this is the room for the reply, so the message buffer must hold at least 4096 bytes.
  size_t length = 4096;
  const NTSTATUS s = alpcApi.NtAlpcSendWaitReceivePort(port.handle, MessageSendFlags::SyncRequest, message.GetMessage(),
                                                       message.GetAttributes(), message.GetMessage(), &length,
                                                       message.GetAttributes(), nullptr);
  if (s != 0) {
    ZYN_TRACE(m_tracer.get(), kErr)
        << "rmt\tNT error 0x" << fmt::hex << static_cast<uint32_t>(s) << fmt::dec
        << " at alpcApi.NtAlpcSendWaitReceivePort(port, alpc::MessageSendFlags::SyncRequest, ...)";
    return NtStatusToResult(s);
  }
  return sOk;
}

}  // namespace zyn::transport::alpc
