// zyn/remoting/core/record_io.cpp
#include <algorithm>
#include <new>

#include "zyn/remoting/core/interfaces.h"

namespace zyn::remoting {

namespace {
// Argument records of every signature here serialize to far fewer bytes.
constexpr uint32_t kStackBufferSize = 256;
}  // namespace

result_t SerializeRecordAppend(const SerializationPair& pair, const void* record, const MetaInfo* descriptor,
                               rope_v1::Rope* rope) noexcept {
  if (pair.serializer == nullptr || rope == nullptr) return eInvalidArgument;
  alignas(8) uint8_t stack[kStackBufferSize];
  uint8_t* buffer = stack;
  uint32_t size = kStackBufferSize;
  const result_t r = pair.serializer->Serialize(record, descriptor, pair.allocator, &buffer, &size);
  if (ZYN_FAILED(r)) {
    if (buffer != stack) zyn::detail::FreeThrough(pair.allocator, buffer);
    return r;
  }
  const result_t added = rope->AddNodeWithData(range_t<const uint8_t>(buffer, buffer + size),
                                               stream_ids::RequestData);
  if (buffer != stack) zyn::detail::FreeThrough(pair.allocator, buffer);
  return added;
}

result_t DeserializeRecordFromReader(const SerializationPair& pair, void* record, const MetaInfo* descriptor,
                                     rope_v1::RopeReader* reader) noexcept {
  if (pair.serializer == nullptr || reader == nullptr) return eInvalidArgument;
  const uint64_t n = reader->Remaining();
  if (n > 0xFFFFFFFEu) return eInvalidArgument;
  const uint64_t start = reader->Position();
  range_t<const uint8_t> data = reader->ContiguousRest();
  vector_t<uint8_t> copy;
  if (n > 0 && data.begin() == nullptr) {
    try {
      copy.resize(static_cast<size_t>(n));
    } catch (...) {
      return eOutOfMemory;
    }
    uint32_t done = 0;
    (void)reader->Read(copy.data(), static_cast<uint32_t>(n), &done);
    data = range_t<const uint8_t>(copy.data(), copy.data() + done);
  }
  anyptr_t object(record, descriptor);
  uint32_t readSize = static_cast<uint32_t>(n);
  const result_t r = pair.serializer->Deserialize(&data, &object, &readSize, kArgumentReadMode);
  if (ZYN_FAILED(r)) return r;
  return reader->Seek(start + std::min<uint64_t>(readSize, n));
}

CallValuesOutcome ReadCallValues(ArgumentPack& pack, const SerializationPair& pair, rope_v1::RopeReader& reader,
                                 MarshalContext& context, bool nullFlags) noexcept {
  if (nullFlags) {
    if (const result_t r = reader.ReadTrailerU32(&context.mask, &context.position); ZYN_FAILED(r)) {
      return {CallValuesStep::kNullMask, r};
    }
  }
  if (const result_t r = pack.DeserializeFromRope(&pair, &reader); ZYN_FAILED(r)) {
    return {CallValuesStep::kDeserialize, r};
  }
  if (reader.Remaining() != 0) return {CallValuesStep::kLeftOver, eBadCallData};
  if (const result_t r = pack.Demarshal(&context); ZYN_FAILED(r)) return {CallValuesStep::kDemarshal, r};
  return {};
}

void ReleaseCallExports(MarshalContext* context) noexcept {
  if (context == nullptr) return;
  for (uint32_t i = 0; i < context->exportCount; ++i) {
    if (context->registry != nullptr) (void)context->registry->ReleaseStub(context->exports[i], 1);
  }
  context->exportCount = 0;
}

result_t CallContext::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  result_t r = m_connection != nullptr ? m_connection->QueryInterface(iid, out) : eNoInterface;
  if (r != eNoInterface) return r;
  if (m_transportContext != nullptr) r = m_transportContext->QueryInterface(iid, out);
  if (ZYN_FAILED(r)) *out = nullptr;
  return r;
}

}  // namespace zyn::remoting
