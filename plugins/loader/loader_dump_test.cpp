// plugins/loader/loader_dump_test.cpp
//
// A fault in the add-in's own configuration: the loader brings the real
// framework up for a product whose module folder holds the dump writer
// agent, a child process faults under the entry points' filter, and the
// dump is found in the product's data folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/seh/seh.h"
#include "plugins/descriptor/testing/fake_sources.h"
#include "plugins/helpers/seh_filter.h"
#include "plugins/loader/loader.h"
#include "testing/runtime_root_fixture.h"

namespace plugins {
namespace {

namespace fs = std::filesystem;
using plugins::testing::FakeDumpSource;
using plugins::testing::FakeProductDescriptor;
using plugins::testing::FakeTraceSource;

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

FakeProductDescriptor* g_descriptor = nullptr;
const IProductDescriptor& Descriptor() { return *g_descriptor; }

// The child's exit codes.
constexpr int kDumpTaken = 0;
constexpr int kNoLoader = 2;
constexpr int kFaultNotPassedOn = 3;

// Runs in the child: the loader over the real framework, then a null
// pointer read inside an entry point guarded by the add-in's filter.
[[noreturn]] void FaultInTheAddIn(const std::string& moduleFolder, const std::string& dataFolder) {
  FakeTraceSource::Answers answers;
  answers.folder = Utf16(dataFolder);
  FakeProductDescriptor descriptor(FakeTraceSource::Make(zyn::sOk, true, answers), FakeDumpSource::Make(u"F"),
                                   Utf16(moduleFolder), Utf16(dataFolder));
  g_descriptor = &descriptor;
  LoaderDependencies deps = LoaderDependencies::Default();
  deps.descriptor = &Descriptor;
  Loader::SetDependencies(&deps);
  try {
    (void)Loader::Instance();
  } catch (...) {
    ::_exit(kNoLoader);
  }
  if (!win::InstallSignalBridge()) ::_exit(kNoLoader);
  static volatile int* volatile null_pointer = nullptr;
  uint32_t outer_code = 0;
  win::TryExcept(
      [] {
        win::TryExcept(
            []() __attribute__((no_sanitize("undefined"))) { return *null_pointer; },
            [](uint32_t code, win::EXCEPTION_POINTERS* p) { return helpers::SehFilter(code, p); },
            [](uint32_t) { return -1; });
      },
      [](uint32_t, win::EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; },
      [&](uint32_t code) { outer_code = code; });
  ::_exit(outer_code == win::EXCEPTION_ACCESS_VIOLATION ? kDumpTaken : kFaultNotPassedOn);
}

class LoaderDumpTest : public zyn::testing::RuntimeRootTest {};

TEST_F(LoaderDumpTest, AFaultThroughTheFilterLeavesADumpInTheDataFolder) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a hardware fault runs the filter in a signal handler";
#endif
  // Folders as the product gives them: no separator at the end.
  const std::string moduleFolder = temp() + "/Product";
  const std::string dataFolder = temp() + "/Data";
  fs::create_directories(moduleFolder);
  fs::create_directories(dataFolder);
  fs::copy_file(ZYN_CRASH_SCRIBE_HOST, moduleFolder + "/crash_scribe_host.exe");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) FaultInTheAddIn(moduleFolder, dataFolder);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kDumpTaken);

  std::vector<std::string> dumps;
  for (const fs::directory_entry& entry : fs::directory_iterator(dataFolder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".dmp")) dumps.push_back(name);
  }
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].rfind("prefix.F_", 0), 0u) << dumps[0];
  EXPECT_NE(dumps[0].find("_" + std::to_string(child) + ".OMPL"), std::string::npos) << dumps[0];
}

}  // namespace
}  // namespace plugins
