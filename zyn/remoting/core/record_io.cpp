// zyn/remoting/core/record_io.cpp
#include <algorithm>
#include <new>

#include "zyn/remoting/core/interfaces.h"

namespace zyn::remoting {

namespace {
// Argument records of most signatures serialize to far fewer bytes.
constexpr uint32_t kStackBufferSize = kSmallRecordSize;

// A record too large for the stack buffer (a stream read's block): its
// stream is measured, serialized once into a block of exactly that size and
// the block handed to the rope, so its bytes are neither copied into a
// growing buffer nor copied again into the rope. A serializer that cannot
// measure serializes into a block it grows, which the rope then takes.
result_t SerializeLargeRecordAppend(const SerializationPair& pair, const void* record, const MetaInfo* descriptor,
                                    rope_v1::Rope* rope) noexcept {
  uint32_t needed = 0;
  void* second = nullptr;
  if (ZYN_SUCCEEDED(pair.serializer->QueryInterface(IBinarySerializer2::uuid, &second)) && second != nullptr) {
    auto* measuring = static_cast<IBinarySerializer2*>(second);
    const anyptr_t object(const_cast<void*>(record), descriptor, nullptr);
    const uint32_t mode = IBinarySerializer::SerMode_Default;
    const result_t r = measuring->Measure(&object, &mode, &needed, nullptr);
    measuring->Release();
    if (ZYN_FAILED(r)) return r;
  }
  try {
    vector_t<uint8_t> block(pair.allocator, needed);
    uint8_t* buffer = needed != 0 ? block.data() : nullptr;
    uint32_t size = needed;
    const result_t r = pair.serializer->Serialize(record, descriptor, pair.allocator, &buffer, &size);
    if (ZYN_FAILED(r)) return r;  // a block the serializer allocated is freed by it
    // A stream longer than measured came in a block of the serializer's,
    // from the same allocator: the vector frees its own and takes that one.
    block.reset_storage(buffer, size, buffer == block.data() ? needed : size);
    return rope->AddNodeWithData(std::move(block), stream_ids::RequestData);
  } catch (...) {
    return eOutOfMemory;
  }
}
}  // namespace

int8_t BinaryFormatOf(IBinarySerializer* serializer) noexcept {
  if (serializer == nullptr) return 0;
  objptr_t<IBinarySerializer2> binaryFormat;
  return ZYN_SUCCEEDED(serializer->QueryInterface(IBinarySerializer2::uuid, binaryFormat.VoidRef())) && binaryFormat
             ? 1
             : 0;
}

bool WritesBinaryFormat(const SerializationPair& pair) noexcept {
  if (pair.serializer == nullptr) return false;
  return (pair.binaryFormat >= 0 ? pair.binaryFormat : BinaryFormatOf(pair.serializer)) == 1;
}

result_t SerializeRecordAppend(const SerializationPair& pair, const void* record, const MetaInfo* descriptor,
                               rope_v1::Rope* rope) noexcept {
  if (pair.serializer == nullptr || rope == nullptr) return eInvalidArgument;
  alignas(8) uint8_t stack[kStackBufferSize];
  uint8_t* buffer = stack;
  uint32_t size = kStackBufferSize;
  // Without an allocator a stream that does not fit fails, allocating nothing.
  const result_t r = pair.serializer->Serialize(record, descriptor, nullptr, &buffer, &size);
  if (r == eBufferTooSmall) return SerializeLargeRecordAppend(pair, record, descriptor, rope);
  if (ZYN_FAILED(r)) return r;
  return rope->AddNodeWithData(range_t<const uint8_t>(buffer, buffer + size), stream_ids::RequestData);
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
  if (iid == uuid) {
    *out = this;
    return sOk;
  }
  result_t r = m_connection != nullptr ? m_connection->QueryInterface(iid, out) : eNoInterface;
  if (r != eNoInterface) return r;
  if (m_transportContext != nullptr) r = m_transportContext->QueryInterface(iid, out);
  if (ZYN_FAILED(r)) *out = nullptr;
  return r;
}

IStubRegistry3* CallRegistry(IObject* callContext, objptr_t<IStubRegistry3>& holder) noexcept {
  if (callContext == nullptr) return nullptr;
  void* self = nullptr;
  if (ZYN_SUCCEEDED(callContext->QueryInterface(CallContext::uuid, &self)) && self != nullptr) {
    if (IStubRegistry3* registry = static_cast<CallContext*>(self)->Registry()) return registry;
  }
  if (ZYN_FAILED(callContext->QueryInterface(IStubRegistry3::uuid, holder.VoidRef()))) holder.reset();
  return holder.get();
}

}  // namespace zyn::remoting
