// apps/demo/product_road.cpp
#include "apps/demo/product_road.h"

#include <atomic>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/host/framework_loader/framework_loader.h"

namespace zyn::demo {

struct ProductRoad::State {
  objptr_t<IAllocator> allocator;
  NullTracer tracer;
  std::unique_ptr<plugins::mail::MailLoopback> link;
  std::unique_ptr<plugins::SuiteDescriptor> descriptor;
  plugins::LoaderDependencies deps;
  std::atomic<int> rootRequests{0};
};

namespace {

ProductRoad::State* g_state = nullptr;

const plugins::IProductDescriptor& Descriptor() { return *g_state->descriptor; }

// The product's root as the add-in asks for it: the proxy of the root's
// service locator on the add-in's end of the loopback pair.
class LoopbackRootAccess : public ObjectImpl<host::IRemoteRootAccess> {
 public:
  result_t Start() noexcept override { return sOk; }
  result_t Stop() noexcept override { return sOk; }
  result_t GetRemoteObjectByAddress(const ip_endpoint_t*, iid_t, void** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return eNotImplemented;
  }
  result_t GetRemoteObjectByName(uint32_t, iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    ++g_state->rootRequests;
    if (iid != plugins::mail::IProductRoot::uuid) return eNoInterface;
    return g_state->link->Lookup(IServiceLocator::uuid, out);
  }
};

// The real framework loader, except that the product's root is reached over
// the loopback pair instead of the legacy remote layer.
class RoadFramework : public ObjectImpl<host::IFrameworkLoader> {
 public:
  explicit RoadFramework(objptr_t<host::IFrameworkLoader> real) : m_real(std::move(real)) {}
  result_t GetServiceLocator(IServiceLocator** out) noexcept override { return m_real->GetServiceLocator(out); }
  result_t CreateLegacyRemoting(const host::RemotingSettings*, host::IRemoteRootAccess** out) noexcept override {
    return CreateInstanceWithAllocator<LoopbackRootAccess>(nullptr, nullptr, host::IRemoteRootAccess::uuid,
                                                           reinterpret_cast<void**>(out));
  }
  result_t CreateRemoting(const transport::TransportSettings* settings, host::IRemoteRootAccess** out) noexcept override {
    return m_real->CreateRemoting(settings, out);
  }
  result_t CreateRemotingWithTransport(clsid_t transportClass, const transport::TransportSettings* settings,
                                       host::IRemoteRootAccess** out) noexcept override {
    return m_real->CreateRemotingWithTransport(transportClass, settings, out);
  }
  result_t StartLegacyFramework(const legacy::DravelFrameworkConfig* config,
                                host::ILegacyFramework** out) noexcept override {
    return m_real->StartLegacyFramework(config, out);
  }
  result_t Reserved8() noexcept override { return m_real->Reserved8(); }
  result_t Reserved9() noexcept override { return m_real->Reserved9(); }

 private:
  const objptr_t<host::IFrameworkLoader> m_real;
};

result_t CreateFramework(const std::optional<host::TraceConfig>& trace, const std::optional<host::DumpConfig>& dump,
                         objptr_t<host::IFrameworkLoader>& out) noexcept {
  objptr_t<host::IFrameworkLoader> real;
  if (const result_t r = plugins::LoaderDependencies::Default().createFramework(trace, dump, real); ZYN_FAILED(r)) {
    return r;
  }
  return CreateInstanceWithAllocator<RoadFramework>(nullptr, nullptr, host::IFrameworkLoader::uuid, out.VoidRef(),
                                                    std::move(real));
}

}  // namespace

ProductRoad::ProductRoad(product_standin::Product& product, const std::string& productFolder)
    : m_state(std::make_unique<State>()) {
  const std::u16string folder(productFolder.begin(), productFolder.end());
  m_state->descriptor = plugins::SuiteDescriptor::Create(folder);
  if (ZYN_FAILED(MallocAllocator::Create(m_state->allocator))) throw std::bad_alloc();
  m_state->link = std::make_unique<plugins::mail::MailLoopback>(m_state->allocator.get(), &m_state->tracer,
                                                                remoting::Delivery::kWorker);
  m_state->link->Serve(IServiceLocator::uuid, static_cast<IServiceLocator*>(product.root.get()));
  m_state->deps = plugins::LoaderDependencies::Default();
  m_state->deps.descriptor = &Descriptor;
  m_state->deps.createFramework = &CreateFramework;
  g_state = m_state.get();
  plugins::Loader::SetDependencies(&m_state->deps);
}

ProductRoad::~ProductRoad() {
  plugins::Loader::SetDependencies(nullptr);
  m_state->link.reset();
  g_state = nullptr;
}

int ProductRoad::rootRequests() const noexcept { return m_state->rootRequests.load(); }
uint32_t ProductRoad::requestsToProduct() const noexcept { return m_state->link->pair().link.a.sends.load(); }
uint32_t ProductRoad::callbacksToAddin() const noexcept { return m_state->link->pair().link.b.sends.load(); }

}  // namespace zyn::demo
