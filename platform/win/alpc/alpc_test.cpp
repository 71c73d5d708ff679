/*
 * Tests ALPC ports end to end: connecting and refusing, requests, replies and datagrams, shared
 * section views, impersonation, completion ports and what ntdll exports. Tests that need a second
 * process start a helper that serves a port; the others hold both ends in this process, mostly on
 * one thread, which works because connecting returns before the server has decided. Message is the
 * buffer that the fixture's helpers send from and receive into, and OwnSection is a section with
 * its mapped view. A section can be handed out again once its owner has deleted it and the
 * receiver has given its view back, and the section tests vary the order of those two steps.
 */
#include "platform/win/alpc/alpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/alpc/testing/echo_server.h"
#include "platform/win/core/error.h"
#include "platform/win/module/module.h"
#include "platform/win/sync/token.h"
#include "testing/peer/peer_process.h"
#include "testing/runtime_root_fixture.h"

namespace win {
namespace {

using alpc_testing::MakeName;

// The byte arrays are cast to structures that need more than byte alignment, hence the alignas.
// The constructor reserves slots for the security, view and context attributes, which take 96
// bytes with their header and so fit the 256 here.
struct alignas(16) Message {
  uint8_t bytes[kAlpcMaxMessageLength] = {};
  uint8_t attributeBytes[256] = {};
  Message() { (void)AlpcInitializeMessageAttribute(0xE0000000u, attributes(), sizeof attributeBytes, nullptr); }
  PORT_MESSAGE* header() { return reinterpret_cast<PORT_MESSAGE*>(bytes); }
  uint8_t* data() { return bytes + sizeof(PORT_MESSAGE); }
  ALPC_MESSAGE_ATTRIBUTES* attributes() { return reinterpret_cast<ALPC_MESSAGE_ATTRIBUTES*>(attributeBytes); }
  // Points into attributeBytes, so the result lives as long as the Message. The slot exists
  // whether or not a message brought a view; ValidAttributes tells whether its contents count.
  ALPC_DATA_VIEW_ATTR* view() {
    return static_cast<ALPC_DATA_VIEW_ATTR*>(AlpcGetMessageAttribute(attributes(), ALPC_MESSAGE_VIEW_ATTRIBUTE));
  }
  ALPC_SECURITY_ATTR* security() {
    return static_cast<ALPC_SECURITY_ATTR*>(AlpcGetMessageAttribute(attributes(), ALPC_MESSAGE_SECURITY_ATTRIBUTE));
  }
  // Clears the header, so an id or sender left from an earlier receive does not travel, and sets
  // both lengths: 24 data bytes give a TotalLength of 64 with the 40-byte header. The attributes
  // stay as they were. `length` is not checked, so header and data together must fit
  // kAlpcMaxMessageLength.
  void Fill(size_t length, uint8_t value) {
    std::memset(header(), 0, sizeof(PORT_MESSAGE));
    header()->DataLength = static_cast<uint16_t>(length);
    header()->TotalLength = static_cast<uint16_t>(length + sizeof(PORT_MESSAGE));
    std::memset(data(), value, length);
  }
  // Copies the eight bytes out, so `at` needs no alignment; it must leave eight bytes inside the
  // buffer.
  uint64_t Word(size_t at) {
    uint64_t v;
    std::memcpy(&v, data() + at, 8);
    return v;
  }
};

// The low byte of Type holds the message kind. The mask drops the bits above it, so results
// compare directly with the LPC_ constants.
uint16_t TypeOf(Message& m) { return m.header()->Type & 0xFF; }

// The peer helper's command that serves the port `name` (ASCII).
std::string Serve(const std::u16string& name) {
  // Hex keeps the name one word on the command line, although "RPC Control" contains a space. Each
  // UTF-16 unit is narrowed to one byte first, which is why the name has to be ASCII.
  return "alpc-serve " + zyn::testing::ToHex(std::vector<uint8_t>(name.begin(), name.end()));
}

// Which status a caller sees when its peer dies can depend on how far the call had got, so the
// tests accept a set of codes instead of one. NTSTATUS is signed and the codes are unsigned
// literals, hence the cast.
bool IsLostStatus(NTSTATUS s) {
  const uint32_t u = static_cast<uint32_t>(s);
  for (uint32_t lost : {0xC000020Cu, 0xC0000236u, 0xC0000237u, 0xC000023Au, 0xC0000241u, 0xC0000246u, 0x80000025u,
                        0xC0000041u, 0xC00000D0u, 0xC0000259u}) {
    if (u == lost) return true;
  }
  return false;
}

// A section of `port` with its view, the first `filled` bytes set to `value`.
struct OwnSection {
  // Make stores the port here because Delete has to name the same port for both the view and the
  // section.
  HANDLE port = nullptr, section = nullptr;
  ALPC_DATA_VIEW_ATTR view{};
  uint8_t* bytes() { return static_cast<uint8_t*>(view.ViewBase); }
  // Asks for `size` bytes, then maps the `actual` size the call reported, so the view may be
  // longer than asked. `filled` must not exceed that; 0 leaves the bytes as they were handed out,
  // which the test of cleared sections needs. On failure the status comes back and nothing is
  // filled.
  NTSTATUS Make(HANDLE on, size_t size, uint8_t value, size_t filled) {
    port = on;
    size_t actual = 0;
    NTSTATUS s = NtAlpcCreatePortSection(on, ALPC_SECTIONFLG_NO_SECTION_HANDLE, nullptr, size, &section, &actual);
    if (s != STATUS_SUCCESS) return s;
    view = ALPC_DATA_VIEW_ATTR{0, section, nullptr, actual};
    s = NtAlpcCreateSectionView(on, 0, &view);
    if (s == STATUS_SUCCESS) std::memset(bytes(), value, filled);
    return s;
  }
  // The view goes first, then the section's handle. Views the peer received stay mapped, which the
  // reuse tests rely on. `view.ViewBase` keeps its old value but no longer points at this mapping.
  void Delete() {
    EXPECT_EQ(NtAlpcDeleteSectionView(port, 0, view.ViewBase), STATUS_SUCCESS);
    EXPECT_EQ(NtAlpcDeletePortSection(port, 0, section), STATUS_SUCCESS);
  }
  // A message that sends the first `size` bytes of the view.
  void Attach(Message& m, size_t size) {
    *m.view() = ALPC_DATA_VIEW_ATTR{0, section, view.ViewBase, size};
    // Overwrites the valid mask, so the view is the one attribute that travels. Fill does not
    // touch the attributes, so the two calls may come in either order.
    m.attributes()->ValidAttributes = ALPC_MESSAGE_VIEW_ATTRIBUTE;
  }
};

// An empty range passes, so a size of 0 would prove nothing.
bool AllAre(const void* bytes, size_t size, uint8_t value) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  return std::all_of(b, b + size, [value](uint8_t c) { return c == value; });
}

class AlpcTest : public zyn::testing::RuntimeRootTest {
 protected:
  // The process id keeps test processes that run side by side apart: pid 4321 and the tail Echo
  // give \RPC Control\Test4321-Echo. Within one process, tails must differ while their ports are
  // open.
  std::u16string Name(const std::u16string& tail) {
    const std::string pid = std::to_string(::getpid());
    return u"\\RPC Control\\Test" + std::u16string(pid.begin(), pid.end()) + u"-" + tail;
  }

