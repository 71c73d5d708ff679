// zyn/legacy/proxies/testing/dispatch_peer.h
//
// Test support: the other side of a legacy object call in this process.
// `OwnerEnvironment` is the dispatch's view of a side (its public objects,
// the core's root, a remote-API method table; no impersonation, no host);
// `DispatchBinding` is a session's binding whose peer is that side's
// dispatch, run under a `ServingScope` of the side's records.
//
//   OwnerEnvironment owner(&published, root, ServedRecordMethods());
//   DispatchBinding binding(&owner, {&records, &published, connection});  session->SetBinding(&binding);
// As thread-safe as the records and objects it is given.
#pragma once

#include <cstdint>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/proxies/served_methods.h"
#include "zyn/legacy/public_objects/public_objects.h"

namespace zyn::legacy::testing {

class OwnerEnvironment final : public ILegacyCallEnvironment {
 public:
  OwnerEnvironment(PublicObjectSet* published, dvcore::DravelObject* root, const dvcore::Entry* methods = nullptr)
      : m_published(published), m_root(root), m_methods(methods) {}
  bool IsPublicObject(const dvcore::DravelObject* o) noexcept override { return m_published->IsPublic(o, nullptr); }
  bool IsRemoteRootProxy(const dvcore::DravelObject*) noexcept override { return false; }
  bool DescribeInterface(uint32_t, uint32_t, InterfaceMethodInfo*) noexcept override { return false; }
  const dvcore::Entry* RemoteApiMethods() noexcept override { return m_methods; }
  dvcore::DravelObject* Root() noexcept override { return m_root; }
  bool EnterHost() noexcept override { return false; }
  void LeaveHost() noexcept override {}
  result_t ImpersonateClient() noexcept override { return sOk; }
  bool ImpersonateStoredToken() noexcept override { return false; }
  void RevertImpersonation() noexcept override {}
  result_t HandBackObject(dvcore::DravelObject*, uint64_t*) noexcept override { return eNotSupported; }
  result_t SendGrownSerializable(dvcore::DravelObject*, const uint8_t*, uint32_t) noexcept override {
    return eNotSupported;
  }

 private:
  PublicObjectSet* m_published;
  dvcore::DravelObject* m_root;
  const dvcore::Entry* m_methods;
};

// Every call is taken as a legacy object call (the only kind the tests' sessions carry).
class DispatchBinding final : public ObjectImpl<IDVSessionBinding> {
 public:
  explicit DispatchBinding(ILegacyCallEnvironment* owner, ServingContext serving = {})
      : m_owner(owner), m_serving(serving) {}
  void Destroy() noexcept override {}
  result_t SendServiceCall(DVSession*, uint16_t, range_t<const uint8_t> data,
                           std::vector<uint8_t>* out) noexcept override {
    out->assign(data.begin(), data.end());
    ServingScope scope(m_serving);
    return rpc_send_receive_server(m_owner, nullptr, out->data(), out->size());
  }

 private:
  ILegacyCallEnvironment* m_owner;
  ServingContext m_serving;
};

}  // namespace zyn::legacy::testing
