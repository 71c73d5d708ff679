// The Windows RPC session: binding, handshake, framed calls and the
// receiving half of a call.
#include "zyn/transport/rpc/rpc_session.h"

#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "platform/win/sync/handle.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"
#include "zyn/transport/alpc/access/impersonation_policy.h"
#include "zyn/transport/alpc/handle_transport/handle_transport.h"
#include "zyn/transport/call_impersonation.h"
#include "zyn/transport/common/advanced_packet.h"
#include "zyn/transport/common/call_header.h"
#include "zyn/transport/common/connect_message.h"
#include "zyn/transport/name_service/name_resolver.h"

namespace zyn::transport::rpc {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;

// The record of one outgoing call, kept on the stack of Exchange. It adds nothing to its base.
class OutgoingCall final : public OutgoingActiveCall {
 public:
  using OutgoingActiveCall::OutgoingActiveCall;
};
// The same for one call being served, on the stack of OnIncomingCall.
class IncomingCall final : public IncomingActiveCall {
 public:
  using IncomingActiveCall::IncomingActiveCall;
};

// Handle values travel only in the handle block: a peer's own stream 2 (or
// block) never reaches a stub as handles of this process.
constexpr uint32_t kNotPayload[] = {alpc::kHandleTransportStream, remoting::stream_ids::Handles};

// The call context of one incoming call: impersonates the caller over the
// call's binding. Lives on the serving thread's stack for the call.
class CallImpersonation final : public NestedCallImpersonation {
 public:
  // The binding is borrowed from the runtime for the call and is not freed here.
  explicit CallImpersonation(win::RPC_BINDING_HANDLE binding) noexcept : m_binding(binding) {}
  // EndAll is called here and not left to the base destructor, because by then a virtual call no
  // longer reaches this class's EndImpersonation.
  ~CallImpersonation() { EndAll(); }
  // An impersonation still held when the call ends is ended with it.
  void End() noexcept { EndAll(); }

 private:
  // Impersonation applies to the calling thread, so beginning and ending must happen on the thread
  // that serves the call. The runtime's status is reduced to eUnexpected.
  result_t BeginImpersonation() noexcept override {
    return win::RpcImpersonateClient(m_binding) == win::RPC_S_OK ? sOk : eUnexpected;
  }
  void EndImpersonation() noexcept override { (void)win::RpcRevertToSelf(); }

  win::RPC_BINDING_HANDLE m_binding;
};

}  // namespace

// Appends the request's parts in a fixed order: call header, handle block and skip node when there
// are handles, then the payload. A failure can leave out partly filled, so the caller must drop
// the rope and not send it.
result_t ComposeRequest(const uint8_t (&header)[kRequestHeaderSize], const alpc::HandleTransportBlock& block,
                        const rope_v1::RopeNode& payload, rope_v1::Rope* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (const result_t r = out->AddNodeWithData(make_range(static_cast<const uint8_t*>(header), kRequestHeaderSize),
                                              remoting::stream_ids::TransportCallHeader);
      ZYN_FAILED(r)) {
    return r;
  }
  // Without handles neither the block nor the skip node is added, and the request is just the
  // header and the payload.
  if (!block.values.empty()) {
    try {
      const std::vector<uint8_t> bytes = alpc::EncodeHandleTransportBlock(block);
      if (const result_t r = out->AddNodeWithData(make_range(bytes.data(), bytes.size()), alpc::kHandleTransportStream);
          ZYN_FAILED(r)) {
        return r;
      }
    } catch (...) {
      return eOutOfMemory;
    }
    // The request's own copy of the values is skipped: the handle block is
    // the only place they travel, and the packet carries no stream 2.
    const size_t skip = out->GetSize();
    // The size taken before the append is the index of the new node. The skip node covers the
    // stream's byte length, so 3 handle values make it 12 bytes long.
    if (const result_t r = out->AddNodesBack(1); ZYN_FAILED(r)) return r;
    (*out)[skip] = rope_v1::MakeSkipNode(remoting::stream_ids::Handles, block.values.size() * sizeof(uint32_t));
  }
  return SessionBase::CopyPayload(payload, out);
}

