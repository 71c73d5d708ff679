// zyn/transport/socket/internal/socket_objects.h
//
// The socket objects of the socket connection factories: `SocketHandle`,
// `SocketListener`, `SocketChannel` and their common base (weak-reference
// holder, live-object count). Made only by socket_factory.cpp; reached
// through their interfaces.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "zyn/base/itracer.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/transport/socket/dispatcher.h"
#include "zyn/transport/socket/socket_info.h"

namespace zyn::sockets {

// zyn::sockets::SocketHandle: the socket and its event object.
struct SocketHandle {
  win::SOCKET socket = win::INVALID_SOCKET;
  win::HANDLE event = nullptr;

  bool Open() const noexcept { return socket != win::INVALID_SOCKET; }
  // eNotInitialized without a socket.
  result_t Close() noexcept;
};

// Selects `mask` on a new event object (the previous one closed).
[[nodiscard]] result_t SelectSocketEvents(SocketHandle& handle, int32_t mask) noexcept;
// The recorded events (empty when enumeration fails); `error` gets that of
// FD_CONNECT when present, else that of FD_CLOSE.
uint32_t EnumSocketEvents(const SocketHandle& handle, int32_t& error) noexcept;
[[nodiscard]] result_t GetBoundAddress(const SocketHandle& handle, SocketAddress& out) noexcept;
// The last Windows Sockets error as a result.
result_t LastSocketError() noexcept;

// Base of the socket objects: strong count through the weak holder.
class SocketObject {
 public:
  SocketObject(IObject* identity, void* self, WeakReferenceHolder::DestroyFn destroy) noexcept;
  virtual ~SocketObject();
  SocketObject(const SocketObject&) = delete;
  SocketObject& operator=(const SocketObject&) = delete;

 protected:
  // Replaces the handler in `slot` (under the object's lock): the first
  // handler registers the object with `dispatcher` (a failed registration
  // keeps none), removing the last one unregisters it. The handler replaced
  // goes to *old, for release after the lock.
  template <typename H>
  static result_t ReplaceHandler(SocketEventDispatcher* dispatcher, IWeakReferenceSource* self, win::HANDLE event,
                                 H*& slot, H* handler, H** old) noexcept {
    *old = slot;
    AddRefObject(handler);
    slot = handler;
    if (*old == nullptr && handler != nullptr) {
      if (const result_t r = dispatcher->Register(self, self, event); ZYN_FAILED(r)) {
        slot = nullptr;
        handler->Release();
        return r;
      }
    } else if (*old != nullptr && handler == nullptr) {
      dispatcher->Unregister(self);
    }
    return sOk;
  }

  uint32_t StrongAddRef() noexcept { return m_holder->StrongAddRef(); }
  uint32_t StrongRelease() noexcept { return m_holder->StrongRelease(); }
  result_t GetWeak(IWeakReference** out) noexcept;

 private:
  WeakReferenceHolder* m_holder;  // one reference
};

class SocketListener final : public ISocketEventHandler,
                             public ISocketListener,
                             public IWeakReferenceSource,
                             public SocketObject {
 public:
  SocketListener() noexcept;
  ~SocketListener() override;

  uint32_t AddRef() noexcept override { return StrongAddRef(); }
  uint32_t Release() noexcept override { return StrongRelease(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  void OnNetworkEvent(uint32_t shutdown) noexcept override;
  result_t SetHandler(ISocketAcceptHandler* handler) noexcept override;
  result_t GetWeakReference(IWeakReference** out) noexcept override { return GetWeak(out); }

  [[nodiscard]] result_t Listen(SocketEventDispatcher* dispatcher, IObject* owner, SocketAddress& address,
                                int32_t backlog, ISocketStreamFilterFactory* filters) noexcept;

 private:
  SocketHandle m_handle;
  SocketEventDispatcher* m_dispatcher = nullptr;  // valid while m_owner lives
  IObject* m_owner = nullptr;                     // one reference
  ISocketAcceptHandler* m_handler = nullptr;      // one reference
  ISocketStreamFilterFactory* m_filters = nullptr;
  std::mutex m_handlerLock;
};

class SocketChannel final : public ISocketEventHandler,
                            public ISocketChannel,
                            public IWeakReferenceSource,
                            public remoting::IConnectionInfoProvider,
                            public SocketObject {
 public:
  SocketChannel() noexcept;
  ~SocketChannel() override;

  uint32_t AddRef() noexcept override { return StrongAddRef(); }
  uint32_t Release() noexcept override { return StrongRelease(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  void OnNetworkEvent(uint32_t shutdown) noexcept override;
  result_t Send(const range_t<const uint8_t>* buffers, size_t count) noexcept override;
  result_t SetHandler(ISocketChannelHandler* handler) noexcept override;
  result_t GetWeakReference(IWeakReference** out) noexcept override { return GetWeak(out); }
  result_t GetConnectionInfo(anyptr_t* out) noexcept override;

  [[nodiscard]] result_t Connect(SocketEventDispatcher* dispatcher, IObject* owner, const SocketAddress& address,
                                 uint32_t timeoutMs, ISocketStreamFilter* filter) noexcept;
  [[nodiscard]] result_t Accept(SocketEventDispatcher* dispatcher, IObject* owner, const SocketHandle& listening,
                                ISocketStreamFilter* filter) noexcept;
  void Close(uint32_t reason) noexcept;

 private:
  result_t Pump(uint64_t start, uint32_t timeoutMs, ISocketStreamFilter* filter) noexcept;
  result_t SendAll(ISocketStreamFilter* filter) noexcept;
  result_t SendRaw(const uint8_t* data, size_t size) noexcept;
  result_t ReceiveOnce(uint64_t start, uint32_t timeoutMs, ISocketStreamFilter* filter) noexcept;
  result_t Flush(const uint8_t* data, size_t size, ISocketStreamFilter* filter) noexcept;
  result_t SendGathered(const range_t<const uint8_t>* buffers, size_t count) noexcept;
  // Plain bytes: receives until the socket has no more (or the handler
  // changed) and hands each receive to `handler`; false when it closed.
  bool ReceivePlain(ISocketChannelHandler* handler) noexcept;
  void FailOpen() noexcept;

  SocketHandle m_handle;
  SocketEventDispatcher* m_dispatcher = nullptr;
  IObject* m_owner = nullptr;
  ISocketChannelHandler* m_handler = nullptr;
  ISocketStreamFilter* m_filter = nullptr;
  SocketAddress m_peer;
  TcpTransportConnectionInfo m_info;  // what GetConnectionInfo last filled; guarded by m_handlerLock
  std::mutex m_handlerLock;
  std::mutex m_sendLock;
  // FD_READ came while no handler was set: the data waits, and the next
  // handler is told (reads are re-armed only by a receive).
  std::atomic<bool> m_readPending{false};
  // The receive buffer of plain channels; the dispatching thread's only.
  std::unique_ptr<uint8_t[]> m_receive;
};

}  // namespace zyn::sockets
