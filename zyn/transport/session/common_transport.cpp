// zyn/transport/session/common_transport.cpp
#include "zyn/transport/session/common_transport.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/security.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/threads/settings.h"
#include "zyn/transport/common/random_engine.h"

namespace zyn::transport {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;

// The process-wide register of channel creators. The one lock guards both the map by class id and
// the separate TCP slot, whose creator has a different signature.
struct CreatorTable {
  std::mutex lock;
  std::map<clsid_t, ChannelTransportCreator> creators;
  TcpChannelTransportCreator tcp = nullptr;
};
CreatorTable& Creators() noexcept {
  // Built on first use, so a registration made during static initialisation in another source file
  // finds a constructed table.
  static CreatorTable table;
  return table;
}
// Returns a copy of the function pointer, so the creator itself runs without the table's lock. The
// mutex is not recursive, and a creator that used the table would otherwise deadlock.
ChannelTransportCreator FindCreator(clsid_t transportClass) noexcept {
  CreatorTable& table = Creators();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.creators.find(transportClass);
  return it == table.creators.end() ? nullptr : it->second;
}

}  // namespace

// A null creator removes the class; another one replaces an earlier registration of the same
// class. Transports that already exist keep their channel.
void RegisterChannelTransportCreator(clsid_t transportClass, ChannelTransportCreator creator) noexcept {
  CreatorTable& table = Creators();
  std::lock_guard<std::mutex> guard(table.lock);
  try {
    if (creator == nullptr) {
      table.creators.erase(transportClass);
    } else {
      table.creators[transportClass] = creator;
    }
  } catch (...) {
  }
}

// Null clears the slot, after which CreateDefaultTransport answers eNotImplemented.
void RegisterTcpChannelTransportCreator(TcpChannelTransportCreator creator) noexcept {
  CreatorTable& table = Creators();
  std::lock_guard<std::mutex> guard(table.lock);
  table.tcp = creator;
}

// Makes the channel for a class id through its registered creator. The default class tries ALPC
// first and falls back to RPC on any failure, including a missing creator: with only RPC
// registered, the ALPC attempt gives eNotImplemented, the trace notes it, and the RPC creator's
// result is returned.
result_t CreateTransportByClsid(clsid_t transportClass, IServiceLocator* locator, ITracer* tracer,
                                CommonTransport* common, IChannelTransport** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  auto make = [&](clsid_t cls) -> result_t {
    ChannelTransportCreator creator = FindCreator(cls);
    if (creator == nullptr) return eNotImplemented;
    return creator(locator, tracer, common, out);
  };
  switch (transportClass) {
    case kAlpcTransportClassId:
    case kRpcTransportClassId:
      return make(transportClass);
    case kDefaultTransportClassId: {
      const result_t alpc = make(kAlpcTransportClassId);
      if (ZYN_SUCCEEDED(alpc)) return alpc;
      ZYN_TRACE(tracer, kImp) << "rmt\tLPC transport cannot be made (" << ResultCode(alpc) << "), using RPC transport";
      return make(kRpcTransportClassId);
    }
    default:
      return make(transportClass);  // a class only a registered channel (a test's) answers
  }
}

// Cannot report a failure, so running out of memory leaves m_anchor null; Init and
// CreateDefaultTransport check for that and refuse the object.
CommonTransport::CommonTransport(IServiceLocator* locator, ITracer* tracer, const TransportSettings& settings,
                                 Lookup lookup, GetObjectFactoryFn connectionFactory) noexcept
    : m_locator(locator),
      m_tracer(tracer),
      m_instanceId(MakeInstanceId()),
      m_lookup(lookup),
      m_connectionFactory(connectionFactory),
      m_settings(settings) {
  try {
    // The anchor is shared and can outlive the transport. It holds a plain pointer, not a counted
    // reference, so it does not keep the transport alive.
    m_anchor = std::make_shared<TransportAnchor>();
    m_anchor->transport = this;
  } catch (...) {
    m_anchor.reset();
  }
  detail::IncrementLiveObjects();
}

