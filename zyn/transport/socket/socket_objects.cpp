// zyn/transport/socket/socket_objects.cpp
//
// Addresses and their texts, the error table, the socket handle, the
// listener and the channel.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <new>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"
#include "zyn/base/exception.h"
#include "zyn/net/ip_address.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/transport/socket/internal/socket_objects.h"

namespace zyn::sockets {
namespace {

using remoting::eDisconnected;

// The steady clock does not follow changes to the wall time, so the difference between two
// readings can serve as a timeout. A single reading means nothing by itself.
uint64_t NowMs() noexcept {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Four decimal parts of 0 to 255, no leading zeros, nothing else.
bool IsStrictDottedQuad(range_t<const char> text) noexcept {
  int parts = 0;
  size_t i = 0;
  const size_t n = text.size();
  // The bound is i <= n, not i < n, so that a dot at the very end gets one more turn, finds no
  // digits and is refused. An empty text fails the same way on its first turn.
  while (i <= n) {
    size_t digits = 0;
    uint32_t value = 0;
    const size_t first = i;
    while (i < n && text.begin()[i] >= '0' && text.begin()[i] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text.begin()[i] - '0');
      ++digits;
      ++i;
      // Stopping at the fourth digit keeps value at 9999 or less, so it cannot overflow however
      // long the run of digits is.
      if (digits > 3) return false;
    }
    // The digit count is tested before the leading zero: "0" passes, while "00" and "01" do not.
    if (digits == 0 || value > 255 || (digits > 1 && text.begin()[first] == '0')) return false;
    ++parts;
    if (i == n) break;
    if (text.begin()[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// The result views the same bytes without copying them, so it is valid no longer than the text
// behind it.
range_t<const char8_t> AsUtf8(range_t<const char> text) noexcept {
  return {reinterpret_cast<const char8_t*>(text.begin()), reinterpret_cast<const char8_t*>(text.end())};
}

}  // namespace

// The port is kept in network byte order inside the address and turned into host order here;
// SetPort does the reverse. An unknown family gives 0, the same value Listen takes as a request
// for a port of the system's choice.
uint16_t SocketAddress::Port() const noexcept {
  if (family == win::AF_INET_W) return ntohs(v4.sin_port);
  if (family == win::AF_INET6_W) return ntohs(v6.sin6_port);
  return 0;
}

void SocketAddress::SetPort(uint16_t port) noexcept {
  if (family == win::AF_INET_W) v4.sin_port = htons(port);
  if (family == win::AF_INET6_W) v6.sin6_port = htons(port);
}

// Text with a colon is parsed as IPv6, other text must be a strict dotted quad. The port comes
// from the caller alone, so an IPv6 text that brings a nonzero port of its own is refused. out is
// written after the parse has succeeded, so a failure leaves it as it was.
result_t ParseSocketAddress(SocketAddress& out, range_t<const char> text, uint16_t port) noexcept {
  if (text.size() >= 66) return eInvalidArgument;
  if (std::memchr(text.begin(), '\0', text.size()) != nullptr) return eInvalidArgument;
  if (std::memchr(text.begin(), ':', text.size()) == nullptr) {
    ipv4_t v4;
    if (!IsStrictDottedQuad(text) || ZYN_FAILED(ParseIpv4(AsUtf8(text), v4))) return eInvalidArgument;
    // Starting from a fresh value keeps fields of an earlier address, perhaps one of the other
    // family, from surviving in out.
    out = SocketAddress{};
    out.v4.sin_family = win::AF_INET_W;
    out.v4.sin_port = htons(port);
    out.v4.sin_addr = htonl(v4.address);
    out.family = win::AF_INET_W;
    out.length = sizeof(out.v4);
    return sOk;
  }
  ipv6_endpoint_t v6;
  if (ZYN_FAILED(ParseIpv6Endpoint(AsUtf8(text), v6)) || v6.port != 0) return eInvalidArgument;
  out = SocketAddress{};
  out.v6.sin6_family = win::AF_INET6_W;
  out.v6.sin6_port = htons(port);
  // Both 64-bit halves are written highest byte first, the network's order: for i = 0 the shift is
  // 56 and takes the top byte, for i = 7 it is 0 and takes the lowest. high fills bytes 0 to 7 and
  // low bytes 8 to 15.
  for (int i = 0; i < 8; ++i) {
    out.v6.sin6_addr[i] = static_cast<uint8_t>(v6.address.high >> (56 - 8 * i));
    out.v6.sin6_addr[8 + i] = static_cast<uint8_t>(v6.address.low >> (56 - 8 * i));
  }
  out.v6.sin6_scope_id = v6.zone;
  out.family = win::AF_INET6_W;
  out.length = sizeof(out.v6);
  return sOk;
}

// The two kinds of failure differ in what they leave behind: an unknown family returns
// eInvalidState with text and port untouched, while a formatter that yields nothing returns
// eUnspecified with a placeholder text and port 0.
result_t FormatSocketAddress(const SocketAddress& address, string_t& text, uint16_t& port) noexcept {
  int32_t n = -1;
  if (address.family == win::AF_INET_W) {
    n = FormatIpv4(ipv4_t{ntohl(address.v4.sin_addr)}, text);
  } else if (address.family == win::AF_INET6_W) {
    ipv6_endpoint_t v6;
    // The reverse of the loop in ParseSocketAddress. Eight shifts by 8 bits also push out whatever
    // the halves held before.
    for (int i = 0; i < 8; ++i) {
      v6.address.high = (v6.address.high << 8) | address.v6.sin6_addr[i];
      v6.address.low = (v6.address.low << 8) | address.v6.sin6_addr[8 + i];
    }
    v6.zone = address.v6.sin6_scope_id;
    n = FormatIpv6Endpoint(v6, text);
  } else {
    return eInvalidState;
  }
  if (n <= 0) {
    try {
      // Building the string may throw, and letting that out of a noexcept function would end the
      // process. The error below is returned either way.
      text = string_t(u8"[WSAAddressToString failed]");
    } catch (...) {
    }
    port = 0;
    return eUnspecified;
  }
  port = address.Port();
  return sOk;
}

// Splits at the last colon, so the colons of an IPv6 host stay with the host: "[::1]:8080" gives
// the host "[::1]" and the port 8080. The port is required and must be 1 to 65535; each failure
// returns eInvalidArgument.
result_t ParseSocketTextEndpoint(SocketAddress& out, range_t<const char> text) noexcept {
  const char* begin = text.begin();
  const char* end = text.end();
  const char* colon = nullptr;
  for (const char* p = begin; p != end; ++p) {
    if (*p == ':') colon = p;
  }
  if (colon == nullptr || colon + 1 == end) return eInvalidArgument;
  uint32_t port = 0;
  for (const char* p = colon + 1; p != end; ++p) {
    if (*p < '0' || *p > '9') return eInvalidArgument;
    port = port * 10 + static_cast<uint32_t>(*p - '0');
    // Checking after each digit bounds the next step to 65535 * 10 + 9, far below the 32-bit
    // limit, so a long run of digits cannot wrap round to a valid port. Leading zeros pass: "0080"
    // is 80.
    if (port > 65535) return eInvalidArgument;
  }
  if (port == 0) return eInvalidArgument;
  // The bracket test below needs a first and a last character that are not the same one. "[]:80"
  // gets past this line, becomes an empty host and is refused by ParseSocketAddress.
  if (colon - begin < 2) return eInvalidArgument;
  const char* hostBegin = begin;
  const char* hostEnd = colon;
  if (*hostBegin == '[' && hostEnd[-1] == ']') {
    ++hostBegin;
    --hostEnd;
  }
  if (ZYN_FAILED(ParseSocketAddress(out, range_t<const char>(hostBegin, hostEnd), static_cast<uint16_t>(port)))) {
    return eInvalidArgument;
  }
  return sOk;
}

// Picks out the codes that need a fixed result and leaves the rest to the general Win32 mapping.
// Three neighbouring codes share eNotReady, so a caller cannot tell them apart afterwards.
result_t WsaErrorToResult(uint32_t wsaError) noexcept {
  switch (wsaError) {
    case 10022:
      return eInvalidArgument;
    case 8:
      return eOutOfMemory;
    case 10004:
      return eCancelled;
    case 10013:
      return eAccessDenied;
    case 10035:
    case 10036:
    case 10037:
      return eNotReady;
    case 10060:
      return eTimeout;
    case 10093:
      return eInvalidState;
    default:
      return Win32ErrorToResult(wsaError);
  }
}

// Must be called right after the failing socket call, as a later call on the same thread may
// overwrite the error. A code of 0 becomes eUnexpected, so that a failure path does not end up
// returning success.
result_t LastSocketError() noexcept {
  const int error = win::WSAGetLastError();
  return error == 0 ? eUnexpected : WsaErrorToResult(static_cast<uint32_t>(error));
}

// Both handles go back to their empty values, so a second call finds the socket not open and
// returns eNotInitialized without closing anything twice. The destructors rely on this and ignore
// the result.
result_t SocketHandle::Close() noexcept {
  if (!Open()) return eNotInitialized;
  (void)win::closesocket(socket);
  socket = win::INVALID_SOCKET;
  if (event != nullptr) win::WSACloseEvent(event);
  event = nullptr;
  return sOk;
}

// Gives the socket a new event and a new mask. A new selection replaces the earlier one, which is
// how Connect moves from FD_CONNECT to FD_READ and FD_CLOSE. The old event is closed first, so
// this must not run once that event is being waited on elsewhere. WSAEventSelect also makes the
// socket non-blocking.
result_t SelectSocketEvents(SocketHandle& handle, int32_t mask) noexcept {
  if (handle.event != nullptr) win::WSACloseEvent(handle.event);
  handle.event = win::WSACreateEvent();
  if (handle.event == nullptr) return Win32ErrorToResult(win::GetLastError());
  if (win::WSAEventSelect(handle.socket, handle.event, mask) != 0) {
    const result_t r = LastSocketError();
    win::WSACloseEvent(handle.event);
    // Without this a later SocketHandle::Close would close the same event again.
    handle.event = nullptr;
    return r;
  }
  return sOk;
}

// Reading the record also clears it and resets the event, so the caller must act on the result:
// events it drops are not kept here. On failure the result is 0 and error keeps the caller's
// value, which is why callers start it at 0.
uint32_t EnumSocketEvents(const SocketHandle& handle, int32_t& error) noexcept {
  win::WSANETWORKEVENTS what{};
  if (win::WSAEnumNetworkEvents(handle.socket, handle.event, &what) != 0) return 0;
  // One error is reported at a time, that of a connect before that of a close. With neither event
  // error is 0, so a failure noted for reading alone is not passed on.
  if (what.lNetworkEvents & win::FD_CONNECT) {
    error = what.iErrorCode[win::FD_CONNECT_BIT];
  } else if (what.lNetworkEvents & win::FD_CLOSE) {
    error = what.iErrorCode[win::FD_CLOSE_BIT];
  } else {
    error = 0;
  }
  return static_cast<uint32_t>(what.lNetworkEvents);
}

// The first two bytes of the buffer tell which of the two structures to copy. out is changed for a
// known family only. Listen uses this to learn the port the system chose, GetConnectionInfo to
// report the local address.
result_t GetBoundAddress(const SocketHandle& handle, SocketAddress& out) noexcept {
  alignas(8) uint8_t buffer[128] = {};
  int length = sizeof(buffer);
  if (win::getsockname(handle.socket, buffer, &length) != 0) return LastSocketError();
  uint16_t family = 0;
  std::memcpy(&family, buffer, 2);
  if (family == win::AF_INET_W) {
    std::memcpy(&out.v4, buffer, sizeof(out.v4));
    out.length = sizeof(out.v4);
  } else if (family == win::AF_INET6_W) {
    std::memcpy(&out.v6, buffer, sizeof(out.v6));
    out.length = sizeof(out.v6);
  } else {
    return eInvalidArgument;
  }
  out.family = family;
  return sOk;
}

// ---------------------------------------------------------------------------

SocketObject::SocketObject(IObject* identity, void* self, WeakReferenceHolder::DestroyFn destroy) noexcept
    : m_holder(new (std::nothrow) WeakReferenceHolder(identity, self, destroy)) {
  if (m_holder == nullptr) std::abort();  // a few bytes; the creation helpers have checked memory already
  detail::IncrementLiveObjects();
}

// Gives up the object's own reference to the holder. Weak references handed out by GetWeak have
// references of their own, so the holder can outlive the object.
SocketObject::~SocketObject() {
  m_holder->Release();
  detail::DecrementLiveObjects();
}

result_t SocketObject::GetWeak(IWeakReference** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // Counted before the pointer is handed out: this reference belongs to the caller, who must
  // release it.
  m_holder->AddRef();
  *out = m_holder;
  return sOk;
}

// ---------------------------------------------------------------------------
// The listener.

SocketListener::SocketListener() noexcept
    : SocketObject(static_cast<ISocketListener*>(this), this,
                   [](void* self) noexcept { delete static_cast<SocketListener*>(self); }) {}

SocketListener::~SocketListener() {
  // Comes before the handle is closed, because SetHandler passed m_handle.event on with the
  // registration and closing it first would leave a dead handle in use. After a shutdown in
  // OnNetworkEvent both fields are null and nothing is unregistered twice.
  if (m_dispatcher != nullptr && m_handler != nullptr) m_dispatcher->Unregister(this);
  ReleaseObject(m_handler);
  (void)m_handle.Close();
  ReleaseObject(m_owner);
  ReleaseObject(m_filters);
}

result_t SocketListener::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // Base classes of one object can lie at different addresses, so the pointer is cast to the right
  // base before it becomes a void pointer. An iid of 0 gets the same pointer as
  // ISocketEventHandler.
  if (iid == 0 || iid == ISocketEventHandler::uuid)
    *out = static_cast<ISocketEventHandler*>(this);
  else if (iid == ISocketListener::uuid)
    *out = static_cast<ISocketListener*>(this);
  else if (iid == IWeakReferenceSource::uuid)
    *out = static_cast<IWeakReferenceSource*>(this);
  else
    return eNoInterface;
  AddRef();
  return sOk;
}

// Owner, dispatcher and filters are stored once every step has succeeded; a failure closes the
// socket, so Listen can be tried again. address goes in and out: with port 0 the system picks a
// port and the bound address is written back. Connections are reported after SetHandler has
// supplied a handler.
result_t SocketListener::Listen(SocketEventDispatcher* dispatcher, IObject* owner, SocketAddress& address,
                                int32_t backlog, ISocketStreamFilterFactory* filters) noexcept {
  if (owner == nullptr) return eInvalidArgument;
  if (m_handle.Open()) return eAlreadyDone;
  m_handle.socket = win::socket(static_cast<int>(address.family), win::SOCK_STREAM_W, 0);
  if (!m_handle.Open()) return LastSocketError();
  result_t r = sOk;
  uint32_t on = 1;
  const int yes = 1;
  // A listener's port can be taken again while its old connections linger.
  (void)win::setsockopt(m_handle.socket, win::SOL_SOCKET_W, win::SO_REUSEADDR_W, reinterpret_cast<const char*>(&yes),
                        4);
  if (win::bind(m_handle.socket, address.Active(), static_cast<int>(address.length)) != 0) {
    r = LastSocketError();
  } else if (address.Port() == 0 && ZYN_FAILED(r = GetBoundAddress(m_handle, address))) {
  } else if (win::ioctlsocket(m_handle.socket, win::FIONBIO_W, &on) != 0 ||
             win::listen(m_handle.socket, backlog) != 0) {
    r = LastSocketError();
  } else {
    r = SelectSocketEvents(m_handle, win::FD_ACCEPT | win::FD_CLOSE);
  }
  if (ZYN_FAILED(r)) {
    (void)m_handle.Close();
    return r;
  }
  std::lock_guard<std::mutex> guard(m_handlerLock);
  // The new reference is counted before the old one is released, so passing the same object again
  // cannot drop its last reference in between.
  owner->AddRef();
  ReleaseObject(m_owner);
  m_owner = owner;
  m_dispatcher = dispatcher;
  AddRefObject(filters);
  ReleaseObject(m_filters);
  m_filters = filters;
  return sOk;
}

// Returns eInvalidState while there is no dispatcher, that is before Listen or after a shutdown.
// The displaced handler is released once the lock is gone: its release may run code that calls
// back into the listener, and m_handlerLock is not recursive.
result_t SocketListener::SetHandler(ISocketAcceptHandler* handler) noexcept {
  ISocketAcceptHandler* old = nullptr;
  result_t r = eInvalidState;
  {
    std::lock_guard<std::mutex> guard(m_handlerLock);
    if (m_dispatcher != nullptr) r = ReplaceHandler(m_dispatcher, this, m_handle.event, m_handler, handler, &old);
  }
  if (ZYN_SUCCEEDED(r)) ReleaseObject(old);
  return r;
}

// A waiting connection goes to the handler and leaves the listener as it is. A shutdown or
// FD_CLOSE unregisters it and drops handler, owner and dispatcher, after which SetHandler refuses.
// The socket itself stays open until the destructor runs.
void SocketListener::OnNetworkEvent(uint32_t shutdown) noexcept {
  int32_t error = 0;
  const uint32_t events = EnumSocketEvents(m_handle, error);
  if (shutdown == 0 && (events & win::FD_CLOSE) == 0) {
    if ((events & win::FD_ACCEPT) == 0) return;
    objptr_t<ISocketAcceptHandler> handler;
    objptr_t<IObject> owner;
    objptr_t<ISocketStreamFilterFactory> filters;
    {
      std::lock_guard<std::mutex> guard(m_handlerLock);
      // References are taken under the lock and used outside it, so OnAccept may call SetHandler
      // without a deadlock, and a handler replaced meanwhile lives until its call returns.
      handler.reset(m_handler);
      owner.reset(m_owner);
      filters.reset(m_filters);
    }
    if (!handler) return;
    // request lives on this stack and points at m_handle, so the connection has to be accepted
    // before OnAccept returns.
    SocketAcceptRequest request{&m_handle, filters.get()};
    (void)handler->OnAccept(MakeEndpoint(request), this, owner.get());
    return;
  }
  ISocketAcceptHandler* handler = nullptr;
  IObject* owner = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_handlerLock);
    if (m_dispatcher != nullptr && m_handler != nullptr) m_dispatcher->Unregister(this);
    handler = m_handler;
    m_handler = nullptr;
    owner = m_owner;
    m_owner = nullptr;
    m_dispatcher = nullptr;
  }
  ReleaseObject(handler);
  ReleaseObject(owner);
}

// ---------------------------------------------------------------------------
// The channel.

SocketChannel::SocketChannel() noexcept
    : SocketObject(static_cast<ISocketChannel*>(this), this,
                   [](void* self) noexcept { delete static_cast<SocketChannel*>(self); }) {}

SocketChannel::~SocketChannel() {
  if (m_filter != nullptr && m_handle.Open()) {
    const uint64_t start = NowMs();
    // Lets the filter end its exchange with the peer while the socket is still open. Output is
    // sent before input is awaited, and the waits for input share 3000 ms counted from start: if
    // 1000 ms have gone, the next wait has 2000 left. A result of 1 or more asks for another turn,
    // one below 1 ends the loop.
    for (;;) {
      const result_t r = m_filter->Shutdown();
      if (r >= 0 && ZYN_FAILED(SendAll(m_filter))) break;
      if (r == sNeedsInput) {
        if (ZYN_FAILED(ReceiveOnce(start, 3000, m_filter))) break;
        continue;
      }
      if (r < 1) break;
    }
  }
  if (m_dispatcher != nullptr && m_handler != nullptr) m_dispatcher->Unregister(this);
  ReleaseObject(m_owner);
  (void)m_handle.Close();
  ReleaseObject(m_handler);
  ReleaseObject(m_filter);
}

result_t SocketChannel::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (iid == 0 || iid == ISocketEventHandler::uuid)
    *out = static_cast<ISocketEventHandler*>(this);
  else if (iid == ISocketChannel::uuid)
    *out = static_cast<ISocketChannel*>(this);
  else if (iid == IWeakReferenceSource::uuid)
    *out = static_cast<IWeakReferenceSource*>(this);
  else if (iid == remoting::IConnectionInfoProvider::uuid)
    *out = static_cast<remoting::IConnectionInfoProvider*>(this);
  else
    return eNoInterface;
  AddRef();
  return sOk;
}

// Undoes a half-made Connect or Accept. With the socket closed the channel can be opened again
// instead of answering eAlreadyDone, and with m_filter null the destructor does not try a filter
// shutdown on a connection that did not come up.
void SocketChannel::FailOpen() noexcept {
  (void)m_handle.Close();
  ReleaseObject(m_filter);
  m_filter = nullptr;
}

namespace {
// A frame leaves in several sends (8192-byte chunks, a header before its
// payload): with Nagle's algorithm every send after the first would wait
// for the peer's delayed acknowledgement. A failure only costs speed.
void NoDelay(const SocketHandle& handle) noexcept {
  const int yes = 1;
  (void)win::setsockopt(handle.socket, win::IPPROTO_TCP_W, win::TCP_NODELAY_W, reinterpret_cast<const char*>(&yes), 4);
}
}  // namespace

// Blocks the calling thread until the connection stands and the filter, if there is one, has
// finished its handshake. No answer in time gives eTimeout, a failed connect eDisconnected. After
// either, FailOpen has closed the socket.
result_t SocketChannel::Connect(SocketEventDispatcher* dispatcher, IObject* owner, const SocketAddress& address,
                                uint32_t timeoutMs, ISocketStreamFilter* filter) noexcept {
  if (owner == nullptr) return eInvalidArgument;
  if (m_handle.Open()) return eAlreadyDone;
  m_handle.socket = win::socket(static_cast<int>(address.family), win::SOCK_STREAM_W, 0);
  if (!m_handle.Open()) return LastSocketError();
  uint32_t on = 1;
  const int yes = 1;
  result_t r = sOk;
  // Non-blocking mode and the event come before connect, so that connect returns at once, usually
  // with WSAEWOULDBLOCK, and its outcome arrives as FD_CONNECT on the event.
  if (win::ioctlsocket(m_handle.socket, win::FIONBIO_W, &on) != 0) {
    r = LastSocketError();
  } else if (ZYN_FAILED(r = SelectSocketEvents(m_handle, win::FD_CONNECT))) {
  } else if (win::connect(m_handle.socket, address.Active(), static_cast<int>(address.length)) != 0 &&
             win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
    r = LastSocketError();
  } else if (win::setsockopt(m_handle.socket, win::SOL_SOCKET_W, win::SO_KEEPALIVE_W,
                             reinterpret_cast<const char*>(&yes), 4) != 0) {
    r = LastSocketError();
  } else {
    NoDelay(m_handle);
  }
  if (ZYN_FAILED(r)) {
    (void)m_handle.Close();
    return r;
  }
  AddRefObject(filter);
  ReleaseObject(m_filter);
  m_filter = filter;
  m_peer = address;
  // Taken before the wait, so connecting and the handshake share timeoutMs: with 5000 and a
  // connect that took 1200, the first wait inside Pump gets at most 3800.
  const uint64_t start = NowMs();
  if (win::WaitForSingleObject(m_handle.event, timeoutMs) != win::WAIT_OBJECT_0) {
    FailOpen();
    return eTimeout;
  }
  int32_t error = 0;
  const uint32_t events = EnumSocketEvents(m_handle, error);
  if ((events & win::FD_CONNECT) == 0 || error != 0) {
    FailOpen();
    return eDisconnected;
  }
  // The selection changes to reading before Pump runs, because ReceiveOnce waits on m_handle.event
  // for FD_READ.
  if (ZYN_FAILED(r = SelectSocketEvents(m_handle, win::FD_READ | win::FD_CLOSE)) ||
      (m_filter != nullptr && ZYN_FAILED(r = Pump(start, timeoutMs, m_filter)))) {
    FailOpen();
    return r;
  }
  // The dispatcher is published last. Until then SetHandler returns eInvalidState, so no handler
  // can take input that the handshake still needs.
  std::lock_guard<std::mutex> guard(m_handlerLock);
  owner->AddRef();
  m_owner = owner;
  m_dispatcher = dispatcher;
  return sOk;
}

// Takes one waiting connection from the listening socket and returns eInvalidState if there is
// none. The handshake runs on the calling thread with 3000 ms for its input, so a call from inside
// OnAccept holds up that thread for as long.
result_t SocketChannel::Accept(SocketEventDispatcher* dispatcher, IObject* owner, const SocketHandle& listening,
                               ISocketStreamFilter* filter) noexcept {
  if (dispatcher == nullptr || owner == nullptr) return eInvalidArgument;
  if (m_handle.Open()) return eAlreadyDone;
  alignas(8) uint8_t buffer[128] = {};
  int length = sizeof(buffer);
  m_handle.socket = win::accept(listening.socket, buffer, &length);
  if (!m_handle.Open()) {
    return win::WSAGetLastError() == win::WSAEWOULDBLOCK ? eInvalidState : LastSocketError();
  }
  const int yes = 1;
  (void)win::setsockopt(m_handle.socket, win::SOL_SOCKET_W, win::SO_KEEPALIVE_W, reinterpret_cast<const char*>(&yes),
                        4);
  NoDelay(m_handle);
  uint16_t family = 0;
  std::memcpy(&family, buffer, 2);
  m_peer = SocketAddress{};
  if (family == win::AF_INET_W) {
    std::memcpy(&m_peer.v4, buffer, sizeof(m_peer.v4));
    m_peer.family = family;
    m_peer.length = sizeof(m_peer.v4);
  } else if (family == win::AF_INET6_W) {
    std::memcpy(&m_peer.v6, buffer, sizeof(m_peer.v6));
    m_peer.family = family;
    m_peer.length = sizeof(m_peer.v6);
  }
  // An accepted socket starts out with the event selection of its listener, so it needs an event
  // and a mask of its own before anyone waits for data.
  if (const result_t r = SelectSocketEvents(m_handle, win::FD_READ | win::FD_CLOSE); ZYN_FAILED(r)) {
    (void)m_handle.Close();
    return r;
  }
  if (filter != nullptr) {
    // The member gets its own reference before Pump starts, so that FailOpen has one to release if
    // the handshake fails.
    filter->AddRef();
    m_filter = filter;
    if (const result_t r = Pump(NowMs(), 3000, filter); ZYN_FAILED(r)) {
      FailOpen();
      return r;
    }
  }
  std::lock_guard<std::mutex> guard(m_handlerLock);
  owner->AddRef();
  m_owner = owner;
  m_dispatcher = dispatcher;
  return sOk;
}

// Runs the filter's handshake step by step. Output goes out before input is awaited, since the
// peer may be waiting for it. sNeedsInput is handled before the test for 1 or more, so the filter
// is not asked again without new input. Anything below 1 ends the loop as the result.
result_t SocketChannel::Pump(uint64_t start, uint32_t timeoutMs, ISocketStreamFilter* filter) noexcept {
  for (;;) {
    const result_t r = filter->Handshake();
    if (r >= 0) {
      if (const result_t s = SendAll(filter); ZYN_FAILED(s)) return s;
    }
    if (r == sNeedsInput) {
      if (const result_t s = ReceiveOnce(start, timeoutMs, filter); ZYN_FAILED(s)) return s;
      continue;
    }
    if (r >= 1) continue;
    return r;
  }
}

// Repeats until the socket has taken everything: if 3000 of 8192 bytes go, the next send offers
// 5192 from data + 3000. The wait for room has no time limit, so a peer that stops reading holds
// up the calling thread. size must fit an int; the callers here pass at most kChunk.
result_t SocketChannel::SendRaw(const uint8_t* data, size_t size) noexcept {
  size_t sent = 0;
  while (sent < size) {
    if (!m_handle.Open()) return eNotInitialized;
    const int offered = static_cast<int>(size - sent);
    const int n = win::send(m_handle.socket, reinterpret_cast<const char*>(data + sent), offered, 0);
    if (n < 0) {
      if (win::WSAGetLastError() != win::WSAEWOULDBLOCK) return LastSocketError();
      // The socket cannot take more now: wait until it can instead of spinning.
      win::WSAPOLLFD polled{m_handle.socket, win::POLLWRNORM_W, 0};
      if (win::WSAPoll(&polled, 1, -1) < 0) return LastSocketError();
      continue;
    }
    if (n > offered) return eUnexpected;
    sent += static_cast<size_t>(n);
  }
  return sOk;
}

// PullToSend cuts out down to what it wrote. A full chunk may mean that more is left, a shorter
// one ends the loop. With 8192-byte chunks 10000 pending bytes go as 8192 and 1808, and exactly
// 8192 cost one more, empty pull.
result_t SocketChannel::SendAll(ISocketStreamFilter* filter) noexcept {
  uint8_t buffer[kChunk];
  for (;;) {
    range_t<uint8_t> out(buffer, buffer + kChunk);
    if (const result_t r = filter->PullToSend(out); ZYN_FAILED(r)) return r;
    if (out.size() == 0) return sOk;
    if (const result_t r = SendRaw(out.begin(), out.size()); ZYN_FAILED(r)) return r;
    if (out.size() != kChunk) return sOk;
  }
}

// Waits for one piece of input and gives it to the filter. start and timeoutMs describe the whole
// exchange and not this call, so the time left shrinks from call to call.
result_t SocketChannel::ReceiveOnce(uint64_t start, uint32_t timeoutMs, ISocketStreamFilter* filter) noexcept {
  uint32_t wait = win::INFINITE;
  if (timeoutMs != win::INFINITE) {
    const uint64_t elapsed = NowMs() - start;
    // This test also keeps the subtraction below from going under zero. At elapsed == timeoutMs
    // the wait is 0, which still picks up data already signalled.
    if (elapsed > timeoutMs) return eTimeout;
    wait = static_cast<uint32_t>(timeoutMs - elapsed);
  }
  if (win::WaitForSingleObject(m_handle.event, wait) != win::WAIT_OBJECT_0) return eTimeout;
  int32_t error = 0;
  // The socket is selected for FD_READ and FD_CLOSE, so a wake-up without FD_READ is taken as the
  // end of the connection.
  if ((EnumSocketEvents(m_handle, error) & win::FD_READ) == 0) return eDisconnected;
  uint8_t buffer[kChunk];
  const int n = win::recv(m_handle.socket, reinterpret_cast<char*>(buffer), sizeof(buffer), 0);
  if (n < 0) return LastSocketError();
  if (n == 0) return eDisconnected;
  const result_t r = filter->PushReceived(range_t<const uint8_t>(buffer, buffer + n));
  return ZYN_FAILED(r) ? r : sOk;
}

result_t SocketChannel::Flush(const uint8_t* data, size_t size, ISocketStreamFilter* filter) noexcept {
  if (filter == nullptr) return SendRaw(data, size);
  if (const result_t r = filter->PushToSend(range_t<const uint8_t>(data, data + size)); ZYN_FAILED(r)) return r;
  return SendAll(filter);
}

// Without a filter a message goes out in gathered sends straight from the
// caller's ranges (one send for a whole message the socket can take):
// staging it in chunks would copy it and cost a send per chunk.
result_t SocketChannel::SendGathered(const range_t<const uint8_t>* buffers, size_t count) noexcept {
  // Empty ranges take no place in a batch. A message of 20 non-empty ranges needs at least two
  // sends, one of 16 and one of 4.
  constexpr size_t kBatch = 16;
  size_t first = 0;       // the first range not wholly sent
  size_t offset = 0;      // bytes of it already sent
  while (first < count) {
    if (!m_handle.Open()) return eNotInitialized;
    win::WSABUF batch[kBatch];
    uint32_t n = 0;
    uint64_t offered = 0;
    for (size_t i = first; i < count && n < kBatch; ++i) {
      const uint8_t* p = buffers[i].begin() + (i == first ? offset : 0);
      size_t left = static_cast<size_t>(buffers[i].end() - p);
      if (left == 0) continue;
      if (left > 0x40000000u) left = 0x40000000u;  // a range beyond 1 GiB goes in parts
      batch[n++] = win::WSABUF{static_cast<uint32_t>(left), reinterpret_cast<char*>(const_cast<uint8_t*>(p))};
      offered += left;
      // A range that was cut ends the batch, because the next range must not go out ahead of the
      // rest of this one.
      if (left != static_cast<size_t>(buffers[i].end() - p)) break;
    }
    if (n == 0) break;  // only empty ranges were left
    uint32_t sent = 0;
    if (win::WSASend(m_handle.socket, batch, n, &sent, 0, nullptr, nullptr) != 0) {
      if (win::WSAGetLastError() != win::WSAEWOULDBLOCK) return LastSocketError();
      // The socket cannot take more now: wait until it can instead of spinning.
      win::WSAPOLLFD polled{m_handle.socket, win::POLLWRNORM_W, 0};
      if (win::WSAPoll(&polled, 1, -1) < 0) return LastSocketError();
      continue;
    }
    if (sent > offered) return eUnexpected;
    // Step over what went.
    size_t done = sent;
    // With ranges of 100, 0 and 50 bytes and 120 sent, the first uses up 100, the empty one
    // nothing, and the third keeps offset = 20, so the next batch offers its last 30 bytes.
    while (first < count && done != 0) {
      const size_t left = buffers[first].size() - offset;
      if (done < left) {
        offset += done;
        done = 0;
      } else {
        done -= left;
        ++first;
        offset = 0;
      }
    }
    // Steps over ranges that are finished or empty, so that first reaches count as soon as nothing
    // is left.
    while (first < count && buffers[first].size() == offset) {
      ++first;
      offset = 0;
    }
  }
  return sOk;
}

result_t SocketChannel::Send(const range_t<const uint8_t>* buffers, size_t count) noexcept {
  if (buffers == nullptr && count != 0) return eInvalidArgument;
  objptr_t<ISocketStreamFilter> filter;
  {
    std::lock_guard<std::mutex> guard(m_handlerLock);
    filter.reset(m_filter);
  }
  // Held for the whole message, so that the pieces of two senders do not mix. m_handlerLock has
  // been let go by now, so a send that waits for a slow peer does not hold up SetHandler or Close.
  std::lock_guard<std::mutex> sending(m_sendLock);
  if (!filter) return SendGathered(buffers, count);
  uint8_t staging[kChunk];
  size_t filled = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = buffers[i].begin();
    size_t left = buffers[i].size();
    while (left != 0) {
      // Small ranges are joined and large ones split to fill whole chunks: with 8192-byte chunks,
      // two ranges of 5000 go as 5000 + 3192 and then 1808.
      const size_t take = std::min(left, kChunk - filled);
      std::memcpy(staging + filled, p, take);
      filled += take;
      p += take;
      left -= take;
      if (filled == kChunk) {
        if (const result_t r = Flush(staging, filled, filter.get()); ZYN_FAILED(r)) return r;
        filled = 0;
      }
    }
  }
  return filled == 0 ? sOk : Flush(staging, filled, filter.get());
}

