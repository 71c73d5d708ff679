// zyn/modules/remoting/module_test.cpp
#include "zyn/modules/remoting/module.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/allocators.h"
#include "testing/interfaces.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/remoting/connection/connection.h"

namespace {

using zyn::objptr_t;

// The locator is declared last and so destroyed first, while the allocator and tracer it was given
// by address are still alive.
struct Services {
  Services() {
    locator.Register(zyn::IAllocator::uuid, &allocator);
    locator.Register(zyn::ITracer::uuid, &tracer);
  }
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;
};

// A counted object standing for a proxy/stub factory.
class Counted final : public zyn::ObjectImpl<> {
 public:
  // Starts with a count of one, the reference that the objptr_t takes over when the new object is
  // stored through Ref().
  Counted() : ObjectImpl(1) {}
};

TEST(RemotingModule, ClassTable) {
  // Declared before everything else, here and in the other tests, so it is destroyed last, after
  // Services and the object pointers have gone.
  zyn::testing::LiveObjectBaseline live;
  Services s;
  struct Row {
    zyn::clsid_t clsid;
    zyn::iid_t iid;
    zyn::result_t expected;
  };
  // The rows separate two refusals: a known class asked for an unknown interface gives
  // eNoInterface, an unknown class gives eNotImplemented. The last id is one above the transport
  // factory's 0x38E4490E, so a near miss must not match.
  const Row rows[] = {
      {zyn::remoting_clsid::kConnection, zyn::remoting::IORPCConnection::uuid, zyn::sOk},
      {zyn::remoting_clsid::kConnection, zyn::remoting::IORPCConnection::kAliasIid, zyn::sOk},
      {zyn::remoting_clsid::kConnection, zyn::remoting::IConnectionStatistics::uuid, zyn::sOk},
      {zyn::remoting_clsid::kConnection, 0x12345678u, zyn::eNoInterface},
      {zyn::remoting_clsid::kStubRegistryFactory, zyn::remoting::IStubRegistryFactory3::uuid, zyn::sOk},
      {zyn::remoting_clsid::kStubRegistryFactoryAlias, zyn::remoting::IStubRegistryFactory2::uuid, zyn::sOk},
      {zyn::remoting_clsid::kPSFactoryRegistry, zyn::IPSFactoryRegistry::uuid, zyn::sOk},
      {0, 0, zyn::eNotImplemented},
      {0x38E4490Eu, 0xD49E37D7u, zyn::sOk},  // the transport factory: by default class
      {0x8A32F38Fu, 0x80C83F49u, zyn::sOk},  // by class id
      {0x8A32F38Fu, 0x66488D56u, zyn::sOk},  // the TCP transport's
      {0x38E4490Fu, 0, zyn::eNotImplemented},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.clsid << " " << row.iid);
    objptr_t<zyn::IObject> object;
    EXPECT_EQ(zyn::CreateObject(&zynGetObjectFactory_Remoting, &s.locator, row.iid, row.clsid, object.VoidRef()),
              row.expected);
    // The pointer must be set exactly when the call succeeded; a refused creation may not leave an
    // object behind.
    EXPECT_EQ(static_cast<bool>(object), row.expected == zyn::sOk);
  }
  // Starts from a non-null dummy that is never dereferenced, so the null check below proves that
  // the entry writes *out even when it refuses the class.
  zyn::IObjectFactory* factory = reinterpret_cast<zyn::IObjectFactory*>(1);
  EXPECT_EQ(zynGetObjectFactory_Remoting(&s.locator, 0, &factory), zyn::eNotImplemented);
  EXPECT_EQ(factory, nullptr);
}

// Creates each socket class with interface id 0, then compares the ids it answers with the row's
// list.
TEST(RemotingModule, SocketClassesAnswerTheirInterfaceTables) {
  zyn::testing::LiveObjectBaseline live;
  Services s;
  struct Row {
    zyn::clsid_t clsid;
    std::vector<zyn::iid_t> answered;
  };
  const Row rows[] = {
      // The threaded socket connection factory: connect, listen, start, stop;
      // stoppable; the service key; construct.
      {0xC9BDE4C7u, {0, 0x1BDC3186u, 0x1D6900BDu, 0xFE614BF3u, 0xB807F8E2u, 0xE6F5E33Eu}},
      // The polled ones: connect, listen, run once, run, stop.
      {0xCF544F63u, {0, 0x1BDC3186u, 0xE9A56307u, 0xFE614BF3u, 0xB807F8E2u, 0xE6F5E33Eu}},
      {0xE6826D25u, {0, 0x1BDC3186u, 0xE9A56307u, 0xFE614BF3u, 0xB807F8E2u, 0xE6F5E33Eu}},
      {0x176E6A5Fu, {0, 0x8003A97Eu}},
      {0x6549A8A5u, {0, 0xEFB988D9u, 0xC4B24B2Eu}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.clsid);
    objptr_t<zyn::IObject> object;
    ASSERT_EQ(zyn::CreateObject(&zynGetObjectFactory_Remoting, &s.locator, 0, row.clsid, object.VoidRef()), zyn::sOk);
    // The second refused id is 0xE9A56306, one bit away from the 0xE9A56307 that the polled
    // factories answer, so only an exact comparison passes.
    zyn::testing::ExpectInterfaceTable(object.get(), row.answered, {0x12345678u, 0xE9A56307u ^ 1u});
    // The class id is known here, so the refusal has to come from the object's interface lookup:
    // eNoInterface, not eNotImplemented.
    objptr_t<zyn::IObject> refused;
    EXPECT_EQ(zyn::CreateObject(&zynGetObjectFactory_Remoting, &s.locator, 0x12345678u, row.clsid, refused.VoidRef()),
              zyn::eNoInterface);
  }
}

