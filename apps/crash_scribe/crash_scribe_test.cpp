// apps/crash_scribe/crash_scribe_test.cpp
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/win/module/module.h"
#include "platform/win/seh/seh.h"
#include "testing/runtime_root_fixture.h"

namespace {

namespace fs = std::filesystem;

using FullFn = int32_t (*)(const win::EXCEPTION_POINTERS*);
using TinyFn = int32_t (*)();

class CrashScribeTest : public zyn::testing::RuntimeRootTest {
 protected:
  static std::u16string ModulePath() {
    const std::string path = std::string(ZYN_CRASH_SCRIBE_FOLDER) + "/CrashScribe.dll";
    return std::u16string(path.begin(), path.end());
  }
  // Counts the ".done" markers, which the agent writes only after the dump itself is flushed, so a
  // dump that failed halfway is not counted.
  size_t DumpsDone() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("CrashScribe_", 0) == 0 && name.size() > 5 && name.ends_with(".done")) ++n;
    }
    return n;
  }
};

TEST_F(CrashScribeTest, BothExportsWriteADumpIntoTheRuntimeRoot) {
  win::HMODULE module = win::LoadLibraryW(ModulePath().c_str());
  ASSERT_NE(module, nullptr);
  auto full = reinterpret_cast<FullFn>(win::GetProcAddress(module, "ScribeFullImage"));
  auto tiny = reinterpret_cast<TinyFn>(win::GetProcAddress(module, "ScribeTinyImage"));
  ASSERT_NE(full, nullptr);
  ASSERT_NE(tiny, nullptr);

  win::EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xE0434352u;
  win::CONTEXT context{};
  win::EXCEPTION_POINTERS pointers{&record, &context};
  // The marker is looked for straight after the call, with no waiting, so the export must not
  // return before the agent has finished.
  EXPECT_EQ(full(&pointers), 1);
  EXPECT_EQ(DumpsDone(), 1u);
  EXPECT_EQ(tiny(), 1);
  // Both dumps carry the same process id and may fall in the same second; the request number,
  // raised with each launch, keeps their names apart, so the second adds a file instead of
  // overwriting the first.
  EXPECT_EQ(DumpsDone(), 2u);
  EXPECT_TRUE(win::FreeLibrary(module));
}

}  // namespace
