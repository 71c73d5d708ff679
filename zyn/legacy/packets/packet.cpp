/*
 * Builds and reads a binary packet made of a signature followed by size-prefixed blocks, and turns
 * the handle numbers found in it into handles this process owns. On the sending side the setters
 * record views and flag bits, and ConstructPacket later writes a block for each flag, so
 * everything the setters were given must still be alive then. On the receiving side Parse walks
 * the blocks and stores raw values without touching a handle; PrepareHandles runs afterwards, once
 * the peer process is known, and does the duplicating or claiming. The flag word links the steps:
 * it decides what is written, what counts as received and whether there are handles to prepare.
 * Failures come back as result codes, and allocation exceptions are caught here.
 */
#include "zyn/legacy/packets/packet.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/packets/buffer.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;

// Evaluates one buffer operation; a failure is traced with the operation's
// text and returned.
#define ZYN_LEGACY_IO(expr)                                                                           \
  do {                                                                                                \
    const ::zyn::result_t zyn_io_r_ = (expr);                                                         \
    if (ZYN_FAILED(zyn_io_r_)) {                                                                      \
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed " #expr ", result = " << ResultCode(zyn_io_r_); \
      return zyn_io_r_;                                                                               \
    }                                                                                                 \
  } while (false)

// Handles travel as 32-bit numbers. Windows keeps the significant bits of a kernel handle in the
// low 32, so processes of different bitness can exchange them; HandleOf widens the number again
// with zero bits.
uint32_t HandleValue(win::HANDLE h) noexcept { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
win::HANDLE HandleOf(uint32_t v) noexcept { return reinterpret_cast<win::HANDLE>(uintptr_t{v}); }
// Both null and INVALID_HANDLE_VALUE mean there is nothing to close, since Windows calls differ in
// which of the two they return on failure.
bool Owned(win::HANDLE h) noexcept { return h != nullptr && h != win::INVALID_HANDLE_VALUE; }

}  // namespace

// --- HandleVector -------------------------------------------------------------

HandleVector& HandleVector::operator=(HandleVector&& other) noexcept {
  // Without this test a self-assignment would close the vector's own handles before moving them.
  if (this != &other) {
    Clear();
    m_slots = std::move(other.m_slots);
    // A moved-from vector has unspecified contents, so it is emptied explicitly; a handle left in
    // both vectors would be closed twice.
    other.m_slots.clear();
  }
  return *this;
}

result_t HandleVector::Reset(size_t count) noexcept {
  Clear();
  try {
    // Slots start as the empty mark, so a run that stops halfway leaves a vector that Clear can
    // walk without closing anything that was not stored.
    m_slots.assign(count, win::INVALID_HANDLE_VALUE);
  } catch (...) {
    m_slots.clear();
    return eOutOfMemory;
  }
  return sOk;
}

// The index is not checked and must be below size(). The old handle is closed before the new one
// is stored, so `handle` must not be the one the slot already holds.
void HandleVector::Set(size_t i, win::HANDLE handle) noexcept {
  if (Owned(m_slots[i])) win::CloseHandle(m_slots[i]);
  m_slots[i] = handle;
}

// Swapping in the empty mark is what transfers ownership: a later Set or Clear finds nothing to
// close in this slot.
win::HANDLE HandleVector::Release(size_t i) noexcept { return std::exchange(m_slots[i], win::INVALID_HANDLE_VALUE); }

void HandleVector::Clear() noexcept {
  for (win::HANDLE h : m_slots) {
    if (Owned(h)) win::CloseHandle(h);
  }
  m_slots.clear();
}

// --- RpcProtocolProcessorOut --------------------------------------------------

void RpcProtocolProcessorOut::SetCallData(range_t<const uint8_t> data) noexcept {
  // Drops a head left by the two-part overload, which would otherwise be written in front of this
  // data.
  m_callHeadSize = 0;
  m_callData = data;
  m_flags |= kPacketHasCallData;
}

result_t RpcProtocolProcessorOut::SetCallData(range_t<const uint8_t> head, range_t<const uint8_t> data) noexcept {
  // Checked before any member changes, so a refused head leaves the earlier call data and flags as
  // they were.
  if (head.size() > kMaxCallHead) return eInvalidArgument;
  // An empty range may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!head.empty()) std::memcpy(m_callHead, head.data(), head.size());
  m_callHeadSize = head.size();
  m_callData = data;
  m_flags |= kPacketHasCallData;
  return sOk;
}

void RpcProtocolProcessorOut::SetCallIdentification(uint32_t callId, uint32_t parentCallId) noexcept {
  m_callId = callId;
  m_parentCallId = parentCallId;
  m_flags |= kPacketHasCallIdentification;
}

void RpcProtocolProcessorOut::SetFileHandles(range_t<const win::HANDLE> handles) noexcept {
  m_fileHandles = handles;
  // The flag is set for an empty range too; the packet then carries a FileHandles block with a
  // count of 0 and no mask words.
  m_flags |= kPacketHasFileHandles;
}

// Mirrors the writes in ConstructPacket, and the two must change together. With call
// identification, 2 handles and 10 data bytes: 4 + 12 + (8 + 4 + 8) + (4 + 10) = 50.
uint64_t RpcProtocolProcessorOut::GetPacketSize() const noexcept {
  uint64_t size = 4;
  if (m_flags & kPacketHasCallIdentification) size += 12;
  if (m_flags & kPacketHasFileHandles) {
    const uint64_t n = m_fileHandles.size();
    // The 8 is tag (2), size field (2) and handle count (4); then come the mask words and one
    // 32-bit value per handle.
    size += 8 + 4 * HandleMaskWords(n) + 4 * n;
  }
  if (m_flags & kPacketHasCallData) size += 4 + uint64_t{m_callHeadSize} + m_callData.size();
  return size;
}

result_t RpcProtocolProcessorOut::ConstructPacket(uint8_t* buffer, size_t size) noexcept {
  // The sum is widened to 64 bits before comparing, so it cannot wrap where size_t is 32 bits. A
  // null buffer with size 0 passes this test and fails at the first write for lack of room.
  if ((buffer == nullptr && size != 0) || uint64_t{m_callHeadSize} + m_callData.size() > 0xFFFFFFFFu ||
      m_fileHandles.size() > 0xFFFFFFFFu) {
    return eInvalidArgument;
  }
  // Each write moves `buffer` and `size` past what it wrote, so the order of these statements is
  // the layout of the packet. After a failure the bytes already written stay in the buffer.
  ZYN_LEGACY_IO(WriteToBuffer(buffer, size, rpc_block_tag::Signature));
  if (m_flags & kPacketHasCallIdentification) {
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, rpc_block_tag::CallIdentification));
    // The block's content size: two 32-bit ids. The tag and the size field themselves are not
    // counted, here or in the other blocks.
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, uint16_t{8}));
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, m_callId));
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, m_parentCallId));
  }
  if (m_flags & kPacketHasFileHandles) {
    const uint64_t n = m_fileHandles.size();
    const uint64_t words = HandleMaskWords(n);
    const uint64_t blockSize = 4 + 4 * words + 4 * n;
    // The size field has 16 bits and 0xFFFF is reserved, so the content must stay below it. 15885
    // handles need 497 mask words: 4 + 1988 + 63540 = 65532, which fits; one more handle gives
    // 65536 and is refused.
    if (blockSize >= rpc_block_info::AllRemainingData) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tRpcProtocolProcessorOut::ConstructPacket: too many file handles " << n;
      return eInvalidArgument;
    }
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, rpc_block_tag::FileHandles));
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, static_cast<uint16_t>(blockSize)));
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, static_cast<uint32_t>(n)));
    // This process's own values, every mask bit clear: the receiver takes
    // them out of this process itself.
    for (uint64_t w = 0; w < words; ++w) ZYN_LEGACY_IO(WriteToBuffer(buffer, size, uint32_t{0}));
    for (win::HANDLE h : m_fileHandles) ZYN_LEGACY_IO(WriteToBuffer(buffer, size, HandleValue(h)));
  }
  // Call data comes last because its size field may be 0xFFFF, which makes the reader take
  // everything up to the end of the packet; a block written after it would be swallowed.
  if (m_flags & kPacketHasCallData) {
    const size_t total = m_callHeadSize + m_callData.size();
    // 65534 bytes are written with their true size, while 65535 and 70000 both get 0xFFFF and the
    // reader derives the length from the packet's own size.
    const uint16_t field =
        total >= rpc_block_info::AllRemainingData ? rpc_block_info::AllRemainingData : static_cast<uint16_t>(total);
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, rpc_block_tag::CallData));
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, field));
    // Head and data go out back to back under one size field, so a 16-byte head and 100 bytes of
    // data arrive as a single block of 116.
    if (m_callHeadSize != 0) ZYN_LEGACY_IO(WriteToBuffer(buffer, size, m_callHead, m_callHeadSize));
    const size_t n = m_callData.size();
    ZYN_LEGACY_IO(WriteToBuffer(buffer, size, m_callData.data(), n));
  }
  return sOk;
}

