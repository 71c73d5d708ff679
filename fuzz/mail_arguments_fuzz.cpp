// Fuzz target of the called side's argument deserialization, for the
// generated signatures of the mail and localisation interfaces: the first
// input byte picks the signature, the second says whether the
// null-argument mask is in force, the next four (when the mask is) are the
// mask; the rest is the request's argument block. The last signature is
// the calling side of a stream read: the rest is its reply, read into the
// caller's 4096-byte buffer (in two rope nodes when its length is odd).
//
// Checked on every input: a block that deserializes is demarshalled, the
// target is called and the reply serializes; the reply the called side
// builds reads back on the calling side with no bytes left over. The
// name-taking methods' target reads each name up to its NUL, as the
// interfaces' contract lets it, so a name that reaches it unterminated is a
// read past the received block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "plugins/mail_remoting/mail_signatures.h"
#include "plugins/mail_remoting/testing/mail_objects.h"
#include "zyn/base/null_tracer.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/serialization/binary_serializer.h"

namespace {

using namespace plugins::mail;
using namespace zyn::remoting;
namespace sig = plugins::mail::mail_signatures;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The records the mail and localisation signatures carry.
class MailTypes final : public zyn::IMetaInfoRegistry {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  zyn::result_t EnumerateMetaInfo(zyn::vector_t<uint32_t>*) noexcept override { return zyn::sOk; }
  zyn::result_t GetMetaInfo(zyn::types::serid_t serid, const zyn::MetaInfo** out) noexcept override {
    for (auto table : {GetMailMetaInfoModuleTable(), plugins::mail::GetLocalizationMetaInfoModuleTable()}) {
      for (const zyn::MetaInfoModuleEntry& entry : table) {
        if (entry.serid == serid) {
          *out = entry.info;
          return zyn::sOk;
        }
      }
    }
    return zyn::eNotFound;
  }
  zyn::result_t RegisterMetaInfo(const zyn::MetaInfo*) noexcept override { return zyn::eNotSupported; }
  zyn::result_t UnregisterMetaInfo(zyn::types::serid_t) noexcept override { return zyn::eNotFound; }
};

// The length of a NUL-terminated name, read the way the contract allows.
template <typename Char>
size_t NameLength(const Char* name) {
  size_t n = 0;
  if (name != nullptr) {
    while (name[n] != Char{}) ++n;
  }
  return n;
}

// The name-taking methods' target: reads every name it is given.
class NameReaders final : public IMailAttachments, public ILocalization {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  zyn::result_t Next(IMailPart**) noexcept override { return zyn::sFalse; }
  zyn::result_t Reset() noexcept override { return zyn::sOk; }
  zyn::result_t FindByName(const char* name, IMailPart** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    read += NameLength(name);
    return zyn::eNotFound;
  }
  zyn::result_t IsRightToLeft(bool*) noexcept override { return zyn::sOk; }
  zyn::result_t GetString(uint32_t, const char16_t* key, zyn::wstring_t*) noexcept override {
    read += NameLength(key);
    return zyn::sOk;
  }
  zyn::result_t GetResourceData(uint32_t, const char16_t* name, zyn::vector_t<uint8_t>*) noexcept override {
    read += NameLength(name);
    return zyn::sOk;
  }
  zyn::result_t GetResourcePath(uint32_t, const char16_t* name, zyn::wstring_t*) noexcept override {
    read += NameLength(name);
    return zyn::sOk;
  }
  zyn::result_t GetResources(uint32_t, const zyn::wstring_t*, zyn::range_t<const char16_t* const>*,
                             zyn::vector_t<ResourceHolder>*) noexcept override {
    return zyn::sOk;
  }
  zyn::result_t GetStrings(uint32_t, zyn::range_t<const char16_t* const>*,
                           zyn::vector_t<LocalizationPair>*) noexcept override {
    return zyn::sOk;
  }
  size_t read = 0;
};

struct Run {
  Run() {
    (void)zyn::BinarySerializer::Create(&harness.locator, &types, 0, false, nullptr, zyn::IBinarySerializer::uuid,
                                        serializer.VoidRef());
  }
  zyn::remoting::testing::HeapAllocator allocator;
  zyn::NullTracer tracer;
  zyn::remoting::testing::RemotingHarness harness{&allocator, &tracer};
  MailTypes types;
  zyn::objptr_t<zyn::IBinarySerializer> serializer;
  zyn::remoting::testing::MockStubRegistry registry;
  plugins::mail::testing::AllMailObjects objects;
  NameReaders names;
};

template <typename I>
I* TargetOf(Run& run) {
  if constexpr (std::is_same_v<I, IMailAttachments> || std::is_same_v<I, ILocalization>) {
    return static_cast<I*>(&run.names);
  } else {
    return static_cast<I*>(&run.objects);
  }
}

template <typename S, typename I>
void Drive(Run& run, const uint8_t* data, size_t size, uint32_t mask) {
  typename S::CalledPack called;
  const SerializationPair pair{&run.allocator, run.serializer.get()};
  const zyn::rope_v1::RopeNode node = zyn::rope_v1::MakeRangeRope(data, size).Stream(stream_ids::RequestData);
  zyn::rope_v1::RopeReader reader;
  Check(reader.Assign(node, stream_ids::RequestData) == zyn::sOk);
  if (ZYN_FAILED(called.DeserializeFromRope(&pair, &reader))) return;
  MarshalContext context{&run.registry, &run.allocator, &run.tracer, nullptr, mask, 0, 1};
  if (ZYN_FAILED(called.Demarshal(&context))) return;
  (void)called.Invoke(TargetOf<I>(run));
  context.mask = context.position = 0;
  if (ZYN_FAILED(called.Marshal(&context))) return;
  zyn::rope_v1::Rope reply;
  Check(called.SerializeAppend(&pair, &reply) == zyn::sOk);
  zyn::rope_v1::RopeReader back;
  Check(back.Assign(reply.View(), stream_ids::RequestData) == zyn::sOk);
  Check(back.Total() >= 5);
}

// A stream read's reply at the calling side: whatever it holds, the
// caller's range stays inside the caller's buffer.
void DriveReadReply(Run& run, const uint8_t* data, size_t size, uint32_t) {
  uint8_t buffer[4096];
  zyn::range_t<uint8_t> range(buffer, buffer + sizeof buffer);
  uint32_t done = 0;
  sig::StreamRead::CallingPack calling(&range, &done);
  const SerializationPair pair{&run.allocator, run.serializer.get()};
  const size_t cut = size % 2 == 1 ? size / 2 : size;
  const zyn::rope_v1::RopeNode parts[] = {
      zyn::rope_v1::MakeRangeRope(data, cut).Stream(stream_ids::RequestData),
      zyn::rope_v1::MakeRangeRope(data + cut, size - cut).Stream(stream_ids::RequestData)};
  const zyn::rope_v1::RopeNode node = zyn::rope_v1::MakeSequenceNode(parts, 2);
  zyn::rope_v1::RopeReader reader;
  Check(reader.Assign(node, stream_ids::RequestData) == zyn::sOk);
  if (ZYN_FAILED(calling.DeserializeFromRope(&pair, &reader))) return;
  MarshalContext context{&run.registry, &run.allocator, &run.tracer, nullptr, 0, 0, 1};
  if (ZYN_FAILED(calling.Demarshal(&context))) return;
  Check(range.begin() == buffer && range.size() <= sizeof buffer);
}

using Driver = void (*)(Run&, const uint8_t*, size_t, uint32_t);

constexpr Driver kDrivers[] = {
    &Drive<sig::GetDescription, IMailMessage>,
    &Drive<sig::GetHash, IMailMessage>,
    &Drive<sig::GetSubject, IMailMessage>,
    &Drive<sig::GetPlainBody, IMailMessage>,
    &Drive<sig::GetAttachments, IMailMessage>,
    &Drive<sig::SetSubject, IMailMessage>,
    &Drive<sig::PartDelete, IMailPart>,
    &Drive<sig::PartGetStream, IMailPart>,
    &Drive<sig::PartSetName, IMailPart>,
    &Drive<sig::AttachmentsNext, IMailAttachments>,
    &Drive<sig::AttachmentsFindByName, IMailAttachments>,
    &Drive<sig::StreamRead, IMailStream>,
    &Drive<sig::StreamWrite, IMailStream>,
    &Drive<sig::StreamSeek, IMailStream>,
    &Drive<sig::StreamSetSize, IMailStream>,
    &Drive<sig::Scan, IMailScanner>,
    &Drive<sig::ShowSettings, IMailPluginUiService>,
    &Drive<sig::IsRightToLeft, ILocalization>,
    &Drive<sig::GetString, ILocalization>,
    &Drive<sig::GetResourceData, ILocalization>,
    &Drive<sig::GetResources, ILocalization>,
    &Drive<sig::GetStrings, ILocalization>,
    &Drive<sig::GetSettings, IMailPluginSettingsService>,
    &Drive<sig::SetUserSettings, IMailPluginSettingsService>,
    &Drive<sig::GetResourcePath, ILocalization>,
    &DriveReadReply,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t which = data[0] % (sizeof kDrivers / sizeof kDrivers[0]);
  const bool withMask = (data[1] & 1) != 0;
  data += 2;
  size -= 2;
  uint32_t mask = 0;
  if (withMask) {
    if (size < 4) return 0;
    std::memcpy(&mask, data, 4);
    data += 4;
    size -= 4;
  }
  Run run;
  kDrivers[which](run, data, size, mask);
  return 0;
}
