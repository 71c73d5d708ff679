// zyn/legacy/remote_manager/remote_manager_test.cpp
#include "zyn/legacy/remote_manager/remote_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/kernel32/kernel32.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/tls.h"
#include "platform/win/sync/token.h"
#include "platform/win/sync/wait.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/legacy/name_service/name_service.h"

namespace {

// A read through a null pointer, as a served routine's fault (the
// sanitizers' own null check is off so the fault itself happens).
volatile int* volatile g_null = nullptr;
// The pointer is volatile as well as what it points to, so the compiler must load it at run time
// and cannot fold the known null into something else or drop the read.
__attribute__((no_sanitize("undefined"))) zyn::result_t ReadNull() { return *g_null; }

using namespace zyn;
using namespace zyn::legacy;
namespace fs = std::filesystem;

// What the hosts of one manager were asked.
struct HostLog {
  // Atomic because the racing test runs InitDravel and DeinitDravel on two threads, and both reach
  // the hosts that count here.
  std::atomic<int> made{0};
  std::atomic<int> unloaded{0};
  std::atomic<int> registered{0};
  // Read by the fake host when InitDravel loads the core module, so a test sets it before the
  // call; false makes that start end with eCoreNotLoaded.
  bool loadCoreModule = true;
  // RegisterServerInterface: {interface id, method count} of each call.
  std::vector<std::pair<uint32_t, uint32_t>> interfaces;
};

// Borrows the log and the tracer of the fixture. Both must outlive the manager that owns the host,
// which holds because the tests keep their managers in locals that die before the fixture.
class FakeHost final : public InertDravelHost {
 public:
  // Counting in the constructor means a start that fails later still counts: one failed core load
  // and one good start give made == 2.
  FakeHost(HostLog& log, ITracer* tracer) : m_log(log), m_tracer(tracer) { ++m_log.made; }
  // Hands the manager the fixture's tracer, so the lines it traces can be looked up with
  // tracer.Contains.
  result_t GetTracer(objptr_t<ITracer>* out) noexcept override {
    *out = objptr_t<ITracer>(m_tracer);
    return sOk;
  }
  bool LoadCoreModule() noexcept override { return m_log.loadCoreModule; }
  result_t RegisterServer(uint64_t, uint64_t) noexcept override {
    ++m_log.registered;
    return sOk;
  }
  void Unload() noexcept override { ++m_log.unloaded; }
  // Keeps the id and the method count and drops the table. The list has no lock, so registrations
  // must come from one thread at a time.
  result_t RegisterServerInterface(uint32_t id, const void*, uint32_t count, uint32_t, const void*) noexcept override {
    m_log.interfaces.emplace_back(id, count);
    return sOk;
  }

 private:
  HostLog& m_log;
  ITracer* m_tracer;
};

// gtest builds a new fixture for each test, so the counters start at zero there, but managers made
// one after another inside a test add to the same log.
class RemoteManagerTest : public zyn::testing::RuntimeRootTest {
 protected:
  // A manager over fake hosts, whose endpoint set-up and listening always
  // succeed unless a test says otherwise.
  std::unique_ptr<RemoteManager> Make(EndpointSetup setup = {}, ServerListen listen = {}) {
    // An empty std::function tests as false, so Make({}, listen) replaces the listening alone and
    // keeps an endpoint set-up that accepts.
    if (!setup) setup = [](const char*, const char*) { return true; };
    if (!listen) listen = [](bool) { return true; };
    // The factory runs once per start that needs a host, so a layer started again gets a new
    // FakeHost. It captures the fixture, which must still exist at that time.
    return std::make_unique<RemoteManager>(
        [this](const HostRequest&) { return std::make_unique<FakeHost>(log, &tracer); }, setup, listen);
  }
  const uint8_t* Identifier() const { return m_identifier; }