// Refused until Connect or Accept has finished and again after Close, as m_dispatcher is null
// then. A null handler takes the present one away; data reported meanwhile is remembered in
// m_readPending by OnNetworkEvent.
result_t SocketChannel::SetHandler(ISocketChannelHandler* handler) noexcept {
  ISocketChannelHandler* old = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_handlerLock);
    if (!m_handle.Open() || m_dispatcher == nullptr) return eInvalidState;
    if (const result_t r = ReplaceHandler(m_dispatcher, this, m_handle.event, m_handler, handler, &old);
        ZYN_FAILED(r)) {
      return r;
    }
    // Data that came while no handler was set: the new one is called.
    if (old == nullptr && handler != nullptr && m_readPending.load()) win::SetEvent(m_handle.event);
  }
  ReleaseObject(old);
  return sOk;
}

void SocketChannel::Close(uint32_t reason) noexcept {
  SocketEventDispatcher* dispatcher = nullptr;
  IObject* owner = nullptr;
  ISocketChannelHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_handlerLock);
    // The references move from the fields into the locals, so a second Close, even on another
    // thread, finds null and does not report the close again. The socket is not closed here but in
    // the destructor.
    dispatcher = m_dispatcher;
    owner = m_owner;
    handler = m_handler;
    m_dispatcher = nullptr;
    m_owner = nullptr;
    m_handler = nullptr;
  }
  // Keeps this channel alive while its handler hears of the close.
  objptr_t<ISocketChannel> self(this);
  if (dispatcher != nullptr && handler != nullptr) dispatcher->Unregister(this);
  // Called without the lock, so the handler may call back into the channel; SetHandler refuses by
  // now.
  if (handler != nullptr) handler->OnClosed(reason);
  ReleaseObject(handler);
  ReleaseObject(owner);
}

