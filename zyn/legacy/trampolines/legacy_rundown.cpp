#include "zyn/legacy/trampolines/legacy_rundown.h"

namespace zyn::legacy {

transport::rundown::RundownTrampoline& LegacyRundownTrampoline() noexcept {
  // A static object of this layer: its destructor releases the entry.
  static transport::rundown::RundownTrampoline trampoline;
  return trampoline;
}

result_t WrapRundownHandler(ITracer* tracer, RundownHandler* routine) noexcept {
  return LegacyRundownTrampoline().Install(tracer, routine);
}

}  // namespace zyn::legacy
