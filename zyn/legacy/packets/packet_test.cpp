/*
 * Checks the legacy packet format from both ends: RpcProtocolProcessorOut sizes and writes a
 * packet, RpcProtocolProcessorIn parses one, and the results are compared byte by byte or field by
 * field. Small builders assemble packets by hand, so a test can declare sizes and counts that do
 * not match the bytes that follow. The handle tests parse first, then call PrepareHandles, and
 * read the outcome from PreparedHandles; this process plays the sender as well as the receiver
 * there. The last test follows the ownership of handles in a HandleVector by counting open
 * handles.
 */
#include "zyn/legacy/packets/packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/broker/broker.h"
#include "testing/tracers.h"

namespace zyn::legacy {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, as in the packet: the size 8 becomes 08 00.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Written low byte first, 0x0330EDEC gives the leading bytes EC ED 30 03.
Bytes Signature() {
  Bytes b;
  Put32(b, 0x0330EDECu);
  return b;
}
// A block {tag, declared size, content}.
void Block(Bytes& b, uint16_t tag, uint16_t size, const Bytes& content) {
  // The declared size is written as given and not taken from content.size(), so a case can
  // announce 10 bytes and supply 3.
  Put16(b, tag);
  Put16(b, size);
  b.insert(b.end(), content.begin(), content.end());
}
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) Put32(b, w);
  return b;
}
// The content of a FileHandles block of `n` handles (all zero), `size` bytes.
Bytes HandleBlock(uint32_t n, size_t size) {
  // The count comes first and zeros fill the rest up to `size`, so mask words and handle values
  // are all zero. `size` has to be at least 4, or the resize would cut into the count.
  Bytes b;
  Put32(b, n);
  b.resize(size, 0);
  return b;
}

TEST(LegacyPacket, ExamplePacketIsWrittenByteForByte) {
  // Call id 1, parent 0, data "abc", laid out field by field.
  Bytes expected = Signature();
  Block(expected, 2, 8, Words({1, 0}));
  Block(expected, 1, 3, Bytes{'a', 'b', 'c'});
  const Bytes literal = {0xEC, 0xED, 0x30, 0x03, 0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x61, 0x62, 0x63};
  // The builders are checked against a plain literal first, because the later tests rely on them
  // for their input.
  ASSERT_EQ(expected, literal);

  const uint8_t data[] = {'a', 'b', 'c'};
  RpcProtocolProcessorOut out(nullptr);
  out.SetCallIdentification(1, 0);
  out.SetCallData(make_range(data, 3));
  // 4 bytes of signature, 4 + 8 for the call identification and 4 + 3 for the data make 23.
  ASSERT_EQ(out.GetPacketSize(), literal.size());
  Bytes packet(out.GetPacketSize());
  ASSERT_EQ(out.ConstructPacket(packet.data(), packet.size()), sOk);
  EXPECT_EQ(packet, literal);

  // No sender process is given; this packet carries no handles to take out of one.
  RpcProtocolProcessorIn in(nullptr, nullptr, false);
  ASSERT_EQ(in.ParsePacket(packet.data(), packet.size()), sOk);
  EXPECT_EQ(in.flags(), kPacketHasCallData | kPacketHasCallIdentification);
  EXPECT_EQ(in.callId(), 1u);
  EXPECT_EQ(in.parentCallId(), 0u);
  EXPECT_EQ(Bytes(in.GetCallData().begin(), in.GetCallData().end()), Bytes({'a', 'b', 'c'}));

  // Too small a buffer is refused, traced.
  zyn::testing::CapturingTracer tracer;
  RpcProtocolProcessorOut small(&tracer);
  small.SetCallData(make_range(data, 3));
  // Eight bytes hold the signature and the header of the call data block exactly, so the write of
  // the three data bytes is the step that fails, as the trace text shows.
  Bytes room(8);
  EXPECT_EQ(small.ConstructPacket(room.data(), room.size()), eBufferTooSmall);
  EXPECT_TRUE(tracer.Contains("rmt\tFailed WriteToBuffer(buffer, size, m_callData.data(), n)"));
}

