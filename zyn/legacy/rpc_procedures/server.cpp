// zyn/legacy/rpc_procedures/server.cpp
//
// The server routines raise their protocol failures through the runtime
// (win::RpcRaiseException unwinds the routine), so they are not noexcept;
// the sink's operations never throw.
#include "zyn/legacy/rpc_procedures/server.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/win/module/module.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/rpc_procedures/bodies.h"
#include "zyn/legacy/rpc_procedures/interface.h"
#include "zyn/legacy/appcontainer/legacy_appcontainer.h"
#include "zyn/legacy/trampolines/legacy_rundown.h"
#include "zyn/transport/rpc_entries/register_if3.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kAlw = ITracer::tlALW;
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kInf = ITracer::tlINF;

// "Nothing to unexport": what a runtime may answer for an interface that is
// there already; like 1711, the registration has what it asked for.
constexpr win::RPC_STATUS kNothingToUnexport = 1760;

void ServerOpenContext(win::RPC_MESSAGE* m);
void ServerCloseContext(win::RPC_MESSAGE* m);
void ServerRetiredCall(win::RPC_MESSAGE* m);
void ServerSendReceive3(win::RPC_MESSAGE* m);
void ServerSendReceive4(win::RPC_MESSAGE* m);

win::RPC_DISPATCH_FUNCTION g_routines[kLegacyProcedureCount] = {&ServerOpenContext,  &ServerCloseContext,
                                                                &ServerRetiredCall,  &ServerRetiredCall,
                                                                &ServerSendReceive3, &ServerSendReceive4};
win::RPC_DISPATCH_TABLE g_dispatch = {kLegacyProcedureCount, g_routines, 0};

struct ServerState {
  std::mutex mu;
  // Guarded by mu.
  bool hasIdentifier = false;
  uint8_t identifier[16] = {};  // the interface's identity
  // What the first 16 bytes of a request over any transport but local RPC
  // must be: the identity until RpcSetRequestIdentifier wrote it, from then
  // on what it wrote (kept across restarts of the server).
  bool requestIdentifierSet = false;
  uint8_t requestIdentifier[16] = {};
  uint64_t instanceId = 0;
  objptr_t<ITracer> tracer;
  objptr_t<ILegacyRpcServerSink> sink;
  win::RPC_SERVER_INTERFACE main{};
  win::RPC_SERVER_INTERFACE secondary{};
  bool mainRegistered = false;
  bool secondaryRegistered = false;
  bool rundownWrapTried = false;
  // What the runtime is handed for each context: the trampoline once wrapped.
  win::NDR_RUNDOWN rundown = &ContextRundown;
};

ServerState& State() {
  static ServerState* state = new ServerState;  // routines may run until the process ends
  return *state;
}

// What one routine needs of the state, copied under the lock.
struct Snapshot {
  bool hasIdentifier = false;
  uint8_t identifier[16] = {};
  objptr_t<ITracer> tracer;
  objptr_t<ILegacyRpcServerSink> sink;
  win::NDR_RUNDOWN rundown = nullptr;
};

Snapshot TakeSnapshot() {
  ServerState& s = State();
  Snapshot out;
  std::lock_guard<std::mutex> lock(s.mu);
  out.hasIdentifier = s.hasIdentifier || s.requestIdentifierSet;
  std::memcpy(out.identifier, s.requestIdentifier, sizeof out.identifier);
  out.tracer = s.tracer;
  out.sink = s.sink;
  out.rundown = s.rundown;
  return out;
}

range_t<const uint8_t> RequestOf(const win::RPC_MESSAGE* m) {
  return make_range(static_cast<const uint8_t*>(m->Buffer), size_t{m->BufferLength});
}

// The checks of procedures 0 to 4: at least the identifier, and over any
// transport but local RPC the request identifier of this process.
void CheckRequest(const win::RPC_MESSAGE* m, const Snapshot& s) {
  uint32_t transport = 0;
  const bool local =
      win::I_RpcBindingInqTransportType(m->Handle, &transport) == win::RPC_S_OK && transport == win::TRANSPORT_TYPE_LPC;
  const result_t r = CheckInstanceIdentifier(RequestOf(m), s.hasIdentifier ? s.identifier : nullptr, local);
  if (r == eInvalidSize) win::RpcRaiseException(kRaiseShortRequest);
  if (ZYN_FAILED(r)) win::RpcRaiseException(kRaiseAccessDenied);
}

