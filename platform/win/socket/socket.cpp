// platform/win/socket/socket.cpp
#include "platform/win/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"

namespace win {
namespace {

std::atomic<uint32_t> g_users{0};
std::atomic<uint32_t> g_failStartups{0};
std::atomic<void (*)(int)> g_beforeCount{nullptr};
std::atomic<void (*)(int)> g_afterWait{nullptr};
std::atomic<int> g_failError{0};

thread_local int t_lastError = 0;

bool Started() noexcept {
  if (g_users.load(std::memory_order_acquire) != 0) return true;
  t_lastError = WSANOTINITIALISED;
  return false;
}

int Fail(int error) noexcept {
  t_lastError = error;
  return SOCKET_ERROR;
}
int FailErrno() noexcept { return Fail(WsaErrorFromErrno(errno)); }

int Fd(SOCKET s) noexcept { return s > 0x7FFFFFFFu ? -1 : static_cast<int>(s); }

// The platform's address layouts to the system's and back.
bool ToSystem(const void* address, int length, sockaddr_storage& out, socklen_t& outLength) noexcept {
  if (address == nullptr || length < 2) return false;
  uint16_t family = 0;
  std::memcpy(&family, address, 2);
  std::memset(&out, 0, sizeof(out));
  if (family == AF_INET_W && length >= 16) {
    SOCKADDR_IN_W in;
    std::memcpy(&in, address, 16);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = in.sin_port;
    v4->sin_addr.s_addr = in.sin_addr;
    outLength = sizeof(sockaddr_in);
    return true;
  }
  if (family == AF_INET6_W && length >= 28) {
    SOCKADDR_IN6_W in;
    std::memcpy(&in, address, 28);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = in.sin6_port;
    v6->sin6_flowinfo = in.sin6_flowinfo;
    std::memcpy(&v6->sin6_addr, in.sin6_addr, 16);
    v6->sin6_scope_id = in.sin6_scope_id;
    outLength = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int FromSystem(const sockaddr_storage& in, void* address, int* length) noexcept {
  if (address == nullptr || length == nullptr) return 0;
  if (in.ss_family == AF_INET) {
    if (*length < 16) return Fail(WSAEFAULT);
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&in);
    SOCKADDR_IN_W out{};
    out.sin_family = AF_INET_W;
    out.sin_port = v4->sin_port;
    out.sin_addr = v4->sin_addr.s_addr;
    std::memcpy(address, &out, 16);
    *length = 16;
    return 0;
  }
  if (in.ss_family == AF_INET6) {
    if (*length < 28) return Fail(WSAEFAULT);
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&in);
    SOCKADDR_IN6_W out{};
    out.sin6_family = AF_INET6_W;
    out.sin6_port = v6->sin6_port;
    out.sin6_flowinfo = v6->sin6_flowinfo;
    std::memcpy(out.sin6_addr, &v6->sin6_addr, 16);
    out.sin6_scope_id = v6->sin6_scope_id;
    std::memcpy(address, &out, 28);
    *length = 28;
    return 0;
  }
  uint16_t family = static_cast<uint16_t>(in.ss_family);
  if (*length >= 2) std::memcpy(address, &family, 2);
  *length = 2;
  return 0;
}

// ---------------------------------------------------------------------------
// Event selection. Each selected socket is watched (epoll, one shot per
// socket) by one poller: the monitor thread's, or that of a thread that
// waits on the socket's event itself. A thread whose wait includes a
// socket's event takes the socket into its own epoll set and sleeps there
// (win::WaitBlocker), so the system wakes the waiting thread directly; the
// socket stays with it for its next waits and goes back to the monitor
// when the thread waits without it, ends, or the socket is selected again.
// A socket is taken only when no other wait on its event is in progress
// (that waiter's poller, or the monitor, watches it for all of them), and a
// wait that ends while others still wait on the event hands the socket
// back to the monitor: whoever watches a socket is always either in a wait
// on its event or the monitor, so its events reach every waiter.
// Whoever changes what a socket has armed (a receive, an accept, a
// selection) re-arms it in its poller's set itself, so only network events
// wake a poller.
//
// A registration is keyed by the socket's generation beside its descriptor
// number: an event that a poller took from the system for a socket that was
// closed (or moved to another poller) meanwhile is dropped, never applied to
// a new socket that reuses the number.

// The epoll data of the wake-up descriptor of a waiting thread's poller.
constexpr uint64_t kWakeMark = ~uint64_t{0};

// One epoll set and its sleeper: the monitor thread's, or a waiting thread's.
struct Poller {
  int epoll = -1;
  int wake = -1;  // an eventfd in the set (waiting threads only)
  std::atomic<bool> sleeping{false};
  std::atomic<bool> woken{false};
  std::atomic<size_t> ownedCount{0};
  std::vector<int> owned;  // the sockets it watches; guarded by the monitor's lock
  // The sockets (and their generations) that the thread's wait in progress
  // names; guarded by the monitor's lock.
  std::vector<std::pair<int, uint32_t>> waitingOn;
};

class Monitor final : public WaitBlocker {
 public:
  static Monitor& Get() {
    static Monitor* monitor = new Monitor();  // lives with the process (its thread never ends)
    return *monitor;
  }