TEST(LegacyPacket, ParseTable) {
  // `flags` is compared for accepted packets alone; the 0 in the refused rows is not checked.
  struct Case {
    const char* name;
    Bytes packet;
    result_t result;
    uint32_t flags;
  };
  std::vector<Case> cases;
  cases.push_back({"signature only", Signature(), sOk, 0});
  cases.push_back({"wrong signature", Words({0x0330EDEDu}), eInvalidSignature, 0});
  cases.push_back({"short signature", Bytes{0xEC, 0xED}, eBufferTooSmall, 0});
  {
    Bytes b = Signature();
    Block(b, 2, 8, Words({5, 4}));
    Block(b, 7, 5, Bytes{1, 2, 3, 4, 5});
    Block(b, 1, 1, Bytes{9});
    cases.push_back({"unknown tag 7 skipped", b, sOk, kPacketHasCallData | kPacketHasCallIdentification});
  }
  {
    Bytes b = Signature();
    // 33 handles need the count (4), two 32-bit mask words (8) and 33 values of 4 bytes (132): 144
    // bytes. The next case is one byte short of that and must be refused.
    Block(b, 3, 144, HandleBlock(33, 144));
    cases.push_back({"33 handles in 144 bytes", b, sOk, kPacketHasFileHandles});
  }
  {
    Bytes b = Signature();
    Block(b, 3, 143, HandleBlock(33, 143));
    cases.push_back({"33 handles in 143 bytes", b, eInvalidSignature, 0});
  }
  {
    Bytes b = Signature();
    // Four bytes for each of 0x40000000 handles are 2^32, which is 0 in 32-bit arithmetic. The
    // case fails if the size check wraps like that and takes the 8 bytes for enough.
    Block(b, 3, 8, HandleBlock(0x40000000u, 8));
    cases.push_back({"n = 0x40000000", b, eInvalidSignature, 0});
  }
  {
    Bytes b = Signature();
    // Here rounding up to whole mask words is the danger: 0xFFFFFFFF + 31 wraps to 30 in 32 bits,
    // which would give no mask words at all. The declared 0xFFFF stands for the 64 bytes present.
    Block(b, 3, 0xFFFF, HandleBlock(0xFFFFFFFFu, 64));
    cases.push_back({"n = 0xFFFFFFFF in the rest", b, eInvalidSignature, 0});
  }
  {
    // The old reading took the parent id from the next block's bytes.
    Bytes b = Signature();
    Block(b, 2, 4, Words({7}));
    Block(b, 1, 4, Bytes{1, 2, 3, 4});
    cases.push_back({"tag 2 of 4 bytes", b, eInvalidSize, 0});
  }
  {
    Bytes b = Signature();
    // Tag 2 must have exactly 8 bytes. A surplus is refused here, while tag 3 lets one pass.
    Block(b, 2, 12, Words({7, 8, 9}));
    cases.push_back({"tag 2 of 12 bytes", b, eInvalidSize, 0});
  }
  {
    Bytes b = Signature();
    // Two bytes cannot hold even the count, which gives eInvalidSize; a count too large for its
    // block gives eInvalidSignature.
    Block(b, 3, 2, Bytes{1, 0});
    Block(b, 1, 4, Bytes{1, 2, 3, 4});
    cases.push_back({"tag 3 of 2 bytes", b, eInvalidSize, 0});
  }
  {
    Bytes b = Signature();
    Block(b, 1, 10, Bytes{1, 2, 3});
    cases.push_back({"block larger than the packet", b, eInvalidSize, 0});
  }
  {
    Bytes b = Signature();
    // The packet ends after the tag, before the size field.
    Put16(b, 1);
    cases.push_back({"block header cut", b, eBufferTooSmall, 0});
  }
  {
    Bytes b = Signature();
    Block(b, 1, 0xFFFF, Bytes(100, 0x5A));
    cases.push_back({"0xFFFF takes the rest", b, sOk, kPacketHasCallData});
  }
  {
    Bytes b = Signature();
    // The rest of the packet is 8 bytes, so the exact size rule of tag 2 still holds after 0xFFFF
    // is resolved.
    Block(b, 2, 0xFFFF, Words({3, 4}));
    cases.push_back({"tag 2 running to the end", b, sOk, kPacketHasCallIdentification});
  }
  {
    Bytes b = Signature();
    // A count of 0 needs 4 bytes; the other 8 are passed over. The flag is set although the list
    // is empty.
    Block(b, 3, 12, Bytes{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2});
    cases.push_back({"no handles, surplus skipped", b, sOk, kPacketHasFileHandles});
  }
  // Copying and in place alike; in place, the call data is the packet's own
  // bytes and the holder lives as long as the processor.
  for (const bool inPlace : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (inPlace ? ", in place" : ", copied"));
      zyn::testing::CapturingTracer tracer;
      auto holder = std::make_shared<int>(0);
      // The weak pointer sees whether the processor still keeps the holder without keeping it
      // alive itself.
      const std::weak_ptr<int> watch = holder;
      if (!inPlace) holder.reset();  // only the in-place parse is handed one
      {
        RpcProtocolProcessorIn in(&tracer, nullptr, false);
        EXPECT_EQ(inPlace ? in.ParsePacketInPlace(c.packet.data(), c.packet.size(), std::move(holder))
                          : in.ParsePacket(c.packet.data(), c.packet.size()),
                  c.result);
        if (c.result == sOk) {
          EXPECT_EQ(in.flags(), c.flags);
          const range_t<const uint8_t> data = in.GetCallData();
          // True when the call data lies within the packet's own buffer: expected for the in-place
          // parse, while a copy must lie elsewhere.
          const bool inPacket = data.begin() >= c.packet.data() && data.end() <= c.packet.data() + c.packet.size();
          if ((c.flags & kPacketHasCallData) != 0) {
            EXPECT_EQ(inPacket, inPlace);
          }
        } else {
          // A refused packet must leave a trace, and the last record has to be the error.
          ASSERT_FALSE(tracer.records().empty());
          EXPECT_EQ(tracer.records().back().level, ITracer::tlERR);
        }
        // The local pointer was moved away, so a live holder means the processor has it. This is
        // checked for refused packets too.
        EXPECT_EQ(!watch.expired(), inPlace) << "the holder is kept while the processor lives";
      }
      EXPECT_TRUE(watch.expired());
    }
  }
}

