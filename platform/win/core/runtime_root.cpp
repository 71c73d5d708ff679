#include "platform/win/core/runtime_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace win {

std::string RuntimeRoot() {
  const char* env = std::getenv("ZYN_RUNTIME_DIR");
  std::string root = (env != nullptr && *env != '\0') ? std::string(env)
                                                      : "/tmp/zyn-runtime-" + std::to_string(::getuid());
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Create every missing component; an existing folder is fine.
  for (size_t pos = 1; pos <= root.size(); ++pos) {
    if (pos == root.size() || root[pos] == '/') {
      std::string part = root.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
  }
  return root;
}

}  // namespace win
