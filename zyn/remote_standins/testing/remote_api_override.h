// zyn/remote_standins/testing/remote_api_override.h
//
// Test support of the legacy remote API stand-in: `SetDravelRemoteApiForTesting`
// installs a recording table that GetDravelRemoteApi copies in place of the
// built-in one.
//
//   zyn::legacy::SetDravelRemoteApiForTesting(&recording);   // ... then nullptr in TearDown
//
// Tests only; not synchronised with concurrent copies.
#pragma once

#include <atomic>

#include "zyn/legacy/api/remote_api.h"
#include "zyn/remote_standins/internal/remote_api_override.h"

namespace zyn::legacy {

// Replaces the table GetDravelRemoteApi copies (null: the built-in one).
inline void SetDravelRemoteApiForTesting(const DravelRemoteApi* api) noexcept {
  internal::RemoteApiOverride().store(api, std::memory_order_release);
}

}  // namespace zyn::legacy
