// zyn/legacy/connections/connections.h
//
// `zyn::legacy::Connections`: the sessions of this process to its legacy
// peers, one per peer. `ConnectToProcess` finds or makes the session to an
// address (outgoing, or for a peer's incoming Connect), `Authorization2`
// takes a new session through its state moves, and the simultaneous-connect
// decider settles two processes connecting to each other at once: one rule,
// computed alike on both sides from values neither side can choose (the
// process ids the runtime verified), so exactly one side answers at once and
// the other waits, never longer than the wait bound. `ConnectForObject`
// finds the publisher of a legacy object name. Also the process records
// (`AddConnectionAddress`: ids from a reserved range that no process id
// reaches).
//
//   Connections connections(std::move(config));
//   objptr_t<DVSession> session;
//   r = connections.ConnectToProcess(address, ConnectDirection::kOutgoing, nullptr, nullptr, &session);
// Thread-safe. The initialisation lock is never held while waiting, while a
// connect runs on the wire, or across a call-back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/bridge/bridge.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/bridge/connection_access.h"
#include "zyn/legacy/internal_calls/connect_params.h"
#include "zyn/legacy/sessions/session.h"
#include "zyn/remoting/core/interfaces.h"

namespace zyn::legacy {

// Session states as the connection code moves them (4 bound and 6
// disconnected come from zyn/legacy/client_checks).
inline constexpr uint32_t kSessionNew = 0;
inline constexpr uint32_t kSessionOutgoing = 1;
inline constexpr uint32_t kSessionIncoming = 2;
inline constexpr uint32_t kSessionConnected = 3;
inline constexpr uint32_t kSessionReady = 4;
inline constexpr uint32_t kSessionDown = 6;

// The result of a connect that the other side is in charge of (or whose
// session already existed): a success.
inline constexpr result_t kOtherSideInCharge = 3;
// The longest any wait of a connect lasts (a peer that never completes).
inline constexpr uint32_t kConnectWaitBoundMs = 10000;
// The first id AddConnectionAddress hands out; process ids stay below it.
inline constexpr uint32_t kConnectionAddressIdBase = 0xF0000000u;
// The last one (0xFFFFFFFC and up are "any" and the other special ids).
inline constexpr uint32_t kConnectionAddressIdLast = 0xFFFFFFF0u;

enum class ConnectDirection : uint8_t { kOutgoing = 0, kIncoming = 1 };

// zyn::legacy::DeciderValues: what each side knows when two connects cross.
struct DeciderValues {
  uint32_t ownPid = 0;   // this process
  uint32_t peerPid = 0;  // verified by the runtime; 0 for a network peer
  uint64_t ownSessionId = 0;
  uint64_t peerSessionId = 0;
  uint64_t ownInstanceId = 0;
  uint64_t peerInstanceId = 0;
};

// zyn::legacy::ThisProcessDecides()
//
// True when this process answers the crossing connect at once (the other
// waits for its own connect to settle). Between local processes the larger
// verified process id decides; the same comparison made on the other side
// gives the opposite answer, whatever the peer put in its record. Without
// two proven process ids (network peers), the larger session id, then the
// larger instance id; values that are equal there decide nothing and both
// sides wait out the bound.
bool ThisProcessDecides(const DeciderValues& values) noexcept;

// zyn::legacy::IConnectRoad: the RPC work of a session (the internal
// Connect and ReuseSession calls, the server context, the legacy client
// call); the real one is MakeRpcConnectRoad(), tests give fakes. Any thread;
// never called with a lock of Connections held.
class IConnectRoad {
 public:
  virtual ~IConnectRoad() = default;
  // Connect: `record` holds this side's values, on success (0 or 3) the
  // peer's; `ownRoot` is the handle of this process's root that the peer
  // sends its remote-API requests to (0: none), `*peerRoot` gets the
  // peer's (0 when it gave none).
  [[nodiscard]] virtual result_t Connect(DVSession* session, PeerAddressRecord* record, uint64_t ownRoot,
                                         uint64_t* peerRoot) noexcept = 0;
  // ReuseSession with `record` (the peer's values come back in it).
  [[nodiscard]] virtual result_t Reuse(DVSession* session, PeerAddressRecord* record) noexcept = 0;
  // Makes the session carry calls: for a session this side connected, opens
  // the server context at the peer (the session becomes bound, 4, or
  // disconnected, 6); for one the peer connected (`incoming`), marks it
  // bound, its binding to the peer made on its first call.
  [[nodiscard]] virtual result_t Bind(DVSession* session, bool incoming) noexcept = 0;
  // One legacy call of `callType` to the peer, with `handles` of this
  // process (borrowed; may be empty) for the peer to duplicate.
  [[nodiscard]] virtual result_t Send(DVSession* session, uint16_t callType, range_t<const uint8_t> data,
                                      range_t<const win::HANDLE> handles, std::vector<uint8_t>* reply) noexcept = 0;
  // Ends the session's RPC side (after its last use).
  virtual void Close(DVSession* session) noexcept = 0;
};

// The real road: bindings to "DVRemote:<pid>" (made on first use),
// Connect/ReuseSession through rpc_invoke3, RPC_BindServer.
std::unique_ptr<IConnectRoad> MakeRpcConnectRoad(ITracer* tracer);

// zyn::legacy::Publisher: one process that publishes a name.
struct Publisher {
  uint32_t pid = 0;
  uint64_t instanceId = 0;
};

// zyn::legacy::AuthorizationCallbacks
//
// The layer's two authorisation callbacks, kept for the whole process
// (remote API entries 33, 34, 44, 45): set, or exchanged for the previous
// one, under their own lock; each new session's authorisation reads the
// second. Any thread.
class AuthorizationCallbacks {
 public:
  DVAuthorizationCallback Replace(DVAuthorizationCallback callback) noexcept;
  DVAuthorizationCallback2 Replace2(DVAuthorizationCallback2 callback) noexcept;
  DVAuthorizationCallback2 callback2() const noexcept;

