/*
 * Checks the version query against the live uname result and against planted records, then checks
 * the comparison built on that query. A test that needs a known system holds a ScopedOsVersion,
 * and calls in that scope see its record instead of the host's. The override covers the whole
 * process, so tests that plant different versions must not overlap in time. The verification tests
 * build a wanted record and a condition mask; where they read the last error, they set it to 0
 * first so that an old code cannot satisfy the check.
 */
#include "platform/win/system/version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/win/core/error.h"

namespace {

// Leaves dwOSVersionInfoSize at 0, which suits ScopedOsVersion because it ignores that field. A
// record passed to RtlGetVersion needs its size set separately.
win::RTL_OSVERSIONINFOEXW Record(uint32_t major, uint32_t minor, uint32_t build, uint16_t sp_major = 0,
                                 uint16_t sp_minor = 0) {
  win::RTL_OSVERSIONINFOEXW v{};
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  v.dwBuildNumber = build;
  v.dwPlatformId = win::VER_PLATFORM_WIN32_NT;
  v.wServicePackMajor = sp_major;
  v.wServicePackMinor = sp_minor;
  v.wProductType = win::VER_NT_WORKSTATION;
  return v;
}

TEST(OsVersion, RecordLayoutIsThatOfTheOriginal) {
  EXPECT_EQ(sizeof(win::RTL_OSVERSIONINFOEXW), 284u);
  // Five 4-byte fields put the text at 20; its 128 two-byte units end at 276, where the extended
  // part starts. Three 2-byte fields then put the product type at 282.
  EXPECT_EQ(offsetof(win::RTL_OSVERSIONINFOEXW, szCSDVersion), 20u);
  EXPECT_EQ(offsetof(win::RTL_OSVERSIONINFOEXW, wServicePackMajor), 276u);
  EXPECT_EQ(offsetof(win::RTL_OSVERSIONINFOEXW, wProductType), 282u);
}

TEST(OsVersion, ComesFromUname) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  unsigned major = 0, minor = 0, build = 0;
  // Numbers the release does not contain keep their initial 0, as RtlGetVersion promises:
  // "6.8-rc1" gives 6, 8 and build 0.
  std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);

  win::RTL_OSVERSIONINFOEXW v;
  // The pattern makes an unwritten field visible, even one whose expected value is 0. The size
  // must be set after the fill, which would otherwise overwrite it.
  std::memset(&v, 0xAB, sizeof(v));
  v.dwOSVersionInfoSize = 284;
  ASSERT_EQ(win::RtlGetVersion(&v), win::STATUS_SUCCESS);
  EXPECT_EQ(v.dwOSVersionInfoSize, 284u);
  EXPECT_EQ(v.dwMajorVersion, major) << names.release;
  EXPECT_EQ(v.dwMinorVersion, minor) << names.release;
  EXPECT_EQ(v.dwBuildNumber, build) << names.release;
  EXPECT_EQ(v.dwPlatformId, win::VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(v.szCSDVersion[0], u'\0');
  EXPECT_EQ(v.wServicePackMajor, 0);
  EXPECT_EQ(v.wServicePackMinor, 0);
  EXPECT_EQ(v.wSuiteMask, 0);
  EXPECT_EQ(v.wProductType, win::VER_NT_WORKSTATION);
  EXPECT_EQ(v.wReserved, 0);
}

TEST(OsVersion, BaseSizeFillsOnlyTheBasePart) {
  win::RTL_OSVERSIONINFOEXW v;
  std::memset(&v, 0xAB, sizeof(v));
  v.dwOSVersionInfoSize = 276;
  ASSERT_EQ(win::RtlGetVersion(&v), win::STATUS_SUCCESS);
  EXPECT_EQ(v.dwOSVersionInfoSize, 276u);
  EXPECT_EQ(v.dwPlatformId, win::VER_PLATFORM_WIN32_NT);
  // Bytes from offset 276 on must still hold the fill pattern; a caller with the shorter record
  // has no memory there.
  EXPECT_EQ(v.wServicePackMajor, 0xABABu);
  EXPECT_EQ(v.wProductType, 0xABu);
}

