#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "platform/win/broker/broker.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/token.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/transport/alpc/access/impersonation_policy.h"
#include "zyn/transport/alpc/api/alpc_api.h"
#include "zyn/transport/alpc/handle_transport/handle_transport.h"
#include "zyn/transport/alpc/transport/alpc_transport.h"
#include "zyn/transport/call_impersonation.h"
#include "zyn/transport/common/random_engine.h"

namespace zyn::transport::alpc {

constexpr uint32_t kErr = ITracer::tlERR;

namespace {

std::optional<range_t<const uint8_t>> Stream(const rope_v1::RopeNode& rope, uint32_t id,
                                             vector_t<uint8_t>& storage) noexcept {
  if (ZYN_FAILED(rope_v1::ReadStreamToVector(rope, id, &storage))) return std::nullopt;
  return make_range(static_cast<const uint8_t*>(storage.data()), storage.size());
}

// The payload a session hands on: every range except the call header, the
// handle block and the Handles stream, skip markers left out. Handle values
// travel only in the handle block, converted for the receiver.
constexpr uint32_t kNotPayload[] = {kHandleTransportStream, remoting::stream_ids::Handles};
result_t CopyAlpcPayload(const rope_v1::RopeNode& from, rope_v1::Rope& to) noexcept {
  return SessionBase::CopyPayload(from, &to, kNotPayload, /*keepSkipMarkers=*/false);
}

}  // namespace

// The record of an incoming call while it executes: its request message
// (which a nested call of this thread may borrow to send its own request as
// the answer the peer waits for), the request's cookie and whether it came as
// the reply of this thread's synchronous request.
class AlpcIncomingCall final : public IncomingActiveCall {
 public:
  AlpcIncomingCall(AlpcSession& session, uint32_t id, uint32_t parent, AlpcMessage& request) noexcept
      : IncomingActiveCall(session, id, parent),
        message(&request),
        cookie(request.Header().cookie),
        asReply(request.GetType() == AlpcMessage::Type::Unpaired) {}
  AlpcMessage* message;
  const uint64_t cookie;
  const bool asReply;
  bool lent = false;  // a nested call sent its request in `message` (this thread only)
};

// The call context an incoming call hands its stub: the stub may act as the
// caller (the request's sender) while it serves the call. It keeps the
// request's port header, since a nested call may reuse the message's
// buffer meanwhile; an impersonation still open when the call ends is undone.
class AlpcCallImpersonation final : public transport::NestedCallImpersonation {
 public:
  AlpcCallImpersonation(const AlpcMessage& request, ITracer* tracer) noexcept
      : m_port(request.GetTargetPort()), m_header(*request.GetMessage()), m_tracer(tracer) {}
  ~AlpcCallImpersonation() { EndAll(); }

 private:
  result_t BeginImpersonation() noexcept override { return ImpersonateSenderOf(m_port, &m_header, m_tracer); }
  void EndImpersonation() noexcept override { win::RevertToSelf(); }

  const uint64_t m_port;
  win::PORT_MESSAGE m_header;
  ITracer* m_tracer;
};

// One outgoing call (or connect exchange) while its thread waits for it.
//
// A synchronous call sends its own message and gets the answer as the reply
// of the same system call. A call made while this thread serves a request
// the peer still waits on takes that request's message over: its request
// travels as that reply, so the peer's waiting thread runs it, and its answer
// (and any nested request of the peer) is delivered by a worker: the answer
// into the borrowed message, a nested request into the call's own message
// (the nested-message slot), to be run on this thread.
class AlpcOutgoingCall final : public OutgoingActiveCall {
 public:
  AlpcOutgoingCall(AlpcSession& session, uint32_t id, uint32_t parent, ITracer* tracer) noexcept
      : OutgoingActiveCall(session, id, parent), own(tracer), m_alpc(session) {}
  ~AlpcOutgoingCall() override {
    {
      std::lock_guard<std::mutex> guard(m_alpc.m_callsLock);
      auto it = m_alpc.m_calls.find(callId);
      if (it != m_alpc.m_calls.end() && it->second == this) m_alpc.m_calls.erase(it);
      if (cancelled) m_alpc.RememberCancelled(callId);
    }
    // A worker that counted a delivery to this call is done with it first.
    std::unique_lock<std::mutex> guard(lock);
    event.wait(guard, [this] { return pendingNested == 0; });
  }
  void Track() {
    std::lock_guard<std::mutex> guard(m_alpc.m_callsLock);
    m_alpc.m_calls[callId] = this;
    if (m_alpc.m_callsCancelled) {
      std::lock_guard<std::mutex> callGuard(lock);
      cancelled = received = true;
      result = remoting::eDisconnected;
    }
  }
  // Called while the session base registers the call, under its call lock.
  void OnParentFound(IncomingActiveCall& found) noexcept override {
    auto& parent = static_cast<AlpcIncomingCall&>(found);
    if (parent.asReply || parent.message == nullptr || parent.message->GetState() != AlpcMessage::State::Incoming) {
      // The parent's request came as the reply of this thread's synchronous
      // call (nobody waits on it): this call is a synchronous request of its own.
      parentCookie = parent.cookie;
      return;
    }
    message = parent.message;
    nested = &own;
    synchronous = false;
    parent.lent = true;
  }
  // Waits until the answer arrived (or the call was cancelled); false on
  // time-out.
  bool WaitForReceive(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(lock);
    return event.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return received; });
  }
  // Under m_alpc.m_callsLock.
  void Signal(result_t r) {
    {
      std::lock_guard<std::mutex> guard(lock);
      received = true;
      result = r;
    }
    event.notify_all();
  }

  AlpcMessage own;
  AlpcMessage* message = &own;    // what is sent and, after the exchange, the answer
  AlpcMessage* nested = nullptr;  // the nested-message slot (asynchronous calls)
  uint64_t parentCookie = 0;
  bool synchronous = true;
  std::mutex lock;
  std::condition_variable event;
  // Guarded by lock (received and result set under the session's calls lock too).
  bool received = false;
  bool cancelled = false;
  bool nestedPresent = false;
  uint32_t pendingNested = 0;  // deliveries counted under the calls lock, on their way
  result_t result = sOk;

 private:
  AlpcSession& m_alpc;
};

