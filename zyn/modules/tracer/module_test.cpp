// Tests of the module entry zynGetObjectFactory_Tracer: the class table, the
// factory objects it gives, and creation failures.
#include <gtest/gtest.h>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/modules/tracer/module.h"
#include "zyn/tracer/channel.h"
#include "zyn/tracer/tracer.h"

namespace zyn {
namespace {

// Fixture whose locator offers a counting allocator and a capturing tracer, so a test can make
// allocations fail, count the blocks still held and read what creation traced.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locator.Register(IAllocator::uuid, &alloc);
    locator.Register(ITracer::uuid, &tracer);
  }

  // Constructed first and destroyed last, so its lifetime encloses that of the other three
  // members.
  testing::LiveObjectBaseline live;
  testing::CountingAllocator alloc;
  testing::CapturingTracer tracer;
  testing::FakeServiceLocator locator;  // after alloc and tracer: destroyed first
};

TEST_F(ModuleTest, ClassIdsNotOfferedGiveNotImplemented) {
  const clsid_t ids[] = {
      0u,
      0xE7E1F030u,  // the fourth trace output's class: not in this module
      0x88130F32u,  // a system service of another module
      0x16FAFD31u,  // one off the tracer's id
  };
  for (clsid_t id : ids) {
    SCOPED_TRACE(::testing::Message() << std::hex << id);
    // A non-null start value, so the null check below proves that the call itself cleared the
    // output.
    IObjectFactory* factory = reinterpret_cast<IObjectFactory*>(0x1);
    EXPECT_EQ(zynGetObjectFactory_Tracer(&locator, id, &factory), eNotImplemented);
    EXPECT_EQ(factory, nullptr);
  }
  // The id is an offered one here, so the error can only come from the null output pointer.
  EXPECT_EQ(zynGetObjectFactory_Tracer(&locator, tracer_clsid::kTracer, nullptr), eInvalidArgument);
}

TEST_F(ModuleTest, EveryOfferedClassAndTheInterfacesItsObjectsAnswer) {
  struct Case {
    const char* name;
    clsid_t clsid;
    // Used to check that id 0 and this id lead to the same interface pointer of one object.
    iid_t primary;    // also answered for id 0
    iid_t secondary;  // 0: none
  };
  const Case cases[] = {
      {"tracer", tracer_clsid::kTracer, ITracer::uuid, ITraceChannelHolder::uuid},
      {"multiplexer", tracer_clsid::kTraceChannelMultiplexer, ITraceChannel::uuid, ITraceChannelList::uuid},
      {"formatter", tracer_clsid::kTraceFormatter, ITraceChannel::uuid, ITraceFormatter::uuid},
      {"file channel creator", tracer_clsid::kFileChannel, 0x9AEB6639u, 0},
      {"asynchronous file channel creator", tracer_clsid::kFileChannelEx, ITraceFileCreator::uuid, 0},
      {"debug output channel", tracer_clsid::kDebugOutputChannel, ITraceChannelLevel::uuid, ITraceChannel::uuid},
      {"memory channel", tracer_clsid::kMemoryChannel, ITraceChannel::uuid, 0xC0D69049u},
      {"mapped file channel creator", tracer_clsid::kMappedFileChannel, ITraceFileCreator::uuid, 0},
      {"stream channel", tracer_clsid::kStreamChannel, ITraceChannelLevel::uuid, ITraceChannel::uuid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline per class ties an unreleased object to the case named in the trace.
    testing::LiveObjectBaseline case_live;
    objptr_t<IObjectFactory> factory;
    ASSERT_EQ(zynGetObjectFactory_Tracer(&locator, c.clsid, factory.Ref()), sOk);
    ASSERT_TRUE(factory);
    // The factory: ids 0 and 0x80077A33 give itself; the caller holds the only reference.
    objptr_t<IObject> same;
    ASSERT_EQ(factory->QueryInterface(0, same.VoidRef()), sOk);
    EXPECT_EQ(same.get(), factory.get());
    // Gives back the reference from QueryInterface; were it still held, AddRef below would return
    // 3, not 2.
    same.reset();
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);

    objptr_t<IObject> object, primary, secondary;
    ASSERT_EQ(factory->CreateInstance(&locator, 0, object.VoidRef()), sOk);
    ASSERT_EQ(factory->CreateInstance(&locator, c.primary, primary.VoidRef()), sOk);
    ASSERT_TRUE(object);
    ASSERT_TRUE(primary);
    objptr_t<IObject> primary_of_object;
    // Both pointers come from one object: created under id 0, then asked for its primary id.
    // Equality shows that id 0 selects the primary interface.
    ASSERT_EQ(object->QueryInterface(c.primary, primary_of_object.VoidRef()), sOk);
    EXPECT_EQ(primary_of_object.get(), object.get());
    // A 0 must be skipped, since id 0 would succeed with the primary interface and prove nothing.
    if (c.secondary != 0) {
      ASSERT_EQ(factory->CreateInstance(&locator, c.secondary, secondary.VoidRef()), sOk);
      EXPECT_TRUE(secondary);
    }
    // A refused interface must clear the output too, and Balanced below also covers whatever this
    // failed creation built.
    void* none = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(&locator, 0x0BADF00Du, &none), eNoInterface);
    EXPECT_EQ(none, nullptr);

    // Every reference, the factory's included, has to go before Balanced; the smart pointers would
    // otherwise release only at the end of the iteration, after the check.
    object.reset();
    primary.reset();
    primary_of_object.reset();
    secondary.reset();
    factory.reset();
    EXPECT_TRUE(case_live.Balanced());
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST_F(ModuleTest, CreationFailures) {
  const clsid_t classes[] = {tracer_clsid::kTracer, tracer_clsid::kTraceChannelMultiplexer,
                             tracer_clsid::kTraceFormatter};
  for (clsid_t clsid : classes) {
    SCOPED_TRACE(::testing::Message() << std::hex << clsid);
    objptr_t<IObjectFactory> factory;
    ASSERT_EQ(zynGetObjectFactory_Tracer(&locator, clsid, factory.Ref()), sOk);
    // Taken while the factory is already alive, so the factory counts on both sides of the
    // comparison at the end of the loop.
    const uint32_t live_before = GetLiveObjectCount();

    void* out = reinterpret_cast<void*>(0x1);
    // No allocation may succeed from here until FailNever, so CreateInstance has to report
    // eOutOfMemory.
    alloc.FailAfter(0);
    EXPECT_EQ(factory->CreateInstance(&locator, 0, &out), eOutOfMemory);
    EXPECT_EQ(out, nullptr);
    alloc.FailNever();
    EXPECT_TRUE(tracer.Contains("Exception during object construction: "));
    // Without this, the next class would pass the message check on the text left by this one.
    tracer.Clear();

    locator.SetFailure(IAllocator::uuid, eAccessDenied);  // the lookup's code is returned as it is
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(&locator, 0, &out), eAccessDenied);
    EXPECT_EQ(out, nullptr);
    // Puts the allocator back in place of the failure; otherwise the next class would get
    // eAccessDenied where eOutOfMemory is expected.
    locator.Register(IAllocator::uuid, &alloc);

    // Checked after both failures: neither may leave an object or a block behind.
    EXPECT_EQ(GetLiveObjectCount(), live_before);
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
}

}  // namespace
}  // namespace zyn
