// zyn/legacy/server_entry/server_entry.cpp
#include "zyn/legacy/server_entry/server_entry.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "zyn/base/trace.h"
#include "zyn/legacy/packets/buffer.h"
#include "zyn/legacy/packets/headers.h"

namespace zyn::legacy {
namespace {

// Answers incoming legacy requests: it parses the header, finds the session, checks its state and
// the integrity code, and only then hands the data to the server context or the session. The
// outcome of the served call travels inside the response header, while the functions' own return
// value tells whether a response could be built at all. ServeV3Request takes plain messages and is
// the one that accepts session id 0, used to establish a connection; ServeV4Request takes tagged
// packets with call ids and handles. Framework messages from both pass a size check and run under
// the exception guard of RunServedRoutine.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;

// The one piece of mutable state shared by the calls in this code. While it is null, a fatal fault
// ends the process without a report.
std::atomic<FatalFaultReporter> g_reporter{nullptr};

range_t<const uint8_t> Bytes(const std::vector<uint8_t>& v) noexcept { return make_range(v.data(), v.size()); }

// A session whose connect is under way here (states 1 to 3: an outgoing
// connect or reuse in flight, an incoming one being authorised, a connected
// one not bound yet). When two connects cross, the deciding peer counts the
// session connected as soon as it has answered this side's reuse, and may
// call over it before that answer is back here: such a call waits for the
// connect to settle (bounded) rather than be refused. The wait sleeps until
// the session's state changes or it closes.
constexpr uint32_t kFirstConnectingState = 1;
constexpr uint32_t kLastConnectingState = 3;
constexpr uint32_t kConnectWaitLimitMs = 10000;
bool Connecting(const DVSession& session) noexcept {
  // Read once, so both bounds are tested against the same value while another thread may be moving
  // the session on.
  const uint32_t state = session.state();
  return state >= kFirstConnectingState && state <= kLastConnectingState && !session.IsClosing();
}
void WaitForConnect(DVSession& session, uint64_t id, ITracer* tracer) noexcept {
  if (!Connecting(session)) return;
  ZYN_TRACE(tracer, kImp) << "rmt	Connection for this session is being established, ID:" << id << " - wait";
  (void)session.WaitWhileStateIn(kFirstConnectingState, kLastConnectingState, kConnectWaitLimitMs);
}

// The state checks of a call on a known session (call types other than 0).
result_t CheckEstablished(DVSession& session, uint64_t id, uint16_t type, ITracer* tracer) noexcept {
  // Internal calls are what brings a session to the connected state, so demanding that state of
  // them would block every connect or reuse on a known session.
  if (type == kCallInternal) return sOk;
  if (session.IsNotEstablished()) WaitForConnect(session, id, tracer);
  // Asked again because the wait reports nothing back: it may have ended by success, by the time
  // limit or by the session closing. A session that is still not established is refused after at
  // most about 10 seconds.
  if (session.IsNotEstablished()) {
    ZYN_TRACE(tracer, kErr) << "rmt\tNo connection for this session is established yet ID:" << id << " - deny call";
    return eNotFound;
  }
  // A session can be past the first test and yet not be connected, so this is a separate condition
  // with its own trace text.
  if (!session.IsConnected()) {
    ZYN_TRACE(tracer, kErr) << "rmt\tNo connection for this session " << id << " - deny call";
    return eNotFound;
  }
  return sOk;
}

result_t FindSession(ILegacyServerContext& context, uint64_t id, ITracer* tracer, objptr_t<DVSession>* out) {
  // A lookup that succeeds but leaves the pointer empty counts as not found, so callers may
  // dereference *out after sOk.
  if (ZYN_FAILED(context.FindSessionById(id, out)) || !*out) {
    ZYN_TRACE(tracer, kErr) << "rmt\tNo session found for ID " << id << " - deny call";
    return eNotFound;
  }
  return sOk;
}

// Types 2 and 3: the size check, then the layer's framework connection.
result_t ServeFramework(ILegacyServerContext& context, DVSession* session, win::RPC_BINDING_HANDLE binding,
                        range_t<const uint8_t> data, HandleVector* handles, const char* routine, ITracer* tracer,
                        std::vector<uint8_t>* out) {
  range_t<const uint8_t> payload;
  // A malformed message returns before the context is called, and this result ends up in the
  // response like that of a served call.
  if (const result_t r = CheckFrameworkMessage(data, routine, tracer, &payload); ZYN_FAILED(r)) return r;
  // Captures by reference, payload included. That holds because RunServedRoutine calls the lambda
  // before it returns and keeps no copy for later.
  const auto serve = [&] { return context.ServeFrameworkMessage(session, binding, payload, handles, out); };
  // Handed on by reference: a std::function holds that without allocating.
  return RunServedRoutine(routine, tracer, std::cref(serve));
}

}  // namespace

result_t CheckFrameworkMessage(range_t<const uint8_t> message, const char* routine, ITracer* tracer,
                               range_t<const uint8_t>* payload) noexcept {
  const size_t length = message.size();
  // Must come before the length field is read and before the subtraction below, which is unsigned
  // and would wrap to a huge value for a shorter message.
  if (length < kFrameworkMessageOverhead) {
    ZYN_TRACE(tracer, kErr) << "rmt\t" << routine << " incoming ZYN message is too small: " << length;
    return eBadFrameworkMessage;
  }
  // The payload length is a little-endian 32-bit value at offset 8, the same place
  // MakeFrameworkMessage stores it.
  const uint32_t contained = LoadLe<uint32_t>(message.begin() + 8);
  // Not `contained + 15 > length`: that sum wraps in 32 bits.
  if (contained > length - kFrameworkMessageOverhead) {
    ZYN_TRACE(tracer, kErr) << "rmt\t" << routine << " inconsistent ZYN message - contained size too large: " << length
                            << " < " << contained;
    return eBadFrameworkMessage;
  }
  *payload = make_range(message.begin() + kFrameworkPayloadOffset, size_t{contained});
  // Bytes beyond the declared length are tolerated: with an overhead of 15, a message of 30 bytes
  // that declares 5 passes, and its payload is those 5 bytes. The payload range points into the
  // message and lives no longer than it does.
  return sOk;
}

std::vector<uint8_t> MakeFrameworkMessage(range_t<const uint8_t> payload) {
  // The counterpart of CheckFrameworkMessage. With an overhead of 15, a payload of 5 bytes gives
  // 20 bytes with 5 stored at offset 8, and the check accepts it because 5 does not exceed 20 -
  // 15. Everything except the length and the payload stays zero.
  std::vector<uint8_t> message(kFrameworkMessageOverhead + payload.size(), 0);
  StoreLe(message.data() + 8, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), message.begin() + kFrameworkPayloadOffset);
  return message;
}

