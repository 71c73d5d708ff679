// zyn/legacy/remote_manager/remote_manager.h
//
// `zyn::legacy::RemoteManager`, the process-wide state of the legacy remote
// layer: the reference-counted start (`InitDravel`) and its reverse
// (`DeinitDravel`), the layer's RPC server on "DVRemote:<pid>" (or a TCP
// port, `RegisterServerEndpoint`), the sessions the server routines find,
// and what the procedures 4 and 5 dispatch to. Also the layer's exception
// filter `WriteCrashDump` and `DetectAppContainer`.
//
//   RemoteManager manager(hostFactory);
//   r = manager.InitDravel(0, &parameters, identifier);  ...  manager.DeinitDravel();
// Thread-safe. InitDravel holds the initialisation lock across the host's
// start calls and the endpoint set-up (starts are serialised); the server
// routines, StartServer's listening and StopServer hold no lock across a
// call into the runtime, a session or a call target.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/win/seh/seh.h"
#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/internal_calls/connect_params.h"
#include "zyn/legacy/rpc_procedures/server.h"
#include "zyn/legacy/server_entry/server_entry.h"
#include "zyn/legacy/sessions/session.h"
#include "zyn/transport/call_impersonation.h"

namespace zyn::legacy {

namespace dvcore {
struct DravelObject;
}
class NamedObjectTable;
class RunningProductTable;
class ProxyRecords;

// Results of the start and stop.
inline constexpr result_t eCoreNotLoaded = static_cast<result_t>(0x800001C4u);
inline constexpr result_t eTableNotOpened = static_cast<result_t>(0x800000C3u);
// DeinitDravel without InitDravel (not a failure).
inline constexpr result_t kNotStarted = 71;
// Tries of RegisterServerEndpoint.
inline constexpr uint32_t kEndpointTries = 200;

// Start flags of InitDravel.
inline constexpr uint32_t kStartExternalHost = 1u << 24;
inline constexpr uint32_t kStartRememberWindowsSession = 1u << 25;
inline constexpr uint32_t kStartOption1 = 1u << 26;
inline constexpr uint32_t kStartOption2 = 1u << 27;
inline constexpr uint32_t kStartNoServer = 1u << 28;
inline constexpr uint32_t kStartAppContainerHooks = 1u << 29;
inline constexpr uint32_t kStartFreeCoreAtUnload = 1u << 31;
inline constexpr uint32_t kDefaultStartFlags = 9;

// The notification callback of InitDravel's parameters: (root, argument, 0)
// while the core registers the layer, (root, argument, 1) once the server
// object is registered.
using DravelNotifyFn = void (*)(void* root, uint64_t argument, uint32_t stage);

// zyn::legacy::InitParameters: the five values of InitDravel.
struct InitParameters {
  uint64_t coreValue = 0;              // handed on to the core
  uint64_t callbackArgument = 0;       // the notification callback's argument
  uint64_t callback = 0;               // the notification callback (0: none)
  IServiceLocator* locator = nullptr;  // the caller's framework locator (a reference is kept)
  IObject* object = nullptr;           // a framework object (a reference is kept)
};

class RemoteManager;
class PropertyTable;

// zyn::legacy::DravelHost: the older framework's host as the remote manager
// drives it; zyn/legacy/loaders has the two hosts (the framework host loads
// the core itself, the external host adopts the caller's). Called under the
// manager's initialisation lock, from one thread at a time; results are
// legacy codes (negative: failure).
struct DravelHost {
  // Slot 0. Ends the host (the external host releases its locator).
  virtual ~DravelHost() = default;
  // Slot 1. Loads the core module; false when it cannot (traced).
  virtual bool LoadCoreModule() noexcept = 0;
  // Slot 2. Starts the core with the effective flags, the value for the core
  // and the notification callback with its argument (0: none).
  [[nodiscard]] virtual result_t LoadCore(uint32_t flags, uint64_t coreValue, uint64_t callback,
                                          uint64_t callbackArgument) noexcept = 0;
  // Slot 3. Creates and registers the layer's server object; the callback
  // (when given) is told with (root, argument, 1).
  [[nodiscard]] virtual result_t RegisterServer(uint64_t callback, uint64_t callbackArgument) noexcept = 0;
  // Slot 4. Withdraws the published root and unloads the core.
  virtual void Unload() noexcept = 0;
  // Slot 5. Sends a message of `messageClass` to the server object.
  [[nodiscard]] virtual result_t SendServerMessage(uint32_t messageClass, const void* data,
                                                   uint32_t parameter) noexcept = 0;
  // Slot 6. The server object (null before RegisterServer).
  virtual void* GetServerObject() noexcept = 0;
  // Slot 7. Registers a server interface of the layer with the core.
  [[nodiscard]] virtual result_t RegisterServerInterface(uint32_t interfaceId, const void* methodTable,
                                                         uint32_t methodCount, uint32_t objectSize,
                                                         const void* extra) noexcept = 0;
  // Slot 8. Creates a remote root proxy under `parent` into *out.
  [[nodiscard]] virtual result_t CreateRootObject(void* parent, void** out) noexcept = 0;
  // Slot 9. Publishes the root once the server listens.
  [[nodiscard]] virtual result_t PublishRoot() noexcept = 0;
  // Slot 10. The layer's tracer (AddRef'd in `*out`, may be null with 0).
  [[nodiscard]] virtual result_t GetTracer(objptr_t<ITracer>* out) noexcept = 0;
};

// zyn::legacy::InertDravelHost: a host that does nothing in every slot: its
// core is there, nothing is registered or published, there is no server
// object and no tracer. The external host builds on it (the caller runs the
// core), and tests override the slots they watch.
class InertDravelHost : public DravelHost {
 public:
  bool LoadCoreModule() noexcept override { return true; }
  result_t LoadCore(uint32_t, uint64_t, uint64_t, uint64_t) noexcept override { return sOk; }
  result_t RegisterServer(uint64_t, uint64_t) noexcept override { return sOk; }
  void Unload() noexcept override {}
  result_t SendServerMessage(uint32_t, const void*, uint32_t) noexcept override { return sOk; }
  void* GetServerObject() noexcept override { return nullptr; }
  result_t RegisterServerInterface(uint32_t, const void*, uint32_t, uint32_t, const void*) noexcept override {
    return sOk;
  }
  result_t CreateRootObject(void*, void** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return sOk;
  }
  result_t PublishRoot() noexcept override { return sOk; }
  result_t GetTracer(objptr_t<ITracer>* out) noexcept override {
    out->reset();
    return sOk;
  }
};

// zyn::legacy::HostRequest: what a host is made for: the external host
// (kStartExternalHost) on the caller's locator, the start flags (each host
// stores them in the manager's flag word), the manager.
struct HostRequest {
  bool external = false;
  IServiceLocator* locator = nullptr;
  uint32_t flags = 0;
  RemoteManager* manager = nullptr;
};

// zyn::legacy::HostFactory: makes the host; null when memory runs out.
using HostFactory = std::function<std::unique_ptr<DravelHost>(const HostRequest& request)>;

// zyn::legacy::EndpointSetup: sets up the layer's RPC server on one
// endpoint (the runtime's RpcStartServer); false when refused.
using EndpointSetup = std::function<bool(const char* protseq, const char* endpoint)>;

// zyn::legacy::ServerListen: starts (true) or stops (false) listening (the
// interface registration); false when refused.
using ServerListen = std::function<bool(bool on)>;

// zyn::legacy::ReadyEventOpener: creates or opens this process's
// server-ready event (the named event other processes wait on); null when it
// cannot. Without one the manager keeps an event of its own.
using ReadyEventOpener = std::function<win::HANDLE()>;

// zyn::legacy::FormatEndpointName(): "DVRemote:<pid>".
std::string FormatEndpointName(uint32_t pid);

// zyn::legacy::RemoteInterfaceRecord: an interface of the older framework
// registered for remoting (RemoteManager::RegisterRemoteInterface).
struct RemoteInterfaceRecord {
  uint32_t interfaceId = 0;
  uint32_t methodCount = 0;
  uint32_t version = 0;   // of an extended proxy (0: not extended)
  uint64_t extended = 0;  // the extended proxy's value
};
// The marker that ends the method entries of an extended proxy's table.
inline constexpr uint32_t kExtendedProxyMarker = 0xFF1234FFu;

// zyn::legacy::ParseRemoteInterfaceTable()
//
// The record of interface `id` from its method table of `size` bytes: the
// count is size / 8, unless the table is longer than 8 bytes and holds the
// marker: at 32-bit word k, the count is k * 4 / 8, the word after it the
// version (traced at 800 "rmt\tExtended proxy for "), the 8 bytes after
// that the extended value (each 0 where the table ends first). Nothing is
// read outside the table.
RemoteInterfaceRecord ParseRemoteInterfaceTable(uint32_t id, const void* table, uint32_t size,
                                                ITracer* tracer) noexcept;

// zyn::legacy::RemoteManager
class RemoteManager final : public ObjectImpl<ILegacyRpcServerSink>, public ILegacyServerContext {
 public:
  // A manager with its host factory; the endpoint and listening steps are
  // the runtime's unless given (tests give fakes).
  explicit RemoteManager(HostFactory hosts, EndpointSetup setup = {}, ServerListen listen = {});
  ~RemoteManager() override;
  RemoteManager(const RemoteManager&) = delete;
  RemoteManager& operator=(const RemoteManager&) = delete;

