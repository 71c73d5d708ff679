/*
 * Pins the wire layout of the four header classes and the results of reading, writing and signing
 * them. The round-trip tests fill a header, write it, check the bytes at fixed offsets and read
 * them back into a second object, while the table test feeds hand-built images to ReadMessage. The
 * signing test compares against fixed codes and takes its time stamp from a fixed clock.
 */
#include "zyn/legacy/packets/headers.h"

#include <gtest/gtest.h>

#include "platform/win/system/clock.h"

#include <memory>
#include <vector>

namespace zyn::legacy {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes on its own instead of calling LoadLe, so a byte-order mistake there cannot cancel itself
// out between writing and checking. The index is unchecked: at + sizeof(T) must lie within b,
// which is why the tests assert the size first.
template <typename T>
T Le(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return static_cast<T>(v);
}

// Each field gets its own value made of differing bytes, so a wrong offset, an overlap or a
// swapped byte order shows up in the checks.
TEST(LegacyHeaders, RequestV3RoundTripsAtItsOffsets) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  const uint8_t id[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                          0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  RpcRequestHeaderV3 h;
  h.set_instance_id(id);
  h.set_session_id(0x1122334455667788ull);
  h.set_call_type(kCallObject);
  h.set_integrity_code(0x0102030405060708ull);
  h.set_timestamp(0xAABBCCDDEEFF0011ull);
  h.SetData(make_range(data, 5));
  Bytes wire;
  ASSERT_EQ(h.WriteMessage(&wire), sOk);
  // 50 header bytes plus 5 data bytes.
  ASSERT_EQ(wire.size(), 55u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 16), Bytes(id, id + 16));
  EXPECT_EQ(Le<uint16_t>(wire, 16), 0x0101);
  EXPECT_EQ(Le<uint16_t>(wire, 18), 50);
  EXPECT_EQ(Le<uint32_t>(wire, 20), 5u);
  EXPECT_EQ(Le<uint64_t>(wire, 24), 0x1122334455667788ull);
  EXPECT_EQ(Le<uint16_t>(wire, 32), kCallObject);
  EXPECT_EQ(Le<uint64_t>(wire, 34), 0x0102030405060708ull);
  EXPECT_EQ(Le<uint64_t>(wire, 42), 0xAABBCCDDEEFF0011ull);
  EXPECT_EQ(Bytes(wire.begin() + 50, wire.end()), Bytes(data, data + 5));

  RpcRequestHeaderV3 back;
  // The data range of back points into wire, so wire has to stay alive and unchanged until the
  // last check.
  ASSERT_EQ(back.ReadMessage(make_range<const uint8_t>(wire.data(), wire.size())), sOk);
  EXPECT_EQ(back.session_id(), h.session_id());
  EXPECT_EQ(back.call_type(), h.call_type());
  EXPECT_EQ(back.integrity_code(), h.integrity_code());
  EXPECT_EQ(back.timestamp(), h.timestamp());
  EXPECT_EQ(Bytes(back.data().begin(), back.data().end()), Bytes(data, data + 5));
}