TEST(OsVersion, RejectsOtherSizesAndNull) {
  EXPECT_EQ(win::RtlGetVersion(nullptr), win::STATUS_INVALID_PARAMETER);
  // 275, 283 and 285 lie one byte from an accepted size, so a minimum or range check in place of
  // exact matching would be caught.
  for (uint32_t size : {0u, 148u, 275u, 283u, 285u}) {
    SCOPED_TRACE(size);
    win::RTL_OSVERSIONINFOEXW v;
    std::memset(&v, 0xAB, sizeof(v));
    v.dwOSVersionInfoSize = size;
    EXPECT_EQ(win::RtlGetVersion(&v), win::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(v.dwMajorVersion, 0xABABABABu);
  }
}

TEST(ScopedOsVersion, OverridesNestsAndFails) {
  // Taken before any override exists, as the baseline for the byte comparison at the end.
  win::RTL_OSVERSIONINFOEXW real{};
  real.dwOSVersionInfoSize = 284;
  ASSERT_EQ(win::RtlGetVersion(&real), win::STATUS_SUCCESS);
  {
    win::ScopedOsVersion outer(Record(10, 0, 19045));
    win::RTL_OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = 284;
    ASSERT_EQ(win::RtlGetVersion(&v), win::STATUS_SUCCESS);
    EXPECT_EQ(v.dwMajorVersion, 10u);
    EXPECT_EQ(v.dwBuildNumber, 19045u);
    {
      // Declared in an inner block so that it is destroyed before the outer override, as the
      // reverse-order rule requires.
      win::ScopedOsVersion failing(win::STATUS_UNSUCCESSFUL);
      // A marker that neither override would report, showing that a failed query writes nothing.
      v.dwMajorVersion = 77;
      EXPECT_EQ(win::RtlGetVersion(&v), win::STATUS_UNSUCCESSFUL);
      EXPECT_EQ(v.dwMajorVersion, 77u);
    }
    // Ending the inner override must bring back the outer record, not the real system.
    ASSERT_EQ(win::RtlGetVersion(&v), win::STATUS_SUCCESS);
    EXPECT_EQ(v.dwMajorVersion, 10u);
  }
  win::RTL_OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = 284;
  ASSERT_EQ(win::RtlGetVersion(&v), win::STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&v, &real, sizeof(v)), 0);
  // The constructor throws, so no object exists and no destructor runs to disturb the restored
  // state.
  EXPECT_THROW({ win::ScopedOsVersion bad(win::STATUS_SUCCESS); }, std::invalid_argument);
}

// Holds only the "at least" conditions; the 6.0 SP1 limit comes from the wanted record. Build
// number has no condition here, which the bad-argument test relies on.
uint64_t AtLeast6Sp1Mask() {
  uint64_t mask = 0;
  mask = win::VerSetConditionMask(mask, win::VER_MAJORVERSION, win::VER_GREATER_EQUAL);
  mask = win::VerSetConditionMask(mask, win::VER_MINORVERSION, win::VER_GREATER_EQUAL);
  mask = win::VerSetConditionMask(mask, win::VER_SERVICEPACKMAJOR, win::VER_GREATER_EQUAL);
  return mask;
}

// The expected answer also selects the expected last error: 0 when met, ERROR_OLD_WIN_VERSION
// otherwise.
struct VerifyCase {
  const char* name;
  win::RTL_OSVERSIONINFOEXW system;
  bool met;
};

TEST(VerifyVersionInfo, MajorMinorAndServicePackCompareAsOneNumber) {
  const VerifyCase cases[] = {
      {"10.0 without a service pack is later than 6.0 SP1", Record(10, 0, 19045), true},
      {"6.1 without a service pack is later", Record(6, 1, 7600), true},
      {"6.0 SP1 itself", Record(6, 0, 6001, 1), true},
      {"6.0 SP2", Record(6, 0, 6002, 2), true},
      {"6.0 without a service pack is older", Record(6, 0, 6000), false},
      {"5.2 SP2 is older", Record(5, 2, 3790, 2), false},
  };
  // Build 0 plays no part because the type mask leaves it out. For system 6.0 without a service
  // pack, major and minor are equal, so 0 against 1 decides and fails; for 10.0, the major version
  // decides before the service pack is considered.
  win::RTL_OSVERSIONINFOEXW wanted = Record(6, 0, 0, 1);
  wanted.dwOSVersionInfoSize = 284;
  const uint32_t type = win::VER_MAJORVERSION | win::VER_MINORVERSION | win::VER_SERVICEPACKMAJOR;
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each pass, so the overrides follow one another without nesting.
    win::ScopedOsVersion system(c.system);
    win::SetLastError(0);
    EXPECT_EQ(win::VerifyVersionInfoW(&wanted, type, AtLeast6Sp1Mask()), c.met);
    EXPECT_EQ(win::GetLastError(), c.met ? 0u : win::ERROR_OLD_WIN_VERSION);
  }
}