// Contacts nobody: OpenRpcHandle makes the binding later and ClientBindServer the context handle.
// The client interface takes the peer's instance id, not this transport's own, since it must match
// what the peer registered; it has no dispatch table because a client serves no procedures through
// it.
RpcSession::RpcSession(RpcTransport& transport, CommonTransport& common, const NamingServiceEndpoint& endpoint) noexcept
    : SessionBase(common.GetServiceLocator(), transport.Tracer(), common.GetInstanceId(), common.ConnectionFactory()),
      m_transport(&transport),
      m_anchor(common.Anchor()),
      m_endpoint(endpoint),
      m_clientInterface(MakeTransportRpcInterface(endpoint.instanceId, nullptr)) {}

// Frees local state only: RpcSsDestroyClientContext does not call the server. Telling the peer is
// the job of ClientBindClose, so an orderly end goes through Disconnect first.
RpcSession::~RpcSession() {
  if (m_context != nullptr) win::RpcSsDestroyClientContext(&m_context);
  if (m_binding != nullptr) win::RpcBindingFree(&m_binding);
}

// Opening the peer's process is optional. Only a failed InitializeORPCConnection fails Init;
// without the process handle the session still works and m_remoteProcess stays empty.
result_t RpcSession::Init() noexcept {
  if (const result_t r = InitializeORPCConnection(); ZYN_FAILED(r)) return r;
  const auto pid = static_cast<uint32_t>(m_endpoint.remotePid);
  // A remote id that does not fit in 32 bits is not opened: 0x100000004 would narrow to 4 and name
  // an unrelated process.
  win::HANDLE process = pid == m_endpoint.remotePid ? win::OpenProcess(win::PROCESS_DUP_HANDLE, false, pid) : nullptr;
  if (process == nullptr) {
    ZYN_TRACE(GetTracer(), kInf) << "rmt\tSession: cannot open remote process, " << win::GetLastError();
    return sOk;
  }
  try {
    m_remoteProcess = std::make_shared<const PeerProcessHandle>(process);
  } catch (...) {
    // No shared owner was created, so the raw handle is closed here, and the session goes on as if
    // the process could not be opened.
    win::CloseHandle(process);
  }
  return sOk;
}

result_t RpcSession::GetImplementation(uint32_t tag, void** out) noexcept {
  return OwnImplementation(tag, RpcImplementationTag, this, out);
}

result_t RpcSession::GetEndpoint(NamingServiceEndpoint* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = m_endpoint;
  return sOk;
}

result_t RpcSession::GetTransport(CommonTransport** out) noexcept { return CommonTransport::FromAnchor(m_anchor, out); }

// Resolves the peer's endpoint and installs a binding to it. The new binding stays in a local
// variable until every step has succeeded, so a failure leaves m_binding as it was, and each
// failure path after its creation has to free it.
result_t RpcSession::OpenRpcHandle() noexcept {
  std::deque<name_service::RpcEndpointEntry> entries;
  if (const result_t r = m_transport->EnumServerEndpoints(m_endpoint, &entries); ZYN_FAILED(r)) return r;
  if (entries.empty()) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed !rpcEndpoints.empty(), no such endpoint: "
                                 << static_cast<unsigned long long>(m_endpoint.remotePid) << ":"
                                 << static_cast<unsigned long long>(m_endpoint.instanceId);
    return eNotFound;
  }
  win::RPC_BINDING_HANDLE binding = nullptr;
  win::RPC_STATUS status = 0;
  // Only the first entry is used. A ready handle is moved out and set null in the entry, so it has
  // one owner: this function, then m_binding. Without a handle, the binding is made from the
  // entry's string.
  if (entries.front().handle != nullptr) {
    binding = entries.front().handle;
    entries.front().handle = nullptr;
  } else {
    status = win::RpcBindingFromStringBindingA(entries.front().binding.c_str(), &binding);
  }
  // The shortest communication timeout makes a call to an unreachable peer fail early instead of
  // holding the caller. It is skipped when making the binding already failed.
  if (status == 0) status = win::RpcMgmtSetComTimeout(binding, win::RPC_C_BINDING_MIN_TIMEOUT);
  if (status != 0) {
    // The binding is null when the string was refused, but not when setting the timeout failed.
    if (binding != nullptr) win::RpcBindingFree(&binding);
    return RpcStatusToResult(status);
  }
  // A process that runs as a system account lets only a peer that runs as
  // one too impersonate it; any other peer, or one whose identity cannot be
  // told, gets identification rights only.
  if (alpc::IsImpersonationAllowed(GetTracer(), m_endpoint.remotePid, m_endpoint.instanceId) != sOk) {
    ZYN_TRACE(GetTracer(), kImp) << "rmt\tOpenRpcHandle: remote process doesn't run as system - disable impersonation";
    // If the restriction cannot be set, the binding is given up; continuing would let the peer
    // impersonate this process with the default rights.
    if (const result_t r = DisableImpersonation(binding); ZYN_FAILED(r)) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                   << " at m_transport->DisableImpersonation(this), cannot disable impersonation for "
                                      "client "
                                   << static_cast<unsigned long long>(m_endpoint.remotePid) << ":"
                                   << static_cast<unsigned long long>(m_endpoint.instanceId);
      win::RpcBindingFree(&binding);
      return r;
    }
    ZYN_TRACE(GetTracer(), kImp) << "rmt\tOpenRpcHandle: impersonation for client "
                                 << static_cast<unsigned long long>(m_endpoint.remotePid) << ":"
                                 << static_cast<unsigned long long>(m_endpoint.instanceId) << " is disabled";
  }
  // The lock covers only the swap, not the lookup and security calls above. A binding from an
  // earlier open is freed here, so opening again does not leak it.
  std::lock_guard<std::mutex> guard(m_contextLock);
  if (m_binding != nullptr) win::RpcBindingFree(&m_binding);
  m_binding = binding;
  return sOk;
}

