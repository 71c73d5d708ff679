// zyn/legacy/internal_calls/internal_client.h
//
// The client side of the internal calls between legacy peers: Connect
// (method 2: this side introduces itself and learns the server's values) and
// ReuseSession (method 3: after a reconnect the server moves an existing
// session over), both carried by `InvokeInternalCall` as call type 0 with
// session id 0 over the road `InternalCallSender` names (the legacy client
// call). At most 32 Connects are in progress in a process at once.
//
//   PeerAddressRecord own = ...;      // this side's process, session id and salt
//   r = Connect(session, send, root, &remoteRoot, &own, authData, u"", tracer);
//   // on success `own` holds the server's values
// Any thread; the establishing table has its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/internal_calls/connect_params.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// The internal methods.
inline constexpr uint16_t kInternalConnect = 2;
inline constexpr uint16_t kInternalReuseSession = 3;
// Connects that may be in progress in a process at once.
inline constexpr size_t kMaxEstablishingConnections = 32;
// The legacy-call permission of a session whose legacy calls are refused.
inline constexpr uint32_t kLegacyCallsRefused = 0xFFFFFFFFu;

// zyn::legacy::InternalCallSender
//
// Sends the call data of one internal call (call type 0) to `session`'s peer
// and gives the reply bytes; the result is the call's. Connect and
// ReuseSession go as zero-session calls (peer session id 0) and leave the
// session's peer values as they are. The legacy client call (SendV3Request
// as a zero-session call) in the layer, a fake in tests.
using InternalCallSender =
    std::function<result_t(DVSession* session, range_t<const uint8_t> data, std::vector<uint8_t>* reply)>;

// zyn::legacy::EstablishingSlot
//
// One of the 32 slots of connections being established, taken for the
// scope's life; acquired() is false when all are taken.
class EstablishingSlot {
 public:
  EstablishingSlot() noexcept;
  ~EstablishingSlot();
  EstablishingSlot(const EstablishingSlot&) = delete;
  EstablishingSlot& operator=(const EstablishingSlot&) = delete;
  bool acquired() const noexcept { return m_acquired; }

 private:
  bool m_acquired = false;
};

// zyn::legacy::InvokeInternalCall()
//
// Traces 700 "rmt\tInvokeInternalCall: session <own id>, method <m>",
// sends the u16 method and the serialised `*params`, and reads the reply
// back into `*params` (the fields read in `*fieldCount`). A failed
// serialisation, a negative call result and a failed reading are traced at
// 300 and returned (a reading's eBufferTooSmall too: the caller may accept it
// through CheckFieldCount).
[[nodiscard]] result_t InvokeInternalCall(DVSession* session, const InternalCallSender& send, uint16_t method,
                                          ITracer* tracer, ConnectParams* params, uint32_t* fieldCount) noexcept;

// zyn::legacy::Connect()
//
// Method 2. `record` holds this side's values (process, port, host, own
// session id, own salt) and on success the server's; `*outRoot` gets the
// reply's clientRoot. Without a free establishing slot: eNotReady, traced
// "rmt\tToo many simultaneous establishing connections", nothing sent. A
// reply that refuses legacy calls sets the session's legacy-call permission
// to kLegacyCallsRefused; the session's features are narrowed to the
// reply's. A reply whose host has more than 31 bytes gives eInvalidSize. An
// exception inside: eUnexpected. Salts never reach a trace line.
[[nodiscard]] result_t Connect(DVSession* session, const InternalCallSender& send, uint64_t root, uint64_t* outRoot,
                               PeerAddressRecord* record, const std::string& authData,
                               const std::u16string& appContainerPath, ITracer* tracer) noexcept;

// zyn::legacy::ReuseSession()
//
// Method 3 with the values of `record`, which gets the reply's values; no
// establishing slot. Otherwise as Connect.
[[nodiscard]] result_t ReuseSession(DVSession* session, const InternalCallSender& send, PeerAddressRecord* record,
                                    ITracer* tracer) noexcept;

}  // namespace zyn::legacy
