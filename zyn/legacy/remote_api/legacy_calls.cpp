/*
 * Serves one object call by copying the request into the reply buffer and running the dispatch on
 * that copy. Each call builds its own environment on the stack, so the impersonation flags belong
 * to one call, while the manager and the published set are shared between threads. The dispatch
 * puts its questions to the environment, whose fixed answers (false, null, eNotImplemented) turn
 * down what the layer does not support.
 */
#include "zyn/legacy/remote_api/legacy_calls.h"

#include <new>

#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/rpc_procedures/impersonation.h"

namespace zyn::legacy {
namespace {

// One call's view of the layer.
class LayerCallEnvironment final : public ILegacyCallEnvironment {
 public:
  LayerCallEnvironment(RemoteManager* manager, PublicObjectSet* published, win::RPC_BINDING_HANDLE binding,
                       ITracer* tracer)
      : m_manager(manager), m_published(published), m_binding(binding), m_tracer(tracer) {}

  bool IsPublicObject(const dvcore::DravelObject* object) noexcept override {
    return m_published->IsPublic(object, m_tracer);
  }
  // No remote root proxies are made by this layer yet.
  bool IsRemoteRootProxy(const dvcore::DravelObject*) noexcept override { return false; }
  // The remote manager records no interfaces yet: their method counts are
  // unknown, so interface calls are refused.
  bool DescribeInterface(uint32_t, uint32_t, InterfaceMethodInfo*) noexcept override { return false; }
  const dvcore::Entry* RemoteApiMethods() noexcept override { return nullptr; }
  dvcore::DravelObject* Root() noexcept override {
    return reinterpret_cast<dvcore::DravelObject*>(host::GetLegacyRoot());
  }
  // No host is ever entered, so LeaveHost has nothing to undo.
  bool EnterHost() noexcept override { return false; }
  void LeaveHost() noexcept override {}
  // The flag is set only after the binding's client was taken on, so a failed attempt leaves
  // RevertImpersonation nothing to undo for it.
  result_t ImpersonateClient() noexcept override {
    if (!RpcImpersonate(m_binding, true, m_tracer)) return eAccessDenied;
    m_client = true;
    return sOk;
  }
  bool ImpersonateStoredToken() noexcept override {
    m_stored = ZYN_SUCCEEDED(m_manager->ImpersonateStoredToken());
    return m_stored;
  }
  // Undoes only what the flags record, then clears both, so a second call does nothing.
  void RevertImpersonation() noexcept override {
    if (m_client) (void)RpcImpersonate(m_binding, false);
    if (m_stored) (void)m_manager->RevertImpersonation();
    m_client = m_stored = false;
  }
  result_t HandBackObject(dvcore::DravelObject*, uint64_t*) noexcept override { return eNotImplemented; }
  result_t SendGrownSerializable(dvcore::DravelObject*, const uint8_t*, uint32_t) noexcept override {
    return eNotImplemented;
  }

 private:
  RemoteManager* m_manager;
  PublicObjectSet* m_published;
  win::RPC_BINDING_HANDLE m_binding;
  ITracer* m_tracer;
  bool m_client = false;
  bool m_stored = false;
};

}  // namespace

RemoteManager::CallTarget MakeLegacyCallTarget(RemoteManager* manager, PublicObjectSet* published) {
  // Both pointers are captured raw: manager and published set must outlive every copy of the
  // target.
  return [manager, published](DVSession*, win::RPC_BINDING_HANDLE binding, range_t<const uint8_t> data,
                              std::vector<uint8_t>* out) -> result_t {
    try {
      out->assign(data.begin(), data.end());
    } catch (const std::bad_alloc&) {
      return eOutOfMemory;
    }
    // The local keeps the tracer for the whole dispatch; the environment only borrows it.
    const objptr_t<ITracer> tracer = manager->tracer();
    LayerCallEnvironment environment(manager, published, binding, tracer.get());
    return LegacyCallEntry(&environment, tracer.get(), out->data(), out->size());
  };
}

}  // namespace zyn::legacy
