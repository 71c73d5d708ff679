// The Windows RPC transport: the transport object, its server and the server
// routines of its interface.
#include "zyn/transport/rpc/rpc_transport.h"

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/win/module/module.h"
#include "platform/win/sync/tls.h"
#include "platform/win/system/process.h"
#include "zyn/base/trace.h"
#include "zyn/transport/alpc/access/impersonation_policy.h"
#include "zyn/transport/common/advanced_packet.h"
#include "zyn/transport/common/call_header.h"
#include "zyn/transport/common/catalog.h"
#include "zyn/transport/common/random_engine.h"
#include "zyn/transport/name_service/name_resolver.h"
#include "zyn/transport/rpc/rpc_session.h"
#include "zyn/transport/rpc_entries/register_if3.h"
#include "zyn/transport/rundown/rpc_rundown.h"

namespace zyn::transport::rpc {
namespace {

// Serves one Windows RPC interface per transport and routes what arrives on it. The runtime enters
// through the three server routines: bind turns a session id into a context handle, invoke unpacks
// a packet, hands it to the static `OnIncomingPacket` and packs the reply, and close or rundown
// ends the session. Handshakes find their transport by the instance id inside the interface id;
// framed calls find their session by the id in the call header. `Init` must succeed before
// `StartServer`, because it builds the interface record that gets registered. The rundown routine
// and its wrap status are shared by the whole process under one lock.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;
constexpr uint32_t kDbg = ITracer::tlDBG;
constexpr uint32_t kAlw = ITracer::tlALW;

// The process-wide state of every RpcTransport.
struct ProcessState {
  // Held for the whole installation of the wrapper, so a second transport starting meanwhile waits
  // and then finds the outcome recorded.
  std::mutex rundownLock;  // the routine pointer and the wrap status
  win::NDR_RUNDOWN rundown = &RpcServerRundown;
  // `eNotInitialized` doubles as the "not tried yet" mark that `WrapRundownCallback` tests.
  result_t wrapStatus = eNotInitialized;
};
// Allocated once and not freed, so a rundown or a transport destructor running late in process
// exit still finds a live mutex.
ProcessState& State() {
  static auto* state = new ProcessState();
  return *state;
}

// The position is the procedure number on the wire: 0 binds, 1 closes, 2 carries handshakes and
// calls. Reordering the array breaks peers, and the count in `g_dispatch` has to follow its
// length.
win::RPC_DISPATCH_FUNCTION g_routines[3] = {&RpcServerBind, &RpcServerClose, &RpcServerInvoke};
win::RPC_DISPATCH_TABLE g_dispatch = {3, g_routines, 0};

// Matches the callback shape that `CreateNameResolver` takes; `Init` passes it as the source of
// random numbers.
result_t DrawForNames(uint64_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = DrawRandom64();
  return sOk;
}

// The transport of this process with `instanceId`, through the catalogue.
objptr_t<RpcTransport> TransportOf(uint64_t instanceId, result_t* why) {
  objptr_t<IObject> found;
  if (const result_t r = GlobalCatalog::GetGlobalCatalog().FindTransport(instanceId, found); ZYN_FAILED(r)) {
    *why = r;
    return {};
  }
  objptr_t<IChannelTransport> channel;
  if (const result_t r = found->QueryInterface(IChannelTransport::uuid, channel.VoidRef()); ZYN_FAILED(r)) {
    *why = eNotFound;
    return {};
  }
  void* impl = nullptr;
  if (ZYN_FAILED(channel->GetImplementation(RpcImplementationTag, &impl)) || impl == nullptr) {
    *why = eNotFound;
    return {};
  }
  return objptr_t<RpcTransport>(static_cast<RpcTransport*>(impl));
}

// Stream 1001 of a rope as bytes.
result_t HeaderStream(const rope_v1::RopeNode& rope, vector_t<uint8_t>* out) noexcept {
  return rope_v1::ReadStreamToVector(rope, remoting::stream_ids::TransportCallHeader, out);
}

}  // namespace

// Read anew each time a context handle is marshalled, so handles issued after the wrapper is
// installed carry the wrapped routine.
win::NDR_RUNDOWN CurrentRundownRoutine() noexcept {
  std::lock_guard<std::mutex> guard(State().rundownLock);
  return State().rundown;
}

result_t RundownWrapStatus() noexcept {
  std::lock_guard<std::mutex> guard(State().rundownLock);
  return State().wrapStatus;
}

void ResetRegisterIf3LookupForTesting() noexcept { ResetRpcServerRegisterIf3EntryForTesting(); }

RpcTransport::RpcTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common) noexcept
    : m_locator(locator), m_tracer(tracer), m_common(common), m_instanceId(common->GetInstanceId()) {}

