#include "platform/win/broker/broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/win/broker/protocol.h"
#include "platform/win/core/error.h"
#include "platform/win/process/process.h"

namespace win {
namespace {

using broker::Direction;
using broker::Message;
using broker::Operation;

// A descriptor owned by the handle table.
class DescriptorObject final : public KernelObject {
 public:
  explicit DescriptorObject(int fd) : m_fd(fd) {}
  ~DescriptorObject() override { ::close(m_fd); }
  int fd() const { return m_fd; }

 private:
  const int m_fd;
};

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// The effective uid of process `pid` from /proc, or nothing when it is gone.
std::optional<uint32_t> EffectiveUidOf(uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Uid:") {
      uint32_t real = 0, effective = 0;
      if (status >> real >> effective) return effective;
      return std::nullopt;
    }
    std::string rest;
    std::getline(status, rest);
  }
  return std::nullopt;
}

// Whether a process running as `uid` may reach this one: root, or the same
// user.
bool Admitted(uint32_t uid) { return uid == 0 || uid == static_cast<uint32_t>(::geteuid()); }

// Whether this process may open one that runs as `uid`: as root, or as the
// same user.
bool MayOpen(uint32_t uid) { return ::geteuid() == 0 || uid == static_cast<uint32_t>(::geteuid()); }

sockaddr_un AddressOf(const std::string& name, socklen_t* length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);  // sun_path[0] = 0: abstract
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

// Sends one message with at most one descriptor.
bool SendMessage(int socket, const Message& m, Direction direction, int fd) {
  const std::array<uint8_t, broker::kMessageBytes> bytes = broker::EncodeMessage(m, direction);
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (true) {
    const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Receives one message: its bytes (up to one more than a message, so a longer
// one shows) and every descriptor that came with it, all close-on-exec.
struct Received {
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
  ~Received() {
    for (int fd : fds) ::close(fd);
  }
  int TakeFd() {
    const int fd = fds.back();
    fds.pop_back();
    return fd;
  }
};

bool ReceiveMessage(int socket, Received* out) {
  out->bytes.assign(broker::kMessageBytes + 1, 0);
  iovec iov{out->bytes.data(), out->bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  while ((n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      out->fds.push_back(fd);
    }
  }
  out->bytes.resize(static_cast<size_t>(n));
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) out->bytes.push_back(0);  // never a valid size
  return true;
}

// --- the server -------------------------------------------------------------

// Which peer put which handle in, and what it named then.
struct Provenance {
  uint32_t pid;
  std::weak_ptr<KernelObject> object;
  // Set once a receiver has honoured the value for one message (ClaimHandlePutBy).
  bool claimed = false;
};

// The name the broker of `pid` takes when "zyn-broker.<pid>" is taken
// already: that name, a dot and 16 random hexadecimal digits.
std::string RandomBrokerName(uint32_t pid) {
  uint64_t random = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::read(fd, &random, sizeof random);
    ::close(fd);
  }
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random));
  return BrokerSocketName(pid) + suffix;
}

using Clock = std::chrono::steady_clock;

