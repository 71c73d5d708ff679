// zyn/legacy/internal_calls/connect_params.h
//
// `zyn::legacy::ConnectParams`, the record that legacy peers exchange with
// their internal calls Connect (method 2) and ReuseSession (method 3), its
// wire form (13 fields in order, little-endian, strings as a u16 count of
// UTF-16 units), the field-count rule by which a shorter record of an older
// peer is accepted, and the 64-byte peer address record.
//
//   std::vector<uint8_t> bytes;
//   r = SerializeConnectParams(params, &bytes);
//   r = DeserializeConnectParams(make_range(bytes), &back, &fields);  // eBufferTooSmall with fields read so far
// Plain values and free functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

// A string of the record could not be converted to or from UTF-16.
inline constexpr result_t eLegacyBadText = static_cast<result_t>(0x800000C0u);

// The class id and in-memory size the older framework knows the record by.
inline constexpr uint32_t kConnectParamsClassId = 0x30390200u;
inline constexpr uint32_t kConnectParamsMemorySize = 224;
// Fields of the whole record; the fewest an older peer may send.
inline constexpr uint32_t kConnectParamsFields = 13;
inline constexpr uint32_t kConnectParamsMinFields = 10;
// The longest string on the wire, in UTF-16 units.
inline constexpr size_t kMaxWireStringUnits = 32767;
// What this layer sends.
inline constexpr uint32_t kConnectVersion = 3;
inline constexpr uint32_t kConnectFeatures = 3;
// connectionFlags bit 0: the sender refuses legacy object calls.
inline constexpr uint32_t kConnectionRefusesLegacyCalls = 1u << 0;
// The host field of an address record: at most 31 bytes and a NUL.
inline constexpr size_t kHostFieldSize = 32;
inline constexpr size_t kMaxHostLength = kHostFieldSize - 1;

// zyn::legacy::ConnectParams
struct ConnectParams {
  uint64_t root = 0;
  uint64_t clientRoot = 0;
  std::string authData;  // narrow text (UTF-8)
  uint32_t processId = 0;
  uint32_t port = 0;
  std::string host;  // narrow text (UTF-8)
  uint64_t sessionId = 0;
  uint64_t instanceId = 0;
  uint64_t messageIntegrityCodeSalt = 0;
  std::u16string appContainerPath;
  uint32_t version = 0;
  uint32_t features = 0;
  uint32_t connectionFlags = 0;

  friend bool operator==(const ConnectParams&, const ConnectParams&) = default;
};

// zyn::legacy::SerializeConnectParams()
//
// Writes the fields in order into `buffer` while they fit (`room` bytes;
// `buffer` may be null with room 0) and always counts the bytes needed into
// `*size`: eBufferTooSmall when the room was too small. A string longer than
// 32767 UTF-16 units gives eInvalidSize, one that is not valid UTF-8
// eLegacyBadText.
[[nodiscard]] result_t SerializeConnectParams(const ConnectParams& params, uint8_t* buffer, size_t room,
                                              size_t* size) noexcept;
// The same, appended to `*out` (sized exactly).
[[nodiscard]] result_t SerializeConnectParams(const ConnectParams& params, std::vector<uint8_t>* out) noexcept;

// zyn::legacy::DeserializeConnectParams()
//
// Reads the fields of `bytes` in order into `*params`, counting those read
// in `*fieldCount`: running out of bytes between or inside a field gives
// eBufferTooSmall with the count so far (the partial field is not stored);
// a string count above 32767 or beyond the data gives eInvalidSize; a string
// that is not valid UTF-16 eLegacyBadText. Bytes after the 13th field are ignored.
[[nodiscard]] result_t DeserializeConnectParams(range_t<const uint8_t> bytes, ConnectParams* params,
                                                uint32_t* fieldCount) noexcept;

// zyn::legacy::CheckFieldCount()
//
// Whether a record of `count` fields is complete for the version it
// declares: fewer than 10 give eBufferTooSmall; exactly 10 set `version` to
// 0 and pass; otherwise version 0, 1, 2 and 3-or-above need at least 10, 11,
// 12 and 13 fields (else eBufferTooSmall).
[[nodiscard]] result_t CheckFieldCount(ConnectParams* params, uint32_t count) noexcept;

// zyn::legacy::PeerAddressRecord: the 64-byte address record the connection
// code exchanges: u32 process id, u32 port, 32 bytes host (NUL-terminated),
// u64 session id, u64 instance id, u64 salt.
struct PeerAddressRecord {
  uint32_t processId = 0;
  uint32_t port = 0;
  char host[kHostFieldSize] = {};
  uint64_t sessionId = 0;
  uint64_t instanceId = 0;
  uint64_t salt = 0;
};
static_assert(sizeof(PeerAddressRecord) == 64);

// zyn::legacy::SetHost()
//
// Copies `host` into the record's field with its NUL; eInvalidSize (and the
// field left empty) when it has more than 31 bytes or holds a NUL.
[[nodiscard]] result_t SetHost(PeerAddressRecord* record, std::string_view host) noexcept;
// The record's host as text (bounded by the field, NUL or not).
std::string_view HostOf(const PeerAddressRecord& record) noexcept;

// zyn::legacy::RecordFromParams() / FillParamsAddress()
//
// The address values of a record (process id, port, host, session id,
// instance id, salt) from the params (eInvalidSize for a host of more than
// 31 bytes) and back into them.
[[nodiscard]] result_t RecordFromParams(const ConnectParams& params, PeerAddressRecord* record) noexcept;
void FillParamsAddress(const PeerAddressRecord& record, ConnectParams* params);

// zyn::legacy::DescribeConnectParams()
//
// The record's values for a trace line: "pid=<n>, port=<n>, host=<text>,
// session=<n>, instance=<n>, version=<n>, features=<n>, flags=<n>". The salt
// and the authorisation data are never part of it.
std::string DescribeConnectParams(const ConnectParams& params);

}  // namespace zyn::legacy