// Stops first, because the runtime holds a registration that refers to `m_interface`, a member of
// this object. The result is dropped since `sFalse` just means that the server was not running.
RpcTransport::~RpcTransport() {
  (void)StopServer();
  // The same value marks a failed allocation in `Init`, so there is no slot to free.
  if (m_activeCallSlot != 0xFFFFFFFFu) win::TlsFree(m_activeCallSlot);
}

// Each interface is a different base of the object and may sit at a different address, hence the
// explicit casts before the pointer becomes `void*`. Id 0 gives the same pointer as
// `IChannelTransport`. A reference is added on success alone; an unknown id clears `*out`.
result_t RpcTransport::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == IChannelTransport::uuid) {
    *out = static_cast<IChannelTransport*>(this);
  } else if (iid == ICrossSessionCalls::uuid) {
    *out = static_cast<ICrossSessionCalls*>(this);
  } else {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  return sOk;
}

// Creates the resolver once and keeps it through two interfaces, one for looking up RPC endpoints
// and one to hand out from `GetNameResolver`. Any failure leaves the object partly set up, and
// `CreateWinRpcTransport` then drops it; the destructor copes with that state.
result_t RpcTransport::Init() noexcept {
  objptr_t<name_service::INameResolver> resolver;
  if (const result_t r = name_service::CreateNameResolver(resolver.Ref(), m_tracer.get(), m_common->GetSettings(),
                                                          m_instanceId, &DrawForNames);
      ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at naming_service::CreateNameResolver(resolver.Ref(), GetTracer(), "
                                       "m_common->GetSettings(), m_common->GetInstanceId())";
    return r;
  }
  if (const result_t r = resolver->QueryInterface(name_service::IRpcNameService::uuid, m_nameService.VoidRef());
      ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at zyn::query_interface_cast(resolver, m_nameService.Ref())";
    return r;
  }
  // The name service answers the channel's resolver interface (same id and slots).
  if (const result_t r = resolver->QueryInterface(INameResolver::uuid, m_resolver.VoidRef()); ZYN_FAILED(r)) return r;
  // The session id of this process is looked up just when this settings bit is set; otherwise
  // `m_ownSession` keeps its initial value.
  if ((m_common->GetSettings().flags & 0x2u) != 0)
    m_ownSession = RetrieveSessionId(win::GetCurrentProcessId(), m_tracer.get());
  // Flags bit 0 (AppContainer clients) would install the ALPC connect hook;
  // this platform has no AppContainers, so there is nothing to hook.
  m_activeCallSlot = win::TlsAlloc();
  if (m_activeCallSlot == 0xFFFFFFFFu) {
    const result_t r = eOutOfMemory;
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at m_activeCallSlot.Alloc()";
    return r;
  }
  // The instance id goes into the interface id, and `OnIncomingPacket` reads it back with
  // `InstanceIdOf` to find this transport. That is how several transports in one process can share
  // the single `g_dispatch` table and its plain functions.
  m_interface = MakeTransportRpcInterface(m_instanceId, &g_dispatch);
  return sOk;
}

// Passes `this` as an `RpcTransport*`, the exact type `TransportOf` casts the `void*` back to.
// Passing an interface pointer instead could shift the address.
result_t RpcTransport::GetImplementation(uint32_t tag, void** out) noexcept {
  return OwnImplementation(tag, RpcImplementationTag, this, out);
}

result_t RpcTransport::GetNameResolver(INameResolver** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = m_resolver.get();
  // The caller receives a reference of its own and has to release it.
  AddRefObject(*out);
  return sOk;
}

// The local pointer owns the session until `detach`, so a failed `Init` releases it and leaves
// `*out` null. On success the caller takes over that reference.
result_t RpcTransport::CreateSession(const NamingServiceEndpoint& endpoint, ITransportSession** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<RpcSession> session;
  session.reset(new (std::nothrow) RpcSession(*this, *m_common, endpoint));
  if (!session) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!newSession";
    return eOutOfMemory;
  }
  if (const result_t r = session->Init(); ZYN_FAILED(r)) return r;
  *out = static_cast<ITransportSession*>(session.detach());
  return sOk;
}

