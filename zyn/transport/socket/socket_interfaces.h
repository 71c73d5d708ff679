// zyn/transport/socket/socket_interfaces.h
//
// The socket layer as the socket ORPC road calls it: the socket objects'
// interfaces (`ISocketChannel`, `ISocketListener`, their handlers, the
// stream filter slots, weak references), the socket connection factory
// `ISocketConnectionFactory` with its endpoint records, the `SocketAddress`
// record with its text forms, and the translation of Windows Sockets errors.
//
//   objptr_t<zyn::sockets::ISocketChannel> channel;
//   zyn::sockets::SocketTextEndpoint text{zyn::string_t("127.0.0.1:8080")};
//   r = factory->Connect(zyn::sockets::MakeEndpoint(text), 20000, channel.Ref());
//   r = channel->SetHandler(handler);      // registers with the dispatcher
//
// Interfaces: slots are fixed; every method may be called from any thread
// unless its contract says otherwise, returns a result_t and never lets an
// exception escape. Handlers are called on the dispatcher's thread with no
// lock of the socket layer held.
#pragma once

#include <cstdint>

#include "platform/win/socket/socket.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/meta/holders.h"

namespace zyn::sockets {

// The socket layer's own codes.
inline constexpr result_t sNeedsInput = 0x20010001;  // a filter step waits for the peer

// Close reasons handed to ISocketChannelHandler::OnClosed.
inline constexpr uint32_t kClosedError = 1;          // an error or a shutdown
inline constexpr uint32_t kClosedHandlerFailed = 2;  // the handler or filter refused received data
inline constexpr uint32_t kClosedByPeer = 4;         // the peer closed in order

// The chunk size of sends and receives.
inline constexpr size_t kChunk = 8192;

struct ISocketListener;

// zyn::sockets::IWeakReference: slot 3 Resolve (iid, out): 1 with *out null
// when the object is gone, else the object's QueryInterface result.
struct IWeakReference : IObject {
  [[nodiscard]] virtual result_t Resolve(iid_t iid, void** out) noexcept = 0;
};

// zyn::sockets::IWeakReferenceSource (0x093B54F2)
struct IWeakReferenceSource : IObject {
  static constexpr iid_t uuid = 0x093B54F2u;
  // Slot 3: the object's weak reference, counted.
  [[nodiscard]] virtual result_t GetWeakReference(IWeakReference** out) noexcept = 0;
};

// zyn::sockets::ISocketEventHandler (0x0E135E64): what the dispatcher calls.
struct ISocketEventHandler : IObject {
  static constexpr iid_t uuid = 0x0E135E64u;
  // Slot 3: the socket's event fired (shutdown 0) or the dispatcher shuts
  // down (1). Dispatcher thread only.
  virtual void OnNetworkEvent(uint32_t shutdown) noexcept = 0;
};

// zyn::sockets::ISocketStreamFilter: what may sit between a channel's
// socket and its user. A range is {begin, end}.
struct ISocketStreamFilter : IObject {
  // Slot 3: bytes just read from the socket.
  [[nodiscard]] virtual result_t PushReceived(range_t<const uint8_t> bytes) noexcept = 0;
  // Slot 4: given a writable range of kChunk bytes, shrinks it to the bytes
  // that must now go on the wire (empty when none).
  [[nodiscard]] virtual result_t PullToSend(range_t<uint8_t>& bytes) noexcept = 0;
  // Slot 5: one step of the opening exchange: 0 done, 1 or more again,
  // sNeedsInput wait for the peer, negative failure.
  [[nodiscard]] virtual result_t Handshake() noexcept = 0;
  // Slot 6: plain bytes the user sends.
  [[nodiscard]] virtual result_t PushToSend(range_t<const uint8_t> bytes) noexcept = 0;
  // Slot 7: given a writable range of kChunk bytes, shrinks it to decoded
  // bytes for the user (empty when none).
  [[nodiscard]] virtual result_t PullReceived(range_t<uint8_t>& bytes) noexcept = 0;
  // Slot 8: one step of the closing exchange (results as Handshake).
  [[nodiscard]] virtual result_t Shutdown() noexcept = 0;
};

// zyn::sockets::ISocketStreamFilterFactory: slot 3 a filter for one
// accepted connection.
struct ISocketStreamFilterFactory : IObject {
  [[nodiscard]] virtual result_t CreateFilter(ISocketStreamFilter** out) noexcept = 0;
};

// zyn::sockets::ISocketStreamFilterProvider (0xA7F8A299): registered by
// another module in the service locator; none is part of this system.
struct ISocketStreamFilterProvider : IObject {
  static constexpr iid_t uuid = 0xA7F8A299u;
  [[nodiscard]] virtual result_t CreateClientFilter(const anyptr_t& options, ISocketStreamFilter** out) noexcept = 0;
  [[nodiscard]] virtual result_t CreateServerFilterFactory(const anyptr_t& options,
                                                           ISocketStreamFilterFactory** out) noexcept = 0;
};

// zyn::sockets::ISocketChannelHandler: what the layer above a channel
// implements. Dispatcher thread.
struct ISocketChannelHandler : IObject {
  // Slot 3: received bytes; a negative result closes the channel (reason 2).
  [[nodiscard]] virtual result_t OnReceived(range_t<const uint8_t> bytes) noexcept = 0;
  // Slot 4: the channel closed (kClosedError, kClosedHandlerFailed, kClosedByPeer).
  virtual void OnClosed(uint32_t reason) noexcept = 0;
};

// zyn::sockets::ISocketChannel (0x63748860)
struct ISocketChannel : IObject {
  static constexpr iid_t uuid = 0x63748860u;
  // Slot 3: sends the ranges in order as one message (sends on one channel
  // never interleave); waits while the socket cannot take more.
  [[nodiscard]] virtual result_t Send(const range_t<const uint8_t>* buffers, size_t count) noexcept = 0;
  // Slot 4: the receive handler (null removes it); the first one registers
  // the channel with the dispatcher. eInvalidState on a closed channel.
  [[nodiscard]] virtual result_t SetHandler(ISocketChannelHandler* handler) noexcept = 0;
};

// zyn::sockets::ISocketAcceptHandler: slot 3 a connection waits on the
// listener; `request` (kind kSocketAcceptRequestKind) goes to the owner's
// Connect to accept it. Dispatcher thread.
struct ISocketAcceptHandler : IObject {
  [[nodiscard]] virtual result_t OnAccept(const anyptr_t& request, ISocketListener* listener,
                                          IObject* owner) noexcept = 0;
};

// zyn::sockets::ISocketListener (0x1B0D3989)
struct ISocketListener : IObject {
  static constexpr iid_t uuid = 0x1B0D3989u;
  // Slot 3: the accept handler (null removes it); the first one registers
  // the listener with the dispatcher.
  [[nodiscard]] virtual result_t SetHandler(ISocketAcceptHandler* handler) noexcept = 0;
};

// Endpoint kinds (the type word of the typed value) and their records.
inline constexpr uint32_t kTcpEndpointKind = 0xE7EB789Fu;
inline constexpr uint32_t kSocketTextEndpointKind = 0x17E744ACu;
inline constexpr uint32_t kSocketAcceptRequestKind = 0x797A6355u;
inline constexpr uint32_t kUdsEndpointKind = 0x01E306C7u;

struct TcpEndpointRecord {
  string_t address;
  uint16_t port = 0;
  anyptr_t filterOptions;  // may be empty
};
struct SocketTextEndpoint {
  string_t text;  // host ":" port
};
struct UdsEndpointRecord {
  string_t path;
};
struct SocketHandle;
struct SocketAcceptRequest {
  const SocketHandle* listening = nullptr;
  ISocketStreamFilterFactory* filters = nullptr;  // borrowed; may be null
};

inline anyptr_t MakeEndpoint(TcpEndpointRecord& r) noexcept { return anyptr_t(&r, types::serid_t{kTcpEndpointKind}); }
inline anyptr_t MakeEndpoint(SocketTextEndpoint& r) noexcept {
  return anyptr_t(&r, types::serid_t{kSocketTextEndpointKind});
}
inline anyptr_t MakeEndpoint(UdsEndpointRecord& r) noexcept { return anyptr_t(&r, types::serid_t{kUdsEndpointKind}); }
inline anyptr_t MakeEndpoint(SocketAcceptRequest& r) noexcept {
  return anyptr_t(&r, types::serid_t{kSocketAcceptRequestKind});
}

// zyn::sockets::ISocketConnectionFactory (0x1BDC3186, also id 0)
struct ISocketConnectionFactory : IObject {
  static constexpr iid_t uuid = 0x1BDC3186u;
  // Slot 3: a connected (or, for an accept request, accepted) channel into
  // *out. eInvalidState after shutdown; eInvalidArgument for an endpoint
  // that is no address; eNotSupported for a Unix-domain endpoint;
  // eTimeout, eDisconnected (refused or closed) from the connect.
  [[nodiscard]] virtual result_t Connect(const anyptr_t& endpoint, uint32_t timeoutMs,
                                         ISocketChannel** out) noexcept = 0;
  // Slot 4: a listener into *out; port 0 of a TcpEndpointRecord becomes the
  // port bound.
  [[nodiscard]] virtual result_t Listen(const anyptr_t& endpoint, int32_t backlog, ISocketListener** out) noexcept = 0;
};

// zyn::sockets::IThreadedSocketConnectionFactory (0x1D6900BD)
struct IThreadedSocketConnectionFactory : ISocketConnectionFactory {
  static constexpr iid_t uuid = 0x1D6900BDu;
  // Slot 5: starts the dispatcher thread (eAlreadyDone when it runs).
  [[nodiscard]] virtual result_t Start() noexcept = 0;
  // Slot 6: stops it and waits for it (not when called on that thread).
  [[nodiscard]] virtual result_t Stop() noexcept = 0;
};

// zyn::sockets::SocketAddress: the platform's IPv4 or IPv6 socket address;
// zero-filled means empty.
struct SocketAddress {
  win::SOCKADDR_IN_W v4{};
  win::SOCKADDR_IN6_W v6{};
  uint32_t family = 0;  // 2, 23 or 0
  uint32_t length = 0;  // 16, 28 or 0