// At the identify level the peer can learn who the caller is but cannot act as the caller. The
// null principal and null credentials select the defaults, which means the identity of the current
// logon. It must run before the first call on the binding, because static tracking fixes the
// identity then.
result_t RpcSession::DisableImpersonation(win::RPC_BINDING_HANDLE binding) noexcept {
  const win::RPC_SECURITY_QOS qos{1, 0, win::RPC_C_QOS_IDENTITY_STATIC, win::RPC_C_IMP_LEVEL_IDENTIFY};
  return RpcStatusToResult(win::RpcBindingSetAuthInfoExW(binding, nullptr, win::RPC_C_AUTHN_LEVEL_DEFAULT,
                                                         win::RPC_C_AUTHN_DEFAULT, nullptr, 0, &qos));
}

// Calls procedure 0 with the id the peer gave its session, and keeps the returned context handle
// in m_context. Through that handle the runtime ties the peer's session to this client and can run
// it down there if the client disappears.
result_t RpcSession::ClientBindServer(uint64_t peerSessionId) noexcept {
  // Held shared until the method returns, so whoever wants this mutex exclusively waits for the
  // call to finish.
  std::shared_lock<std::shared_mutex> running;
  if (!m_transport->LockRunning(running)) return eInvalidState;
  win::RPC_MESSAGE m{};
  {
    // The binding is copied under the lock and the lock released, so m_contextLock is not held
    // while waiting for the peer.
    std::lock_guard<std::mutex> guard(m_contextLock);
    m.Handle = m_binding;
  }
  m.RpcInterfaceInformation = &m_clientInterface;
  m.ProcNum = kProcBind;
  m.BufferLength = 8;
  // A session without a binding gets an invalid-argument status here and never reaches the
  // runtime.
  win::RPC_STATUS status = m.Handle == nullptr ? win::RPC_S_INVALID_ARG : win::I_RpcGetBuffer(&m);
  if (status != 0) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tClientBindServer failed, RpcStatus is " << status;
    return RpcStatusToResult(RpcExtendedErrorTrace(status, GetTracer()));
  }
  // The request body is nothing but the 8-byte session id, which is why BufferLength is 8.
  std::memcpy(m.Buffer, &peerSessionId, 8);
  status = win::I_RpcSendReceive(&m);
  if (status != 0) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tClientBindServer call failed, RpcStatus is " << status;
    return RpcStatusToResult(RpcExtendedErrorTrace(status, GetTracer()));
  }
  result_t r = sOk;
  // The length is checked first because unmarshalling reads a full 20-byte context handle. A
  // shorter reply fails the bind and leaves m_context alone.
  if (m.BufferLength < kContextHandleSize) {
    r = eRpcCallFailed;
  } else {
    std::lock_guard<std::mutex> guard(m_contextLock);
    win::NDRCContextUnmarshall(&m_context, m_binding, m.Buffer, m.DataRepresentation);
  }
  // Reached for a short reply as well, so the reply buffer is released either way.
  win::I_RpcFreeBuffer(&m);
  return r;
}

