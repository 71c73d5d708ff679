// platform/win/rpc/testing/echo_interface.cpp
#include "platform/win/rpc/testing/echo_interface.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/win/security/sid.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/token.h"

namespace win::rpc_testing {
namespace {

constexpr GUID kEchoUuid = {0x6e2a41c5, 0x1b7d, 0x4f0e, {0x9a, 0x31, 0x5c, 0x0d, 0x7e, 0x44, 0x12, 0x8b}};
constexpr RPC_SYNTAX_IDENTIFIER kNdr = {{0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}},
                                        {2, 0}};

std::mutex g_mu;
std::condition_variable g_cv;
uint32_t g_rundowns = 0;    // guarded by g_mu
uint32_t g_last_value = 0;  // guarded by g_mu

// BufferLength goes in first because I_RpcGetBuffer takes the size to allocate from it. The call
// then points m->Buffer at the reply's buffer, so a routine must be done with the request bytes
// before it gets here. A failure raises and does not return.
void Reply(RPC_MESSAGE* m, std::span<const uint8_t> bytes) {
  m->BufferLength = static_cast<uint32_t>(bytes.size());
  const RPC_STATUS s = I_RpcGetBuffer(m);
  if (s != RPC_S_OK) RpcRaiseException(s);
  if (!bytes.empty()) std::memcpy(m->Buffer, bytes.data(), bytes.size());
}

std::span<const uint8_t> Request(const RPC_MESSAGE* m) {
  return std::span<const uint8_t>(static_cast<const uint8_t*>(m->Buffer), m->BufferLength);
}

void Rundown(void* user) {
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_rundowns;
  // Open stored a plain number in the pointer, so it is turned back into one and not dereferenced.
  g_last_value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
  g_cv.notify_all();
}

void Echo(RPC_MESSAGE* m) {
  // The copy must come first: Reply overwrites BufferLength and gets a new buffer, which would
  // leave a view of the request stale.
  const std::vector<uint8_t> copy(Request(m).begin(), Request(m).end());
  Reply(m, copy);
}
void Raise(RPC_MESSAGE* m) {
  // ReadU32 gives 0 for a short buffer, which would pass for a real status, so the length is
  // checked first.
  if (m->BufferLength < 4) RpcRaiseException(1784);
  RpcRaiseException(ReadU32(Request(m)));
}
std::atomic<uint32_t> g_sleeping{0};

void SleepFor(RPC_MESSAGE* m) {
  if (m->BufferLength < 4) RpcRaiseException(1784);
  // The count covers just the sleep, so SleepingCalls() reads 2 while two routines are asleep
  // here.
  g_sleeping.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(ReadU32(Request(m))));
  g_sleeping.fetch_sub(1);
  Reply(m, {});
}
void Caller(RPC_MESSAGE* m) {
  RPC_CALL_ATTRIBUTES_V2 a{};
  a.Version = 2;
  a.Flags = RPC_QUERY_CLIENT_PID;
  // A null binding asks about the call this thread is serving. If the answer is
  // RPC_S_CANNOT_SUPPORT, the second try names the binding and no longer requests the process id.
  RPC_STATUS s = RpcServerInqCallAttributesW(nullptr, &a);
  if (s == RPC_S_CANNOT_SUPPORT) {
    a.Flags = 0;
    s = RpcServerInqCallAttributesW(m->Handle, &a);
  }
  if (s != RPC_S_OK) RpcRaiseException(s);
  // ClientPID is a number in a handle-typed field. The reply ends up as 12 bytes: process id at 0,
  // impersonation level at 4, protocol sequence at 8.
  std::vector<uint8_t> out = U32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.ClientPID)));
  for (uint32_t v : {a.ImpersonationLevel, a.ProtocolSequence}) {
    const std::vector<uint8_t> more = U32(v);
    out.insert(out.end(), more.begin(), more.end());
  }
  Reply(m, out);
}
void Open(RPC_MESSAGE* m) {
  if (m->BufferLength < 4) RpcRaiseException(1784);
  const uint32_t value = ReadU32(Request(m));
  // A null buffer asks for a new context. Value 7 is then kept as the pointer 7 in userContext,
  // and marshalling names Rundown as the routine that gets it back if the client goes away without
  // Close.
  NDR_SCONTEXT context = NDRSContextUnmarshall(nullptr, m->DataRepresentation);
  context->userContext = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
  uint8_t bytes[20];
  NDRSContextMarshall(context, bytes, &Rundown);
  Reply(m, bytes);
}
void Close(RPC_MESSAGE* m) {
  if (m->BufferLength < 20) RpcRaiseException(1784);
  NDR_SCONTEXT context = NDRSContextUnmarshall(m->Buffer, m->DataRepresentation);
  // Clearing userContext before marshalling is what ends the context, so Rundown is not run for it
  // later.
  context->userContext = nullptr;
  uint8_t bytes[20];
  NDRSContextMarshall(context, bytes, &Rundown);
  Reply(m, bytes);
}
void Die(RPC_MESSAGE*) { ::_exit(7); }
void WhoAmI(RPC_MESSAGE* m) {
  RPC_STATUS s = RpcImpersonateClient(m->Handle);
  if (s != RPC_S_OK) RpcRaiseException(s);
  HANDLE token = nullptr;
  std::string text = "none";
  // With true, the token is opened with the process's own rights instead of those of the
  // impersonated client. A failure from here on leaves the text as "none".
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &token)) {
    uint8_t buffer[256];
    uint32_t length = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) {
      const auto* info = reinterpret_cast<const TokenUserInfo*>(buffer);
      if (std::optional<Sid> sid = ParseBinarySid(
              std::span<const uint8_t>(static_cast<const uint8_t*>(info->sid), length - sizeof(TokenUserInfo)))) {
        text = sid->ToString();
      }
    }
    CloseHandle(token);
  }
  // Runs whether or not a token was read, and before Reply, so the reply is built under the
  // server's own identity.
  RpcRevertToSelf();
  Reply(m, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The position is the procedure number, so the order is part of the interface. The 8 in g_table
// has to follow the number of entries.
RPC_DISPATCH_FUNCTION g_routines[] = {&Echo, &Raise, &SleepFor, &Caller, &Open, &Close, &Die, &WhoAmI};
RPC_DISPATCH_TABLE g_table = {8, g_routines, 0};

RPC_SERVER_INTERFACE MakeInterface(RPC_DISPATCH_TABLE* table) {
  RPC_SERVER_INTERFACE i{};
  i.Length = sizeof i;
  i.InterfaceId = {kEchoUuid, {1, 2}};
  i.TransferSyntax = kNdr;
  i.DispatchTable = table;
  return i;
}

}  // namespace