TEST(LegacyPacket, UnknownBlockIsTracedAndLaterBlocksWin) {
  Bytes b = Signature();
  Block(b, 2, 8, Words({5, 4}));
  Block(b, 7, 5, Bytes{1, 2, 3, 4, 5});
  // A second identification block replaces both ids of the first, 5 and 4, with 6 and 0.
  Block(b, 2, 8, Words({6, 0}));
  Block(b, 1, 1, Bytes{9});
  zyn::testing::CapturingTracer tracer;
  RpcProtocolProcessorIn in(&tracer, nullptr, false);
  ASSERT_EQ(in.ParsePacket(b.data(), b.size()), sOk);
  EXPECT_EQ(in.callId(), 6u);
  EXPECT_EQ(in.parentCallId(), 0u);
  // One record in all: the unknown block is reported, the repeated tag 2 is not.
  ASSERT_EQ(tracer.records().size(), 1u);
  EXPECT_EQ(tracer.records()[0].level, ITracer::tlINF);
  EXPECT_EQ(tracer.records()[0].text, "rmt\tRpcProtocolProcessorIn::ParsePacket: unknown block 7, size 5 - skip");
}

TEST(LegacyPacket, LargeCallDataRoundTrips) {
  // 70000 does not fit the 16-bit size field, whose largest value is 65535.
  Bytes data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  RpcProtocolProcessorOut out(nullptr);
  out.SetCallIdentification(9, 8);
  out.SetCallData(make_range(data.data(), data.size()));
  Bytes packet(out.GetPacketSize());
  // Signature 4, identification block 4 + 8, call data header 4, then the data. The header
  // therefore starts at offset 16 and its size field at 18.
  ASSERT_EQ(packet.size(), 4u + 12u + 4u + 70000u);
  ASSERT_EQ(out.ConstructPacket(packet.data(), packet.size()), sOk);
  // The size field of the call data says "all the rest".
  EXPECT_EQ(packet[16], 1);
  EXPECT_EQ(packet[18], 0xFF);
  EXPECT_EQ(packet[19], 0xFF);
  RpcProtocolProcessorIn in(nullptr, nullptr, false);
  ASSERT_EQ(in.ParsePacket(packet.data(), packet.size()), sOk);
  EXPECT_EQ(Bytes(in.GetCallData().begin(), in.GetCallData().end()), data);
  EXPECT_EQ(in.callId(), 9u);
  EXPECT_EQ(in.parentCallId(), 8u);
}

