#include "testing/runtime_root_fixture.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zyn::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zyn-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void RuntimeRootTest::SetUp() {
  root_ = new TempDir();
  temp_ = new TempDir();
  ::setenv("ZYN_RUNTIME_DIR", root_->path().c_str(), 1);
}

void RuntimeRootTest::TearDown() {
  ::unsetenv("ZYN_RUNTIME_DIR");
  delete temp_;
  delete root_;
  temp_ = root_ = nullptr;
}

}  // namespace zyn::testing
