// bench/mail_scan_bench.cpp
//
// IMailScanner::Scan of a message with 10 attachments of 1 MiB across a
// loopback connection pair: the scanner reads every attachment through its
// IMailStream proxy in 64 KiB chunks (each chunk one remote Read whose
// bytes land in the scanner's buffer), beside a memcpy of the same bytes in
// the same chunks, and beside the same scan called directly (no connection:
// the model's stream copies into the scanner's buffer just as it does over
// the loopback). All report bytes per second of attachment data.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "plugins/mail_model/mail_model.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "plugins/mail_remoting/testing/scripted_scanner.h"
#include "zyn/base/null_tracer.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace {

constexpr size_t kAttachments = 10;
constexpr size_t kAttachmentSize = 1u << 20;
constexpr uint32_t kChunk = 64u << 10;

void BM_ScanOverLoopback(benchmark::State& state) {
  zyn::remoting::testing::HeapAllocator allocator;
  zyn::NullTracer tracer;
  plugins::mail::model::Message message;
  message.set_logging(false);
  for (size_t i = 0; i < kAttachments; ++i) message.AddAttachment("attachment" + std::to_string(i), kAttachmentSize);
  plugins::mail::testing::ScriptedScanner scanner;
  scanner.script.chunk = kChunk;
  plugins::mail::MailLoopback link(&allocator, &tracer);
  link.pair().link.a.recordRequests = false;
  link.pair().link.b.recordRequests = false;
  link.Serve(plugins::mail::IMailScanner::uuid, &scanner);
  zyn::objptr_t<plugins::mail::IMailScanner> remote = link.Remote<plugins::mail::IMailScanner>();
  if (!remote) {
    state.SkipWithError("no scanner proxy");
    return;
  }
  for (auto _ : state) {
    if (remote->Scan(1, true, &message) != 0 || scanner.bytesRead != kAttachments * kAttachmentSize) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAttachments * kAttachmentSize));
}
BENCHMARK(BM_ScanOverLoopback)->Unit(benchmark::kMillisecond);

void BM_ScanDirect(benchmark::State& state) {
  plugins::mail::model::Message message;
  message.set_logging(false);
  for (size_t i = 0; i < kAttachments; ++i) message.AddAttachment("attachment" + std::to_string(i), kAttachmentSize);
  plugins::mail::testing::ScriptedScanner scanner;
  scanner.script.chunk = kChunk;
  for (auto _ : state) {
    if (scanner.Scan(1, true, &message) != 0 || scanner.bytesRead != kAttachments * kAttachmentSize) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAttachments * kAttachmentSize));
}
BENCHMARK(BM_ScanDirect)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> attachments(kAttachments, std::vector<uint8_t>(kAttachmentSize, 0x5A));
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) {
    for (const auto& data : attachments) {
      for (size_t at = 0; at < data.size(); at += kChunk) {
        std::memcpy(buffer.data(), data.data() + at, kChunk);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAttachments * kAttachmentSize));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
