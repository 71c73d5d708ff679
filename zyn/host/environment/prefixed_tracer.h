// zyn/host/environment/prefixed_tracer.h
//
// `zyn::host::PrefixedTracer`: a tracer that puts a fixed narrow prefix in front of
// every record and hands it on to an inner tracer; the environment traces
// through one with the prefix "qh.env\t".
//
//   zyn::objptr_t<zyn::ITracer> t;
//   r = zyn::host::PrefixedTracer::Create(hostTracer, "qh.env\t", t);
//   ZYN_TRACE(t.get(), 700) << "x";   // the inner tracer receives "qh.env\tx"
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/string.h"

namespace zyn::host {

// zyn::host::PrefixedTracer
//
// {inner tracer (one reference, may be null: every record is refused),
// prefix}. From the process heap, counted as a live object; QueryInterface
// answers 0 and ITracer::uuid. A record is reserved from the inner tracer
// with room for the prefix in front of the caller's text; the caller sees
// only its own part. Thread-safe as far as the inner tracer is.
class PrefixedTracer : public ObjectImpl<ITracer> {
 public:
  // zyn::host::PrefixedTracer::Create()
  //
  // A new tracer over `inner` (borrowed; a reference is taken) into `out`
  // (the only reference). eOutOfMemory.
  [[nodiscard]] static result_t Create(ITracer* inner, const char* prefix, objptr_t<ITracer>& out) noexcept;

  PrefixedTracer(ITracer* inner, const char* prefix);

  // ITracer::ReserveRecord
  //
  // A new record reserves size + the prefix's length from the inner tracer
  // (also for a size of 0, so that the prefix always has its room) and
  // hands out the position behind the prefix; enlarging works the same way
  // on the open record. The inner tracer's failure is the result (*buffer
  // null). Null `buffer`: eInvalidArgument; no inner tracer: eNotMatched.
  result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept override;

  // ITracer::SubmitRecord
  //
  // Copies the prefix in front of `text` and submits the whole with `length`
  // plus the prefix's length ((size_t)-1: up to the first zero). Null
  // `text`: eInvalidArgument.
  result_t SubmitRecord(char* text, size_t length) noexcept override;

 protected:
  ~PrefixedTracer() override = default;

 private:
  // Constant after construction.
  const objptr_t<ITracer> m_inner;
  const string_t m_prefix;
};

}  // namespace zyn::host