// Turns an anchor into a counted reference. When the transport is gone the result is still sOk
// with *out null, so callers must test the pointer. Destroy clears the pointer under the same
// lock, which keeps a lookup from reading it halfway through that change.
result_t CommonTransport::FromAnchor(const std::shared_ptr<TransportAnchor>& anchor, CommonTransport** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (!anchor) return sOk;
  std::lock_guard<std::mutex> guard(anchor->lock);
  if (anchor->transport != nullptr) {
    anchor->transport->AddRef();
    *out = anchor->transport;
  }
  return sOk;
}

CommonTransport::~CommonTransport() {
  // Destroy clears m_registered after it has removed the transport, so the catalogue is not asked
  // a second time here.
  if (m_registered) GlobalCatalog::GetGlobalCatalog().RemoveTransport(m_instanceId);
  detail::DecrementLiveObjects();
}

// Runs in two passes. The first marks the object, takes a reference, stops the transport and cuts
// it off from the anchor and the catalogue, then gives the reference back. When the count reaches
// zero again the second pass deletes the object. Anyone who got a reference through FromAnchor
// during the stop thus keeps the object in memory until they release it.
void CommonTransport::Destroy() noexcept {
  if (m_destroying) {
    delete this;
    return;
  }
  {
    // Stays an empty guard when the constructor could not make an anchor.
    std::unique_lock<std::mutex> guard;
    if (m_anchor) guard = std::unique_lock<std::mutex>(m_anchor->lock);
    m_destroying = true;
    AddRef();  // the sessions' closes reach this object while it stops
  }
  (void)Stop();
  // Cleared only after Stop, so FromAnchor still finds the transport while the sessions are being
  // closed.
  if (m_anchor) {
    std::lock_guard<std::mutex> guard(m_anchor->lock);
    m_anchor->transport = nullptr;
  }
  // The catalogue's reference to the channel goes before the channel is
  // released: nothing finds it any more.
  if (m_registered) {
    GlobalCatalog::GetGlobalCatalog().RemoveTransport(m_instanceId);
    m_registered = false;
  }
  // Gives up the reference taken above; if it is the last one, this leads back into Destroy, which
  // then deletes the object. No member may be touched after this line.
  Release();
}

result_t CommonTransport::QueryInterface(iid_t iid, void** out) noexcept {
  return ObjectImpl<ICommonTransport, ITransportEndpointNames>::QueryInterface(iid, out);
}

// Both ways of building a transport need this to succeed, because the service message methods pass
// m_serializer on without testing it.
result_t CommonTransport::GetSerializer() noexcept {
  if (const result_t r = GetInterface(m_locator.get(), m_serializer); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at zyn::GetInterface(GetServiceLocator(), m_serializer.Ref())"
                                    << ", IBinarySerializer is not available";
    return r;
  }
  return sOk;
}

// Used by CreateDefaultTransport in place of Init. It sets neither m_nameResolver nor
// m_registered, so on such a transport the endpoint name methods return eNotSupported.
void CommonTransport::SetChannel(IChannelTransport* channel) noexcept { m_transport.reset(channel); }

// Entering the catalogue comes last, so other code cannot find a channel whose transport is only
// half set up. After a failure the object is not usable and the creator function drops it.
result_t CommonTransport::Init(clsid_t transportClass) noexcept {
  if (!m_anchor) return eOutOfMemory;
  if (const result_t r = GetSerializer(); ZYN_FAILED(r)) return r;
  if (const result_t r =
          CreateTransportByClsid(transportClass, m_locator.get(), m_tracer.get(), this, m_transport.Ref());
      ZYN_FAILED(r)) {
    return r;
  }
  if (const result_t r = m_transport->GetNameResolver(m_nameResolver.Ref()); ZYN_FAILED(r)) return r;
  if (const result_t r = GlobalCatalog::GetGlobalCatalog().AddTransport(m_instanceId, m_transport.get());
      ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at GlobalCatalog::GetGlobalCatalog().AddTransport(m_instanceId, m_transport)";
    return r;
  }
  // Set only once AddTransport has succeeded, so that Destroy removes just what was really added.
  m_registered = true;
  return sOk;
}