  HostLog log;
  zyn::testing::CapturingTracer tracer;
  // Exactly 16 bytes with no terminating zero; it is passed as a bare pointer, so it must not be
  // treated as a C string.
  uint8_t m_identifier[16] = {'q', 'h', '-', 'l', 'e', 'g', 'a', 'c', 'y', '-', 't', 'e', 's', 't', '!', '!'};
};

// Two inits bring the count to 2. The first deinit lowers it to 1 and leaves the server running,
// the second reaches 0 and unloads the host, and a third finds nothing to release and gets
// kNotStarted.
TEST_F(RemoteManagerTest, ReferenceCountsShareOneStart) {
  auto m = Make();
  ASSERT_EQ(m->InitDravel(0, nullptr, Identifier()), 0);
  ASSERT_EQ(m->InitDravel(0, nullptr, Identifier()), 0);
  EXPECT_EQ(log.made.load(), 1) << "only the first reference does the work";
  EXPECT_EQ(m->DeinitDravel(), 0);
  EXPECT_EQ(m->references(), 1u);
  EXPECT_TRUE(m->initialized());
  EXPECT_TRUE(m->started());
  EXPECT_EQ(log.unloaded.load(), 0);
  EXPECT_EQ(m->DeinitDravel(), 0);
  EXPECT_EQ(m->references(), 0u);
  EXPECT_FALSE(m->initialized());
  EXPECT_FALSE(m->started());
  EXPECT_EQ(log.unloaded.load(), 1);
  EXPECT_EQ(m->DeinitDravel(), kNotStarted);
  EXPECT_TRUE(tracer.Contains("rmt\tDravel loading..."));
  EXPECT_TRUE(tracer.Contains("rmt\tDravel loaded, remoting instance "));
}

// The method count of a remote interface: the table's size, or up to the
// extended proxy's marker, whose version and value follow it; nothing is
// read past the table.
TEST(RemoteInterfaceTable, MethodCountVersionAndExtendedValue) {
  const uint32_t m = kExtendedProxyMarker;
  // An entry is 8 bytes, two words. In the row with two entries and the marker, words 0 to 3 are
  // the entries, word 4 the marker, word 5 the version, and words 6 and 7 the low and high halves
  // of the extended value. Parts the table is too short for stay 0, and a trailing half entry is
  // dropped: 12 bytes give 12 / 8 = 1.
  const struct {
    const char* name;
    std::vector<uint32_t> words;
    uint32_t count, version;
    uint64_t extended;
  } rows[] = {
      {"one entry", {1, 2}, 1, 0, 0},
      {"a marker in a table of 8 bytes is an entry", {m, 7}, 1, 0, 0},
      {"three entries", {1, 2, 3, 4, 5, 6}, 3, 0, 0},
      {"two entries and the marker", {1, 2, 3, 4, m, 5, 0x89ABCDEFu, 0x01234567u}, 2, 5, 0x0123456789ABCDEFull},
      {"the marker first", {m, 9, 1, 0}, 0, 9, 1},
      {"the table ends after the version", {1, 2, m, 3}, 1, 3, 0},
      {"the table ends at the marker", {1, 2, 3, m}, 1, 0, 0},
      {"a size that is not a multiple of 8", {1, 2, 3}, 1, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The table alone on the heap: asan reports a read past it.
    auto table = std::make_unique<uint32_t[]>(row.words.size());
    std::copy(row.words.begin(), row.words.end(), table.get());
    // The size goes in as bytes, hence the words times 4. Counted in words, a table of four
    // entries would look like one.
    const RemoteInterfaceRecord r =
        ParseRemoteInterfaceTable(0x4711, table.get(), static_cast<uint32_t>(row.words.size() * 4), nullptr);
    EXPECT_EQ(r.interfaceId, 0x4711u);
    EXPECT_EQ(r.methodCount, row.count);
    EXPECT_EQ(r.version, row.version);
    EXPECT_EQ(r.extended, row.extended);
  }
}

// Registered interfaces are recorded (again: updated) and handed to the host
// with their method count while the layer runs.
TEST_F(RemoteManagerTest, RemoteInterfacesAreRecordedAndRegisteredThroughTheHost) {
  auto mgr = Make();
  const uint64_t table[4] = {1, 2, 3, 4};
  // A call that is refused for want of a host still stores its record, whereas the null table two
  // lines on is refused as an argument.
  EXPECT_EQ(mgr->RegisterRemoteInterface(0x20, table, 32, 0, nullptr), eNotInitialized) << "no host yet";
  EXPECT_TRUE(mgr->FindRemoteInterface(0x20, nullptr)) << "the record stays";
  EXPECT_EQ(mgr->RegisterRemoteInterface(0x20, nullptr, 32, 0, nullptr), eInvalidArgument);
  ASSERT_EQ(mgr->InitDravel(0, nullptr, Identifier()), 0);
  ASSERT_EQ(mgr->RegisterRemoteInterface(0x10, table, 16, 0, nullptr), sOk);
  ASSERT_EQ(mgr->RegisterRemoteInterface(0x20, table, 24, 0, nullptr), sOk);
  RemoteInterfaceRecord r;
  ASSERT_TRUE(mgr->FindRemoteInterface(0x20, &r));
  EXPECT_EQ(r.methodCount, 3u) << "updated";
  ASSERT_TRUE(mgr->FindRemoteInterface(0x10, &r));
  EXPECT_EQ(r.methodCount, 2u);
  EXPECT_FALSE(mgr->FindRemoteInterface(0x30, &r));
  // The exact list shows that InitDravel does not pass on the record made before it, and that the
  // refused calls never reached the host. The counts come from the sizes: 16 / 8 = 2 and 24 / 8 =
  // 3.
  EXPECT_EQ(log.interfaces, (std::vector<std::pair<uint32_t, uint32_t>>{{0x10, 2}, {0x20, 3}}));
  EXPECT_EQ(mgr->DeinitDravel(), 0);
}

TEST_F(RemoteManagerTest, FailedCoreLoadLeavesTheCountAtZero) {
  auto m = Make();
  log.loadCoreModule = false;
  // The host is already made when the core load fails, so the start has to undo itself: no
  // reference is left and no deinit is owed for it.
  EXPECT_EQ(m->InitDravel(0, nullptr, Identifier()), eCoreNotLoaded);
  EXPECT_EQ(m->references(), 0u);
  EXPECT_FALSE(m->initialized());
  log.loadCoreModule = true;
  ASSERT_EQ(m->InitDravel(0, nullptr, Identifier()), 0) << "the next start tries again from the beginning";
  EXPECT_EQ(log.made.load(), 2);
  EXPECT_EQ(m->references(), 1u);
  EXPECT_EQ(m->DeinitDravel(), 0);
}

TEST_F(RemoteManagerTest, ExternalHostNeedsALocator) {
  auto m = Make();
  // The second argument is null in the other tests too; it is refused here because of the external
  // host flag, before a reference is taken.
  EXPECT_EQ(m->InitDravel(kStartExternalHost, nullptr, Identifier()), eInvalidArgument);
  EXPECT_EQ(m->references(), 0u);
}

TEST_F(RemoteManagerTest, DeinitRacingInitLeavesOneRunningLayer) {
  // The last deinit's stop of listening waits until the test lets it go, so
  // an init can arrive while the layer is being torn down.
  std::mutex lock;
  // The lock, the condition and the flags are declared before the manager, so they outlive it; the
  // listen callback uses them by reference during teardown.
  std::condition_variable changed;
  bool stopping = false;
  bool release = false;
  // Called with true on a start, which passes straight through, and with false on a stop. Since
  // release stays true once set, the final deinit of the test does not block here.
  auto m = Make({}, [&](bool on) {
    if (!on) {
      std::unique_lock<std::mutex> hold(lock);
      stopping = true;
      changed.notify_all();
      changed.wait(hold, [&] { return release; });
    }
    return true;
  });
  ASSERT_EQ(m->InitDravel(0, nullptr, Identifier()), 0);
  std::thread deinit([&] { EXPECT_EQ(m->DeinitDravel(), 0); });
  {
    // Waits until the teardown is really inside its stop of listening. Without this the init could
    // run first and merely add a reference to the layer still running.
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return stopping; });
  }
  // Starts at a value that is not success, so an init that stored nothing could not pass the check
  // below.
  std::atomic<result_t> initResult{-1};
  std::thread init([&] { initResult = m->InitDravel(0, nullptr, Identifier()); });
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  deinit.join();
  init.join();
  EXPECT_EQ(initResult.load(), 0);
  EXPECT_EQ(m->references(), 1u);
  EXPECT_TRUE(m->initialized());
  EXPECT_TRUE(m->started());
  // One host for the torn-down layer and one for the new: the late init must start afresh and not
  // count itself onto a layer that is going away.
  EXPECT_EQ(log.made.load(), 2);
  EXPECT_EQ(log.unloaded.load(), 1) << "the old teardown unloaded only the old host";
  EXPECT_EQ(m->DeinitDravel(), 0);
}

