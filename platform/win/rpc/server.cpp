// platform/win/rpc/server.cpp
//
// The server of this process: its endpoints and listener threads, the
// registered interfaces, connection threads that serve requests, server
// associations and the rundown of their contexts, and what a server routine
// asks of its call (caller, attributes, impersonation, raised exceptions).
//
// Each server connection has its own thread, which reads a request and runs
// the procedure itself, then writes the reply. A server association lives
// while any of its connections is open; when the last one closes, the live
// contexts run down.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/win/rpc/internal/client.h"
#include "platform/win/rpc/internal/runtime.h"
#include "platform/win/rpc/internal/server.h"
#include "platform/win/rpc/internal/socket_io.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/rpc/wire.h"
#include "platform/win/sync/token.h"

namespace win {

namespace rpc_detail {

struct Interface {
  RPC_SERVER_INTERFACE record{};
  RPC_DISPATCH_TABLE table{};
  std::vector<RPC_DISPATCH_FUNCTION> routines;
  uint32_t max_calls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
  RPC_IF_CALLBACK_FN callback = nullptr;
  // Calls running now, counted without a lock; an unregistration that waits
  // for them to end sets `waiting` and sleeps on idle_cv under mu.
  std::atomic<uint32_t> active{0};
  std::atomic<bool> waiting{false};
  std::mutex mu;
  std::condition_variable idle_cv;
};

thread_local ServerCall* t_call = nullptr;

ServerCall* CurrentCall(RPC_BINDING_HANDLE binding) {
  if (t_call == nullptr) return nullptr;
  if (binding != nullptr && binding != &t_call->binding_token) return nullptr;
  return t_call;
}

}  // namespace rpc_detail

namespace {

using namespace rpc_detail;
using rpc_wire::FrameHeader;
using rpc_wire::FrameType;

std::atomic<uint32_t> g_max_connections{512};

// Calls look the runtime's newer exports up by module ("Rpcrt4.dll").
const bool kRpcrt4Registered = [] {
  RegisterRpcrt4Module();
  return true;
}();

struct InterfaceKey {
  std::array<uint8_t, 16> uuid;
  uint16_t major, minor;
  bool operator<(const InterfaceKey& o) const {
    return std::tie(uuid, major, minor) < std::tie(o.uuid, o.major, o.minor);
  }
};

InterfaceKey KeyOf(const UUID& uuid, uint16_t major, uint16_t minor) {
  InterfaceKey k{};
  std::memcpy(k.uuid.data(), &uuid, 16);
  k.major = major;
  k.minor = minor;
  return k;
}

struct Endpoint {
  Protseq kind = Protseq::kLrpc;
  std::string name;
  int listen_fd = -1;
  int lock_fd = -1;
  std::string socket_path;
  ~Endpoint() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

struct Server {
  std::mutex mu;
  std::condition_variable threads_cv;
  int threads = 0;                                                // guarded by mu: listener and connection threads
  uint32_t connections = 0;                                       // guarded by mu: connections being served
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);                        // guarded by mu; readable once stopping
  bool stopping = false;                                          // guarded by mu
  // The sockets of the connections being served: a stop shuts their reading
  // side, which ends a connection thread blocked in its read. A thread takes
  // its socket out before it closes it.
  std::set<int> connection_fds;  // guarded by mu
  std::vector<std::unique_ptr<Endpoint>> endpoints;               // guarded by mu
  std::map<InterfaceKey, std::shared_ptr<Interface>> interfaces;  // guarded by mu
  // Moves on (under mu) whenever an interface is unregistered: an interface
  // a connection found before is used again only while it stays the same.
  std::atomic<uint64_t> interfaces_generation{0};
  std::map<std::pair<ContextKey, uint32_t>, std::shared_ptr<ServerAssociation>> associations;  // guarded by mu
};

Server& TheServer() {
  static Server* const server = new Server;  // never destroyed: its threads may outlive exit's start
  return *server;
}

// A connection thread's wait: for bytes or the server's stop. Its reads
// block in the read itself (a stop shuts the reading side of its socket).
class ServerWaiter final : public Waiter {
 public:
  explicit ServerWaiter(int stop_fd) : m_stopFd(stop_fd) {}
  bool BlocksInRead() const override { return true; }
  RPC_STATUS Wait(int fd) override {
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return RPC_S_CALL_FAILED;
      if (fds[0].revents != 0) return RPC_S_OK;
    }
  }

