// platform/win/rpc/client.cpp
//
// The client side of the runtime: bindings and their associations, the
// per-thread call state (cancel event and time-out, extended error records of
// the last failed call), taking a connection and binding it, the call itself,
// raw message buffers, cancellation and the enumeration of error records.
//
// A client binding has one association: the connections it opened to its
// server (one per call in flight, kept open for the next call) and the client
// context handles made over it. The calling thread reads its own reply.
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win/rpc/internal/client.h"
#include "platform/win/rpc/internal/runtime.h"
#include "platform/win/rpc/internal/server.h"
#include "platform/win/rpc/internal/socket_io.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/rpc/wire.h"
#include "platform/win/sync/thread.h"

namespace win {

namespace rpc_detail {

BindingRegistry& Bindings() {
  static BindingRegistry* const registry = new BindingRegistry;  // never destroyed
  return *registry;
}

std::shared_ptr<BindingObject> FindBinding(RPC_BINDING_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  BindingRegistry& r = Bindings();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.bindings.find(handle);
  return it == r.bindings.end() ? nullptr : it->second;
}

RPC_STATUS NewBinding(const StringBindingParts& parts, RPC_BINDING_HANDLE* out) {
  Address address;
  const RPC_STATUS s = ResolveAddress(parts, &address);
  if (s != RPC_S_OK) return s;
  auto b = std::make_shared<BindingObject>();
  b->parts = parts;
  b->association = std::make_shared<Association>();
  b->association->address = address;
  BindingRegistry& r = Bindings();
  std::lock_guard<std::mutex> lock(r.mu);
  r.bindings[b.get()] = b;
  *out = b.get();
  return RPC_S_OK;
}

}  // namespace rpc_detail

namespace {

using namespace rpc_detail;
using rpc_wire::FrameHeader;
using rpc_wire::FrameType;

constexpr size_t kMaxAbandoned = 16;
constexpr uint32_t kBindAckLength = 4;  // the server's process id

// DetectionLocation of the extended error records a failed call leaves.
namespace error_location {
inline constexpr uint16_t kConnect = 1;         // no connection: connecting or the bind failed
inline constexpr uint16_t kSend = 2;            // the request could not be sent
inline constexpr uint16_t kReceive = 3;         // no reply: the connection broke, the call was cancelled or timed out
inline constexpr uint16_t kRefused = 4;         // this process's record of a call the server's runtime refused
inline constexpr uint16_t kServerRefusal = 10;  // the server process's record of its refusal
}  // namespace error_location

// ---------------------------------------------------------------------------
// Per-thread state: the cancel event, the cancel time-out and the extended
// error records of the last failed call.

struct ThreadCallState {
  uint32_t tid = 0;
  int cancel_fd = -1;
  std::atomic<bool> in_call{false};
  // Set before a cancel is written to cancel_fd: a call drains the event
  // left by an earlier call's cancel only then (no read of it per call).
  std::atomic<bool> cancel_posted{false};
  int32_t cancel_timeout = -1;
  std::vector<RPC_EXTENDED_ERROR_INFO> errors;
  // A block that I_RpcFreeBuffer freed on this thread (up to kMaxSpareReply
  // bytes, its size as the allocator tells it), kept for the thread's next
  // reply: a thread receiving large replies does not take fresh memory (and
  // its page faults) for each.
  static constexpr size_t kMaxSpareReply = size_t{1} << 20;
  void* spare_reply = nullptr;
  size_t spare_capacity = 0;
  ~ThreadCallState() {
    if (cancel_fd >= 0) ::close(cancel_fd);
    std::free(spare_reply);
  }
  // A block of at least `size` bytes for a reply (null when out of memory).
  void* TakeReplyBlock(size_t size) {
    if (spare_reply != nullptr && spare_capacity >= size) {
      spare_capacity = 0;
      return std::exchange(spare_reply, nullptr);
    }
    return std::malloc(size);
  }
  // Keeps `block` as the spare when it is larger than the spare and within
  // the bound; frees what is not kept.
  void FreeBlock(void* block) {
    const size_t size = block != nullptr ? ::malloc_usable_size(block) : 0;
    if (size > spare_capacity && size <= kMaxSpareReply) {
      std::free(std::exchange(spare_reply, block));
      spare_capacity = size;
      return;
    }
    std::free(block);
  }
};

struct ThreadRegistry {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<ThreadCallState>> threads;  // guarded by mu
};

ThreadRegistry& Threads() {
  static ThreadRegistry* const registry = new ThreadRegistry;  // never destroyed: threads end after exit starts
  return *registry;
}

struct ThreadStateHolder {
  std::shared_ptr<ThreadCallState> state;
  ~ThreadStateHolder() {
    if (state == nullptr) return;
    ThreadRegistry& r = Threads();
    std::lock_guard<std::mutex> lock(r.mu);
    r.threads.erase(state->tid);
  }
};
thread_local ThreadStateHolder t_state;

ThreadCallState& State() {
  if (t_state.state == nullptr) {
    auto s = std::make_shared<ThreadCallState>();
    s->tid = GetCurrentThreadId();
    s->cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ThreadRegistry& r = Threads();
    std::lock_guard<std::mutex> lock(r.mu);
    r.threads[s->tid] = s;
    t_state.state = std::move(s);
  }
  return *t_state.state;
}

uint64_t FileTimeNow() {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100) +
         116444736000000000ull;
}

void AddErrorRecord(RPC_STATUS status, uint32_t pid, uint32_t component, uint16_t location) {
  RPC_EXTENDED_ERROR_INFO r{};
  r.Version = 1;
  r.ProcessID = pid;
  r.SystemTime = FileTimeNow();
  r.GeneratingComponent = component;
  r.Status = status;
  r.DetectionLocation = location;
  State().errors.push_back(r);
}

// ---------------------------------------------------------------------------
// Calls.

class ClientWaiter final : public Waiter {
 public:
  ClientWaiter(ThreadCallState& state, uint32_t call_timeout_ms) : m_state(state) {
    if (call_timeout_ms > 0) m_deadline = Clock::now() + std::chrono::milliseconds(call_timeout_ms);
  }

