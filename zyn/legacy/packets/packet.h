// zyn/legacy/packets/packet.h
//
// The legacy tagged packet, the body of the current legacy call procedure: a
// signature and blocks {u16 tag, u16 size, content} carrying the call
// identification, file handles and the call data. `RpcProtocolProcessorOut`
// writes one, `RpcProtocolProcessorIn` reads one and turns the handles it
// names into handles of this process; `HandleVector` owns those.
//
//   RpcProtocolProcessorOut out(tracer);
//   out.SetCallIdentification(id, parent);
//   out.SetCallData(make_range(data, size));
//   std::vector<uint8_t> packet(out.GetPacketSize());
//   r = out.ConstructPacket(packet.data(), packet.size());
//   RpcProtocolProcessorIn in(tracer, peerProcess, false);
//   r = in.ParsePacket(packet.data(), packet.size());
// One processor serves one call on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

// The packet's signature and block tags.
namespace rpc_block_tag {
inline constexpr uint32_t Signature = 0x0330EDECu;
inline constexpr uint16_t CallData = 1;
inline constexpr uint16_t CallIdentification = 2;
inline constexpr uint16_t FileHandles = 3;
}  // namespace rpc_block_tag
namespace rpc_block_info {
// A block size meaning "the content runs to the end of the packet".
inline constexpr uint16_t AllRemainingData = 0xFFFF;
}  // namespace rpc_block_info

// What a packet carries (the processors' flag word).
inline constexpr uint32_t kPacketHasCallData = 1u << 0;
inline constexpr uint32_t kPacketHasCallIdentification = 1u << 1;
inline constexpr uint32_t kPacketHasFileHandles = 1u << 2;

// Words of the handle mask for `count` handles: ceil(count / 32).
constexpr uint64_t HandleMaskWords(uint64_t count) noexcept { return (count + 31) / 32; }

// zyn::legacy::HandleVector
//
// Owned handles by slot. An empty slot holds INVALID_HANDLE_VALUE; every
// other non-null slot is closed when it is replaced, when the vector is
// cleared and when it is destroyed. Move-only.
class HandleVector {
 public:
  HandleVector() = default;
  ~HandleVector() { Clear(); }
  HandleVector(HandleVector&& other) noexcept : m_slots(std::move(other.m_slots)) { other.m_slots.clear(); }
  HandleVector& operator=(HandleVector&& other) noexcept;
  HandleVector(const HandleVector&) = delete;
  HandleVector& operator=(const HandleVector&) = delete;

  // Closes every slot and makes `count` empty ones; eOutOfMemory (and no
  // slots) when memory runs out.
  [[nodiscard]] result_t Reset(size_t count) noexcept;
  size_t size() const noexcept { return m_slots.size(); }
  win::HANDLE Get(size_t i) const noexcept { return m_slots[i]; }
  // Stores `handle` in slot i (owned from now on), closing what was there.
  void Set(size_t i, win::HANDLE handle) noexcept;
  // Moves the handle out of slot i (the caller owns it); the slot is empty.
  win::HANDLE Release(size_t i) noexcept;
  // Closes every slot and leaves none.
  void Clear() noexcept;

 private:
  std::vector<win::HANDLE> m_slots;
};

// zyn::legacy::RpcProtocolProcessorOut
//
// Writes one packet. The call data and file handles stay owned by the caller
// until ConstructPacket has run. File handles travel as this process's own
// values with their mask bits clear: the receiver duplicates them out of this
// process, which must keep them open until the call has ended. The reply
// storage (ReplyData, ReplyHandles) belongs to the server side of a call.
class RpcProtocolProcessorOut {
 public:
  // `tracer` may be null; one reference is kept.
  explicit RpcProtocolProcessorOut(ITracer* tracer) noexcept : m_tracer(tracer) {}

  // The CallData block: `data` (not copied; must outlive ConstructPacket).
  void SetCallData(range_t<const uint8_t> data) noexcept;
  // The CallData block of `head` (copied; up to kMaxCallHead bytes, more
  // give eInvalidArgument) followed by `data` (not copied): the same bytes
  // as SetCallData of the two joined, without joining them first.
  [[nodiscard]] result_t SetCallData(range_t<const uint8_t> head, range_t<const uint8_t> data) noexcept;
  static constexpr size_t kMaxCallHead = 64;
  // The CallIdentification block.
  void SetCallIdentification(uint32_t callId, uint32_t parentCallId) noexcept;
  // The FileHandles block: `handles` of this process (not owned).
  void SetFileHandles(range_t<const win::HANDLE> handles) noexcept;

  uint32_t flags() const noexcept { return m_flags; }

  // Bytes ConstructPacket writes: 4, + 12 with the call identification, +
  // 8 + 4*ceil(n/32) + 4*n with n file handles, + 4 + the data size with call
  // data.
  uint64_t GetPacketSize() const noexcept;

  // zyn::legacy::RpcProtocolProcessorOut::ConstructPacket()
  //
  // Writes the signature, then the CallIdentification, FileHandles and
  // CallData blocks that are present, in that order (call data of 0xFFFF
  // bytes or more with the size 0xFFFF). eBufferTooSmall when `size` is
  // below GetPacketSize(); eInvalidArgument for a null buffer with a
  // non-zero size, or more than 0xFFFFFFFF data bytes or handles. Traced at
  // level 300.
  [[nodiscard]] result_t ConstructPacket(uint8_t* buffer, size_t size) noexcept;