 private:
  int m_stopFd;
};

void ThreadEnds(bool connection = false) {
  Server& server = TheServer();
  std::lock_guard<std::mutex> lock(server.mu);
  --server.threads;
  if (connection) --server.connections;
  server.threads_cv.notify_all();
}

void RunDown(std::map<ContextKey, std::unique_ptr<ContextEntry>> contexts) {
  for (auto& [key, entry] : contexts) {
    if (entry->live && entry->rundown != nullptr && entry->s.userContext != nullptr) {
      entry->rundown(entry->s.userContext);
    }
  }
}

void SendFault(int fd, uint32_t call_id, RPC_STATUS status, uint32_t component) {
  const auto bytes = rpc_wire::EncodeFault(status, component);
  (void)SendFrame(fd, FrameType::kFault, call_id, bytes);
}

// The interface a connection's last request named, kept for its next
// request (a connection's calls mostly go to one interface) while no
// interface was unregistered since.
struct InterfaceCache {
  InterfaceKey key{};
  uint64_t generation = 0;
  std::shared_ptr<Interface> iface;
};

// One call fewer running on `iface`; wakes an unregistration waiting for
// the last.
void LeaveInterface(Interface& iface) {
  if (iface.active.fetch_sub(1) == 1 && iface.waiting.load()) {
    std::lock_guard<std::mutex> lock(iface.mu);
    iface.idle_cv.notify_all();
  }
}

// The registered interface of `request` (null when none), through `cache`,
// which keeps it alive.
Interface* FindInterface(const rpc_wire::RequestBody& request, InterfaceCache& cache) {
  Server& server = TheServer();
  const InterfaceKey key = KeyOf(request.interface_uuid, request.major, request.minor);
  if (cache.iface != nullptr && cache.generation == server.interfaces_generation.load() && !(key < cache.key) &&
      !(cache.key < key)) {
    return cache.iface.get();
  }
  std::lock_guard<std::mutex> lock(server.mu);
  auto it = server.interfaces.find(key);
  cache.key = key;
  cache.generation = server.interfaces_generation.load();
  cache.iface = it != server.interfaces.end() ? it->second : nullptr;
  return cache.iface.get();
}

// Counts a call on `iface` unless it runs MaxCalls already (false).
bool EnterInterface(Interface& iface) {
  uint32_t active = iface.active.load();
  do {
    if (active >= iface.max_calls) return false;
  } while (!iface.active.compare_exchange_weak(active, active + 1));
  return true;
}

// Runs one request on this thread and answers it.
bool ServeRequest(int fd, uint32_t call_id, const rpc_wire::RequestBody& request, ServerCall& call,
                  InterfaceCache& cache) {
  Server& server = TheServer();
  Interface* iface = nullptr;
  while (true) {
    const uint64_t generation = server.interfaces_generation.load();
    iface = FindInterface(request, cache);
    if (iface == nullptr) {
      SendFault(fd, call_id, RPC_S_UNKNOWN_IF, kRpcComponentServer);
      return true;
    }
    if (request.procnum >= iface->routines.size() || iface->routines[request.procnum] == nullptr) {
      SendFault(fd, call_id, RPC_S_PROCNUM_OUT_OF_RANGE, kRpcComponentServer);
      return true;
    }
    if (!EnterInterface(*iface)) {
      SendFault(fd, call_id, RPC_S_SERVER_TOO_BUSY, kRpcComponentServer);
      return true;
    }
    // Counted before an unregistration moved the generation on: that
    // unregistration waits for this call. Otherwise look again.
    if (server.interfaces_generation.load() == generation) break;
    LeaveInterface(*iface);
    cache.iface = nullptr;
  }
  RPC_MESSAGE m{};
  m.Handle = &call.binding_token;
  m.DataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
  m.Buffer = const_cast<uint8_t*>(request.data.data());
  m.BufferLength = static_cast<uint32_t>(request.data.size());
  m.ProcNum = request.procnum;
  m.TransferSyntax = &iface->record.TransferSyntax;
  m.RpcInterfaceInformation = &iface->record;
  call.iface = iface;
  call.procnum = request.procnum;
  call.request = m.Buffer;
  call.reply = nullptr;
  call.reply_length = 0;
  call.impersonating = false;
  t_call = &call;
  RPC_STATUS fault = RPC_S_OK;
  uint32_t component = kRpcComponentApplication;
  if (iface->callback != nullptr) {
    fault = iface->callback(&iface->record, m.Handle);
    component = kRpcComponentServer;
  }
  if (fault == RPC_S_OK) {
    try {
      iface->routines[request.procnum](&m);
    } catch (const Raised& raised) {
      fault = raised.status == RPC_S_OK ? RPC_S_INTERNAL_ERROR : raised.status;
    } catch (...) {
      fault = RPC_S_INTERNAL_ERROR;
      component = kRpcComponentServer;
    }
  }
  t_call = nullptr;
  if (call.impersonating) RevertToSelf();
  LeaveInterface(*iface);
  bool sent;
  if (fault != RPC_S_OK) {
    const auto bytes = rpc_wire::EncodeFault(fault, component);
    sent = SendFrame(fd, FrameType::kFault, call_id, bytes);
  } else {
    uint32_t length = call.reply_length;
    if (m.Buffer == call.reply && m.BufferLength < length) length = m.BufferLength;
    sent = SendFrame(fd, FrameType::kResponse, call_id,
                     std::span<const uint8_t>(static_cast<const uint8_t*>(call.reply), call.reply ? length : 0));
  }
  call.KeepReplyBlock();
  return sent;
}

// Lists a connection's socket among those a stop shuts (at once when the
// server is stopping already) until it goes, before the socket closes.
class ServedSocket {
 public:
  explicit ServedSocket(int fd) : m_fd(fd) {
    Server& server = TheServer();
    std::lock_guard<std::mutex> lock(server.mu);
    server.connection_fds.insert(fd);
    if (server.stopping) ::shutdown(fd, SHUT_RD);
  }
  ~ServedSocket() {
    Server& server = TheServer();
    std::lock_guard<std::mutex> lock(server.mu);
    server.connection_fds.erase(m_fd);
  }
  ServedSocket(const ServedSocket&) = delete;
  ServedSocket& operator=(const ServedSocket&) = delete;