TEST(LegacyHeaders, ResponseAndV4HeadersRoundTrip) {
  const uint8_t data[] = {9, 8, 7};
  {
    RpcResponseHeaderV3 h;
    h.set_result(eAccessDenied);
    h.SetData(make_range(data, 3));
    Bytes wire;
    ASSERT_EQ(h.WriteMessage(&wire), sOk);
    ASSERT_EQ(wire.size(), 31u);
    EXPECT_EQ(Le<uint16_t>(wire, 16), 0x0101);
    EXPECT_EQ(Le<uint16_t>(wire, 18), 28);
    // The result is the last header field, at bytes 24 to 27, which gives the header size of 28.
    EXPECT_EQ(Le<uint32_t>(wire, 24), 0x80000045u);
    result_t callResult = 0;
    range_t<const uint8_t> out;
    RpcResponseHeaderV3 back;
    // Two results are kept apart here: the return value says that the reply could be read, and
    // callResult carries the failure that the reply reports.
    ASSERT_EQ(GetResponseData(make_range<const uint8_t>(wire.data(), wire.size()), back, &callResult, &out), sOk);
    EXPECT_EQ(callResult, eAccessDenied);
    EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(data, data + 3));
  }
  {
    RpcRequestHeaderV4 h;
    h.set_session_id(0x0807060504030201ull);
    h.set_call_type(kCallFrameworkMessageNoData);
    h.set_integrity_code(0x1111222233334444ull);
    h.SetData(make_range(data, 3));
    Bytes wire;
    ASSERT_EQ(h.WriteMessage(&wire), sOk);
    // 26 header bytes plus 3 data bytes.
    ASSERT_EQ(wire.size(), 29u);
    EXPECT_EQ(Le<uint16_t>(wire, 0), 0x0200);
    EXPECT_EQ(Le<uint16_t>(wire, 2), 26);
    EXPECT_EQ(Le<uint32_t>(wire, 4), 3u);
    EXPECT_EQ(Le<uint64_t>(wire, 8), 0x0807060504030201ull);
    EXPECT_EQ(Le<uint16_t>(wire, 16), 3);
    EXPECT_EQ(Le<uint64_t>(wire, 18), 0x1111222233334444ull);
    RpcRequestHeaderV4 back;
    ASSERT_EQ(back.ReadMessage(make_range<const uint8_t>(wire.data(), wire.size())), sOk);
    EXPECT_EQ(back.session_id(), h.session_id());
    EXPECT_EQ(back.integrity_code(), h.integrity_code());
    EXPECT_EQ(Bytes(back.data().begin(), back.data().end()), Bytes(data, data + 3));
  }
  {
    RpcResponseHeaderV4 h;
    h.set_result(3);
    h.SetData(make_range(data, 3));
    Bytes wire;
    ASSERT_EQ(h.WriteMessage(&wire), sOk);
    // In order: version 0x0200, header size 12, data length 3 and result 3, each least significant
    // byte first, then the data.
    EXPECT_EQ(wire, Bytes({0x00, 0x02, 0x0C, 0x00, 0x03, 0, 0, 0, 0x03, 0, 0, 0, 9, 8, 7}));
    result_t callResult = 0;
    range_t<const uint8_t> out;
    RpcResponseHeaderV4 back;
    ASSERT_EQ(GetResponseData(make_range<const uint8_t>(wire.data(), wire.size()), back, &callResult, &out), sOk);
    EXPECT_EQ(callResult, 3);
    EXPECT_EQ(out.size(), 3u);
  }
}

// A V3 request image of `version` with header-size field `size`, `length`
// bytes long in all.
Bytes V3Request(uint16_t version, uint16_t size, size_t length, uint32_t dataLength = 0) {
  // A field that does not fit into the length is left out, so cut images can be built: 23 bytes
  // hold the version and size fields but no data length.
  Bytes b(length, 0);
  if (length >= 18) {
    b[16] = static_cast<uint8_t>(version);
    b[17] = static_cast<uint8_t>(version >> 8);
  }
  if (length >= 20) {
    b[18] = static_cast<uint8_t>(size);
    b[19] = static_cast<uint8_t>(size >> 8);
  }
  if (length >= 24) {
    for (int i = 0; i < 4; ++i) b[20 + i] = static_cast<uint8_t>(dataLength >> (8 * i));
  }
  return b;
}