// How a routine fills its reply buffer: in part (zeroed first, so that no
// earlier bytes of the block go out) or every byte of it.
enum class ReplyFill { kPart, kWhole };

// The reply buffer of `length` bytes; a failure is raised.
uint8_t* GetReply(win::RPC_MESSAGE* m, uint32_t length, ReplyFill fill = ReplyFill::kPart) {
  m->BufferLength = length;
  const win::RPC_STATUS status = win::I_RpcGetBuffer(m);
  if (status != win::RPC_S_OK) win::RpcRaiseException(status);
  auto* reply = static_cast<uint8_t*>(m->Buffer);
  if (length != 0 && fill == ReplyFill::kPart) std::memset(reply, 0, length);
  return reply;
}

uint32_t ValueOf(const void* userContext) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userContext)); }

// Whether the caller of this call is the peer of `session`: over local RPC
// the runtime's process id of the caller must be the session's peer process;
// where the runtime knows no process id (TCP), only a session whose peer has
// none (a peer on another machine) may be bound.
bool CallerIsPeerOf(win::RPC_BINDING_HANDLE binding, const DVSession& session, ITracer* tracer) {
  uint32_t pid = 0;
  const win::RPC_STATUS status = win::I_RpcBindingInqLocalClientPID(binding, &pid);
  if (status != win::RPC_S_OK) {
    if (session.peerProcessId() == 0) return true;
    ZYN_TRACE(tracer, kErr) << "rmt\tServerOpenContext: client PID cannot be verified for a session of pid "
                            << session.peerProcessId() << ", status " << status;
    return false;
  }
  if (pid != 0 && pid == session.peerProcessId()) return true;
  ZYN_TRACE(tracer, kErr) << "rmt\tServerOpenContext: incorrect client PID " << session.peerProcessId() << " <-> "
                          << pid;
  return false;
}

void ServerOpenContext(win::RPC_MESSAGE* m) {
  const Snapshot s = TakeSnapshot();
  CheckRequest(m, s);
  // Before any context exists: a short body makes none.
  OpenContextRequest open;
  if (ZYN_FAILED(ReadOpenContextRequest(RequestOf(m), &open))) win::RpcRaiseException(kRaiseBadStubData);
  // The context is bound to a session this server finds itself and whose
  // peer is the caller; the client's value only names the candidate.
  objptr_t<DVSession> session;
  if (open.contextValue == 0 || s.sink == nullptr || ZYN_FAILED(s.sink->FindSession(open.contextValue, &session)) ||
      session == nullptr) {
    ZYN_TRACE(s.tracer.get(), kErr) << "rmt\tServerOpenContext: no session for context value " << open.contextValue
                                    << " - refused";
    win::RpcRaiseException(kRaiseAccessDenied);
  }
  if (!CallerIsPeerOf(m->Handle, *session, s.tracer.get())) win::RpcRaiseException(kRaiseAccessDenied);
  const uint32_t value = static_cast<uint32_t>(session->ownSessionId());
  session = nullptr;
  if (value == 0) win::RpcRaiseException(kRaiseAccessDenied);  // a value of 0 would end the context at once

  win::NDR_SCONTEXT context = win::NDRSContextUnmarshall(nullptr, win::NDR_LOCAL_DATA_REPRESENTATION);
  context->userContext = reinterpret_cast<void*>(uintptr_t{value});
  uint8_t* reply = GetReply(m, kContextReplySize);
  win::NDRSContextMarshall(context, reply + kContextHandleOffset, s.rundown);
}

void ServerCloseContext(win::RPC_MESSAGE* m) {
  const Snapshot s = TakeSnapshot();
  CheckRequest(m, s);
  if (m->BufferLength < kCloseContextRequestSize) win::RpcRaiseException(kRaiseBadStubData);
  win::NDR_SCONTEXT context = win::NDRSContextUnmarshall(static_cast<const uint8_t*>(m->Buffer) + kContextHandleOffset,
                                                         win::NDR_LOCAL_DATA_REPRESENTATION);
  // The value this server stored when it bound the context: the client
  // cannot name another session's here.
  const uint32_t value = ValueOf(context->userContext);
  if (value != 0 && s.sink != nullptr && !s.sink->IsStopping()) {
    (void)s.sink->RundownClient(value, false);
  }
  context->userContext = nullptr;
  uint8_t* reply = GetReply(m, kContextReplySize);
  win::NDRSContextMarshall(context, reply + kContextHandleOffset, s.rundown);
}

