/*
 * Turns a Message into the broker's fixed record and back. Writer and reader share nothing but the
 * byte offsets, so a field moved in one must move in the other. Decoding fills a local Message and
 * copies it out only after every check has passed.
 */
#include "platform/win/broker/protocol.h"

#include "platform/win/core/error.h"

namespace win::broker {
namespace {

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* at, uint32_t v) {
  // Shifts by 0, 8, 16 and 24 put the lowest byte first whatever the host's byte order: 0x1234
  // becomes 34 12 00 00.
  for (int s = 0; s < 32; s += 8) at[s / 8] = static_cast<uint8_t>(v >> s);
}
uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
uint32_t Get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

std::array<uint8_t, kMessageBytes> EncodeMessage(const Message& m, Direction direction) noexcept {
  std::array<uint8_t, kMessageBytes> b{};
  Put32(&b[0], direction == Direction::kRequest ? kRequestMagic : kReplyMagic);
  Put16(&b[4], kVersion);
  Put16(&b[6], static_cast<uint16_t>(m.operation));
  Put32(&b[8], m.value);
  Put32(&b[12], m.access);
  Put32(&b[16], m.flags);
  Put32(&b[20], m.error);
  Put32(&b[24], m.descriptors);
  return b;
}

uint32_t DecodeMessage(std::span<const uint8_t> bytes, Direction direction, Message* out) noexcept {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  // Must come before the reads below, which reach up to byte 27.
  if (bytes.size() != kMessageBytes) return ERROR_INVALID_DATA;
  const uint8_t* b = bytes.data();
  if (Get32(b) != (direction == Direction::kRequest ? kRequestMagic : kReplyMagic)) return ERROR_INVALID_DATA;
  if (Get16(b + 4) != kVersion) return ERROR_INVALID_DATA;
  const uint16_t op = Get16(b + 6);
  // Checked as a number, so that only declared values are cast to Operation.
  if (op < static_cast<uint16_t>(Operation::kTake) || op > static_cast<uint16_t>(Operation::kDuplicateWithin)) {
    return ERROR_INVALID_DATA;
  }
  Message m;
  m.operation = static_cast<Operation>(op);
  m.value = Get32(b + 8);
  m.access = Get32(b + 12);
  m.flags = Get32(b + 16);
  m.error = Get32(b + 20);
  m.descriptors = Get32(b + 24);
  if ((m.flags & ~(kFlagCloseSource | kFlagSameAccess)) != 0) return ERROR_INVALID_DATA;
  if (direction == Direction::kRequest) {
    if (m.error != 0) return ERROR_INVALID_DATA;
    if (m.descriptors != (m.operation == Operation::kPut ? 1u : 0u)) return ERROR_INVALID_DATA;
  } else {
    // A failed take has nothing to send, so its count must be 0, while a take with error 0 must
    // announce 1.
    const bool may_carry = m.operation == Operation::kTake && m.error == 0;
    if (m.descriptors != (may_carry ? 1u : 0u)) return ERROR_INVALID_DATA;
  }
  *out = m;
  return ERROR_SUCCESS;
}

}  // namespace win::broker
