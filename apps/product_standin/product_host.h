// apps/product_standin/product_host.h
//
// The stand-in product's framework host and its publication:
//   * `ProductHost`: the framework host of the product's process (the same
//     bring-up the add-in's loader runs, without trace files) with the mail
//     interfaces' and the localisation records' remoting modules registered,
//     so that its connections make stubs of its services and proxies of the
//     add-in's call-backs, and the older framework's core ("dvcore.dll"
//     beside the program) started;
//   * `PublishRoot`: the core's root published under
//     "qh_loader_remote_object" over the legacy remote layer, the product's
//     `ProductLocator` being what its peers reach; `Publication` takes it
//     back when it goes.
//
//   product_standin::ProductHost host;                    // throws when the host does not start
//   product_standin::Product product(options);
//   std::unique_ptr<product_standin::Publication> published;
//   r = product_standin::PublishRoot(host.locator(), product.root.get(), host.legacyRoot(), published);
//
// Made and destroyed on one thread; what they publish is served on the
// remote layer's threads.
#pragma once

#include <memory>

#include "apps/product_standin/product_services.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/host/framework_loader/framework_loader.h"

namespace product_standin {

class ProductHost {
 public:
  // Starts the host and registers the modules; throws std::runtime_error
  // with the failing step's result.
  ProductHost();
  ~ProductHost();
  ProductHost(const ProductHost&) = delete;
  ProductHost& operator=(const ProductHost&) = delete;

  zyn::IServiceLocator* locator() const noexcept { return m_locator.get(); }
  // The root of the older framework's core this host started (only an
  // object of the core can be published to peers).
  void* legacyRoot() const noexcept { return m_legacyRoot; }

 private:
  zyn::objptr_t<zyn::host::IFrameworkLoader> m_framework;
  zyn::objptr_t<zyn::IServiceLocator> m_locator;
  zyn::objptr_t<zyn::host::ILegacyFramework> m_legacy;
  void* m_legacyRoot = nullptr;
};

// What PublishRoot published; its destructor takes the name back and ends
// the process's use of the remote layer.
class Publication {
 public:
  virtual ~Publication() = default;
};

// product_standin::PublishRoot()
//
// Publishes `object` (the older framework's root) under
// "qh_loader_remote_object" for the product's identifier (kProductAddress),
// peers reaching a ProductLocator over `root` and `host`. 0 with `*out` set; otherwise the failure (eNotImplemented when
// the remote layer lacks an entry it needs) with the failing entry's name in
// `*step` (may be null), nothing left published.
[[nodiscard]] zyn::result_t PublishRoot(zyn::IServiceLocator* host, ProductRoot* root, void* object,
                                        std::unique_ptr<Publication>& out, const char** step = nullptr) noexcept;

}  // namespace product_standin
