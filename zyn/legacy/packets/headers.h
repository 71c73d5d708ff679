// zyn/legacy/packets/headers.h
//
// The legacy call headers: the older generation's request and response
// headers (`RpcRequestHeaderV3`, 50 or 34 bytes; `RpcResponseHeaderV3`, 28)
// that open the body of the older call procedure behind the server's
// instance identifier, and the current generation's (`RpcRequestHeaderV4`,
// 26; `RpcResponseHeaderV4`, 12) at the start of a packet's call data. Each
// keeps the wire image and the range of the call data behind it. Also the
// call types and `GetResponseData`.
//
//   RpcRequestHeaderV4 h;
//   h.set_session_id(peerSessionId); h.set_call_type(kCallFrameworkMessage); h.SetData(data);
//   h.Sign(ownSessionId, ownSalt);
//   r = h.WriteMessage(&bytes);
// A header object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

// A result of the older framework (its own numbering).
using legacy_result_t = uint32_t;

// Call types.
inline constexpr uint16_t kCallInternal = 0;                // between the layers, session id 0
inline constexpr uint16_t kCallObject = 1;                  // a legacy object call
inline constexpr uint16_t kCallFrameworkMessage = 2;        // a framework message
inline constexpr uint16_t kCallFrameworkMessageNoData = 3;  // the same, data left out of the code
inline constexpr uint16_t kCallServiceFirst = 0xFFF0;       // 0xFFF0..0xFFFF: the session's service handlers

// Header versions.
inline constexpr uint16_t kHeaderV3 = 0x0101;
inline constexpr uint16_t kHeaderV3Old = 0x0100;
inline constexpr uint16_t kHeaderV4 = 0x0200;

// zyn::legacy::RpcHeader
//
// What the four header classes share; the virtual operations in slot order.
class RpcHeader {
 public:
  virtual ~RpcHeader() = default;

  // Slot 1: the defaults of the class (its version and size, all else 0;
  // the data range empty).
  virtual void Reset() noexcept = 0;

  // Slot 2: reads a header from the start of `message`: fewer bytes than the
  // class's minimum (24 for the older headers, 8 for the current) give
  // eInvalidSize; then ReadHeader and CheckBodySize; on success the data
  // range is the data-length bytes behind the header-size field's offset.
  [[nodiscard]] virtual result_t ReadMessage(range_t<const uint8_t> message) noexcept;

  // Slot 3: `*out` = the header (GetHeaderSize bytes, that size stored in the
  // header-size field) and the data-length bytes of the data range.
  // eInvalidSize for a size of 0 or above 65535 or a data length beyond the
  // data range; eOutOfMemory; eInvalidArgument for a null `out`.
  [[nodiscard]] virtual result_t WriteMessage(std::vector<uint8_t>* out) noexcept;

  // The header alone, as WriteMessage writes it in front of the data: *out
  // is a range over this object's image (valid while it lives and is not
  // changed); the same errors as WriteMessage (but no eOutOfMemory).
  // `RpcProtocolProcessorOut::SetCallData(head, data)` sends it and the data
  // without copying them into one block first.
  [[nodiscard]] result_t WriteHeader(range_t<const uint8_t>* out) noexcept;

  // Slot 4: copies a header from `bytes`: (version & 0xFF00) not the class's
  // major version gives eInvalidSignature, a version below the class's first
  // eInvalidVersion, fewer bytes than the version's header size or a
  // header-size field below it eInvalidSize.
  [[nodiscard]] virtual result_t ReadHeader(const uint8_t* bytes, size_t length) noexcept;

  // Slot 5: the header size of the image's version; eInvalidState below the
  // class's first version.
  [[nodiscard]] virtual result_t GetHeaderSize(uint16_t* out) const noexcept = 0;

  // Slot 6: eUnexpected when the header-size field exceeds `total` or fewer
  // than data-length bytes follow it; a longer message is accepted.
  [[nodiscard]] virtual result_t CheckBodySize(size_t total) const noexcept;

  uint16_t version() const noexcept;
  void set_version(uint16_t v) noexcept;
  uint16_t header_size() const noexcept;
  uint32_t data_length() const noexcept;
  // The call data: sets the range and the data-length field.
  void SetData(range_t<const uint8_t> data) noexcept;
  range_t<const uint8_t> data() const noexcept { return m_data; }
  // The wire image (50 bytes; the header's own bytes first).
  const uint8_t* image() const noexcept { return m_image; }

 protected:
  // `base`: offset of the version field; `minimum`: bytes ReadMessage needs;
  // `major` and `first`: the version family.
  RpcHeader(size_t base, size_t minimum, uint16_t major, uint16_t first) noexcept
      : m_base(base), m_minimum(minimum), m_major(major), m_first(first) {}
  // The header size of version `v` (of the class's major version).
  virtual uint16_t SizeOfVersion(uint16_t v) const noexcept = 0;
  uint64_t Get64(size_t offset) const noexcept;
  uint32_t Get32(size_t offset) const noexcept;
  uint16_t Get16(size_t offset) const noexcept;
  void Put64(size_t offset, uint64_t v) noexcept;
  void Put32(size_t offset, uint32_t v) noexcept;
  void Put16(size_t offset, uint16_t v) noexcept;
  void Clear() noexcept;
  uint8_t* mutable_image() noexcept { return m_image; }

 private:
  const size_t m_base;
  const size_t m_minimum;
  const uint16_t m_major;
  const uint16_t m_first;
  uint8_t m_image[50] = {};
  range_t<const uint8_t> m_data;
};

