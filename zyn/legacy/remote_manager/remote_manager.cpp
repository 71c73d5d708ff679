// zyn/legacy/remote_manager/remote_manager.cpp
#include "zyn/legacy/remote_manager/remote_manager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "platform/win/core/error.h"
#include "platform/win/core/utf8.h"
#include "platform/win/kernel32/kernel32.h"
#include "platform/win/module/module.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/tls.h"
#include "platform/win/sync/token.h"
#include "platform/win/system/computer_name.h"
#include "platform/win/system/process.h"
#include "zyn/base/trace.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/appcontainer/legacy_appcontainer.h"
#include "zyn/legacy/client_checks/client_checks.h"
#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/internal_calls/internal_server.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/legacy/rpc_procedures/client.h"
#include "zyn/legacy/rpc_procedures/impersonation.h"
#include "zyn/legacy/sessions/random.h"

namespace zyn::legacy {

// Starts and stops the process's remoting layer, keeps the table of sessions and passes served
// calls to installed targets. InitDravel counts references; the first one builds the host, opens
// these tables, sets up the endpoint and, unless told not to, runs StartServer. DeinitDravel
// undoes this at the last reference, and starts that arrive meanwhile wait on the phase.
// m_initLock guards the start state, m_sessionLock the sessions, targets and handlers,
// m_interfacesLock the proxy records and m_tokenLock the stored token. Targets and handlers are
// copied under their lock and called after it is released, so they may call back into the manager.
struct NameServiceTables {
  NamedObjectTable objects;
  PropertyTable properties;
  RunningProductTable products;
  ProcessTable processes;
};

namespace {

constexpr uint32_t kAlw = ITracer::tlALW;
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kWrn = ITracer::tlWRN;
constexpr uint32_t kInf = ITracer::tlINF;
constexpr uint32_t kDbg = ITracer::tlDBG;

// The instance id is made once per process and survives later starts.
std::atomic<uint64_t> g_instanceId{0};
// The second random value (sessions, named objects).
std::atomic<uint32_t> g_secondRandom{0};

// The process table whose endpoints the client binding looks up (the
// running layer's; null while none runs).
std::atomic<ProcessTable*> g_processTable{nullptr};
// Gives false while no layer runs and also when the recorded endpoint is empty, so a true result
// comes with a name that can be used.
bool LookupProcessEndpoint(uint32_t pid, std::string* endpoint) noexcept {
  ProcessTable* table = g_processTable.load();
  return table != nullptr && ZYN_SUCCEEDED(table->EnumProcessEndpoints(pid, 0, endpoint)) && !endpoint->empty();
}

// Writes the high half of each byte first: 0x3f gives 3 and 15, so "3f", and the 16 bytes become
// 32 digits.
std::string HexIdentifier(const uint8_t (&id)[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : id) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// What marks a client's accepted session as connected until the connection
// code binds it back to the client: it carries no service calls.
class AcceptedBinding : public ObjectImpl<IDVSessionBinding> {
 public:
  result_t SendServiceCall(DVSession*, uint16_t, range_t<const uint8_t>, std::vector<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
};

}  // namespace

// Process 1234 gives "DVRemote:1234". InitDravel and RegisterServerEndpoint both build the local
// name here, so the two agree.
std::string FormatEndpointName(uint32_t pid) { return "DVRemote:" + std::to_string(pid); }

// The connection code's part of the internal calls, for one call from
// `caller`.
class RemoteManager::InternalServer final : public IInternalCallServer {
 public:
  InternalServer(RemoteManager& manager, const CallerProcess& caller, win::RPC_BINDING_HANDLE binding)
      : m_manager(manager), m_caller(caller), m_binding(binding) {}

  result_t HandleConnect(const ConnectParams& params, const PeerAddressRecord& client, ConnectParams* reply,
                         objptr_t<DVSession>* session) noexcept override {
    // The caller must be the process it names (a network peer stays
    // unproven, as its claim of no process allows).
    const result_t judged = JudgeClaimedPid(client.processId, m_caller, m_manager.tracer().get());
    if (judged != sOk && judged != kClientNotProven) return eAccessDenied;
    // A local client in an AppContainer is accepted as itself, so that what
    // the accept makes for it is within its reach; when it cannot be
    // impersonated the connection is refused rather than accepted as this
    // server.
    std::optional<CallerImpersonation> asClient;
    if (client.processId != 0 && !params.appContainerPath.empty()) {
      // Held in the optional until the method returns, so the installed handler and the session
      // creation below both run as the client.
      asClient.emplace(m_binding, m_manager.tracer().get());
      if (!asClient->active()) return eAccessDenied;
    }
    // An installed handler takes over the accept, but only after the identity checks above; what
    // follows is the accept used without one.
    if (auto handler = m_manager.Handlers().connect) return handler(params, client, reply, session);
    RemoteProcessAddress address;
    address.processId = client.processId;
    std::memcpy(address.host, client.host, sizeof address.host);
    // A client that sends version 0 is recorded with instance 0, whatever its instance field
    // holds.
    address.instanceId = params.version != 0 ? params.instanceId : 0;
    objptr_t<DVSession> made;
    if (const result_t r = DVSession::Create(address, "client", m_manager.tracer().get(), &made); ZYN_FAILED(r))
      return r;
    // The peer's values, the binding and the state are set before AddSession, because from then on
    // other threads can find the session in the table.
    made->SetPeerValues(client.sessionId, client.salt);
    // Verified and keyed: the session takes calls from now on.
    objptr_t<AcceptedBinding> binding;
    if (const result_t r = NewObject(nullptr, nullptr, binding); ZYN_FAILED(r)) return r;
    made->SetBinding(binding.get());
    made->ExchangeState(4);
    m_manager.AddSession(made.get());
    const PeerAddressRecord& own = m_manager.ownAddress();
    // Filled after the session is in the table, so the session id in the reply can be looked up as
    // soon as the client has it.
    FillParamsAddress(own, reply);
    reply->instanceId = m_manager.instanceId();
    reply->sessionId = made->ownSessionId();
    reply->messageIntegrityCodeSalt = made->ownSalt();
    *session = made;
    return sOk;
  }
  // A nonzero process id is enough to match a session. A client with id 0 matches only a session
  // whose peer id is also 0 and whose host is the same, since 0 alone would mix up different
  // machines.
  result_t FindReusableSession(const PeerAddressRecord& client, objptr_t<DVSession>* session) noexcept override {
    std::lock_guard<std::mutex> lock(m_manager.m_sessionLock);
    for (const auto& [id, s] : m_manager.m_sessions) {
      if (s->peerProcessId() == client.processId &&
          (client.processId != 0 || std::strncmp(s->address().host, client.host, sizeof client.host) == 0)) {
        *session = s;
        return sOk;
      }
    }
    return eNotFound;
  }
  void AdoptSession(DVSession* session) noexcept override {
    if (auto handler = m_manager.Handlers().reused) handler(session);
  }

 private:
  RemoteManager& m_manager;
  CallerProcess m_caller;
  win::RPC_BINDING_HANDLE m_binding;
};

// An empty setup or listen falls back to the RPC functions. An empty host factory has no such
// fallback: InitDravel then finds no host and returns eOutOfMemory.
RemoteManager::RemoteManager(HostFactory hosts, EndpointSetup setup, ServerListen listen)
    : m_hosts(std::move(hosts)), m_setup(std::move(setup)), m_listen(std::move(listen)) {
  m_ownAddress.processId = win::GetCurrentProcessId();
  AllocateActiveCallSlotLocked();
}

// Tried in the constructor and again by InitDravel, so a slot that could not be had at first gets
// another chance; a slot already held is kept. In the constructor no lock is needed, as no other
// thread has the manager yet.
bool RemoteManager::AllocateActiveCallSlotLocked() noexcept {
  if (m_activeCallSlot != win::TLS_OUT_OF_INDEXES) return true;
  m_activeCallSlot = win::TlsAlloc();
  if (m_activeCallSlot == win::TLS_OUT_OF_INDEXES) return false;
  SetActiveCallSlot(m_activeCallSlot);
  return true;
}

RemoteManager::~RemoteManager() {
  // A rundown thread that Invoke started uses the manager to its end.
  while (m_rundowns.load() != 0) win::Sleep(20);
  SetImpersonationToken(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(m_initLock);
  ReleaseParametersLocked();
  if (m_readyEvent != nullptr) (void)win::CloseHandle(m_readyEvent);
  if (m_activeCallSlot != win::TLS_OUT_OF_INDEXES) {
    // The shared slot value is cleared only while it still names this manager's slot, as another
    // manager may have put its own there. Clearing comes before the free, so the value does not
    // name a freed index.
    if (ActiveCallSlot() == m_activeCallSlot) SetActiveCallSlot(win::TLS_OUT_OF_INDEXES);
    (void)win::TlsFree(m_activeCallSlot);
  }
}

uint32_t RemoteManager::references() const noexcept {
  std::lock_guard<std::mutex> lock(m_initLock);
  return m_references;
}

uint64_t RemoteManager::instanceId() const noexcept { return g_instanceId.load(); }

// Returns its own reference, so a caller can go on tracing after the lock is released even if
// DeinitDravel drops m_tracer meanwhile.
objptr_t<ITracer> RemoteManager::tracer() const noexcept {
  std::lock_guard<std::mutex> lock(m_initLock);
  return m_tracer;
}

objptr_t<IObject> RemoteManager::startObject() const noexcept {
  std::lock_guard<std::mutex> lock(m_initLock);
  return objptr_t<IObject>(m_parameters.object);
}

// The locator given at the start wins, but only when the start asked for an external host.
// Otherwise the core's root is asked for its locator property, and with neither the result is
// empty and a warning is traced.
objptr_t<IServiceLocator> RemoteManager::GetServiceLocator() const noexcept {
  objptr_t<IServiceLocator> locator;
  objptr_t<ITracer> t;
  {
    std::lock_guard<std::mutex> lock(m_initLock);
    t = m_tracer;
    if ((m_flags & kStartExternalHost) != 0 && m_parameters.locator != nullptr) {
      locator = objptr_t<IServiceLocator>(m_parameters.locator);
    }
  }
  if (!locator) {
    if (auto* root = reinterpret_cast<dvcore::DravelObject*>(host::GetLegacyRoot())) {
      void* value = nullptr;
      auto get = dvcore::SystemEntry<dvcore::GetPointerPropertyFn>(root, dvcore::kSysGetPointerProperty);
      if (!dvcore::Failed(get(root, dvcore::kPropServiceLocator, &value)) && value != nullptr) {
        locator = objptr_t<IServiceLocator>(static_cast<IServiceLocator*>(value));
      }
    }
  }
  if (!locator) ZYN_TRACE(t.get(), kWrn) << "rmt\tServiceLocator not found";
  return locator;
}

// Balances the AddRef calls InitDravel makes on the stored parameters. The struct is cleared
// afterwards, so a second call releases nothing.
void RemoteManager::ReleaseParametersLocked() noexcept {
  if (m_parameters.locator != nullptr) m_parameters.locator->Release();
  if (m_parameters.object != nullptr) m_parameters.object->Release();
  m_parameters = InitParameters{};
}

void RemoteManager::SetOwnRequestIdentifier(range_t<const uint8_t> data) noexcept {
  RpcSetRequestIdentifier(data.begin(), data.size());
}

// The RPC path passes m_identifier, m_tracer and the instance id on, so InitDravel must have set
// them before it calls this.
bool RemoteManager::SetUpEndpoint(const char* protseq, const char* endpoint) {
  if (m_setup) return m_setup(protseq, endpoint);
  return RpcStartServer(protseq, endpoint, m_identifier, m_tracer.get(), g_instanceId.load(), this);
}

// Only the first reference does the work; a later call just raises the count, and its flags,
// parameters and identifier are ignored. Failures before the tables are opened take the count back
// through undo, while later ones run DeinitDravel, because by then there is a loaded host to
// unload.
result_t RemoteManager::InitDravel(uint32_t flags, const InitParameters* parameters,
                                   const uint8_t* identifier) noexcept {
  std::unique_lock<std::mutex> lock(m_initLock);
  // The last DeinitDravel may be stopping the server outside the lock: a new
  // start waits for its teardown rather than be torn down by it.
  m_phaseChanged.wait(lock, [&] { return m_phase != Phase::kTearingDown; });
  // With the layer running on one reference, a second start makes the count 2 and returns at once,
  // and it then takes two DeinitDravel calls to stop the layer.
  if (++m_references != 1) return sOk;
  auto undo = [&](result_t r) {
    --m_references;
    return r;
  };
  try {
    ReleaseParametersLocked();
    if (parameters != nullptr) {
      m_parameters = *parameters;
      // The stored copy holds its own references, so the caller may release its pointers once the
      // start returns.
      if (m_parameters.locator != nullptr) m_parameters.locator->AddRef();
      if (m_parameters.object != nullptr) m_parameters.object->AddRef();
    }
    const bool external = (flags & kStartExternalHost) != 0;
    if (external && m_parameters.locator == nullptr) return undo(eInvalidArgument);
    std::unique_ptr<DravelHost> host =
        m_hosts ? m_hosts(HostRequest{external, m_parameters.locator, flags, this}) : nullptr;
    if (!host) return undo(eOutOfMemory);
    m_host = std::move(host);
    objptr_t<ITracer> tracer;
    if (const result_t r = m_host->GetTracer(&tracer); ZYN_FAILED(r)) return undo(r);
    m_tracer = tracer;
    // Traced once the host has given the layer's tracer (before it there is
    // none to trace to).
    ZYN_TRACE(m_tracer.get(), kAlw) << "rmt\tDravel loading...";

    // The generator serves published values only; its seed comes from the
    // operating system's random source, never from the process id and clock.
    uint32_t seed = 0;
    if (ZYN_SUCCEEDED(DrawSecret32(&seed))) SeedRandom(seed);
    uint64_t expected = 0;
    // The process id fills the upper half: process 0x1234 with a random value of 0xABCD0001 gives
    // 0x00001234ABCD0001.
    const uint64_t made = (uint64_t{win::GetCurrentProcessId()} << 32) | NextRandom();
    // The exchange takes effect only while the stored id is 0, so a restart makes a new value and
    // then discards it.
    g_instanceId.compare_exchange_strong(expected, made);

    // A null identifier leaves the bytes of an earlier start in place.
    if (identifier != nullptr) std::memcpy(m_identifier, identifier, sizeof m_identifier);
    SetLegacyInstanceIdentifier(m_identifier);
    if ((flags & kStartRememberWindowsSession) != 0) {
      SessionPolicy::SetOwnWindowsSessionId(RetrieveSessionId(win::GetCurrentProcessId(), m_tracer.get()));
    }
    uint32_t second = 0;
    if (ZYN_SUCCEEDED(DrawSecret32(&second))) g_secondRandom.store(second);
    // Both options are only switched on here. They outlast DeinitDravel, so a later start without
    // the flags still has them.
    if ((flags & kStartOption2) != 0) m_option2 = true;
    if ((flags & kStartOption1) != 0) m_option1 = true;

    if (!m_host->LoadCoreModule()) {
      m_tracer.reset();
      m_host.reset();
      return undo(eCoreNotLoaded);
    }
    // From here on DeinitDravel takes the host out and unloads it, which the failure paths below
    // rely on.
    m_hostUnloaded = false;
    // Held in a local until all four tables are open, so namedObjects and runningProducts give
    // null rather than a table of a half-opened set.
    auto tables = std::make_unique<NameServiceTables>();
    const uint64_t instance = g_instanceId.load();
    const struct {
      SharedTable* table;
      const char* name;
    } steps[] = {{&tables->objects, "objects"},
                 {&tables->properties, "custom properties"},
                 {&tables->products, "products"},
                 {&tables->processes, "processes"}};
    for (const auto& step : steps) {
      if (ZYN_FAILED(step.table->Init(instance, m_tracer.get()))) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tInitDravel FAILED: cannot init " << step.name << " shared table";
        // DeinitDravel takes this lock itself, so it must be released first. As m_initialized is
        // still false, the call tears down whatever the count is.
        lock.unlock();
        (void)DeinitDravel();
        return eTableNotOpened;
      }
    }
    m_tables = std::move(tables);
    m_customProperties = &m_tables->properties;
    // The table is stored before the lookup is installed, so the lookup finds it from its first
    // call.
    g_processTable = &m_tables->processes;
    SetProcessEndpointLookup(&LookupProcessEndpoint);

    // Flags of 0 stand for the default set. A nonzero coreValue adds the Windows session flag to
    // the defaults and to explicit flags alike.
    const uint32_t effective = (flags == 0 ? kDefaultStartFlags : flags) |
                               (parameters != nullptr && parameters->coreValue != 0 ? kStartRememberWindowsSession : 0);
    m_flags = effective;
    // The start goes on whether or not the connect hook could be installed.
    if ((effective & kStartAppContainerHooks) != 0) (void)InstallAlpcHooks(m_tracer.get());
    const uint64_t callback = m_parameters.callback;
    const result_t core = m_host->LoadCore(effective, m_parameters.coreValue, callback,
                                           callback != 0 ? m_parameters.callbackArgument : 0);
    if (!AllocateActiveCallSlotLocked()) {
      ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tInitDravel: cannot allocate TLS for active call - try to continue";
    }
    result_t r = core;
    // A core that failed to load gets no endpoint and no server; its result falls through to the
    // teardown at the end.
    if (ZYN_SUCCEEDED(core)) {
      const std::string endpoint = FormatEndpointName(m_ownAddress.processId);
      (void)SetUpEndpoint(m_ownAddress.port == 0 ? "ncalrpc" : "ncacn_ip_tcp", endpoint.c_str());
    }
    // Must be set before StartServer, which answers eNotInitialized without it.
    m_initialized = true;
    m_phase = Phase::kRunning;
    if (ZYN_SUCCEEDED(r) && (effective & kStartNoServer) == 0) {
      // StartServer takes the lock itself, and holding it across the call would deadlock.
      lock.unlock();
      r = StartServer();
      lock.lock();
    }
    if (ZYN_SUCCEEDED(r)) {
      ZYN_TRACE(m_tracer.get(), kAlw) << "rmt\tDravel loaded, remoting instance " << g_instanceId.load();
      return r;
    }
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tInitDravel FAILED: " << ResultCode(r);
    lock.unlock();
    (void)DeinitDravel();
    return r;
  } catch (...) {
    return undo(eUnexpected);
  }
}

// Gives up one reference and tears the layer down at the last one. Extra calls after that return
// kNotStarted and change nothing.
result_t RemoteManager::DeinitDravel() noexcept {
  std::unique_lock<std::mutex> lock(m_initLock);
  m_phaseChanged.wait(lock, [&] { return m_phase != Phase::kTearingDown; });
  if (m_references == 0) return kNotStarted;
  --m_references;
  // With a count of 2 on a running layer the first call leaves 1 and returns. On a layer that is
  // not initialized one call is enough, which is how a failed start cleans up.
  if (m_references != 0 && m_initialized) return sOk;
  m_references = 0;
  m_phase = Phase::kTearingDown;
  lock.unlock();
  // The server stops outside the lock: its rundowns take the lock.
  (void)StopServer();
  lock.lock();
  ReleaseParametersLocked();
  m_customProperties = nullptr;
  if (m_tables) {
    ProcessTable* own = &m_tables->processes;
    // Cleared only while the pointer still names this manager's table, so another manager's lookup
    // is left alone.
    if (g_processTable.compare_exchange_strong(own, nullptr)) SetProcessEndpointLookup(nullptr);
  }
  // Moved into locals so that the tables, host and tracer are destroyed at the end of the method,
  // after the lock has been released.
  std::unique_ptr<NameServiceTables> tables = std::move(m_tables);
  std::unique_ptr<DravelHost> host;
  objptr_t<ITracer> tracer;
  // The flag lets one teardown take the host. Threads that find it set, such as the rundown thread
  // of Invoke, leave the host's sessions alone.
  if (!m_hostUnloaded) {
    m_hostUnloaded = true;
    host = std::move(m_host);
    tracer = std::move(m_tracer);
  }
  m_initialized = false;
  m_phase = Phase::kIdle;
  lock.unlock();
  m_phaseChanged.notify_all();
  if (host) host->Unload();
  return sOk;
}

// Registers the server with the host, then listens, then publishes the root, and stops at the
// first of the first two steps that fails. A call on a started server returns sOk and does
// nothing.
result_t RemoteManager::StartServer() noexcept {
  DravelHost* host = nullptr;
  ITracer* tracer = nullptr;
  uint64_t callback = 0;
  uint64_t argument = 0;
  {
    std::lock_guard<std::mutex> lock(m_initLock);
    if (!m_initialized) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tDVInitialize should be called first";
      return eNotInitialized;
    }
    if (m_started) return sOk;
    host = m_host.get();
    tracer = m_tracer.get();
    callback = m_parameters.callback;
    argument = callback != 0 ? m_parameters.callbackArgument : 0;
  }
  result_t r = host->RegisterServer(callback, argument);
  if (ZYN_SUCCEEDED(r)) {
    (void)PrepareCrashScribe();
    // Installed before the interfaces listen, so a fault in the very first served call already has
    // a reporter.
    SetFatalFaultReporter(&ReportFatalFault);
    win::InstallSignalBridge();
    const bool listening = m_listen ? m_listen(true) : RpcRegisterInterfaces(tracer);
    if (!listening) r = eUnexpected;
  }
  // Signalled after a failure too, so a waiter is not left hanging: the event says that the start
  // is over, not that it succeeded.
  SignalServerReady();
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kAlw) << "rmt\tStartServer FAILED: " << ResultCode(r);
    return r;
  }
  (void)host->PublishRoot();
  ZYN_TRACE(tracer, kAlw) << "rmt\tDravel remote server started for product " << HexIdentifier(m_identifier);
  m_started = true;
  return sOk;
}

