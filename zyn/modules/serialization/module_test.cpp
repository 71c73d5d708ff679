// Tests of the serialization module's entries: the class ids of
// zynGetObjectFactory_Serialization and GetSerializerFactory, the class
// objects and factory objects, the interfaces of created serializers, and
// how creation failures are reported.
#include "zyn/modules/serialization/module.h"
#include "zyn/typed_stream/serializer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "plugins/mail_records/mail_records.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/meta/record.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/serialization/testing/test_records.h"

namespace zyn {
namespace {

using meta::Described;

// The host registry's serializer face over a provider.
class RegistryOverProvider final : public IMetaInfoRegistryV1 {
 public:
  // Passes lookups on to the provider and refuses both ways of registering. The provider is held
  // by plain reference, not counted, so it must outlive this object.
  explicit RegistryOverProvider(IMetaInfoRegistry& provider) : m_provider(provider) {}
  // The count only goes up and down and never deletes, because the object is a member of the test
  // fixture and not allocated on its own.
  uint32_t AddRef() noexcept override { return ++m_refs; }
  uint32_t Release() noexcept override { return --m_refs; }
  // Answers id 0 and its own id with the same pointer and adds a reference for the caller. A
  // refused id leaves *out as it was.
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != IMetaInfoRegistryV1::uuid) return eNoInterface;
    AddRef();
    *out = static_cast<IMetaInfoRegistryV1*>(this);
    return sOk;
  }
  result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept override {
    return m_provider.GetMetaInfo(serid, out);
  }
  result_t RegisterMetaInfo(const MetaInfo*) noexcept override { return eNotImplemented; }
  result_t Register(types::serid_t, const MetaInfo*) noexcept override { return eNotImplemented; }

 private:
  IMetaInfoRegistry& m_provider;
  uint32_t m_refs = 0;
};

// Member order matters. Members are destroyed from last to first: the locator goes before the
// services it was given by address, m_registry before the provider it refers to, and m_live after
// all of them.
class ModuleTest : public ::testing::Test {
 protected:
  // m_registry is left out on purpose: a test starts with a locator that has no
  // IMetaInfoRegistryV1 and registers it only when the serializer is to find records through the
  // host.
  void SetUp() override {
    m_locator.Register(IAllocator::uuid, &m_alloc);
    m_locator.Register(ITracer::uuid, &m_tracer);
    m_provider.ServeAll();
  }

  // Serializes MailPluginSettings in mode 0 through `serializer`.
  void ExpectWorks(IBinarySerializer2* serializer) {
    // The values are mixed so that a swapped or dropped field changes the expected bytes.
    const MailPluginSettings mail{true, false, true, {true, true, false}};
    // anyptr_t takes a non-const pointer, hence the cast. The record itself is const, so the
    // serializer may only read through it.
    const anyptr_t ref(const_cast<MailPluginSettings*>(&mail), &Described<MailPluginSettings>::info);
    uint8_t block[32];
    // Goes in as the whole 32-byte block and comes back narrowed to what was written; the
    // comparison below relies on that and sees 19 bytes.
    range_t<uint8_t> buffer(block, block + sizeof block);
    const uint32_t mode = 0;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(serializer->Serialize(&ref, nullptr, &mode, &buffer, nullptr), sOk);
    // The last ten bytes follow the record above: 01 00 01 for true, false, true, then 03 00 00 00
    // as the count of three, low byte first, then 01 01 00 for the inner flags.
    EXPECT_EQ(serialization_test::ToHex(buffer.begin(), buffer.size()),
              "01 00 00 00 83 DB C7 D0 1C 01 00 01 03 00 00 00 01 01 00");
  }

  testing::LiveObjectBaseline m_live;
  testing::CountingAllocator m_alloc;
  testing::CapturingTracer m_tracer;
  serialization_test::FakeProvider m_provider;
  RegistryOverProvider m_registry{m_provider};
  testing::FakeServiceLocator m_locator;
};