// Closes a server side connection so that its reply stays readable: a Unix
// socket closed with bytes unread in it resets the other end, losing the
// reply. The read side is shut first (the peer can queue nothing more), then
// what it queued is dropped.
void EndConnection(int fd) {
  ::shutdown(fd, SHUT_RD);
  char drop[broker::kMessageBytes + 1];
  while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

// How long a connection may stay silent before the server ends it, and how
// many admitted connections may wait for their request at once (beyond that
// the oldest is ended).
constexpr auto kSilenceLimit = std::chrono::seconds(1);
constexpr size_t kMaxWaiting = 64;

class Server {
 public:
  uint32_t Start() {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_thread.joinable()) return ERROR_SUCCESS;
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    int listener = -1;
    std::string name;
    uint32_t error = ERROR_SUCCESS;
    // Anyone may bind a free abstract name first: a taken name is passed
    // over for one with a random part, which peers find in the kernel's list
    // of bound names (FindBrokerNames).
    for (int attempt = 0; attempt < 8 && listener < 0; ++attempt) {
      name = attempt == 0 ? BrokerSocketName(pid) : RandomBrokerName(pid);
      const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) return ErrnoToWin32Error(errno);
      socklen_t length = 0;
      const sockaddr_un addr = AddressOf(name, &length);
      if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), length) == 0 && ::listen(s, 64) == 0) {
        listener = s;
        break;
      }
      error = ErrnoToWin32Error(errno);
      const bool taken = errno == EADDRINUSE;
      ::close(s);
      if (!taken) return error;
    }
    if (listener < 0) return error;
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      error = ErrnoToWin32Error(errno);
      ::close(listener);
      return error;
    }
    m_listener = listener;
    m_wake = wake;
    m_name = name;
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (...) {
      ::close(m_listener);
      ::close(m_wake);
      m_name.clear();
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      if (!m_thread.joinable()) return;
      const uint64_t one = 1;
      (void)!::write(m_wake, &one, sizeof one);
      thread = std::move(m_thread);
    }
    thread.join();
    std::lock_guard<std::mutex> lock(m_mu);
    ::close(m_listener);
    ::close(m_wake);
    m_name.clear();
    m_provenance.clear();
  }

  // Whether `pid` put `value` in, it still names the descriptor put there and
  // no message has claimed it yet; claims it.
  bool Claim(uint32_t pid, uint32_t value) {
    std::shared_ptr<DescriptorObject> object =
        LookupHandleAs<DescriptorObject>(reinterpret_cast<HANDLE>(uintptr_t{value}));
    if (object == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_provenance.find(value);
    if (it == m_provenance.end() || it->second.pid != pid || it->second.claimed ||
        it->second.object.lock() != std::static_pointer_cast<KernelObject>(object)) {
      return false;
    }
    it->second.claimed = true;
    return true;
  }

  std::string Name() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_name;
  }

 private:
  // An admitted connection waiting for its one request.
  struct Waiting {
    int fd;
    ucred peer;
    Clock::time_point deadline;
  };

  // One thread serves every connection without waiting on any: each is
  // checked by the kernel's credentials as soon as it is accepted (another
  // user's is refused before a byte is read), then its request is read when
  // it has come, or the connection is ended once it has been silent too
  // long. Replies are one small message on an empty socket, sent without
  // waiting.
  void Run() {
    std::vector<Waiting> waiting;
    try {
      Loop(waiting);
    } catch (...) {
      // Out of memory: the broker stops serving, and peers' calls time out.
    }
    for (const Waiting& w : waiting) EndConnection(w.fd);
  }

  void Loop(std::vector<Waiting>& waiting) {
    std::vector<pollfd> fds;
    while (true) {
      const Clock::time_point now = Clock::now();
      for (size_t i = 0; i < waiting.size();) {
        if (waiting[i].deadline <= now) {
          EndConnection(waiting[i].fd);
          waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      int timeout = -1;
      for (const Waiting& w : waiting) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1;
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      fds.assign({{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}});
      for (const Waiting& w : waiting) fds.push_back({w.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      // Requests first (the vector is changed below).
      std::vector<int> done;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Waiting& w = waiting[i - 2];
        if ((fds[i].revents & POLLIN) != 0) {
          Received in;
          if (!ReceiveMessage(w.fd, &in)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // not yet
          } else if (!in.bytes.empty()) {
            Serve(w.fd, w.peer, in);
          }
        }
        done.push_back(w.fd);
      }
      for (int fd : done) {
        EndConnection(fd);
        waiting.erase(std::find_if(waiting.begin(), waiting.end(), [fd](const Waiting& w) { return w.fd == fd; }));
      }
      if ((fds[0].revents & POLLIN) != 0) Accept(waiting);
    }
  }

  void Accept(std::vector<Waiting>& waiting) {
    for (int round = 0; round < 64; ++round) {
      const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) return;
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
          !Admitted(static_cast<uint32_t>(peer.uid))) {
        Message reply;
        reply.error = ERROR_ACCESS_DENIED;
        SendMessage(connection, reply, Direction::kReply, -1);
        EndConnection(connection);
        continue;
      }
      if (waiting.size() >= kMaxWaiting) {
        EndConnection(waiting.front().fd);
        waiting.erase(waiting.begin());
      }
      try {
        waiting.push_back({connection, peer, Clock::now() + kSilenceLimit});
      } catch (...) {
        ::close(connection);
      }
    }
  }

  void Serve(int connection, const ucred& peer, Received& in) {
    Message request;
    Message reply;
    int out_fd = -1;
    // Keeps a descriptor that is sent out open until the reply has gone, also
    // when the request closed its handle.
    std::shared_ptr<DescriptorObject> keep;
    if (broker::DecodeMessage(in.bytes, Direction::kRequest, &request) != ERROR_SUCCESS ||
        in.fds.size() != request.descriptors) {
      // A request whose descriptors did not really arrive is never acted on.
      reply.error = ERROR_INVALID_PARAMETER;
    } else {
      reply.operation = request.operation;
      reply.error = Act(static_cast<uint32_t>(peer.pid), request, in, &reply, &out_fd, &keep);
    }
    reply.descriptors = out_fd >= 0 ? 1 : 0;
    if (reply.descriptors == 0 && reply.operation == Operation::kTake && reply.error == 0) {
      reply.error = ERROR_INVALID_HANDLE;
    }
    SendMessage(connection, reply, Direction::kReply, out_fd);
  }

  // Whether `pid` put `value` in and it still names what was put there.
  bool PutBy(uint32_t pid, uint32_t value, const std::shared_ptr<KernelObject>& object) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_provenance.find(value);
    return it != m_provenance.end() && it->second.pid == pid && it->second.object.lock() == object;
  }

  void Record(uint32_t pid, HANDLE handle) {
    std::shared_ptr<KernelObject> object = LookupHandle(handle);
    std::lock_guard<std::mutex> lock(m_mu);
    m_provenance[static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle))] = Provenance{pid, object};
  }

  uint32_t Act(uint32_t pid, const Message& request, Received& in, Message* reply, int* out_fd,
               std::shared_ptr<DescriptorObject>* keep) {
    HANDLE handle = reinterpret_cast<HANDLE>(uintptr_t{request.value});
    if (request.operation == Operation::kPut) {
      HANDLE added = HandleFromDescriptor(in.TakeFd(), request.access);
      if (added == nullptr) return GetLastError();
      Record(pid, added);
      reply->value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(added));
      reply->access = request.access;
      return ERROR_SUCCESS;
    }
    uint32_t access = 0;
    std::shared_ptr<DescriptorObject> object = LookupHandleAs<DescriptorObject>(handle, &access);
    if (object == nullptr || request.value == 0) return ERROR_INVALID_HANDLE;
    const bool close_source = (request.flags & broker::kFlagCloseSource) != 0;
    if ((request.operation == Operation::kClose || close_source) && !PutBy(pid, request.value, object)) {
      return ERROR_ACCESS_DENIED;  // not the peer's to close
    }
    switch (request.operation) {
      case Operation::kTake:
        *out_fd = object->fd();
        reply->value = request.value;
        reply->access = access;
        break;
      case Operation::kClose:
        break;
      case Operation::kDuplicateWithin: {
        const uint32_t granted = (request.flags & broker::kFlagSameAccess) != 0 ? access : request.access;
        HANDLE copy = InsertHandle(object, granted);
        if (copy == nullptr) return GetLastError();
        Record(pid, copy);
        reply->value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
        reply->access = granted;
        break;
      }
      default:
        return ERROR_INVALID_PARAMETER;
    }
    if (close_source || request.operation == Operation::kClose) {
      CloseHandle(handle);
      std::lock_guard<std::mutex> lock(m_mu);
      m_provenance.erase(request.value);
    }
    *keep = std::move(object);
    return ERROR_SUCCESS;
  }

  std::mutex m_mu;
  std::thread m_thread;  // guarded by m_mu
  std::string m_name;    // guarded by m_mu: the name the listener took
  int m_listener = -1;
  int m_wake = -1;
  std::map<uint32_t, Provenance> m_provenance;  // guarded by m_mu
};

