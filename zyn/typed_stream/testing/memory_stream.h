// zyn/typed_stream/testing/memory_stream.h
//
// Test support: `zyn::testing::MemoryByteStream`, a `zyn::IByteStream` over
// bytes in memory that reads from its input and appends what is written to
// its output, and that can move at most N bytes per call, end early (0 bytes
// moved from a given offset on) or fail with a chosen code.
//
//   zyn::testing::MemoryByteStream in({0x01, 0x00, 0x08, 0x00, 0x2A});
//   in.set_chunk(1);                       // one byte per Read
//   r = serializer->Deserialize(&in, &value);
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zyn/typed_stream/byte_stream.h"

namespace zyn::testing {

class MemoryByteStream final : public IByteStream {
 public:
  MemoryByteStream() = default;
  explicit MemoryByteStream(std::vector<uint8_t> input) : m_input(std::move(input)) {}
  MemoryByteStream(const MemoryByteStream&) = delete;
  MemoryByteStream& operator=(const MemoryByteStream&) = delete;

  // IObject. The stream lives on the test's stack: Release never deletes.
  // QueryInterface answers 0 and IByteStream::uuid.
  uint32_t AddRef() noexcept override { return ++m_refs; }
  uint32_t Release() noexcept override { return --m_refs; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // Moves min(size, chunk, bytes left before the end offset) input bytes.
  result_t Read(void* buffer, uint32_t size, uint32_t* done) noexcept override;
  // Appends min(size, chunk, room before the end offset) bytes to the output.
  result_t Write(const void* data, uint32_t size, uint32_t* done) noexcept override;
  // The read position; the size of the input.
  result_t GetPosition(uint64_t* out) noexcept override;
  result_t GetSize(uint64_t* out) noexcept override;

  // At most `bytes` per call (0: no limit).
  void set_chunk(uint32_t bytes) { m_chunk = bytes; }
  // Reads and writes move nothing from `offset` on (reads: input position;
  // writes: output size): the data ends there, or the sink is full.
  void EndAt(uint64_t offset) { m_end = offset; }
  // After `calls` more Read or Write calls that succeed, every call fails
  // with `code` and moves nothing.
  void FailAfter(uint64_t calls, result_t code) {
    m_failAfter = calls;
    m_failCode = code;
    m_failing = true;
  }

  const std::vector<uint8_t>& written() const { return m_output; }
  uint64_t position() const { return m_position; }
  uint64_t left() const { return m_input.size() - m_position; }
  uint64_t read_calls() const { return m_readCalls; }
  uint64_t write_calls() const { return m_writeCalls; }
  uint32_t refs() const { return m_refs; }

 private:
  bool FailNow() noexcept;
  uint32_t Limit(uint32_t size, uint64_t at, uint64_t available) const noexcept;

  std::vector<uint8_t> m_input;
  std::vector<uint8_t> m_output;
  uint64_t m_position = 0;
  uint32_t m_chunk = 0;
  uint64_t m_end = UINT64_MAX;
  bool m_failing = false;
  uint64_t m_failAfter = 0;
  result_t m_failCode = 0;
  uint64_t m_readCalls = 0;
  uint64_t m_writeCalls = 0;
  uint32_t m_refs = 0;
};

}  // namespace zyn::testing
