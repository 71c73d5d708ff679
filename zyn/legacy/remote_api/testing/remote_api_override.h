// zyn/legacy/remote_api/testing/remote_api_override.h
//
// Test support of the remote API table: `SetDravelRemoteApiForTesting`
// installs a recording table that GetDravelRemoteApi copies in place of the
// layer's.
//
//   zyn::legacy::SetDravelRemoteApiForTesting(&recording);   // ... then nullptr in TearDown
//
// Tests only; not synchronised with copies running at the same time.
#pragma once

#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"

namespace zyn::legacy {

// Replaces the table GetDravelRemoteApi copies (null: the layer's).
inline void SetDravelRemoteApiForTesting(const DravelRemoteApi* api) noexcept {
  detail::RemoteApiOverride().store(api, std::memory_order_release);
}

}  // namespace zyn::legacy
