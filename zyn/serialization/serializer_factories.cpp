/*
 * Creates binary serializers by two routes that both end in BinarySerializer::Create.
 * GetSerializerFactory hands out an object factory that makes a serializer directly with fixed
 * settings. GetBinarySerializerFactoryClass hands out a class object, whose CreateInstance makes a
 * serializer factory, whose CreateSerializer takes the settings from the caller. The creation
 * entry points reject a null out, clear *out before any work and turn exceptions into result
 * codes, since none may leave a noexcept function.
 */
#include "zyn/serialization/serializer_factories.h"

#include "zyn/base/exception.h"
#include "zyn/serialization/binary_serializer.h"

namespace zyn {

namespace {

// Prefixes of the trace lines written when creating an object throws.
constexpr char kCantCreateObject[] = "Can't create object";
constexpr char kObject2Factory[] = "Object2Factory";

// The object factory that GetSerializerFactory<kBinarySerializer> hands out.
class BinarySerializerObjectFactory : public ObjectImpl<IObjectFactory> {
 public:
  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    try {
      // The fixed arguments match those of BinarySerializerFactory2's short CreateSerializer, but
      // the caller picks the interface through iid.
      return BinarySerializer::Create(locator, nullptr, 0, true, nullptr, iid, out);
    } catch (...) {
      // This object keeps no tracer, so the locator of the call is passed for reporting; the
      // serializer factories pass their stored tracer instead.
      return ManageException(locator, kCantCreateObject);
    }
  }

 protected:
  ~BinarySerializerObjectFactory() override = default;
};

// The class object of a factory class of GetBinarySerializerFactoryClass.
template <typename Factory>
class FactoryClassObject : public ObjectImpl<IObjectFactory> {
 public:
  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    // The locator goes in twice: first for the creation itself, last as the constructor argument
    // that the new Factory keeps.
    try {
      // Constructing the factory reports its own exceptions with the prefix
      // "Exception during object construction: ".
      return CreateInstanceOf<Factory>(locator, iid, out, locator);
    } catch (...) {
      return ManageException(locator, kObject2Factory);
    }
  }

 protected:
  ~FactoryClassObject() override = default;
};

template <typename C>
result_t NewFactoryObject(IServiceLocator* locator, IObjectFactory** out) noexcept {
  // The uuid and the cast belong together: out receives an IObjectFactory pointer because that
  // interface is requested. Changing one without the other would store a pointer of the wrong
  // type.
  return CreateInstanceWithAllocator<C>(locator, nullptr, IObjectFactory::uuid, reinterpret_cast<void**>(out));
}

}  // namespace

template <>
result_t GetSerializerFactory<serialization_clsid::kBinarySerializer>(IServiceLocator* locator, clsid_t clsid,
                                                                      IObjectFactory** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // The template argument picks this function at compile time, yet clsid is still checked at run
  // time: passing 0xA5FD79B7 here gives eNotImplemented and a null *out.
  if (clsid != serialization_clsid::kBinarySerializer) return eNotImplemented;
  return NewFactoryObject<BinarySerializerObjectFactory>(locator, out);
}

// ---------------------------------------------------------------------------

BinarySerializerFactory::BinarySerializerFactory(IServiceLocator* locator) noexcept : m_locator(locator) {
  // The result is dropped because the tracer is optional: a locator without one must not stop
  // construction, and a constructor has no result to return.
  if (locator != nullptr) (void)GetInterface(locator, m_tracer);
}

result_t BinarySerializerFactory::QueryInterface(iid_t iid, void** out) noexcept {
  // Two entries for one interface: id 0 and the interface's own uuid both lead to
  // IBinarySerializerFactory.
  return QueryInterfaceByMap<BinarySerializerFactory, interface_entry<IBinarySerializerFactory, 0>,
                             interface_entry<IBinarySerializerFactory>>(this, iid, out);
}

result_t BinarySerializerFactory::CreateSerializer(IMetaInfoRegistry* provider, uint32_t version, uint8_t useRegistry,
                                                   IBinarySerializer2** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  try {
    // Any nonzero useRegistry counts as true, so 2 acts like 1.
    return BinarySerializer::Create(m_locator.get(), provider, version, useRegistry != 0, nullptr,
                                    IBinarySerializer2::uuid, reinterpret_cast<void**>(out));
  } catch (...) {
    return ManageException(m_tracer.get());
  }
}

BinarySerializerFactory2::BinarySerializerFactory2(IServiceLocator* locator) noexcept : m_locator(locator) {
  if (locator != nullptr) (void)GetInterface(locator, m_tracer);
}

result_t BinarySerializerFactory2::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<BinarySerializerFactory2, interface_entry<IBinarySerializerFactory2, 0>,
                             interface_entry<IBinarySerializerFactory2>>(this, iid, out);
}

result_t BinarySerializerFactory2::CreateSerializer(ISensitiveDataTransformator* transformator,
                                                    IBinarySerializer** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  try {
    // Equals the longer overload with a null provider, version 0 and the registry on, except that
    // it requests IBinarySerializer rather than IBinarySerializer2.
    return BinarySerializer::Create(m_locator.get(), nullptr, 0, true, transformator, IBinarySerializer::uuid,
                                    reinterpret_cast<void**>(out));
  } catch (...) {
    return ManageException(m_tracer.get());
  }
}

result_t BinarySerializerFactory2::CreateSerializer(IMetaInfoRegistry* provider, uint32_t version, uint8_t useRegistry,
                                                    ISensitiveDataTransformator* transformator,
                                                    IBinarySerializer2** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  try {
    // Differs from BinarySerializerFactory::CreateSerializer only in handing on the caller's
    // transformator instead of null.
    return BinarySerializer::Create(m_locator.get(), provider, version, useRegistry != 0, transformator,
                                    IBinarySerializer2::uuid, reinterpret_cast<void**>(out));
  } catch (...) {
    return ManageException(m_tracer.get());
  }
}

result_t GetBinarySerializerFactoryClass(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // Only the class object is made here. The serializer factory comes later, in its CreateInstance,
  // and keeps the locator given to that call, not this one. A new factory class needs its own
  // case, as the class object's type is fixed at compile time.
  switch (clsid) {
    case serialization_clsid::kBinarySerializerFactory:
      return NewFactoryObject<FactoryClassObject<BinarySerializerFactory>>(locator, out);
    case serialization_clsid::kBinarySerializerFactory2:
      return NewFactoryObject<FactoryClassObject<BinarySerializerFactory2>>(locator, out);
    default:
      return eNotImplemented;
  }
}

}  // namespace zyn
