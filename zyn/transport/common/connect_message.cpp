// zyn/transport/common/connect_message.cpp
#include "zyn/transport/common/connect_message.h"

#include <cstring>

#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/transport/common/call_header.h"

namespace zyn::transport {
namespace {

// Builds and takes apart the service message of the connect handshake: a fixed-size header
// followed by the serialized ConnectMessage. Writing measures the record, sizes one buffer for
// header and record, serializes behind the header's place and stores the header last. Reading
// walks a rope for the first usable range of the service stream, checks its length and message
// type, and passes the bytes after the header to the deserializer. Both directions describe the
// record to the serializer through the same meta information, which rests on this field table.
// Nothing is kept between calls.
constexpr MetaInfoField kConnectMessageFields[] = {
    ZYN_META_FIELD(ConnectMessage, pid, type_code::kUInt64, 0),
    ZYN_META_FIELD(ConnectMessage, instanceId, type_code::kUInt64, 0),
    ZYN_META_FIELD(ConnectMessage, sessionId, type_code::kUInt64, 0),
    ZYN_META_FIELD(ConnectMessage, salt, type_code::kUInt64, 0),
    ZYN_META_FIELD(ConnectMessage, features, type_code::kUInt64, 0),
    ZYN_META_FIELD(ConnectMessage, appContainerPath, type_code::kWString, 0),
    ZYN_META_END,
};

}  // namespace
}  // namespace zyn::transport

ZYN_DEFINE_RECORD(zyn::transport::ConnectMessage, "ConnectMessage", zyn::transport::kConnectMessageFields);

namespace zyn::transport {

result_t SerializeServiceMessage(IBinarySerializer* serializer, ITracer* tracer, const ConnectMessage& message,
                                 vector_t<uint8_t>* out) noexcept {
  if (serializer == nullptr || out == nullptr) return eInvalidArgument;
  // anyptr_t is built from a mutable pointer, hence the const_cast; the same reference serves the
  // measuring and the writing pass.
  const anyptr_t ref(const_cast<ConnectMessage*>(&message), &meta::Described<ConnectMessage>::info);
  uint8_t* none = nullptr;
  uint32_t needed = 0;
  result_t r = serializer->Serialize(&ref, nullptr, &none, &needed, IBinarySerializer::SerMode_Measure);
  // The measuring pass offers no buffer and a size of 0, so eBufferTooSmall is an expected answer
  // here; another failure ends the call with *out still as the caller left it.
  if (r != eBufferTooSmall && ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed serializer->Serialize(message), result = " << ResultCode(r)
                                      << ", cannot serialize service message";
    return r;
  }
  // The function is noexcept, so an allocation failure that escaped would terminate the process.
  try {
    out->clear();
    out->resize(static_cast<size_t>(needed) + service_protocol::kMessageCommonHeaderSize);
  } catch (...) {
    return eOutOfMemory;
  }
  uint8_t* at = out->data() + service_protocol::kMessageCommonHeaderSize;
  uint32_t size = needed;
  r = serializer->Serialize(&ref, nullptr, &at, &size, IBinarySerializer::SerMode_Default);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed serializer->Serialize(message), result = " << ResultCode(r)
                                      << ", cannot serialize service message";
    out->clear();
    return r;
  }
  // size went in as the capacity and is taken back as the length written, so this trims the buffer
  // if the second pass used less than was measured.
  out->resize(static_cast<size_t>(size) + service_protocol::kMessageCommonHeaderSize);
  service_protocol::StoreMessageHeader({}, out->data());
  return sOk;
}

result_t DeserializeServiceMessage(IBinarySerializer* serializer, ITracer* tracer, range_t<const uint8_t> data,
                                   ConnectMessage* out) noexcept {
  if (serializer == nullptr || out == nullptr) return eInvalidArgument;
  anyptr_t ref(out, &meta::Described<ConnectMessage>::info);
  const result_t r = serializer->Deserialize(&data, &ref, nullptr, IBinarySerializer::SerMode_Default);
  // Nothing here resets *out after a failure, so its fields mean something only when the call
  // succeeds.
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed serializer->Deserialize(message), result = " << ResultCode(r)
                                      << ", cannot deserialize service message";
  }
  return r;
}