 private:
  mutable std::mutex m_lock;
  DVAuthorizationCallback m_callback = nullptr;    // guarded by m_lock
  DVAuthorizationCallback2 m_callback2 = nullptr;  // guarded by m_lock
};

// zyn::legacy::ConnectionsConfig: what the connections need of the layer.
struct ConnectionsConfig {
  PeerAddressRecord ownAddress;             // own pid (or port and host), instance id
  uint8_t identifier[16] = {};              // the layer's instance identifier (the product's), peers share it:
                                            // their interfaces' identity, and what requests to them carry
                                            // until a process record is given another
  objptr_t<ITracer> tracer;                 // may be null
  objptr_t<IServiceLocator> locator;        // the framework locator (null: sessions without a bridge)
  std::unique_ptr<IConnectRoad> road;       // not null
  std::function<bool()> initialized;        // the layer runs (none: always)
  std::function<bool(DVSession*)> addToServer;       // the server routines find it; false: the id is taken
  std::function<void(DVSession*)> removeFromServer;
  // The publishers of `name` (pid kAnyProcess: any), at most 256.
  std::function<result_t(const std::string& name, uint32_t pid, std::vector<Publisher>* out)> findPublishers;
  uint32_t waitBoundMs = kConnectWaitBoundMs;
  // The authorisation callbacks every new session is asked (null: none).
  std::shared_ptr<AuthorizationCallbacks> authorization;
  // The handle of this process's root as peers name it in their remote-API
  // requests, sent with every Connect (none, or 0: the peers cannot
  // address this process's root).
  std::function<uint64_t()> ownRoot;
};

// zyn::legacy::Connections
class Connections final : public IObjectConnector {
 public:
  explicit Connections(ConnectionsConfig config);
  ~Connections() override;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Connections::ConnectToProcess()
  //
  // The session to `address`. Outgoing: an existing live session is handed
  // back with 0; one that is down is connected again; else a new one is
  // registered, authorised, bound (0), or settled by the other side (3,
  // after a bounded wait). Incoming (`peer`: the caller's record, verified
  // by the server's client checks; `reply` gets this side's): a new session
  // is authorised; a session still connecting meets the decider: the
  // deciding side answers 3 at once, the other waits with the
  // initialisation lock released until its own connect settles, at most
  // the wait bound (eTimeout, the session goes down and the next connect
  // starts it again). eInvalidState when the layer does not run.
  [[nodiscard]] result_t ConnectToProcess(const RemoteProcessAddress& address, ConnectDirection direction,
                                          const PeerAddressRecord* peer, PeerAddressRecord* reply,
                                          objptr_t<DVSession>* out) noexcept;