// zyn::legacy::RpcRequestHeaderV3
//
// 16-byte instance identifier, version, header size, data length, u64
// session id, u16 call type, and in version 0x0101 the u64 integrity code
// and u64 time stamp.
class RpcRequestHeaderV3 final : public RpcHeader {
 public:
  RpcRequestHeaderV3() noexcept : RpcHeader(16, 24, 0x0100, kHeaderV3Old) { Reset(); }
  void Reset() noexcept override;
  [[nodiscard]] result_t GetHeaderSize(uint16_t* out) const noexcept override;

  range_t<const uint8_t> instance_id() const noexcept { return make_range(image(), 16); }
  void set_instance_id(const uint8_t (&id)[16]) noexcept;
  uint64_t session_id() const noexcept { return Get64(24); }
  void set_session_id(uint64_t v) noexcept { Put64(24, v); }
  uint16_t call_type() const noexcept { return Get16(32); }
  void set_call_type(uint16_t v) noexcept { Put16(32, v); }
  uint64_t integrity_code() const noexcept { return Get64(34); }
  void set_integrity_code(uint64_t v) noexcept { Put64(34, v); }
  // The sender's system time (a FILETIME) when the header was built.
  uint64_t timestamp() const noexcept { return Get64(42); }
  void set_timestamp(uint64_t v) noexcept { Put64(42, v); }
  // The time stamp from the system time now (win::GetSystemTimeAsFileTime).
  void StampTime() noexcept;

  // The integrity code over (a, b), this header's data, call type and time
  // stamp (0 for version 0x0100).
  uint64_t ComputeIntegrityCode(uint64_t a, uint64_t b) const noexcept;
  // Stores the code (version 0x0101 and above only).
  void Sign(uint64_t a, uint64_t b) noexcept;
  // 0 when the stored code matches; eInvalidSignature otherwise, and always
  // for version 0x0100 (which has no code).
  [[nodiscard]] result_t CheckIntegrity(uint64_t a, uint64_t b) const noexcept;

 protected:
  uint16_t SizeOfVersion(uint16_t v) const noexcept override { return v >= kHeaderV3 ? 50 : 34; }
};

// zyn::legacy::RpcResponseHeaderV3: 16 zero bytes, version, size 28, data
// length, u32 result.
class RpcResponseHeaderV3 final : public RpcHeader {
 public:
  RpcResponseHeaderV3() noexcept : RpcHeader(16, 24, 0x0100, kHeaderV3Old) { Reset(); }
  void Reset() noexcept override;
  [[nodiscard]] result_t GetHeaderSize(uint16_t* out) const noexcept override;
  result_t result() const noexcept { return static_cast<result_t>(Get32(24)); }
  void set_result(result_t r) noexcept { Put32(24, static_cast<uint32_t>(r)); }

 protected:
  uint16_t SizeOfVersion(uint16_t) const noexcept override { return 28; }
};

// zyn::legacy::RpcRequestHeaderV4: version 0x0200, size 26, data length, u64
// session id, u16 call type, u64 integrity code.
class RpcRequestHeaderV4 final : public RpcHeader {
 public:
  RpcRequestHeaderV4() noexcept : RpcHeader(0, 8, 0x0200, kHeaderV4) { Reset(); }
  void Reset() noexcept override;
  [[nodiscard]] result_t GetHeaderSize(uint16_t* out) const noexcept override;
  uint64_t session_id() const noexcept { return Get64(8); }
  void set_session_id(uint64_t v) noexcept { Put64(8, v); }
  uint16_t call_type() const noexcept { return Get16(16); }
  void set_call_type(uint16_t v) noexcept { Put16(16, v); }
  uint64_t integrity_code() const noexcept { return Get64(18); }
  void set_integrity_code(uint64_t v) noexcept { Put64(18, v); }

  uint64_t ComputeIntegrityCode(uint64_t a, uint64_t b) const noexcept;
  void Sign(uint64_t a, uint64_t b) noexcept { set_integrity_code(ComputeIntegrityCode(a, b)); }
  // 0 when the stored code matches, else eInvalidSignature.
  [[nodiscard]] result_t CheckIntegrity(uint64_t a, uint64_t b) const noexcept;

 protected:
  uint16_t SizeOfVersion(uint16_t) const noexcept override { return 26; }
};

// zyn::legacy::RpcResponseHeaderV4: version 0x0200, size 12, data length,
// u32 result.
class RpcResponseHeaderV4 final : public RpcHeader {
 public:
  RpcResponseHeaderV4() noexcept : RpcHeader(0, 8, 0x0200, kHeaderV4) { Reset(); }
  void Reset() noexcept override;
  [[nodiscard]] result_t GetHeaderSize(uint16_t* out) const noexcept override;
  result_t result() const noexcept { return static_cast<result_t>(Get32(8)); }
  void set_result(result_t r) noexcept { Put32(8, static_cast<uint32_t>(r)); }

 protected:
  uint16_t SizeOfVersion(uint16_t) const noexcept override { return 12; }
};

// zyn::legacy::GetResponseData()
//
// Reads `header` (a response header) from `reply`: on success `*callResult`
// is the header's result and `*data` the reply data; a header failure is
// returned as this operation's own result.
[[nodiscard]] result_t GetResponseData(range_t<const uint8_t> reply, RpcHeader& header, result_t* callResult,
                                       range_t<const uint8_t>* data) noexcept;

}  // namespace zyn::legacy
