// zyn/remote_standins/internal/remote_api_override.h
//
// The table GetDravelRemoteApi copies in place of the built-in one while it
// is set (null: the built-in one). Defined with the built-in table
// (legacy_remote_api.cpp); set only by the test support of this folder
// (testing/remote_api_override.h).
//
//   zyn::legacy::internal::RemoteApiOverride().store(&table, std::memory_order_release);
//
// Any thread; a copy reads the slot once.
#pragma once

#include <atomic>

#include "zyn/legacy/api/remote_api.h"

namespace zyn::legacy::internal {

std::atomic<const DravelRemoteApi*>& RemoteApiOverride() noexcept;

}  // namespace zyn::legacy::internal