// The answer can be out of date as soon as the lock is released. Connect uses it for an early
// refusal, while FindOrAddSession reads m_running again under the lock before it adds a session.
bool CommonTransport::IsRunning() noexcept {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  return m_running;
}

size_t CommonTransport::SessionCount() noexcept {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  return m_sessions.size();
}

// Holds m_lock exclusively across StartServer, so a concurrent Stop waits for the outcome. The
// channel must not call back, on this thread, into a method that takes m_lock, since the lock is
// not recursive. A failed start leaves m_running false and can be tried again.
result_t CommonTransport::Start() noexcept {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (m_running) return sOk;
  if (!m_transport) return eNotInitialized;
  const result_t r = m_transport->StartServer();
  if (ZYN_SUCCEEDED(r)) m_running = true;
  return r;
}

// Shuts down in a fixed order: refuse new sessions, close the listed ones, wait for the pool, then
// stop the channel's server. A call on a transport that is not running does nothing, and a second
// concurrent call returns at once without waiting for the first.
result_t CommonTransport::Stop() noexcept {
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (!m_running) return sOk;
    // Cleared before the list is emptied: FindOrAddSession checks the flag under this lock, so the
    // list can only shrink from here and the loop below comes to an end.
    m_running = false;
  }
  for (;;) {
    // Sessions are taken out one at a time because others may vanish from the list meanwhile.
    // Close runs without m_lock, as it comes back through OnSessionRemoved, which takes that lock.
    // This local reference keeps the session alive until its Close has returned.
    objptr_t<ITransportSession> session;
    {
      std::unique_lock<std::shared_mutex> lock(m_lock);
      if (m_sessions.empty()) break;
      session = std::move(m_sessions.front());
      m_sessions.erase(m_sessions.begin());
    }
    (void)GlobalCatalog::GetGlobalCatalog().RemoveSession(session->GetSessionId());
    (void)session->Close();
  }
  // Moved out under the lock but waited for outside it: a queued close can need m_lock in
  // OnSessionRemoved, and waiting with the lock held would then never end.
  objptr_t<IThreadPool> pool;
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    pool = std::move(m_threadPool);
  }
  if (pool) (void)pool->WaitIdle();
  pool.reset();
  // The server stops last, so the channel is still up while sessions close and the pool drains.
  return m_transport ? m_transport->StopServer() : sOk;
}

// Null removes the handler, after which AuthorizeClient accepts clients without asking. The
// previous handler is released after the lock is dropped, so its destructor does not run under
// m_lock.
result_t CommonTransport::SetHandler(IClientAuthorizer* handler) noexcept {
  objptr_t<IClientAuthorizer> old;
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    old = std::move(m_handler);
    m_handler.reset(handler);
  }
  return sOk;
}

