// platform/win/rpc/runtime.cpp
//
// What the runtime's source files share (internal/runtime.h): random UUIDs,
// the hash that names endpoint files, the making of the runtime's folders
// and the start time that tells one process from a later one with its id.
// The runtime itself: client.cpp, server.cpp, context_handles.cpp and
// socket_io.cpp.
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/win/rpc/internal/runtime.h"

namespace win {

namespace rpc_detail {

UUID RandomUuid() {
  UUID u{};
  uint8_t bytes[16];
  size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
  std::memcpy(&u, bytes, sizeof u);
  u.Data3 = static_cast<uint16_t>((u.Data3 & 0x0FFF) | 0x4000);
  u.Data4[0] = static_cast<uint8_t>((u.Data4[0] & 0x3F) | 0x80);
  return u;
}

uint64_t Fnv1a64(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

bool MakeDirectories(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string part = path.substr(0, at);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

uint64_t ProcessStartTime(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
    if (i == 19) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace rpc_detail

}  // namespace win