  const void* Active() const noexcept { return family == 2 ? static_cast<const void*>(&v4) : &v6; }
  uint16_t Port() const noexcept;
  void SetPort(uint16_t port) noexcept;
};

// zyn::sockets::ParseSocketAddress()
//
// A text of at most 65 characters: a dotted quad of four decimal parts of 0
// to 255 without leading zeros (255.255.255.255 included) becomes IPv4;
// a text with ':' an IPv6 address (zyn::ParseIpv6Endpoint, brackets
// allowed, no port) with its numeric "%scope" kept. Anything else,
// eInvalidArgument. `port` is stored in network order.
[[nodiscard]] result_t ParseSocketAddress(SocketAddress& out, range_t<const char> text, uint16_t port) noexcept;

// zyn::sockets::FormatSocketAddress(): the address only (IPv6 with its
// "%scope" when set) and the port; eInvalidState for an empty record.
[[nodiscard]] result_t FormatSocketAddress(const SocketAddress& address, string_t& text, uint16_t& port) noexcept;

// zyn::sockets::ParseSocketTextEndpoint(): host ":" port, the port decimal
// from 1 to 65535 (accumulated in 32 bits; above 65535 refused), the host
// at least 2 characters, "[...]" brackets stripped; eInvalidArgument for
// every malformed text.
[[nodiscard]] result_t ParseSocketTextEndpoint(SocketAddress& out, range_t<const char> text) noexcept;

// zyn::sockets::WsaErrorToResult(): the framework code of a Windows Sockets
// error number (the fixed table; others through zyn::Win32ErrorToResult).
[[nodiscard]] result_t WsaErrorToResult(uint32_t wsaError) noexcept;

}  // namespace zyn::sockets
