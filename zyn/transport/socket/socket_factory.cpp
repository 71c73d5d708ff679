// zyn/transport/socket/socket_factory.cpp
#include "zyn/transport/socket/socket_factory.h"

#include <memory>
#include <thread>

#include "platform/win/core/error.h"
#include "zyn/threads/interfaces.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/socket/internal/socket_objects.h"

namespace zyn::sockets {
namespace {

// Start or Run moves kIdle to kRunning, a stop or a failed wait moves kRunning to kStopping, and
// the loop moves kStopping back to kIdle as it leaves, so it can be started again. ShutDown stores
// kShutDown from whatever state it finds, and no Move starts from there.
enum State : uint32_t { kIdle = 0, kRunning = 1, kStopping = 2, kShutDown = 3 };

// What the dispatch loop needs, shared with the thread that runs it, so
// that the factory may go while that thread finishes its last handler.
struct Core {
  // Channels and listeners get a plain pointer to this dispatcher. It stays valid for them because
  // each holds a reference to the factory as its owner, and the factory holds the Core.
  SocketEventDispatcher dispatcher;
  std::atomic<uint32_t> state{kIdle};

  // False when the state was not `from`. The state found is lost in the by-value parameter, which
  // is why Start, which needs it, makes its own exchange.
  bool Move(uint32_t from, uint32_t to) noexcept { return state.compare_exchange_strong(from, to); }
};

// A view into `text`, not a copy, so the string must outlive the range.
range_t<const char> Chars(const string_t& text) noexcept {
  const char* p = reinterpret_cast<const char*>(text.data());
  return {p, p + text.size()};
}

// The kind word decides the cast, so a wrong kind would misread the record. An accept request ends
// in the default case, so Listen refuses it; Connect handles it before coming here.
result_t EndpointToAddress(const anyptr_t& endpoint, SocketAddress& address) noexcept {
  switch (endpoint.serid()) {
    case kTcpEndpointKind: {
      const auto* record = static_cast<const TcpEndpointRecord*>(endpoint.object());
      if (record == nullptr) return eInvalidArgument;
      return ParseSocketAddress(address, Chars(record->address), record->port);
    }
    case kSocketTextEndpointKind: {
      const auto* record = static_cast<const SocketTextEndpoint*>(endpoint.object());
      if (record == nullptr) return eInvalidArgument;
      return ParseSocketTextEndpoint(address, Chars(record->text));
    }
    case kUdsEndpointKind:
      return eNotSupported;  // no Unix-domain socket is ever created
    default:
      return eInvalidArgument;
  }
}

// The two Stop slots (the factory's own and zyn::IStoppable's) share a
// name; these adapters give each its own function.
struct StoppableSlot : IStoppable {
  result_t Stop() noexcept final { return ShutDownStop(); }
  // This stop is final and reaches the sockets too, while LoopStop ends only the dispatch loop and
  // leaves the sockets registered.
  virtual result_t ShutDownStop() noexcept = 0;
};
struct ThreadedSlots : IThreadedSocketConnectionFactory {
  result_t Stop() noexcept final { return LoopStop(); }
  virtual result_t LoopStop() noexcept = 0;
};
struct PolledSlots : IPolledSocketConnectionFactory {
  result_t Stop() noexcept final { return LoopStop(); }
  virtual result_t LoopStop() noexcept = 0;
};

template <typename Primary>
class SocketConnectionFactoryObject : public RefCounted,
                                      public Primary,
                                      public StoppableSlot,
                                      public transport::ISocketConnectionFactory,
                                      public transport::ISocketConnectionFactoryInit {
 public:
  explicit SocketConnectionFactoryObject(IServiceLocator* locator) noexcept
      : RefCounted(0), m_locator(locator), m_core(std::make_shared<Core>()) {
    AddRefObject(m_locator);
  }
  // Runs after the derived destructor, so the loop has been told to stop and the sockets have been
  // shut down before Windows Sockets is released.
  ~SocketConnectionFactoryObject() override {
    if (m_started) (void)win::WSACleanup();
    ReleaseObject(m_provider);
    ReleaseObject(m_locator);
  }

  uint32_t AddRef() noexcept override { return RefCounted::AddRef(); }
  uint32_t Release() noexcept override { return RefCounted::Release(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    using Self = SocketConnectionFactoryObject;
    return QueryInterfaceByMap<
        Self, interface_entry<Primary, 0>, interface_entry<Primary, sockets::ISocketConnectionFactory::uuid>,
        interface_entry<Primary, Primary::uuid>, interface_entry<StoppableSlot, IStoppable::uuid>,
        interface_entry<transport::ISocketConnectionFactory>, interface_entry<transport::ISocketConnectionFactoryInit>>(
        this, iid, out);
  }

  // The construct operation: wake event, then start-up.
  result_t Initialize(const uint8_t*) noexcept override {
    if (const result_t r = m_core->dispatcher.CreateWakeEvent(); ZYN_FAILED(r)) return r;
    // Later calls return here, so one successful WSAStartup is matched by the one WSACleanup in
    // the destructor. A failed start-up clears the flag again, which allows a retry and skips that
    // cleanup.
    if (m_started.exchange(true)) return sOk;
    if (win::WSAStartup(0x0202, nullptr) != 0) {
      m_started = false;
      return eInsufficientResources;
    }
    return sOk;
  }

  result_t Connect(const anyptr_t& endpoint, uint32_t timeoutMs, ISocketChannel** out) noexcept override {
    if (const result_t r = BeforeUse(); ZYN_FAILED(r)) return r;
    // Needed for the polled factory, whose BeforeUse checks nothing. The threaded one has usually
    // failed in Start already.
    if (m_core->state.load() == kShutDown) return eInvalidState;
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    SocketChannel* channel = new (std::nothrow) SocketChannel();
    if (channel == nullptr) return eOutOfMemory;
    objptr_t<ISocketChannel> held;
    // `held` takes over the new channel's reference, so each early return below releases it; only
    // success hands it to the caller.
    held.attach(channel);
    result_t r = sOk;
    // The request a listener gave to OnAccept comes back here. `timeoutMs` plays no part in this
    // branch, and a null `filters` means a connection without a filter.
    if (endpoint.serid() == kSocketAcceptRequestKind) {
      const auto* request = static_cast<const SocketAcceptRequest*>(endpoint.object());
      if (request == nullptr || request->listening == nullptr) return eInvalidState;
      objptr_t<ISocketStreamFilter> filter;
      if (request->filters != nullptr && ZYN_FAILED(r = request->filters->CreateFilter(filter.Ref()))) return r;
      // The object has several IObject bases, so the cast picks the one that serves as owner.
      r = channel->Accept(&m_core->dispatcher, static_cast<Primary*>(this), *request->listening, filter.get());
    } else {
      SocketAddress address;
      if (ZYN_FAILED(r = EndpointToAddress(endpoint, address))) return r;
      objptr_t<ISocketStreamFilter> filter;
      // The provider is asked for only when the record carries filter options, so plain
      // connections work without a locator.
      if (const TcpEndpointRecord* record = TcpWithOptions(endpoint)) {
        ISocketStreamFilterProvider* provider = nullptr;
        if (ZYN_FAILED(r = Provider(&provider))) return r;
        if (ZYN_FAILED(r = provider->CreateClientFilter(record->filterOptions, filter.Ref()))) return r;
      }
      r = channel->Connect(&m_core->dispatcher, static_cast<Primary*>(this), address, timeoutMs, filter.get());
    }
    if (ZYN_FAILED(r)) return r;
    *out = held.detach();
    return sOk;
  }

  result_t Listen(const anyptr_t& endpoint, int32_t backlog, ISocketListener** out) noexcept override {
    if (const result_t r = BeforeUse(); ZYN_FAILED(r)) return r;
    if (m_core->state.load() == kShutDown) return eInvalidState;
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    SocketAddress address;
    if (const result_t r = EndpointToAddress(endpoint, address); ZYN_FAILED(r)) return r;
    SocketListener* listener = new (std::nothrow) SocketListener();
    if (listener == nullptr) return eOutOfMemory;
    objptr_t<ISocketListener> held;
    held.attach(listener);
    objptr_t<ISocketStreamFilterFactory> filters;
    const TcpEndpointRecord* record = TcpWithOptions(endpoint);
    if (record != nullptr) {
      ISocketStreamFilterProvider* provider = nullptr;
      if (const result_t r = Provider(&provider); ZYN_FAILED(r)) return r;
      if (const result_t r = provider->CreateServerFilterFactory(record->filterOptions, filters.Ref()); ZYN_FAILED(r)) {
        return r;
      }
    }
    if (const result_t r =
            listener->Listen(&m_core->dispatcher, static_cast<Primary*>(this), address, backlog, filters.get());
        ZYN_FAILED(r)) {
      return r;
    }
    // Tells the caller which port was bound: a record with port 0 may come back with 50123. The
    // record cannot be null here, since EndpointToAddress refused that. Text endpoints are left
    // unchanged.
    if (endpoint.serid() == kTcpEndpointKind) {
      static_cast<TcpEndpointRecord*>(endpoint.object())->port = address.Port();
    }
    *out = held.detach();
    return sOk;
  }

 protected:
  // Runs at the start of Connect and Listen. The default does nothing because the polled factory's
  // caller drives the loop.
  virtual result_t BeforeUse() noexcept { return sOk; }

  static const TcpEndpointRecord* TcpWithOptions(const anyptr_t& endpoint) noexcept {
    if (endpoint.serid() != kTcpEndpointKind) return nullptr;
    const auto* record = static_cast<const TcpEndpointRecord*>(endpoint.object());
    return record != nullptr && record->filterOptions.object() != nullptr ? record : nullptr;
  }

  // Looks the provider up on first need and keeps it. A failure is not kept, so the next call asks
  // again. The pointer handed out is borrowed and lasts as long as the factory, as it is not
  // replaced once set.
  result_t Provider(ISocketStreamFilterProvider** out) noexcept {
    std::lock_guard<std::mutex> guard(m_providerLock);
    if (m_provider == nullptr) {
      if (m_locator == nullptr) return eNoInterface;
      if (const result_t r =
              m_locator->GetInterface(ISocketStreamFilterProvider::uuid, 0, reinterpret_cast<void**>(&m_provider));
          ZYN_FAILED(r)) {
        m_provider = nullptr;
        return r;
      }
    }
    *out = m_provider;
    return sOk;
  }

  void ShutDown() noexcept {
    // The state must change before the wake: a loop woken while it still read kRunning would go
    // back to waiting. ShutDownStop and then the destructor may both come through here.
    m_core->state.store(kShutDown);
    m_core->dispatcher.Wake();
    m_core->dispatcher.ShutdownAll();
  }

  IServiceLocator* m_locator;
  std::shared_ptr<Core> m_core;
  std::mutex m_providerLock;
  ISocketStreamFilterProvider* m_provider = nullptr;  // guarded by m_providerLock
  std::atomic<bool> m_started{false};
};

class ThreadedFactory : public SocketConnectionFactoryObject<ThreadedSlots> {
 public:
  using SocketConnectionFactoryObject::SocketConnectionFactoryObject;
  ~ThreadedFactory() override {
    (void)StopThread();
    ShutDown();
    // StopThread joins nothing when the loop had already ended after a failed wait. The thread
    // object is then still joinable, and destroying it so would terminate the process.
    Finish();
  }

  result_t Start() noexcept override {
    uint32_t expected = kIdle;
    // On failure `expected` receives the state found: kRunning gives eAlreadyDone, kStopping and
    // kShutDown give eInvalidState.
    if (!m_core->state.compare_exchange_strong(expected, kRunning)) {
      return expected == kRunning ? eAlreadyDone : eInvalidState;
    }
    std::lock_guard<std::mutex> guard(m_threadLock);
    // Assigning to a thread that is still joinable would terminate the process.
    Finish();  // a loop that ended before
    try {
      std::shared_ptr<Core> core = m_core;
      m_thread = std::thread([core] {
        while (core->state.load() == kRunning) {
          // The wait has no time limit, so a state change is noticed only after an event or a
          // Wake. A failed wait ends the loop, and the next Connect or Listen starts a new thread.
          if (ZYN_FAILED(core->dispatcher.WaitAndDispatch(win::INFINITE))) core->Move(kRunning, kStopping);
        }
        // Does nothing after a shutdown, so kShutDown stays.
        core->Move(kStopping, kIdle);
      });
    } catch (...) {
      // Lets a later Start try again when no thread could be created.
      m_core->state.store(kIdle);
      return eInsufficientResources;
    }
    return sOk;
  }

  result_t LoopStop() noexcept override { return StopThread(); }

  // zyn::IStoppable: the loop stops, then every socket hears of the shutdown.
  result_t ShutDownStop() noexcept override {
    (void)StopThread();
    ShutDown();
    return sOk;
  }

 protected:
  result_t BeforeUse() noexcept override {
    const result_t r = Start();
    // A running loop is the normal case here, not an error.
    return r == eAlreadyDone ? sOk : r;
  }

 private:
  result_t StopThread() noexcept {
    // Of several callers one wins the exchange and waits for the thread; the others get
    // eInvalidState at once.
    if (!m_core->Move(kRunning, kStopping)) return eInvalidState;
    m_core->dispatcher.Wake();
    std::lock_guard<std::mutex> guard(m_threadLock);
    Finish();
    return sOk;
  }
  // Joins the loop's thread, or lets it go when this is that thread.
  void Finish() noexcept {
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Detached, it finishes its handler and leaves the loop using
      // its own share of the Core.
      m_thread.detach();
    } else {
      m_thread.join();
    }
  }

  std::mutex m_threadLock;
  std::thread m_thread;  // guarded by m_threadLock
};

class PolledFactory : public SocketConnectionFactoryObject<PolledSlots> {
 public:
  using SocketConnectionFactoryObject::SocketConnectionFactoryObject;
  ~PolledFactory() override { ShutDown(); }

