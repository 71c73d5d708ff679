// Tests of the memory channel: the buffer header, the ring of newest lines,
// resizing (including a failed allocation), configuration and concurrent use.
#include "zyn/trace_channels/memory_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "zyn/tracer/heap_factory.h"

namespace zyn {
namespace {

using ::zyn::testing::CountingAllocator;
using ::zyn::testing::LiveObjectBaseline;

// The text is exactly 48 characters, the length ExpectedHeader copies to offset 8, and the header
// holds no zero after it. A change of its length would shift the fields behind it.
constexpr std::string_view kMarkerText = "This is memory trace (zyn::trace::MemoryChannel)";
// The explicit length 13 takes in the zero after the 12 characters. Built from the literal alone,
// the view would stop before that zero, and the tests would no longer check that it is written.
constexpr std::string_view kEnd("End of trace\0", 13);

// `text` and `message` are the same range, and `time` is not set because no test here looks at it.
// The default level must not exceed the creation threshold of 1000, or the lines would be refused
// with sFalse.
TraceRecord MakeRecord(std::string_view prefix, std::string_view message, uint32_t level = ITracer::tlERR) {
  TraceRecord r;
  r.text = make_range(message.data(), message.size());
  r.prefix = make_range(prefix.data(), prefix.size());
  r.message = r.text;
  r.level = level;
  return r;
}

// The record is a local, so it lives only for the duration of the Trace call. Callers may
// therefore pass temporary strings.
result_t TraceLine(MemoryChannel& channel, std::string_view prefix, std::string_view message,
                   uint32_t level = ITracer::tlERR) {
  const TraceRecord r = MakeRecord(prefix, message, level);
  return channel.Trace(&r);
}

// The 64 header bytes a channel at `address` must carry.
std::vector<uint8_t> ExpectedHeader(const void* address) {
  // Starting from zeros also supplies bytes 56 to 59, which nothing below sets: the text ends at 8
  // + 48 = 56 and the signature begins at 60.
  std::vector<uint8_t> h(64, 0);
  const uint64_t a = reinterpret_cast<uintptr_t>(address);
  // Shifting puts the low byte first whatever the byte order of the host. Since the address is
  // widened to 64 bits first, a 32-bit address leaves the upper four bytes zero.
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(a >> (8 * i));
  std::memcpy(h.data() + 8, kMarkerText.data(), 48);
  h[60] = 0xD3;
  h[61] = 0xE2;
  h[62] = 0x97;
  h[63] = 0xFC;
  return h;
}

std::vector<uint8_t> HeaderOf(const std::vector<uint8_t>& buffer) {
  return std::vector<uint8_t>(buffer.begin(), buffer.begin() + 64);
}

// A std::string keeps embedded zeros, so comparisons also cover the zero of the end marker and the
// unused tail.
std::string AreaOf(const std::vector<uint8_t>& buffer) { return std::string(buffer.begin() + 64, buffer.end()); }

// `text` followed by zeros up to `size` bytes.
std::string Padded(std::string_view text, size_t size) {
  // Resizing also cuts a text longer than `size`, so an expected text that is too long would be
  // shortened silently.
  std::string s(text);
  s.resize(size, '\0');
  return s;
}

TEST(MemoryChannel, HeaderAndEndMarkerAtCreation) {
  // Declared before the channel pointer and so destroyed after it, which puts the end of the
  // baseline's scope behind the channel's release. The other tests keep the same order.
  LiveObjectBaseline live;
  objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>();
  const std::vector<uint8_t> buffer = channel->TEST_Buffer();
  ASSERT_EQ(buffer.size(), 0x20000u + 64);
  EXPECT_EQ(HeaderOf(buffer), ExpectedHeader(channel.get()));
  EXPECT_EQ(AreaOf(buffer), Padded(kEnd, 0x20000));
  // The 13 marker bytes do not count towards the position; the next line starts at 0 and
  // overwrites them.
  EXPECT_EQ(channel->TEST_Position(), 0u);
  EXPECT_EQ(channel->GetLevel(), 1000u);
}

TEST(MemoryChannel, HeaderStaysExactAcrossSetSize) {
  LiveObjectBaseline live;
  objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>();
  // One expected header serves all sizes, because it carries the address of the channel object and
  // not that of the buffer, which may move on a resize.
  const std::vector<uint8_t> expected = ExpectedHeader(channel.get());
  ASSERT_EQ(TraceLine(*channel, "P\t", "first"), sOk);
  // The sizes alternate between shrinking and growing. The traced line takes 9 bytes and fits in
  // each size but the last. Zero must stay last, since the checks after the loop need an empty
  // area.
  const uint32_t sizes[] = {1000, 0x40000, 64, 0x20000, 0};
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    ASSERT_EQ(channel->SetSize(size), sOk);
    const std::vector<uint8_t> buffer = channel->TEST_Buffer();
    ASSERT_EQ(buffer.size(), size + 64u);
    EXPECT_EQ(HeaderOf(buffer), expected);
  }
  // A zero-sized area refuses every line and still has its header.
  EXPECT_EQ(TraceLine(*channel, "", ""), eBufferTooSmall);
  // Even the empty line needed 2 bytes for "\r\n", more than half of 0, and its refusal must leave
  // the header alone.
  EXPECT_EQ(HeaderOf(channel->TEST_Buffer()), expected);
}

struct WrapCase {
  const char* name;
  std::vector<std::string> lines;  // traced in order into an area of 40 bytes
  std::string area;                // the 40 area bytes afterwards (zero padded)
  uint32_t position;
};

// For "overflow keeps the newest half and appends", four lines bring the position to 40. "eeee"
// needs 6 bytes and 40 + 6 > 40, so the bytes [20, 40) move to the start and the line goes to 20,
// ending at 26. The fourth line alone drops nothing, as 30 + 10 is not above 40.
TEST(MemoryChannel, KeepsNewestLinesWhenTheAreaIsFull) {
  // Lines of 8 characters take 10 bytes with "\r\n"; half the area is 20.
  const WrapCase cases[] = {
      {"one line, end marker behind it", {"aaaaaaaa"}, std::string("aaaaaaaa\r\nEnd of trace\0", 23), 10},
      {"end marker cut where the area ends",
       {"aaaaaaaa", "bbbbbbbb", "cccccccc"},
       "aaaaaaaa\r\nbbbbbbbb\r\ncccccccc\r\nEnd of tra",
       30},
      {"a line that ends exactly at the area end",
       {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd"},
       "aaaaaaaa\r\nbbbbbbbb\r\ncccccccc\r\ndddddddd\r\n",
       40},
      {"overflow keeps the newest half and appends",
       {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd", "eeee"},
       std::string("cccccccc\r\ndddddddd\r\neeee\r\nEnd of trace\0", 39),
       26},
      {"overflow in the middle of the area",
       {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddd", "eeeeeeee"},
       // positions 10, 20, 30, 38; then 38 + 10 > 40: the bytes [18, 38) stay
       "\r\ncccccccc\r\ndddddd\r\neeeeeeee\r\nEnd of tra",
       30},
      {"a line of exactly half the area after a wrap",
       {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd", "eeee", "ffffffffffffffffff"},
       // position 26, then 26 + 20 > 40: the bytes [6, 26) stay
       "cc\r\ndddddddd\r\neeee\r\nffffffffffffffffff\r\n",
       40},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    LiveObjectBaseline live;
    objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>();
    ASSERT_EQ(channel->SetSize(40), sOk);
    // A refused line ends the test at once, because the expected position and area depend on each
    // line before.
    for (const std::string& line : c.lines) ASSERT_EQ(TraceLine(*channel, "", line), sOk) << line;
    const std::vector<uint8_t> buffer = channel->TEST_Buffer();
    // Comparing all 40 bytes also finds stale data behind the marker. In the "eeee" case byte 39
    // held the '\n' of the "dddddddd" line before the move and must now be zero.
    EXPECT_EQ(AreaOf(buffer), Padded(c.area, 40));
    EXPECT_EQ(channel->TEST_Position(), c.position);
    EXPECT_EQ(HeaderOf(buffer), ExpectedHeader(channel.get()));
  }
}

TEST(MemoryChannel, WritesPrefixThenMessageThenCrLf) {
  objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>();
  ASSERT_EQ(TraceLine(*channel, "09:05:03.007\t0x1a2c\tERR\t", "disk full"), sOk);
  // An empty message still makes a line: the prefix, ending in its tab, is followed directly by
  // "\r\n".
  ASSERT_EQ(TraceLine(*channel, "09:05:03.008\t0x1a2c\tINF\t", ""), sOk);
  const std::string expected =
      std::string("09:05:03.007\t0x1a2c\tERR\tdisk full\r\n") + "09:05:03.008\t0x1a2c\tINF\t\r\n" + std::string(kEnd);
  EXPECT_EQ(AreaOf(channel->TEST_Buffer()).substr(0, expected.size()), expected);
}

TEST(MemoryChannel, RefusesALineLongerThanHalfTheArea) {
  LiveObjectBaseline live;
  objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>();
  // This line takes 2 + 4 + 2 = 8 bytes, the offset that the final position check builds on.
  ASSERT_EQ(TraceLine(*channel, "P\t", "kept"), sOk);
  const std::vector<uint8_t> before = channel->TEST_Buffer();
  // 128 KiB area: a line may take 64 KiB with its "\r\n".
  const std::string too_long(0x10000 - 1, 'x');  // 65535 + 2 > 65536
  EXPECT_EQ(TraceLine(*channel, "", too_long), eBufferTooSmall);
  // The whole buffer is compared, so the length check has to come before anything is dropped or
  // written.
  EXPECT_EQ(channel->TEST_Buffer(), before);
  const std::string prefix_too(10, 'p');
  // 10 + 65525 + 2 = 65537, one byte too many. The message with its line end would fit by itself,
  // so this fails if the prefix is left out of the sum.
  EXPECT_EQ(TraceLine(*channel, prefix_too, std::string(0x10000 - 11, 'x')), eBufferTooSmall);
  EXPECT_EQ(channel->TEST_Buffer(), before);
  // 65534 + 2 = 65536 is exactly half the area and is accepted. It fits behind the first line, so
  // nothing is dropped and the position becomes 8 + 65536.
  const std::string longest(0x10000 - 2, 'y');
  EXPECT_EQ(TraceLine(*channel, "", longest), sOk);
  EXPECT_EQ(channel->TEST_Position(), 8u + 0x10000);
}

TEST(MemoryChannel, LevelThreshold) {
  objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>();
  channel->SetLevel(500);
  EXPECT_EQ(channel->GetLevel(), 500u);
  const std::vector<uint8_t> before = channel->TEST_Buffer();
  EXPECT_EQ(TraceLine(*channel, "", "above", 501), sFalse);
  EXPECT_EQ(channel->TEST_Buffer(), before);
  EXPECT_EQ(TraceLine(*channel, "", "at", 500), sOk);
  // "at\r\n" takes 4 bytes, so the refused record has not moved the position.
  EXPECT_EQ(channel->TEST_Position(), 4u);
}

struct ResizeCase {
  const char* name;
  uint32_t size;
  // Unlike WrapCase::area this is compared without padding, so it must have exactly `size` bytes.
  std::string area;  // expected area afterwards
  uint32_t position;
};

TEST(MemoryChannel, SetSizeKeepsTheNewestLines) {
  // Ten lines "line0".."line9" of 7 bytes each: position 70.
  std::string written;
  for (int i = 0; i < 10; ++i) written += "line" + std::to_string(i) + "\r\n";
  const ResizeCase cases[] = {
      {"the current size changes nothing", 0x20000, Padded(written + std::string(kEnd), 0x20000), 70},
      {"larger keeps everything", 0x30000, Padded(written + std::string(kEnd), 0x30000), 70},
      {"smaller but still holding the lines", 100, Padded(written + std::string(kEnd), 100), 70},
      {"end marker cut by the new end", 75, Padded(written + "End o", 75), 70},
      {"exactly the written length", 70, written, 70},
      // 70 > 60: the 30 bytes ending at 70 stay, starting inside "line5".
      {"smaller than the lines keeps the newest half of the new size", 60,
       Padded(written.substr(40, 30) + std::string(kEnd), 60), 30},
      // 70 > 21: the 10 bytes ending at 70 stay; the end marker is cut at 21.
      {"odd size: half rounds down", 21, written.substr(60, 10) + "End of trac", 10},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    LiveObjectBaseline live;
    objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>();
    // The lines are written at the default size, so each case resizes from position 70 with
    // nothing dropped before.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(TraceLine(*channel, "", "line" + std::to_string(i)), sOk);
    ASSERT_EQ(channel->SetSize(c.size), sOk);
    const std::vector<uint8_t> buffer = channel->TEST_Buffer();
    ASSERT_EQ(buffer.size(), c.size + 64u);
    EXPECT_EQ(AreaOf(buffer), c.area);
    EXPECT_EQ(channel->TEST_Position(), c.position);
    EXPECT_EQ(HeaderOf(buffer), ExpectedHeader(channel.get()));
  }
}

TEST(MemoryChannel, FailedGrowthChangesNothing) {
  LiveObjectBaseline live;
  // Declared outside the block so that it outlives the channel whose buffer it provides, and can
  // still be asked for its live blocks afterwards.
  CountingAllocator alloc;
  {
    objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>(&alloc);
    ASSERT_EQ(channel->SetSize(40), sOk);
    for (const char* line : {"aaaaaaaa", "bbbbbbbb", "cccccccc"}) ASSERT_EQ(TraceLine(*channel, "", line), sOk);
    const std::vector<uint8_t> before = channel->TEST_Buffer();

    alloc.FailAfter(0);
    EXPECT_EQ(channel->SetSize(0x40000), eOutOfMemory);
    // The level 200 differs from the current 1000, so a threshold stored before the resize
    // succeeded would show.
    const MemoryChannelSettings settings{200, 0x40000};
    EXPECT_EQ(channel->Configure(&settings), eOutOfMemory);
    EXPECT_EQ(channel->GetLevel(), 1000u);  // unchanged with the failed resize
    EXPECT_EQ(channel->TEST_Buffer(), before);

    // The area is still 40 bytes: these lines wrap inside it instead of
    // running past the end of the buffer.
    for (const char* line : {"dddddddd", "eeeeeeeeeeeeeeeeee", "ffffffff"}) {
      // From position 30 the first line ends at 40. The second needs 20 bytes, so [20, 40) moves
      // to the start and the line fills the area to 40 again. The third drops the older half once
      // more and ends at 30, leaving 10 bytes for the marker. The allocator is still set to fail,
      // so wrapping must work without a new buffer.
      ASSERT_EQ(TraceLine(*channel, "", line), sOk) << line;
    }
    const std::vector<uint8_t> after = channel->TEST_Buffer();
    ASSERT_EQ(after.size(), 40u + 64);
    EXPECT_EQ(AreaOf(after), std::string("eeeeeeeeeeeeeeeeee\r\nffffffff\r\nEnd of tra", 40));

    alloc.FailNever();
    // The failed calls must leave the channel able to grow once memory is available.
    EXPECT_EQ(channel->SetSize(0x40000), sOk);
    EXPECT_EQ(channel->TEST_Buffer().size(), 0x40000u + 64);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(MemoryChannel, ConfigureSetsSizeAndLevel) {
  LiveObjectBaseline live;
  objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>();
  const MemoryChannelSettings settings{300, 0x1000};
  EXPECT_EQ(channel->Configure(&settings), sOk);
  EXPECT_EQ(channel->GetLevel(), 300u);
  EXPECT_EQ(channel->TEST_Buffer().size(), 0x1000u + 64);
  // A null pointer is refused before anything is stored, so the level stays at 300.
  EXPECT_EQ(channel->Configure(nullptr), eInvalidArgument);
  EXPECT_EQ(channel->GetLevel(), 300u);
}

TEST(MemoryChannel, ConcurrentWritersKeepLinesWhole) {
  LiveObjectBaseline live;
  objptr_t<MemoryChannel> channel = NewHeapObject<MemoryChannel>();
  ASSERT_EQ(channel->SetSize(0x2000), sOk);
  constexpr int kThreads = 8;
  // The longest line, such as "T7\tline 1999 of thread 7\r\n", has 26 bytes, far below half of the
  // smaller area (2048). No writer should therefore see eBufferTooSmall, whatever the size at that
  // moment.
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&channel, t] {
      const std::string prefix = "T" + std::to_string(t) + "\t";
      for (int i = 0; i < kLines; ++i) {
        const std::string message = "line " + std::to_string(i) + " of thread " + std::to_string(t);
        EXPECT_EQ(TraceLine(*channel, prefix, message), sOk);
        if (t == 0 && i % 100 == 0) {
          // Multiples of 200 shrink the area and the other hundreds grow it. The last resize, at
          // 1900, leaves it at 0x2000.
          EXPECT_EQ(channel->SetSize(i % 200 == 0 ? 0x1000 : 0x2000), sOk);
          // Storing the value already set runs SetLevel alongside the writers without making a
          // line return sFalse.
          channel->SetLevel(1000);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // Everything before the position is whole lines (the first may be cut at
  // the front by a wrap), and "End of trace" follows the newest.
  const std::vector<uint8_t> buffer = channel->TEST_Buffer();
  // The buffer and the position are read under two separate locks and match only because the
  // writers have been joined.
  const uint32_t position = channel->TEST_Position();
  const std::string area = AreaOf(buffer);
  const std::string lines = area.substr(0, position);
  EXPECT_EQ(area.substr(position, 13), std::string(kEnd));
  // Skips the first line, which may be cut. If the cut fell between '\r' and '\n', the lone '\n'
  // is skipped together with the whole line after it.
  size_t start = lines.find("\r\n");
  ASSERT_NE(start, std::string::npos);
  start += 2;
  size_t whole = 0;
  while (start < lines.size()) {
    const size_t end = lines.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = lines.substr(start, end - start);
    ASSERT_EQ(line[0], 'T') << line;
    // The number between 'T' and the tab must come back at the end of the message. A line mixed
    // from two threads, with "T3" in front and "of thread 5" behind, fails here. Single-digit
    // thread numbers keep the search from matching a longer number.
    const std::string thread = line.substr(1, line.find('\t') - 1);
    EXPECT_NE(line.find("\tline "), std::string::npos) << line;
    EXPECT_NE(line.find(" of thread " + thread), std::string::npos) << line;
    ++whole;
    start = end + 2;
  }
  // Guards against a loop that checked next to nothing. Even the smallest half kept, 2048 bytes,
  // holds more than 70 lines of at most 26 bytes.
  EXPECT_GT(whole, 10u);
  EXPECT_EQ(HeaderOf(buffer), ExpectedHeader(channel.get()));
}

}  // namespace
}  // namespace zyn
