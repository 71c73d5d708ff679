// zyn/legacy/connections/connections.cpp
#include "zyn/legacy/connections/connections.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/security.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/server_entry/server_entry.h"
#include "zyn/remoting/connection/connection.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;
constexpr uint32_t kAlw = ITracer::tlALW;
constexpr auto kPollStep = std::chrono::milliseconds(50);
// How often a new session id is drawn when the drawn one is taken.
constexpr int kSessionIdDraws = 8;
// The most publishers a look-up reads.
constexpr size_t kMaxPublishers = 256;

bool SameAddress(const RemoteProcessAddress& a, const RemoteProcessAddress& b) noexcept {
  if (a.processId != 0 || b.processId != 0) return a.processId == b.processId;
  return std::strncmp(a.host, b.host, sizeof a.host) == 0;
}

std::string Describe(const RemoteProcessAddress& address) {
  if (address.processId != 0) return std::to_string(address.processId);
  return std::string(address.host, strnlen(address.host, sizeof address.host));
}

bool Connecting(const DVSession* session) noexcept { return session->state() < kSessionReady; }

}  // namespace

// One registered session with what belongs to it.
struct Connections::Entry {
  objptr_t<DVSession> session;
  objptr_t<ZYNConnection> bridge;
  objptr_t<remoting::IORPCConnection> orpc;
  objptr_t<SessionTransformator> keys;
  std::atomic<uint64_t> peerRoot{0};  // the peer's root handle, 0 until learnt
};

bool ThisProcessDecides(const DeciderValues& v) noexcept {
  if (v.ownPid != 0 && v.peerPid != 0 && v.ownPid != v.peerPid) return v.ownPid > v.peerPid;
  if (v.ownSessionId != v.peerSessionId) return v.ownSessionId > v.peerSessionId;
  return v.ownInstanceId > v.peerInstanceId;
}

DVAuthorizationCallback AuthorizationCallbacks::Replace(DVAuthorizationCallback callback) noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  std::swap(callback, m_callback);
  return callback;
}

DVAuthorizationCallback2 AuthorizationCallbacks::Replace2(DVAuthorizationCallback2 callback) noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  std::swap(callback, m_callback2);
  return callback;
}

DVAuthorizationCallback2 AuthorizationCallbacks::callback2() const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_callback2;
}

Connections::Connections(ConnectionsConfig config) : m_config(std::move(config)), m_tracer(m_config.tracer.get()) {}

Connections::~Connections() { CloseAllConnections(); }

size_t Connections::sessionCount() const noexcept {
  std::lock_guard<std::mutex> lock(m_sessionsLock);
  return m_sessions.size();
}

std::shared_ptr<Connections::Entry> Connections::Find(const DVSession* session) const noexcept {
  std::lock_guard<std::mutex> lock(m_sessionsLock);
  for (const auto& e : m_sessions) {
    if (e->session.get() == session) return e;
  }
  return nullptr;
}

objptr_t<remoting::IORPCConnection> Connections::OrpcConnectionOf(const DVSession* session) noexcept {
  auto e = Find(session);
  return e ? e->orpc : objptr_t<remoting::IORPCConnection>();
}

objptr_t<ZYNConnection> Connections::BridgeOf(const DVSession* session) noexcept {
  auto e = Find(session);
  return e ? e->bridge : objptr_t<ZYNConnection>();
}

objptr_t<ISensitiveDataTransformator> Connections::TransformatorOf(const DVSession* session) noexcept {
  auto e = Find(session);
  return e ? objptr_t<ISensitiveDataTransformator>(e->keys.get()) : objptr_t<ISensitiveDataTransformator>();
}

uint64_t Connections::PeerRootOf(const DVSession* session) const noexcept {
  const std::shared_ptr<Entry> e = Find(session);
  return e ? e->peerRoot.load(std::memory_order_acquire) : 0;
}

void Connections::SetPeerRoot(const DVSession* session, uint64_t root) noexcept {
  if (root == 0) return;
  if (const std::shared_ptr<Entry> e = Find(session)) e->peerRoot.store(root, std::memory_order_release);
}

