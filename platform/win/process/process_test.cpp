/*
 * Drives the process functions against real child processes. Most tests start a helper through
 * PeerProcess, steer it with text commands and then check what this process can observe from
 * outside. `Call` is used where a reply is compared and `Send` where none is read, as with an exit
 * command. Checks that a process is gone come after a successful Wait on the child, because an
 * ended but unreaped child keeps its process id.
 */
#include "platform/win/process/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/core/error.h"
#include "testing/peer/peer_process.h"

namespace win {
namespace {

using zyn::testing::PeerProcess;

TEST(Process, WaitGivesTheExitCodeAndTimesOutWhileRunning) {
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  uint32_t code = 0;
  // A zero time-out only polls, so this returns at once while the peer is still running.
  EXPECT_EQ(peer.child().Wait(0, &code), WAIT_TIMEOUT);
  EXPECT_EQ(peer.Call("pid"), "ok " + std::to_string(peer.pid()));
  peer.Send("exit 42");
  ASSERT_EQ(peer.child().Wait(INFINITE, &code), WAIT_OBJECT_0);
  EXPECT_EQ(code, 42u);
  // Clearing `code` proves that the second Wait writes the exit code again, although the child was
  // already reaped by the first.
  code = 0;
  EXPECT_EQ(peer.child().Wait(0, &code), WAIT_OBJECT_0);  // reported again
  EXPECT_EQ(code, 42u);
  // Once reaped, the process id may be given to another process, so Terminate has to refuse
  // instead of signalling it.
  EXPECT_FALSE(peer.child().Terminate());
}

TEST(Process, TerminatedChildReportsTheSignal) {
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  peer.Send("hang");
  ASSERT_TRUE(peer.child().Terminate());
  uint32_t code = 0;
  ASSERT_EQ(peer.child().Wait(INFINITE, &code), WAIT_OBJECT_0);
  EXPECT_EQ(code, 128u + 9u);
}

TEST(Process, ChildGetsExactlyTheListedDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);                   // neither end close-on-exec
  const int stray = ::open("/dev/null", O_RDONLY);  // inheritable, not listed
  ASSERT_GE(stray, 0);
  // The 12 bytes stay in the pipe's buffer, so they can be written before the child exists.
  ASSERT_EQ(::write(pipe_fds[1], "through fd 7", 12), 12);
  ::close(pipe_fds[1]);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({}, {{7, pipe_fds[0]}}));
  ::close(pipe_fds[0]);
  ::close(stray);
  // Only 7 comes from this test's list. The unlisted `stray` would show up as a further number.
  EXPECT_EQ(peer.Call("fds"), "ok 0,1,2,3,7");
  EXPECT_EQ(peer.Call("read-fd 7"),
            "ok " + zyn::testing::ToHex({'t', 'h', 'r', 'o', 'u', 'g', 'h', ' ', 'f', 'd', ' ', '7'}));
}

TEST(Process, DescriptorsMayMoveOverEachOther) {
  int a[2], b[2];
  // Both pipes are close-on-exec here, unlike in the test above, yet the listed ends must still
  // survive the exec.
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::write(a[1], "A", 1), 1);
  ASSERT_EQ(::write(b[1], "B", 1), 1);
  ::close(a[1]);
  ::close(b[1]);
  // a's read end goes to b's number and b's to a's.
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({}, {{b[0] + 10, a[0]}, {a[0] + 10, b[0]}}));
  // Replies are in hexadecimal: 41 is the "A" written to a, 42 the "B" written to b. Mixed-up
  // descriptors would swap the two.
  EXPECT_EQ(peer.Call("read-fd " + std::to_string(b[0] + 10)), "ok 41");
  EXPECT_EQ(peer.Call("read-fd " + std::to_string(a[0] + 10)), "ok 42");
  ::close(a[0]);
  ::close(b[0]);
}

TEST(Process, SpawnFailures) {
  ChildProcess child;
  EXPECT_EQ(SpawnProcess({"/nonexistent/program", {"x"}, std::nullopt, {}}, &child), ERROR_FILE_NOT_FOUND);
  // "/" exists but is a directory, which cannot be executed, so the error differs from that of a
  // missing program.
  EXPECT_EQ(SpawnProcess({"/", {"x"}, std::nullopt, {}}, &child), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SpawnProcess({PeerProcess::HelperPath(), {}, std::nullopt, {}}, &child), ERROR_INVALID_PARAMETER);
  // 999 is taken to be a number that is not open in this process.
  EXPECT_EQ(SpawnProcess({PeerProcess::HelperPath(), {"x"}, std::nullopt, {{4, 999}}}, &child),
            ERROR_INVALID_PARAMETER);
  // The same object went through all four failures and must still hold no child.
  EXPECT_FALSE(child.running());
}

