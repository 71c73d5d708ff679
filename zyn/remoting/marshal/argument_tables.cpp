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
    storage[n] = ArgumentField(table[n]);
  }
  storage[n] = kArgumentsEndRecord;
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
  // A call looks up a few tables: this thread's recent answers are found
  // without the lock (descriptors are never removed, so they stay valid).
  struct Recent {
    const ArgumentFieldEntry* table = nullptr;
    const MetaInfo* descriptor = nullptr;
  };
  thread_local Recent recent[16];
  Recent& seen = recent[(reinterpret_cast<uintptr_t>(table) * 0x9E3779B97F4A7C15ull) >> 60];
  if (seen.descriptor != nullptr && seen.table == table) return seen.descriptor;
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
    seen = {table, &slot->header};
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

// The pieces below rely on the binary format's framing of a byte vector or
// range (its length as a varint, then the bytes) and of a top-level record
// (the header, then the members one after another): WritesBinaryFormat.

result_t TableArgumentPack::AppendHandingOver(const SerializationPair& pair, rope_v1::Rope* rope, bool* done) noexcept {
  *done = false;
  vector_t<uint8_t>* bytes = m_handOver.bytes;
  const range_t<uint8_t>* borrowed = m_handOver.borrowed;
  if (bytes != nullptr && (!bytes->empty() || borrowed == nullptr)) {
    borrowed = nullptr;  // the vector holds the value
  } else {
    bytes = nullptr;
  }
  const size_t size = bytes != nullptr ? bytes->size() : borrowed != nullptr ? borrowed->size() : 0;
  if (size <= kSmallRecordSize || size > 0xFFFFFFFFu || rope == nullptr || !WritesBinaryFormat(pair)) return sOk;
  const MetaInfo* head = m_handOver.headInfo != nullptr ? m_handOver.headInfo : StaticArgumentsDescriptor(m_handOver.head);
  const MetaInfo* tail = m_handOver.tailInfo != nullptr ? m_handOver.tailInfo : StaticArgumentsDescriptor(m_handOver.tail);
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
  const uint32_t lengthSize = binary::EncodeVarint(size, length);
  if (const result_t r = rope->AddNodeWithData(range_t<const uint8_t>(length, length + lengthSize),
                                               stream_ids::RequestData);
      ZYN_FAILED(r)) {
    return r;
  }
  if (bytes != nullptr) {
    // The block itself: the rope takes it over, no byte is copied.
    if (const result_t r = rope->AddNodeWithData(std::move(*bytes), stream_ids::RequestData); ZYN_FAILED(r)) return r;
  } else {
    // The caller's own bytes, where they are: every transport is done with
    // a request rope when its synchronous send returns (it copies what it
    // sends, or delivers in place and waits for the reply), as it must be
    // for the request header and mask that lie on the caller's stack.
    if (const result_t r = rope->AddNodesBack(1); ZYN_FAILED(r)) return r;
    (*rope)[rope->GetSize() - 1] =
        rope_v1::MakeRangeRope(borrowed->begin(), borrowed->size()).Stream(stream_ids::RequestData);
  }
  return rope->AddNodeWithData(range_t<const uint8_t>(tailBytes + 1, tailBytes + tailSize), stream_ids::RequestData);
}

