// apps/demo/product_process.cpp
#include "apps/demo/product_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace zyn::demo {

ProductProcess::ProductProcess(std::string executable, std::string folder, std::string hold)
    : m_executable(std::move(executable)), m_folder(std::move(folder)), m_hold(std::move(hold)) {}

ProductProcess::~ProductProcess() { (void)End(SIGTERM); }

bool ProductProcess::Start(std::string& why) {
  int pipeEnds[2];
  // O_CLOEXEC keeps both pipe ends out of the started process. The copy that dup2 makes on its
  // standard output does not carry the flag, so that is the one write end it holds.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return why = std::strerror(errno), false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  std::vector<std::string> args = {m_executable, "--folder", m_folder};
  if (!m_hold.empty()) args.insert(args.end(), {"--hold", m_hold});
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must stay unchanged from here until
  // posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&m_pid, m_executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  // posix_spawn returns its error number instead of setting errno. The pid is put back to -1 so
  // that a later End finds nothing to signal.
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    m_pid = -1;
    return why = "posix_spawn: " + std::string(std::strerror(spawned)), false;
  }
  m_output = pipeEnds[0];
  // Its first line says it is ready (its later output is not read).
  std::string line;
  // One deadline covers the whole loop: if the first bytes come after 20 s, the next poll may wait
  // 40 s at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{m_output, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
      why = "no ready line within 60 s";
      (void)End(SIGKILL);
      return false;
    }
    char buffer[256];
    const ssize_t got = ::read(m_output, buffer, sizeof buffer);
    if (got <= 0) {
      why = "it ended before it was ready (exit status " + std::to_string(End(SIGKILL)) + ")";
      return false;
    }
    line.append(buffer, static_cast<size_t>(got));
  }
  if (line.rfind("ready ", 0) != 0) {
    why = "it said \"" + line.substr(0, line.find('\n')) + "\"";
    (void)End(SIGKILL);
    return false;
  }
  return true;
}

int ProductProcess::End(int signal) {
  // A pid of 0 or -1 would make kill address a whole group of processes. The test also makes a
  // second End harmless, such as the destructor's after an explicit one.
  if (m_pid <= 0) return -1;
  (void)::kill(m_pid, signal);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
  if (m_output >= 0) ::close(m_output);
  m_output = -1;
  return status;
}

}  // namespace zyn::demo