// The shared lock moves into the caller's object and stays held there, also when the result is
// false. While a caller holds it, `StartServer` and `StopServer` wait for the exclusive lock, so
// the running state cannot change beneath the caller.
bool RpcTransport::LockRunning(std::shared_lock<std::shared_mutex>& lock) noexcept {
  lock = std::shared_lock<std::shared_mutex>(m_lock);
  if (m_running) return true;
  ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running, transport already stopped";
  return false;
}

result_t RpcTransport::EnumServerEndpoints(const NamingServiceEndpoint& endpoint,
                                           std::deque<name_service::RpcEndpointEntry>* entries) noexcept {
  name_service::IRpcNameService* names = m_nameService.get();
  if (names == nullptr) return eNotInitialized;
  const result_t r = names->EnumTransportEndpoints(endpoint.remotePid, "", endpoint.instanceId, entries);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr)
        << "rmt\tError " << ResultCode(r)
        << " at m_nameService->EnumTransportEndpoints(endpoint.remotePid, "
           "make_range<const char8_t*>(nullptr, nullptr), endpoint.instanceId, rpcEndpoints)";
    return r;
  }
  // Surplus entries are reported but left in the list, and an empty list is also returned with
  // `sOk`. The caller must check for emptiness before taking the first entry.
  if (entries->size() > 1) {
    ZYN_TRACE(m_tracer.get(), ITracer::tlWRN)
        << "rmt\tFound several endpoints for single instance - use the first only";
  }
  return sOk;
}

// A snapshot: the lock is gone on return and the server may stop right after. `LockRunning` is the
// one that keeps the state fixed.
bool RpcTransport::IsRunning() noexcept {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  return m_running;
}

void RpcTransport::WrapRundownCallback() noexcept {
  ProcessState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.rundownLock);
    // One attempt per process. A recorded failure also ends here, so later transports do not retry
    // and go on with the plain routine.
    if (state.wrapStatus != eNotInitialized) return;
    ZYN_TRACE(m_tracer.get(), kAlw) << "rmt\tWrapping rundown callback...";
    // In and out argument: `Install` receives the current routine and may replace it. The shared
    // pointer changes on success alone, so after a failure `RpcServerRundown` stays in use.
    rundown::RundownHandler routine = state.rundown;
    state.wrapStatus = rundown::RundownTrampoline::Instance().Install(m_tracer.get(), &routine);
    if (ZYN_SUCCEEDED(state.wrapStatus)) state.rundown = routine;
  }
  // Takes the same non-recursive mutex again, so the block above must have released it first.
  const result_t status = RundownWrapStatus();
  if (ZYN_FAILED(status)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tCannot wrap rundown callback - use it directly, err="
                                    << ResultCode(status);
  } else {
    ZYN_TRACE(m_tracer.get(), kAlw) << "rmt\tRundown callback successfully wrapped";
  }
}