TEST_F(RemoteManagerTest, StartServerBeforeInit) {
  auto m = Make();
  EXPECT_EQ(m->StartServer(), eNotInitialized);
  // With kStartNoServer the init makes the host but leaves the server down, so the StartServer
  // calls below do the work that is being counted.
  ASSERT_EQ(m->InitDravel(kDefaultStartFlags | kStartNoServer, nullptr, Identifier()), 0);
  EXPECT_FALSE(m->started());
  EXPECT_EQ(m->StartServer(), 0);
  EXPECT_EQ(m->StartServer(), 0) << "a second start does no work";
  EXPECT_EQ(log.registered.load(), 1);
  EXPECT_EQ(m->DeinitDravel(), 0);
  zyn::testing::CapturingTracer none;
  EXPECT_EQ(m->StartServer(), eNotInitialized);
}

TEST_F(RemoteManagerTest, StartServerBeforeInitIsTraced) {
  auto m = Make();
  ASSERT_EQ(m->InitDravel(0, nullptr, Identifier()), 0);
  EXPECT_EQ(m->DeinitDravel(), 0);
  // The tracer of the last start is gone with its host: the line is traced
  // through none. The text is checked while a host's tracer is still set.
  auto n = Make();
  ASSERT_EQ(n->InitDravel(kDefaultStartFlags | kStartNoServer, nullptr, Identifier()), 0);
  (void)n->StopServer();
  // After StopServer the server cannot be started again under the same reference, even though it
  // had never been started. The layer itself is still initialized, which is why the deinit below
  // succeeds.
  EXPECT_EQ(n->StartServer(), eNotInitialized);
  EXPECT_TRUE(tracer.Contains("rmt\tDVInitialize should be called first"));
  EXPECT_EQ(n->DeinitDravel(), 0);
}