const RPC_SERVER_INTERFACE& EchoInterface() {
  static const RPC_SERVER_INTERFACE i = MakeInterface(&g_table);
  return i;
}

const RPC_CLIENT_INTERFACE& EchoClientInterface() {
  static const RPC_CLIENT_INTERFACE i = MakeInterface(nullptr);
  return i;
}

uint32_t SleepingCalls() { return g_sleeping.load(); }

RPC_STATUS RegisterEcho(uint32_t max_calls) {
  return RpcServerRegisterIfEx(&EchoInterface(), nullptr, nullptr,
                               RPC_IF_AUTOLISTEN | RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, max_calls, nullptr);
}

RPC_STATUS Call(RPC_BINDING_HANDLE binding, uint32_t procnum, std::span<const uint8_t> request,
                std::vector<uint8_t>* reply, const RPC_CLIENT_INTERFACE& iface) {
  RPC_MESSAGE m{};
  m.Handle = binding;
  m.RpcInterfaceInformation = &iface;
  m.ProcNum = procnum;
  m.BufferLength = static_cast<uint32_t>(request.size());
  RPC_STATUS s = I_RpcGetBuffer(&m);
  if (s != RPC_S_OK) return s;
  if (!request.empty()) std::memcpy(m.Buffer, request.data(), request.size());
  s = I_RpcSendReceive(&m);
  // On success Buffer and BufferLength now describe the reply, which must be copied out before the
  // buffer is freed. After a failure *reply keeps its old content.
  if (s == RPC_S_OK && reply != nullptr) {
    const auto* p = static_cast<const uint8_t*>(m.Buffer);
    reply->assign(p, p + m.BufferLength);
  }
  I_RpcFreeBuffer(&m);
  return s;
}

std::vector<uint8_t> U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

uint32_t ReadU32(std::span<const uint8_t> b, size_t at) {
  if (b.size() < at + 4) return 0;
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint32_t RundownCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_rundowns;
}

uint32_t LastRundownValue() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_last_value;
}

bool WaitForRundowns(uint32_t count, uint32_t ms) {
  std::unique_lock<std::mutex> lock(g_mu);
  // The condition is tested before waiting, so earlier rundowns count. The total is not reset:
  // with 3 so far and one more expected, a caller waits for 4.
  return g_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_rundowns >= count; });
}

std::string LastEndpoint() {
  RPC_BINDING_VECTOR* v = nullptr;
  if (RpcServerInqBindings(&v) != RPC_S_OK) return "";
  char* text = nullptr;
  std::string out;
  // A successful query has at least one binding, so Count - 1 is in range. Parsing ncalrpc:[name]
  // gives name, copied into out before the strings are freed.
  if (RpcBindingToStringBindingA(v->BindingH[v->Count - 1], &text) == RPC_S_OK) {
    char* endpoint = nullptr;
    if (RpcStringBindingParseA(text, nullptr, nullptr, nullptr, &endpoint, nullptr) == RPC_S_OK) out = endpoint;
    RpcStringFreeA(&endpoint);
    RpcStringFreeA(&text);
  }
  RpcBindingVectorFree(&v);
  return out;
}

}  // namespace win::rpc_testing