namespace {

// Collects the first non-empty range of one stream, skip nodes applied.
class FirstRangeOfStream final : public rope_v1::RopeVisitor {
 public:
  explicit FirstRangeOfStream(uint32_t streamId) noexcept : m_stream(streamId) {}
  // Skip lengths add up until data of the stream arrives, and are then used up across ranges. With
  // 5 bytes to skip and ranges of 3 and 4 bytes, the first is dropped whole, 2 remain, and the
  // result is the last 2 bytes of the second. The visitor cannot stop the walk, so m_found turns
  // later calls into no-ops.
  void OnRange(const uint8_t* begin, const uint8_t* end, uint32_t streamId) noexcept override {
    if (m_found) return;
    if (streamId == (m_stream | remoting::stream_ids::SkipFlag)) {
      // Only the distance between the two pointers matters for a skip node; subtracting them as
      // integers does not require them to point into one array.
      m_skip += static_cast<uint64_t>(reinterpret_cast<uintptr_t>(end) - reinterpret_cast<uintptr_t>(begin));
      return;
    }
    if (streamId != m_stream || begin == end) return;
    const uint64_t size = static_cast<uint64_t>(end - begin);
    // A range exactly as long as the skip is dropped too, so the range finally kept is never
    // empty.
    if (m_skip >= size) {
      m_skip -= size;
      return;
    }
    m_range = make_range(begin + m_skip, end);
    m_skip = 0;
    m_found = true;
  }
  bool m_found = false;
  range_t<const uint8_t> m_range;

 private:
  uint32_t m_stream;
  uint64_t m_skip = 0;
};

}  // namespace

result_t ReadServiceMessage(const rope_v1::RopeNode& rope, IBinarySerializer* serializer, ITracer* tracer,
                            ConnectMessage* out, result_t* serviceResult) noexcept {
  // serializer is not checked here: a null one is reported by DeserializeServiceMessage, and so
  // only for a Connect message.
  if (out == nullptr || serviceResult == nullptr) return eInvalidArgument;
  FirstRangeOfStream first(remoting::stream_ids::TransportServiceMessage);
  rope.Visit(first);
  if (!first.m_found) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed !serviceMessage.empty(), empty service message";
    return eInvalidType;
  }
  // This borrows the node's bytes without copying, and covers that one node only: a message spread
  // over several nodes is not joined.
  const range_t<const uint8_t> body = first.m_range;
  // Guards both the header load and the pointer arithmetic below. A body of exactly the header's
  // size passes and gives the deserializer an empty range.
  if (body.size() < service_protocol::kMessageCommonHeaderSize) {
    ZYN_TRACE(tracer, ITracer::tlERR)
        << "rmt\tFailed serviceMessage.size() >= sizeof(transport::service_protocol::MessageCommonHeader)"
        << ", internal message is too short";
    return eInvalidSize;
  }
  const service_protocol::MessageCommonHeader header = service_protocol::LoadMessageHeader(body.begin());
  // An unknown type is a well-formed message this end does not support, so the call itself
  // succeeds and the refusal travels in *serviceResult; *out stays untouched.
  if (header.messageType != static_cast<uint16_t>(service_protocol::MessageType::Connect)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tInternal: unknown message type "
                                      << static_cast<unsigned>(header.messageType);
    *serviceResult = eNotSupported;
    return sOk;
  }
  const result_t r = DeserializeServiceMessage(
      serializer, tracer, make_range(body.begin() + service_protocol::kMessageCommonHeaderSize, body.end()), out);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tError " << ResultCode(r)
                                      << " at DeserializeServiceMessage(SerializedMessage, &inMessage)";
  }
  return r;
}

}  // namespace zyn::transport
