// apps/demo/product_road.h
//
// How the add-in inside the demo's process reaches the product: the one
// place that decides it. `ProductRoad` runs the add-in's loader over the real
// framework (the host brought up from the installed product's descriptor
// module) and answers its request for the product's root, made where the
// legacy remote layer would connect to "qh_loader_remote_object", with the
// root of a product in this process across a loopback pair of ORPC
// connections: the add-in holds the proxy of the locator the product
// publishes (product_standin::ProductLocator), asks it for the root as the
// legacy road does, and every scan and call-back crosses the connections.
//
//   product_standin::Product product(options);
//   zyn::demo::ProductRoad road(product, installedProductFolder);   // the loader's world while it lives
//   ... the add-in connects, scans, disconnects ...
//
// One road at a time (the loader is process-wide); made and destroyed on one
// thread while no loader exists.
#pragma once

#include <memory>
#include <string>

#include "apps/product_standin/product_services.h"
#include "plugins/descriptor/suite_descriptor.h"
#include "plugins/loader/loader.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "zyn/base/null_tracer.h"
#include "zyn/base/object.h"

namespace zyn::demo {

class ProductRoad {
 public:
  // Loads the descriptor module from `productFolder` (throws what
  // plugins::SuiteDescriptor::Create throws) and sets the loader's world.
  ProductRoad(product_standin::Product& product, const std::string& productFolder);
  // Gives the loader its real world back.
  ~ProductRoad();
  ProductRoad(const ProductRoad&) = delete;
  ProductRoad& operator=(const ProductRoad&) = delete;

  // How many times the add-in asked for the product's root.
  int rootRequests() const noexcept;
  // Requests the add-in made to the product and call-backs the product made
  // to the add-in, so far.
  uint32_t requestsToProduct() const noexcept;
  uint32_t callbacksToAddin() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace zyn::demo
