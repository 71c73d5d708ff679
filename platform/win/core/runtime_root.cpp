/*
 * Picks the folder for shared state, makes it if missing, and accepts it only if other users
 * cannot tamper with its entries. CheckRuntimeRoot builds the path, creates it, then inspects it
 * first by name and then through an open descriptor; Refusal judges owner and mode. RuntimeRoot
 * wraps this for callers without error handling, turning a refusal into a message and an unusable
 * path. The order of the checks matters, because another user may change the path between them.
 */
#include "platform/win/core/runtime_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace win {
namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the folder `st` describes may not serve this process as its runtime
// root, or empty when it may.
std::string Refusal(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  const uid_t me = ::geteuid();
  const mode_t mode = st.st_mode & 07777;
  // The mask covers the set-ID and sticky bits too, so 02700 is not 0700 and is refused.
  if (st.st_uid == me && mode == 0700) return {};
  if (st.st_uid == 0) {
    // An administrator's folder: shared, but no one else may replace what
    // others put in it.
    if ((mode & (S_IWGRP | S_IWOTH)) == 0 || (mode & S_ISVTX) != 0) return {};
    return "mode " + ModeText(mode) + ": others may replace its entries";
  }
  if (st.st_uid != me) {
    return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(me);
  }
  return "mode " + ModeText(mode) + ", not 0700";
}

}  // namespace

bool CheckRuntimeRoot(std::string* root, std::string* error) {
  const char* env = std::getenv("ZYN_RUNTIME_DIR");
  std::string path =
      (env != nullptr && *env != '\0') ? std::string(env) : "/tmp/zyn-runtime-" + std::to_string(::getuid());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto refuse = [&](const std::string& why) {
    *error = "runtime root " + path + " refused: " + why;
    return false;
  };
  // The missing parents, then the folder itself.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  const bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return refuse(std::string("cannot be made: ") + std::strerror(errno));
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return refuse(std::string("cannot be read: ") + std::strerror(errno));
  if (S_ISLNK(link.st_mode)) return refuse("a symbolic link");
  if (!S_ISDIR(link.st_mode)) return refuse("not a folder");
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refuse(std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  // Made here: 0700 exactly, whatever the umask took away.
  if (stated && made && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) == 0) {
    st.st_mode = (st.st_mode & ~07777) | 0700;
  }
  ::close(fd);
  if (!stated) return refuse(std::string("cannot be read: ") + std::strerror(errno));
  // Device and inode together identify a folder; a difference means the name led to another one
  // between lstat and open.
  if (st.st_dev != link.st_dev || st.st_ino != link.st_ino) return refuse("replaced while it was checked");
  if (const std::string why = Refusal(st); !why.empty()) return refuse(why);
  *root = path;
  return true;
}

std::string RuntimeRoot() {
  std::string root, error;
  if (CheckRuntimeRoot(&root, &error)) return root;
  static std::mutex mu;
  static std::string* reported = new std::string;  // never destroyed: used at exit
  {
    std::lock_guard<std::mutex> lock(mu);
    // Only the latest reason is remembered: reasons A, A, B, A print three lines.
    if (*reported != error) {
      *reported = error;
      std::fprintf(stderr, "zyn: %s\n", error.c_str());
    }
  }
  return kRefusedRuntimeRoot;
}

}  // namespace win
