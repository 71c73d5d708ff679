/*
 * Carries one bulk read through the remote-call path without a generated proxy. ReadThrough sends
 * a bare u32 size, the stub answers with that many bytes of its target, and the caller copies them
 * out of the reply. The reply refers to the target's own memory, so it also holds the stub to keep
 * that memory alive. The factory row lets a registry build the stub for an exported source.
 */
#include "zyn/remoting/testing/read_shaped.h"

#include "zyn/remoting/rope/rope.h"
#include "zyn/remoting/stub/stub_base.h"

namespace zyn::remoting::testing {
namespace {

class ReadShapedStub final : public StubObject<IReadShaped> {
 public:
  result_t Dispatch(uint16_t, const rope_v1::RopeNode* request, rope_v1::Rope* reply, IObject*) noexcept override {
    rope_v1::RopeReader reader;
    uint32_t size = 0;
    // The bound keeps the reply's range inside the source's buffer: 65536 is served, 65537 gives
    // eBadCallData.
    if (ZYN_FAILED(reader.Assign(*request, stream_ids::RequestData)) || ZYN_FAILED(reader.ReadU32(&size)) ||
        size > kReadShapedSize) {
      return eBadCallData;
    }
    // The target's bytes travel where they are; the reply holds the stub
    // (and through it the target) until the reply is done with.
    return reply->AddNodeHolding(range_t<const uint8_t>(Target()->Data(), Target()->Data() + size),
                                 stream_ids::RequestData, static_cast<IStub*>(this));
  }
};

result_t MakeReadShapedStub(const ProxyCreationContext* context, IObject* object, IObject** out) {
  IStub* stub = nullptr;
  // The cast is unchecked, so `object` must be the target's IReadShaped pointer. On failure `stub`
  // stays null and so does *out.
  const result_t r = CreateStubObject<ReadShapedStub>(*context, static_cast<IReadShaped*>(object), &stub);
  *out = stub;
  return r;
}

constexpr PSFactoryTableEntry kReadShapedRow[] = {{IReadShaped::uuid, nullptr, &MakeReadShapedStub}};

}  // namespace

result_t ReadSource::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid != 0 && iid != uuid) return eNoInterface;
  *out = static_cast<IReadShaped*>(this);
  return sOk;
}

range_t<const PSFactoryTableEntry> ReadShapedRow() noexcept { return make_range(kReadShapedRow, 1); }

result_t ReadThrough(IORPCRopeConnection* connection, uint64_t handle, uint32_t size, uint8_t* buffer) noexcept {
  if (connection == nullptr || buffer == nullptr || size > kReadShapedSize) return eInvalidArgument;
  // The node points at the parameter `size`, which lives until the call has returned.
  const rope_v1::RopeNode request =
      rope_v1::MakeRangeRope(reinterpret_cast<const uint8_t*>(&size), 4).Stream(stream_ids::RequestData);
  rope_v1::Rope reply;
  if (const result_t r = connection->SendReceive(handle, 0, &request, &reply); ZYN_FAILED(r)) return r;
  rope_v1::RopeReader reader;
  uint32_t done = 0;
  if (const result_t r = reader.Assign(reply.View(), stream_ids::RequestData); ZYN_FAILED(r)) return r;
  if (const result_t r = reader.Read(buffer, size, &done); ZYN_FAILED(r)) return r;
  // A read can succeed with fewer bytes than asked for; `done` tells the two apart.
  return done == size ? sOk : eUnexpected;
}

}  // namespace zyn::remoting::testing
