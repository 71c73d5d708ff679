/*
 * Turns file handles into the block that travels with a call, and that block back into handles. On
 * the sending side ConvertOutgoingHandles fills mask and values together and
 * EncodeHandleTransportBlock flattens them; on the receiving side DecodeHandleTransportBlock
 * checks the length before it sizes anything, and ConvertIncomingHandles reads each mask bit to
 * choose which process a value is duplicated from. Mask and values must stay in step, since bit i
 * is looked up in word i / 32 without a bounds check. Handles created on the way go to the
 * caller's holder, which also covers those made before a failure.
 */
#include "zyn/transport/alpc/handle_transport/handle_transport.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "zyn/base/trace.h"

namespace zyn::transport::alpc {
namespace {

// Handle values travel as 32 bits: this direction zero-extends to pointer width, and ValueOf keeps
// only the low 32 bits, so a round trip is exact only for handles that fit in them.
win::HANDLE HandleOf(uint32_t value) noexcept { return reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(value)); }
uint32_t ValueOf(win::HANDLE handle) noexcept { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetU32(const uint8_t* p) noexcept {
  // Each byte is widened before its shift, so a top byte of 0x80 or more never shifts into a sign
  // bit, and reading bytewise lets `p` be unaligned.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether `handle` names a file of this process (a regular file or a memory
// file): the only kind of handle that travels with a call.
bool NamesAFile(win::HANDLE handle) noexcept {
  const int fd = win::DescriptorOfHandle(handle);
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<uint8_t> EncodeHandleTransportBlock(const HandleTransportBlock& block) {
  std::vector<uint8_t> out;
  out.reserve(4 + 4 * (block.mask.size() + block.values.size()));
  // The count comes from the values alone, so a mask of any length but HandleMaskWords(count)
  // gives bytes that the decoder rejects. For 33 values the block is 4 + 4 * (2 + 33) = 144 bytes;
  // an empty block is four zero bytes.
  PutU32(out, static_cast<uint32_t>(block.values.size()));
  for (uint32_t word : block.mask) PutU32(out, word);
  for (uint32_t value : block.values) PutU32(out, value);
  return out;
}

result_t DecodeHandleTransportBlock(std::optional<range_t<const uint8_t>> bytes, HandleTransportBlock* out,
                                    ITracer* tracer) noexcept {
  out->mask.clear();
  out->values.clear();
  if (!bytes || bytes->size() == 0) return sOk;
  if (bytes->size() < 4) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tError " << ResultCode(eBufferTooSmall)
                                      << " at reader.Read(fileHandleCount)";
    return eBufferTooSmall;
  }
  const uint8_t* p = bytes->begin();
  const uint32_t n = GetU32(p);
  if (n == 0) return sOk;
  const uint64_t words = HandleMaskWords(n);
  // Computed in 64 bits because the count comes from the sender: 0x40000000 handles need
  // 0x108000000 bytes, which 32 bits would cut to 0x08000000. Checking this before the resize also
  // ties the memory taken to the bytes that really arrived.
  const uint64_t expected = (words + n) * 4;
  if (bytes->size() - 4 != expected) {
    ZYN_TRACE(tracer, ITracer::tlERR)
        << "rmt\tFailed transportHandlesRaw.size() == (MaskCount * sizeof(uint32_t) + fileHandleCount * "
           "sizeof(io_handle_t)), wrong size of handle transport block: "
        << static_cast<unsigned long long>(bytes->size() - 4) << " for " << n << "handles";
    return eInvalidSize;
  }
  try {
    out->mask.resize(words);
    out->values.resize(n);
  } catch (...) {
    // The mask may already have its size when the values fail, so both are emptied and the caller
    // never sees one without the other.
    out->mask.clear();
    out->values.clear();
    return eOutOfMemory;
  }
  p += 4;
  for (uint32_t& word : out->mask) word = GetU32(p), p += 4;
  for (uint32_t& value : out->values) value = GetU32(p), p += 4;
  return sOk;
}

result_t ConvertOutgoingHandles(std::span<const uint32_t> handles, const std::shared_ptr<const PeerProcessHandle>& peer,
                                RemoteHandlesHolder& holder, ITracer* tracer, HandleTransportBlock* out) noexcept {
  try {
    // A clear mask over the original values is already a complete block that sends everything as
    // is. The paths below that cannot convert therefore just leave their entry alone.
    out->mask.assign(HandleMaskWords(static_cast<uint32_t>(handles.size())), 0);
    out->values.assign(handles.begin(), handles.end());
  } catch (...) {
    return eOutOfMemory;
  }
  if (peer == nullptr || peer->get() == nullptr) {
    ZYN_TRACE(tracer, 600) << "rmt\tSession: no remote process handle to convert handles - send as is";
    return sOk;
  }
  for (size_t i = 0; i < handles.size(); ++i) {
    win::HANDLE there = nullptr;
    if (!win::DuplicateHandle(win::GetCurrentProcess(), HandleOf(handles[i]), peer->get(), &there, 0, false,
                              win::DUPLICATE_SAME_ACCESS)) {
      ZYN_TRACE(tracer, 600) << "rmt\tSession: cannot convert handle " << handles[i] << " - send as is, err "
                             << win::GetLastError();
      continue;
    }
    // Add closes the value in the peer itself when it cannot keep it.
    if (!holder.Add(ValueOf(there))) return eOutOfMemory;
    // Value and bit change together, and only once the holder has the handle: a set bit over an
    // unconverted value would make the receiver look for it in the wrong process. Handle 32 sets
    // bit 0 of word 1.
    out->values[i] = ValueOf(there);
    out->mask[i / 32] |= 1u << (i % 32);
  }
  return sOk;
}

result_t ConvertIncomingHandles(const HandleTransportBlock& block, win::HANDLE peer, uint32_t peerPid,
                                LocalHandlesHolder& out, ITracer* tracer) noexcept {
  const auto n = static_cast<uint32_t>(block.values.size());
  if (!out.Reset(n)) return eOutOfMemory;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t value = block.values[i];
    win::HANDLE converted = nullptr;
    // The claim runs before the file check and is used up by it, so a value that was put here but
    // names no file cannot be presented a second time either.
    if (block.IsConverted(i)) {
      // "Already in this process" is believed only of a file that the broker
      // saw this peer put here, once.
      if (!win::ClaimHandlePutBy(peerPid, HandleOf(value)) || !NamesAFile(HandleOf(value))) {
        ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed ClaimHandlePutBy(peerPid, fileHandles[i])"
                                          << ", handle " << value << " was not put into this process by the peer";
        return eUnexpected;
      }
      // The value is duplicated even though it is already local, because the sender's holder
      // closes the one it put here when its call ends; the copy belongs to `out` and is
      // independent of that.
      if (!win::DuplicateHandle(win::GetCurrentProcess(), HandleOf(value), win::GetCurrentProcess(), &converted, 0,
                                false, win::DUPLICATE_SAME_ACCESS)) {
        ZYN_TRACE(tracer, ITracer::tlERR)
            << "rmt\tFailed ::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<uint64_t>"
               "(fileHandles[i])), ::GetCurrentProcess(), &converted, 0, 0, 0x00000002), cannot duplicate local handle "
            << value;
        return eUnexpected;
      }
    } else {
      // Tested per value and not up front, so a block whose bits are all set converts without any
      // handle to the peer's process.
      if (peer == nullptr) {
        ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed m_remoteProcess.IsValid()"
                                          << ", no remote process handle to convert remote handle " << value;
        return eUnexpected;
      }
      if (!win::DuplicateHandle(peer, HandleOf(value), win::GetCurrentProcess(), &converted, 0, false,
                                win::DUPLICATE_SAME_ACCESS)) {
        ZYN_TRACE(tracer, ITracer::tlERR)
            << "rmt\tFailed ::DuplicateHandle(m_remoteProcess, reinterpret_cast<HANDLE>(static_cast<uint64_t>"
               "(fileHandles[i])), ::GetCurrentProcess(), &converted, 0, 0, 0x00000002), cannot convert remote handle "
            << value << ", err " << win::GetLastError();
        return eUnexpected;
      }
    }
    // Stored at once, so that when a later value fails, the handles converted so far are already
    // in `out`.
    out[i] = converted;
  }
  return sOk;
}

}  // namespace zyn::transport::alpc