  // Connects with `level` and returns the port; the acceptance (or
  // refusal) is the port's first receive.
  NTSTATUS Connect(const std::u16string& name, HANDLE* port, uint32_t level = 2) {
    UNICODE_STRING n = MakeName(name);
    ALPC_PORT_ATTRIBUTES pa{};
    pa.Flags = 0xB0000;
    // 12 is the byte length of the quality-of-service structure and `level` the impersonation
    // level: 0 is anonymous, 2 lets the server impersonate.
    pa.SecurityQos = {12, level, 1, 0, 0};
    pa.MaxMessageLength = kAlpcMaxMessageLength;
    Message request;
    request.Fill(24, 0x11);
    return NtAlpcConnectPort(port, &n, nullptr, &pa, 0, nullptr, request.header(), nullptr, nullptr, nullptr, nullptr);
  }

  // `length` goes in as the buffer's capacity, so it is set again for each call. The null timeout
  // waits without limit unless the port is tied to a completion port, where an empty queue gives
  // STATUS_TIMEOUT at once.
  NTSTATUS ReceiveOn(HANDLE port, Message& m) {
    size_t length = kAlpcMaxMessageLength;
    return NtAlpcSendWaitReceivePort(port, 0, nullptr, nullptr, m.header(), &length, m.attributes(), nullptr);
  }

  // The reply lands in the buffer the request was sent from, so on success the request's header
  // and data are gone. The synchronous flag holds the calling thread until the reply or a failure.
  NTSTATUS Call(HANDLE port, Message& m, ALPC_MESSAGE_ATTRIBUTES* attributes = nullptr) {
    size_t length = kAlpcMaxMessageLength;
    return NtAlpcSendWaitReceivePort(port, ALPC_MSGFLG_SYNC_REQUEST, m.header(), attributes, m.header(), &length,
                                     m.attributes(), nullptr);
  }

