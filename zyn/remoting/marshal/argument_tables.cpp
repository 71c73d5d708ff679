// zyn/remoting/marshal/argument_tables.cpp
#include "zyn/remoting/marshal/argument_tables.h"

#include <map>
#include <memory>
#include <mutex>

#include "zyn/serialization/binary_format.h"
#include "zyn/serialization/binary_interfaces.h"

namespace zyn::remoting {

const MetaInfo* MakeArgumentsDescriptor(const ArgumentFieldEntry* table, MetaInfoField* storage,
                                        MetaInfo* header) noexcept {
  size_t n = 0;
  for (; table != nullptr && table[n].fieldTemplate != nullptr && n < kMaxArgumentPositions; ++n) {
    const ArgumentFieldTemplate& t = *table[n].fieldTemplate;
    storage[n] = MetaInfoField{t.typeCode, "", t.flags, table[n].offset, t.size, nullptr, 0, t.accessor, 0};
  }
  storage[n] = MetaInfoField{0, nullptr, field_flags::kEndOfTable, 0, 0, nullptr, 0, nullptr, 0};
  *header = MetaInfo{0, nullptr, 0, storage, nullptr};
  return header;
}

namespace {

struct Descriptor {
  MetaInfoField fields[kMaxArgumentPositions + 1];
  MetaInfo header;
};

}  // namespace

const MetaInfo* StaticArgumentsDescriptor(const ArgumentFieldEntry* table) noexcept {
  static std::mutex lock;
  static std::map<const ArgumentFieldEntry*, std::unique_ptr<Descriptor>> descriptors;
  try {
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<Descriptor>& slot = descriptors[table];
    if (!slot) {
      auto made = std::make_unique<Descriptor>();
      MakeArgumentsDescriptor(table, made->fields, &made->header);
      slot = std::move(made);
    }
    return &slot->header;
  } catch (...) {
    return nullptr;
  }
}

// The descriptors of a pack's two tables, looked up once per pack.
const MetaInfo* TableArgumentPack::Send() noexcept {
  if (m_sendInfo == nullptr) m_sendInfo = StaticArgumentsDescriptor(m_send);
  return m_sendInfo;
}
const MetaInfo* TableArgumentPack::Receive() noexcept {
  if (m_receiveInfo == nullptr) m_receiveInfo = StaticArgumentsDescriptor(m_receive);
  return m_receiveInfo;
}

result_t TableArgumentPack::SerializeToBlock(const SerializationPair* pair, SerializedBlock* block) noexcept {
  if (pair == nullptr || pair->serializer == nullptr || block == nullptr) return eInvalidArgument;
  const MetaInfo* type = Send();
  if (type == nullptr) return eOutOfMemory;
  return pair->serializer->Serialize(record, type, block->allocator, &block->buffer, &block->size);
}

result_t TableArgumentPack::DeserializeFromBlock(const SerializationPair* pair, range_t<const uint8_t> data,
                                                 uint32_t* readSize) noexcept {
  if (pair == nullptr || pair->serializer == nullptr) return eInvalidArgument;
  const MetaInfo* type = Receive();
  if (type == nullptr) return eOutOfMemory;
  anyptr_t object(record, type);
  return pair->serializer->Deserialize(&data, &object, readSize, kArgumentReadMode);
}

result_t TableArgumentPack::AppendHandingOver(const SerializationPair& pair, rope_v1::Rope* rope, bool* done) noexcept {
  *done = false;
  vector_t<uint8_t>* bytes = m_handOver.bytes;
  if (bytes == nullptr || bytes->size() <= kSmallRecordSize || bytes->size() > 0xFFFFFFFFu ||
      pair.serializer == nullptr || rope == nullptr) {
    return sOk;
  }
  // The cut relies on the binary format's framing of a byte vector (its
  // length as a varint, then the bytes) and of a top-level record (the
  // header, then the members one after another).
  objptr_t<IBinarySerializer2> binaryFormat;
  if (ZYN_FAILED(pair.serializer->QueryInterface(IBinarySerializer2::uuid, binaryFormat.VoidRef())) ||
      !binaryFormat) {
    return sOk;
  }
  const MetaInfo* head = StaticArgumentsDescriptor(m_handOver.head);
  const MetaInfo* tail = StaticArgumentsDescriptor(m_handOver.tail);
  if (head == nullptr || tail == nullptr) return eOutOfMemory;
  // The members after the bytes first, so that a tail that does not fit
  // the stack buffer leaves the whole record to the usual road.
  alignas(8) uint8_t tailBytes[kSmallRecordSize];
  uint8_t* tailBuffer = tailBytes;
  uint32_t tailSize = kSmallRecordSize;
  const anyptr_t tailObject(record, tail, nullptr);
  const result_t serialized = pair.serializer->Serialize(&tailObject, nullptr, &tailBuffer, &tailSize,
                                                         IBinarySerializer::SerMode_NoHeader);
  if (serialized == eBufferTooSmall || tailBuffer != tailBytes) return sOk;
  if (ZYN_FAILED(serialized)) return serialized;
  // A top-level record opens with its serialization id (0 for argument
  // records, one byte), which the members inside the whole record lack.
  if (tailSize == 0 || tailBytes[0] != 0) return sOk;
  *done = true;
  if (const result_t r = SerializeRecordAppend(pair, record, head, rope); ZYN_FAILED(r)) return r;
  uint8_t length[binary::kMaxVarint64Bytes];
  const uint32_t lengthSize = binary::EncodeVarint(bytes->size(), length);
  if (const result_t r = rope->AddNodeWithData(range_t<const uint8_t>(length, length + lengthSize),
                                               stream_ids::RequestData);
      ZYN_FAILED(r)) {
    return r;
  }
  // The block itself: the rope takes it over, no byte is copied.
  if (const result_t r = rope->AddNodeWithData(std::move(*bytes), stream_ids::RequestData); ZYN_FAILED(r)) return r;
  return rope->AddNodeWithData(range_t<const uint8_t>(tailBytes + 1, tailBytes + tailSize), stream_ids::RequestData);
}

result_t TableArgumentPack::SerializeAppend(const SerializationPair* pair, rope_v1::Rope* rope) noexcept {
  if (pair == nullptr) return eInvalidArgument;
  bool handedOver = false;
  if (const result_t r = AppendHandingOver(*pair, rope, &handedOver); handedOver || ZYN_FAILED(r)) return r;
  const MetaInfo* type = Send();
  if (type == nullptr) return eOutOfMemory;
  return SerializeRecordAppend(*pair, record, type, rope);
}

result_t TableArgumentPack::DeserializeFromRope(const SerializationPair* pair, rope_v1::RopeReader* reader) noexcept {
  if (pair == nullptr) return eInvalidArgument;
  const MetaInfo* type = Receive();
  if (type == nullptr) return eOutOfMemory;
  return DeserializeRecordFromReader(*pair, record, type, reader);
}

}  // namespace zyn::remoting
