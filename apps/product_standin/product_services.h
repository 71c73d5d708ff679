// apps/product_standin/product_services.h
//
// The stand-in product's services and its root, as the add-in reaches them
// by interface id:
//   * `UiService` (`IMailPluginUiService`): notes each request to show the
//     settings window in the product's journal;
//   * `Localization` (`ILocalization`): the English texts of the options
//     pages' keys, left to right, and resource files below the product's
//     resource folder;
//   * `ProductRoot`: `IProductRoot` and `zyn::IServiceLocator` at once
//     (slot 3 of both takes an interface id and an instance): the scanner,
//     the settings, the settings window and the texts by id, and itself for
//     IProductRoot; this is what the product publishes as
//     "qh_loader_remote_object";
//   * `ProductLocator`: the locator the product's peers reach, which gives
//     the root for (IServiceLocator, instance IProductRoot::uuid);
//   * `Product`: the root with its four services and the journal, made from
//     `ProductOptions`.
//
//   product_standin::Product product({.settingsFile = "/p/mail.conf", .journalFile = "/p/scans.log"});
//   objptr_t<IMailScanner> scanner;
//   r = product.root->GetService(IMailScanner::uuid, 0, scanner.VoidRef());
//
// Thread rule: every service may be called from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "apps/product_standin/product_scanner.h"
#include "apps/product_standin/product_settings.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace product_standin {

class UiService : public zyn::ObjectImpl<plugins::mail::IMailPluginUiService> {
 public:
  explicit UiService(std::shared_ptr<ScanJournal> journal);
  // Slot 3: notes "settings window shown for process <id>"; 0.
  zyn::result_t ShowSettings(uint64_t processId) noexcept override;

 private:
  const std::shared_ptr<ScanJournal> m_journal;
};

class Localization : public zyn::ObjectImpl<plugins::mail::ILocalization> {
 public:
  // `resourceFolder`: where resource names ("mail\\main1.ico", "\" or "/"
  // between parts) are found.
  explicit Localization(std::string resourceFolder);

  // Slot 3: false.
  zyn::result_t IsRightToLeft(bool* out) noexcept override;
  // Slot 4: the text of `key` (any section); eNotFound for an unknown or
  // null key.
  zyn::result_t GetString(uint32_t section, const char16_t* key, zyn::wstring_t* out) noexcept override;
  // Slot 5: the file's bytes; eNotFound when it is missing, eInvalidArgument
  // for a name that leaves the resource folder ("..", an absolute path).
  zyn::result_t GetResourceData(uint32_t section, const char16_t* name,
                                zyn::vector_t<uint8_t>* out) noexcept override;
  // Slot 6: the file's path (it need not exist); refused as slot 5.
  zyn::result_t GetResourcePath(uint32_t section, const char16_t* name, zyn::wstring_t* out) noexcept override;
  // Slot 7: eNotImplemented (resource lists are not kept).
  zyn::result_t GetResources(uint32_t section, const zyn::wstring_t* in, zyn::range_t<const char16_t* const>* entries,
                             zyn::vector_t<plugins::mail::ResourceHolder>* out) noexcept override;
  // Slot 8: the pairs of the known keys among `entries`, in their order.
  zyn::result_t GetStrings(uint32_t section, zyn::range_t<const char16_t* const>* entries,
                           zyn::vector_t<plugins::mail::LocalizationPair>* out) noexcept override;

 private:
  const std::string m_resourceFolder;
};

class ProductRoot : public zyn::ObjectImpl<plugins::mail::IProductRoot, zyn::IServiceLocator> {
 public:
  // Serves `iid` with `service` (counted; asked by QueryInterface(iid) for
  // each lookup). Set up before the root is handed out.
  void Serve(zyn::iid_t iid, zyn::objptr_t<zyn::IObject> service);

  // IProductRoot slot 3 and IServiceLocator slot 3: the service `iid`
  // (IProductRoot and IServiceLocator: the root itself); eNotFound for any
  // other id, eInvalidArgument for a null out pointer. The instance is not
  // looked at.
  zyn::result_t GetService(zyn::iid_t iid, uint32_t instance, void** out) noexcept override;
  zyn::result_t GetInterface(zyn::iid_t iid, uint32_t instance, void** out) noexcept override;

 private:
  std::map<zyn::iid_t, zyn::objptr_t<zyn::IObject>> m_services;  // constant once handed out
};

// product_standin::ProductLocator
//
// The service locator the product hands to its peers (the framework locator
// a connection to the product serves): asked for zyn::IServiceLocator with
// the instance key IProductRoot::uuid it gives the root (as its service
// locator), as the add-in's loader asks for the product's root; every other
// request goes to the product's host locator (none: eNotFound).
class ProductLocator : public zyn::ObjectImpl<zyn::IServiceLocator> {
 public:
  ProductLocator(zyn::objptr_t<ProductRoot> root, zyn::objptr_t<zyn::IServiceLocator> host);
  zyn::result_t GetInterface(zyn::iid_t iid, uint32_t instance, void** out) noexcept override;

 private:
  const zyn::objptr_t<ProductRoot> m_root;
  const zyn::objptr_t<zyn::IServiceLocator> m_host;
};

struct ProductOptions {
  // The options of a product whose files lie in `folder`: "mail.conf",
  // "scans.log" and "resources/".
  static ProductOptions InFolder(const std::string& folder);

  std::string settingsFile;    // the add-in's settings (missing: the defaults)
  std::string journalFile;     // one line per scan and event (empty: kept in memory only)
  std::string resourceFolder;  // localisation resources
  uint32_t chunk = 4096;       // the scanner's read size
  std::string hold;            // the subject whose scan is held (ProductScanner; empty: none)
};

// product_standin::Product: the root with its services.
struct Product {
  explicit Product(const ProductOptions& options);
  std::shared_ptr<ScanJournal> journal;
  zyn::objptr_t<ProductScanner> scanner;
  zyn::objptr_t<ProductRoot> root;
};

}  // namespace product_standin
