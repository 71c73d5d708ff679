// Benchmarks of the binary serializer beside protobuf messages of the same
// content and a plain memcpy of the same bytes:
//   Mail*   MailPluginSettings, argument 0 the mixed values {true, false,
//           true, {true, true, false}}, argument 1 all true (protobuf writes
//           no false member at all, so only the second gives both sides the
//           same work); written into a caller buffer (protobuf: a reused
//           array) and read into an existing object (protobuf: a reused
//           message) (time per operation);
//   Large*  a record of 100 strings of about 20 bytes and a 64 KiB byte
//           vector (bytes per second of the binary stream; protobuf's and
//           memcpy's of their own sizes).
// Run: build/<dir>/bench/serialization_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/mail_records/mail_records.h"
#include "serialization_bench.pb.h"  // generated into the build tree
#include "testing/fuzzing.h"
#include "zyn/base/null_tracer.h"
#include "zyn/meta/accessors.h"
#include "zyn/meta/record.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/serialization/testing/test_records.h"

// The large record.
struct LargeRecord {
  // Setup fills this with kNames strings. It is the one field whose table entry carries an
  // accessor, since its elements are zyn::string_t objects; the entry for the byte vector has
  // none.
  zyn::vector_t<zyn::string_t> names;
  zyn::vector_t<uint8_t> blob;
};
ZYN_DECLARE_RECORD(LargeRecord, 0x5D000001u);

namespace {

// The field table stores this object's address, so it must have static storage; a constexpr
// variable at namespace scope has it.
constexpr zyn::meta::VectorAccessor<zyn::string_t> kNamesAccessor{};
// One entry per member of LargeRecord, closed by the end marker. A new member needs its own entry
// before ZYN_META_END, or this table does not describe it.
constexpr zyn::MetaInfoField kLargeFields[] = {
    ZYN_META_FIELD(LargeRecord, names, zyn::type_code::kString, zyn::field_flags::kVariableArray, &kNamesAccessor),
    ZYN_META_FIELD(LargeRecord, blob, zyn::type_code::kByte, zyn::field_flags::kVariableArray),
    ZYN_META_END,
};

}  // namespace

ZYN_DEFINE_RECORD(LargeRecord, "LargeRecord", kLargeFields);

namespace {

using zyn::meta::Described;

constexpr size_t kNames = 100;
// The blob outweighs the names by far: 65536 bytes against 100 * 20 = 2000 characters, so the byte
// rates of the Large benchmarks mostly show how fast the blob moves.
constexpr size_t kBlobSize = 64 * 1024;

// A plain function rather than assert, so its argument is evaluated in release builds too. The
// benchmarks rely on that: the measured calls themselves stand inside the argument. A failure ends
// the whole program, not just one benchmark.
void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "serialization_bench: %s\n", what);
  std::abort();
}

zyn::objptr_t<zyn::IAllocator> MakeAllocator() {
  zyn::objptr_t<zyn::IAllocator> allocator;
  Require(ZYN_SUCCEEDED(zyn::MallocAllocator::Create(allocator)), "no allocator");
  return allocator;
}

struct Setup {
  // The default member initializers have run before this body starts. Inside it the order matters:
  // the serializer comes first because Write() uses it, and each object is filled before its
  // stream is made.
  Setup() {
    provider.ServeAll();
    provider.Serve(Described<LargeRecord>::info);
    Require(zyn::BinarySerializer::Create(&locator, &provider, 0, false, nullptr, zyn::IBinarySerializer::uuid,
                                          serializer.VoidRef()) == zyn::sOk,
            "no serializer");
    for (size_t i = 0; i < kNames; ++i) {
      char name[32];
      // The prefix has 15 characters and the number is padded to 5, so i = 7 gives
      // "mailbox-folder-00007". With the terminator that is 21 bytes, within the 32 of the array.
      std::snprintf(name, sizeof name, "mailbox-folder-%05zu", i);  // 20 bytes
      large.names.push_back(zyn::string_t(reinterpret_cast<const char8_t*>(name)));
      large_pb.add_names(name);
    }
    large.blob.resize(kBlobSize);
    // A fixed pattern, the same in each run: 7, 138, 13 (269 mod 256) and so on. Because 131 is
    // odd, the sequence goes through all 256 byte values before it repeats.
    for (size_t i = 0; i < kBlobSize; ++i) large.blob[i] = static_cast<uint8_t>(i * 131 + 7);
    large_pb.set_blob(large.blob.data(), large.blob.size());

    // The protobuf messages are copied member by member from the same constants, so both sides
    // carry equal content. A member added to MailPluginSettings has to be copied here as well.
    for (size_t i = 0; i < 2; ++i) {
      const MailPluginSettings& m = mail[i];
      mail_pb[i].set_is_plugin_enabled(m.isPluginEnabled);
      mail_pb[i].set_force_check_incoming_only(m.forceCheckIncomingOnly);
      mail_pb[i].set_are_settings_mutable(m.areSettingsMutable);
      mail_pb[i].mutable_user_settings()->set_check_on_delivery(m.userSettings.checkOnDelivery);
      mail_pb[i].mutable_user_settings()->set_check_on_read(m.userSettings.checkOnRead);
      mail_pb[i].mutable_user_settings()->set_check_on_send(m.userSettings.checkOnSend);
      mail_stream[i] = Write(&m, Described<MailPluginSettings>::info);
      mail_pb_bytes[i] = mail_pb[i].SerializeAsString();
    }
    // Must follow the filling of names and blob. Besides being the input of the read benchmark,
    // this stream's size sets the output buffers of BM_LargeSerialize_Zyn and BM_LargeMemcpy.
    large_stream = Write(&large, Described<LargeRecord>::info);
    large_pb_bytes = large_pb.SerializeAsString();
  }