// Refuses new calls first, then lets go of the sessions, then waits for rundowns. m_initialized is
// cleared even when the server never ran, so StartServer needs a fresh InitDravel first.
result_t RemoteManager::StopServer() noexcept {
  ITracer* tracer = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_initLock);
    m_initialized = false;
    // The exchange lets a single caller do the stop; a second one, or one on a server that never
    // started, returns here.
    if (!m_started.exchange(false)) return sOk;
    tracer = m_tracer.get();
  }
  ZYN_TRACE(tracer, kAlw) << "rmt\tRPC stoping server...";
  if (m_listen) {
    (void)m_listen(false);
  } else {
    RpcUnregisterInterfaces();
  }
  {
    std::lock_guard<std::mutex> lock(m_initLock);
    // The event stays set until it is reset, so without this a waiter on the next start would go
    // through at once.
    if (m_readyEvent != nullptr) (void)win::ResetEvent(m_readyEvent);
  }
  std::map<uint64_t, objptr_t<DVSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    // Swapped out so that the waits below run without m_sessionLock. Lookups made during them find
    // an empty table instead of blocking.
    sessions.swap(m_sessions);
  }
  for (auto& [id, s] : sessions) s->WaitForLockedSession();
  sessions.clear();  // released after the lock
  // Rundowns take the initialisation lock: none is held here.
  for (uint32_t running = m_rundowns.load(); running != 0; running = m_rundowns.load()) {
    ZYN_TRACE(tracer, kInf) << "rmt\tWaiting for running rundown threads - " << running;
    win::Sleep(20);
  }
  ZYN_TRACE(tracer, kAlw) << "rmt\tRPC server stopped for product " << HexIdentifier(m_identifier);
  return sOk;
}

