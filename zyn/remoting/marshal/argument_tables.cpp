// zyn/remoting/marshal/argument_tables.cpp
#include "zyn/remoting/marshal/argument_tables.h"

#include <map>
#include <memory>
#include <mutex>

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

result_t TableArgumentPack::SerializeAppend(const SerializationPair* pair, rope_v1::Rope* rope) noexcept {
  if (pair == nullptr) return eInvalidArgument;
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