  // An in-process server: the listen port and one accepted connection.
  struct Pair {
    HANDLE listen = nullptr, server = nullptr, client = nullptr;
    // Null handles are skipped, so a pair that MakePair left half built still closes what it
    // opened.
    ~Pair() {
      for (HANDLE h : {client, server, listen}) {
        if (h) CloseHandle(h);
      }
    }
  };
  // One thread plays both ends. Connect leaves a request queued on the listen port, the first
  // receive takes it, the accept answers it, and the client's receive takes the acceptance off its
  // queue, so that later receives start with the test's own messages.
  void MakePair(const std::u16string& name, Pair& p, uint32_t level = 2) {
    UNICODE_STRING n = MakeName(name);
    OBJECT_ATTRIBUTES oa{sizeof oa, nullptr, &n, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
    ASSERT_EQ(NtAlpcCreatePort(&p.listen, &oa, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(Connect(name, &p.client, level), STATUS_SUCCESS);
    Message m;
    ASSERT_EQ(ReceiveOn(p.listen, m), STATUS_SUCCESS);
    ASSERT_EQ(TypeOf(m), LPC_CONNECTION_REQUEST);
    EXPECT_EQ(m.header()->UniqueProcess, static_cast<uint64_t>(::getpid()));
    // The request's own header goes back in, since it tells which waiting client is meant. The
    // final 1 accepts where 0 would refuse, and 7 is a context value for the new port that the
    // tests do not read back.
    ASSERT_EQ(NtAlpcAcceptConnectPort(&p.server, p.listen, 0, nullptr, nullptr, reinterpret_cast<void*>(7), m.header(),
                                      nullptr, 1),
              STATUS_SUCCESS);
    Message accept;
    ASSERT_EQ(ReceiveOn(p.client, accept), STATUS_SUCCESS);
    ASSERT_EQ(TypeOf(accept), LPC_CONNECTION_REPLY);
  }

  // The server end of `p` sends the first `size` bytes of `s`'s view in a
  // datagram; the client end takes it into `in`.
  void SendView(Pair& p, OwnSection& s, size_t size, Message& in) {
    Message m;
    m.Fill(8, 0);
    s.Attach(m, size);
    ASSERT_EQ(NtAlpcSendWaitReceivePort(p.server, 0, m.header(), m.attributes(), nullptr, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    // `in` must not be used for another message before GiveBack: its view slot holds the
    // receiver's mapped address, which the release needs.
    ASSERT_EQ(ReceiveOn(p.client, in), STATUS_SUCCESS);
    ASSERT_NE(in.attributes()->ValidAttributes & ALPC_MESSAGE_VIEW_ATTRIBUTE, 0u);
    // The size must arrive as it was sent, not rounded up to pages: 5000 stays 5000.
    ASSERT_EQ(in.view()->ViewSize, size);
  }

  // The client end of `p` gives back the view `in` brought, then sends a
  // datagram, which tells the server end; the server end takes it.
  void GiveBack(Pair& p, Message& in) {
    // The slot still holds the address from the receive, so setting the flag is enough to say
    // which mapping goes. The header stays as received: with changed lengths and data the same
    // release would send a new message, as the reply test shows.
    in.view()->Flags = ALPC_VIEWFLG_UNMAP_EXISTING;
    in.attributes()->ValidAttributes = ALPC_MESSAGE_VIEW_ATTRIBUTE;
    ASSERT_EQ(NtAlpcSendWaitReceivePort(p.client, ALPC_MSGFLG_RELEASE_MESSAGE, in.header(), in.attributes(), nullptr,
                                        nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    Message tell;
    tell.Fill(8, 9);
    ASSERT_EQ(NtAlpcSendWaitReceivePort(p.client, 0, tell.header(), nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    // `tell` doubles as the receive buffer. Without this receive the server end would not have
    // learned that the view is free, and the next Make could not count on getting the old section
    // back.
    ASSERT_EQ(ReceiveOn(p.server, tell), STATUS_SUCCESS);
    EXPECT_EQ(TypeOf(tell), LPC_DATAGRAM);
  }

  // Starts `peer` serving the port `tail` in `mode`, connects to it and
  // takes the acceptance.
  void ConnectToPeer(zyn::testing::PeerProcess& peer, const std::u16string& tail, const char* mode, HANDLE* port) {
    // An ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(peer.Start());
    const std::u16string name = Name(tail);
    // Waiting for the answer comes before connecting: until the port exists, a connect fails with
    // STATUS_OBJECT_NAME_NOT_FOUND.
    ASSERT_EQ(peer.Call(Serve(name) + " " + mode), "ok 0");
    ASSERT_EQ(Connect(name, port), STATUS_SUCCESS);
    Message accept;
    ASSERT_EQ(ReceiveOn(*port, accept), STATUS_SUCCESS);
    ASSERT_EQ(TypeOf(accept), LPC_CONNECTION_REPLY);
    EXPECT_EQ(accept.header()->UniqueProcess, peer.pid());
  }
};

TEST_F(AlpcTest, TwoProcessesConnectAcceptAndCallWithTheKernelsPid) {
  zyn::testing::PeerProcess peer;
  HANDLE port = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectToPeer(peer, u"Echo", "echo", &port));
  Message m;

  // The larger size makes a message of exactly 4096 bytes together with its 40-byte header.
  for (size_t size : {size_t{64}, size_t{4096 - 40}}) {
    SCOPED_TRACE(size);
    m.Fill(size, 0x5A);
    m.header()->UniqueProcess = 1;  // forged: the receiver sees the real one
    m.header()->UniqueThread = 2;
    ASSERT_EQ(Call(port, m), STATUS_SUCCESS);
    EXPECT_EQ(TypeOf(m), LPC_REPLY);
    EXPECT_EQ(m.header()->DataLength, size);
    // The server writes the sender pid it saw into the first word, so finding this process's real
    // pid here shows that the forged 1 did not get through. The last byte, checked below, shows
    // that the data was not cut short.
    EXPECT_EQ(m.Word(0), static_cast<uint64_t>(::getpid()));
    EXPECT_EQ(m.header()->UniqueProcess, peer.pid());
    EXPECT_EQ(m.data()[size - 1], 0x5A);
  }
  CloseHandle(port);
}

TEST_F(AlpcTest, TwoProcessesRefusalFailsTheClientsNextReceive) {
  // Each case gets its own peer and port, since the mode and the descriptor are fixed when serving
  // starts. In the first case the server itself turns the client down. "D:(D;;GA;;;WD)" denies
  // everyone all access, so there the refusal comes from the descriptor although the mode is the
  // accepting one. To the client both look alike.
  struct Case {
    const char* mode;
    const char* sddl;
    NTSTATUS first;
  } cases[] = {
      {"refuse", "", STATUS_PORT_CONNECTION_REFUSED},
      {"echo", "D:(D;;GA;;;WD)", STATUS_PORT_CONNECTION_REFUSED},
      {"echo", "D:(A;;GA;;;WD)", STATUS_SUCCESS},
      {"echo", "D:", STATUS_PORT_CONNECTION_REFUSED},  // an empty DACL admits no one
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.sddl);
    zyn::testing::PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    // `i` runs from 0 to 3, which gives the tails Refusea to Refused.
    const std::u16string name = Name(u"Refuse" + std::u16string(1, static_cast<char16_t>(u'a' + i++)));
    ASSERT_EQ(peer.Call(Serve(name) + " " + c.mode + " " + c.sddl), "ok 0");
    HANDLE port = nullptr;
    ASSERT_EQ(Connect(name, &port), STATUS_SUCCESS);  // returns before the server decides
    Message m;
    EXPECT_EQ(ReceiveOn(port, m), c.first);
    // On an accepted port a second receive would wait without end for a message nobody sends, so
    // it is tried after a refusal only.
    if (c.first != STATUS_SUCCESS) {
      EXPECT_EQ(ReceiveOn(port, m), c.first);  // and stays so
    }
    CloseHandle(port);
  }
}

TEST_F(AlpcTest, NamesFoldCaseRefuseDuplicatesAndHashWhenLong) {
  const std::u16string name = Name(u"MixedCase");
  UNICODE_STRING n = MakeName(name);
  OBJECT_ATTRIBUTES oa{sizeof oa, nullptr, &n, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(NtAlpcCreatePort(&a, &oa, nullptr), STATUS_SUCCESS);
  std::u16string upper = name;
  // Changes ASCII letters alone: 'a' (97) minus 32 is 'A' (65), while digits, the backslash and
  // the space pass as they are.
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  UNICODE_STRING u = MakeName(upper);
  OBJECT_ATTRIBUTES ou{sizeof ou, nullptr, &u, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  EXPECT_EQ(NtAlpcCreatePort(&b, &ou, nullptr), STATUS_OBJECT_NAME_COLLISION);
  HANDLE client = nullptr;
  EXPECT_EQ(Connect(upper, &client), STATUS_SUCCESS);
  CloseHandle(client);
  CloseHandle(a);
  // Once the first port is closed its name is free again.
  ASSERT_EQ(NtAlpcCreatePort(&b, &ou, nullptr), STATUS_SUCCESS);
  CloseHandle(b);

  // The two names differ in nothing but their last letter, and both are longer than 319 units, so
  // the second create succeeds only if the whole name counts. The first port stays open in `p`
  // meanwhile.
  const std::u16string longA = Name(std::u16string(300, u'x') + u"A");
  const std::u16string longB = Name(std::u16string(300, u'x') + u"B");
  Pair p;
  MakePair(longA, p);
  HANDLE other = nullptr;
  UNICODE_STRING nb = MakeName(longB);
  OBJECT_ATTRIBUTES ob{sizeof ob, nullptr, &nb, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  EXPECT_EQ(NtAlpcCreatePort(&other, &ob, nullptr), STATUS_SUCCESS);
  CloseHandle(other);

  // No port has this name, so the connect call itself fails, unlike a refusal, which shows at the
  // first receive.
  EXPECT_EQ(Connect(Name(u"Nobody"), &client), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(AlpcTest, TwoProcessesOneMebibyteThroughAView) {
  zyn::testing::PeerProcess peer;
  HANDLE port = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectToPeer(peer, u"View", "echo", &port));
  Message m;

  constexpr size_t kSize = 1 << 20;
  HANDLE section = nullptr;
  size_t actual = 0;
  ASSERT_EQ(NtAlpcCreatePortSection(port, ALPC_SECTIONFLG_NO_SECTION_HANDLE, nullptr, kSize, &section, &actual),
            STATUS_SUCCESS);
  // 1 MiB is already a whole number of pages, so nothing is rounded up and the view can use kSize.
  ASSERT_EQ(actual, kSize);
  ALPC_DATA_VIEW_ATTR view{0, section, nullptr, kSize};
  ASSERT_EQ(NtAlpcCreateSectionView(port, 0, &view), STATUS_SUCCESS);
  auto* bytes = static_cast<uint8_t*>(view.ViewBase);
  // The low byte of i * 7 repeats every 256 bytes, which would make all pages equal. Adding the
  // page number gives each of the 256 pages its own content, so a swapped or missing page changes
  // the hash.
  for (size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  // Taken before the send, because the server inverts the bytes in place while it handles the
  // request.
  const uint64_t hash = alpc_testing::ViewHash(bytes, kSize);

  Message send;
  send.Fill(8, 0);
  *send.view() = view;
  send.attributes()->ValidAttributes = ALPC_MESSAGE_VIEW_ATTRIBUTE;
  size_t length = kAlpcMaxMessageLength;
  ASSERT_EQ(NtAlpcSendWaitReceivePort(port, ALPC_MSGFLG_SYNC_REQUEST, send.header(), send.attributes(), m.header(),
                                      &length, m.attributes(), nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(m.Word(0), hash);
  EXPECT_EQ(m.Word(8), kSize);
  // 12345 * 7 is 86415, and the page number 12345 >> 12 adds 3: 86418 has the low byte 0x92, which
  // inverted is 0x6D. Seeing it here shows that the server wrote to the same memory and not to a
  // copy.
  EXPECT_EQ(bytes[12345], static_cast<uint8_t>(~static_cast<uint8_t>(12345 * 7 + (12345 >> 12))));
  EXPECT_EQ(NtAlpcDeleteSectionView(port, 0, view.ViewBase), STATUS_SUCCESS);
  EXPECT_EQ(NtAlpcDeletePortSection(port, 0, section), STATUS_SUCCESS);
  CloseHandle(port);
}

// A deleted section is used again for a later message only once the peer has
// unmapped every view of it it received: a view the peer still holds never
// shows another message's bytes, nor does the page a shorter message ends in.
TEST_F(AlpcTest, ASectionIsUsedAgainOnlyAfterThePeerUnmappedItsView) {
  Pair p;
  MakePair(Name(u"Reuse"), p);
  // Three pages, so that the 5000-byte send below ends inside the second page (5000 - 4096 = 904)
  // and leaves the third unsent.
  constexpr size_t kSize = 3 * 4096;
  OwnSection first;
  ASSERT_EQ(first.Make(p.server, kSize, 'A', kSize), STATUS_SUCCESS);
  // Kept because Delete unmaps the view. The address later serves as the section's mark: the same
  // base is taken to mean that the same section came back.
  void* const firstBase = first.view.ViewBase;
  Message one;
  ASSERT_NO_FATAL_FAILURE(SendView(p, first, kSize, one));
  first.Delete();

  // The peer still maps the first: the next section is another.
  OwnSection second;
  ASSERT_EQ(second.Make(p.server, kSize, 'B', kSize), STATUS_SUCCESS);
  Message two;
  ASSERT_NO_FATAL_FAILURE(SendView(p, second, 5000, two));
  EXPECT_TRUE(AllAre(one.view()->ViewBase, kSize, 'A'));
  EXPECT_TRUE(AllAre(two.view()->ViewBase, 5000, 'B'));

  // The peer gives the first view back; its next message tells this end.
  ASSERT_NO_FATAL_FAILURE(GiveBack(p, one));
  // The second section is now deleted too, but the peer still holds its view, so the first is the
  // one that may be handed out.
  second.Delete();

  // The first section comes back, still holding 'A' past what is written now.
  OwnSection third;
  ASSERT_EQ(third.Make(p.server, kSize, 'C', 4000), STATUS_SUCCESS);
  EXPECT_EQ(third.view.ViewBase, firstBase);
  Message three;
  ASSERT_NO_FATAL_FAILURE(SendView(p, third, 4000, three));
  EXPECT_TRUE(AllAre(three.view()->ViewBase, 4000, 'C'));
  // The receiver maps whole pages and can read past the 4000 bytes it was sent, so the remaining
  // 4096 - 4000 = 96 bytes must read as zero and not as the old 'A'.
  EXPECT_TRUE(AllAre(static_cast<uint8_t*>(three.view()->ViewBase) + 4000, 96, 0));
  EXPECT_TRUE(AllAre(two.view()->ViewBase, 5000, 'B'));  // the second is still the peer's

  // Given back and sent again, the same pages show the new message only.
  void* const threeBase = three.view()->ViewBase;
  ASSERT_NO_FATAL_FAILURE(GiveBack(p, three));
  third.Delete();
  OwnSection fourth;
  ASSERT_EQ(fourth.Make(p.server, kSize, 'F', 3000), STATUS_SUCCESS);
  EXPECT_EQ(fourth.view.ViewBase, firstBase);
  Message four;
  ASSERT_NO_FATAL_FAILURE(SendView(p, fourth, 3000, four));
  EXPECT_EQ(four.view()->ViewBase, threeBase);  // the receiver's pages of the third
  EXPECT_TRUE(AllAre(four.view()->ViewBase, 3000, 'F'));
  // Here 4096 - 3000 = 1096 bytes follow the message, and the first 1000 of them held 'C' in the
  // third message.
  EXPECT_TRUE(AllAre(static_cast<uint8_t*>(four.view()->ViewBase) + 3000, 4096 - 3000, 0));
  EXPECT_TRUE(AllAre(two.view()->ViewBase, 5000, 'B'));
  fourth.Delete();
}

// A view given back while its section is still this end's (not deleted):
// the section is not handed out again, and sent once more it shows what it
// holds now.
TEST_F(AlpcTest, AViewGivenBackEarlyLeavesItsSectionToItsOwner) {
  Pair p;
  MakePair(Name(u"Early"), p);
  OwnSection kept;
  ASSERT_EQ(kept.Make(p.server, 8192, 'K', 8192), STATUS_SUCCESS);
  Message first;
  ASSERT_NO_FATAL_FAILURE(SendView(p, kept, 8192, first));
  EXPECT_TRUE(AllAre(first.view()->ViewBase, 8192, 'K'));
  // The owner has not deleted the section at this point, so the peer's release alone must not free
  // it.
  ASSERT_NO_FATAL_FAILURE(GiveBack(p, first));

  OwnSection other;
  ASSERT_EQ(other.Make(p.server, 8192, 'O', 8192), STATUS_SUCCESS);
  EXPECT_NE(other.view.ViewBase, kept.view.ViewBase);
  EXPECT_TRUE(AllAre(kept.bytes(), 8192, 'K'));
  std::memset(kept.bytes(), 'L', 8192);
  Message second;
  // The same section goes out again after the peer unmapped it, so the receive has to yield a
  // working view a second time.
  ASSERT_NO_FATAL_FAILURE(SendView(p, kept, 8192, second));
  EXPECT_TRUE(AllAre(second.view()->ViewBase, 8192, 'L'));
  other.Delete();
  kept.Delete();
}

// A section stays its owner's while any view of it is mapped or any handle
// to it is open: neither a second view still mapped after the first is
// deleted nor a duplicated handle lets it go back to be handed out again.
TEST_F(AlpcTest, ASectionIsNotUsedAgainWhileAViewOrAHandleOfItRemains) {
  for (const bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate ? "a duplicated handle" : "a second view");
    Pair p;
    MakePair(Name(duplicate ? u"KeepHandle" : u"KeepView"), p);
    OwnSection s;
    ASSERT_EQ(s.Make(p.server, 8192, 'S', 8192), STATUS_SUCCESS);
    // In the second-view round this is mapped from the original handle, which has to happen before
    // Delete closes that handle. In the other round it is mapped later, from `copy`.
    ALPC_DATA_VIEW_ATTR second{0, s.section, nullptr, 8192};
    HANDLE copy = nullptr;
    if (duplicate) {
      ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), s.section, GetCurrentProcess(), &copy, 0, false,
                                  DUPLICATE_SAME_ACCESS));
    } else {
      ASSERT_EQ(NtAlpcCreateSectionView(p.server, 0, &second), STATUS_SUCCESS);
    }
    void* const firstBase = s.view.ViewBase;
    s.Delete();

    OwnSection next;
    ASSERT_EQ(next.Make(p.server, 8192, 'N', 8192), STATUS_SUCCESS);
    EXPECT_NE(next.view.ViewBase, firstBase);
    if (duplicate) {
      // The section lives on through the copy, as its owner left it.
      second.SectionHandle = copy;
      ASSERT_EQ(NtAlpcCreateSectionView(p.server, 0, &second), STATUS_SUCCESS);
      EXPECT_TRUE(AllAre(second.ViewBase, 8192, 'S'));
    }
    // Writing through the surviving view would show up in `next` if the two shared memory.
    std::memset(second.ViewBase, 'V', 8192);
    EXPECT_TRUE(AllAre(next.bytes(), 8192, 'N'));
    Message in;
    ASSERT_NO_FATAL_FAILURE(SendView(p, next, 8192, in));
    EXPECT_TRUE(AllAre(in.view()->ViewBase, 8192, 'N'));
    EXPECT_EQ(NtAlpcDeleteSectionView(p.server, 0, second.ViewBase), STATUS_SUCCESS);
    // The copy is a handle of its own and needs its own delete; in the other round s.Delete()
    // already closed the one handle there was.
    if (duplicate) {
      EXPECT_EQ(NtAlpcDeletePortSection(p.server, 0, copy), STATUS_SUCCESS);
    }
    next.Delete();
  }
}

// A section handed out again holds nothing of its last user's, and sending
// part of a view leaves the rest of the sender's view (and every message
// the peer still holds of it) as the sender wrote it.
TEST_F(AlpcTest, AReusedSectionStartsClearAndASendLeavesTheViewAlone) {
  Pair p;
  MakePair(Name(u"Clear"), p);
  constexpr size_t kSize = 8192;
  OwnSection first;
  ASSERT_EQ(first.Make(p.server, kSize, 'A', kSize), STATUS_SUCCESS);
  void* const firstBase = first.view.ViewBase;
  Message one;
  ASSERT_NO_FATAL_FAILURE(SendView(p, first, kSize, one));
  ASSERT_NO_FATAL_FAILURE(GiveBack(p, one));
  first.Delete();

  OwnSection again;
  // A fill of 0 writes nothing, so the bytes checked below are just as the section was handed out.
  // The base has to match first, since a brand-new section would prove nothing about reuse.
  ASSERT_EQ(again.Make(p.server, kSize, 'C', 0), STATUS_SUCCESS);
  ASSERT_EQ(again.view.ViewBase, firstBase);
  EXPECT_TRUE(AllAre(again.bytes(), kSize, 0));

  std::memset(again.bytes(), 'X', kSize);
  Message whole;
  ASSERT_NO_FATAL_FAILURE(SendView(p, again, kSize, whole));
  Message prefix;
  // `whole` still maps all of the view when 100 bytes of it are sent. If the rest of the page were
  // cleared in place for this receiver, `again` and `whole` would lose their 'X' after byte 100.
  ASSERT_NO_FATAL_FAILURE(SendView(p, again, 100, prefix));
  EXPECT_TRUE(AllAre(again.bytes(), kSize, 'X'));
  EXPECT_TRUE(AllAre(whole.view()->ViewBase, kSize, 'X'));
  EXPECT_TRUE(AllAre(prefix.view()->ViewBase, 100, 'X'));
  again.Delete();
}

// Both ends hold a section's file while a view of it travels: neither can
// cut pages off under the other's mappings (reading or writing them would
// fault that process).
TEST_F(AlpcTest, ASectionsFileCannotShrinkUnderItsViews) {
  Pair p;
  MakePair(Name(u"Sealed"), p);
  OwnSection s;
  ASSERT_EQ(s.Make(p.server, 8192, 'S', 8192), STATUS_SUCCESS);
  Message in;
  ASSERT_NO_FATAL_FAILURE(SendView(p, s, 8192, in));
  size_t files = 0;
  // Both ends live in this process, so its descriptor table covers the section files of each.
  // Numbers that are not open fail in readlink and are skipped.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[256] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator; reading one byte less than the zeroed buffer holds keeps the
    // string ended for strstr.
    if (::readlink(path.c_str(), link, sizeof link - 1) <= 0 || std::strstr(link, "alpc-section") == nullptr) continue;
    ++files;
    EXPECT_NE(::ftruncate(fd, 0), 0) << link;
  }
  // Without this the test would pass even if the loop had matched no descriptor at all.
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(AllAre(in.view()->ViewBase, 8192, 'S'));
  // Both views show the same pages, so what the sender writes after the send appears at the
  // receiver without another message.
  std::memset(s.bytes(), 'T', 8192);
  EXPECT_TRUE(AllAre(in.view()->ViewBase, 8192, 'T'));
  s.Delete();
}

// A peer killed while it maps a view of this end's section: the waiting
// caller gets a lost connection, and the section and view are deleted as usual.
TEST_F(AlpcTest, TwoProcessesPeerKilledWhileHoldingAView) {
  zyn::testing::PeerProcess peer;
  HANDLE port = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectToPeer(peer, u"HangView", "hang", &port));
  OwnSection s;
  ASSERT_EQ(s.Make(port, 65536, 'D', 65536), STATUS_SUCCESS);
  NTSTATUS status = STATUS_SUCCESS;
  // The call blocks in a thread of its own because a hanging peer never answers. The kill may land
  // before or after the send. `status` is read after the join, so it needs no lock.
  std::thread caller([&] {
    Message m;
    m.Fill(8, 0);
    s.Attach(m, 65536);
    size_t length = kAlpcMaxMessageLength;
    Message reply;
    status = NtAlpcSendWaitReceivePort(port, ALPC_MSGFLG_SYNC_REQUEST, m.header(), m.attributes(), reply.header(),
                                       &length, reply.attributes(), nullptr);
  });
  EXPECT_TRUE(peer.child().Terminate());
  caller.join();
  EXPECT_TRUE(IsLostStatus(status)) << std::hex << status;
  EXPECT_TRUE(AllAre(s.bytes(), 65536, 'D'));
  s.Delete();
  OwnSection next;
  // New sections can still be made on the port although its peer is gone.
  ASSERT_EQ(next.Make(port, 65536, 'E', 65536), STATUS_SUCCESS);
  next.Delete();
  CloseHandle(port);
}

TEST_F(AlpcTest, TwoProcessesPeerKilledMidCallWakesTheWaiter) {
  zyn::testing::PeerProcess peer;
  HANDLE port = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectToPeer(peer, u"Hang", "hang", &port));
  NTSTATUS status = STATUS_SUCCESS;
  std::thread caller([&] {
    // Declared inside the thread, so the buffer lives for as long as the blocked call uses it.
    Message m;
    m.Fill(64, 1);
    status = Call(port, m);
  });
  EXPECT_TRUE(peer.child().Terminate());
  caller.join();
  EXPECT_TRUE(IsLostStatus(status)) << std::hex << status;
  CloseHandle(port);
}

TEST_F(AlpcTest, LostPeerIsOnePortClosedMessageThenAFailure) {
  Pair p;
  MakePair(Name(u"Lost"), p);
  ASSERT_EQ(NtAlpcDisconnectPort(p.client, 0), STATUS_SUCCESS);
  Message m;
  // The loss arrives once as an ordinary message with a success status, so a receiver has to look
  // at the type too. On the next receive the status itself reports it.
  ASSERT_EQ(ReceiveOn(p.server, m), STATUS_SUCCESS);
  EXPECT_EQ(TypeOf(m), LPC_PORT_CLOSED);
  EXPECT_EQ(ReceiveOn(p.server, m), STATUS_CONNECTION_DISCONNECTED);
  // Ties the set in IsLostStatus to the code just seen, so the two cannot drift apart unnoticed.
  EXPECT_TRUE(IsLostStatus(STATUS_CONNECTION_DISCONNECTED));
}

TEST_F(AlpcTest, ReplyAnswersOnlyAPendingRequestAndReleaseSendsNothing) {
  Pair p;
  MakePair(Name(u"Reply"), p);
  // A datagram: received, then released (nothing travels back).
  Message d;
  d.Fill(16, 3);
  ASSERT_EQ(NtAlpcSendWaitReceivePort(p.client, 0, d.header(), nullptr, nullptr, nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  Message in;
  ASSERT_EQ(ReceiveOn(p.server, in), STATUS_SUCCESS);
  EXPECT_EQ(TypeOf(in), LPC_DATAGRAM);
  EXPECT_EQ(in.Word(0), 0x0303030303030303ull);
  ASSERT_EQ(NtAlpcSendWaitReceivePort(p.server, ALPC_MSGFLG_RELEASE_MESSAGE, in.header(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
            STATUS_SUCCESS);
  // A timeout of zero polls: if the release had sent anything back, the receive would return it in
  // place of STATUS_TIMEOUT.
  int64_t zero = 0;
  size_t length = kAlpcMaxMessageLength;
  EXPECT_EQ(NtAlpcSendWaitReceivePort(p.client, 0, nullptr, nullptr, d.header(), &length, d.attributes(), &zero),
            STATUS_TIMEOUT);

  // A new message built in a received datagram's buffer travels.
  d.Fill(16, 4);
  ASSERT_EQ(NtAlpcSendWaitReceivePort(p.client, 0, d.header(), nullptr, nullptr, nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(ReceiveOn(p.server, in), STATUS_SUCCESS);
  in.header()->DataLength = 8;
  // 40 header bytes plus 8 of data. The datagram came with 16 data bytes, so the buffer now
  // describes a different message, and the same release flag sends it.
  in.header()->TotalLength = 48;
  in.data()[0] = 0x66;
  ASSERT_EQ(NtAlpcSendWaitReceivePort(p.server, ALPC_MSGFLG_RELEASE_MESSAGE, in.header(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(ReceiveOn(p.client, d), STATUS_SUCCESS);
  EXPECT_EQ(TypeOf(d), LPC_DATAGRAM);
  EXPECT_EQ(d.data()[0], 0x66);

  // A synchronous request from one thread, answered from another.
  std::thread server([&] {
    Message r;
    ASSERT_EQ(ReceiveOn(p.server, r), STATUS_SUCCESS);
    EXPECT_EQ(TypeOf(r), LPC_REQUEST);
    // The buffer keeps the request's header and with it the message id, which ties the release to
    // the request it answers.
    r.data()[0] = 0x77;
    EXPECT_EQ(NtAlpcSendWaitReceivePort(p.server, ALPC_MSGFLG_RELEASE_MESSAGE, r.header(), nullptr, nullptr, nullptr,
                                        nullptr, nullptr),
              STATUS_SUCCESS);
  });
  Message c;
  c.Fill(8, 1);
  ASSERT_EQ(Call(p.client, c), STATUS_SUCCESS);
  server.join();
  EXPECT_EQ(TypeOf(c), LPC_REPLY);
  EXPECT_EQ(c.data()[0], 0x77);
}

// A buffer that holds a message this end sent carries that message's id;
// given back with the release flag while a request of the other end is
// owed an answer, it must not become that request's reply.
TEST_F(AlpcTest, ReleasingASentMessageNeverAnswersTheOtherEndsRequest) {
  Pair p;
  MakePair(Name(u"Ids"), p);
  Message sent;
  sent.Fill(16, 5);
  ASSERT_EQ(NtAlpcSendWaitReceivePort(p.server, 0, sent.header(), nullptr, nullptr, nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  Message c;
  c.Fill(8, 1);
  // The server's datagram is still queued at the client while this call runs; the call must pass
  // it over and return the reply.
  std::thread client([&] { EXPECT_EQ(Call(p.client, c), STATUS_SUCCESS); });
  Message r;
  ASSERT_EQ(ReceiveOn(p.server, r), STATUS_SUCCESS);
  ASSERT_EQ(TypeOf(r), LPC_REQUEST);
  EXPECT_NE(r.header()->MessageId, sent.header()->MessageId);
  (void)NtAlpcSendWaitReceivePort(p.server, ALPC_MSGFLG_RELEASE_MESSAGE, sent.header(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
  // 0x77 marks the real answer. Had the release of `sent` answered the call, `c` would start with
  // that message's fill byte, 5.
  r.data()[0] = 0x77;
  EXPECT_EQ(NtAlpcSendWaitReceivePort(p.server, ALPC_MSGFLG_RELEASE_MESSAGE, r.header(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
            STATUS_SUCCESS);
  client.join();
  EXPECT_EQ(TypeOf(c), LPC_REPLY);
  EXPECT_EQ(c.data()[0], 0x77);
}

TEST_F(AlpcTest, CompletionPortAssociationPostsWhatIsQueuedAndClosingWakesWaiters) {
  Pair p;
  MakePair(Name(u"Completion"), p);
  Message d;
  d.Fill(8, 9);
  ASSERT_EQ(NtAlpcSendWaitReceivePort(p.client, 0, d.header(), nullptr, nullptr, nullptr, nullptr, nullptr),
            STATUS_SUCCESS);
  HANDLE iocp = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0xFFFFFFFF);
  ASSERT_NE(iocp, nullptr);
  ALPC_PORT_ASSOCIATE_COMPLETION_PORT assoc{reinterpret_cast<void*>(42), iocp};
  // The datagram was queued before this call, so the association itself must post a packet for it;
  // otherwise the wait below would never end.
  ASSERT_EQ(NtAlpcSetInformation(p.server, AlpcAssociateCompletionPortInformation, &assoc, sizeof assoc),
            STATUS_SUCCESS);
  uintptr_t key = 0;
  uint32_t bytes = 0;
  OVERLAPPED* ov = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(iocp, &bytes, &key, &ov, INFINITE_WAIT));
  // The packet brings the key given at association, not the message, which still has to be
  // received from the port.
  EXPECT_EQ(key, 42u);
  Message in;
  ASSERT_EQ(ReceiveOn(p.server, in), STATUS_SUCCESS);
  EXPECT_EQ(TypeOf(in), LPC_DATAGRAM);
  // Nothing more queued: an associated port's receive does not block.
  EXPECT_EQ(ReceiveOn(p.server, in), STATUS_TIMEOUT);
  EXPECT_FALSE(GetQueuedCompletionStatus(iocp, &bytes, &key, &ov, 0));
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);

  // Packets posted by hand arrive with their key and byte count unchanged; EchoServer::Stop ends
  // its thread with such a packet.
  ASSERT_TRUE(PostQueuedCompletionStatus(iocp, 5, 77, nullptr));
  ASSERT_TRUE(GetQueuedCompletionStatus(iocp, &bytes, &key, &ov, INFINITE_WAIT));
  EXPECT_EQ(key, 77u);
  EXPECT_EQ(bytes, 5u);

  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      uintptr_t k;
      uint32_t b;
      OVERLAPPED* o;
      // Closed while waiting, or before the wait began.
      if (!GetQueuedCompletionStatus(iocp, &b, &k, &o, INFINITE_WAIT) &&
          (GetLastError() == ERROR_ABANDONED_WAIT_0 || GetLastError() == ERROR_INVALID_HANDLE)) {
        ++woken;
      }
    });
  }
  CloseHandle(iocp);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST_F(AlpcTest, ImpersonationFollowsTheClientsLevel) {
  // Level 2 allows impersonation and 0 is anonymous. The third case connects as anonymous and
  // still succeeds, because its message carries a security context made at level 2, and that
  // decides for this message.
  struct Case {
    uint32_t connectLevel;
    bool context;
    NTSTATUS expected;
  } cases[] = {{2, false, STATUS_SUCCESS}, {0, false, STATUS_BAD_IMPERSONATION_LEVEL}, {0, true, STATUS_SUCCESS}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    Pair p;
    MakePair(Name(u"Imp" + std::u16string(1, static_cast<char16_t>(u'a' + i++))), p, c.connectLevel);
    Message d;
    d.Fill(8, 1);
    ALPC_MESSAGE_ATTRIBUTES* attributes = nullptr;
    SECURITY_QUALITY_OF_SERVICE qos{12, 2, 0, 1, 0};
    ALPC_SECURITY_ATTR sec{ALPC_SECFLG_CREATE_HANDLE, &qos, nullptr};
    if (c.context) {
      // The create call fills in the context handle, so the attribute is copied into the message
      // after it.
      ASSERT_EQ(NtAlpcCreateSecurityContext(p.client, 0, &sec), STATUS_SUCCESS);
      *d.security() = sec;
      d.attributes()->ValidAttributes = ALPC_MESSAGE_SECURITY_ATTRIBUTE;
      attributes = d.attributes();
    }
    ASSERT_EQ(NtAlpcSendWaitReceivePort(p.client, 0, d.header(), attributes, nullptr, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    Message in;
    ASSERT_EQ(ReceiveOn(p.server, in), STATUS_SUCCESS);
    EXPECT_EQ((in.attributes()->ValidAttributes & ALPC_MESSAGE_SECURITY_ATTRIBUTE) != 0, c.context);
    EXPECT_EQ(NtAlpcImpersonateClientOfPort(p.server, in.header(), nullptr), c.expected);
    HANDLE token = nullptr;
    // A thread has a token of its own only while it impersonates, so this shows whether the call
    // above really took effect.
    EXPECT_EQ(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &token), c.expected == STATUS_SUCCESS);
    if (token) CloseHandle(token);
    // Ends the impersonation before the next round. A token left over from the first case would
    // make the second fail, since it expects none.
    RevertToSelf();
    if (c.context) {
      EXPECT_EQ(NtAlpcDeleteSecurityContext(p.client, 0, sec.ContextHandle), STATUS_SUCCESS);
    }
  }
}

TEST(AlpcModuleTest, NtdllExportsTheNativeFunctionsAndASwitchHidesOne) {
  HMODULE ntdll = LoadLibraryW(u"ntdll");
  ASSERT_NE(ntdll, nullptr);
  for (const char* name : {"NtAlpcCreatePort",
                           "NtAlpcDisconnectPort",
                           "NtAlpcQueryInformation",
                           "NtAlpcSetInformation",
                           "NtAlpcCreatePortSection",
                           "NtAlpcDeletePortSection",
                           "NtAlpcCreateSectionView",
                           "NtAlpcDeleteSectionView",
                           "NtAlpcCreateSecurityContext",
                           "NtAlpcDeleteSecurityContext",
                           "NtAlpcQueryInformationMessage",
                           "NtAlpcConnectPort",
                           "NtAlpcConnectPortEx",
                           "NtAlpcAcceptConnectPort",
                           "NtAlpcSendWaitReceivePort",
                           "NtAlpcCancelMessage",
                           "NtAlpcImpersonateClientOfPort",
                           "NtAlpcImpersonateClientContainerOfPort",
                           "AlpcMaxAllowedMessageLength",
                           "AlpcGetHeaderSize",
                           "AlpcInitializeMessageAttribute",
                           "AlpcGetMessageAttribute"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(GetProcAddress(ntdll, name), nullptr);
  }
  EXPECT_EQ(GetProcAddress(ntdll, "AlpcGetMessageAttribute"), reinterpret_cast<FARPROC>(&AlpcGetMessageAttribute));
  // The switch acts beyond this lookup, so it is reset below. The checks in between are EXPECTs,
  // which go on after a failure and so let the reset run.
  test_hooks::SetNtdllExportHidden("NtAlpcConnectPortEx", true);
  EXPECT_EQ(GetProcAddress(ntdll, "NtAlpcConnectPortEx"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  test_hooks::ResetNtdllExports();
  EXPECT_NE(GetProcAddress(ntdll, "NtAlpcConnectPortEx"), nullptr);
  FreeLibrary(ntdll);
}

TEST(AlpcAttributesTest, HeaderSizesAndPlaces) {
  EXPECT_EQ(AlpcGetHeaderSize(0), 8u);
  // The header's 8 bytes, then 24 for security, 32 for the view and 32 for the context make 96.
  EXPECT_EQ(AlpcGetHeaderSize(0xE0000000u), 8u + 24u + 32u + 32u);
  alignas(16) uint8_t buffer[128];
  auto* a = reinterpret_cast<ALPC_MESSAGE_ATTRIBUTES*>(buffer);
  size_t needed = 0;
  // 40 bytes cannot hold the 96, so the call fails but still reports the size it needs.
  EXPECT_EQ(AlpcInitializeMessageAttribute(0xE0000000u, a, 40, &needed), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 96u);
  ASSERT_EQ(AlpcInitializeMessageAttribute(ALPC_MESSAGE_VIEW_ATTRIBUTE | ALPC_MESSAGE_CONTEXT_ATTRIBUTE, a,
                                           sizeof buffer, nullptr),
            STATUS_SUCCESS);
  // An attribute that was not allocated gives null and takes no room: the view follows the 8-byte
  // header directly, and the context comes 32 bytes later, at 40.
  EXPECT_EQ(AlpcGetMessageAttribute(a, ALPC_MESSAGE_SECURITY_ATTRIBUTE), nullptr);
  EXPECT_EQ(AlpcGetMessageAttribute(a, ALPC_MESSAGE_VIEW_ATTRIBUTE), buffer + 8);
  EXPECT_EQ(AlpcGetMessageAttribute(a, ALPC_MESSAGE_CONTEXT_ATTRIBUTE), buffer + 8 + 32);
}

}  // namespace
}  // namespace win
