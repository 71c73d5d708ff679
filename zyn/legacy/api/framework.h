// zyn/legacy/api/framework.h
//
// The start and stop of the older framework in-process, as the framework
// loader calls them: `zyn::legacy::StartDravelFramework` keeps the locator
// handed to the older framework as its root locator,
// `zyn::legacy::StopDravelFramework` drops it.
//
//   zyn::legacy::DravelFrameworkState state;
//   r = zyn::legacy::StartDravelFramework(state, locator, config);
//   zyn::legacy::StopDravelFramework(state);
//
// A state belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

// The older framework's loader configuration (opaque here).
struct DravelFrameworkConfig {
  uint32_t flags = 0;
};
// The older framework's loader state.
struct DravelFrameworkState {
  bool started = false;
  objptr_t<IServiceLocator> locator;  // held while started
};

// zyn::legacy::StartDravelFramework() / StopDravelFramework()
//
// Start keeps a reference to `locator` as the older framework's root locator
// (0; eInvalidArgument for a null locator; eAlreadyDone when started). Stop
// releases it; a state that was not started is left alone.
result_t StartDravelFramework(DravelFrameworkState& state, IServiceLocator* locator,
                              const DravelFrameworkConfig& config) noexcept;
void StopDravelFramework(DravelFrameworkState& state) noexcept;

}  // namespace zyn::legacy
