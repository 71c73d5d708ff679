/*
 * Pins the wire format of the legacy RPC bodies, the server's identifier check, the status
 * translation and the interface record. Written requests are compared with literal bytes, so a
 * change of offset or byte order shows up even if writer and reader change together. Replies are
 * built by hand, because bodies.h has readers for them but no writers. The table-driven tests put
 * each row in a SCOPED_TRACE, so a failure names the row. The tests share only the constant
 * identifier and can run in any order.
 */
#include "zyn/legacy/rpc_procedures/bodies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zyn/legacy/rpc_procedures/interface.h"
#include "zyn/legacy/rpc_procedures/status.h"

namespace zyn::legacy {
namespace {

// Sixteen different bytes, so a shifted or swapped copy cannot compare equal by chance.
constexpr uint8_t kIdentifier[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                     0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

TEST(LegacyRpcBodies, OpenContextRequestBytes) {
  uint8_t out[kOpenContextRequestSize];
  // No byte repeats within either number, which makes a wrong byte order visible in the expected
  // bytes.
  WriteOpenContextRequest(out, kIdentifier, 0x0102030405060708ull, 0xA1B2C3D4u);
  const std::vector<uint8_t> expected = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                         0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,  // identifier
                                         0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // remote root
                                         0xD4, 0xC3, 0xB2, 0xA1};                         // context value
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), expected);
  OpenContextRequest open;
  ASSERT_EQ(ReadOpenContextRequest(make_range(out, sizeof out), &open), sOk);
  EXPECT_EQ(open.remoteRoot, 0x0102030405060708ull);
  EXPECT_EQ(open.contextValue, 0xA1B2C3D4u);
  // Every shorter body is refused before a byte is read.
  for (size_t n = 0; n < sizeof out; ++n) {
    // `out` still holds a valid request, so only the length passed in can cause the refusal.
    SCOPED_TRACE(n);
    EXPECT_EQ(ReadOpenContextRequest(make_range(out, n), &open), eInvalidSize);
  }
}

TEST(LegacyRpcBodies, ContextReplyNeedsAll36Bytes) {
  std::vector<uint8_t> reply(kContextReplySize, 0);
  // Marks the first byte of the handle, at offset 16, so the test can tell that the pointer lands
  // there and not at the start of the reply.
  reply[16] = 0xEE;
  const uint8_t* handle = nullptr;
  ASSERT_EQ(ReadContextReply(make_range(reply.data(), reply.size()), &handle), sOk);
  EXPECT_EQ(handle, reply.data() + 16);
  EXPECT_EQ(*handle, 0xEE);
  for (size_t n = 0; n < kContextReplySize; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ReadContextReply(make_range(reply.data(), n), &handle), eInvalidSize);
  }
}

