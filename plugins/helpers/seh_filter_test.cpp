// plugins/helpers/seh_filter_test.cpp
#include "plugins/helpers/seh_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/module/module.h"
#include "platform/win/registry/registry.h"
#include "plugins/registry/registry_impl.h"
#include "testing/runtime_root_fixture.h"

namespace plugins::helpers {
namespace {

// Drives the filter with a fake loader, a fake dump service, a fake fault-reporting module and a
// product root of its own, so each path can be counted. The tests choose the loader's behaviour
// through g_loader, and the fixture installs the fakes before each test and puts the previous
// hooks back afterwards. One test crosses every setting, loader state and exception code with
// SehFilter called directly; the last one raises real exceptions through an entry-point frame.
constexpr uint32_t kAccessViolation = 0xC0000005;

// A crash dump service that records what it was asked.
class FakeDumpService final : public zyn::host::ICrashDumpService {
 public:
  // The count never deletes the object, because the fixture owns it as a member; it exists so that
  // TearDown can check the balance.
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  zyn::result_t WriteDump(uint32_t kind, win::EXCEPTION_POINTERS* pointers) noexcept override {
    kinds.push_back(kind);
    last_pointers = pointers;
    return write_result;
  }
  uint32_t refs = 0;
  std::vector<uint32_t> kinds;
  win::EXCEPTION_POINTERS* last_pointers = nullptr;
  zyn::result_t write_result = zyn::sOk;
};

// With kWorks and kWriteFails the loader hands out the service and only WriteDump differs. With
// kNoService a loader exists but its request fails, and with kNone there is no loader at all.
enum class Loader { kWorks, kWriteFails, kNoService, kNone };
Loader g_loader = Loader::kNone;
FakeDumpService* g_service = nullptr;
int g_loader_asks = 0;

bool FakeLoader(zyn::result_t* result, zyn::host::ICrashDumpService** service) noexcept {
  ++g_loader_asks;
  if (g_loader == Loader::kNone) return false;
  if (g_loader == Loader::kNoService) {
    *result = zyn::eNotFound;
    return true;
  }
  // Set on each request from g_loader, so a test changes the outcome by assigning g_loader alone.
  g_service->write_result = g_loader == Loader::kWorks ? zyn::sOk : zyn::eFileNotFound;
  // The reference handed to the caller, which the filter has to release; a leak shows up in
  // TearDown.
  g_service->AddRef();
  *service = g_service;
  *result = zyn::sOk;
  return true;
}

// The system's fault reporting, as a built-in "faultrep.dll".
int g_fault_reports = 0;
uint32_t g_fault_code = 0;
int ReportFault(win::EXCEPTION_POINTERS* pointers, uint32_t options) {
  ++g_fault_reports;
  // Read through the pointers rather than from a parameter, which shows that the filter passed on
  // the fault's own record. It needs a valid record, so calls with null pointers must not get this
  // far.
  g_fault_code = pointers->ExceptionRecord->ExceptionCode;
  EXPECT_EQ(options, 0u);
  return 1;
}
win::FARPROC ResolveFaultRep(const char* name) noexcept {
  return std::string_view(name) == "ReportFault" ? reinterpret_cast<win::FARPROC>(&ReportFault) : nullptr;
}

zyn::wstring_t ProductRoot() { return zyn::wstring_t(u"SOFTWARE\\Vendor\\Product"); }
zyn::wstring_t ThrowingRoot() { throw std::runtime_error("descriptor gone"); }
// Raises the framework's unrecoverable error on the way: the guard continues it.
zyn::wstring_t UnrecoverableRoot() {
  // Flags of 0 make the exception continuable, so when the guard answers with continue, control
  // returns here and the next line supplies the root.
  win::RaiseException(kUnrecoverableErrorCode, 0, 0, nullptr);
  return ProductRoot();
}

class SehFilterTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    // Registered so that the filter's LoadLibraryW of "faultrep.dll" finds the fake and its lookup
    // of "ReportFault" goes to ResolveFaultRep.
    win::RegisterBuiltinModule(u"faultrep", ResolveFaultRep);
    g_fault_reports = 0;
    g_service = &m_service;
    // The previous hooks are kept because they are process-wide and would otherwise leak into
    // other tests.
    m_oldLoader = SetExistingLoaderDumpServiceHook(FakeLoader);
    m_oldRoot = SetProductRegistryRootHook(ProductRoot);
  }
  void TearDown() override {
    SetExistingLoaderDumpServiceHook(m_oldLoader);
    SetProductRegistryRootHook(m_oldRoot);
    // Every reference that FakeLoader added must have been released, including on the path where
    // WriteDump failed.
    EXPECT_EQ(m_service.refs, 0u);
    g_service = nullptr;
    RuntimeRootTest::TearDown();
  }