  RPC_STATUS Wait(int fd) override {
    while (true) {
      int timeout = -1;
      const Clock::time_point now = Clock::now();
      Clock::time_point limit = Clock::time_point::max();
      if (m_deadline) limit = *m_deadline;
      if (m_cancelDeadline && *m_cancelDeadline < limit) limit = *m_cancelDeadline;
      if (limit != Clock::time_point::max()) {
        if (now >= limit) return m_cancelDeadline && limit == *m_cancelDeadline ? RPC_S_CALL_CANCELLED : RPC_E_TIMEOUT;
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count()) + 1;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_state.cancel_fd, POLLIN, 0}};
      const int n = ::poll(fds, m_cancelled ? 1 : 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return RPC_S_CALL_FAILED;
      if (fds[0].revents != 0) return RPC_S_OK;
      if (!m_cancelled && fds[1].revents != 0) {
        uint64_t value = 0;
        (void)!::read(m_state.cancel_fd, &value, sizeof value);
        m_cancelled = true;
        const int32_t t = m_state.cancel_timeout;
        if (t == 0) return RPC_S_CALL_CANCELLED;
        if (t > 0) m_cancelDeadline = Clock::now() + std::chrono::seconds(t);
      }
    }
  }

 private:
  ThreadCallState& m_state;
  std::optional<Clock::time_point> m_deadline;
  std::optional<Clock::time_point> m_cancelDeadline;
  bool m_cancelled = false;
};

