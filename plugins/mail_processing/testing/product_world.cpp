// plugins/mail_processing/testing/product_world.cpp
#include "plugins/mail_processing/testing/product_world.h"

#include <optional>

#include "plugins/descriptor/testing/fake_sources.h"
#include "plugins/loader/loader.h"
#include "plugins/loader/testing/fake_framework.h"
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

// The product connection answers the root the test set, or fails while the
// product is down.
struct ProductWorld::State final : plugins::testing::FakeProductConnection {
  result_t Lookup(zyn::iid_t iid, void** out) noexcept override {
    ++rootLookups;
    zyn::objptr_t<zyn::IObject> product;
    {
      std::lock_guard guard(lock);
      if (ZYN_FAILED(down)) return down;
      product = zyn::objptr_t<zyn::IObject>(root);
    }
    if (iid != mail::IProductRoot::uuid || !product) return zyn::eNoInterface;
    *out = product.detach();
    return zyn::sOk;
  }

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

const IProductDescriptor& Descriptor() { return *g_state->descriptor; }

result_t CreateFramework(const std::optional<zyn::host::TraceConfig>&, const std::optional<zyn::host::DumpConfig>&,
                         zyn::objptr_t<zyn::host::IFrameworkLoader>& out) noexcept {
  out = plugins::testing::MakeFakeFramework(&g_state->locator, g_state);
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
