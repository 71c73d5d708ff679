// platform/win/socket/socket.h
//
// The Windows Sockets calls the socket layer uses, over the system's own
// sockets: start-up and clean-up, stream sockets (socket, bind, listen,
// accept, connect, send, WSASend, recv, closesocket, ioctlsocket, setsockopt,
// getsockname, getpeername, shutdown), the per-thread error, the network
// event objects (WSACreateEvent, WSAEventSelect, WSAEnumNetworkEvents) and
// WSAPoll. Addresses use the platform's layouts (IPv4 family 2, IPv6 family
// 23) and are translated at the call.
//
//   win::WSAEventSelect(s, event, win::FD_READ | win::FD_CLOSE);
//   win::WaitForSingleObject(event, win::INFINITE);
//   win::WSANETWORKEVENTS what{};
//   win::WSAEnumNetworkEvents(s, event, &what);   // resets the event
//
// Thread-safe: any call on any thread. The network events of a socket are
// watched by the thread that waits on its event (win::WaitForSingleObject and
// the like sleep in the system's own wait then), else by one monitor thread
// of the process.
#pragma once

#include <cstdint>

#include "platform/win/sync/handle.h"

namespace win {

using SOCKET = uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// Address families and socket types (the platform's values).
inline constexpr int AF_UNSPEC_W = 0;
inline constexpr int AF_INET_W = 2;
inline constexpr int AF_INET6_W = 23;
inline constexpr int SOCK_STREAM_W = 1;

// sockaddr_in (16 bytes) and sockaddr_in6 (28 bytes); ports and addresses in
// network byte order.
struct SOCKADDR_IN_W {
  uint16_t sin_family;
  uint16_t sin_port;
  uint32_t sin_addr;
  uint8_t sin_zero[8];
};
struct SOCKADDR_IN6_W {
  uint16_t sin6_family;
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id;
};
static_assert(sizeof(SOCKADDR_IN_W) == 16 && sizeof(SOCKADDR_IN6_W) == 28, "platform address layouts");

// Error numbers (WSAGetLastError).
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;

// Network events and their bit positions in WSANETWORKEVENTS::iErrorCode.
inline constexpr int32_t FD_READ = 1;
inline constexpr int32_t FD_WRITE = 2;
inline constexpr int32_t FD_OOB = 4;
inline constexpr int32_t FD_ACCEPT = 8;
inline constexpr int32_t FD_CONNECT = 16;
inline constexpr int32_t FD_CLOSE = 32;
inline constexpr int FD_READ_BIT = 0;
inline constexpr int FD_ACCEPT_BIT = 3;
inline constexpr int FD_CONNECT_BIT = 4;
inline constexpr int FD_CLOSE_BIT = 5;
inline constexpr int FD_MAX_EVENTS = 10;
struct WSANETWORKEVENTS {
  int32_t lNetworkEvents;
  int32_t iErrorCode[FD_MAX_EVENTS];
};

// Options and controls.
inline constexpr int SOL_SOCKET_W = 0xFFFF;
inline constexpr int SO_REUSEADDR_W = 4;
inline constexpr int SO_KEEPALIVE_W = 8;
inline constexpr int IPPROTO_TCP_W = 6;
inline constexpr int TCP_NODELAY_W = 1;
inline constexpr long FIONBIO_W = static_cast<long>(0x8004667Eu);
inline constexpr long FIONREAD_W = 0x4004667F;
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// WSAPoll.
inline constexpr int16_t POLLRDNORM_W = 0x0100;
inline constexpr int16_t POLLWRNORM_W = 0x0010;
inline constexpr int16_t POLLERR_W = 0x0001;
inline constexpr int16_t POLLHUP_W = 0x0002;
inline constexpr int16_t POLLNVAL_W = 0x0004;
struct WSAPOLLFD {
  SOCKET fd;
  int16_t events;
  int16_t revents;
};

struct WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
};

// win::WSAStartup(): counts one more user (nothing else to start); the
// error number (0 on success). Version 2.2 and below 2.2 down to 1.0 are
// accepted; a higher major version gives WSAVERNOTSUPPORTED. An injected
// failure (test_hooks::FailNextStartups) gives its error and counts nothing.
int WSAStartup(uint16_t version, WSADATA* data) noexcept;
// win::WSACleanup(): one user less; SOCKET_ERROR with WSANOTINITIALISED when
// there was none.
int WSACleanup() noexcept;

int WSAGetLastError() noexcept;
void WSASetLastError(int error) noexcept;
// win::WsaErrorFromErrno(): the platform's error number of a POSIX errno
// (EINPROGRESS and EAGAIN give WSAEWOULDBLOCK, as a non-blocking call does
// there; an unlisted value gives WSAEINVAL).
int WsaErrorFromErrno(int error) noexcept;

