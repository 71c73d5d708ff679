// platform/win/rpc/context_handles.cpp
//
// Context handles (20 bytes: u32 0, UUID). A server context belongs to the
// association of the call that made it and runs down when the association
// ends; a client context keeps its association alive and can give a binding
// over it.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/win/rpc/internal/client.h"
#include "platform/win/rpc/internal/runtime.h"
#include "platform/win/rpc/internal/server.h"
#include "platform/win/rpc/rpc.h"

namespace win {

using namespace rpc_detail;

std::atomic<uint32_t> rpc_detail::g_server_contexts{0};

// ---------------------------------------------------------------------------
// Context handles.

namespace {

constexpr uint32_t kContextMagic = 0x43435052;  // "RPCC"

// What an NDR_CCONTEXT points to: made by NDRCContextUnmarshall and deleted by
// RpcSsDestroyClientContext. The functions here compare magic before they use the other fields.
struct ClientContext {
  uint32_t magic = kContextMagic;
  ContextKey key{};
  std::shared_ptr<Association> association;
  RPC_BINDING_HANDLE binding = nullptr;  // made on first NDRCContextBinding
};

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

// A null buffer or 20 zero bytes asks for a new context, which gets a random key; other bytes are
// looked up by the UUID at offset 4. The map holds each entry by unique_ptr, so the returned
// pointer stays good while other contexts come and go, until its own entry is erased.
NDR_SCONTEXT NDRSContextUnmarshall(const void* buffer, uint32_t /*data_representation*/) {
  if (t_call == nullptr) RpcRaiseException(RPC_S_NO_CALL_ACTIVE);
  ServerAssociation* a = t_call->association;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::lock_guard<std::mutex> lock(a->mu);
  if (bytes == nullptr || AllZero(bytes, 20)) {
    auto entry = std::make_unique<ContextEntry>();
    const UUID u = RandomUuid();
    std::memcpy(entry->key.data(), &u, 16);
    // Lets NDRSContextMarshall reach the right map and lock from the context alone, without
    // t_call.
    entry->owner = a;
    ContextEntry* raw = entry.get();
    a->contexts[entry->key] = std::move(entry);
    return &raw->s;
  }
  ContextKey key;
  std::memcpy(key.data(), bytes + 4, 16);
  auto it = a->contexts.find(key);
  // Only this association's map is searched, so a handle given out on another association ends
  // here as a mismatch. The leading u32 must be zero too, even when the UUID is known.
  if (it == a->contexts.end() || !AllZero(bytes, 4)) {
    throw Raised{RPC_X_SS_CONTEXT_MISMATCH};
  }
  return &it->second->s;
}

uint32_t TEST_RpcServerContextCount() noexcept { return g_server_contexts.load(); }

void NDRSContextMarshall(NDR_SCONTEXT context, void* buffer, NDR_RUNDOWN rundown) {
  auto* out = static_cast<uint8_t*>(buffer);
  // Zeroing first means that each early return below sends the client a null handle.
  std::memset(out, 0, 20);
  if (context == nullptr) return;
  // The cast undoes the `&entry->s` handed out by NDRSContextUnmarshall, so s has to stay at the
  // very start of ContextEntry.
  auto* entry = reinterpret_cast<ContextEntry*>(context);
  ServerAssociation* a = entry->owner;
  std::lock_guard<std::mutex> lock(a->mu);
  auto it = a->contexts.find(entry->key);
  if (it == a->contexts.end() || it->second.get() != entry) return;
  // A null userContext is how the server routine says that the context is over. Erasing destroys
  // the entry, so `context` must not be used afterwards; the zero bytes make NDRCContextUnmarshall
  // drop the client's side as well.
  if (entry->s.userContext == nullptr) {
    a->contexts.erase(it);  // ended: no rundown
    return;
  }
  entry->live = true;
  entry->rundown = rundown;
  std::memcpy(out + 4, entry->key.data(), 16);
}

// Takes the handle bytes of a reply into *context: zero bytes destroy the client context, an
// existing one gets the new key, and otherwise one is made on the association of `binding`. An
// unknown binding or a failed allocation leaves *context as it was.
void NDRCContextUnmarshall(NDR_CCONTEXT* context, RPC_BINDING_HANDLE binding, const void* buffer,
                           uint32_t /*data_representation*/) {
  if (context == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (bytes == nullptr || AllZero(bytes, 20)) {
    RpcSsDestroyClientContext(context);
    return;
  }
  auto* existing = static_cast<ClientContext*>(*context);
  // Only the key changes; the association and a binding already given out stay valid.
  if (existing != nullptr && existing->magic == kContextMagic) {
    std::memcpy(existing->key.data(), bytes + 4, 16);
    return;
  }
  std::shared_ptr<BindingObject> b = FindBinding(binding);
  if (b == nullptr) return;
  auto* c = new (std::nothrow) ClientContext;
  if (c == nullptr) return;
  std::memcpy(c->key.data(), bytes + 4, 16);
  c->association = b->association;
  *context = c;
}

void NDRCContextMarshall(NDR_CCONTEXT context, void* buffer) {
  auto* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, 20);
  const auto* c = static_cast<const ClientContext*>(context);
  if (c != nullptr && c->magic == kContextMagic) std::memcpy(out + 4, c->key.data(), 16);
}

// The handle belongs to the context: later calls return the same one, and
// RpcSsDestroyClientContext frees it.
RPC_BINDING_HANDLE NDRCContextBinding(NDR_CCONTEXT context) {
  auto* c = static_cast<ClientContext*>(context);
  if (c == nullptr || c->magic != kContextMagic) return nullptr;
  if (c->binding == nullptr) {
    // A binding handle over the context's own association.
    auto b = std::make_shared<BindingObject>();
    b->association = c->association;
    b->parts.protseq = c->association->address.kind == Protseq::kLrpc ? "ncalrpc" : "ncacn_ip_tcp";
    b->parts.network_addr = c->association->address.kind == Protseq::kLrpc ? "" : "127.0.0.1";
    b->parts.endpoint = c->association->address.endpoint;
    BindingRegistry& r = Bindings();
    std::lock_guard<std::mutex> lock(r.mu);
    // The registry's shared_ptr keeps the object alive once `b` goes out of scope; c->binding is
    // only a raw pointer to it.
    r.bindings[b.get()] = b;
    c->binding = b.get();
  }
  return c->binding;
}

void RpcSsDestroyClientContext(void** context) {
  if (context == nullptr || *context == nullptr) return;
  auto* c = static_cast<ClientContext*>(*context);
  if (c->magic == kContextMagic) {
    c->magic = 0;
    // Has to come before the delete, as RpcBindingFree is given the address of a field inside *c.
    if (c->binding != nullptr) RpcBindingFree(&c->binding);
    delete c;
  }
  *context = nullptr;
}

}  // namespace win
