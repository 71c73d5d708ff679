// zyn/legacy/bridge/connection_access.cpp
#include "zyn/legacy/bridge/connection_access.h"

#include <mutex>

#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/bridge/bridge.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kBound = 4;

// Remembers in m_where the last place the connector found and looks again only when that is no
// longer usable. The lock covers m_where alone and is not held while the connector or an ORPC
// connection is called.
class ZynOverDravelConnectionAccessImpl : public ObjectImpl<IZynOverDravelConnectionAccess> {
 public:
  ZynOverDravelConnectionAccessImpl(IObjectConnector* connector, uint32_t pid, std::string name,
                                    ITracer* tracer)
      : m_connector(connector), m_pid(pid), m_name(std::move(name)), m_tracer(tracer) {}

  result_t GetServiceLocator(IServiceLocator** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    if (const result_t r = Connect(); ZYN_FAILED(r)) return r;
    // Works on a copy, since another thread may replace m_where after Connect returns. If that
    // left it empty, the check for an ORPC connection below gives eNotFound.
    const ObjectConnection where = Current();
    if (where.local) {
      IServiceLocator* own = m_connector->OwnLocator();
      if (own == nullptr) return eNotFound;
      objptr_t<LocalServiceLocatorWrapper> wrapper;
      if (const result_t r = NewObject(nullptr, nullptr, wrapper, own); ZYN_FAILED(r)) return r;
      *out = wrapper.detach();
      return sOk;
    }
    if (!where.orpc) return eNotFound;
    return where.orpc->GetServiceLocator(out);
  }

  result_t CheckConnection() noexcept override {
    const ObjectConnection where = Current();
    if (where.local || IsSessionAlive(where.session.get())) return sOk;
    return eUnspecified;
  }

  result_t Connect() noexcept override {
    // A live session without an ORPC connection is looked up again, because GetServiceLocator
    // could get no locator from it.
    if (CheckConnection() == sOk && (Current().local || Current().orpc)) return sOk;
    ObjectConnection found;
    // Runs without the lock, so two threads may both look up; the one that stores last wins.
    const result_t r = m_connector->ConnectForObject(m_pid, m_name, &found);
    std::lock_guard<std::mutex> lock(m_lock);
    // The remembered session is dropped on a failed connect as well.
    m_where = ZYN_SUCCEEDED(r) ? std::move(found) : ObjectConnection{};
    return r;
  }

 private:
  ObjectConnection Current() const noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_where;
  }

  IObjectConnector* const m_connector;
  const uint32_t m_pid;
  const std::string m_name;
  objptr_t<ITracer> m_tracer;
  mutable std::mutex m_lock;
  ObjectConnection m_where;  // guarded by m_lock
};

}  // namespace

bool IsSessionAlive(const DVSession* session) noexcept {
  return session != nullptr && session->state() == kBound && session->IsConnected();
}

result_t CreateConnectionAccess(IObjectConnector* connector, uint32_t pid, const char* name, ITracer* tracer,
                                IZynOverDravelConnectionAccess** out) noexcept {
  if (connector == nullptr || out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<ZynOverDravelConnectionAccessImpl> access;
  result_t r = eOutOfMemory;
  // Building the string can throw, and an exception leaving this noexcept function would end the
  // process.
  try {
    r = NewObject(nullptr, nullptr, access, connector, pid, std::string(name != nullptr ? name : ""), tracer);
  } catch (...) {
    r = eOutOfMemory;
  }
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tFailed to create ZynOverDravelConnectionAccess: " << ResultCode(r);
    // The caller gets this one code for every failed creation; the actual cause, such as
    // eOutOfMemory, appears only in the trace.
    return eNotSupported;
  }
  *out = access.detach();
  return sOk;
}

}  // namespace zyn::legacy
