// Test support of zyn_datetime_test: the whole test program sees version
// 10.0.19045, so that the once-per-process decisions (the per-year time-zone
// query, the kept version record) do not depend on the kernel of the machine
// that runs the tests.
#include <gtest/gtest.h>

#include <memory>

#include "platform/win/system/version.h"

namespace {

class FixedOsVersion : public ::testing::Environment {
 public:
  void SetUp() override {
    win::RTL_OSVERSIONINFOEXW record{};
    record.dwOSVersionInfoSize = sizeof(record);
    record.dwMajorVersion = 10;
    record.dwMinorVersion = 0;
    record.dwBuildNumber = 19045;
    record.dwPlatformId = win::VER_PLATFORM_WIN32_NT;
    record.wProductType = win::VER_NT_WORKSTATION;
    m_version = std::make_unique<win::ScopedOsVersion>(record);
  }
  void TearDown() override { m_version.reset(); }

 private:
  std::unique_ptr<win::ScopedOsVersion> m_version;
};

[[maybe_unused]] ::testing::Environment* const kFixedOsVersion =
    ::testing::AddGlobalTestEnvironment(new FixedOsVersion);

}  // namespace