// Tells the peer through procedure 1 that the context is finished, and releases the local handle
// even when that call fails.
result_t RpcSession::ClientBindClose() noexcept {
  win::NDR_CCONTEXT context = nullptr;
  win::RPC_BINDING_HANDLE binding = nullptr;
  {
    // Taking the context and clearing the member is one step under the lock. Of two threads
    // closing at once, one gets the handle and the other gets eInvalidState.
    std::lock_guard<std::mutex> guard(m_contextLock);
    context = m_context;
    m_context = nullptr;
    binding = m_binding;
  }
  if (context == nullptr) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed connectionContext.IsValid(), transport binding already closed";
    return eInvalidState;
  }
  std::shared_lock<std::shared_mutex> running;
  result_t r = eInvalidState;
  // When the transport is no longer running, the peer is not called; the context is only destroyed
  // locally and the result stays eInvalidState.
  if (m_transport->LockRunning(running)) {
    win::RPC_MESSAGE m{};
    m.Handle = binding;
    m.RpcInterfaceInformation = &m_clientInterface;
    m.ProcNum = kProcClose;
    m.BufferLength = kContextHandleSize;
    win::RPC_STATUS status = win::I_RpcGetBuffer(&m);
    if (status != 0) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tClientBindClose failed, RpcStatus is " << status;
    } else {
      // The peer finds its session by this handle, so the handle itself is the whole request body.
      win::NDRCContextMarshall(context, m.Buffer);
      status = win::I_RpcSendReceive(&m);
      if (status != 0) {
        ZYN_TRACE(GetTracer(), kErr) << "rmt\tClientBindClose call failed, RpcStatus is " << status;
      } else {
        // A server that has closed the context sends back a null handle, and unmarshalling that
        // frees the local one and sets context to null.
        if (m.BufferLength >= kContextHandleSize)
          win::NDRCContextUnmarshall(&context, binding, m.Buffer, m.DataRepresentation);
        win::I_RpcFreeBuffer(&m);
      }
    }
    r = RpcStatusToResult(status);
  }
  // Still set if the call was not made, failed or did not return a null handle; without this the
  // local handle would leak.
  if (context != nullptr) win::RpcSsDestroyClientContext(&context);
  return r;
}

