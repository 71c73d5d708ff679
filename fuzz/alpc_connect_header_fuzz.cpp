// Fuzzes the checks of a connection request's transport call header and the
// counted-name search of the connect hook: an accepted header is a
// ServiceRequest for AnySession whose integrity code is the one keyed
// (AnySession, 0) and which writes back to the same 28 bytes; the name search
// reads nothing past the counted length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "zyn/transport/alpc/access/connect_hook.h"
#include "zyn/transport/alpc/access/connection_request.h"

using namespace zyn::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks whether the stream is present.
  std::optional<zyn::range_t<const uint8_t>> in;
  if (size > 0 && (data[0] & 1) != 0) in = zyn::range_t<const uint8_t>(data + 1, data + size);
  TransportMessageRequestHeader header{};
  const zyn::result_t r = alpc::CheckConnectionRequestHeader(in, &header, nullptr);
  if (r == zyn::sOk) {
    if (!in || in->size() < kRequestHeaderSize) std::abort();
    if (header.common.callType != static_cast<uint16_t>(CallType::ServiceRequest)) std::abort();
    if (header.common.sessionId != AnySession || !rpc_protocol::CheckVersion(header.common.protocolVersion)) {
      std::abort();
    }
    if (VerifyMessageIntegrityCode(AnySession, 0, header.common) != zyn::sOk) std::abort();
    uint8_t back[kRequestHeaderSize];
    StoreHeader(header, back);
    if (std::memcmp(back, in->begin(), kRequestHeaderSize) != 0) std::abort();
  }

  // The same bytes as a counted UTF-16 name in a buffer of exactly that size.
  const size_t units = size / 2;
  auto buffer = std::make_unique<char16_t[]>(units == 0 ? 1 : units);
  if (units > 0) std::memcpy(buffer.get(), data, units * 2);
  const win::UNICODE_STRING name{static_cast<uint16_t>((units * 2) & 0xFFFE), static_cast<uint16_t>(units * 2),
                                 buffer.get()};
  (void)alpc::NeedsAppContainerAccess(units * 2 <= 0xFFFF ? &name : nullptr);
  return 0;
}