TEST(LegacyHeaders, ReadMessageTable) {
  struct Case {
    const char* name;
    std::unique_ptr<RpcHeader> header;
    Bytes message;
    result_t result;
  };
  // Writes the first 8 bytes without a check, so length must be at least 8; the 7-byte case below
  // builds its vector directly.
  auto v4 = [](uint16_t version, uint16_t size, size_t length, uint32_t dataLength = 0) {
    Bytes b(length, 0);
    b[0] = static_cast<uint8_t>(version);
    b[1] = static_cast<uint8_t>(version >> 8);
    b[2] = static_cast<uint8_t>(size);
    b[3] = static_cast<uint8_t>(size >> 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(dataLength >> (8 * i));
    return b;
  };
  // The unique_ptr makes Case move-only, so the table is filled by push_back; an initializer list
  // would need to copy its elements.
  std::vector<Case> cases;
  cases.push_back({"V3 0x0101, 50 bytes", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0101, 50, 50), sOk});
  cases.push_back({"V3 0x0100, 34 bytes", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0100, 34, 34), sOk});
  // 33 bytes pass the minimum of 24 in ReadMessage and fail in ReadHeader, where this version
  // needs 34.
  cases.push_back(
      {"V3 0x0100, 33 bytes", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0100, 34, 33), eInvalidSize});
  // The length would be enough; the major version is what fails, and it is tested before any size.
  cases.push_back({"V3 0x0200", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0200, 34, 50), eInvalidSignature});
  cases.push_back(
      {"V3 0x0101, 49 bytes", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0101, 50, 49), eInvalidSize});
  // One byte below the minimum, so ReadMessage refuses it before looking at the version.
  cases.push_back({"V3 23 bytes", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0101, 50, 23), eInvalidSize});
  // A later minor version of the same major is read with the 50-byte layout.
  cases.push_back({"V3 0x0105 reads as 50", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0105, 50, 50), sOk});
  // With a size field of 20 the data would start inside the header, on top of the length field.
  cases.push_back(
      {"V3 size field 20", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0101, 20, 60, 4), eInvalidSize});
  cases.push_back({"V3 size field 0", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0101, 0, 50), eInvalidSize});
  // 60 is not below the version's own 50, so ReadHeader accepts it; CheckBodySize then finds it
  // beyond the 55 bytes present.
  cases.push_back(
      {"V3 size field beyond", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0101, 60, 55), eUnexpected});
  // 53 - 50 leaves 3 bytes where the length field announces 4.
  cases.push_back({"V3 data cut", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0101, 50, 53, 4), eUnexpected});
  // 10 bytes follow the header but the length is 4; the loop below checks that the range covers
  // just those 4.
  cases.push_back({"V3 surplus kept out", std::make_unique<RpcRequestHeaderV3>(), V3Request(0x0101, 50, 60, 4), sOk});
  // Requests and responses of V3 share their first 24 bytes, so the same builder serves both.
  cases.push_back({"V3 response", std::make_unique<RpcResponseHeaderV3>(), V3Request(0x0101, 28, 28), sOk});
  cases.push_back({"V3 response 27", std::make_unique<RpcResponseHeaderV3>(), V3Request(0x0101, 28, 27), eInvalidSize});
  cases.push_back({"V4 request", std::make_unique<RpcRequestHeaderV4>(), v4(0x0200, 26, 26), sOk});
  // Enough for the 8-byte minimum, one short of the 26 that the version needs.
  cases.push_back({"V4 request 25", std::make_unique<RpcRequestHeaderV4>(), v4(0x0200, 26, 25), eInvalidSize});
  cases.push_back({"V4 request 7", std::make_unique<RpcRequestHeaderV4>(), Bytes(7, 0), eInvalidSize});
  cases.push_back({"V4 request 0x0101", std::make_unique<RpcRequestHeaderV4>(), v4(0x0101, 26, 26), eInvalidSignature});
  cases.push_back(
      {"V4 request size field 8", std::make_unique<RpcRequestHeaderV4>(), v4(0x0200, 8, 30, 4), eInvalidSize});
  cases.push_back({"V4 response", std::make_unique<RpcResponseHeaderV4>(), v4(0x0200, 12, 14, 2), sOk});
  cases.push_back(
      {"V4 response 0x0300", std::make_unique<RpcResponseHeaderV4>(), v4(0x0300, 12, 12), eInvalidSignature});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.header->ReadMessage(make_range<const uint8_t>(c.message.data(), c.message.size())), c.result);
    if (c.result == sOk) {
      // Comparing pointers shows that the data was not copied and that it starts where the size
      // field says.
      EXPECT_EQ(c.header->data().data(), c.message.data() + c.header->header_size());
      EXPECT_EQ(c.header->data().size(), c.header->data_length());
    }
  }
}

TEST(LegacyHeaders, WriteMessageChecksItsImage) {
  RpcRequestHeaderV3 old;
  // Only the version changes; the size field still holds the 50 from Reset until WriteMessage
  // stores 34.
  old.set_version(0x0100);
  Bytes wire;
  ASSERT_EQ(old.WriteMessage(&wire), sOk);
  EXPECT_EQ(wire.size(), 34u);
  EXPECT_EQ(Le<uint16_t>(wire, 18), 34);

  RpcRequestHeaderV3 broken;
  // The highest value below the first V3 version 0x0100; 0x01FF below plays the same part for V4.
  broken.set_version(0x00FF);
  EXPECT_EQ(broken.WriteMessage(&wire), eInvalidState);
  RpcRequestHeaderV4 v4;
  v4.set_version(0x01FF);
  uint16_t size = 0;
  EXPECT_EQ(v4.GetHeaderSize(&size), eInvalidState);
  // The version is still the bad 0x01FF, so this also shows that the null check comes before the
  // version check.
  EXPECT_EQ(v4.WriteMessage(nullptr), eInvalidArgument);

  RpcResponseHeaderV4 reset;
  reset.set_result(eUnexpected);
  reset.Reset();
  EXPECT_EQ(reset.result(), 0);
  EXPECT_EQ(reset.version(), 0x0200);
  EXPECT_EQ(reset.header_size(), 12);
}

