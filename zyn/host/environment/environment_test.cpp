// zyn/host/environment/environment_test.cpp
#include "zyn/host/environment/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/core/utf8.h"
#include "platform/win/registry/testing/registry_testing.h"
#include "platform/win/shell/testing/shell_testing.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/base/trace.h"
#include "zyn/host/environment/prefixed_tracer.h"

namespace {

namespace rt = win::registry_testing;
using zyn::result_t;

std::u16string U16(const std::string& s) { return win::Utf8ToUtf16Lossy(s); }
std::string U8(std::u16string_view s) { return win::Utf16ToUtf8Lossy(s); }

constexpr char16_t kKey[] = u"SOFTWARE\\Vendor\\Product\\variables";

// Runs the environment against the test doubles of the registry and the shell. A test first seeds
// what construction reads, then calls Create, then compares what Expand gives. The doubles are
// process-wide, so SetUp puts them back to a known state, with two folders set, before each test.
class EnvironmentTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    rt::ResetControls();
    win::shell_testing::ResetShell();
    win::shell_testing::SetKnownFolder(win::FOLDERID_Windows, u"C:\\Windows");
    win::shell_testing::SetKnownFolder(win::FOLDERID_ProgramFiles, u"C:\\Program Files");
    // Taken before a test creates an environment, so that TearDown can tell whether the
    // environment and its prefixed tracer have gone again.
    m_baseline = zyn::GetLiveObjectCount();
  }
  void TearDown() override {
    // The environment is a fixture member and would otherwise outlive TearDown; it has to be
    // released before the live objects are counted.
    m_environment.reset();
    win::shell_testing::ResetShell();
    EXPECT_EQ(zyn::GetLiveObjectCount(), m_baseline);
    RuntimeRootTest::TearDown();
  }

  // Creates the environment with `variables` and, when `withKey`, the registry key.
  result_t Create(std::vector<std::pair<std::u16string, std::u16string>> variables, bool withKey = false) {
    zyn::host::EnvironmentConfig config;
    for (auto& [name, value] : variables) {
      config.variables.emplace_back(zyn::wstring_t(name.data(), name.size()),
                                    zyn::wstring_t(value.data(), value.size()));
    }
    if (withKey) config.registryKey = zyn::wstring_t(kKey);
    return zyn::host::CreateEnvironment(&m_tracer, std::move(config), m_environment);
  }
  result_t Expand(const char16_t* text, std::u16string& out) {
    // The result starts with other text, so a test that expects an empty or shorter text also
    // shows that ExpandString replaces the string instead of appending to it.
    zyn::wstring_t result(u"previous");
    const result_t r = m_environment->ExpandString(text, &result);
    out = std::u16string(result.view());
    return r;
  }
  void PutString(std::u16string_view name, std::u16string_view value) {
    // A failed ASSERT in a helper leaves only the helper; the calling test records the failure and
    // runs on.
    ASSERT_EQ(rt::SeedString(win::HKEY_LOCAL_MACHINE, kKey, name, value), 0u);
  }

  // Declared before m_environment and so destroyed after it: CreateEnvironment is given this
  // tracer's address, and the environment traces through it.
  zyn::testing::CapturingTracer m_tracer;
  zyn::objptr_t<zyn::host::IEnvironment> m_environment;
  uint32_t m_baseline = 0;
};

