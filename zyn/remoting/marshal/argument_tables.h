// zyn/remoting/marshal/argument_tables.h
//
// The table-driven mechanism every argument marshaller shares: a method's
// argument record is described, per direction, by a static field table of
// {template, offset} pairs in position order (`ArgumentFieldEntry`, ended
// by a null template); `MakeArgumentsDescriptor` turns a table into the
// zyn::MetaInfo the binary serializer walks (serialization id 0, fields
// named ""), and `TableArgumentPack` implements the four serialization
// slots of an ArgumentPack over its two tables, leaving Marshal, Demarshal
// and Invoke to the signature.
//
//   constexpr ArgumentFieldEntry kRequest[] = {{&kNoValueTemplate, 0}, {&kU64ByReference, offsetof(R, id)}, {}};
//   class ShowSettingsCalling : public TableArgumentPack { ... Marshal, Demarshal, Invoke ... };
//
// Templates and tables are read-only and shared by every thread; a pack and
// its descriptor belong to one call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/meta/accessors.h"
#include "zyn/meta/meta_info.h"
#include "zyn/remoting/core/interfaces.h"

namespace zyn::remoting {

// zyn::remoting::ArgumentFieldTemplate: one kind of record entry.
struct ArgumentFieldTemplate {
  uint32_t typeCode;                // basic type code or a described type's serialization id
  uint32_t flags;                   // field flags (kPointer: the entry holds the value's address)
  uint64_t size;                    // the value's size; 0 for the no-value template
  const ElementAccessor* accessor;  // of an array entry, else null
};

// zyn::remoting::ArgumentFieldEntry: {template, offset of the entry in the
// record}; a null template ends a table.
struct ArgumentFieldEntry {
  const ArgumentFieldTemplate* fieldTemplate = nullptr;
  uint32_t offset = 0;
};

// The templates of the entries the marshallers use.
inline constexpr ArgumentFieldTemplate kNoValueTemplate{type_code::kNoValue, 0xF, 0, nullptr};
inline constexpr ArgumentFieldTemplate kI32ByReference{type_code::kUInt32, field_flags::kPointer, 4, nullptr};
inline constexpr ArgumentFieldTemplate kU32InRecord{type_code::kUInt32, 0, 4, nullptr};
inline constexpr ArgumentFieldTemplate kU64ByReference{type_code::kUInt64, field_flags::kPointer, 8, nullptr};
inline constexpr ArgumentFieldTemplate kU64InRecord{type_code::kUInt64, 0, 8, nullptr};
inline constexpr ArgumentFieldTemplate kBoolByReference{type_code::kBool, field_flags::kPointer, 1, nullptr};
inline constexpr ArgumentFieldTemplate kNarrowStringByReference{type_code::kString, field_flags::kPointer, 0, nullptr};
inline constexpr ArgumentFieldTemplate kWideStringByReference{type_code::kWString, field_flags::kPointer, 0, nullptr};
inline constexpr ArgumentFieldTemplate kByteRangeInRecord{type_code::kByteRange, 0, 16, nullptr};
inline constexpr ArgumentFieldTemplate kByteRangeByReference{type_code::kByteRange, field_flags::kPointer, 16, nullptr};
inline constexpr ArgumentFieldTemplate kByteVectorByReference{
    type_code::kByte, field_flags::kVariableArray | field_flags::kRequiredPointer, 0, &meta::kByteVectorAccessor};

// zyn::remoting::MakeArgumentsDescriptor()
//
// Writes the descriptor of `table` into `header` and `storage` (room for
// kMaxArgumentPositions + 1 records): serialization id 0, no name, size 0,
// one record per entry (type, name "", flags, offset, size, accessor) and
// the end record. A table with more than kMaxArgumentPositions entries is
// cut there (the end record always fits). Returns `header`.
const MetaInfo* MakeArgumentsDescriptor(const ArgumentFieldEntry* table, MetaInfoField* storage,
                                        MetaInfo* header) noexcept;

// zyn::remoting::ArgumentField()
//
// The descriptor record of one entry, as MakeArgumentsDescriptor writes it.
constexpr MetaInfoField ArgumentField(const ArgumentFieldEntry& entry) noexcept {
  const ArgumentFieldTemplate& t = *entry.fieldTemplate;
  return MetaInfoField{t.typeCode, "", t.flags, entry.offset, t.size, nullptr, 0, t.accessor, 0};
}
inline constexpr MetaInfoField kArgumentsEndRecord{0, nullptr, field_flags::kEndOfTable, 0, 0, nullptr, 0, nullptr, 0};

// zyn::remoting::ConstantArgumentsDescriptor<Table>
//
// The descriptor of a constexpr table (a std::array of entries ended by a
// null template, at most kMaxArgumentPositions before it), made once per
// table before first use: the records MakeArgumentsDescriptor writes, in
// constant storage that never changes, so the binary serializer takes their
// compiled plan without comparing them on every call. The records are not
// required to be a constant expression: under the undefined-behaviour
// sanitizer g++ cannot fold the null test of an inline template's address,
// and builds them when the module is loaded instead.
//
//   const MetaInfo* request = ConstantArgumentsDescriptor<kRequestTable>::Get();
template <const auto& Table>
struct ConstantArgumentsDescriptor {
  static inline const auto kFields = [] {
    std::array<MetaInfoField, kMaxArgumentPositions + 1> fields{};
    size_t n = 0;
    for (; n < Table.size() && Table[n].fieldTemplate != nullptr && n < kMaxArgumentPositions; ++n) {
      fields[n] = ArgumentField(Table[n]);
    }
    for (; n < fields.size(); ++n) fields[n] = kArgumentsEndRecord;
    return fields;
  }();
  static inline const MetaInfo kInfo{0, nullptr, 0, kFields.data(), nullptr};
  static const MetaInfo* Get() noexcept { return &kInfo; }
};

// zyn::remoting::StaticArgumentsDescriptor()
//
// The descriptor of `table` (a static table) built once and kept for the
// process's life, so that its address names the table alone: the binary
// serializer keeps compiled plans per record address, and a descriptor
// rebuilt in per-call storage would let one signature's plan be taken for
// another's. Null when the descriptor cannot be had (memory). Thread-safe.
const MetaInfo* StaticArgumentsDescriptor(const ArgumentFieldEntry* table) noexcept;

// zyn::remoting::TableArgumentPack
//
// An ArgumentPack whose serialization slots run over two static field
// tables (what this side sends, what it receives) and one record. Serializes
// with mode 0; deserializes with kArgumentReadMode, leaving a reader just
// after the bytes the record's members used. The descriptors are the
// tables' static ones (StaticArgumentsDescriptor).
class TableArgumentPack : public ArgumentPack {
 public:
  TableArgumentPack(const ArgumentFieldEntry* sendTable, const ArgumentFieldEntry* receiveTable,
                    void* argumentRecord) noexcept
      : m_send(sendTable), m_receive(receiveTable) {
    record = argumentRecord;
  }

