// plugins/loader/testing/fake_framework.h
//
// A fake framework for tests of the plug-in loader and of what stands on it
// (no GoogleTest inside): its service locator is the test's, and its older
// remoting hands out a product connection whose steps are the test's
// `FakeProductConnection`. The other remoting kinds are not implemented.
//
//   struct Connection : FakeProductConnection { result_t Lookup(zyn::iid_t, void** out) noexcept override; };
//   deps.createFramework = ...;  out = MakeFakeFramework(&locator, &connection);
//
// The connection's hooks run on whichever thread uses the loader.
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/host/framework_loader/framework_loader.h"

namespace plugins::testing {

// What the framework's product connection does at each step.
class FakeProductConnection {
 public:
  virtual ~FakeProductConnection() = default;
  // CreateLegacyRemoting: a failure is its answer; sOk makes a connection.
  virtual zyn::result_t Create() noexcept { return zyn::sOk; }
  // The connection's Start and Stop.
  virtual zyn::result_t Start() noexcept { return zyn::sOk; }
  virtual zyn::result_t Stop() noexcept { return zyn::sOk; }
  // GetRemoteObjectByName: the product's root as `iid` into *out (the
  // framework has set *out to null), or the failure.
  virtual zyn::result_t Lookup(zyn::iid_t iid, void** out) noexcept = 0;
};

// A new framework over `locator` and `connection` (both borrowed: they
// outlive the framework and every connection it made).
zyn::objptr_t<zyn::host::IFrameworkLoader> MakeFakeFramework(zyn::IServiceLocator* locator,
                                                            FakeProductConnection* connection);

}  // namespace plugins::testing
