// plugins/descriptor/descriptor_test.cpp
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/core/utf8.h"
#include "platform/win/registry/testing/registry_testing.h"
#include "plugins/descriptor/descriptor_locator.h"
#include "plugins/descriptor/product_registry.h"
#include "plugins/descriptor/settings_adapters.h"
#include "plugins/descriptor/suite_descriptor.h"
#include "plugins/descriptor/testing/fake_sources.h"
#include "plugins/module_path/module_path.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/base/exception.h"

namespace {

using plugins::DumpSettingsAdapter;
using plugins::TraceSettingsAdapter;
using win::registry_testing::RegistryCall;
namespace rt = win::registry_testing;

// Registry names and values are UTF-16 here, while std::to_string and the temporary folder give
// narrow strings; this helper and U8 convert between the two.
std::u16string U16(const std::string& s) { return win::Utf8ToUtf16Lossy(s); }
std::string U8(std::u16string_view s) { return win::Utf16ToUtf8Lossy(s); }

using plugins::testing::FakeDumpSource;
using plugins::testing::FakeTraceSource;

zyn::objptr_t<plugins::ITraceSettingsSource> Source(zyn::result_t code, bool file) {
  return FakeTraceSource::Make(code, file);
}

// The expected answers of one adapter, in the order ExpectAnswers asks for them. `folderOk` is
// what GetTraceFolder returns, and `folder` is the text its out parameter holds afterwards.
struct Answers {
  bool encryption, trace;
  uint32_t level;
  bool secondSwitch;
  uint32_t secondLevel;
  const char16_t* channel;
  const char16_t* prefix;
  bool fileTrace, folderOk;
  const char16_t* folder;
};

void ExpectAnswers(const TraceSettingsAdapter& a, const Answers& e) {
  EXPECT_EQ(a.IsEncryptionEnabled(), e.encryption);
  EXPECT_EQ(a.IsTraceEnabled(), e.trace);
  EXPECT_EQ(a.GetTraceLevel(), e.level);
  EXPECT_EQ(a.GetSecondarySwitch(), e.secondSwitch);
  EXPECT_EQ(a.GetSecondaryLevel(), e.secondLevel);
  EXPECT_EQ(a.GetChannelName(zyn::wstring_t(u"OMPL")).view(), std::u16string_view(e.channel));
  EXPECT_EQ(a.GetDumpFilePrefix().view(), std::u16string_view(e.prefix));
  EXPECT_EQ(a.IsFileTraceEnabled(), e.fileTrace);
  // Filled beforehand so that a refused call can be told from one that clears the text: rows with
  // `folderOk` false expect "kept" back unchanged.
  zyn::wstring_t folder(u"kept");
  EXPECT_EQ(a.GetTraceFolder(folder), e.folderOk);
  EXPECT_EQ(folder.view(), std::u16string_view(e.folder));
}

// Pins the fallback answers of the adapter. The levels fall back to 700 and the texts to empty,
// both without a source and with a failing one. Encryption differs: a missing source reads as not
// encrypted, but a source whose call fails reads as encrypted.
TEST(TraceSettingsAdapter, MissingFailingAndAnsweringSources) {
  struct Row {
    const char* name;
    bool present;
    zyn::result_t code;
    bool file;
    Answers answers;
  } rows[] = {
      {"missing source", false, 0, false, {false, false, 700, false, 700, u"", u"", false, false, u"kept"}},
      {"every call fails",
       true,
       zyn::eUnexpected,
       true,
       {true, false, 700, false, 700, u"", u"", false, false, u"kept"}},
      // Slots 0-6 count any non-zero result as failure; 7 and 8 only a negative one.
      {"positive results", true, zyn::sFalse, true, {true, false, 700, false, 700, u"", u"", true, true, u"/f/"}},
      {"answering", true, zyn::sOk, true, {false, true, 900, true, 400, u"OMPL!", u"prefix", true, true, u"/f/"}},
      {"no trace-file interface",
       true,
       zyn::sOk,
       false,
       {false, true, 900, true, 400, u"OMPL!", u"prefix", false, false, u"kept"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A null source is a valid argument and stands for a product that offers no trace settings.
    const TraceSettingsAdapter adapter(row.present ? Source(row.code, row.file) : nullptr);
    ExpectAnswers(adapter, row.answers);
  }
}

// Without a source the texts are empty and the flag is false. The answering source gives each text
// slot a different value, so an adapter method that called the wrong slot would show up here.
TEST(DumpSettingsAdapter, MissingAndAnsweringSources) {
  const DumpSettingsAdapter missing(nullptr);
  EXPECT_EQ(missing.GetDumpFileName().view(), u"");
  EXPECT_EQ(missing.GetFirstText().view(), u"");
  EXPECT_FALSE(missing.GetFlag());
  const DumpSettingsAdapter answering(FakeDumpSource::Make(u"dump"));
  EXPECT_EQ(answering.GetFirstText().view(), u"a");
  EXPECT_EQ(answering.GetDumpFileName().view(), u"dump");
  EXPECT_EQ(answering.GetThirdText().view(), u"c");
  EXPECT_TRUE(answering.GetFlag());
}

TEST(DescriptorServiceLocator, AnswersAllocatorAndNullTracer) {
  // Counted before the locator exists. The inner block releases every reference before the count
  // is compared again, so a leaked locator, tracer or allocator makes the two numbers differ.
  const uint32_t before = zyn::GetLiveObjectCount();
  {
    zyn::objptr_t<zyn::IServiceLocator> locator;
    plugins::DescriptorServiceLocator::Create(locator);
    zyn::objptr_t<zyn::ITracer> tracer;
    ASSERT_EQ(zyn::GetInterface(locator.get(), tracer), zyn::sOk);
    char* buffer = nullptr;
    // The null tracer refuses both to reserve and to submit, so code that traces through this
    // locator has to cope with eNotMatched.
    EXPECT_EQ(tracer->ReserveRecord(100, &buffer, 8), zyn::eNotMatched);
    EXPECT_EQ(tracer->SubmitRecord(nullptr, 0), zyn::eNotMatched);
    EXPECT_FALSE(tracer->MayAccept(0));
    zyn::objptr_t<zyn::IAllocator> allocator;
    ASSERT_EQ(zyn::GetInterface(locator.get(), allocator), zyn::sOk);
    allocator->Free(allocator->Alloc(16));
    // Starts as a non-null dummy that is never dereferenced, so the null seen afterwards must have
    // been written by GetInterface.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(locator->GetInterface(0x12345678u, 0, &other), zyn::eNoInterface);
    EXPECT_EQ(other, nullptr);
  }
  EXPECT_EQ(zyn::GetLiveObjectCount(), before);
}

// Gives each test seeding helpers for the product's environment key. Both write to the 32-bit
// view, the one the code under test opens; a value seeded in the other view would not be found.
class ProductRegistry : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    // Clears the registry call counters, which EmptyRootOpensNoKey compares with zero.
    rt::ResetControls();
  }
  static constexpr char16_t kRoot[] = u"SOFTWARE\\Vendor\\Product";
  // Must stay equal to what EnvironmentKeyPath makes of kRoot, because the tests seed this path
  // but pass kRoot to the readers.
  static constexpr char16_t kEnv[] = u"SOFTWARE\\Vendor\\Product\\environment";

  // A failed ASSERT in a helper returns only from the helper; the calling test goes on with the
  // value unseeded.
  void Put(std::u16string_view name, std::u16string_view text) {
    ASSERT_EQ(rt::SeedString(win::HKEY_LOCAL_MACHINE, kEnv, name, text, win::REG_SZ, win::KEY_WOW64_32KEY), 0u);
  }
  void PutBytes(std::u16string_view name, uint32_t type, std::vector<uint8_t> bytes) {
    ASSERT_EQ(rt::SeedValue(win::HKEY_LOCAL_MACHINE, kEnv, name, type, bytes, win::KEY_WOW64_32KEY), 0u);
  }
};

// Covers the order of the data folder values. "%QXAppData%" is compared as a whole and with case,
// so "%qxappdata%" comes back as plain text. When the named value is absent the answer is empty,
// even though DataRoot is there to fall back on.
TEST_F(ProductRegistry, DataFolderRule) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char16_t*, const char16_t*>> values;
    const char16_t* folder;
  } rows[] = {
      {"TraceRoot as it stands", {{u"TraceRoot", u"/data/trace"}, {u"DataRoot", u"/data"}}, u"/data/trace"},
      {"%QXAppData% names QXAppData", {{u"TraceRoot", u"%QXAppData%"}, {u"QXAppData", u"/qx"}}, u"/qx"},
      {"%QXAppData% without QXAppData", {{u"TraceRoot", u"%QXAppData%"}, {u"DataRoot", u"/data"}}, u""},
      {"lower case is taken literally", {{u"TraceRoot", u"%qxappdata%"}, {u"QXAppData", u"/qx"}}, u"%qxappdata%"},
      {"no TraceRoot: DataRoot", {{u"DataRoot", u"/data"}}, u"/data"},
      {"nothing", {}, u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Values of an earlier row would otherwise answer for a later one, such as a leftover
    // TraceRoot in the row that expects DataRoot.
    ASSERT_EQ(rt::ResetHive(), 0u);
    // Creates the key even for a row without values, so "nothing" tests an existing key that is
    // empty and not a missing key.
    ASSERT_EQ(rt::SeedKey(win::HKEY_LOCAL_MACHINE, kEnv, win::KEY_WOW64_32KEY), 0u);
    for (const auto& [name, value] : row.values) Put(name, value);
    EXPECT_EQ(plugins::ReadDataFolder(kRoot).view(), std::u16string_view(row.folder));
  }
  // The 64-bit view is not the product's.
  ASSERT_EQ(rt::ResetHive(), 0u);
  // Only the 64-bit view holds DataRoot now, so an answer of "/64" would mean that the wrong view
  // was opened.
  ASSERT_EQ(rt::SeedString(win::HKEY_LOCAL_MACHINE, kEnv, u"DataRoot", u"/64", win::REG_SZ, win::KEY_WOW64_64KEY), 0u);
  EXPECT_EQ(plugins::ReadDataFolder(kRoot).view(), u"");
}