  void* GetSendRecord() noexcept override { return record; }
  void* GetReceiveRecord() noexcept override { return record; }
  result_t SerializeToBlock(const SerializationPair* pair, SerializedBlock* block) noexcept override;
  result_t DeserializeFromBlock(const SerializationPair* pair, range_t<const uint8_t> data,
                                uint32_t* readSize) noexcept override;
  result_t SerializeAppend(const SerializationPair* pair, rope_v1::Rope* rope) noexcept override;
  result_t DeserializeFromRope(const SerializationPair* pair, rope_v1::RopeReader* reader) noexcept override;

  // Bytes of the send record that travel without a copy: SerializeAppend
  // hands one byte-vector or byte-range entry of the send table to the rope
  // as a node of its own when it is larger than the small-record buffer and
  // the serializer writes the binary format; the entries before it (`head`,
  // a static table: the send table cut before the entry) and after it
  // (`tail`, the rest) are serialized around it, so the stream's bytes are
  // those of the whole record. Either `bytes` (a vector whose block the rope
  // takes over, leaving it empty: a pack serializes once; a stream read's
  // reply block) or `borrowed` (a range whose bytes the rope points at where
  // they are: the caller's own block of a stream write, which outlives the
  // synchronous send that carries it) names the entry's bytes; a vector that
  // is empty gives way to a borrowed range (the caller's lent buffer that a
  // target filled in place), whose bytes are copied into the vector when
  // the whole record is serialized after all. Otherwise the whole record is
  // serialized as usual.
  // The descriptors of `head` and `tail`, when the caller has them
  // (ConstantArgumentsDescriptor), else looked up by table.
  struct HandOver {
    const ArgumentFieldEntry* head = nullptr;
    const ArgumentFieldEntry* tail = nullptr;
    vector_t<uint8_t>* bytes = nullptr;
    const range_t<uint8_t>* borrowed = nullptr;
    const MetaInfo* headInfo = nullptr;
    const MetaInfo* tailInfo = nullptr;
  };
  void SetHandOver(HandOver handOver) noexcept { m_handOver = handOver; }

