// zyn/remoting/core/wire.cpp
#include "zyn/remoting/core/wire.h"

#include "zyn/remoting/core/interfaces.h"

namespace zyn::remoting::wire {

// Moves header fields and handle arrays between rope streams and plain values. A request takes two
// calls on the same reader and header: the first stores the type word unchecked, the second
// continues from there and picks its fields by that stored type. A failed header or prefix read
// becomes eMalformedRequest, whatever code the reader gave.
result_t DecodeRequestType(rope_v1::RopeReader& reader, RequestHeader* out) noexcept {
  uint32_t type = 0;
  if (ZYN_FAILED(reader.ReadU32(&type))) return eMalformedRequest;
  out->type = static_cast<RequestType>(type);
  return sOk;
}

result_t DecodeRequestBody(rope_v1::RopeReader& reader, RequestHeader* out) noexcept {
  switch (out->type) {
    case RequestType::kCall: {
      uint32_t done = 0;
      // The method id is read as raw bytes with its own count, so a result under 2 is refused as
      // well as a failed read.
      if (ZYN_FAILED(reader.ReadU64(&out->handle)) || ZYN_FAILED(reader.Read(&out->methodId, 2, &done)) || done != 2 ||
          ZYN_FAILED(reader.ReadU32(&out->count))) {
        return eMalformedRequest;
      }
      return sOk;
    }
    case RequestType::kRelease:
    case RequestType::kObjectState:
      if (ZYN_FAILED(reader.ReadU64(&out->handle)) || ZYN_FAILED(reader.ReadU32(&out->count))) {
        return eMalformedRequest;
      }
      return sOk;
  }
  // Reached by a type word outside the enumerators, such as 4.
  return eCallFailed;
}

result_t ReadReplyPrefix(rope_v1::RopeReader& reader, ReplyPrefix* out) noexcept {
  uint32_t result = 0;
  if (ZYN_FAILED(reader.ReadU32(&result)) || ZYN_FAILED(reader.ReadU64(&out->handle))) return eMalformedRequest;
  out->result = static_cast<result_t>(result);
  return sOk;
}

result_t ReadHandleArray(const rope_v1::RopeNode& node, vector_t<uint32_t>* out) noexcept {
  vector_t<uint8_t> bytes;
  if (const result_t r = rope_v1::ReadStreamToVector(node, stream_ids::Handles, &bytes); ZYN_FAILED(r)) return r;
  try {
    // The division drops an incomplete last handle: 10 bytes give 2 handles, and 8 bytes are
    // copied.
    out->resize(bytes.size() / 4);
  } catch (...) {
    return eOutOfMemory;
  }
  if (!out->empty()) std::memcpy(out->data(), bytes.data(), out->size() * 4);
  return sOk;
}

result_t HandleArrayBytes(range_t<const uint32_t> handles, vector_t<uint8_t>* out) noexcept {
  try {
    out->resize(handles.size() * 4);
  } catch (...) {
    return eOutOfMemory;
  }
  if (!handles.empty()) std::memcpy(out->data(), handles.begin(), out->size());
  return sOk;
}

}  // namespace zyn::remoting::wire