 private:
  int m_fd;
};

void ServeConnection(int fd, Protseq kind, int stop_fd) {
  Connection c(fd);
  const ServedSocket served(fd);  // goes before c closes the socket
  ServerCall call;
  call.kind = kind;
  if (kind == Protseq::kLrpc) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      call.peer_pid = static_cast<uint32_t>(cred.pid);
      call.peer_uid = cred.uid;
    }
  }
  ServerWaiter waiter(stop_fd);
  InterfaceCache interfaces;
  FrameHeader h;
  // Until the bind is done only a bind's body is taken: a header announcing
  // more ends the connection before anything is read or made ready for it.
  if (ReadFrame(c, &h, waiter, rpc_wire::kBindSize) != RPC_S_OK) return;
  std::span<const uint8_t> body(c.buffer.data() + c.begin + rpc_wire::kHeaderSize, h.length);
  if (rpc_wire::CheckClientFrame(h, body, false) != RPC_S_OK) return;
  (void)rpc_wire::DecodeBind(body, &call.bind);
  c.Consume(rpc_wire::kHeaderSize + h.length);

  Server& server = TheServer();
  std::shared_ptr<ServerAssociation> association;
  const auto key = std::make_pair(ContextKey{}, call.peer_pid);
  auto assoc_key = key;
  std::memcpy(assoc_key.first.data(), &call.bind.association, 16);
  {
    std::lock_guard<std::mutex> lock(server.mu);
    std::shared_ptr<ServerAssociation>& slot = server.associations[assoc_key];
    if (slot == nullptr) {
      slot = std::make_shared<ServerAssociation>();
      slot->id = call.bind.association;
      slot->peer_pid = call.peer_pid;
    }
    ++slot->connections;
    association = slot;
  }
  call.association = association.get();
  const uint32_t own_pid = static_cast<uint32_t>(::getpid());
  const uint8_t ack[4] = {static_cast<uint8_t>(own_pid), static_cast<uint8_t>(own_pid >> 8),
                          static_cast<uint8_t>(own_pid >> 16), static_cast<uint8_t>(own_pid >> 24)};
  if (SendFrame(fd, FrameType::kBindAck, 0, ack)) {
    while (ReadFrame(c, &h, waiter) == RPC_S_OK) {
      body = std::span<const uint8_t>(c.buffer.data() + c.begin + rpc_wire::kHeaderSize, h.length);
      rpc_wire::RequestBody request;
      if (rpc_wire::CheckClientFrame(h, body, true) != RPC_S_OK) break;
      (void)rpc_wire::DecodeRequest(body, &request);
      if (!ServeRequest(fd, h.call_id, request, call, interfaces)) break;
      c.Consume(rpc_wire::kHeaderSize + h.length);
    }
  }
  // The association ends with its last connection; its contexts run down
  // unless the server is shutting down (then it dropped them already).
  std::map<ContextKey, std::unique_ptr<ContextEntry>> ended;
  {
    std::lock_guard<std::mutex> lock(server.mu);
    if (--association->connections == 0) {
      auto it = server.associations.find(assoc_key);
      if (it != server.associations.end() && it->second == association) {
        server.associations.erase(it);
        std::lock_guard<std::mutex> contexts_lock(association->mu);
        ended = std::move(association->contexts);
      }
    }
  }
  RunDown(std::move(ended));
}

