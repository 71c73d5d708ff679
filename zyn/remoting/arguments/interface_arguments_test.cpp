// zyn/remoting/arguments/interface_arguments_test.cpp
#include "zyn/remoting/arguments/interface_arguments.h"

#include <gtest/gtest.h>

#include "testing/tracers.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace {

using namespace zyn::remoting;
using namespace zyn::remoting::testing;

// Joins a mock registry and a capturing tracer in one MarshalContext. GoogleTest builds a new
// fixture for each test, so call counters, noted exports and traced lines start fresh every time.
class InterfaceArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    context.registry = &registry;
    context.tracer = &tracer;
  }
  zyn::testing::CapturingTracer tracer;
  MockStubRegistry registry;
  MarshalContext context;
  TestService target;
};

// `handle` starts at 77 and `out` at a real object, so the test sees that null is actually written
// and not merely left in place.
TEST_F(InterfaceArguments, NullTravelsAsHandleZeroWithoutTheRegistry) {
  uint64_t handle = 77;
  EXPECT_EQ(MarshalInterfaceArgument<ITestService>(nullptr, &handle, &context), zyn::sOk);
  EXPECT_EQ(handle, 0u);
  ITestService* out = &target;
  EXPECT_EQ(UnmarshalInterfaceArgument<ITestService>(&handle, &out, &context), zyn::sOk);
  EXPECT_EQ(out, nullptr);
  // A sum of 0 shows that neither registry call was made in either direction.
  EXPECT_EQ(registry.createStubCalls + registry.createProxyCalls, 0u);
  EXPECT_EQ(context.exportCount, 0u);
}

// The same object is marshalled twice on purpose: each call raises the peer references by one, so
// each needs its own note and its own release.
TEST_F(InterfaceArguments, ExportsAreNotedAndReleasable) {
  uint64_t first = 0, second = 0;
  ASSERT_EQ(MarshalInterfaceArgument<ITestService>(&target, &first, &context), zyn::sOk);
  ASSERT_EQ(MarshalInterfaceArgument<ITestService>(&target, &second, &context), zyn::sOk);
  EXPECT_EQ(context.exportCount, 2u);
  ReleaseCallExports(&context);
  ASSERT_EQ(registry.stubReleases.size(), 2u);
  // Every note stands for a single reference, hence the count of 1 beside the handle.
  EXPECT_EQ(registry.stubReleases[0], (std::pair<uint64_t, uint32_t>{first, 1}));
  EXPECT_EQ(context.exportCount, 0u);
}

TEST_F(InterfaceArguments, RegistryFailuresAreTracedAndReturned) {
  registry.failCreateStub = zyn::eInvalidVersion;
  uint64_t handle = 5;
  EXPECT_EQ(MarshalInterfaceArgument<ITestService>(&target, &handle, &context), zyn::eInvalidVersion);
  // The value from before the call is still there, which shows that a failed export does not touch
  // the caller's handle.
  EXPECT_EQ(handle, 5u);
  EXPECT_TRUE(tracer.Contains("ZYN_remoting: Unable to marshal an object @0x")) << tracer.lines().at(0);
  // The marshal trace prints the iid in hex and the unmarshal trace below in decimal: 5e57ab1e and
  // 1582803742 are the same number.
  EXPECT_TRUE(tracer.Contains(" with iid 5e57ab1e by value"));
  registry.failCreateProxy = zyn::eNotFound;
  // Any handle other than 0 reaches the registry; HandleText renders this one as Lc-If-3 in the
  // expected trace.
  const uint64_t remote = 3;
  ITestService* out = nullptr;
  EXPECT_EQ(UnmarshalInterfaceArgument<ITestService>(&remote, &out, &context), zyn::eNotFound);
  EXPECT_TRUE(
      tracer.Contains("ZYN remoting: Unable to re-create an object with iid 1582803742 for handle Lc-If-3 by value"));
}