AlpcSession::AlpcSession(AlpcTransport& transport, const NamingServiceEndpoint& endpoint) noexcept
    : SessionBase(transport.Locator(), transport.Tracer(), transport.Common()->GetInstanceId(),
                  transport.Common()->ConnectionFactory()),
      m_transport(&transport),
      m_endpoint(endpoint),
      m_peerPid(endpoint.remotePid) {}

AlpcSession::~AlpcSession() { (void)RemoveFromActiveList(); }

result_t AlpcSession::QueryInterface(iid_t iid, void** out) noexcept {
  if (out != nullptr && iid == IAlpcMessageProcessor::uuid) {
    *out = static_cast<IAlpcMessageProcessor*>(this);
    AddRef();
    return sOk;
  }
  return SessionBase::QueryInterface(iid, out);
}

void AlpcSession::OpenRemoteProcess() noexcept {
  win::HANDLE process = win::OpenProcess(win::PROCESS_DUP_HANDLE, false, static_cast<uint32_t>(m_peerPid));
  if (process == nullptr) {
    ZYN_TRACE(GetTracer(), 700) << "rmt\tSession: cannot open remote process, " << win::GetLastError();
    return;
  }
  try {
    m_remoteProcess = std::make_shared<const PeerProcessHandle>(process);
  } catch (...) {
    win::CloseHandle(process);
  }
}

result_t AlpcSession::GetImplementation(uint32_t tag, void** out) noexcept {
  return OwnImplementation(tag, AlpcImplementationTag, this, out);
}

result_t AlpcSession::GetEndpoint(NamingServiceEndpoint* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = m_endpoint;
  return sOk;
}

result_t AlpcSession::GetPeerProcessId(anyptr_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = anyptr_t(const_cast<uint64_t*>(&m_peerPid), kPeerProcessIdSerid);
  return sOk;
}

result_t AlpcSession::GetTransport(CommonTransport** out) noexcept {
  return CommonTransport::FromAnchor(m_transport->Common()->Anchor(), out);
}

uint64_t AlpcSession::NewCookie() noexcept { return DrawRandom64(); }

result_t AlpcSession::FillConnectMessage(CommonTransport*, const ConnectMessage&, ConnectMessage* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    out->appContainerPath.assign(m_transport->GetAppContainerPath().data(), m_transport->GetAppContainerPath().size());
  } catch (...) {
    ZYN_TRACE(GetTracer(), kErr)
        << "rmt\tFailed outMessage.appContainerPath.try_assign(m_transport->GetAppContainerPath())";
    return eOutOfMemory;
  }
  m_impersonationLevel = IsImpersonationAllowed(GetTracer(), m_endpoint.remotePid, m_endpoint.instanceId) == sOk
                             ? kSecurityImpersonation
                             : kSecurityIdentification;
  return sOk;
}

result_t AlpcSession::SetPort(uint64_t index) noexcept {
  std::lock_guard<std::mutex> guard(m_portLock);
  if (GetState() >= SessionState::Disconnected) return eInvalidState;
  if (m_port.load() != AlpcPorts::kNone) {
    // Both sides connected at once: the accepted connection is adopted if
    // this side's own exchange fails; otherwise nothing is overwritten.
    if (!m_connecting || m_adopted != AlpcPorts::kNone) return eInvalidState;
    m_adopted = index;
    return sOk;
  }
  m_port.store(index);
  return sOk;
}

result_t AlpcSession::PreparePort(uint64_t index) noexcept {
  AlpcPortRef port;
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().FindPort(index, port, nullptr); ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                 << " at AlpcPorts::GetGlobalAlpcPorts().FindPort(m_port, port, nullptr)";
    return r;
  }
  if (!port.IsLive()) {
    ZYN_TRACE(GetTracer(), 500) << "rmt\tUnable to prepare port becasue it is closed already";
    return remoting::eDisconnected;
  }
  const win::SECURITY_QUALITY_OF_SERVICE qos{12, m_impersonationLevel, 1, 1, 0};
  win::ALPC_SECURITY_ATTR attr{0x20000u, &qos, nullptr};
  const NTSTATUS s = alpcApi.NtAlpcCreateSecurityContext(port.handle, 0, &attr);
  if (s != 0) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tNT error 0x" << fmt::hex << static_cast<uint32_t>(s) << fmt::dec
                                 << " at alpcApi.NtAlpcCreateSecurityContext(port, 0, &secAttr)";
    return NtStatusToResult(s);
  }
  std::lock_guard<std::mutex> guard(m_portLock);
  if (index == m_port.load()) {
    m_securityContext = attr.ContextHandle;
  } else {
    (void)alpcApi.NtAlpcDeleteSecurityContext(port.handle, 0, attr.ContextHandle);
  }
  return sOk;
}

