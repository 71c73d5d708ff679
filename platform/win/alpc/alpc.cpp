// The ALPC stand-in over Unix sockets (README.md): a connection port is a
// listening SOCK_SEQPACKET socket under the runtime root, a communication
// port one end of a connection; each message is one datagram of a 48-byte
// frame header and the port message, a view's memory file travelling in
// SCM_RIGHTS. The "kernel" part of each call runs in the calling thread.
#include "platform/win/alpc/alpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/core/runtime_root.h"
#include "platform/win/core/utf8.h"
#include "platform/win/module/module.h"
#include "platform/win/sync/thread.h"
#include "platform/win/security/descriptor.h"
#include "platform/win/security/sid.h"
#include "platform/win/sync/token.h"

namespace win {
namespace {

// ---------------------------------------------------------------------------
// The frame on the wire.

enum FrameKind : uint32_t {
  kConnect = 1,
  kAccept = 2,
  kRefuse = 3,
  kRequest = 4,
  kReply = 5,
  kDatagram = 6,
  kClosed = 100,  // never on the wire: the peer's end went away
};

constexpr uint32_t kFrameView = 1;      // a view's memory file in SCM_RIGHTS
constexpr uint32_t kFrameSecurity = 2;  // a security context came along

struct WireHeader {
  uint32_t kind;
  uint32_t messageId;
  uint32_t replyTo;
  uint32_t status;
  uint32_t flags;
  uint32_t level;  // impersonation level (connect, security context)
  uint64_t viewSize;
  uint64_t tid;
  uint32_t nameLength;  // connect: bytes of the folded name after the message
  // The id of a message of the other end whose view this end has unmapped
  // (0: none): the other end may then use that view's section again.
  uint32_t returnedView;
};
static_assert(sizeof(WireHeader) == 48);

constexpr size_t kMaxName = 1024;
constexpr size_t kMaxFrame = sizeof(WireHeader) + kAlpcMaxMessageLength + kMaxName;

// One datagram as it arrived: the stand-in's header, then the port message
// (`message` bytes from offset sizeof(WireHeader) of `raw`).
struct Frame {
  WireHeader h{};
  std::vector<uint8_t> raw;
  size_t messageLength = 0;
  std::string name;  // connect
  int viewFd = -1;
  Frame() = default;
  Frame(Frame&& o) noexcept
      : h(o.h), raw(std::move(o.raw)), messageLength(o.messageLength), name(std::move(o.name)), viewFd(o.viewFd) {
    o.viewFd = -1;
  }
  Frame& operator=(Frame&& o) noexcept {
    if (this != &o) {
      if (viewFd >= 0) ::close(viewFd);
      h = o.h;
      raw = std::move(o.raw);
      messageLength = o.messageLength;
      name = std::move(o.name);
      viewFd = std::exchange(o.viewFd, -1);
    }
    return *this;
  }
  ~Frame();
  const uint8_t* message() const { return raw.data() + sizeof(WireHeader); }
};

// Each thread keeps the buffer of the last frame it was done with, so that
// receiving allocates nothing once a thread has received.
thread_local std::vector<uint8_t> t_spare;

Frame::~Frame() {
  if (viewFd >= 0) ::close(viewFd);
  if (raw.capacity() > t_spare.capacity()) t_spare.swap(raw);
}

uint64_t CurrentTid() { return win::GetCurrentThreadId(); }  // cached per thread

bool SendFrame(int fd, const WireHeader& h, const void* message, size_t messageLength, const std::string& name,
               int viewFd) {
  iovec iov[3] = {{const_cast<WireHeader*>(&h), sizeof h},
                  {const_cast<void*>(message), messageLength},
                  {const_cast<char*>(name.data()), name.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = name.empty() ? 2 : 3;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (viewFd >= 0) {
    std::memset(control, 0, sizeof control);
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &viewFd, sizeof(int));
  }
  while (true) {
    const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == sizeof h + messageLength + name.size();
    if (errno != EINTR) return false;
  }
}

enum class ReadResult { kFrame, kNothing, kEof, kMalformed };

// Reads one datagram. A frame whose lengths disagree with what arrived is
// malformed (its descriptors are closed); so is one with more than one
// descriptor or a descriptor without the view flag.
ReadResult ReadFrame(int fd, bool wait, Frame* out) {
  std::vector<uint8_t> buffer;
  buffer.swap(t_spare);
  buffer.resize(kMaxFrame + 1);
  iovec iov{buffer.data(), buffer.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  while (true) {
    n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (n >= 0 || errno != EINTR) break;
  }
  auto keep = [&](ReadResult r) {
    t_spare.swap(buffer);
    return r;
  };
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return keep(ReadResult::kNothing);
    return keep(ReadResult::kEof);
  }
  if (n == 0) return keep(ReadResult::kEof);
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int v;
        std::memcpy(&v, CMSG_DATA(c) + i * sizeof(int), sizeof v);
        fds.push_back(v);
      }
    }
  }
  auto malformed = [&] {
    for (int f : fds) ::close(f);
    return keep(ReadResult::kMalformed);
  };
  if ((m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<size_t>(n) < sizeof(WireHeader) + 40) {
    return malformed();
  }
  WireHeader h;
  std::memcpy(&h, buffer.data(), sizeof h);
  const size_t body = static_cast<size_t>(n) - sizeof h;
  if (h.nameLength > kMaxName || body < h.nameLength + 40) return malformed();
  const size_t messageLength = body - h.nameLength;
  uint16_t total;
  std::memcpy(&total, buffer.data() + sizeof h + 2, 2);
  if (messageLength > kAlpcMaxMessageLength || total != messageLength) return malformed();
  if (h.kind < kConnect || h.kind > kDatagram) return malformed();
  const bool view = (h.flags & kFrameView) != 0;
  if (fds.size() != (view ? 1u : 0u)) return malformed();
  out->h = h;
  out->name.assign(reinterpret_cast<const char*>(buffer.data()) + sizeof h + messageLength, h.nameLength);
  out->raw.swap(buffer);
  out->messageLength = messageLength;
  out->viewFd = view ? fds[0] : -1;
  return ReadResult::kFrame;
}

// ---------------------------------------------------------------------------
// Kernel objects. A handle names an outer object; the work is done on an
// inner core that calls keep alive while they run, so that closing the last
// handle can wake those calls (the outer object's destructor runs then).

struct CompletionCore;

struct Association {
  std::weak_ptr<CompletionCore> completion;
  uintptr_t key = 0;
  uint64_t id = 0;
};

struct Packet {
  uint32_t bytes;
  uintptr_t key;
  OVERLAPPED* overlapped;
};

struct CompletionCore {
  int epfd = -1;
  int wake = -1;  // eventfd, semaphore mode: one count per posted packet
  std::mutex mu;
  std::deque<Packet> posted;
  std::map<uint64_t, uintptr_t> keys;  // association id -> completion key
  std::atomic<bool> closed{false};
  ~CompletionCore() {
    if (epfd >= 0) ::close(epfd);
    if (wake >= 0) ::close(wake);
  }
  bool Post(Packet p) {
    {
      std::lock_guard<std::mutex> lock(mu);
      posted.push_back(p);
    }
    const uint64_t one = 1;
    return ::write(wake, &one, sizeof one) == sizeof one;
  }
};

struct CompletionObject : KernelObject {
  std::shared_ptr<CompletionCore> core;
  ~CompletionObject() override {
    core->closed.store(true);
    const uint64_t many = uint64_t{1} << 40;  // readable for every waiter
    (void)!::write(core->wake, &many, sizeof many);
  }
};

struct PortCore;

// A section's memory file and the one view of it that its process keeps
// mapped across uses (`cached`). A deleted section goes back to the pool of
// the port it was made on, to be handed out again by the next creation, once
// nothing can read or write its old contents: its last handle is closed,
// every view of it mapped here is deleted and the peer has unmapped every
// view it received of it. A section sent through another port is never
// pooled (another peer may still see it). Handed out again, it is first
// cleared as far as anyone could have written it (`written`). Fields below
// `size` are guarded by g_sectionsMu.
struct SectionObject {
  int fd = -1;
  size_t size = 0;
  std::weak_ptr<PortCore> origin;
  void* cached = nullptr;  // mapping of the whole section, or null
  bool cachedInUse = false;  // `cached` handed out by NtAlpcCreateSectionView and not deleted
  bool deleted = false;      // its last handle is closed
  bool foreign = false;      // sent through a port other than `origin`
  bool pooled = false;
  uint32_t views = 0;        // views mapped here and not deleted (`cached` among them)
  uint32_t lent = 0;         // views sent to the peer and not yet unmapped there
  size_t written = 0;        // whole pages of the longest view mapped here or sent
  ~SectionObject() {
    if (cached != nullptr) ::munmap(cached, size);
    if (fd >= 0) ::close(fd);
  }
};

std::mutex g_sectionsMu;
constexpr size_t kPooledSections = 4;             // per port
constexpr size_t kPooledBytes = size_t{8} << 20;  // per port
constexpr size_t kLentViews = 16;                 // views awaiting their return, per port
constexpr size_t kReturnedViews = 64;             // returns awaiting a frame, per port
constexpr size_t kKeptMappings = 4;               // received views' mappings kept, per port
constexpr size_t kKeptMappingBytes = size_t{1} << 20;

size_t PageRounded(size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

struct SecurityContextObject : KernelObject {
  uint32_t level = 0;
};

struct PendingConnection {
  int fd = -1;
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t level = 0;
};

struct SyncWait {
  std::optional<Frame> reply;
};

struct PortCore {
  bool listening = false;
  int fd = -1;
  std::string name;  // folded (connection ports)
  std::optional<SecurityDescriptor> sd;
  uint32_t peerPid = 0;
  uint32_t peerUid = 0;
  uint32_t clientLevel = 0;  // what the client allowed (server side)
  void* portContext = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Frame> queue;
  std::map<uint32_t, SyncWait*> waiters;
  std::set<uint32_t> pendingRequests;  // received requests owed a reply
  // Received messages not yet released, by id: a short digest of their bytes
  // as delivered (the newest 1024), so that a release of one unchanged is
  // told from a send of a new message built in its buffer.
  std::map<uint32_t, uint64_t> received;
  std::deque<uint32_t> receivedOrder;
  struct ReceivedView {
    void* base = nullptr;
    size_t length = 0;
    bool kept = false;  // one of `keptMappings`
  };
  std::map<uint32_t, ReceivedView> receivedViews;
  // Mappings of received views kept after they are given back, for a later
  // view of the same file and the same number of pages (the peer's section
  // used again): the pages mapped are those a new mapping would map. Each
  // serves one view at a time.
  struct KeptMapping {
    dev_t dev = 0;
    ino_t ino = 0;
    void* base = nullptr;
    size_t length = 0;  // whole pages
    bool inUse = false;
  };
  std::vector<KeptMapping> keptMappings;
  // Views this end sent, by message id, until the peer reports them
  // unmapped; and the ids of received views this end unmapped, each told to
  // the peer in the next frame sent.
  std::map<uint32_t, std::shared_ptr<SectionObject>> lentViews;
  std::deque<uint32_t> lentOrder;
  std::deque<uint32_t> returnedViews;
  std::vector<std::shared_ptr<SectionObject>> sectionPool;  // guarded by g_sectionsMu
  std::map<uint32_t, uint32_t> receivedLevels;  // message id -> level of its security context
  std::map<uint32_t, PendingConnection> connections;
  // The two ends of a connection number their messages apart (the
  // connecting end odd, the accepting end even): a buffer that holds a
  // message this end sent carries its id, and its release must never be
  // taken for the answer to a request of the other end with the same id.
  uint32_t nextId = 0;
  bool evenIds = false;
  bool reading = false;
  bool armPending = false;
  bool connected = true;  // client side: accept seen (or not a client)
  bool eof = false;
  bool closedReported = false;
  NTSTATUS lostStatus = STATUS_SUCCESS;
  Association assoc;

  ~PortCore() {
    for (auto& [id, c] : connections) ::close(c.fd);
    for (auto& [id, v] : receivedViews) {
      if (!v.kept) ::munmap(v.base, v.length);
    }
    for (auto& k : keptMappings) ::munmap(k.base, k.length);
    if (fd >= 0) ::close(fd);
  }
  uint32_t NewId() {
    do {
      ++nextId;
    } while (nextId == 0 || (nextId & 1u) == (evenIds ? 1u : 0u));
    return nextId;
  }
};

struct PortObject : KernelObject {
  std::shared_ptr<PortCore> core;
  ~PortObject() override {
    ::shutdown(core->fd, SHUT_RDWR);
    if (auto c = core->assoc.completion.lock()) {
      ::epoll_ctl(c->epfd, EPOLL_CTL_DEL, core->fd, nullptr);
      std::lock_guard<std::mutex> lock(c->mu);
      c->keys.erase(core->assoc.id);
    }
  }
};

std::shared_ptr<PortCore> PortOf(HANDLE h) {
  auto o = LookupHandleAs<PortObject>(h);
  return o ? o->core : nullptr;
}

std::atomic<uint64_t> g_associationIds{0};

// Views this process mapped itself (NtAlpcCreateSectionView): the length
// mapped, their section, and whether it is the section's kept view (that
// one stays mapped).
struct ViewEntry {
  size_t length = 0;
  std::shared_ptr<SectionObject> of;
  bool kept = false;
};
std::mutex g_viewsMu;
std::map<void*, ViewEntry> g_views;

// Pools a section once nothing can reach its old contents (g_sectionsMu
// held): its last handle closed, every view of it deleted here, every view
// sent to the peer unmapped there, and never sent through another port.
void MaybePool(const std::shared_ptr<SectionObject>& s) {
  if (s->pooled || !s->deleted || s->views != 0 || s->lent != 0 || s->foreign || s->cached == nullptr) return;
  auto port = s->origin.lock();
  if (!port) return;
  size_t bytes = s->size;
  for (const auto& q : port->sectionPool) bytes += q->size;
  if (port->sectionPool.size() >= kPooledSections || bytes > kPooledBytes) return;
  try {
    port->sectionPool.push_back(s);
  } catch (...) {
    return;  // not pooled: it goes with its last reference
  }
  s->pooled = true;
}

// A view of `entry.of` at `base` is deleted: unmapped unless it is the
// kept one, and the section pooled if that was its last reach.
void DropView(const ViewEntry& entry, void* base) {
  if (!entry.kept) ::munmap(base, entry.length);
  std::lock_guard<std::mutex> lock(g_sectionsMu);
  if (entry.kept) entry.of->cachedInUse = false;
  --entry.of->views;
  MaybePool(entry.of);
}

// What a section handle names: every handle to the section, duplicates
// included, shares this object, so the section counts as deleted when the
// last of them is closed (by NtAlpcDeletePortSection or CloseHandle).
struct SectionHandleObject : KernelObject {
  std::shared_ptr<SectionObject> section;
  ~SectionHandleObject() override {
    std::lock_guard<std::mutex> lock(g_sectionsMu);
    section->deleted = true;
    MaybePool(section);
  }
};

std::shared_ptr<SectionObject> SectionOf(HANDLE h) {
  auto o = LookupHandleAs<SectionHandleObject>(h);
  return o ? o->section : nullptr;
}

// Records a view of `viewSize` bytes sent in message `id` (p.mu held).
void Lend(PortCore& p, uint32_t id, const std::shared_ptr<SectionObject>& s, size_t viewSize) {
  {
    std::lock_guard<std::mutex> lock(g_sectionsMu);
    ++s->lent;
    // The peer maps whole pages, writable.
    s->written = std::max(s->written, std::min(s->size, PageRounded(viewSize)));
    if (s->origin.lock().get() != &p) s->foreign = true;
  }
  p.lentViews[id] = s;
  p.lentOrder.push_back(id);
  while (p.lentOrder.size() > kLentViews) {
    // Never reported back: its section is not used again.
    p.lentViews.erase(p.lentOrder.front());
    p.lentOrder.pop_front();
  }
}

// The peer has unmapped the view sent in message `id` (p.mu held); an id
// this end never lent a view in is ignored.
void ViewReturned(PortCore& p, uint32_t id) {
  auto it = p.lentViews.find(id);
  if (it == p.lentViews.end()) return;
  std::shared_ptr<SectionObject> s = std::move(it->second);
  p.lentViews.erase(it);
  p.lentOrder.erase(std::find(p.lentOrder.begin(), p.lentOrder.end(), id));
  std::lock_guard<std::mutex> lock(g_sectionsMu);
  --s->lent;
  MaybePool(s);
}

// ---------------------------------------------------------------------------
// Names.

std::optional<std::string> FoldName(const UNICODE_STRING* name) {
  if (name == nullptr || name->Buffer == nullptr || name->Length == 0 || (name->Length & 1) != 0) return {};
  std::u16string text(name->Buffer, name->Length / 2);
  for (char16_t& c : text) {
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  }
  auto utf8 = Utf16ToUtf8(text);
  if (!utf8 || utf8->size() > kMaxName) return {};
  return utf8;
}

uint64_t Fnv(std::string_view text, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

// The socket's file name in the runtime root's "alpc" folder: the folded
// name with '/' and '%' escaped while it is short, else a hash of it.
std::string FileName(const std::string& folded) {
  std::string out;
  for (char c : folded) {
    if (c == '/' || c == '%') {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  if (out.size() <= 64) return out;
  char hashed[40];
  std::snprintf(hashed, sizeof hashed, "~%016llx%016llx",
                static_cast<unsigned long long>(Fnv(folded, 0xCBF29CE484222325ull)),
                static_cast<unsigned long long>(Fnv(folded, 0x84222325CBF29CE4ull)));
  return hashed;
}

// bind or connect through the folder's descriptor, so that the address fits
// however long the runtime root's path is.
int AddressCall(int fd, const std::string& file, bool bind) {
  const std::string dir = RuntimeRoot() + "/alpc";
  if (bind) ::mkdir(dir.c_str(), 0700);
  const int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + file;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int r = bind ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
               : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && bind && errno == EADDRINUSE) {
    // A socket file nobody listens on any more is left over by an ended
    // process: take its place. A live one is a duplicate name.
    const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const int c = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int e = errno;
    ::close(probe);
    if (c != 0 && e == ECONNREFUSED && ::unlinkat(dirfd, file.c_str(), 0) == 0) {
      r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      errno = EADDRINUSE;
    }
  }
  const int saved = errno;
  ::close(dirfd);
  errno = saved;
  return r;
}

constexpr uint32_t kPortConnect = 0x0001;
constexpr uint32_t kConnectRights = kPortConnect | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// Whether the DACL lets the user `uid` connect: no DACL or a null DACL
// admits everyone; otherwise the first ACE of the user, World or
// Authenticated Users that names a connect right decides.
bool MayConnect(const SecurityDescriptor& sd, uint32_t uid) {
  if (!sd.DaclPresent() || !sd.dacl) return true;
  const Sid user = SidForUid(uid);
  const Sid world = WellKnownSid(WinWorldSid);
  const Sid authenticated = WellKnownSid(WinAuthenticatedUserSid);
  for (const Ace& ace : sd.dacl->aces) {
    if ((ace.flags & INHERIT_ONLY_ACE) != 0) continue;
    if (!(ace.sid == user || ace.sid == world || ace.sid == authenticated)) continue;
    if ((ace.mask & kConnectRights) == 0) continue;
    if (ace.type == ACCESS_DENIED_ACE_TYPE) return false;
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Receiving.

// After a receive on an associated port: wake a worker for what is queued,
// else let the socket wake one again.
void Rearm(PortCore& p) {
  auto c = p.assoc.completion.lock();
  if (!c || p.eof) return;
  if (!p.queue.empty()) {
    (void)c->Post(Packet{0, p.assoc.key, nullptr});
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = p.assoc.id;
  ::epoll_ctl(c->epfd, EPOLL_CTL_MOD, p.fd, &ev);
}

// While a synchronous sender reads the socket itself: the socket wakes no
// worker (the one it woke would find the reply taken); Rearm undoes it.
void Disarm(PortCore& p) {
  auto c = p.assoc.completion.lock();
  if (!c || p.eof) return;
  epoll_event ev{};
  ev.events = 0;
  ev.data.u64 = p.assoc.id;
  ::epoll_ctl(c->epfd, EPOLL_CTL_MOD, p.fd, &ev);
}

void MarkLost(PortCore& p, bool post);

// Files one frame that a reader took off the socket (lock held). `post`:
// the reader is no receiver that reports a loss itself.
void File(PortCore& p, Frame&& f, bool post) {
  if (f.h.returnedView != 0) ViewReturned(p, f.h.returnedView);
  if (f.h.kind == kReply) {
    auto it = p.waiters.find(f.h.replyTo);
    if (it != p.waiters.end() && !it->second->reply) {
      it->second->reply = std::move(f);
      p.cv.notify_all();
      return;
    }
  }
  if (f.h.kind == kRefuse) {
    if (p.lostStatus == STATUS_SUCCESS) p.lostStatus = STATUS_PORT_CONNECTION_REFUSED;
    MarkLost(p, post);
    return;
  }
  if (f.h.kind == kAccept) p.connected = true;
  p.queue.push_back(std::move(f));
  p.cv.notify_all();
}

void MarkLost(PortCore& p, bool post) {
  if (p.eof) return;
  p.eof = true;
  if (p.lostStatus == STATUS_SUCCESS) {
    p.lostStatus = p.connected ? STATUS_CONNECTION_DISCONNECTED : STATUS_PORT_CONNECTION_REFUSED;
  }
  if (p.connected) {
    Frame closed;
    closed.h.kind = kClosed;
    p.queue.push_back(std::move(closed));
  }
  if (auto c = p.assoc.completion.lock()) {
    // The socket stays readable at its end: it wakes no one any more; one
    // packet lets a receiver see the notice or the failure.
    ::epoll_ctl(c->epfd, EPOLL_CTL_DEL, p.fd, nullptr);
    if (post) (void)c->Post(Packet{0, p.assoc.key, nullptr});
  }
  p.cv.notify_all();
}

// Takes one frame off the socket outside the lock (the caller has set
// `reading`), then files it. Returns false when nothing came.
bool ReadOne(PortCore& p, std::unique_lock<std::mutex>& lock, bool wait, bool post) {
  Frame f;
  lock.unlock();
  ReadResult r = ReadFrame(p.fd, wait, &f);
  lock.lock();
  p.reading = false;
  switch (r) {
    case ReadResult::kFrame:
      File(p, std::move(f), post);
      return true;
    case ReadResult::kEof:
      MarkLost(p, post);
      return true;
    case ReadResult::kMalformed:
      p.cv.notify_all();
      return true;  // dropped; look again
    case ReadResult::kNothing:
      p.cv.notify_all();
      return false;
  }
  return false;
}

// The digest of a port message: its lengths and its first 128 bytes (the
// port header, the common header and the block table's start), which any
// new message built in a received buffer changes.
uint64_t Digest(const PORT_MESSAGE* m) {
  const size_t n = std::min<size_t>(m->TotalLength, 128);
  uint64_t h = 0xCBF29CE484222325ull ^ (uint64_t{m->TotalLength} << 16) ^ m->DataLength;
  const auto* b = reinterpret_cast<const uint8_t*>(m);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
  return h;
}

void Remember(PortCore& p, uint32_t id, uint64_t digest) {
  if (p.received.emplace(id, digest).second) p.receivedOrder.push_back(id);
  while (p.receivedOrder.size() > 1024) {
    p.received.erase(p.receivedOrder.front());
    p.receivedLevels.erase(p.receivedOrder.front());
    p.receivedOrder.pop_front();
  }
}

char* AttributeAt(ALPC_MESSAGE_ATTRIBUTES* a, uint32_t bit) {
  return a ? static_cast<char*>(AlpcGetMessageAttribute(a, bit)) : nullptr;
}

// Keeps a new mapping of a received view in a free place, or in place of
// one not in use (lock held); null when every kept mapping is in use.
PortCore::KeptMapping* Keep(PortCore& p, const struct stat& st, void* base, size_t length) {
  PortCore::KeptMapping* place = nullptr;
  if (p.keptMappings.size() < kKeptMappings) {
    place = &p.keptMappings.emplace_back();
  } else {
    for (auto& k : p.keptMappings) {
      if (!k.inUse) {
        ::munmap(k.base, k.length);
        place = &k;
        break;
      }
    }
  }
  if (place != nullptr) *place = PortCore::KeptMapping{st.st_dev, st.st_ino, base, length, false};
  return place;
}

// Copies a frame into the caller's receive buffer and attributes (lock held).
NTSTATUS Deliver(PortCore& p, Frame& f, PORT_MESSAGE* receive, size_t* bufferLength,
                 ALPC_MESSAGE_ATTRIBUTES* attributes) {
  if (attributes) attributes->ValidAttributes = 0;
  if (f.h.kind == kClosed) {
    std::memset(receive, 0, sizeof *receive);
    receive->TotalLength = sizeof(PORT_MESSAGE);
    receive->Type = LPC_PORT_CLOSED;
    receive->UniqueProcess = p.peerPid;
    p.closedReported = true;
    return STATUS_SUCCESS;
  }
  const size_t length = f.messageLength;
  if (bufferLength != nullptr && *bufferLength < length) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(receive, f.message(), length);
  receive->UniqueProcess = p.peerPid;
  receive->UniqueThread = f.h.tid;
  receive->MessageId = f.h.messageId;
  switch (f.h.kind) {
    case kRequest:
      receive->Type = LPC_REQUEST;
      break;
    case kReply:
      receive->Type = LPC_REPLY;
      break;
    case kAccept:
      receive->Type = LPC_CONNECTION_REPLY;
      break;
    default:
      receive->Type = LPC_DATAGRAM;
      break;
  }
  Remember(p, f.h.messageId, Digest(receive));
  if (f.h.kind == kRequest) p.pendingRequests.insert(f.h.messageId);
  if (f.viewFd >= 0) {
    void* base = MAP_FAILED;
    PortCore::KeptMapping* kept = nullptr;
    struct stat st {};
    const size_t length = PageRounded(f.h.viewSize);
    if (::fstat(f.viewFd, &st) == 0 && f.h.viewSize > 0 && f.h.viewSize <= static_cast<uint64_t>(st.st_size)) {
      for (auto& k : p.keptMappings) {
        if (!k.inUse && k.dev == st.st_dev && k.ino == st.st_ino && k.length == length) {
          kept = &k;
          break;
        }
      }
      if (kept != nullptr) {
        base = kept->base;
      } else if (const int seals = ::fcntl(f.viewFd, F_GET_SEALS); seals >= 0 && (seals & F_SEAL_SHRINK) != 0) {
        // Only a file that can never shrink is mapped (a kept mapping's file
        // was checked when it was first mapped).
        base = ::mmap(nullptr, f.h.viewSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, f.viewFd, 0);
        if (base != MAP_FAILED && length <= kKeptMappingBytes) kept = Keep(p, st, base, length);
      }
    }
    auto* view = reinterpret_cast<ALPC_DATA_VIEW_ATTR*>(AttributeAt(attributes, ALPC_MESSAGE_VIEW_ATTRIBUTE));
    if (base != MAP_FAILED && view != nullptr) {
      if (kept != nullptr) kept->inUse = true;
      p.receivedViews[f.h.messageId] = PortCore::ReceivedView{base, length, kept != nullptr};
      *view = ALPC_DATA_VIEW_ATTR{0, nullptr, base, f.h.viewSize};
      attributes->ValidAttributes |= ALPC_MESSAGE_VIEW_ATTRIBUTE;
    } else if (base != MAP_FAILED && kept == nullptr) {
      ::munmap(base, length);
    }
  }
  if ((f.h.flags & kFrameSecurity) != 0) {
    p.receivedLevels[f.h.messageId] = f.h.level;
    if (auto* s = reinterpret_cast<ALPC_SECURITY_ATTR*>(AttributeAt(attributes, ALPC_MESSAGE_SECURITY_ATTRIBUTE))) {
      *s = ALPC_SECURITY_ATTR{0, nullptr, nullptr};
      attributes->ValidAttributes |= ALPC_MESSAGE_SECURITY_ATTRIBUTE;
    }
  }
  if (auto* c = reinterpret_cast<ALPC_CONTEXT_ATTR*>(AttributeAt(attributes, ALPC_MESSAGE_CONTEXT_ATTRIBUTE))) {
    *c = ALPC_CONTEXT_ATTR{p.portContext, nullptr, 0, f.h.messageId, 0};
    attributes->ValidAttributes |= ALPC_MESSAGE_CONTEXT_ATTRIBUTE;
  }
  return STATUS_SUCCESS;
}

// Gives back the view a received message brought (lock held).
void Unmap(PortCore& p, uint32_t messageId) {
  auto it = p.receivedViews.find(messageId);
  if (it == p.receivedViews.end()) return;
  if (!it->second.kept) {
    ::munmap(it->second.base, it->second.length);
  } else {
    for (auto& k : p.keptMappings) {
      if (k.base == it->second.base) k.inUse = false;
    }
  }
  p.receivedViews.erase(it);
  p.returnedViews.push_back(messageId);
  if (p.returnedViews.size() > kReturnedViews) p.returnedViews.pop_front();
}

// A connection port's receive: the next connector that the descriptor
// admits, as a connection request.
NTSTATUS ReceiveConnection(PortCore& p, bool block, PORT_MESSAGE* receive, size_t* bufferLength,
                           ALPC_MESSAGE_ATTRIBUTES* attributes) {
  while (true) {
    // The listening socket never blocks; a blocking receive waits here.
    if (block) {
      pollfd ready{p.fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
    }
    const int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (block && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      std::lock_guard<std::mutex> lock(p.mu);
      Rearm(p);
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? STATUS_TIMEOUT : STATUS_PORT_DISCONNECTED;
    }
    {
      std::lock_guard<std::mutex> lock(p.mu);
      Rearm(p);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    pollfd pfd{c, POLLIN, 0};
    Frame f;
    // The connector sends its request right after connecting; one that is
    // silent for a second is dropped.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || ::poll(&pfd, 1, 1000) != 1 ||
        ReadFrame(c, false, &f) != ReadResult::kFrame || f.h.kind != kConnect) {
      ::close(c);
      continue;
    }
    const bool admitted = f.name == p.name && (!p.sd || MayConnect(*p.sd, cred.uid));
    if (!admitted) {
      WireHeader refuse{};
      refuse.kind = kRefuse;
      refuse.status = static_cast<uint32_t>(STATUS_PORT_CONNECTION_REFUSED);
      PORT_MESSAGE empty{};
      empty.TotalLength = sizeof empty;
      (void)SendFrame(c, refuse, &empty, sizeof empty, {}, -1);
      ::close(c);
      continue;
    }
    std::lock_guard<std::mutex> lock(p.mu);
    if (bufferLength != nullptr && *bufferLength < f.messageLength) {
      ::close(c);
      return STATUS_BUFFER_TOO_SMALL;
    }
    const uint32_t id = p.NewId();
    p.connections[id] = PendingConnection{c, static_cast<uint32_t>(cred.pid), cred.uid, f.h.level};
    if (attributes) attributes->ValidAttributes = 0;
    std::memcpy(receive, f.message(), f.messageLength);
    receive->Type = LPC_CONNECTION_REQUEST;
    receive->UniqueProcess = static_cast<uint32_t>(cred.pid);
    receive->UniqueThread = f.h.tid;
    receive->MessageId = id;
    return STATUS_SUCCESS;
  }
}

NTSTATUS Receive(PortCore& p, const int64_t* timeout, PORT_MESSAGE* receive, size_t* bufferLength,
                 ALPC_MESSAGE_ATTRIBUTES* attributes) {
  const bool associated = !p.assoc.completion.expired();
  const bool noWait = associated || (timeout != nullptr && *timeout == 0);
  if (p.listening) return ReceiveConnection(p, !noWait, receive, bufferLength, attributes);
  std::unique_lock<std::mutex> lock(p.mu);
  while (true) {
    if (!p.queue.empty()) {
      Frame f = std::move(p.queue.front());
      p.queue.pop_front();
      const NTSTATUS s = Deliver(p, f, receive, bufferLength, attributes);
      if (associated) Rearm(p);
      return s;
    }
    if (p.eof) return p.lostStatus;
    if (p.reading) {
      if (noWait) {
        p.armPending = true;
        return STATUS_TIMEOUT;
      }
      p.cv.wait(lock);
      continue;
    }
    p.reading = true;
    // This receiver reports a loss it reads itself.
    if (!ReadOne(p, lock, !noWait, false) && noWait) {
      if (associated) Rearm(p);
      return STATUS_TIMEOUT;
    }
  }
}

// ---------------------------------------------------------------------------
// Sending.

struct Outgoing {
  WireHeader h{};
  int viewFd = -1;
  uint32_t unmapFor = 0;  // received message whose view is given back
  bool send = true;
};

NTSTATUS PrepareSend(PortCore& p, uint32_t flags, PORT_MESSAGE* message, ALPC_MESSAGE_ATTRIBUTES* attributes,
                     Outgoing* out, std::shared_ptr<SectionObject>* section) {
  if (message->TotalLength < sizeof(PORT_MESSAGE) || message->TotalLength > kAlpcMaxMessageLength) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint32_t answered = message->MessageId;
  const bool release = (flags & ALPC_MSGFLG_RELEASE_MESSAGE) != 0;
  out->h.tid = CurrentTid();
  if (release && p.pendingRequests.count(answered) != 0) {
    out->h.kind = kReply;
    out->h.replyTo = answered;
    p.pendingRequests.erase(answered);
    p.received.erase(answered);
    p.receivedLevels.erase(answered);
  } else if (auto it = p.received.find(answered); release && it != p.received.end() && it->second == Digest(message)) {
    // A received datagram or reply given back as it came: nothing travels.
    p.received.erase(it);
    p.receivedLevels.erase(answered);
    out->send = false;
  } else {
    if (release) p.received.erase(answered);
    out->h.kind = (flags & ALPC_MSGFLG_SYNC_REQUEST) != 0 ? kRequest : kDatagram;
  }
  if (release && out->h.kind != kReply && (flags & ALPC_MSGFLG_SYNC_REQUEST) != 0 && !out->send) {
    out->send = true;
    out->h.kind = kRequest;
  }
  out->h.messageId = p.NewId();
  if (attributes != nullptr && (attributes->ValidAttributes & ALPC_MESSAGE_VIEW_ATTRIBUTE) != 0) {
    auto* view = reinterpret_cast<ALPC_DATA_VIEW_ATTR*>(AttributeAt(attributes, ALPC_MESSAGE_VIEW_ATTRIBUTE));
    if (view == nullptr) return STATUS_INVALID_PARAMETER;
    if ((view->Flags & ALPC_VIEWFLG_UNMAP_EXISTING) != 0) out->unmapFor = answered;
    if (view->SectionHandle != nullptr && view->ViewBase != nullptr && out->send) {
      *section = SectionOf(view->SectionHandle);
      if (!*section || view->ViewSize == 0 || view->ViewSize > (*section)->size) return STATUS_INVALID_PARAMETER;
      out->viewFd = (*section)->fd;
      out->h.flags |= kFrameView;
      out->h.viewSize = view->ViewSize;
    }
  }
  if (attributes != nullptr && (attributes->ValidAttributes & ALPC_MESSAGE_SECURITY_ATTRIBUTE) != 0) {
    auto* s = reinterpret_cast<ALPC_SECURITY_ATTR*>(AttributeAt(attributes, ALPC_MESSAGE_SECURITY_ATTRIBUTE));
    auto context = s ? LookupHandleAs<SecurityContextObject>(s->ContextHandle) : nullptr;
    if (context) {
      out->h.flags |= kFrameSecurity;
      out->h.level = context->level;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS SendWaitReceive(PortCore& p, uint32_t flags, PORT_MESSAGE* send, ALPC_MESSAGE_ATTRIBUTES* sendAttributes,
                         PORT_MESSAGE* receive, size_t* bufferLength, ALPC_MESSAGE_ATTRIBUTES* receiveAttributes,
                         const int64_t* timeout) {
  if (send == nullptr) {
    if (receive == nullptr) return STATUS_INVALID_PARAMETER;
    return Receive(p, timeout, receive, bufferLength, receiveAttributes);
  }
  if (p.listening) return STATUS_INVALID_PARAMETER;
  const bool sync = (flags & ALPC_MSGFLG_SYNC_REQUEST) != 0;
  if (sync && receive == nullptr) return STATUS_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(p.mu);
  Outgoing out;
  std::shared_ptr<SectionObject> section;
  NTSTATUS s = PrepareSend(p, flags, send, sendAttributes, &out, &section);
  if (s != STATUS_SUCCESS) return s;
  if (out.unmapFor != 0) Unmap(p, out.unmapFor);
  if (!out.send) {
    if (receive == nullptr) return STATUS_SUCCESS;
    lock.unlock();
    return Receive(p, timeout, receive, bufferLength, receiveAttributes);
  }
  if (p.eof) return p.lostStatus;
  if (section) Lend(p, out.h.messageId, section, out.h.viewSize);
  if (!p.returnedViews.empty()) {
    out.h.returnedView = p.returnedViews.front();
    p.returnedViews.pop_front();
  }
  SyncWait wait;
  if (sync) p.waiters[out.h.messageId] = &wait;
  lock.unlock();
  const bool sent = SendFrame(p.fd, out.h, send, send->TotalLength, {}, out.viewFd);
  send->MessageId = out.h.messageId;
  lock.lock();
  if (!sent) {
    p.waiters.erase(out.h.messageId);
    MarkLost(p, true);
    return STATUS_CONNECTION_DISCONNECTED;
  }
  if (!sync) {
    lock.unlock();
    if (receive == nullptr) return STATUS_SUCCESS;
    return Receive(p, timeout, receive, bufferLength, receiveAttributes);
  }
  // Wait for the reply: whoever reads the socket files it here; when no one
  // does, this thread reads.
  while (!wait.reply && !p.eof) {
    if (p.reading) {
      p.cv.wait(lock);
      continue;
    }
    p.reading = true;
    Disarm(p);
    (void)ReadOne(p, lock, true, true);
    p.armPending = false;
    Rearm(p);
  }
  p.waiters.erase(out.h.messageId);
  if (!wait.reply) return p.lostStatus;
  return Deliver(p, *wait.reply, receive, bufferLength, receiveAttributes);
}

HANDLE NewPortHandle(std::shared_ptr<PortCore> core) {
  auto o = std::make_shared<PortObject>();
  o->core = std::move(core);
  return InsertHandle(std::move(o), 0x1F0001);
}

// ---------------------------------------------------------------------------
// The built-in "ntdll".

std::mutex g_hiddenMu;
std::set<std::string, std::less<>> g_hidden;

#define ZYN_NTDLL_EXPORT(name) \
  { #name, reinterpret_cast < FARPROC>(&name) }
struct Export {
  const char* name;
  FARPROC address;
};

FARPROC ResolveNtdll(const char* name) noexcept {
  static const Export kExports[] = {
      ZYN_NTDLL_EXPORT(NtAlpcCreatePort),
      ZYN_NTDLL_EXPORT(NtAlpcDisconnectPort),
      ZYN_NTDLL_EXPORT(NtAlpcQueryInformation),
      ZYN_NTDLL_EXPORT(NtAlpcSetInformation),
      ZYN_NTDLL_EXPORT(NtAlpcCreatePortSection),
      ZYN_NTDLL_EXPORT(NtAlpcDeletePortSection),
      ZYN_NTDLL_EXPORT(NtAlpcCreateSectionView),
      ZYN_NTDLL_EXPORT(NtAlpcDeleteSectionView),
      ZYN_NTDLL_EXPORT(NtAlpcCreateSecurityContext),
      ZYN_NTDLL_EXPORT(NtAlpcDeleteSecurityContext),
      ZYN_NTDLL_EXPORT(NtAlpcQueryInformationMessage),
      ZYN_NTDLL_EXPORT(NtAlpcConnectPort),
      ZYN_NTDLL_EXPORT(NtAlpcConnectPortEx),
      ZYN_NTDLL_EXPORT(NtAlpcAcceptConnectPort),
      ZYN_NTDLL_EXPORT(NtAlpcSendWaitReceivePort),
      ZYN_NTDLL_EXPORT(NtAlpcCancelMessage),
      ZYN_NTDLL_EXPORT(NtAlpcImpersonateClientOfPort),
      ZYN_NTDLL_EXPORT(NtAlpcImpersonateClientContainerOfPort),
      ZYN_NTDLL_EXPORT(AlpcMaxAllowedMessageLength),
      ZYN_NTDLL_EXPORT(AlpcGetHeaderSize),
      ZYN_NTDLL_EXPORT(AlpcInitializeMessageAttribute),
      ZYN_NTDLL_EXPORT(AlpcGetMessageAttribute),
      ZYN_NTDLL_EXPORT(NtYieldExecution),
  };
  for (const Export& e : kExports) {
    if (std::strcmp(e.name, name) != 0) continue;
    std::lock_guard<std::mutex> lock(g_hiddenMu);
    return g_hidden.count(std::string_view(name)) != 0 ? nullptr : e.address;
  }
  return nullptr;
}
#undef ZYN_NTDLL_EXPORT

const bool kRegistered = [] {
  RegisterBuiltinModule(u"ntdll", &ResolveNtdll);
  return true;
}();

}  // namespace

// ---------------------------------------------------------------------------
// Ports.

NTSTATUS NtAlpcCreatePort(HANDLE* port, const OBJECT_ATTRIBUTES* attributes,
                          const ALPC_PORT_ATTRIBUTES* portAttributes) noexcept {
  (void)kRegistered;
  (void)portAttributes;
  if (port == nullptr) return STATUS_INVALID_PARAMETER;
  *port = nullptr;
  try {
    if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_OBJECT_NAME_INVALID;
    auto folded = FoldName(attributes->ObjectName);
    if (!folded) return STATUS_OBJECT_NAME_INVALID;
    auto core = std::make_shared<PortCore>();
    core->listening = true;
    core->name = *folded;
    if (attributes->SecurityDescriptor != nullptr) {
      SecurityDescriptor sd;
      const uint32_t length = GetSecurityDescriptorLength(attributes->SecurityDescriptor);
      if (length == 0 || !MakeAbsoluteSD(attributes->SecurityDescriptor, length, &sd)) return STATUS_INVALID_PARAMETER;
      core->sd = std::move(sd);
    }
    core->fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (core->fd < 0) return STATUS_NO_MEMORY;
    if (AddressCall(core->fd, FileName(*folded), true) != 0) {
      return errno == EADDRINUSE ? STATUS_OBJECT_NAME_COLLISION : STATUS_OBJECT_NAME_INVALID;
    }
    if (::listen(core->fd, 128) != 0) return STATUS_UNSUCCESSFUL;
    ::fcntl(core->fd, F_SETFL, ::fcntl(core->fd, F_GETFL) | O_NONBLOCK);
    *port = NewPortHandle(std::move(core));
    return *port ? STATUS_SUCCESS : STATUS_NO_MEMORY;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS NtAlpcConnectPort(HANDLE* port, const UNICODE_STRING* name, const OBJECT_ATTRIBUTES* clientAttributes,
                           const ALPC_PORT_ATTRIBUTES* portAttributes, uint32_t flags, const void* requiredServerSid,
                           PORT_MESSAGE* message, size_t* bufferLength, ALPC_MESSAGE_ATTRIBUTES* outAttributes,
                           ALPC_MESSAGE_ATTRIBUTES* inAttributes, const int64_t* timeout) noexcept {
  (void)clientAttributes;
  (void)flags;
  (void)requiredServerSid;
  (void)bufferLength;
  (void)outAttributes;
  (void)inAttributes;
  (void)timeout;
  if (port == nullptr) return STATUS_INVALID_PARAMETER;
  *port = nullptr;
  try {
    auto folded = FoldName(name);
    if (!folded) return STATUS_OBJECT_NAME_INVALID;
    PORT_MESSAGE empty{};
    empty.TotalLength = sizeof empty;
    const PORT_MESSAGE* request = message ? message : &empty;
    if (request->TotalLength < sizeof(PORT_MESSAGE) || request->TotalLength > kAlpcMaxMessageLength) {
      return STATUS_INVALID_PARAMETER;
    }
    auto core = std::make_shared<PortCore>();
    core->connected = false;
    core->fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (core->fd < 0) return STATUS_NO_MEMORY;
    if (AddressCall(core->fd, FileName(*folded), false) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(core->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    core->peerPid = static_cast<uint32_t>(cred.pid);
    core->peerUid = cred.uid;
    WireHeader h{};
    h.kind = kConnect;
    h.messageId = core->NewId();
    h.tid = CurrentTid();
    h.level = portAttributes ? portAttributes->SecurityQos.ImpersonationLevel : 0;
    h.nameLength = static_cast<uint32_t>(folded->size());
    if (!SendFrame(core->fd, h, request, request->TotalLength, *folded, -1)) return STATUS_PORT_CONNECTION_REFUSED;
    *port = NewPortHandle(std::move(core));
    return *port ? STATUS_SUCCESS : STATUS_NO_MEMORY;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS NtAlpcConnectPortEx(HANDLE* port, const OBJECT_ATTRIBUTES* connectionAttributes,
                             const OBJECT_ATTRIBUTES* clientAttributes, const ALPC_PORT_ATTRIBUTES* portAttributes,
                             uint32_t flags, const void* serverSecurityRequirements, PORT_MESSAGE* message,
                             size_t* bufferLength, ALPC_MESSAGE_ATTRIBUTES* outAttributes,
                             ALPC_MESSAGE_ATTRIBUTES* inAttributes, const int64_t* timeout) noexcept {
  (void)serverSecurityRequirements;
  if (connectionAttributes == nullptr) return STATUS_INVALID_PARAMETER;
  return NtAlpcConnectPort(port, connectionAttributes->ObjectName, clientAttributes, portAttributes, flags, nullptr,
                           message, bufferLength, outAttributes, inAttributes, timeout);
}

NTSTATUS NtAlpcAcceptConnectPort(HANDLE* port, HANDLE connectionPort, uint32_t flags,
                                 const OBJECT_ATTRIBUTES* attributes, const ALPC_PORT_ATTRIBUTES* portAttributes,
                                 void* portContext, PORT_MESSAGE* request, ALPC_MESSAGE_ATTRIBUTES* attributesOfRequest,
                                 int accept) noexcept {
  (void)flags;
  (void)attributes;
  (void)portAttributes;
  (void)attributesOfRequest;
  if (port != nullptr) *port = nullptr;
  if (request == nullptr || (accept && port == nullptr)) return STATUS_INVALID_PARAMETER;
  try {
    auto listen = PortOf(connectionPort);
    if (!listen || !listen->listening) return STATUS_INVALID_HANDLE;
    PendingConnection c;
    {
      std::lock_guard<std::mutex> lock(listen->mu);
      auto it = listen->connections.find(request->MessageId);
      if (it == listen->connections.end()) return STATUS_REPLY_MESSAGE_MISMATCH;
      c = it->second;
      listen->connections.erase(it);
    }
    WireHeader h{};
    h.tid = CurrentTid();
    if (!accept) {
      h.kind = kRefuse;
      h.status = static_cast<uint32_t>(STATUS_PORT_CONNECTION_REFUSED);
      PORT_MESSAGE empty{};
      empty.TotalLength = sizeof empty;
      (void)SendFrame(c.fd, h, &empty, sizeof empty, {}, -1);
      ::close(c.fd);
      return STATUS_SUCCESS;
    }
    if (request->TotalLength < sizeof(PORT_MESSAGE) || request->TotalLength > kAlpcMaxMessageLength) {
      ::close(c.fd);
      return STATUS_INVALID_PARAMETER;
    }
    auto core = std::make_shared<PortCore>();
    core->fd = c.fd;
    core->peerPid = c.pid;
    core->peerUid = c.uid;
    core->clientLevel = c.level;
    core->portContext = portContext;
    core->evenIds = true;
    h.kind = kAccept;
    h.messageId = core->NewId();
    if (!SendFrame(core->fd, h, request, request->TotalLength, {}, -1)) return STATUS_CONNECTION_DISCONNECTED;
    *port = NewPortHandle(std::move(core));
    return *port ? STATUS_SUCCESS : STATUS_NO_MEMORY;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS NtAlpcSendWaitReceivePort(HANDLE port, uint32_t flags, PORT_MESSAGE* send,
                                   ALPC_MESSAGE_ATTRIBUTES* sendAttributes, PORT_MESSAGE* receive, size_t* bufferLength,
                                   ALPC_MESSAGE_ATTRIBUTES* receiveAttributes, const int64_t* timeout) noexcept {
  try {
    auto p = PortOf(port);
    if (!p) return STATUS_INVALID_HANDLE;
    return SendWaitReceive(*p, flags, send, sendAttributes, receive, bufferLength, receiveAttributes, timeout);
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS NtAlpcDisconnectPort(HANDLE port, uint32_t flags) noexcept {
  (void)flags;
  auto p = PortOf(port);
  if (!p) return STATUS_INVALID_HANDLE;
  ::shutdown(p->fd, SHUT_RDWR);
  return STATUS_SUCCESS;
}

NTSTATUS NtAlpcSetInformation(HANDLE port, uint32_t informationClass, const void* information,
                              uint32_t length) noexcept {
  if (informationClass != AlpcAssociateCompletionPortInformation) return STATUS_INVALID_INFO_CLASS;
  if (information == nullptr || length != sizeof(ALPC_PORT_ASSOCIATE_COMPLETION_PORT)) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  try {
    auto p = PortOf(port);
    if (!p) return STATUS_INVALID_HANDLE;
    const auto* a = static_cast<const ALPC_PORT_ASSOCIATE_COMPLETION_PORT*>(information);
    auto completion = LookupHandleAs<CompletionObject>(a->CompletionPort);
    if (!completion) return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(p->mu);
    if (!p->assoc.completion.expired()) return STATUS_INVALID_PARAMETER;
    auto& core = completion->core;
    p->assoc.completion = core;
    p->assoc.key = reinterpret_cast<uintptr_t>(a->CompletionKey);
    p->assoc.id = ++g_associationIds;
    {
      std::lock_guard<std::mutex> keys(core->mu);
      core->keys[p->assoc.id] = p->assoc.key;
    }
    // What is queued already, or a lost peer, posts at once; the socket
    // wakes a waiter for what is still in it.
    if (!p->queue.empty() || (p->eof && !p->closedReported)) {
      (void)core->Post(Packet{0, p->assoc.key, nullptr});
    }
    if (!p->eof) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.u64 = p->assoc.id;
      if (::epoll_ctl(core->epfd, EPOLL_CTL_ADD, p->fd, &ev) != 0) return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS NtAlpcQueryInformation(HANDLE, uint32_t, void*, uint32_t, uint32_t* returnLength) noexcept {
  if (returnLength) *returnLength = 0;
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS NtAlpcQueryInformationMessage(HANDLE, PORT_MESSAGE*, uint32_t, void*, uint32_t,
                                       uint32_t* returnLength) noexcept {
  if (returnLength) *returnLength = 0;
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS NtAlpcCancelMessage(HANDLE, uint32_t, void*) noexcept { return STATUS_NOT_SUPPORTED; }

NTSTATUS NtYieldExecution() noexcept {
  ::sched_yield();
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sections and views.

NTSTATUS NtAlpcCreatePortSection(HANDLE port, uint32_t flags, HANDLE section, size_t size, HANDLE* alpcSection,
                                 size_t* actualSize) noexcept {
  (void)flags;
  if (alpcSection == nullptr || section != nullptr || size == 0 || size > (size_t{1} << 32)) {
    return STATUS_INVALID_PARAMETER;
  }
  *alpcSection = nullptr;
  auto core = PortOf(port);
  if (!core) return STATUS_INVALID_HANDLE;
  try {
    const size_t rounded = PageRounded(size);
    std::shared_ptr<SectionObject> s;
    {
      // The smallest pooled section that holds `size`.
      std::lock_guard<std::mutex> lock(g_sectionsMu);
      auto& pool = core->sectionPool;
      auto best = pool.end();
      for (auto it = pool.begin(); it != pool.end(); ++it) {
        if ((*it)->size >= rounded && (best == pool.end() || (*it)->size < (*best)->size)) best = it;
      }
      if (best != pool.end()) {
        s = std::move(*best);
        pool.erase(best);
        s->pooled = false;
        s->deleted = false;
      }
    }
    if (s) {
      // Nothing else reaches a pooled section: cleared here, its new user
      // and the peer never see what the last one wrote or was sent.
      std::memset(s->cached, 0, s->written);
      s->written = 0;
    } else {
      s = std::make_shared<SectionObject>();
      // Sealed against shrinking: the peer holds the file too, and pages cut
      // off under a mapping would fault whoever reads or writes them.
      s->fd = ::memfd_create("alpc-section", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (s->fd < 0 || ::ftruncate(s->fd, static_cast<off_t>(rounded)) != 0 ||
          ::fcntl(s->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        return STATUS_NO_MEMORY;
      }
      s->size = rounded;
      s->origin = core;
    }
    const size_t actual = s->size;
    auto handle = std::make_shared<SectionHandleObject>();
    handle->section = std::move(s);
    *alpcSection = InsertHandle(std::move(handle), 0);
    if (*alpcSection == nullptr) return STATUS_NO_MEMORY;
    if (actualSize) *actualSize = actual;
    return STATUS_SUCCESS;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS NtAlpcDeletePortSection(HANDLE port, uint32_t flags, HANDLE alpcSection) noexcept {
  (void)flags;
  if (!PortOf(port)) return STATUS_INVALID_HANDLE;
  if (!LookupHandleAs<SectionHandleObject>(alpcSection)) return STATUS_INVALID_HANDLE;
  // The section is deleted with its last handle (SectionHandleObject).
  return CloseHandle(alpcSection) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// The first view of a section maps all of it and stays mapped with the
// section (handed out again while not in use); further views at once are
// mappings of their own. Every view counts until it is deleted.
NTSTATUS NtAlpcCreateSectionView(HANDLE port, uint32_t flags, ALPC_DATA_VIEW_ATTR* view) noexcept {
  (void)flags;
  if (view == nullptr) return STATUS_INVALID_PARAMETER;
  if (!PortOf(port)) return STATUS_INVALID_HANDLE;
  try {
    // Held to the end: the section cannot be deleted (and pooled) meanwhile.
    auto handle = LookupHandleAs<SectionHandleObject>(view->SectionHandle);
    if (!handle) return STATUS_INVALID_HANDLE;
    const std::shared_ptr<SectionObject>& s = handle->section;
    const size_t size = view->ViewSize == 0 ? s->size : view->ViewSize;
    if (size > s->size) return STATUS_INVALID_PARAMETER;
    void* base = nullptr;
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(g_sectionsMu);
      if (s->cached != nullptr && !s->cachedInUse) {
        s->cachedInUse = true;
        base = s->cached;
      }
      keep = s->cached == nullptr;
    }
    ViewEntry entry{0, s, false};
    if (base != nullptr) {
      entry.length = s->size;
      entry.kept = true;
    } else {
      const size_t length = keep ? s->size : size;
      base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, s->fd, 0);
      if (base == MAP_FAILED) return STATUS_NO_MEMORY;
      entry.length = length;
      if (keep) {
        std::lock_guard<std::mutex> lock(g_sectionsMu);
        if (s->cached == nullptr) {
          s->cached = base;
          s->cachedInUse = true;
          entry.kept = true;
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(g_sectionsMu);
      ++s->views;
      s->written = std::max(s->written, std::min(s->size, PageRounded(size)));
    }
    try {
      std::lock_guard<std::mutex> lock(g_viewsMu);
      g_views[base] = entry;
    } catch (...) {
      DropView(entry, base);
      throw;
    }
    view->ViewBase = base;
    view->ViewSize = size;
    return STATUS_SUCCESS;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS NtAlpcDeleteSectionView(HANDLE port, uint32_t flags, void* viewBase) noexcept {
  (void)flags;
  if (!PortOf(port)) return STATUS_INVALID_HANDLE;
  ViewEntry entry;
  {
    std::lock_guard<std::mutex> lock(g_viewsMu);
    auto it = g_views.find(viewBase);
    if (it == g_views.end()) return STATUS_INVALID_PARAMETER;
    entry = std::move(it->second);
    g_views.erase(it);
  }
  DropView(entry, viewBase);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Security.

NTSTATUS NtAlpcCreateSecurityContext(HANDLE port, uint32_t flags, ALPC_SECURITY_ATTR* attr) noexcept {
  (void)flags;
  if (attr == nullptr || attr->QoS == nullptr || (attr->Flags & ALPC_SECFLG_CREATE_HANDLE) == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!PortOf(port)) return STATUS_INVALID_HANDLE;
  try {
    auto c = std::make_shared<SecurityContextObject>();
    c->level = attr->QoS->ImpersonationLevel;
    attr->ContextHandle = InsertHandle(std::move(c), 0);
    return attr->ContextHandle ? STATUS_SUCCESS : STATUS_NO_MEMORY;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS NtAlpcDeleteSecurityContext(HANDLE port, uint32_t flags, HANDLE context) noexcept {
  (void)flags;
  if (!PortOf(port)) return STATUS_INVALID_HANDLE;
  if (!LookupHandleAs<SecurityContextObject>(context)) return STATUS_INVALID_HANDLE;
  CloseHandle(context);
  return STATUS_SUCCESS;
}

NTSTATUS NtAlpcImpersonateClientOfPort(HANDLE port, PORT_MESSAGE* message, void* flags) noexcept {
  (void)flags;
  if (message == nullptr) return STATUS_INVALID_PARAMETER;
  try {
    auto p = PortOf(port);
    if (!p || p->listening) return STATUS_INVALID_HANDLE;
    uint32_t level;
    uint32_t uid;
    {
      std::lock_guard<std::mutex> lock(p->mu);
      if (message->UniqueProcess != p->peerPid) {
        return STATUS_INVALID_PARAMETER;
      }
      auto it = p->receivedLevels.find(message->MessageId);
      level = it != p->receivedLevels.end() ? it->second : p->clientLevel;
      uid = p->peerUid;
    }
    if (level == 0) return STATUS_BAD_IMPERSONATION_LEVEL;
    return ImpersonateUid(uid) ? STATUS_SUCCESS : STATUS_NO_MEMORY;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

NTSTATUS NtAlpcImpersonateClientContainerOfPort(HANDLE port, PORT_MESSAGE* message, uint32_t flags) noexcept {
  (void)flags;
  return NtAlpcImpersonateClientOfPort(port, message, nullptr);
}

// ---------------------------------------------------------------------------
// Attribute buffers: the 8-byte header, then security (24 bytes), view (32)
// and context (32), each present when allocated.

namespace {
constexpr uint32_t kKnownAttributes =
    ALPC_MESSAGE_SECURITY_ATTRIBUTE | ALPC_MESSAGE_VIEW_ATTRIBUTE | ALPC_MESSAGE_CONTEXT_ATTRIBUTE;
constexpr struct {
  uint32_t bit;
  uint32_t size;
} kAttributeSizes[] = {{ALPC_MESSAGE_SECURITY_ATTRIBUTE, sizeof(ALPC_SECURITY_ATTR)},
                       {ALPC_MESSAGE_VIEW_ATTRIBUTE, sizeof(ALPC_DATA_VIEW_ATTR)},
                       {ALPC_MESSAGE_CONTEXT_ATTRIBUTE, sizeof(ALPC_CONTEXT_ATTR)}};
}  // namespace

size_t AlpcMaxAllowedMessageLength() noexcept { return kAlpcMaxMessageLength; }

uint32_t AlpcGetHeaderSize(uint32_t flags) noexcept {
  uint32_t size = sizeof(ALPC_MESSAGE_ATTRIBUTES);
  for (const auto& a : kAttributeSizes) {
    if ((flags & a.bit) != 0) size += a.size;
  }
  return size;
}

NTSTATUS AlpcInitializeMessageAttribute(uint32_t attributeFlags, ALPC_MESSAGE_ATTRIBUTES* buffer, size_t bufferSize,
                                        size_t* requiredBufferSize) noexcept {
  const uint32_t needed = AlpcGetHeaderSize(attributeFlags);
  if (requiredBufferSize) *requiredBufferSize = needed;
  if ((attributeFlags & ~kKnownAttributes) != 0) return STATUS_INVALID_PARAMETER;
  if (buffer == nullptr || bufferSize < needed) return STATUS_BUFFER_TOO_SMALL;
  buffer->AllocatedAttributes = attributeFlags;
  buffer->ValidAttributes = 0;
  return STATUS_SUCCESS;
}

void* AlpcGetMessageAttribute(ALPC_MESSAGE_ATTRIBUTES* buffer, uint32_t attributeFlag) noexcept {
  if (buffer == nullptr || (buffer->AllocatedAttributes & attributeFlag) == 0) return nullptr;
  size_t offset = sizeof(ALPC_MESSAGE_ATTRIBUTES);
  for (const auto& a : kAttributeSizes) {
    if (a.bit == attributeFlag) return reinterpret_cast<char*>(buffer) + offset;
    if ((buffer->AllocatedAttributes & a.bit) != 0) offset += a.size;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Completion ports.

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, uintptr_t key, uint32_t concurrency) noexcept {
  (void)key;
  (void)concurrency;
  if (file != INVALID_HANDLE_VALUE || existing != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto core = std::make_shared<CompletionCore>();
    core->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    core->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (core->epfd < 0 || core->wake < 0) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(core->epfd, EPOLL_CTL_ADD, core->wake, &ev) != 0) {
      SetLastErrorFromErrno();
      return nullptr;
    }
    auto o = std::make_shared<CompletionObject>();
    o->core = std::move(core);
    return InsertHandle(std::move(o), 0x1F0003);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

bool GetQueuedCompletionStatus(HANDLE completionPort, uint32_t* bytes, uintptr_t* key, OVERLAPPED** overlapped,
                               uint32_t milliseconds) noexcept {
  std::shared_ptr<CompletionCore> c;
  {
    auto o = LookupHandleAs<CompletionObject>(completionPort);
    if (!o) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    c = o->core;  // the handle may close while this waits
  }
  if (overlapped) *overlapped = nullptr;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (true) {
    if (c->closed.load()) {
      SetLastError(ERROR_ABANDONED_WAIT_0);
      return false;
    }
    int wait = -1;
    if (milliseconds != INFINITE_WAIT) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      wait = static_cast<int>(std::max<int64_t>(0, int64_t{milliseconds} - spent));
    }
    epoll_event ev{};
    const int n = ::epoll_wait(c->epfd, &ev, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno();
      return false;
    }
    if (n == 0) {
      SetLastError(WAIT_TIMEOUT);
      return false;
    }
    if (ev.data.u64 == 0) {
      if (c->closed.load()) continue;
      uint64_t one;
      if (::read(c->wake, &one, sizeof one) != sizeof one) continue;  // another waiter took it
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->posted.empty()) continue;
      const Packet p = c->posted.front();
      c->posted.pop_front();
      if (bytes) *bytes = p.bytes;
      if (key) *key = p.key;
      if (overlapped) *overlapped = p.overlapped;
      return true;
    }
    std::lock_guard<std::mutex> lock(c->mu);
    auto it = c->keys.find(ev.data.u64);
    if (it == c->keys.end()) continue;  // the port has gone
    if (bytes) *bytes = 0;
    if (key) *key = it->second;
    return true;
  }
}

bool PostQueuedCompletionStatus(HANDLE completionPort, uint32_t bytes, uintptr_t key, OVERLAPPED* overlapped) noexcept {
  auto o = LookupHandleAs<CompletionObject>(completionPort);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  try {
    if (!o->core->Post(Packet{bytes, key, overlapped})) {
      SetLastErrorFromErrno();
      return false;
    }
    return true;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

namespace test_hooks {

void SetNtdllExportHidden(std::string_view name, bool hidden) {
  std::lock_guard<std::mutex> lock(g_hiddenMu);
  if (hidden) {
    g_hidden.emplace(name);
  } else if (auto it = g_hidden.find(name); it != g_hidden.end()) {
    g_hidden.erase(it);
  }
}

void ResetNtdllExports() {
  std::lock_guard<std::mutex> lock(g_hiddenMu);
  g_hidden.clear();
}

}  // namespace test_hooks

}  // namespace win
