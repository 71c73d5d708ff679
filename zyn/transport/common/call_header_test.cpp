// Tests of the transport call headers and their integrity code.
#include "zyn/transport/common/call_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/tracers.h"

namespace zyn::transport {
namespace {

// An FNV-1a 64 written out from the published parameters, over the byte
// sequence the code is defined on, built from the stored header bytes.
uint64_t ReferenceCode(uint64_t sessionId, uint64_t salt, const uint8_t (&stored)[kRequestHeaderSize]) {
  // With session 0 ten bytes are hashed: the header's session id and its call type. Otherwise
  // there are 26, with the key session in front and the salt between those two fields.
  std::vector<uint8_t> bytes;
  auto push64 = [&](uint64_t v) {
    // Low byte first by shifting, so the result does not depend on the host's byte order:
    // 0x0102030405060708 enters as 08, 07, down to 01.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  if (sessionId != 0) push64(sessionId);
  // Taking the fields from the stored bytes, not from the struct, ties the code to the wire layout
  // as well: a field stored at another offset would change the result.
  bytes.insert(bytes.end(), stored + 4, stored + 12);
  if (sessionId != 0) push64(salt);
  bytes.insert(bytes.end(), stored + 2, stored + 4);
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) {
    // FNV-1a xors before it multiplies; the other order gives different codes. The product wraps
    // modulo 2^64, which is well defined for unsigned types.
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// callId 7 and parentCallId 3 are what LayoutAndRoundTrip looks for at bytes 20 and 24. The
// version keeps its default 0x0100 and the integrity code stays 0 until a test sets them.
TransportMessageRequestHeader Request(uint16_t type, uint64_t session) {
  TransportMessageRequestHeader h;
  h.common.callType = type;
  h.common.sessionId = session;
  h.callId = 7;
  h.parentCallId = 3;
  return h;
}

// Each literal is compared with both the reference and the library's code, so a mistake shared by
// the two implementations still shows.
TEST(CallHeader, IntegrityCodeVectors) {
  struct Case {
    uint16_t type;
    uint64_t headerSession, keySession, salt, expected;
  } cases[] = {
      {1, 0, 0, 0, 0x69cfa1cc20f40c64ull},
      {1, 0, 0, 0xDEADBEEFCAFEF00Dull, 0x69cfa1cc20f40c64ull},  // the salt does not enter with session 0
      {3, 0x1122334455667788ull, 0xAABBCCDD00000001ull, 0x0102030405060708ull, 0xfc216b399b91bd9bull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    TransportMessageRequestHeader h = Request(c.type, c.headerSession);
    uint8_t stored[kRequestHeaderSize];
    StoreHeader(h, stored);
    // The bytes were stored before the code was stamped, so 12 to 19 are zero here. That has no
    // effect, because the code does not cover its own field.
    EXPECT_EQ(ReferenceCode(c.keySession, c.salt, stored), c.expected);
    SetMessageIntegrityCode(c.keySession, c.salt, h.common);
    EXPECT_EQ(h.common.integrityCode, c.expected);
    EXPECT_EQ(VerifyMessageIntegrityCode(c.keySession, c.salt, h.common), sOk);
  }
}

TEST(CallHeader, LayoutAndRoundTrip) {
  TransportMessageRequestHeader h = Request(3, 0x1122334455667788ull);
  h.common.integrityCode = 0x0A0B0C0D0E0F1011ull;
  uint8_t stored[kRequestHeaderSize];
  StoreHeader(h, stored);
  // The sample values differ from byte to byte, so a swapped field or a wrong byte order is
  // visible: 0x0A0B0C0D0E0F1011 must appear from offset 12 as 11 10 0F 0E 0D 0C 0B 0A. The
  // comparison with fixed bytes is needed because a Store and a Load that shared one wrong order
  // would still pass the round trip.
  const uint8_t expected[kRequestHeaderSize] = {0x00, 0x01, 0x03, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                                                0x22, 0x11, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,
                                                0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(stored, expected, sizeof stored), 0);
  TransportMessageRequestHeader back;
  ASSERT_EQ(LoadHeader(make_range(static_cast<const uint8_t*>(stored), sizeof stored), &back), sOk);
  EXPECT_EQ(back.common.sessionId, h.common.sessionId);
  EXPECT_EQ(back.common.integrityCode, h.common.integrityCode);
  EXPECT_EQ(back.callId, 7u);
  EXPECT_EQ(back.parentCallId, 3u);

  TransportMessageResponseHeader reply;
  // A failure value is used because sOk is the field's default, and a Load that never wrote the
  // result would then go unnoticed.
  reply.result = eAccessDenied;
  uint8_t rstored[kResponseHeaderSize];
  StoreHeader(reply, rstored);
  TransportMessageResponseHeader rback;
  // One byte short is refused even though the 20 bytes of the common header are complete.
  ASSERT_EQ(LoadHeader(make_range(static_cast<const uint8_t*>(rstored), 27), &rback), eInvalidSize);
  ASSERT_EQ(LoadHeader(make_range(static_cast<const uint8_t*>(rstored), 28), &rback), sOk);
  EXPECT_EQ(rback.result, eAccessDenied);
}

TEST(CallHeader, ByteMutations) {
  const uint64_t key = 0xAABBCCDD00000001ull, salt = 0x0102030405060708ull;
  TransportMessageRequestHeader h = Request(3, 0x1122334455667788ull);
  SetMessageIntegrityCode(key, salt, h.common);
  uint8_t stored[kRequestHeaderSize];
  StoreHeader(h, stored);
  for (size_t i = 0; i < kRequestHeaderSize; ++i) {
    SCOPED_TRACE(i);
    uint8_t changed[kRequestHeaderSize];
    std::memcpy(changed, stored, sizeof changed);
    // Xor with a nonzero constant always changes the byte, and the fresh copy in each round keeps
    // it to a single changed byte.
    changed[i] ^= 0x5A;
    TransportMessageRequestHeader back;
    // Loading checks the length alone, so it succeeds for changed contents too, even when i is 1
    // and the version becomes 0x5B00.
    ASSERT_EQ(LoadHeader(make_range(static_cast<const uint8_t*>(changed), sizeof changed), &back), sOk);
    // Bytes 2 to 11 are hashed and 12 to 19 hold the code itself. A single changed input byte
    // always alters the hash, since xor and multiplication by an odd number can both be undone
    // modulo 2^64, so no position can pass by chance.
    const bool covered = i >= 2 && i < 20;
    EXPECT_EQ(VerifyMessageIntegrityCode(key, salt, back.common), covered ? eInvalidSignature : sOk);
  }
}

TEST(CallHeader, CheckVersion) {
  // The low byte is masked away: 0x01FF leaves 0x0100 and passes, while 0x00FF leaves 0 and 0xFF01
  // leaves 0xFF00.
  struct Case {
    uint16_t version;
    bool accepted;
  } cases[] = {{0x0100, true},  {0x0101, true},  {0x01FF, true}, {0x0000, false},
               {0x0200, false}, {0x00FF, false}, {0xFF01, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(rpc_protocol::CheckVersion(c.version), c.accepted);
  }
}

// Each case breaks one or more things; the first failing check decides.
TEST(CallHeader, ReceiveCheckOrder) {
  // The test plays the peer: its header names the receiver's session (own), but its code is keyed
  // with the sender's id and salt. Distinct values make a mix-up of the two ids fail.
  const uint64_t own = 0x1111000000000005ull, peer = 0x2222000000000009ull, salt = 0x77;
  struct Case {
    const char* name;
    HeaderExpectation::Kind kind;
    // The length handed to the check; the buffer behind it always holds 28 bytes. In the rows
    // below, session 5 is an id that belongs to neither side.
    size_t given;
    uint16_t version;
    uint16_t type;
    uint64_t session;
    bool goodCode;
    result_t expected;
  } cases[] = {
      {"good session request", HeaderExpectation::Kind::kSession, 28, 0x0100, 3, own, true, sOk},
      {"27-byte reply, everything else wrong too", HeaderExpectation::Kind::kReply, 27, 0x0200, 1, 5, false,
       eInvalidSize},
      {"bad version and type", HeaderExpectation::Kind::kSession, 28, 0x0200, 1, own, false, eInvalidVersion},
      {"wrong type and session", HeaderExpectation::Kind::kSession, 28, 0x0100, 2, 5, false, eInvalidType},
      {"wrong session, bad code", HeaderExpectation::Kind::kSession, 28, 0x0100, 3, 5, false, eInvalidSignature},
      {"bad code", HeaderExpectation::Kind::kSession, 28, 0x0100, 3, own, false, eInvalidSignature},
      {"good opening", HeaderExpectation::Kind::kOpening, 20, 0x0100, 1, 0, true, sOk},
      {"opening with a session, right code", HeaderExpectation::Kind::kOpening, 20, 0x0100, 1, own, true, eInvalidType},
      {"opening of another type", HeaderExpectation::Kind::kOpening, 20, 0x0100, 3, 0, true, eInvalidType},
      {"opening, bad code", HeaderExpectation::Kind::kOpening, 20, 0x0100, 1, 0, false, eInvalidSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportMessageRequestHeader h = Request(c.type, c.session);
    h.common.protocolVersion = c.version;
    const bool opening = c.kind == HeaderExpectation::Kind::kOpening;
    // The code covers type and session, so it is stamped after both are set. An opening is keyed
    // with zeros, as no session exists yet.
    SetMessageIntegrityCode(opening ? 0 : peer, opening ? 0 : salt, h.common);
    if (!c.goodCode) h.common.integrityCode ^= 1;
    uint8_t stored[kRequestHeaderSize];
    StoreHeader(h, stored);
    HeaderExpectation e;
    e.kind = c.kind;
    e.size = opening ? kCommonHeaderSize : kRequestHeaderSize;
    e.callType = c.kind == HeaderExpectation::Kind::kReply ? CallType::ZynCallResponse : CallType::ZynCall;
    // These are filled in for openings as well. The good opening, stamped with (0, 0), passes only
    // if the check ignores them for that kind.
    e.ownSessionId = own;
    e.peerSessionId = peer;
    e.peerSalt = salt;
    testing::CapturingTracer tracer;
    TransportMessageCommonHeader out;
    EXPECT_EQ(CheckReceivedHeader(make_range(static_cast<const uint8_t*>(stored), c.given), e, &out, &tracer),
              c.expected);
    // A foreign session gives the same result code as a bad integrity code, so the trace text
    // tells them apart. The condition picks the row with the right session and a bad code; the bad
    // opening has session 0 and is judged by its result alone.
    if (c.expected == eInvalidSignature && c.session == own) {
      EXPECT_TRUE(tracer.Contains(", wrong MIC"));
    }
  }
}

TEST(CallHeader, ServiceMessageHeader) {
  uint8_t bytes[4];
  // The defaults are version 0x0100, stored as 00 01, and Connect, stored as 01 00.
  service_protocol::StoreMessageHeader({}, bytes);
  const uint8_t expected[4] = {0x00, 0x01, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(bytes, expected, 4), 0);
  EXPECT_EQ(service_protocol::LoadMessageHeader(bytes).messageType, 1);
}

}  // namespace
}  // namespace zyn::transport