TEST_F(EnvironmentTest, ExpansionTable) {
  // The key has to exist before Create, because construction opens it and fails when it is
  // missing. The values overlap on purpose: "windir" is also a built-in name and "shared" is also
  // configured, so the table shows which source wins.
  ASSERT_EQ(rt::SeedKey(win::HKEY_LOCAL_MACHINE, kKey), 0u);
  PutString(u"regonly", u"from the registry");
  PutString(u"windir", u"registry windir");
  PutString(u"shared", u"registry shared");
  PutString(u"regref", u"%base%\\reg");
  // "base" refers to a built-in name, and the registry's "regref" refers to "base", so one row
  // passes through all three sources. loopA and loopB name each other and "self" names itself;
  // they end at the nesting limit.
  ASSERT_EQ(Create({{u"base", u"%programfiles%\\Product"},
                    {u"SHARED", u"configured shared"},
                    {u"ProgramData", u"configured data"},
                    {u"loopA", u"%loopB%"},
                    {u"loopB", u"x%LOOPA%"},
                    {u"self", u"%self%"}},
                   true),
            zyn::sOk);
  // For eInvalidArgument, `out` is the text that was finished before the failure, as in "abc%",
  // which leaves "abc".
  struct Row {
    const char16_t* text;
    result_t result;
    const char16_t* out;
  } rows[] = {
      {u"%windir%\\system32", zyn::sOk, u"C:\\Windows\\system32"},
      {u"%WINDIR%\\system32", zyn::sOk, u"C:\\Windows\\system32"},
      {u"%WinDir%\\system32", zyn::sOk, u"C:\\Windows\\system32"},
      {u"no references", zyn::sOk, u"no references"},
      {u"", zyn::sOk, u""},
      {u"%nosuchname%\\x", zyn::sFalse, u"%nosuchname%\\x"},
      {u"%%", zyn::sFalse, u"%%"},  // the empty name
      {u"%/%", zyn::sOk, u"\\"},
      {u"abc%", zyn::eInvalidArgument, u"abc"},
      {u"%abc", zyn::eInvalidArgument, u""},
      {u"%base%\\bin", zyn::sOk, u"C:\\Program Files\\Product\\bin"},
      {u"%shared%", zyn::sOk, u"configured shared"},     // configured before registry
      {u"%programdata%", zyn::sOk, u"configured data"},  // configured before built-in
      {u"%regonly%", zyn::sOk, u"from the registry"},
      {u"%regref%", zyn::sOk, u"C:\\Program Files\\Product\\reg"},  // registry values expand in turn
      {u"%systemdrive%", zyn::sOk, u"C:"},
      {u"%loopA%", zyn::eInvalidArgument, u""},
      {u"%self%", zyn::eInvalidArgument, u""},
      {u"%base%%nosuchname%", zyn::sFalse, u"C:\\Program Files\\Product%nosuchname%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(U8(row.text));
    std::u16string out;
    EXPECT_EQ(Expand(row.text, out), row.result);
    // Only as many units as the row lists are compared, so a row with an empty `out` checks the
    // result code alone. Failures other than eInvalidArgument promise nothing about the text.
    if (ZYN_SUCCEEDED(row.result) || row.result == zyn::eInvalidArgument) {
      EXPECT_EQ(out.substr(0, std::u16string_view(row.out).size()), std::u16string_view(row.out));
    }
  }
  std::u16string out;
  // Null text counts as empty: the result is success, and the earlier content "previous" is gone.
  EXPECT_EQ(Expand(nullptr, out), zyn::sOk);
  EXPECT_EQ(out, u"");
}

// Variables that each name the next twice double the text at every level:
// the expanded text is bounded (kMaxExpandedUnits), and so is the work, also
// when every level expands to nothing.
TEST_F(EnvironmentTest, DoublingReferencesAreBounded) {
  // The expanded length is the base length times 2 to the power of `levels`. One unit and 15
  // levels give 32768, exactly kMaxExpandedUnits; 16 levels, or two units, give 65536. An empty
  // base never grows, but 22 levels mean over four million references, far above the 1048576 of
  // kMaxExpansionWork.
  struct Row {
    const char* what;
    std::u16string base;
    int levels;
    result_t result;
    size_t units;
  } rows[] = {
      {"32 K units exactly", u"x", 15, zyn::sOk, zyn::host::kMaxExpandedUnits},
      {"one level more", u"x", 16, zyn::eInvalidArgument, 0},
      {"twice the base", u"xy", 15, zyn::eInvalidArgument, 0},
      {"nothing, four million times", u"", 22, zyn::eInvalidArgument, 0},
      {"many levels", u"abc", 31, zyn::eInvalidArgument, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::pair<std::u16string, std::u16string>> variables{{u"v0", row.base}};
    for (int i = 1; i <= row.levels; ++i) {
      const std::u16string previous = u"%v" + U16(std::to_string(i - 1)) + u"%";
      // For i = 1 the value is "%v0%%v0%". The two signs in the middle close one reference and
      // open the next; they are not read as the empty name "%%".
      variables.emplace_back(u"v" + U16(std::to_string(i)), previous + previous);
    }
    // The variables are handed over at construction, so each row needs an environment of its own.
    m_environment.reset();
    ASSERT_EQ(Create(variables), zyn::sOk);
    const std::u16string top = u"%v" + U16(std::to_string(row.levels)) + u"%";
    std::u16string out;
    EXPECT_EQ(Expand(top.c_str(), out), row.result);
    if (row.result == zyn::sOk) {
      EXPECT_EQ(out, std::u16string(row.units, u'x'));
    }
  }
  // Plain text beyond the bound is refused as well.
  const std::u16string longText(zyn::host::kMaxExpandedUnits + 1, u'p');
  std::u16string out;
  // 32769 units are refused, and the same text without its first unit, 32768 long, is accepted:
  // the bound itself is still allowed.
  EXPECT_EQ(Expand(longText.c_str(), out), zyn::eInvalidArgument);
  EXPECT_EQ(Expand(longText.substr(1).c_str(), out), zyn::sOk);
}

TEST_F(EnvironmentTest, TracesEveryExpansionWithItsPrefix) {
  ASSERT_EQ(Create({}), zyn::sOk);
  std::u16string out;
  ASSERT_EQ(Expand(u"%windir%", out), zyn::sOk);
  ASSERT_EQ(Expand(u"abc%", out), zyn::eInvalidArgument);
  const auto records = m_tracer.records();
  // Exactly two records, one for each expansion: a construction that succeeds traces nothing.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 700u);
  EXPECT_EQ(records[0].text, "qh.env\t'%windir%' => 'C:\\Windows'");
  EXPECT_EQ(records[1].level, 300u);
  EXPECT_EQ(records[1].text, "qh.env\t'abc%' => FAILED, 0x80000046 (Invalid argument)");
}

TEST_F(EnvironmentTest, KnownFoldersAndTheirFailures) {
  // One environment serves the whole test. The folders are changed after it was made and the later
  // expansions see the change, so a folder must not be remembered from construction or from an
  // earlier expansion.
  ASSERT_EQ(Create({}), zyn::sOk);
  std::u16string out;
  // A missing 64-bit folder falls back to the process environment.
  win::shell_testing::SetKnownFolderMissing(win::FOLDERID_ProgramFilesX64);
  ::setenv("ProgramW6432", "/opt/x64", 1);
  EXPECT_EQ(Expand(u"%programw6432%", out), zyn::sOk);
  EXPECT_EQ(out, u"/opt/x64");
  ::unsetenv("ProgramW6432");
  // With neither the folder nor the process variable present the name counts as unknown: it stays
  // as written and the result is sFalse, not a failure.
  EXPECT_EQ(Expand(u"%programw6432%", out), zyn::sFalse);
  EXPECT_EQ(out, u"%programw6432%");
  // Other missing folders are failures.
  win::shell_testing::SetKnownFolderMissing(win::FOLDERID_Profile);
  EXPECT_EQ(Expand(u"%userprofile%", out), zyn::Win32ErrorToResult(win::ERROR_FILE_NOT_FOUND));
  // 0x80070005 is an HRESULT of the Win32 facility (7); its low 16 bits are 5,
  // ERROR_ACCESS_DENIED, and that error is mapped.
  win::shell_testing::SetKnownFolderFailure(win::FOLDERID_System, static_cast<int32_t>(0x80070005u));
  EXPECT_EQ(Expand(u"%sysdir%", out), zyn::Win32ErrorToResult(win::ERROR_ACCESS_DENIED));
  // 0x80004005 carries no Win32 error code, so the general ePlatformError is the result.
  win::shell_testing::SetKnownFolderFailure(win::FOLDERID_System, static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(Expand(u"%systemdir%", out), zyn::ePlatformError);
  // The drive is the first two units of the Windows folder, "C:" for "C:\Windows". A folder of one
  // unit has no such part.
  win::shell_testing::SetKnownFolder(win::FOLDERID_Windows, u"C");
  EXPECT_EQ(Expand(u"%systemdrive%", out), zyn::eInvalidPathName);
}

TEST_F(EnvironmentTest, OlderShellUsesCsidlFolders) {
  // Has to come before Create, since the shell's folder function is looked up once, during
  // construction.
  win::shell_testing::SetKnownFolderFunctionPresent(false);
  ASSERT_EQ(Create({}), zyn::sOk);
  std::u16string out;
  EXPECT_EQ(Expand(u"%sysroot%\\x", out), zyn::sOk);
  EXPECT_EQ(out, u"C:\\Windows\\x");
  EXPECT_EQ(Expand(u"%programw6432%", out), zyn::sFalse);  // no CSIDL: not found
}

TEST_F(EnvironmentTest, ProcessPaths) {
  ASSERT_EQ(Create({}), zyn::sOk);
  std::u16string out;
  ASSERT_EQ(Expand(u"%cd%", out), zyn::sOk);
  EXPECT_EQ(out, U16(std::filesystem::current_path().string()));
  ASSERT_EQ(Expand(u"%currentdir%", out), zyn::sOk);
  // The expected path comes from the Linux link to the running program, independently of the code
  // under test.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(Expand(u"%executableimagefile%", out), zyn::sOk);
  EXPECT_EQ(out, U16(exe));
  ASSERT_EQ(Expand(u"%ExecutableImageDirectory%", out), zyn::sOk);
  EXPECT_EQ(out, U16(std::filesystem::path(exe).parent_path().string()));
}

TEST_F(EnvironmentTest, RegistryValuesAreBoundedStrings) {
  ASSERT_EQ(rt::SeedKey(win::HKEY_LOCAL_MACHINE, kKey), 0u);
  const std::u16string longText(100, u'l');
  PutString(u"long", longText);  // more than the first 64-unit buffer
  // Six bytes are three UTF-16 units with no zero behind them. A reader that always cut off the
  // last unit would return "ab".
  const uint8_t noTerminator[] = {'a', 0, 'b', 0, 'c', 0};
  ASSERT_EQ(rt::SeedValue(win::HKEY_LOCAL_MACHINE, kKey, u"bare", win::REG_SZ, noTerminator), 0u);
  // Five bytes are two whole units and half of a third; the half unit is dropped.
  const uint8_t odd[] = {'a', 0, 'b', 0, 0};
  ASSERT_EQ(rt::SeedValue(win::HKEY_LOCAL_MACHINE, kKey, u"odd", win::REG_SZ, odd), 0u);
  ASSERT_EQ(rt::SeedDword(win::HKEY_LOCAL_MACHINE, kKey, u"number", 7), 0u);
  ASSERT_EQ(Create({}, true), zyn::sOk);
  std::u16string out;
  EXPECT_EQ(Expand(u"%long%", out), zyn::sOk);
  EXPECT_EQ(out, longText);
  EXPECT_EQ(Expand(u"%bare%", out), zyn::sOk);
  EXPECT_EQ(out, u"abc");  // a value stored without its terminator keeps its last character
  EXPECT_EQ(Expand(u"%odd%", out), zyn::sOk);
  EXPECT_EQ(out, u"ab");
  EXPECT_EQ(Expand(u"%number%", out), zyn::Win32ErrorToResult(win::ERROR_DATATYPE_MISMATCH));
  // The same name expanded a moment ago. A read that fails must come back as an error and must not
  // be taken for an unknown name, which would give sFalse.
  rt::FailCall(rt::RegistryCall::kQueryValue, 1, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Expand(u"%long%", out), zyn::Win32ErrorToResult(win::ERROR_ACCESS_DENIED));
}

TEST_F(EnvironmentTest, ConstructionFailures) {
  // The key does not exist.
  EXPECT_EQ(Create({}, true), zyn::Win32ErrorToResult(win::ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(m_environment);
  EXPECT_TRUE(m_tracer.Contains("environment(21)"));
  // The construction failure already carries the prefix, so the prefixed tracer has to be made
  // before the key is opened.
  EXPECT_EQ(m_tracer.records().at(0).text.rfind("qh.env\t", 0), 0u);
}

TEST(PrefixedTracer, PutsThePrefixInFront) {
  zyn::testing::CapturingTracer inner;
  zyn::objptr_t<zyn::ITracer> tracer;
  ASSERT_EQ(zyn::host::PrefixedTracer::Create(&inner, "pre\t", tracer), zyn::sOk);
  ZYN_TRACE(tracer.get(), 500) << "short";
  ZYN_TRACE(tracer.get(), 500) << std::string(2000, 'x');  // enlarges the record
  char* buffer = nullptr;
  // A record of size 0 still needs room for the prefix, and submitting it with length 0 gives a
  // line of the prefix alone.
  ASSERT_EQ(tracer->ReserveRecord(600, &buffer, 0), zyn::sOk);
  ASSERT_EQ(tracer->SubmitRecord(buffer, 0), zyn::sOk);
  // From here the inner tracer refuses level 500. The refusal has to reach the caller with a null
  // buffer, and no fourth line may appear.
  inner.set_level(400);
  buffer = nullptr;
  EXPECT_EQ(tracer->ReserveRecord(500, &buffer, 8), zyn::eNotMatched);
  EXPECT_EQ(buffer, nullptr);
  const auto lines = inner.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "pre\tshort");
  EXPECT_EQ(lines[1], "pre\t" + std::string(2000, 'x'));
  EXPECT_EQ(lines[2], "pre\t");
}

}  // namespace