// Port 0 means the local protocol with the process's endpoint name; any other port means TCP. The
// computer name becomes the host part of the own address first, and a failure there ends the call
// before an endpoint is tried.
result_t RemoteManager::RegisterServerEndpoint(uint32_t firstPort, bool retry) noexcept {
  try {
    char16_t name[64] = {};
    uint32_t units = 64;
    if (!win::GetComputerNameW(name, &units)) return eUnexpected;
    const std::optional<std::string> host = win::Utf16ToUtf8(std::u16string_view(name, units));
    if (!host || ZYN_FAILED(SetHost(&m_ownAddress, *host))) return eUnexpected;
    m_ownAddress.port = firstPort;
    for (uint32_t attempt = 0; attempt < kEndpointTries; ++attempt) {
      const bool local = m_ownAddress.port == 0;
      const std::string endpoint =
          local ? FormatEndpointName(m_ownAddress.processId) : std::to_string(m_ownAddress.port);
      if (SetUpEndpoint(local ? "ncalrpc" : "ncacn_ip_tcp", endpoint.c_str())) return sOk;
      if (!retry) break;
      // With 5000 as the first port and that one taken, 5001 is tried next and stays in
      // m_ownAddress if it works. That port is what peers are told, and InitDravel picks its
      // protocol by it.
      ++m_ownAddress.port;
    }
    return eUnspecified;
  } catch (...) {
    return eUnexpected;
  }
}

