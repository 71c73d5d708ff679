// plugins/loader/loader_config_test.cpp
#include "plugins/loader/loader_config.h"

#include <gtest/gtest.h>

#include <string>

#include "plugins/descriptor/testing/fake_sources.h"

namespace {

using plugins::testing::FakeDumpSource;
using plugins::testing::FakeProductDescriptor;
using plugins::testing::FakeTraceSource;

// Base configuration for the tests, with tracing switched on. Both names hold the same text, so an
// expected value containing OMPL does not tell which of the two it came from; a test that cares
// clears traceName.
plugins::LoaderConfig AddinConfig() {
  plugins::LoaderConfig c;
  c.moduleName = zyn::wstring_t(u"OMPL");
  c.traceName = zyn::wstring_t(u"OMPL");
  c.followTraceSettings = 1;
  c.traceEnabled = 1;
  return c;
}

// The number the next dump configuration of this process will carry.
uint32_t PeekNextNumber() {
  // NextDumpRecordNumber counts every call; the tests read the pattern's
  // number relative to a probe taken just before.
  return plugins::NextDumpRecordNumber() + 1;
}

// One level and one switch from the product feed three channels: 800 and 1 come back in the mapped
// file, memory and file sections alike. The fourth and fifth channels stay absent.
TEST(TraceConfig, SectionsFromTheProductsSettings) {
  FakeTraceSource::Answers answers;
  answers.level = 800;
  answers.trace = 1;
  answers.channelSuffix = u".map";
  FakeProductDescriptor d(FakeTraceSource::Make(0, true, answers), FakeDumpSource::Make(u"F"));

  // Two conditions must hold together: the bool argument and the configuration's traceEnabled.
  // Here the argument is false and below traceEnabled is 0; either alone gives no configuration at
  // all, not one with disabled channels.
  EXPECT_FALSE(plugins::MakeTraceConfig(AddinConfig(), false, d).has_value());
  plugins::LoaderConfig off = AddinConfig();
  off.traceEnabled = 0;
  EXPECT_FALSE(plugins::MakeTraceConfig(off, true, d).has_value());

  const std::optional<zyn::host::TraceConfig> c = plugins::MakeTraceConfig(AddinConfig(), true, d);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->linePrefix.view(), u8"%X\t%I\t%p\t");
  ASSERT_TRUE(c->mappedFileChannel.has_value());
  EXPECT_EQ(c->mappedFileChannel->level, 800u);
  EXPECT_EQ(c->mappedFileChannel->enabled, 1);
  // The suffix answer ".map" is appended to "OMPL".
  EXPECT_EQ(c->mappedFileChannel->name.view(), u"OMPL.map");
  EXPECT_EQ(c->mappedFileChannel->channelClass, 0x50BCFEFBu);
  EXPECT_TRUE(c->mappedFileChannel->parameter.empty());
  EXPECT_FALSE(c->mappedFileChannel->channel);
  ASSERT_TRUE(c->memoryChannel.has_value());
  EXPECT_EQ(c->memoryChannel->level, 800u);
  EXPECT_EQ(c->memoryChannel->enabled, 1);
  EXPECT_EQ(c->memoryChannel->capacity, 16384u);
  ASSERT_TRUE(c->fileChannel.has_value());
  EXPECT_EQ(c->fileChannel->level, 800u);
  EXPECT_EQ(c->fileChannel->enabled, 1);
  // This test sets no folder, so "/f/" is the fake's default answer; the trace name and an
  // underscore follow it.
  EXPECT_EQ(c->fileChannel->prefix.view(), u"/f/OMPL_");
  EXPECT_TRUE(c->fileChannel->secondText.empty());
  EXPECT_EQ(c->fileChannel->rotation, 0u);
  EXPECT_EQ(c->fileChannel->maxFileSize, 0u);
  EXPECT_FALSE(c->fourthChannel.has_value());
  EXPECT_FALSE(c->fifthChannel.has_value());
}

TEST(TraceConfig, FilePrefixAndFileSection) {
  struct Row {
    const char* name;
    // Returned by the fake source's calls. 0 is success; 0x80000046 has the top bit set and so
    // counts as a failure.
    zyn::result_t code;
    uint8_t fileTrace;
    const char16_t* folder;
    bool traceName;
    bool present;
    // Compared only when present is true, so the empty strings in the last two rows are
    // placeholders, not expected values.
    const char16_t* prefix;
  } rows[] = {
      {"folder with separator", 0, 1, u"D:\\Trace\\", true, true, u"D:\\Trace\\OMPL_"},
      {"folder without separator: joined", 0, 1, u"D:\\Trace", true, true, u"D:\\Trace\\OMPL_"},
      {"no trace name", 0, 1, u"D:\\Trace", false, true, u"D:\\Trace"},
      {"file tracing off", 0, 0, u"D:\\Trace\\", true, false, u""},
      {"folder call fails", static_cast<zyn::result_t>(0x80000046u), 1, u"D:\\Trace\\", true, false, u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTraceSource::Answers answers;
    answers.fileTrace = row.fileTrace;
    answers.folder = row.folder;
    FakeProductDescriptor d(FakeTraceSource::Make(row.code, true, answers), FakeDumpSource::Make(u"F"));
    plugins::LoaderConfig config = AddinConfig();
    // Without a trace name the folder is passed through unchanged: "D:\Trace" gets neither a
    // separator nor an underscore.
    if (!row.traceName) config.traceName.reset();
    const auto c = plugins::MakeTraceConfig(config, true, d);
    // The configuration exists in every row; a missing folder or file switch costs just the file
    // section.
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->fileChannel.has_value(), row.present);
    if (row.present) {
      EXPECT_EQ(c->fileChannel->prefix.view(), std::u16string_view(row.prefix));
    }
  }
  // A product that fails every call: level 700, switch off, no file section.
  FakeProductDescriptor failing(FakeTraceSource::Make(zyn::eUnexpected, true), nullptr);
  // Failed calls fall back to defaults instead of dropping the configuration. The channel name
  // ends up empty although the add-in has a trace name.
  const auto c = plugins::MakeTraceConfig(AddinConfig(), true, failing);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->mappedFileChannel->level, 700u);
  EXPECT_EQ(c->mappedFileChannel->enabled, 0);
  EXPECT_EQ(c->mappedFileChannel->name.view(), u"");
  EXPECT_FALSE(c->fileChannel.has_value());
}