namespace {
// What a plain channel takes in one receive: a 64 KiB reply in one or two.
constexpr size_t kPlainReceive = 65536;
}  // namespace

// Returns false when it has closed the channel, which tells OnNetworkEvent to stop. The large
// buffer is made on first use and kept; if there is no memory for it, the small one on the stack
// serves. m_receive is used without a lock, so calls for one channel must not overlap.
bool SocketChannel::ReceivePlain(ISocketChannelHandler* handler) noexcept {
  if (!m_receive) m_receive.reset(new (std::nothrow) uint8_t[kPlainReceive]);
  uint8_t small[kChunk];
  uint8_t* buffer = m_receive ? m_receive.get() : small;
  const int size = static_cast<int>(m_receive ? kPlainReceive : kChunk);
  // One event may stand for more than one receive holds: reading on until
  // the socket is drained saves a round through the event for each buffer.
  for (bool first = true;; first = false) {
    const int n = win::recv(m_handle.socket, reinterpret_cast<char*>(buffer), size, 0);
    if (n < 0 && win::WSAGetLastError() == win::WSAEWOULDBLOCK) {
      // Nothing (more) to read: an earlier turn drained what this event
      // announced.
      return true;
    }
    if (n <= 0) {
      // After data the peer's close ends the turn (it comes as its own event
      // once the data was read).
      if (!first && n == 0) return true;
      Close(kClosedError);
      return false;
    }
    if (ZYN_FAILED(handler->OnReceived(range_t<const uint8_t>(buffer, buffer + n)))) {
      Close(kClosedHandlerFailed);
      return false;
    }
    // With 100000 bytes waiting, the first receive takes 65536 and the second 34464, which is
    // short and ends the turn. Exactly 65536 need a further receive, which then reports
    // WSAEWOULDBLOCK.
    if (n < size) return true;  // drained
    // The handler may have been taken away meanwhile (a send threshold, a
    // close): what is left waits for the next one, as the event would.
    std::lock_guard<std::mutex> guard(m_handlerLock);
    if (m_handler != handler || !m_handle.Open()) {
      m_readPending.store(true);
      return true;
    }
  }
}

