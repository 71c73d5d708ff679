// platform/win/rpc/internal/server.h
//
// The server side's records that raw messages and context handles share:
// server associations with their context handles, and the call a server
// routine runs in (`t_call`, set on the connection thread for the routine's
// duration).
//
//   ServerCall* call = CurrentCall(binding);
//   if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
//
// A call belongs to its connection thread; an association's contexts are
// guarded by its mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win/rpc/internal/socket_io.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/rpc/wire.h"

namespace win::rpc_detail {

using ContextKey = std::array<uint8_t, 16>;

struct ServerAssociation;
struct Interface;  // a registered interface (server.cpp)

// Server context entries that exist in this process, live or not
// (TEST_RpcServerContextCount).
extern std::atomic<uint32_t> g_server_contexts;

struct ContextEntry {
  ContextEntry() noexcept { g_server_contexts.fetch_add(1); }
  ~ContextEntry() { g_server_contexts.fetch_sub(1); }
  ContextEntry(const ContextEntry&) = delete;
  ContextEntry& operator=(const ContextEntry&) = delete;

  NDR_SCONTEXT_1 s{nullptr};  // first: NDR_SCONTEXT points here
  ContextKey key{};
  ServerAssociation* owner = nullptr;
  NDR_RUNDOWN rundown = nullptr;
  bool live = false;
};

struct ServerAssociation {
  UUID id{};
  uint32_t peer_pid = 0;
  std::mutex mu;
  std::map<ContextKey, std::unique_ptr<ContextEntry>> contexts;  // guarded by mu
  int connections = 0;                                           // guarded by the server's mu
};

// The call a server routine runs in, on its connection thread. A reply block
// of up to kMaxSpareReply bytes is kept after its call (`spare`) for the
// connection's next I_RpcGetBuffer, so that a connection answering large
// calls does not take fresh memory (and its page faults) for each.
struct ServerCall {
  static constexpr size_t kMaxSpareReply = size_t{1} << 20;

  ServerCall() = default;
  ~ServerCall() { std::free(spare); }
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  char binding_token = 0;  // its address is RPC_MESSAGE::Handle of the call
  Protseq kind = Protseq::kLrpc;
  uint32_t peer_pid = 0;
  uint32_t peer_uid = 0;
  rpc_wire::BindBody bind;
  const Interface* iface = nullptr;
  uint32_t procnum = 0;
  ServerAssociation* association = nullptr;
  const void* request = nullptr;
  void* reply = nullptr;
  uint32_t reply_length = 0;
  size_t reply_capacity = 0;  // bytes of the block at reply
  void* spare = nullptr;      // an earlier call's reply block, or null
  size_t spare_capacity = 0;
  bool impersonating = false;

  // Makes the block at `reply` the spare (or frees it): after the reply was sent.
  void KeepReplyBlock() noexcept {
    if (reply != nullptr && reply_capacity <= kMaxSpareReply && reply_capacity >= spare_capacity) {
      std::free(spare);
      spare = reply;
      spare_capacity = reply_capacity;
    } else {
      std::free(reply);
    }
    reply = nullptr;
  }
};

// The call this thread's server routine runs in, or null outside one.
extern thread_local ServerCall* t_call;

// The current call when `binding` is null or the call's own handle; null
// otherwise.
ServerCall* CurrentCall(RPC_BINDING_HANDLE binding);

// Registers the runtime as the built-in module "rpcrt4" (rpcrt4_module.cpp);
// run once at start-up by the server's source, so that every process that can
// serve an interface can also find the runtime's exports by module.
void RegisterRpcrt4Module() noexcept;

// What RpcRaiseException throws out of a server routine.
struct Raised {
  RPC_STATUS status;
};

}  // namespace win::rpc_detail