// In the nested row, BaseFolder "%A%/c" needs A, which is "%B%/b" and needs B, which is "/a".
// Going back up, A becomes "/a/b" and BaseFolder "/a/b/c". The two cyclic rows end through the
// depth limit, whose empty answer passes up through every level.
TEST_F(ProductRegistry, BaseFolderReferenceRule) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char16_t*, const char16_t*>> values;
    const char16_t* folder;
  } rows[] = {
      {"plain", {{u"BaseFolder", u"/opt/p"}}, u"/opt/p"},
      {"name and sub-path", {{u"BaseFolder", u"%Root%/bin"}, {u"Root", u"/opt/p"}}, u"/opt/p/bin"},
      {"named value absent", {{u"BaseFolder", u"%Root%/bin"}}, u""},
      {"nested", {{u"BaseFolder", u"%A%/c"}, {u"A", u"%B%/b"}, {u"B", u"/a"}}, u"/a/b/c"},
      {"two % at the start", {{u"BaseFolder", u"%%Root%"}, {u"Root", u"/x"}}, u"%%Root%"},
      {"no closing %", {{u"BaseFolder", u"%Root"}}, u"%Root"},
      {"% not first", {{u"BaseFolder", u"/x/%Root%"}, {u"Root", u"/y"}}, u"/x/%Root%"},
      {"names itself", {{u"BaseFolder", u"%BaseFolder%/x"}}, u""},
      {"a cycle of two", {{u"BaseFolder", u"%A%"}, {u"A", u"%BaseFolder%"}}, u""},
      {"absent", {}, u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(rt::ResetHive(), 0u);
    ASSERT_EQ(rt::SeedKey(win::HKEY_LOCAL_MACHINE, kEnv, win::KEY_WOW64_32KEY), 0u);
    for (const auto& [name, value] : row.values) Put(name, value);
    EXPECT_EQ(plugins::ReadBaseFolder(kRoot).view(), std::u16string_view(row.folder));
  }
}