// Call data given as a copied head and a borrowed rest is written byte for
// byte as the two joined, whatever the split; a head past the bound is refused.
TEST(LegacyPacket, CallDataInTwoPiecesIsTheJoinedBytes) {
  struct Case {
    size_t head, data;
  };
  // The sums sit around the limit of the size field: 12 + 65523 is 65535, the very value that also
  // means "the rest", and 1 + 70000 lies beyond it. The small rows leave one piece or both empty.
  const Case cases[] = {{0, 0}, {0, 3}, {12, 0}, {12, 3}, {1, 70000}, {RpcProtocolProcessorOut::kMaxCallHead, 65531},
                        {12, 65523}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.head << " + " << c.data);
    Bytes joined(c.head + c.data);
    for (size_t i = 0; i < joined.size(); ++i) joined[i] = static_cast<uint8_t>(i * 13 + 1);
    RpcProtocolProcessorOut one(nullptr), two(nullptr);
    one.SetCallIdentification(5, 4);
    two.SetCallIdentification(5, 4);
    one.SetCallData(make_range(joined.data(), joined.size()));
    // Both pieces point into `joined`, which has to outlive ConstructPacket because the second
    // piece is borrowed.
    ASSERT_EQ(two.SetCallData(make_range(joined.data(), c.head), make_range(joined.data() + c.head, c.data)), sOk);
    ASSERT_EQ(two.GetPacketSize(), one.GetPacketSize());
    Bytes expected(one.GetPacketSize()), packet(two.GetPacketSize());
    ASSERT_EQ(one.ConstructPacket(expected.data(), expected.size()), sOk);
    ASSERT_EQ(two.ConstructPacket(packet.data(), packet.size()), sOk);
    EXPECT_EQ(packet, expected);
  }
  // One byte more than the largest head, with an empty rest, so the head's length alone causes the
  // refusal.
  const Bytes big(RpcProtocolProcessorOut::kMaxCallHead + 1);
  RpcProtocolProcessorOut out(nullptr);
  EXPECT_EQ(out.SetCallData(make_range(big.data(), big.size()), {}), eInvalidArgument);
}