TEST(RemotingModule, PSFactoryRegistryAnswersItsWholeIdTable) {
  zyn::testing::LiveObjectBaseline live;
  Services s;
  objptr_t<zyn::IObject> registry;
  ASSERT_EQ(zyn::CreateObject(&zynGetObjectFactory_Remoting, &s.locator, 0, zyn::remoting_clsid::kPSFactoryRegistry,
                              registry.VoidRef()),
            zyn::sOk);
  // IObjectFactory is among the refused ids because the object under test is the registry itself,
  // not the class factory that made it.
  zyn::testing::ExpectInterfaceTable(registry.get(),
                                     {zyn::IPSFactoryRegistry::uuid, zyn::IPSFactoryRegistry::kAlternateUuid},
                                     {zyn::IPSFactoryProviderRegistry::uuid, zyn::IObjectFactory::uuid, 0x12345678u});
  // Created for the alternate id, the object is the registry.
  objptr_t<zyn::IPSFactoryRegistry> byAlternate;
  ASSERT_EQ(zyn::CreateObject(&zynGetObjectFactory_Remoting, &s.locator, zyn::IPSFactoryRegistry::kAlternateUuid,
                              zyn::remoting_clsid::kPSFactoryRegistry, byAlternate.VoidRef()),
            zyn::sOk);
  // Nothing is registered under 7, yet the answer is eInvalidArgument and not eNotFound: the out
  // pointer is checked before the lookup.
  EXPECT_EQ(byAlternate->GetFactory(7, nullptr), zyn::eInvalidArgument);
}

TEST(RemotingModule, ConnectionFromTheFactoryIsNotInitialised) {
  zyn::testing::LiveObjectBaseline live;
  Services s;
  objptr_t<zyn::remoting::IORPCConnection> connection;
  ASSERT_EQ(zyn::CreateObject(&zynGetObjectFactory_Remoting, &s.locator, zyn::remoting_clsid::kConnection, connection),
            zyn::sOk);
  // No initialisation call has been made on this connection, so a call that concerns the remote
  // side must answer eDisconnected.
  EXPECT_EQ(connection->ReleaseRemoteHandle(3, 1), zyn::remoting::eDisconnected);
  void* registry = nullptr;
  // Unlike the registry and the socket factories above, the connection does not answer interface
  // id 0.
  EXPECT_EQ(connection->QueryInterface(0, &registry), zyn::eNoInterface);
}

TEST(RemotingModule, PSFactoryRegistryKeepsTheFirstFactory) {
  zyn::testing::LiveObjectBaseline live;
  Services s;
  objptr_t<zyn::IPSFactoryRegistry> registry;
  ASSERT_EQ(
      zyn::CreateObject(&zynGetObjectFactory_Remoting, &s.locator, zyn::remoting_clsid::kPSFactoryRegistry, registry),
      zyn::sOk);
  // Two separate objects, so the pointer comparison below can tell which registration was kept.
  objptr_t<Counted> first, second;
  *first.Ref() = new Counted;
  *second.Ref() = new Counted;
  EXPECT_EQ(registry->RegisterFactory(7, first.get()), zyn::sOk);
  EXPECT_EQ(registry->RegisterFactory(7, second.get()), zyn::eFound) << "the first stays";
  objptr_t<zyn::IObject> got;
  ASSERT_EQ(registry->GetFactory(7, got.Ref()), zyn::sOk);
  // Both sides are compared as IObject pointers, the type in which the registry stores its
  // factories.
  EXPECT_EQ(got.get(), static_cast<zyn::IObject*>(first.get()));
  // Id 7 is registered at this point, so only the null out pointer can cause the refusal.
  EXPECT_EQ(registry->GetFactory(7, nullptr), zyn::eInvalidArgument);
  EXPECT_EQ(registry->UnregisterFactory(7), zyn::sOk);
  EXPECT_EQ(registry->UnregisterFactory(7), zyn::sOk) << "also for an id not registered";
  objptr_t<zyn::IObject> none;
  // The refused second factory was not kept in reserve: once the first is removed, the id is
  // empty.
  EXPECT_EQ(registry->GetFactory(7, none.Ref()), zyn::eNotFound);
}

}  // namespace
