// zyn/host/crash_dump/crash_dump_service_test.cpp
#include "zyn/host/crash_dump/crash_dump_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"

namespace zyn::host {
namespace {

namespace fs = std::filesystem;

// Runs the crash dump service end to end: the fixture creates it through the module's class entry
// with a capturing tracer in the locator, then the tests configure it and mostly let it start a
// real agent process. What the agent received is read back from the dump file and from the ".done"
// marker beside it, and what the service reported from the tracer. Files are named by process id
// and request number, so the number a test expects depends on how many dumps the current client
// has been asked for. One test replaces the agent with a shell script to provoke a nested fault.
wstring_t Wide(const std::string& text) {
  wstring_t out;
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

// A file that cannot be opened gives an empty string, so a missing dump shows up as a failed match
// in the caller.
std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CrashDumpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before the service is created, because the factory's CreateInstance takes the
    // tracer from this locator.
    m_locator.Register(ITracer::uuid, &m_tracer);
    objptr_t<IObjectFactory> factory;
    ASSERT_EQ(GetObjectFactory_CrashDump(&m_locator, kCrashDumpServiceClassId, factory.Ref()), sOk);
    ASSERT_EQ(factory->CreateInstance(&m_locator, ICrashDumpService::uuid, m_service.VoidRef()), sOk);
    ASSERT_EQ(m_service->QueryInterface(ICrashDumpServiceConfig::uuid, m_config.VoidRef()), sOk);
  }
  // The service references go first, while the tracer is still registered and alive; releasing the
  // client traces its shutdown message.
  void TearDown() override {
    m_config.reset();
    m_service.reset();
    m_locator.Unregister(ITracer::uuid);
  }

  zyn::host::DumpConfig Config(const std::string& agent = ZYN_CRASH_SCRIBE_HOST) {
    zyn::host::DumpConfig config;
    // The slash at the end is deliberate: Configure has to remove it, and the test of the exact
    // arguments expects the folder without it.
    config.folder = Wide(m_dir.path() + "/");
    config.fileNamePattern = Wide("P.F_%p.OMPL1.%t.dmp");
    config.encrypt = 1;
    config.agentPath = Wide(agent);
    return config;
  }

