/*
 * Keeps trace records in memory so that tests can read them, and reports wrong use as test
 * failures. ReserveRecord hands out a text buffer and notes it in m_open with its size;
 * SubmitRecord copies the text into m_records and frees the buffer. Between the two, the caller
 * may enlarge the buffer by passing it to ReserveRecord again. The lists, counters and settings
 * are shared under m_mu, and the destructor checks that no record or reference is left over.
 */
#include "testing/tracers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace zyn::testing {
namespace {

// The block holds the record's level in front of the text, as the real
// tracer's does.
constexpr size_t kHeader = 4;

// Callers hold the address after the header, while realloc and free need the start of the block.
char* BlockOf(char* text) { return text - kHeader; }

}  // namespace

CapturingTracer::~CapturingTracer() {
  std::unordered_map<char*, size_t> open;
  uint32_t refs = 0;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    open.swap(m_open);
    refs = m_refs;
  }
  // Turning the check off silences only the reports; leftover blocks are freed below either way.
  if (m_check) {
    EXPECT_EQ(open.size(), 0u) << "CapturingTracer: " << open.size() << " record(s) reserved but never submitted";
    EXPECT_EQ(refs, 0u) << "CapturingTracer: references not balanced";
  }
  for (const auto& record : open) std::free(BlockOf(record.first));
}

uint32_t CapturingTracer::AddRef() noexcept {
  std::lock_guard<std::mutex> lock(m_mu);
  return ++m_refs;
}

uint32_t CapturingTracer::Release() noexcept {
  std::lock_guard<std::mutex> lock(m_mu);
  // Stopping at 0 keeps the unsigned count from wrapping to 4294967295.
  if (m_refs == 0) {
    ADD_FAILURE() << "CapturingTracer: Release without a matching AddRef";
    return 0;
  }
  return --m_refs;
}

result_t CapturingTracer::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  if (iid == zyn::IObject::uuid || iid == zyn::ITracer::uuid) {
    // AddRef locks m_mu itself, so the lock must not be held here.
    AddRef();
    *out = static_cast<zyn::ITracer*>(this);
    return zyn::sOk;
  }
  *out = nullptr;
  return zyn::eNoInterface;
}

// *buffer selects the work: null opens a new record, anything else enlarges the record at that
// address. The level matters only when opening.
result_t CapturingTracer::ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept {
  if (buffer == nullptr) return zyn::eInvalidArgument;
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_reserveCalls;
  // Guards the additions below: a size of SIZE_MAX - 3 plus the 4 header bytes would wrap to 0.
  const bool too_big = size > SIZE_MAX - kHeader;

  if (*buffer == nullptr) {
    if (level > m_level) {
      ++m_refusals;
      return zyn::eNotMatched;
    }
    char* block = too_big ? nullptr : static_cast<char*>(std::malloc(size + kHeader));
    if (block == nullptr) return zyn::eOutOfMemory;
    std::memcpy(block, &level, kHeader);
    try {
      // The insertion may throw, and an exception leaving this noexcept function would end the
      // process; the handler frees the block, which nobody else knows yet.
      m_open.emplace(block + kHeader, size);
    } catch (...) {
      std::free(block);
      return zyn::eOutOfMemory;
    }
    *buffer = block + kHeader;
    return zyn::sOk;
  }

  // Counted before the lookup, so failed attempts are included.
  ++m_enlargements;
  auto it = m_open.find(*buffer);
  if (it == m_open.end()) {
    ADD_FAILURE() << "CapturingTracer: enlarging a record it did not hand out (or already submitted)";
    return zyn::eInvalidArgument;
  }
  // realloc carries the header and text along. When it fails it leaves the old block allocated, as
  // does skipping it, so the free below is needed in both cases.
  char* grown = m_failEnlarge || too_big ? nullptr : static_cast<char*>(std::realloc(BlockOf(*buffer), size + kHeader));
  if (grown == nullptr) {
    // The record is lost: free it and tell the caller it has no buffer now.
    std::free(BlockOf(*buffer));
    m_open.erase(it);
    *buffer = nullptr;
    return zyn::eOutOfMemory;
  }
  // Re-key the existing node: no allocation, so nothing can fail here.
  auto node = m_open.extract(it);
  // The block may have moved, and later lookups go by the address the caller now holds.
  node.key() = grown + kHeader;
  node.mapped() = size;
  m_open.insert(std::move(node));
  *buffer = grown + kHeader;
  return zyn::sOk;
}