result_t AlpcSession::ConnectToPeer(CommonTransport* transport, const ConnectMessage& out,
                                    ConnectMessage* in) noexcept {
  if (transport == nullptr || in == nullptr) return eInvalidArgument;
  try {
    m_impersonationLevel = IsImpersonationAllowed(GetTracer(), m_endpoint.remotePid, m_endpoint.instanceId) == sOk
                               ? kSecurityImpersonation
                               : kSecurityIdentification;
    ConnectMessage sent = out;
    sent.appContainerPath.assign(m_transport->GetAppContainerPath().data(), m_transport->GetAppContainerPath().size());
    vector_t<uint8_t> body;
    if (result_t r = transport->SerializeServiceMessage(sent, &body); ZYN_FAILED(r)) return r;
    rope_v1::Rope request;
    if (result_t r = request.AddNodeWithData(std::move(body), remoting::stream_ids::TransportServiceMessage);
        ZYN_FAILED(r)) {
      return r;
    }
    AlpcMessage answer(GetTracer());
    if (result_t r = Connect(request, answer); ZYN_FAILED(r)) return r;
    vector_t<uint8_t> storage;
    const auto raw = Stream(answer.ReadRope().View(), remoting::stream_ids::TransportServiceMessage, storage);
    if (!raw || raw->size() < service_protocol::kMessageCommonHeaderSize) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed responseHeaderRaw.size() >= "
                                      "sizeof(transport::service_protocol::MessageCommonHeader), internal reponse "
                                      "message is too short";
      return eInvalidSize;
    }
    const auto header = service_protocol::LoadMessageHeader(raw->begin());
    if (header.messageType != static_cast<uint16_t>(service_protocol::MessageType::Connect)) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed responseHeader->messageType == "
                                      "transport::service_protocol::MessageType::Connect, internal response connect "
                                      "message has wrong type: "
                                   << header.messageType;
      return eInvalidType;
    }
    return transport->DeserializeServiceMessage(
        make_range(raw->begin() + service_protocol::kMessageCommonHeaderSize, raw->end()), in);
  } catch (...) {
    return ManageException(GetTracer(), "rmt\t");
  }
}

result_t AlpcSession::Connect(const rope_v1::Rope& request, AlpcMessage& answer) noexcept {
  AlpcOutgoingCall call(*this, NextCallId(), 0, GetTracer());
  call.synchronous = false;  // the accept is delivered by a worker
  if (result_t r = call.own.AllocateIncoming(nullptr, nullptr, false); ZYN_FAILED(r)) return r;
  if (result_t r = AssignOutgoingCall(call); ZYN_FAILED(r)) return r;
  call.Track();
  TransportMessageRequestHeader header;
  header.common.callType = static_cast<uint16_t>(CallType::ServiceRequest);
  header.callId = call.callId;
  SetMessageIntegrityCode(AnySession, 0, header.common);
  uint8_t headerBytes[kRequestHeaderSize];
  StoreHeader(header, headerBytes);
  ZYN_TRACE(GetTracer(), 700) << "rmt\tconnect: " << static_cast<unsigned long long>(GetSessionId()) << "."
                              << call.callId << " -> " << m_endpoint.remotePid << "." << m_endpoint.instanceId
                              << ", type " << header.common.callType;
  uint64_t index = AlpcPorts::kNone;
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().AddPort(AlpcPorts::Type::WaitForSet, nullptr,
                                                           static_cast<IAlpcMessageProcessor*>(this), index);
      ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                 << " at AlpcPorts::GetGlobalAlpcPorts().AddPortW(AlpcPorts::Type::WaitForSet, "
                                    "zyn::Handle(), this, m_port)";
    return r;
  }
  {
    std::lock_guard<std::mutex> guard(m_portLock);
    if (m_port.load() != AlpcPorts::kNone) {
      // A connection was accepted for this session meanwhile: use it.
      (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(index);
      return eLocked;
    }
    m_port.store(index);
    m_connecting = true;
  }
  // Whatever the exchange gives, a connection accepted for this session
  // meanwhile is adopted when it failed and dropped when it succeeded.
  auto settle = [this](result_t r) noexcept {
    uint64_t drop = AlpcPorts::kNone;
    {
      std::lock_guard<std::mutex> guard(m_portLock);
      m_connecting = false;
      if (r == eLocked && m_adopted == AlpcPorts::kNone) {
        // The peer decides a simultaneous connect: its own connect will
        // arrive here and must find the session without a port.
        drop = m_port.exchange(AlpcPorts::kNone);
      } else if (m_adopted != AlpcPorts::kNone) {
        if (ZYN_FAILED(r)) {
          drop = m_port.exchange(m_adopted);
          r = eLocked;
        } else {
          drop = m_adopted;
        }
        m_adopted = AlpcPorts::kNone;
      }
    }
    if (drop != AlpcPorts::kNone) (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(drop);
    return r;
  };
  call.own.SetOutgoing(index, AlpcMessage::Type::ConnectionRequest, NewCookie(), 0);
  AlpcPortRef notYet;
  if (result_t r = call.own.Construct(notYet, std::span<const uint8_t>(headerBytes, sizeof headerBytes), request);
      ZYN_FAILED(r)) {
    return settle(r);
  }
  if (result_t r = m_transport->ConnectSession(*this, call.own, m_impersonationLevel); ZYN_FAILED(r)) {
    return settle(r);
  }
  if (!call.WaitForReceive(kConnectionTimeoutMs)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(eConnectTimeout)
                                 << " at activeCall.WaitForReceive(details::ConnectionTimeout)";
    return settle(eConnectTimeout);
  }
  if (ZYN_FAILED(call.result)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(call.result)
                                 << " at activeCall.GetResponseResult(), connect failed";
    return settle(call.result);
  }
  AlpcMessage& m = call.own;
  if (m.GetSourcePid() != m_endpoint.remotePid) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed message.GetSourcePid() == m_endpoint.remotePid, connect response "
                                    "was received from process with wrong PID: "
                                 << m_endpoint.remotePid << " <> " << m.GetSourcePid();
    return settle(eInvalidSignature);
  }
  if (m.GetType() != AlpcMessage::Type::ConnectionAccept) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed message.GetType() == AlpcMessage::Type::ConnectionAccept, connect "
                                    "response ALPC message has wrong type "
                                 << static_cast<uint32_t>(m.GetType());
    return settle(eInvalidType);
  }
  if (result_t r = m.ParseBlocks(true); ZYN_FAILED(r)) return settle(r);
  vector_t<uint8_t> storage;
  const auto raw = Stream(m.ReadRope().View(), remoting::stream_ids::TransportCallHeader, storage);
  TransportMessageResponseHeader response;
  if (!raw || ZYN_FAILED(LoadHeader(*raw, &response))) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed responseHeaderRaw.size() >= "
                                    "sizeof(rpc_protocol::TransportMessageResponseHeader), connect response header is "
                                    "too small, "
                                 << (raw ? raw->size() : 0);
    return settle(eInvalidSize);
  }
  if (!rpc_protocol::CheckVersion(response.common.protocolVersion)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed rpc_protocol::CheckVersion(responseHeader->protocolVersion), "
                                    "connect response has unsupported protocol version "
                                 << response.common.protocolVersion;
    return settle(eInvalidVersion);
  }
  if (response.common.callType != static_cast<uint16_t>(CallType::ServiceResponse)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed responseHeader->callType == "
                                    "common_transport_layer::CallType::ServiceResponse, wrong connect response "
                                    "packet type "
                                 << response.common.callType;
    return settle(eInvalidType);
  }
  if (result_t r = m.Swap(answer); ZYN_FAILED(r)) return settle(r);
  if (result_t r = settle(response.result); ZYN_FAILED(r)) return r;
  (void)PreparePort(m_port.load());
  return sOk;
}