// A session already stored under the same id is replaced; TryAddSession is the one that keeps it.
void RemoteManager::AddSession(DVSession* session) {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  m_sessions[session->ownSessionId()] = objptr_t<DVSession>(session);
}

void RemoteManager::RemoveSession(uint64_t ownSessionId) {
  // Declared before the lock guard and so destroyed after it: if this is the last reference, the
  // session's destructor runs without m_sessionLock.
  objptr_t<DVSession> gone;
  std::lock_guard<std::mutex> lock(m_sessionLock);
  auto it = m_sessions.find(ownSessionId);
  if (it == m_sessions.end()) return;
  gone = std::move(it->second);
  m_sessions.erase(it);
}

size_t RemoteManager::sessionCount() const {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  return m_sessions.size();
}

// Compares just the low 32 bits of the ids, so a context value of 7 finds session
// 0x0000000500000007. If several share those bits, the lowest id wins, as the map is ordered.
result_t RemoteManager::FindSession(uint32_t contextValue, objptr_t<DVSession>* out) noexcept {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  for (const auto& [id, s] : m_sessions) {
    if (static_cast<uint32_t>(id) == contextValue) {
      *out = s;
      return sOk;
    }
  }
  return eNotFound;
}

result_t RemoteManager::RundownClient(uint32_t contextValue, bool) noexcept {
  RundownScope counted(*this);
  objptr_t<DVSession> session;
  if (ZYN_FAILED(FindSession(contextValue, &session))) return eNotFound;
  // Removed before the handler runs, so the handler sees a session that lookups no longer find.
  // The local reference keeps it alive until the handler returns.
  RemoveSession(session->ownSessionId());
  if (auto handler = Handlers().rundown) handler(session.get());
  return sOk;
}

