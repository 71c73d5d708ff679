// zyn/legacy/internal_calls/internal_client.cpp
#include "zyn/legacy/internal_calls/internal_client.h"

#include <mutex>
#include <utility>
#include <vector>

#include "zyn/base/trace.h"
#include "zyn/legacy/packets/buffer.h"

namespace zyn::legacy {
namespace {

// Both client calls follow one path: the caller's address record becomes a ConnectParams,
// InvokeInternalCall sends it and reads the reply over the same object, AcceptShortReply settles
// short replies, and TakeReply applies the result to the session and the record. The caller's
// record is thus input first and output last, and it is written only after the reply has been
// accepted. The one state shared between threads here is the count of connections being
// established, which only Connect takes part in, through an EstablishingSlot.
constexpr uint32_t kAlw = ITracer::tlALW;
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kInf = ITracer::tlINF;

// The table of connections being established.
std::mutex g_establishingLock;
// Stays between 0 and kMaxEstablishingConnections; read and changed only with g_establishingLock
// held.
size_t g_establishing = 0;

// Reads a reply and decides whether a short one is complete for its version.
result_t AcceptShortReply(result_t r, ConnectParams* params, uint32_t fields) noexcept {
  // Needs the params and the field count of the same reading, because CheckFieldCount judges
  // whether the fields that did arrive are enough. Other results pass through unchanged, positive
  // ones included.
  if (r == eBufferTooSmall && ZYN_SUCCEEDED(CheckFieldCount(params, fields))) return sOk;
  return r;
}

// The common part of Connect and ReuseSession after the call.
result_t TakeReply(DVSession* session, const char* name, const ConnectParams& reply, PeerAddressRecord* record,
                   ITracer* tracer) {
  // Converted into a local first, so a reply whose host is too long leaves the caller's record and
  // the session as they were.
  PeerAddressRecord server;
  if (const result_t r = RecordFromParams(reply, &server); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\t" << name << " returned error: " << ResultCode(r) << ", host too long";
    return r;
  }
  if ((reply.connectionFlags & kConnectionRefusesLegacyCalls) != 0) {
    ZYN_TRACE(tracer, kAlw) << "rmt\tDravel calls aren't available for this connection";
    session->SetLegacyCallPermission(kLegacyCallsRefused);
  }
  ZYN_TRACE(tracer, kInf) << "rmt\t" << name << "[" << session->ownSessionId() << "] <- {"
                          << DescribeConnectParams(reply) << "}";
  *record = server;
  session->RestrictFeatures(reply.features);
  return sOk;
}

// Version and features come from this side's constants, not from the record; the callers add
// flags, and Connect also the root and the auth data.
ConnectParams ParamsFrom(const PeerAddressRecord& record) {
  ConnectParams p;
  FillParamsAddress(record, &p);
  p.version = kConnectVersion;
  p.features = kConnectFeatures;
  return p;
}

}  // namespace

EstablishingSlot::EstablishingSlot() noexcept {
  std::lock_guard<std::mutex> lock(g_establishingLock);
  // With 31 slots taken this raises the count to 32 and succeeds; the next constructor sees 32 and
  // leaves m_acquired false. It never waits for a slot to come free.
  if (g_establishing < kMaxEstablishingConnections) {
    ++g_establishing;
    m_acquired = true;
  }
}

EstablishingSlot::~EstablishingSlot() {
  // A slot that was refused never raised the count, so it must not lower it either; otherwise each
  // refusal would let one more connection past the limit.
  if (!m_acquired) return;
  std::lock_guard<std::mutex> lock(g_establishingLock);
  --g_establishing;
}

result_t InvokeInternalCall(DVSession* session, const InternalCallSender& send, uint16_t method, ITracer* tracer,
                            ConnectParams* params, uint32_t* fieldCount) noexcept {
  // An empty `send` is caught here, before it can be called; Connect and ReuseSession rely on this
  // check and don't make it themselves.
  if (session == nullptr || !send || params == nullptr || fieldCount == nullptr) return eInvalidArgument;
  *fieldCount = 0;
  try {
    ZYN_TRACE(tracer, kInf) << "rmt\tInvokeInternalCall: session " << session->ownSessionId() << ", method " << method;
    // The call data starts with the method as two little-endian bytes, 02 00 for Connect, and the
    // serialised params are appended after them. The server reads the params from offset 2, so the
    // two sides must change together.
    std::vector<uint8_t> data(2);
    StoreLe(data.data(), method);
    if (const result_t r = SerializeConnectParams(*params, &data); ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tInvokeInternalCall cannot serialize parameter: " << ResultCode(r);
      return r;
    }
    std::vector<uint8_t> reply;
    const result_t called = send(session, make_range(std::as_const(data).data(), data.size()), &reply);
    // Only negative results stop here. A positive one goes on to the reading of the reply and is
    // returned at the end.
    if (ZYN_FAILED(called)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tInvokeInternalCall received error: " << ResultCode(called);
      return called;
    }
    if (!reply.empty()) {
      // Read into a fresh object, so a reading that fails for another reason than a short record
      // leaves the caller's params untouched.
      ConnectParams back;
      const result_t r =
          DeserializeConnectParams(make_range(std::as_const(reply).data(), reply.size()), &back, fieldCount);
      if (ZYN_FAILED(r)) {
        ZYN_TRACE(tracer, kErr) << "rmt\tInvokeInternalCall cannot deserialize received parameters: " << ResultCode(r)
                                << ", deserialized " << *fieldCount;
        // A short record is handed over together with its error, since AcceptShortReply needs the
        // fields that were read to decide whether they suffice.
        if (r == eBufferTooSmall) *params = std::move(back);
        return r;
      }
      *params = std::move(back);
    }
    return called;
  } catch (...) {
    return eUnexpected;
  }
}

result_t Connect(DVSession* session, const InternalCallSender& send, uint64_t root, uint64_t* outRoot,
                 PeerAddressRecord* record, const std::string& authData, const std::u16string& appContainerPath,
                 ITracer* tracer) noexcept {
  if (session == nullptr || outRoot == nullptr || record == nullptr) return eInvalidArgument;
  try {
    ConnectParams params = ParamsFrom(*record);
    params.root = root;
    params.authData = authData;
    params.appContainerPath = appContainerPath;
    // Tells the peer that this side refuses legacy calls. The server builds its reply from a copy
    // of these params, so the flag comes back unless its handler changes it.
    if (session->legacyCallPermission() == kLegacyCallsRefused) params.connectionFlags |= kConnectionRefusesLegacyCalls;

    uint32_t fields = 0;
    result_t r = sOk;
    {
      // The slot covers only the exchange itself: the block ends before the reply is applied, and
      // the destructor gives the slot back on an early return or an exception too.
      EstablishingSlot slot;
      if (!slot.acquired()) {
        ZYN_TRACE(tracer, kErr) << "rmt\tToo many simultaneous establishing connections";
        return eNotReady;
      }
      ZYN_TRACE(tracer, kInf) << "rmt\tConnect[" << session->ownSessionId() << "] -> {" << DescribeConnectParams(params)
                              << "}";
      // A zero-session call (the sender sends every internal call with
      // session id 0): the session's peer values are left alone, since a
      // crossing connect from the peer may have set them while this one
      // was being prepared, and calls over them may already be running.
      r = InvokeInternalCall(session, send, kInternalConnect, tracer, &params, &fields);
      r = AcceptShortReply(r, &params, fields);
    }
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tConnect returned error: " << ResultCode(r);
      return r;
    }
    if (const result_t taken = TakeReply(session, "Connect", params, record, tracer); ZYN_FAILED(taken)) return taken;
    *outRoot = params.clientRoot;
    // Returns the call's own result rather than TakeReply's, so that a success such as 3 from a
    // fully read reply reaches the caller.
    return r;
  } catch (...) {
    ZYN_TRACE(tracer, kErr) << "rmt\tConnect failed: " << ResultCode(eUnexpected);
    return eUnexpected;
  }
}

