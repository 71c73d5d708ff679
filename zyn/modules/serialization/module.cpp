// zyn/modules/serialization/module.cpp
//
// The serialization module entry: the binary-serializer factory classes of
// zyn/serialization and the typed-stream serializer factory of
// zyn/typed_stream.
#include "zyn/modules/serialization/module.h"

#include "zyn/serialization/serializer_factories.h"
#include "zyn/typed_stream/serializer.h"

zyn::result_t zynGetObjectFactory_Serialization(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                                zyn::IObjectFactory** out) noexcept {
  using namespace zyn;
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  switch (clsid) {
    case serialization_clsid::kBinarySerializerFactory:
    case serialization_clsid::kBinarySerializerFactory2:
      return GetBinarySerializerFactoryClass(locator, clsid, out);
    case serialization_clsid::kTypedStreamSerializerFactory:
      return GetTypedStreamObjectFactory(locator, clsid, out);
    default:
      return eNotImplemented;
  }
}
