// zyn/legacy/internal_calls/connect_params.cpp
#include "zyn/legacy/internal_calls/connect_params.h"

#include <cstring>
#include <new>
#include <optional>

#include "platform/win/core/utf8.h"
#include "zyn/legacy/packets/buffer.h"

namespace zyn::legacy {
namespace {

// Writes while the fields fit and counts every byte needed.
class CountingWriter {
 public:
  CountingWriter(uint8_t* buffer, size_t room) : m_buffer(buffer), m_room(room) {}

  template <typename T>
  void Put(T value) {
    uint8_t bytes[sizeof(T)];
    StoreLe(bytes, value);
    PutBytes(bytes, sizeof bytes);
  }
  void PutBytes(const void* data, size_t size) {
    // The subtraction cannot wrap: while m_fits holds, every counted byte was also written, so
    // m_used is at most m_room. Once a field misses, m_fits stays false, so a later, smaller field
    // is not written behind a gap.
    if (m_fits && m_buffer != nullptr && m_room - m_used >= size) {
      if (size != 0) std::memcpy(m_buffer + m_used, data, size);
    } else {
      m_fits = false;
    }
    // Advances even when nothing was written; this is what makes a pass without a buffer a
    // measurement.
    m_used += size;
  }
  result_t PutString(std::u16string_view text) {
    // Checked before the count is written, because the cast to 16 bits below would silently cut a
    // longer size.
    if (text.size() > kMaxWireStringUnits) return eInvalidSize;
    Put(static_cast<uint16_t>(text.size()));
    for (char16_t unit : text) Put(static_cast<uint16_t>(unit));
    return sOk;
  }
  result_t PutNarrow(std::string_view text) {
    // The limit and the count on the wire apply to the converted text: three UTF-8 bytes for "hé"
    // become a count of 2.
    const std::optional<std::u16string> wide = win::Utf8ToUtf16(text);
    if (!wide) return eLegacyBadText;
    return PutString(*wide);
  }
  size_t used() const { return m_used; }
  bool fits() const { return m_fits; }

 private:
  uint8_t* m_buffer;
  size_t m_room;
  size_t m_used = 0;
  bool m_fits = true;
};

// Walks the bytes with a cursor that each successful read advances. A string that fails after its
// count was read leaves the cursor behind that count, so reading must stop at the first failure.
class FieldReader {
 public:
  explicit FieldReader(range_t<const uint8_t> bytes) : m_at(bytes.begin()), m_left(bytes.size()) {}

  template <typename T>
  result_t Get(T* out) {
    return ReadFromBuffer(m_at, m_left, *out);
  }
  result_t GetString(std::u16string* out) {
    uint16_t count = 0;
    if (const result_t rc = ReadFromBuffer(m_at, m_left, count); ZYN_FAILED(rc)) return rc;
    if (count > kMaxWireStringUnits) return eInvalidSize;
    // Halving what is left avoids doubling the count, and an odd byte does not make a unit: 5
    // bytes left hold 2 units, so a count of 3 is refused. Done before the allocation, it also
    // bounds the text by the data present.
    if (m_left / 2 < count) return eInvalidSize;
    std::u16string text(count, u'\0');
    for (uint16_t i = 0; i < count; ++i) text[i] = static_cast<char16_t>(LoadLe<uint16_t>(m_at + 2 * size_t{i}));
    m_at += 2 * size_t{count};
    m_left -= 2 * size_t{count};
    *out = std::move(text);
    return sOk;
  }
  result_t GetNarrow(std::string* out) {
    std::u16string wide;
    if (const result_t rc = GetString(&wide); ZYN_FAILED(rc)) return rc;
    std::optional<std::string> narrow = win::Utf16ToUtf8(wide);
    if (!narrow) return eLegacyBadText;
    *out = std::move(*narrow);
    return sOk;
  }

