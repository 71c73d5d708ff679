// testing/tracers.h
//
// `zyn::testing::CapturingTracer`: a `zyn::ITracer` for tests that keeps every
// submitted record {level, text} in order, refuses records above a settable
// threshold, can fail enlargements on demand, and checks in its destructor that
// every record it handed out came back and that references are balanced.
//
//   zyn::testing::CapturingTracer tracer;
//   component.Run(&tracer);
//   EXPECT_THAT(tracer.lines(), ElementsAre("started", "stopped"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zyn/base/itracer.h"

namespace zyn::testing {

class CapturingTracer final : public zyn::ITracer {
 public:
  struct Record {
    uint32_t level;
    std::string text;
  };

  // Starts with the threshold tlANY (1000), as the real tracer does.
  CapturingTracer() = default;
  // Reports (ADD_FAILURE) records reserved but never submitted, and
  // unbalanced references, unless set_check(false); frees such records.
  ~CapturingTracer();
  CapturingTracer(const CapturingTracer&) = delete;
  CapturingTracer& operator=(const CapturingTracer&) = delete;

  // IObject. The tracer lives on the test's stack: Release never deletes.
  // QueryInterface answers 0 and ITracer::uuid.
  uint32_t AddRef() noexcept override;
  uint32_t Release() noexcept override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // ITracer::ReserveRecord
  //
  // Null `buffer` -> eInvalidArgument. A new record (*buffer null) above the
  // threshold -> eNotMatched, nothing allocated, counted as a refusal;
  // otherwise a block of `size` text bytes behind a 4-byte level header, 0.
  // Enlarging (*buffer set; level not consulted) keeps the text; when it fails
  // (set_fail_enlarge, or no memory) the old block is freed, *buffer set to
  // null and eOutOfMemory returned. A pointer this tracer did not hand out is
  // reported (ADD_FAILURE) and gives eInvalidArgument.
  result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept override;

  // ITracer::SubmitRecord
  //
  // Keeps {level, first `length` bytes} ((size_t)-1: up to the first zero)
  // and frees the block; returns 0. A length past the reserved size, a
  // (size_t)-1 text without a zero inside its block, or a pointer not handed
  // out by this tracer is reported (ADD_FAILURE); the last gives
  // eInvalidArgument and frees nothing.
  result_t SubmitRecord(char* text, size_t length) noexcept override;

  // Records above `level` are refused from now on.
  void set_level(uint32_t level);
  uint32_t level() const;
  // While on, every enlargement fails (the record is freed, as above).
  void set_fail_enlarge(bool on);
  // Turn off the destructor's checks (for tests that leak on purpose).
  void set_check(bool on) { m_check = on; }

  // The submitted records, oldest first.
  std::vector<Record> records() const;
  // Their texts only.
  std::vector<std::string> lines() const;
  // True when some submitted text contains `part`.
  bool Contains(std::string_view part) const;
  // Forgets the submitted records (counters stay).
  void Clear();

  uint64_t reserve_calls() const;  // every ReserveRecord call, enlargements included
  uint64_t enlargements() const;   // ReserveRecord calls with an open record, failed ones included
  uint64_t refusals() const;       // new records refused for their level
  uint64_t submits() const;        // SubmitRecord calls
  uint64_t open_records() const;   // reserved, not yet submitted or freed
  uint32_t refs() const;           // AddRef - Release

 private:
  mutable std::mutex m_mu;
  // Guarded by m_mu.
  uint32_t m_level = zyn::ITracer::tlANY;
  bool m_failEnlarge = false;
  std::vector<Record> m_records;
  std::unordered_map<char*, size_t> m_open;  // text pointer -> reserved size
  uint64_t m_reserveCalls = 0, m_enlargements = 0, m_refusals = 0, m_submits = 0;
  uint32_t m_refs = 0;
  // Set by the test before use.
  bool m_check = true;
};

}  // namespace zyn::testing
