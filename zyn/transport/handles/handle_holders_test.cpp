// Tests of the handle holders, against a second process that serves its
// handles through the broker.
#include "zyn/transport/handles/handle_holders.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "testing/peer/peer_process.h"
#include "testing/tracers.h"

namespace zyn::transport {
namespace {

// Checks that the holders close what they were given, in a peer process and in this one. The
// fixture starts the peer, has it start its broker and opens it for handle duplication. Tests then
// put handles there with PutIntoPeer and ask through OpenInPeer whether a value is still open. The
// local tests need no peer: they use memory files as handles and look up the descriptor behind
// each, where -1 means closed.
win::HANDLE MemoryFile() {
  const int fd = ::memfd_create("holder-test", MFD_CLOEXEC);
  return win::HandleFromDescriptor(fd, 0x120089);
}
uint64_t Value(win::HANDLE h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }

class RemoteHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_peer.Start());
    ASSERT_EQ(m_peer.Call("broker-start"), "ok");
    win::HANDLE process = win::OpenProcess(win::PROCESS_DUP_HANDLE, false, m_peer.pid());
    ASSERT_NE(process, nullptr) << win::GetLastError();
    m_process = std::make_shared<PeerProcessHandle>(process);
  }
  // A handle of this process put into the peer; its value there.
  uint64_t PutIntoPeer() {
    // The local handle is closed once it has been duplicated, so what OpenInPeer later reports
    // depends on the peer's copy alone.
    win::HANDLE mine = MemoryFile();
    win::HANDLE there = nullptr;
    EXPECT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), mine, m_process->get(), &there, 0, false,
                                     win::DUPLICATE_SAME_ACCESS))
        << win::GetLastError();
    (void)win::CloseHandle(mine);
    return Value(there);
  }
  bool OpenInPeer(uint64_t value) { return m_peer.Call("handle-open " + std::to_string(value)) == "ok 1"; }

  testing::PeerProcess m_peer;
  std::shared_ptr<PeerProcessHandle> m_process;
  testing::CapturingTracer m_tracer;
};

TEST_F(RemoteHolder, ClosesWhatItHoldsInsideThePeer) {
  const uint64_t a = PutIntoPeer(), b = PutIntoPeer();
  ASSERT_TRUE(OpenInPeer(a));
  ASSERT_TRUE(OpenInPeer(b));
  {
    // The inner scope ends the holder, so its destructor has done the closing before the checks
    // run.
    RemoteHandlesHolder holder(m_process, &m_tracer);
    ASSERT_TRUE(holder.Add(a));
    // Sits between two good values, so that `b` being closed shows a failure does not stop the
    // loop in Clear.
    ASSERT_TRUE(holder.Add(0x7FFFFFF0));  // not valid in the peer
    ASSERT_TRUE(holder.Add(b));
  }
  EXPECT_FALSE(OpenInPeer(a));
  EXPECT_FALSE(OpenInPeer(b));
  EXPECT_TRUE(m_tracer.Contains("rmt\tRemoteHandlesHolder: cannot close remote handle 7ffffff0, err "));
  // One line for three values: the two successful closes trace nothing.
  EXPECT_EQ(m_tracer.lines().size(), 1u);
}

TEST_F(RemoteHolder, TheBrokerRefusesToCloseThePeersOwnHandles) {
  const std::string made = m_peer.Call("handle-make 00");
  ASSERT_EQ(made.substr(0, 3), "ok ");
  // Skips the three characters of "ok " and reads the rest as a decimal value.
  const uint64_t own = std::stoull(made.substr(3));
  {
    RemoteHandlesHolder holder(m_process, &m_tracer);
    ASSERT_TRUE(holder.Add(own));
  }
  // The refused close leaves the handle open, and the holder only traces the error.
  EXPECT_TRUE(OpenInPeer(own));
  EXPECT_TRUE(m_tracer.Contains(", err " + std::to_string(win::ERROR_ACCESS_DENIED)));
}

TEST(RemoteHolderAlone, EmptyHolderCallsNothing) {
  testing::CapturingTracer tracer;
  {
    RemoteHandlesHolder holder(nullptr, &tracer);  // no peer process: any call would fail and be traced
    holder.Clear();
  }
  EXPECT_TRUE(tracer.lines().empty());
}

TEST(LocalHolder, ResetClosesTheOldHandlesAndLeavesEmptySlots) {
  LocalHandlesHolder holder;
  ASSERT_TRUE(holder.Reset(2));
  win::HANDLE a = MemoryFile(), b = MemoryFile();
  holder[0] = a;
  holder[1] = b;
  ASSERT_TRUE(holder.Reset(3));
  EXPECT_EQ(holder.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(holder[i], win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::DescriptorOfHandle(a), -1);
  EXPECT_EQ(win::DescriptorOfHandle(b), -1);

  win::HANDLE kept = MemoryFile(), closed = MemoryFile();
  holder[0] = kept;
  holder[2] = closed;
  // Release leaves INVALID_HANDLE_VALUE in slot 0, so the next Reset passes over `kept` and closes
  // only `closed`; `kept` is then the test's to close.
  EXPECT_EQ(holder.Release(0), kept);
  ASSERT_TRUE(holder.Reset(0));
  EXPECT_EQ(holder.size(), 0u);
  EXPECT_NE(win::DescriptorOfHandle(kept), -1);
  EXPECT_EQ(win::DescriptorOfHandle(closed), -1);
  (void)win::CloseHandle(kept);
}

}  // namespace
}  // namespace zyn::transport