void ServerRetiredCall(win::RPC_MESSAGE* m) {
  const Snapshot s = TakeSnapshot();
  CheckRequest(m, s);
  win::RpcRaiseException(kRaiseRetired);
}

void ServerSendReceive3(win::RPC_MESSAGE* m) {
  const Snapshot s = TakeSnapshot();
  CheckRequest(m, s);
  std::vector<uint8_t> out;
  const result_t r = s.sink != nullptr ? s.sink->ServeV3(m->Handle, RequestOf(m), &out) : eNotInitialized;
  if (r != sOk) win::RpcRaiseException(kRaiseCallFailed);
  if (out.size() > UINT32_MAX) win::RpcRaiseException(kRaiseCallFailed);
  uint8_t* reply = GetReply(m, static_cast<uint32_t>(out.size()), ReplyFill::kWhole);
  if (!out.empty()) std::memcpy(reply, out.data(), out.size());
}

void ServerSendReceive4(win::RPC_MESSAGE* m) {
  const Snapshot s = TakeSnapshot();
  // Handles of the request are prepared by the call's session, which knows
  // the peer process; here the packet is only read.
  RpcProtocolProcessorIn reader(s.tracer.get(), nullptr, false);
  RpcProtocolProcessorOut writer(s.tracer.get());
  // The request buffer stays readable until the routine returns.
  result_t r = reader.ParsePacketInPlace(static_cast<const uint8_t*>(m->Buffer), m->BufferLength, nullptr);
  if (ZYN_SUCCEEDED(r)) r = s.sink != nullptr ? s.sink->ServeV4(m->Handle, reader, writer) : eNotInitialized;
  if (r != sOk) win::RpcRaiseException(kRaiseCallFailed);
  const uint64_t size = writer.GetPacketSize();
  if (size > UINT32_MAX) win::RpcRaiseException(kRaiseCallFailed);
  // The packet's bytes are exactly GetPacketSize; a failure sends none.
  uint8_t* reply = GetReply(m, static_cast<uint32_t>(size), ReplyFill::kWhole);
  if (ZYN_FAILED(writer.ConstructPacket(reply, static_cast<size_t>(size)))) win::RpcRaiseException(kRaiseCallFailed);
}

bool RegisteredOk(win::RPC_STATUS status) {
  return status == win::RPC_S_OK || status == win::RPC_S_ALREADY_REGISTERED || status == kNothingToUnexport;
}

// One registration through the newer call when the runtime exports it.
// Caller holds the state's lock (no call-back can come from registering).
win::RPC_STATUS RegisterLocked(const win::RPC_SERVER_INTERFACE* record, ITracer* tracer) {
  const decltype(&win::RpcServerRegisterIf3) registerIf3 = RpcServerRegisterIf3Entry();
  win::RPC_STATUS status = 0;
  if (registerIf3 != nullptr) {
    const RpcSecurityDescriptor sd = BuildRpcSecurityDescriptor(tracer);
    status = registerIf3(record, nullptr, nullptr, kLegacyInterfaceFlags, kLegacyMaxCalls, kLegacyMaxRpcSize, nullptr,
                         sd.SelfRelative());
    ZYN_TRACE(tracer, kAlw) << "rmt\tfnRpcServerRegisterIf3 used, status " << status;
  } else {
    status = win::RpcServerRegisterIfEx(record, nullptr, nullptr, kLegacyInterfaceFlags, kLegacyMaxCalls, nullptr);
  }
  ZYN_TRACE(tracer, kAlw) << "rmt\tAttempt to register RPC server, status " << status;
  return status;
}

}  // namespace

