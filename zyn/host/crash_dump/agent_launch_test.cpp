// zyn/host/crash_dump/agent_launch_test.cpp
#include "zyn/host/crash_dump/agent_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/tracers.h"

namespace zyn::host {
namespace {

// Checks the byte layout of the crash information block, the expansion of placeholders in the
// agent's command line, and what a failed launch returns and traces. The expansion cases go
// through a helper that puts a marker unit behind the buffer, so a write past the given capacity
// fails the test whatever the result code says. The launch case uses a path that does not exist,
// so no agent has to run for it.
TEST(CrashInfoBlock, IsLittleEndianAndZeroFilled) {
  win::EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC0000005;
  win::EXCEPTION_POINTERS pointers{&record, nullptr};
  CrashInfoBlock block;
  block.Fill(0x01020304, 0x0A0B0C0D, 0x1122334455667788, 7, &pointers);
  const auto address = reinterpret_cast<uintptr_t>(&pointers);
  // The first three arguments land at offsets 0, 4 and 8 and the fourth, 7, at 16. Bytes 20 to 23
  // belong to no argument and have to be zero.
  std::vector<uint8_t> expected = {0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x88, 0x77, 0x66, 0x55,
                                   0x44, 0x33, 0x22, 0x11, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(address >> (8 * i)));
  for (uint8_t b : {0x05, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00}) expected.push_back(b);
  EXPECT_EQ(std::vector<uint8_t>(block.bytes, block.bytes + CrashInfoBlock::kSize), expected);

  // The block still holds the values of the first Fill, so the zeros from 20 to 39 show that Fill
  // clears the pointer and code fields when there is no exception.
  block.Fill(1, 2, 3, 4, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(block.bytes + 20, block.bytes + 40), std::vector<uint8_t>(20, 0));
}

std::u16string Expand(std::u16string_view text, size_t capacity, result_t* result) {
  std::vector<char16_t> out(capacity + 1, u'#');  // one canary unit past the capacity
  size_t length = 99;
  *result = ExpandAgentCommandLine(text, {0xAB, 4242, 0x7ffd0010}, out.data(), capacity, &length);
  EXPECT_EQ(out[capacity], u'#') << "wrote past the buffer";
  return std::u16string(out.data(), ZYN_SUCCEEDED(*result) ? length : 0);
}

TEST(ExpandAgentCommandLine, ReplacesTheThreeNamesOnly) {
  struct Row {
    const char16_t* text;
    const char16_t* expected;
  };
  // In "%%ph%%" the first percent sign starts no known name and stays, "%ph%" becomes 0xab, and
  // the last sign stays as well, which gives "%0xab%".
  const Row kRows[] = {
      {u"\"a\" %ph% %ci%", u"\"a\" 0xab 0x7ffd0010"},
      {u"%pid%", u"4242"},
      {u"%x% %PH% %p% %", u"%x% %PH% %p% %"},  // other names, other case, lone "%"
      {u"%%ph%%", u"%0xab%"},
      {u"%ph", u"%ph"},  // unterminated
      {u"", u""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.text, row.text + std::char_traits<char16_t>::length(row.text)));
    result_t r = 0;
    EXPECT_EQ(Expand(row.text, ExpandedCapacity(row.text), &r), row.expected);
    EXPECT_EQ(r, sOk);
  }
}

TEST(ExpandAgentCommandLine, StopsAtTheBufferEdge) {
  const std::u16string_view text = u"x %ph% y";  // expands to "x 0xab y": 8 units
  result_t r = 0;
  EXPECT_EQ(Expand(text, 9, &r), u"x 0xab y");
  EXPECT_EQ(r, sOk);
  // The capacity counts the terminator: the text has 8 units, so 9 is the smallest that fits and 8
  // already fails. Zero must fail without touching the marker unit.
  for (size_t capacity : {size_t{8}, size_t{4}, size_t{1}, size_t{0}}) {
    SCOPED_TRACE(capacity);
    Expand(text, capacity, &r);
    EXPECT_EQ(r, eOutOfMemory);
  }
  // Many placeholders never outgrow the reserved capacity.
  std::u16string many;
  for (int i = 0; i < 200; ++i) many += u"%ci%%ph%%pid%";
  AgentCommandLine line;
  ASSERT_EQ(line.Reserve(many), sOk);
  std::vector<char16_t> out(ExpandedCapacity(many));
  size_t length = 0;
  ASSERT_EQ(ExpandAgentCommandLine(many, {~uint64_t{0}, 0xFFFFFFFF, ~uint64_t{0}}, out.data(), out.size(), &length),
            sOk);
  // The widest values are used: "0x" and 16 digits make 18 units for each 64-bit value, and
  // 4294967295 has 10 digits. One round is 46 units, so 200 rounds give 9200.
  EXPECT_EQ(length, 200u * (18 + 18 + 10));
}

TEST(CallAgent, MissingAgentIsTheCreationError) {
  testing::CapturingTracer tracer;
  AgentCommandLine line;
  const std::u16string_view text = u"\"/nonexistent/crash_scribe_host.exe\" %ph% %ci%";
  ASSERT_EQ(line.Reserve(text), sOk);
  EXPECT_EQ(CallAgent(&tracer, text, nullptr, 0, line), eFileNotFound);
  ASSERT_EQ(tracer.records().size(), 2u);
  EXPECT_EQ(tracer.records()[0].level, ITracer::tlINF);
  EXPECT_THAT(tracer.lines()[0],
              ::testing::MatchesRegex("Going to create dump writer agent, cmd=\"\"/nonexistent/crash_scribe_host.exe\" "
                                      "0x[0-9a-f]+ 0x[0-9a-f]+\""));
  EXPECT_EQ(tracer.records()[1].level, ITracer::tlERR);
  EXPECT_EQ(tracer.lines()[1], "CreateProcess failed, error 0x80010102 (File not found)");
  // Without a tracer nothing is traced and the result is the same.
  EXPECT_EQ(CallAgent(nullptr, text, nullptr, 1, line), eFileNotFound);
}

}  // namespace
}  // namespace zyn::host
