// zyn/legacy/proxies/test_echo_binding.h
//
// Test support of this folder's tests: a session binding whose peer answers
// each call with the request itself, one value of the reply patched (by
// default the second record's 4-byte value of a {u32, u32 by reference}
// call, set to 42), then spoiled when a test asks, with a chosen result.
//
//   EchoBinding binding;  session->SetBinding(&binding);
// One test thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/legacy/internal_calls/internal_client.h"

namespace zyn::legacy {

class EchoBinding final : public ObjectImpl<IDVSessionBinding> {
 public:
  void Destroy() noexcept override {}
  result_t SendServiceCall(DVSession*, uint16_t type, range_t<const uint8_t> data,
                           std::vector<uint8_t>* out) noexcept override {
    ++calls;
    lastType = type;
    request.assign(data.begin(), data.end());
    *out = request;
    if (patchReply && out->size() >= patchAt + patchSize) std::memcpy(out->data() + patchAt, &patch, patchSize);
    if (spoil) spoil(*out);
    return answer;
  }
  bool patchReply = true;
  size_t patchAt = 59 + 24;
  uint64_t patch = 42;
  size_t patchSize = 4;
  result_t answer = sOk;
  void (*spoil)(std::vector<uint8_t>&) = nullptr;
  int calls = 0;
  uint16_t lastType = 0;
  std::vector<uint8_t> request;
};

}  // namespace zyn::legacy
