/*
 * Exercises OS version, registry and environment queries against state that the tests set up
 * themselves. The version record is kept per process, so the case of a failing first query needs a
 * process of its own. The registry tests seed values and inject errors through shared controls,
 * which their fixture resets around each test, and they count opened and closed keys. The
 * environment tests define a few variables and compare the expanded text as well as the result
 * code.
 */
#include "zyn/datetime/system.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/registry/registry.h"
#include "platform/win/registry/testing/registry_testing.h"
#include "platform/win/system/environment.h"
#include "platform/win/system/version.h"
#include "testing/runtime_root_fixture.h"

namespace {

namespace rt = win::registry_testing;

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The test program fixes the version at 10.0.19045 before any test runs
// (test_os_version.cpp).
TEST(SystemOsVersion, KeepsTheFirstQueryForTheProcess) {
  const win::RTL_OSVERSIONINFOEXW* first = nullptr;
  ASSERT_EQ(zyn::datetime::GetOsVersion(&first), zyn::sOk);
  ASSERT_NE(first, nullptr);
  // 284 is the size of the whole record: five 32-bit fields (20 bytes), 128 UTF-16 units (256) and
  // the trailing 16-bit and 8-bit fields (8).
  EXPECT_EQ(first->dwOSVersionInfoSize, 284u);
  EXPECT_EQ(first->dwMajorVersion, 10u);
  EXPECT_EQ(first->dwBuildNumber, 19045u);

  // A later change of the system is not seen: the record is kept.
  win::RTL_OSVERSIONINFOEXW other{};
  other.dwMajorVersion = 11;
  win::ScopedOsVersion changed(other);
  const win::RTL_OSVERSIONINFOEXW* second = nullptr;
  ASSERT_EQ(zyn::datetime::GetOsVersion(&second), zyn::sOk);
  // The same address comes back, not merely equal contents, so a caller may hold on to the pointer
  // between queries.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->dwMajorVersion, 10u);

  // The null check applies even though a record is already kept.
  EXPECT_EQ(zyn::datetime::GetOsVersion(nullptr), zyn::eInvalidArgument);
}

TEST(SystemOsVersion, FailedFirstQueryIsNeverRetried) {
  // The first query of a process: run it in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program anew instead of only forking it, so a record kept
  // by an earlier test is not inherited. The child reports through its exit code: 0 needs both
  // queries to fail and the caller's pointer to stay as it was.
  EXPECT_EXIT(
      {
        const win::RTL_OSVERSIONINFOEXW untouched{};
        const win::RTL_OSVERSIONINFOEXW* version = &untouched;
        bool ok = true;
        {
          win::ScopedOsVersion failing(win::STATUS_UNSUCCESSFUL);
          ok = ok && zyn::datetime::GetOsVersion(&version) == zyn::eUnspecified;
        }
        // The system answers again, but the kept failure is returned.
        ok = ok && zyn::datetime::GetOsVersion(&version) == zyn::eUnspecified;
        ok = ok && version == &untouched;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

constexpr char16_t kCurrentVersion[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The controls are reset inside the base fixture's lifetime on both sides, so an injected failure
// left unused by one test cannot reach the next.
class SystemUpdateBuildRevision : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    rt::ResetControls();
  }
  void TearDown() override {
    rt::ResetControls();
    RuntimeRootTest::TearDown();
  }
};

TEST_F(SystemUpdateBuildRevision, ReadsTheDwordOfThe64BitView) {
  ASSERT_EQ(rt::SeedDword(win::HKEY_LOCAL_MACHINE, kCurrentVersion, u"UBR", 3880), 0u);
  EXPECT_EQ(zyn::datetime::GetUpdateBuildRevision(), 3880u);
  // Equal counts show that the opened key was closed again.
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kOpenKey), rt::CallCount(rt::RegistryCall::kCloseKey));
}

// Each row breaks one condition only: the right size with a wrong type, or the right type with a
// wrong size. The 8-byte row starts with 1, so reading just its first four bytes would give 1
// instead of 0.
TEST_F(SystemUpdateBuildRevision, AnythingButAFourByteDwordIsUnknown) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"a string", win::REG_SZ, {'7', 0, 0, 0}},
      {"a binary value of four bytes", win::REG_BINARY, {1, 2, 3, 4}},
      {"an 8-byte DWORD", win::REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"a 2-byte DWORD", win::REG_DWORD, {1, 0}},
      {"an empty DWORD", win::REG_DWORD, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rt::SeedValue(win::HKEY_LOCAL_MACHINE, kCurrentVersion, u"UBR", c.type, c.data), 0u);
    EXPECT_EQ(zyn::datetime::GetUpdateBuildRevision(), 0u);
  }
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kOpenKey), rt::CallCount(rt::RegistryCall::kCloseKey));
}

