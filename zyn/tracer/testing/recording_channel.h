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
    std::lock_guard<std::mutex> lock(mu_);
    names_.push_back(name);
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    names_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

class RecordingChannel final : public ITraceChannel {
 public:
  explicit RecordingChannel(std::string name = "channel", CallLog* log = nullptr)
      : name_(std::move(name)), log_(log) {}
  ~RecordingChannel() {
    if (check_) {
      EXPECT_EQ(refs_.load(), 0) << name_ << ": references not balanced";
    }
  }
  RecordingChannel(const RecordingChannel&) = delete;
  RecordingChannel& operator=(const RecordingChannel&) = delete;

  // Lives on the test's stack: Release never deletes.
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(++refs_); }
  uint32_t Release() noexcept override { return static_cast<uint32_t>(--refs_); }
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
    ++calls_;
    if (log_ != nullptr) log_->Add(name_);
    if (keep_) {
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
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(std::move(copy));
    }
    return result_.load();
  }

  void set_result(result_t r) { result_ = r; }
  // Stop keeping copies (for the stress tests; calls are still counted).
  void set_keep(bool on) { keep_ = on; }
  void set_check(bool on) { check_ = on; }

  std::vector<ReceivedRecord> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  uint64_t calls() const { return calls_.load(); }
  int32_t refs() const { return refs_.load(); }
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  CallLog* const log_;
  std::atomic<int32_t> refs_{0};
  std::atomic<uint64_t> calls_{0};
  std::atomic<result_t> result_{sOk};
  std::atomic<bool> keep_{true};
  bool check_ = true;
  mutable std::mutex mu_;
  std::vector<ReceivedRecord> records_;  // guarded by mu_
};

}  // namespace zynr_test