// One round trip through procedure 2. It registers the call, signs a header, converts file handles
// for the peer, packs everything into the runtime's buffer, sends it, then parses and checks the
// reply. The return value covers the exchange itself; what the peer answered goes to callResult,
// which is written only after all header checks have passed.
result_t RpcSession::Exchange(CallType outType, CallType inType, uint64_t peerSessionId,
                              const rope_v1::RopeNode& payload, rope_v1::Rope* reply, result_t* callResult) noexcept {
  // The parent id is that of the incoming call being served, if there is one, so the peer can
  // relate a nested call to its own call that caused it.
  OutgoingCall call(*this, NextCallId(), ActiveIncomingCallId());
  if (const result_t r = AssignOutgoingCall(call); ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r) << " at AssignOutgoingCall(activeCall)";
    return r;
  }
  TransportMessageRequestHeader header;
  header.common.callType = static_cast<uint16_t>(outType);
  header.common.sessionId = peerSessionId;
  header.callId = call.callId;
  header.parentCallId = call.parentCallId;
  // During the handshake the peer does not have this session's id and salt yet, so the code is
  // made for AnySession with salt 0. Later calls use this session's own values, which the peer's
  // OnIncomingCall checks against its client info.
  if (outType == CallType::ServiceRequest) {
    SetMessageIntegrityCode(AnySession, 0, header.common);
  } else {
    SetMessageIntegrityCode(GetSessionId(), GetSalt(), header.common);
  }
  ZYN_TRACE(GetTracer(), kInf) << "rmt\tout: " << static_cast<unsigned long long>(GetSessionId()) << "." << call.callId
                               << " -> " << static_cast<unsigned long long>(peerSessionId) << "." << call.parentCallId
                               << ", type " << unsigned{header.common.callType};
  uint8_t headerBytes[kRequestHeaderSize];
  StoreHeader(header, headerBytes);
  // File handles: converted into the peer where its process could be
  // opened. What was put into the peer is closed there when the call ends
  // (the peer made its own copies).
  vector_t<uint8_t> handleBytes;
  if (const result_t r = rope_v1::ReadStreamToVector(payload, remoting::stream_ids::Handles, &handleBytes);
      ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                 << " at ReadStreamToVector(args.out, stream_ids::Handles, handles), cannot get "
                                    "hanldes from outgoing packet";
    return r;
  }
  // Declared at function level so that it outlives the send and the wait for the reply; in a
  // narrower scope the peer's handles could be closed before it copied them.
  RemoteHandlesHolder sentHandles(m_remoteProcess, GetTracer());
  alpc::HandleTransportBlock block;
  // Each value takes 4 bytes, so a 12-byte stream holds 3 handles.
  const size_t handleCount = handleBytes.size() / sizeof(uint32_t);
  if (handleCount != 0) {
    try {
      std::vector<uint32_t> handles(handleCount);
      // Copied into a real uint32_t array because the byte vector's type promises no such
      // alignment.
      std::memcpy(handles.data(), handleBytes.data(), handleCount * sizeof(uint32_t));
      if (const result_t r = alpc::ConvertOutgoingHandles(handles, m_remoteProcess, sentHandles, GetTracer(), &block);
          ZYN_FAILED(r)) {
        return r;
      }
    } catch (...) {
      return eOutOfMemory;
    }
  }
  rope_v1::Rope request;
  if (const result_t r = ComposeRequest(headerBytes, block, payload, &request); ZYN_FAILED(r)) return r;

  // Taken only after the local preparation, then held until the method returns, so it spans both
  // the send and the reading of the reply.
  std::shared_lock<std::shared_mutex> running;
  if (!m_transport->LockRunning(running)) return eInvalidState;
  AdvancedProtocolProcessorOut out(request.View());
  // Only one contiguous range is offered for the packet, so an interleaved one is refused.
  // BufferLength has 32 bits: without the size check, 0x100000010 bytes would be requested as 16
  // and the packet would not fit.
  if (out.IsInterleaved() || out.GetPacketSize() > 0xFFFFFFFFu) return eNotSupported;
  if (ZYN_FAILED(out.Status())) return out.Status();
  win::RPC_MESSAGE m{};
  {
    std::lock_guard<std::mutex> guard(m_contextLock);
    m.Handle = m_binding;
  }
  m.RpcInterfaceInformation = &m_clientInterface;
  m.ProcNum = kProcInvoke;
  m.BufferLength = static_cast<uint32_t>(out.GetPacketSize());
  win::RPC_STATUS status = m.Handle == nullptr ? win::RPC_S_INVALID_ARG : win::I_RpcGetBuffer(&m);
  if (status != 0) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tClientInvoke failed, RpcStatus is " << status;
    return RpcStatusToResult(status);
  }
  const range_t<uint8_t> where[] = {make_range(static_cast<uint8_t*>(m.Buffer), size_t{m.BufferLength})};
  // The packet is built directly in the buffer that is sent, which saves a second copy of the
  // whole request.
  if (const result_t r = out.ConstructPacket(make_range(where, 1)); ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                 << " at outProc.ConstructPacket(zyn::make_range(&outgoingRange, 1))";
    // The buffer was obtained but will not be sent, so nothing else would release it.
    win::I_RpcFreeBuffer(&m);
    return r;
  }
  status = win::I_RpcSendReceive(&m);
  if (status != 0) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tClientInvoke call failed, RpcStatus is " << status;
    // The extended records belong to this thread's last failed call, so they are read before any
    // other RPC call.
    return RpcStatusToResult(RpcExtendedErrorTrace(status, GetTracer()));
  }
  rope_v1::Rope received;
  // I_RpcSendReceive has put the reply's buffer and length into m, so this range must be made
  // after the call; the one used for the request no longer applies.
  const range_t<const uint8_t> input[] = {make_range(static_cast<const uint8_t*>(m.Buffer), size_t{m.BufferLength})};
  const result_t parsed = AdvancedProtocolProcessorIn(received, GetTracer()).ParsePacket(make_range(input, 1), true);
  // Freed before the parse result is looked at, so success and failure both release it. Nothing
  // below may use m.Buffer.
  win::I_RpcFreeBuffer(&m);
  if (ZYN_FAILED(parsed)) return parsed;
  vector_t<uint8_t> raw;
  // A missing header stream and a short one are treated alike, and both stop before LoadHeader
  // sees the bytes.
  if (ZYN_FAILED(rope_v1::ReadStreamToVector(received.View(), remoting::stream_ids::TransportCallHeader, &raw)) ||
      raw.size() < kResponseHeaderSize) {
    ZYN_TRACE(GetTracer(), kErr)
        << "rmt\tFailed responseHeaderRaw.size() >= "
           "sizeof(rpc_protocol::TransportMessageResponseHeader), response header is too small, "
        << static_cast<unsigned long long>(raw.size());
    return eInvalidSize;
  }
  TransportMessageResponseHeader response;
  if (const result_t r = LoadHeader(make_range(static_cast<const uint8_t*>(raw.data()), raw.size()), &response);
      ZYN_FAILED(r)) {
    return r;
  }
  // The version comes before the other fields, since their meaning depends on it.
  if (!rpc_protocol::CheckVersion(response.common.protocolVersion)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed rpc_protocol::CheckVersion(responseHeader->protocolVersion), response "
                                    "has unsupported protocol version "
                                 << unsigned{response.common.protocolVersion};
    return eInvalidVersion;
  }
  // Each caller names the one answer it accepts: ConnectToPeer, for example, sends ServiceRequest
  // and takes only ServiceResponse.
  if (response.common.callType != static_cast<uint16_t>(inType)) {
    ZYN_TRACE(GetTracer(), kErr)
        << "rmt\tFailed responseHeader->callType == args.inCallType, wrong response packet type "
        << unsigned{response.common.callType};
    return eInvalidType;
  }
  *callResult = response.result;
  // A reply carries no handles: values a peer put in stream 2 are not
  // handles of this process (a caller would close them as its own).
  return CopyPayload(received.View(), reply, kNotPayload);
}