// Prefers the newer registration entry when the lookup yields one and falls back to
// `RpcServerRegisterIfEx`. With the autolisten flag the runtime accepts calls as soon as the
// interface is registered, with no separate listen call.
result_t RpcTransport::RegisterRpcServer() noexcept {
  const decltype(&win::RpcServerRegisterIf3) registerIf3 = RpcServerRegisterIf3Entry();
  constexpr uint32_t kFlags = win::RPC_IF_AUTOLISTEN | win::RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH;
  win::RPC_STATUS status = 0;
  if (registerIf3 != nullptr) {
    // The stand-in keeps no access list on interfaces: no descriptor to build.
    status = registerIf3(&m_interface, nullptr, nullptr, kFlags, win::RPC_C_LISTEN_MAX_CALLS_DEFAULT, 0xFFFFFFFFu,
                         nullptr, nullptr);
    ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tfnRpcServerRegisterIf3 used";
  } else {
    status = win::RpcServerRegisterIfEx(&m_interface, nullptr, nullptr, kFlags, win::RPC_C_LISTEN_MAX_CALLS_DEFAULT,
                                        nullptr);
  }
  ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tAttempt to register RPC server: " << status;
  // An interface that is already registered serves calls just as well, so that status counts as
  // success. Other failures collapse into `eRpcServerFailed`; the raw status survives in the trace
  // line above.
  return status == win::RPC_S_OK || status == win::RPC_S_ALREADY_REGISTERED || status == 1760 ? sOk : eRpcServerFailed;
}

result_t RpcTransport::StartServer() noexcept {
  {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (m_running) return sFalse;
    // Set before registration because calls can arrive the moment the interface is registered, and
    // `HandleServiceRequest` refuses handshakes while the flag is false. The lock is released
    // before the runtime is called.
    m_running = true;
  }
  ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRemoting WinRPC server " << fmt::hex << m_instanceId << fmt::dec
                                  << " begin starting...";
  WrapRundownCallback();
  const result_t r = RegisterRpcServer();
  if (ZYN_SUCCEEDED(r)) {
    ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRemoting WinRPC server " << fmt::hex << m_instanceId << fmt::dec
                                    << " started";
    return sOk;
  }
  // Registration failed, so the flag is taken back and a later `StartServer` can try again.
  std::unique_lock<std::shared_mutex> guard(m_lock);
  m_running = false;
  return r;
}

// Clears the flag before unregistering, so handshakes still arriving are refused with
// `eInvalidState`. The final 0 of the unregister call tells the runtime not to run down open
// context handles, so sessions are not ended from here. A second call returns `sFalse`.
result_t RpcTransport::StopServer() noexcept {
  {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (!m_running) return sFalse;
    m_running = false;
  }
  ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRemoting server " << fmt::hex << m_instanceId << fmt::dec
                                  << " begin stopping...";
  (void)win::RpcServerUnregisterIfEx(&m_interface, nullptr, 0);
  ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRemoting server " << fmt::hex << m_instanceId << fmt::dec << " stopped";
  return sOk;
}

// Runs the same check as `RpcServerBind`, but against the process id stated in the connect message
// instead of the one stored with the session.
result_t RpcTransport::VerifyClientInsideCall(const ConnectMessage& peer) noexcept {
  return alpc::VerifyRemoteClientIdentificationInsideCall(peer.pid, m_tracer.get());
}

result_t RpcTransport::DisableCrossSessionCalls() noexcept {
  // `exchange` returns the previous value, so the trace line appears on a real change and not on
  // repeated calls.
  if (m_crossSession.exchange(0) != 0) ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tCross-session calls are disabled";
  return sOk;
}

result_t RpcTransport::EnableCrossSessionCalls() noexcept {
  if (m_crossSession.exchange(1) == 0) ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tCross-session calls are enabled";
  return sOk;
}