TEST(VerifyVersionInfo, OtherFieldsCompareOnTheirOwn) {
  win::ScopedOsVersion system(Record(10, 0, 19045));
  win::RTL_OSVERSIONINFOEXW wanted = Record(0, 0, 19041);
  const uint64_t ge = win::VerSetConditionMask(0, win::VER_BUILDNUMBER, win::VER_GREATER_EQUAL);
  EXPECT_TRUE(win::VerifyVersionInfoW(&wanted, win::VER_BUILDNUMBER, ge));
  // One above the planted build, so 19045 >= 19046 fails where 19041 passed.
  wanted.dwBuildNumber = 19046;
  EXPECT_FALSE(win::VerifyVersionInfoW(&wanted, win::VER_BUILDNUMBER, ge));
  // One call records the same condition for both type bits.
  const uint64_t eq = win::VerSetConditionMask(0, win::VER_PLATFORMID | win::VER_PRODUCT_TYPE, win::VER_EQUAL);
  EXPECT_TRUE(win::VerifyVersionInfoW(&wanted, win::VER_PLATFORMID | win::VER_PRODUCT_TYPE, eq));
  // The product type still matches, so this shows that one unmet field fails the whole check.
  wanted.dwPlatformId = 1;
  EXPECT_FALSE(win::VerifyVersionInfoW(&wanted, win::VER_PLATFORMID | win::VER_PRODUCT_TYPE, eq));
  // Exact equality and a strict comparison on the hierarchy.
  wanted = Record(10, 0, 0);
  // Both fields equal the system's 10.0, so the last named field's condition settles the result:
  // equality passes for VER_EQUAL and VER_LESS_EQUAL but not for VER_GREATER.
  const uint32_t mm = win::VER_MAJORVERSION | win::VER_MINORVERSION;
  EXPECT_TRUE(win::VerifyVersionInfoW(&wanted, mm, win::VerSetConditionMask(0, mm, win::VER_EQUAL)));
  EXPECT_FALSE(win::VerifyVersionInfoW(&wanted, mm, win::VerSetConditionMask(0, mm, win::VER_GREATER)));
  EXPECT_TRUE(win::VerifyVersionInfoW(&wanted, mm, win::VerSetConditionMask(0, mm, win::VER_LESS_EQUAL)));
}

TEST(VerifyVersionInfo, BadArgumentsAreInvalidParameters) {
  // 10.0 is later than the wanted 6.0 SP1, so a refusal below comes from the arguments and not
  // from an old system.
  win::ScopedOsVersion system(Record(10, 0, 19045));
  const win::RTL_OSVERSIONINFOEXW wanted = Record(6, 0, 0, 1);
  struct Bad {
    const char* why;
    const win::RTL_OSVERSIONINFOEXW* wanted;
    uint32_t type;
    uint64_t mask;
  };
  // Condition 6 still fits the three bits of a field, so it is stored in the mask and must be
  // refused at verification.
  const Bad cases[] = {
      {"null record", nullptr, win::VER_MAJORVERSION, AtLeast6Sp1Mask()},
      {"empty type mask", &wanted, 0, AtLeast6Sp1Mask()},
      {"suite mask is not modelled", &wanted, 0x40, win::VerSetConditionMask(0, 0x40, win::VER_EQUAL)},
      {"unknown type bit", &wanted, 0x100, AtLeast6Sp1Mask()},
      {"named field without a condition", &wanted, win::VER_BUILDNUMBER, AtLeast6Sp1Mask()},
      {"condition 6 is not a comparison", &wanted, win::VER_MAJORVERSION,
       win::VerSetConditionMask(0, win::VER_MAJORVERSION, 6)},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.why);
    win::SetLastError(0);
    EXPECT_FALSE(win::VerifyVersionInfoW(c.wanted, c.type, c.mask));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  }
  // Nested over the 10.0 record. The arguments are valid this time, so the error must report the
  // failed query rather than a bad parameter.
  win::ScopedOsVersion failing(win::STATUS_UNSUCCESSFUL);
  win::SetLastError(0);
  EXPECT_FALSE(win::VerifyVersionInfoW(&wanted, win::VER_MAJORVERSION,
                                       win::VerSetConditionMask(0, win::VER_MAJORVERSION, win::VER_EQUAL)));
  EXPECT_EQ(win::GetLastError(), win::ERROR_GEN_FAILURE);
}

TEST(VerifyVersionInfo, ConditionMaskKeepsOneConditionPerField) {
  // The second call must clear the old bits before storing. Merging VER_LESS (4) with
  // VER_GREATER_EQUAL (3) would give 7, which is no known condition, and the final check would
  // fail.
  uint64_t mask = win::VerSetConditionMask(0, win::VER_MAJORVERSION, win::VER_LESS);
  mask = win::VerSetConditionMask(mask, win::VER_MAJORVERSION, win::VER_GREATER_EQUAL);  // replaces
  mask = win::VerSetConditionMask(mask, win::VER_BUILDNUMBER, win::VER_EQUAL);
  win::ScopedOsVersion system(Record(10, 0, 19045));
  // Equal to the system in both fields, so a leftover VER_LESS on the major version would also
  // fail.
  const win::RTL_OSVERSIONINFOEXW wanted = Record(10, 0, 19045);
  EXPECT_TRUE(win::VerifyVersionInfoW(&wanted, win::VER_MAJORVERSION | win::VER_BUILDNUMBER, mask));
}

}  // namespace