result_t CommonTransport::Connect(const TypedEndpoint* endpoint, ISession** out) noexcept {
  if (endpoint == nullptr || out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (!IsRunning()) return eInvalidState;
  objptr_t<ITransportSession> session;
  // With kResolve the endpoint is resolved first and a matching session in m_sessions is reused;
  // with kAdd the channel is asked directly and decides about reuse itself.
  const result_t found = m_lookup == Lookup::kResolve ? GetSession(*endpoint, session) : AddSession(*endpoint, session);
  if (ZYN_FAILED(found)) return found;
  // Whatever code the session gives, the caller sees eCallFailed, and the session is closed so
  // that a later Connect does not pick up a broken one.
  if (ZYN_FAILED(session->ConnectOutgoing(this))) {
    (void)session->Close();
    return remoting::eCallFailed;
  }
  return session->QueryInterface(ISession::uuid, reinterpret_cast<void**>(out));
}

// The same lookup as in Connect, but it does not connect the session. The reference passes to the
// caller. On success the result need not be 0: with kAdd, the channel's 1 for an existing session
// comes through.
result_t CommonTransport::LookupSession(const TypedEndpoint* endpoint, IObject** session) noexcept {
  if (endpoint == nullptr || session == nullptr) return eInvalidArgument;
  *session = nullptr;
  objptr_t<ITransportSession> found;
  const result_t r = m_lookup == Lookup::kResolve ? GetSession(*endpoint, found) : AddSession(*endpoint, found);
  if (ZYN_SUCCEEDED(r)) *session = found.detach();
  return r;
}

// The three name methods only forward to the resolver that Init obtained; without one they answer
// eNotSupported.
result_t CommonTransport::RegisterEndpointName(const char* name) noexcept {
  return m_nameResolver ? m_nameResolver->RegisterEndpointName(name) : eNotSupported;
}
result_t CommonTransport::UnregisterEndpointName(const char* name) noexcept {
  return m_nameResolver ? m_nameResolver->UnregisterEndpointName(name) : eNotSupported;
}
result_t CommonTransport::FindEndpointsByName(const LpcEndpoint* condition,
                                              vector_t<NamingServiceEndpoint>* endpoints) noexcept {
  return m_nameResolver ? m_nameResolver->FindEndpointsByName(condition, endpoints) : eNotSupported;
}

// Turns an endpoint into concrete process and instance pairs. On sOk the list holds at least one
// entry. An LPC endpoint is looked up by name. A naming service endpoint with both ids set, say
// process 1200 and instance 7, is taken as it stands, while 1200 with instance 0 goes to the
// resolver.
result_t CommonTransport::ResolveEndpoint(const TypedEndpoint& endpoint,
                                          std::vector<NamingServiceEndpoint>& ready) noexcept {
  ready.clear();
  vector_t<NamingServiceEndpoint> found;
  result_t r = sOk;
  switch (endpoint.serid) {
    case kLpcEndpointSerid: {
      const auto* lpc = static_cast<const LpcEndpoint*>(endpoint.value);
      if (lpc == nullptr) return eInvalidArgument;
      ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tUsing LPC endpoint: " << static_cast<unsigned long long>(lpc->remotePid)
                                      << ", '" << lpc->endpointName << "'";
      if (!m_nameResolver) return eNotSupported;
      r = m_nameResolver->FindEndpointsByName(lpc, &found);
      break;
    }
    case kNamingServiceEndpointSerid: {
      const auto* naming = static_cast<const NamingServiceEndpoint*>(endpoint.value);
      if (naming == nullptr) return eInvalidArgument;
      ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tUsing Naming service endpoint: "
                                      << static_cast<unsigned long long>(naming->remotePid) << ":"
                                      << static_cast<unsigned long long>(naming->instanceId);
      // With both ids known there is nothing to look up, so this path works without a name
      // resolver.
      if (naming->remotePid != 0 && naming->instanceId != 0) {
        try {
          ready.push_back(*naming);
        } catch (...) {
          return eOutOfMemory;
        }
        return sOk;
      }
      if (!m_nameResolver) return eNotSupported;
      r = m_nameResolver->FindEndpointsByInstance(naming, &found);
      break;
    }
    default:
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNot supported enpoint type: " << fmt::hex << endpoint.serid;
      return eNotSupported;
  }
  if (ZYN_FAILED(r)) return r;
  // A resolver may succeed and still find nothing; that becomes eNotFound here, so callers need
  // not handle an empty list.
  if (found.empty()) {
    ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tNo entry found";
    return eNotFound;
  }
  // The copy into the std::vector can throw, and an exception leaving this noexcept function would
  // end the process.
  try {
    ready.assign(found.begin(), found.end());
  } catch (...) {
    return ManageException(m_tracer.get(), "rmt\tResolveEndpoint: ");
  }
  return sOk;
}

// Reduces the sFalse that FindOrAddSession gives for a reused session to sOk, so callers cannot
// tell a reused session from a new one.
result_t CommonTransport::GetSession(const TypedEndpoint& endpoint, objptr_t<ITransportSession>& out) noexcept {
  std::vector<NamingServiceEndpoint> ready;
  if (const result_t r = ResolveEndpoint(endpoint, ready); ZYN_FAILED(r)) return r;
  const result_t r = FindOrAddSession(ready, out);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at GetSession(make_range(readyEndpoints.begin(), readyEndpoints.end()), "
                                       "session), cannot get session";
    return r;
  }
  return sOk;
}

// The kAdd path: the channel makes or finds the session and a new one is entered in the catalogue.
// It does not go into m_sessions, so the matching in FindOrAddSession does not see it.
result_t CommonTransport::AddSession(const TypedEndpoint& endpoint, objptr_t<ITransportSession>& out) noexcept {
  if (endpoint.value == nullptr) return eInvalidArgument;
  if (!m_transport) return eNotInitialized;
  // Exactly 0 is a new session; 1 an existing one, already registered.
  const result_t r = endpoint.serid == kNamingServiceEndpointSerid
                         ? m_transport->CreateSession(*static_cast<const NamingServiceEndpoint*>(endpoint.value),
                                                      out.Ref())
                         : m_transport->CreateSessionForEndpoint(endpoint, out.Ref());
  // Sends back failures and the value 1 alike; a session the channel already had must not be
  // entered in the catalogue twice.
  if (r != sOk) return r;
  if (const result_t added = GlobalCatalog::GetGlobalCatalog().AddSession(m_instanceId, out.get()); ZYN_FAILED(added)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(added)
                                    << " at GlobalCatalog::GetGlobalCatalog().AddSession(m_instanceId, *session)";
    return added;
  }
  return sOk;
}

// Finds a live session to one of the endpoints or installs a new one. A candidate is created
// before the lock is taken and the choice is made under it. If two threads ask for process 1200,
// instance 7 at once, both build a candidate, the first to get the lock adds its own, and the
// second finds that one, closes its own and returns sFalse.
result_t CommonTransport::FindOrAddSession(const std::vector<NamingServiceEndpoint>& ready,
                                           objptr_t<ITransportSession>& out) noexcept {
  out.reset();
  if (ready.empty()) return eNotFound;
  if (!m_transport) return eNotInitialized;
  objptr_t<ITransportSession> candidate;
  // The candidate goes to the first endpoint only, while the search accepts a session to any of
  // them: with endpoints A and B and a live session to B, that session is used and the candidate
  // for A is dropped.
  if (const result_t r = m_transport->CreateSession(ready.front(), candidate.Ref()); ZYN_FAILED(r)) return r;
  if (const result_t r = GlobalCatalog::GetGlobalCatalog().AddSession(m_instanceId, candidate.get()); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr)
        << "rmt\tError " << ResultCode(r)
        << " at GlobalCatalog::GetGlobalCatalog().AddSession(m_instanceId, sessionCandidate)";
    return r;
  }
  objptr_t<ITransportSession> chosen;
  bool running;
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // Read under the same lock that Stop uses to clear it, so no session can enter the list after
    // Stop has begun to empty it.
    running = m_running;
    if (running) {
      for (const auto& session : m_sessions) {
        if (!session->IsAlive()) continue;  // closing: a new session replaces it
        NamingServiceEndpoint endpoint;
        if (ZYN_FAILED(session->GetEndpoint(&endpoint))) continue;
        // Process id and instance id must both agree, since one process can hold several
        // transports.
        const bool match = std::any_of(ready.begin(), ready.end(), [&](const NamingServiceEndpoint& e) {
          return e.remotePid == endpoint.remotePid && e.instanceId == endpoint.instanceId;
        });
        if (match) {
          chosen = session;
          break;
        }
      }
      if (!chosen) {
        try {
          m_sessions.push_back(candidate);
        } catch (...) {
          running = false;
        }
        if (running) chosen = candidate;
      }
    }
  }
  // Closing the candidate re-enters this transport (OnSessionRemoved): never under its lock.
  if (!chosen) {
    if (!running) ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_running";
    (void)candidate->Close();
    return running ? eOutOfMemory : eInvalidState;
  }
  const bool existing = chosen != candidate;
  ZYN_TRACE(m_tracer.get(), kImp) << (existing ? "rmt\tFound existing session " : "rmt\tUse new session ")
                                  << static_cast<unsigned long long>(chosen->GetSessionId());
  // The unused candidate is already in the catalogue. Its close leads to OnSessionRemoved, which
  // takes it out there and finds nothing to unlink in m_sessions.
  if (existing) (void)candidate->Close();
  out = std::move(chosen);
  // sFalse still counts as success; it only tells the caller that the session existed before.
  return existing ? sFalse : sOk;
}