  // RemoteManager::InitDravel()
  //
  // The first reference (0 -> 1) starts the layer: host, tracer, generator,
  // instance id (once per process), identifier and its CRC-32, the core
  // module (false: eCoreNotLoaded, count back to 0), the name-service
  // tables (failure: eTableNotOpened, torn down), the core, the own
  // endpoint, and the server unless kStartNoServer. Later references return
  // 0 at once. A call while the last DeinitDravel tears the layer down waits
  // for it and then starts afresh. A failed start leaves the count as it
  // was. eInvalidArgument for an external host without a locator.
  [[nodiscard]] result_t InitDravel(uint32_t flags, const InitParameters* parameters,
                                    const uint8_t* identifier) noexcept;
  // RemoteManager::DeinitDravel()
  //
  // kNotStarted at count 0; 0 while references remain; the last one stops
  // the server, unloads the host and closes the tables (the manager is
  // "tearing down" meanwhile: InitDravel waits), then 0.
  [[nodiscard]] result_t DeinitDravel() noexcept;
  // eNotInitialized before InitDravel (traced); 0 when already started;
  // else the host's RegisterServer, listening (refused: eUnexpected), the
  // root published.
  [[nodiscard]] result_t StartServer() noexcept;
  // Stops listening, resets the server-ready event, drops every session and
  // waits (20 ms steps, traced) until no rundown runs. Always 0.
  result_t StopServer() noexcept;
  // The computer name and `firstPort` into the own address, then up to 200
  // endpoint set-ups ("DVRemote:<pid>" over "ncalrpc" with port 0, else the
  // port over "ncacn_ip_tcp"), the port stepped after each refusal when
  // `retry`; one try without. All refused: eUnspecified.
  [[nodiscard]] result_t RegisterServerEndpoint(uint32_t firstPort, bool retry) noexcept;

