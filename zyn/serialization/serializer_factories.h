// zyn/serialization/serializer_factories.h
//
// How the host and other components create the serialization classes: the
// class ids (`zyn::serialization_clsid`), the class objects of the two
// binary-serializer factories (offered by the module entry
// `zynGetObjectFactory_Serialization`, zyn/modules/serialization/module.h)
// and the `zyn::GetSerializerFactory` forms (one per class id; the binary
// serializer's is defined here), plus the factory objects
// `zyn::BinarySerializerFactory` and `zyn::BinarySerializerFactory2`.
//
//   zyn::objptr_t<zyn::IBinarySerializerFactory2> factory;
//   r = zyn::CreateObject(&zynGetObjectFactory_Serialization, locator,
//                         zyn::serialization_clsid::kBinarySerializerFactory2, factory);
//   r = zyn::CreateObject(&zyn::GetSerializerFactory<zyn::serialization_clsid::kBinarySerializer>, locator,
//                         zyn::serialization_clsid::kBinarySerializer, serializer);  // IBinarySerializer
//
// Entries and factories are usable from any thread.
#pragma once

#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/serialization/binary_interfaces.h"

namespace zyn {

// Class ids of the serialization classes.
namespace serialization_clsid {
// zyn::BinarySerializer (no provider, version 0, host registry, no
// transformator), through GetSerializerFactory<kBinarySerializer>.
inline constexpr clsid_t kBinarySerializer = 0x7BBEDF0Du;
// The storage serializer and its factory, through their GetSerializerFactory
// forms (defined with the storage serializer).
inline constexpr clsid_t kStorageSerializer = 0x79131E29u;
inline constexpr clsid_t kStorageSerializerFactory = 0x66053A85u;
// zyn::BinarySerializerFactory, through zynGetObjectFactory_Serialization.
inline constexpr clsid_t kBinarySerializerFactory = 0xA5FD79B7u;
// zyn::BinarySerializerFactory2, through zynGetObjectFactory_Serialization.
inline constexpr clsid_t kBinarySerializerFactory2 = 0x4F75655Bu;
// The typed-stream serializer factory's class (zyn::IBinarySerializer3Factory),
// through zynGetObjectFactory_Serialization.
inline constexpr clsid_t kTypedStreamSerializerFactory = 0x387255CDu;
}  // namespace serialization_clsid

// zyn::GetSerializerFactory<Clsid>()
//
// The GetObjectFactoryFn of one serialization class: `clsid` other than
// Clsid sets *out to null and answers eNotImplemented;
// otherwise *out holds the only reference to a new object factory (process
// heap, counted as live; answers 0 and IObjectFactory::uuid). Its
// CreateInstance(locator, iid, out) makes the class's object for that
// locator and answers QueryInterface for iid (a failure destroys the new
// object and is returned); an exception becomes its code, traced with
// "Can't create object". eOutOfMemory when the factory cannot be allocated.
template <clsid_t Clsid>
[[nodiscard]] result_t GetSerializerFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

// The binary serializer's form (class 0x7BBEDF0D).
template <>
[[nodiscard]] result_t GetSerializerFactory<serialization_clsid::kBinarySerializer>(IServiceLocator* locator,
                                                                                    clsid_t clsid,
                                                                                    IObjectFactory** out) noexcept;

// zyn::BinarySerializerFactory
//
// {locator (one reference), tracer (may be null)}; answers 0 and
// IBinarySerializerFactory::uuid. Creation exceptions are traced through the
// tracer at level 300 and returned as their codes.
class BinarySerializerFactory : public ObjectImpl<IBinarySerializerFactory> {
 public:
  explicit BinarySerializerFactory(IServiceLocator* locator) noexcept;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t CreateSerializer(IMetaInfoRegistry* provider, uint32_t version, uint8_t useRegistry,
                            IBinarySerializer2** out) noexcept override;

 protected:
  ~BinarySerializerFactory() override = default;

 private:
  objptr_t<IServiceLocator> m_locator;  // constant after construction
  objptr_t<ITracer> m_tracer;
};

// zyn::BinarySerializerFactory2
//
// As BinarySerializerFactory; answers 0 and IBinarySerializerFactory2::uuid.
class BinarySerializerFactory2 : public ObjectImpl<IBinarySerializerFactory2> {
 public:
  explicit BinarySerializerFactory2(IServiceLocator* locator) noexcept;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t CreateSerializer(ISensitiveDataTransformator* transformator, IBinarySerializer** out) noexcept override;
  result_t CreateSerializer(IMetaInfoRegistry* provider, uint32_t version, uint8_t useRegistry,
                            ISensitiveDataTransformator* transformator, IBinarySerializer2** out) noexcept override;

 protected:
  ~BinarySerializerFactory2() override = default;

 private:
  objptr_t<IServiceLocator> m_locator;
  objptr_t<ITracer> m_tracer;
};

// zyn::GetBinarySerializerFactoryClass()
//
// The class objects of the two binary-serializer factory classes: class
// 0xA5FD79B7 gives a class object whose CreateInstance makes a
// BinarySerializerFactory, class 0x4F75655B one for BinarySerializerFactory2
// (each from the locator's allocator; asked for the iid, eNoInterface when
// the factory does not answer it). Any other class id sets *out to null and
// answers eNotImplemented; eOutOfMemory when the class object
// cannot be allocated. The serialization module entry
// (zyn/modules/serialization) offers them. Thread-safe.
[[nodiscard]] result_t GetBinarySerializerFactoryClass(IServiceLocator* locator, clsid_t clsid,
                                                       IObjectFactory** out) noexcept;

}  // namespace zyn
