// The started process of the process-start tests. "exit": ends at once.
// Otherwise argv[1] is the layer's 16-byte instance identifier in hex: the
// program signals its ready event and stays until its parent is gone or it
// is killed.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zyn/legacy/name_service/name_service.h"
#include "zyn/legacy/process_start/process_start.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "exit") == 0) return 0;
  if (std::strlen(argv[1]) != 32) return 3;
  uint8_t identifier[16];
  for (int i = 0; i < 16; ++i) {
    const char pair[3] = {argv[1][2 * i], argv[1][2 * i + 1], 0};
    identifier[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
  }
  zyn::legacy::SetLegacyInstanceIdentifier(identifier);
  if (zyn::legacy::SignalOwnReadyEvent(nullptr) == nullptr) return 2;
  const pid_t parent = ::getppid();
  for (int i = 0; i < 6000 && ::getppid() == parent; ++i) ::usleep(10000);
  return 0;
}