  // What the manager keeps for the process's life beyond its stops, ended
  // with the layer stopped, so that the next start in the process makes its
  // own (tests only: each test's start is its own): the two start options
  // (kept once set) cleared, the server-ready event (opened on the first
  // start) closed.
  void EndProcessStateForTests() noexcept;

  // Values.
  uint32_t references() const noexcept;
  bool initialized() const noexcept { return m_initialized.load(); }
  bool started() const noexcept { return m_started.load(); }
  uint64_t instanceId() const noexcept;
  // The layer's tracer (kept by the caller for its use).
  objptr_t<ITracer> tracer() const noexcept;
  // The framework object of the start's parameters (null: none given).
  objptr_t<IObject> startObject() const noexcept;
  // The framework service locator of the layer: the one the legacy root
  // holds (its pointer property 0x20C000E7), or on an external host the
  // caller's; neither: traced at 500 "rmt\tServiceLocator not found" and
  // null.
  objptr_t<IServiceLocator> GetServiceLocator() const noexcept;
  const PeerAddressRecord& ownAddress() const noexcept { return m_ownAddress; }
  // The own address record's identifier: writes the first min(size, 16)
  // bytes of `data` into what this process's server requires at the start
  // of every request not over local RPC, from the next request on (the rest
  // unchanged; until written, the identifier given to InitDravel, which the
  // peers of the product send). Kept across server restarts. Any thread.
  void SetOwnRequestIdentifier(range_t<const uint8_t> data) noexcept;
  // The start flags word: the hosts store the flags of a start in it
  // (kStartFreeCoreAtUnload decides whether the core is freed at unload).
  uint32_t startFlagsWord() const noexcept { return m_startFlagsWord.load(); }
  void SetStartFlagsWord(uint32_t word) noexcept { m_startFlagsWord.store(word); }
  // The custom-properties table while the layer runs (null otherwise); the
  // root's custom-property entries go there. Lock-free: the core calls them
  // during the start, under the initialisation lock.
  PropertyTable* customProperties() const noexcept { return m_customProperties.load(); }
  // The server-ready event: made at the first StartServer (through the
  // opener when one is set) and signalled whatever its result, reset by
  // StopServer, closed with the manager. Null before.
  void SetReadyEventOpener(ReadyEventOpener opener);
  win::HANDLE serverReadyEvent() const noexcept;