TEST_F(RemoteManagerTest, RegisterServerEndpointTries) {
  struct Row {
    const char* name;
    uint32_t firstPort;
    bool retry;
    // Compared with a try counter that is already 1 at the first call, so 0 matches no try.
    int acceptAt;  // the try that succeeds (0: none)
    result_t expected;
    int tries;
    // With retry the port goes up by one after each refusal: 200 refusals from 40000 end at 40200,
    // while success at the fifth try follows four refusals and ends at 40004. Without retry the
    // port stays as given.
    uint32_t finalPort;
  };
  const Row rows[] = {
      {"refused 200 times", 40000, true, 0, eUnspecified, 200, 40200},
      {"accepted at the fifth try", 40000, true, 5, 0, 5, 40004},
      {"without retry one try", 40000, false, 0, eUnspecified, 1, 40000},
      {"local endpoint", 0, false, 1, 0, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int tries = 0;
    std::vector<std::string> endpoints;
    auto m = Make([&](const char* protseq, const char* endpoint) {
      ++tries;
      endpoints.push_back(std::string(protseq) + " " + endpoint);
      return tries == row.acceptAt;
    });
    EXPECT_EQ(m->RegisterServerEndpoint(row.firstPort, row.retry), row.expected);
    EXPECT_EQ(tries, row.tries);
    EXPECT_EQ(m->ownAddress().port, row.finalPort);
    ASSERT_FALSE(endpoints.empty());
    // Port 0 selects local RPC with an endpoint named after the process id; another port selects
    // TCP with the number in decimal as the endpoint.
    EXPECT_EQ(endpoints[0], row.firstPort == 0 ? "ncalrpc " + FormatEndpointName(static_cast<uint32_t>(::getpid()))
                                               : "ncacn_ip_tcp " + std::to_string(row.firstPort));
    EXPECT_NE(HostOf(m->ownAddress()), "");
  }
}

TEST_F(RemoteManagerTest, InstanceIdAndIdentifierCrc) {
  auto m = Make();
  ASSERT_EQ(m->InitDravel(0, nullptr, Identifier()), 0);
  const uint64_t first = m->instanceId();
  // The upper 32 bits hold the process id. The lower half is not checked by itself, just that a
  // restart leaves the whole value unchanged.
  EXPECT_EQ(first >> 32, static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(m->DeinitDravel(), 0);
  ASSERT_EQ(m->InitDravel(0, nullptr, Identifier()), 0);
  EXPECT_EQ(m->instanceId(), first) << "made once per process";
  EXPECT_EQ(m->DeinitDravel(), 0);

  // The CRC-32 variant (reflected IEEE polynomial, initial 0, no final
  // inversion), recomputed bit by bit.
  auto crc = [](const uint8_t* p, size_t n) {
    uint32_t c = 0;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) != 0 ? 0xEDB88320u : 0u);
    }
    return c;
  };
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The test's own routine is pinned to a fixed result first, so an error shared by both routines
  // cannot pass as agreement.
  EXPECT_EQ(crc(check, sizeof check), 0x2DFD2D88u);
  EXPECT_EQ(LegacyCrc32(check, sizeof check), 0x2DFD2D88u);
  // Read after the last deinit, so the value of the identifier given to InitDravel outlives the
  // layer.
  EXPECT_EQ(LegacyIdentifierCrc(), crc(Identifier(), 16));
}

