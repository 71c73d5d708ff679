// zyn/legacy/remote_manager/remote_manager_peer_test.cpp
//
// Two legacy layers in two processes over the real RPC runtime: this test
// and the peer helper each serve "DVRemote:<pid>"; a third process forges a
// ReuseSession.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/peer/peer_process.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/legacy/remote_manager/remote_manager.h"
#include "zyn/legacy/remote_manager/testing/legacy_peer.h"

namespace {

using namespace zyn;
using namespace zyn::legacy;

class LegacyTwoProcessTest : public zyn::testing::RuntimeRootTest {
 protected:
  const uint8_t m_identifier[16] = {0x51, 0x48, 0x2D, 0x44, 0x56, 0x2D, 0x74, 0x77,
                                    0x6F, 0x2D, 0x70, 0x72, 0x6F, 0x63, 0x21, 0x21};
  std::string IdentifierHex() const {
    return zyn::testing::ToHex(std::vector<uint8_t>(std::begin(m_identifier), std::end(m_identifier)));
  }
};

TEST_F(LegacyTwoProcessTest, BindConnectAndACallEachWayAndAForgedReuseSession) {
  RemoteManager local(legacy::testing::TrivialHosts());
  legacy::testing::ServeReversed(local);
  ASSERT_EQ(local.InitDravel(0, nullptr, m_identifier), 0);
  ASSERT_TRUE(local.started());

  zyn::testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_EQ(peer.Call("dv-serve " + IdentifierHex()), "ok");

  // This process to the peer.
  legacy::testing::LegacyClient client;
  ASSERT_EQ(client.Connect(peer.pid(), m_identifier), 0);
  EXPECT_EQ(client.server().processId, peer.pid());
  EXPECT_NE(client.server().sessionId, 0u);
  EXPECT_EQ(client.session()->state(), kSessionBound) << "the server context opened for the peer's session";
  std::vector<uint8_t> reply;
  EXPECT_EQ(client.CallFramework({1, 2, 3}, &reply), 0);
  EXPECT_EQ(reply, (std::vector<uint8_t>{3, 2, 1}));

  // The peer to this process.
  ASSERT_EQ(peer.Call("dv-connect " + std::to_string(::getpid()) + " " + IdentifierHex()), "ok");
  EXPECT_EQ(local.sessionCount(), 1u);
  EXPECT_EQ(peer.Call("dv-call 0a0b0c"), "ok 0 0c0b0a");

  // A third process asks the peer to move this process's session to itself.
  zyn::testing::PeerProcess forger;
  ASSERT_TRUE(forger.Start());
  const std::string forged =
      forger.Call("dv-reuse " + std::to_string(peer.pid()) + " " + IdentifierHex() + " " + std::to_string(::getpid()));
  const std::string denied = "ok " + std::to_string(static_cast<uint32_t>(eAccessDenied)) + " ";
  ASSERT_EQ(forged.rfind(denied, 0), 0u) << forged;
  const std::vector<uint8_t> record = zyn::testing::FromHex(forged.substr(denied.size()));
  ASSERT_EQ(record.size(), sizeof(PeerAddressRecord));
  for (size_t i = 48; i < 64; ++i) EXPECT_EQ(record[i], 0) << "no instance id or salt handed out, byte " << i;

  // The session still serves its own client.
  EXPECT_EQ(client.CallFramework({7}, &reply), 0);
  EXPECT_EQ(reply, (std::vector<uint8_t>{7}));

  // After a reconnect this process moves its session over to the new one
  // and is answered with the server's values of it.
  legacy::testing::LegacyClient renewed;
  ASSERT_EQ(renewed.Bind(peer.pid(), m_identifier), 0);
  PeerAddressRecord mine;
  mine.processId = static_cast<uint32_t>(::getpid());
  mine.sessionId = renewed.session()->ownSessionId();
  ASSERT_EQ(renewed.Reuse(&mine), 0);
  EXPECT_EQ(mine.processId, peer.pid());
  EXPECT_EQ(mine.sessionId, client.server().sessionId);
  EXPECT_EQ(mine.salt, client.server().salt);

  // A client that names an AppContainer is accepted as itself: the peer
  // impersonates it over local RPC while it accepts.
  legacy::testing::LegacyClient contained;
  ASSERT_EQ(contained.Connect(peer.pid(), m_identifier, u"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-1"), 0);
  EXPECT_EQ(contained.CallFramework({4, 5}, &reply), 0);
  EXPECT_EQ(reply, (std::vector<uint8_t>{5, 4}));

  client.Disconnect();
  renewed.Disconnect();
  contained.Disconnect();
  EXPECT_EQ(local.DeinitDravel(), 0);
}

}  // namespace