// Also true before the server has started and after StopServer, not only during a teardown.
bool RemoteManager::IsStopping() noexcept {
  std::lock_guard<std::mutex> lock(m_initLock);
  return m_phase == Phase::kTearingDown || !m_started;
}

result_t RemoteManager::ServeV3(win::RPC_BINDING_HANDLE binding, range_t<const uint8_t> request,
                                std::vector<uint8_t>* reply) noexcept {
  // The tracer reference made in this expression lasts until the call returns, so the bare pointer
  // stays valid throughout.
  return ServeV3Request(*this, binding, request, reply, tracer().get());
}

result_t RemoteManager::ServeV4(win::RPC_BINDING_HANDLE binding, RpcProtocolProcessorIn& reader,
                                RpcProtocolProcessorOut& writer) noexcept {
  return ServeV4Request(*this, binding, reader, writer, tracer().get());
}

// Matches the full 64-bit id, unlike FindSession, which is given only the low half.
result_t RemoteManager::FindSessionById(uint64_t id, objptr_t<DVSession>* out) noexcept {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return eNotFound;
  *out = it->second;
  return sOk;
}

result_t RemoteManager::ServeInternalCall(DVSession* session, win::RPC_BINDING_HANDLE binding,
                                          range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept {
  const objptr_t<ITracer> t = tracer();
  // Who is calling is taken from the binding, not from the message, and HandleConnect judges the
  // process id a client claims against it.
  const CallerProcess caller = QueryCallerProcess(binding, t.get());
  InternalServer server(*this, caller, binding);
  // A copy, because the instance id is kept apart from m_ownAddress and has to be filled in for
  // the peer.
  PeerAddressRecord own = m_ownAddress;
  own.instanceId = g_instanceId.load();
  return HandleInternalCall(session, server, caller, own, data, t.get(), out);
}

result_t RemoteManager::ServeLegacyCall(DVSession* session, win::RPC_BINDING_HANDLE binding,
                                        range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept {
  CallTarget target;
  {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    // A running call keeps this copy, so SetLegacyTarget may swap the target at any moment without
    // disturbing it.
    target = m_legacyTarget;
  }
  if (!target) return eNotImplemented;
  const objptr_t<ITracer> t = tracer();
  // The call may ask to run as its client; whatever is left impersonated
  // is reverted when the call ends.
  RpcCallImpersonation impersonation(binding, t.get());
  return RunServedRoutine("rpc_send_receive_server", t.get(), [&] {
    // A call without a binding has no client to run as, so the target is given null instead of the
    // impersonation object.
    return target(session, binding != nullptr ? &impersonation : nullptr, data, out);
  });
}

result_t RemoteManager::ServeFrameworkMessage(DVSession* session, win::RPC_BINDING_HANDLE binding,
                                              range_t<const uint8_t> payload, HandleVector* handles,
                                              std::vector<uint8_t>* out) noexcept {
  FrameworkTarget target;
  {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    target = m_frameworkTarget;
  }
  if (!target) return eNotImplemented;
  const objptr_t<ITracer> t = tracer();
  // A message without handles runs as the process's stored default
  // identity; one with handles as the server itself.
  bool stored = false;
  // A null list counts as no handles.
  if (handles == nullptr || handles->size() == 0) {
    const result_t impersonated = ImpersonateStoredToken();
    ZYN_TRACE(t.get(), kDbg) << "rmt\tdefault token impersonation result: " << ResultCode(impersonated);
    // Remembered so that the revert at the end is made only if the token was really taken on. With
    // no token stored the message still runs, under the thread's current identity.
    stored = ZYN_SUCCEEDED(impersonated);
  }
  result_t r = eUnexpected;
  {
    RpcCallImpersonation impersonation(binding, t.get());
    r = target(session, &impersonation, payload, handles, out);
  }  // reverts what the stub left impersonated
  if (stored) (void)RevertImpersonation();
  return r;
}

void RemoteManager::SetReadyEventOpener(ReadyEventOpener opener) {
  std::lock_guard<std::mutex> lock(m_initLock);
  m_readyOpener = std::move(opener);
}

win::HANDLE RemoteManager::serverReadyEvent() const noexcept {
  std::lock_guard<std::mutex> lock(m_initLock);
  return m_readyEvent;
}

// Makes the event at the first signal and keeps it for later starts. It is a manual-reset event,
// so waiters that come late still pass. If it cannot be made nothing is signalled, and the next
// call tries again.
void RemoteManager::SignalServerReady() noexcept {
  std::lock_guard<std::mutex> lock(m_initLock);
  if (m_readyEvent == nullptr) {
    m_readyEvent = m_readyOpener ? m_readyOpener() : win::CreateEventW(nullptr, true, false, nullptr);
  }
  if (m_readyEvent != nullptr) (void)win::SetEvent(m_readyEvent);
}

// Takes ownership of both handles and releases the pair held before; two nulls just release. The
// swap is made under the lock and the slower release after it.
void RemoteManager::SetImpersonationToken(win::HANDLE token, win::HANDLE profile) noexcept {
  win::HANDLE oldToken = nullptr;
  win::HANDLE oldProfile = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_tokenLock);
    oldToken = std::exchange(m_token, token);
    oldProfile = std::exchange(m_profile, profile);
  }
  // Unloading a profile needs the token it was loaded with, so the token is closed second.
  if (oldProfile != nullptr) (void)win::UnloadUserProfile(oldToken, oldProfile);
  if (oldToken != nullptr) (void)win::CloseHandle(oldToken);
}

