// zyn/transport/alpc/access/internal/os_version.h
//
// The system's major and minor version for the access pieces, in a unit of
// its own (the version record's header and the ALPC header cannot meet in
// one unit). Thread-safe.
#pragma once

#include <cstdint>

#include "zyn/base/result.h"

namespace zyn::transport::alpc::detail {

// 0 with the version; the failure of zyn::datetime::GetOsVersion otherwise.
[[nodiscard]] result_t GetOsMajorMinor(uint32_t* major, uint32_t* minor) noexcept;

}  // namespace zyn::transport::alpc::detail