result_t Connections::FindSessionByAddress(const RemoteProcessAddress& address, const DVSession* excluded,
                                           objptr_t<DVSession>* out) noexcept {
  std::lock_guard<std::mutex> lock(m_sessionsLock);
  for (const auto& e : m_sessions) {
    if (e->session.get() != excluded && SameAddress(e->session->address(), address)) {
      *out = e->session;
      return sOk;
    }
  }
  return eNotFound;
}

void Connections::FillReply(const DVSession* session, PeerAddressRecord* reply) const noexcept {
  if (reply == nullptr) return;
  const PeerAddressRecord& own = m_config.ownAddress;
  reply->processId = own.processId;
  reply->port = own.port;
  std::memcpy(reply->host, own.host, sizeof reply->host);
  reply->instanceId = own.instanceId;
  reply->sessionId = session->ownSessionId();
  reply->salt = session->ownSalt();
}

result_t Connections::RegisterSession(const RemoteProcessAddress& address, const char* name,
                                      objptr_t<DVSession>* out) noexcept {
  try {
    auto entry = std::make_shared<Entry>();
    if (m_config.locator) {
      // Sensitive fields of the session's framework calls are sealed for
      // the peer with the session's salts (or refused without a cryptor).
      if (const result_t r = CreateSessionTransformator(m_config.locator.get(), m_tracer, &entry->keys);
          ZYN_FAILED(r)) {
        return r;
      }
      if (const result_t r = CreateSessionOrpcConnection(m_config.locator.get(), m_tracer, entry->keys.get(),
                                                         &entry->bridge, &entry->orpc);
          ZYN_FAILED(r)) {
        ZYN_TRACE(m_tracer, kErr) << "rmt\tFailed to create ZYNConnection";
        return r;
      }
    }
    for (int draw = 0; draw < kSessionIdDraws; ++draw) {
      objptr_t<DVSession> session;
      if (const result_t r = DVSession::Create(address, name, m_tracer, &session); ZYN_FAILED(r)) {
        ZYN_TRACE(m_tracer, kErr) << "rmt\tCannot create session";
        return r;
      }
      bool inserted = false;
      {
        std::lock_guard<std::mutex> lock(m_sessionsLock);
        auto at = std::lower_bound(m_sessions.begin(), m_sessions.end(), session->ownSessionId(),
                                   [](const std::shared_ptr<Entry>& e, uint64_t id) {
                                     return e->session->ownSessionId() < id;
                                   });
        if (at == m_sessions.end() || (*at)->session->ownSessionId() != session->ownSessionId()) {
          if (!m_config.addToServer || m_config.addToServer(session.get())) {
            entry->session = session;
            m_sessions.insert(at, entry);
            inserted = true;
          }
        }
      }
      if (!inserted) {
        ZYN_TRACE(m_tracer, kErr) << "rmt\tDublicate session found " << session->ownSessionId();
        continue;  // a new id is drawn; the unregistered session goes
      }
      ZYN_TRACE(m_tracer, kImp) << "rmt\tRegister session " << session->ownSessionId();
      if (entry->keys) entry->keys->Bind(session.get());
      if (entry->bridge) {
        IConnectRoad* road = m_config.road.get();
        entry->bridge->Bind(session.get(), [road](DVSession* s, range_t<const uint8_t> message,
                                                  range_t<const win::HANDLE> handles, std::vector<uint8_t>* reply) {
          return road->Send(s, kCallFrameworkMessage, message, handles, reply);
        });
      }
      *out = std::move(session);
      return sOk;
    }
    return eUnexpected;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

void Connections::UnregisterSession(DVSession* session) noexcept {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(m_sessionsLock);
    auto at = std::find_if(m_sessions.begin(), m_sessions.end(),
                           [session](const std::shared_ptr<Entry>& e) { return e->session.get() == session; });
    if (at == m_sessions.end()) return;
    entry = *at;
    m_sessions.erase(at);
    ++m_closing;  // CloseAllConnections waits for this close to end
  }
  struct ClosingDone {
    Connections* self;
    ~ClosingDone() {
      std::lock_guard<std::mutex> lock(self->m_sessionsLock);
      if (--self->m_closing == 0) self->m_closed.notify_all();
    }
  } done{this};
  ZYN_TRACE(m_tracer, kImp) << "rmt\tUnregister session " << session->ownSessionId();
  // Dead from now on for everyone who still holds it (a connection access).
  session->ExchangeState(kSessionDown);
  if (m_config.removeFromServer) m_config.removeFromServer(session);
  // Outside the locks: the ORPC connection tells its stubs, the session
  // waits for its last use.
  if (entry->orpc) (void)entry->orpc->Close();
  if (entry->bridge) (void)entry->bridge->Close();
  if (entry->keys) entry->keys->Unbind();
  session->WaitForLockedSession();
  m_config.road->Close(session);
}

void Connections::RundownClient(DVSession* session) noexcept {
  const uint32_t pid = session->peerProcessId();
  ZYN_TRACE(m_tracer, kImp) << "rmt\tRundown client... " << session->ownSessionId();
  if (!Find(session)) {
    ZYN_TRACE(m_tracer, kImp) << "rmt\tRundown already called for " << pid << " - no session";
    return;
  }
  ZYN_TRACE(m_tracer, kImp) << "rmt\tRundown client, pid " << pid;
  UnregisterSession(session);
  ZYN_TRACE(m_tracer, kAlw) << "rmt\tClient has been rundown";
}

void Connections::OnSessionReused(DVSession* session) noexcept {
  if (!Find(session)) return;
  const uint32_t state = session->state();
  if (state >= kSessionReady) return;
  ZYN_TRACE(m_tracer, kImp) << "rmt\tSession " << session->ownSessionId() << " reused by the peer, connected";
  (void)m_config.road->Bind(session, true);
}

void Connections::CloseAllConnections() noexcept {
  for (;;) {
    objptr_t<DVSession> last;
    {
      std::lock_guard<std::mutex> lock(m_sessionsLock);
      if (m_sessions.empty()) break;
      last = m_sessions.back()->session;
    }
    ZYN_TRACE(m_tracer, kImp) << "rmt\tClose connection... " << last->ownSessionId();
    UnregisterSession(last.get());
  }
  // Closes that other threads began (a rundown) end before this returns.
  std::unique_lock<std::mutex> lock(m_sessionsLock);
  m_closed.wait(lock, [this] { return m_closing == 0; });
}

bool Connections::WaitSettled(DVSession* session, bool downFirst) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_config.waitBoundMs);
  if (downFirst) {
    for (int step = 0; step < 200 && session->state() == kSessionDown; ++step) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollStep);
    }
  }
  while (Connecting(session) && !session->IsClosing()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

result_t Connections::AskAuthorization(DVSession* session, uint32_t direction,
                                       const PeerAddressRecord& record) noexcept {
  const DVAuthorizationCallback2 callback =
      m_config.authorization ? m_config.authorization->callback2() : nullptr;
  if (callback == nullptr) return sOk;
  const uint64_t id = session->ownSessionId();
  const char* whose = direction == 1 ? "remote session " : "session ";
  objptr_t<remoting::IServiceLocatorSetter> connection;
  if (objptr_t<remoting::IORPCConnection> orpc = OrpcConnectionOf(session);
      !orpc || ZYN_FAILED(orpc->QueryInterface(remoting::IServiceLocatorSetter::uuid, connection.VoidRef()))) {
    ZYN_TRACE(m_tracer, kImp) << "rmt\tSession " << id << " is already closed";
    return eLegacySessionBroken;
  }
  uint32_t access = session->legacyCallPermission();
  legacy_result_t answer = 0;
  try {
    // The callback decides as this process, not as the caller it may be
    // impersonating.
    security::RevertToSelfScope asSelf;
    answer = callback(direction, reinterpret_cast<const uint8_t*>(&record), nullptr, &access, connection.get());
  } catch (...) {
    return ManageException(m_tracer, "Authorization2: ");
  }
  if (answer != 0) {
    ZYN_TRACE(m_tracer, kErr) << "rmt\tAuthorization2 - access denied for " << whose << id << ", " << answer;
    return eAccessDenied;
  }
  session->SetLegacyCallPermission(access);
  ZYN_TRACE(m_tracer, kImp) << "rmt\tAuthorization2 - access allowed for " << whose << id << ", dravel access "
                            << (access == kLegacyCallsRefused ? "forbidden" : "enabled");
  return sOk;
}

result_t Connections::AuthorizeIncoming(DVSession* session, const PeerAddressRecord& peer,
                                        PeerAddressRecord* reply) noexcept {
  // The server's client checks have verified the caller before this point.
  session->SetPeerValues(peer.sessionId, peer.salt);
  if (const result_t r = AskAuthorization(session, 1, peer); ZYN_FAILED(r)) return r;
  FillReply(session, reply);
  if (!session->CompareExchangeState(kSessionNew, kSessionIncoming)) {
    if (session->CompareExchangeState(kSessionOutgoing, kSessionConnected)) {
      ZYN_TRACE(m_tracer, kImp) << "rmt\tConcurrent outgoing connection was initiated";
    }
    return sOk;
  }
  session->ExchangeState(kSessionConnected);
  return sOk;
}

result_t Connections::AuthorizeOutgoing(DVSession* session, objptr_t<DVSession>* out) noexcept {
  if (!session->CompareExchangeState(kSessionNew, kSessionOutgoing)) return kOtherSideInCharge;
  PeerAddressRecord record;
  FillReply(session, &record);
  if (const result_t r = AskAuthorization(session, 0, record); ZYN_FAILED(r)) {
    session->ExchangeState(kSessionDown);
    return r;
  }
  uint64_t peerRoot = 0;
  const result_t connected = m_config.road->Connect(session, &record, OwnRoot(), &peerRoot);
  if (ZYN_SUCCEEDED(connected)) SetPeerRoot(session, peerRoot);
  if (!session->CompareExchangeState(kSessionOutgoing, kSessionConnected)) {
    ZYN_TRACE(m_tracer, kImp) << "rmt\tConcurrent incoming connection was found, ignore connect result";
    // The peer's values that its own connect (or its ReuseSession)
    // recorded stand: the session carries calls with them already.
    return kOtherSideInCharge;
  }
  const uint64_t id = session->ownSessionId();
  if (connected == sOk) {
    session->SetPeerValues(record.sessionId, record.salt);
    ZYN_TRACE(m_tracer, kImp) << "rmt\tRPC connect to remote succeeded for session " << id << ", remote session "
                              << record.sessionId;
    return sOk;
  }
  if (connected == kOtherSideInCharge) {
    objptr_t<DVSession> other;
    if (ZYN_SUCCEEDED(FindSessionByAddress(session->address(), session, &other))) {
      session->ExchangeState(kSessionDown);
      ZYN_TRACE(m_tracer, kErr) << "rmt\tSimultaneous or double RPC connect - the other side is in charge for session "
                                << id << ", instead will be used session " << other->ownSessionId();
      UnregisterSession(session);
      *out = std::move(other);
      return kOtherSideInCharge;
    }
    ZYN_TRACE(m_tracer, kImp)
        << "rmt\tReconnect response and remoting was initialized several times - reuse remote session ";
    PeerAddressRecord reuse;
    FillReply(session, &reuse);
    if (const result_t r = m_config.road->Reuse(session, &reuse); ZYN_FAILED(r)) {
      session->ExchangeState(kSessionDown);
      ZYN_TRACE(m_tracer, kErr) << "rmt\tRPC connect to remote with reusing failed for session " << id << ", error "
                                << ResultCode(r);
      return r;
    }
    session->SetPeerValues(reuse.sessionId, reuse.salt);
    ZYN_TRACE(m_tracer, kImp) << "rmt\tRPC connect to remote with reusing succeeded for session " << id
                              << ", remote session " << reuse.sessionId;
    return sOk;
  }
  session->ExchangeState(kSessionDown);
  ZYN_TRACE(m_tracer, kErr) << "rmt\tRPC connect to remote failed for session " << id << ", error "
                            << ResultCode(connected);
  return ZYN_FAILED(connected) ? connected : eUnexpected;
}

result_t Connections::ConnectToProcess(const RemoteProcessAddress& address, ConnectDirection direction,
                                       const PeerAddressRecord* peer, PeerAddressRecord* reply,
                                       objptr_t<DVSession>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  const bool incoming = direction == ConnectDirection::kIncoming && peer != nullptr;
  // A few rounds at most: a later round follows a wait that let the
  // session settle (or go down, to be connected again) while the lock was
  // free.
  for (int round = 0; round < 3; ++round) {
    std::unique_lock<std::mutex> lock(m_initLock);
    if (!Initialized()) return eInvalidState;
    objptr_t<DVSession> session;
    bool fresh = false;
    if (ZYN_FAILED(FindSessionByAddress(address, nullptr, &session))) {
      if (const result_t r = RegisterSession(address, incoming ? "client" : "server", &session); ZYN_FAILED(r)) {
        ZYN_TRACE(m_tracer, kErr) << "rmt\tFailed to create connection object";
        return r;
      }
      fresh = true;
    }
    if (!fresh) {
      const uint32_t state = session->state();
      if (state < kSessionReady) {
        if (incoming) {
          DeciderValues values{m_config.ownAddress.processId, address.processId, session->ownSessionId(),
                               peer->sessionId, m_config.ownAddress.instanceId, peer->instanceId};
          if (ThisProcessDecides(values)) {
            ZYN_TRACE(m_tracer, kImp) << "rmt\tSimultaneous connect is detected  - this process becomes the decider: "
                                      << address.processId << " < " << values.ownPid;
            FillReply(session.get(), reply);
            *out = std::move(session);
            return kOtherSideInCharge;
          }
          ZYN_TRACE(m_tracer, kImp) << "rmt\tSimultaneous connect is detected  - the other process becomes the decider: "
                                    << address.processId << " >= " << values.ownPid;
        }
        // Another connect of this session runs: wait for it to settle with
        // the lock free, then look again.
        lock.unlock();
        if (!WaitSettled(session.get(), false)) {
          session->ExchangeState(kSessionDown);
          ZYN_TRACE(m_tracer, kErr) << "rmt\tConnect to " << Describe(address) << " did not settle in "
                                    << m_config.waitBoundMs << " ms";
          return eTimeout;
        }
        continue;
      }
      if (state != kSessionDown) {
        if (incoming) {
          ZYN_TRACE(m_tracer, kImp) << "rmt\tSession exists, resend info";
          FillReply(session.get(), reply);
          *out = std::move(session);
          return kOtherSideInCharge;
        }
        *out = std::move(session);
        return sOk;
      }
      ZYN_TRACE(m_tracer, kImp) << "rmt\tSession exists but disconnected, reconnect";
      if (!session->CompareExchangeState(kSessionDown, kSessionNew)) {
        ZYN_TRACE(m_tracer, kErr) << "rmt\tSimultaneous connect - session state is wrong";
        return eUnexpected;
      }
    }
    lock.unlock();

    result_t r = incoming ? AuthorizeIncoming(session.get(), *peer, reply) : AuthorizeOutgoing(session.get(), &session);
    if (ZYN_FAILED(r)) {
      UnregisterSession(session.get());
      return r;
    }
    if (r == sOk && session->state() == kSessionConnected) r = m_config.road->Bind(session.get(), incoming);
    if (ZYN_FAILED(r)) {
      // A session whose bind failed stays registered and down: the next
      // connect starts it again.
      return r;
    }
    if (r == kOtherSideInCharge && !incoming) {
      if (!WaitSettled(session.get(), true)) {
        session->ExchangeState(kSessionDown);
        ZYN_TRACE(m_tracer, kErr) << "rmt\tConnect to " << Describe(address) << " did not settle in "
                                  << m_config.waitBoundMs << " ms";
        return eTimeout;
      }
      if (session->state() == kSessionDown) continue;  // retried from state 6
    }
    *out = std::move(session);
    return incoming ? r : sOk;
  }
  return eTimeout;
}

result_t Connections::ConnectForObject(uint32_t pid, const std::string& name, ObjectConnection* where) noexcept {
  if (where == nullptr) return eInvalidArgument;
  *where = ObjectConnection{};
  if (!Initialized()) {
    ZYN_TRACE(m_tracer, kErr) << "rmt\ttrying to connect for '" << name << "' object during shutdown of remoting";
    return eInvalidState;
  }
  try {
    std::vector<Publisher> publishers;
    if (m_config.findPublishers) {
      const result_t r = m_config.findPublishers(name, pid, &publishers);
      if (ZYN_FAILED(r) && r != eNotFound) return r;
    }
    if (publishers.size() > kMaxPublishers) publishers.resize(kMaxPublishers);
    for (const Publisher& p : publishers) {
      if (p.pid == m_config.ownAddress.processId) {
        where->local = true;
        ZYN_TRACE(m_tracer, kInf) << "rmt\tfound local public object for '" << name << "'";
        return sOk;
      }
      RemoteProcessAddress address = GetProcessAddress(p.pid);
      address.instanceId = p.instanceId;
      objptr_t<DVSession> session;
      const result_t r = ConnectToProcess(address, ConnectDirection::kOutgoing, nullptr, nullptr, &session);
      if (ZYN_SUCCEEDED(r) && session && IsSessionAlive(session.get())) {
        ZYN_TRACE(m_tracer, kInf) << "rmt\tconnection for '" << name << "' to " << Describe(address);
        where->orpc = OrpcConnectionOf(session.get());
        where->session = std::move(session);
        return sOk;
      }
      ZYN_TRACE(m_tracer, kErr) << "rmt\tcannot find connection to pid=" << Describe(address);
    }
    return eNotFound;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

result_t Connections::AddConnectionAddress(const char* host, uint32_t port, uint32_t* id) noexcept {
  if (host == nullptr || id == nullptr) return eInvalidArgument;
  const size_t length = strnlen(host, kHostFieldSize);
  if (length > kMaxHostLength) return eInvalidArgument;
  try {
    std::lock_guard<std::mutex> lock(m_recordsLock);
    for (const ProcessRecord& r : m_records) {
      if (r.port == port && r.host == std::string_view(host, length)) {
        *id = r.id;
        return sOk;
      }
    }
    if (m_nextAddressId > kConnectionAddressIdLast) return eOutOfMemory;
    ProcessRecord record{m_nextAddressId, port, std::string(host, length), {}};
    // Until the remote API sets another, requests to the peer carry the
    // identifier every peer of the product checks.
    std::memcpy(record.identifier, m_config.identifier, sizeof record.identifier);
    m_records.push_back(std::move(record));
    *id = m_nextAddressId++;
    return sOk;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

RemoteProcessAddress Connections::GetProcessAddress(uint32_t pid) noexcept {
  RemoteProcessAddress address;
  // The peer serves the same product: its interface carries the identifier,
  // and its requests open with it unless the peer's record says otherwise.
  std::memcpy(address.instanceIdentifier, m_config.identifier, sizeof address.instanceIdentifier);
  std::memcpy(address.requestIdentifier, m_config.identifier, sizeof address.requestIdentifier);
  {
    std::lock_guard<std::mutex> lock(m_recordsLock);
    for (const ProcessRecord& r : m_records) {
      if (r.id == pid) {
        std::memcpy(address.host, r.host.data(), r.host.size());
        std::memcpy(address.requestIdentifier, r.identifier, sizeof address.requestIdentifier);
        return address;  // a network peer: no process id
      }
    }
  }
  address.processId = pid;
  return address;
}

result_t Connections::SetProcessIdentifier(uint32_t pid, range_t<const uint8_t> data) noexcept {
  std::lock_guard<std::mutex> lock(m_recordsLock);
  for (ProcessRecord& r : m_records) {
    if (r.id == pid) {
      if (!data.empty()) std::memcpy(r.identifier, data.begin(), std::min(data.size(), sizeof r.identifier));
      return sOk;
    }
  }
  return eNotFound;
}

}  // namespace zyn::legacy