  // Serializes in two passes: the first has no buffer and only asks for the size, the second
  // writes into a vector of exactly that size. It runs during setup, outside the timed loops.
  std::vector<uint8_t> Write(const void* object, const zyn::MetaInfo& type) {
    const zyn::anyptr_t ref(const_cast<void*>(object), &type);
    uint8_t* block = nullptr;
    uint32_t size = 0;
    // Here eBufferTooSmall is the expected answer, with the needed size left in `size`; any other
    // result, sOk included, aborts.
    Require(serializer->Serialize(&ref, nullptr, &block, &size, zyn::IBinarySerializer::SerMode_Measure) ==
                zyn::eBufferTooSmall,
            "measure");
    std::vector<uint8_t> bytes(size);
    block = bytes.data();
    Require(serializer->Serialize(&ref, nullptr, &block, &size, 0) == zyn::sOk, "write");
    return bytes;
  }

  // Members are initialized in the order of declaration. The locator takes the raw allocator
  // pointer and the tracer's address, so both must stay above it.
  zyn::objptr_t<zyn::IAllocator> allocator = MakeAllocator();
  zyn::NullTracer tracer;  // refuses every record: the benchmark measures serialization, not tracing
  zyn::fuzzing::FixedLocator locator{allocator.get(), &tracer};
  zyn::serialization_test::FakeProvider provider;
  zyn::objptr_t<zyn::IBinarySerializer> serializer;
  // [0] mixed values, [1] all true.
  const MailPluginSettings mail[2] = {{true, false, true, {true, true, false}}, {true, true, true, {true, true, true}}};
  LargeRecord large;
  zyn_bench::MailPluginSettingsPb mail_pb[2];
  zyn_bench::LargePb large_pb;
  std::vector<uint8_t> mail_stream[2];
  std::vector<uint8_t> large_stream;
  std::string mail_pb_bytes[2];
  std::string large_pb_bytes;
};

// Builds the shared inputs on the first call and never deletes them, so no destructor runs at
// exit. Every benchmark calls this before its loop, which keeps the building out of the measured
// time.
Setup& Get() {
  static Setup* setup = new Setup();
  return *setup;
}

// ---------------------------------------------------------------------------
// MailPluginSettings.

