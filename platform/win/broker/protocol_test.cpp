/*
 * Pins the wire format from both sides: one test compares an encoded record with bytes written out
 * by hand, the other damages a valid record and expects the decoder to refuse it. The literal
 * bytes matter because a round trip alone would not notice a change made to encoder and decoder
 * alike.
 */
#include "platform/win/broker/protocol.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/win/core/error.h"

namespace win::broker {
namespace {

TEST(BrokerProtocol, ExactBytes) {
  Message m;
  m.operation = Operation::kDuplicateWithin;
  m.value = 0x1234;
  m.access = 0x001F01FF;
  m.flags = kFlagSameAccess | kFlagCloseSource;
  const std::array<uint8_t, kMessageBytes> bytes = EncodeMessage(m, Direction::kRequest);
  const std::array<uint8_t, kMessageBytes> expected = {
      0x5A, 0x42, 0x52, 0x4B,  // "ZBRK"
      0x01, 0x00, 0x04, 0x00,  // version 1, duplicate within
      0x34, 0x12, 0x00, 0x00,  // value
      0xFF, 0x01, 0x1F, 0x00,  // access
      0x03, 0x00, 0x00, 0x00,  // flags
      0x00, 0x00, 0x00, 0x00,  // error
      0x00, 0x00, 0x00, 0x00,  // no descriptors
  };
  EXPECT_EQ(bytes, expected);
  Message back;
  ASSERT_EQ(DecodeMessage(bytes, Direction::kRequest, &back), ERROR_SUCCESS);
  EXPECT_EQ(back.operation, m.operation);
  EXPECT_EQ(back.value, m.value);
  EXPECT_EQ(back.access, m.access);
  EXPECT_EQ(back.flags, m.flags);
  EXPECT_EQ(DecodeMessage(bytes, Direction::kReply, &back), ERROR_INVALID_DATA);  // a request is no reply
}

TEST(BrokerProtocol, RefusesBadRecords) {
  struct Row {
    const char* why;
    size_t at;
    uint8_t value;
  };
  // A put is the base because its count must be exactly 1, so both 0 and 2 can be tried.
  Message put;
  put.operation = Operation::kPut;
  put.descriptors = 1;
  const std::array<uint8_t, kMessageBytes> good = EncodeMessage(put, Direction::kRequest);
  // Each row replaces the lowest byte of one field. Operations 0 and 5 lie just outside the valid
  // range of 1 to 4.
  const Row rows[] = {
      {"magic", 0, 0x00},
      {"version", 4, 0x02},
      {"operation 0", 6, 0x00},
      {"operation 5", 6, 0x05},
      {"unknown flag", 16, 0x04},
      {"error in a request", 20, 0x01},
      {"no descriptor for a put", 24, 0x00},
      {"two descriptors", 24, 0x02},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    std::array<uint8_t, kMessageBytes> bad = good;
    bad[row.at] = row.value;
    Message out;
    // A mark that must survive, since a refused record may not touch the output.
    out.value = 77;
    EXPECT_EQ(DecodeMessage(bad, Direction::kRequest, &out), ERROR_INVALID_DATA);
    EXPECT_EQ(out.value, 77u);
  }
  // Covers each length from 0 to 27; the vector below adds 29.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Message out;
    EXPECT_EQ(DecodeMessage(std::span<const uint8_t>(good.data(), cut), Direction::kRequest, &out), ERROR_INVALID_DATA);
  }
  std::vector<uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  Message out;
  EXPECT_EQ(DecodeMessage(longer, Direction::kRequest, &out), ERROR_INVALID_DATA);

  Message take_reply;
  take_reply.operation = Operation::kTake;
  take_reply.descriptors = 0;  // a successful take must carry its descriptor
  EXPECT_EQ(DecodeMessage(EncodeMessage(take_reply, Direction::kReply), Direction::kReply, &out), ERROR_INVALID_DATA);
  // The count stays 0, and the error alone makes the same reply valid.
  take_reply.error = ERROR_ACCESS_DENIED;
  EXPECT_EQ(DecodeMessage(EncodeMessage(take_reply, Direction::kReply), Direction::kReply, &out), ERROR_SUCCESS);
}

}  // namespace
}  // namespace win::broker
