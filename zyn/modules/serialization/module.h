// zyn/modules/serialization/module.h
//
// The serialization module entry `zynGetObjectFactory_Serialization`: the
// binary-serializer factories (zyn/serialization/serializer_factories.h) and
// the typed-stream serializer factory (zyn/typed_stream/serializer.h).
//
//   zyn::objptr_t<zyn::IBinarySerializerFactory2> factory;
//   r = zyn::CreateObject(&zynGetObjectFactory_Serialization, locator,
//                         zyn::serialization_clsid::kBinarySerializerFactory2, factory);
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/serialization/serializer_factories.h"

// zynGetObjectFactory_Serialization()
//
// The serialization module's factory entry (GetObjectFactoryFn): classes
// 0xA5FD79B7 and 0x4F75655B as zyn::GetBinarySerializerFactoryClass gives
// them, class 0x387255CD as zyn::GetTypedStreamObjectFactory does. Any other
// class id sets *out to null and answers eNotImplemented;
// eOutOfMemory when the class object cannot be allocated. Thread-safe.
[[nodiscard]] zyn::result_t zynGetObjectFactory_Serialization(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                                              zyn::IObjectFactory** out) noexcept;
