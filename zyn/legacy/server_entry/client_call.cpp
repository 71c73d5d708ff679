// zyn/legacy/server_entry/client_call.cpp
#include "zyn/legacy/server_entry/client_call.h"

#include <new>

#include "zyn/base/trace.h"
#include "zyn/legacy/packets/headers.h"
#include "zyn/legacy/packets/packet.h"
#include "zyn/legacy/server_entry/server_entry.h"

namespace zyn::legacy {
namespace {

// Carries one outgoing legacy call from a session to its peer and brings back the peer's data and
// result. The flow is the same on both roads: choose the procedure, sign the request header with
// the session's own id and salt, exchange it over the binding, parse the response and copy its
// data out. Failures to build, send or parse come back in place of the peer's result, so a caller
// sees a single result for both kinds. Only the tagged packet road registers the call with the
// session and can carry handles.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kInf = ITracer::tlINF;

// The reply range points into a buffer or reader local to the calling function, so the bytes are
// copied before that function returns. Running out of memory gets its own result here instead of
// the general eUnexpected of the outer handlers.
result_t CopyReply(range_t<const uint8_t> data, ITracer* tracer, std::vector<uint8_t>* out) {
  try {
    out->assign(data.begin(), data.end());
    return sOk;
  } catch (const std::bad_alloc&) {
    ZYN_TRACE(tracer, kErr) << "rmt\trpc_invoke3 not enough memory to store returned data: " << data.size();
    return eOutOfMemory;
  }
}

}  // namespace

ProcedureChoice SelectProcedure(uint16_t callType, uint32_t features, bool withHandles) noexcept {
  ProcedureChoice choice;
  choice.sentType = callType;
  // The type 3 that goes on the wire is chosen below and is not accepted from a caller: passing 3
  // gives eUnexpected.
  if (callType > kCallFrameworkMessage) {
    choice.result = eUnexpected;
    return choice;
  }
  // Any nonzero feature word selects procedure 5, while bit kFeatureMessagesAsType3 only changes
  // the type sent. With that bit as 1, features 2 send type 2 and features 3 send type 3; features
  // 0 fall through to procedure 4.
  if (callType == kCallFrameworkMessage && features != 0) {
    choice.procedure = kProcedureV4;
    choice.sentType = (features & kFeatureMessagesAsType3) != 0 ? kCallFrameworkMessageNoData : kCallFrameworkMessage;
    return choice;
  }
  // The procedure stays kProcedureV3 here even with the error set, so a caller has to look at the
  // result before the procedure.
  if (withHandles) choice.result = eNotSupported;
  return choice;
}

// Performs no null checks of its own: session, binding and out must be valid, as rpc_invoke3 has
// made sure before it calls this.
result_t SendV3Request(DVSession* session, RpcBindingObject* binding, uint16_t callType, range_t<const uint8_t> data,
                       std::vector<uint8_t>* out) noexcept {
  ITracer* tracer = session->tracer();
  try {
    RpcRequestHeaderV3 header;
    header.set_version(kHeaderV3);
    // Internal calls (connect, reuse) go between the layers as zero-session
    // calls whatever the session knows of its peer: the peer values stay as
    // they are for the calls that another thread may be carrying meanwhile.
    const uint64_t peer = callType == kCallInternal ? 0 : session->peerSessionId();
    // The id is read from the session once, so the header, the choice of signing values and the
    // trace agree even if another thread sets the peer values in between.
    header.set_session_id(peer);
    header.set_call_type(callType);
    header.StampTime();
    header.SetData(data);
    // The receiver checks a zero-session request with zeros, because it has no session to take an
    // id and salt from. Signing such a request with the own values would make that check fail.
    if (peer != 0) {
      header.Sign(session->ownSessionId(), session->ownSalt());
    } else {
      header.Sign(0, 0);
    }
    ZYN_TRACE(tracer, kInf) << "rmt\tout: " << session->ownSessionId() << " -> " << peer << ", type " << callType
                            << ", " << data.size() << " bytes";
    std::vector<uint8_t> request;
    if (const result_t r = header.WriteMessage(&request); ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "procOut.ConstructPacket(outData)"
                              << "result = " << ResultCode(r);
      return r;
    }
    std::vector<uint8_t> reply;
    if (const result_t r =
            rpc_send_receive3(binding, tracer, make_range<const uint8_t>(request.data(), request.size()), &reply);
        ZYN_FAILED(r)) {
      return r;
    }
    RpcResponseHeaderV3 response;
    // Two results are kept apart: r tells whether the response could be parsed, called is what the
    // peer reports about the call itself.
    result_t called = eUnexpected;
    range_t<const uint8_t> replyData;
    if (const result_t r =
            GetResponseData(make_range<const uint8_t>(reply.data(), reply.size()), response, &called, &replyData);
        ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "GetResponseData(inData, procIn, error, inBuffer)";
      return r;
    }
    // The data is copied even when the peer reports a failure, so *out can hold reply bytes
    // together with a failed result. When the request fails earlier, *out keeps its former
    // content.
    if (const result_t r = CopyReply(replyData, tracer, out); ZYN_FAILED(r)) return r;
    return called;
  } catch (...) {
    return eUnexpected;
  }
}

// Validates the pointers, settles the road and then either delegates to SendV3Request or builds
// the tagged packet itself. The noexcept holds because the code that can throw sits in a try block
// that turns exceptions into eUnexpected.
result_t rpc_invoke3(DVSession* session, RpcBindingObject* binding, uint16_t callType, range_t<const uint8_t> data,
                     std::vector<uint8_t>* out, range_t<const win::HANDLE> handles) noexcept {
  if (session == nullptr || binding == nullptr || out == nullptr) return eInvalidArgument;
  ITracer* tracer = session->tracer();
  const ProcedureChoice choice = SelectProcedure(callType, session->features(), !handles.empty());
  // Both refusals happen before anything is sent, so the peer never sees a call of an unknown type
  // or one whose handles would be lost.
  if (choice.result == eUnexpected) {
    ZYN_TRACE(tracer, kErr) << "rmt\trpc_invoke3 unknown call type: " << callType;
    return choice.result;
  }
  if (choice.result == eNotSupported) {
    ZYN_TRACE(tracer, kErr) << "rmt\trpc_invoke3: try to transmit handles to client without transport V2 support";
    return choice.result;
  }
  // The original callType is passed on, which equals sentType on this road.
  if (choice.procedure == kProcedureV3) return SendV3Request(session, binding, callType, data, out);
  try {
    // Declared ahead of the packet and the exchange so that it stays alive until the reply has
    // been copied, including on early returns.
    OutgoingCallScope scope;
    const result_t entered = scope.Enter(session);
    // Failing to register the call is not fatal: it goes out without identification. eNotSupported
    // is treated as an ordinary answer and leaves no trace line.
    if (ZYN_FAILED(entered) && entered != eNotSupported) {
      ZYN_TRACE(tracer, kInf) << "rmt\trpc_invoke3: call wasn't assigned to session - try to continue, "
                              << ResultCode(entered);
    }
    RpcRequestHeaderV4 header;
    header.set_session_id(session->peerSessionId());
    header.set_call_type(choice.sentType);
    header.SetData(data);
    header.Sign(session->ownSessionId(), session->ownSalt());
    RpcProtocolProcessorOut writer(tracer);
    // Both conditions are needed: the peer must understand call ids, and the scope must have been
    // entered, since otherwise its info holds no ids of this call.
    const bool tracked = session->HasFeatures(kFeatureCallTracking) && ZYN_SUCCEEDED(entered);
    if (tracked) writer.SetCallIdentification(scope.info().callId, scope.info().parentCallId);
    ZYN_TRACE(tracer, kInf) << "rmt\tout: " << session->ownSessionId() << " -> " << session->peerSessionId()
                            << (tracked ? " [" + std::to_string(scope.info().callId) + "," +
                                              std::to_string(scope.info().parentCallId) + "]"
                                        : std::string())
                            << ", type " << choice.sentType << ", " << data.size() << " bytes";
    if (!handles.empty()) writer.SetFileHandles(handles);
    // The header and the data go into the packet as they are, not joined
    // into one block first.
    range_t<const uint8_t> head;
    // SetCallData runs only if the header was written, because head is an empty range until then.
    // One result variable lets both steps share the error path.
    result_t built = header.WriteHeader(&head);
    if (ZYN_SUCCEEDED(built)) built = writer.SetCallData(head, data);
    if (ZYN_FAILED(built)) {
      ZYN_TRACE(tracer, kErr) << "procOut.ConstructPacket(outData)"
                              << "result = " << ResultCode(built);
      return built;
    }
    RpcProtocolProcessorIn reader(tracer, session->peerProcess(), true);
    // A transport failure returns here without a trace from this function, and the reader is not
    // looked at.
    if (const result_t r = rpc_send_receive4(binding, tracer, writer, reader); ZYN_FAILED(r)) return r;
    // A packet can arrive intact and still carry no call data, so the flag is tested before
    // GetCallData is used.
    if ((reader.flags() & kPacketHasCallData) == 0) {
      ZYN_TRACE(tracer, kErr) << "rpcProcIn.GetCallData(inData)";
      return eNotFound;
    }
    RpcResponseHeaderV4 response;
    result_t called = eUnexpected;
    range_t<const uint8_t> replyData;
    if (const result_t r = GetResponseData(reader.GetCallData(), response, &called, &replyData); ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "GetResponseData(*inData, procIn, error, inBuffer)";
      return r;
    }
    if (const result_t r = CopyReply(replyData, tracer, out); ZYN_FAILED(r)) return r;
    // Reached only after the response was parsed and copied, so this is the peer's own verdict,
    // which may be a failure.
    return called;
  } catch (...) {
    return eUnexpected;
  }
}

}  // namespace zyn::legacy