// Sends to the session id learned from the peer and merges two results: a failed exchange is
// returned first, otherwise the peer's own result. The reply can therefore be filled even when the
// returned result is a failure.
result_t RpcSession::SendRequest(SessionCallArgs& args) noexcept {
  if (args.request == nullptr || args.reply == nullptr) return eInvalidArgument;
  result_t callResult = eUnexpected;
  if (const result_t r = Exchange(args.outCallType, args.inCallType, GetClientInfo().sessionId, *args.request,
                                  args.reply, &callResult);
      ZYN_FAILED(r)) {
    return r;
  }
  return callResult;
}

// The connecting side of the handshake, in a fixed order: open the binding, exchange the connect
// messages, then bind the context handle. The last step needs the session id that arrives in the
// peer's answer, so it cannot move up.
result_t RpcSession::ConnectToPeer(CommonTransport* transport, const ConnectMessage& out, ConnectMessage* in) noexcept {
  if (transport == nullptr || in == nullptr) return eInvalidArgument;
  if (const result_t r = OpenRpcHandle(); ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r) << " at OpenRpcHandle(), cannot open RPC handle";
    return r;
  }
  vector_t<uint8_t> body;
  if (const result_t r = transport->SerializeServiceMessage(out, &body); ZYN_FAILED(r)) return r;
  rope_v1::Rope request;
  if (const result_t r = request.AddNodeWithData(std::move(body), remoting::stream_ids::TransportServiceMessage);
      ZYN_FAILED(r)) {
    return r;
  }
  rope_v1::Rope reply;
  result_t serviceResult = eUnexpected;
  // The peer's session id is 0 here because it is not known until the answer has been read.
  if (const result_t r =
          Exchange(CallType::ServiceRequest, CallType::ServiceResponse, 0, request.View(), &reply, &serviceResult);
      ZYN_FAILED(r)) {
    return r;
  }
  // Two more results are checked once the exchange has worked: the one in the response header,
  // then the one carried with the service message.
  if (ZYN_FAILED(serviceResult)) return serviceResult;
  result_t messageResult = sOk;
  if (const result_t r = ReadServiceMessage(reply.View(), transport->Serializer(), GetTracer(), in, &messageResult);
      ZYN_FAILED(r)) {
    return r;
  }
  if (ZYN_FAILED(messageResult)) return messageResult;
  if (const result_t r = ClientBindServer(in->sessionId); ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                 << " at m_transport->ClientBindServer(this), cannot bind context handle";
    return r;
  }
  return sOk;
}

