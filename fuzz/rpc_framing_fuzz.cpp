// Fuzzes the RPC server's request framing: the bytes a client sends, cut into
// frames and checked as a server connection does (bind first, then requests),
// in the chunk sizes the first byte chooses. A frame that is accepted must
// decode to a body that encodes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/win/rpc/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace win::rpc_wire;
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  FrameReader reader;
  bool bound = false;
  for (size_t at = 1; at < size; at += chunk) {
    reader.Feed(std::span<const uint8_t>(data + at, std::min(chunk, size - at)));
    FrameHeader h;
    std::vector<uint8_t> body;
    win::RPC_STATUS s;
    while ((s = reader.Next(&h, &body)) == win::RPC_S_OK) {
      if (!bound) {
        BindBody bind;
        if (DecodeBind(body, &bind) != win::RPC_S_OK) std::abort();
        const auto back = EncodeBind(bind);
        if (std::memcmp(back.data(), body.data(), back.size()) != 0) std::abort();
        bound = true;
      } else {
        RequestBody request;
        if (h.type != FrameType::kRequest || DecodeRequest(body, &request) != win::RPC_S_OK) std::abort();
        const auto prefix = EncodeRequestPrefix(request);
        if (std::memcmp(prefix.data(), body.data(), prefix.size()) != 0) std::abort();
        if (request.data.size() != body.size() - kRequestPrefixSize) std::abort();
      }
      const auto header = EncodeHeader(h);
      FrameHeader again;
      if (DecodeHeader(header, &again) != win::RPC_S_OK || again.length != body.size()) std::abort();
    }
    if (s != FrameReader::kNeedMore) return 0;  // the connection would end here
  }
  return 0;
}
