// apps/product_standin/product_install.h
//
// The stand-in product's installation: what an installer lays out on a
// machine before the mail client starts. `product_standin::InstalledProduct`
// copies the add-in's shared object into the product's folder with the
// product's descriptor module beside it as "x64/suite_descriptor.dll" (where
// the add-in's loader looks for it), and writes the product's "environment"
// key (32-bit registry view) with its name, data folder and trace folder; its
// destructor removes the key again (the files stay, with their traces).
//
//   product_standin::InstalledProduct product({.folder = root + "/Program Files/Tillbrook",
//                                              .addin = built_addin, .descriptor = built_descriptor,
//                                              .traceFolder = traces});
//   win::LoadLibraryW(product.addin())...
//
// Made and destroyed on one thread; the registry and file system are the
// process's runtime root's.
#pragma once

#include <cstdint>
#include <string>

namespace product_standin {

// The product's registry root below HKEY_LOCAL_MACHINE, as its descriptor
// module answers it, and the product's name under its "environment" key.
inline constexpr char16_t kRegistryRoot[] = u"SOFTWARE\\Tillbrook\\Delivery";
inline constexpr char16_t kEnvironmentKey[] = u"SOFTWARE\\Tillbrook\\Delivery\\environment";
inline constexpr char16_t kProductName[] = u"Tillbrook Delivery";
// The product's 16-byte identifier: the address record its descriptor module
// gives the add-in, which the legacy remote layer of both processes keeps
// products apart by (the product publishes its root under it).
inline constexpr uint8_t kProductAddress[16] = {'T', 'i', 'l', 'l', 'b', 'r', 'o', 'o',
                                                'k', 'D', 'e', 'l', 'i', 'v', 0x01, 0x00};
// The file name of the add-in inside the product's folder.
inline constexpr char kAddinFileName[] = "zyn_mail_addin.so";

struct InstallPlan {
  std::string folder;       // the product's folder (made as needed)
  std::string addin;        // the built add-in shared object to copy (empty: none)
  std::string descriptor;   // the built descriptor module to copy
  std::string traceFolder;  // the product's trace folder ("TraceRoot"; made as needed)
  std::string dataFolder;   // the product's data folder ("DataRoot"); empty: the trace folder
};

class InstalledProduct {
 public:
  // Lays the product out as described above; throws std::runtime_error (or
  // the file system's error) when a step fails, leaving nothing in the
  // registry.
  explicit InstalledProduct(const InstallPlan& plan);
  // Removes the "environment" key and the product's root key.
  ~InstalledProduct();
  InstalledProduct(const InstalledProduct&) = delete;
  InstalledProduct& operator=(const InstalledProduct&) = delete;

  // The installed add-in's path (absolute; empty when none was installed).
  const std::string& addin() const noexcept { return m_addin; }
  const std::string& folder() const noexcept { return m_folder; }
  const std::string& traceFolder() const noexcept { return m_traceFolder; }

 private:
  std::string m_folder;
  std::string m_addin;
  std::string m_traceFolder;
};

}  // namespace product_standin
