// zyn/legacy/appcontainer/internal/os_version.h
//
// The system's major and minor version for the hook installer, in a source
// of its own: the version record's header and the ALPC header both name the
// NT status constants. Any thread.
#pragma once

#include <cstdint>

#include "zyn/base/result.h"

namespace zyn::legacy::detail {

// 0 with the version; the version query's failure otherwise.
[[nodiscard]] result_t OsMajorMinor(uint32_t* major, uint32_t* minor) noexcept;

}  // namespace zyn::legacy::detail