result_t AlpcSession::Disconnect() noexcept {
  const uint64_t index = m_port.load();
  if (index == AlpcPorts::kNone) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed m_port != AlpcPorts::PortIndex::None, cannot send close request if "
                                    "there is no port";
    return eInvalidState;
  }
  AlpcMessage message(GetTracer());
  if (result_t r = message.AllocateIncoming(nullptr, nullptr, false); ZYN_FAILED(r)) return r;
  message.SetOutgoing(index, AlpcMessage::Type::CloseNotification, NewCookie(), 0);
  TransportMessageRequestHeader header;
  header.common.callType = static_cast<uint16_t>(CallType::ServiceRequest);
  header.common.sessionId = GetPeerIds().sessionId;
  header.callId = NextCallId();
  SetMessageIntegrityCode(GetSessionId(), GetSalt(), header.common);
  uint8_t headerBytes[kRequestHeaderSize];
  StoreHeader(header, headerBytes);
  ZYN_TRACE(GetTracer(), 700) << "rmt\tdisconnect: " << static_cast<unsigned long long>(GetSessionId()) << "."
                              << header.callId << " -> " << static_cast<unsigned long long>(GetPeerIds().sessionId)
                              << ".0, type " << header.common.callType;
  AlpcPortRef port;
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().FindPort(index, port, nullptr); ZYN_FAILED(r)) return r;
  if (!port.IsLive()) {
    ZYN_TRACE(GetTracer(), 500) << "rmt\tUnable to send request because port is already closed";
    return remoting::eDisconnected;
  }
  rope_v1::Rope empty;
  if (result_t r = message.Construct(port, std::span<const uint8_t>(headerBytes, sizeof headerBytes), empty);
      ZYN_FAILED(r)) {
    return r;
  }
  return m_transport->Send(port, message);
}

result_t AlpcSession::CancelPendingCalls() noexcept {
  {
    // A call that starts from here on (a stub that goes on calling while the
    // session closes) is over before it waits: its answer could no longer come.
    std::lock_guard<std::mutex> guard(m_callsLock);
    m_callsCancelled = true;
  }
  WakeWaitingCalls();
  const uint64_t index = m_port.load();
  if (index == AlpcPorts::kNone) return sOk;
  AlpcPortRef port;
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().FindPort(index, port, nullptr); ZYN_FAILED(r)) return r;
  if (port.IsLive()) (void)alpcApi.NtAlpcDisconnectPort(port.handle, 0);
  return sOk;
}

void AlpcSession::WakeWaitingCalls() noexcept {
  {
    // The waiting threads own their calls' events: they are woken, never closed.
    std::lock_guard<std::mutex> guard(m_callsLock);
    for (auto& [id, call] : m_calls) {
      bool wake = false;
      {
        std::lock_guard<std::mutex> callGuard(call->lock);
        if (!call->received) {
          call->cancelled = true;
          call->received = true;
          call->result = remoting::eDisconnected;
          wake = true;
        }
      }
      if (wake) call->event.notify_all();
    }
  }
}

result_t AlpcSession::RemoveFromActiveList() noexcept {
  uint64_t index = AlpcPorts::kNone;
  uint64_t adopted = AlpcPorts::kNone;
  win::HANDLE context = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_portLock);
    index = m_port.exchange(AlpcPorts::kNone);
    adopted = m_adopted;
    m_adopted = AlpcPorts::kNone;
    context = m_securityContext;
    m_securityContext = nullptr;
  }
  if (adopted != AlpcPorts::kNone) (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(adopted);
  if (index == AlpcPorts::kNone) return sOk;
  if (context != nullptr) {
    AlpcPortRef port;
    if (ZYN_SUCCEEDED(AlpcPorts::GetGlobalAlpcPorts().FindPort(index, port, nullptr)) && port.IsLive()) {
      (void)alpcApi.NtAlpcDeleteSecurityContext(port.handle, 0, context);
    }
  }
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().RemovePort(index); ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), 500) << "rmt\tCannot remove ALPC port from active list: 0x" << fmt::hex
                                << static_cast<uint32_t>(r) << fmt::dec;
  }
  return sOk;
}