  // Rundowns running (the RPC runtime's context rundowns and the connection
  // code's); StopServer waits for them. RundownScope counts one while it
  // lives.
  class RundownScope {
   public:
    explicit RundownScope(RemoteManager& manager) noexcept : m_manager(manager) { ++manager.m_rundowns; }
    ~RundownScope() { --m_manager.m_rundowns; }
    RundownScope(const RundownScope&) = delete;
    RundownScope& operator=(const RundownScope&) = delete;

   private:
    RemoteManager& m_manager;
  };
  uint32_t runningRundowns() const noexcept { return m_rundowns.load(); }
  // The thread-local slot of the active call that call tracking uses
  // (allocated by the constructor, else by InitDravel; 0xFFFFFFFF: none,
  // the sessions keep their own then).
  uint32_t activeCallSlot() const noexcept { return m_activeCallSlot; }

  // The process's stored default identity (remote API slot 46): the token
  // and its loaded user profile, both owned from now on; the previous pair is
  // released (profile unloaded, token closed). Null, null forgets it.
  void SetImpersonationToken(win::HANDLE token, win::HANDLE profile) noexcept;
  // The calling thread impersonates the stored token; 0, or the Windows
  // error mapped (no token stored: eInvalidHandle).
  [[nodiscard]] result_t ImpersonateStoredToken() noexcept;
  // The calling thread reverts to its own identity; 0.
  [[nodiscard]] result_t RevertImpersonation() noexcept;

  // The own session registry (the connection code adds; tests too).
  void AddSession(DVSession* session);
  void RemoveSession(uint64_t ownSessionId);
  size_t sessionCount() const;

  // ILegacyRpcServerSink
  [[nodiscard]] result_t FindSession(uint32_t contextValue, objptr_t<DVSession>* out) noexcept override;
  [[nodiscard]] result_t RundownClient(uint32_t contextValue, bool rundown) noexcept override;
  bool IsStopping() noexcept override;
  [[nodiscard]] result_t ServeV3(win::RPC_BINDING_HANDLE binding, range_t<const uint8_t> request,
                                 std::vector<uint8_t>* reply) noexcept override;
  [[nodiscard]] result_t ServeV4(win::RPC_BINDING_HANDLE binding, RpcProtocolProcessorIn& reader,
                                 RpcProtocolProcessorOut& writer) noexcept override;