// Accepts a session made elsewhere: it enters the catalogue and is connected as incoming. There is
// no peer message in this case, so a default one is passed and the reply is dropped.
result_t CommonTransport::RegisterSession(ITransportSession* session) noexcept {
  if (session == nullptr) return eInvalidArgument;
  if (const result_t r = GlobalCatalog::GetGlobalCatalog().AddSession(m_instanceId, session); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at GlobalCatalog::GetGlobalCatalog().AddSession(m_instanceId, session)";
    return r;
  }
  ConnectMessage in, out;
  return session->ConnectIncoming(this, in, &out);
}

// Called when a session closes; it forgets the session in the list and the catalogue. The session
// may be absent from the list, because Stop has already taken it out or because it was a candidate
// that was not used.
result_t CommonTransport::OnSessionRemoved(ITransportSession* session) noexcept {
  if (session == nullptr) return eInvalidArgument;
  // Holds the list's reference beyond the lock. The session id is still read below, and if this is
  // the last reference, the session's destructor must not run with m_lock held.
  objptr_t<ITransportSession> unlinked;
  {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                           [&](const objptr_t<ITransportSession>& s) { return s.get() == session; });
    if (it != m_sessions.end()) {
      unlinked = std::move(*it);
      m_sessions.erase(it);
    }
  }
  (void)GlobalCatalog::GetGlobalCatalog().RemoveSession(session->GetSessionId());
  ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tSession " << static_cast<unsigned long long>(session->GetSessionId())
                                  << " has been removed from transport";
  unlinked.reset();  // the list's reference, only when this call unlinked it
  return sOk;
}

