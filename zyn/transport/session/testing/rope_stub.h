// zyn/transport/session/testing/rope_stub.h
//
// `RopeStub`: the base of the transport tests' connection stubs (no
// GoogleTest inside). It serves rope requests only: the flat forms answer
// eNotImplemented and Close succeeds; a derived stub answers the rope
// SendReceive.
//
//   class Echo final : public RopeStub {
//     result_t SendReceive(uint64_t, const rope_v1::RopeNode*, rope_v1::Rope*) noexcept override;
//   };
//
// Thread-safe as the derived stub's SendReceive.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/remoting/core/transport.h"

namespace zyn::transport::testing {

class RopeStub : public ObjectImpl<remoting::ISendReceiveStub2, remoting::ISendReceiveStub4> {
 public:
  result_t SendReceive(uint64_t, const uint8_t*, uint32_t, vector_t<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
  result_t SendReceiveWithRequestHandles(uint64_t, const uint8_t*, uint32_t, const uint64_t*, uint32_t,
                                         vector_t<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
  result_t SendReceiveWithHandles(uint64_t, const uint8_t*, uint32_t, const uint64_t*, uint32_t, vector_t<uint8_t>*,
                                  vector_t<uint32_t>*) noexcept override {
    return eNotImplemented;
  }
  using remoting::ISendReceiveStub4::SendReceive;
  result_t Close(uint32_t) noexcept override { return sOk; }
};

}  // namespace zyn::transport::testing
