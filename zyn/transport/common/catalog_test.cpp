// Tests of the process random engine, instance ids and the catalogue.
#include "zyn/transport/common/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "zyn/transport/common/random_engine.h"

namespace zyn::transport {
namespace {

class FakeSession : public ObjectImpl<ICatalogSession> {
 public:
  // Only stores, as the call comes with the catalogue's exclusive lock held. Tests read m_id after
  // AddSession has returned.
  void SetSessionId(const SessionIdPair& id) noexcept override { m_id = id; }
  SessionIdPair m_id;
};

objptr_t<FakeSession> MakeSession() {
  // The objptr_t takes the first reference, so the object lives as long as the test or a catalogue
  // holds it.
  return objptr_t<FakeSession>(new FakeSession);  // counts start at 0
}

TEST(Catalog, ConsecutiveRegistrations) {
  GlobalCatalog catalog;
  auto a = MakeSession(), b = MakeSession();
  ASSERT_EQ(catalog.AddSession(7, a.get()), sOk);
  ASSERT_EQ(catalog.AddSession(7, b.get()), sOk);
  // The cast keeps the low half, which comes from the counter. The high halves are drawn
  // separately for each session and have no fixed relation.
  EXPECT_EQ(static_cast<uint32_t>(b->m_id.sessionId) - static_cast<uint32_t>(a->m_id.sessionId), 1u);
  EXPECT_EQ(b->m_id.index - a->m_id.index, 1u);
  objptr_t<ICatalogSession> found;
  ASSERT_EQ(catalog.FindSession(a->m_id.sessionId, found), sOk);
  EXPECT_EQ(found.get(), a.get());
  uint64_t owner = 0;
  ASSERT_EQ(catalog.FindSessionOwner(b->m_id.sessionId, &owner), sOk);
  EXPECT_EQ(owner, 7u);
  // No session can have id 0, as the low half is never 0. The failed search also clears `found`,
  // which drops its reference to the first session.
  EXPECT_EQ(catalog.FindSession(0, found), eNotFound);
  EXPECT_EQ(catalog.RemoveSession(a->m_id.sessionId), sOk);
  EXPECT_EQ(catalog.RemoveSession(a->m_id.sessionId), eNotFound);
  EXPECT_EQ(catalog.RemoveSession(b->m_id.sessionId), sOk);
  EXPECT_EQ(catalog.SessionCount(), 0u);
}

TEST(Catalog, CountersWrapPastTheTopToOne) {
  GlobalCatalog catalog;
  // The first session gets 0xFFFFFFFF, the counter wraps to 0, and the second call turns that into
  // 1.
  catalog.SetCountersForTesting(0xFFFFFFFFu, 0xFFFFFFFFu);
  auto a = MakeSession(), b = MakeSession(), c = MakeSession();
  ASSERT_EQ(catalog.AddSession(1, a.get()), sOk);
  ASSERT_EQ(catalog.AddSession(1, b.get()), sOk);
  ASSERT_EQ(catalog.AddSession(1, c.get()), sOk);
  EXPECT_EQ(static_cast<uint32_t>(a->m_id.sessionId), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(b->m_id.sessionId), 1u);
  EXPECT_EQ(static_cast<uint32_t>(c->m_id.sessionId), 2u);
  EXPECT_EQ(a->m_id.index, 0xFFFFFFFFu);
  EXPECT_EQ(b->m_id.index, 1u);
  for (auto* s : {a.get(), b.get(), c.get()}) EXPECT_EQ(catalog.RemoveSession(s->m_id.sessionId), sOk);
}

TEST(Catalog, Transports) {
  GlobalCatalog catalog;
  auto first = MakeSession(), second = MakeSession();
  // The catalogue needs no more than an IObject here, so a fake session can stand in for a
  // transport.
  ASSERT_EQ(catalog.AddTransport(0x1234, static_cast<ICatalogSession*>(first.get())), sOk);
  EXPECT_EQ(catalog.AddTransport(0x1234, static_cast<ICatalogSession*>(second.get())), eAlreadyExists);
  objptr_t<IObject> found;
  // After the refused duplicate, the id must still lead to the first object.
  ASSERT_EQ(catalog.FindTransport(0x1234, found), sOk);
  EXPECT_EQ(found.get(), static_cast<IObject*>(static_cast<ICatalogSession*>(first.get())));
  found.reset();
  EXPECT_EQ(catalog.FindTransport(0x9999, found), eNotFound);
  catalog.RemoveTransport(0x9999);  // absent: no error
  catalog.RemoveTransport(0x1234);
  EXPECT_EQ(catalog.TransportCount(), 0u);
  EXPECT_EQ(catalog.AddTransport(1, nullptr), eInvalidArgument);
}

TEST(Catalog, ReferencesAreReleasedOnRemoval) {
  GlobalCatalog catalog;
  auto s = MakeSession();
  ASSERT_EQ(catalog.AddSession(1, s.get()), sOk);
  // AddRef's result less one is the count before the call: one reference here and one in the
  // catalogue make 2. After the removal the same reading must give 1. Each probe is paired with a
  // Release, or the object would never be freed.
  const uint32_t withCatalog = s->AddRef() - 1;
  s->Release();
  ASSERT_EQ(catalog.RemoveSession(s->m_id.sessionId), sOk);
  EXPECT_EQ(s->AddRef() - 1, withCatalog - 1);
  s->Release();
}

TEST(Catalog, ConcurrentAddFindRemove) {
  GlobalCatalog catalog;
  constexpr int kThreads = 8, kRounds = 300;
  // Atomic because all eight threads may add to it. Counting failures lets every thread run its
  // rounds to the end, with one check after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto s = MakeSession();
        if (catalog.AddSession(2, s.get()) != sOk) ++failures;
        objptr_t<ICatalogSession> found;
        // Each thread looks up its own session while the others insert and erase, which moves
        // entries within the shared vector.
        if (catalog.FindSession(s->m_id.sessionId, found) != sOk || found.get() != s.get()) ++failures;
        found.reset();
        if (catalog.RemoveSession(s->m_id.sessionId) != sOk) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(catalog.SessionCount(), 0u);
}

TEST(RandomEngine, InstanceIdsAndSecrets) {
  EXPECT_EQ(Fold(0x1111111122222222ull), 0x33333333u);
  std::set<uint64_t> ids, secrets;
  for (int i = 0; i < 64; ++i) {
    ids.insert(MakeInstanceId());
    secrets.insert(DrawSecret64());
  }
  // A set drops duplicates, so a size of 64 means that all draws differed.
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(secrets.size(), 64u);
  // The low 32 bits of an instance id equal those of the module base, so the difference has a zero
  // low half.
  EXPECT_EQ(static_cast<uint32_t>(MakeInstanceId() - ModuleBase()), 0u);
}

// With ZYN_TRANSPORT_PRINT_IDS set, prints one instance id, one engine draw
// and one secret; the next test runs this program twice and compares.
TEST(RandomEngine, PrintIdsForAnotherRun) {
  // In a normal run the variable is unset and the test skips itself; RunOnce sets it for the child
  // process.
  if (std::getenv("ZYN_TRANSPORT_PRINT_IDS") == nullptr) GTEST_SKIP() << "run by TwoRunsDiffer";
  std::printf("IDS %llx %llx %llx\n", static_cast<unsigned long long>(MakeInstanceId()),
              static_cast<unsigned long long>(DrawRandom64()), static_cast<unsigned long long>(DrawSecret64()));
}

std::string RunOnce() {
  // The path uses this process's pid because /proc/self/exe, resolved by a program the shell
  // starts, would not name this test. The filter limits the child to the printing test; without it
  // the child would reach TwoRunsDiffer and start further children without end.
  const std::string command = "ZYN_TRANSPORT_PRINT_IDS=1 /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=RandomEngine.PrintIdsForAnotherRun 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out, line;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    line = buffer;
    // The test framework prints lines of its own, so only the one that begins with the marker is
    // kept. rfind with position 0 looks for a match at the start only.
    if (line.rfind("IDS ", 0) == 0) out = line;
  }
  ::pclose(pipe);
  return out;
}

TEST(RandomEngine, TwoRunsDiffer) {
  const std::string first = RunOnce(), second = RunOnce();
  // RunOnce returns an empty string when the child could not be started or printed no ids.
  // Stopping here keeps the arrays from being compared unset.
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  unsigned long long a[3], b[3];
  ASSERT_EQ(std::sscanf(first.c_str(), "IDS %llx %llx %llx", &a[0], &a[1], &a[2]), 3);
  ASSERT_EQ(std::sscanf(second.c_str(), "IDS %llx %llx %llx", &b[0], &b[1], &b[2]), 3);
  // Each value must differ by itself; the streamed index tells which of the three repeated.
  for (int i = 0; i < 3; ++i) EXPECT_NE(a[i], b[i]) << i;
}

}  // namespace
}  // namespace zyn::transport