// A connection of the association, from its idle ones (a closed one is
// dropped) or newly connected and bound; *reused tells which.
RPC_STATUS TakeConnection(BindingObject& b, ThreadCallState& state, std::unique_ptr<Connection>* out,
                          bool* reused) {
  Association& a = *b.association;
  *reused = false;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    while (!a.idle.empty()) {
      std::unique_ptr<Connection> c = std::move(a.idle.back());
      a.idle.pop_back();
      // A Unix socket whose server closed it fails the request's send
      // (EPIPE), which the caller retries on another connection: no test
      // here. Over TCP a send to a closed peer succeeds, so an idle
      // connection is tested first: one that is readable was closed by the
      // server (or carries bytes no call asked for).
      bool usable = a.address.kind == Protseq::kLrpc;
      if (!usable) {
        pollfd p{c->fd, POLLIN, 0};
        usable = ::poll(&p, 1, 0) == 0;
      }
      if (usable) {
        *out = std::move(c);
        *reused = true;
        return RPC_S_OK;
      }
    }
  }
  const Address& addr = a.address;
  const int fd = ::socket(addr.kind == Protseq::kLrpc ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_OUT_OF_MEMORY;
  auto c = std::make_unique<Connection>(fd);
  if (addr.kind == Protseq::kLrpc) {
    if (UnixAddressCall(fd, LrpcStem(addr.endpoint) + ".sock", false) != 0) return RPC_S_SERVER_UNAVAILABLE;
  } else {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(addr.port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return RPC_S_SERVER_UNAVAILABLE;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  rpc_wire::BindBody bind;
  uint32_t com_timeout;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    bind.association = a.id;
    bind.authn_level = b.auth.level;
    bind.authn_service = b.auth.service;
    bind.impersonation = b.auth.qos.ImpersonationType;
    com_timeout = b.com_timeout;
  }
  const auto bind_bytes = rpc_wire::EncodeBind(bind);
  if (!SendFrame(fd, FrameType::kBind, 0, bind_bytes)) return RPC_S_SERVER_UNAVAILABLE;
  // A server that accepts but does not answer the bind: the communication
  // time-out bounds the wait.
  ClientWaiter waiter(state, com_timeout >= RPC_C_BINDING_INFINITE_TIMEOUT ? 0 : (com_timeout + 1) * 2000);
  FrameHeader h;
  RPC_STATUS s = ReadFrame(*c, &h, waiter, kBindAckLength);
  if (s == RPC_E_TIMEOUT || s == RPC_S_CALL_FAILED) s = RPC_S_SERVER_UNAVAILABLE;
  if (s != RPC_S_OK) return s;
  if (h.type != FrameType::kBindAck || h.length != kBindAckLength) return RPC_S_PROTOCOL_ERROR;
  const uint8_t* p = c->buffer.data() + c->begin + rpc_wire::kHeaderSize;
  c->server_pid = static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
  c->Consume(rpc_wire::kHeaderSize + 4);
  *out = std::move(c);
  return RPC_S_OK;
}

void Abandon(Association& a, std::unique_ptr<Connection> c) {
  // The server still runs the call; the connection stays open (so that the
  // association and its contexts stay alive) but is never used again.
  std::lock_guard<std::mutex> lock(a.mu);
  a.abandoned.push_back(std::move(c));
  if (a.abandoned.size() > kMaxAbandoned) a.abandoned.erase(a.abandoned.begin());
}

std::atomic<uint32_t> g_call_ids{0};

// Reads the response of one call straight into its reply block (no copy out
// of the connection's buffer) when the body is at most the size of a block a
// thread keeps anyway: a server's header commits no more than that.
class ReplySink final : public BodySink {
 public:
  ReplySink(ThreadCallState& state, uint32_t call_id) : m_state(state), m_callId(call_id) {}
  ~ReplySink() override {
    if (m_block != nullptr) m_state.FreeBlock(m_block);
  }
  ReplySink(const ReplySink&) = delete;
  ReplySink& operator=(const ReplySink&) = delete;

  uint8_t* Place(const FrameHeader& h) override {
    if (h.type != FrameType::kResponse || h.call_id != m_callId || h.length > ThreadCallState::kMaxSpareReply) {
      return nullptr;
    }
    m_block = static_cast<uint8_t*>(m_state.TakeReplyBlock(h.length));
    return m_block;
  }
  bool placed() const { return m_block != nullptr; }
  // The block with the body, now the caller's.
  void* Release() { return std::exchange(m_block, nullptr); }

 private:
  ThreadCallState& m_state;
  const uint32_t m_callId;
  uint8_t* m_block = nullptr;
};

RPC_STATUS ClientCall(BindingObject& b, const RPC_SERVER_INTERFACE& iface, uint32_t procnum,
                      std::span<const uint8_t> data, void** reply, uint32_t* reply_length) {
  ThreadCallState& state = State();
  uint32_t call_timeout;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    call_timeout = b.call_timeout_ms;
  }
  if (state.cancel_posted.exchange(false)) {
    uint64_t stale = 0;
    (void)!::read(state.cancel_fd, &stale, sizeof stale);  // a cancel meant for an earlier call
  }
  state.in_call.store(true);
  struct Leave {
    ThreadCallState& s;
    ~Leave() { s.in_call.store(false); }
  } leave{state};

  rpc_wire::RequestBody request;
  request.interface_uuid = iface.InterfaceId.SyntaxGUID;
  request.major = iface.InterfaceId.SyntaxVersion.MajorVersion;
  request.minor = iface.InterfaceId.SyntaxVersion.MinorVersion;
  request.procnum = procnum;
  const auto prefix = rpc_wire::EncodeRequestPrefix(request);
  const uint32_t call_id = g_call_ids.fetch_add(1) + 1;
  std::unique_ptr<Connection> c;
  RPC_STATUS s;
  while (true) {
    bool reused = false;
    s = TakeConnection(b, state, &c, &reused);
    if (s != RPC_S_OK) {
      AddErrorRecord(s, static_cast<uint32_t>(::getpid()), kRpcComponentClient, error_location::kConnect);
      return s;
    }
    if (SendFrame(c->fd, FrameType::kRequest, call_id, prefix, data)) break;
    // An idle connection that the server closed meanwhile took nothing of
    // the request: the next one (or a new one) carries it.
    if (reused && errno == EPIPE) continue;
    AddErrorRecord(RPC_S_CALL_FAILED, static_cast<uint32_t>(::getpid()), kRpcComponentClient, error_location::kSend);
    return RPC_S_CALL_FAILED;
  }
  ClientWaiter waiter(state, call_timeout);
  ReplySink sink(state, call_id);
  FrameHeader h;
  s = ReadFrame(*c, &h, waiter, rpc_wire::kMaxBody, &sink);
  if (s == RPC_S_OK && h.call_id != call_id) s = RPC_S_PROTOCOL_ERROR;
  if (s != RPC_S_OK) {
    if (s == RPC_S_CALL_CANCELLED || s == RPC_E_TIMEOUT) Abandon(*b.association, std::move(c));
    AddErrorRecord(s, static_cast<uint32_t>(::getpid()), kRpcComponentClient, error_location::kReceive);
    return s;
  }
  const uint8_t* body = c->buffer.data() + c->begin + rpc_wire::kHeaderSize;
  RPC_STATUS result = RPC_S_OK;
  const bool placed = sink.placed();
  if (placed) {
    *reply = sink.Release();
    *reply_length = h.length;
  } else if (h.type == FrameType::kResponse) {
    void* out = state.TakeReplyBlock(h.length > 0 ? h.length : 1);
    if (out == nullptr) {
      result = RPC_S_OUT_OF_MEMORY;
    } else {
      if (h.length > 0) std::memcpy(out, body, h.length);
      *reply = out;
      *reply_length = h.length;
    }
  } else if (h.type == FrameType::kFault) {
    uint32_t component = 0;
    if (rpc_wire::DecodeFault(std::span<const uint8_t>(body, h.length), &result, &component) != RPC_S_OK ||
        result == RPC_S_OK) {
      result = RPC_S_PROTOCOL_ERROR;
    } else if (component != kRpcComponentApplication) {
      AddErrorRecord(result, c->server_pid, component, error_location::kServerRefusal);
      AddErrorRecord(result, static_cast<uint32_t>(::getpid()), kRpcComponentClient, error_location::kRefused);
    }
  } else {
    result = RPC_S_PROTOCOL_ERROR;
  }
  if (!placed) c->Consume(rpc_wire::kHeaderSize + h.length);  // a placed frame left the buffer already
  if (result != RPC_S_PROTOCOL_ERROR) {
    std::lock_guard<std::mutex> lock(b.association->mu);
    b.association->idle.push_back(std::move(c));
  }
  return result;
}