// Holds m_tokenLock through the system call, so SetImpersonationToken cannot swap out and close
// the token while it is being used.
result_t RemoteManager::ImpersonateStoredToken() noexcept {
  std::lock_guard<std::mutex> lock(m_tokenLock);
  if (m_token == nullptr) return eInvalidHandle;
  if (!win::ImpersonateLoggedOnUser(m_token)) return Win32ErrorToResult(win::GetLastError());
  return sOk;
}

result_t RemoteManager::RevertImpersonation() noexcept {
  return win::RevertToSelf() ? sOk : Win32ErrorToResult(win::GetLastError());
}

void RemoteManager::SetFrameworkTarget(FrameworkTarget target) {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  m_frameworkTarget = std::move(target);
}

void RemoteManager::SetConnectionHandlers(ConnectionHandlers handlers) {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  m_handlers = std::move(handlers);
}

// Returns a copy, so a handler runs without m_sessionLock and may add or remove sessions itself.
RemoteManager::ConnectionHandlers RemoteManager::Handlers() const {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  return m_handlers;
}

// Clears what outlives DeinitDravel, the two options and the ready event, so that one test's start
// does not shape the next.
void RemoteManager::EndProcessStateForTests() noexcept {
  std::lock_guard<std::mutex> lock(m_initLock);
  m_option1 = false;
  m_option2 = false;
  if (m_readyEvent != nullptr) (void)win::CloseHandle(std::exchange(m_readyEvent, nullptr));
}