  // Registers a new session to `address`: its ORPC connection over the
  // bridge, then the session itself; an id that another session has already
  // draws a new one (traced "rmt\tDublicate session found "), so the session
  // handed back is always registered. eOutOfMemory, or the bridge's failure.
  [[nodiscard]] result_t RegisterSession(const RemoteProcessAddress& address, const char* name,
                                         objptr_t<DVSession>* out) noexcept;
  // Takes the session out, closes its ORPC connection, bridge and RPC side.
  void UnregisterSession(DVSession* session) noexcept;
  // The client of `session` went away (the runtime ran its context down,
  // or its connection broke): the session is unregistered as above, its
  // ORPC connection and bridge closed once its last use ended; a session
  // no longer registered (a second rundown) is only traced.
  void RundownClient(DVSession* session) noexcept;
  // The peer moved `session` over to its new session (ReuseSession, after
  // this side decided a crossing connect): the session is keyed for the
  // peer, so it carries calls from now on, while this side's own connect
  // may still be on the wire (which then finds it connected).
  void OnSessionReused(DVSession* session) noexcept;
  // The session to `address` other than `excluded`; eNotFound.
  [[nodiscard]] result_t FindSessionByAddress(const RemoteProcessAddress& address, const DVSession* excluded,
                                              objptr_t<DVSession>* out) noexcept;
  // The session's ORPC connection and bridge (null when it has none).
  objptr_t<remoting::IORPCConnection> OrpcConnectionOf(const DVSession* session) noexcept;
  objptr_t<ZYNConnection> BridgeOf(const DVSession* session) noexcept;
  // The transformator its ORPC connection's serializer passes sensitive
  // fields through (null without a bridge).
  objptr_t<ISensitiveDataTransformator> TransformatorOf(const DVSession* session) noexcept;
  // The handle of the peer's root on `session` (what this process's
  // remote-API requests to the peer are aimed at): learnt from the Connect
  // exchange, either way; 0 when not known (no exchange yet, or the peer
  // gave none). SetPeerRoot records it for an incoming Connect (a 0 leaves
  // the value known before).
  uint64_t PeerRootOf(const DVSession* session) const noexcept;
  void SetPeerRoot(const DVSession* session, uint64_t root) noexcept;
  // This process's root handle as the Connect exchange gives it (0: none).
  uint64_t OwnRoot() const noexcept { return m_config.ownRoot ? m_config.ownRoot() : 0; }
  // Every session unregistered (the server stops); returns once the closes
  // other threads began have ended too.
  void CloseAllConnections() noexcept;
  size_t sessionCount() const noexcept;

  // IObjectConnector
  [[nodiscard]] result_t ConnectForObject(uint32_t pid, const std::string& name,
                                          ObjectConnection* where) noexcept override;
  IServiceLocator* OwnLocator() noexcept override { return m_config.locator.get(); }

  // Process records: a network peer named by host and port gets an id from
  // the reserved range (the same id for the same address); eOutOfMemory
  // when the range is used up, eInvalidArgument for a host of more than 31
  // bytes.
  [[nodiscard]] result_t AddConnectionAddress(const char* host, uint32_t port, uint32_t* id) noexcept;
  // The address an id names: a recorded network peer, else the local
  // process of that id (with the layer's instance identifier).
  RemoteProcessAddress GetProcessAddress(uint32_t pid) noexcept;
  // Writes the first min(size, 16) bytes of `data` into the request
  // identifier of the process record with id `pid` (the rest unchanged),
  // under the records' lock: connections made to the peer afterwards open
  // their requests with it (one made before keeps what it had). eNotFound,
  // nothing changed, when no record has that id.
  [[nodiscard]] result_t SetProcessIdentifier(uint32_t pid, range_t<const uint8_t> data) noexcept;

 private:
  struct Entry;

  result_t AuthorizeIncoming(DVSession* session, const PeerAddressRecord& peer, PeerAddressRecord* reply) noexcept;
  result_t AuthorizeOutgoing(DVSession* session, objptr_t<DVSession>* out) noexcept;
  // The second authorisation callback, when one is set, for `session`
  // (`direction` 1: the peer connects, `record` its record; 0: this side,
  // its own): 0 allowed (the session's access value as the callback left
  // it), eAccessDenied, eLegacySessionBroken when the session has no ORPC
  // connection (closed). Traced.
  result_t AskAuthorization(DVSession* session, uint32_t direction, const PeerAddressRecord& record) noexcept;
  // Waits, without the initialisation lock, until the session is no longer
  // connecting (first while it is down, when `downFirst`); false at the
  // bound.
  bool WaitSettled(DVSession* session, bool downFirst) noexcept;
  void FillReply(const DVSession* session, PeerAddressRecord* reply) const noexcept;
  bool Initialized() const noexcept { return !m_config.initialized || m_config.initialized(); }
  std::shared_ptr<Entry> Find(const DVSession* session) const noexcept;

  ConnectionsConfig m_config;
  ITracer* m_tracer;  // m_config's

  // The initialisation lock: held while a session is looked up or
  // registered, never while waiting or on the wire.
  std::mutex m_initLock;
  // The sessions lock: the sessions, ordered by session id.
  mutable std::mutex m_sessionsLock;
  std::vector<std::shared_ptr<Entry>> m_sessions;
  int m_closing = 0;  // unregistrations still closing, guarded by m_sessionsLock
  std::condition_variable m_closed;
  // The process records.
  std::mutex m_recordsLock;
  struct ProcessRecord {
    uint32_t id;
    uint32_t port;
    std::string host;
    uint8_t identifier[16];  // what requests to the peer open with
  };
  std::vector<ProcessRecord> m_records;
  uint32_t m_nextAddressId = kConnectionAddressIdBase;
};

}  // namespace zyn::legacy
