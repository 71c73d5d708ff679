// zyn/remote_standins/legacy_framework.cpp
//
// The start and stop of the older framework until its loaders are built:
// the root locator is kept and dropped.
#include "zyn/legacy/api/framework.h"

namespace zyn::legacy {

result_t StartDravelFramework(DravelFrameworkState& state, IServiceLocator* locator,
                              const DravelFrameworkConfig&) noexcept {
  if (locator == nullptr) return eInvalidArgument;
  if (state.started) return eAlreadyDone;
  state.locator.reset(locator);
  state.started = true;
  return sOk;
}

void StopDravelFramework(DravelFrameworkState& state) noexcept {
  if (!state.started) return;
  state.started = false;
  state.locator.reset();
}

}  // namespace zyn::legacy
