// Tests of the shared test support: the checks other tests rely on must fire
// when the fault they watch for happens.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"

namespace {

using zyn::testing::CapturingTracer;
using zyn::testing::CountingAllocator;
using zyn::testing::FakeServiceLocator;

// ---------------------------------------------------------------- allocator

TEST(CountingAllocator, FailsOnDemandAndRecovers) {
  CountingAllocator alloc;
  // The next two requests succeed and every later one fails until FailNever.
  alloc.FailAfter(2);
  void* a = alloc.Alloc(8);
  void* b = alloc.Alloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(alloc.Alloc(8), nullptr);
  EXPECT_EQ(alloc.Alloc(8), nullptr);  // keeps failing
  // A failed Realloc leaves the old block valid and owned.
  std::memset(a, 'x', 8);
  EXPECT_EQ(alloc.Realloc(a, 64), nullptr);
  EXPECT_TRUE(alloc.owns(a));
  EXPECT_EQ(static_cast<char*>(a)[7], 'x');
  // Two refused Alloc calls and one refused Realloc make 3: both kinds count as failures.
  EXPECT_EQ(alloc.failures(), 3u);

  alloc.FailNever();
  void* grown = alloc.Realloc(a, 64);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(grown), 8), "xxxxxxxx");
  // Once the Realloc has succeeded, the old address no longer belongs to the allocator, while its
  // 8 bytes were carried over to the new block.
  EXPECT_FALSE(alloc.owns(a));
  EXPECT_EQ(alloc.live_blocks(), 2u);
  // The grown block has 64 bytes and b has 8, together 72; the old 8 bytes of a are no longer
  // counted.
  EXPECT_EQ(alloc.live_bytes(), 72u);
  alloc.Free(grown);
  alloc.Free(b);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  // Only the two Free calls count; the block given up inside Realloc does not.
  EXPECT_EQ(alloc.frees(), 2u);
}

TEST(CountingAllocator, FailAfterZeroFailsTheNextOne) {
  CountingAllocator alloc;
  alloc.FailAfter(0);
  EXPECT_EQ(alloc.Alloc(1), nullptr);
  // Realloc of a null pointer is a request for a new block, so it has to obey the forced failure
  // as well.
  EXPECT_EQ(alloc.Realloc(nullptr, 1), nullptr);
  // Refused requests are not counted as allocations.
  EXPECT_EQ(alloc.allocs(), 0u);
}

TEST(CountingAllocator, DetectsLeakedBlocks) {
  // The leak check runs in the destructor, so the allocator has to live and die inside this block.
  // The macro takes the failure away from this test and demands exactly one, containing the given
  // text.
  EXPECT_NONFATAL_FAILURE(
      {
        CountingAllocator alloc;
        (void)alloc.Alloc(24);
      },
      "1 block(s), 24 byte(s) never freed");
}

TEST(CountingAllocator, DetectsUnbalancedReferences) {
  EXPECT_NONFATAL_FAILURE(
      {
        CountingAllocator alloc;
        alloc.AddRef();
      },
      "references not balanced");
  // The surplus Release is reported at the call itself. As the macro accepts one failure only, the
  // destructor must not add a second one about the balance.
  EXPECT_NONFATAL_FAILURE(
      {
        CountingAllocator alloc;
        alloc.Release();
      },
      "Release without a matching AddRef");
}

TEST(CountingAllocator, DoubleFreeIsReportedNotPassedOn) {
  CountingAllocator alloc;
  void* block = alloc.Alloc(4);
  alloc.Free(block);
  // The second Free must stop at the report: handing the same block to the heap again would be
  // undefined behaviour.
  EXPECT_NONFATAL_FAILURE(alloc.Free(block), "did not hand out (or already freed)");
  // A stack address stands for a pointer from elsewhere; Realloc has to refuse it in the same way
  // as Free.
  int foreign = 0;
  EXPECT_NONFATAL_FAILURE((void)alloc.Realloc(&foreign, 8), "did not hand out (or already freed)");
}

TEST(CountingAllocator, ReallocAlwaysMoves) {
  // The old block must not stay readable by luck; the move is what makes a
  // stale pointer show under the sanitizer.
  CountingAllocator alloc;
  // The size stays at 16, a case in which an ordinary realloc could return the same address.
  void* old_block = alloc.Alloc(16);
  void* moved = alloc.Realloc(old_block, 16);
  EXPECT_NE(moved, old_block);
  alloc.Free(moved);
}