  // Must match the path that IsNoDumpOnAssert builds from ProductRoot, in the same 32-bit view;
  // otherwise the values set here would not be seen.
  const RegistryKeyPath kEnvironment{win::HKEY_LOCAL_MACHINE, zyn::wstring_t(u"SOFTWARE\\Vendor\\Product\\environment"),
                                     kView32};

  void SetNoDump(const char* kind, const char16_t* text, uint32_t number) {
    RegistryKey registry;
    // Removes the value left by the previous row, so a DWORD row is not decided by an old string.
    // The kind "none" stops after this step and leaves the value absent.
    if (registry.ValueExists(kEnvironment, u"NoDumpOnAssert")) registry.DeleteValue(kEnvironment, u"NoDumpOnAssert");
    if (std::string(kind) == "sz") {
      registry.SetStringValue(kEnvironment, u"NoDumpOnAssert", text, win::REG_SZ);
    } else if (std::string(kind) == "dword") {
      win::HKEY key = nullptr;
      // The 32-bit flag puts the key in the view that the filter reads.
      ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kEnvironment.path.c_str(), 0, nullptr, 0,
                                     win::KEY_SET_VALUE | win::KEY_WOW64_32KEY, nullptr, &key, nullptr),
                win::ERROR_SUCCESS);
      ASSERT_EQ(win::RegSetValueExW(key, u"NoDumpOnAssert", 0, win::REG_DWORD,
                                    reinterpret_cast<const uint8_t*>(&number), sizeof number),
                win::ERROR_SUCCESS);
      win::RegCloseKey(key);
    }
  }

  FakeDumpService m_service;
  ExistingLoaderDumpServiceFn m_oldLoader = nullptr;
  ProductRegistryRootFn m_oldRoot = nullptr;
};

// Six settings, four loader states and three codes give 72 combinations. The expected verdict is
// worked out from the code alone, and the expected reporter from all three.
TEST_F(SehFilterTest, VerdictAndReporterTable) {
  struct NoDump {
    const char* name;
    const char* kind;
    const char16_t* text;
    uint32_t number;
    bool set;  // whether it asks for no dumps
  };
  const NoDump kNoDump[] = {
      {"absent", "none", nullptr, 0, false},   {"text 0", "sz", u"0", 0, false},
      {"empty text", "sz", u"", 0, false},     {"text 1", "sz", u"1", 0, true},
      {"DWORD 0", "dword", nullptr, 0, false}, {"DWORD 1", "dword", nullptr, 1, true},
  };
  struct Service {
    const char* name;
    Loader loader;
  };
  const Service kServices[] = {{"service works", Loader::kWorks},
                               {"service fails", Loader::kWriteFails},
                               {"no service", Loader::kNoService},
                               {"no loader", Loader::kNone}};
  const uint32_t kCodes[] = {win::EXCEPTION_CPLUSPLUS, kUnrecoverableErrorCode, kAccessViolation};
  for (const NoDump& no_dump : kNoDump) {
    SetNoDump(no_dump.kind, no_dump.text, no_dump.number);
    for (const Service& s : kServices) {
      for (uint32_t code : kCodes) {
        SCOPED_TRACE(std::string(no_dump.name) + ", " + s.name + ", code " + std::to_string(code));
        g_loader = s.loader;
        // The recorded kinds and the report count are cleared for each combination, so the checks
        // below see one call of SehFilter.
        m_service.kinds.clear();
        g_fault_reports = 0;
        win::EXCEPTION_RECORD record{};
        record.ExceptionCode = code;
        win::EXCEPTION_POINTERS pointers{&record, nullptr};
        const int32_t verdict = SehFilter(code, &pointers);

        const bool own = code == win::EXCEPTION_CPLUSPLUS;
        EXPECT_EQ(verdict, own                               ? win::EXCEPTION_EXECUTE_HANDLER
                           : code == kUnrecoverableErrorCode ? win::EXCEPTION_CONTINUE_EXECUTION
                                                             : win::EXCEPTION_CONTINUE_SEARCH);
        const bool reports = !own && !no_dump.set;
        // With kNoService the request fails before a service is obtained, so the fake records
        // nothing although the loader was asked.
        const bool service_asked = reports && (s.loader == Loader::kWorks || s.loader == Loader::kWriteFails);
        EXPECT_EQ(m_service.kinds, service_asked ? std::vector<uint32_t>{4} : std::vector<uint32_t>{});
        if (service_asked) {
          EXPECT_EQ(m_service.last_pointers, &pointers);
        }
        // A failed write leads to both reporters: for an access violation with no setting and
        // kWriteFails, the service records one request and then one fault report follows.
        const bool fault_reported = reports && s.loader != Loader::kWorks;
        EXPECT_EQ(g_fault_reports, fault_reported ? 1 : 0);
        if (fault_reported) {
          EXPECT_EQ(g_fault_code, code);
        }
      }
    }
  }
}