TEST_F(RemoteManagerTest, WriteCrashDumpClassification) {
  const std::string folder = fs::canonical("/proc/self/exe").parent_path().string();
  struct Row {
    const char* name;
    uint32_t code;
    bool scribe;
    // The values of a structured exception filter: 0 continues the search, -1 resumes execution
    // and 1 runs the handler.
    int32_t verdict;
    bool counted;
    bool dumped;
  };
  const Row rows[] = {
      {"access violation: not handled", 0xC0000005u, true, 0, false, false},
      {"stack overflow", 0xC00000FDu, true, 0, false, false},
      {"illegal instruction", 0xC000001Du, true, 0, false, false},
      {"breakpoint", 0x80000003u, true, 0, false, false},
      {"stack buffer overrun", 0xC0000409u, true, 0, false, false},
      {"assertion failure", 0xC0000420u, true, 0, false, false},
      {"a software exception: dumped, search goes on", 0xE0001234u, true, 0, true, true},
      {"the continue code: dumped, execution goes on", 0x42849FD0u, true, -1, true, true},
      {"no scribe: the handler takes it", 0xE0001234u, false, 1, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetCrashScribeFolderForTesting(row.scribe ? u"" : u"/nonexistent");
    // Dumps of earlier rows stay in the folder, so a dump is recognised by the number of entries
    // growing, not by a file being there.
    const size_t before = std::distance(fs::directory_iterator(root()), fs::directory_iterator());
    win::EXCEPTION_RECORD record{};
    record.ExceptionCode = row.code;
    win::CONTEXT context{};
    win::EXCEPTION_POINTERS pointers{&record, &context};
    std::atomic<uint32_t> counter{0};
    CrashRecord kept;
    std::vector<uint8_t> extra(300, 0xAB);
    EXPECT_EQ(WriteCrashDump(&kept, &counter, extra.data(), 300, row.code, &pointers), row.verdict);
    EXPECT_EQ(counter.load(), row.counted ? 1u : 0u);
    const size_t after = std::distance(fs::directory_iterator(root()), fs::directory_iterator());
    EXPECT_EQ(after > before, row.dumped);
    // The record is checked just for the row without a scribe, where it is what remains of the
    // crash. Of the 300 extra bytes 256 are copied, and extraSize keeps the full 300 so the cut
    // can be seen.
    if (row.verdict == 1) {
      EXPECT_EQ(kept.code, row.code);
      EXPECT_EQ(kept.record.ExceptionCode, row.code);
      EXPECT_EQ(kept.extraCopied, 256u);
      EXPECT_EQ(kept.extraSize, 300u);
    }
  }
  // The last row leaves the folder at a path that does not exist. The setting is not part of the
  // fixture, so it would carry over to later tests in the process, among them the one that expects
  // a dump.
  SetCrashScribeFolderForTesting(u"");
  (void)folder;
}

TEST_F(RemoteManagerTest, DetectAppContainer) {
  zyn::testing::CapturingTracer t;
  std::u16string path;
  EXPECT_EQ(DetectAppContainer(&t, &path), eUnexpected);
  EXPECT_TRUE(t.Contains("rmt\tNot under AppContainer, error "));
  const std::u16string container = u"AppContainerNamedObjects\\S-1-15-2-" + std::u16string(300, u'7');
  win::test_hooks::SetAppContainer(container);
  EXPECT_EQ(DetectAppContainer(&t, &path), 0);
  EXPECT_EQ(path, container) << "longer than the first buffer: asked again";
  // The container is still set here, so the result must differ from eUnexpected: one says the
  // question cannot be asked, the other that the process is in no container.
  win::test_hooks::SetKernel32ExportsHidden(true);
  EXPECT_EQ(DetectAppContainer(&t, &path), eNotSupported);
  win::test_hooks::SetKernel32ExportsHidden(false);
  win::test_hooks::SetAppContainer(std::nullopt);
}

TEST_F(RemoteManagerTest, SessionsByOwnIdAndContextValue) {
  auto m = Make();
  RemoteProcessAddress address;
  address.processId = 4242;
  objptr_t<DVSession> s;
  ASSERT_EQ(DVSession::Create(address, "peer", nullptr, &s), 0);
  m->AddSession(s.get());
  objptr_t<DVSession> found;
  ASSERT_EQ(m->FindSessionById(s->ownSessionId(), &found), 0);
  EXPECT_EQ(found.get(), s.get());
  found.reset();
  // The context value is the low 32 bits of the session's own id, so both lookups lead to the same
  // session.
  ASSERT_EQ(m->FindSession(static_cast<uint32_t>(s->ownSessionId()), &found), 0);
  EXPECT_EQ(m->FindSessionById(s->ownSessionId() + 1, &found), eNotFound);
  // The rundown takes the same context value and removes the session from the manager; the test's
  // own reference in s keeps the object alive.
  EXPECT_EQ(m->RundownClient(static_cast<uint32_t>(s->ownSessionId()), true), 0);
  EXPECT_EQ(m->sessionCount(), 0u);
}

TEST_F(RemoteManagerTest, NullDereferenceInAServedRoutineWritesADumpAndEndsTheProcess) {
  // The fast style forks without running the binary again, so the child inherits the started
  // manager and the target set below, and writes its dump under the same root.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto m = Make();
  ASSERT_EQ(m->InitDravel(0, nullptr, Identifier()), 0);
  m->SetLegacyTarget([](DVSession*, transport::ICallImpersonation*, range_t<const uint8_t>, std::vector<uint8_t>*) {
    return ReadNull();
  });
  // The fault happens in the child. Its _Exit(0) is reached only if the served call returns, and
  // status 0 then fails the check on the exit code.
  EXPECT_EXIT(
      {
        std::vector<uint8_t> out;
        (void)m->ServeLegacyCall(nullptr, nullptr, {}, &out);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(win::ExitStatusOf(win::EXCEPTION_ACCESS_VIOLATION)), "");
  bool dumped = false;
  for (const auto& entry : fs::directory_iterator(root())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("CrashScribe_", 0) == 0 && name.ends_with(".done")) dumped = true;
  }
  EXPECT_TRUE(dumped) << "the dump writer agent wrote the dump of the faulting process";
  EXPECT_EQ(m->DeinitDravel(), 0);
}

}  // namespace