void SocketChannel::OnNetworkEvent(uint32_t shutdown) noexcept {
  if (shutdown != 0) {
    Close(kClosedError);
    return;
  }
  int32_t error = 0;
  uint32_t events = EnumSocketEvents(m_handle, error);
  // A pending read stands for an FD_READ whose record was already cleared. When SetHandler sets
  // the event by hand the socket reports nothing new, so the flag is added here; the exchange
  // makes it count once.
  if (m_readPending.exchange(false)) events |= win::FD_READ;
  const auto closeIfClosed = [&] {
    if (events & win::FD_CLOSE) Close(error != 0 ? kClosedError : kClosedByPeer);
  };
  if ((events & win::FD_READ) == 0) {
    closeIfClosed();
    return;
  }
  objptr_t<ISocketChannelHandler> handler;
  objptr_t<ISocketStreamFilter> filter;
  {
    std::lock_guard<std::mutex> guard(m_handlerLock);
    // The references keep handler and filter alive through the calls below, even if SetHandler or
    // Close drops them meanwhile.
    handler.reset(m_handler);
    filter.reset(m_filter);
  }
  if (!handler) {
    // Nobody reads now (the handler was taken away meanwhile): keep the
    // notification, or the data would wait unseen forever.
    m_readPending.store(true);
    closeIfClosed();
    return;
  }
  if (!m_handle.Open()) {
    Close(kClosedError);
    return;
  }
  if (!filter) {
    if (!ReceivePlain(handler.get())) return;
  } else {
    uint8_t buffer[kChunk];
    const int n = win::recv(m_handle.socket, reinterpret_cast<char*>(buffer), sizeof(buffer), 0);
    if (n <= 0) {
      Close(kClosedError);
      return;
    }
    const range_t<const uint8_t> received(buffer, buffer + n);
    if (ZYN_FAILED(filter->PushReceived(received))) {
      Close(kClosedHandlerFailed);
      return;
    }
    uint8_t decoded[kChunk];
    // One received piece may decode to nothing or to several pieces, so the filter is asked until
    // it returns an empty range. out is rebuilt on each turn because PullReceived shrinks it.
    for (;;) {
      range_t<uint8_t> out(decoded, decoded + kChunk);
      if (ZYN_FAILED(filter->PullReceived(out))) {
        Close(kClosedHandlerFailed);
        return;
      }
      if (out.size() == 0) break;
      if (ZYN_FAILED(handler->OnReceived(range_t<const uint8_t>(out.begin(), out.end())))) {
        Close(kClosedHandlerFailed);
        return;
      }
    }
  }
  // Comes last, so that data reported together with the close reaches the handler before OnClosed
  // does.
  closeIfClosed();
}

// The local address is asked of the socket on each call, the remote one was saved in m_peer by
// Connect or Accept. The lock keeps two calls from filling m_info at once, but a later call
// rewrites the same member.
result_t SocketChannel::GetConnectionInfo(anyptr_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  SocketAddress local;
  if (const result_t r = GetBoundAddress(m_handle, local); ZYN_FAILED(r)) return r;
  std::lock_guard<std::mutex> guard(m_handlerLock);
  try {
    if (const result_t r = FormatSocketAddress(local, m_info.localAddress, m_info.localPort); ZYN_FAILED(r)) return r;
    if (const result_t r = FormatSocketAddress(m_peer, m_info.remoteAddress, m_info.remotePort); ZYN_FAILED(r)) {
      return r;
    }
  } catch (...) {
    return ManageException(static_cast<ITracer*>(nullptr), kConstructionExceptionPrefix);
  }
  *out = anyptr_t(&m_info, types::serid_t{kTcpConnectionInfoSerid});
  return sOk;
}

}  // namespace zyn::sockets
