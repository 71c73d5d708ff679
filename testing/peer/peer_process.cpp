/*
 * Runs the helper as a child process and talks to it in newline-ended text over a socket pair.
 * Start has to succeed before Send or Call, since it sets the descriptor both use. Call reads
 * until a whole line is there and keeps surplus bytes in m_pending for the next call.
 */
#include "testing/peer/peer_process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace zyn::testing {

PeerProcess::~PeerProcess() {
  if (m_control >= 0) ::close(m_control);
  // The child object kills and reaps a helper that is still running.
}

std::string PeerProcess::HelperPath() { return ZYN_PEER_HELPER_PATH; }

bool PeerProcess::Start(std::vector<std::string> args, std::vector<std::pair<int, int>> descriptors) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair: " << errno;
    return false;
  }
  std::vector<std::string> argv = {"zyn_peer_helper"};
  argv.insert(argv.end(), args.begin(), args.end());
  descriptors.emplace_back(3, pair[1]);
  // The child's end is closed here whether or not the spawn worked; while a copy stayed open, recv
  // would not report the end of the stream when the helper exits.
  const uint32_t error = win::SpawnProcess({HelperPath(), argv, std::nullopt, descriptors}, &m_child);
  ::close(pair[1]);
  if (error != 0) {
    ::close(pair[0]);
    ADD_FAILURE() << "cannot start " << HelperPath() << ": error " << error;
    return false;
  }
  m_control = pair[0];
  return true;
}

void PeerProcess::Send(const std::string& command) {
  const std::string line = command + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // send may take only part of the line, so the loop continues from done. MSG_NOSIGNAL makes a
    // closed peer an error instead of a SIGPIPE.
    const ssize_t n = ::send(m_control, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string PeerProcess::Call(const std::string& command) {
  Send(command);
  while (true) {
    const size_t eol = m_pending.find('\n');
    if (eol != std::string::npos) {
      std::string reply = m_pending.substr(0, eol);
      m_pending.erase(0, eol + 1);
      return reply;
    }
    char buffer[4096];
    const ssize_t n = ::recv(m_control, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "lost";
    m_pending.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace zyn::testing
