// platform/win/module/testing/fixture_entry.cpp
//
// A shared object with a module entry for the module stand-in's tests: each
// call appends "<reason> <reserved null or not>" as a line to the file that
// ZYN_FIXTURE_ENTRY_LOG names; ZYN_FIXTURE_ENTRY_FAIL set makes the attach
// answer 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int zynModuleEntry(void*, uint32_t reason, void* reserved) {
  if (const char* log = std::getenv("ZYN_FIXTURE_ENTRY_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%u %s\n", reason, reserved != nullptr ? "ending" : "free");
      std::fclose(f);
    }
  }
  return reason == 1 && std::getenv("ZYN_FIXTURE_ENTRY_FAIL") != nullptr ? 0 : 1;
}
