// Fuzzes the readers of the legacy RPC procedures' bodies. The first byte
// picks the reader (0 the context-open request, 1 the context reply, 2 the
// retired call's reply, 3 the instance-identifier check), the rest is the
// input. A reader that succeeds must have stayed inside the input, and what
// it read must write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/legacy/rpc_procedures/bodies.h"

using namespace zyn;
using namespace zyn::legacy;
using zyn::fuzzing::Check;

namespace {

constexpr uint8_t kIdentifier[16] = {0x5d, 0x0e, 0x41, 0x9c, 0x27, 0x6b, 0x4f, 0x13,
                                     0x8a, 0x90, 0x3c, 0x71, 0xe2, 0x05, 0xb4, 0x66};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 4;
  // A copy of its own, so that a read past the end is caught.
  const std::vector<uint8_t> input(data + 1, data + size);
  const range_t<const uint8_t> body = make_range(input.data(), input.size());
  switch (which) {
    case 0: {
      OpenContextRequest open;
      if (ZYN_FAILED(ReadOpenContextRequest(body, &open))) {
        Check(input.size() < kOpenContextRequestSize, "open refused a full body");
        break;
      }
      uint8_t again[kOpenContextRequestSize];
      uint8_t identifier[16];
      std::memcpy(identifier, input.data(), 16);
      WriteOpenContextRequest(again, identifier, open.remoteRoot, open.contextValue);
      Check(std::memcmp(again, input.data(), sizeof again) == 0, "open round trip");
      break;
    }
    case 1: {
      const uint8_t* handle = nullptr;
      if (ZYN_SUCCEEDED(ReadContextReply(body, &handle))) {
        Check(handle == input.data() + kContextHandleOffset && input.size() >= kContextReplySize, "context reply");
      }
      break;
    }
    case 2: {
      RetiredReply reply;
      if (ZYN_FAILED(ReadRetiredReply(body, &reply))) break;
      Check(reply.data.begin() >= input.data() && reply.data.end() <= input.data() + input.size(), "data inside");
      uint32_t sum = 0;
      for (uint8_t b : reply.data) sum += b;  // every byte of the data is readable
      (void)sum;
      break;
    }
    default: {
      const result_t local = CheckInstanceIdentifier(body, kIdentifier, true);
      const result_t remote = CheckInstanceIdentifier(body, kIdentifier, false);
      Check((local == eInvalidSize) == (input.size() < 16), "short");
      Check(remote == sOk || remote == eInvalidSize || remote == eAccessDenied, "remote result");
      if (remote == sOk) Check(std::memcmp(input.data(), kIdentifier, 16) == 0, "identifier");
      break;
    }
  }
  return 0;
}
