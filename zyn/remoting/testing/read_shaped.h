// zyn/remoting/testing/read_shaped.h
//
// A call shaped like a 64 KiB IMailStream::Read, for benchmarks: the
// interface `IReadShaped` (0x5EAD0064) of a byte source, its stub (the
// request's stream 1 holds a u32 size; the stub puts that many of the
// target's bytes into the reply's stream 1) and its proxy/stub table row
// (stub only: the caller sends the request itself, `ReadThrough`). No
// GoogleTest inside.
//
//   ConnectionPair pair(&allocator, &tracer, Delivery::kInline, ReadShapedRow());
//   r = pair.server.connection->Registry()->CreateStub(IReadShaped::uuid, &source, &handle);
//   r = ReadThrough(connection, handle, kReadShapedSize, buffer.data());
//
// The source's bytes never change; reads from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"

namespace zyn::remoting::testing {

inline constexpr size_t kReadShapedSize = 64 * 1024;

struct IReadShaped : IObject {
  static constexpr iid_t uuid = 0x5EAD0064u;
  virtual const uint8_t* Data() noexcept = 0;
};

// kReadShapedSize bytes of 0x5A; not counted.
class ReadSource final : public IReadShaped {
 public:
  ReadSource() : bytes(kReadShapedSize, 0x5A) {}
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  const uint8_t* Data() noexcept override { return bytes.data(); }
  std::vector<uint8_t> bytes;
};

// The table row of IReadShaped's stub.
range_t<const PSFactoryTableEntry> ReadShapedRow() noexcept;

// One read of `size` bytes (at most kReadShapedSize) from the stub
// `handle` over `connection`, copied into `buffer`: 0, the call's failure,
// or eUnexpected when fewer bytes came back.
[[nodiscard]] result_t ReadThrough(IORPCRopeConnection* connection, uint64_t handle, uint32_t size,
                                   uint8_t* buffer) noexcept;

}  // namespace zyn::remoting::testing
