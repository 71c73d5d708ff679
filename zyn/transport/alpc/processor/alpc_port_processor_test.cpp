/*
 * Runs the processor on real threads against an echo server in the same process, and checks the
 * pool's size, its shutdown and what reaches a port's processor. The fixture takes one reference
 * to the singleton and gives it back in TearDown, so the next test builds its own. Workers
 * progress on their own time, so the tests poll the counts or wait on the recorder before they
 * assert.
 */
#include "zyn/transport/alpc/processor/alpc_port_processor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "platform/win/alpc/testing/echo_server.h"
#include "testing/eventually.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/transport/alpc/message/alpc_message.h"
#include "zyn/transport/alpc/message/testing/test_codec.h"
#include "zyn/transport/alpc/ports/alpc_ports.h"
#include "zyn/transport/alpc/processor/testing/worker_fakes.h"

namespace zyn::transport::alpc {
namespace {

using testing::RecordingProcessor;
using testing::ThreadsPerTask;

using zyn::testing::Eventually;

class AlpcPortProcessorTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    zyn::testing::RuntimeRootTest::SetUp();
    testing::InstallTestCodec();
    m_processor = AlpcPortProcessor::Get(nullptr, &m_threads);
    ASSERT_NE(m_processor, nullptr);
  }
  void TearDown() override {
    if (m_processor) m_processor->Release();
    // Release has already waited for the workers to leave their loop; Join then collects the
    // threads themselves, before the members they use are destroyed.
    m_threads.Join();
    zyn::testing::RuntimeRootTest::TearDown();
  }
  std::u16string Name(const char* tail) {
    const std::string text = "\\RPC Control\\Proc" + std::to_string(::getpid()) + tail;
    return std::u16string(text.begin(), text.end());
  }
  RecordingProcessor recorder;  // outlives the workers
  ThreadsPerTask m_threads;
  AlpcPortProcessor* m_processor = nullptr;
};

TEST_F(AlpcPortProcessorTest, TwoWorkersWaitAndTheLastReleaseEndsThem) {
  EXPECT_TRUE(Eventually([&] { return m_processor->WaitingWorkers() == 2; }));
  EXPECT_EQ(m_processor->StartWorker(), 0);  // two wait already: none more
  EXPECT_TRUE(Eventually([&] { return m_processor->RunningWorkers() == 2; }));
  // A null thread provider works here because the singleton exists; the extra reference is given
  // back so that TearDown's Release is still the last.
  AlpcPortProcessor* again = AlpcPortProcessor::Get(nullptr, nullptr);
  EXPECT_EQ(again, m_processor);
  again->Release();
}

TEST_F(AlpcPortProcessorTest, AFailedAcquireIsNotCountedAsRunning) {
  EXPECT_TRUE(Eventually([&] { return m_processor->WaitingWorkers() == 2; }));
  // This is the last reference, so the singleton goes away and the next Get has to build a new
  // one.
  m_processor->Release();
  m_processor = nullptr;
  m_threads.Join();
  m_threads.m_fail = true;
  // If the failed start stayed counted as running, the destructor inside this Get would wait
  // forever instead of letting it return null.
  EXPECT_EQ(AlpcPortProcessor::Get(nullptr, &m_threads), nullptr);  // its workers cannot start: no processor
  m_threads.m_fail = false;
}

TEST_F(AlpcPortProcessorTest, MessagesAndALostPeerReachThePortsProcessor) {
  win::alpc_testing::EchoServer server;
  ASSERT_EQ(server.Start(Name("Echo"), win::alpc_testing::EchoMode::kHang, ""), 0);
  const std::u16string name = Name("Echo");
  win::UNICODE_STRING n = win::alpc_testing::MakeName(name);
  win::ALPC_PORT_ATTRIBUTES pa{};
  pa.SecurityQos = {12, 2, 1, 0, 0};
  alignas(16) uint8_t buffer[4096] = {};
  auto* m = reinterpret_cast<win::PORT_MESSAGE*>(buffer);
  // A connection request that is a valid message (the accept repeats it).
  const size_t data = 24 + 12 + 28;
  // The data is 24 + 12 + 28 = 64 bytes and the total 40 + 64 = 104: common header at offset 40,
  // data block at 64, and 28 bytes left zero from 76 on.
  m->DataLength = data;
  m->TotalLength = 40 + data;
  alpc_protocol::CommonHeader h{0x0100, 2, 24, 1, 1, 0};
  std::memcpy(buffer + 40, &h, 24);
  alpc_protocol::DataBlock d{1, 0, 0, 28};
  std::memcpy(buffer + 64, &d, 12);
  win::HANDLE client = nullptr;
  ASSERT_EQ(win::NtAlpcConnectPort(&client, &n, nullptr, &pa, 0, nullptr, m, nullptr, nullptr, nullptr, nullptr), 0);
  uint64_t index = 0;
  ASSERT_EQ(AlpcPorts::GetGlobalAlpcPorts().AddPort(AlpcPorts::Type::Outgoing, client, &recorder, index), 0);
  ASSERT_EQ(m_processor->AddAlpcPort(index), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.m_types[0], AlpcMessage::Type::ConnectionAccept);
  // The echo server runs in the test's own process, so the sender's pid is this one.
  EXPECT_EQ(recorder.m_pids[0], static_cast<uint64_t>(::getpid()));
  server.Stop();  // the server's ports close
  ASSERT_TRUE(recorder.WaitFor(2));
  EXPECT_EQ(recorder.m_types[1], AlpcMessage::Type::PortClosed);
  ASSERT_EQ(AlpcPorts::GetGlobalAlpcPorts().RemovePort(index), 0);
  // A removed port's index is still known but no longer live, hence the disconnected code; index 0
  // finds no slot at all.
  EXPECT_EQ(m_processor->AddAlpcPort(index), static_cast<result_t>(0x80020223u));
  EXPECT_EQ(m_processor->AddAlpcPort(0), eNotFound);
}

TEST_F(AlpcPortProcessorTest, ARefusedConnectReachesTheProcessorAsPortClosed) {
  win::alpc_testing::EchoServer server;
  ASSERT_EQ(server.Start(Name("Refuse"), win::alpc_testing::EchoMode::kRefuse, ""), 0);
  const std::u16string name = Name("Refuse");
  win::UNICODE_STRING n = win::alpc_testing::MakeName(name);
  win::HANDLE client = nullptr;
  // The connect call itself succeeds; the refusal shows only later, in what a worker hands to the
  // recorder.
  ASSERT_EQ(
      win::NtAlpcConnectPort(&client, &n, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0);
  uint64_t index = 0;
  ASSERT_EQ(AlpcPorts::GetGlobalAlpcPorts().AddPort(AlpcPorts::Type::Outgoing, client, &recorder, index), 0);
  ASSERT_EQ(m_processor->AddAlpcPort(index), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.m_types[0], AlpcMessage::Type::PortClosed);
  ASSERT_EQ(AlpcPorts::GetGlobalAlpcPorts().RemovePort(index), 0);
}

}  // namespace
}  // namespace zyn::transport::alpc
