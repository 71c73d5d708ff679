// apps/demo/machine.h
//
// The machine as the demo's stages find it: the mail client's MAPI installed
// (the MAPI stand-in's modules under the runtime root) and the stand-in
// product laid out as its installer does, in "<folder>/product" with its
// trace folder "<folder>/product/traces" (the add-in's shared object in its
// folder when one is given). Both are taken away again when it goes.
//
//   zyn::demo::Machine machine(folder, descriptorModule, addinModule, std::cout);
//   if (!machine.ok()) return false;
//
// Made and destroyed on one thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "apps/product_standin/product_install.h"
#include "plugins/mail_processing/testing/installed_mapi.h"

namespace zyn::demo {

class Machine {
 public:
  // Installs and says so on `out` (a failure as a PROBLEM line).
  Machine(const std::string& folder, const std::string& descriptor, const std::string& addin, std::ostream& out);
  bool ok() const noexcept { return m_product.has_value(); }
  const product_standin::InstalledProduct& product() const { return *m_product; }

 private:
  std::optional<plugins::mail_processing::testing::InstalledMapi> m_mapi;
  std::optional<product_standin::InstalledProduct> m_product;
};

}  // namespace zyn::demo