Server& TheServer() {
  static Server* const server = new Server;  // never destroyed: its thread may outlive static destruction
  return *server;
}

// --- handles to other processes ---------------------------------------------

// The abstract names "zyn-broker.<pid>.<...>" bound on this machine, from the
// kernel's list of Unix sockets (where a broker whose usual name was taken
// is found; the list shows an abstract name with a leading '@').
std::vector<std::string> FindBrokerNames(uint32_t pid) {
  std::vector<std::string> names;
  try {
    const std::string prefix = "@" + BrokerSocketName(pid) + ".";
    std::ifstream list("/proc/net/unix");
    std::string line;
    std::getline(list, line);  // the heading
    while (std::getline(list, line)) {
      const size_t at = line.rfind(' ');
      if (at == std::string::npos || line.compare(at + 1, prefix.size(), prefix) != 0) continue;
      std::string name = line.substr(at + 2);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  } catch (...) {
    names.clear();
  }
  return names;
}

class RemoteProcess final : public ProcessObject {
 public:
  RemoteProcess(uint32_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
  ~RemoteProcess() override { ::close(m_pidfd); }

  uint32_t ProcessId() const noexcept override { return m_pid; }

  std::optional<uint32_t> UserId() const noexcept override {
    if (WaitForProcess(m_pidfd, 0) != WAIT_TIMEOUT) return std::nullopt;
    try {
      return EffectiveUidOf(m_pid);
    } catch (...) {
      return std::nullopt;
    }
  }

  bool TakeHandle(uint32_t value, bool close_source, std::shared_ptr<KernelObject>* object,
                  uint32_t* access) noexcept override {
    Message request;
    request.operation = Operation::kTake;
    request.value = value;
    request.flags = close_source ? broker::kFlagCloseSource : 0;
    Message reply;
    int fd = -1;
    if (!Exchange(request, -1, &reply, &fd)) return false;
    try {
      *object = std::make_shared<DescriptorObject>(fd);
    } catch (...) {
      ::close(fd);
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    *access = reply.access;
    return true;
  }

  bool PutHandle(const std::shared_ptr<KernelObject>& object, uint32_t access, uint32_t* value) noexcept override {
    auto descriptor = std::dynamic_pointer_cast<DescriptorObject>(object);
    if (descriptor == nullptr) return Fail(ERROR_NOT_SUPPORTED);  // only descriptors cross processes
    Message request;
    request.operation = Operation::kPut;
    request.access = access;
    request.descriptors = 1;
    Message reply;
    if (!Exchange(request, descriptor->fd(), &reply, nullptr)) return false;
    *value = reply.value;
    return true;
  }

  bool CloseRemoteHandle(uint32_t value) noexcept override {
    Message request;
    request.operation = Operation::kClose;
    request.value = value;
    Message reply;
    return Exchange(request, -1, &reply, nullptr);
  }

  bool DuplicateWithin(uint32_t value, uint32_t access, bool same_access, bool close_source,
                       uint32_t* new_value) noexcept override {
    Message request;
    request.operation = Operation::kDuplicateWithin;
    request.value = value;
    request.access = access;
    request.flags = (same_access ? broker::kFlagSameAccess : 0) | (close_source ? broker::kFlagCloseSource : 0);
    Message reply;
    if (!Exchange(request, -1, &reply, nullptr)) return false;
    *new_value = reply.value;
    return true;
  }

 private:
  // One request and its reply over a fresh connection to the peer's broker,
  // after checking that the socket really belongs to that process.
  bool Exchange(const Message& request, int fd, Message* reply, int* received_fd) noexcept {
    try {
      const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) return Fail(ErrnoToWin32Error(errno));
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{s};
      if (!ConnectToBroker(s)) {
        // Gone, or not serving its handles.
        return Fail(WaitForProcess(m_pidfd, 0) == WAIT_TIMEOUT ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
      }
      const int flags = ::fcntl(s, F_GETFL);
      if (flags < 0 || ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(ErrnoToWin32Error(errno));
      const timeval limit{5, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (!SendMessage(s, request, Direction::kRequest, fd)) return Fail(ERROR_BROKEN_PIPE);
      Received in;
      if (!ReceiveMessage(s, &in) || in.bytes.empty()) return Fail(ERROR_BROKEN_PIPE);
      if (broker::DecodeMessage(in.bytes, Direction::kReply, reply) != ERROR_SUCCESS ||
          in.fds.size() != reply->descriptors) {
        return Fail(ERROR_INVALID_DATA);
      }
      if (reply->error != ERROR_SUCCESS) return Fail(reply->error);
      if (received_fd != nullptr) {
        if (in.fds.empty()) return Fail(ERROR_INVALID_DATA);
        *received_fd = in.TakeFd();
      }
      return true;
    } catch (...) {
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
  }

  // Connects `s` (non-blocking, so a listener whose queue is full fails at
  // once) to the broker of the process this handle names: the name it took
  // last time, its usual name, else every name with its id in the kernel's
  // list of bound names. Anyone may bind a free abstract name, so a listener
  // is taken only when it is that process (the descriptor keeps its id from
  // being reused while the handle lives); others are passed over.
  bool ConnectToBroker(int s) {
    const std::string usual = BrokerSocketName(m_pid);
    std::string known;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      known = m_name;
    }
    auto attempt = [&](const std::string& name) {
      if (!TryBrokerName(s, name)) return false;
      std::lock_guard<std::mutex> lock(m_mu);
      m_name = name;
      return true;
    };
    if (!known.empty() && known != usual && attempt(known)) return true;
    if (attempt(usual)) return true;
    for (const std::string& name : FindBrokerNames(m_pid)) {
      if (name != usual && attempt(name)) return true;
    }
    return false;
  }

  // Connects `s` to `name` and checks that the listener is this handle's
  // process. When it is not, `s` is replaced by a fresh socket (its
  // descriptor number stays) for the next name.
  bool TryBrokerName(int s, const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un addr = AddressOf(name, &length);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
      ucred server{};
      socklen_t cred_length = sizeof server;
      if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &server, &cred_length) == 0 &&
          static_cast<uint32_t>(server.pid) == m_pid && WaitForProcess(m_pidfd, 0) == WAIT_TIMEOUT) {
        return true;
      }
    }
    const int fresh = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fresh >= 0) {
      (void)::dup3(fresh, s, O_CLOEXEC);
      ::close(fresh);
    }
    return false;
  }

  const uint32_t m_pid;
  const int m_pidfd;
  std::mutex m_mu;
  std::string m_name;  // guarded by m_mu: where the peer's broker was found last
};

}  // namespace

