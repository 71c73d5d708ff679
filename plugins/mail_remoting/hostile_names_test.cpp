// plugins/mail_remoting/hostile_names_test.cpp
//
// Hostile requests for the name-taking methods (IMailAttachments::FindByName,
// ILocalization::GetString, GetResourceData, GetResourcePath), sent as raw
// bytes to their stubs: a name whose only NUL is not its last unit never
// reaches the target, whose contract is to read the name up to its NUL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/mail_remoting/mail_proxy_stubs.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/tracers.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace {

using namespace plugins::mail;
using zyn::result_t;
using Bytes = std::vector<uint8_t>;

// The length of a NUL-terminated name, read as a target honouring the
// interface's contract reads it (AddressSanitizer sees a read past the
// received block).
template <typename Char>
size_t NameLength(const Char* name) {
  size_t n = 0;
  while (name[n] != Char{}) ++n;
  return n;
}

struct Calls {
  uint32_t count = 0;
  bool wasNull = false;
  size_t length = 0;
  template <typename Char>
  result_t Note(const Char* name) {
    ++count;
    wasNull = name == nullptr;
    length = name != nullptr ? NameLength(name) : 0;
    return zyn::sOk;
  }
};

class NamedAttachments final : public IMailAttachments {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  result_t Next(IMailPart**) noexcept override { return zyn::sFalse; }
  result_t Reset() noexcept override { return zyn::sOk; }
  result_t FindByName(const char* name, IMailPart** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return calls.Note(name);
  }
  Calls calls;
};

class NamedLocalization final : public ILocalization {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  result_t IsRightToLeft(bool*) noexcept override { return zyn::sOk; }
  result_t GetString(uint32_t, const char16_t* key, zyn::wstring_t*) noexcept override { return calls.Note(key); }
  result_t GetResourceData(uint32_t, const char16_t* name, zyn::vector_t<uint8_t>*) noexcept override {
    return calls.Note(name);
  }
  result_t GetResourcePath(uint32_t, const char16_t* name, zyn::wstring_t*) noexcept override {
    return calls.Note(name);
  }
  result_t GetResources(uint32_t, const zyn::wstring_t*, zyn::range_t<const char16_t* const>*,
                        zyn::vector_t<ResourceHolder>*) noexcept override {
    return zyn::sOk;
  }
  result_t GetStrings(uint32_t, zyn::range_t<const char16_t* const>*,
                      zyn::vector_t<LocalizationPair>*) noexcept override {
    return zyn::sOk;
  }
  Calls calls;
};

// A u32 varint as the binary format writes it: 7-bit groups, most
// significant first, the high bit on every byte but the last.
void AppendVarint(Bytes& out, uint32_t value) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// One name-taking method: its stub's handle and method id, its unit width
// and whether a section number comes before the name.
struct Method {
  const char* name;
  uint64_t handle;
  uint16_t methodId;
  size_t unit;
  Calls* calls;
};

// The name's units as they travel, then the request: the argument record's
// header, the section (1) for the localisation methods, the unit count and
// the units, then the null-argument mask.
Bytes Request(const Method& method, uint32_t count, const std::vector<uint16_t>& units, uint32_t mask = 0) {
  Bytes out = {0x01, 0x00, 0x00, 0x00, 0x00};
  if (method.unit == 2) out.push_back(0x01);
  AppendVarint(out, count);
  for (uint16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    if (method.unit == 2) out.push_back(static_cast<uint8_t>(u >> 8));
  }
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(mask >> (8 * i)));
  return out;
}