// WriteHeader gives the bytes WriteMessage puts in front of the data, with
// the same refusals; WriteMessage into a vector that held a longer message
// leaves nothing of it.
TEST(LegacyHeaders, WriteHeaderIsTheFrontOfWriteMessage) {
  const Bytes data = {1, 2, 3, 4, 5};
  RpcResponseHeaderV4 v4;
  v4.set_result(eUnexpected);
  v4.SetData(make_range(data.data(), data.size()));
  RpcRequestHeaderV3 v3;
  v3.set_session_id(0x1122334455667788u);
  v3.SetData(make_range(data.data(), 2));
  // Covers both base offsets and two data lengths, 5 and 2; the messages are 17 and 52 bytes long.
  for (RpcHeader* h : {static_cast<RpcHeader*>(&v4), static_cast<RpcHeader*>(&v3)}) {
    // Longer than either message and filled with a marker, so any byte left from before would
    // break the comparison.
    Bytes wire(300, 0xEE);
    ASSERT_EQ(h->WriteMessage(&wire), sOk);
    range_t<const uint8_t> head;
    ASSERT_EQ(h->WriteHeader(&head), sOk);
    Bytes joined(head.begin(), head.end());
    joined.insert(joined.end(), data.begin(), data.begin() + h->data_length());
    EXPECT_EQ(wire, joined);
  }
  RpcRequestHeaderV3 broken;
  broken.set_version(0x00FF);
  range_t<const uint8_t> head;
  EXPECT_EQ(broken.WriteHeader(&head), eInvalidState);
  EXPECT_EQ(v4.WriteHeader(nullptr), eInvalidArgument);
}

TEST(LegacyHeaders, ResponseHeaderFailureIsTheOperationsResult) {
  // 11 bytes pass the 8-byte minimum, and the version then reads as 0. Its major version fails
  // before the length is held against the header size of 12, hence eInvalidSignature and not
  // eInvalidSize.
  const Bytes bad(11, 0);
  RpcResponseHeaderV4 h;
  result_t callResult = 77;
  range_t<const uint8_t> out;
  EXPECT_EQ(GetResponseData(make_range<const uint8_t>(bad.data(), bad.size()), h, &callResult, &out),
            eInvalidSignature);
  // 77 is only a marker: a failed read must leave the caller's value alone.
  EXPECT_EQ(callResult, 77);
}

TEST(LegacyHeaders, RequestHeadersAreSignedAndChecked) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  RpcRequestHeaderV4 v4;
  v4.set_call_type(kCallFrameworkMessage);
  v4.SetData(make_range(abc, 3));
  // Signing comes after the call type and data are set, since both feed the code.
  v4.Sign(1, 2);
  // A fixed value catches a change to the calculation that Sign and CheckIntegrity would share and
  // so not notice between them.
  EXPECT_EQ(v4.integrity_code(), 0x2E577E6D06F98588ull);
  EXPECT_EQ(v4.CheckIntegrity(1, 2), sOk);
  EXPECT_EQ(v4.CheckIntegrity(1, 3), eInvalidSignature);
  EXPECT_EQ(v4.CheckIntegrity(0, 0), eInvalidSignature);

  // Type 3 leaves the data out: other data, same code.
  const uint8_t other[] = {'x', 'y'};
  v4.set_call_type(kCallFrameworkMessageNoData);
  v4.Sign(1, 2);
  // Replaced after signing on purpose: neither the other bytes nor the length going from 3 to 2
  // may change the code.
  v4.SetData(make_range(other, 2));
  EXPECT_EQ(v4.CheckIntegrity(1, 2), sOk);
  EXPECT_EQ(v4.integrity_code(), 0x7717980363C8E066ull);

  RpcRequestHeaderV3 stamped;
  {
    // The clock lives only for the StampTime call; the steps below work on the stored stamp.
    const win::FixedClock clock(0x01DA000011112222ull, 1000);
    stamped.StampTime();
  }
  EXPECT_EQ(stamped.timestamp(), 0x01DA000011112222ull);
  stamped.Sign(1, 2);
  EXPECT_EQ(stamped.CheckIntegrity(1, 2), sOk);
  // One more than the signed value, so even the smallest change to the stamp must be noticed.
  stamped.set_timestamp(0x01DA000011112223ull);  // the time stamp is covered
  EXPECT_EQ(stamped.CheckIntegrity(1, 2), eInvalidSignature);

  RpcRequestHeaderV3 v3;
  // A fresh header has no data, call type 0 and time stamp 0, and its code is still not zero.
  v3.Sign(0, 0);
  EXPECT_EQ(v3.integrity_code(), 0xA8C7F832281A39C5ull);
  EXPECT_EQ(v3.CheckIntegrity(0, 0), sOk);
  v3.set_timestamp(1);
  EXPECT_EQ(v3.CheckIntegrity(0, 0), eInvalidSignature);

  // The old version has no code: never accepted, and Sign writes nothing.
  RpcRequestHeaderV3 old;
  old.set_version(kHeaderV3Old);
  old.Sign(0, 0);
  // Offset 34 lies behind the old header's end but still inside the 50-byte image, so the getter
  // can show that Sign left it at 0.
  EXPECT_EQ(old.integrity_code(), 0u);
  EXPECT_EQ(old.CheckIntegrity(0, 0), eInvalidSignature);
}

}  // namespace
}  // namespace zyn::legacy