namespace {

// A timeout of 0 polls without blocking. The events here are made with manual reset, so asking
// does not consume the signal.
bool Signalled(win::HANDLE event) { return win::WaitForSingleObject(event, 0) == win::WAIT_OBJECT_0; }

TEST_F(RemoteManagerTest, ServerReadyEventFollowsTheServer) {
  struct Case {
    const char* name;
    bool listens;
    result_t start;
  } cases[] = {{"listening", true, sOk}, {"listening refused", false, eUnexpected}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted per row, and both rows expect 1: a new manager opens its own event at the first
    // StartServer and keeps it for the second.
    int opened = 0;
    auto m = Make({}, [&](bool) { return c.listens; });
    m->SetReadyEventOpener([&] {
      ++opened;
      return win::CreateEventW(nullptr, true, false, nullptr);
    });
    EXPECT_EQ(m->serverReadyEvent(), nullptr);
    ASSERT_EQ(m->InitDravel(kDefaultStartFlags | kStartNoServer, nullptr, Identifier()), 0);
    EXPECT_EQ(m->StartServer(), c.start);
    ASSERT_NE(m->serverReadyEvent(), nullptr) << "made whatever the start gave";
    // The event is signalled even where listening was refused, so it tells that the start attempt
    // is over, not that the server accepts calls.
    EXPECT_TRUE(Signalled(m->serverReadyEvent()));
    (void)m->StartServer();
    EXPECT_EQ(opened, 1) << "one event per process";
    EXPECT_EQ(m->DeinitDravel(), 0);
    if (ZYN_SUCCEEDED(c.start)) {
      EXPECT_FALSE(Signalled(m->serverReadyEvent())) << "reset when the server stops";
    }
  }
}

// No InitDravel is needed: the slot is taken when the manager is constructed, published through
// ActiveCallSlot, and withdrawn when it is destroyed.
TEST_F(RemoteManagerTest, TheManagerGivesCallTrackingItsThreadLocalSlot) {
  {
    auto m = Make();
    ASSERT_NE(m->activeCallSlot(), win::TLS_OUT_OF_INDEXES);
    EXPECT_EQ(ActiveCallSlot(), m->activeCallSlot());
  }
  EXPECT_EQ(ActiveCallSlot(), win::TLS_OUT_OF_INDEXES) << "given back with the manager";
}

TEST_F(RemoteManagerTest, StopServerWaitsForRunningRundowns) {
  auto m = Make();
  ASSERT_EQ(m->InitDravel(0, nullptr, Identifier()), 0);
  std::atomic<bool> stopped{false};
  // Held in an optional so the test decides when the scope ends: emplace counts a rundown as
  // running, reset ends it and lets the stop go on.
  std::optional<RemoteManager::RundownScope> rundown;
  rundown.emplace(*m);
  EXPECT_EQ(m->runningRundowns(), 1u);
  std::thread stopper([&] {
    (void)m->StopServer();
    stopped = true;
  });
  while (!tracer.Contains("rmt\tWaiting for running rundown threads - 1")) std::this_thread::yield();
  // The waiting line has been traced by now and names one rundown, so the stopper is known to be
  // inside its wait and the flag cannot merely be late.
  EXPECT_FALSE(stopped.load()) << "the stop waits while a rundown runs";
  rundown.reset();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(m->DeinitDravel(), 0);
}

// Gives nullopt when the thread carries no token and so runs as the process. The true asks for the
// access check against the process's own identity, so that an impersonated user's rights do not
// decide whether the token can be opened.
std::optional<std::u16string> ThreadUser() {
  win::HANDLE token = nullptr;
  if (!win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, true, &token)) return std::nullopt;
  std::optional<std::u16string> user = win::test_hooks::TokenUser(token);
  (void)win::CloseHandle(token);
  return user;
}

