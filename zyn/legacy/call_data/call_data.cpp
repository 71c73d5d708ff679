/*
 * Builds a request as one contiguous little-endian buffer, then uses what it remembered while
 * building to copy a reply's values back into the caller's memory. Begin has to succeed before
 * records can be added. AddRecord appends at m_length, links the record to its predecessor and
 * remembers where by-reference values live; ResizeLastRecord can still change the newest record.
 * ApplyReply pairs those remembered references with the reply's records by offset, so the caller's
 * addresses must stay valid until it returns.
 */
#include "zyn/legacy/call_data/call_data.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zyn::legacy::call_data {
namespace {

// Assembled byte by byte because record heads fall on unaligned offsets such as 59, and so the
// result does not depend on the host's byte order.
uint32_t Le32(const uint8_t* at) noexcept {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
uint64_t Le64(const uint8_t* at) noexcept { return uint64_t{Le32(at)} | uint64_t{Le32(at + 4)} << 32; }
void PutLe32(uint8_t* at, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe64(uint8_t* at, uint64_t v) noexcept {
  PutLe32(at, static_cast<uint32_t>(v));
  PutLe32(at + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

result_t ReadHeader(range_t<const uint8_t> bytes, Header* out) noexcept {
  if (bytes.size() < kHeaderSize) return eInvalidSize;
  const uint8_t* at = bytes.begin();
  out->target = Le64(at);
  out->flags = Le32(at + 8);
  out->method = Le32(at + 12);
  out->records = Le32(at + 16);
  out->value = Le32(at + 20);
  return sOk;
}

// The caller provides at least 24 writable bytes; nothing is checked here.
void WriteHeader(uint8_t* at, const Header& header) noexcept {
  PutLe64(at, header.target);
  PutLe32(at + 8, header.flags);
  PutLe32(at + 12, header.method);
  PutLe32(at + 16, header.records);
  PutLe32(at + 20, header.value);
}

result_t ReadRecord(range_t<uint8_t> bytes, uint32_t offset, RecordView* out) noexcept {
  const uint64_t length = bytes.size();
  // The sum is taken in 64 bits because in 32 bits an offset of 0xFFFFFFF0 plus 24 would wrap to 8
  // and pass the check.
  if (offset < kHeaderSize || uint64_t{offset} + kRecordHeadSize > length) return eInvalidSize;
  uint8_t* head = bytes.begin() + offset;
  RecordView r;
  r.offset = offset;
  r.type = Le32(head);
  r.size = Le32(head + 4);
  r.next = Le32(head + 8);
  r.mark = Le32(head + 12);
  r.address = Le64(head + 16);
  if (uint64_t{offset} + kRecordHeadSize + r.size > length) return eInvalidSize;
  r.data = head + kRecordHeadSize;
  *out = r;
  return sOk;
}

// Makes room for `needed` bytes in total, not additional ones. Growing may move the buffer, so
// pointers obtained from LastRecordData must be fetched again afterwards.
result_t CallDataWriter::Reserve(size_t needed, size_t recordSize) noexcept {
  // Offsets and sizes are stored in 32-bit fields, so a longer buffer could not be described.
  if (needed > UINT32_MAX) return eInvalidSize;
  if (needed <= m_capacity) return sOk;
  // Three 5000-byte records end at 24 + 3 * 5031 = 15117; a fourth needs 20148, so one step of
  // 16384 gives 32768.
  size_t capacity = m_capacity;
  while (capacity < needed) capacity += std::max(recordSize, kInitialCapacity);
  try {
    m_buffer.resize(capacity, 0);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
  m_capacity = capacity;
  return sOk;
}

result_t CallDataWriter::Begin(const Header& header) noexcept {
  try {
    m_buffer.assign(kInitialCapacity, 0);
    m_references.clear();
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
  m_capacity = kInitialCapacity;
  m_length = kHeaderSize;
  // Zero can stand for "none" because the first record starts at 24, after the header.
  m_lastRecord = 0;
  m_records = 0;
  Header h = header;
  h.records = 0;
  WriteHeader(m_buffer.data(), h);
  return sOk;
}

result_t CallDataWriter::AddRecord(uint32_t type, const void* data, uint32_t size, void* callerAddress) noexcept {
  if (m_capacity == 0) return eInvalidState;
  // This record begins where the previous one's stride ends.
  const size_t offset = m_length;
  const size_t end = offset + kRecordHeadSize + size;
  const size_t recordSize = kRecordHeadSize + size;
  // Reserves the 7 trailing bytes too, since m_length will count them.
  if (const result_t r = Reserve(end + (kRecordStride - kRecordHeadSize), recordSize); ZYN_FAILED(r)) return r;
  // Remembered before any byte or counter changes, so running out of memory here leaves the
  // records already added as they were.
  if ((type & kByReference) != 0 && callerAddress != nullptr) {
    try {
      m_references.push_back(LocalReference{static_cast<uint32_t>(offset), type, size, callerAddress});
    } catch (const std::bad_alloc&) {
      return eOutOfMemory;
    }
  }
  uint8_t* head = m_buffer.data() + offset;
  PutLe32(head, type);
  PutLe32(head + 4, size);
  PutLe32(head + 8, 0);
  PutLe32(head + 12, kRecordMark);
  PutLe64(head + 16, reinterpret_cast<uintptr_t>(callerAddress));
  if (size != 0) {
    if (data != nullptr) {
      std::memcpy(head + kRecordHeadSize, data, size);
    } else {
      std::memset(head + kRecordHeadSize, 0, size);
    }
  }
  // Only now does the previous record point here; the newest one keeps a next offset of 0, which
  // ends the chain.
  if (m_lastRecord != 0) PutLe32(m_buffer.data() + m_lastRecord + 8, static_cast<uint32_t>(offset));
  m_lastRecord = offset;
  // The stride's 7 unused bytes are part of the call data.
  m_length = offset + kRecordStride + size;
  ++m_records;
  PutLe32(m_buffer.data() + 16, m_records);
  return sOk;
}

uint8_t* CallDataWriter::LastRecordData() noexcept {
  return m_lastRecord == 0 ? nullptr : m_buffer.data() + m_lastRecord + kRecordHeadSize;
}

result_t CallDataWriter::ResizeLastRecord(uint32_t size) noexcept {
  if (m_lastRecord == 0) return eInvalidState;
  const uint32_t old = Le32(m_buffer.data() + m_lastRecord + 4);
  const size_t end = m_lastRecord + kRecordStride + size;
  if (const result_t r = Reserve(end, kRecordHeadSize + size); ZYN_FAILED(r)) return r;
  // Bytes past the old size may be left over from before an earlier shrink, so they are cleared.
  if (size > old) std::memset(m_buffer.data() + m_lastRecord + kRecordHeadSize + old, 0, size - old);
  PutLe32(m_buffer.data() + m_lastRecord + 4, size);
  // The kept size is the limit ApplyReply puts on the reply's record, so it has to follow the
  // resize.
  for (LocalReference& ref : m_references) {
    if (ref.offset == m_lastRecord) ref.size = size;
  }
  m_length = end;
  return sOk;
}

result_t CallDataWriter::ApplyReply(range_t<const uint8_t> reply, ReadBackSerializable readBack,
                                    void* context) const noexcept {
  // With nothing to write back, the reply is not even parsed.
  if (m_references.empty()) return sOk;
  Header header;
  if (const result_t r = ReadHeader(reply, &header); ZYN_FAILED(r)) return r;
  // The reader wants writable bytes; it writes nothing.
  const range_t<uint8_t> bytes = make_range(const_cast<uint8_t*>(reply.begin()), reply.size());
  // First every reference is matched, then anything is written: a reply
  // that fails a check writes nothing.
  struct Match {
    const uint8_t* data;
    uint32_t size;
  };
  // Holds pointers into the reply, in the same order as m_references. Reserving up front means the
  // push_back during the walk does not allocate.
  std::vector<Match> matches;
  try {
    matches.reserve(m_references.size());
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
  const result_t walked =
      WalkRecords(bytes, header.records != 0 ? static_cast<uint32_t>(kHeaderSize) : 0, m_records,
                  [&](const RecordView& record) -> result_t {
                    // The number of matches doubles as the index of the next reference awaited.
                    // One pass suffices because both lists have rising offsets; if the reply skips
                    // a reference, the index stays there and the count check after the walk fails.
                    const size_t next = matches.size();
                    if (next == m_references.size() || m_references[next].offset != record.offset) return sOk;
                    const LocalReference& ref = m_references[next];
                    if (record.type != ref.type || record.size > ref.size) return eInvalidSize;
                    matches.push_back(Match{record.data, record.size});
                    return sOk;
                  });
  if (ZYN_FAILED(walked)) return walked == eMoreThan ? eInvalidSize : walked;
  if (matches.size() != m_references.size()) return eInvalidSize;
  result_t result = sOk;
  for (size_t i = 0; i < matches.size(); ++i) {
    const LocalReference& ref = m_references[i];
    // Skipped only now, so such a record must still have matched in offset, type and size.
    if ((ref.type & kNoConversion) != 0) continue;
    const uint32_t kind = KindOf(ref.type);
    if (kind == kKindSerializable) {
      if (readBack != nullptr) {
        const result_t r = readBack(context, ref.address, matches[i].data, matches[i].size);
        // The first failure is the one reported; later references are still processed.
        if (ZYN_FAILED(r) && ZYN_SUCCEEDED(result)) result = r;
      }
      continue;
    }
    // The reply may be shorter than the request's record; then only that many bytes are
    // overwritten and the rest of the caller's value stays.
    const uint32_t n = kind == kKindObject ? std::min<uint32_t>(matches[i].size, 8) : matches[i].size;
    if (n != 0) std::memcpy(ref.address, matches[i].data, n);
  }
  return result;
}

}  // namespace zyn::legacy::call_data