// Checks both sides of the limit. BaseFolder is read at depth 0 and Vn at depth n, so with a limit
// of 16 the chain ending in V16 still resolves, while the one ending in V17 is cut off and gives
// an empty text.
TEST_F(ProductRegistry, ReferencesNestSixteenDeep) {
  // BaseFolder -> V1 -> ... -> Vn -> "/end".
  for (uint32_t n : {plugins::kMaxReferenceDepth, plugins::kMaxReferenceDepth + 1}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(rt::ResetHive(), 0u);
    Put(u"BaseFolder", u"%V1%");
    // Each link names the next: for n = 16 this writes V1 = "%V2%" up to V15 = "%V16%", and the
    // line after the loop ends the chain with V16 = "/end".
    for (uint32_t i = 1; i < n; ++i) Put(U16("V" + std::to_string(i)), U16("%V" + std::to_string(i + 1) + "%"));
    Put(U16("V" + std::to_string(n)), u"/end");
    EXPECT_EQ(plugins::ReadBaseFolder(kRoot).view(), n <= plugins::kMaxReferenceDepth ? u"/end" : u"");
  }
}

// The bytes are UTF-16 with the low byte first, so {'a', 0} is one unit. Five bytes make two units
// and leave one byte over; a single byte makes none, which is an empty text.
TEST_F(ProductRegistry, ValuesAreReadAsTextWithinTheirBytes) {
  struct Row {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> bytes;
    const char16_t* text;
  } rows[] = {
      {"REG_SZ with its NUL", win::REG_SZ, {'a', 0, 'b', 0, 0, 0}, u"ab"},
      {"no terminator", win::REG_SZ, {'a', 0, 'b', 0}, u"ab"},
      {"odd last byte dropped", win::REG_SZ, {'a', 0, 'b', 0, 'c'}, u"ab"},
      {"cut at the first NUL", win::REG_EXPAND_SZ, {'a', 0, 0, 0, 'b', 0}, u"a"},
      {"a DWORD read as text", win::REG_DWORD, {'x', 0, 'y', 0}, u"xy"},
      {"binary", win::REG_BINARY, {'z', 0}, u"z"},
      {"empty", win::REG_SZ, {}, u""},
      {"one byte", win::REG_SZ, {'q'}, u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No reset is needed between rows, as each one replaces the same value.
    PutBytes(u"DataRoot", row.type, row.bytes);
    const auto text = plugins::ReadEnvironmentText(kEnv, u"DataRoot");
    // A value that exists but holds no text is present and empty. Only a missing value or key
    // gives no value at all, as the two checks after the loop show.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->view(), std::u16string_view(row.text));
  }
  EXPECT_FALSE(plugins::ReadEnvironmentText(kEnv, u"Missing").has_value());
  EXPECT_FALSE(plugins::ReadEnvironmentText(u"SOFTWARE\\NoSuchKey", u"DataRoot").has_value());
}

TEST_F(ProductRegistry, EmptyRootOpensNoKey) {
  Put(u"DataRoot", u"/data");
  EXPECT_EQ(plugins::ReadDataFolder(u"").view(), u"");
  EXPECT_EQ(plugins::ReadBaseFolder(u"").view(), u"");
  // Empty answers alone would prove little, since a key that does not exist gives the same. The
  // count shows that the readers returned before opening anything.
  EXPECT_EQ(rt::CallCount(RegistryCall::kOpenKey), 0u);
  EXPECT_EQ(plugins::EnvironmentKeyPath(u"A\\").view(), u"A\\environment");
  EXPECT_EQ(plugins::EnvironmentKeyPath(u"A").view(), u"A\\environment");
  // This is why the readers stop at an empty root: the path would otherwise name a key
  // "environment" directly below HKEY_LOCAL_MACHINE.
  EXPECT_EQ(plugins::EnvironmentKeyPath(u"").view(), u"environment");
}

// Runs the real loading path against fixture modules copied into a temporary folder. The
// environment variables steer what the fixture module answers, so they have to be set before the
// call they should affect.
class SuiteDescriptorLoading : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    rt::ResetControls();
    // The instance is shared by the whole process, so one left by an earlier test would answer
    // here without loading anything.
    plugins::SuiteDescriptor::ResetInstanceForTesting();
    ::unsetenv("ZYN_TEST_DESCRIPTOR_FAIL");
    ::setenv("ZYN_TEST_DESCRIPTOR_ROOT", "SOFTWARE\\Vendor\\Product", 1);
    m_folder = std::filesystem::canonical(temp()).string();
    plugins::StoreModuleFolder(U16(m_folder));
  }
  // The variables, the module folder and the instance all belong to the process and not to the
  // fixture, so they are put back here before the base class tears down its part.
  void TearDown() override {
    plugins::SuiteDescriptor::ResetInstanceForTesting();
    ::unsetenv("ZYN_TEST_DESCRIPTOR_FAIL");
    ::unsetenv("ZYN_TEST_DESCRIPTOR_ROOT");
    plugins::StoreModuleFolder(u"");
    RuntimeRootTest::TearDown();
  }
  // Puts the given module where Instance() looks for it. Overwriting lets one test swap modules
  // between calls, as the failure test does.
  void Install(const char* module) {
    std::filesystem::create_directories(m_folder + "/x64");
    std::filesystem::copy_file(module, m_folder + "/x64/suite_descriptor.dll",
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The exception Instance() raises.
  static void ExpectFailure(const char* file, uint32_t line, zyn::result_t code) {
    // Checks the file and line carried by the exception as well as its code, so these are part of
    // the expected behaviour. An exception of another type is not caught here and fails the test
    // through the framework.
    try {
      (void)plugins::SuiteDescriptor::Instance();
      // Reached only when Instance() returns normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << "expected an exception";
    } catch (const zyn::CheckResultFailedException& e) {
      EXPECT_STREQ(e.GetFile(), file);
      EXPECT_EQ(e.GetLine(), line);
      EXPECT_EQ(e.GetCode(), code);
    }
  }
  std::string m_folder;
};

// Walks through the loading steps in order: no module, a module without the export, a failing
// factory entry, a failing object creation, and then success. All of it runs in one test without
// resetting the instance, because each call must start afresh after the failure before it.
TEST_F(SuiteDescriptorLoading, FailuresLeaveTheSingletonEmptyAndTheNextCallRetries) {
  ExpectFailure("suite_descriptor_impl", 108, zyn::Win32ErrorToResult(win::ERROR_MOD_NOT_FOUND));
  Install(ZYN_FIXTURE_NO_EXPORT);
  ExpectFailure("load_module_ex", 29, zyn::Win32ErrorToResult(win::ERROR_PROC_NOT_FOUND));
  Install(ZYN_FIXTURE_DESCRIPTOR);
  ::setenv("ZYN_TEST_DESCRIPTOR_FAIL", "entry", 1);
  // The entry and creation failures carry the same file and line, so only the result code tells
  // them apart.
  ExpectFailure("suite_descriptor_impl", 115, zyn::eNotImplemented);
  ::setenv("ZYN_TEST_DESCRIPTOR_FAIL", "create", 1);
  ExpectFailure("suite_descriptor_impl", 115, zyn::eAccessDenied);
  ::unsetenv("ZYN_TEST_DESCRIPTOR_FAIL");
  const plugins::SuiteDescriptor& d = plugins::SuiteDescriptor::Instance();
  // Once loading has succeeded, later calls must return the same object.
  EXPECT_EQ(&plugins::SuiteDescriptor::Instance(), &d);
  EXPECT_EQ(U8(d.GetModulePath().view()), m_folder);
}

TEST_F(SuiteDescriptorLoading, WrapsTheModulesAnswers) {
  Install(ZYN_FIXTURE_DESCRIPTOR);
  ASSERT_EQ(rt::SeedString(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Product\\environment", u"DataRoot", u"/data",
                           win::REG_SZ, win::KEY_WOW64_32KEY),
            0u);
  ASSERT_EQ(rt::SeedString(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Product\\environment", u"BaseFolder", u"/base",
                           win::REG_SZ, win::KEY_WOW64_32KEY),
            0u);
  // Held through the interface, so the calls below go through the type that other code would use.
  const plugins::IProductDescriptor& d = plugins::SuiteDescriptor::Instance();
  EXPECT_EQ(d.GetRegistryRoot().view(), u"SOFTWARE\\Vendor\\Product");
  EXPECT_EQ(d.GetRegistryRootText().view(), u"SOFTWARE\\Vendor\\Product");
  EXPECT_EQ(plugins::GetProductRegistryRoot().view(), u"SOFTWARE\\Vendor\\Product");
  EXPECT_EQ(d.GetDataFolder().view(), u"/data");
  EXPECT_EQ(d.GetBaseFolder().view(), u"/base");
  const plugins::ProductAddress address = d.GetProductAddress();
  // The expected record is 1, 2, up to 16, with no two bytes alike, so a shifted or shortened copy
  // cannot pass.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(address.bytes[i], i + 1);
  EXPECT_EQ(d.GetTraceSettings().GetTraceLevel(), 800u);
  EXPECT_TRUE(d.GetTraceSettings().IsFileTraceEnabled());
  EXPECT_EQ(d.GetTraceSettings().GetChannelName(zyn::wstring_t(u"OMPL")).view(), u"OMPL.trace");
  EXPECT_EQ(d.GetDumpSettings().GetDumpFileName().view(), u"F");

  // A failing registry root: empty folders, no key opened.
  ::unsetenv("ZYN_TEST_DESCRIPTOR_ROOT");
  // The successful folder reads above opened keys; the counter has to start from zero again for
  // the last check to mean anything.
  rt::ResetControls();
  // The same instance now gives another answer, so the registry root must be asked for on each
  // folder read and not remembered from the first.
  EXPECT_EQ(d.GetDataFolder().view(), u"");
  EXPECT_EQ(d.GetBaseFolder().view(), u"");
  EXPECT_EQ(rt::CallCount(RegistryCall::kOpenKey), 0u);
}

TEST_F(SuiteDescriptorLoading, FolderWithTrailingSeparator) {
  Install(ZYN_FIXTURE_DESCRIPTOR);
  // The module must still be found below a folder that already ends in a separator, and
  // GetModulePath() must return the folder as stored, with its slash.
  plugins::StoreModuleFolder(U16(m_folder + "/"));
  EXPECT_EQ(U8(plugins::SuiteDescriptor::Instance().GetModulePath().view()), m_folder + "/");
}

}  // namespace
