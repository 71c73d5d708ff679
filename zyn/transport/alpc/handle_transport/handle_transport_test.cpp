// Tests of the handle-transport block, with a second process whose handles
// travel both ways through the handle broker.
#include "zyn/transport/alpc/handle_transport/handle_transport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "testing/peer/peer_hex.h"
#include "testing/peer/peer_process.h"
#include "testing/tracers.h"

namespace zyn::transport::alpc {
namespace {

uint32_t ValueOf(win::HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

// A memory file counts as a regular file, so its handle passes the receiver's file check. The
// distinct text in each file lets a test tell which file a converted handle really names.
win::HANDLE FileWith(const std::string& text) {
  const int fd = ::memfd_create("handle-transport", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return win::HandleFromDescriptor(fd, 0x120089);
}

// Reads from offset 0 whatever the file position is, since a file that has just been written
// stands at its end. The 64 bytes are more than any text used in these tests.
std::string ReadHere(win::HANDLE h) {
  char buffer[64];
  const ssize_t n = ::pread(win::DescriptorOfHandle(h), buffer, sizeof buffer, 0);
  return n < 0 ? std::string("<unreadable>") : std::string(buffer, static_cast<size_t>(n));
}

// Commands to the peer are words separated by spaces, so file contents are passed as hex to stay
// one word.
std::string Hex(const std::string& text) { return zyn::testing::ToHex(std::vector<uint8_t>(text.begin(), text.end())); }

std::optional<range_t<const uint8_t>> Range(const std::vector<uint8_t>& bytes) {
  return range_t<const uint8_t>(bytes.data(), bytes.data() + bytes.size());
}

// Sets up two processes that can each duplicate handles into or out of the other. This process
// holds the peer as `m_process`; the peer holds this process under the value kept in `m_usInPeer`,
// which means something only inside the peer and is passed back to it as text.
class HandlePassing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both brokers are started before either process opens the other. The ASSERT forms stop the
    // set-up at the first failure, so no test runs with half of the pair.
    ASSERT_EQ(win::StartHandleBroker(), win::ERROR_SUCCESS);
    ASSERT_TRUE(m_peer.Start());
    ASSERT_EQ(m_peer.Call("broker-start"), "ok");
    win::HANDLE process = win::OpenProcess(win::PROCESS_DUP_HANDLE, false, m_peer.pid());
    ASSERT_NE(process, nullptr) << win::GetLastError();
    // The shared owner lets the same process handle serve the conversion call and the holder that
    // later closes the values in the peer.
    m_process = std::make_shared<PeerProcessHandle>(process);
    const std::string reply = m_peer.Call("open-process " + std::to_string(::getpid()));
    ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    m_usInPeer = reply.substr(3);
  }
  // A new file of the peer holding `text`; its value there.
  uint32_t PeerFile(const std::string& text) {
    const std::string reply = m_peer.Call("handle-make " + Hex(text));
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    return static_cast<uint32_t>(std::stoul(reply.substr(3)));
  }
  // The peer puts its handle `value` into this process; the value here.
  uint32_t PutByPeer(uint32_t value) {
    const std::string reply = m_peer.Call("put " + m_usInPeer + " " + std::to_string(value));
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    return static_cast<uint32_t>(std::stoul(reply.substr(3)));
  }

  testing::PeerProcess m_peer;
  std::shared_ptr<PeerProcessHandle> m_process;
  std::string m_usInPeer;
  testing::CapturingTracer m_tracer;
};

TEST_F(HandlePassing, ThirtyThreeHandlesGoIntoThePeerWithTwoMaskWords) {
  std::vector<win::HANDLE> mine;
  std::vector<uint32_t> values;
  // 33 is the smallest count that needs a second mask word: (33 + 31) / 32 = 2, while 32 handles
  // still fit in one.
  for (int i = 0; i < 33; ++i) {
    mine.push_back(FileWith("out" + std::to_string(i)));
    values.push_back(ValueOf(mine.back()));
  }
  RemoteHandlesHolder holder(m_process, &m_tracer);
  HandleTransportBlock block;
  ASSERT_EQ(ConvertOutgoingHandles(values, m_process, holder, &m_tracer, &block), sOk);
  // Handles 0 to 31 fill the first word and handle 32 is bit 0 of the second. A full mask also
  // shows that no handle fell back to being sent as is.
  EXPECT_EQ(block.mask, (std::vector<uint32_t>{0xFFFFFFFFu, 0x1u}));
  EXPECT_EQ(holder.size(), 33u);
  const std::vector<uint8_t> bytes = EncodeHandleTransportBlock(block);
  EXPECT_EQ(bytes.size(), 4u + 2 * 4 + 33 * 4);
  // The little-endian count, then the two mask words; the values start at byte 12.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            (std::vector<uint8_t>{33, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}));
  // The first handle and the two on either side of the word boundary, read inside the peer by
  // their converted values.
  for (int i : {0, 31, 32}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m_peer.Call("handle-read " + std::to_string(block.values[i])), "ok " + Hex("out" + std::to_string(i)));
  }
  holder.Clear();
  // The block still has the number after Clear, so the peer can be asked about it and must answer
  // that it is no longer open.
  EXPECT_EQ(m_peer.Call("handle-open " + std::to_string(block.values[32])), "ok 0");
  for (win::HANDLE h : mine) win::CloseHandle(h);
}

TEST_F(HandlePassing, WithoutAPeerProcessValuesGoAsTheyAre) {
  win::HANDLE mine = FileWith("x");
  RemoteHandlesHolder holder(nullptr, &m_tracer);
  HandleTransportBlock block;
  const uint32_t values[] = {ValueOf(mine)};
  ASSERT_EQ(ConvertOutgoingHandles(values, nullptr, holder, &m_tracer, &block), sOk);
  EXPECT_EQ(block.mask, std::vector<uint32_t>{0});
  EXPECT_EQ(block.values, std::vector<uint32_t>{ValueOf(mine)});
  EXPECT_TRUE(m_tracer.Contains("no remote process handle to convert handles - send as is"));
  // The receiver then needs a process handle of its own.
  LocalHandlesHolder here;
  // The bit is clear, so the value would have to be taken out of the peer's process, and with a
  // null process handle that fails before any duplication is tried.
  EXPECT_EQ(ConvertIncomingHandles(block, nullptr, m_peer.pid(), here, &m_tracer), eUnexpected);
  win::CloseHandle(mine);
}

TEST_F(HandlePassing, IncomingHandlesBothWaysAndClaimedOnce) {
  HandleTransportBlock block;
  // The mask is sized by hand for 33 values, because the loop below sets bits in place while the
  // values are appended.
  block.mask.assign(2, 0);
  for (uint32_t i = 0; i < 33; ++i) {
    const uint32_t there = PeerFile("in" + std::to_string(i));
    // Alternating the two routes gives the mask words 0x55555555 and 1: 17 values are put here by
    // the peer and 16 stay in it, so a bit read at the wrong index would send a value down the
    // wrong route.
    if (i % 2 == 0) {
      block.values.push_back(PutByPeer(there));  // already here
      block.mask[i / 32] |= 1u << (i % 32);
    } else {
      block.values.push_back(there);  // to be taken out of the peer
    }
  }
  const std::vector<uint8_t> bytes = EncodeHandleTransportBlock(block);
  HandleTransportBlock decoded;
  ASSERT_EQ(DecodeHandleTransportBlock(Range(bytes), &decoded, &m_tracer), sOk);
  EXPECT_EQ(decoded.mask, block.mask);
  EXPECT_EQ(decoded.values, block.values);

  LocalHandlesHolder here;
  ASSERT_EQ(ConvertIncomingHandles(decoded, m_process->get(), m_peer.pid(), here, &m_tracer), sOk);
  ASSERT_EQ(here.size(), 33u);
  // Compares contents by index, which proves that the order is kept across both routes.
  for (uint32_t i = 0; i < 33; ++i) EXPECT_EQ(ReadHere(here[i]), "in" + std::to_string(i)) << i;

  // A value put in vouches for one message only.
  LocalHandlesHolder again;
  // Value 0 is marked as already here and its claim was used up by the first conversion, so the
  // call stops there. The unmarked values are not what makes it fail.
  EXPECT_EQ(ConvertIncomingHandles(decoded, m_process->get(), m_peer.pid(), again, &m_tracer), eUnexpected);
}

// Each case sets the mask bit, so the value is looked up in this process, and each must be refused
// by the claim: the first was never put here by the peer, the second is real but is presented
// under this process's id instead of the peer's, and the third is no handle at all.
TEST_F(HandlePassing, AValueMarkedHereMustHaveBeenPutByThisPeer) {
  win::HANDLE own = FileWith("mine");
  struct Case {
    const char* name;
    uint32_t value;
    uint32_t peerPid;
  };
  const uint32_t put = PutByPeer(PeerFile("theirs"));
  const Case cases[] = {
      {"this process's own handle", ValueOf(own), static_cast<uint32_t>(m_peer.pid())},
      {"a value put by another peer", put, static_cast<uint32_t>(::getpid())},
      {"a value that names nothing", 0x7FFFFFF0u, static_cast<uint32_t>(m_peer.pid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleTransportBlock block{{1u}, {c.value}};
    LocalHandlesHolder here;
    EXPECT_EQ(ConvertIncomingHandles(block, m_process->get(), c.peerPid, here, &m_tracer), eUnexpected);
  }
  win::CloseHandle(own);
}

TEST(HandleTransportBlockTest, DecodeSizes) {
  // The count is written separately from the number of words that follow, so a case can make them
  // disagree. Only the low 16 bits of `n` are stored, which is enough for the counts used here.
  auto block = [](uint32_t n, size_t words, size_t values) {
    std::vector<uint8_t> b = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0};
    b.resize(4 + 4 * (words + values), 0xAB);
    return b;
  };
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> bytes;
    result_t expected;
    size_t count;
  };
  // Both short 33-handle cases carry 34 words, 136 bytes, where 2 + 33 words, 140 bytes, are
  // required; the decoder compares only the total, so a missing mask word and a missing value look
  // the same to it.
  const Case cases[] = {
      {"absent", std::nullopt, sOk, 0},
      {"empty", std::vector<uint8_t>{}, sOk, 0},
      {"count 0", std::vector<uint8_t>{0, 0, 0, 0}, sOk, 0},
      {"three bytes", std::vector<uint8_t>{1, 0, 0}, eBufferTooSmall, 0},
      {"one handle", block(1, 1, 1), sOk, 1},
      {"33 handles", block(33, 2, 33), sOk, 33},
      {"33 handles with one mask word", block(33, 1, 33), eInvalidSize, 0},
      {"one value short", block(33, 2, 32), eInvalidSize, 0},
      {"one byte over",
       [] {
         // 13 bytes: the count, the 8 that one handle needs, and one more. The size must match
         // exactly, so trailing bytes are refused too.
         auto b = std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
         return b;
       }(),
       eInvalidSize, 0},
      {"a count beyond the bytes", std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, eInvalidSize, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleTransportBlock out;
    std::optional<range_t<const uint8_t>> in;
    // The range only points into the case's vector, which outlives the call. An absent vector
    // leaves `in` empty, which differs from a range of size 0.
    if (c.bytes) in = Range(*c.bytes);
    EXPECT_EQ(DecodeHandleTransportBlock(in, &out, nullptr), c.expected);
    EXPECT_EQ(out.values.size(), c.count);
    // Failing cases expect a count of 0, for which the mask must have 0 words as well, so a
    // rejected block has to come back empty in both parts.
    EXPECT_EQ(out.mask.size(), HandleMaskWords(static_cast<uint32_t>(c.count)));
  }
}

}  // namespace
}  // namespace zyn::transport::alpc