result_t CapturingTracer::SubmitRecord(char* text, size_t length) noexcept {
  std::lock_guard<std::mutex> lock(m_mu);
  ++m_submits;
  // A null text is treated like an unknown address and reported the same way.
  auto it = text != nullptr ? m_open.find(text) : m_open.end();
  if (it == m_open.end()) {
    ADD_FAILURE() << "CapturingTracer: submitting a record it did not hand out (or already submitted)";
    return zyn::eInvalidArgument;
  }
  const size_t reserved = it->second;
  // The length -1 asks for measuring. The search stays within the reserved bytes: "hi" and a zero
  // in 16 bytes give 2, and with no zero the whole reservation is taken.
  if (length == static_cast<size_t>(-1)) {
    const void* zero = std::memchr(text, '\0', reserved);
    if (zero == nullptr) {
      ADD_FAILURE() << "CapturingTracer: record submitted for measuring has no zero within its " << reserved
                    << " bytes";
    }
    length = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : reserved;
  } else if (length > reserved) {
    ADD_FAILURE() << "CapturingTracer: record submitted with length " << length << " but only " << reserved
                  << " bytes reserved";
    // Keeps the copy below inside the block.
    length = reserved;
  }
  uint32_t level = 0;
  // This is the level from the opening call, as enlarging does not rewrite the header.
  std::memcpy(&level, BlockOf(text), kHeader);
  try {
    // The text is copied before its block is freed. If that fails, the record is reported as lost
    // but still closed.
    m_records.push_back(Record{level, std::string(text, length)});
  } catch (...) {
    ADD_FAILURE() << "CapturingTracer: out of memory keeping a record";
  }
  m_open.erase(it);
  std::free(BlockOf(text));
  return zyn::sOk;
}

void CapturingTracer::set_level(uint32_t level) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_level = level;
}

uint32_t CapturingTracer::level() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_level;
}

void CapturingTracer::set_fail_enlarge(bool on) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failEnlarge = on;
}

std::vector<CapturingTracer::Record> CapturingTracer::records() const {
  std::lock_guard<std::mutex> lock(m_mu);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // tracing.
  return m_records;
}

std::vector<std::string> CapturingTracer::lines() const {
  std::lock_guard<std::mutex> lock(m_mu);
  std::vector<std::string> lines;
  lines.reserve(m_records.size());
  for (const Record& r : m_records) lines.push_back(r.text);
  return lines;
}

bool CapturingTracer::Contains(std::string_view part) const {
  std::lock_guard<std::mutex> lock(m_mu);
  for (const Record& r : m_records) {
    // Each record is searched on its own, so a part spanning two records is not found; an empty
    // part matches as soon as one record exists.
    if (r.text.find(part) != std::string::npos) return true;
  }
  return false;
}

void CapturingTracer::Clear() {
  std::lock_guard<std::mutex> lock(m_mu);
  // Drops submitted records only; open records and the counters stay as they are.
  m_records.clear();
}

uint64_t CapturingTracer::reserve_calls() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_reserveCalls;
}

uint64_t CapturingTracer::enlargements() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_enlargements;
}

uint64_t CapturingTracer::refusals() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_refusals;
}

uint64_t CapturingTracer::submits() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_submits;
}

uint64_t CapturingTracer::open_records() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_open.size();
}

uint32_t CapturingTracer::refs() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_refs;
}

}  // namespace zyn::testing
