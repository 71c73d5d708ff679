// platform/mapi/modules/module_host_test.cpp
#include "platform/mapi/modules/module_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win/core/utf8.h"
#include "platform/win/module/module.h"
#include "platform/win/seh/seh.h"
#include "platform/win/system/system_directory.h"
#include "testing/runtime_root_fixture.h"

namespace mapi::modules {
namespace {

// Tests the two modules the way a client meets them: each test installs a module file, loads it
// with LoadLibraryW, fetches functions with GetProcAddress and calls through those pointers. The
// first test covers the MAPI library's names, ordinals, hidden names, recorded flags and raised
// fault; the second covers the stub's look-up of registered component paths. The host's switches
// are shared by the whole process, so the fixture clears them before and after each test.
std::u16string U16(const std::string& s) { return win::Utf8ToUtf16Lossy(s); }

class MapiModulesTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    // The base class is set up first and torn down last, so the runtime root surrounds everything
    // the test does.
    RuntimeRootTest::SetUp();
    ResetModuleRecords();
  }
  void TearDown() override {
    ResetModuleRecords();
    RuntimeRootTest::TearDown();
  }
};

TEST_F(MapiModulesTest, MapiLibraryExportsByNameAndOrdinal) {
  const std::string dll = InstallMapiLibrary(root() + "/Office/OLMAPI32.DLL");
  win::HMODULE m = win::LoadLibraryW(U16(dll).c_str());
  ASSERT_NE(m, nullptr);
  for (const char* name : {kMAPIInitialize, kMAPIUninitialize, kMAPILogonEx, kHrGetOneProp, kHrQueryAllRows,
                           kMAPIFreeBuffer, kFreeProws, kWrapCompressedRTFStream}) {
    SCOPED_TRACE(name);
    EXPECT_NE(win::GetProcAddress(m, name), nullptr);
  }
  struct Row {
    const char* name;
    uint16_t ordinal;
  } const byOrdinal[] = {{kHrGetOneProp, kHrGetOnePropOrdinal},
                         {kHrQueryAllRows, kHrQueryAllRowsOrdinal},
                         {kFreeProws, kFreeProwsOrdinal},
                         {kWrapCompressedRTFStream, kWrapCompressedRTFStreamOrdinal}};
  for (const Row& row : byOrdinal) {
    SCOPED_TRACE(row.name);
    // The same address both ways shows that name and ordinal lead to one function, not merely that
    // both are found.
    EXPECT_EQ(win::GetProcAddress(m, win::OrdinalName(row.ordinal)), win::GetProcAddress(m, row.name));
  }
  EXPECT_EQ(win::GetProcAddress(m, "zynMapiHostEntries"), nullptr);  // the table lists only MAPI

  // Hidden: by ordinal only; a name without an ordinal not at all.
  HideExportName(kFreeProws);
  HideExportName(kMAPILogonEx);
  EXPECT_EQ(win::GetProcAddress(m, kFreeProws), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  // Looking up by ordinal goes past the hidden name, which is how a client can still reach a
  // function that has no visible name.
  EXPECT_NE(win::GetProcAddress(m, win::OrdinalName(kFreeProwsOrdinal)), nullptr);
  EXPECT_EQ(win::GetProcAddress(m, kMAPILogonEx), nullptr);
  ShowAllExportNames();
  EXPECT_NE(win::GetProcAddress(m, kFreeProws), nullptr);

  // The calls reach the program's MAPI.
  auto init = reinterpret_cast<MAPIInitializeFn>(win::GetProcAddress(m, kMAPIInitialize));
  auto uninit = reinterpret_cast<MAPIUninitializeFn>(win::GetProcAddress(m, kMAPIUninitialize));
  MAPIINIT_0 options{0, MAPI_NO_COINIT};
  EXPECT_EQ(init(&options), com::S_OK);
  uninit();
  // The default count of 1 is used up by the next init call. TryExcept turns the raised exception
  // into its code, which becomes the value compared below.
  RaiseFaultInInitialize();
  const uint32_t code =
      win::TryExcept([&] { return static_cast<uint32_t>(init(&options)); },
                     [](uint32_t, win::EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; },
                     [](uint32_t raised) { return raised; });
  EXPECT_EQ(code, win::EXCEPTION_ACCESS_VIOLATION);
  // Two entries: one from the call that succeeded and one from the call that faulted, since flags
  // are recorded before the fault is raised.
  EXPECT_EQ(InitializeFlags(), (std::vector<ULONG>{MAPI_NO_COINIT, MAPI_NO_COINIT}));
  EXPECT_TRUE(win::FreeLibrary(m));
}

TEST_F(MapiModulesTest, StubLibraryAnswersFromTheRegisteredComponents) {
  const std::string stub = InstallStubLibrary();
  EXPECT_EQ(stub, win::SystemFolder() + "/mapistub.dll");
  win::HMODULE m = win::LoadLibraryW(U16(stub).c_str());
  ASSERT_NE(m, nullptr);
  auto get = reinterpret_cast<FGetComponentPathFn>(win::GetProcAddress(m, kFGetComponentPath));
  ASSERT_NE(get, nullptr);

  constexpr char16_t kId[] = u"{FF1D0740-D227-11D1-A4B0-006008AF820E}";
  ASSERT_EQ(RegisterComponentPath(kId, u"1033", u"/office/1033/olmapi32.dll"), 0u);
  ASSERT_EQ(RegisterComponentPath(kId, std::nullopt, u"/office/olmapi32.dll"), 0u);
  // In the last row a size of 8 leaves room for 7 bytes and a NUL, so "/office/olmapi32.dll" comes
  // back as "/office" and still counts as found.
  struct Row {
    const char* what;
    const char* component;
    const char* qualifier;
    uint32_t size;
    int32_t found;
    const char* path;
  } const rows[] = {
      {"qualifier", "{FF1D0740-D227-11D1-A4B0-006008AF820E}", "1033", 260, 1, "/office/1033/olmapi32.dll"},
      {"no qualifier", "{FF1D0740-D227-11D1-A4B0-006008AF820E}", nullptr, 260, 1, "/office/olmapi32.dll"},
      {"ids compare without case", "{ff1d0740-d227-11d1-a4b0-006008af820e}", "1033", 260, 1,
       "/office/1033/olmapi32.dll"},
      {"unknown qualifier", "{FF1D0740-D227-11D1-A4B0-006008AF820E}", "1049", 260, 0, "untouched"},
      {"unknown component", "{00000000-0000-0000-0000-000000000000}", nullptr, 260, 0, "untouched"},
      {"cut to the buffer", "{FF1D0740-D227-11D1-A4B0-006008AF820E}", nullptr, 8, 1, "/office"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Filled afresh for each row, so a look-up that gives 0 must leave the word "untouched" in
    // place to pass.
    char buffer[260] = "untouched";
    EXPECT_EQ(get(row.component, row.qualifier, buffer, row.size, 1), row.found);
    EXPECT_STREQ(buffer, row.path);
  }
  EXPECT_TRUE(win::FreeLibrary(m));
}

}  // namespace
}  // namespace mapi::modules
