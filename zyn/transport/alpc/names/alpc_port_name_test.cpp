/*
 * Checks port names against literal strings, container detection against a simulated container,
 * and the attribute structures field by field. The detection test switches the container on and
 * off through a process-wide platform hook, so it restores the hook before it ends. The name and
 * attribute tests depend on their arguments alone.
 */
#include "zyn/transport/alpc/names/alpc_port_name.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win/sync/token.h"
#include "testing/tracers.h"

namespace zyn::transport::alpc {
namespace {

// Cuts each UTF-16 unit to one char, which is exact only for ASCII; the names compared here are
// ASCII.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(AlpcPortNameTest, NameVectors) {
  // The cases cover zero padding, both ids at their maximum, a container path that needs a
  // separator, and paths that already end in a backslash or a slash and must not get a second one.
  struct Case {
    uint64_t instance;
    uint32_t pid;
    std::u16string container;
    const char* expected;
  } cases[] = {
      {0xDEADBEEF, 4242, u"", "\\RPC Control\\ZYNRA#00000000DEADBEEF:4242"},
      {0, 0, u"", "\\RPC Control\\ZYNRA#0000000000000000:0"},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, u"", "\\RPC Control\\ZYNRA#FFFFFFFFFFFFFFFF:4294967295"},
      {0x0123456789ABCDEFull, 7, u"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-1",
       "\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-1\\RPC Control\\ZYNRA#0123456789ABCDEF:7"},
      {1, 2, u"\\Container\\", "\\Container\\RPC Control\\ZYNRA#0000000000000001:2"},
      {1, 2, u"/Container/", "/Container/RPC Control\\ZYNRA#0000000000000001:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Starting with text in the string shows that the function replaces it and does not append.
    std::u16string name = u"left over";
    ASSERT_EQ(MakeAlpcPortName(c.instance, c.pid, c.container, name), 0);
    EXPECT_EQ(Narrow(name), c.expected);
  }
  std::u16string name;
  ASSERT_EQ(MakeAlpcPortName(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, u"", name), 0);
  EXPECT_EQ(name.size() - name.find(u'#') - 1, 27u);  // the longest tail fits 28 characters with its terminator
}

TEST(AlpcPortNameTest, DetectAppContainer) {
  zyn::testing::CapturingTracer tracer;
  std::u16string path = u"x";
  // This expects no container to be in effect when the test starts.
  EXPECT_EQ(DetectAppContainer(&tracer, path), eNotSupported);
  win::test_hooks::SetAppContainer(u"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-9");
  EXPECT_EQ(DetectAppContainer(&tracer, path), 0);
  EXPECT_EQ(Narrow(path), "\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-9");
  // Clears the simulated container so that later tests in the process do not see it. The tracer
  // keeps its records, so they can still be searched below.
  win::test_hooks::SetAppContainer(std::nullopt);
  bool under = false;
  // rfind with position 0 matches only at the start of the text, so this is a prefix test that
  // ignores the path after it.
  for (const auto& r : tracer.records()) under |= r.text.rfind("rmt\tApplication is under AppContainer: ", 0) == 0;
  EXPECT_TRUE(under);
}

TEST(AlpcPortNameTest, Attributes) {
  const win::ALPC_PORT_ATTRIBUTES listen = ListenPortAttributes();
  EXPECT_EQ(listen.Flags, 0xB0000u);
  EXPECT_EQ(listen.SecurityQos.Length, 12u);
  EXPECT_EQ(listen.SecurityQos.ImpersonationLevel, 0u);
  EXPECT_EQ(listen.SecurityQos.ContextTrackingMode, 1);
  EXPECT_EQ(listen.SecurityQos.EffectiveOnly, 1);
  EXPECT_EQ(listen.MaxMessageLength, 4096u);
  EXPECT_EQ(listen.MaxPoolUsage, 0xFFFFFFFFu);
  EXPECT_EQ(listen.MaxTotalSectionSize, 0xFFFFFFFFu);
  EXPECT_EQ(listen.DupObjectTypes, 0x4093u);
  const win::ALPC_PORT_ATTRIBUTES connect = ConnectPortAttributes(2);
  EXPECT_EQ(connect.SecurityQos.ImpersonationLevel, 2u);
  EXPECT_EQ(connect.SecurityQos.EffectiveOnly, 0);
  EXPECT_EQ(AcceptedPortAttributes(1).SecurityQos.ImpersonationLevel, 1u);
  win::UNICODE_STRING n{};
  const win::OBJECT_ATTRIBUTES oa = PortObjectAttributes(&n, nullptr);
  EXPECT_EQ(oa.Length, 48u);
  // 0x40 is the value of OBJ_CASE_INSENSITIVE.
  EXPECT_EQ(oa.Attributes, 0x40u);
  EXPECT_EQ(oa.ObjectName, &n);
}

}  // namespace
}  // namespace zyn::transport::alpc
