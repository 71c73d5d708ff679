// platform/win/file/testing/file_fixture.h
//
// Helpers shared by the file stand-in's tests: UTF-16 paths under the test's
// scratch folder, whole-file reads and writes through POSIX, and a fixture that
// disarms injected faults after each test.
//
//   class FileTest : public win::testing::FileFixture {};
//   std::u16string p = Path("a.log");  WriteAll(Native("a.log"), "old");
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/win/file/fault.h"
#include "platform/win/file/text.h"
#include "testing/runtime_root_fixture.h"
#include "testing/utf16.h"

namespace win::testing {

using zyn::testing::U16;

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class FileFixture : public zyn::testing::RuntimeRootTest {
 protected:
  void TearDown() override {
    win::ClearFileFaults();
    zyn::testing::RuntimeRootTest::TearDown();
  }
  // Path of `name` in the scratch folder: UTF-8 for POSIX checks, and the
  // Windows form (backslash before the name) for the calls under test.
  std::string Native(const std::string& name) const { return temp() + "/" + name; }
  std::u16string Path(const std::string& name) const { return U16(temp() + "\\" + name); }
};

}  // namespace win::testing