result_t AlpcSession::ProcessMessage(AlpcMessage& message) noexcept {
  using Type = AlpcMessage::Type;
  switch (message.GetType()) {
    case Type::ConnectionAccept:
    case Type::Request:
    case Type::InvertedResponse:
    case Type::CloseNotification: {
      const result_t r = CheckIncomingMessage(message);
      if (message.GetType() == Type::CloseNotification && r == sOk) {
        ClientRundown(true);
        return sOk;
      }
      // A refused answer that came as the peer's request is answered with
      // the refusal when the message is disposed of.
      if (ZYN_FAILED(r) && message.GetType() == Type::InvertedResponse) message.SetResult(r);
      if (r != sOk) return r;
      AlpcPortRef port;
      if (result_t f = AlpcPorts::GetGlobalAlpcPorts().FindPort(message.GetTargetPort(), port, nullptr);
          ZYN_FAILED(f)) {
        return f;
      }
      const result_t sent = m_transport->Send(port, message);
      if (ZYN_SUCCEEDED(sent)) {
        message.MarkAnswered();
      } else {
        message.ClearReplyPending();
      }
      return sent;
    }
    case Type::PortClosed: {
      // A notice of a port that is no longer this session's is stale. While
      // this side's own connect runs, the refusal of its port fails only
      // that exchange: a connection the peer opened meanwhile may still be
      // adopted.
      bool connecting = false;
      {
        std::lock_guard<std::mutex> guard(m_portLock);
        if (message.GetTargetPort() != m_port.load()) return sOk;
        connecting = m_connecting;
      }
      if (connecting) {
        WakeWaitingCalls();
        return sOk;
      }
      ClientRundown(false);
      return sOk;
    }
    default:
      ZYN_TRACE(GetTracer(), 800) << "rmt\tWrong message type 0x" << fmt::hex
                                  << static_cast<uint32_t>(message.GetType()) << fmt::dec << " rejected by session "
                                  << static_cast<unsigned long long>(GetSessionId());
      return eInvalidType;
  }
}

void AlpcSession::ClientRundown(bool soft) noexcept {
  ZYN_TRACE(GetTracer(), 600) << "rmt\tClient " << static_cast<unsigned long long>(GetSessionId())
                              << " is running down " << (soft ? "soft" : "hard");
  SessionState previous =
      ChangeState(soft ? SessionState::Disconnecting : SessionState::Disconnected, SessionState::Connected);
  if (previous == SessionState::Dead) return;
  if (previous != SessionState::Connected && previous != SessionState::Disconnected) {
    for (;;) {
      const SessionState seen = ChangeState(SessionState::Disconnected, previous);
      if (seen == previous) break;
      if (seen == SessionState::Dead) return;
      previous = seen;
    }
  }
  (void)CloseSession(soft);
}

result_t AlpcSession::CheckIncomingMessage(AlpcMessage& message) noexcept {
  using Type = AlpcMessage::Type;
  if (message.GetSourcePid() != m_endpoint.remotePid) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed message.GetSourcePid() == m_endpoint.remotePid, message was "
                                    "received from PID other than the session belongs to: "
                                 << message.GetSourcePid() << ", session "
                                 << static_cast<unsigned long long>(GetSessionId());
    return eInvalidSignature;
  }
  vector_t<uint8_t> storage;
  const auto raw = Stream(message.ReadRope().View(), remoting::stream_ids::TransportCallHeader, storage);
  TransportMessageCommonHeader common;
  if (!raw || ZYN_FAILED(LoadHeader(*raw, &common))) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed headerRaw.size() >= "
                                    "sizeof(rpc_protocol::TransportMessageCommonHeader), message header is too small: "
                                 << (raw ? raw->size() : 0);
    return eInvalidSize;
  }
  if (common.sessionId != GetSessionId()) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed GetId() == messageCommonHeader->sessionId, session ID in message "
                                    "doesn't match the session it claims to belong: "
                                 << static_cast<unsigned long long>(common.sessionId) << ", session "
                                 << static_cast<unsigned long long>(GetSessionId());
    return eInvalidSignature;
  }
  const bool accept = message.GetType() == Type::ConnectionAccept;
  // Once the peer has accepted this side's connect, its first request can
  // reach another worker before the connecting thread has stored the peer's
  // session id and salt: the request waits for the connect to end, so that
  // it is checked against them (and never reads them while they are written).
  if (!accept && GetState() == SessionState::Connecting) {
    if (result_t r = WaitForConnection(); ZYN_FAILED(r)) return r;
  }
  const PeerIds peer = GetPeerIds();
  if (result_t r = accept ? VerifyMessageIntegrityCode(AnySession, 0, common)
                          : VerifyMessageIntegrityCode(peer.sessionId, peer.salt, common);
      ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r) << " at VerifyMessageIntegrityCode(...), wrong MIC";
    return r;
  }
  if (message.GetType() == Type::CloseNotification) return sOk;
  if (raw->size() < kRequestHeaderSize) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed headerRaw.size() >= sizeof(rpc_protocol::TransportMessage"
                                 << (message.IsRequest() ? "Request" : "Response")
                                 << "Header), message header is too small: " << raw->size();
    return eInvalidSize;
  }
  TransportMessageRequestHeader request;
  if (result_t r = LoadHeader(*raw, &request); ZYN_FAILED(r)) return r;
  if (message.IsRequest()) {
    ZYN_TRACE(GetTracer(), 700) << "rmt\tin: " << static_cast<unsigned long long>(GetSessionId()) << "."
                                << request.parentCallId << " <- " << static_cast<unsigned long long>(peer.sessionId)
                                << "." << request.callId << ", type " << common.callType;
    message.SetReplyPending(AlpcReplyValues{peer.sessionId, request.callId, GetSessionId(), GetSalt()});
  } else {
    ZYN_TRACE(GetTracer(), 700) << "rmt\t" << (accept ? "accept: " : "reply: ")
                                << static_cast<unsigned long long>(GetSessionId()) << "." << request.callId << " <- "
                                << static_cast<unsigned long long>(peer.sessionId) << ", type " << common.callType;
  }
  if (message.GetType() == Type::InvertedResponse) {
    // An answer that came as a request of the peer: the peer waits for its
    // reply, which carries the refusal when the answer finds no call.
    message.SetReplyPending(AlpcReplyValues{peer.sessionId, request.callId, GetSessionId(), GetSalt()});
  }
  if (message.GetType() != Type::Unpaired) {
    const result_t matched = MatchIncomingMessage(message, request.callId, request.parentCallId);
    if (ZYN_SUCCEEDED(matched)) return 1;
    if (!message.IsRequest()) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed message.IsRequest(), response message("
                                   << static_cast<uint32_t>(message.GetType()) << ", " << request.callId
                                   << ") pair was not found";
      return matched == eNotFound ? eInvalidState : matched;
    }
  }
  return HandleIncomingCall(message, request);
}

