// platform/win/rpc/runtime.cpp
//
// Client bindings, connections and calls; the server of this process (its
// endpoints, interfaces, connection threads and associations); context
// handles; cancellation; extended error records.
//
// A client binding has one association: the connections it opened to its
// server (one per call in flight, kept open for the next call) and the client
// context handles made over it. Each server connection has its own thread,
// which reads a request and runs the procedure itself, then writes the reply;
// the calling thread reads its own reply. A server association lives while any
// of its connections is open; when the last one closes, the live contexts run
// down.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/win/core/runtime_root.h"
#include "platform/win/rpc/internal/runtime.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/rpc/wire.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/token.h"

namespace win {
namespace rpc_detail {

UUID RandomUuid() {
  UUID u{};
  uint8_t bytes[16];
  size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
  std::memcpy(&u, bytes, sizeof u);
  u.Data3 = static_cast<uint16_t>((u.Data3 & 0x0FFF) | 0x4000);
  u.Data4[0] = static_cast<uint8_t>((u.Data4[0] & 0x3F) | 0x80);
  return u;
}

uint64_t Fnv1a64(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

bool MakeDirectories(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      const std::string part = path.substr(0, at);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

uint64_t ProcessStartTime(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
    if (i == 19) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace rpc_detail

namespace {

using namespace rpc_detail;
using rpc_wire::FrameHeader;
using rpc_wire::FrameType;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBindingMagic = 0x42435052;  // "RPCB"
constexpr uint32_t kContextMagic = 0x43435052;  // "RPCC"
constexpr size_t kMaxAbandoned = 16;

// Measured in bench/rpc_bench: a 20 us spin on both sides takes a null call from
// two wake-ups per round trip to usually none, for less processor time per call.
std::atomic<uint32_t> g_spin_us{20};

enum class Protseq { kLrpc, kTcp };

struct Address {
  Protseq kind = Protseq::kLrpc;
  std::string endpoint;  // the name (ncalrpc) or the port text
  uint16_t port = 0;
};

std::string LrpcDirectory() { return RuntimeRoot() + "/rpc/lrpc"; }

std::string LrpcStem(const std::string& name) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
  return LrpcDirectory() + "/" + text;
}

// Binds or connects `fd` to the Unix socket at `path`, through the folder's
// descriptor when the path is longer than a socket address holds.
int UnixAddressCall(int fd, const std::string& path, bool bind) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string target = path;
  int dir = -1;
  if (target.size() >= sizeof addr.sun_path) {
    const size_t slash = path.rfind('/');
    dir = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    target = "/proc/self/fd/" + std::to_string(dir) + path.substr(slash);
    if (target.size() >= sizeof addr.sun_path) {
      ::close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  const int r = bind ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                     : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int saved = errno;
  if (dir >= 0) ::close(dir);
  errno = saved;
  return r;
}

// Protocol sequence, network address and endpoint of a string binding.
RPC_STATUS ResolveAddress(const StringBindingParts& parts, Address* out) {
  if (parts.protseq == "ncalrpc") {
    if (!parts.network_addr.empty() && parts.network_addr != "localhost") return RPC_S_INVALID_NET_ADDR;
    if (parts.endpoint.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
    out->kind = Protseq::kLrpc;
    out->endpoint = parts.endpoint;
    return RPC_S_OK;
  }
  if (parts.protseq == "ncacn_ip_tcp") {
    if (!parts.network_addr.empty() && parts.network_addr != "127.0.0.1" && parts.network_addr != "localhost") {
      return RPC_S_INVALID_NET_ADDR;
    }
    const std::string& e = parts.endpoint;
    if (e.empty() || e.size() > 5 || e.find_first_not_of("0123456789") != std::string::npos) {
      return RPC_S_INVALID_ENDPOINT_FORMAT;
    }
    const unsigned long port = std::stoul(e);
    if (port == 0 || port > 65535) return RPC_S_INVALID_ENDPOINT_FORMAT;
    out->kind = Protseq::kTcp;
    out->endpoint = e;
    out->port = static_cast<uint16_t>(port);
    return RPC_S_OK;
  }
  return parts.protseq.empty() ? RPC_S_INVALID_RPC_PROTSEQ : RPC_S_PROTSEQ_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------
// Connections and frames.

struct Connection {
  int fd = -1;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(16384);
  size_t begin = 0;
  size_t end = 0;
  uint32_t server_pid = 0;

  explicit Connection(int f) : fd(f) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Consume(size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
};

bool SendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool SendFrame(int fd, FrameType type, uint32_t call_id, std::span<const uint8_t> a,
               std::span<const uint8_t> b = {}) {
  const FrameHeader h{type, call_id, static_cast<uint32_t>(a.size() + b.size())};
  std::array<uint8_t, rpc_wire::kHeaderSize> head = rpc_wire::EncodeHeader(h);
  iovec iov[3] = {{head.data(), head.size()},
                  {const_cast<uint8_t*>(a.data()), a.size()},
                  {const_cast<uint8_t*>(b.data()), b.size()}};
  return SendAll(fd, iov, b.empty() ? (a.empty() ? 1 : 2) : 3);
}

// How a reader waits when no bytes are there: 0 once the descriptor is
// readable, else the status that ends the read.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual RPC_STATUS Wait(int fd) = 0;
};

// Reads the next frame into `c` (header at c.buffer[c.begin]); the header is
// checked, the body is c.buffer[c.begin + 16, + length). RPC_S_CALL_FAILED
// when the peer closed or the connection broke.
RPC_STATUS ReadFrame(Connection& c, FrameHeader* header, Waiter& waiter) {
  const uint32_t spin_us = g_spin_us.load(std::memory_order_relaxed);
  Clock::time_point spin_end{};
  bool spinning = spin_us > 0;
  bool spin_started = false;
  size_t need = rpc_wire::kHeaderSize;
  bool have_header = false;
  while (true) {
    if (!have_header && c.end - c.begin >= rpc_wire::kHeaderSize) {
      const RPC_STATUS s = rpc_wire::DecodeHeader(
          std::span<const uint8_t>(c.buffer.data() + c.begin, rpc_wire::kHeaderSize), header);
      if (s != RPC_S_OK) return s;
      have_header = true;
      need = rpc_wire::kHeaderSize + header->length;
    }
    if (c.end - c.begin >= need) return RPC_S_OK;
    if (c.buffer.size() - c.begin < need) {  // make room for the whole frame
      if (c.begin > 0) {
        std::memmove(c.buffer.data(), c.buffer.data() + c.begin, c.end - c.begin);
        c.end -= c.begin;
        c.begin = 0;
      }
      if (c.buffer.size() < need) c.buffer.resize(need);
    }
    const ssize_t n = ::recv(c.fd, c.buffer.data() + c.end, c.buffer.size() - c.end, MSG_DONTWAIT);
    if (n > 0) {
      c.end += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return RPC_S_CALL_FAILED;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return RPC_S_CALL_FAILED;
    if (spinning) {
      const Clock::time_point now = Clock::now();
      if (!spin_started) {
        spin_started = true;
        spin_end = now + std::chrono::microseconds(spin_us);
      }
      if (now < spin_end) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
        continue;
      }
      spinning = false;
    }
    const RPC_STATUS s = waiter.Wait(c.fd);
    if (s != RPC_S_OK) return s;
  }
}

// ---------------------------------------------------------------------------
// Per-thread state: the cancel event, the cancel time-out and the extended
// error records of the last failed call.

struct ThreadCallState {
  uint32_t tid = 0;
  int cancel_fd = -1;
  std::atomic<bool> in_call{false};
  int32_t cancel_timeout = -1;
  std::vector<RPC_EXTENDED_ERROR_INFO> errors;
  ~ThreadCallState() {
    if (cancel_fd >= 0) ::close(cancel_fd);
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
// Client bindings and associations.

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
      if (m_cancel_deadline && *m_cancel_deadline < limit) limit = *m_cancel_deadline;
      if (limit != Clock::time_point::max()) {
        if (now >= limit) return m_cancel_deadline && limit == *m_cancel_deadline ? RPC_S_CALL_CANCELLED : RPC_E_TIMEOUT;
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
        if (t > 0) m_cancel_deadline = Clock::now() + std::chrono::seconds(t);
      }
    }
  }

 private:
  ThreadCallState& m_state;
  std::optional<Clock::time_point> m_deadline;
  std::optional<Clock::time_point> m_cancel_deadline;
  bool m_cancelled = false;
};

// A connection of the association, from its idle ones (a closed one is
// dropped) or newly connected and bound.
RPC_STATUS TakeConnection(BindingObject& b, ThreadCallState& state, std::unique_ptr<Connection>* out) {
  Association& a = *b.association;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    while (!a.idle.empty()) {
      std::unique_ptr<Connection> c = std::move(a.idle.back());
      a.idle.pop_back();
      // An idle connection has nothing to read: one that is readable was
      // closed by the server (or carries bytes no call asked for).
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) {
        *out = std::move(c);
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
  RPC_STATUS s = ReadFrame(*c, &h, waiter);
  if (s == RPC_E_TIMEOUT || s == RPC_S_CALL_FAILED) s = RPC_S_SERVER_UNAVAILABLE;
  if (s != RPC_S_OK) return s;
  if (h.type != FrameType::kBindAck || h.length != 4) return RPC_S_PROTOCOL_ERROR;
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

RPC_STATUS ClientCall(BindingObject& b, const RPC_SERVER_INTERFACE& iface, uint32_t procnum,
                      std::span<const uint8_t> data, void** reply, uint32_t* reply_length) {
  ThreadCallState& state = State();
  uint32_t call_timeout;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    call_timeout = b.call_timeout_ms;
  }
  uint64_t stale = 0;
  (void)!::read(state.cancel_fd, &stale, sizeof stale);  // a cancel meant for an earlier call
  state.in_call.store(true);
  struct Leave {
    ThreadCallState& s;
    ~Leave() { s.in_call.store(false); }
  } leave{state};

  std::unique_ptr<Connection> c;
  RPC_STATUS s = TakeConnection(b, state, &c);
  if (s != RPC_S_OK) {
    AddErrorRecord(s, static_cast<uint32_t>(::getpid()), kRpcComponentClient, 1);
    return s;
  }
  rpc_wire::RequestBody request;
  request.interface_uuid = iface.InterfaceId.SyntaxGUID;
  request.major = iface.InterfaceId.SyntaxVersion.MajorVersion;
  request.minor = iface.InterfaceId.SyntaxVersion.MinorVersion;
  request.procnum = procnum;
  const auto prefix = rpc_wire::EncodeRequestPrefix(request);
  const uint32_t call_id = g_call_ids.fetch_add(1) + 1;
  if (!SendFrame(c->fd, FrameType::kRequest, call_id, prefix, data)) {
    AddErrorRecord(RPC_S_CALL_FAILED, static_cast<uint32_t>(::getpid()), kRpcComponentClient, 2);
    return RPC_S_CALL_FAILED;
  }
  ClientWaiter waiter(state, call_timeout);
  FrameHeader h;
  s = ReadFrame(*c, &h, waiter);
  if (s == RPC_S_OK && h.call_id != call_id) s = RPC_S_PROTOCOL_ERROR;
  if (s != RPC_S_OK) {
    if (s == RPC_S_CALL_CANCELLED || s == RPC_E_TIMEOUT) Abandon(*b.association, std::move(c));
    AddErrorRecord(s, static_cast<uint32_t>(::getpid()), kRpcComponentClient, 3);
    return s;
  }
  const uint8_t* body = c->buffer.data() + c->begin + rpc_wire::kHeaderSize;
  RPC_STATUS result = RPC_S_OK;
  if (h.type == FrameType::kResponse) {
    void* out = std::malloc(h.length > 0 ? h.length : 1);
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
      AddErrorRecord(result, c->server_pid, component, 10);
      AddErrorRecord(result, static_cast<uint32_t>(::getpid()), kRpcComponentClient, 4);
    }
  } else {
    result = RPC_S_PROTOCOL_ERROR;
  }
  c->Consume(rpc_wire::kHeaderSize + h.length);
  if (result != RPC_S_PROTOCOL_ERROR) {
    std::lock_guard<std::mutex> lock(b.association->mu);
    b.association->idle.push_back(std::move(c));
  }
  return result;
}

// ---------------------------------------------------------------------------
// The server of this process.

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

struct Interface {
  RPC_SERVER_INTERFACE record{};
  RPC_DISPATCH_TABLE table{};
  std::vector<RPC_DISPATCH_FUNCTION> routines;
  uint32_t max_calls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
  RPC_IF_CALLBACK_FN callback = nullptr;
  std::mutex mu;
  std::condition_variable idle_cv;
  uint32_t active = 0;  // guarded by mu
};

using ContextKey = std::array<uint8_t, 16>;

struct ServerAssociation;

struct ContextEntry {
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
  int connections = 0;                                            // guarded by the server's mu
};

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
  int threads = 0;                                     // guarded by mu: listener and connection threads
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);             // guarded by mu; readable once stopping
  std::vector<std::unique_ptr<Endpoint>> endpoints;    // guarded by mu
  std::map<InterfaceKey, std::shared_ptr<Interface>> interfaces;  // guarded by mu
  std::map<std::pair<ContextKey, uint32_t>, std::shared_ptr<ServerAssociation>> associations;  // guarded by mu
};

Server& TheServer() {
  static Server* const server = new Server;  // never destroyed: its threads may outlive exit's start
  return *server;
}

// The call a server routine runs in, on its connection thread.
struct ServerCall {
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
  bool impersonating = false;
};
thread_local ServerCall* t_call = nullptr;

ServerCall* CurrentCall(RPC_BINDING_HANDLE binding) {
  if (t_call == nullptr) return nullptr;
  if (binding != nullptr && binding != &t_call->binding_token) return nullptr;
  return t_call;
}

struct Raised {
  RPC_STATUS status;
};

class ServerWaiter final : public Waiter {
 public:
  explicit ServerWaiter(int stop_fd) : m_stop_fd(stop_fd) {}
  RPC_STATUS Wait(int fd) override {
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return RPC_S_CALL_FAILED;
      if (fds[0].revents != 0) return RPC_S_OK;
    }
  }

 private:
  int m_stop_fd;
};

void ThreadEnds() {
  Server& server = TheServer();
  std::lock_guard<std::mutex> lock(server.mu);
  --server.threads;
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

// Runs one request on this thread and answers it.
bool ServeRequest(int fd, uint32_t call_id, const rpc_wire::RequestBody& request, ServerCall& call) {
  Server& server = TheServer();
  std::shared_ptr<Interface> iface;
  {
    std::lock_guard<std::mutex> lock(server.mu);
    auto it = server.interfaces.find(KeyOf(request.interface_uuid, request.major, request.minor));
    if (it != server.interfaces.end()) iface = it->second;
  }
  if (iface == nullptr) {
    SendFault(fd, call_id, RPC_S_UNKNOWN_IF, kRpcComponentServer);
    return true;
  }
  if (request.procnum >= iface->routines.size() || iface->routines[request.procnum] == nullptr) {
    SendFault(fd, call_id, RPC_S_PROCNUM_OUT_OF_RANGE, kRpcComponentServer);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(iface->mu);
    if (iface->active >= iface->max_calls) {
      SendFault(fd, call_id, RPC_S_SERVER_TOO_BUSY, kRpcComponentServer);
      return true;
    }
    ++iface->active;
  }
  RPC_MESSAGE m{};
  m.Handle = &call.binding_token;
  m.DataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
  m.Buffer = const_cast<uint8_t*>(request.data.data());
  m.BufferLength = static_cast<uint32_t>(request.data.size());
  m.ProcNum = request.procnum;
  m.TransferSyntax = &iface->record.TransferSyntax;
  m.RpcInterfaceInformation = &iface->record;
  call.iface = iface.get();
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
  {
    std::lock_guard<std::mutex> lock(iface->mu);
    --iface->active;
    iface->idle_cv.notify_all();
  }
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
  std::free(call.reply);
  call.reply = nullptr;
  return sent;
}

void ServeConnection(int fd, Protseq kind, int stop_fd) {
  Connection c(fd);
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
  FrameHeader h;
  if (ReadFrame(c, &h, waiter) != RPC_S_OK) return;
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
      if (!ServeRequest(fd, h.call_id, request, call)) break;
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
    {
      std::lock_guard<std::mutex> lock(server.mu);
      ++server.threads;
    }
    try {
      std::thread([fd, kind, stop_fd] {
        ServeConnection(fd, kind, stop_fd);
        ThreadEnds();
      }).detach();
    } catch (...) {
      ::close(fd);
      ThreadEnds();
    }
  }
  ThreadEnds();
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

RPC_STATUS RegisterInterface(const RPC_SERVER_INTERFACE* iface_record, uint32_t max_calls, RPC_IF_CALLBACK_FN callback) {
  if (iface_record == nullptr || iface_record->Length < sizeof(RPC_SERVER_INTERFACE)) return RPC_S_INVALID_ARG;
  auto iface = std::make_shared<Interface>();
  iface->record = *iface_record;
  if (iface_record->DispatchTable != nullptr && iface_record->DispatchTable->DispatchTable != nullptr) {
    iface->routines.assign(iface_record->DispatchTable->DispatchTable,
                           iface_record->DispatchTable->DispatchTable + iface_record->DispatchTable->DispatchTableCount);
  }
  iface->table.DispatchTableCount = static_cast<uint32_t>(iface->routines.size());
  iface->table.DispatchTable = iface->routines.data();
  iface->record.DispatchTable = &iface->table;
  iface->max_calls = max_calls == 0 ? RPC_C_LISTEN_MAX_CALLS_DEFAULT : max_calls;
  iface->callback = callback;
  const InterfaceKey key = KeyOf(iface_record->InterfaceId.SyntaxGUID, iface_record->InterfaceId.SyntaxVersion.MajorVersion,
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
  }
  if (wait) {
    for (auto& iface : removed) {
      std::unique_lock<std::mutex> lock(iface->mu);
      iface->idle_cv.wait(lock, [&] { return iface->active == 0; });
    }
  }
  return RPC_S_OK;
}

RPC_STATUS SetAuth(RPC_BINDING_HANDLE binding, uint32_t level, uint32_t service, const RPC_SECURITY_QOS* qos) {
  std::shared_ptr<BindingObject> b = FindBinding(binding);
  if (b == nullptr) return RPC_S_INVALID_BINDING;
  if (level > 6) return 1748;  // RPC_S_UNKNOWN_AUTHN_LEVEL
  if (service != RPC_C_AUTHN_NONE && service != RPC_C_AUTHN_DEFAULT) return 1747;  // RPC_S_UNKNOWN_AUTHN_SERVICE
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

RPC_STATUS RpcBindingSetAuthInfoExA(RPC_BINDING_HANDLE binding, const char* /*server_principal*/,
                                    uint32_t authn_level, uint32_t authn_service, void* /*identity*/,
                                    uint32_t /*authz_service*/, const RPC_SECURITY_QOS* qos) noexcept {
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
  if (timeout > RPC_C_BINDING_INFINITE_TIMEOUT) return 1709;  // RPC_S_INVALID_TIMEOUT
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
    void* reply = std::malloc(message->BufferLength > 0 ? message->BufferLength : 1);
    if (reply == nullptr) return RPC_S_OUT_OF_MEMORY;
    std::free(call->reply);
    call->reply = reply;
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
  std::free(message->Buffer);
  message->Buffer = nullptr;
  return RPC_S_OK;
}

void RpcRaiseException(RPC_STATUS status) {
  if (t_call == nullptr) {
    std::fprintf(stderr, "RpcRaiseException(%u) outside a server routine\n", status);
    std::abort();
  }
  throw Raised{status};
}

// ---------------------------------------------------------------------------
// Servers.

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

RPC_STATUS RpcServerRegisterIf3(const RPC_SERVER_INTERFACE* iface_record, const UUID* mgr_type,
                                const void* mgr_epv, uint32_t flags, uint32_t max_calls, uint32_t /*max_rpc_size*/,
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
  lock.unlock();
  return RPC_S_OK;  // the endpoints close here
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

// ---------------------------------------------------------------------------
// Context handles.

namespace {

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

NDR_SCONTEXT NDRSContextUnmarshall(const void* buffer, uint32_t /*data_representation*/) {
  if (t_call == nullptr) RpcRaiseException(RPC_S_NO_CALL_ACTIVE);
  ServerAssociation* a = t_call->association;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::lock_guard<std::mutex> lock(a->mu);
  if (bytes == nullptr || AllZero(bytes, 20)) {
    auto entry = std::make_unique<ContextEntry>();
    const UUID u = RandomUuid();
    std::memcpy(entry->key.data(), &u, 16);
    entry->owner = a;
    ContextEntry* raw = entry.get();
    a->contexts[entry->key] = std::move(entry);
    return &raw->s;
  }
  ContextKey key;
  std::memcpy(key.data(), bytes + 4, 16);
  auto it = a->contexts.find(key);
  if (it == a->contexts.end() || !AllZero(bytes, 4)) {
    throw Raised{RPC_X_SS_CONTEXT_MISMATCH};
  }
  return &it->second->s;
}

void NDRSContextMarshall(NDR_SCONTEXT context, void* buffer, NDR_RUNDOWN rundown) {
  auto* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, 20);
  if (context == nullptr) return;
  auto* entry = reinterpret_cast<ContextEntry*>(context);
  ServerAssociation* a = entry->owner;
  std::lock_guard<std::mutex> lock(a->mu);
  auto it = a->contexts.find(entry->key);
  if (it == a->contexts.end() || it->second.get() != entry) return;
  if (entry->s.userContext == nullptr) {
    a->contexts.erase(it);  // ended: no rundown
    return;
  }
  entry->live = true;
  entry->rundown = rundown;
  std::memcpy(out + 4, entry->key.data(), 16);
}

void NDRCContextUnmarshall(NDR_CCONTEXT* context, RPC_BINDING_HANDLE binding, const void* buffer,
                           uint32_t /*data_representation*/) {
  if (context == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (bytes == nullptr || AllZero(bytes, 20)) {
    RpcSsDestroyClientContext(context);
    return;
  }
  auto* existing = static_cast<ClientContext*>(*context);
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
    if (c->binding != nullptr) RpcBindingFree(&c->binding);
    delete c;
  }
  *context = nullptr;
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

void SetRpcSpinMicroseconds(uint32_t microseconds) noexcept { g_spin_us.store(microseconds); }

}  // namespace win