TEST(LegacyRpcBodies, RetiredCallRequestAndReply) {
  const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  uint8_t request[kRetiredRequestHeaderSize + 3];
  WriteRetiredRequest(request, kIdentifier, make_range(data, 3));
  EXPECT_EQ(std::memcmp(request, kIdentifier, 16), 0);
  // The length 3 is a little-endian u32 and the data follows it at once, without padding.
  EXPECT_EQ(std::vector<uint8_t>(request + 16, request + sizeof request),
            (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));

  // `size` and `length` are separate so that they can disagree: 24 + 3 = 27 fits a 27-byte reply,
  // while 24 + 4 = 28 does not. With length 0xFFFFFFFF a 32-bit sum would wrap to 23 and seem to
  // fit.
  struct Row {
    const char* name;
    size_t size;      // bytes of the reply
    uint32_t length;  // its data-length field
    result_t expected;
  };
  const Row rows[] = {
      {"data fills the reply", 27, 3, sOk},
      {"surplus after the data is ignored", 30, 3, sOk},
      {"no data", 24, 0, sOk},
      {"header only, short by one", 23, 0, eInvalidSize},
      {"length one past the reply", 27, 4, eInvalidSize},
      {"length that would wrap 32 bits", 27, 0xFFFFFFFFu, eInvalidSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The filler is not zero, so a result or length read from the wrong offset does not pass for
    // an empty reply.
    std::vector<uint8_t> reply(row.size, 0x5A);
    // The eight header bytes end at offset 24; writing them into the 23-byte reply would overrun
    // the vector.
    if (row.size >= 24) {
      // The first four bytes are the result 0x80000045 in little-endian order, which the check
      // below expects as eAccessDenied. The last four are the row's length.
      const uint8_t head[8] = {0x45,
                               0x00,
                               0x00,
                               0x80,
                               static_cast<uint8_t>(row.length),
                               static_cast<uint8_t>(row.length >> 8),
                               static_cast<uint8_t>(row.length >> 16),
                               static_cast<uint8_t>(row.length >> 24)};
      std::memcpy(reply.data() + 16, head, sizeof head);
    }
    RetiredReply out;
    ASSERT_EQ(ReadRetiredReply(make_range(reply.data(), reply.size()), &out), row.expected);
    if (row.expected == sOk) {
      // The reader itself succeeds although the result it carries is a failure: sOk only says that
      // the reply is well formed.
      EXPECT_EQ(out.result, eAccessDenied);
      EXPECT_EQ(out.data.begin(), reply.data() + 24);
      EXPECT_EQ(out.data.size(), row.length);
    }
  }
}

TEST(LegacyRpcBodies, InstanceIdentifierCheck) {
  std::vector<uint8_t> body(kIdentifier, kIdentifier + 16);
  // A 17th byte shows that only the first 16 are compared and that a longer body is accepted.
  body.push_back(0);
  std::vector<uint8_t> wrong = body;
  // Only the lowest bit of the last byte changes, 0x1F to 0x1E, so a comparison that stopped one
  // byte early would miss it.
  wrong[15] ^= 1;
  // `size` cuts the body down from its 17 bytes; a null `identifier` stands for a server that
  // knows none and accepts any.
  struct Row {
    const char* name;
    const std::vector<uint8_t>* body;
    size_t size;
    const uint8_t* identifier;
    bool local;
    result_t expected;
  };
  const Row rows[] = {
      {"15 bytes, local", &body, 15, kIdentifier, true, eInvalidSize},
      {"15 bytes, unknown identifier", &body, 15, nullptr, false, eInvalidSize},
      {"right identifier over TCP", &body, 17, kIdentifier, false, sOk},
      {"wrong identifier over TCP", &wrong, 17, kIdentifier, false, eAccessDenied},
      {"wrong identifier over local RPC", &wrong, 17, kIdentifier, true, sOk},
      {"wrong identifier, none known", &wrong, 16, nullptr, false, sOk},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckInstanceIdentifier(make_range(row.body->data(), row.size), row.identifier, row.local), row.expected);
  }
}

// Distinct statuses may share a result, as 10060 and 11001 do, and the last four rows all end in
// 0x80000240, so the translation cannot be reversed.
TEST(LegacyRpcStatus, TranslationTable) {
  struct Row {
    win::RPC_STATUS status;
    result_t expected;
  };
  const Row rows[] = {
      {0, sOk},
      {1722, static_cast<result_t>(0x80000241u)},
      {1745, static_cast<result_t>(0x80000245u)},
      {10060, static_cast<result_t>(0x80000242u)},
      {11001, static_cast<result_t>(0x80000242u)},
      {10061, static_cast<result_t>(0x80000243u)},
      {0x8001011Bu, static_cast<result_t>(0x80000045u)},
      {0x8001011Fu, static_cast<result_t>(0x80000221u)},
      {1784, static_cast<result_t>(0x80000240u)},         // a raised bad-stub-data status
      {0x80010107u, static_cast<result_t>(0x80000240u)},  // a retired procedure
      {1717, static_cast<result_t>(0x80000240u)},
      {1, static_cast<result_t>(0x80000240u)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(LegacyRpcStatusToResult(row.status), row.expected);
  }
}

TEST(LegacyRpcInterface, UuidFromTheIdentifierAndTheInstanceId) {
  const win::UUID main = LegacyInterfaceUuid(kIdentifier, 0);
  // Compares memory, not the text form of a UUID: an instance id of 0 leaves the identifier's
  // bytes unchanged.
  EXPECT_EQ(std::memcmp(&main, kIdentifier, 16), 0);  // the bytes as they stand
  const win::UUID second = LegacyInterfaceUuid(kIdentifier, 0x8877665544332211ull);
  // The first eight bytes stay and the instance id replaces the last eight in little-endian order,
  // so 0x8877665544332211 appears as 0x11 up to 0x88.
  const uint8_t expected[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::memcmp(&second, expected, 16), 0);
  const win::RPC_SERVER_INTERFACE record = DescribeLegacyInterface(kIdentifier, 0, nullptr);
  EXPECT_EQ(record.Length, 96u);
  EXPECT_EQ(record.InterfaceId.SyntaxVersion.MajorVersion, 1);
  EXPECT_EQ(record.InterfaceId.SyntaxVersion.MinorVersion, 0);
  EXPECT_EQ(record.TransferSyntax.SyntaxGUID.Data1, 0x8A885D04u);
  EXPECT_EQ(record.TransferSyntax.SyntaxVersion.MajorVersion, 2);
}

}  // namespace
}  // namespace zyn::legacy