  // The reply data and the reply handles the server side builds for a call.
  std::vector<uint8_t>& ReplyData() noexcept { return m_replyData; }
  HandleVector& ReplyHandles() noexcept { return m_replyHandles; }

 private:
  uint32_t m_flags = 0;
  objptr_t<ITracer> m_tracer;
  range_t<const uint8_t> m_callData;
  uint8_t m_callHead[kMaxCallHead] = {};
  size_t m_callHeadSize = 0;
  uint32_t m_callId = 0;
  uint32_t m_parentCallId = 0;
  range_t<const win::HANDLE> m_fileHandles;
  std::vector<uint8_t> m_replyData;
  HandleVector m_replyHandles;
};

// zyn::legacy::RpcProtocolProcessorIn
//
// Reads one packet from a peer and prepares the file handles it names.
class RpcProtocolProcessorIn {
 public:
  // `tracer` may be null (one reference kept). `peerProcess` is the verified
  // peer's process handle with the right to duplicate handles (borrowed;
  // null when there is none: handles can then not be prepared). `takeAsIs`:
  // the client adopts handles that the peer put into it; the server makes
  // its own copies.
  RpcProtocolProcessorIn(ITracer* tracer, win::HANDLE peerProcess, bool takeAsIs) noexcept
      : m_tracer(tracer), m_peerProcess(peerProcess), m_takeAsIs(takeAsIs) {}

  // zyn::legacy::RpcProtocolProcessorIn::ParsePacket()
  //
  // Reads the packet in `buffer`: 0 when every byte was used. A wrong
  // signature gives eInvalidSignature; a block larger than what follows, a
  // CallIdentification block whose size is not 8 or a FileHandles block
  // shorter than 4, eInvalidSize; a handle count that does not fit its block,
  // eInvalidSignature (checked before anything is allocated); a short read,
  // eBufferTooSmall; eOutOfMemory. Every block is read only inside itself;
  // what a known block leaves unread is skipped, unknown blocks are skipped
  // (level 700), a later block replaces an earlier one of its tag. Failures
  // are traced at level 300. Nothing throws.
  [[nodiscard]] result_t ParsePacket(const uint8_t* buffer, size_t size) noexcept;
  // The same, but the call data stays where it is in `buffer` (not copied):
  // `holder` keeps the buffer alive for this processor's life (null: the
  // caller's buffer outlives every use of GetCallData).
  [[nodiscard]] result_t ParsePacketInPlace(const uint8_t* buffer, size_t size,
                                            std::shared_ptr<const void> holder) noexcept;

  // The verified peer's process handle (borrowed), once the serving side
  // knows which session the packet belongs to; before PrepareHandles.
  void SetPeerProcess(win::HANDLE peerProcess) noexcept { m_peerProcess = peerProcess; }

  uint32_t flags() const noexcept { return m_flags; }
  // The call data (empty without kPacketHasCallData).
  range_t<const uint8_t> GetCallData() const noexcept { return m_callData; }
  uint32_t callId() const noexcept { return m_callId; }
  uint32_t parentCallId() const noexcept { return m_parentCallId; }
  const std::vector<uint32_t>& fileHandles() const noexcept { return m_fileHandles; }
  const std::vector<uint32_t>& fileHandlesMask() const noexcept { return m_fileHandlesMask; }
  // Whether handle i is marked as valid in this process.
  bool IsMarkedValidHere(size_t i) const noexcept { return ((m_fileHandlesMask[i / 32] >> (i % 32)) & 1u) != 0; }

  // zyn::legacy::RpcProtocolProcessorIn::PrepareHandles()
  //
  // Turns the received handle values into handles owned by this process, in
  // order, into PreparedHandles(): a value with its mask bit clear is
  // duplicated out of the peer (failure: eUnexpected); a value marked valid
  // here is honoured only when the broker records that the peer put it into
  // this process and it has not vouched for another message
  // (win::ClaimHandlePutBy; otherwise eAccessDenied), and is then adopted
  // (take-as-is) or copied (failure: eUnexpected). 0 at once without a
  // FileHandles block. Handles prepared before a failure stay in the vector.
  [[nodiscard]] result_t PrepareHandles() noexcept;
  HandleVector& PreparedHandles() noexcept { return m_prepared; }

 private:
  uint32_t m_flags = 0;
  objptr_t<ITracer> m_tracer;
  win::HANDLE m_peerProcess;
  bool m_takeAsIs;
  [[nodiscard]] result_t Parse(const uint8_t* buffer, size_t size, bool copy) noexcept;

  std::vector<uint8_t> m_data;          // the call data when copied
  range_t<const uint8_t> m_callData;    // in m_data or in the held buffer
  std::shared_ptr<const void> m_holder;  // keeps an in-place packet's buffer
  uint32_t m_callId = 0;
  uint32_t m_parentCallId = 0;
  std::vector<uint32_t> m_fileHandles;
  std::vector<uint32_t> m_fileHandlesMask;
  HandleVector m_prepared;
};

}  // namespace zyn::legacy