// Decides between ending the process and failing a single call: a code added to this list stops
// the whole server when it occurs, and a code left out becomes eUnknownException for that call.
bool IsFatalExceptionCode(uint32_t code) noexcept {
  switch (code) {
    case 0xC00000FDu:  // stack overflow
    case 0xC000001Du:  // illegal instruction
    case 0x80000001u:  // guard page
    case 0x80000002u:  // datatype misalignment
    case 0x80000003u:  // breakpoint
    case 0xC0000005u:  // access violation
    case 0xC0000006u:  // in-page error
    case 0xC0000096u:  // privileged instruction
    case 0xC00000AAu:  // instruction misalignment
    case 0xC0000194u:  // possible deadlock
    case 0xC0000235u:  // handle not closable
    case 0xC0000409u:  // stack buffer overrun
    case 0xC0000420u:  // assertion failure
      return true;
    default:
      return false;
  }
}

void SetFatalFaultReporter(FatalFaultReporter reporter) noexcept {
  // Release here pairs with the acquire load in the exception filter, so whatever the installing
  // thread prepared before this store is visible to the thread that reports.
  g_reporter.store(reporter, std::memory_order_release);
}

// Runs the routine under a filter that sorts exceptions three ways: fatal codes end the process,
// one special code may resume execution, and the rest are handled by returning eUnknownException
// to the caller.
result_t RunServedRoutine(const char* name, ITracer* tracer, const std::function<result_t()>& routine) noexcept {
  const result_t r = win::TryExcept(
      [&]() -> result_t { return routine(); },
      [](uint32_t code, win::EXCEPTION_POINTERS* pointers) -> int32_t {
        // Tested first, so a fatal code never reaches the two milder outcomes. The reporter
        // receives the exception pointers before the process is terminated with the exception code
        // as its exit code.
        if (IsFatalExceptionCode(code)) {
          // The process's state cannot be trusted any more: report and end,
          // never go on in it.
          if (FatalFaultReporter reporter = g_reporter.load(std::memory_order_acquire)) reporter(pointers);
          win::TerminateCurrentProcess(code);
        }
        // Resuming a noncontinuable exception raises a further exception, so missing pointers or a
        // missing record count as not continuable.
        const bool continuable = pointers != nullptr && pointers->ExceptionRecord != nullptr &&
                                 (pointers->ExceptionRecord->ExceptionFlags & win::EXCEPTION_NONCONTINUABLE) == 0;
        if (code == kContinueExecutionCode && continuable) return win::EXCEPTION_CONTINUE_EXECUTION;
        return win::EXCEPTION_EXECUTE_HANDLER;
      },
      [](uint32_t) -> result_t { return eUnknownException; });
  // The trace goes by the result value, so a routine that itself returns eUnknownException is
  // logged in the same way.
  if (r == eUnknownException) ZYN_TRACE(tracer, kErr) << "rmt\t" << name << " exception during method call";
  return r;
}

