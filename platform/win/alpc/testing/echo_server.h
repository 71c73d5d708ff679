// platform/win/alpc/testing/echo_server.h
//
// `win::alpc_testing::EchoServer`: a connection port served by one thread
// over a completion port, for tests and benchmarks (in-process or in the
// peer helper). Requests are answered with their own data, the first 8
// bytes replaced by the sender's process id as the receiver saw it; a
// request that brings a view gets its view's FNV-1a hash and size as data,
// every byte of the view inverted, and the view given back.
//
//   win::alpc_testing::EchoServer server;
//   ASSERT_EQ(server.Start(u"\\RPC Control\\echo", win::alpc_testing::EchoMode::kEcho, ""), 0);
//
// Start and Stop from one thread; the serving thread is its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "platform/win/alpc/alpc.h"

namespace win::alpc_testing {

enum class EchoMode {
  kEcho,    // accept and answer
  kRefuse,  // refuse every connection
  kHang,    // accept, take requests, never answer
};

// The FNV-1a hash the server answers a view with.
uint64_t ViewHash(const void* data, size_t size);

// A UNICODE_STRING over `text` (which must outlive it).
UNICODE_STRING MakeName(std::u16string_view text);

class EchoServer {
 public:
  EchoServer() = default;
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // EchoServer::Start()
  //
  // Creates the port `name` (guarded by the SDDL text `sddl` unless empty)
  // and starts serving it. The port's status (0 on success).
  NTSTATUS Start(std::u16string_view name, EchoMode mode, std::string_view sddl);
  // EchoServer::Stop(): ends the thread and closes every port.
  void Stop();

 private:
  void Serve();
  std::u16string m_name;
  EchoMode m_mode = EchoMode::kEcho;
  HANDLE m_port = nullptr;
  HANDLE m_completion = nullptr;
  std::thread m_thread;
};

}  // namespace win::alpc_testing