TEST(CountingAllocator, QueryInterfaceAndBalance) {
  CountingAllocator alloc;
  void* out = nullptr;
  EXPECT_EQ(alloc.QueryInterface(zyn::IAllocator::uuid, &out), zyn::sOk);
  EXPECT_EQ(out, static_cast<zyn::IAllocator*>(&alloc));
  EXPECT_EQ(alloc.refs(), 1u);
  // out is set to a non-null value first, so the null check below proves that the refused query
  // cleared it.
  out = &alloc;
  EXPECT_EQ(alloc.QueryInterface(0x12345678u, &out), zyn::eNoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(alloc.Release(), 0u);
  // The refused query took no reference, so one AddRef and one Release balance and the destructor
  // stays quiet.
  EXPECT_EQ(alloc.add_refs(), 1u);
  EXPECT_EQ(alloc.releases(), 1u);
}

TEST(CountingAllocator, LeakCheckCanBeTurnedOff) {
  CountingAllocator alloc;
  // With the check off, the block below is left allocated on purpose and must not raise a failure.
  alloc.set_check(false);
  (void)alloc.Alloc(10);  // freed by the destructor, no failure
}

// ---------------------------------------------------------------- tracer

// Opens a record the way the trace statement does and writes `text` into it.
zyn::result_t Trace(CapturingTracer& tracer, uint32_t level, const std::string& text) {
  char* buf = nullptr;
  // The texts must fit the 512 bytes reserved, since the copy below is not bounded. A refused
  // reservation returns here, because there is no buffer to submit.
  const zyn::result_t r = tracer.ReserveRecord(level, &buf, 512);
  if (r != zyn::sOk) return r;
  std::memcpy(buf, text.data(), text.size());
  return tracer.SubmitRecord(buf, text.size());
}

TEST(CapturingTracer, KeepsRecordsInOrderWithTheirLevels) {
  CapturingTracer tracer;
  EXPECT_EQ(Trace(tracer, zyn::ITracer::tlERR, "first"), zyn::sOk);
  EXPECT_EQ(Trace(tracer, zyn::ITracer::tlINF, "second"), zyn::sOk);
  EXPECT_EQ(tracer.lines(), (std::vector<std::string>{"first", "second"}));
  const auto records = tracer.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, zyn::ITracer::tlERR);
  EXPECT_EQ(records[1].level, zyn::ITracer::tlINF);
  // "eco" lies inside "second", which shows that parts of a record match and not just whole lines.
  EXPECT_TRUE(tracer.Contains("eco"));
  EXPECT_FALSE(tracer.Contains("third"));
}

// One row: the tracer's threshold, the level of the record to open, and whether the reservation is
// expected to succeed.
struct ThresholdCase {
  const char* name;
  uint32_t threshold;
  uint32_t level;
  bool passes;
};

// The limit is inclusive: level 500 passes a threshold of 500 and 501 does not. The tlANY rows
// check the same edge at that value.
constexpr ThresholdCase kThresholdCases[] = {
    {"at the threshold passes", 500, 500, true},
    {"one above is refused", 500, 501, false},
    {"below passes", 500, 0, true},
    {"start threshold takes tlANY", zyn::ITracer::tlANY, zyn::ITracer::tlANY, true},
    {"start threshold refuses past tlANY", zyn::ITracer::tlANY, zyn::ITracer::tlANY + 1, false},
};

TEST(CapturingTracer, ThresholdRefusesNewRecordsAboveIt) {
  for (const ThresholdCase& row : kThresholdCases) {
    // Adds the row's name to any failure, since all rows share the same checks.
    SCOPED_TRACE(row.name);
    CapturingTracer tracer;
    tracer.set_level(row.threshold);
    char* buf = nullptr;
    const zyn::result_t r = tracer.ReserveRecord(row.level, &buf, 16);
    if (row.passes) {
      EXPECT_EQ(r, zyn::sOk);
      // ASSERT leaves the test here, so a null buffer does not reach SubmitRecord.
      ASSERT_NE(buf, nullptr);
      // An empty submission still closes the record; left open, it would fail the destructor's
      // check.
      EXPECT_EQ(tracer.SubmitRecord(buf, 0), zyn::sOk);
      EXPECT_EQ(tracer.refusals(), 0u);
    } else {
      EXPECT_EQ(r, zyn::eNotMatched);
      EXPECT_EQ(buf, nullptr);
      EXPECT_EQ(tracer.refusals(), 1u);
      // A refusal leaves nothing to submit, and the caller's pointer stays null.
      EXPECT_EQ(tracer.open_records(), 0u);
    }
    // Passed and refused reservations both count as calls.
    EXPECT_EQ(tracer.reserve_calls(), 1u);
  }
}

