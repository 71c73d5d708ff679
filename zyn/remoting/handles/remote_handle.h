// zyn/remoting/handles/remote_handle.h
//
// `zyn::remoting::RemoteHandle`, the 64-bit number by which an object
// crosses a connection: its bits and reserved values, its text form in trace
// lines (`FormatRemoteHandle`, "Lc-If-3"), and the `SequenceGenerator` from
// which stub registries draw handle values (and connections their call ids).
//
//   ZYN_TRACE(tracer, zyn::ITracer::tlDBG) << "handle = " << zyn::remoting::HandleText{handle};
//   zyn::objptr_t<zyn::remoting::ISequenceGenerator> generator;
//   r = zyn::remoting::CreateSequenceGenerator(allocator, 2, generator);  // first Next gives 3
#pragma once

#include <atomic>
#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/trace.h"

namespace zyn::remoting {

// Bits 0-59: the sequence number drawn for a stub; bits 60-61 always 0.
// Bit 62: the object was exported through its custom-marshalling interface
// (an object-id handle). Bit 63: the handle names an object of the side that
// receives it (the peer sends one of our own handles back).
using RemoteHandle = uint64_t;

inline constexpr RemoteHandle kHandleSequenceMask = (RemoteHandle{1} << 60) - 1;
inline constexpr RemoteHandle kHandleReservedBits = RemoteHandle{3} << 60;
inline constexpr RemoteHandle kHandleObjectIdFlag = RemoteHandle{1} << 62;
inline constexpr RemoteHandle kHandleReceiverSideFlag = RemoteHandle{1} << 63;
// Bits that are never part of a drawn sequence number.
inline constexpr RemoteHandle kHandleFlagBits = ~kHandleSequenceMask;

// Reserved values. 0: no object (a null interface argument). 1: the
// connection's service pseudo-handle (requests to it are service calls).
// 2: never given to a stub.
inline constexpr RemoteHandle kNoObjectHandle = 0;
inline constexpr RemoteHandle kServiceHandle = 1;
inline constexpr RemoteHandle kReservedHandle = 2;
// The first value a generator hands out is above this.
inline constexpr uint64_t kFirstSequencePreset = kReservedHandle;

// zyn::remoting::FormatRemoteHandle()
//
// Writes the text form of `handle`: "Cr-" when bit 63 is set, else "Lc-";
// "Wh-" when bit 62 is set, else "If-"; then bits 0-59 as an unsigned number
// in the stream's radix with its show-base prefix, width and fill. Handle 3
// in a fresh record: "Lc-If-3".
detail::TraceStream& FormatRemoteHandle(detail::TraceStream& out, const uint64_t& handle) noexcept;

// zyn::remoting::HandleText: `stream << HandleText{h}` is FormatRemoteHandle.
struct HandleText {
  RemoteHandle handle;
};
inline detail::TraceStream& operator<<(detail::TraceStream& out, HandleText text) noexcept {
  return FormatRemoteHandle(out, text.handle);
}

// zyn::remoting::ISequenceGenerator
//
// Slots are fixed; add new methods only at the end. Thread-safe.
struct ISequenceGenerator : IObject {
  static constexpr iid_t uuid = 0x18D508CEu;

  // zyn::remoting::ISequenceGenerator::Next() (slot 3)
  //
  // Increments the counter atomically and stores the new value in *out.
  // eInvalidArgument for a null out. eInvalidResult (counter unchanged) when
  // the new value would reach bits 60-63: the counter never wraps, so a
  // handle value is never handed out twice.
  [[nodiscard]] virtual result_t Next(uint64_t* out) noexcept = 0;
};

// zyn::remoting::SequenceGenerator
//
// {u64 counter, reference count}; answers 0 and ISequenceGenerator::uuid.
// Counted in the module's live-object counter.
class SequenceGenerator : public ObjectImpl<ISequenceGenerator> {
 public:
  explicit SequenceGenerator(uint64_t preset) noexcept : ObjectImpl(0), m_counter(preset) {}

  result_t Next(uint64_t* out) noexcept override;

 private:
  std::atomic<uint64_t> m_counter;
};

// zyn::remoting::CreateSequenceGenerator()
//
// A new generator from `allocator` (null: the process heap) whose counter
// starts at max(preset, 2): the values 1 (the service pseudo-handle) and 2
// are never drawn, whoever makes the generator. *out holds the only
// reference; eOutOfMemory when the object cannot be had.
[[nodiscard]] result_t CreateSequenceGenerator(IAllocator* allocator, uint64_t preset,
                                               objptr_t<ISequenceGenerator>& out) noexcept;

}  // namespace zyn::remoting
