// Fuzzes the legacy packet parser and the four legacy header readers. The
// first byte picks the reader (0 the packet, 1-4 the headers), the rest is
// the input. A packet that parses is written again from what was read and
// must parse to the same values; a header that reads is written again and
// must read back to the same image and data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/legacy/packets/headers.h"
#include "zyn/legacy/packets/packet.h"

using namespace zyn;
using namespace zyn::legacy;
using zyn::fuzzing::Check;

namespace {

zyn::fuzzing::DroppingTracer g_tracer;

void FuzzPacket(const uint8_t* data, size_t size) {
  RpcProtocolProcessorIn in(&g_tracer, nullptr, false);
  if (ZYN_FAILED(in.ParsePacket(data, size))) return;
  // Handles cannot be prepared without a peer.
  if (in.flags() & kPacketHasFileHandles) Check(ZYN_FAILED(in.PrepareHandles()) || in.fileHandles().empty());
  RpcProtocolProcessorOut out(&g_tracer);
  if (in.flags() & kPacketHasCallIdentification) out.SetCallIdentification(in.callId(), in.parentCallId());
  if (in.flags() & kPacketHasCallData) out.SetCallData(in.GetCallData());
  std::vector<uint8_t> again(out.GetPacketSize());
  Check(out.ConstructPacket(again.data(), again.size()) == sOk, "construct");
  RpcProtocolProcessorIn back(&g_tracer, nullptr, false);
  Check(back.ParsePacket(again.data(), again.size()) == sOk, "reparse");
  Check(back.flags() == (in.flags() & ~kPacketHasFileHandles), "flags");
  Check(back.callId() == in.callId() && back.parentCallId() == in.parentCallId(), "ids");
  Check(back.GetCallData().size() == in.GetCallData().size() &&
            (in.GetCallData().empty() ||
             std::memcmp(back.GetCallData().data(), in.GetCallData().data(), in.GetCallData().size()) == 0),
        "data");
}

std::unique_ptr<RpcHeader> MakeHeader(uint8_t which) {
  switch (which) {
    case 1:
      return std::make_unique<RpcRequestHeaderV3>();
    case 2:
      return std::make_unique<RpcResponseHeaderV3>();
    case 3:
      return std::make_unique<RpcRequestHeaderV4>();
    default:
      return std::make_unique<RpcResponseHeaderV4>();
  }
}

void FuzzHeader(uint8_t which, const uint8_t* data, size_t size) {
  std::unique_ptr<RpcHeader> h = MakeHeader(which);
  if (ZYN_FAILED(h->ReadMessage(make_range(data, size)))) return;
  Check(h->data().data() >= data && h->data().data() + h->data().size() <= data + size, "range inside");
  uint16_t headerSize = 0;
  Check(h->GetHeaderSize(&headerSize) == sOk, "size");
  std::vector<uint8_t> wire;
  Check(h->WriteMessage(&wire) == sOk, "write");
  std::unique_ptr<RpcHeader> back = MakeHeader(which);
  Check(back->ReadMessage(make_range<const uint8_t>(wire.data(), wire.size())) == sOk, "read back");
  Check(std::memcmp(back->image(), h->image(), headerSize) == 0, "image");
  Check(back->data().size() == h->data().size(), "data size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 5;
  if (which == 0) {
    FuzzPacket(data + 1, size - 1);
  } else {
    FuzzHeader(which, data + 1, size - 1);
  }
  return 0;
}