TEST(CapturingTracer, EnlargingKeepsTextAndIgnoresLevel) {
  CapturingTracer tracer;
  // With this threshold a new record at tlANY would be refused, so the second reservation below
  // succeeds only because buf already holds a record.
  tracer.set_level(zyn::ITracer::tlERR);
  char* buf = nullptr;
  ASSERT_EQ(tracer.ReserveRecord(zyn::ITracer::tlERR, &buf, 4), zyn::sOk);
  std::memcpy(buf, "abcd", 4);
  // The trace statement enlarges with level 1000, above this threshold.
  ASSERT_EQ(tracer.ReserveRecord(zyn::ITracer::tlANY, &buf, 5000), zyn::sOk);
  // Writes the rest of the enlarged area, 5000 - 4 = 4996 bytes, so a block that had not really
  // grown would show under the sanitizer.
  std::memset(buf + 4, 'e', 4996);
  EXPECT_EQ(tracer.SubmitRecord(buf, 5000), zyn::sOk);
  ASSERT_EQ(tracer.lines().size(), 1u);
  EXPECT_EQ(tracer.lines()[0], "abcd" + std::string(4996, 'e'));
  // The level given when the record was opened is kept; the one passed while enlarging is dropped.
  EXPECT_EQ(tracer.records()[0].level, zyn::ITracer::tlERR);
  EXPECT_EQ(tracer.enlargements(), 1u);
  // Enlarging goes through ReserveRecord too, so it counts in both numbers.
  EXPECT_EQ(tracer.reserve_calls(), 2u);
}

TEST(CapturingTracer, FailedEnlargementFreesTheRecord) {
  CapturingTracer tracer;
  tracer.set_fail_enlarge(true);
  char* buf = nullptr;
  ASSERT_EQ(tracer.ReserveRecord(zyn::ITracer::tlERR, &buf, 8), zyn::sOk);
  EXPECT_EQ(tracer.ReserveRecord(zyn::ITracer::tlANY, &buf, 1024), zyn::eOutOfMemory);
  // Unlike a failed Realloc of the allocator, a failed enlargement takes the old buffer away as
  // well, and the caller has nothing left to submit.
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(tracer.open_records(), 0u);
  // Attempts are counted, including this failed one.
  EXPECT_EQ(tracer.enlargements(), 1u);
  EXPECT_TRUE(tracer.lines().empty());
}

TEST(CapturingTracer, MeasuresUpToTheZero) {
  CapturingTracer tracer;
  char* buf = nullptr;
  ASSERT_EQ(tracer.ReserveRecord(zyn::ITracer::tlERR, &buf, 16), zyn::sOk);
  // Copies 9 bytes: "hi", the inner zero, "there" and the closing zero. Measuring must stop at the
  // first zero and keep 2 characters.
  std::memcpy(buf, "hi\0there", 9);
  EXPECT_EQ(tracer.SubmitRecord(buf, static_cast<size_t>(-1)), zyn::sOk);
  EXPECT_EQ(tracer.lines(), (std::vector<std::string>{"hi"}));
}

TEST(CapturingTracer, ReportsMisuseByTheCodeUnderTest) {
  CapturingTracer tracer;
  // A null buffer argument is answered with a result code alone, without a test failure.
  EXPECT_EQ(tracer.ReserveRecord(zyn::ITracer::tlERR, nullptr, 8), zyn::eInvalidArgument);

  char* buf = nullptr;
  ASSERT_EQ(tracer.ReserveRecord(zyn::ITracer::tlERR, &buf, 4), zyn::sOk);
  std::memcpy(buf, "abcd", 4);
  // The length 10 is cut to the 4 reserved bytes, so the record is still kept as "abcd" after the
  // report.
  EXPECT_NONFATAL_FAILURE((void)tracer.SubmitRecord(buf, 10), "only 4 bytes reserved");
  EXPECT_EQ(tracer.lines(), (std::vector<std::string>{"abcd"}));
  // The buffer was freed: a second submission is caught, not a double free.
  EXPECT_NONFATAL_FAILURE((void)tracer.SubmitRecord(buf, 4), "did not hand out");

  // buf has to be null again: with the stale address, ReserveRecord would take the call for an
  // enlargement.
  buf = nullptr;
  ASSERT_EQ(tracer.ReserveRecord(zyn::ITracer::tlERR, &buf, 4), zyn::sOk);
  // Fills all 4 bytes, leaving no zero to find; the search has to end at the reservation, and the
  // record is still closed.
  std::memcpy(buf, "wxyz", 4);
  EXPECT_NONFATAL_FAILURE((void)tracer.SubmitRecord(buf, static_cast<size_t>(-1)), "has no zero");
  EXPECT_EQ(tracer.open_records(), 0u);
}

TEST(CapturingTracer, DetectsRecordsNeverSubmitted) {
  // The tracer's destructor finds the open record, reports it and frees its block.
  EXPECT_NONFATAL_FAILURE(
      {
        CapturingTracer tracer;
        char* buf = nullptr;
        (void)tracer.ReserveRecord(zyn::ITracer::tlERR, &buf, 32);
      },
      "1 record(s) reserved but never submitted");
}