// Queues the session as its own task, through its IRunnable, on a pool made at the first request.
// When the transport is not running there is nothing to queue, as Stop closes the listed sessions
// itself.
result_t CommonTransport::CloseSessionAsync(ITransportSession* session) noexcept {
  if (session == nullptr) return eInvalidArgument;
  objptr_t<IThreadPool> pool;
  {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (!m_running) return sOk;
    pool = m_threadPool;
  }
  objptr_t<IRunnable> closer;
  if (const result_t r = session->QueryInterface(IRunnable::uuid, closer.VoidRef()); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at zyn::QueryInterface(session, sessionRunnable.Ref())";
    return sOk;
  }
  // The pool is made without holding m_lock, so two threads may each create one. The first to
  // store its pool wins and both then submit to that one.
  if (!pool) {
    objptr_t<IThreadPoolFactory> factory;
    if (const result_t r = GetInterface(m_locator.get(), factory); ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                      << " at zyn::GetInterface(GetServiceLocator(), threadPoolFactory.Ref())";
      return r;
    }
    if (!factory) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!threadPoolFactory";
      return eUnexpected;
    }
    const ThreadPoolSettings settings{0, 10, 0xFFFFFFFFu, 0, true};
    // Declared before the lock below and therefore destroyed after it, so a surplus pool is
    // released when m_lock is free again.
    objptr_t<IThreadPool> made;
    if (const result_t r = factory->CreateThreadPool(&settings, nullptr, made.Ref()); ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                      << " at threadPoolFactory->CreateThreadPool(threadPoolSettings, nullptr, "
                                         "threadPool.Ref())";
      return r;
    }
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // Checked again because Stop may have run while the pool was being made. A pool stored after
    // Stop had taken m_threadPool would not be waited for.
    if (!m_running) return sOk;
    if (!m_threadPool) m_threadPool = made;
    pool = m_threadPool;
  }
  ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tSession " << static_cast<unsigned long long>(session->GetSessionId())
                                  << " is requested for async closing";
  // The local reference keeps the pool alive here even if Stop has just moved m_threadPool away.
  return pool->Submit(closer.get(), nullptr);
}

