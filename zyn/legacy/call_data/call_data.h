// zyn/legacy/call_data/call_data.h
//
// The call data of a legacy object call (call type 1): a 24-byte header
// {target u64, flags u32, method u32, record count u32, value u32} and a
// chain of parameter records {type u32, size u32, next offset u32, 0xFEEDFACE
// u32, caller's address or "present" u64, size bytes of data}, the next
// record at this record's offset + its size + 31. The reader (`WalkRecords`) that both sides use, the client's writer
// (`CallDataWriter`) and the client's reading of a reply (`ApplyReply`),
// which writes back only through the request's own by-reference records.
//
//   CallDataWriter w;
//   w.Begin({handle, 4, 13, 0, 0});
//   w.AddRecord(kKindNumber, &value, 4, 0);
//   ... send w.data() ..., then w.ApplyReply(reply, nullptr, nullptr);
//
// Pure functions and objects that one thread uses at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::legacy::call_data {

inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kRecordHeadSize = 24;
// The next record starts this far after a record's offset, plus its size:
// the 24-byte head, the data, 7 unused bytes.
inline constexpr size_t kRecordStride = 31;
inline constexpr uint32_t kRecordMark = 0xFEEDFACEu;
inline constexpr size_t kInitialCapacity = 16384;
// The most records one call carries (every record takes at least one of the
// callee's ten argument slots).
inline constexpr size_t kMaxRecords = 10;
// The address field of a record passed by value whose value is given: the
// receiver reads any non-zero field as "present" (0: a null argument).
inline constexpr uint64_t kPresentMark = 1;

// Call flags.
inline constexpr uint32_t kFlagImpersonate = 1u << 0;
inline constexpr uint32_t kFlagRemoteApi = 1u << 1;
inline constexpr uint32_t kFlagSystem = 1u << 2;
inline constexpr uint32_t kFlagPlain = 1u << 3;   // the target is no proxy (client) / plain call (server)
inline constexpr uint32_t kFlagNoLock = 1u << 4;  // no object locks (server) / a call without handle (client)

// Type-word bits.
inline constexpr uint32_t kByReference = 1u << 31;
inline constexpr uint32_t kOutObject = 1u << 27;     // kind 48: out only; server: marshal an out object back
inline constexpr uint32_t kNoConversion = 1u << 26;  // kind 50: no conversion
inline constexpr uint32_t kMarshalLocal = 1u << 24;
inline constexpr uint32_t kSizeByPointer = 1u << 21;  // kind 48: the size is read through a pointer
inline constexpr uint32_t kObjectPointer = 1u << 20;  // kind 50: the argument points to the object
constexpr uint32_t KindOf(uint32_t type) noexcept { return type & 0xFF; }

// Kinds.
inline constexpr uint32_t kKindU32 = 4;   // a 32-bit value
inline constexpr uint32_t kKindU64 = 30;  // an 8-byte value
inline constexpr uint32_t kKindNarrowString = 9;
inline constexpr uint32_t kKindWideString = 10;
inline constexpr uint32_t kKindBuffer = 48;        // 0x30
inline constexpr uint32_t kKindObject = 50;        // 0x32
inline constexpr uint32_t kKindSerializable = 57;  // 0x39
// A serializable record carries this much room beyond its serialized form.
inline constexpr uint32_t kSerializableRoom = 4096;

struct Header {
  uint64_t target = 0;
  uint32_t flags = 0;
  uint32_t method = 0;
  uint32_t records = 0;  // the client writes the count; the server reads non-zero as "records follow"
  uint32_t value = 0;    // the client's property 0x21400080; the server's interface id
};

// One record as the reader found it inside the call data.
struct RecordView {
  uint32_t offset = 0;  // of its head, from the start of the call data
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t next = 0;
  uint32_t mark = 0;
  uint64_t address = 0;  // the caller's address (client) / "present" (server)
  uint8_t* data = nullptr;
};

// zyn::legacy::call_data::ReadHeader()
//
// The header of `bytes`; eInvalidSize when they are shorter than 24 bytes.
[[nodiscard]] result_t ReadHeader(range_t<const uint8_t> bytes, Header* out) noexcept;
void WriteHeader(uint8_t* at, const Header& header) noexcept;

// zyn::legacy::call_data::WalkRecords()
//
// Visits the records of `bytes` from `first` (an offset; 0: none) in chain
// order, at most `maxRecords`. Each record's head and data must lie inside
// the bytes, and each next offset must lie past the record's data (so the
// offsets strictly increase and records never overlap). `visit(const
// RecordView&)` returns a result; a failure stops the walk and is returned.
// eInvalidSize for a record that breaks a bound, eMoreThan for a chain
// longer than `maxRecords`; 0 with the count in *count (may be null).
template <typename Visit>
[[nodiscard]] result_t WalkRecords(range_t<uint8_t> bytes, uint32_t first, size_t maxRecords, Visit&& visit,
                                   size_t* count = nullptr) noexcept;