// Static, since the packet itself decides who handles it: a service request goes to the transport
// owning the interface, other accepted types go to the session named in the header. Size and
// version are checked before the call type is trusted to pick a branch. A failure code leaves no
// usable reply; `RpcServerInvoke` turns it into an RPC exception.
result_t RpcTransport::OnIncomingPacket(const win::RPC_MESSAGE& message, const rope_v1::RopeNode& request,
                                        rope_v1::Rope* reply, ITracer* tracer) noexcept {
  vector_t<uint8_t> header;
  if (ZYN_FAILED(HeaderStream(request, &header)) || header.size() == 0) return eInvalidType;
  if (header.size() < kCommonHeaderSize) return eInvalidSize;
  TransportMessageCommonHeader common;
  if (ZYN_FAILED(LoadHeader(make_range(static_cast<const uint8_t*>(header.data()), header.size()), &common))) {
    return eInvalidSize;
  }
  if (!rpc_protocol::CheckVersion(common.protocolVersion)) return eInvalidVersion;
  const auto type = static_cast<CallType>(common.callType);
  if (type == CallType::ServiceRequest) {
    // A handshake belongs to no session yet; one naming a session is refused
    // rather than served as if it named none.
    if (common.sessionId != AnySession) return eInvalidType;
    const auto* record = static_cast<const win::RPC_SERVER_INTERFACE*>(message.RpcInterfaceInformation);
    if (record == nullptr) return eInvalidArgument;
    // The record starts with a 4-byte length, followed by the interface id of 16 GUID bytes and 4
    // version bytes: 4 + 20 = 24. A shorter record would not cover the id read next.
    if (record->Length < 24) return eInvalidSize;
    result_t why = eNotFound;
    objptr_t<RpcTransport> transport = TransportOf(InstanceIdOf(record->InterfaceId), &why);
    if (!transport) return why;
    return transport->HandleServiceRequest(request, reply);
  }
  // Responses travel back in the reply of the call that asked for them, so one arriving as a call
  // is refused.
  if (type == CallType::ServiceResponse) return eInvalidType;
  if (common.sessionId == 0) return eInvalidIndex;
  objptr_t<ICatalogSession> found;
  if (const result_t r = GlobalCatalog::GetGlobalCatalog().FindSession(common.sessionId, found); ZYN_FAILED(r))
    return r;
  void* impl = nullptr;
  // The tag confirms that the session belongs to this kind of transport before the cast to
  // `RpcSession`. `found` keeps its reference until `OnIncomingCall` has returned.
  const result_t r = static_cast<ITransportSession*>(found.get())->GetImplementation(RpcImplementationTag, &impl);
  (void)tracer;
  if (ZYN_FAILED(r) || impl == nullptr) return eNotFound;
  return static_cast<RpcSession*>(impl)->OnIncomingCall(message.Handle, request, reply);
}

