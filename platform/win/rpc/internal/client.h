// platform/win/rpc/internal/client.h
//
// The client side's records that context handles share: binding objects,
// their associations (the connections a binding opened to its server) and
// the table that turns a binding handle into its object.
//
//   std::shared_ptr<BindingObject> b = FindBinding(handle);
//   if (b == nullptr) return RPC_S_INVALID_BINDING;
//
// The table and each record have their own mutex; no lock is held across a
// call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win/rpc/internal/runtime.h"
#include "platform/win/rpc/internal/socket_io.h"
#include "platform/win/rpc/rpc.h"

namespace win::rpc_detail {

inline constexpr uint32_t kBindingMagic = 0x42435052;  // "RPCB"

struct AuthInfo {
  uint32_t level = RPC_C_AUTHN_LEVEL_DEFAULT;
  uint32_t service = RPC_C_AUTHN_NONE;
  RPC_SECURITY_QOS qos{1, 0, RPC_C_QOS_IDENTITY_STATIC, RPC_C_IMP_LEVEL_IMPERSONATE};
};

struct Association {
  Address address;
  UUID id = RandomUuid();
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;       // guarded by mu
  std::vector<std::unique_ptr<Connection>> abandoned;  // guarded by mu: connections of cancelled calls
};

struct BindingObject {
  uint32_t magic = kBindingMagic;
  StringBindingParts parts;
  std::shared_ptr<Association> association;
  std::mutex mu;
  uint32_t com_timeout = RPC_C_BINDING_DEFAULT_TIMEOUT;  // guarded by mu
  uint32_t call_timeout_ms = 0;                          // guarded by mu
  AuthInfo auth;                                         // guarded by mu
};

struct BindingRegistry {
  std::mutex mu;
  std::unordered_map<void*, std::shared_ptr<BindingObject>> bindings;  // guarded by mu
};

// The process's bindings (never destroyed).
BindingRegistry& Bindings();

// The object of a binding handle, or null for one that is not (or no
// longer) a binding.
std::shared_ptr<BindingObject> FindBinding(RPC_BINDING_HANDLE handle);

// A new binding of `parts` with an association of its own, in *out.
RPC_STATUS NewBinding(const StringBindingParts& parts, RPC_BINDING_HANDLE* out);

}  // namespace win::rpc_detail