bool RpcStartServer(const char* protseq, const char* endpoint, const uint8_t* identifier, ITracer* tracer,
                    uint64_t instanceId, ILegacyRpcServerSink* sink) noexcept {
  ServerState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // While the interfaces are registered their identity stays: a further
    // start only opens another endpoint.
    if (!s.mainRegistered) {
      s.hasIdentifier = identifier != nullptr;
      if (identifier != nullptr) {
        std::memcpy(s.identifier, identifier, sizeof s.identifier);
      } else {
        std::memset(s.identifier, 0, sizeof s.identifier);
      }
      if (!s.requestIdentifierSet) std::memcpy(s.requestIdentifier, s.identifier, sizeof s.requestIdentifier);
      s.instanceId = instanceId;
      s.tracer = objptr_t<ITracer>(tracer);
      s.sink = objptr_t<ILegacyRpcServerSink>(sink);
      s.main = DescribeLegacyInterface(s.identifier, 0, &g_dispatch);
      s.secondary = DescribeLegacyInterface(s.identifier, instanceId, &g_dispatch);
    }
  }
  // The endpoint admits AppContainer callers; when the runtime refuses the
  // descriptor the endpoint is opened without one.
  const auto open = [&](const void* security) {
    return endpoint != nullptr ? win::RpcServerUseProtseqEpA(protseq, kLegacyMaxCalls, endpoint, security)
                               : win::RpcServerUseProtseqA(protseq, kLegacyMaxCalls, security);
  };
  const RpcSecurityDescriptor sd = BuildRpcSecurityDescriptor(tracer);
  win::RPC_STATUS status = open(sd.SelfRelative());
  if (status != win::RPC_S_OK && sd.IsValid()) {
    ZYN_TRACE(tracer, kAlw) << "rmt\tRpcServerUseProtseqEp warning: cannot use security descriptor, status "
                            << status;
    status = open(nullptr);
  }
  if (status != win::RPC_S_OK) {
    ZYN_TRACE(tracer, kErr) << "rmt\tRpcServerUseProtseqEp error, status " << status;
    return false;
  }
  return true;
}

bool RpcRegisterInterfaces(ITracer* tracer) noexcept {
  ServerState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.rundownWrapTried) {
    s.rundownWrapTried = true;
    ZYN_TRACE(tracer, kAlw) << "rmt\tWrapping rundown callback...";
    RundownHandler routine = &ContextRundown;
    const result_t wrapped = WrapRundownHandler(tracer, &routine);
    if (ZYN_FAILED(wrapped)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tCannot wrap rundown callback - use it directly, err=" << ResultCode(wrapped);
    } else {
      s.rundown = routine;
      ZYN_TRACE(tracer, kAlw) << "rmt\tRundown callback successfully wrapped";
    }
  }
  if (!s.mainRegistered) {
    if (!RegisteredOk(RegisterLocked(&s.main, tracer))) return false;
    s.mainRegistered = true;
  }
  if (s.instanceId != 0 && !s.secondaryRegistered) {
    ZYN_TRACE(tracer, kAlw) << "rmt\tRegistering secondary interface";
    if (!RegisteredOk(RegisterLocked(&s.secondary, tracer))) return false;
    s.secondaryRegistered = true;
  }
  return true;
}

void RpcSetRequestIdentifier(const uint8_t* data, size_t size) noexcept {
  ServerState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.requestIdentifierSet = true;
  if (data != nullptr) std::memcpy(s.requestIdentifier, data, std::min(size, sizeof s.requestIdentifier));
}

void RpcGetRequestIdentifier(uint8_t (&out)[16]) noexcept {
  ServerState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  std::memcpy(out, s.requestIdentifier, sizeof out);
}

void RpcForgetRequestIdentifier() noexcept {
  ServerState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.requestIdentifierSet = false;
  std::memcpy(s.requestIdentifier, s.identifier, sizeof s.requestIdentifier);
}

void RpcUnregisterInterfaces() noexcept {
  ServerState& s = State();
  objptr_t<ILegacyRpcServerSink> sink;
  objptr_t<ITracer> tracer;
  win::RPC_SERVER_INTERFACE main{}, secondary{};
  bool hadMain = false, hadSecondary = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    main = s.main;
    secondary = s.secondary;
    hadMain = std::exchange(s.mainRegistered, false);
    hadSecondary = std::exchange(s.secondaryRegistered, false);
    sink = std::move(s.sink);  // released after unlocking
    tracer = std::move(s.tracer);
  }
  // The runtime keeps its own copy of a record: a copy names the interface.
  if (hadMain) (void)win::RpcServerUnregisterIfEx(&main, nullptr, 0);
  if (hadSecondary) (void)win::RpcServerUnregisterIfEx(&secondary, nullptr, 0);
}

void ContextRundown(void* userContext) {
  const uint32_t value = ValueOf(userContext);
  // A context closed in order but whose reply never went out has no value
  // left: nothing of it remains to tear down.
  if (value == 0) return;
  const Snapshot s = TakeSnapshot();
  if (s.sink == nullptr) return;
  if (s.sink->IsStopping()) {
    ZYN_TRACE(s.tracer.get(), kInf) << "rmt\tContextRundown: layer is stopping - rundown of " << value << " skipped";
    return;
  }
  (void)s.sink->RundownClient(value, true);
}

void ResetRegisterIf3LookupForTesting() noexcept { ResetRpcServerRegisterIf3EntryForTesting(); }

}  // namespace zyn::legacy
