// zyn/serialization/query_interface_cast.h
//
// Defines the throwing `zyn::query_interface_cast`: asks an object for an
// interface and throws `zyn::BadQueryInterfaceException` (carrying the id)
// when the object does not answer it. Used where an object is required to
// answer an id, such as an error record asked for its own location part.
//
//   zyn::objptr_t<zyn::ISerializerErrorLocation> location =
//       zyn::query_interface_cast<zyn::ISerializerErrorLocation>(record, zyn::ISerializerErrorLocation::uuid);
#pragma once

#include <cstdint>

#include "zyn/base/exception.h"
#include "zyn/base/object.h"

namespace zyn {

// Where a BadQueryInterfaceException thrown by query_interface_cast says it
// was thrown.
inline constexpr const char kQueryInterfaceCastFile[] = "zyn/serialization/query_interface_cast.h";
inline constexpr uint32_t kQueryInterfaceCastLine = 20;

// zyn::query_interface_cast()
//
// QueryInterface(iid) on `object` and the answer as T, already AddRef'd (the
// caller owns the reference). A failed QueryInterface, one that succeeds
// without an interface, or a null `object` throws BadQueryInterfaceException
// (kQueryInterfaceCastFile, line 20, empty description, `iid`).
template <typename T, typename U>
[[nodiscard]] objptr_t<T> query_interface_cast(U* object, iid_t iid = T::uuid) {
  objptr_t<T> out;
  if (object == nullptr || ZYN_FAILED(object->QueryInterface(iid, out.VoidRef())) || !out) {
    throw BadQueryInterfaceException(kQueryInterfaceCastFile, kQueryInterfaceCastLine, iid);
  }
  return out;
}

}  // namespace zyn