  // Declared first, so it is constructed before and destroyed after all the other members,
  // including the tracer and the service references.
  testing::LiveObjectBaseline m_live;
  testing::TempDir m_dir;
  testing::CapturingTracer m_tracer;
  testing::FakeServiceLocator m_locator;
  objptr_t<ICrashDumpService> m_service;
  objptr_t<ICrashDumpServiceConfig> m_config;
};

TEST_F(CrashDumpServiceTest, AgentGetsTheExactArgumentsAndTheBlock) {
  ASSERT_EQ(m_config->Configure(Config()), sOk);
  win::EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC0000005;
  win::EXCEPTION_POINTERS pointers{&record, nullptr};
  const std::string pid = std::to_string(::getpid());
  // The client numbers its requests from 0, and the number replaces %t in the file name: the two
  // rounds write files ending in ".OMPL1.0.dmp" and ".OMPL1.1.dmp".
  for (uint32_t request : {0u, 1u}) {
    SCOPED_TRACE(request);
    ASSERT_EQ(m_service->WriteDump(kDumpFull, &pointers), sOk);
    // The call returned only after the agent exited: its marker is there.
    const fs::path dump = fs::path(m_dir.path()) / ("P.F_" + pid + ".OMPL1." + std::to_string(request) + ".dmp");
    const std::string marker = Read(dump.string() + ".done");
    // The pattern must arrive with %p and %t intact, as the agent fills them in. Arguments 4 and 5
    // are the expanded %ph% and %ci%; 100 and 0 at the end are the defaults of agentValue1 and
    // agentValue2.
    EXPECT_THAT(marker, ::testing::MatchesRegex("argv\\[0\\]=" ZYN_CRASH_SCRIBE_HOST "\n"
                                                "argv\\[1\\]=" +
                                                m_dir.path() +
                                                "\n"  // no trailing separator
                                                "argv\\[2\\]=P\\.F_%p\\.OMPL1\\.%t\\.dmp\n"
                                                "argv\\[3\\]=\n"
                                                "argv\\[4\\]=0x[0-9a-f]+\n"
                                                "argv\\[5\\]=0x[0-9a-f]+\n"
                                                "argv\\[6\\]=7\nargv\\[7\\]=1\nargv\\[8\\]=100\nargv\\[9\\]=0\n"
                                                "dump=.*\n"));
    const std::string text = Read(dump);
    EXPECT_THAT(text, ::testing::StartsWith("ZYNDUMP 1\nprocess " + pid + "\nthread "));
    EXPECT_THAT(text, ::testing::HasSubstr("\nrequest " + std::to_string(request) + "\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nexception_code 0xc0000005\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nrecord_code 0xc0000005\n"));  // read through the pointers
    EXPECT_THAT(text, ::testing::HasSubstr("\nmaps\n"));
  }
  // Two quotes follow "cmd=": one is added by the trace message, the other opens the quoted agent
  // path.
  EXPECT_TRUE(m_tracer.Contains("Going to create dump writer agent, cmd=\"\"" ZYN_CRASH_SCRIBE_HOST "\""));
}

// The agent's path as the host's path rule joins it ("\\" before the file
// name): the agent starts under its native path, the trace keeps the text.
TEST_F(CrashDumpServiceTest, AgentPathJoinedByTheHostsRuleStarts) {
  std::string joined = ZYN_CRASH_SCRIBE_HOST;
  // Only the last slash is replaced, so "/a/b/host" becomes "/a/b\host".
  joined[joined.rfind('/')] = '\\';
  ASSERT_EQ(m_config->Configure(Config(joined)), sOk);
  ASSERT_EQ(m_service->WriteDump(kDumpFull, nullptr), sOk);
  const fs::path dump = fs::path(m_dir.path()) / ("P.F_" + std::to_string(::getpid()) + ".OMPL1.0.dmp");
  EXPECT_THAT(Read(dump.string() + ".done"), ::testing::StartsWith("argv[0]=" ZYN_CRASH_SCRIBE_HOST "\n"));
  EXPECT_TRUE(fs::exists(dump));
  EXPECT_TRUE(m_tracer.Contains("Going to create dump writer agent, cmd=\"\"" + joined + "\""));
}

TEST_F(CrashDumpServiceTest, StackOverflowAndNullPointers) {
  ASSERT_EQ(m_config->Configure(Config()), sOk);
  win::EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC00000FD;
  win::EXCEPTION_POINTERS pointers{&record, nullptr};
  ASSERT_EQ(m_service->WriteDump(kDumpFull, &pointers), sOk);
  EXPECT_TRUE(m_tracer.lines().empty());                     // a stack overflow is not traced
  ASSERT_EQ(m_service->WriteDump(kDumpFull, nullptr), sOk);  // code 0: traced
  // One line in total: a launch that succeeds traces just its start.
  EXPECT_EQ(m_tracer.lines().size(), 1u);
  // The file carries request number 1 because the untraced dump before it has already used 0.
  const std::string text = Read(fs::path(m_dir.path()) / ("P.F_" + std::to_string(::getpid()) + ".OMPL1.1.dmp"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nexception_code 0x00000000\nexception_pointers 0x0\n"));
}

TEST_F(CrashDumpServiceTest, UnconfiguredFailingAndReconfigured) {
  EXPECT_EQ(m_service->WriteDump(kDumpFull, nullptr), eNotInitialized);
  ASSERT_EQ(m_config->Configure(Config("/nonexistent/crash_scribe_host.exe")), sOk);
  EXPECT_EQ(m_service->WriteDump(kDumpFull, nullptr), eFileNotFound);
  EXPECT_TRUE(m_tracer.Contains("CreateProcess failed, error 0x80010102 (File not found)"));
  // A second configuration keeps the tracer: the new client still traces.
  m_tracer.Clear();
  // Replacing the client drops the last reference to the old one, so its shutdown line is traced
  // before Configure returns.
  ASSERT_EQ(m_config->Configure(Config()), sOk);
  EXPECT_TRUE(m_tracer.Contains("Shutting down dump writer agent..."));  // the old client went
  m_tracer.Clear();
  EXPECT_EQ(m_service->WriteDump(kDumpFull, nullptr), sOk);
  EXPECT_TRUE(m_tracer.Contains("Going to create dump writer agent"));
}

TEST_F(CrashDumpServiceTest, InterfacesAndClassEntry) {
  objptr_t<IObject> object;
  EXPECT_EQ(m_service->QueryInterface(0, object.VoidRef()), sOk);
  EXPECT_EQ(static_cast<void*>(object.get()), static_cast<void*>(m_service.get()));
  EXPECT_EQ(m_service->QueryInterface(0x12345678, object.VoidRef()), eNoInterface);
  objptr_t<IObjectFactory> factory;
  // The id differs from the service's class id by one in the last digit.
  EXPECT_EQ(GetObjectFactory_CrashDump(&m_locator, 0x8F37172E, factory.Ref()), eNotImplemented);
  EXPECT_FALSE(factory);
  // No tracer in the locator: the creation fails with the lookup's code.
  testing::FakeServiceLocator empty;
  // Getting the factory succeeds even here; the missing tracer matters only once CreateInstance
  // looks it up.
  ASSERT_EQ(GetObjectFactory_CrashDump(&empty, kCrashDumpServiceClassId, factory.Ref()), sOk);
  objptr_t<ICrashDumpService> none;
  EXPECT_TRUE(ZYN_FAILED(factory->CreateInstance(&empty, ICrashDumpService::uuid, none.VoidRef())));
  EXPECT_FALSE(none);
}

// agentValue1 is left at its default, which is the 100 near the end. The expected text also shows
// that encrypt is written ahead of the two agent values, unlike the field order of the record.
TEST(BuildAgentTemplate, PutsThePiecesInOrder) {
  zyn::host::DumpConfig config;
  config.folder = u"D:\\dumps";
  config.fileNamePattern = u"P.F_%d_%p.OMPL1.%t.dmp.enc";
  config.encrypt = 1;
  config.agentValue2 = 5;
  config.agentPath = u"D:\\x\\crash_scribe_host.exe";
  EXPECT_EQ(BuildAgentTemplate(config).view(),
            u"\"D:\\x\\crash_scribe_host.exe\" \"D:\\dumps\" \"P.F_%d_%p.OMPL1.%t.dmp.enc\" \"\" %ph% %ci% 7 1 100 5");
}

// A fault on the thread that is already writing a dump: the nested WriteDump
// fails at once. The agent here is a shell script that signals this process
// while the first WriteDump waits for it.
objptr_t<ICrashDumpService>* g_nested_service = nullptr;
result_t g_nested_result = 0;
// A signal handler cannot carry state of its own, so the service is reached and the result handed
// back through globals.
void NestedDump(int) { g_nested_result = (*g_nested_service)->WriteDump(kDumpFull, nullptr); }

TEST_F(CrashDumpServiceTest, NestedFaultOnTheWritingThreadFailsAtOnce) {
  const std::string script = m_dir.path() + "/agent.sh";
  // $PPID is the shell's parent, so the signal reaches this process only if the launch makes the
  // shell its direct child.
  std::ofstream(script) << "kill -USR1 $PPID\n";
  zyn::host::DumpConfig config = Config("/bin/sh");
  // The path does not end in a separator, so Configure passes it on unchanged. The remaining
  // template arguments become script parameters, which the script ignores.
  config.folder = Wide(script);  // the shell's first argument: the script
  ASSERT_EQ(m_config->Configure(config), sOk);
  g_nested_service = &m_service;
  // Stays 0 if the handler never runs, so the final comparison with eLocked also proves that the
  // signal arrived.
  g_nested_result = 0;
  struct sigaction action {
  }, previous{};
  // The flags stay zero, so SA_RESTART is not set: the signal may interrupt a blocking wait, and
  // the outer WriteDump still has to return sOk.
  action.sa_handler = NestedDump;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  EXPECT_EQ(m_service->WriteDump(kDumpFull, nullptr), sOk);
  // Restored before the pointer is cleared, so the handler can no longer run with a null service
  // pointer.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(g_nested_result, eLocked);
  g_nested_service = nullptr;
}

}  // namespace
}  // namespace zyn::host
