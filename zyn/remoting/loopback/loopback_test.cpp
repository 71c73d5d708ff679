// zyn/remoting/loopback/loopback_test.cpp
#include "zyn/remoting/loopback/loopback.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using zyn::objptr_t;
using zyn::remoting::LoopbackPair;
namespace transport = zyn::transport;

// Notes what a session tells its rundown callbacks.
class Rundown final : public transport::ISessionRundownCallback {
 public:
  // Counting starts at zero and nothing is deleted, so refs shows exactly the references others
  // hold on this stack object.
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  void OnClosing(uint32_t code) noexcept override { log += "closing " + std::to_string(code) + ";"; }
  // Both notices append to one string, so a comparison checks their order and number as well as
  // the codes.
  void OnClosed(uint32_t code) noexcept override { log += "closed " + std::to_string(code) + ";"; }
  uint32_t refs = 0;
  std::string log;
};

TEST(LoopbackSession, AnswersTheSessionSlots) {
  LoopbackPair pair;
  objptr_t<transport::ISession> session;
  // Works without a stub or connection, since these slots are answered by the end itself.
  ASSERT_EQ(pair.a.QueryInterface(transport::ISession::uuid, session.VoidRef()), zyn::sOk);
  zyn::anyptr_t peer;
  ASSERT_EQ(session->GetPeerProcessId(&peer), zyn::sOk);
  EXPECT_EQ(peer.serid(), zyn::types::serid_t{transport::kPeerProcessIdSerid});
  ASSERT_NE(peer.object(), nullptr);
  EXPECT_EQ(*static_cast<const uint64_t*>(peer.object()), static_cast<uint64_t>(::getpid())) << "both ends are here";
  EXPECT_EQ(session->Reserved8(), zyn::eNotImplemented);
  objptr_t<zyn::IServiceLocator> remote;
  EXPECT_EQ(session->GetRemoteServiceLocator(remote.Ref()), zyn::eNotImplemented);
  // The locator slot must leave the pointer null as well as report the error.
  EXPECT_FALSE(remote);
}

// Three callbacks cover the cases: one registered before the close, one removed before it, and one
// passed to CloseAsync itself.
TEST(LoopbackSession, RundownCallbacksHearTheCloseOnce) {
  LoopbackPair pair;
  Rundown kept, removed, late;
  EXPECT_EQ(pair.a.AddRundownCallback(&kept), zyn::sOk);
  EXPECT_EQ(pair.a.AddRundownCallback(&removed), zyn::sOk);
  EXPECT_EQ(pair.a.RemoveRundownCallback(&removed), zyn::sOk);
  // Adding took the count to 1, and removal must bring it back to 0 at once, not at the close.
  EXPECT_EQ(removed.refs, 0u) << "released when removed";
  EXPECT_EQ(pair.a.CloseAsync(&late), zyn::sOk);
  EXPECT_EQ(kept.log, "closing 0;closed 0;");
  EXPECT_EQ(late.log, "closing 0;closed 0;");
  EXPECT_EQ(removed.log, "");
  // The callbacks are declared after the pair and so are destroyed before it; a reference still
  // held by the pair would then dangle.
  EXPECT_EQ(kept.refs, 0u) << "dropped after the close";
  EXPECT_EQ(late.refs, 0u);
  EXPECT_EQ(pair.a.Close(), zyn::sOk);
  EXPECT_EQ(kept.log, "closing 0;closed 0;") << "a second close tells nobody";
  // Refusing it matters because its notices have already gone out, so a newcomer would wait for
  // ever.
  EXPECT_EQ(pair.a.AddRundownCallback(&late), zyn::eInvalidState) << "the close has begun";
}

}  // namespace