result_t ServeV3Request(ILegacyServerContext& context, win::RPC_BINDING_HANDLE binding, range_t<const uint8_t> request,
                        std::vector<uint8_t>* reply, ITracer* tracer) noexcept {
  // The only argument tested; binding and context are handed on as they come.
  if (reply == nullptr) return eInvalidArgument;
  try {
    RpcRequestHeaderV3 header;
    // A message under 24 bytes is given eInvalidSize without reaching the header parser; 23 bytes
    // fail here, 24 go on to ReadMessage.
    result_t r = request.size() < 24 ? eInvalidSize : header.ReadMessage(request);
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive_server3: failed to parse packet (size=" << request.size()
                              << "), zyn_res=" << ResultCode(r);
      return r;
    }
    const uint64_t id = header.session_id();
    const uint16_t type = header.call_type();
    objptr_t<DVSession> session;
    // These stay zero for a zero-session call and are replaced by the peer's values once a session
    // is found, so the single integrity check below covers both cases.
    uint64_t a = 0;
    uint64_t b = 0;
    if (id != 0) {
      if (r = FindSession(context, id, tracer, &session); ZYN_FAILED(r)) return r;
      ZYN_TRACE(tracer, kInf) << "rmt\tin: " << session->ownSessionId() << " <- " << session->peerSessionId()
                              << ", type " << type << ", " << header.data().size() << " bytes";
      if (r = CheckEstablished(*session, id, type, tracer); ZYN_FAILED(r)) return r;
      // The sender signs with its own id and salt, which are the peer values on this side. They
      // are taken after CheckEstablished because that may wait for a connect to settle.
      a = session->peerSessionId();
      b = session->peerSalt();
    } else {
      ZYN_TRACE(tracer, kImp) << "rmt\tZero session call - establish connection";
      // From here on a null session implies type kCallInternal. The branches for the other types
      // rely on this when they dereference the session without a test.
      if (type != kCallInternal) {
        ZYN_TRACE(tracer, kErr) << "rmt\tWrong call type: " << type << " - deny call";
        return eNotFound;
      }
    }
    // Stands before any dispatch, so a request with a wrong code causes no served call, and the
    // sender gets a failed procedure rather than a response.
    if (header.CheckIntegrity(a, b) != sOk) {
      ZYN_TRACE(tracer, kImp) << "rmt\tReceived message has wrong integrity code";
      return eInvalidSignature;
    }

    std::vector<uint8_t> out;
    // Remains in force when no branch below takes the type, so an unknown type is answered with a
    // regular response that carries eUnexpected.
    result_t called = eUnexpected;
    const range_t<const uint8_t> data = header.data();
    if (type == kCallInternal) {
      // The session pointer is null when a new connection is being made, and ServeInternalCall has
      // to cope with that.
      called = context.ServeInternalCall(session.get(), binding, data, &out);
    } else if (type == kCallObject) {
      // Only the permission value 0xFFFFFFFF rejects here; any other value lets the call through
      // to ServeLegacyCall. A rejection is still sent as a response with eAccessDenied.
      if (session->legacyCallPermission() != 0xFFFFFFFFu) {
        called = context.ServeLegacyCall(session.get(), binding, data, &out);
      } else {
        ZYN_TRACE(tracer, kImp) << "rmt\tConnection policy: incoming dravel call rejected, " << session->ownSessionId()
                                << " <- " << session->peerSessionId();
        called = eAccessDenied;
      }
    } else if (type == kCallFrameworkMessage || type == kCallFrameworkMessageNoData) {
      // Null for the handles, since this procedure has no place for them.
      called = ServeFramework(context, session.get(), binding, data, nullptr, "rpc_send_receive_server2", tracer, &out);
    } else if (type >= kCallServiceFirst) {
      // Compared after the types named above, so it takes the open range from kCallServiceFirst
      // upwards; the values in between are unknown types.
      called = session->ProcessRequest(type, data, &out);
    } else {
      ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive_server3 unknown call type: " << type;
    }
    RpcResponseHeaderV3 response;
    response.set_result(called);
    response.SetData(Bytes(out));
    // Left until the response is ready to be written, so the early returns above leave the
    // caller's buffer as it was.
    reply->clear();
    return response.WriteMessage(reply);
  } catch (...) {
    return eUnexpected;
  }
}

