// zyn/typed_stream/byte_stream.h
//
// Declares `zyn::IByteStream` (interface id 0x0000000A), the framework's
// byte-stream interface: the typed-stream serializer writes through its Write
// and reads through its Read; the remoting's rope reader implements it over
// the bytes of one rope stream. Header-only.
//
//   uint32_t done = 0;
//   zyn::result_t r = stream->Read(buffer, sizeof buffer, &done);  // done == 0: no bytes left
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn {

// zyn::IByteStream
//
// Slots are fixed; add new methods only at the end. Whether a stream may be
// used by several threads is the implementation's to say; the framework's own
// streams belong to one call on one thread. A stream that is not reference
// counted (one that lives on its caller's stack) may answer AddRef and Release
// with 0 and never free itself.
struct IByteStream : IObject {
  static constexpr iid_t uuid = 0x0000000Au;

  // zyn::IByteStream::Read() (slot 3)
  //
  // Copies up to `size` bytes from the current position into `buffer`,
  // advances the position and stores the count in *done. A stream with no
  // bytes left answers 0 with *done = 0; readers take that as "the data ended".
  // A failure code means nothing usable was read.
  [[nodiscard]] virtual result_t Read(void* buffer, uint32_t size, uint32_t* done) noexcept = 0;

  // zyn::IByteStream::Write() (slot 4)
  //
  // Takes up to `size` bytes from `data`, stores the count taken in *done.
  // Taking 0 bytes of a non-empty request means the stream is full. Streams
  // that only read answer eNotSupported.
  [[nodiscard]] virtual result_t Write(const void* data, uint32_t size, uint32_t* done) noexcept = 0;

  // Slot 5: its meaning is not fixed in this system; the framework's streams
  // answer eNotSupported.
  [[nodiscard]] virtual result_t ReservedSlot5() noexcept { return eNotSupported; }

  // zyn::IByteStream::GetPosition() (slot 6)
  //
  // The current position in bytes from the start, or eNotSupported.
  [[nodiscard]] virtual result_t GetPosition(uint64_t* out) noexcept = 0;

  // zyn::IByteStream::GetSize() (slot 7)
  //
  // The total number of bytes of the stream, or eNotSupported.
  [[nodiscard]] virtual result_t GetSize(uint64_t* out) noexcept = 0;

  // Slot 8: its meaning is not fixed in this system; the framework's streams
  // answer eNotSupported.
  [[nodiscard]] virtual result_t ReservedSlot8() noexcept { return eNotSupported; }

 protected:
  ~IByteStream() = default;
};

}  // namespace zyn
