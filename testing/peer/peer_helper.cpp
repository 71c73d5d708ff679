// zyn_peer_helper: the second process of two-process tests. It reads command
// lines from descriptor 3 and answers each with one line, "ok ..." or
// "error <Windows error>". Binary arguments and results are hexadecimal ("-"
// for none).
//
//   pid                         ok <process id>
//   exit <code>                 ends the process with <code>, no reply
//   hang                        stops answering (sleeps until killed)
//   secret                      ok <address hex> <length>: a buffer holding "zyn peer secret"
//   fds                         ok <open descriptor numbers>
//   read-fd <n>                 ok <hex of everything readable from descriptor n>
//   wait-process <fd> <ms>      ok <wait result> for the process descriptor <fd>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/process/process.h"
#include "testing/peer/peer_process.h"

namespace {

constexpr int kControl = 3;
char g_secret[] = "zyn peer secret";

std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string OpenDescriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

std::string Handle(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "pid") return "ok " + std::to_string(::getpid());
  if (command == "exit") {
    int code = 0;
    in >> code;
    std::_Exit(code);
  }
  if (command == "hang") {
    while (true) ::pause();
  }
  if (command == "secret") {
    char address[32];
    std::snprintf(address, sizeof address, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_secret)));
    return std::string("ok ") + address + " " + std::to_string(sizeof g_secret - 1);
  }
  if (command == "fds") return "ok " + OpenDescriptors();
  if (command == "read-fd") {
    int fd = -1;
    in >> fd;
    const std::string data = ReadAll(fd);
    return "ok " + zyn::testing::ToHex(std::vector<uint8_t>(data.begin(), data.end()));
  }
  if (command == "wait-process") {
    int fd = -1;
    uint32_t ms = 0;
    in >> fd >> ms;
    return "ok " + std::to_string(win::WaitForProcess(fd, ms));
  }
  return "error 1";  // ERROR_INVALID_FUNCTION: an unknown command
}

}  // namespace

int main() {
  std::string pending;
  char buffer[65536];
  while (true) {
    const size_t eol = pending.find('\n');
    if (eol != std::string::npos) {
      const std::string reply = Handle(pending.substr(0, eol)) + "\n";
      pending.erase(0, eol + 1);
      size_t done = 0;
      while (done < reply.size()) {
        const ssize_t n = ::write(kControl, reply.data() + done, reply.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 2;
        done += static_cast<size_t>(n);
      }
      continue;
    }
    const ssize_t n = ::read(kControl, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the test closed its end
    pending.append(buffer, static_cast<size_t>(n));
  }
}
