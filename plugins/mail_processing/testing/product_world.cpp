// plugins/mail_processing/testing/product_world.cpp
#include "plugins/mail_processing/testing/product_world.h"

#include <optional>

#include "plugins/descriptor/testing/fake_sources.h"
#include "plugins/loader/loader.h"
#include "testing/locators.h"
#include "zyn/remoting/core/interfaces.h"

namespace plugins::mail_processing::testing {

using zyn::result_t;

// ---------------------------------------------------------------------------
// LocalProductRoot

void LocalProductRoot::Serve(zyn::iid_t iid, zyn::IObject* object) {
  std::lock_guard lock(m_lock);
  m_objects[iid] = object;
}

void LocalProductRoot::Fail(zyn::iid_t iid, result_t failure) {
  std::lock_guard lock(m_lock);
  m_failures[iid] = failure;
}

result_t LocalProductRoot::GetService(zyn::iid_t iid, uint32_t, void** out) noexcept {
  ++m_lookups;
  *out = nullptr;
  zyn::IObject* object = nullptr;
  {
    std::lock_guard lock(m_lock);
    if (auto f = m_failures.find(iid); f != m_failures.end() && ZYN_FAILED(f->second)) return f->second;
    if (auto o = m_objects.find(iid); o != m_objects.end()) object = o->second;
  }
  if (object == nullptr) return zyn::eNoInterface;
  return object->QueryInterface(iid, out);
}

zyn::objptr_t<zyn::IObject> LoopbackRoot(plugins::mail::MailLoopback& link) {
  zyn::objptr_t<zyn::IServiceLocator> peer;
  auto* connection = static_cast<zyn::remoting::IORPCConnection*>(link.pair().client.connection.get());
  if (ZYN_FAILED(connection->GetServiceLocator(peer.Ref()))) return {};
  return zyn::objptr_t<zyn::IObject>(peer.get());
}

// ---------------------------------------------------------------------------
// The fake framework

struct ProductWorld::State {
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;
  std::unique_ptr<plugins::testing::FakeProductDescriptor> descriptor;
  LoaderDependencies deps;
  std::mutex lock;
  zyn::IObject* root = nullptr;  // guarded by lock
  result_t down = zyn::sOk;      // guarded by lock
  std::atomic<int> rootLookups{0};
};

namespace {

ProductWorld::State* g_state = nullptr;

class FakeAccess : public zyn::ObjectImpl<zyn::host::IRemoteRootAccess> {
 public:
  result_t Start() noexcept override { return zyn::sOk; }
  result_t Stop() noexcept override { return zyn::sOk; }
  result_t GetRemoteObjectByAddress(const zyn::ip_endpoint_t*, zyn::iid_t, void**) noexcept override {
    return zyn::eNotImplemented;
  }
  result_t GetRemoteObjectByName(uint32_t, zyn::iid_t iid, void** out) noexcept override {
    *out = nullptr;
    ++g_state->rootLookups;
    zyn::objptr_t<zyn::IObject> root;
    {
      std::lock_guard lock(g_state->lock);
      if (ZYN_FAILED(g_state->down)) return g_state->down;
      root = zyn::objptr_t<zyn::IObject>(g_state->root);
    }
    if (iid != mail::IProductRoot::uuid || !root) return zyn::eNoInterface;
    *out = root.detach();
    return zyn::sOk;
  }
};

class FakeFramework final : public zyn::ObjectImpl<zyn::host::IFrameworkLoader> {
 public:
  FakeFramework() : ObjectImpl(1) {}
  result_t GetServiceLocator(zyn::IServiceLocator** out) noexcept override {
    return g_state->locator.QueryInterface(zyn::IServiceLocator::uuid, reinterpret_cast<void**>(out));
  }
  result_t CreateLegacyRemoting(const zyn::host::RemotingSettings*,
                                zyn::host::IRemoteRootAccess** out) noexcept override {
    return zyn::CreateInstanceWithAllocator<FakeAccess>(nullptr, nullptr, zyn::host::IRemoteRootAccess::uuid,
                                                        reinterpret_cast<void**>(out));
  }
  result_t CreateRemoting(const zyn::transport::TransportSettings*, zyn::host::IRemoteRootAccess**) noexcept override {
    return zyn::eNotImplemented;
  }
  result_t CreateRemotingWithTransport(zyn::clsid_t, const zyn::transport::TransportSettings*,
                                       zyn::host::IRemoteRootAccess**) noexcept override {
    return zyn::eNotImplemented;
  }
  result_t StartLegacyFramework(const zyn::legacy::DravelFrameworkConfig*,
                                zyn::host::ILegacyFramework**) noexcept override {
    return zyn::eNotImplemented;
  }
  result_t Reserved8() noexcept override { return zyn::eNotSupported; }
  result_t Reserved9() noexcept override { return zyn::eNotSupported; }
};

const IProductDescriptor& Descriptor() { return *g_state->descriptor; }

result_t CreateFramework(const std::optional<zyn::host::TraceConfig>&, const std::optional<zyn::host::DumpConfig>&,
                         zyn::objptr_t<zyn::host::IFrameworkLoader>& out) noexcept {
  out.attach(new FakeFramework);
  return zyn::sOk;
}

// Tracing is not configured in such a host: the loader subscribes to nothing.
HostFlags Flags() noexcept { return HostFlags{true, false}; }

}  // namespace

ProductWorld::ProductWorld() : m_state(std::make_unique<State>()) {
  m_state->descriptor = std::make_unique<plugins::testing::FakeProductDescriptor>(
      plugins::testing::FakeTraceSource::Make(zyn::sOk, true), plugins::testing::FakeDumpSource::Make(u"d"));
  m_state->locator.Register(zyn::ITracer::uuid, &m_state->tracer);
  m_state->deps.descriptor = &Descriptor;
  m_state->deps.createFramework = &CreateFramework;
  m_state->deps.hostFlags = &Flags;
  g_state = m_state.get();
  Loader::SetDependencies(&m_state->deps);
}

ProductWorld::~ProductWorld() {
  Loader::ReleaseLoader();
  Loader::SetDependencies(nullptr);
  g_state = nullptr;
}

void ProductWorld::SetRoot(zyn::IObject* root) {
  std::lock_guard lock(m_state->lock);
  m_state->root = root;
}

void ProductWorld::FailTracer(result_t code) {
  if (ZYN_FAILED(code)) {
    m_state->locator.SetFailure(zyn::ITracer::uuid, code);
  } else {
    m_state->locator.ClearFailure(zyn::ITracer::uuid);
  }
}

void ProductWorld::SetDown(result_t code) {
  std::lock_guard lock(m_state->lock);
  m_state->down = code;
}

int ProductWorld::rootLookups() const noexcept { return m_state->rootLookups.load(); }

zyn::testing::CapturingTracer& ProductWorld::tracer() noexcept { return m_state->tracer; }

size_t ProductWorld::Count(std::string_view part) const {
  size_t n = 0;
  for (const std::string& line : m_state->tracer.lines()) {
    if (line.find(part) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace plugins::mail_processing::testing