// The pointer is good only until DeinitDravel destroys the tables; null while the layer is not
// running.
NamedObjectTable* RemoteManager::namedObjects() noexcept {
  std::lock_guard<std::mutex> lock(m_initLock);
  return m_tables ? &m_tables->objects : nullptr;
}

// Reads the table as 8-byte method slots and looks for a marker word that ends them. In 48 bytes
// with the marker at word 6, the method count is 6 * 4 / 8 = 3, the version is word 7 and the
// extended value words 8 and 9. Without a marker the count is 48 / 8 = 6.
RemoteInterfaceRecord ParseRemoteInterfaceTable(uint32_t id, const void* table, uint32_t size,
                                                ITracer* tracer) noexcept {
  RemoteInterfaceRecord record;
  record.interfaceId = id;
  record.methodCount = size / 8;
  // A null or single-slot table is not scanned and keeps the count its size gives.
  if (table == nullptr || size <= 8) return record;
  const auto* bytes = static_cast<const uint8_t*>(table);
  const uint32_t words = size / 4;
  for (uint32_t k = 0; k < words; ++k) {
    uint32_t word = 0;
    // Copied rather than read through a pointer, so the table may have any alignment.
    std::memcpy(&word, bytes + size_t{k} * 4, 4);
    if (word != kExtendedProxyMarker) continue;
    record.methodCount = k * 4 / 8;
    if (k + 1 < words) std::memcpy(&record.version, bytes + size_t{k + 1} * 4, 4);
    // The value spans words k + 2 and k + 3, so both must lie inside the table; when they do not,
    // the field keeps its default.
    if (k + 3 < words) std::memcpy(&record.extended, bytes + size_t{k + 2} * 4, 8);
    ZYN_TRACE(tracer, kDbg) << "rmt\tExtended proxy for " << id << " detected, version " << record.version;
    break;
  }
  return record;
}

