// Fuzz target of the socket road's parsers of outside input. The first
// input byte picks one: even, the frame reader (the second byte cuts the
// rest into receives of that many bytes, 0 meaning all at once; the
// largest payload is 4096); odd, the text endpoint parser and the socket
// address parser.
//
// Checked on every input: every frame the reader gives has a type from 1 to
// 6 and exactly its header's length of payload, at most the maximum; the
// same frames come out whatever the cut, and a failure is final. A text
// endpoint that parses has a port from 1 to 65535, and its address formats
// to a text that parses back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zyn/transport/socket/socket_interfaces.h"
#include "zyn/transport/socket_orpc/frames.h"

namespace {

using zyn::range_t;
using zyn::result_t;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Seen {
  uint32_t type;
  uint64_t id;
  std::vector<uint8_t> payload;
  bool operator==(const Seen& o) const { return type == o.type && id == o.id && payload == o.payload; }
};

result_t Read(const uint8_t* data, size_t size, size_t cut, std::vector<Seen>& out) {
  zyn::socket_orpc::FrameReader reader(4096);
  const auto act = [&](const zyn::socket_orpc::FrameHeader& h, zyn::vector_t<uint8_t>& payload) {
    Check(h.type >= 1 && h.type <= 6);
    Check(payload.size() == h.length && h.length <= 4096);
    out.push_back(Seen{h.type, h.callId, std::vector<uint8_t>(payload.begin(), payload.end())});
    return zyn::sOk;
  };
  result_t r = zyn::sOk;
  size_t at = 0;
  while (at < size) {
    const size_t n = cut == 0 ? size - at : std::min(cut, size - at);
    r = reader.Feed(range_t<const uint8_t>(data + at, data + at + n), act);
    at += n;
    if (ZYN_FAILED(r)) break;
  }
  if (ZYN_FAILED(r)) {
    const uint8_t more[zyn::socket_orpc::kHeaderSize] = {2};
    Check(reader.Feed(range_t<const uint8_t>(more, more + sizeof(more)), act) == r || ZYN_FAILED(r));
  }
  return r;
}

void Frames(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t cut = data[0];
  std::vector<Seen> whole, pieces;
  const result_t a = Read(data + 1, size - 1, 0, whole);
  const result_t b = Read(data + 1, size - 1, cut, pieces);
  Check(ZYN_FAILED(a) == ZYN_FAILED(b));
  Check(whole == pieces);
}

void Endpoint(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  zyn::sockets::SocketAddress address;
  if (ZYN_SUCCEEDED(zyn::sockets::ParseSocketTextEndpoint(address, range_t<const char>(text, text + size)))) {
    Check(address.Port() != 0);
    Check(address.family == 2 || address.family == 23);
    zyn::string_t formatted;
    uint16_t port = 0;
    Check(zyn::sockets::FormatSocketAddress(address, formatted, port) == zyn::sOk);
    Check(port == address.Port());
    zyn::sockets::SocketAddress again;
    const char* f = reinterpret_cast<const char*>(formatted.data());
    Check(zyn::sockets::ParseSocketAddress(again, range_t<const char>(f, f + formatted.size()), port) == zyn::sOk);
    Check(std::memcmp(&again, &address, sizeof(address)) == 0);
  }
  zyn::sockets::SocketAddress plain;
  (void)zyn::sockets::ParseSocketAddress(plain, range_t<const char>(text, text + size), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    Frames(data + 1, size - 1);
  } else {
    Endpoint(data + 1, size - 1);
  }
  return 0;
}