// The accepting side of the handshake. It opens a binding back to the connecting peer and binds to
// the session id already present in its message, so each side ends up holding a context handle of
// the other. The outgoing message is left untouched.
result_t RpcSession::FillConnectMessage(CommonTransport*, const ConnectMessage& in, ConnectMessage*) noexcept {
  if (const result_t r = OpenRpcHandle(); ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r) << " at OpenRpcHandle(), cannot open RPC handle";
    return r;
  }
  if (const result_t r = ClientBindServer(in.sessionId); ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                 << " at m_transport->ClientBindServer(this), cannot bind context handle";
    return r;
  }
  return sOk;
}

// Succeeds even if the peer cannot be told, so it can be called repeatedly and on a session that
// was never bound. The check only avoids the error trace of ClientBindClose; when two threads pass
// it together, that method still lets just one close.
result_t RpcSession::Disconnect() noexcept {
  bool held = false;
  {
    std::lock_guard<std::mutex> guard(m_contextLock);
    held = m_context != nullptr;
  }
  if (held) (void)ClientBindClose();
  return sOk;
}

// Serves one request on the runtime's thread: header, session state, integrity code, handle block,
// registration, dispatch, reply. The order matters, as each step relies on what the previous one
// established. A returned failure means no usable reply was built; the result of the called method
// travels inside the response header instead.
result_t RpcSession::OnIncomingCall(win::RPC_BINDING_HANDLE binding, const rope_v1::RopeNode& request,
                                    rope_v1::Rope* reply) noexcept {
  vector_t<uint8_t> raw;
  if (ZYN_FAILED(rope_v1::ReadStreamToVector(request, remoting::stream_ids::TransportCallHeader, &raw)) ||
      raw.size() < kRequestHeaderSize) {
    return eInvalidSize;
  }
  TransportMessageRequestHeader header;
  if (const result_t r = LoadHeader(make_range(static_cast<const uint8_t*>(raw.data()), raw.size()), &header);
      ZYN_FAILED(r)) {
    return r;
  }
  const SessionState state = GetState();
  // Disconnecting still accepts calls, so after a soft run-down requests can be served until the
  // session is closed.
  if (state != SessionState::Connected && state != SessionState::Disconnecting) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tFailed IsCallAvailable(false)";
    return eInvalidState;
  }
  // The code is checked once the state is known to hold the peer's values.
  if (const result_t r = VerifyMessageIntegrityCode(GetClientInfo().sessionId, GetClientInfo().salt, header.common);
      ZYN_FAILED(r)) {
    ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                 << " at VerifyMessageIntegrityCode(m_clientInfo.sessionId, m_clientInfo.salt, "
                                    "messageHeader), wrong MIC";
    return r;
  }
  ZYN_TRACE(GetTracer(), kInf) << "rmt\tin: " << static_cast<unsigned long long>(GetSessionId()) << "."
                               << header.parentCallId << " <- "
                               << static_cast<unsigned long long>(GetClientInfo().sessionId) << "." << header.callId
                               << ", type " << unsigned{header.common.callType};
  // The method is noexcept, so an exception from the containers or the dispatched code would end
  // the process; the handler below turns it into a result.
  try {
    // The handle block is checked before anything is registered or dispatched.
    vector_t<uint8_t> blockBytes;
    // Stays empty when the stream is missing or has no bytes, so the decoder can tell a request
    // without a block from one with a malformed block.
    std::optional<range_t<const uint8_t>> rawBlock;
    if (ZYN_SUCCEEDED(rope_v1::ReadStreamToVector(request, alpc::kHandleTransportStream, &blockBytes)) &&
        blockBytes.size() != 0) {
      rawBlock = make_range(static_cast<const uint8_t*>(blockBytes.data()), blockBytes.size());
    }
    alpc::HandleTransportBlock block;
    if (const result_t r = alpc::DecodeHandleTransportBlock(rawBlock, &block, GetTracer()); ZYN_FAILED(r)) return r;
    // Declared before the payload and the local handles, so it is destroyed after them: the
    // handles are closed while the call is still registered.
    IncomingCall call(*this, header.callId, header.parentCallId);
    if (const result_t r = AssignIncomingCall(call); ZYN_FAILED(r)) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r) << " at AssignIncomingCall(activeCall)";
      return r;
    }
    rope_v1::Rope payload;
    if (const result_t r = CopyPayload(request, &payload, kNotPayload); ZYN_FAILED(r)) return r;
    // Handles of this process for the call's values (closed when the call
    // ends, after the reply is built); the stub sees them as stream 2.
    LocalHandlesHolder localHandles;
    if (!block.values.empty()) {
      // The peer's process handle may be null when Init could not open it; the peer's PID is
      // passed as well.
      if (const result_t r =
              alpc::ConvertIncomingHandles(block, m_remoteProcess ? m_remoteProcess->get() : nullptr,
                                           static_cast<uint32_t>(m_endpoint.remotePid), localHandles, GetTracer());
          ZYN_FAILED(r)) {
        return r;
      }
      std::vector<uint32_t> values(localHandles.size());
      for (size_t i = 0; i < localHandles.size(); ++i) {
        // Windows handles have only 32 significant bits, so the narrowing loses nothing even in a
        // 64-bit process.
        values[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(localHandles[i]));
      }
      if (const result_t r = payload.AddNodeWithData(
              make_range(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(uint32_t)),
              remoting::stream_ids::Handles);
          ZYN_FAILED(r)) {
        return r;
      }
    }
    // Creating the object does not impersonate anyone; it only gives the dispatched code the means
    // to ask for it.
    CallImpersonation impersonation(binding);
    IncomingCallOutcome outcome;
    outcome.outType = static_cast<uint16_t>(CallType::ZynCallResponse);
    const result_t dispatched =
        DispatchIncomingCall(call, header.common.callType, payload.View(), outcome, &impersonation);
    // Ended before the reply is built, so the rest of the method runs under this process's own
    // identity and not the caller's.
    impersonation.End();
    // This is a failure to dispatch at all. A method that ran and failed is reported through
    // outcome.result in the header below.
    if (ZYN_FAILED(dispatched)) return dispatched;
    uint8_t bytes[kResponseHeaderSize];
    // The call id repeats the one from the request, so the answer names the call it belongs to.
    StoreResponseHeader(outcome.outType, call.callId, outcome.result, /*sealed=*/false, bytes);
    if (const result_t r = reply->AddNodeWithData(make_range(static_cast<const uint8_t*>(bytes), sizeof bytes),
                                                  remoting::stream_ids::TransportCallHeader);
        ZYN_FAILED(r)) {
      ZYN_TRACE(GetTracer(), kErr) << "rmt\tError " << ResultCode(r)
                                   << " at out.AddNodeWithData(zyn::make_range(reinterpret_cast<const uint8_t*>("
                                      "responseHeader), sizeof(rpc_protocol::TransportMessageResponseHeader)), "
                                      "stream_ids::TransportCallHeader)";
      return r;
    }
    // Handles of this process mean nothing to the peer: a reply carries none.
    return CopyPayload(outcome.answer.View(), reply, kNotPayload);
  } catch (...) {
    return ManageException(GetTracer(), "rmt\t");
  }
}