win::HANDLE UserToken(const char16_t* user) {
  return win::test_hooks::CreateToken(user, win::test_hooks::TokenKind::kPrimary,
                                      win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE);
}

TEST_F(RemoteManagerTest, StoredTokenIsImpersonatedAndReplaced) {
  auto m = Make();
  EXPECT_EQ(m->ImpersonateStoredToken(), eInvalidHandle) << "nothing stored";
  const size_t profiles = win::test_hooks::LoadedProfileCount();
  win::HANDLE alice = UserToken(u"alice");
  // The manager takes over the token and the profile: the test closes neither, and the two nulls
  // at the end bring the profile count back to its start.
  m->SetImpersonationToken(alice, win::test_hooks::LoadProfile(alice));
  EXPECT_EQ(win::test_hooks::LoadedProfileCount(), profiles + 1);
  ASSERT_EQ(m->ImpersonateStoredToken(), sOk);
  EXPECT_EQ(ThreadUser(), std::optional<std::u16string>(u"alice"));
  EXPECT_EQ(m->RevertImpersonation(), sOk);
  EXPECT_EQ(ThreadUser(), std::nullopt);
  // A new pair releases the old one.
  win::HANDLE bob = UserToken(u"bob");
  m->SetImpersonationToken(bob, win::test_hooks::LoadProfile(bob));
  // Still one above the start and not two, so alice's profile was unloaded when bob's pair came
  // in.
  EXPECT_EQ(win::test_hooks::LoadedProfileCount(), profiles + 1);
  m->SetImpersonationToken(nullptr, nullptr);
  EXPECT_EQ(win::test_hooks::LoadedProfileCount(), profiles);
}

