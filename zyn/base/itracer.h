// zyn/base/itracer.h
//
// Declares `zyn::ITracer`, the framework's logging service as every component
// sees it: a trace statement asks the tracer's inline level gate, reserves a
// record buffer at a level, writes its text and submits it. The tracer object
// itself lives in zyn/tracer.
//
//   char* buf = nullptr;
//   if (tracer->MayAccept(zyn::ITracer::tlERR) && tracer->ReserveRecord(zyn::ITracer::tlERR, &buf, 512) == 0) {
//     ...; tracer->SubmitRecord(buf, n);
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zyn/base/object.h"

namespace zyn {

// zyn::ITracer
//
// Levels are thresholds: a record passes when its level is at or below the
// tracer's threshold (1000 at start). Slots are fixed; add new methods only at
// the end.
//
// The level gate. Besides its slots every ITracer carries a gate value that
// callers read inline (MayAccept) before they make the virtual ReserveRecord
// call, so that a refused statement costs one load instead of a call. The
// contract:
//   - MayAccept(level) false means ReserveRecord(level, &null, n) would refuse
//     the new record: a caller may then skip the call (and the record).
//   - MayAccept(level) true promises nothing: the caller asks ReserveRecord,
//     which stays the authority.
//   - The gate starts at kGateAskReserveRecord (INT64_MAX), which accepts every
//     level, so an implementation that never touches it (test tracers,
//     proxies, forwarding tracers) sees every statement's ReserveRecord call
//     exactly as before.
//   - An implementation may tighten it: it stores, with relaxed stores, the
//     highest level it would accept, or -1 when it accepts none, and keeps it
//     no looser than ReserveRecord's own test whenever a configuration change
//     has completed. A statement that races a change may see the old or the
//     new value; the change's own record ordering is the implementation's.
// The gate is not a slot: the layout of slots 0-4 is unchanged.
struct ITracer : IObject {
  static constexpr iid_t uuid = 0x6EF3329Bu;

  static constexpr uint32_t tlNON = 0;
  static constexpr uint32_t tlALW = 100;
  static constexpr uint32_t tlCRT = 200;
  static constexpr uint32_t tlERR = 300;
  static constexpr uint32_t tlDNG = 400;
  static constexpr uint32_t tlWRN = 500;
  static constexpr uint32_t tlIMP = 600;
  static constexpr uint32_t tlINF = 700;
  static constexpr uint32_t tlDBG = 800;
  static constexpr uint32_t tlPRN = 900;
  static constexpr uint32_t tlANY = 1000;

  // Slot 3. Opens a record of `size` text bytes at `level` when *buffer is
  // null, or enlarges the open record *buffer points to (level is then not
  // consulted). A refused level is a failure and leaves *buffer null. A failed
  // enlargement frees the open record, sets *buffer to null and returns
  // eOutOfMemory, so the text written so far is lost.
  [[nodiscard]] virtual result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept = 0;

  // Slot 4. Hands the record to the output channel and frees the buffer on
  // every path. `length` is the character count, or (size_t)-1 for "up to the
  // first zero". Returns the channel's result, or 1 when no channel is set.
  [[nodiscard]] virtual result_t SubmitRecord(char* text, size_t length) noexcept = 0;

  // The gate value that accepts every level: "ask ReserveRecord".
  static constexpr int64_t kGateAskReserveRecord = INT64_MAX;

  // zyn::ITracer::MayAccept()
  //
  // False when the tracer has said that it refuses new records at `level`
  // (see the level gate above); true otherwise. One relaxed atomic load, no
  // call; callable from any thread.
  bool MayAccept(uint32_t level) const noexcept {
    return static_cast<int64_t>(level) <= m_gate.load(std::memory_order_relaxed);
  }

 protected:
  ITracer() noexcept = default;
  ~ITracer() = default;
  ITracer(const ITracer&) = delete;
  ITracer& operator=(const ITracer&) = delete;

  // The level gate: the highest level the implementation may accept, -1 for
  // none, kGateAskReserveRecord to be asked every time. Written by the
  // implementation only (relaxed stores); read by MayAccept.
  std::atomic<int64_t> m_gate{kGateAskReserveRecord};
};

}  // namespace zyn
