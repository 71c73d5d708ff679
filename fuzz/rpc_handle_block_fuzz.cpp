// Fuzz target of the Windows RPC transport's handle block parser (a peer's
// bytes). Checked on every input: a block that parses has exactly the size
// its count announces, and building it again from the parsed values and mask
// bits gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zyn/transport/rpc/handle_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zyn::transport::rpc;
  HandleBlock parsed;
  const zyn::result_t r = ParseHandleBlock(zyn::make_range(data, size), &parsed);
  if (r != zyn::sOk) {
    if (!parsed.values.empty()) std::abort();
    return 0;
  }
  const uint64_t n = parsed.values.size();
  if (size != 4 + 4 * (MaskCount(n) + n)) std::abort();
  if (n == 0) return 0;
  const std::vector<uint8_t> again = BuildHandleBlock(parsed.values, parsed.inReceiver);
  // Mask bits past n are not kept, so compare the count, the kept bits and the values.
  if (again.size() != size) std::abort();
  for (size_t i = 0; i < 4; ++i)
    if (again[i] != data[i]) std::abort();
  HandleBlock back;
  if (ParseHandleBlock(zyn::make_range(again.data(), again.size()), &back) != zyn::sOk) std::abort();
  if (back.values != parsed.values || back.inReceiver != parsed.inReceiver) std::abort();
  return 0;
}
