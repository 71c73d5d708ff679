/*
 * Gives the loader tests a framework that starts nothing real: service lookups go to the caller's
 * locator and product connection steps go to a FakeProductConnection. The framework's
 * CreateLegacyRemoting runs the connection's Create and then hands out an access object, whose
 * Start, Stop and lookup by name forward to the same connection. Results and counts therefore stay
 * under the test's control. The other ways to create remoting or start a framework report
 * eNotImplemented.
 */
#include "plugins/loader/testing/fake_framework.h"

namespace plugins::testing {
namespace {

using zyn::result_t;

class FakeAccess final : public zyn::ObjectImpl<zyn::host::IRemoteRootAccess> {
 public:
  explicit FakeAccess(FakeProductConnection* connection) : m_connection(connection) {}
  result_t Start() noexcept override { return m_connection->Start(); }
  result_t Stop() noexcept override { return m_connection->Stop(); }
  result_t GetRemoteObjectByAddress(const zyn::ip_endpoint_t*, zyn::iid_t, void**) noexcept override {
    return zyn::eNotImplemented;
  }
  // The first argument is ignored, so any number reaches the same connection. The output is
  // cleared before the lookup and stays null if that fails without writing it.
  result_t GetRemoteObjectByName(uint32_t, zyn::iid_t iid, void** out) noexcept override {
    if (out == nullptr) return zyn::eInvalidArgument;
    *out = nullptr;
    return m_connection->Lookup(iid, out);
  }

 private:
  // A plain pointer, not owned: the connection must outlive this object.
  FakeProductConnection* m_connection;
};

class FakeFramework final : public zyn::ObjectImpl<zyn::host::IFrameworkLoader> {
 public:
  FakeFramework(zyn::IServiceLocator* locator, FakeProductConnection* connection)
      : m_locator(locator), m_connection(connection) {}
  result_t GetServiceLocator(zyn::IServiceLocator** out) noexcept override {
    return m_locator->QueryInterface(zyn::IServiceLocator::uuid, reinterpret_cast<void**>(out));
  }
  result_t CreateLegacyRemoting(const zyn::host::RemotingSettings*,
                                zyn::host::IRemoteRootAccess** out) noexcept override {
    // A null output is refused before Create, so such a call does not show up in the connection's
    // count.
    if (out == nullptr) return zyn::eInvalidArgument;
    *out = nullptr;
    if (const result_t r = m_connection->Create(); ZYN_FAILED(r)) return r;
    // The local pointer lets go on return; the caller keeps the reference obtained through
    // QueryInterface.
    zyn::objptr_t<FakeAccess> access(new FakeAccess(m_connection));
    return access->QueryInterface(zyn::host::IRemoteRootAccess::uuid, reinterpret_cast<void**>(out));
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

 private:
  // Neither pointer is owned, so the locator and the connection have to outlive the framework.
  zyn::IServiceLocator* m_locator;
  FakeProductConnection* m_connection;
};

}  // namespace

zyn::objptr_t<zyn::host::IFrameworkLoader> MakeFakeFramework(zyn::IServiceLocator* locator,
                                                            FakeProductConnection* connection) {
  return zyn::objptr_t<zyn::host::IFrameworkLoader>(new FakeFramework(locator, connection));
}

}  // namespace plugins::testing