void BM_MailSerialize_Zyn(benchmark::State& state) {
  Setup& s = Get();
  const auto values = static_cast<size_t>(state.range(0));
  const zyn::anyptr_t ref(const_cast<MailPluginSettings*>(&s.mail[values]), &Described<MailPluginSettings>::info);
  uint8_t buffer[64];
  for (auto _ : state) {
    // Serialize takes both variables by address and can change them (Write() reads the size back
    // that way), so each pass sets them afresh instead of starting from what the last one left.
    uint8_t* block = buffer;
    uint32_t size = sizeof buffer;
    Require(s.serializer->Serialize(&ref, nullptr, &block, &size, 0) == zyn::sOk, "mail write");
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_MailSerialize_Zyn)->Arg(0)->Arg(1);

void BM_MailDeserialize_Zyn(benchmark::State& state) {
  Setup& s = Get();
  const auto values = static_cast<size_t>(state.range(0));
  MailPluginSettings back{};
  zyn::anyptr_t ref(&back, &Described<MailPluginSettings>::info);
  const std::vector<uint8_t>& stream = s.mail_stream[values];
  // A begin/end pair over the stored stream, not a copy; the stream has to stay unchanged while
  // the loop runs.
  const zyn::range_t<const uint8_t> data(stream.data(), stream.data() + stream.size());
  for (auto _ : state) {
    uint32_t read = 0;
    Require(s.serializer->Deserialize(&data, &ref, &read, 0) == zyn::sOk, "mail read");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_MailDeserialize_Zyn)->Arg(0)->Arg(1);

void BM_MailSerialize_Protobuf(benchmark::State& state) {
  Setup& s = Get();
  const auto values = static_cast<size_t>(state.range(0));
  uint8_t buffer[64];
  for (auto _ : state) {
    // SerializeToArray first computes the message size and returns false if the array is too
    // small, so the size pass is part of the measured time.
    Require(s.mail_pb[values].SerializeToArray(buffer, sizeof buffer), "mail pb write");
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_MailSerialize_Protobuf)->Arg(0)->Arg(1);

void BM_MailParse_Protobuf(benchmark::State& state) {
  Setup& s = Get();
  const std::string& bytes = s.mail_pb_bytes[static_cast<size_t>(state.range(0))];
  zyn_bench::MailPluginSettingsPb back;
  for (auto _ : state) {
    // ParseFromArray clears the message before it parses, so values from the previous pass do not
    // pile up, while memory the message already holds can be used again.
    Require(back.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())), "mail pb read");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_MailParse_Protobuf)->Arg(0)->Arg(1);

// ---------------------------------------------------------------------------
// 100 strings and 64 KiB of bytes.

void BM_LargeSerialize_Zyn(benchmark::State& state) {
  Setup& s = Get();
  const zyn::anyptr_t ref(&s.large, &Described<LargeRecord>::info);
  // Allocated once, before the loop, so the allocation is not timed. The size taken from setup
  // fits because the same unchanged object is serialized again.
  std::vector<uint8_t> buffer(s.large_stream.size());
  for (auto _ : state) {
    uint8_t* block = buffer.data();
    uint32_t size = static_cast<uint32_t>(buffer.size());
    Require(s.serializer->Serialize(&ref, nullptr, &block, &size, 0) == zyn::sOk, "large write");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_LargeSerialize_Zyn);

void BM_LargeDeserialize_Zyn(benchmark::State& state) {
  Setup& s = Get();
  // One object serves all iterations, so passes after the first read into a record that already
  // has its contents.
  LargeRecord back;
  zyn::anyptr_t ref(&back, &Described<LargeRecord>::info);
  const zyn::range_t<const uint8_t> data(s.large_stream.data(), s.large_stream.data() + s.large_stream.size());
  for (auto _ : state) {
    uint32_t read = 0;
    Require(s.serializer->Deserialize(&data, &ref, &read, 0) == zyn::sOk, "large read");
    benchmark::DoNotOptimize(back.blob.data());
  }
  // Checks the sizes once, outside the timed loop. If a read appended instead of replacing, two
  // iterations would leave 200 names and fail here. The contents are not compared.
  Require(back.names.size() == kNames && back.blob.size() == kBlobSize, "large read back");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.large_stream.size()));
}
BENCHMARK(BM_LargeDeserialize_Zyn);

void BM_LargeSerialize_Protobuf(benchmark::State& state) {
  Setup& s = Get();
  std::vector<uint8_t> buffer(s.large_pb.ByteSizeLong());
  for (auto _ : state) {
    Require(s.large_pb.SerializeToArray(buffer.data(), static_cast<int>(buffer.size())), "large pb write");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_LargeSerialize_Protobuf);

void BM_LargeParse_Protobuf(benchmark::State& state) {
  Setup& s = Get();
  zyn_bench::LargePb back;
  for (auto _ : state) {
    Require(back.ParseFromArray(s.large_pb_bytes.data(), static_cast<int>(s.large_pb_bytes.size())), "large pb read");
    benchmark::DoNotOptimize(back);
  }
  // Uses the length of the protobuf encoding, not that of the binary stream, so each format's rate
  // refers to the bytes it really handled.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.large_pb_bytes.size()));
}
BENCHMARK(BM_LargeParse_Protobuf);

// Copies the finished stream as one flat block, with no per-string work: a reference for how fast
// this many bytes can move at all.
void BM_LargeMemcpy(benchmark::State& state) {
  Setup& s = Get();
  std::vector<uint8_t> buffer(s.large_stream.size());
  for (auto _ : state) {
    std::memcpy(buffer.data(), s.large_stream.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
    // DoNotOptimize lets the buffer's address escape and this makes the compiler assume its memory
    // is read, so the copy cannot be dropped as a dead store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_LargeMemcpy);

}  // namespace

BENCHMARK_MAIN();