  // Neither reads nor changes the state, so it works without Run.
  result_t RunOnce(uint32_t timeoutMs) noexcept override { return m_core->dispatcher.WaitAndDispatch(timeoutMs); }

  result_t Run(ISocketRunCallback* callback, uint32_t timeoutMs) noexcept override {
    if (!m_core->Move(kIdle, kRunning)) return eInvalidState;
    objptr_t<ISocketRunCallback> held(callback);
    // Keeps the factory alive until Run returns, even if a handler or OnTurn drops the last
    // outside reference; m_core is still used after the loop.
    objptr_t<IPolledSocketConnectionFactory> self(this);
    // Without a callback `timeoutMs` is ignored, and only events or a Wake end a wait. With one
    // and a limit of 100, OnTurn runs about every 100 ms on idle sockets.
    const uint32_t limit = callback != nullptr ? timeoutMs : win::INFINITE;
    // A Stop made in this first turn ends Run before any wait.
    if (callback != nullptr) (void)callback->OnTurn(this);
    while (m_core->state.load() == kRunning) {
      if (ZYN_FAILED(m_core->dispatcher.WaitAndDispatch(limit))) m_core->Move(kRunning, kStopping);
      if (callback != nullptr) (void)callback->OnTurn(this);
    }
    // Releases the callback before the state returns to kIdle, so before another Run can begin.
    held.reset();
    m_core->Move(kStopping, kIdle);
    return sOk;
  }

  result_t LoopStop() noexcept override {
    // Does not wait for Run to leave. Until it does, the state is kStopping and a new Run gets
    // eInvalidState.
    if (!m_core->Move(kRunning, kStopping)) return eInvalidState;
    m_core->dispatcher.Wake();
    return sOk;
  }

  result_t ShutDownStop() noexcept override {
    ShutDown();
    return sOk;
  }
};

}  // namespace

// The last argument goes to the constructor. Initialize must still be called before sockets are
// opened.
result_t CreateThreadedSocketConnectionFactory(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  return CreateInstanceWithAllocator<ThreadedFactory>(locator, nullptr, iid, out, locator);
}

result_t CreatePolledSocketConnectionFactory(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  return CreateInstanceWithAllocator<PolledFactory>(locator, nullptr, iid, out, locator);
}

}  // namespace zyn::sockets
