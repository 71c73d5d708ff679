// zyn/legacy/proxies/testing/dispatch_peer.h
//
// Test support: the other side of a legacy object call in this process.
// `OwnerEnvironment` is the dispatch's view of a side (its public objects,
// the core's root, a remote-API method table; no impersonation, no host);
// `DispatchBinding` is a session's binding whose peer is that side's
// dispatch, run under a `ServingScope` of the side's records. `TestCore`
// is the core stand-in loaded with the layer's interfaces registered.
//
//   OwnerEnvironment owner(&published, root, ServedRecordMethods());
//   DispatchBinding binding(&owner, {&records, &published, connection});  session->SetBinding(&binding);
// As thread-safe as the records and objects it is given.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/win/module/module.h"
#include "zyn/base/object.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/proxies/layer_objects.h"
#include "zyn/legacy/proxies/proxy_records.h"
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
  // Objects a method gives back go to the caller as their stub records'
  // handles on `caller` (after HandBackThrough; before it: refused).
  void HandBackThrough(ProxyRecords* records, ConnectionRef* caller) noexcept {
    m_handBackRecords = records;
    m_handBackCaller = caller;
  }
  result_t HandBackObject(dvcore::DravelObject* object, uint64_t* handle) noexcept override {
    if (m_handBackRecords == nullptr) return eNotSupported;
    *handle = object != nullptr ? m_handBackRecords->CreateProxyStub(m_handBackCaller, object, true) : 0;
    return object == nullptr || *handle != 0 ? sOk : eUnexpected;
  }
  result_t SendGrownSerializable(dvcore::DravelObject*, const uint8_t*, uint32_t) noexcept override {
    return eNotSupported;
  }

 private:
  PublicObjectSet* m_published;
  dvcore::DravelObject* m_root;
  const dvcore::Entry* m_methods;
  ProxyRecords* m_handBackRecords = nullptr;
  ConnectionRef* m_handBackCaller = nullptr;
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
    ServingContext serving = m_serving;
    serving.callData = out->data();
    serving.callSize = out->size();
    ServingScope scope(serving);
    return rpc_send_receive_server(m_owner, nullptr, out->data(), out->size());
  }

 private:
  ILegacyCallEnvironment* m_owner;
  ServingContext m_serving;
};

// The core stand-in "dvcore.dll" of `folder`, started, with the layer's
// proxy, stub and root-proxy interfaces and `more` registered (object size
// 56), and two copies of the root's system table for the proxies.
class TestCore {
 public:
  TestCore() = default;
  ~TestCore() { (void)Unload(); }
  TestCore(const TestCore&) = delete;
  TestCore& operator=(const TestCore&) = delete;

  // False when a step fails (what was loaded stays for Unload).
  bool Load(const std::string& folder, std::initializer_list<uint32_t> more = {}) {
    const std::string path = folder + "\\dvcore.dll";
    m_module = win::LoadLibraryExW(std::u16string(path.begin(), path.end()).c_str(), nullptr, 8);
    if (m_module == nullptr) return false;
    auto load = reinterpret_cast<dvcore::DravelLoadFn>(win::GetProcAddress(m_module, "DravelLoad"));
    m_unload = reinterpret_cast<dvcore::DravelUnloadFn>(win::GetProcAddress(m_module, "DravelUnload"));
    if (load == nullptr || m_unload == nullptr || load(&m_root, 0x10020, nullptr, nullptr, 0) != dvcore::kTrue) {
      return false;
    }
    auto reg = dvcore::MethodEntry<dvcore::RegisterInterfaceFn>(m_root, dvcore::kMethodRegisterInterface);
    // With the records' object events, as the loaders register them.
    for (uint32_t iface : {kProxyInterface, kStubInterface, kRootProxyInterface}) {
      const dvcore::Entry* events = iface == kStubInterface ? ProxyRecords::StubEvents() : ProxyRecords::ProxyEvents();
      if (reg(m_root, kLayerPluginId, iface, events, nullptr, 0, nullptr, 0, 56) != dvcore::kOk) return false;
    }
    for (uint32_t iface : more) {
      if (reg(m_root, kLayerPluginId, iface, ProxyRecords::ProxyEvents(), nullptr, 0, nullptr, 0, 56) != dvcore::kOk) {
        return false;
      }
    }
    for (auto* table : {&m_proxyTable, &m_proxyTable2}) {
      std::memcpy(table->data(), m_root->system, sizeof(dvcore::Entry) * dvcore::kSystemTableEntries);
    }
    return true;
  }
  // The core's unload result (kOk when none was started); the module freed.
  dvcore::legacy_result_t Unload() noexcept {
    dvcore::legacy_result_t r = dvcore::kOk;
    if (m_root != nullptr) r = m_unload(m_root);
    m_root = nullptr;
    if (m_module != nullptr) win::FreeLibrary(m_module);
    m_module = nullptr;
    return r;
  }
  dvcore::DravelObject* root() const noexcept { return m_root; }
  dvcore::CreateObjectFn create() const noexcept {
    return dvcore::SystemEntry<dvcore::CreateObjectFn>(m_root, dvcore::kSysCreateObject);
  }
  // The number of `object`'s children (0 when the core cannot tell).
  uint32_t Children(dvcore::DravelObject* object) const noexcept {
    uint32_t n = 0;
    if (dvcore::SystemEntry<dvcore::ChildCountFn>(m_root, dvcore::kSysChildCount)(object, &n) != dvcore::kOk) return 0;
    return n;
  }
  // Objects of a plain local interface with one number property (what a
  // peer reads through its proxy): RegisterNumbered once, then NewNumbered
  // makes one under the root (null when the core refuses).
  static constexpr uint32_t kNumberedPlugin = 77;
  static constexpr uint32_t kNumberedInterface = 0x00000400u;
  static constexpr uint32_t kNumberProperty = 0x20401009u;
  bool RegisterNumbered() noexcept {
    static const dvcore::PropertyEntry properties[] = {{kNumberProperty, 0, 4, 1, nullptr, nullptr, {}}};
    return dvcore::MethodEntry<dvcore::RegisterInterfaceFn>(m_root, dvcore::kMethodRegisterInterface)(
               m_root, kNumberedPlugin, kNumberedInterface, nullptr, nullptr, 0, properties, 1, 16) == dvcore::kOk;
  }
  dvcore::DravelObject* NewNumbered(uint32_t number) noexcept {
    dvcore::DravelObject* object = nullptr;
    if (create()(m_root, kNumberedInterface, kNumberedPlugin, &object) != dvcore::kOk || object == nullptr) {
      return nullptr;
    }
    auto set = dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(m_root, dvcore::kSysSetNumberProperty);
    return set(object, kNumberProperty, number) == dvcore::kOk ? object : nullptr;
  }
  const dvcore::Entry* proxyTable() const noexcept { return m_proxyTable.data(); }
  const dvcore::Entry* proxyTable2() const noexcept { return m_proxyTable2.data(); }

 private:
  win::HMODULE m_module = nullptr;
  dvcore::DravelUnloadFn m_unload = nullptr;
  dvcore::DravelObject* m_root = nullptr;
  std::array<dvcore::Entry, dvcore::kSystemTableEntries> m_proxyTable{};
  std::array<dvcore::Entry, dvcore::kSystemTableEntries> m_proxyTable2{};
};

}  // namespace zyn::legacy::testing
