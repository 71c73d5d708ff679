#include "platform/win/broker/broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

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

class Server {
 public:
  uint32_t Start() {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_thread.joinable()) return ERROR_SUCCESS;
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0) return ErrnoToWin32Error(errno);
    socklen_t length = 0;
    const sockaddr_un addr = AddressOf(BrokerSocketName(static_cast<uint32_t>(::getpid())), &length);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(listener, 16) != 0) {
      const uint32_t error = ErrnoToWin32Error(errno);
      ::close(listener);
      return error;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      const uint32_t error = ErrnoToWin32Error(errno);
      ::close(listener);
      return error;
    }
    m_listener = listener;
    m_wake = wake;
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (...) {
      ::close(m_listener);
      ::close(m_wake);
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

 private:
  void Run() {
    while (true) {
      pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // A peer that stalls may hold the server for a second, no longer.
      const timeval limit{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      Serve(connection);
      ::close(connection);
    }
  }

  void Serve(int connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
    Received in;
    if (!ReceiveMessage(connection, &in)) return;
    Message request;
    Message reply;
    int out_fd = -1;
    // Keeps a descriptor that is sent out open until the reply has gone, also
    // when the request closed its handle.
    std::shared_ptr<DescriptorObject> keep;
    if (!Admitted(static_cast<uint32_t>(peer.uid))) {
      reply.error = ERROR_ACCESS_DENIED;
    } else if (broker::DecodeMessage(in.bytes, Direction::kRequest, &request) != ERROR_SUCCESS ||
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
      case Operation::kClose: break;
      case Operation::kDuplicateWithin: {
        const uint32_t granted = (request.flags & broker::kFlagSameAccess) != 0 ? access : request.access;
        HANDLE copy = InsertHandle(object, granted);
        if (copy == nullptr) return GetLastError();
        Record(pid, copy);
        reply->value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
        reply->access = granted;
        break;
      }
      default: return ERROR_INVALID_PARAMETER;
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
  int m_listener = -1;
  int m_wake = -1;
  std::map<uint32_t, Provenance> m_provenance;  // guarded by m_mu
};

Server& TheServer() {
  static Server* const server = new Server;  // never destroyed: its thread may outlive static destruction
  return *server;
}

// --- handles to other processes ---------------------------------------------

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
      const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (s < 0) return Fail(ErrnoToWin32Error(errno));
      struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
      } closer{s};
      socklen_t length = 0;
      const sockaddr_un addr = AddressOf(BrokerSocketName(m_pid), &length);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        // Gone, or not serving its handles.
        return Fail(WaitForProcess(m_pidfd, 0) == WAIT_TIMEOUT ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
      }
      // Anyone may bind a free abstract name: the listener must be the process
      // this handle names (the descriptor keeps its id from being reused).
      ucred server{};
      socklen_t cred_length = sizeof server;
      if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &server, &cred_length) != 0 ||
          static_cast<uint32_t>(server.pid) != m_pid ||
          WaitForProcess(m_pidfd, 0) != WAIT_TIMEOUT) {
        return Fail(ERROR_ACCESS_DENIED);
      }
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

  const uint32_t m_pid;
  const int m_pidfd;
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

}  // namespace win
