/*
 * Runs a small ALPC server for tests on a thread of its own. Start creates the port, ties it to a
 * completion port and starts Serve, which takes a packet, finds the port by the packet's key,
 * receives one message and then accepts, refuses, answers or ignores it. Accepted connections are
 * kept by key inside Serve, so no lock guards them. Stop posts a stop packet and joins the thread
 * before it closes the handles that Serve uses.
 */
#include "platform/win/alpc/testing/echo_server.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/win/security/descriptor.h"
#include "platform/win/security/sddl.h"

namespace win::alpc_testing {
namespace {

// Keys tell Serve where a packet comes from; connections count up from 2, clear of these two.
constexpr uintptr_t kListenKey = 1;
constexpr uintptr_t kStopKey = 0;

struct alignas(16) Buffers {
  uint8_t message[kAlpcMaxMessageLength];
  uint8_t attributes[256];
  PORT_MESSAGE* Message() { return reinterpret_cast<PORT_MESSAGE*>(message); }
  ALPC_MESSAGE_ATTRIBUTES* Attributes() { return reinterpret_cast<ALPC_MESSAGE_ATTRIBUTES*>(attributes); }
};

}  // namespace

// 64-bit FNV-1a: xor the byte in, then multiply, wrapping at 64 bits. An empty range gives the
// start value.
uint64_t ViewHash(const void* data, size_t size) {
  uint64_t h = 0xCBF29CE484222325ull;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// Lengths are in bytes, so 10 units give 20, and must fit 16 bits. The result points into `text`,
// which has to outlive it.
UNICODE_STRING MakeName(std::u16string_view text) {
  return UNICODE_STRING{static_cast<uint16_t>(text.size() * 2), static_cast<uint16_t>(text.size() * 2), text.data()};
}

EchoServer::~EchoServer() { Stop(); }

NTSTATUS EchoServer::Start(std::u16string_view name, EchoMode mode, std::string_view sddl) {
  m_name = std::u16string(name);
  m_mode = mode;
  UNICODE_STRING n = MakeName(m_name);
  // Declared outside the block below because the port creation still reads it through `oa`.
  std::vector<uint8_t> sd;
  OBJECT_ATTRIBUTES oa{sizeof oa, nullptr, &n, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  if (!sddl.empty()) {
    SecurityDescriptor absolute;
    if (ParseSddl(sddl, &absolute) != 0) return STATUS_INVALID_PARAMETER;
    // The first call has no buffer and just yields the size.
    uint32_t size = 0;
    (void)MakeSelfRelativeSD(absolute, nullptr, &size);
    sd.resize(size);
    if (!MakeSelfRelativeSD(absolute, sd.data(), &size)) return STATUS_INVALID_PARAMETER;
    oa.SecurityDescriptor = sd.data();
  }
  ALPC_PORT_ATTRIBUTES pa{};
  pa.Flags = 0xB0000;
  pa.MaxMessageLength = kAlpcMaxMessageLength;
  NTSTATUS s = NtAlpcCreatePort(&m_port, &oa, &pa);
  if (s != STATUS_SUCCESS) return s;
  m_completion = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0xFFFFFFFF);
  ALPC_PORT_ASSOCIATE_COMPLETION_PORT assoc{reinterpret_cast<void*>(kListenKey), m_completion};
  s = NtAlpcSetInformation(m_port, AlpcAssociateCompletionPortInformation, &assoc, sizeof assoc);
  if (s != STATUS_SUCCESS) return s;
  // Comes last, so both handles are set before the thread reads them.
  m_thread = std::thread([this] { Serve(); });
  return STATUS_SUCCESS;
}

// After a failed Start there is no thread, and just the handles are closed. Nulling them lets a
// second call do nothing.
void EchoServer::Stop() {
  if (m_thread.joinable()) {
    (void)PostQueuedCompletionStatus(m_completion, 0, kStopKey, nullptr);
    m_thread.join();
  }
  if (m_port) CloseHandle(std::exchange(m_port, nullptr));
  if (m_completion) CloseHandle(std::exchange(m_completion, nullptr));
}

void EchoServer::Serve() {
  std::map<uintptr_t, HANDLE> ports;
  uintptr_t nextKey = 2;
  auto buffers = std::make_unique<Buffers>();
  while (true) {
    uintptr_t key = 0;
    uint32_t bytes = 0;
    OVERLAPPED* ov = nullptr;
    if (!GetQueuedCompletionStatus(m_completion, &bytes, &key, &ov, INFINITE_WAIT) || key == kStopKey) break;
    HANDLE port = key == kListenKey ? m_port : nullptr;
    if (key != kListenKey) {
      auto it = ports.find(key);
      // A packet can still be queued for a connection that was closed since.
      if (it == ports.end()) continue;
      port = it->second;
    }
    PORT_MESSAGE* m = buffers->Message();
    ALPC_MESSAGE_ATTRIBUTES* a = buffers->Attributes();
    (void)AlpcInitializeMessageAttribute(0xE0000000u, a, sizeof buffers->attributes, nullptr);
    size_t length = kAlpcMaxMessageLength;
    const NTSTATUS s =
        NtAlpcSendWaitReceivePort(port, ALPC_MSGFLG_WAIT_ALERTABLE, nullptr, nullptr, m, &length, a, nullptr);
    if (s == STATUS_TIMEOUT) continue;
    if (s != STATUS_SUCCESS || (m->Type & 0xFF) == LPC_PORT_CLOSED) {
      if (key != kListenKey) {
        CloseHandle(port);
        ports.erase(key);
      }
      continue;
    }
    const uint16_t type = m->Type & 0xFF;
    if (type == LPC_CONNECTION_REQUEST) {
      const bool accept = m_mode != EchoMode::kRefuse;
      HANDLE accepted = nullptr;
      // Drawn before the accept, which needs it as context, and not reused, so a late packet
      // cannot reach a newer connection.
      const uintptr_t newKey = nextKey++;
      // The accept carries the request back as the server's answer.
      if (NtAlpcAcceptConnectPort(&accepted, m_port, ALPC_MSGFLG_RELEASE_MESSAGE, nullptr, nullptr,
                                  reinterpret_cast<void*>(newKey), m, a, accept ? 1 : 0) == STATUS_SUCCESS &&
          accepted != nullptr) {
        ports[newKey] = accepted;
        ALPC_PORT_ASSOCIATE_COMPLETION_PORT assoc{reinterpret_cast<void*>(newKey), m_completion};
        (void)NtAlpcSetInformation(accepted, AlpcAssociateCompletionPortInformation, &assoc, sizeof assoc);
      }
      continue;
    }
    // Hang mode leaves the request unanswered and its view mapped.
    if (type != LPC_REQUEST || m_mode == EchoMode::kHang) continue;
    auto* view = static_cast<ALPC_DATA_VIEW_ATTR*>(AlpcGetMessageAttribute(a, ALPC_MESSAGE_VIEW_ATTRIBUTE));
    uint8_t* data = reinterpret_cast<uint8_t*>(m) + sizeof(PORT_MESSAGE);
    ALPC_MESSAGE_ATTRIBUTES* sendAttributes = nullptr;
    if ((a->ValidAttributes & ALPC_MESSAGE_VIEW_ATTRIBUTE) != 0 && view != nullptr) {
      // Hash and size are taken first: the loop inverts the shared bytes, and `view` is then
      // overwritten to ask for the unmapping.
      const uint64_t hash = ViewHash(view->ViewBase, view->ViewSize);
      const uint64_t size = view->ViewSize;
      auto* bytesOfView = static_cast<uint8_t*>(view->ViewBase);
      for (size_t i = 0; i < view->ViewSize; ++i) bytesOfView[i] = static_cast<uint8_t>(~bytesOfView[i]);
      std::memcpy(data, &hash, 8);
      std::memcpy(data + 8, &size, 8);
      m->DataLength = 16;
      m->TotalLength = sizeof(PORT_MESSAGE) + 16;
      *view = ALPC_DATA_VIEW_ATTR{ALPC_VIEWFLG_UNMAP_EXISTING, nullptr, nullptr, 0};
      a->ValidAttributes = ALPC_MESSAGE_VIEW_ATTRIBUTE;
      sendAttributes = a;
    } else if (m->DataLength >= 8) {
      // Requests under 8 bytes have no room for the pid and go back unchanged.
      const uint64_t pid = m->UniqueProcess;
      std::memcpy(data, &pid, 8);
    }
    (void)NtAlpcSendWaitReceivePort(port, ALPC_MSGFLG_RELEASE_MESSAGE, m, sendAttributes, nullptr, nullptr, nullptr,
                                    nullptr);
  }
  for (auto& [k, h] : ports) CloseHandle(h);
}

}  // namespace win::alpc_testing
