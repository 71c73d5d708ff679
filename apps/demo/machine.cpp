// apps/demo/machine.cpp
#include "apps/demo/machine.h"

#include <exception>

#include "apps/demo/demo_checks.h"
#include "platform/win/core/runtime_root.h"

namespace zyn::demo {

// The product is installed last, so ok(), which looks at the product alone, also tells that the
// MAPI is there.
Machine::Machine(const std::string& folder, const std::string& descriptor, const std::string& addin,
                 std::ostream& out) {
  try {
    m_mapi.emplace(win::RuntimeRoot());
    m_product.emplace(product_standin::InstallPlan{.folder = folder + "/product",
                                                   .addin = addin,
                                                   .descriptor = descriptor,
                                                   .traceFolder = folder + "/product/traces",
                                                   .dataFolder = {}});
  } catch (const std::exception& e) {
    // When the product fails to install, the MAPI is already in place and has to go as well. The
    // order is that of the destructor, which destroys the members in reverse.
    m_product.reset();
    m_mapi.reset();
    (void)Check(out, false, std::string("installing the mail client's MAPI and the product: ") + e.what());
    // The object exists but ok() is false, and product() must not be called on it.
    return;
  }
  out << "    the mail client's MAPI installed (" << m_mapi->library() << ")\n"
      << "    the product installed in " << m_product->folder() << ": "
      << (addin.empty() ? "" : std::string(product_standin::kAddinFileName) + ", ")
      << "x64/suite_descriptor.dll, its environment key (trace folder " << m_product->traceFolder() << ")\n";
}

}  // namespace zyn::demo