// ---------------------------------------------------------------- locator

TEST(FakeServiceLocator, AnswersThroughTheRegisteredObject) {
  // Declared outside the block so that it outlives the locator and its count can be read after the
  // locator is gone.
  CountingAllocator alloc;
  {
    FakeServiceLocator locator;
    locator.Register(zyn::IAllocator::uuid, &alloc);
    EXPECT_EQ(alloc.refs(), 1u);  // the registration's reference

    void* out = nullptr;
    EXPECT_EQ(locator.GetInterface(zyn::IAllocator::uuid, 0, &out), zyn::sOk);
    EXPECT_EQ(out, static_cast<zyn::IAllocator*>(&alloc));
    EXPECT_EQ(alloc.refs(), 2u);  // the caller's reference
    // Gives back the caller's reference; otherwise the count after the block would be 1.
    static_cast<zyn::IAllocator*>(out)->Release();

    out = &alloc;
    EXPECT_EQ(locator.GetInterface(zyn::IAllocator::uuid, 1, &out), zyn::eNoInterface);  // other instance
    EXPECT_EQ(out, nullptr);
    out = &alloc;
    EXPECT_EQ(locator.GetInterface(0x11111111u, 0, &out), zyn::eNoInterface);
    EXPECT_EQ(out, nullptr);
    // Lookups are counted by id, whatever the instance or the outcome: one success and one refusal
    // here, and one for the unknown id, 3 in total.
    EXPECT_EQ(locator.lookups(zyn::IAllocator::uuid), 2u);
    EXPECT_EQ(locator.lookups(0x11111111u), 1u);
    EXPECT_EQ(locator.total_lookups(), 3u);
  }
  EXPECT_EQ(alloc.refs(), 0u);  // the locator released its reference
}

TEST(FakeServiceLocator, RegisteredObjectRefusingTheIdGivesItsResult) {
  // Registered under an id the object does not answer: its QueryInterface
  // decides, and the out pointer stays null.
  CountingAllocator alloc;
  FakeServiceLocator locator;
  // The registration takes its reference without asking whether the object answers to the id; that
  // shows only at the lookup.
  locator.Register(zyn::ITracer::uuid, &alloc);
  void* out = &alloc;
  EXPECT_EQ(locator.GetInterface(zyn::ITracer::uuid, 0, &out), zyn::eNoInterface);
  EXPECT_EQ(out, nullptr);
  locator.Unregister(zyn::ITracer::uuid);
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(FakeServiceLocator, ForcedFailureAndReplacement) {
  CountingAllocator first;
  CountingAllocator second;
  FakeServiceLocator locator;
  locator.Register(zyn::IAllocator::uuid, &first);
  // The forced result wins although an object is registered that would answer.
  locator.SetFailure(zyn::IAllocator::uuid, zyn::eOutOfMemory);
  void* out = &first;
  EXPECT_EQ(locator.GetInterface(zyn::IAllocator::uuid, 0, &out), zyn::eOutOfMemory);
  EXPECT_EQ(out, nullptr);
  // The null out pointer is checked ahead of the forced failure, which is still set at this point.
  EXPECT_EQ(locator.GetInterface(zyn::IAllocator::uuid, 0, nullptr), zyn::eInvalidArgument);

  locator.Register(zyn::IAllocator::uuid, &second);  // replaces, clears the failure
  EXPECT_EQ(first.refs(), 0u);
  EXPECT_EQ(locator.GetInterface(zyn::IAllocator::uuid, 0, &out), zyn::sOk);
  EXPECT_EQ(out, static_cast<zyn::IAllocator*>(&second));
  // Returns the reference from GetInterface; the one left belongs to the registration and goes
  // with Unregister.
  second.Release();
  locator.Unregister(zyn::IAllocator::uuid);
  EXPECT_EQ(second.refs(), 0u);
}

// ---------------------------------------------------------------- live objects

TEST(LiveObjectBaseline, DetectsAnObjectNeverDestroyed) {
  // Taken before the inner baseline, so it still sees the surplus object after the inner one has
  // reported it.
  zyn::testing::LiveObjectBaseline outer;
  EXPECT_NONFATAL_FAILURE(
      {
        zyn::testing::LiveObjectBaseline live;
        zyn::detail::IncrementLiveObjects();
      },
      "live objects: ");
  EXPECT_EQ(outer.delta(), 1);
  // Undoes the increment by hand; without this the process-wide count would stay one too high and
  // this baseline would not balance.
  zyn::detail::DecrementLiveObjects();
  EXPECT_TRUE(outer.Balanced());
}

}  // namespace