void Listen(int listen_fd, Protseq kind, int stop_fd) {
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) break;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      break;
    }
    if (kind == Protseq::kTcp) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Server& server = TheServer();
    bool refused = false;
    {
      std::lock_guard<std::mutex> lock(server.mu);
      // Each connection has a thread and a buffer: past the bound a
      // connection is closed at once, whoever opened it.
      refused = server.connections >= g_max_connections.load(std::memory_order_relaxed);
      if (!refused) {
        ++server.threads;
        ++server.connections;
      }
    }
    if (refused) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([fd, kind, stop_fd] {
        ServeConnection(fd, kind, stop_fd);
        ThreadEnds(true);
      }).detach();
    } catch (...) {
      ::close(fd);
      ThreadEnds(true);
    }
  }
  ThreadEnds();
}

// Whether a server listens on the Unix socket at `path` (a full backlog
// counts: the listener is there).
bool SocketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool live = UnixAddressCall(fd, path, false) == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

RPC_STATUS UseEndpoint(const char* protseq, const char* endpoint) {
  if (protseq == nullptr || *protseq == 0) return RPC_S_INVALID_RPC_PROTSEQ;
  const std::string p = protseq;
  if (p != "ncalrpc" && p != "ncacn_ip_tcp") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  auto e = std::make_unique<Endpoint>();
  e->kind = p == "ncalrpc" ? Protseq::kLrpc : Protseq::kTcp;
  std::string name = endpoint != nullptr ? endpoint : "";
  Server& server = TheServer();
  std::unique_lock<std::mutex> lock(server.mu);
  if (e->kind == Protseq::kLrpc) {
    if (name.empty()) {
      const UUID u = RandomUuid();
      name = "LRPC-" + UuidText(u);
    }
    for (const auto& other : server.endpoints) {
      if (other->kind == Protseq::kLrpc && other->name == name) return RPC_S_DUPLICATE_ENDPOINT;
    }
    if (!MakeDirectories(LrpcDirectory())) return RPC_S_CANT_CREATE_ENDPOINT;
    const std::string stem = LrpcStem(name);
    e->lock_fd = ::open((stem + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (e->lock_fd < 0) return RPC_S_CANT_CREATE_ENDPOINT;
    // The lock is held while the endpoint lives: another live process that
    // serves the name holds it; a socket file without it is stale.
    if (::flock(e->lock_fd, LOCK_EX | LOCK_NB) != 0) return RPC_S_DUPLICATE_ENDPOINT;
    // Unless the lock file was removed under a live server (as a cleaner of
    // the folder would): a socket a server still answers on is its own.
    if (SocketAnswers(stem + ".sock")) return RPC_S_DUPLICATE_ENDPOINT;
    e->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (e->listen_fd < 0) return RPC_S_CANT_CREATE_ENDPOINT;
    ::unlink((stem + ".sock").c_str());
    if (UnixAddressCall(e->listen_fd, stem + ".sock", true) != 0) return RPC_S_CANT_CREATE_ENDPOINT;
    e->socket_path = stem + ".sock";
  } else {
    uint16_t port = 0;
    if (!name.empty()) {
      if (name.size() > 5 || name.find_first_not_of("0123456789") != std::string::npos || std::stoul(name) > 65535) {
        return RPC_S_INVALID_ENDPOINT_FORMAT;
      }
      port = static_cast<uint16_t>(std::stoul(name));
    }
    for (const auto& other : server.endpoints) {
      if (port != 0 && other->kind == Protseq::kTcp && other->name == std::to_string(port)) {
        return RPC_S_DUPLICATE_ENDPOINT;
      }
    }
    e->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (e->listen_fd < 0) return RPC_S_CANT_CREATE_ENDPOINT;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
    if (::bind(e->listen_fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
      return errno == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
    }
    socklen_t len = sizeof in;
    ::getsockname(e->listen_fd, reinterpret_cast<sockaddr*>(&in), &len);
    name = std::to_string(ntohs(in.sin_port));
  }
  if (::listen(e->listen_fd, 256) != 0) return RPC_S_CANT_CREATE_ENDPOINT;
  e->name = name;
  const int listen_fd = e->listen_fd;
  const Protseq kind = e->kind;
  const int stop_fd = server.stop_fd;
  ++server.threads;
  try {
    std::thread([listen_fd, kind, stop_fd] { Listen(listen_fd, kind, stop_fd); }).detach();
  } catch (...) {
    --server.threads;
    return RPC_S_OUT_OF_MEMORY;
  }
  server.endpoints.push_back(std::move(e));
  return RPC_S_OK;
}

RPC_STATUS RegisterInterface(const RPC_SERVER_INTERFACE* iface_record, uint32_t max_calls,
                             RPC_IF_CALLBACK_FN callback) {
  if (iface_record == nullptr || iface_record->Length < sizeof(RPC_SERVER_INTERFACE)) return RPC_S_INVALID_ARG;
  auto iface = std::make_shared<Interface>();
  iface->record = *iface_record;
  if (iface_record->DispatchTable != nullptr && iface_record->DispatchTable->DispatchTable != nullptr) {
    iface->routines.assign(
        iface_record->DispatchTable->DispatchTable,
        iface_record->DispatchTable->DispatchTable + iface_record->DispatchTable->DispatchTableCount);
  }
  iface->table.DispatchTableCount = static_cast<uint32_t>(iface->routines.size());
  iface->table.DispatchTable = iface->routines.data();
  iface->record.DispatchTable = &iface->table;
  iface->max_calls = max_calls == 0 ? RPC_C_LISTEN_MAX_CALLS_DEFAULT : max_calls;
  iface->callback = callback;
  const InterfaceKey key =
      KeyOf(iface_record->InterfaceId.SyntaxGUID, iface_record->InterfaceId.SyntaxVersion.MajorVersion,
            iface_record->InterfaceId.SyntaxVersion.MinorVersion);
  Server& server = TheServer();
  std::lock_guard<std::mutex> lock(server.mu);
  if (!server.interfaces.emplace(key, std::move(iface)).second) return RPC_S_ALREADY_REGISTERED;
  return RPC_S_OK;
}

RPC_STATUS UnregisterInterface(const RPC_SERVER_INTERFACE* iface_record, bool wait) {
  Server& server = TheServer();
  std::vector<std::shared_ptr<Interface>> removed;
  {
    std::lock_guard<std::mutex> lock(server.mu);
    if (iface_record == nullptr) {
      for (auto& [key, iface] : server.interfaces) removed.push_back(iface);
      server.interfaces.clear();
    } else {
      auto it = server.interfaces.find(KeyOf(iface_record->InterfaceId.SyntaxGUID,
                                             iface_record->InterfaceId.SyntaxVersion.MajorVersion,
                                             iface_record->InterfaceId.SyntaxVersion.MinorVersion));
      if (it == server.interfaces.end()) return RPC_S_UNKNOWN_IF;
      removed.push_back(it->second);
      server.interfaces.erase(it);
    }
    server.interfaces_generation.fetch_add(1);
  }
  if (wait) {
    for (auto& iface : removed) {
      std::unique_lock<std::mutex> lock(iface->mu);
      iface->waiting.store(true);
      iface->idle_cv.wait(lock, [&] { return iface->active.load() == 0; });
    }
  }
  return RPC_S_OK;
}

}  // namespace

void RpcRaiseException(RPC_STATUS status) {
  if (t_call == nullptr) {
    std::fprintf(stderr, "RpcRaiseException(%u) outside a server routine\n", status);
    std::abort();
  }
  throw Raised{status};
}

// ---------------------------------------------------------------------------
// Servers.

void SetRpcMaxServerConnections(uint32_t connections) noexcept { g_max_connections.store(connections); }

RPC_STATUS RpcServerUseProtseqEpA(const char* protseq, uint32_t /*max_calls*/, const char* endpoint,
                                  const void* /*security*/) noexcept {
  if (endpoint == nullptr || *endpoint == 0) return RPC_S_INVALID_ENDPOINT_FORMAT;
  try {
    return UseEndpoint(protseq, endpoint);
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcServerUseProtseqA(const char* protseq, uint32_t /*max_calls*/, const void* /*security*/) noexcept {
  try {
    return UseEndpoint(protseq, nullptr);
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR** vector) noexcept {
  if (vector == nullptr) return RPC_S_INVALID_ARG;
  *vector = nullptr;
  try {
    std::vector<StringBindingParts> all;
    {
      Server& server = TheServer();
      std::lock_guard<std::mutex> lock(server.mu);
      for (const auto& e : server.endpoints) {
        StringBindingParts parts;
        parts.protseq = e->kind == Protseq::kLrpc ? "ncalrpc" : "ncacn_ip_tcp";
        parts.network_addr = e->kind == Protseq::kLrpc ? "" : "127.0.0.1";
        parts.endpoint = e->name;
        all.push_back(parts);
      }
    }
    if (all.empty()) return RPC_S_NO_BINDINGS;
    auto* out = static_cast<RPC_BINDING_VECTOR*>(
        std::calloc(1, sizeof(RPC_BINDING_VECTOR) + (all.size() - 1) * sizeof(RPC_BINDING_HANDLE)));
    if (out == nullptr) return RPC_S_OUT_OF_MEMORY;
    out->Count = static_cast<uint32_t>(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      if (NewBinding(all[i], &out->BindingH[i]) != RPC_S_OK) {
        RpcBindingVectorFree(&out);
        return RPC_S_OUT_OF_MEMORY;
      }
    }
    *vector = out;
    return RPC_S_OK;
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcServerRegisterIfEx(const RPC_SERVER_INTERFACE* iface_record, const UUID* /*mgr_type*/,
                                 const void* /*mgr_epv*/, uint32_t /*flags*/, uint32_t max_calls,
                                 RPC_IF_CALLBACK_FN callback) noexcept {
  try {
    return RegisterInterface(iface_record, max_calls, callback);
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcServerRegisterIf3(const RPC_SERVER_INTERFACE* iface_record, const UUID* mgr_type, const void* mgr_epv,
                                uint32_t flags, uint32_t max_calls, uint32_t /*max_rpc_size*/,
                                RPC_IF_CALLBACK_FN callback, const void* /*security*/) noexcept {
  return RpcServerRegisterIfEx(iface_record, mgr_type, mgr_epv, flags, max_calls, callback);
}

RPC_STATUS RpcServerUnregisterIf(const RPC_SERVER_INTERFACE* iface_record, const UUID* /*mgr_type*/,
                                 uint32_t wait) noexcept {
  try {
    return UnregisterInterface(iface_record, wait != 0);
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcServerUnregisterIfEx(const RPC_SERVER_INTERFACE* iface_record, const UUID* mgr_type,
                                   int32_t /*rundown_context_handles*/) noexcept {
  return RpcServerUnregisterIf(iface_record, mgr_type, 0);
}

RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding) noexcept {
  if (binding != nullptr) return RPC_S_WRONG_KIND_OF_BINDING;
  Server& server = TheServer();
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::unique_lock<std::mutex> lock(server.mu);
  const uint64_t one = 1;
  (void)!::write(server.stop_fd, &one, sizeof one);
  // Connection threads blocked in a read end; a running call still sends
  // its reply (only the reading side is shut).
  server.stopping = true;
  for (const int fd : server.connection_fds) ::shutdown(fd, SHUT_RD);
  // Contexts of every association are dropped without their rundowns.
  for (auto& [key, association] : server.associations) {
    std::lock_guard<std::mutex> contexts_lock(association->mu);
    association->contexts.clear();
  }
  server.associations.clear();
  server.threads_cv.wait(lock, [&] { return server.threads == 0; });
  endpoints = std::move(server.endpoints);
  server.endpoints.clear();
  ::close(server.stop_fd);
  server.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  server.stopping = false;
  lock.unlock();
  return RPC_S_OK;  // the endpoints close here
}

RPC_STATUS I_RpcBindingInqTransportType(RPC_BINDING_HANDLE binding, uint32_t* type) noexcept {
  (void)kRpcrt4Registered;
  ServerCall* call = CurrentCall(binding);
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  if (type == nullptr) return RPC_S_INVALID_ARG;
  *type = call->kind == Protseq::kLrpc ? TRANSPORT_TYPE_LPC : TRANSPORT_TYPE_CN;
  return RPC_S_OK;
}

RPC_STATUS I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE binding, uint32_t* pid) noexcept {
  ServerCall* call = CurrentCall(binding);
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  if (pid == nullptr) return RPC_S_INVALID_ARG;
  if (call->kind != Protseq::kLrpc) return RPC_S_CANNOT_SUPPORT;
  *pid = call->peer_pid;
  return RPC_S_OK;
}

RPC_STATUS RpcServerInqCallAttributesW(RPC_BINDING_HANDLE binding, RPC_CALL_ATTRIBUTES_V2* attributes) noexcept {
  ServerCall* call = CurrentCall(binding);
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  if (attributes == nullptr || attributes->Version != 2) return RPC_S_INVALID_ARG;
  if ((attributes->Flags & RPC_QUERY_CLIENT_PID) != 0 && call->kind != Protseq::kLrpc) return RPC_S_CANNOT_SUPPORT;
  attributes->AuthenticationLevel = call->bind.authn_level;
  attributes->AuthenticationService = call->bind.authn_service;
  attributes->ImpersonationLevel = call->bind.impersonation;
  attributes->NullSession = 0;
  attributes->KernelModeCaller = 0;
  attributes->ProtocolSequence = call->kind == Protseq::kLrpc ? RPC_PROTSEQ_LRPC : RPC_PROTSEQ_TCP;
  attributes->IsClientLocal = rcclLocal;
  attributes->ClientPID = (attributes->Flags & RPC_QUERY_CLIENT_PID) != 0
                              ? reinterpret_cast<HANDLE>(static_cast<uintptr_t>(call->peer_pid))
                              : nullptr;
  attributes->OpNum = call->procnum;
  attributes->InterfaceUuid = call->iface->record.InterfaceId.SyntaxGUID;
  return RPC_S_OK;
}

RPC_STATUS RpcServerInqCallAttributesA(RPC_BINDING_HANDLE binding, RPC_CALL_ATTRIBUTES_V2* attributes) noexcept {
  return RpcServerInqCallAttributesW(binding, attributes);
}

RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding) noexcept {
  ServerCall* call = CurrentCall(binding);
  if (call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  if (call->kind != Protseq::kLrpc || call->bind.impersonation == RPC_C_IMP_LEVEL_ANONYMOUS) {
    return RPC_S_CANNOT_SUPPORT;
  }
  if (!ImpersonateUid(call->peer_uid)) return RPC_S_OUT_OF_MEMORY;
  call->impersonating = true;
  return RPC_S_OK;
}

RPC_STATUS RpcRevertToSelf() noexcept {
  if (t_call == nullptr) return RPC_S_NO_CALL_ACTIVE;
  RevertToSelf();
  t_call->impersonating = false;
  return RPC_S_OK;
}

}  // namespace win