class HostileNames : public ::testing::Test {
 protected:
  static constexpr uint64_t kAttachments = 5;
  static constexpr uint64_t kLocalization = 6;
  void SetUp() override {
    const zyn::remoting::ProxyCreationContext context = harness.Context();
    Add(MailRemotingFactoryTable().begin()[4], IMailAttachments::uuid, static_cast<IMailAttachments*>(&attachments),
        kAttachments, context);
    Add(GenericRemotingFactoryTable().begin()[0], ILocalization::uuid, static_cast<ILocalization*>(&localization),
        kLocalization, context);
  }
  void Add(const zyn::remoting::PSFactoryTableEntry& row, zyn::iid_t iid, zyn::IObject* target, uint64_t handle,
           const zyn::remoting::ProxyCreationContext& context) {
    ASSERT_EQ(row.iid, iid);
    zyn::IObject* stub = nullptr;
    ASSERT_EQ(row.createStub(&context, target, &stub), zyn::sOk);
    harness.registry.AddStub(handle, static_cast<zyn::remoting::IStub*>(stub));
    stub->Release();
  }
  result_t Send(const Method& method, const Bytes& request) {
    zyn::vector_t<uint8_t> out;
    return harness.connection.SendReceiveBuffer(method.handle, method.methodId, static_cast<uint32_t>(request.size()),
                                                request.data(), &out);
  }
  std::vector<Method> Methods() {
    return {{"IMailAttachments::FindByName", kAttachments, 2, 1, &attachments.calls},
            {"ILocalization::GetString", kLocalization, 1, 2, &localization.calls},
            {"ILocalization::GetResourceData", kLocalization, 2, 2, &localization.calls},
            {"ILocalization::GetResourcePath", kLocalization, 3, 2, &localization.calls}};
  }

  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  NamedAttachments attachments;
  NamedLocalization localization;
  zyn::remoting::testing::RemotingHarness harness{&allocator, &tracer};
};

// The example block: GetString's key "AB" without its NUL.
TEST_F(HostileNames, UnterminatedKeyOfTheExample) {
  const Method getString = Methods()[1];
  const Bytes block = {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x41, 0x00, 0x42, 0x00};
  EXPECT_EQ(Request(getString, 2, {'A', 'B'}),
            (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x41, 0x00, 0x42, 0x00, 0, 0, 0, 0}));
  Bytes request = block;
  request.insert(request.end(), {0, 0, 0, 0});
  EXPECT_EQ(Send(getString, request), zyn::remoting::eCallFailed);
  EXPECT_EQ(localization.calls.count, 0u);
}

TEST_F(HostileNames, RefusedWithoutATargetCall) {
  constexpr uint32_t kLong = 0x10000;  // more units than any name has
  std::vector<uint16_t> longUnterminated(kLong, 'A');
  std::vector<uint16_t> longTerminated(kLong, 'A');
  longTerminated.back() = 0;
  struct Row {
    const char* name;
    uint32_t count;
    std::vector<uint16_t> units;
    uint32_t mask;  // the name is position 1 of FindByName, 2 of the others
    bool nullBit;
    result_t expected;
    bool called;
    size_t length;
  };
  const Row rows[] = {
      {"no terminator", 2, {'A', 'B'}, 0, false, zyn::remoting::eCallFailed, false, 0},
      {"terminator in the middle", 3, {'A', 0, 'B'}, 0, false, zyn::remoting::eCallFailed, false, 0},
      {"two terminators", 3, {'A', 0, 0}, 0, false, zyn::remoting::eCallFailed, false, 0},
      {"empty, not marked null", 0, {}, 0, false, zyn::remoting::eCallFailed, false, 0},
      {"maximum length without terminator", kLong, longUnterminated, 0, false, zyn::remoting::eCallFailed, false, 0},
      // A count past the block leaves the argument pack short: bad call data.
      {"count beyond the block", 0xFFFFFFFFu, {'A', 'B', 0}, 0, false, zyn::remoting::eBadCallData, false, 0},
      {"no terminator, marked null", 2, {'A', 'B'}, 0, true, zyn::remoting::eCallFailed, false, 0},
      // What a caller sends is still carried.
      {"a name", 3, {'A', 'B', 0}, 0, false, zyn::sOk, true, 2},
      {"an empty name", 1, {0}, 0, false, zyn::sOk, true, 0},
      {"a null name", 0, {}, 0, true, zyn::sOk, true, 0},
      {"maximum length with terminator", kLong, longTerminated, 0, false, zyn::sOk, true, kLong - 1},
  };
  for (const Method& method : Methods()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message() << method.name << ": " << row.name);
      *method.calls = Calls{};
      const uint32_t bit = row.nullBit ? 1u << (method.unit == 1 ? 1 : 2) : 0u;
      EXPECT_EQ(Send(method, Request(method, row.count, row.units, row.mask | bit)), row.expected);
      EXPECT_EQ(method.calls->count, row.called ? 1u : 0u);
      if (row.called) {
        EXPECT_EQ(method.calls->wasNull, std::string(row.name) == "a null name");
        EXPECT_EQ(method.calls->length, row.length);
      }
    }
  }
}

}  // namespace
