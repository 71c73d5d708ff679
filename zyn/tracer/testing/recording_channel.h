// zyn/tracer/testing/recording_channel.h
//
// `zyn::tracer_test::RecordingChannel`, the channel the tracer's tests put
// behind the tracer, the formatter and the multiplexer: it keeps a copy of
// every record it receives, answers with a settable result, notes its name in
// a shared call log (to see the order of calls), and checks in its destructor
// that every reference it handed out came back.
//
//   zyn::tracer_test::RecordingChannel channel("a");
//   holder->SetChannel(&channel);  ...  EXPECT_EQ(channel.records().at(0).message, "hello");
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zyn/tracer/channel.h"

namespace zyn::tracer_test {

// What a channel received, copied out of the record.
struct ReceivedRecord {
  std::string text, prefix, message;
  bool context_empty = true;
  bool message_is_text = false;  // the same range, not only equal bytes
  uint32_t threadId = 0;
  uint64_t number = 0;
  uint64_t time = 0;
  uint32_t level = 0;
  uint32_t processId = 0;
};

// Names of channels in the order their Trace was entered.
class CallLog {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_names.push_back(name);
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_names;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_names.clear();
  }

 private:
  mutable std::mutex m_mu;
  std::vector<std::string> m_names;
};

class RecordingChannel final : public ITraceChannel {
 public:
  explicit RecordingChannel(std::string name = "channel", CallLog* log = nullptr)
      : m_name(std::move(name)), m_log(log) {}
  ~RecordingChannel() {
    if (m_check) {
      EXPECT_EQ(m_refs.load(), 0) << m_name << ": references not balanced";
    }
  }
  RecordingChannel(const RecordingChannel&) = delete;
  RecordingChannel& operator=(const RecordingChannel&) = delete;

  // Lives on the test's stack: Release never deletes.
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(++m_refs); }
  uint32_t Release() noexcept override { return static_cast<uint32_t>(--m_refs); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    if (iid != 0 && iid != ITraceChannel::uuid) {
      *out = nullptr;
      return eNoInterface;
    }
    AddRef();
    *out = static_cast<ITraceChannel*>(this);
    return sOk;
  }

  result_t Trace(const TraceRecord* record) noexcept override {
    ++m_calls;
    if (m_log != nullptr) m_log->Add(m_name);
    if (m_keep) {
      ReceivedRecord copy;
      copy.text.assign(record->text.begin(), record->text.end());
      copy.prefix.assign(record->prefix.begin(), record->prefix.end());
      copy.message.assign(record->message.begin(), record->message.end());
      copy.context_empty = record->context.empty();
      copy.message_is_text =
          record->message.begin() == record->text.begin() && record->message.end() == record->text.end();
      copy.threadId = record->threadId;
      copy.number = record->number;
      copy.time = record->time;
      copy.level = record->level;
      copy.processId = record->processId;
      std::lock_guard<std::mutex> lock(m_mu);
      m_records.push_back(std::move(copy));
    }
    return m_result.load();
  }

  void set_result(result_t r) { m_result = r; }
  // Stop keeping copies (for the stress tests; calls are still counted).
  void set_keep(bool on) { m_keep = on; }
  void set_check(bool on) { m_check = on; }

  std::vector<ReceivedRecord> records() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_records;
  }
  uint64_t calls() const { return m_calls.load(); }
  int32_t refs() const { return m_refs.load(); }
  const std::string& name() const { return m_name; }

 private:
  const std::string m_name;
  CallLog* const m_log;
  std::atomic<int32_t> m_refs{0};
  std::atomic<uint64_t> m_calls{0};
  std::atomic<result_t> m_result{sOk};
  std::atomic<bool> m_keep{true};
  bool m_check = true;
  mutable std::mutex m_mu;
  std::vector<ReceivedRecord> m_records;  // guarded by m_mu
};

}  // namespace zyn::tracer_test
