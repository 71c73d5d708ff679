// plugins/mail_processing/scanner_connection/remoting_helpers.h
//
// How the add-in reaches one of the product's services: the plug-in loader
// gives the product's root (IProductRoot), whose GetService hands out the
// service by interface id. `GetProductService` throws on failure (the
// settings provider and the scanner proxy decide what a failure means);
// `GetRemoteService` traces the failure and gives none (callers treat none as
// a product that cannot be reached). `GetPluginTracer` is the tracer every
// add-in object traces into.
//
//   zyn::objptr_t<mail::ILocalization> texts = GetRemoteService<mail::ILocalization>();  // null: no product
//
// Thread rule: any thread; the loader serialises its own lookups.
#pragma once

#include <cstdint>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

// The source and line the lookup's exceptions name.
inline constexpr char kRemotingHelpersFile[] = "remoting_helpers";
inline constexpr uint32_t kRemotingHelpersLine = 32;
// The source and line of a tracer that cannot be had.
inline constexpr char kUtilFile[] = "util";
inline constexpr uint32_t kUtilLine = 20;

// plugins::mail_processing::GetPluginTracer()
//
// The framework's tracer, already referenced: the loader (created under its
// process-wide lock when there is none yet) is asked for it. Throws
// zyn::CheckResultFailedException ("util", line 20) with the loader's code,
// or the loader's own exception when it cannot start.
zyn::objptr_t<zyn::ITracer> GetPluginTracer();

// plugins::mail_processing::GetProductService()
//
// The product's service `iid` (instance 0) into `*out`, referenced: the
// loader's product root (IProductRoot), then its GetService (a root that is
// the peer's service-locator proxy is asked through its GetInterface, the
// same slot); the root is released before returning. A failure of either step throws
// zyn::CheckResultFailedException ("remoting_helpers", line 32) with the
// failing code; a lookup that succeeds without an object counts as
// eNoInterface. `*out` is null on failure.
void GetProductService(zyn::iid_t iid, void** out);

template <typename T>
zyn::objptr_t<T> GetProductService() {
  zyn::objptr_t<T> service;
  GetProductService(T::uuid, service.VoidRef());
  return service;
}

// plugins::mail_processing::GetRemoteService()
//
// GetProductService that never throws: a failure is traced through
// zyn::ManageException with GetPluginTracer's tracer (level 300; untraced
// when there is no tracer either) and gives null.
zyn::objptr_t<zyn::IObject> GetRemoteService(zyn::iid_t iid) noexcept;

template <typename T>
zyn::objptr_t<T> GetRemoteService() noexcept {
  zyn::objptr_t<zyn::IObject> object = GetRemoteService(T::uuid);
  zyn::objptr_t<T> service;
  service.attach(static_cast<T*>(object.detach()));  // asked for T::uuid: the pointer is a T
  return service;
}

}  // namespace plugins::mail_processing
