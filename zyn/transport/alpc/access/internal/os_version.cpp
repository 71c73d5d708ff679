#include "zyn/transport/alpc/access/internal/os_version.h"

#include "zyn/datetime/system.h"

namespace zyn::transport::alpc::detail {

result_t GetOsMajorMinor(uint32_t* major, uint32_t* minor) noexcept {
  const win::RTL_OSVERSIONINFOEXW* version = nullptr;
  if (const result_t r = zyn::datetime::GetOsVersion(&version); ZYN_FAILED(r)) return r;
  // The update build revision is read alongside, as the installer always did.
  (void)zyn::datetime::GetUpdateBuildRevision();
  *major = version->dwMajorVersion;
  *minor = version->dwMinorVersion;
  return sOk;
}

}  // namespace zyn::transport::alpc::detail