// zyn::legacy::call_data::ReadRecord()
//
// The record whose head is at `offset`, checked against the bounds above
// except the next offset. eInvalidSize when it does not lie inside.
[[nodiscard]] result_t ReadRecord(range_t<uint8_t> bytes, uint32_t offset, RecordView* out) noexcept;

// The reading back of one kind-57 record into the caller's object (the
// root's entry 34); null: such records are left alone.
using ReadBackSerializable = result_t (*)(void* context, void* object, const uint8_t* bytes, uint32_t size);

// A by-reference record of a request, as the client keeps it: where the
// data is to go back to, in this process.
struct LocalReference {
  uint32_t offset = 0;
  uint32_t type = 0;
  uint32_t size = 0;
  void* address = nullptr;
};

// zyn::legacy::call_data::CallDataWriter
//
// Builds the call data in a buffer of 16384 bytes that grows, when a record
// does not fit in the room left, by the larger of the record's size and
// 16384 bytes. Records chain by their next offsets; the header's record
// count follows the records added.
class CallDataWriter {
 public:
  CallDataWriter() = default;

  // Begin: the header; the capacity is 16384 bytes. eOutOfMemory.
  [[nodiscard]] result_t Begin(const Header& header) noexcept;
  // AddRecord: a record of `type` with `size` bytes of `data` (null: zeros)
  // and `callerAddress` in its address field (for a record passed by value,
  // only its present mark); by-reference records (bit 31) with a caller's
  // address are kept as local references for the reply.
  // eOutOfMemory, eInvalidSize when the call data would pass 4 GB.
  [[nodiscard]] result_t AddRecord(uint32_t type, const void* data, uint32_t size, void* callerAddress) noexcept;
  // The room of the record being added last, for a serializer that writes
  // into it (see ResizeLastRecord).
  [[nodiscard]] uint8_t* LastRecordData() noexcept;
  // ResizeLastRecord: the last record's size becomes `size` (its data kept
  // up to the smaller size, the rest zero); grows like AddRecord.
  [[nodiscard]] result_t ResizeLastRecord(uint32_t size) noexcept;

  // ApplyReply: writes the reply's out values back, only through the
  // request's own by-reference records and the addresses this process
  // kept: the reply's record at each one's offset (walked by the reply's own
  // chain, every bound checked, at most as many records as the request) must
  // have the same type and a size of at most the original's; its data (8
  // bytes for kind 50) goes to the kept address, kind 57 through `readBack`;
  // bit 26 records are skipped. The reply's address fields are never used.
  // eInvalidSize when the reply is malformed or a record is missing or does
  // not match: then nothing is written. A failed read-back is returned after
  // the others are written.
  [[nodiscard]] result_t ApplyReply(range_t<const uint8_t> reply, ReadBackSerializable readBack,
                                    void* context) const noexcept;

  range_t<const uint8_t> data() const noexcept { return make_range(m_buffer.data(), m_length); }
  uint32_t records() const noexcept { return m_records; }
  size_t capacity() const noexcept { return m_capacity; }
  const std::vector<LocalReference>& references() const noexcept { return m_references; }

 private:
  [[nodiscard]] result_t Reserve(size_t needed, size_t recordSize) noexcept;

  std::vector<uint8_t> m_buffer;  // m_capacity bytes
  size_t m_capacity = 0;
  size_t m_length = 0;
  size_t m_lastRecord = 0;  // offset of the last record's head, 0: none
  uint32_t m_records = 0;
  std::vector<LocalReference> m_references;
};

template <typename Visit>
result_t WalkRecords(range_t<uint8_t> bytes, uint32_t first, size_t maxRecords, Visit&& visit, size_t* count) noexcept {
  size_t visited = 0;
  uint32_t offset = first;
  while (offset != 0) {
    if (visited == maxRecords) return eMoreThan;
    RecordView record;
    if (const result_t r = ReadRecord(bytes, offset, &record); ZYN_FAILED(r)) return r;
    // The next record lies past this one's data: offsets strictly increase.
    if (record.next != 0 && uint64_t{record.next} < uint64_t{offset} + kRecordHeadSize + record.size) {
      return eInvalidSize;
    }
    if (const result_t r = visit(static_cast<const RecordView&>(record)); ZYN_FAILED(r)) return r;
    ++visited;
    offset = record.next;
  }
  if (count != nullptr) *count = visited;
  return sOk;
}

}  // namespace zyn::legacy::call_data
