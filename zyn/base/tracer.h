// zyn/base/tracer.h
//
// Declares `zyn::ITracer`, the framework's logging service as every component
// sees it: a trace statement reserves a record buffer at a level, writes its
// text and submits it. The tracer object itself lives in zyn/trace.
//
//   char* buf = nullptr;
//   if (tracer->ReserveRecord(zyn::ITracer::tlERR, &buf, 512) == 0) { ...; tracer->SubmitRecord(buf, n); }
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/object.h"

namespace zyn {

// zyn::ITracer
//
// Levels are thresholds: a record passes when its level is at or below the
// tracer's threshold (1000 at start). Slots are fixed.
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
  virtual result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept = 0;

  // Slot 4. Hands the record to the output channel and frees the buffer on
  // every path. `length` is the character count, or (size_t)-1 for "up to the
  // first zero". Returns the channel's result, or 1 when no channel is set.
  virtual result_t SubmitRecord(char* text, size_t length) noexcept = 0;
};

}  // namespace zyn