 private:
  const uint8_t* m_at;
  size_t m_left;
};

}  // namespace

// The order of the calls is the wire format and must match DeserializeConnectParams. A text error
// returns before `*size` is assigned, so the caller's value then stays as it was.
result_t SerializeConnectParams(const ConnectParams& p, uint8_t* buffer, size_t room, size_t* size) noexcept {
  if (size == nullptr) return eInvalidArgument;
  try {
    CountingWriter w(buffer, room);
    w.Put(p.root);
    w.Put(p.clientRoot);
    if (const result_t rc = w.PutNarrow(p.authData); ZYN_FAILED(rc)) return rc;
    w.Put(p.processId);
    w.Put(p.port);
    if (const result_t rc = w.PutNarrow(p.host); ZYN_FAILED(rc)) return rc;
    w.Put(p.sessionId);
    w.Put(p.instanceId);
    w.Put(p.messageIntegrityCodeSalt);
    if (const result_t rc = w.PutString(p.appContainerPath); ZYN_FAILED(rc)) return rc;
    w.Put(p.version);
    w.Put(p.features);
    w.Put(p.connectionFlags);
    *size = w.used();
    return w.fits() ? sOk : eBufferTooSmall;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

result_t SerializeConnectParams(const ConnectParams& params, std::vector<uint8_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  size_t size = 0;
  result_t r = SerializeConnectParams(params, nullptr, 0, &size);
  // The first pass has no room and is expected to end in eBufferTooSmall with the size; any other
  // failure is a real one and leaves `*out` untouched.
  if (r != eBufferTooSmall && ZYN_FAILED(r)) return r;
  try {
    const size_t start = out->size();
    out->resize(start + size);
    r = SerializeConnectParams(params, out->data() + start, size, &size);
    // Bytes the caller already had in `*out`, such as a method number in front, survive a failed
    // second pass.
    if (ZYN_FAILED(r)) out->resize(start);
    return r;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

result_t DeserializeConnectParams(range_t<const uint8_t> bytes, ConnectParams* p, uint32_t* fieldCount) noexcept {
  if (p == nullptr || fieldCount == nullptr) return eInvalidArgument;
  *fieldCount = 0;
  try {
    FieldReader r(bytes);
    // An alias of the caller's counter, so each early return leaves the right count behind without
    // further work.
    uint32_t& n = *fieldCount;
// Returns from the whole function on the first failure, before the increment, so the failing field
// is not counted. Fields read earlier stay in `*p`.
#define ZYN_CONNECT_FIELD(expr)    \
  do {                             \
    const result_t rc = (expr);    \
    if (ZYN_FAILED(rc)) return rc; \
    ++n;                           \
  } while (0)
    ZYN_CONNECT_FIELD(r.Get(&p->root));
    ZYN_CONNECT_FIELD(r.Get(&p->clientRoot));
    ZYN_CONNECT_FIELD(r.GetNarrow(&p->authData));
    ZYN_CONNECT_FIELD(r.Get(&p->processId));
    ZYN_CONNECT_FIELD(r.Get(&p->port));
    ZYN_CONNECT_FIELD(r.GetNarrow(&p->host));
    ZYN_CONNECT_FIELD(r.Get(&p->sessionId));
    ZYN_CONNECT_FIELD(r.Get(&p->instanceId));
    ZYN_CONNECT_FIELD(r.Get(&p->messageIntegrityCodeSalt));
    ZYN_CONNECT_FIELD(r.GetString(&p->appContainerPath));
    ZYN_CONNECT_FIELD(r.Get(&p->version));
    ZYN_CONNECT_FIELD(r.Get(&p->features));
    ZYN_CONNECT_FIELD(r.Get(&p->connectionFlags));
#undef ZYN_CONNECT_FIELD
    return sOk;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

result_t CheckFieldCount(ConnectParams* params, uint32_t count) noexcept {
  if (params == nullptr) return eInvalidArgument;
  if (count < kConnectParamsMinFields) return eBufferTooSmall;
  // The tenth field is the last one before `version`, so nothing on the wire set it and the
  // caller's value must not be taken for the peer's.
  if (count == kConnectParamsMinFields) {
    params->version = 0;
    return sOk;
  }
  // Capping at 13 accepts later versions that send the known fields, and keeps a huge declared
  // version from wrapping the sum. Version 2 needs 10 + 2 = 12.
  const uint32_t needed = params->version >= 3 ? 13 : kConnectParamsMinFields + params->version;
  return count >= needed ? sOk : eBufferTooSmall;
}

result_t SetHost(PeerAddressRecord* record, std::string_view host) noexcept {
  // Clearing first supplies the NUL behind any accepted host, removes the tail of a longer earlier
  // one, and leaves the field empty on refusal.
  std::memset(record->host, 0, sizeof record->host);
  if (host.size() > kMaxHostLength || host.find('\0') != std::string_view::npos) return eInvalidSize;
  if (!host.empty()) std::memcpy(record->host, host.data(), host.size());
  return sOk;
}

std::string_view HostOf(const PeerAddressRecord& record) noexcept {
  // The view points into the record, so it is valid only while the record lives and its host is
  // unchanged.
  return {record.host, strnlen(record.host, sizeof record.host)};
}

result_t RecordFromParams(const ConnectParams& params, PeerAddressRecord* record) noexcept {
  // Built aside and copied at the end, so a refused host leaves the caller's record as it was.
  PeerAddressRecord made;
  made.processId = params.processId;
  made.port = params.port;
  if (const result_t rc = SetHost(&made, params.host); ZYN_FAILED(rc)) return rc;
  made.sessionId = params.sessionId;
  made.instanceId = params.instanceId;
  made.salt = params.messageIntegrityCodeSalt;
  *record = made;
  return sOk;
}

// Replaces only the six address values; roots, texts other than the host, version, features and
// flags keep what they had. Copying the host may allocate and throw, unlike the noexcept functions
// around it.
void FillParamsAddress(const PeerAddressRecord& record, ConnectParams* params) {
  params->processId = record.processId;
  params->port = record.port;
  params->host = std::string(HostOf(record));
  params->sessionId = record.sessionId;
  params->instanceId = record.instanceId;
  params->messageIntegrityCodeSalt = record.salt;
}

std::string DescribeConnectParams(const ConnectParams& p) {
  return "pid=" + std::to_string(p.processId) + ", port=" + std::to_string(p.port) + ", host=" + p.host +
         ", session=" + std::to_string(p.sessionId) + ", instance=" + std::to_string(p.instanceId) +
         ", version=" + std::to_string(p.version) + ", features=" + std::to_string(p.features) +
         ", flags=" + std::to_string(p.connectionFlags);
}

}  // namespace zyn::legacy