  void Open(int fd) {
    std::lock_guard<std::mutex> guard(m_lock);
    State& state = m_sockets[fd];
    ForgetLocked(fd, state);
    state = State{};
    state.generation = ++m_generation;
  }
  void Close(int fd) {
    HANDLE old = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_sockets.find(fd);
      if (it == m_sockets.end()) return;
      old = it->second.event;
      ForgetLocked(fd, it->second);
      m_sockets.erase(it);
    }
    if (old != nullptr) CloseHandle(old);
  }
  void ConnectStarted(int fd) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sockets.find(fd);
    if (it != m_sockets.end()) {
      it->second.connecting = true;
      if (it->second.mask & FD_CONNECT) it->second.armed |= FD_CONNECT;
      WatchLocked(fd, it->second);
    }
  }
  void Listening(int fd) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sockets.find(fd);
    if (it != m_sockets.end()) {
      it->second.listening = true;
      WatchLocked(fd, it->second);
    }
  }
  // recv or accept ran: the event may be recorded again.
  void Rearm(int fd, int32_t bit) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sockets.find(fd);
    if (it == m_sockets.end()) return;
    State& state = it->second;
    if ((state.mask & bit) == 0 || (state.armed & bit) != 0 || state.closeSeen) return;
    state.armed |= bit;
    WatchLocked(fd, state);
  }

  int Select(int fd, HANDLE event, int32_t mask) {
    HANDLE duplicate = nullptr;
    if (event != nullptr && mask != 0 &&
        !DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &duplicate, 0, false, 2)) {
      return Fail(WSAEINVAL);
    }
    // The object the waits name, for finding the socket from a wait.
    const KernelObject* object = duplicate != nullptr ? LookupHandle(duplicate).get() : nullptr;
    HANDLE old = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_sockets.find(fd);
      if (it == m_sockets.end()) {
        if (duplicate != nullptr) CloseHandle(duplicate);
        return Fail(WSAENOTSOCK);
      }
      State& state = it->second;
      old = state.event;
      UnlistEventLocked(fd, state);
      state.event = duplicate;
      state.object = object;
      if (object != nullptr) {
        try {
          m_byEvent.emplace(object, fd);
          m_listed.fetch_add(1, std::memory_order_relaxed);
        } catch (...) {
          state.object = nullptr;  // still signalled; only no thread can watch it itself
        }
      }
      state.mask = duplicate != nullptr ? mask : 0;
      state.recorded = 0;
      std::memset(state.errors, 0, sizeof(state.errors));
      state.armed = state.mask & (FD_READ | FD_ACCEPT | FD_CLOSE);
      if (state.closeSeen) state.armed &= ~(FD_READ | FD_CLOSE);
      if ((state.mask & FD_CONNECT) && state.connecting) state.armed |= FD_CONNECT;
      // A new selection is the monitor's until a thread waits on its event.
      MoveLocked(fd, state, nullptr);
    }
    if (old != nullptr) CloseHandle(old);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return 0;
  }

  int Enum(int fd, HANDLE event, WSANETWORKEVENTS* out) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sockets.find(fd);
    if (it == m_sockets.end()) return Fail(WSAENOTSOCK);
    State& state = it->second;
    out->lNetworkEvents = state.recorded;
    std::memcpy(out->iErrorCode, state.errors, sizeof(state.errors));
    state.recorded = 0;
    std::memset(state.errors, 0, sizeof(state.errors));
    if (event != nullptr) ResetEvent(event);
    return 0;
  }

  // WaitBlocker: a wait that names the event of a selected socket watches
  // that socket on the waiting thread.
  void* Enter(WaitableObject* const* objects, uint32_t count) noexcept override {
    Poller* mine = t_poller.poller;
    if (m_listed.load(std::memory_order_relaxed) == 0 &&
        (mine == nullptr || mine->ownedCount.load(std::memory_order_relaxed) == 0)) {
      return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    bool any = false;
    for (uint32_t i = 0; i < count && !any; ++i) any = m_byEvent.count(static_cast<const KernelObject*>(objects[i])) != 0;
    if (any && mine == nullptr) mine = t_poller.Make();
    if (mine == nullptr) {
      // No poller of its own (out of memory): the wait sleeps on its own.
      for (uint32_t i = 0; i < count && any; ++i) {
        const auto range = m_byEvent.equal_range(static_cast<const KernelObject*>(objects[i]));
        for (auto it = range.first; it != range.second; ++it) {
          auto found = m_sockets.find(it->second);
          if (found != m_sockets.end()) KeepWithMonitorLocked(it->second, found->second);
        }
      }
      return nullptr;
    }
    // Which sockets this wait names.
    mine->waitingOn.clear();
    for (uint32_t i = 0; i < count; ++i) {
      const auto range = m_byEvent.equal_range(static_cast<const KernelObject*>(objects[i]));
      for (auto it = range.first; it != range.second; ++it) {
        auto found = m_sockets.find(it->second);
        if (found == m_sockets.end()) continue;
        try {
          mine->waitingOn.emplace_back(it->second, found->second.generation);
        } catch (...) {
          KeepWithMonitorLocked(it->second, found->second);
        }
      }
    }
    const auto named = [mine](int fd) {
      return std::any_of(mine->waitingOn.begin(), mine->waitingOn.end(),
                         [fd](const std::pair<int, uint32_t>& w) { return w.first == fd; });
    };
    // What it watched and this wait leaves out goes back to the monitor.
    for (size_t i = mine->owned.size(); i-- > 0;) {
      const int fd = mine->owned[i];
      if (named(fd)) continue;
      auto it = m_sockets.find(fd);
      if (it != m_sockets.end()) MoveLocked(fd, it->second, nullptr);
    }
    if (mine->waitingOn.empty()) return nullptr;
    for (const auto& [fd, generation] : mine->waitingOn) {
      State& state = m_sockets.find(fd)->second;  // listed above, under the same lock
      // A socket whose event another wait in progress names stays where it
      // is watched: with that waiter, or with the monitor.
      if (state.waiters == 0 && state.owner != mine) MoveLocked(fd, state, mine);
      ++state.waiters;
    }
    mine->woken.store(false);
    return mine;
  }

  // The wait ends: sockets whose event others still wait on go back to the
  // monitor, which watches them for those waiters.
  void Leave(void* token) noexcept override {
    auto* poller = static_cast<Poller*>(token);
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& [fd, generation] : poller->waitingOn) {
      auto it = m_sockets.find(fd);
      if (it == m_sockets.end() || it->second.generation != generation) continue;  // closed meanwhile
      State& state = it->second;
      if (state.waiters > 0) --state.waiters;
      if (state.owner == poller && state.waiters > 0) MoveLocked(fd, state, nullptr);
    }
    poller->waitingOn.clear();
  }

  void Block(void* token, uint32_t milliseconds) noexcept override {
    auto* poller = static_cast<Poller*>(token);
    poller->sleeping.store(true);
    if (poller->woken.exchange(false)) {
      poller->sleeping.store(false);
      return;
    }
    epoll_event ready[64];
    const int timeout = milliseconds == INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(milliseconds, 0x7FFFFFFF));
    const int n = ::epoll_wait(poller->epoll, ready, 64, timeout);
    poller->sleeping.store(false);
    poller->woken.store(false);
    if (n > 0) Apply(poller, ready, n);
  }

  void Wake(void* token) noexcept override {
    auto* poller = static_cast<Poller*>(token);
    poller->woken.store(true);
    if (poller->sleeping.load()) {
      const uint64_t one = 1;
      (void)!::write(poller->wake, &one, sizeof one);
    }
  }

 private:
  struct State {
    HANDLE event = nullptr;              // our duplicate of the selected event
    const KernelObject* object = nullptr;  // what it names (listed in m_byEvent)
    uint32_t generation = 0;             // of this socket, in its epoll data
    Poller* owner = nullptr;             // whose set watches it (null: the monitor's)
    uint32_t waiters = 0;                // waits in progress that name its event
    int32_t mask = 0;
    int32_t armed = 0;
    int32_t recorded = 0;
    int32_t errors[FD_MAX_EVENTS] = {};
    bool connecting = false;
    bool closeSeen = false;
    bool listening = false;  // no close or read events, only accepts
    uint32_t watched = 0;    // the epoll events last asked for (0: not in the set)
    bool spent = false;      // their one shot fired: in the set, but asleep
  };

  // The calling thread's poller, made when it first waits on a socket's
  // event; when the thread ends its sockets go back to the monitor.
  struct ThreadPoller {
    Poller* poller = nullptr;
    // Under the monitor's lock.
    Poller* Make() noexcept {
      auto* made = new (std::nothrow) Poller;
      if (made == nullptr) return nullptr;
      try {
        made->waitingOn.reserve(MAXIMUM_WAIT_OBJECTS);
      } catch (...) {
        delete made;
        return nullptr;
      }
      made->epoll = ::epoll_create1(EPOLL_CLOEXEC);
      made->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = kWakeMark;
      if (made->epoll < 0 || made->wake < 0 || ::epoll_ctl(made->epoll, EPOLL_CTL_ADD, made->wake, &e) != 0) {
        Discard(made);
        return nullptr;
      }
      poller = made;
      return made;
    }
    static void Discard(Poller* p) noexcept {
      if (p->epoll >= 0) ::close(p->epoll);
      if (p->wake >= 0) ::close(p->wake);
      delete p;
    }
    ~ThreadPoller() {
      if (poller == nullptr) return;
      Monitor::Get().Retire(poller);
      Discard(poller);
    }
  };
  static thread_local ThreadPoller t_poller;

  Monitor() {
    m_own.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::thread([this] { Run(); }).detach();
    SetWaitBlocker(this);
  }

  int EpollOf(const State& state) const { return state.owner != nullptr ? state.owner->epoll : m_own.epoll; }

  // A thread's poller ends: its sockets go back to the monitor.
  void Retire(Poller* poller) {
    std::lock_guard<std::mutex> guard(m_lock);
    while (!poller->owned.empty()) {
      const int fd = poller->owned.back();
      auto it = m_sockets.find(fd);
      if (it == m_sockets.end()) {
        poller->owned.pop_back();
        continue;
      }
      MoveLocked(fd, it->second, nullptr);
    }
  }

  // Under the lock: `fd` is watched by `to` (null: the monitor) from now on.
  void MoveLocked(int fd, State& state, Poller* to) {
    if (state.owner == to) {
      WatchLocked(fd, state);
      return;
    }
    if (state.watched != 0) (void)::epoll_ctl(EpollOf(state), EPOLL_CTL_DEL, fd, nullptr);
    state.watched = 0;
    state.spent = false;
    if (Poller* from = state.owner) {
      from->owned.erase(std::remove(from->owned.begin(), from->owned.end(), fd), from->owned.end());
      from->ownedCount.store(from->owned.size(), std::memory_order_relaxed);
    }
    state.owner = nullptr;
    if (to != nullptr) {
      try {
        to->owned.push_back(fd);
        to->ownedCount.store(to->owned.size(), std::memory_order_relaxed);
        state.owner = to;
      } catch (...) {
        // Watched by the monitor then: slower, never lost.
      }
    }
    WatchLocked(fd, state);
  }

  // Under the lock: a wait that cannot be recorded (out of memory) names the
  // socket. It counts as waited on for good, so that from now on the monitor
  // watches it (slower, never lost); a new socket on the number starts anew.
  void KeepWithMonitorLocked(int fd, State& state) {
    if (state.waiters == 0 && state.owner != nullptr) MoveLocked(fd, state, nullptr);
    ++state.waiters;
  }

  void UnlistEventLocked(int fd, State& state) {
    if (state.object == nullptr) return;
    const auto range = m_byEvent.equal_range(state.object);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second != fd) continue;
      m_byEvent.erase(it);
      m_listed.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    state.object = nullptr;
  }

  // Under the lock: the socket leaves its poller and the event list.
  void ForgetLocked(int fd, State& state) {
    if (state.watched != 0) (void)::epoll_ctl(EpollOf(state), EPOLL_CTL_DEL, fd, nullptr);
    state.watched = 0;
    if (Poller* from = state.owner) {
      from->owned.erase(std::remove(from->owned.begin(), from->owned.end(), fd), from->owned.end());
      from->ownedCount.store(from->owned.size(), std::memory_order_relaxed);
    }
    state.owner = nullptr;
    UnlistEventLocked(fd, state);
  }

  // What the socket's armed events ask the system to watch. Close is watched
  // while reading is armed (or not selected at all), so that unread data
  // never wakes the poller again and again.
  static uint32_t WantedEvents(const State& state) {
    uint32_t events = 0;
    if (state.armed & (FD_READ | FD_ACCEPT)) events |= EPOLLIN;
    if (state.armed & FD_CONNECT) events |= EPOLLOUT;
    if ((state.armed & FD_CLOSE) && !state.listening && ((state.armed & FD_READ) || !(state.mask & FD_READ)))
      events |= EPOLLRDHUP;
    return events;
  }

  // Under the lock: the socket is watched for what it has armed now, once
  // (the next event takes it out until it is watched again).
  void WatchLocked(int fd, State& state) {
    const uint32_t wanted = WantedEvents(state);
    const int epoll = EpollOf(state);
    if (wanted == 0) {
      // A spent one shot watches nothing already; it stays in the set for
      // the next re-arm.
      if (state.watched != 0 && !state.spent) {
        (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        state.watched = 0;
      }
      return;
    }
    epoll_event e{};
    e.events = wanted | EPOLLONESHOT;
    e.data.u64 = (uint64_t{state.generation} << 32) | static_cast<uint32_t>(fd);
    if (::epoll_ctl(epoll, state.watched != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0 &&
        ::epoll_ctl(epoll, state.watched != 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e) != 0) {
      state.watched = 0;
      return;
    }
    state.watched = wanted;
    state.spent = false;
  }

  static int SocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return WsaErrorFromErrno(errno);
    return error == 0 ? 0 : WsaErrorFromErrno(error);
  }

  void Run() {
    epoll_event ready[64];
    for (;;) {
      const int n = ::epoll_wait(m_own.epoll, ready, 64, -1);
      if (n > 0) Apply(nullptr, ready, n);
    }
  }

  // Records the events that `source`'s set (null: the monitor's) reported.
  void Apply(Poller* source, const epoll_event* ready, int n) {
    if (auto* hook = g_afterWait.load()) {
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.u64 != kWakeMark) hook(static_cast<int>(static_cast<uint32_t>(ready[i].data.u64)));
      }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.u64 == kWakeMark) {
        uint64_t count = 0;
        (void)!::read(source->wake, &count, sizeof count);
        continue;
      }
      const int fd = static_cast<int>(static_cast<uint32_t>(ready[i].data.u64));
      const auto generation = static_cast<uint32_t>(ready[i].data.u64 >> 32);
      const uint32_t revents = ready[i].events;
      auto it = m_sockets.find(fd);
      if (it == m_sockets.end()) continue;
      State& state = it->second;
      // Another socket on the same number, or one another poller watches now.
      if (state.generation != generation || state.owner != source) continue;
      if (state.watched == 0 || state.spent) continue;  // taken out or re-armed meanwhile
      state.spent = true;
      const int32_t before = state.recorded;
      if ((state.armed & FD_CONNECT) && (revents & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        state.recorded |= FD_CONNECT;
        state.errors[FD_CONNECT_BIT] = SocketError(fd);
        state.armed &= ~FD_CONNECT;
        state.connecting = false;
      }
      if ((state.armed & FD_ACCEPT) && (revents & EPOLLIN)) {
        state.recorded |= FD_ACCEPT;
        state.armed &= ~FD_ACCEPT;
      }
      if ((state.armed & (FD_READ | FD_CLOSE)) && !state.listening) {
        if (auto* hook = g_beforeCount.load()) hook(fd);
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
        if (revents & EPOLLERR) {
          const int error = SocketError(fd);
          if (state.armed & FD_CLOSE) {
            state.recorded |= FD_CLOSE;
            state.errors[FD_CLOSE_BIT] = error != 0 ? error : WSAECONNRESET;
          }
          state.armed &= ~(FD_READ | FD_CLOSE);
          state.closeSeen = true;
        } else if (unread > 0 && (state.armed & FD_READ)) {
          state.recorded |= FD_READ;
          state.armed &= ~FD_READ;
        } else if (revents & (EPOLLRDHUP | EPOLLHUP | EPOLLIN)) {
          // Readable with nothing unread is the peer's orderly close, all
          // data read - unless a reader took the data between the poll
          // and the count (a reader that drains the socket re-arms with
          // each receive): a peek tells the two apart.
          char probe = 0;
          const ssize_t peeked = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
          const bool taken = peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
          const bool hungUp = (revents & (EPOLLRDHUP | EPOLLHUP)) != 0;
          if (peeked > 0 && (state.armed & FD_READ)) {
            state.recorded |= FD_READ;
            state.armed &= ~FD_READ;
          } else if (peeked > 0 && !hungUp) {
            state.armed &= ~FD_READ;
          } else if (!(taken && !hungUp)) {
            // The peer closed (with data left that nobody asked to read,
            // or none): without this the close would fire again at once.
            if (state.armed & FD_CLOSE) state.recorded |= FD_CLOSE;
            state.armed &= ~(FD_READ | FD_CLOSE);
            state.closeSeen = true;
          }
        }
      }
      if (state.recorded != before && state.event != nullptr) SetEvent(state.event);
      // The one shot is spent: watch again for what is still armed.
      WatchLocked(fd, state);
    }
  }

  std::mutex m_lock;  // over the states, the event list, the pollers' lists and the epoll sets' changes
  std::map<int, State> m_sockets;  // guarded by m_lock
  std::unordered_multimap<const KernelObject*, int> m_byEvent;  // selected events' objects; guarded by m_lock
  std::atomic<size_t> m_listed{0};                              // its size
  uint32_t m_generation = 0;                                    // guarded by m_lock
  Poller m_own;                                                 // the monitor thread's set
};

