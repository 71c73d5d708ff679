// The endpoint mapper's folder holds only what it wrote, but anyone who can
// write there may put a FIFO, a link to an endless file, a huge file or a
// folder under a record's name: enumerations skip them and never block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/rpc/internal/runtime.h"
#include "platform/win/rpc/rpc.h"
#include "testing/runtime_root_fixture.h"

namespace win {
namespace {

class EpmapTest : public zyn::testing::RuntimeRootTest {
 protected:
  void TearDown() override {
    RpcMgmtStopServerListening(nullptr);
    zyn::testing::RuntimeRootTest::TearDown();
  }
};

RPC_IF_ID IfId() {
  RPC_IF_ID id{};
  EXPECT_EQ(UuidFromStringA("6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b", &id.Uuid), RPC_S_OK);
  id.VersMajor = 2;
  return id;
}

std::vector<std::string> Annotations() {
  RPC_IF_ID id = IfId();
  std::vector<std::string> out;
  RPC_EP_INQ_HANDLE inq = nullptr;
  EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &id, RPC_C_VERS_ALL, nullptr, &inq), RPC_S_OK);
  char* annotation = nullptr;
  while (RpcMgmtEpEltInqNextA(inq, nullptr, nullptr, nullptr, &annotation) == RPC_S_OK) {
    out.emplace_back(annotation != nullptr ? annotation : "");
    RpcStringFreeA(&annotation);
  }
  EXPECT_EQ(RpcMgmtEpEltInqDone(&inq), RPC_S_OK);
  return out;
}

TEST_F(EpmapTest, HostileFilesUnderRecordNamesAreSkipped) {
  ASSERT_EQ(RpcServerUseProtseqA("ncalrpc", 1234, nullptr), RPC_S_OK);
  RPC_BINDING_VECTOR* bindings = nullptr;
  ASSERT_EQ(RpcServerInqBindings(&bindings), RPC_S_OK);
  RPC_SERVER_INTERFACE iface_record{};
  iface_record.Length = sizeof iface_record;
  iface_record.InterfaceId.SyntaxGUID = IfId().Uuid;
  iface_record.InterfaceId.SyntaxVersion = {2, 0};
  ASSERT_EQ(RpcEpRegisterA(&iface_record, bindings, nullptr, "the record"), RPC_S_OK);

  const std::string dir = root() + "/rpc/epmap";
  ASSERT_EQ(::mkfifo((dir + "/fifo.ep").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/endless.ep").c_str()), 0);
  const int big = ::open((dir + "/huge.ep").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(big, 0);
  ASSERT_EQ(::ftruncate(big, off_t{1} << 30), 0);  // sparse: no disk used
  ::close(big);
  ASSERT_EQ(::mkdir((dir + "/folder.ep").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("fifo.ep", (dir + "/link.ep").c_str()), 0);

  EXPECT_EQ(Annotations(), std::vector<std::string>{"the record"});
  EXPECT_EQ(RpcEpUnregister(&iface_record, bindings, nullptr), RPC_S_OK);
  EXPECT_EQ(Annotations(), std::vector<std::string>{});
  // What is not a record is left alone.
  struct stat st {};
  EXPECT_EQ(::lstat((dir + "/fifo.ep").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  RpcBindingVectorFree(&bindings);
}

}  // namespace
}  // namespace win
