// Fuzzes what another process may send an ALPC port of the stand-in: the
// input is a series of datagrams (each a u16 length and its bytes) sent on a
// raw connection to a connection port; the first is taken as the connection
// request, and when the port admits it the rest arrive on the accepted port.
// Everything is received without waiting; every outcome is a status.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/win/alpc/alpc.h"
#include "platform/win/core/runtime_root.h"

namespace {

constexpr char16_t kName[] = u"\\RPC Control\\Fuzz";

win::HANDLE ListenPort() {
  static win::HANDLE port = [] {
    char dir[] = "/tmp/zyn-alpc-fuzz-XXXXXX";
    if (::mkdtemp(dir) != nullptr) ::setenv("ZYN_RUNTIME_DIR", dir, 1);
    win::UNICODE_STRING n{sizeof kName - 2, sizeof kName - 2, kName};
    win::OBJECT_ATTRIBUTES oa{48, nullptr, &n, 0x40, nullptr, nullptr};
    win::HANDLE h = nullptr;
    (void)win::NtAlpcCreatePort(&h, &oa, nullptr);
    return h;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  win::HANDLE listen = ListenPort();
  if (listen == nullptr || size < 2) return 0;  // a connector that sends nothing is only waited for
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = win::RuntimeRoot() + "/alpc/\\rpc control\\fuzz";
  if (path.size() >= sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return 0;
  }
  size_t at = 0;
  int sent = 0;
  while (at + 2 <= size && sent < 16) {
    uint16_t n;
    std::memcpy(&n, data + at, 2);
    at += 2;
    n = static_cast<uint16_t>(n % 5000);
    if (n > size - at) n = static_cast<uint16_t>(size - at);
    (void)::send(s, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    at += n;
    ++sent;
  }
  alignas(16) uint8_t buffer[4096];
  alignas(16) uint8_t attributes[128];
  auto* m = reinterpret_cast<win::PORT_MESSAGE*>(buffer);
  auto* a = reinterpret_cast<win::ALPC_MESSAGE_ATTRIBUTES*>(attributes);
  (void)win::AlpcInitializeMessageAttribute(0xE0000000u, a, sizeof attributes, nullptr);
  const int64_t now = 0;
  size_t length = sizeof buffer;
  if (win::NtAlpcSendWaitReceivePort(listen, 0, nullptr, nullptr, m, &length, a, &now) == 0) {
    win::HANDLE accepted = nullptr;
    if (win::NtAlpcAcceptConnectPort(&accepted, listen, 0, nullptr, nullptr, nullptr, m, a, 1) == 0 && accepted) {
      for (int i = 0; i < 17; ++i) {
        length = sizeof buffer;
        if (win::NtAlpcSendWaitReceivePort(accepted, 0, nullptr, nullptr, m, &length, a, &now) != 0) break;
      }
      win::CloseHandle(accepted);
    }
  }
  ::close(s);
  return 0;
}
