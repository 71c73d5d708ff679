// testing/peer/peer_process.h
//
// `zyn::testing::PeerProcess`: a second process for tests, the helper program
// `zyn_peer_helper` started with a control socket at descriptor 3 (and any
// further descriptors the test passes). The test sends it one command line at
// a time and reads one reply line; the commands are listed in peer_helper.cpp.
//
//   zyn::testing::PeerProcess peer;
//   ASSERT_TRUE(peer.Start());
//   EXPECT_EQ(peer.Call("pid"), "ok " + std::to_string(peer.pid()));
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/process/process.h"
#include "testing/peer/peer_hex.h"

namespace zyn::testing {

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // PeerProcess::Start()
  //
  // Starts the helper with `args` after its name and `descriptors` ({number
  // in the helper, descriptor here}, numbers above 3) besides the control
  // socket. False (with a GoogleTest failure) when it cannot be started.
  bool Start(std::vector<std::string> args = {}, std::vector<std::pair<int, int>> descriptors = {});

  // PeerProcess::Call()
  //
  // Sends `command` and returns the helper's reply line ("ok ..." or
  // "error <number>"); "lost" when the helper closed its end.
  std::string Call(const std::string& command);

  // PeerProcess::Send()
  //
  // Sends `command` without waiting for a reply (for "exit" and "hang").
  void Send(const std::string& command);

  uint32_t pid() const { return m_child.pid(); }
  win::ChildProcess& child() { return m_child; }

  // The path of the helper program.
  static std::string HelperPath();

 private:
  win::ChildProcess m_child;
  int m_control = -1;
  std::string m_pending;  // bytes read past the last reply
};

}  // namespace zyn::testing
