// plugins/mail_processing/mapi_loader/mapi_edk_test.cpp
#include "plugins/mail_processing/mapi_loader/mapi_edk.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/mapi/modules/module_host.h"
#include "platform/mapi/testing/testing.h"
#include "platform/win/core/utf8.h"
#include "platform/win/registry/testing/registry_testing.h"
#include "platform/win/system/system_directory.h"
#include "plugins/mail_processing/testing/product_world.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/base/exception.h"
#include "zyn/base/result.h"

namespace plugins::mail_processing {
namespace {

namespace rt = win::registry_testing;
using mapi::modules::InitializeFlags;

// Used both as the value in the mail client's key and as the name the library path is registered
// under; the loader finds the path only because the two agree.
constexpr char16_t kComponentId[] = u"{FF1D0740-D227-11D1-A4B0-006008AF820E}";
// Flags that differ from those of the retry, so the recorded flags show which call was which.
constexpr mapi::MAPIINIT_0 kOptions{0, mapi::MAPI_MULTITHREAD_NOTIFICATIONS};

std::u16string U16(const std::string& s) { return win::Utf8ToUtf16Lossy(s); }

// Builds the bytes as the registry stores them, low byte first. "1033" gives 10 bytes with its NUL
// and 8 without; the second form stands for values written without a terminator.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text, bool nul = true) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (nul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The file of the module an entry point lives in.
std::u16string ModuleFileOf(const void* address) {
  // The lookup leaves the module's reference count alone. Otherwise asking would itself keep the
  // library loaded and spoil the tests about its lifetime.
  win::HMODULE m = nullptr;
  if (!win::GetModuleHandleExW(
          win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, address,
          &m)) {
    // An address inside no loaded module gives an empty name, which never equals an expected path.
    return {};
  }
  char16_t buffer[4096];
  const uint32_t n = win::GetModuleFileNameW(m, buffer, 4096);
  return std::u16string(buffer, n);
}

// A machine with the mail client installed: the stub library in the system
// folder, its MAPI library in an Office folder, the mail client's key with
// its component id and qualifiers, and the component registered for the
// application's qualifier.
class MapiLoaderTest : public zyn::testing::RuntimeRootTest {
 protected:
  // The base fixture comes first because the libraries are installed below its root(), and old
  // records are cleared before the stub library is installed.
  void SetUp() override {
    RuntimeRootTest::SetUp();
    // Registry text is converted through the C locale. Without a UTF-8 one, the rows with
    // non-ASCII text could not be expected to convert.
    std::setlocale(LC_ALL, "C.UTF-8");
    rt::ResetControls();
    mapi::modules::ResetModuleRecords();
    mapi::testing::Reset();
    mapi::modules::InstallStubLibrary();
    m_dll = InstallLibrary("Office16/OLMAPI32.DLL");
    // Both qualifiers are present, but only 1033 is registered below, so by default the loader
    // succeeds at its first lookup.
    SeedClientKey(u"1033", u"1031");
    ASSERT_EQ(mapi::modules::RegisterComponentPath(kComponentId, u"1033", U16(m_dll)), 0u);
    SeedDefaultClient(win::REG_SZ, Utf16Bytes(u"Microsoft Outlook"));
  }
  // Undoes SetUp in reverse: the shared state is cleared while the base fixture still stands.
  void TearDown() override {
    rt::ResetControls();
    mapi::modules::ResetModuleRecords();
    mapi::testing::Reset();
    RuntimeRootTest::TearDown();
  }