// Asks the handler about a client; without a handler the client is accepted. The handler is copied
// under the lock and called outside it, so SetHandler can replace it during a slow decision.
result_t CommonTransport::AuthorizeClient(ISession* session) noexcept {
  objptr_t<IClientAuthorizer> handler;
  {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    handler = m_handler;
  }
  if (!handler) return sOk;
  result_t r;
  try {
    // The handler judges the client with the process's own identity.
    const security::RevertToSelfScope asSelf;
    // The scope object above is destroyed when the try block is left, also by an exception, so the
    // change of identity lasts no longer than this call.
    r = handler->Authorize(session);
  } catch (...) {
    return ManageException(m_tracer.get(), "rmt\tClient authorization: ");
  }
  // Only exactly sOk admits the client. Another success code such as sFalse is turned into
  // eAccessDenied below, so that a caller testing for failure does not take it as consent.
  if (r == sOk) {
    ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tClient authorization succeeded";
    return sOk;
  }
  ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tClient authorization failed: " << ResultCode(r);
  return ZYN_FAILED(r) ? r : eAccessDenied;
}

// The namespace is spelled out because the member of the same name hides the free function.
result_t CommonTransport::SerializeServiceMessage(const ConnectMessage& message, vector_t<uint8_t>* out) noexcept {
  return transport::SerializeServiceMessage(m_serializer.get(), m_tracer.get(), message, out);
}

result_t CommonTransport::DeserializeServiceMessage(range_t<const uint8_t> data, ConnectMessage* out) noexcept {
  return transport::DeserializeServiceMessage(m_serializer.get(), m_tracer.get(), data, out);
}

// Answers a peer's service message with two separate results. The return value tells whether the
// message could be processed at all; *serviceResult is the verdict on the request. A refused
// connect therefore returns sOk with a failure in *serviceResult and no body in the reply.
result_t CommonTransport::HandleServiceMessage(const rope_v1::RopeNode& request, result_t* serviceResult,
                                               rope_v1::Rope* reply, objptr_t<ITransportSession>* session) noexcept {
  if (serviceResult == nullptr || reply == nullptr || session == nullptr) return eInvalidArgument;
  ConnectMessage in;
  const result_t read = ReadServiceMessage(request, m_serializer.get(), m_tracer.get(), &in, serviceResult);
  if (ZYN_FAILED(read)) return read;
  if (*serviceResult == eNotSupported) return sOk;  // an unknown message type: answered without a body
  if (!m_transport) return eNotInitialized;
  // The channel can reject the client before a session is looked up or created, so a rejected
  // message leaves no session behind.
  if (const result_t r = m_transport->VerifyClientInsideCall(in); ZYN_FAILED(r)) return r;
  ConnectMessage out;
  *serviceResult = HandleServiceConnect(in, &out, session);
  if (ZYN_FAILED(*serviceResult)) return sOk;
  vector_t<uint8_t> body;
  // A failure from here on comes after the session was connected, so *session is set although the
  // call returns an error.
  if (const result_t r = SerializeServiceMessage(out, &body); ZYN_FAILED(r)) return r;
  if (const result_t r = reply->AddNodeWithData(std::move(body), remoting::stream_ids::TransportServiceMessage);
      ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at args.out.AddNodeWithData(std::move(serviceMessageResponse), "
                                       "stream_ids::TransportServiceMessage)";
    return r;
  }
  return sOk;
}

// Connects the session for the peer named in the message. Both ids must be definite, because
// FindOrAddSession compares them for equality and a wildcard would match no real peer.
result_t CommonTransport::HandleServiceConnect(const ConnectMessage& in, ConnectMessage* out,
                                               objptr_t<ITransportSession>* session) noexcept {
  ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tin service connect: " << static_cast<unsigned long long>(m_instanceId)
                                  << " <- " << TracedConnectMessage{in};
  if (in.pid == AnyProcess) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed inMessage.pid != AnyProcess, empty PID";
    return eInvalidArgument;
  }
  if (in.instanceId == AnyInstance) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed inMessage.instanceId != AnyInstance, empty instance";
    return eInvalidArgument;
  }
  std::vector<NamingServiceEndpoint> ready;
  try {
    ready.push_back(NamingServiceEndpoint{in.pid, in.instanceId});
  } catch (...) {
    return eOutOfMemory;
  }
  objptr_t<ITransportSession> found;
  if (const result_t r = FindOrAddSession(ready, found); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at res, cannot get session";
    return r;
  }
  const result_t r = found->ConnectIncoming(this, in, out);
  // Closes the session only if the failed attempt left it dead. One that is still alive, perhaps
  // an existing session in use, stays open.
  if (ZYN_FAILED(r) && !found->IsAlive()) (void)found->Close();
  if (ZYN_SUCCEEDED(r)) {
    ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tin service connect succeeded: " << TracedConnectMessage{*out} << " -> "
                                    << static_cast<unsigned long long>(in.sessionId);
  } else {
    ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tin service connect failed: " << ResultCode(r) << " -> "
                                    << static_cast<unsigned long long>(in.sessionId);
  }
  *session = std::move(found);
  // By now *session holds the session even if connecting it failed; the earlier returns leave it
  // as the caller passed it.
  return r;
}