// Answers a handshake: checks the header, lets the common layer handle the message, then adds a
// response header to the same reply. Two results are kept apart. A failure of
// `HandleServiceMessage` itself aborts the call, while `serviceResult` travels in the header, so
// the peer can receive a well-formed reply that reports a failure.
result_t RpcTransport::HandleServiceRequest(const rope_v1::RopeNode& request, rope_v1::Rope* reply) noexcept {
  vector_t<uint8_t> raw;
  // `OnIncomingPacket` vouched for the common header alone; a request needs the full request
  // header.
  if (ZYN_FAILED(HeaderStream(request, &raw)) || raw.size() < kRequestHeaderSize) return eInvalidSize;
  TransportMessageCommonHeader header;
  if (const result_t r = LoadHeader(make_range(static_cast<const uint8_t*>(raw.data()), raw.size()), &header);
      ZYN_FAILED(r)) {
    return r;
  }
  if (const result_t r = VerifyMessageIntegrityCode(AnySession, 0, header); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(eInvalidSignature)
                                    << " at VerifyMessageIntegrityCode(AnySession, 0, messageHeader), wrong MIC";
    return eInvalidSignature;
  }
  vector_t<uint8_t> service;
  if (ZYN_FAILED(rope_v1::ReadStreamToVector(request, remoting::stream_ids::TransportServiceMessage, &service)) ||
      service.size() == 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !serviceMessage.empty(), no data in service message";
    return eInvalidType;
  }
  // The running flag is checked, not held across the handshake: the common
  // transport calls StartServer and StopServer under its own lock, which the
  // handshake takes too, so holding this lock here would invert the order.
  if (!IsRunning()) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running, transport is not running";
    return eInvalidState;
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tin service: " << fmt::hex << m_instanceId;
  // Stands as the answer unless the common layer sets another result.
  result_t serviceResult = eUnexpected;
  objptr_t<ITransportSession> reached;
  if (const result_t r = m_common->HandleServiceMessage(request, &serviceResult, reply, &reached); ZYN_FAILED(r)) {
    return r;
  }
  TransportMessageResponseHeader response;
  response.common.callType = static_cast<uint16_t>(CallType::ServiceResponse);
  response.common.sessionId = 0;
  response.common.integrityCode = 0;
  response.callId = 0;
  response.result = serviceResult;
  // The bytes go into a block allocated by the reply because `RpcServerInvoke` builds the packet
  // after this function has returned, when the local array is gone. The header node follows the
  // payload nodes; `HeaderStream` finds such a header by stream id, not by position.
  uint8_t* bytes = reply->AllocateBlock(kResponseHeaderSize);
  if (bytes == nullptr) {
    ZYN_TRACE(m_tracer.get(), kErr)
        << "rmt\tFailed responseHeader != nullptr, cannot allocate space for out message header";
    return eOutOfMemory;
  }
  uint8_t stored[kResponseHeaderSize];
  StoreHeader(response, stored);
  std::memcpy(bytes, stored, sizeof stored);
  if (const result_t r = reply->AddNodeWithData(make_range(static_cast<const uint8_t*>(bytes), kResponseHeaderSize),
                                                remoting::stream_ids::TransportCallHeader);
      ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at out.AddNodeWithData(zyn::make_range(reinterpret_cast<const uint8_t*>("
                                       "responseHeader), sizeof(rpc_protocol::TransportMessageResponseHeader)), "
                                       "stream_ids::TransportCallHeader)";
    return r;
  }
  return sOk;
}

// Shared end of a close (`soft` true) and a rundown (`soft` false). An index that no longer leads
// to a session is ignored quietly, as a rundown has no caller to report to.
void RpcTransport::ClientRundown(uint32_t index, bool soft) noexcept {
  objptr_t<ICatalogSession> taken;
  if (ZYN_FAILED(GlobalCatalog::GetGlobalCatalog().TakeSessionByIndex(index, taken)) || !taken) return;
  auto* session = static_cast<ITransportSession*>(taken.get());
  void* impl = nullptr;
  if (ZYN_FAILED(session->GetImplementation(RpcImplementationTag, &impl)) || impl == nullptr) return;
  static_cast<RpcSession*>(impl)->RunDown(soft);
}

result_t CreateWinRpcTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                               IChannelTransport** out) noexcept {
  // `common` is checked here because the constructor reads the instance id from it at once.
  if (out == nullptr || common == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<RpcTransport> transport;
  transport.reset(new (std::nothrow) RpcTransport(locator, tracer, common));
  if (!transport) {
    ZYN_TRACE(tracer, kErr) << "rmt\tFailed !!rpcTransport";
    return eOutOfMemory;
  }
  if (const result_t r = transport->Init(); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r) << " at rpcTransport->Init()";
    return r;
  }
  *out = static_cast<IChannelTransport*>(transport.detach());
  return sOk;
}

// ---------------------------------------------------------------------------
// Server routines.

void RpcServerBind(win::RPC_MESSAGE* message) {
  // A null buffer makes the runtime create a fresh context instead of looking up an existing one.
  win::NDR_SCONTEXT context = win::NDRSContextUnmarshall(nullptr, win::NDR_LOCAL_DATA_REPRESENTATION);
  if (message->BufferLength < 8) win::RpcRaiseException(kRaiseBadBuffer);
  uint64_t sessionId = 0;
  std::memcpy(&sessionId, message->Buffer, sizeof sessionId);
  uint32_t index = 0;
  {
    objptr_t<ICatalogSession> found;
    if (ZYN_SUCCEEDED(GlobalCatalog::GetGlobalCatalog().FindSession(sessionId, found)) && found) {
      auto* session = static_cast<ITransportSession*>(found.get());
      void* impl = nullptr;
      ITracer* tracer = ZYN_SUCCEEDED(session->GetImplementation(RpcImplementationTag, &impl)) && impl != nullptr
                            ? static_cast<RpcSession*>(impl)->GetTracer()
                            : nullptr;
      // The caller must be the process that took part in the handshake.
      if (ZYN_SUCCEEDED(alpc::VerifyRemoteClientIdentificationInsideCall(session->GetClientInfo().pid, tracer))) {
        index = session->GetSessionIndex();
      }
    }
  }
  // Zero covers both an unknown session and a caller that failed the process check, so the peer
  // sees one error for either. It could not be stored anyway: the runtime takes a null user
  // context for a closed handle. The session reference was already released with the block above.
  if (index == 0) win::RpcRaiseException(win::RPC_S_ENTRY_NOT_FOUND);
  context->userContext = reinterpret_cast<void*>(static_cast<uintptr_t>(index));
  // `I_RpcGetBuffer` reads the reply size from this field and then points `message->Buffer` at the
  // reply, so the session id had to be copied out before.
  message->BufferLength = kContextHandleSize;
  if (const win::RPC_STATUS s = win::I_RpcGetBuffer(message); s != win::RPC_S_OK) win::RpcRaiseException(s);
  win::NDRSContextMarshall(context, message->Buffer, CurrentRundownRoutine());
}

void RpcServerClose(win::RPC_MESSAGE* message) {
  if (message->BufferLength < kContextHandleSize) win::RpcRaiseException(kRaiseBadBuffer);
  win::NDR_SCONTEXT context = win::NDRSContextUnmarshall(message->Buffer, message->DataRepresentation);
  RpcTransport::ClientRundown(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context->userContext)), true);
  // A null user context makes the marshalling below retire the handle and send back an empty one,
  // so no rundown follows for a session already closed.
  context->userContext = nullptr;
  message->BufferLength = kContextHandleSize;
  if (const win::RPC_STATUS s = win::I_RpcGetBuffer(message); s != win::RPC_S_OK) win::RpcRaiseException(s);
  win::NDRSContextMarshall(context, message->Buffer, CurrentRundownRoutine());
}

