// zyn/remoting/marshal/argument_tables.cpp
#include "zyn/remoting/marshal/argument_tables.h"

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

result_t TableArgumentPack::SerializeToBlock(const SerializationPair* pair, SerializedBlock* block) noexcept {
  if (pair == nullptr || pair->serializer == nullptr || block == nullptr) return eInvalidArgument;
  const MetaInfo* type = MakeArgumentsDescriptor(m_send, descriptorFields, &descriptor);
  return pair->serializer->Serialize(record, type, block->allocator, &block->buffer, &block->size);
}

result_t TableArgumentPack::DeserializeFromBlock(const SerializationPair* pair, range_t<const uint8_t> data,
                                                 uint32_t* readSize) noexcept {
  if (pair == nullptr || pair->serializer == nullptr) return eInvalidArgument;
  anyptr_t object(record, MakeArgumentsDescriptor(m_receive, descriptorFields, &descriptor));
  return pair->serializer->Deserialize(&data, &object, readSize, kArgumentReadMode);
}

result_t TableArgumentPack::SerializeAppend(const SerializationPair* pair, rope_v1::Rope* rope) noexcept {
  if (pair == nullptr) return eInvalidArgument;
  return SerializeRecordAppend(*pair, record, MakeArgumentsDescriptor(m_send, descriptorFields, &descriptor), rope);
}

result_t TableArgumentPack::DeserializeFromRope(const SerializationPair* pair, rope_v1::RopeReader* reader) noexcept {
  if (pair == nullptr) return eInvalidArgument;
  return DeserializeRecordFromReader(*pair, record, MakeArgumentsDescriptor(m_receive, descriptorFields, &descriptor),
                                     reader);
}

}  // namespace zyn::remoting
