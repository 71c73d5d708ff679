// apps/demo/product_road.cpp
#include "apps/demo/product_road.h"

#include <atomic>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/host/framework_loader/framework_loader.h"

namespace zyn::demo {

// The order of the members matters: the link gets plain pointers to the allocator and the tracer
// and serves the published locator, so all three stand before it and are destroyed after it.
struct ProductRoad::State {
  objptr_t<IAllocator> allocator;
  NullTracer tracer;
  objptr_t<product_standin::ProductLocator> published;
  std::unique_ptr<plugins::mail::MailLoopback> link;
  std::unique_ptr<plugins::SuiteDescriptor> descriptor;
  plugins::LoaderDependencies deps;
  // Raised by GetRemoteObjectByName on whichever thread asks for the root and read by
  // rootRequests, hence atomic.
  std::atomic<int> rootRequests{0};
};

namespace {

// Descriptor and LoopbackRootAccess get no road handed to them, so they find its state here. It is
// set only while a ProductRoad lives, which is why two roads cannot exist at once.
ProductRoad::State* g_state = nullptr;

const plugins::IProductDescriptor& Descriptor() { return *g_state->descriptor; }

// The product's root as the add-in asks for it: on the add-in's end of the
// loopback pair, the proxy of the locator the product publishes, asked for
// zyn::IServiceLocator with the wanted id as the instance key (as the legacy
// road asks the publisher's locator).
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
    // Counted before the locator is looked up, so a request that then fails counts too.
    ++g_state->rootRequests;
    // The product's locator, then the root from it as the legacy road asks.
    objptr_t<IServiceLocator> peer = g_state->link->Remote<IServiceLocator>();
    if (!peer) return eNotFound;
    return peer->GetInterface(IServiceLocator::uuid, iid, out);
  }
};

// The real framework loader, except that the product's root is reached over
// the loopback pair instead of the legacy remote layer.
class RoadFramework : public ObjectImpl<host::IFrameworkLoader> {
 public:
  // Every call goes on to the real framework except CreateLegacyRemoting, which ignores its
  // settings and makes a LoopbackRootAccess.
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
  // The real framework comes from Default() and not from the road's own dependencies, whose
  // createFramework is this very function and would call itself without end. On failure `out` is
  // left as it was.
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
  m_state->published = objptr_t<product_standin::ProductLocator>(new product_standin::ProductLocator(product.root, nullptr));
  // The cast picks the IServiceLocator part of the object, so that the pointer served matches the
  // id it is served under.
  m_state->link->Serve(IServiceLocator::uuid, static_cast<IServiceLocator*>(m_state->published.get()));
  // Starts from the real dependencies and replaces two of them, so the rest of the loader's world
  // stays as it is outside the demo.
  m_state->deps = plugins::LoaderDependencies::Default();
  m_state->deps.descriptor = &Descriptor;
  m_state->deps.createFramework = &CreateFramework;
  // Set before the loader learns of the dependencies, because Descriptor reads g_state without a
  // null check. The loader is given the address of `deps`, which stays put because State lives on
  // the heap.
  g_state = m_state.get();
  plugins::Loader::SetDependencies(&m_state->deps);
}

ProductRoad::~ProductRoad() {
  // Undoes the constructor from the outside in: first the loader lets go of the road's functions,
  // then the link ends while the locator it serves still exists, and g_state goes last because a
  // root request still under way would read it.
  plugins::Loader::SetDependencies(nullptr);
  m_state->link.reset();
  m_state->published.reset();
  g_state = nullptr;
}

int ProductRoad::rootRequests() const noexcept { return m_state->rootRequests.load(); }
// The add-in sits at end a of the pair and the product at end b, so each counter tells how many
// messages were sent from that side.
uint32_t ProductRoad::requestsToProduct() const noexcept { return m_state->link->pair().link.a.sends.load(); }
uint32_t ProductRoad::callbacksToAddin() const noexcept { return m_state->link->pair().link.b.sends.load(); }

}  // namespace zyn::demo