// Called by the runtime when a client goes away with its handle still open. It has no message and
// no reply, just the index that bind stored.
void RpcServerRundown(void* userContext) {
  RpcTransport::ClientRundown(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userContext)), false);
}

// Packs in two passes: the reply's size is computed first, the runtime supplies a buffer of that
// size, and the packet is written straight into it. A handler's error code is not passed on; the
// caller sees `kRaiseRefused` for each of them.
void RpcServerInvoke(win::RPC_MESSAGE* message) {
  rope_v1::Rope request;
  const range_t<const uint8_t> input[] = {
      make_range(static_cast<const uint8_t*>(message->Buffer), size_t{message->BufferLength})};
  if (ZYN_FAILED(AdvancedProtocolProcessorIn(request, nullptr).ParsePacket(make_range(input, 1), true))) {
    win::RpcRaiseException(kRaiseBadPacket);
  }
  rope_v1::Rope reply;
  if (ZYN_FAILED(RpcTransport::OnIncomingPacket(*message, request.View(), &reply, nullptr))) {
    win::RpcRaiseException(kRaiseRefused);
  }
  AdvancedProtocolProcessorOut out(reply.View());
  // `BufferLength` has 32 bits, so a larger packet must be refused before the cast: 4294967296
  // bytes would become 0.
  if (out.IsInterleaved() || ZYN_FAILED(out.Status()) || out.GetPacketSize() > 0xFFFFFFFFu) {
    win::RpcRaiseException(kRaiseBadPacket);
  }
  message->BufferLength = static_cast<uint32_t>(out.GetPacketSize());
  if (const win::RPC_STATUS s = win::I_RpcGetBuffer(message); s != win::RPC_S_OK) win::RpcRaiseException(s);
  // Taken after `I_RpcGetBuffer`, since `message->Buffer` named the request until then.
  const range_t<uint8_t> where[] = {make_range(static_cast<uint8_t*>(message->Buffer), size_t{message->BufferLength})};
  if (ZYN_FAILED(out.ConstructPacket(make_range(where, 1)))) win::RpcRaiseException(kRaiseBadPacket);
}

}  // namespace zyn::transport::rpc