TEST_F(ModuleTest, EntryOffersTheTwoFactoryClasses) {
  struct Row {
    const char* name;
    clsid_t clsid;
    iid_t iid;        // what the class object's CreateInstance makes
    iid_t other_iid;  // an id that object does not answer
  };
  // Each row uses the other factory's interface as the id to refuse, so the test fails if the two
  // classes are swapped or if one object answers for both.
  const Row rows[] = {
      {"binary serializer factory", serialization_clsid::kBinarySerializerFactory, IBinarySerializerFactory::uuid,
       IBinarySerializerFactory2::uuid},
      {"second binary serializer factory", serialization_clsid::kBinarySerializerFactory2,
       IBinarySerializerFactory2::uuid, IBinarySerializerFactory::uuid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    objptr_t<IObjectFactory> class_object;
    ASSERT_EQ(zynGetObjectFactory_Serialization(&m_locator, row.clsid, class_object.Ref()), sOk);
    ASSERT_TRUE(class_object);
    objptr_t<IObjectFactory> same;
    // Asking for id 0 must give back the very same pointer, which makes it usable for comparing
    // identity.
    EXPECT_EQ(class_object->QueryInterface(0, same.VoidRef()), sOk);
    EXPECT_EQ(same.get(), class_object.get());

    objptr_t<IObject> factory;
    // There are two levels: the class object from the entry makes the factory, and that factory
    // makes serializers.
    ASSERT_EQ(class_object->CreateInstance(&m_locator, row.iid, factory.VoidRef()), sOk);
    ASSERT_TRUE(factory);
    objptr_t<IObject> none;
    EXPECT_EQ(class_object->CreateInstance(&m_locator, row.other_iid, none.VoidRef()), eNoInterface);
    EXPECT_FALSE(none);
  }
  // Checked inside the test body: the pointers of each round ended with the loop's scope, so
  // nothing made above may still be alive.
  EXPECT_TRUE(m_live.Balanced());
}

TEST_F(ModuleTest, EntryRefusesOtherClasses) {
  // The serializer classes themselves are not offered by this entry, only their factories;
  // kBinarySerializer is reached through GetSerializerFactory, tested further down.
  for (clsid_t clsid : {serialization_clsid::kBinarySerializer, serialization_clsid::kStorageSerializer, clsid_t{0},
                        clsid_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(clsid);
    // A non-null dummy, never dereferenced, shows that the entry clears the pointer on refusal.
    IObjectFactory* out = reinterpret_cast<IObjectFactory*>(0x1);
    EXPECT_EQ(zynGetObjectFactory_Serialization(&m_locator, clsid, &out), eNotImplemented);
    EXPECT_EQ(out, nullptr);
  }
  // The class id is a valid one, so the answer can only come from the null check ahead of the
  // switch.
  EXPECT_EQ(zynGetObjectFactory_Serialization(&m_locator, serialization_clsid::kBinarySerializerFactory, nullptr),
            eInvalidArgument);
}

// Covers the creation of the factory only; no serializer is made from it here.
TEST_F(ModuleTest, EntryOffersTheTypedStreamSerializerFactory) {
  objptr_t<IBinarySerializer3Factory> factory;
  ASSERT_EQ(CreateObject(&zynGetObjectFactory_Serialization, &m_locator,
                         serialization_clsid::kTypedStreamSerializerFactory, factory),
            sOk);
  EXPECT_TRUE(factory);
}

TEST_F(ModuleTest, FactoriesCreateWorkingSerializers) {
  objptr_t<IBinarySerializerFactory> factory;
  ASSERT_EQ(CreateObject(&zynGetObjectFactory_Serialization, &m_locator, serialization_clsid::kBinarySerializerFactory,
                         factory),
            sOk);
  objptr_t<IBinarySerializer2> first;
  // Version 1 is used here; version 0 is used in the missing-allocator test, and 2 is refused in
  // the test between them.
  ASSERT_EQ(factory->CreateSerializer(&m_provider, 1, 0, first.Ref()), sOk);
  ExpectWorks(first.get());
  EXPECT_EQ(m_provider.refs(), 1u);  // the serializer holds its provider
  // Dropping the only serializer must bring the provider's count back to zero, so neither the
  // factory nor the earlier Serialize call may have kept a reference.
  first.reset();
  EXPECT_EQ(m_provider.refs(), 0u);

  objptr_t<IBinarySerializerFactory2> factory2;
  ASSERT_EQ(CreateObject(&zynGetObjectFactory_Serialization, &m_locator, serialization_clsid::kBinarySerializerFactory2,
                         factory2),
            sOk);
  objptr_t<IBinarySerializer2> second;
  ASSERT_EQ(factory2->CreateSerializer(&m_provider, 0, 0, nullptr, second.Ref()), sOk);
  ExpectWorks(second.get());

  // Slot 3 of the second factory: no provider, the host's registry; without
  // one in the locator the serializer has no source of records.
  objptr_t<IBinarySerializer> with_registry;
  // Creation succeeds even with no source of records; the lack shows only when Serialize is
  // called.
  ASSERT_EQ(factory2->CreateSerializer(nullptr, with_registry.Ref()), sOk);
  const MailPluginSettings mail{};
  uint8_t* block = nullptr;
  uint32_t size = 0;
  // m_registry was never registered in this test, so the record description cannot be looked up
  // and the call answers eNotInitialized.
  EXPECT_EQ(with_registry->Serialize(&mail, &Described<MailPluginSettings>::info, &m_alloc, &block, &size),
            eNotInitialized);
}

TEST_F(ModuleTest, AVersionOtherThanZeroOrOneIsAFailedCheck) {
  objptr_t<IBinarySerializerFactory> factory;
  ASSERT_EQ(CreateObject(&zynGetObjectFactory_Serialization, &m_locator, serialization_clsid::kBinarySerializerFactory,
                         factory),
            sOk);
  objptr_t<IBinarySerializer2> serializer;
  // The failed check comes back as eUnknownException, not as eInvalidArgument, and no serializer
  // is handed out.
  EXPECT_EQ(factory->CreateSerializer(&m_provider, 2, 0, serializer.Ref()), eUnknownException);
  EXPECT_FALSE(serializer);
  // Traced at level 300 through the factory's tracer, with the check's place.
  ASSERT_FALSE(m_tracer.records().empty());
  EXPECT_EQ(m_tracer.records().back().level, ITracer::tlERR);
  // Compared as literal text, including the number in brackets, so the place reported by the check
  // is part of the expected output.
  EXPECT_TRUE(m_tracer.Contains("component/zyn/source/serialization/source/binary_serializer(29)"));
}

TEST_F(ModuleTest, MissingAllocatorOrTracerFailsTheCreation) {
  objptr_t<IBinarySerializerFactory> factory;
  ASSERT_EQ(CreateObject(&zynGetObjectFactory_Serialization, &m_locator, serialization_clsid::kBinarySerializerFactory,
                         factory),
            sOk);
  // Has a tracer but no allocator, so the failures below come from the missing allocator and can
  // still be traced.
  testing::FakeServiceLocator bare;
  bare.Register(ITracer::uuid, &m_tracer);
  objptr_t<IBinarySerializer2> serializer;
  // Works although the bare locator exists, because this factory was created with the fixture's
  // full locator.
  ASSERT_EQ(factory->CreateSerializer(&m_provider, 0, 0, serializer.Ref()), sOk);
  serializer.reset();

  // The serializer takes its allocator from the locator the factory was made
  // for.
  objptr_t<IObjectFactory> class_object;
  // Getting the class object succeeds without an allocator in the locator; the lack is reported
  // one step later, by CreateInstance.
  ASSERT_EQ(zynGetObjectFactory_Serialization(&bare, serialization_clsid::kBinarySerializerFactory, class_object.Ref()),
            sOk);
  objptr_t<IBinarySerializerFactory> bare_factory;
  // Creating the factory object needs the locator's allocator too.
  EXPECT_EQ(class_object->CreateInstance(&bare, IBinarySerializerFactory::uuid, bare_factory.VoidRef()), eNoInterface);

  objptr_t<IObjectFactory> object_factory;
  ASSERT_EQ(GetSerializerFactory<serialization_clsid::kBinarySerializer>(&bare, serialization_clsid::kBinarySerializer,
                                                                         object_factory.Ref()),
            sOk);
  objptr_t<IBinarySerializer> direct;
  // eNoInterface here stands for the missing allocator, not for a refused id: with the full
  // locator the same class does answer IBinarySerializer::uuid, as the next test shows.
  EXPECT_EQ(object_factory->CreateInstance(&bare, IBinarySerializer::uuid, direct.VoidRef()), eNoInterface);
  EXPECT_TRUE(m_tracer.Contains("Can't create object"));
}

TEST_F(ModuleTest, BinarySerializerClassThroughGetSerializerFactory) {
  IObjectFactory* refused = reinterpret_cast<IObjectFactory*>(0x1);
  // The template argument names the class on offer and the runtime id has to match it. The storage
  // serializer is a named class but not the one on offer, so it is refused and the pointer
  // cleared.
  EXPECT_EQ(GetSerializerFactory<serialization_clsid::kBinarySerializer>(
                &m_locator, serialization_clsid::kStorageSerializer, &refused),
            eNotImplemented);
  EXPECT_EQ(refused, nullptr);

  objptr_t<IObjectFactory> factory;
  ASSERT_EQ(GetSerializerFactory<serialization_clsid::kBinarySerializer>(
                &m_locator, serialization_clsid::kBinarySerializer, factory.Ref()),
            sOk);
  objptr_t<IObjectFactory> identity;
  EXPECT_EQ(factory->QueryInterface(0, identity.VoidRef()), sOk);
  EXPECT_EQ(identity.get(), factory.get());

  // Asked for the second interface directly; it finds records through the
  // host's registry.
  m_locator.Register(IMetaInfoRegistryV1::uuid, &m_registry);
  // The registry was added after the factory was obtained, and the new serializer must still find
  // it through the locator.
  objptr_t<IBinarySerializer2> second;
  ASSERT_EQ(factory->CreateInstance(&m_locator, IBinarySerializer2::uuid, second.VoidRef()), sOk);
  // The lookup goes from the serializer through m_registry to m_provider and must give the same
  // bytes as a serializer that was handed the provider directly.
  ExpectWorks(second.get());
  // The object's interfaces: 0 and 0x239FC1DB give the first part, 0x08C25A9C
  // the second, anything else nothing.
  objptr_t<IBinarySerializer> first0;
  objptr_t<IBinarySerializer> first;
  objptr_t<IBinarySerializer2> second_again;
  ASSERT_EQ(second->QueryInterface(0, first0.VoidRef()), sOk);
  ASSERT_EQ(second->QueryInterface(IBinarySerializer::uuid, first.VoidRef()), sOk);
  // Goes back from the first interface to the second; the round trip must end at the pointer it
  // began with.
  ASSERT_EQ(first->QueryInterface(IBinarySerializer2::uuid, second_again.VoidRef()), sOk);
  EXPECT_EQ(first0.get(), first.get());
  EXPECT_EQ(second_again.get(), second.get());
  objptr_t<IObject> other;
  // A serializer does not answer for the factory that makes serializers.
  EXPECT_EQ(first->QueryInterface(IBinarySerializerFactory::uuid, other.VoidRef()), eNoInterface);

  objptr_t<IObject> refused_object;
  // Taken just before the refused call, because the objects created above are still alive and the
  // total is not zero.
  const int64_t before = m_live.delta();
  EXPECT_EQ(factory->CreateInstance(&m_locator, IBinarySerializerFactory::uuid, refused_object.VoidRef()),
            eNoInterface);
  EXPECT_EQ(m_live.delta(), before);  // the new object was destroyed again
}

}  // namespace
}  // namespace zyn