thread_local Monitor::ThreadPoller Monitor::t_poller;

}  // namespace

int WsaErrorFromErrno(int error) noexcept {
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
      return WSAENOBUFS;
    case ENOMEM:
      return WSA_NOT_ENOUGH_MEMORY;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

int WSAStartup(uint16_t version, WSADATA* data) noexcept {
  uint32_t failures = g_failStartups.load();
  while (failures != 0 && !g_failStartups.compare_exchange_weak(failures, failures - 1)) {
  }
  if (failures != 0) return g_failError.load();
  if ((version & 0xFF) > 2 || (version & 0xFF) == 0) return WSAVERNOTSUPPORTED;
  if (data != nullptr) *data = WSADATA{version, 0x0202};
  g_users.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

int WSACleanup() noexcept {
  uint32_t users = g_users.load();
  do {
    if (users == 0) return Fail(WSANOTINITIALISED);
  } while (!g_users.compare_exchange_weak(users, users - 1));
  return 0;
}

int WSAGetLastError() noexcept { return t_lastError; }
void WSASetLastError(int error) noexcept { t_lastError = error; }

SOCKET socket(int family, int type, int protocol) noexcept {
  if (!Started()) return INVALID_SOCKET;
  int native = 0;
  if (family == AF_INET_W)
    native = AF_INET;
  else if (family == AF_INET6_W)
    native = AF_INET6;
  else {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM_W || (protocol != 0 && protocol != IPPROTO_TCP)) {
    Fail(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  const int fd = ::socket(native, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  Monitor::Get().Open(fd);
  return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const void* address, int length) noexcept {
  if (!Started()) return SOCKET_ERROR;
  sockaddr_storage native;
  socklen_t nativeLength = 0;
  if (!ToSystem(address, length, native, nativeLength)) return Fail(WSAEFAULT);
  return ::bind(Fd(s), reinterpret_cast<sockaddr*>(&native), nativeLength) == 0 ? 0 : FailErrno();
}

int listen(SOCKET s, int backlog) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (::listen(Fd(s), backlog) != 0) return FailErrno();
  Monitor::Get().Listening(Fd(s));
  return 0;
}

SOCKET accept(SOCKET s, void* address, int* length) noexcept {
  if (!Started()) return INVALID_SOCKET;
  sockaddr_storage native{};
  socklen_t nativeLength = sizeof(native);
  const int fd = ::accept4(Fd(s), reinterpret_cast<sockaddr*>(&native), &nativeLength, SOCK_CLOEXEC);
  const int error = errno;
  Monitor::Get().Rearm(Fd(s), FD_ACCEPT);
  if (fd < 0) {
    Fail(WsaErrorFromErrno(error));
    return INVALID_SOCKET;
  }
  Monitor::Get().Open(fd);
  if (FromSystem(native, address, length) != 0) {
    ::close(fd);
    Monitor::Get().Close(fd);
    return INVALID_SOCKET;
  }
  return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const void* address, int length) noexcept {
  if (!Started()) return SOCKET_ERROR;
  sockaddr_storage native;
  socklen_t nativeLength = 0;
  if (!ToSystem(address, length, native, nativeLength)) return Fail(WSAEFAULT);
  const int r = ::connect(Fd(s), reinterpret_cast<sockaddr*>(&native), nativeLength);
  const int error = errno;
  const int flags = ::fcntl(Fd(s), F_GETFL);
  const bool nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  if (nonBlocking && (r == 0 || error == EINPROGRESS)) {
    // As there: a non-blocking connect always completes through FD_CONNECT.
    Monitor::Get().ConnectStarted(Fd(s));
    return Fail(WSAEWOULDBLOCK);
  }
  return r == 0 ? 0 : Fail(WsaErrorFromErrno(error));
}

int send(SOCKET s, const char* data, int length, int flags) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (length < 0) return Fail(WSAEINVAL);
  const ssize_t n = ::send(Fd(s), data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  return n >= 0 ? static_cast<int>(n) : FailErrno();
}

int WSASend(SOCKET s, const WSABUF* buffers, uint32_t count, uint32_t* sent, uint32_t flags, void* overlapped,
            void* completion) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (overlapped != nullptr || completion != nullptr) return Fail(WSAEINVAL);
  if ((buffers == nullptr && count != 0) || sent == nullptr) return Fail(WSAEFAULT);
  *sent = 0;
  // The system takes at most IOV_MAX buffers in one call; the rest is left
  // for the caller's next send, as a short send.
  iovec vectors[64];
  const uint32_t n = count < 64 ? count : 64;
  for (uint32_t i = 0; i < n; ++i) vectors[i] = iovec{buffers[i].buf, buffers[i].len};
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = n;
  const ssize_t done = ::sendmsg(Fd(s), &message, static_cast<int>(flags) | MSG_NOSIGNAL);
  if (done < 0) return FailErrno();
  *sent = static_cast<uint32_t>(done);
  return 0;
}

int recv(SOCKET s, char* data, int length, int flags) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (length < 0) return Fail(WSAEINVAL);
  const ssize_t n = ::recv(Fd(s), data, static_cast<size_t>(length), flags);
  const int error = errno;
  Monitor::Get().Rearm(Fd(s), FD_READ);
  return n >= 0 ? static_cast<int>(n) : Fail(WsaErrorFromErrno(error));
}

int shutdown(SOCKET s, int how) noexcept {
  if (!Started()) return SOCKET_ERROR;
  const int native = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(Fd(s), native) == 0 ? 0 : FailErrno();
}

int closesocket(SOCKET s) noexcept {
  // Closing works also after the last WSACleanup, so that a socket that
  // outlives its users' start-up count is never leaked.
  const int fd = Fd(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  Monitor::Get().Close(fd);
  return ::close(fd) == 0 ? 0 : FailErrno();
}

int ioctlsocket(SOCKET s, long command, uint32_t* argument) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (argument == nullptr) return Fail(WSAEFAULT);
  if (command == FIONBIO_W) {
    const int flags = ::fcntl(Fd(s), F_GETFL);
    if (flags < 0) return FailErrno();
    const int wanted = *argument != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return ::fcntl(Fd(s), F_SETFL, wanted) == 0 ? 0 : FailErrno();
  }
  if (command == FIONREAD_W) {
    int unread = 0;
    if (::ioctl(Fd(s), FIONREAD, &unread) != 0) return FailErrno();
    *argument = static_cast<uint32_t>(unread);
    return 0;
  }
  return Fail(WSAEINVAL);
}

int setsockopt(SOCKET s, int level, int option, const char* value, int length) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (value == nullptr || length < 4) return Fail(WSAEFAULT);
  int nativeLevel = SOL_SOCKET;
  int native = 0;
  if (level == SOL_SOCKET_W && option == SO_KEEPALIVE_W) {
    native = SO_KEEPALIVE;
  } else if (level == SOL_SOCKET_W && option == SO_REUSEADDR_W) {
    native = SO_REUSEADDR;
  } else if (level == IPPROTO_TCP_W && option == TCP_NODELAY_W) {
    nativeLevel = IPPROTO_TCP;
    native = TCP_NODELAY;
  } else {
    return Fail(WSAEINVAL);
  }
  int on = 0;
  std::memcpy(&on, value, 4);
  return ::setsockopt(Fd(s), nativeLevel, native, &on, sizeof(on)) == 0 ? 0 : FailErrno();
}

int getsockname(SOCKET s, void* address, int* length) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (address == nullptr || length == nullptr) return Fail(WSAEFAULT);
  sockaddr_storage native{};
  socklen_t nativeLength = sizeof(native);
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&native), &nativeLength) != 0) return FailErrno();
  return FromSystem(native, address, length);
}

