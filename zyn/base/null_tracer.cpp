// zyn/base/null_tracer.cpp
#include "zyn/base/null_tracer.h"

namespace zyn {

result_t NullTracer::Create(objptr_t<ITracer>& out) noexcept {
  return CreateInstanceWithAllocator<NullTracer>(nullptr, nullptr, ITracer::uuid, out.VoidRef());
}

result_t NullTracer::ReserveRecord(uint32_t, char** buffer, size_t) noexcept {
  // A buffer passed in for enlargement is nulled too, but not freed, since this tracer hands none
  // out; a null `buffer` is accepted.
  if (buffer != nullptr) *buffer = nullptr;
  return eNotMatched;
}

result_t NullTracer::SubmitRecord(char*, size_t) noexcept { return eNotMatched; }

}  // namespace zyn