TEST_F(SehFilterTest, NoDumpOnAssertNeedsTheProductRoot) {
  // The text "yes" is neither empty nor "0", so it asks for no dumps. The value stays in place for
  // the whole test, and only the root hook changes the answers below.
  SetNoDump("sz", u"yes", 0);
  EXPECT_TRUE(IsNoDumpOnAssert());
  SetProductRegistryRootHook(UnrecoverableRoot);
  EXPECT_TRUE(IsNoDumpOnAssert());  // resumed after the unrecoverable error
  SetProductRegistryRootHook(ThrowingRoot);
  EXPECT_FALSE(IsNoDumpOnAssert());  // an exception gives false
  SetProductRegistryRootHook([] { return zyn::wstring_t(); });
  EXPECT_FALSE(IsNoDumpOnAssert());  // no root: HKLM\environment is not asked
  SetProductRegistryRootHook(nullptr);
  EXPECT_FALSE(IsNoDumpOnAssert());
}

TEST_F(SehFilterTest, NoLoaderIsNeverCreatedAndGivesFalse) {
  g_loader = Loader::kNone;
  g_loader_asks = 0;
  EXPECT_FALSE(TakeFaultThroughDumpService(nullptr));
  // The loader was asked exactly once, so the false above is its answer and not the result of
  // skipping it.
  EXPECT_EQ(g_loader_asks, 1);
  SetExistingLoaderDumpServiceHook(nullptr);
  EXPECT_FALSE(TakeFaultThroughDumpService(nullptr));
  SetExistingLoaderDumpServiceHook(FakeLoader);
  g_loader = Loader::kWorks;
  // Null pointers are accepted here too, which shows that the two false results came from the
  // missing loader and not from the argument.
  EXPECT_TRUE(TakeFaultThroughDumpService(nullptr));
}

// The entry-point pattern: the add-in's own throw fails the call without a
// report; a hardware fault is reported, then passed on to the outer frame.
TEST_F(SehFilterTest, GuardsAnEntryPoint) {
  // Needed for the null read below to arrive at the TryExcept filters as an access violation
  // instead of ending the process.
  ASSERT_TRUE(win::InstallSignalBridge());
  g_loader = Loader::kWorks;
  auto entry_point = [](auto body) {
    return win::TryExcept(
        body, [](uint32_t code, win::EXCEPTION_POINTERS* p) { return SehFilter(code, p); },
        [](uint32_t) { return -1; });
  };
  // SehFilter answers with execute handler for a C++ throw, so the frame's last lambda supplies
  // the -1.
  EXPECT_EQ(entry_point([]() -> int { throw std::runtime_error("Outlook call failed"); }), -1);
  EXPECT_TRUE(m_service.kinds.empty());
  EXPECT_EQ(g_fault_reports, 0);

#if defined(__SANITIZE_THREAD__)
  // The filter reads the registry and asks the dump service inside the fault
  // handler, as the entry points' filter does; the thread checker reports
  // every such call as signal-unsafe.
  GTEST_SKIP() << "a hardware fault runs the filter in a signal handler";
#endif
  // Both the pointer and what it points to are volatile, so the compiler has to perform the load
  // that faults.
  static volatile int* volatile null_pointer = nullptr;
  uint32_t outer_code = 0;
  // The inner filter reports the fault and answers continue search, so the inner frame yields no
  // -1 and the outer frame's handler stores the code.
  win::TryExcept([&] { entry_point([]() __attribute__((no_sanitize("undefined"))) { return *null_pointer; }); },
                 [](uint32_t, win::EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; },
                 [&](uint32_t code) { outer_code = code; });
  win::UninstallSignalBridge();
  EXPECT_EQ(outer_code, kAccessViolation);
  // Exactly one dump: the outer frame's filter accepts the fault without reporting it again.
  EXPECT_EQ(m_service.kinds, std::vector<uint32_t>{4});
}

}  // namespace
}  // namespace plugins::helpers