int getpeername(SOCKET s, void* address, int* length) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (address == nullptr || length == nullptr) return Fail(WSAEFAULT);
  sockaddr_storage native{};
  socklen_t nativeLength = sizeof(native);
  if (::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&native), &nativeLength) != 0) return FailErrno();
  return FromSystem(native, address, length);
}

int WSAPoll(WSAPOLLFD* sockets, uint32_t count, int timeoutMs) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (sockets == nullptr && count != 0) return Fail(WSAEFAULT);
  std::vector<pollfd> native;
  try {
    native.resize(count);
  } catch (...) {
    return Fail(WSAENOBUFS);
  }
  for (uint32_t i = 0; i < count; ++i) {
    native[i].fd = Fd(sockets[i].fd);
    native[i].events = static_cast<short>(((sockets[i].events & POLLRDNORM_W) ? POLLIN : 0) |
                                          ((sockets[i].events & POLLWRNORM_W) ? POLLOUT : 0));
  }
  int ready;
  do {
    ready = ::poll(native.data(), count, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return FailErrno();
  for (uint32_t i = 0; i < count; ++i) {
    const short r = native[i].revents;
    sockets[i].revents = static_cast<int16_t>(((r & POLLIN) ? POLLRDNORM_W : 0) | ((r & POLLOUT) ? POLLWRNORM_W : 0) |
                                              ((r & POLLERR) ? POLLERR_W : 0) | ((r & POLLHUP) ? POLLHUP_W : 0) |
                                              ((r & POLLNVAL) ? POLLNVAL_W : 0));
  }
  return ready;
}

HANDLE WSACreateEvent() noexcept { return CreateEventW(nullptr, true, false, nullptr); }

bool WSACloseEvent(HANDLE event) noexcept { return CloseHandle(event); }

int WSAEventSelect(SOCKET s, HANDLE event, int32_t mask) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (Fd(s) < 0) return Fail(WSAENOTSOCK);
  return Monitor::Get().Select(Fd(s), event, mask);
}

int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* out) noexcept {
  if (!Started()) return SOCKET_ERROR;
  if (out == nullptr) return Fail(WSAEFAULT);
  if (Fd(s) < 0) return Fail(WSAENOTSOCK);
  return Monitor::Get().Enum(Fd(s), event, out);
}

namespace test_hooks {
void FailNextStartups(uint32_t count, int error) noexcept {
  g_failError.store(error);
  g_failStartups.store(count);
}
uint32_t StartupCount() noexcept { return g_users.load(); }
void SetBeforeCountHook(void (*hook)(int fd)) noexcept { g_beforeCount.store(hook); }
void SetAfterWaitHook(void (*hook)(int fd)) noexcept { g_afterWait.store(hook); }
}  // namespace test_hooks

}  // namespace win
