// zyn/base/objclient.h
//
// Object-client helpers that throw: the throwing `zyn::GetInterface<T>`
// (a missing service becomes `zyn::GetInterfaceException`, line 113) and the
// throwing `zyn::CreateObject<T>` (a class that cannot be created becomes
// `zyn::CreateInstanceException`, line 76). The next interface boundary turns
// either back into its code with zyn::ManageException.
//
//   zyn::objptr_t<zyn::IAllocator> alloc = zyn::GetInterface<zyn::IAllocator>(locator);
//   zyn::objptr_t<IClock> clock = zyn::CreateObject<IClock>(&zynGetObjectFactory_Clock, locator, 0x1234);
#pragma once

#include "zyn/base/exception.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn {

// zyn::GetInterface<T>() (throwing form)
//
// Asks `locator` for T (T::uuid, instance 0) and returns the interface,
// already AddRef'd. A failed lookup throws GetInterfaceException(T::uuid,
// kObjClientFile, code) with the locator's code (eInvalidArgument for a null
// locator); a lookup that succeeds without giving an interface throws it
// with eNoInterface, so callers never receive a null pointer.
template <typename T>
[[nodiscard]] objptr_t<T> GetInterface(IServiceLocator* locator) {
  objptr_t<T> out;
  const result_t r = GetInterface(locator, out);
  if (ZYN_FAILED(r)) throw GetInterfaceException(T::uuid, kObjClientFile, r);
  if (!out) throw GetInterfaceException(T::uuid, kObjClientFile, eNoInterface);
  return out;
}

// zyn::CreateObject<T>() (throwing form)
//
// Creates class `clsid` through the module entry `entry` for `locator` and
// returns its T interface (see the non-throwing zyn::CreateObject). A failure
// throws CreateInstanceException(code, clsid); a creation that succeeds
// without giving an interface throws it with eNoInterface.
template <typename T>
[[nodiscard]] objptr_t<T> CreateObject(GetObjectFactoryFn entry, IServiceLocator* locator, clsid_t clsid) {
  objptr_t<T> out;
  const result_t r = CreateObject(entry, locator, clsid, out);
  if (ZYN_FAILED(r)) throw CreateInstanceException(r, clsid);
  if (!out) throw CreateInstanceException(eNoInterface, clsid);
  return out;
}

}  // namespace zyn