// --- RpcProtocolProcessorIn ---------------------------------------------------

result_t RpcProtocolProcessorIn::ParsePacket(const uint8_t* buffer, size_t size) noexcept {
  // With copying, the call data ends up in m_data, so the caller may free `buffer` as soon as this
  // returns.
  return Parse(buffer, size, true);
}

result_t RpcProtocolProcessorIn::ParsePacketInPlace(const uint8_t* buffer, size_t size,
                                                    std::shared_ptr<const void> holder) noexcept {
  // m_callData will point straight into `buffer`, so the holder is stored first and stays with the
  // processor even when parsing fails.
  m_holder = std::move(holder);
  return Parse(buffer, size, false);
}

result_t RpcProtocolProcessorIn::Parse(const uint8_t* buffer, size_t size, bool copy) noexcept {
  if (buffer == nullptr && size != 0) return eInvalidArgument;
  uint32_t signature = 0;
  ZYN_LEGACY_IO(ReadFromBuffer(buffer, size, signature));
  if (signature != rpc_block_tag::Signature) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tRpcProtocolProcessorIn::ParsePacket: wrong packet signature";
    return eInvalidSignature;
  }
  // A packet that is just the signature is valid and sets no flags. One to three stray bytes at
  // the end fail, because they cannot hold a tag and a size. Blocks accepted before a failure stay
  // stored with their flags.
  while (size > 0) {
    uint16_t tag = 0;
    uint16_t declared = 0;
    ZYN_LEGACY_IO(ReadFromBuffer(buffer, size, tag));
    ZYN_LEGACY_IO(ReadFromBuffer(buffer, size, declared));
    size_t blockSize = declared;
    // Applies to every tag, not just call data: the block takes all that is left and the loop ends
    // after it.
    if (declared == rpc_block_info::AllRemainingData) {
      blockSize = size;
    } else if (blockSize > size) {
      ZYN_TRACE(m_tracer.get(), kErr)
          << "rmt\tRpcProtocolProcessorIn::ParsePacket: wrong block in packet - invalid block size = " << blockSize
          << ", packet size = " << size;
      return eInvalidSize;
    }
    // The block is read through its own cursor and never past its end.
    const uint8_t* block = buffer;
    size_t left = blockSize;
    // The outer cursor moves past the whole block before its content is read, so unknown tags and
    // unread trailing bytes are skipped without further work.
    buffer += blockSize;
    size -= blockSize;
    switch (tag) {
      case rpc_block_tag::CallData:
        if (!copy) {
          m_callData = make_range(block, blockSize);
          m_flags |= kPacketHasCallData;
          break;
        }
        try {
          m_data.assign(block, block + blockSize);
          // The view is set again after each copy, since assign may have moved m_data's storage.
          m_callData = make_range<const uint8_t>(m_data.data(), m_data.size());
        } catch (...) {
          ZYN_TRACE(m_tracer.get(), kErr)
              << "rmt\tRpcProtocolProcessorIn::ParsePacket: cannot allocate block for incoming data of size "
              << blockSize;
          return eOutOfMemory;
        }
        m_flags |= kPacketHasCallData;
        break;
      case rpc_block_tag::CallIdentification:
        if (blockSize != 8) {
          ZYN_TRACE(m_tracer.get(), kErr)
              << "rmt\tRpcProtocolProcessorIn::ParsePacket: wrong call identification in packet - block size = "
              << blockSize;
          return eInvalidSize;
        }
        ZYN_LEGACY_IO(ReadFromBuffer(block, left, m_callId));
        ZYN_LEGACY_IO(ReadFromBuffer(block, left, m_parentCallId));
        m_flags |= kPacketHasCallIdentification;
        break;
      case rpc_block_tag::FileHandles: {
        if (blockSize < 4) {
          ZYN_TRACE(m_tracer.get(), kErr)
              << "rmt\tRpcProtocolProcessorIn::ParsePacket: wrong file handles in packet - block size = " << blockSize;
          return eInvalidSize;
        }
        uint32_t n = 0;
        ZYN_LEGACY_IO(ReadFromBuffer(block, left, n));
        // In 64 bits, and n no larger than the block could hold, before
        // anything is allocated.
        const uint64_t required = 4 * uint64_t{n} + 4 + 4 * HandleMaskWords(n);
        // The division bounds n by the values alone; `required` adds the count and the mask. For a
        // 12-byte block claiming 2 handles, 2 > (12 - 4) / 4 is false, but 8 + 4 + 4 = 16 exceeds
        // 12 and the block is refused.
        if (uint64_t{n} > (blockSize - 4) / 4 || required > blockSize) {
          ZYN_TRACE(m_tracer.get(), kErr)
              << "rmt\tRpcProtocolProcessorIn::ParsePacket: wrong file handles in packet - required size = " << required
              << ", block size = " << blockSize;
          return eInvalidSignature;
        }
        try {
          m_fileHandles.assign(n, 0);
          m_fileHandlesMask.assign(static_cast<size_t>(HandleMaskWords(n)), 0);
        } catch (...) {
          m_fileHandles.clear();
          m_fileHandlesMask.clear();
          // An earlier FileHandles block may have set this flag. Left set, PrepareHandles would
          // treat the packet as still carrying a handle list.
          m_flags &= ~kPacketHasFileHandles;
          ZYN_TRACE(m_tracer.get(), kErr)
              << "rmt\tRpcProtocolProcessorIn::ParsePacket: cannot allocate block for incoming file handles of count "
              << n;
          return eOutOfMemory;
        }
        // The mask comes before the values, as ConstructPacket writes it. The size check above
        // guarantees that both loops find enough bytes.
        for (uint32_t& word : m_fileHandlesMask) ZYN_LEGACY_IO(ReadFromBuffer(block, left, word));
        for (uint32_t& value : m_fileHandles) ZYN_LEGACY_IO(ReadFromBuffer(block, left, value));
        m_flags |= kPacketHasFileHandles;
        break;
      }
      default:
        ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tRpcProtocolProcessorIn::ParsePacket: unknown block " << tag
                                        << ", size " << blockSize << " - skip";
        break;
    }
  }
  return sOk;
}