// The rows sit on both sides of the limit: 67108864 bytes are allocated, 67108865 are refused.
TEST_F(InterfaceArguments, SizeInOutBufferTable) {
  struct Row {
    const char* name;
    uint32_t capacity;
    zyn::result_t expected;
  };
  constexpr Row kRows[] = {
      {"capacity 0 allocates nothing", 0, zyn::sOk},
      {"a read of 4 KiB", 4096, zyn::sOk},
      {"the largest allowed", kMaxInOutBufferSize, zyn::sOk},
      {"above the cap: nothing allocated", kMaxInOutBufferSize + 1, zyn::eOutOfMemory},
      {"4 GiB - 1 from a peer", 0xFFFFFFFFu, zyn::eOutOfMemory},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Every row gets a new, empty vector, so a size of 0 after a refusal means that it was left
    // unchanged.
    zyn::vector_t<uint8_t> buffer;
    EXPECT_EQ(SizeInOutBuffer(&row.capacity, &buffer, &context), row.expected);
    EXPECT_EQ(buffer.size(), row.expected == zyn::sOk ? row.capacity : 0u);
    if (row.capacity == 0) {
      EXPECT_EQ(buffer.data(), nullptr);
    }
  }
  // 4294967295 is the 0xFFFFFFFF of the last row, so the trace reports the capacity as requested,
  // not the limit.
  EXPECT_TRUE(tracer.Contains("ZYN remoting: Cannot allocate 4294967295 elements of a vector"));
}

// Each row runs through both overloads of CheckInOutRange, the growable vector and the fixed
// storage, and expects the same result and final size from both.
TEST_F(InterfaceArguments, InOutRangeTable) {
  struct Row {
    const char* name;
    ptrdiff_t beginShift;
    size_t length;
    zyn::result_t expected;
    size_t sizeAfter;
  };
  constexpr Row kRows[] = {
      {"shortened", 0, 5, zyn::sOk, 5},           {"shortened to 0", 0, 0, zyn::sOk, 0},
      {"unchanged", 0, 8, zyn::sOk, 8},           {"begin moved, still inside", 2, 3, zyn::eNotMatched, 8},
      {"lengthened", 0, 9, zyn::eInvalidSize, 8},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    zyn::vector_t<uint8_t> buffer;
    const uint32_t capacity = 8;
    ASSERT_EQ(SizeInOutBuffer(&capacity, &buffer, &context), zyn::sOk);
    // The context is shared by all rows and its position only grows, so it is reset before each
    // check that reads it.
    context.position = 0;
    InOutState state{&context, zyn::sOk, 0};
    CheckInOutRange(&state, &buffer,
                    zyn::range_t<uint8_t>(buffer.data() + row.beginShift, buffer.data() + row.beginShift + row.length));
    EXPECT_EQ(state.result, row.expected);
    EXPECT_EQ(buffer.size(), row.sizeAfter);
    // The expected position is 1 in the failing rows too, because a position is counted before it
    // is checked.
    EXPECT_EQ(state.position, 1u);
    EXPECT_EQ(context.position, 1u);

    // The same rule over fixed storage (a lent buffer): its end is cut.
    uint8_t storage[8] = {};
    zyn::range_t<uint8_t> fixed(storage, storage + sizeof storage);
    context.position = 0;
    InOutState fixedState{&context, zyn::sOk, 0};
    CheckInOutRange(&fixedState, &fixed,
                    zyn::range_t<uint8_t>(storage + row.beginShift, storage + row.beginShift + row.length));
    EXPECT_EQ(fixedState.result, row.expected);
    // A cut must keep the start of the lent storage; only the end may move.
    EXPECT_EQ(fixed.begin(), storage);
    EXPECT_EQ(fixed.size(), row.sizeAfter);
    EXPECT_EQ(fixedState.position, 1u);
  }
  // An earlier failed position: nothing is done.
  zyn::vector_t<uint8_t> buffer;
  // The state arrives as if a third position had already failed. Neither the position nor the
  // result may change, or the first error would be lost.
  InOutState failed{&context, zyn::eNotFound, 3};
  CheckInOutRange(&failed, &buffer, zyn::range_t<uint8_t>());
  EXPECT_EQ(failed.position, 3u);
  EXPECT_EQ(failed.result, zyn::eNotFound);
}

}  // namespace
