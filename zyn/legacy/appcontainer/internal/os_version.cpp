/*
 * Reads the system's version record through the datetime layer and passes on its major and minor
 * numbers, leaving both outputs unwritten on failure.
 */
#include "zyn/legacy/appcontainer/internal/os_version.h"

#include "zyn/datetime/system.h"

namespace zyn::legacy::detail {

result_t OsMajorMinor(uint32_t* major, uint32_t* minor) noexcept {
  const win::RTL_OSVERSIONINFOEXW* version = nullptr;
  if (const result_t r = zyn::datetime::GetOsVersion(&version); ZYN_FAILED(r)) return r;
  *major = version->dwMajorVersion;
  *minor = version->dwMinorVersion;
  return sOk;
}

}  // namespace zyn::legacy::detail