// A file of this process holding `text`.
win::HANDLE MakeFile(const std::string& text) {
  // The file exists in memory without a path. The returned handle belongs to the caller, who
  // closes it.
  const int fd = ::memfd_create("legacy-packet", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return win::HandleFromDescriptor(fd, 0x120089);
}

TEST(LegacyPacket, OwnHandlesTravelWithMaskClearAndAreTakenOut) {
  // 33 is one more than a 32-bit mask word covers, so the packet needs a second word.
  win::HANDLE files[33];
  for (auto& f : files) f = MakeFile("x");
  RpcProtocolProcessorOut out(nullptr);
  out.SetFileHandles(make_range<const win::HANDLE>(files, 33));
  Bytes packet(out.GetPacketSize());
  // Signature 4, block header and count 8, two mask words 8, and 33 * 4 = 132 for the values.
  ASSERT_EQ(packet.size(), 4u + 8u + 8u + 132u);
  ASSERT_EQ(out.ConstructPacket(packet.data(), packet.size()), sOk);

  // The sender is this process itself here.
  RpcProtocolProcessorIn in(nullptr, win::GetCurrentProcess(), false);
  ASSERT_EQ(in.ParsePacket(packet.data(), packet.size()), sOk);
  ASSERT_EQ(in.fileHandles().size(), 33u);
  for (size_t i = 0; i < 33; ++i) EXPECT_FALSE(in.IsMarkedValidHere(i));
  ASSERT_EQ(in.PrepareHandles(), sOk);
  ASSERT_EQ(in.PreparedHandles().size(), 33u);
  for (size_t i = 0; i < 33; ++i) {
    // Each prepared handle has a new value but names the same file: it is a duplicate, and the
    // sender's own handle stays open.
    EXPECT_NE(in.PreparedHandles().Get(i), files[i]);
    EXPECT_TRUE(win::CompareObjectHandles(in.PreparedHandles().Get(i), files[i]));
  }
  for (auto f : files) win::CloseHandle(f);
}

TEST(LegacyPacket, HandleMarkedValidThatNoPeerPutHereIsRefused) {
  win::HANDLE mine = MakeFile("mine");
  Bytes b = Signature();
  // One handle, mask bit 0 set, then the value of a handle this process opened itself.
  Bytes content = Words({1, 1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mine))});
  Block(b, 3, static_cast<uint16_t>(content.size()), content);
  for (bool takeAsIs : {false, true}) {
    SCOPED_TRACE(takeAsIs ? "client" : "server");
    zyn::testing::CapturingTracer tracer;
    {
      // The inner scope destroys the processor before `mine` is checked, so a close in its
      // destructor would show.
      RpcProtocolProcessorIn in(&tracer, win::GetCurrentProcess(), takeAsIs);
      ASSERT_EQ(in.ParsePacket(b.data(), b.size()), sOk);
      EXPECT_EQ(in.PrepareHandles(), eAccessDenied);
    }
    EXPECT_TRUE(tracer.Contains("was not put into this process by the peer"));
    // Our own handle was neither adopted nor closed.
    EXPECT_EQ(win::DescriptorOfHandle(mine) >= 0, true);
  }
  win::CloseHandle(mine);
}

TEST(LegacyPacket, HandleThatCannotBeTakenOutFailsAndKeepsThePreparedOnes) {
  win::HANDLE good = MakeFile("g");
  Bytes b = Signature();
  // Two handles with a clear mask: the first can be duplicated, the second, 0x7FFFFFF0 or
  // 2147483632, names nothing open.
  Bytes content = Words({2, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(good)), 0x7FFFFFF0u});
  Block(b, 3, static_cast<uint16_t>(content.size()), content);
  zyn::testing::CapturingTracer tracer;
  RpcProtocolProcessorIn in(&tracer, win::GetCurrentProcess(), false);
  ASSERT_EQ(in.ParsePacket(b.data(), b.size()), sOk);
  EXPECT_EQ(in.PrepareHandles(), eUnexpected);
  EXPECT_TRUE(win::CompareObjectHandles(in.PreparedHandles().Get(0), good));
  // The failed slot holds INVALID_HANDLE_VALUE, not null, and the slot before it keeps its
  // duplicate.
  EXPECT_EQ(in.PreparedHandles().Get(1), win::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(tracer.Contains("cannot convert remote handle 2147483632"));
  win::CloseHandle(good);
}

TEST(LegacyPacket, HandleVectorOwnsItsSlots) {
  // Taken before any file is made, so a handle leaked or closed twice would change the final
  // count.
  const size_t before = win::test_hooks::OpenHandleCount();
  {
    HandleVector v;
    ASSERT_EQ(v.Reset(3), sOk);
    v.Set(0, MakeFile("a"));
    v.Set(1, MakeFile("b"));
    // Release hands the handle to the caller and empties the slot, so the vector will not close it
    // again.
    win::HANDLE out = v.Release(1);
    EXPECT_EQ(v.Get(1), win::INVALID_HANDLE_VALUE);
    win::CloseHandle(out);
    v.Set(0, MakeFile("c"));  // closes "a"
    // The move leaves `v` without slots, so `moved` alone closes what is left, "c".
    HandleVector moved = std::move(v);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(moved.size(), 3u);
  }
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), before);
}

}  // namespace
}  // namespace zyn::legacy
