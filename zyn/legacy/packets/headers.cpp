/*
 * Keeps each call header as the exact little-endian bytes that go on the wire and reaches its
 * fields by offset. Reading runs through ReadMessage, ReadHeader and CheckBodySize and ends with a
 * data range that points into the caller's message; writing takes the size from GetHeaderSize and
 * puts the image in front of the data. The call data is not copied into the header object, so its
 * bytes must outlive any use of the range. A request is signed last, once its data, call type and
 * time stamp are set.
 */
#include "zyn/legacy/packets/headers.h"

#include <cstring>
#include <new>

#include "platform/win/system/clock.h"
#include "zyn/legacy/integrity/integrity.h"
#include "zyn/legacy/packets/buffer.h"

namespace zyn::legacy {

uint64_t RpcHeader::Get64(size_t offset) const noexcept { return LoadLe<uint64_t>(m_image + offset); }
uint32_t RpcHeader::Get32(size_t offset) const noexcept { return LoadLe<uint32_t>(m_image + offset); }
uint16_t RpcHeader::Get16(size_t offset) const noexcept { return LoadLe<uint16_t>(m_image + offset); }
void RpcHeader::Put64(size_t offset, uint64_t v) noexcept { StoreLe(m_image + offset, v); }
void RpcHeader::Put32(size_t offset, uint32_t v) noexcept { StoreLe(m_image + offset, v); }
void RpcHeader::Put16(size_t offset, uint16_t v) noexcept { StoreLe(m_image + offset, v); }

void RpcHeader::Clear() noexcept {
  std::memset(m_image, 0, sizeof m_image);
  m_data = {};
}

uint16_t RpcHeader::version() const noexcept { return Get16(m_base); }
void RpcHeader::set_version(uint16_t v) noexcept { Put16(m_base, v); }
uint16_t RpcHeader::header_size() const noexcept { return Get16(m_base + 2); }
uint32_t RpcHeader::data_length() const noexcept { return Get32(m_base + 4); }

void RpcHeader::SetData(range_t<const uint8_t> data) noexcept {
  m_data = data;
  Put32(m_base + 4, static_cast<uint32_t>(data.size()));
}

result_t RpcHeader::ReadMessage(range_t<const uint8_t> message) noexcept {
  if (message.size() < m_minimum) return eInvalidSize;
  result_t r = ReadHeader(message.data(), message.size());
  if (ZYN_FAILED(r)) return r;
  // By now ReadHeader has replaced the image and emptied the data range, so a message refused here
  // leaves the new header without data.
  r = CheckBodySize(message.size());
  if (ZYN_FAILED(r)) return r;
  const uint8_t* begin = message.data() + header_size();
  m_data = make_range(begin, data_length());
  return sOk;
}

result_t RpcHeader::WriteHeader(range_t<const uint8_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  uint16_t size = 0;
  const result_t r = GetHeaderSize(&size);
  if (ZYN_FAILED(r)) return r;
  // The length field and the range can differ: ReadHeader alone takes the length from the bytes
  // but leaves the range empty, and copying that many bytes would run past it.
  if (size == 0 || data_length() > m_data.size()) return eInvalidSize;
  // set_version does not touch the size field, so it is brought up to date here: a V3 request
  // reset to 50 and then set to version 0x0100 goes out with 34.
  Put16(m_base + 2, size);
  *out = make_range(static_cast<const uint8_t*>(m_image), size);
  return sOk;
}

result_t RpcHeader::WriteMessage(std::vector<uint8_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  range_t<const uint8_t> head;
  const result_t r = WriteHeader(&head);
  if (ZYN_FAILED(r)) return r;
  // Appended, not resized and overwritten: a large message's bytes are
  // written once.
  try {
    // Cleared only after WriteHeader succeeded, so a refused header leaves the vector as it was.
    // The data range must not point into *out, because clear and reserve would invalidate it
    // before the copy.
    out->clear();
    out->reserve(head.size() + data_length());
    out->insert(out->end(), head.begin(), head.end());
    out->insert(out->end(), m_data.begin(), m_data.begin() + data_length());
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

result_t RpcHeader::ReadHeader(const uint8_t* bytes, size_t length) noexcept {
  // The version and size fields must both be present before either is read: 20 bytes with base 16,
  // 4 with base 0.
  if (bytes == nullptr || length < m_base + 4) return eInvalidSize;
  const uint16_t v = LoadLe<uint16_t>(bytes + m_base);
  if ((v & 0xFF00u) != m_major) return eInvalidSignature;
  if (v < m_first) return eInvalidVersion;
  const uint16_t size = SizeOfVersion(v);
  if (length < size) return eInvalidSize;
  // The data starts at the header-size field; one below the version's own
  // size would lay the data over the header.
  if (LoadLe<uint16_t>(bytes + m_base + 2) < size) return eInvalidSize;
  // The checks come first, so a refused header leaves the object unchanged. Clearing matters when
  // a 34-byte header follows a 50-byte one: the old integrity code and time stamp would otherwise
  // stay in the image.
  Clear();
  std::memcpy(m_image, bytes, size);
  return sOk;
}

result_t RpcHeader::CheckBodySize(size_t total) const noexcept {
  const size_t size = header_size();
  // Testing size > total first keeps the subtraction from wrapping. With size 50, total 53 and
  // data length 4, only 3 bytes follow and the message is refused.
  if (size > total || total - size < data_length()) return eUnexpected;
  return sOk;
}

// --- the four classes -----------------------------------------------------------

void RpcRequestHeaderV3::Reset() noexcept {
  Clear();
  set_version(kHeaderV3);
  Put16(18, 50);
}

result_t RpcRequestHeaderV3::GetHeaderSize(uint16_t* out) const noexcept {
  if (version() < kHeaderV3Old) return eInvalidState;
  *out = version() >= kHeaderV3 ? 50 : 34;
  return sOk;
}

void RpcRequestHeaderV3::set_instance_id(const uint8_t (&id)[16]) noexcept { std::memcpy(mutable_image(), id, 16); }

void RpcRequestHeaderV3::StampTime() noexcept {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // Call this before Sign, as the code covers the stamp.
  set_timestamp((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
}

uint64_t RpcRequestHeaderV3::ComputeIntegrityCode(uint64_t a, uint64_t b) const noexcept {
  IntegrityInputs in;
  in.a = a;
  in.b = b;
  in.data = data();
  in.skipData = IntegritySkipsData(call_type());
  in.hasTimestamp = true;
  // A 0x0100 header ends at byte 34, so a stamp set in the image would not be sent and must not
  // count.
  in.timestamp = version() >= kHeaderV3 ? timestamp() : 0;
  // The qualifier is needed: inside the class the plain name finds this member and hides the free
  // function.
  return legacy::ComputeIntegrityCode(in);
}

void RpcRequestHeaderV3::Sign(uint64_t a, uint64_t b) noexcept {
  if (version() >= kHeaderV3) set_integrity_code(ComputeIntegrityCode(a, b));
}

result_t RpcRequestHeaderV3::CheckIntegrity(uint64_t a, uint64_t b) const noexcept {
  if (version() < kHeaderV3) return eInvalidSignature;
  return integrity_code() == ComputeIntegrityCode(a, b) ? sOk : eInvalidSignature;
}

void RpcResponseHeaderV3::Reset() noexcept {
  Clear();
  set_version(kHeaderV3);
  Put16(18, 28);
}

result_t RpcResponseHeaderV3::GetHeaderSize(uint16_t* out) const noexcept {
  if (version() < kHeaderV3Old) return eInvalidState;
  *out = 28;
  return sOk;
}

void RpcRequestHeaderV4::Reset() noexcept {
  Clear();
  set_version(kHeaderV4);
  Put16(2, 26);
}

result_t RpcRequestHeaderV4::GetHeaderSize(uint16_t* out) const noexcept {
  if (version() < kHeaderV4) return eInvalidState;
  *out = 26;
  return sOk;
}

uint64_t RpcRequestHeaderV4::ComputeIntegrityCode(uint64_t a, uint64_t b) const noexcept {
  IntegrityInputs in;
  in.a = a;
  in.b = b;
  in.data = data();
  in.skipData = IntegritySkipsData(call_type());
  return legacy::ComputeIntegrityCode(in);
}

result_t RpcRequestHeaderV4::CheckIntegrity(uint64_t a, uint64_t b) const noexcept {
  return integrity_code() == ComputeIntegrityCode(a, b) ? sOk : eInvalidSignature;
}

void RpcResponseHeaderV4::Reset() noexcept {
  Clear();
  set_version(kHeaderV4);
  Put16(2, 12);
}

result_t RpcResponseHeaderV4::GetHeaderSize(uint16_t* out) const noexcept {
  if (version() < kHeaderV4) return eInvalidState;
  *out = 12;
  return sOk;
}

// --- free functions ---------------------------------------------------------------

result_t GetResponseData(range_t<const uint8_t> reply, RpcHeader& header, result_t* callResult,
                         range_t<const uint8_t>* data) noexcept {
  if (callResult == nullptr || data == nullptr) return eInvalidArgument;
  const result_t r = header.ReadMessage(reply);
  if (ZYN_FAILED(r)) return r;
  // The base class has no result(), because the field sits at offset 24 in V3 and at 8 in V4. A
  // request header ends in eInvalidArgument with both outputs unwritten, though it has been read
  // by then.
  if (auto* v3 = dynamic_cast<RpcResponseHeaderV3*>(&header)) {
    *callResult = v3->result();
  } else if (auto* v4 = dynamic_cast<RpcResponseHeaderV4*>(&header)) {
    *callResult = v4->result();
  } else {
    return eInvalidArgument;
  }
  *data = header.data();
  return sOk;
}

}  // namespace zyn::legacy