// The steps build on each other: no key, a key without the value, a value in the other view, then
// a readable value. Only with 3880 in place does a 0 prove that the injected error caused it.
TEST_F(SystemUpdateBuildRevision, MissingOrFailingRegistryGivesZero) {
  EXPECT_EQ(zyn::datetime::GetUpdateBuildRevision(), 0u);  // no key
  ASSERT_EQ(rt::SeedKey(win::HKEY_LOCAL_MACHINE, kCurrentVersion), 0u);
  EXPECT_EQ(zyn::datetime::GetUpdateBuildRevision(), 0u);  // no value

  // Only in the 32-bit view: not the value the 64-bit view reads.
  ASSERT_EQ(rt::SeedDword(win::HKEY_LOCAL_MACHINE, kCurrentVersion, u"UBR", 5, win::KEY_WOW64_32KEY), 0u);
  EXPECT_EQ(zyn::datetime::GetUpdateBuildRevision(), 0u);

  ASSERT_EQ(rt::SeedDword(win::HKEY_LOCAL_MACHINE, kCurrentVersion, u"UBR", 3880), 0u);
  rt::FailCall(rt::RegistryCall::kOpenKey, 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(zyn::datetime::GetUpdateBuildRevision(), 0u);
  // Taken after the refused open, which yields no key to close, so the one extra close below
  // belongs to the failed read.
  const uint32_t closes = rt::CallCount(rt::RegistryCall::kCloseKey);
  rt::FailCall(rt::RegistryCall::kQueryValue, 1, win::ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(zyn::datetime::GetUpdateBuildRevision(), 0u);
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kCloseKey), closes + 1);  // closed after the failed read
  // The injected error is used up, and the value is read afresh: a failure here is not kept,
  // unlike that of the version query.
  EXPECT_EQ(zyn::datetime::GetUpdateBuildRevision(), 3880u);
}

class EnvironmentReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    ASSERT_TRUE(win::SetEnvironmentVariableW(u"ZYN_DT_A", u"Q:"));
    ASSERT_TRUE(win::SetEnvironmentVariableW(u"ZYN_DT_PERCENT", u"5%"));
    ASSERT_TRUE(win::SetEnvironmentVariableW(u"ZYN_DT_REF", u"%ZYN_DT_A%"));
    // A null value removes the variable, so one inherited from the surrounding environment cannot
    // change the undefined cases.
    ASSERT_TRUE(win::SetEnvironmentVariableW(u"ZYN_DT_UNDEFINED", nullptr));
  }
  void TearDown() override {
    for (const char16_t* name : {u"ZYN_DT_A", u"ZYN_DT_PERCENT", u"ZYN_DT_REF"}) {
      EXPECT_TRUE(win::SetEnvironmentVariableW(name, nullptr));
    }
  }
};

// Result 1 means that a '%' of the input stayed unresolved, 0 that none did. It describes the
// input, not the output: "%ZYN_DT_REF%" gives 0 although its replacement contains '%'.
TEST_F(EnvironmentReferences, ExpandsReferencesOneByOne) {
  struct Case {
    const char* text;  // UTF-8
    const char16_t* expected;
    zyn::result_t result;
  };
  const Case cases[] = {
      {"%ZYN_DT_A%\\x", u"Q:\\x", 0},
      {"%ZYN_DT_UNDEFINED%\\x", u"%ZYN_DT_UNDEFINED%\\x", 1},
      {"50%", u"50%", 1},
      {"x%ZYN_DT_A%y%zyn_dt_a%", u"xQ:yQ:", 0},  // names ignore case
      {"%ZYN_DT_A%%ZYN_DT_A%", u"Q:Q:", 0},
      {"%ZYN_DT_PERCENT%%ZYN_DT_A%", u"5%Q:", 0},                          // an inserted '%' opens nothing
      {"%ZYN_DT_REF%", u"%ZYN_DT_A%", 0},                                  // an inserted reference is not expanded
      {"%ZYN_DT_UNDEFINED%ZYN_DT_A%", u"%ZYN_DT_UNDEFINED%ZYN_DT_A%", 1},  // the closing '%' opens nothing
      {"%%", u"%%", 1},                                                    // an empty name stays
      {"", u"", 0},
      {"no references", u"no references", 0},
      {"\xc3\xa4%ZYN_DT_A%", u"\u00e4Q:", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The old content shows that the output is replaced rather than appended to, for empty input
    // too.
    zyn::wstring_t out(u"old");
    EXPECT_EQ(zyn::ExpandEnvironmentReferences(reinterpret_cast<zyn::cstr8_t>(c.text), out), c.result);
    EXPECT_EQ(Narrow(out.view()), Narrow(c.expected));
    // The exact comparison decides; the narrowed one above only makes a mismatch readable.
    EXPECT_TRUE(out.view() == std::u16string_view(c.expected));
  }
}

TEST_F(EnvironmentReferences, NullTextIsEmptyAndBadTextFails) {
  zyn::wstring_t out(u"old");
  EXPECT_EQ(zyn::ExpandEnvironmentReferences(nullptr, out), zyn::sOk);
  EXPECT_TRUE(out.empty());
  // The byte 0xFF never occurs in UTF-8, so the text is refused although the reference before it
  // is well formed.
  EXPECT_EQ(zyn::ExpandEnvironmentReferences(reinterpret_cast<zyn::cstr8_t>("%ZYN_DT_A%\xff"), out),
            zyn::eInvalidArgument);
}

// Unlike ExpandEnvironmentReferences, this call reports sOk even when an undefined reference stays
// in the text.
TEST_F(EnvironmentReferences, ExpandEnvironmentStringsExpandsTheWholeText) {
  zyn::wstring_t out;
  const std::u16string_view text = u"%ZYN_DT_A%\\%ZYN_DT_UNDEFINED%";
  ASSERT_EQ(zyn::ExpandEnvironmentStrings(zyn::make_range(text.data(), text.size()), out), zyn::sOk);
  EXPECT_EQ(Narrow(out.view()), "Q:\\%ZYN_DT_UNDEFINED%");
  ASSERT_EQ(zyn::ExpandEnvironmentStrings(zyn::range_t<const char16_t>(), out), zyn::sOk);
  EXPECT_TRUE(out.empty());
}

}  // namespace