// Ends the session when the peer's context handle goes away: softly after an orderly close, hard
// otherwise. A soft run-down moves a connected session to Disconnecting, a hard one straight to
// Disconnected, and the close itself follows.
void RpcSession::RunDown(bool soft) noexcept {
  ZYN_TRACE(GetTracer(), kImp) << "rmt\tClient " << static_cast<unsigned long long>(GetSessionId())
                               << " is running down " << (soft ? "soft" : "hard");
  const SessionState target = soft ? SessionState::Disconnecting : SessionState::Disconnected;
  // The returned value is read as the state that was found. Connected means the change was made
  // and the loop is skipped; any other live state is moved to Disconnected by the loop.
  SessionState previous = ChangeState(target, SessionState::Connected);
  while (previous != SessionState::Connected && previous != SessionState::Disconnected) {
    if (previous == SessionState::Dead) return;
    // The state just seen is the expected one, so a change by another thread in between is noticed
    // and tried again with the newer state. A session found in Disconnecting goes to Disconnected
    // here, even in a soft run-down.
    previous = ChangeState(SessionState::Disconnected, previous);
    if (previous == SessionState::Disconnected || previous == SessionState::Dead) break;
  }
  // Another thread may have finished the session in the meantime, and a dead one must not be
  // closed again.
  if (GetState() == SessionState::Dead) return;
  // An orderly close arrives inside the peer's own close, which waits for
  // this routine: closing here must not wait in turn (the close tells the
  // peer through procedure 1 as well), so it runs on the transport's pool.
  if (soft) {
    (void)CloseAsync(nullptr);
  } else {
    (void)CloseSession(true);
  }
}

}  // namespace zyn::transport::rpc