  // The path is made canonical because the tests compare it as text with the file name the loaded
  // module reports; a link in the test root would make equal files look different.
  std::string InstallLibrary(const std::string& below) {
    return std::filesystem::canonical(mapi::modules::InstallMapiLibrary(root() + "/Program Files/" + below)).string();
  }
  // An argument left out means the value is not written; it does not remove one that is already
  // there. An empty text is written and counts as present.
  void SeedClientKey(std::optional<std::u16string_view> application, std::optional<std::u16string_view> office) {
    ASSERT_EQ(rt::SeedString(win::HKEY_LOCAL_MACHINE, kOutlookClientKey, u"MSIComponentID", kComponentId), 0u);
    if (application) {
      ASSERT_EQ(rt::SeedString(win::HKEY_LOCAL_MACHINE, kOutlookClientKey, u"MSIApplicationLCID", *application), 0u);
    }
    if (office) {
      ASSERT_EQ(rt::SeedString(win::HKEY_LOCAL_MACHINE, kOutlookClientKey, u"MSIOfficeLCID", *office), 0u);
    }
  }
  // Takes raw bytes and a type, so tests can store a default without a NUL, or one that is no text
  // at all.
  void SeedDefaultClient(uint32_t type, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(rt::SeedValue(win::HKEY_LOCAL_MACHINE, kMailClientsKey, u"", type, bytes), 0u);
  }
  // Gives nothing when the key has no default value, which lets a test tell "absent" from "empty".
  std::optional<rt::StoredValue> DefaultClient() {
    return rt::PeekValue(win::HKEY_LOCAL_MACHINE, kMailClientsKey, u"");
  }
  size_t Count(std::string_view part) const { return m_world.Count(part); }