  // Bytes of the receive record read without a pass of their own:
  // DeserializeFromRope reads the entries before one byte-vector or
  // byte-range entry (`head`), then the entry's bytes straight from the
  // rope, then the entries after it (`tail`), when the stream is larger
  // than the small-record buffer and the serializer reads the binary
  // format. The bytes go either into `into` (fixed storage: the caller's
  // buffer of a stream read; its end is set to the bytes received) or, when
  // they lie in one range of the rope, stay there: `view` is set over them
  // and *inPlace to true (a stream write's bytes, which the target reads
  // for the length of the call while the request lives); otherwise they are
  // copied into `spill`. Whatever the pieces cannot read as the whole
  // record would (bytes beyond `into`, a head or tail larger than the
  // small-record buffer, malformed input) is read again as the whole
  // record, which gives the usual result and error.
  // `headInfo` and `tailInfo` as for HandOver.
  struct TakeOver {
    const ArgumentFieldEntry* head = nullptr;
    const ArgumentFieldEntry* tail = nullptr;
    range_t<uint8_t>* into = nullptr;
    range_t<const uint8_t>* view = nullptr;
    vector_t<uint8_t>* spill = nullptr;
    bool* inPlace = nullptr;
    const MetaInfo* headInfo = nullptr;
    const MetaInfo* tailInfo = nullptr;
  };
  void SetTakeOver(TakeOver takeOver) noexcept { m_takeOver = takeOver; }

  // A caller's buffer lent to a called side in this process: the calling
  // side's SerializeAppend adds a lent node over *buffer (one larger than
  // the small-record buffer) to the request, which no transport sends; the
  // called side's DeserializeFromRope sets *target to the buffer of the lent
  // node it finds in the request (else leaves it empty), so the target may
  // fill the caller's buffer where it is instead of a block of its own.
  void SetLentBuffer(const range_t<uint8_t>* buffer) noexcept { m_lendBuffer = buffer; }
  // The descriptors of the two tables, when the caller has them
  // (ConstantArgumentsDescriptor of the same tables); else they are looked
  // up by table on first use.
  void SetDescriptors(const MetaInfo* send, const MetaInfo* receive) noexcept {
    m_sendInfo = send;
    m_receiveInfo = receive;
  }
  void SetLentTarget(range_t<uint8_t>* target) noexcept { m_lentTarget = target; }

 private:
  const MetaInfo* Send() noexcept;
  const MetaInfo* Receive() noexcept;
  // The hand-over form of SerializeAppend; *done false (nothing appended)
  // when it does not apply.
  result_t AppendHandingOver(const SerializationPair& pair, rope_v1::Rope* rope, bool* done) noexcept;
  // The take-over form of DeserializeFromRope; false (the reader where it
  // was) when it does not apply or cannot read the stream.
  bool ReadTakingOver(const SerializationPair& pair, rope_v1::RopeReader* reader) noexcept;

  const ArgumentFieldEntry* m_send;
  const ArgumentFieldEntry* m_receive;
  HandOver m_handOver;
  TakeOver m_takeOver;
  const range_t<uint8_t>* m_lendBuffer = nullptr;
  range_t<uint8_t>* m_lentTarget = nullptr;
  const MetaInfo* m_sendInfo = nullptr;
  const MetaInfo* m_receiveInfo = nullptr;
};

}  // namespace zyn::remoting