void AlpcSession::RememberCancelled(uint32_t callId) noexcept {
  m_cancelled[m_cancelledNext] = callId;
  m_cancelledNext = (m_cancelledNext + 1) % kRememberedCancelled;
}

result_t AlpcSession::MatchIncomingMessage(AlpcMessage& message, uint32_t callId, uint32_t parentCallId) noexcept {
  using Type = AlpcMessage::Type;
  const Type type = message.GetType();
  if (type != Type::ConnectionAccept && type != Type::InvertedResponse && type != Type::Request) {
    ZYN_TRACE(GetTracer(), 500) << "rmt\tMatchIncomingMessage: unsupported call type to match the parent call - 0x"
                                << fmt::hex << static_cast<uint32_t>(type) << fmt::dec;
    return eInvalidType;
  }
  const bool answer = type != Type::Request;
  const uint32_t key = answer ? callId : parentCallId;
  if (key == 0) return eInvalidArgument;
  std::unique_lock<std::mutex> guard(m_callsLock);
  auto it = m_calls.find(key);
  if (it == m_calls.end()) {
    if (answer && std::find(std::begin(m_cancelled), std::end(m_cancelled), key) != std::end(m_cancelled)) {
      ZYN_TRACE(GetTracer(), 500) << "rmt\tMatchIncomingMessage: call " << key
                                  << " has been cancelled, its answer comes too late";
      return eAnswerTooLate;
    }
    ZYN_TRACE(GetTracer(), 500) << "rmt\tMatchIncomingMessage: parent call " << key
                                << " not found - possibly already finished";
    return eNotFound;
  }
  AlpcOutgoingCall& call = *it->second;
  if (answer) {
    {
      std::lock_guard<std::mutex> callGuard(call.lock);
      if (call.received) {
        ZYN_TRACE(GetTracer(), 500) << "rmt\tMatchIncomingMessage: call " << key
                                    << " has been cancelled, its answer comes too late";
        return eAnswerTooLate;
      }
    }
    // A synchronous call receives its answer in its own system call.
    if (call.synchronous) return eInvalidState;
    if (result_t r = call.message->IsResponseTo(message); ZYN_FAILED(r)) return r;
    const result_t swapped = message.Swap(*call.message);
    call.Signal(swapped);
    m_calls.erase(it);
    ZYN_TRACE(GetTracer(), 700) << "rmt\tresponse call " << callId << " has been assigned to the request call";
    return sOk;
  }
  // A nested request for a call this process waits on: run by that call's thread.
  if (call.nested == nullptr) {
    ZYN_TRACE(GetTracer(), 500) << "rmt\tMatchIncomingMessage: parent call " << key << " doesn't accept nested message("
                                << ResultCode(eInvalidState) << "), try to continue";
    return eInvalidState;
  }
  if (result_t r = call.message->IsResponseTo(message); ZYN_FAILED(r)) return r;
  {
    std::lock_guard<std::mutex> callGuard(call.lock);
    ++call.pendingNested;
  }
  guard.unlock();
  result_t placed = sOk;
  {
    std::lock_guard<std::mutex> callGuard(call.lock);
    --call.pendingNested;
    if (call.nestedPresent || call.received) {
      placed = eAnswerTooLate;
    } else if (placed = message.Swap(*call.nested); ZYN_SUCCEEDED(placed)) {
      call.nestedPresent = true;
    }
    call.event.notify_all();
  }
  if (placed == eAnswerTooLate) {
    ZYN_TRACE(GetTracer(), 500) << "rmt\tMatchIncomingMessage: parent call " << key << " doesn't accept nested message("
                                << ResultCode(placed) << "), try to continue";
    return placed;
  }
  if (ZYN_FAILED(placed)) {
    ZYN_TRACE(GetTracer(), 500) << "rmt\tMatchIncomingMessage: parent call " << key
                                << " could not get the nested message(" << ResultCode(placed) << "), cancel it";
    message.SetResult(placed);
    return 1;
  }
  ZYN_TRACE(GetTracer(), 700) << "rmt\tincoming call " << callId << " [" << parentCallId
                              << "] has been assigned to the parent call";
  return sOk;
}