  testing::ProductWorld m_world;
  std::string m_dll;
};

TEST_F(MapiLoaderTest, LoadsTheComponentsLibraryAndResolvesTheTable) {
  MapiEdk edk;
  const MapiFunctionTable& f = edk.functions();
  // Goes through all eight entries, so one left unset or taken from the wrong module is noticed.
  for (const void* entry :
       {reinterpret_cast<const void*>(f.MAPIInitialize), reinterpret_cast<const void*>(f.MAPIUninitialize),
        reinterpret_cast<const void*>(f.MAPILogonEx), reinterpret_cast<const void*>(f.HrGetOneProp),
        reinterpret_cast<const void*>(f.HrQueryAllRows), reinterpret_cast<const void*>(f.MAPIFreeBuffer),
        reinterpret_cast<const void*>(f.FreeProws), reinterpret_cast<const void*>(f.WrapCompressedRTFStream)}) {
    ASSERT_NE(entry, nullptr);
    // Shows that the entry comes from the library found through the component, not from the stub
    // that was used to look it up.
    EXPECT_EQ(ModuleFileOf(entry), U16(m_dll));
  }
  EXPECT_EQ(Count("Get path succeeded for msiComponentId and msiApplicationLcid"), 1u);
  // With all names exported, nothing may fall back to an ordinal.
  EXPECT_EQ(Count("by ordinal"), 0u);
}

// The table handed to the mail objects keeps the loader, and so the library,
// alive after the loader's last other owner let go.
TEST_F(MapiLoaderTest, SharedTableKeepsTheLibraryLoaded) {
  auto edk = std::make_shared<MapiEdk>();
  const MapiEdk* loader = edk.get();
  std::shared_ptr<const MapiFunctionTable> table = MapiEdk::SharedFunctions(edk);
  // The shared pointer refers to the table inside the loader and not to a copy, while its
  // reference count is the loader's.
  EXPECT_EQ(table.get(), &loader->functions());
  // From here on `table` is the only owner. If it did not share ownership of the loader, the next
  // lines would read freed memory.
  edk.reset();
  ASSERT_NE(table->FreeProws, nullptr);
  EXPECT_EQ(ModuleFileOf(reinterpret_cast<const void*>(table->FreeProws)), U16(m_dll));
}

// Installs three copies of the library in different folders, so the file name of the loaded module
// tells which lookup supplied the path.
TEST_F(MapiLoaderTest, QualifierOrder) {
  const std::string application = InstallLibrary("app/OLMAPI32.DLL");
  const std::string office = InstallLibrary("office/OLMAPI32.DLL");
  const std::string plain = InstallLibrary("plain/OLMAPI32.DLL");
  struct Row {
    const char* name;
    std::u16string_view applicationLcid;
    std::u16string_view officeLcid;
    bool registerApplication, registerOffice, registerPlain;
    const std::string* loaded;  // null: construction fails
    const char* trace;
  } const rows[] = {
      {"application first", u"1049", u"1031", true, true, true, &application, "msiApplicationLcid"},
      {"empty application qualifier skipped", u"", u"1031", true, true, true, &office, "msiOfficeLCID"},
      {"application not installed", u"1049", u"1031", false, true, true, &office, "msiOfficeLCID"},
      {"both empty: no qualifier", u"", u"", true, true, true, &plain, nullptr},
      {"neither installed: no qualifier", u"1049", u"1031", false, false, true, &plain, nullptr},
      {"nothing installed", u"1049", u"1031", false, false, false, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Also wipes what SetUp stored, so each row has exactly the values and registrations it lists.
    ASSERT_EQ(rt::ResetHive(), 0u);
    SeedClientKey(row.applicationLcid, row.officeLcid);
    if (row.registerApplication) {
      ASSERT_EQ(mapi::modules::RegisterComponentPath(kComponentId, u"1049", U16(application)), 0u);
      ASSERT_EQ(mapi::modules::RegisterComponentPath(kComponentId, u"", U16(application)), 0u);
    }
    if (row.registerOffice) {
      ASSERT_EQ(mapi::modules::RegisterComponentPath(kComponentId, u"1031", U16(office)), 0u);
    }
    // The lookup without a qualifier reads the default value.
    if (row.registerPlain) {
      ASSERT_EQ(rt::SeedString(win::HKEY_LOCAL_MACHINE,
                               std::u16string(mapi::modules::kComponentsKey) + u"\\" + kComponentId, u"", U16(plain)),
                0u);
    }
    // Cleared for each row, so that the counts below do not include the loads of earlier rows.
    m_world.tracer().Clear();
    if (row.loaded == nullptr) {
      // With no path from any of the three lookups, the loader stops at its own check, before it
      // tries to load a library.
      EXPECT_THROW(MapiEdk(), zyn::CheckFailedException);
      continue;
    }
    MapiEdk edk;
    EXPECT_EQ(ModuleFileOf(reinterpret_cast<const void*>(edk.functions().MAPIInitialize)), U16(*row.loaded));
    // Only the two lookups with a qualifier leave a trace, so the rows that end at the lookup
    // without one expect none.
    EXPECT_EQ(Count("Get path succeeded"), row.trace != nullptr ? 1u : 0u);
    if (row.trace != nullptr) {
      EXPECT_EQ(Count(row.trace), 1u);
    }
  }
}

// Registers different spellings of a path and observes, through what is loaded, whether the loader
// put the prefix in front.
TEST_F(MapiLoaderTest, LongPathPrefix) {
  std::string backslashed = m_dll;
  // Gives the same file written with backslashes, so the row differs from the first one in nothing
  // but its separators.
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  // A bare name is a built-in module's name, unless the prefix makes it a path.
  win::RegisterBuiltinModule(u"olmapi_builtin", [](const char*) noexcept -> win::FARPROC { return nullptr; });
  struct Row {
    const char* name;
    std::string path;
    // The expected code is the system error in the framework's form, which is how the exception
    // carries it.
    zyn::result_t failure;  // 0: loads m_dll
  } const rows[] = {
      {"absolute path: prefixed", m_dll, 0},
      {"backslashed path: prefixed", backslashed, 0},
      {"already prefixed: unchanged", "\\\\?\\" + m_dll, 0},
      {"bare name: prefixed, so never a built-in", "olmapi_builtin", zyn::Win32ErrorToResult(win::ERROR_MOD_NOT_FOUND)},
      {"network path: unchanged", "\\\\server\\share\\olmapi32.dll", zyn::Win32ErrorToResult(win::ERROR_MOD_NOT_FOUND)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the path that SetUp registered for 1033, the qualifier the loader asks for first.
    ASSERT_EQ(mapi::modules::RegisterComponentPath(kComponentId, u"1033", U16(row.path)), 0u);
    if (row.failure == 0) {
      MapiEdk edk;
      EXPECT_EQ(ModuleFileOf(reinterpret_cast<const void*>(edk.functions().MAPIInitialize)), U16(m_dll));
      continue;
    }
    try {
      MapiEdk edk;
      ADD_FAILURE() << "loaded";
    } catch (const zyn::CheckResultFailedException& e) {
      // For the bare name the code matters. Had the built-in module been loaded, the failure would
      // have come from an entry point it does not have, and not from a module that was not found.
      EXPECT_EQ(e.GetCode(), row.failure);
    }
  }
}

// Hides one export name at a time and expects the loader to get that entry by its ordinal.
TEST_F(MapiLoaderTest, EntriesByOrdinalWhenTheNameIsMissing) {
  struct Row {
    const char* name;
    const char* trace;
  } const rows[] = {
      {mapi::modules::kHrGetOneProp, "Try get HrGetOneProp by ordinal"},
      {mapi::modules::kHrQueryAllRows, "Try get HrQueryAllRows by ordinal"},
      {mapi::modules::kFreeProws, "Try get FreeProws by ordinal"},
      {mapi::modules::kWrapCompressedRTFStream, "Try get WrapCompressedRTFStream by ordinal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Brings back the name hidden by the previous row, so only one is missing at a time.
    mapi::modules::ShowAllExportNames();
    mapi::modules::HideExportName(row.name);
    m_world.tracer().Clear();
    MapiEdk edk;
    EXPECT_EQ(Count(row.trace), 1u);
    // Together with the check above, this shows that the hidden entry fell back and that the
    // others were still found by name.
    EXPECT_EQ(Count("by ordinal"), 1u);
    EXPECT_NE(edk.functions().FreeProws, nullptr);
  }
  // FreeProws only by ordinal: the table is complete and the entry works.
  mapi::modules::ShowAllExportNames();
  mapi::modules::HideExportName(mapi::modules::kFreeProws);
  MapiEdk edk;
  mapi::SRowSet* rows0 = nullptr;
  ASSERT_EQ(mapi::MAPIAllocateBuffer(sizeof(mapi::SRowSet), reinterpret_cast<void**>(&rows0)), com::S_OK);
  // The set has no rows, so freeing it releases one buffer: the set itself.
  rows0->cRows = 0;
  // Taken after the allocation, so a working FreeProws lowers it by exactly one.
  const long before = mapi::LiveBufferCount();
  edk.functions().FreeProws(rows0);
  EXPECT_EQ(mapi::LiveBufferCount(), before - 1);

  // An entry without an ordinal cannot be had otherwise.
  mapi::modules::HideExportName(mapi::modules::kMAPILogonEx);
  // FreeProws is still hidden here, but it has an ordinal. MAPILogonEx is looked up by name alone,
  // so it is the entry that makes construction fail.
  try {
    MapiEdk missing;
    ADD_FAILURE() << "resolved";
  } catch (const zyn::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetCode(), zyn::Win32ErrorToResult(win::ERROR_PROC_NOT_FOUND));
  }
}

TEST_F(MapiLoaderTest, StubLibraryFallbackAndLoadFailures) {
  // Renaming the stub removes the first name and provides the second in one step, which forces the
  // fallback.
  std::filesystem::rename(win::SystemFolder() + "/mapistub.dll", win::SystemFolder() + "/mapi32.dll");
  {
    MapiEdk edk;
    EXPECT_EQ(Count("Can't load mapistub. Try mapi32"), 1u);
  }
  std::filesystem::remove(win::SystemFolder() + "/mapi32.dll");
  EXPECT_THROW(MapiEdk(), zyn::CheckFailedException);
  // Puts the stub back; without it the checks below would fail for the wrong reason and prove
  // nothing about the registry.
  mapi::modules::InstallStubLibrary();

  struct Row {
    const char* name;
    std::u16string_view value;
  } const removals[] = {{"no component id", u"MSIComponentID"},
                        {"no application qualifier", u"MSIApplicationLCID"},
                        {"no office qualifier", u"MSIOfficeLCID"}};
  // Removes one value at a time and restores it afterwards. The Office qualifier counts too,
  // although the application's lookup would have succeeded, because the loader reads all three
  // values first.
  for (const Row& row : removals) {
    SCOPED_TRACE(row.name);
    win::HKEY key = nullptr;
    // Opened with full access because a value is deleted through this key.
    ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kOutlookClientKey, 0, win::KEY_ALL_ACCESS, &key), 0u);
    ASSERT_EQ(win::RegDeleteValueW(key, std::u16string(row.value).c_str()), 0u);
    (void)win::RegCloseKey(key);
    EXPECT_THROW(MapiEdk(), zyn::CheckFailedException);
    // Writes all three values again, so the next row starts complete and lacks just its own.
    SeedClientKey(u"1033", u"1031");
  }
  // A qualifier that is no text.
  ASSERT_EQ(rt::SeedDword(win::HKEY_LOCAL_MACHINE, kOutlookClientKey, u"MSIOfficeLCID", 1031), 0u);
  // The value exists, but a number is not accepted as text, and the loader does not convert it.
  EXPECT_THROW(MapiEdk(), zyn::CheckFailedException);
}

// Runs the registry text rules over stored bytes. In the row with two NULs, "ab" and both NULs are
// 8 bytes or 4 units; one is dropped, and a text of 3 with a NUL at its end remains.
TEST_F(MapiLoaderTest, ReadRegistryStringTable) {
  struct Row {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> bytes;
    std::optional<std::u8string> text;  // none: throws
  } const rows[] = {
      {"text and NUL", win::REG_SZ, Utf16Bytes(u"1033"), u8"1033"},
      {"expandable", win::REG_EXPAND_SZ, Utf16Bytes(u"%x%"), u8"%x%"},
      {"no NUL stored: nothing cut", win::REG_SZ, Utf16Bytes(u"1033", false), u8"1033"},
      {"only a NUL: empty", win::REG_SZ, Utf16Bytes(u""), u8""},
      {"two NULs: one stays", win::REG_SZ, Utf16Bytes(std::u16string_view(u"ab\0", 3)), std::u8string(u8"ab\0", 3)},
      {"odd byte count", win::REG_SZ, {'a', 0, 'b'}, std::u8string(u8"ab")},
      {"non-ASCII", win::REG_SZ, Utf16Bytes(u"Gr\u00FC\u00DF"), u8"Gr\u00FC\u00DF"},
      {"empty value", win::REG_SZ, {}, std::nullopt},
      {"a number", win::REG_DWORD, {1, 0, 0, 0}, std::nullopt},
      {"binary", win::REG_BINARY, Utf16Bytes(u"1033"), std::nullopt},
      {"several texts", win::REG_MULTI_SZ, Utf16Bytes(u"a"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the same value, so both type and bytes are replaced before every read.
    ASSERT_EQ(rt::SeedValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", u"v", row.type, row.bytes), 0u);
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test", 0, win::KEY_READ, &key), 0u);
    if (row.text) {
      const zyn::string_t text = ReadRegistryString(key, u"v");
      // Compared with explicit lengths, since a comparison that stops at the first NUL would miss
      // the one that has to stay in the text.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.c_str()), text.size()),
                std::string(reinterpret_cast<const char*>(row.text->data()), row.text->size()));
    } else {
      EXPECT_THROW((void)ReadRegistryString(key, u"v"), zyn::CheckFailedException);
    }
    (void)win::RegCloseKey(key);
  }
}

// Looks at the default mail client at three moments: before the call as seeded, during
// MAPIInitialize through a hook, and afterwards.
TEST_F(MapiLoaderTest, DefaultMailClientTable) {
  // One loader serves all rows. It needed the registry entries for the component only while it was
  // constructed, so wiping the hive per row does not disturb it.
  MapiEdk edk;
  // What the default mail client is while MAPI starts.
  std::optional<rt::StoredValue> during;
  struct Row {
    const char* name;
    bool key;                      // "SOFTWARE\Clients\Mail" exists
    std::optional<uint32_t> type;  // none: no default value
    std::vector<uint8_t> bytes;
    mapi::HRESULT result;
    // Whether the default has to be replaced, which means two writes: one to set it and one to put
    // it back.
    bool written;
    const char* trace;
  } const rows[] = {
      {"the mail client", true, win::REG_SZ, Utf16Bytes(u"Microsoft Outlook"), com::S_OK, false,
       "Default client is outlook"},
      {"upper case", true, win::REG_SZ, Utf16Bytes(u"MICROSOFT OUTLOOK"), com::S_OK, false,
       "Default client is outlook"},
      {"lower case, expandable", true, win::REG_EXPAND_SZ, Utf16Bytes(u"microsoft outlook"), com::S_OK, false,
       "Default client is outlook"},
      {"longer name", true, win::REG_SZ, Utf16Bytes(u"Microsoft Outlook Express"), com::S_OK, true,
       "Set default client"},
      {"another client", true, win::REG_SZ, Utf16Bytes(u"Mozilla Thunderbird"), com::S_OK, true, "Set default client"},
      {"stored without NUL", true, win::REG_SZ, Utf16Bytes(u"Thunderbird", false), com::S_OK, true,
       "Set default client"},
      {"non-ASCII, expandable", true, win::REG_EXPAND_SZ, Utf16Bytes(u"Courrier \u00E9lectronique"), com::S_OK, true,
       "Set default client"},
      {"no default value", true, std::nullopt, {}, com::E_FAIL, false, nullptr},
      {"no mail clients' key", false, std::nullopt, {}, com::E_FAIL, false, nullptr},
      {"not a text", true, win::REG_BINARY, Utf16Bytes(u"Thunderbird"), com::E_FAIL, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(rt::ResetHive(), 0u);
    if (row.key) {
      ASSERT_EQ(rt::SeedKey(win::HKEY_LOCAL_MACHINE, kMailClientsKey), 0u);
    }
    if (row.type) SeedDefaultClient(*row.type, row.bytes);
    // Done after the seeding, so that the write count checked below covers InitializeMapi alone.
    rt::ResetControls();
    mapi::modules::ResetModuleRecords();
    during.reset();
    // The hook runs while MAPI is being started, the only moment at which a replaced default can
    // be seen.
    mapi::modules::OnInitialize([this, &during] { during = DefaultClient(); });
    m_world.tracer().Clear();

    EXPECT_EQ(edk.InitializeMapi(kOptions), row.result);
    // Exactly two writes for a replaced default. None at all when it already fits in any letter
    // case, or when it cannot be read.
    EXPECT_EQ(rt::CallCount(rt::RegistryCall::kSetValue), row.written ? 2u : 0u);
    if (row.trace != nullptr) {
      EXPECT_EQ(Count(row.trace), 1u);
    }
    const std::optional<rt::StoredValue> after = DefaultClient();
    if (row.type) {
      ASSERT_TRUE(after.has_value());
      // Type and bytes are compared separately: a value restored by way of its text could come
      // back with an added NUL or as a different type.
      EXPECT_EQ(after->type, *row.type);
      EXPECT_EQ(after->data, row.bytes);
    } else {
      EXPECT_FALSE(after.has_value());
    }
    if (com::SUCCEEDED(row.result)) {
      ASSERT_TRUE(during.has_value());
      // During the call a replaced default is REG_SZ even if the original was REG_EXPAND_SZ; one
      // that was left alone keeps its own type.
      EXPECT_EQ(during->type, row.written ? win::REG_SZ : *row.type);
      EXPECT_EQ(during->data, row.written ? Utf16Bytes(kOutlookClientName) : row.bytes);
      // Balances the successful initialisation of this row before the next one starts.
      edk.functions().MAPIUninitialize();
    } else {
      // A client that cannot be read: MAPI is not initialised at all.
      EXPECT_TRUE(InitializeFlags().empty());
    }
  }
}

// The default can be read but not written, so InitializeMapi fails between those steps and never
// calls MAPI.
TEST_F(MapiLoaderTest, DefaultClientThatCannotBeSet) {
  MapiEdk edk;
  SeedDefaultClient(win::REG_SZ, Utf16Bytes(u"Mozilla Thunderbird"));
  rt::SetWriteProtected(win::HKEY_LOCAL_MACHINE, true);
  EXPECT_EQ(edk.InitializeMapi(kOptions), com::E_FAIL);
  // The trace is written before the attempt, so it appears although the write fails.
  EXPECT_EQ(Count("Set default client"), 1u);
  EXPECT_TRUE(InitializeFlags().empty());
  rt::SetWriteProtected(win::HKEY_LOCAL_MACHINE, false);
  // The failed write changed nothing, and no restorer had been created that could have written.
  EXPECT_EQ(DefaultClient()->data, Utf16Bytes(u"Mozilla Thunderbird"));
}

TEST_F(MapiLoaderTest, ChangedModeIsRetriedWithoutComInitialisation) {
  MapiEdk edk;
  SeedDefaultClient(win::REG_SZ, Utf16Bytes(u"Mozilla Thunderbird"));
  // The thread is in the multithreaded apartment already.
  ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED), com::S_OK);
  EXPECT_EQ(edk.InitializeMapi(kOptions), com::S_OK);
  // The second entry holds MAPI_NO_COINIT alone, which shows that the retry does not add to the
  // caller's flags.
  EXPECT_EQ(InitializeFlags(), (std::vector<mapi::ULONG>{mapi::MAPI_MULTITHREAD_NOTIFICATIONS, mapi::MAPI_NO_COINIT}));
  EXPECT_EQ(Count("MAPIInitialize return RPC_E_CHANGED_MODE. Try another init options"), 1u);
  // The default is put back once, after the retry, so both calls ran with the replacement in
  // place.
  EXPECT_EQ(DefaultClient()->data, Utf16Bytes(u"Mozilla Thunderbird"));
  edk.functions().MAPIUninitialize();

  // The retry fails: E_FAIL, and the default is back all the same.
  mapi::modules::ResetModuleRecords();
  mapi::testing::InjectFault("MAPIInitialize", com::E_OUTOFMEMORY, 1, 1);
  // The injected error has to hit the second call. On the first it would have been returned as it
  // is, without a retry; in the retry it is turned into E_FAIL.
  EXPECT_EQ(edk.InitializeMapi(kOptions), com::E_FAIL);
  EXPECT_EQ(InitializeFlags().size(), 2u);
  EXPECT_EQ(DefaultClient()->data, Utf16Bytes(u"Mozilla Thunderbird"));
  EXPECT_EQ(DefaultClient()->type, win::REG_SZ);
  // Leaves the apartment entered above, so later tests on this thread find it as it was.
  com::CoUninitialize();
}

// Failures other than a changed mode end the attempt at once and reach the caller as they are,
// with the default client restored.
TEST_F(MapiLoaderTest, FailuresOfTheFirstCall) {
  MapiEdk edk;
  // Stored as REG_EXPAND_SZ because the replacement is written as REG_SZ; a restore that lost the
  // type would show.
  SeedDefaultClient(win::REG_EXPAND_SZ, Utf16Bytes(u"Mozilla Thunderbird"));
  struct Row {
    const char* name;
    bool fault;
    mapi::HRESULT injected;
    mapi::HRESULT result;
  } const rows[] = {
      {"a failure of its own", false, com::E_OUTOFMEMORY, com::E_OUTOFMEMORY},
      {"a fault raised inside", true, 0, kMapiInitializeFault},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the recorded flags, so the single call expected below belongs to this row.
    mapi::modules::ResetModuleRecords();
    if (row.fault) {
      mapi::modules::RaiseFaultInInitialize();
    } else {
      mapi::testing::InjectFault("MAPIInitialize", row.injected);
    }
    // A fault inside the call must come back as a result code; if it escaped the guard, the test
    // process itself would end.
    EXPECT_EQ(edk.InitializeMapi(kOptions), row.result);
    EXPECT_EQ(InitializeFlags().size(), 1u);  // no retry
    EXPECT_EQ(DefaultClient()->type, win::REG_EXPAND_SZ);
    EXPECT_EQ(DefaultClient()->data, Utf16Bytes(u"Mozilla Thunderbird"));
  }
}

}  // namespace
}  // namespace plugins::mail_processing