bool TableArgumentPack::ReadTakingOver(const SerializationPair& pair, rope_v1::RopeReader* reader) noexcept {
  const TakeOver& take = m_takeOver;
  if (take.head == nullptr || take.tail == nullptr || (take.into == nullptr && take.view == nullptr)) return false;
  if (take.view != nullptr && (take.spill == nullptr || take.inPlace == nullptr)) return false;
  const uint64_t start = reader->Position();
  const uint64_t total = reader->Remaining();
  if (total <= kSmallRecordSize || total > 0xFFFFFFFEu || !WritesBinaryFormat(pair)) return false;
  const MetaInfo* head = take.headInfo != nullptr ? take.headInfo : StaticArgumentsDescriptor(take.head);
  const MetaInfo* tail = take.tailInfo != nullptr ? take.tailInfo : StaticArgumentsDescriptor(take.tail);
  if (head == nullptr || tail == nullptr) return false;
  // Whatever goes wrong from here is left to the whole record's road.
  auto giveUp = [&]() noexcept {
    (void)reader->Seek(start);
    if (take.inPlace != nullptr) *take.inPlace = false;
    return false;
  };
  // The members before the bytes and the bytes' length, from a window on
  // the stream's start: the head ends inside it when the members were read
  // before the window's end.
  alignas(8) uint8_t window[kSmallRecordSize];
  uint32_t got = 0;
  (void)reader->Read(window, sizeof window, &got);
  range_t<const uint8_t> headBytes(window, window + got);
  anyptr_t headObject(record, head);
  uint32_t headSize = got;
  if (ZYN_FAILED(pair.serializer->Deserialize(&headBytes, &headObject, &headSize, kArgumentReadMode)) ||
      headSize >= got) {
    return giveUp();
  }
  binary::InputBuffer lengthIn{window, got, got, headSize};
  uint32_t length = 0;
  if (ZYN_FAILED(lengthIn.ReadVarint32(&length))) return giveUp();
  const uint64_t at = start + lengthIn.position;
  if (length > start + total - at || ZYN_FAILED(reader->Seek(at))) return giveUp();
  // The bytes themselves: one copy into fixed storage, or none.
  if (take.into != nullptr) {
    if (length > take.into->size()) return giveUp();
    if (reader->PeekContiguous(length).begin() == take.into->begin() && length != 0) {
      // A target in this process filled the caller's lent buffer in place.
      if (ZYN_FAILED(reader->Seek(at + length))) return giveUp();
    } else {
      uint32_t done = 0;
      (void)reader->Read(take.into->begin(), length, &done);
      if (done != length) return giveUp();
    }
    *take.into = range_t<uint8_t>(take.into->begin(), take.into->begin() + length);
  } else if (const range_t<const uint8_t> inPlace = reader->PeekContiguous(length);
             inPlace.begin() != nullptr || length == 0) {
    *take.view = inPlace;
    *take.inPlace = true;
    if (ZYN_FAILED(reader->Seek(at + length))) return giveUp();
  } else {
    try {
      take.spill->resize(length);
    } catch (...) {
      return giveUp();
    }
    uint32_t done = 0;
    (void)reader->Read(take.spill->data(), length, &done);
  }
  // The members after the bytes, read as a record of their own: its
  // serialization id (0, one byte) goes back in front.
  const uint64_t rest = reader->Remaining();
  if (rest + 1 > kSmallRecordSize) return giveUp();
  uint8_t tailBytes[kSmallRecordSize];
  tailBytes[0] = 0;
  uint32_t tailGot = 0;
  (void)reader->Read(tailBytes + 1, static_cast<uint32_t>(rest), &tailGot);
  range_t<const uint8_t> tailRange(tailBytes, tailBytes + 1 + tailGot);
  anyptr_t tailObject(record, tail);
  uint32_t tailSize = 1 + tailGot;
  if (ZYN_FAILED(pair.serializer->Deserialize(&tailRange, &tailObject, &tailSize,
                                              kArgumentReadMode | IBinarySerializer::SerMode_NoHeader)) ||
      tailSize == 0 || tailSize > 1 + tailGot) {
    return giveUp();
  }
  // Left-over bytes stay in the reader, as the whole record's read leaves them.
  if (ZYN_FAILED(reader->Seek(at + length + (tailSize - 1)))) return giveUp();
  return true;
}

result_t TableArgumentPack::SerializeAppend(const SerializationPair* pair, rope_v1::Rope* rope) noexcept {
  if (pair == nullptr) return eInvalidArgument;
  bool handedOver = false;
  result_t r = AppendHandingOver(*pair, rope, &handedOver);
  if (ZYN_FAILED(r)) return r;
  if (!handedOver) {
    // A value filled in a lent buffer travels in the vector after all.
    vector_t<uint8_t>* bytes = m_handOver.bytes;
    const range_t<uint8_t>* borrowed = m_handOver.borrowed;
    if (bytes != nullptr && bytes->empty() && borrowed != nullptr && !borrowed->empty()) {
      try {
        bytes->append(borrowed->begin(), borrowed->end());
      } catch (...) {
        return eOutOfMemory;
      }
    }
    const MetaInfo* type = Send();
    if (type == nullptr) return eOutOfMemory;
    r = SerializeRecordAppend(*pair, record, type, rope);
    if (ZYN_FAILED(r)) return r;
  }
  // The caller's buffer, for a called side in this process to fill.
  if (m_lendBuffer != nullptr && m_lendBuffer->size() > kSmallRecordSize && rope != nullptr) {
    if (const result_t added = rope->AddNodesBack(1); ZYN_FAILED(added)) return added;
    (*rope)[rope->GetSize() - 1] = rope_v1::MakeLentNode(m_lendBuffer->begin(), m_lendBuffer->size());
  }
  return sOk;
}

result_t TableArgumentPack::DeserializeFromRope(const SerializationPair* pair, rope_v1::RopeReader* reader) noexcept {
  if (pair == nullptr) return eInvalidArgument;
  if (m_lentTarget != nullptr) *m_lentTarget = reader != nullptr ? reader->Lent() : range_t<uint8_t>();
  if (reader != nullptr && ReadTakingOver(*pair, reader)) return sOk;
  const MetaInfo* type = Receive();
  if (type == nullptr) return eOutOfMemory;
  return DeserializeRecordFromReader(*pair, record, type, reader);
}

}  // namespace zyn::remoting