result_t AlpcSession::HandleIncomingCall(AlpcMessage& message, const TransportMessageRequestHeader& header) noexcept {
  const SessionState state = GetState();
  if (state != SessionState::Connected && state != SessionState::Disconnecting) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed IsCallAvailable(false)";
    return eInvalidState;
  }
  try {
    // The request is copied out of the message first: answering reuses the
    // message's buffer, and a nested call may take the message over.
    if (result_t r = message.ParseBlocks(true); ZYN_FAILED(r)) return r;
    const AlpcReplyValues replyValues{GetPeerIds().sessionId, header.callId, GetSessionId(), GetSalt()};
    AlpcIncomingCall call(*this, header.callId, header.parentCallId, message);
    if (result_t r = AssignIncomingCall(call); ZYN_FAILED(r)) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r) << " at AssignIncomingCall(activeCall)";
      return r;
    }
    rope_v1::Rope request;
    if (result_t r = CopyAlpcPayload(message.ReadRope().View(), request); ZYN_FAILED(r)) return r;
    // Handles that came with the call: this process's own while it runs.
    vector_t<uint8_t> blockBytes;
    const auto rawBlock = Stream(message.ReadRope().View(), kHandleTransportStream, blockBytes);
    HandleTransportBlock block;
    if (result_t r = DecodeHandleTransportBlock(rawBlock && rawBlock->size() != 0 ? rawBlock : std::nullopt, &block,
                                                GetTracer());
        ZYN_FAILED(r)) {
      return r;
    }
    LocalHandlesHolder localHandles;
    if (!block.values.empty()) {
      if (result_t r = ConvertIncomingHandles(block, m_remoteProcess ? m_remoteProcess->get() : nullptr,
                                              static_cast<uint32_t>(m_peerPid), localHandles, GetTracer());
          ZYN_FAILED(r)) {
        return r;
      }
      std::vector<uint32_t> values;
      for (size_t i = 0; i < localHandles.size(); ++i) {
        values.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(localHandles[i])));
      }
      if (result_t r =
              request.AddNodeWithData(make_range(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4),
                                      remoting::stream_ids::Handles);
          ZYN_FAILED(r)) {
        return r;
      }
    }
    IncomingCallOutcome outcome;
    outcome.outType = static_cast<uint16_t>(CallType::ZynCallResponse);
    AlpcCallImpersonation context(message, GetTracer());
    if (const result_t processed =
            DispatchIncomingCall(call, header.common.callType, request.View(), outcome, &context);
        ZYN_FAILED(processed)) {
      return processed;
    }
    if (call.lent && message.GetState() == AlpcMessage::State::Incoming) {
      // A nested call sent its request as the answer to this request; the
      // message now holds the peer's last answer, which waits for this
      // call's own answer in its place.
      message.SetReplyPending(replyValues);
    }
    uint8_t responseBytes[kResponseHeaderSize];
    StoreResponseHeader(static_cast<uint16_t>(CallType::ZynCallResponse), header.callId, outcome.result,
                        /*sealed=*/true, responseBytes);
    if (result_t r = message.PrepareOutgoing(AlpcMessage::Type::Response, call.cookie); ZYN_FAILED(r)) {
      return r;
    }
    AlpcPortRef port;
    if (result_t r = AlpcPorts::GetGlobalAlpcPorts().FindPort(message.GetTargetPort(), port, nullptr); ZYN_FAILED(r)) {
      return r;
    }
    if (!port.IsLive()) {
      ZYN_TRACE(GetTracer(), 500) << "rmt\tCannot send response because port is closed already";
      return remoting::eDisconnected;
    }
    return message.Construct(port, std::span<const uint8_t>(responseBytes, sizeof responseBytes), outcome.answer);
  } catch (...) {
    return ManageException(GetTracer(), "rmt\t");
  }
}

result_t AlpcSession::SendRequest(SessionCallArgs& args) noexcept {
  if (args.request == nullptr || args.reply == nullptr) return eInvalidArgument;
  if (!IsAlive()) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed IsAlive(), cannot make call because session is inoperable";
    return eInvalidState;
  }
  const uint64_t index = m_port.load();
  if (index == AlpcPorts::kNone) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed m_port != AlpcPorts::PortIndex::None, cannot send request if there "
                                    "is no port";
    return eInvalidState;
  }
  try {
    const PeerIds peer = GetPeerIds();
    AlpcOutgoingCall call(*this, NextCallId(), ActiveIncomingCallId(), GetTracer());
    if (result_t r = call.own.AllocateIncoming(nullptr, nullptr, false); ZYN_FAILED(r)) return r;
    if (result_t r = AssignOutgoingCall(call); ZYN_FAILED(r)) return r;
    call.Track();
    if (call.synchronous) {
      call.own.SetOutgoing(index, AlpcMessage::Type::Request, NewCookie(), call.parentCookie);
      std::lock_guard<std::mutex> guard(m_portLock);
      call.own.SetSecurityContext(m_securityContext);
    } else {
      // The request travels as the answer the peer waits for.
      if (result_t r = call.message->PrepareOutgoing(AlpcMessage::Type::Request, NewCookie()); ZYN_FAILED(r)) return r;
    }
    TransportMessageRequestHeader header;
    header.common.callType = static_cast<uint16_t>(args.outCallType);
    header.common.sessionId = peer.sessionId;
    header.callId = call.callId;
    header.parentCallId = call.parentCallId;
    SetMessageIntegrityCode(GetSessionId(), GetSalt(), header.common);
    uint8_t headerBytes[kRequestHeaderSize];
    StoreHeader(header, headerBytes);
    ZYN_TRACE(GetTracer(), 700) << "rmt\tout: " << static_cast<unsigned long long>(GetSessionId()) << "." << call.callId
                                << " -> " << static_cast<unsigned long long>(peer.sessionId) << "." << call.parentCallId
                                << ", type " << header.common.callType;
    rope_v1::Rope request;
    if (result_t r = CopyAlpcPayload(*args.request, request); ZYN_FAILED(r)) return r;
    // Handles travel in the handle block, converted into the peer where possible.
    vector_t<uint8_t> handleBytes;
    if (result_t r = rope_v1::ReadStreamToVector(*args.request, remoting::stream_ids::Handles, &handleBytes);
        ZYN_FAILED(r)) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                   << " at ReadStreamToVector(args.out, stream_ids::Handles, handles), cannot get "
                                      "hanldes from outgoing packet";
      return r;
    }
    RemoteHandlesHolder remoteHandles(m_remoteProcess, GetTracer());
    if (handleBytes.size() >= 4) {
      std::vector<uint32_t> handles(handleBytes.size() / 4);
      std::memcpy(handles.data(), handleBytes.data(), handles.size() * 4);
      HandleTransportBlock block;
      if (result_t r = ConvertOutgoingHandles(handles, m_remoteProcess, remoteHandles, GetTracer(), &block);
          ZYN_FAILED(r)) {
        return r;
      }
      const std::vector<uint8_t> bytes = EncodeHandleTransportBlock(block);
      if (result_t r = request.AddNodeWithData(make_range(bytes.data(), bytes.size()), kHandleTransportStream);
          ZYN_FAILED(r)) {
        return r;
      }
    }
    AlpcPortRef port;
    if (result_t r = AlpcPorts::GetGlobalAlpcPorts().FindPort(index, port, nullptr); ZYN_FAILED(r)) return r;
    if (!port.IsLive()) {
      ZYN_TRACE(GetTracer(), 500) << "rmt\tUnable to send request because port is already closed";
      return remoting::eDisconnected;
    }
    if (result_t r = call.message->Construct(port, std::span<const uint8_t>(headerBytes, sizeof headerBytes), request);
        ZYN_FAILED(r)) {
      return r;
    }
    if (result_t r = Call(call, port); ZYN_FAILED(r)) return r;
    AlpcMessage& m = *call.message;
    // The answer is read in place: the message and the view it brought stay
    // this call's until it ends, and the payload is read once, by the copy
    // into the caller's reply below.
    if (result_t r = m.ParseBlocks(false); ZYN_FAILED(r)) return r;
    vector_t<uint8_t> storage;
    const auto raw = Stream(m.ReadRope().View(), remoting::stream_ids::TransportCallHeader, storage);
    TransportMessageResponseHeader response;
    if (!raw || ZYN_FAILED(LoadHeader(*raw, &response))) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed responseHeaderRaw.size() >= "
                                      "sizeof(rpc_protocol::TransportMessageResponseHeader), response header is too "
                                      "small, "
                                   << (raw ? raw->size() : 0);
      return eInvalidSize;
    }
    if (!rpc_protocol::CheckVersion(response.common.protocolVersion)) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed rpc_protocol::CheckVersion(responseHeader->protocolVersion), "
                                      "response has unsupported protocol version "
                                   << response.common.protocolVersion;
      return eInvalidVersion;
    }
    if (response.common.callType != static_cast<uint16_t>(args.inCallType)) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed responseHeader->callType == args.inCallType, wrong response "
                                      "packet type "
                                   << response.common.callType;
      return eInvalidType;
    }
    if (result_t r = VerifyMessageIntegrityCode(peer.sessionId, peer.salt, response.common); ZYN_FAILED(r)) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                   << " at VerifyMessageIntegrityCode(m_clientInfo.sessionId, m_clientInfo.salt, "
                                      "responseHeader), wrong MIC";
      return r;
    }
    if (ZYN_FAILED(response.result)) return response.result;
    return CopyAlpcPayload(m.ReadRope().View(), *args.reply);
  } catch (...) {
    return ManageException(GetTracer(), "rmt\t");
  }
}