// Stores the parsed record first, then tells the host. With no host loaded it returns
// eNotInitialized, yet the record stays and FindRemoteInterface finds it.
result_t RemoteManager::RegisterRemoteInterface(uint32_t id, const void* table, uint32_t size, uint32_t objectSize,
                                                const void* extra) noexcept {
  if (table == nullptr) return eInvalidArgument;
  const objptr_t<ITracer> t = tracer();
  const RemoteInterfaceRecord record = ParseRemoteInterfaceTable(id, table, size, t.get());
  try {
    std::lock_guard<std::mutex> lock(m_interfacesLock);
    // Inserting at the lower bound keeps the list sorted by id, which the binary search in
    // FindRemoteInterface depends on. An id registered again replaces its record, so ids stay
    // unique.
    auto it = std::lower_bound(m_interfaces.begin(), m_interfaces.end(), id,
                               [](const RemoteInterfaceRecord& r, uint32_t v) { return r.interfaceId < v; });
    if (it != m_interfaces.end() && it->interfaceId == id) {
      *it = record;
    } else {
      m_interfaces.insert(it, record);
    }
  } catch (const std::bad_alloc&) {
    ZYN_TRACE(t.get(), kErr) << "rmt\tCannot store info for proxy " << id;
    return eOutOfMemory;
  }
  std::lock_guard<std::mutex> lock(m_initLock);
  if (!m_host || m_hostUnloaded) return eNotInitialized;
  // Called under m_initLock so that DeinitDravel cannot take the host away meanwhile; the host
  // must therefore not call back into methods that take this lock. It gets the count up to the
  // marker, not the one the size gives.
  return m_host->RegisterServerInterface(id, table, record.methodCount, objectSize, extra);
}

// A null out is allowed and just asks whether the id is registered.
bool RemoteManager::FindRemoteInterface(uint32_t id, RemoteInterfaceRecord* out) const noexcept {
  std::lock_guard<std::mutex> lock(m_interfacesLock);
  auto it = std::lower_bound(m_interfaces.begin(), m_interfaces.end(), id,
                             [](const RemoteInterfaceRecord& r, uint32_t v) { return r.interfaceId < v; });
  if (it == m_interfaces.end() || it->interfaceId != id) return false;
  if (out != nullptr) *out = *it;
  return true;
}

RunningProductTable* RemoteManager::runningProducts() noexcept {
  std::lock_guard<std::mutex> lock(m_initLock);
  return m_tables ? &m_tables->products : nullptr;
}

// Gives false and leaves the table as it was when the id is already in use, so the caller can tell
// a clash from a success.
bool RemoteManager::TryAddSession(DVSession* session) {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  return m_sessions.emplace(session->ownSessionId(), objptr_t<DVSession>(session)).second;
}

void RemoteManager::SetLegacyTarget(CallTarget target) {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  m_legacyTarget = std::move(target);
}

}  // namespace zyn::legacy