result_t ReuseSession(DVSession* session, const InternalCallSender& send, PeerAddressRecord* record,
                      ITracer* tracer) noexcept {
  if (session == nullptr || record == nullptr) return eInvalidArgument;
  try {
    ConnectParams params = ParamsFrom(*record);
    if (session->legacyCallPermission() == kLegacyCallsRefused) params.connectionFlags |= kConnectionRefusesLegacyCalls;
    ZYN_TRACE(tracer, kInf) << "rmt\tReuseSession[" << session->ownSessionId() << "] -> {"
                            << DescribeConnectParams(params) << "}";
    uint32_t fields = 0;
    // Unlike Connect, this takes no slot, so reconnecting sessions neither count against the limit
    // nor are refused by it.
    result_t r = InvokeInternalCall(session, send, kInternalReuseSession, tracer, &params, &fields);
    r = AcceptShortReply(r, &params, fields);
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tReuseSession returned error: " << ResultCode(r);
      return r;
    }
    if (const result_t taken = TakeReply(session, "ReuseSession", params, record, tracer); ZYN_FAILED(taken)) {
      return taken;
    }
    return r;
  } catch (...) {
    ZYN_TRACE(tracer, kErr) << "rmt\tReuseSession failed: " << ResultCode(eUnexpected);
    return eUnexpected;
  }
}

}  // namespace zyn::legacy