HANDLE HandleFromDescriptor(int fd, uint32_t access) noexcept {
  if (fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<DescriptorObject> object;
  try {
    object = std::make_shared<DescriptorObject>(fd);
  } catch (...) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertHandle(std::move(object), access);
}

int DescriptorOfHandle(HANDLE handle) noexcept {
  std::shared_ptr<DescriptorObject> object = LookupHandleAs<DescriptorObject>(handle);
  return object == nullptr ? -1 : object->fd();
}

HANDLE OpenProcess(uint32_t access, bool /*inherit*/, uint32_t pid) noexcept {
  const int pidfd = OpenProcessDescriptor(pid);
  if (pidfd < 0) return nullptr;  // ERROR_INVALID_PARAMETER for no such process
  std::optional<uint32_t> uid;
  try {
    uid = EffectiveUidOf(pid);
  } catch (...) {
  }
  if (!uid || !MayOpen(*uid)) {
    ::close(pidfd);
    SetLastError(uid ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<RemoteProcess> object;
  try {
    object = std::make_shared<RemoteProcess>(pid, pidfd);
  } catch (...) {
    ::close(pidfd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertHandle(std::move(object), access);
}

uint32_t GetProcessId(HANDLE process) noexcept {
  if (process == GetCurrentProcess()) return static_cast<uint32_t>(::getpid());
  std::shared_ptr<ProcessObject> object = LookupHandleAs<ProcessObject>(process);
  return object == nullptr ? 0 : object->ProcessId();
}

uint32_t StartHandleBroker() noexcept {
  try {
    return TheServer().Start();
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

void StopHandleBroker() noexcept { TheServer().Stop(); }

bool ClaimHandlePutBy(uint32_t pid, HANDLE handle) noexcept {
  if (pid == 0 || pid == static_cast<uint32_t>(::getpid())) return false;
  return TheServer().Claim(pid, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
}

std::string BrokerSocketName(uint32_t pid) { return "zyn-broker." + std::to_string(pid); }

std::string HandleBrokerName() {
  try {
    return TheServer().Name();
  } catch (...) {
    return {};
  }
}

}  // namespace win
