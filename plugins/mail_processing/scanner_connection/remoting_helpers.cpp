// plugins/mail_processing/scanner_connection/remoting_helpers.cpp
#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"

#include <memory>

#include "plugins/loader/loader.h"
#include "zyn/base/exception.h"

namespace plugins::mail_processing {

zyn::objptr_t<zyn::ITracer> GetPluginTracer() {
  const std::shared_ptr<ILoader> loader = Loader::Instance();
  zyn::objptr_t<zyn::ITracer> tracer;
  const zyn::result_t r = loader->GetTracer(tracer.Ref());
  if (ZYN_FAILED(r)) throw zyn::CheckResultFailedException(kUtilFile, kUtilLine, r);
  return tracer;
}

namespace {

// Asks the product's root for service `iid`. Over the product connection
// the root comes back as the peer's service-locator proxy, whose slot 3
// takes the same arguments as IProductRoot::GetService; the root is asked
// through the interface it really has, so neither is called as the other.
zyn::result_t AskRoot(zyn::IObject* root, zyn::iid_t iid, void** out) noexcept {
  zyn::objptr_t<zyn::IServiceLocator> locator;
  if (ZYN_SUCCEEDED(root->QueryInterface(zyn::IServiceLocator::uuid, locator.VoidRef())) && locator) {
    return locator->GetInterface(iid, 0, out);
  }
  zyn::objptr_t<mail::IProductRoot> product;
  if (const zyn::result_t r = root->QueryInterface(mail::IProductRoot::uuid, product.VoidRef()); ZYN_FAILED(r)) {
    return r;
  }
  if (!product) return zyn::eNoInterface;
  return product->GetService(iid, 0, out);
}

}  // namespace

void GetProductService(zyn::iid_t iid, void** out) {
  *out = nullptr;
  const std::shared_ptr<ILoader> loader = Loader::Instance();
  zyn::objptr_t<zyn::IObject> root;
  zyn::result_t r = loader->GetProductInterface(mail::IProductRoot::uuid, root.VoidRef());
  if (ZYN_SUCCEEDED(r) && !root) r = zyn::eNoInterface;
  if (ZYN_SUCCEEDED(r)) {
    r = AskRoot(root.get(), iid, out);
    if (ZYN_SUCCEEDED(r) && *out == nullptr) r = zyn::eNoInterface;
  }
  root.reset();
  if (ZYN_FAILED(r)) {
    if (*out != nullptr) static_cast<zyn::IObject*>(*out)->Release();
    *out = nullptr;
    throw zyn::CheckResultFailedException(kRemotingHelpersFile, kRemotingHelpersLine, r);
  }
}

zyn::objptr_t<zyn::IObject> GetRemoteService(zyn::iid_t iid) noexcept {
  zyn::objptr_t<zyn::IObject> service;
  try {
    GetProductService(iid, service.VoidRef());
    return service;
  } catch (...) {
    zyn::objptr_t<zyn::ITracer> tracer;
    try {
      tracer = GetPluginTracer();
    } catch (...) {
      // No tracer either: the failure is converted untraced below.
    }
    (void)zyn::ManageException(tracer.get());
    return {};
  }
}

}  // namespace plugins::mail_processing
