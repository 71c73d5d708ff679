// zyn/transport/common/catalog.cpp
#include "zyn/transport/common/catalog.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "zyn/transport/common/random_engine.h"

namespace zyn::transport {
namespace {

// Binary search for the first entry whose key is not below `key`, or end. The vector must be
// sorted by what keyOf reads. With keys 10 and 30, a search for 20 gives the entry 30: callers
// must compare the key themselves, and inserting at that place keeps the order. keyOf is a plain
// function pointer, so a lambda passed here cannot capture.
template <typename Vector>
auto LowerBound(Vector& v, uint64_t key, uint64_t (*keyOf)(const typename Vector::value_type&)) {
  return std::lower_bound(v.begin(), v.end(), key,
                          [keyOf](const typename Vector::value_type& e, uint64_t k) { return keyOf(e) < k; });
}

}  // namespace

// Either counter may start at 0; AddSession corrects that before use.
GlobalCatalog::GlobalCatalog() noexcept
    : m_sessionCounter(Fold(DrawRandom64())), m_indexCounter(Fold(DrawRandom64())) {}

GlobalCatalog& GlobalCatalog::GetGlobalCatalog() noexcept {
  // Built on the first call; the language makes concurrent first callers wait for that one
  // construction.
  static GlobalCatalog catalog;
  return catalog;
}

result_t GlobalCatalog::AddSession(uint64_t instanceId, ICatalogSession* session) noexcept {
  if (session == nullptr) return eInvalidArgument;
  std::unique_lock<std::shared_mutex> guard(m_lock);
  // A counter at 0xFFFFFFFF is handed out and then wraps to 0, which becomes 1 here on the next
  // call. Zero must not be given out: TakeSessionByIndex treats index 0 as absent, and a nonzero
  // low half keeps a session id from equalling AnySession.
  if (m_sessionCounter == 0) m_sessionCounter = 1;
  if (m_indexCounter == 0) m_indexCounter = 1;
  // The draw is widened before the shift, since shifting a 32-bit value by 32 is undefined. A
  // folded draw of 0xABCD with counter 5 gives 0x0000ABCD00000005.
  const uint64_t sessionId = (static_cast<uint64_t>(Fold(DrawRandom64())) << 32) | m_sessionCounter++;
  const uint32_t index = m_indexCounter++;
  auto it = LowerBound(m_sessions, sessionId, [](const SessionEntry& e) { return e.sessionId; });
  if (it != m_sessions.end() && it->sessionId == sessionId) return eAlreadyExists;
  try {
    // Growing the vector can throw, and an exception leaving a noexcept function would end the
    // process.
    m_sessions.insert(it, SessionEntry{instanceId, sessionId, index, objptr_t<ICatalogSession>(session)});
  } catch (...) {
    return eOutOfMemory;
  }
  // Told only after the insert succeeded, but still under the lock, so no other thread can find
  // the session before it knows its id.
  session->SetSessionId(SessionIdPair{sessionId, index});
  return sOk;
}

result_t GlobalCatalog::RemoveSession(uint64_t sessionId) noexcept {
  // Declared outside the locked block so that it outlives the guard. Dropping the last reference
  // can run the session's destructor, and a call from there into the catalogue would lock a mutex
  // that is not recursive.
  objptr_t<ICatalogSession> removed;
  {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    auto it = LowerBound(m_sessions, sessionId, [](const SessionEntry& e) { return e.sessionId; });
    if (it == m_sessions.end() || it->sessionId != sessionId) return eNotFound;
    removed = std::move(it->session);
    m_sessions.erase(it);
  }
  return sOk;  // the session is released with the lock not held
}

result_t GlobalCatalog::TakeSessionByIndex(uint32_t index, objptr_t<ICatalogSession>& out) noexcept {
  out.reset();
  if (index == 0) return eNotFound;
  std::unique_lock<std::shared_mutex> guard(m_lock);
  // A linear scan, because the vector is ordered by session id and not by index. Erasing inside
  // the loop is fine as the iterator is not used again.
  for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
    if (it->index != index) continue;
    out = std::move(it->session);
    m_sessions.erase(it);
    return sOk;
  }
  return eNotFound;
}

result_t GlobalCatalog::FindSession(uint64_t sessionId, objptr_t<ICatalogSession>& out) noexcept {
  out.reset();
  std::shared_lock<std::shared_mutex> guard(m_lock);
  auto it = LowerBound(m_sessions, sessionId, [](const SessionEntry& e) { return e.sessionId; });
  if (it == m_sessions.end() || it->sessionId != sessionId) return eNotFound;
  // The reference is taken under the shared lock; otherwise a concurrent RemoveSession could
  // release the last one between the search and the copy.
  out = it->session;
  return sOk;
}

result_t GlobalCatalog::FindSessionOwner(uint64_t sessionId, uint64_t* instanceId) noexcept {
  if (instanceId == nullptr) return eInvalidArgument;
  std::shared_lock<std::shared_mutex> guard(m_lock);
  auto it = LowerBound(m_sessions, sessionId, [](const SessionEntry& e) { return e.sessionId; });
  if (it == m_sessions.end() || it->sessionId != sessionId) return eNotFound;
  *instanceId = it->instanceId;
  return sOk;
}

result_t GlobalCatalog::AddTransport(uint64_t instanceId, IObject* transport) noexcept {
  if (transport == nullptr) return eInvalidArgument;
  std::unique_lock<std::shared_mutex> guard(m_lock);
  auto it = LowerBound(m_transports, instanceId, [](const TransportEntry& e) { return e.instanceId; });
  if (it != m_transports.end() && it->instanceId == instanceId) return eAlreadyExists;
  try {
    m_transports.insert(it, TransportEntry{instanceId, objptr_t<IObject>(transport)});
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

void GlobalCatalog::RemoveTransport(uint64_t instanceId) noexcept {
  // Locals are destroyed in reverse order, so being declared before the guard also keeps this
  // reference alive until the lock is gone.
  objptr_t<IObject> removed;
  std::unique_lock<std::shared_mutex> guard(m_lock);
  auto it = LowerBound(m_transports, instanceId, [](const TransportEntry& e) { return e.instanceId; });
  if (it == m_transports.end() || it->instanceId != instanceId) return;
  removed = std::move(it->transport);
  m_transports.erase(it);
  guard.unlock();
}

result_t GlobalCatalog::FindTransport(uint64_t instanceId, objptr_t<IObject>& out) noexcept {
  out.reset();
  std::shared_lock<std::shared_mutex> guard(m_lock);
  auto it = LowerBound(m_transports, instanceId, [](const TransportEntry& e) { return e.instanceId; });
  if (it == m_transports.end() || it->instanceId != instanceId) return eNotFound;
  out = it->transport;
  return sOk;
}

size_t GlobalCatalog::SessionCount() const noexcept {
  // The count is a snapshot: another thread may change it as soon as the lock is released.
  std::shared_lock<std::shared_mutex> guard(m_lock);
  return m_sessions.size();
}
size_t GlobalCatalog::TransportCount() const noexcept {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  return m_transports.size();
}

void GlobalCatalog::SetCountersForTesting(uint32_t sessionCounter, uint32_t indexCounter) noexcept {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  // The next AddSession uses these values as they are, except that 0 becomes 1.
  m_sessionCounter = sessionCounter;
  m_indexCounter = indexCounter;
}

}  // namespace zyn::transport
