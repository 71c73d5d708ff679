// Fuzzes the client's reading of a legacy call's reply: a fixed request with
// four by-reference out values takes the input as its reply. Whatever the
// reply says, only the request's own out values may change, and a refused
// reply changes none of them. The record reader also walks the input as a
// call's parameter chain.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/legacy/call_data/arguments.h"
#include "zyn/legacy/call_data/call_data.h"

using namespace zyn;
using namespace zyn::legacy::call_data;
using zyn::fuzzing::Check;

namespace {

struct Outs {
  uint64_t before = 0x1111111111111111ull;
  uint32_t number = 0;
  uint8_t buffer[16] = {};
  uint64_t handle = 0;
  uint8_t text[6] = {'h', 'e', 'l', 'l', 'o', 0};
  uint64_t after = 0x2222222222222222ull;
};

uint64_t Word(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> reply(data, data + size);
  Outs outs;
  CallDataWriter w;
  Check(w.Begin({1, 4, 13, 0, 0}) == 0);
  const uint32_t types[] = {0x80000004u, 7, 0x80000000u | 48, 0x80000000u | kObjectPointer | 50, 0x80000000u | 9};
  const uint64_t values[] = {Word(&outs.number), 0, Word(outs.buffer), 16, Word(&outs.handle), Word(outs.text)};
  Check(WriteArguments(&w, types, values, {}) == 0);
  const Outs untouched = outs;
  const result_t r = w.ApplyReply(zyn::make_range(reply.data(), reply.size()), nullptr, nullptr);
  Check(outs.before == untouched.before && outs.after == untouched.after, "write outside the out values");
  if (ZYN_FAILED(r)) {
    Check(std::memcmp(&outs, &untouched, sizeof outs) == 0, "a refused reply wrote");
  }
  size_t count = 0;
  (void)WalkRecords(zyn::make_range(reply.data(), reply.size()), 24, kMaxRecords,
                    [&](const RecordView& record) {
                      Check(record.data >= reply.data() && record.data + record.size <= reply.data() + reply.size());
                      return sOk;
                    },
                    &count);
  return 0;
}
