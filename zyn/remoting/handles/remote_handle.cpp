// zyn/remoting/handles/remote_handle.cpp
#include "zyn/remoting/handles/remote_handle.h"

#include <algorithm>

namespace zyn::remoting {

// Formats a handle for traces and gives out sequence numbers from an atomic counter. The text
// joins two flag prefixes and the masked number: sequence 5 with neither flag set prints as
// Lc-If-5.
detail::TraceStream& FormatRemoteHandle(detail::TraceStream& out, const uint64_t& handle) noexcept {
  out.Write((handle & kHandleReceiverSideFlag) != 0 ? "Cr-" : "Lc-");
  out.Write((handle & kHandleObjectIdFlag) != 0 ? "Wh-" : "If-");
  out.WriteUnsigned(handle & kHandleSequenceMask);
  return out;
}

result_t SequenceGenerator::Next(uint64_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  uint64_t current = m_counter.load(std::memory_order_relaxed);
  do {
    // Tested again after each failed exchange, which reloads current. At the limit the counter
    // stays put, so later calls fail too instead of repeating numbers.
    if (current >= kHandleSequenceMask) return eInvalidResult;
  } while (!m_counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  *out = current + 1;
  return sOk;
}

result_t CreateSequenceGenerator(IAllocator* allocator, uint64_t preset, objptr_t<ISequenceGenerator>& out) noexcept {
  return CreateInstanceWithAllocator<SequenceGenerator>(nullptr, allocator, ISequenceGenerator::uuid, out.VoidRef(),
                                                        std::max(preset, kFirstSequencePreset));
}

}  // namespace zyn::remoting
