// zyn/transport/common/connect_message.h
//
// The connect handshake's message: `ConnectMessage` (serialization id
// 0xD0B4C80A, "ConnectMessage"), what each end of a session tells the other
// (process id, transport instance id, its own session id, its salt), and the
// transport service message that carries it: the 4-byte
// `service_protocol::MessageCommonHeader` followed by the message's binary
// serialization, in stream TransportServiceMessage. `SerializeServiceMessage`,
// `DeserializeServiceMessage` and `ReadServiceMessage` are what the common
// transport and the channels build and take apart service messages with.
//
//   vector_t<uint8_t> body;
//   r = SerializeServiceMessage(serializer, tracer, out, &body);   // header written too
//   r = ReadServiceMessage(request.View(), serializer, tracer, &in, &serviceResult);
//
// Pure functions over values; any thread (the serializer serves several).
// A salt is never traced: `TraceConnectMessage` writes every other field.
#pragma once

#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/base/trace.h"
#include "zyn/base/vector.h"
#include "zyn/meta/record.h"
#include "zyn/remoting/rope/rope.h"
#include "zyn/serialization/binary_interfaces.h"

namespace zyn::transport {

inline constexpr uint64_t AnyProcess = 0;
inline constexpr uint64_t AnyInstance = 0;

struct ConnectMessage {
  uint64_t pid = AnyProcess;          // the sender's process id
  uint64_t instanceId = AnyInstance;  // the sender's transport instance id
  uint64_t sessionId = 0;             // the sender's own session id
  uint64_t salt = 0;                  // the sender's session salt (never traced)
  uint64_t features = 0;              // sent as 0; kept and traced only
  wstring_t appContainerPath;         // the sender's AppContainer path, empty when none
};

// zyn::transport::SerializeServiceMessage()
//
// *out = MessageCommonHeader {0x0100, Connect} + the message's serialization
// (default mode). Measures first, then writes once. The serializer's failure
// is traced (", cannot serialize service message") and returned;
// eOutOfMemory.
[[nodiscard]] result_t SerializeServiceMessage(IBinarySerializer* serializer, ITracer* tracer,
                                               const ConnectMessage& message, vector_t<uint8_t>* out) noexcept;

// zyn::transport::DeserializeServiceMessage()
//
// Reads one ConnectMessage from `data` (the bytes after the 4-byte header).
// A failure is traced (", cannot deserialize service message") and returned.
[[nodiscard]] result_t DeserializeServiceMessage(IBinarySerializer* serializer, ITracer* tracer,
                                                 range_t<const uint8_t> data, ConnectMessage* out) noexcept;

// zyn::transport::ReadServiceMessage()
//
// The receiving side of one service message in `rope`: the first non-empty
// node of stream TransportServiceMessage (skip nodes applied; later nodes
// ignored).
//   eInvalidType   no such node (an empty body);
//   eInvalidSize   fewer than 4 bytes (traced "... internal message is too short");
//   0 with *serviceResult = eNotSupported for a messageType other than
//                  Connect (traced "rmt\tInternal: unknown message type N");
//   the deserializer's failure;
//   0 with *serviceResult untouched and *out filled otherwise.
[[nodiscard]] result_t ReadServiceMessage(const rope_v1::RopeNode& rope, IBinarySerializer* serializer, ITracer* tracer,
                                          ConnectMessage* out, result_t* serviceResult) noexcept;

// Writes "pid:instance:session), features: 0x..., path" style fields of a
// message into a trace statement: pid, instance id, session id, features,
// app container path. The salt is left out.
struct TracedConnectMessage {
  const ConnectMessage& message;
};
inline detail::TraceStream& operator<<(detail::TraceStream& s, const TracedConnectMessage& m) noexcept {
  return s << "(" << static_cast<unsigned long long>(m.message.pid) << ":"
           << static_cast<unsigned long long>(m.message.instanceId) << ":"
           << static_cast<unsigned long long>(m.message.sessionId) << "), features: 0x" << fmt::hex
           << static_cast<unsigned long long>(m.message.features) << fmt::dec << ", '" << m.message.appContainerPath
           << "'";
}

}  // namespace zyn::transport

ZYN_DECLARE_RECORD(zyn::transport::ConnectMessage, 0xD0B4C80Au);