// A source that fails and a source that is absent differ: failure is treated as encrypted (flag 1,
// ".enc" at the end), absence as not encrypted. In both cases the dump prefix is left empty, so
// the pattern starts with the dot.
TEST(DumpConfig, PatternAndAgentPath) {
  struct Row {
    const char* name;
    bool present;        // the trace settings source
    zyn::result_t code;  // of its calls
    uint8_t encryption;
    const char16_t* prefix;
    const char16_t* modulePath;
    const char16_t* pattern;  // with the record number written as #
    uint32_t encrypt;
    const char16_t* agentPath;
  } rows[] = {
      {"encrypted", true, 0, 1, u"P", u"D:\\Product", u"P.F_%d_%p.OMPL#.%t.dmp.enc", 1,
       u"D:\\Product\\crash_scribe_host.exe"},
      {"not encrypted", true, 0, 0, u"P", u"D:\\Product\\", u"P.F_%d_%p.OMPL#.%t.dmp", 0,
       u"D:\\Product\\crash_scribe_host.exe"},
      {"empty prefix", true, 0, 0, u"", u"/opt/product/", u".F_%d_%p.OMPL#.%t.dmp", 0,
       u"/opt/product/crash_scribe_host.exe"},
      {"no answer: encrypted", true, zyn::eUnexpected, 0, u"P", u"", u".F_%d_%p.OMPL#.%t.dmp.enc", 1,
       u"crash_scribe_host.exe"},
      {"no source", false, 0, 0, u"P", u"D:\\Product", u".F_%d_%p.OMPL#.%t.dmp", 0,
       u"D:\\Product\\crash_scribe_host.exe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTraceSource::Answers answers;
    answers.encryption = row.encryption;
    answers.dumpPrefix = row.prefix;
    FakeProductDescriptor d(row.present ? FakeTraceSource::Make(row.code, true, answers) : nullptr,
                            FakeDumpSource::Make(u"F"), row.modulePath);
    // The probe itself uses up a number, so it has to run right before MakeDumpConfig, once per
    // row. If it draws 7, it returns 8, and the configuration made next carries 8.
    const uint32_t number = PeekNextNumber();
    const zyn::host::DumpConfig dump = plugins::MakeDumpConfig(AddinConfig(), d);
    std::u16string pattern(row.pattern);
    const std::string digits = std::to_string(number);
    // With number 12, "OMPL#." becomes "OMPL12.". The digits are ASCII, so copying them char by
    // char gives valid UTF-16.
    pattern.replace(pattern.find(u'#'), 1, std::u16string(digits.begin(), digits.end()));
    EXPECT_EQ(dump.fileNamePattern.view(), pattern);
    EXPECT_EQ(dump.encrypt, row.encrypt);
    EXPECT_EQ(dump.agentPath.view(), std::u16string_view(row.agentPath));
    EXPECT_EQ(dump.folder.view(), u"D:\\Data");
    EXPECT_EQ(dump.agentValue1, 100u);
    EXPECT_EQ(dump.agentValue2, 0u);
  }
}

// One probe serves both configurations, since a second would take a number between them and shift
// b.
TEST(DumpConfig, EachLoaderCountsOneHigher) {
  FakeProductDescriptor d(FakeTraceSource::Make(0, true), FakeDumpSource::Make(u"F"));
  const uint32_t first = PeekNextNumber();
  const zyn::host::DumpConfig a = plugins::MakeDumpConfig(AddinConfig(), d);
  const zyn::host::DumpConfig b = plugins::MakeDumpConfig(AddinConfig(), d);
  // The closing dot keeps a shorter number from matching a longer one: "OMPL1." is not found in
  // "OMPL12.".
  const std::string n1 = "OMPL" + std::to_string(first) + ".", n2 = "OMPL" + std::to_string(first + 1) + ".";
  EXPECT_NE(a.fileNamePattern.view().find(std::u16string(n1.begin(), n1.end())), std::u16string_view::npos);
  EXPECT_NE(b.fileNamePattern.view().find(std::u16string(n2.begin(), n2.end())), std::u16string_view::npos);
}

}  // namespace
