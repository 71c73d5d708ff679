/*
 * Runs a listen port end to end inside one process: create it, collide with its name, then connect
 * a client by the name derived from the instance id and the process id. The request travels
 * through the completion port to the recording processor, which leaves it unaccepted, and the
 * client learns of the refusal from its next receive. Worker threads are involved, so the test
 * waits for the message before it looks at it.
 */
#include "zyn/transport/alpc/listen_port/alpc_listen_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/transport/alpc/message/alpc_message.h"
#include "zyn/transport/alpc/message/testing/test_codec.h"
#include "zyn/transport/alpc/names/alpc_port_name.h"
#include "zyn/transport/alpc/processor/testing/worker_fakes.h"

namespace zyn::transport::alpc {
namespace {

class AlpcListenPortTest : public zyn::testing::RuntimeRootTest {
 protected:
  testing::RecordingProcessor transport{1};  // accepts nothing: the message refuses the connection
  testing::ThreadsPerTask threads;
};

TEST_F(AlpcListenPortTest, PeersReachTheListenPortByInstanceAndPid) {
  testing::InstallTestCodec();
  AlpcPortProcessor* processor = AlpcPortProcessor::Get(nullptr, &threads);
  ASSERT_NE(processor, nullptr);
  zyn::testing::CapturingTracer tracer;
  uint64_t listen = 0;
  const uint64_t instance = 0x0123456789ABCDEFull;
  ASSERT_EQ(CreateListenPort(instance, u"", nullptr, *processor, &transport, &tracer, listen), 0);
  EXPECT_EQ(AlpcPorts::GetGlobalAlpcPorts().TypeOf(listen), AlpcPorts::Type::Listen);
  // The same instance in the same process gives the same name, so the second creation must fail
  // and leave no index behind.
  uint64_t second = 0;
  EXPECT_EQ(CreateListenPort(instance, u"", nullptr, *processor, &transport, &tracer, second),
            static_cast<result_t>(0x80020224u));  // the name is taken
  EXPECT_EQ(second, 0u);

  // A peer connects with the name it makes from the two numbers; the
  // request reaches the transport, which does not accept it, and the client
  // is refused when the message is disposed of.
  std::u16string name;
  ASSERT_EQ(MakeAlpcPortName(instance, static_cast<uint32_t>(::getpid()), u"", name), 0);
  win::UNICODE_STRING n{static_cast<uint16_t>(name.size() * 2), static_cast<uint16_t>(name.size() * 2), name.c_str()};
  alignas(16) uint8_t buffer[4096] = {};
  auto* m = reinterpret_cast<win::PORT_MESSAGE*>(buffer);
  // Header, data block and 28 bytes of content make 64 bytes of data; with the 40-byte port
  // message in front, the total is 104.
  const size_t data = 24 + 12 + 28;
  m->DataLength = data;
  m->TotalLength = 40 + data;
  alpc_protocol::CommonHeader h{0x0100, 1, 24, 1, 5, 0};
  // The protocol header follows the 40-byte port message and the data block follows that, at 40 +
  // 24 = 64. The content itself stays zero from the buffer's initialiser.
  std::memcpy(buffer + 40, &h, 24);
  alpc_protocol::DataBlock d{1, 0, 0, 28};
  std::memcpy(buffer + 64, &d, 12);
  win::HANDLE client = nullptr;
  const win::ALPC_PORT_ATTRIBUTES pa = ConnectPortAttributes(2);
  // Success here means only that the request was sent; the refusal is seen in the receive below.
  ASSERT_EQ(win::NtAlpcConnectPort(&client, &n, nullptr, &pa, 0, nullptr, m, nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(transport.WaitFor(1));
  EXPECT_EQ(transport.m_types[0], AlpcMessage::Type::ConnectionRequest);
  size_t length = 4096;
  EXPECT_EQ(win::NtAlpcSendWaitReceivePort(client, 0, nullptr, nullptr, m, &length, nullptr, nullptr),
            win::STATUS_PORT_CONNECTION_REFUSED);
  win::CloseHandle(client);

  // The port leaves the table before the processor is released, and the threads are joined last,
  // while the fixture's recording processor still exists.
  EXPECT_EQ(AlpcPorts::GetGlobalAlpcPorts().RemovePort(listen), 0);
  processor->Release();
  threads.Join();
}

}  // namespace
}  // namespace zyn::transport::alpc
