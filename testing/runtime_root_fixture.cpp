/*
 * Makes uniquely named folders and gives each test two of them, with ZYN_RUNTIME_DIR naming the
 * first.
 */
#include "testing/runtime_root_fixture.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zyn::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zyn-test-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, so the path is known only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  m_path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal instead of throwing from the destructor.
  std::filesystem::remove_all(m_path, ec);
}

void RuntimeRootTest::SetUp() {
  m_root = new TempDir();
  m_temp = new TempDir();
  ::setenv("ZYN_RUNTIME_DIR", m_root->path().c_str(), 1);
}

void RuntimeRootTest::TearDown() {
  ::unsetenv("ZYN_RUNTIME_DIR");
  delete m_temp;
  delete m_root;
  m_temp = m_root = nullptr;
}

}  // namespace zyn::testing
