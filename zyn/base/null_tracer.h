// zyn/base/null_tracer.h
//
// `zyn::NullTracer`: the tracer where nothing is to be traced. Its level
// gate refuses every level, so a trace statement costs one load; both
// record slots give eNotMatched. The host uses it when tracing is not
// configured, the product descriptor's locator hands it to the descriptor
// module, and tests, benchmarks and the demo use it where traces do not
// matter.
//
//   zyn::NullTracer tracer;                        // on the stack: its count starts at 1
//   objptr_t<ITracer> shared;
//   ZYN_CHECK_RESULT(zyn::NullTracer::Create(shared));  // from the process heap, live-object counted
//
// Every operation may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace zyn {

class NullTracer : public ObjectImpl<ITracer> {
 public:
  // zyn::NullTracer::Create()
  //
  // A new tracer from the process heap with one reference into `out`;
  // eOutOfMemory when it cannot be made.
  [[nodiscard]] static result_t Create(objptr_t<ITracer>& out) noexcept;

  // One reference of its own: an object on the stack or in a member is never
  // deleted by balanced AddRef and Release calls.
  NullTracer() noexcept : ObjectImpl<ITracer>(1) { m_gate.store(-1, std::memory_order_relaxed); }
  ~NullTracer() override = default;
  NullTracer(const NullTracer&) = delete;
  NullTracer& operator=(const NullTracer&) = delete;

  // Slot 3: refuses every record: *buffer (when `buffer` is not null) set to
  // null, eNotMatched.
  result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept override;
  // Slot 4: eNotMatched (no record was ever handed out).
  result_t SubmitRecord(char* text, size_t length) noexcept override;
};

}  // namespace zyn