result_t RpcProtocolProcessorIn::PrepareHandles() noexcept {
  if ((m_flags & kPacketHasFileHandles) == 0) return sOk;
  const size_t n = m_fileHandles.size();
  // Closes what an earlier run prepared and creates one empty slot per received value, so slot i
  // always matches fileHandles()[i], even after an early return.
  if (ZYN_FAILED(m_prepared.Reset(n))) {
    ZYN_TRACE(m_tracer.get(), kErr)
        << "rmt\tRpcProtocolProcessorIn::PrepareHandles: cannot allocate block for incoming file handles of count "
        << n;
    return eOutOfMemory;
  }
  const uint32_t peerPid = m_peerProcess != nullptr ? win::GetProcessId(m_peerProcess) : 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t value = m_fileHandles[i];
    win::HANDLE handle = nullptr;
    // A clear bit means the number belongs to the peer's handle table, so it has no meaning here
    // until it is duplicated out of that process.
    if (!IsMarkedValidHere(i)) {
      if (m_peerProcess == nullptr || !win::DuplicateHandle(m_peerProcess, HandleOf(value), win::GetCurrentProcess(),
                                                            &handle, 0, false, win::DUPLICATE_SAME_ACCESS)) {
        ZYN_TRACE(m_tracer.get(), kImp)
            << "rmt\tRpcProtocolProcessorOut::ConstructPacket: cannot convert remote handle " << value << ", err "
            << win::GetLastError();
        return eUnexpected;
      }
      // Records that slot i now has a handle valid here. For i = 33 this is bit 1 of word 1.
      // m_fileHandles keeps the peer's number; the usable handle is the one in m_prepared.
      m_fileHandlesMask[i / 32] |= 1u << (i % 32);
      m_prepared.Set(i, handle);
      continue;
    }
    // A value said to be valid here is this peer's only when the broker saw
    // the peer put it in, and only for one message.
    if (!win::ClaimHandlePutBy(peerPid, HandleOf(value))) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tRpcProtocolProcessorIn::PrepareHandles: handle " << value
                                      << " was not put into this process by the peer";
      return eAccessDenied;
    }
    // The handle is already in this process's table, so adopting it just transfers ownership:
    // m_prepared will close that very handle.
    if (m_takeAsIs) {
      m_prepared.Set(i, HandleOf(value));
      continue;
    }
    // Duplicating within this process gives m_prepared a separate handle with the same access. The
    // source is not closed by this call, so the received handle and the copy have independent
    // lifetimes.
    if (!win::DuplicateHandle(win::GetCurrentProcess(), HandleOf(value), win::GetCurrentProcess(), &handle, 0, false,
                              win::DUPLICATE_SAME_ACCESS)) {
      ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tRpcProtocolProcessorOut::ConstructPacket: cannot duplicate local handle "
                                      << value << ", err " << win::GetLastError();
      return eUnexpected;
    }
    m_prepared.Set(i, handle);
  }
  return sOk;
}

}  // namespace zyn::legacy