TEST_F(RemoteManagerTest, FrameworkMessagesRunAsTheStoredIdentityWithTheCallsImpersonation) {
  auto m = Make();
  std::optional<std::u16string> userInside;
  transport::ICallImpersonation* handed = nullptr;
  // This and the next variable start at the opposite of the expected result, so a target that was
  // not called cannot pass.
  result_t queried = eUnexpected;
  result_t impersonated = sOk;
  m->SetFrameworkTarget(
      [&](DVSession*, transport::ICallImpersonation* imp, range_t<const uint8_t>, const HandleVector*,
          std::vector<uint8_t>* out) {
        userInside = ThreadUser();
        // Kept to be compared with null after the call; the object behind it is used only while
        // the target runs.
        handed = imp;
        void* again = nullptr;
        queried = imp->QueryInterface(transport::ICallImpersonation::uuid, &again);
        impersonated = imp->Impersonate();  // no RPC call behind this binding
        out->assign({1, 2});
        return result_t{0};
      });
  win::HANDLE carol = UserToken(u"carol");
  m->SetImpersonationToken(carol, nullptr);
  const uint8_t payload[] = {9};
  std::vector<uint8_t> reply;
  EXPECT_EQ(m->ServeFrameworkMessage(nullptr, nullptr, range_t<const uint8_t>(payload, payload + 1), nullptr, &reply),
            sOk);
  EXPECT_EQ(userInside, std::optional<std::u16string>(u"carol"));
  EXPECT_NE(handed, nullptr);
  EXPECT_EQ(queried, sOk);
  EXPECT_EQ(impersonated, eUnexpected) << "a client that cannot be impersonated is refused";
  EXPECT_EQ(ThreadUser(), std::nullopt) << "the thread has its own identity back";
  EXPECT_EQ(reply, (std::vector<uint8_t>{1, 2}));
  m->SetImpersonationToken(nullptr, nullptr);
}

}  // namespace