RPC_STATUS SetAuth(RPC_BINDING_HANDLE binding, uint32_t level, uint32_t service, const RPC_SECURITY_QOS* qos) {
  std::shared_ptr<BindingObject> b = FindBinding(binding);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  if (level > RPC_C_AUTHN_LEVEL_PKT_PRIVACY) return RPC_S_UNKNOWN_AUTHN_LEVEL;
  if (service != RPC_C_AUTHN_NONE && service != RPC_C_AUTHN_DEFAULT) return RPC_S_UNKNOWN_AUTHN_SERVICE;
  std::lock_guard<std::mutex> lock(b->mu);
  b->auth.level = level;
  b->auth.service = service;
  if (qos != nullptr) b->auth.qos = *qos;
  return RPC_S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client bindings.

RPC_STATUS RpcBindingFromStringBindingA(const char* string_binding, RPC_BINDING_HANDLE* binding) noexcept {
  if (binding == nullptr) return RPC_S_INVALID_ARG;
  *binding = nullptr;
  if (string_binding == nullptr) return RPC_S_INVALID_STRING_BINDING;
  try {
    StringBindingParts parts;
    if (!ParseStringBinding(string_binding, &parts)) return RPC_S_INVALID_STRING_BINDING;
    return NewBinding(parts, binding);
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcBindingToStringBindingA(RPC_BINDING_HANDLE binding, char** string_binding) noexcept {
  if (string_binding == nullptr) return RPC_S_INVALID_ARG;
  *string_binding = nullptr;
  try {
    std::shared_ptr<BindingObject> b = FindBinding(binding);
    if (b == nullptr) return RPC_S_INVALID_BINDING;
    *string_binding = CopyOut(ComposeStringBinding(b->parts));
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
  return *string_binding == nullptr ? RPC_S_OUT_OF_MEMORY : RPC_S_OK;
}

RPC_STATUS RpcBindingCopy(RPC_BINDING_HANDLE source, RPC_BINDING_HANDLE* copy) noexcept {
  if (copy == nullptr) return RPC_S_INVALID_ARG;
  *copy = nullptr;
  try {
    std::shared_ptr<BindingObject> b = FindBinding(source);
    if (b == nullptr) return RPC_S_INVALID_BINDING;
    const RPC_STATUS s = NewBinding(b->parts, copy);
    if (s != RPC_S_OK) return s;
    std::shared_ptr<BindingObject> c = FindBinding(*copy);
    std::scoped_lock lock(b->mu, c->mu);
    c->com_timeout = b->com_timeout;
    c->call_timeout_ms = b->call_timeout_ms;
    c->auth = b->auth;
    return RPC_S_OK;
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) noexcept {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  std::shared_ptr<BindingObject> b;
  {
    BindingRegistry& r = Bindings();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.bindings.find(*binding);
    if (it == r.bindings.end()) return RPC_S_INVALID_BINDING;
    b = std::move(it->second);
    r.bindings.erase(it);
  }
  *binding = nullptr;
  return RPC_S_OK;  // the association goes with the last reference (calls, contexts)
}

RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** vector) noexcept {
  if (vector == nullptr || *vector == nullptr) return RPC_S_INVALID_ARG;
  for (uint32_t i = 0; i < (*vector)->Count; ++i) {
    if ((*vector)->BindingH[i] != nullptr) RpcBindingFree(&(*vector)->BindingH[i]);
  }
  std::free(*vector);
  *vector = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingSetAuthInfoExA(RPC_BINDING_HANDLE binding, const char* /*server_principal*/, uint32_t authn_level,
                                    uint32_t authn_service, void* /*identity*/, uint32_t /*authz_service*/,
                                    const RPC_SECURITY_QOS* qos) noexcept {
  try {
    return SetAuth(binding, authn_level, authn_service, qos);
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcBindingSetAuthInfoExW(RPC_BINDING_HANDLE binding, const char16_t* /*server_principal*/,
                                    uint32_t authn_level, uint32_t authn_service, void* identity,
                                    uint32_t authz_service, const RPC_SECURITY_QOS* qos) noexcept {
  return RpcBindingSetAuthInfoExA(binding, nullptr, authn_level, authn_service, identity, authz_service, qos);
}

RPC_STATUS RpcBindingInqAuthInfoEx(RPC_BINDING_HANDLE binding, uint32_t* authn_level, uint32_t* authn_service,
                                   RPC_SECURITY_QOS* qos) noexcept {
  std::shared_ptr<BindingObject> b = FindBinding(binding);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  std::lock_guard<std::mutex> lock(b->mu);
  if (authn_level != nullptr) *authn_level = b->auth.level;
  if (authn_service != nullptr) *authn_service = b->auth.service;
  if (qos != nullptr) *qos = b->auth.qos;
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtSetComTimeout(RPC_BINDING_HANDLE binding, uint32_t timeout) noexcept {
  std::shared_ptr<BindingObject> b = FindBinding(binding);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  if (timeout > RPC_C_BINDING_INFINITE_TIMEOUT) return RPC_S_INVALID_TIMEOUT;
  std::lock_guard<std::mutex> lock(b->mu);
  b->com_timeout = timeout;
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtInqComTimeout(RPC_BINDING_HANDLE binding, uint32_t* timeout) noexcept {
  std::shared_ptr<BindingObject> b = FindBinding(binding);
  if (b == nullptr || timeout == nullptr) return RPC_S_INVALID_BINDING;
  std::lock_guard<std::mutex> lock(b->mu);
  *timeout = b->com_timeout;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, uint32_t option, uintptr_t value) noexcept {
  std::shared_ptr<BindingObject> b = FindBinding(binding);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  if (option != RPC_C_OPT_CALL_TIMEOUT || value > 0xFFFFFFFFu) return RPC_S_INVALID_ARG;
  std::lock_guard<std::mutex> lock(b->mu);
  b->call_timeout_ms = static_cast<uint32_t>(value);
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtSetCancelTimeout(int32_t seconds) noexcept {
  try {
    State().cancel_timeout = seconds < 0 ? -1 : seconds;
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcCancelThread(HANDLE thread) noexcept {
  const uint32_t tid = GetThreadId(thread);
  if (tid == 0) return RPC_S_INVALID_ARG;
  ThreadRegistry& r = Threads();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.threads.find(tid);
  if (it != r.threads.end() && it->second->in_call.load()) {
    const uint64_t one = 1;
    it->second->cancel_posted.store(true);
    (void)!::write(it->second->cancel_fd, &one, sizeof one);
  }
  return RPC_S_OK;
}

RPC_STATUS RpcCancelThreadEx(HANDLE thread, int32_t /*timeout_seconds*/) noexcept { return RpcCancelThread(thread); }

// ---------------------------------------------------------------------------
// Raw messages.

RPC_STATUS I_RpcGetBuffer(RPC_MESSAGE* message) noexcept {
  if (message == nullptr) return RPC_S_INVALID_ARG;
  if (ServerCall* call = CurrentCall(message->Handle); call != nullptr && message->Handle != nullptr) {
    // The connection's spare block when it is large enough (its bytes are
    // an earlier reply to the same client), else a new one.
    const size_t want = message->BufferLength > 0 ? message->BufferLength : 1;
    void* reply = nullptr;
    size_t capacity = want;
    if (call->spare != nullptr && call->spare_capacity >= want) {
      reply = std::exchange(call->spare, nullptr);
      capacity = call->spare_capacity;
      call->spare_capacity = 0;
    } else {
      reply = std::malloc(want);
      if (reply == nullptr) return RPC_S_OUT_OF_MEMORY;
    }
    std::free(call->reply);
    call->reply = reply;
    call->reply_capacity = capacity;
    call->reply_length = message->BufferLength;
    message->Buffer = reply;
    return RPC_S_OK;
  }
  if (FindBinding(message->Handle) == nullptr) return RPC_S_INVALID_BINDING;
  void* buffer = std::malloc(message->BufferLength > 0 ? message->BufferLength : 1);
  if (buffer == nullptr) return RPC_S_OUT_OF_MEMORY;
  message->Buffer = buffer;
  message->DataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
  return RPC_S_OK;
}

RPC_STATUS I_RpcSendReceive(RPC_MESSAGE* message) noexcept {
  if (message == nullptr) return RPC_S_INVALID_ARG;
  try {
    State().errors.clear();
    std::shared_ptr<BindingObject> b = FindBinding(message->Handle);
    if (b == nullptr) return RPC_S_INVALID_BINDING;
    const auto* iface = static_cast<const RPC_SERVER_INTERFACE*>(message->RpcInterfaceInformation);
    if (iface == nullptr) return RPC_S_INVALID_ARG;
    void* reply = nullptr;
    uint32_t reply_length = 0;
    const RPC_STATUS s =
        ClientCall(*b, *iface, message->ProcNum,
                   std::span<const uint8_t>(static_cast<const uint8_t*>(message->Buffer), message->BufferLength),
                   &reply, &reply_length);
    std::free(message->Buffer);
    message->Buffer = reply;
    message->BufferLength = reply_length;
    message->DataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
    return s;
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS I_RpcFreeBuffer(RPC_MESSAGE* message) noexcept {
  if (message == nullptr) return RPC_S_INVALID_ARG;
  if (t_call != nullptr && message->Buffer == t_call->request) {
    message->Buffer = nullptr;  // the runtime's own request buffer
    return RPC_S_OK;
  }
  if (t_call != nullptr && message->Buffer == t_call->reply) t_call->reply = nullptr;
  if (t_state.state != nullptr) {
    t_state.state->FreeBlock(message->Buffer);
  } else {
    std::free(message->Buffer);
  }
  message->Buffer = nullptr;
  return RPC_S_OK;
}

// ---------------------------------------------------------------------------
// Extended errors.

namespace {
constexpr uint32_t kEnumSignature = 0x45525252;  // "RRRE"
struct ErrorEnumeration {
  std::vector<RPC_EXTENDED_ERROR_INFO> records;
  size_t next = 0;
};
}  // namespace

RPC_STATUS RpcErrorStartEnumeration(RPC_ERROR_ENUM_HANDLE* handle) noexcept {
  if (handle == nullptr) return RPC_S_INVALID_ARG;
  try {
    const std::vector<RPC_EXTENDED_ERROR_INFO>& records = State().errors;
    if (records.empty()) return RPC_S_ENTRY_NOT_FOUND;
    auto* e = new ErrorEnumeration{records, 0};
    handle->Signature = kEnumSignature;
    handle->Head = e;
    handle->CurrentPos = e;
    return RPC_S_OK;
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcErrorGetNextRecord(RPC_ERROR_ENUM_HANDLE* handle, int /*copy_strings*/,
                                 RPC_EXTENDED_ERROR_INFO* record) noexcept {
  if (handle == nullptr || handle->Signature != kEnumSignature || record == nullptr) return RPC_S_INVALID_ARG;
  auto* e = static_cast<ErrorEnumeration*>(handle->Head);
  if (e->next >= e->records.size()) return RPC_S_ENTRY_NOT_FOUND;
  *record = e->records[e->next++];
  return RPC_S_OK;
}

RPC_STATUS RpcErrorEndEnumeration(RPC_ERROR_ENUM_HANDLE* handle) noexcept {
  if (handle == nullptr || handle->Signature != kEnumSignature) return RPC_S_INVALID_ARG;
  delete static_cast<ErrorEnumeration*>(handle->Head);
  handle->Signature = 0;
  handle->Head = handle->CurrentPos = nullptr;
  return RPC_S_OK;
}

}  // namespace win