TEST(Process, InheritedSelfHandleLetsTheChildWatchItsParent) {
  const int self = OpenSelfHandle(true);
  ASSERT_GE(self, 0);
  EXPECT_EQ(::fcntl(self, F_GETFD) & FD_CLOEXEC, 0);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({}, {{5, self}}));
  // Descriptor 5 in the child refers to this test process, which is still running, so the child's
  // poll times out.
  EXPECT_EQ(peer.Call("wait-process 5 0"), "ok " + std::to_string(WAIT_TIMEOUT));
  ::close(self);
  const int private_handle = OpenSelfHandle(false);
  ASSERT_GE(private_handle, 0);
  EXPECT_NE(::fcntl(private_handle, F_GETFD) & FD_CLOEXEC, 0);
  ::close(private_handle);

  // And the other way round: this process watches the peer end.
  const int peer_fd = OpenProcessDescriptor(peer.pid());
  ASSERT_GE(peer_fd, 0);
  EXPECT_EQ(WaitForProcess(peer_fd, 0), WAIT_TIMEOUT);
  peer.Send("exit 0");
  // The end is seen through the separate descriptor, although nothing in this test has called Wait
  // on `peer.child()`.
  EXPECT_EQ(WaitForProcess(peer_fd, INFINITE), WAIT_OBJECT_0);
  ::close(peer_fd);
}

TEST(Process, ReadsAnotherProcessesMemory) {
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  const std::string reply = peer.Call("secret");
  ASSERT_EQ(reply.substr(0, 3), "ok ");
  // The reply is "ok", a hexadecimal address and a decimal length. With "ok 55d0 15" the second
  // space is at 7, so the address is the 4 characters from 3 and the length starts at 8.
  const size_t space = reply.find(' ', 3);
  const uint64_t address = std::strtoull(reply.substr(3, space - 3).c_str(), nullptr, 16);
  const size_t length = std::stoul(reply.substr(space + 1));
  std::string buffer(length, '\0');
  size_t read = 0;
  ASSERT_TRUE(ReadRemoteMemory(peer.pid(), address, buffer.data(), length, &read)) << GetLastError();
  EXPECT_EQ(read, length);
  EXPECT_EQ(buffer, "zyn peer secret");

  char byte = 0;
  EXPECT_FALSE(ReadRemoteMemory(peer.pid(), 0x10, &byte, 1, &read));
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  // `read` still held 15 from the successful call, so 0 shows that a failed call reports its count
  // too.
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(IsProtectedProcess(peer.pid()));

  // Different starting values keep the comparison below from passing when neither call has written
  // anything.
  uint32_t mine = 7, theirs = 9;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<uint32_t>(::getpid()), &mine));
  ASSERT_TRUE(ProcessIdToSessionId(peer.pid(), &theirs));
  EXPECT_EQ(mine, theirs);  // a child stays in its parent's session

  peer.Send("exit 0");
  uint32_t code = 0;
  ASSERT_EQ(peer.child().Wait(INFINITE, &code), WAIT_OBJECT_0);
  EXPECT_FALSE(ProcessIdToSessionId(peer.pid(), &theirs));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReadRemoteMemory(peer.pid(), address, buffer.data(), length, &read));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcessDescriptor(peer.pid()), -1);
}

TEST(Process, CreationTimeIsThePeersOwnAndGoesWithIt) {
  uint64_t mine = 0, again = 0;
  ASSERT_TRUE(GetProcessCreationTime(static_cast<uint32_t>(::getpid()), &mine));
  ASSERT_TRUE(GetProcessCreationTime(static_cast<uint32_t>(::getpid()), &again));
  EXPECT_EQ(mine, again);
  EXPECT_GT(mine, 116444736000000000ull);  // after 1970
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  uint64_t theirs = 0;
  ASSERT_TRUE(GetProcessCreationTime(peer.pid(), &theirs));
  // Equality is allowed because both processes may have started within the same 10 ms clock tick.
  EXPECT_GE(theirs, mine);
  peer.Send("exit 0");
  uint32_t code = 0;
  ASSERT_EQ(peer.child().Wait(INFINITE, &code), WAIT_OBJECT_0);
  EXPECT_FALSE(GetProcessCreationTime(peer.pid(), &theirs));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetProcessCreationTime(0, &theirs));
}

TEST(Process, ReleasedChildRunsOn) {
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  const uint32_t pid = peer.pid();
  // Opened before Release, while the child cannot yet be reaped and its process id is certain to
  // be its own.
  const int watch = OpenProcessDescriptor(pid);
  ASSERT_GE(watch, 0);
  EXPECT_EQ(peer.child().Release(), pid);
  EXPECT_FALSE(peer.child().running());
  EXPECT_EQ(WaitForProcess(watch, 0), WAIT_TIMEOUT);  // not killed
  // Release gives up only the ownership of the process; the command channel to the peer still
  // works.
  peer.Send("exit 0");
  EXPECT_EQ(WaitForProcess(watch, INFINITE), WAIT_OBJECT_0);
  ::close(watch);
}

}  // namespace
}  // namespace win