result_t CreateChannelNameResolver(CommonTransport& common, INameResolver** out) noexcept {
  return name_service::CreateNameResolver(out, common.GetTracer(), common.GetSettings(), common.GetInstanceId(),
                                          &DrawSecretInto);
}

// Builds a transport over the registered TCP channel. It does the work of Init by hand, since this
// creator takes settings that CreateTransportByClsid cannot pass, and it uses the kAdd lookup. The
// result is not started: Connect answers eInvalidState until Start has succeeded.
result_t CreateDefaultTransport(IServiceLocator* locator, const TcpServerSettings* serverSettings,
                                const TcpClientSettings* clientSettings, GetObjectFactoryFn connectionFactory,
                                ICommonTransport** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  TcpChannelTransportCreator creator;
  {
    CreatorTable& table = Creators();
    std::lock_guard<std::mutex> guard(table.lock);
    creator = table.tcp;
  }
  objptr_t<ITracer> tracer;
  (void)GetInterface(locator, tracer);
  objptr_t<CommonTransport> transport;
  TcpTransportSettings settings;
  try {
    // A null settings pointer leaves the default values of that half in place.
    if (serverSettings != nullptr) settings.serverSettings = *serverSettings;
    if (clientSettings != nullptr) settings.clientSettings = *clientSettings;
    transport.reset(new CommonTransport(locator, tracer.get(), TransportSettings{}, CommonTransport::Lookup::kAdd,
                                        connectionFactory));
  } catch (...) {
    return ManageException(tracer.get(), "rmt\tCreateDefaultTransport: ");
  }
  result_t r = transport->Anchor() ? transport->GetSerializer() : eOutOfMemory;
  if (ZYN_SUCCEEDED(r)) {
    objptr_t<IChannelTransport> channel;
    // The creator receives the transport as a parameter, so the transport must exist first and
    // gets its channel only afterwards.
    r = creator == nullptr ? eNotImplemented : creator(locator, tracer.get(), transport.get(), settings, channel.Ref());
    if (ZYN_SUCCEEDED(r)) transport->SetChannel(channel.get());  // its own reference
  }
  // On return the local reference drops the half-built transport. Its Destroy is harmless at this
  // stage: Stop returns at once because nothing runs, and there is no catalogue entry to remove.
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at transport->Init(CLSID_DefaultTransport)";
    return r;
  }
  *out = static_cast<ICommonTransport*>(transport.detach());
  return sOk;
}

// Builds a transport for a class id with the kResolve lookup; null settings mean the defaults. The
// caller receives the one reference and must call Start before Connect. If Init fails, *out stays
// null and the local reference disposes of the object.
result_t CreateTransport(IServiceLocator* locator, clsid_t transportClass, const TransportSettings* settings,
                         GetObjectFactoryFn connectionFactory, ICommonTransport** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<ITracer> tracer;
  (void)GetInterface(locator, tracer);
  objptr_t<CommonTransport> transport;
  try {
    transport.reset(new CommonTransport(locator, tracer.get(), settings != nullptr ? *settings : TransportSettings{},
                                        CommonTransport::Lookup::kResolve, connectionFactory));
  } catch (...) {
    return eOutOfMemory;
  }
  if (const result_t r = transport->Init(transportClass); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at transport->Init(transportClass)";
    return r;
  }
  *out = static_cast<ICommonTransport*>(transport.detach());
  return sOk;
}

}  // namespace zyn::transport
