// platform/win/broker/protocol.h
//
// The handle broker's wire message: one fixed 28-byte record per request and
// per reply over a SOCK_SEQPACKET Unix socket, with at most one descriptor
// beside it in SCM_RIGHTS. `win::broker::EncodeMessage` writes one,
// `win::broker::DecodeMessage` checks and reads one.
//
//   std::array<uint8_t, win::broker::kMessageBytes> bytes = win::broker::EncodeMessage(request);
//   win::broker::Message back;
//   if (win::broker::DecodeMessage(bytes, win::broker::Direction::kRequest, &back) == win::ERROR_SUCCESS) ...
//
// Layout (little-endian):
//   0  u32 magic: 0x4B52425A ("ZBRK") for requests, 0x5052425A ("ZBRP") for replies
//   4  u16 version 1
//   6  u16 operation: 1 take a handle out, 2 put a descriptor in, 3 close a
//      handle, 4 duplicate a handle inside the broker's process
//   8  u32 handle value in the broker's process (put: 0 in the request)
//  12  u32 access
//  16  u32 flags: bit 0 close the source, bit 1 keep the source's access
//  20  u32 Windows error (requests: 0)
//  24  u32 descriptors that travel with the message (0 or 1)
// A request to put carries exactly one descriptor; every other request none.
// A reply to take carries one on success.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace win::broker {

inline constexpr size_t kMessageBytes = 28;
inline constexpr uint32_t kRequestMagic = 0x4B52425A;
inline constexpr uint32_t kReplyMagic = 0x5052425A;
inline constexpr uint16_t kVersion = 1;

enum class Operation : uint16_t { kTake = 1, kPut = 2, kClose = 3, kDuplicateWithin = 4 };

inline constexpr uint32_t kFlagCloseSource = 0x1;
inline constexpr uint32_t kFlagSameAccess = 0x2;

enum class Direction { kRequest, kReply };

struct Message {
  Operation operation = Operation::kTake;
  uint32_t value = 0;
  uint32_t access = 0;
  uint32_t flags = 0;
  uint32_t error = 0;
  uint32_t descriptors = 0;
};

// win::broker::EncodeMessage()
//
// The 28 bytes of `message` as a request or a reply.
std::array<uint8_t, kMessageBytes> EncodeMessage(const Message& message, Direction direction) noexcept;

// win::broker::DecodeMessage()
//
// Reads `bytes` as a message of `direction` into `*out`. ERROR_SUCCESS, or
// ERROR_INVALID_DATA for anything but exactly 28 bytes with the right magic,
// version 1, a known operation, known flag bits, and a descriptor count that
// fits the operation (a request with an error set is refused too); `*out` is
// then unchanged. It checks the record only: that the descriptor count
// matches what really arrived is the receiver's check.
uint32_t DecodeMessage(std::span<const uint8_t> bytes, Direction direction, Message* out) noexcept;

}  // namespace win::broker