result_t AlpcSession::Call(AlpcOutgoingCall& call, const AlpcPortRef& port) noexcept {
  if (!call.synchronous) return CallAsynchronously(call, port);
  // A synchronous exchange: the answer comes back as the reply of the send;
  // a nested request of the peer that comes instead is executed on this
  // thread and its answer sent the same way.
  AlpcMessage& message = *call.message;
  for (;;) {
    if (result_t r = m_transport->SendReceive(port, message); ZYN_FAILED(r)) return r;
    if (result_t r = message.ClassifyReply(); ZYN_FAILED(r)) return r;
    if (message.GetType() == AlpcMessage::Type::Response) return sOk;
    const result_t checked = CheckIncomingMessage(message);
    if (checked != sOk) {
      if (ZYN_FAILED(message.Reply(port, ZYN_FAILED(checked) ? checked : eUnexpected))) {
        message.ReleaseIncoming();
        return ZYN_FAILED(checked) ? checked : eUnexpected;
      }
    }
  }
}

result_t AlpcSession::CallAsynchronously(AlpcOutgoingCall& call, const AlpcPortRef& port) noexcept {
  // The request is the reply of the peer's pending request; the answer and
  // the peer's nested requests are delivered by workers.
  // Sent, the borrowed request is answered; from then on its message belongs
  // to the worker that delivers this call's answer into it.
  call.message->ClearReplyPending();
  if (result_t r = m_transport->Send(port, *call.message); ZYN_FAILED(r)) return r;
  AlpcMessage& nested = *call.nested;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(call.lock);
      call.event.wait(guard, [&call] { return call.received || call.nestedPresent; });
      if (!call.nestedPresent) break;
      if (call.received) {
        // Answered (or cancelled) meanwhile: the nested request is refused.
        nested.SetResult(eInvalidState);
        nested.Reset(false);
        call.nestedPresent = false;
        continue;
      }
    }
    vector_t<uint8_t> storage;
    const auto raw = Stream(nested.ReadRope().View(), remoting::stream_ids::TransportCallHeader, storage);
    TransportMessageRequestHeader header;
    result_t handled = raw ? LoadHeader(*raw, &header) : eInvalidSize;
    if (ZYN_SUCCEEDED(handled)) handled = HandleIncomingCall(nested, header);
    bool answered = true;
    if (handled != sOk && ZYN_FAILED(nested.Reply(port, ZYN_FAILED(handled) ? handled : eUnexpected))) {
      answered = false;
    }
    result_t sent = sOk;
    {
      std::lock_guard<std::mutex> guard(call.lock);
      if (answered) sent = m_transport->Send(port, nested);
      if (answered && ZYN_SUCCEEDED(sent)) nested.MarkAnswered();
      nested.ClearReplyPending();
      nested.Reset(false);
      call.nestedPresent = false;
    }
    if (ZYN_FAILED(sent)) return sent;
  }
  {
    // No delivery may still be on its way to this call when it ends.
    std::unique_lock<std::mutex> guard(call.lock);
    call.event.wait(guard, [&call] { return call.pendingNested == 0; });
    if (call.nestedPresent) {
      nested.SetResult(eInvalidState);
      nested.Reset(false);
      call.nestedPresent = false;
    }
  }
  if (ZYN_FAILED(call.result)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(call.result)
                                 << " at call.GetResponseResult(), response failed";
    return call.result;
  }
  return sOk;
}

}  // namespace zyn::transport::alpc