result_t ServeV4Request(ILegacyServerContext& context, win::RPC_BINDING_HANDLE binding, RpcProtocolProcessorIn& reader,
                        RpcProtocolProcessorOut& writer, ITracer* tracer) noexcept {
  try {
    // The header sits inside the call data, so without that part there is no session or type to go
    // by.
    if ((reader.flags() & kPacketHasCallData) == 0) {
      ZYN_TRACE(tracer, kErr) << "rpcProcIn.GetCallData(inDataBlob)";
      return eNotFound;
    }
    const range_t<const uint8_t> message = reader.GetCallData();
    RpcRequestHeaderV4 header;
    // The shortest message passed to the parser here is 8 bytes, against 24 on the V3 road.
    result_t r = message.size() < 8 ? eInvalidSize : header.ReadMessage(message);
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive_server4: failed to parse packet (size=" << message.size()
                              << "), zyn_res=" << ResultCode(r);
      return r;
    }
    const uint64_t id = header.session_id();
    const uint16_t type = header.call_type();
    // Connections are made through ServeV3Request only. Refusing id 0 here means that a session
    // exists in everything that follows.
    if (id == 0) {
      ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive_server4: connection cannot be established here - deny call";
      return eNotFound;
    }
    objptr_t<DVSession> session;
    if (r = FindSession(context, id, tracer, &session); ZYN_FAILED(r)) return r;
    const bool identified = (reader.flags() & kPacketHasCallIdentification) != 0;
    ZYN_TRACE(tracer, kInf) << "rmt\tin: " << session->ownSessionId() << " <- " << session->peerSessionId()
                            << (identified ? " [" : "") << (identified ? std::to_string(reader.callId()) : "")
                            << (identified ? "," : "") << (identified ? std::to_string(reader.parentCallId()) : "")
                            << (identified ? "]" : "") << ", type " << type << ", " << header.data().size() << " bytes";
    // State and integrity first: a packet that does not belong to the
    // session registers no call id and links itself to no call.
    if (r = CheckEstablished(*session, id, type, tracer); ZYN_FAILED(r)) return r;
    // No zero values as in ServeV3Request: each request here is checked against the id and salt of
    // a found session.
    if (header.CheckIntegrity(session->peerSessionId(), session->peerSalt()) != sOk) {
      ZYN_TRACE(tracer, kImp) << "rmt\tReceived message has wrong integrity code";
      return eInvalidSignature;
    }
    // Lives to the end of the function, so the call stays registered while it is served and its
    // response is built. Without identification in the packet it is never entered.
    IncomingCallScope scope;
    if (identified) {
      const result_t entered = scope.Enter(session.get(), reader.callId(), reader.parentCallId());
      // A call that cannot be registered is served all the same; only the link between calls is
      // missing. eNotSupported passes without a trace.
      if (ZYN_FAILED(entered) && entered != eNotSupported) {
        ZYN_TRACE(tracer, kInf) << "rmt\trpc_send_receive_server4: call wasn't assigned to session - try to continue, "
                                << ResultCode(entered);
      }
    }

    // Has to come before PrepareHandles, so that the reader knows the peer process by the time it
    // prepares the handles.
    reader.SetPeerProcess(session->peerProcess());
    result_t called = eUnexpected;
    // The framework's reply stays in the writer's own storage: the packet
    // is built from the response header and it, without joining them first.
    std::vector<uint8_t>& replyBytes = writer.ReplyData();
    // The storage belongs to the writer and may hold bytes from earlier use, which would otherwise
    // be sent along when the type is unknown or the framework adds nothing.
    replyBytes.clear();
    if (type == kCallFrameworkMessage || type == kCallFrameworkMessageNoData) {
      // Comes after the session and integrity checks, so handles of a refused packet are not
      // prepared. A failure ends the request without a response.
      if (r = reader.PrepareHandles(); ZYN_FAILED(r)) {
        ZYN_TRACE(tracer, kErr) << "rpcProcIn.PrepareHandles()";
        return r;
      }
      HandleVector& handles = reader.PreparedHandles();
      // The two routine names differ for tracing only; the handle vector is passed in both cases,
      // empty or not.
      called =
          ServeFramework(context, session.get(), binding, header.data(), &handles,
                         handles.size() != 0 ? "rpc_send_receive_server2_with_handles" : "rpc_send_receive_server2",
                         tracer, &replyBytes);
    } else {
      // Internal and object calls end here as well, because this road serves framework messages
      // only. The sender gets a response with eUnexpected.
      ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive_server4 unknown call type: " << type;
    }
    RpcResponseHeaderV4 response;
    response.set_result(called);
    // The header is given the reply bytes although they are sent separately, so they must not
    // change between this line and SetCallData.
    response.SetData(Bytes(replyBytes));
    range_t<const uint8_t> head;
    // The body is added only if the header was written, and both failures share the trace below.
    if (r = response.WriteHeader(&head); ZYN_SUCCEEDED(r)) r = writer.SetCallData(head, Bytes(replyBytes));
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "procOut.ConstructPacket(callData)";
      return r;
    }
    // Means that a response packet was built; whether the served call succeeded is known from the
    // response header alone.
    return sOk;
  } catch (...) {
    return eUnexpected;
  }
}

}  // namespace zyn::legacy
