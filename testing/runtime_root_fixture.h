// testing/runtime_root_fixture.h
//
// `zyn::testing::RuntimeRootTest`: a GoogleTest fixture that gives each test
// its own fresh runtime root (ZYN_RUNTIME_DIR) and temporary folder, removed
// again after the test, so tests that touch machine-wide stand-in state can run
// in parallel.
//
//   class RegistryTest : public zyn::testing::RuntimeRootTest {};
//   TEST_F(RegistryTest, Persists) { ... root() ... }
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zyn::testing {

// Makes a fresh folder under $TMPDIR (or /tmp) and removes it, with all it
// holds, on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

class RuntimeRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's runtime root (also in ZYN_RUNTIME_DIR while the test runs).
  const std::string& root() const { return m_root->path(); }
  // A scratch folder of the test's own, apart from the runtime root.
  const std::string& temp() const { return m_temp->path(); }

 private:
  TempDir* m_root = nullptr;
  TempDir* m_temp = nullptr;
};

}  // namespace zyn::testing