  // ILegacyServerContext
  [[nodiscard]] result_t FindSessionById(uint64_t id, objptr_t<DVSession>* out) noexcept override;
  [[nodiscard]] result_t ServeInternalCall(DVSession* session, win::RPC_BINDING_HANDLE binding,
                                           range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept override;
  [[nodiscard]] result_t ServeLegacyCall(DVSession* session, win::RPC_BINDING_HANDLE binding,
                                         range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept override;
  [[nodiscard]] result_t ServeFrameworkMessage(DVSession* session, win::RPC_BINDING_HANDLE binding,
                                               range_t<const uint8_t> payload, HandleVector* handles,
                                               std::vector<uint8_t>* out) noexcept override;

  // What a served legacy call reaches (the core's dispatch; none:
  // eNotImplemented): with the call's impersonation of its RPC client
  // (valid for the call; null when the call came without a binding).
  using CallTarget = std::function<result_t(DVSession*, transport::ICallImpersonation*, range_t<const uint8_t>,
                                            std::vector<uint8_t>*)>;
  void SetLegacyTarget(CallTarget target);
  // What a served framework message reaches (the framework stubs over the
  // bridge; none: eNotImplemented): with the call's impersonation of its RPC
  // client (valid for the call) and the file handles the message carried
  // (null or empty without; prepared by the packet's rules, owned by the
  // caller and closed after the call). A message without handles runs with
  // the stored default identity impersonated (when one is stored);
  // whatever the stub leaves impersonated is reverted afterwards.
  using FrameworkTarget = std::function<result_t(DVSession*, transport::ICallImpersonation*, range_t<const uint8_t>,
                                                 const HandleVector*, std::vector<uint8_t>*)>;
  void SetFrameworkTarget(FrameworkTarget target);
  // zyn::legacy::RemoteManager::ConnectionHandlers: what the connection
  // code takes over (each may be empty; each is called without locks).
  struct ConnectionHandlers {
    // An incoming Connect once the caller passed the client check (none:
    // the session is accepted here). `client` is the caller's record with
    // its verified process id; `*reply` gets this side's values; a negative
    // result refuses the client, a success (3 too) is the call's result.
    std::function<result_t(const ConnectParams& params, const PeerAddressRecord& client, ConnectParams* reply,
                           objptr_t<DVSession>* session)>
        connect;
    // A session whose client the runtime ran down, after it left the registry.
    std::function<void(DVSession* session)> rundown;
    // A session a ReuseSession moved over to the peer's new session (keyed
    // for the peer from then on).
    std::function<void(DVSession* session)> reused;
  };
  void SetConnectionHandlers(ConnectionHandlers handlers);
  // RemoteManager::RegisterRemoteInterface()
  //
  // Records interface `id` (ParseRemoteInterfaceTable; an interface
  // recorded before is updated) under the interfaces lock, then registers it
  // with the core through the host (slot 7, with the record's method count,
  // `objectSize` and `extra`). eInvalidArgument for a null table;
  // eOutOfMemory (traced "rmt\tCannot store info for proxy "); eNotInitialized
  // when no host runs (the record stays); else the host's result. Takes the
  // initialisation lock: not to be called from within the host's own start
  // calls.
  [[nodiscard]] result_t RegisterRemoteInterface(uint32_t id, const void* table, uint32_t size, uint32_t objectSize,
                                                 const void* extra) noexcept;
  // The record of interface `id`; false when it was never registered.
  bool FindRemoteInterface(uint32_t id, RemoteInterfaceRecord* out) const noexcept;
  // Slot 1, Invoke: one legacy call of `method` with `flags` on `object`, a
  // proxy of the layer's records or an object of the core of an interface
  // registered here whose data begins with a live connection and the
  // handle its calls go to (InvokeObject; such a call carries flag bit 3):
  // 0x80000240 without records or for any other object, else its result. A call
  // whose session broke (0x80000241) gives 0x80000240; only with start
  // option bit 26 is the broken connection run down, on a new detached
  // thread (RundownClient of its session, counted among the running
  // rundowns), traced at 300 "rmt\tConnection is broken, connect " and 600
  // "rmt\tConnection will be rundown in thread <tid>, connect "; a
  // connection that was locked when the call began is only traced ("rmt\t
  // Connection is broken but locked: connect "), and after the host's
  // unload nothing is started. Any thread; no lock held across the call.
  [[nodiscard]] result_t Invoke(dvcore::DravelObject* object, uint32_t flags, uint32_t method,
                                std::span<const uint32_t> types, std::span<const uint64_t> values) noexcept;
  // Slot 2, InvokeV (object, flags, method, type words..., 0, values...):
  // the type words (each an unsigned int) up to the 0 word, at most 10 (an
  // eleventh non-zero word: eInvalidArgument, no value read), then one
  // 64-bit value word per type word and a second for each buffer (kind 48,
  // its size); then Invoke.
  [[nodiscard]] result_t InvokeV(dvcore::DravelObject* object, uint32_t flags, uint32_t method, ...) noexcept;
  // The proxy records Invoke works on (the layer's; none: 0x80000240).
  using ProxyRecordsSource = std::function<std::shared_ptr<ProxyRecords>()>;
  void SetProxyRecordsSource(ProxyRecordsSource source);

  // The named-object table of the running layer (null when not started);
  // valid until DeinitDravel.
  NamedObjectTable* namedObjects() noexcept;
  // The running-products table of the running layer (null when not
  // started); valid until DeinitDravel.
  RunningProductTable* runningProducts() noexcept;
  // Adds `session` unless its id is registered already (false then).
  bool TryAddSession(DVSession* session);

 private:
  enum class Phase { kIdle, kRunning, kTearingDown };
  class InternalServer;

  void Destroy() noexcept override {}
  // Whether `object` (not a proxy of `records`, an object of the core) is
  // of an interface registered for remoting.
  bool IsOfRemoteInterface(const ProxyRecords& records, const dvcore::DravelObject* object) const noexcept;
  // A copy of the handlers, taken under the session lock.
  ConnectionHandlers Handlers() const;
  result_t Teardown() noexcept;
  void ReleaseParametersLocked() noexcept;
  bool SetUpEndpoint(const char* protseq, const char* endpoint);
  void SignalServerReady() noexcept;
  // Allocates the active-call slot when it is not yet (the constructor, or
  // InitDravel under the initialisation lock); false when none is left.
  bool AllocateActiveCallSlotLocked() noexcept;

  // Constant after construction.
  HostFactory m_hosts;
  EndpointSetup m_setup;
  ServerListen m_listen;

  // The initialisation lock and what it guards.
  mutable std::mutex m_initLock;
  std::condition_variable m_phaseChanged;
  Phase m_phase = Phase::kIdle;
  uint32_t m_references = 0;
  std::unique_ptr<DravelHost> m_host;
  objptr_t<ITracer> m_tracer;
  InitParameters m_parameters;
  uint32_t m_flags = 0;
  bool m_hostUnloaded = true;
  bool m_option1 = false;
  bool m_option2 = false;
  uint8_t m_identifier[16] = {};
  PeerAddressRecord m_ownAddress;
  std::unique_ptr<struct NameServiceTables> m_tables;

  std::atomic<PropertyTable*> m_customProperties{nullptr};
  std::atomic<uint32_t> m_startFlagsWord{0};
  std::atomic<bool> m_initialized{false};
  std::atomic<bool> m_started{false};

  // The session lock: sessions by own session id.
  mutable std::mutex m_sessionLock;
  std::map<uint64_t, objptr_t<DVSession>> m_sessions;

  // The call targets (guarded by the session lock; called outside it).
  FrameworkTarget m_frameworkTarget;
  CallTarget m_legacyTarget;

  // The server-ready event (guarded by the initialisation lock; the handle
  // itself is safe to signal from any thread).
  ReadyEventOpener m_readyOpener;
  win::HANDLE m_readyEvent = nullptr;
  std::atomic<uint32_t> m_rundowns{0};
  // The thread-local slot of the active call (win::TLS_OUT_OF_INDEXES: none).
  uint32_t m_activeCallSlot = 0xFFFFFFFFu;
  // The stored default identity (guarded by m_tokenLock).
  mutable std::mutex m_tokenLock;
  win::HANDLE m_token = nullptr;
  win::HANDLE m_profile = nullptr;
  ConnectionHandlers m_handlers;
  // The remote interface records, ordered by interface id.
  mutable std::mutex m_interfacesLock;
  std::vector<RemoteInterfaceRecord> m_interfaces;  // guarded by m_interfacesLock
  ProxyRecordsSource m_proxyRecords;  // guarded by the session lock
};

// zyn::legacy::CrashRecord: what WriteCrashDump keeps of an exception it
// lets the caller's handler take.
struct CrashRecord {
  uint32_t code = 0;
  win::EXCEPTION_RECORD record{};
  win::CONTEXT context{};
  uint8_t extra[256] = {};
  uint32_t extraCopied = 0;
  uint32_t extraSize = 0;
};

// zyn::legacy::WriteCrashDump()
//
// The exception filter of the layer's routines: 0 (search on) for the
// fatal codes (IsFatalExceptionCode); otherwise the counter (when given)
// counts, and "CrashScribe.dll" from this module's folder writes a dump
// (ScribeFullImage): on success -1 for 0x42849FD0 and 0 for every other
// code; when it cannot, the code, the exception record, the context and up
// to 256 bytes of `extra` go into `*record` and the result is 1.
int32_t WriteCrashDump(CrashRecord* record, std::atomic<uint32_t>* counter, const void* extra, uint32_t extraSize,
                       uint32_t code, win::EXCEPTION_POINTERS* pointers) noexcept;

// zyn::legacy::ReportFatalFault()
//
// The fatal-fault reporter of the served routines: ScribeFullImage of the
// module PrepareCrashScribe loaded (nothing when none).
void ReportFatalFault(win::EXCEPTION_POINTERS* pointers) noexcept;
// Loads "CrashScribe.dll" once ahead of any fault; false when it is missing.
bool PrepareCrashScribe() noexcept;
// The folder "CrashScribe.dll" is loaded from (default: this module's).
void SetCrashScribeFolderForTesting(const std::u16string& folder);

// zyn::legacy::DetectAppContainer()
//
// The AppContainer named-object path of this process through kernel32's
// GetAppContainerNamedObjectPath (looked up once per process): 0 and the
// path; eNotSupported without the function or for an empty path;
// eUnexpected when not in an AppContainer (traced at 600) or without
// kernel32; eOutOfMemory.
[[nodiscard]] result_t DetectAppContainer(ITracer* tracer, std::u16string* path) noexcept;

}  // namespace zyn::legacy