// Sockets. Every call but WSAStartup and closesocket fails with WSANOTINITIALISED while no
// user is counted. Failures return INVALID_SOCKET or SOCKET_ERROR with the
// thread's error set. Only AF_INET_W / AF_INET6_W stream sockets exist.
SOCKET socket(int family, int type, int protocol) noexcept;
int bind(SOCKET s, const void* address, int length) noexcept;
int listen(SOCKET s, int backlog) noexcept;
// accept(): re-arms FD_ACCEPT of an event selection.
SOCKET accept(SOCKET s, void* address, int* length) noexcept;
// connect(): on a non-blocking socket answers WSAEWOULDBLOCK; FD_CONNECT
// follows once with the outcome.
int connect(SOCKET s, const void* address, int length) noexcept;
// send(): never raises SIGPIPE (a closed peer gives WSAECONNRESET).
int send(SOCKET s, const char* data, int length, int flags) noexcept;
// WSABUF: one buffer of a gather send, length first as there.
struct WSABUF {
  uint32_t len;
  char* buf;
};
// WSASend(): the `count` buffers in order in one send, without overlapped
// I/O (`overlapped` and `completion` must be null: WSAEINVAL otherwise).
// *sent gets the bytes the socket took, which on a non-blocking socket may be
// fewer than offered (the rest is sent again by the caller); 0, or
// SOCKET_ERROR with the error (WSAEWOULDBLOCK when it took none).
int WSASend(SOCKET s, const WSABUF* buffers, uint32_t count, uint32_t* sent, uint32_t flags, void* overlapped,
            void* completion) noexcept;
// recv(): re-arms FD_READ of an event selection.
int recv(SOCKET s, char* data, int length, int flags) noexcept;
int shutdown(SOCKET s, int how) noexcept;
// closesocket(): also ends the socket's event selection; works also after
// the last WSACleanup (a socket is never leaked).
int closesocket(SOCKET s) noexcept;
int ioctlsocket(SOCKET s, long command, uint32_t* argument) noexcept;
int setsockopt(SOCKET s, int level, int option, const char* value, int length) noexcept;
int getsockname(SOCKET s, void* address, int* length) noexcept;
int getpeername(SOCKET s, void* address, int* length) noexcept;
// WSAPoll(): the POLLRDNORM_W / POLLWRNORM_W readiness of `count` sockets,
// POLLERR_W / POLLHUP_W / POLLNVAL_W always reported; the number ready, 0 at
// the timeout (milliseconds, -1: none) or SOCKET_ERROR.
int WSAPoll(WSAPOLLFD* sockets, uint32_t count, int timeoutMs) noexcept;

// Network event objects: manual-reset events (win::CloseHandle also closes
// them; null on failure).
HANDLE WSACreateEvent() noexcept;
bool WSACloseEvent(HANDLE event) noexcept;
// win::WSAEventSelect()
//
// Signals `event` when one of the events of `mask` happens on `s` and
// records it; a null event or an empty mask ends the selection. The socket
// becomes non-blocking. Recorded events are cleared by a new selection.
// FD_READ and FD_ACCEPT are recorded once and again only after recv or
// accept was called; FD_CONNECT (with the connect's outcome) and FD_CLOSE
// (with 0 for an orderly close or the reset's error) once per socket;
// FD_CLOSE of an orderly close only after all received data was read.
int WSAEventSelect(SOCKET s, HANDLE event, int32_t mask) noexcept;
// win::WSAEnumNetworkEvents(): the recorded events and their errors into
// *out, clears them and resets `event` (when not null).
int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* out) noexcept;

namespace test_hooks {
// The next `count` WSAStartup calls fail with `error`.
void FailNextStartups(uint32_t count, int error) noexcept;
// The users WSAStartup counted (minus WSACleanup).
uint32_t StartupCount() noexcept;
// `hook` (null: none) runs on the thread that watches the socket (the
// monitor's, or one waiting on the socket's event), under the stand-in's
// lock, after a poll found a selected socket readable and before the unread
// bytes are counted: a test takes data there (with the system's own recv on
// the descriptor, never a call of this library) as a reader would meanwhile.
void SetBeforeCountHook(void (*hook)(int fd)) noexcept;
// `hook` (null: none) runs on the watching thread for each socket a poll
// reported, before the stand-in's lock is taken to record its events: a test
// may close the socket there and open another (calls of this library are
// allowed), as another thread could meanwhile.
void SetAfterWaitHook(void (*hook)(int fd)) noexcept;
}  // namespace test_hooks

}  // namespace win
