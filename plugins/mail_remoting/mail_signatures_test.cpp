// plugins/mail_remoting/mail_signatures_test.cpp
#include "plugins/mail_remoting/mail_signatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/serialization/binary_serializer.h"

namespace {

using namespace plugins::mail;
using namespace zyn::remoting;
using Bytes = std::vector<uint8_t>;
namespace sig = plugins::mail::mail_signatures;

// A part that only counts references.
class FakePart final : public IMailPart {
 public:
  // The counter is checked, not acted on: reaching 0 deletes nothing, because the tests keep parts
  // as locals or as a member of FakeMessage. It starts at 0, so a part whose references were all
  // given back reads 0 again.
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  // Answers whatever interface id is asked for with the part itself, and adds the reference the
  // caller then has to release.
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = this;
    AddRef();
    return zyn::sOk;
  }
  zyn::result_t Delete() noexcept override { return zyn::sOk; }
  // Records both in-values so a test can tell them apart, and hands back a null stream with a
  // success result, which exercises the path where an out interface succeeds but holds nothing.
  zyn::result_t GetStream(uint32_t access, uint32_t open, IMailStream** out) noexcept override {
    lastAccess = access;
    lastOpen = open;
    if (out != nullptr) *out = nullptr;
    return zyn::sOk;
  }
  zyn::result_t GetName(zyn::string_t*) noexcept override { return zyn::sOk; }
  zyn::result_t GetFileName(zyn::string_t*) noexcept override { return zyn::sOk; }
  zyn::result_t GetContentType(zyn::string_t*) noexcept override { return zyn::sOk; }
  // The value needs more than 32 bits, so a size cut to 32 bits on the way back would show up as
  // 0x3456789A.
  zyn::result_t GetSize(uint64_t* out) noexcept override {
    *out = 0x123456789Aull;
    return zyn::sOk;
  }
  zyn::result_t SetName(const zyn::string_t*) noexcept override { return zyn::sOk; }
  uint32_t refs = 0;
  uint32_t lastAccess = 0, lastOpen = 0;
};

// Records how the two pointer parameters of FindByName arrived, so a test can tell a null from an
// empty name. The reference counts are constant because the object is a local of the test and
// nothing here frees it.
class FakeAttachments final : public IMailAttachments {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void**) noexcept override { return zyn::eNoInterface; }
  zyn::result_t Next(IMailPart**) noexcept override { return zyn::sFalse; }
  zyn::result_t Reset() noexcept override { return zyn::sOk; }
  zyn::result_t FindByName(const char* name, IMailPart** out) noexcept override {
    nameWasNull = name == nullptr;
    // A null name leaves lastName as the previous call set it, so nameWasNull has to be read
    // before lastName means anything.
    if (name != nullptr) lastName = name;
    outWasNull = out == nullptr;
    // A result other than success, given without touching out, lets the caller check that the
    // result itself crosses the call.
    return zyn::eNotFound;
  }
  bool nameWasNull = false, outWasNull = false;
  std::string lastName;
};

// Answers with fixed values and keeps what it received. The string, vector and record results each
// take a different out kind through the reply.
class FakeLocalization final : public ILocalization {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void**) noexcept override { return zyn::eNoInterface; }
  zyn::result_t IsRightToLeft(bool* out) noexcept override {
    *out = true;
    return zyn::sOk;
  }
  zyn::result_t GetString(uint32_t section, const char16_t* key, zyn::wstring_t* out) noexcept override {
    lastSection = section;
    // Nullness is kept apart from the text, since a null key and an empty key must arrive as two
    // different things.
    keyWasNull = key == nullptr;
    if (key != nullptr) lastKey = key;
    *out = zyn::wstring_t(u"text");
    return zyn::sOk;
  }
  zyn::result_t GetResourceData(uint32_t, const char16_t*, zyn::vector_t<uint8_t>* out) noexcept override {
    const uint8_t icon[] = {0x89, 0x50};
    // Appends to the vector it is given instead of replacing it, so the two bytes arrive alone
    // only if the called side supplies an empty vector.
    out->append(icon, icon + 2);
    return zyn::sOk;
  }
  zyn::result_t GetResourcePath(uint32_t, const char16_t*, zyn::wstring_t*) noexcept override { return zyn::sOk; }
  // Reads in and entries without a null check, so a test must pass both. One holder with a name
  // and two data bytes goes back, which sends a record with a nested byte vector through the
  // reply.
  zyn::result_t GetResources(uint32_t, const zyn::wstring_t* in, zyn::range_t<const char16_t* const>* entries,
                             zyn::vector_t<ResourceHolder>* out) noexcept override {
    lastIn = *in;
    Note(entries);
    ResourceHolder holder;
    holder.resourceName = zyn::string_t(u8"icon");
    const uint8_t bytes[] = {1, 2};
    holder.data.append(bytes, bytes + 2);
    out->push_back(std::move(holder));
    return zyn::sOk;
  }
  zyn::result_t GetStrings(uint32_t, zyn::range_t<const char16_t* const>* entries,
                           zyn::vector_t<LocalizationPair>* out) noexcept override {
    Note(entries);
    LocalizationPair pair;
    pair.name = zyn::string_t(u8"n");
    pair.utf8Value = zyn::string_t(u8"v");
    out->push_back(std::move(pair));
    return zyn::sOk;
  }
  // Summarises a received list: the first unit of each entry goes to firstUnits, and allBacked
  // stays true while each entry is non-null and has a zero as its second unit. Both are reset
  // first, so they describe the latest call alone.
  void Note(zyn::range_t<const char16_t* const>* entries) {
    firstUnits.clear();
    allBacked = true;
    for (const char16_t* entry : *entries) {
      // The null test comes before entry[1] is read, and once allBacked is false the remaining
      // entries are no longer looked into for it.
      allBacked = allBacked && entry != nullptr && entry[1] == 0;
      // A null entry is recorded as '?', which keeps it distinct from an entry whose first unit is
      // 0.
      firstUnits.push_back(entry != nullptr ? entry[0] : u'?');
    }
  }
  std::u16string firstUnits;
  bool allBacked = false;
  zyn::wstring_t lastIn;
  uint32_t lastSection = 0;
  bool keyWasNull = false;
  std::u16string lastKey;
};

// Knows the two settings records.
class SettingsTypes final : public zyn::IMetaInfoRegistry {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void**) noexcept override { return zyn::eNoInterface; }
  zyn::result_t EnumerateMetaInfo(zyn::vector_t<uint32_t>*) noexcept override { return zyn::sOk; }
  // Resolves a serid to the static description of one of the two records. Any other serid gives
  // eNotFound and leaves out unwritten.
  zyn::result_t GetMetaInfo(zyn::types::serid_t serid, const zyn::MetaInfo** out) noexcept override {
    if (serid == zyn::meta::Described<::MailSettings>::serid) {
      *out = &zyn::meta::Described<::MailSettings>::info;
    } else if (serid == zyn::meta::Described<::MailPluginSettings>::serid) {
      *out = &zyn::meta::Described<::MailPluginSettings>::info;
    } else {
      return zyn::eNotFound;
    }
    return zyn::sOk;
  }
  zyn::result_t RegisterMetaInfo(const zyn::MetaInfo*) noexcept override { return zyn::eNotSupported; }
  zyn::result_t UnregisterMetaInfo(zyn::types::serid_t) noexcept override { return zyn::eNotFound; }
};

// Returns a fixed settings record and keeps the one it is sent, noting separately whether each
// pointer was null.
class FakeSettings final : public IMailPluginSettingsService {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void**) noexcept override { return zyn::eNoInterface; }
  zyn::result_t GetSettings(::MailPluginSettings* out) noexcept override {
    gotNull = out == nullptr;
    // Within each record the neighbouring flags differ, so two adjacent fields exchanged during
    // serialization would change what the test reads.
    if (out != nullptr) *out = ::MailPluginSettings{true, false, true, {true, false, true}};
    return zyn::sOk;
  }
  zyn::result_t SetUserSettings(const ::MailSettings* settings) noexcept override {
    // Set on each call, so a null record turns it back to false while last keeps the earlier
    // values.
    received = settings != nullptr;
    if (settings != nullptr) last = *settings;
    return zyn::sOk;
  }
  bool gotNull = false;
  bool received = false;
  ::MailSettings last{};
};

// A stream whose Read does what the test says to the range it is given.
class FakeStream final : public IMailStream {
 public:
  // kReadFour fills up to four bytes and shortens the range to them. The other two modes return a
  // range that no longer fits the buffer that was lent: one starts later, the other ends later.
  enum class ReadMode { kReadFour, kMoveBegin, kLengthen };
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void**) noexcept override { return zyn::eNoInterface; }
  zyn::result_t Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept override {
    seenCapacity = buffer->size();
    switch (mode) {
      case ReadMode::kReadFour: {
        // Bounded by the capacity: a 10-byte range gives n = 4, an empty one gives n = 0 and
        // nothing is written.
        const size_t n = std::min<size_t>(4, buffer->size());
        for (size_t i = 0; i < n; ++i) buffer->begin()[i] = static_cast<uint8_t>(0xA0 + i);
        *buffer = zyn::range_t<uint8_t>(buffer->begin(), buffer->begin() + n);
        *done = static_cast<uint32_t>(n);
        break;
      }
      case ReadMode::kMoveBegin:
        *buffer = zyn::range_t<uint8_t>(buffer->begin() + 1, buffer->end());
        break;
      case ReadMode::kLengthen:
        *buffer = zyn::range_t<uint8_t>(buffer->begin(), buffer->end() + 1);
        break;
    }
    return zyn::sOk;
  }
  zyn::result_t Write(zyn::range_t<const uint8_t> data, uint32_t* done) noexcept override {
    // Copies the bytes, since the range merely points at storage owned by the caller and the test
    // compares them after the call.
    written.assign(data.begin(), data.end());
    *done = static_cast<uint32_t>(data.size());
    return zyn::sOk;
  }
  zyn::result_t Seek(uint32_t, int64_t) noexcept override { return zyn::sOk; }
  zyn::result_t GetSize(uint64_t*) noexcept override { return zyn::sOk; }
  zyn::result_t SetSize(uint64_t) noexcept override { return zyn::sOk; }
  zyn::result_t Commit() noexcept override { return zyn::sOk; }
  ReadMode mode = ReadMode::kReadFour;
  size_t seenCapacity = 0;
  Bytes written;
};

// Gives out its part member as the plain body, so a test can follow the references of an interface
// returned by the target.
class FakeMessage final : public IMailMessage {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void**) noexcept override { return zyn::eNoInterface; }
  zyn::result_t GetDescription(zyn::string_t* out) noexcept override {
    *out = zyn::string_t(u8"a message");
    return zyn::sOk;
  }
  zyn::result_t GetHash(uint64_t*) noexcept override { return zyn::sOk; }
  zyn::result_t GetSender(zyn::string_t*) noexcept override { return zyn::sOk; }
  zyn::result_t GetSenderSmtpAddress(zyn::string_t*) noexcept override { return zyn::sOk; }
  zyn::result_t GetRecipients(zyn::string_t*) noexcept override { return zyn::sOk; }
  zyn::result_t GetSubject(zyn::wstring_t*) noexcept override { return zyn::sOk; }
  zyn::result_t GetHeaders(zyn::string_t*) noexcept override { return zyn::sOk; }
  zyn::result_t GetPlainBody(IMailPart** out) noexcept override {
    outWasNull = out == nullptr;
    if (out != nullptr) {
      // The returned pointer carries a reference of its own, which the receiver must release.
      // Without this call the release on the called side would take the unsigned count below 0.
      part.AddRef();
      *out = &part;
    }
    return zyn::sOk;
  }
  zyn::result_t GetHtmlBody(IMailPart**) noexcept override { return zyn::sOk; }
  zyn::result_t GetRtfBody(IMailPart**) noexcept override { return zyn::sOk; }
  zyn::result_t GetAttachments(IMailAttachments**) noexcept override { return zyn::sOk; }
  zyn::result_t SetSubject(const zyn::wstring_t* subject) noexcept override {
    // Dereferences the subject without a check, so callers here pass a real string.
    lastSubject = *subject;
    return zyn::sOk;
  }
  FakePart part;
  bool outWasNull = false;
  zyn::wstring_t lastSubject;
};

// One object implements two interfaces, and each has its own base subobject. The tests therefore
// cast to the wanted interface before the pointer becomes the void* that Invoke receives.
class FakeServices final : public IMailScanner, public IMailPluginUiService {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t, void**) noexcept override { return zyn::eNoInterface; }
  zyn::result_t Scan(uint64_t processId, bool incoming, IMailMessage* message) noexcept override {
    lastProcess = processId;
    lastIncoming = incoming;
    lastMessage = message;
    return answer;
  }
  zyn::result_t ShowSettings(uint64_t processId) noexcept override {
    lastProcess = processId;
    return answer;
  }
  uint64_t lastProcess = 0;
  bool lastIncoming = false;
  // Starts as a recognisable non-null value that is compared but not dereferenced, so a null found
  // here must have been stored by Scan.
  IMailMessage* lastMessage = reinterpret_cast<IMailMessage*>(1);
  // Returned by both methods, so a test can choose the result that travels back.
  zyn::result_t answer = zyn::sOk;
};

// Runs one call through both packs as the call paths do, without a
// connection: the calling side's request, the called side's reply.
class MailSignatures : public ::testing::Test {
 protected:
  // The packs must belong to the same method, and target must point to that method's interface.
  // The bytes of both directions stay in request and reply for the test to inspect. A failed
  // ASSERT leaves this function alone; the test body goes on.
  template <typename Calling, typename Called>
  void RoundTrip(Calling& calling, Called& called, void* target) {
    MarshalContext out{&registry, &allocator, &tracer, nullptr, 0, 0, 1};
    ASSERT_EQ(calling.Marshal(&out), zyn::sOk);
    request = Serialize(calling);
    // The null-argument bits are not part of the serialized bytes. They are collected in the
    // context during Marshal and handed to the called side through its own context, as the next
    // lines do.
    mask = out.mask;
    MarshalContext in{&registry, &allocator, &tracer, nullptr, mask, 0, 1};
    // The order matters: the bytes fill the pack first, and Demarshal then turns what was read
    // into arguments, using the registry for handles and the mask for nulls.
    ASSERT_EQ(Deserialize(called, request), zyn::sOk);
    ASSERT_EQ(called.Demarshal(&in), zyn::sOk);
    (void)called.Invoke(target);
    // The same context now serves the reply, so the walk over the parameters starts again at 0 and
    // the request's null bits are cleared.
    in.mask = in.position = 0;
    ASSERT_EQ(called.Marshal(&in), zyn::sOk);
    reply = Serialize(called);
    ASSERT_EQ(Deserialize(calling, reply), zyn::sOk);
    // Uses the context of the calling side's own Marshal, with its mask and position as that left
    // them, so the pack is completed with the same record of null arguments.
    ASSERT_EQ(calling.Demarshal(&out), zyn::sOk);
  }
  // Appends the pack to a rope and flattens it into plain bytes that can be compared with a
  // literal. The checks are EXPECT because a function that returns a value cannot use ASSERT.
  Bytes Serialize(ArgumentPack& pack) {
    zyn::rope_v1::Rope rope;
    const SerializationPair pair{&allocator, Serializer()};
    EXPECT_EQ(pack.SerializeAppend(&pair, &rope), zyn::sOk);
    zyn::vector_t<uint8_t> bytes;
    EXPECT_EQ(zyn::rope_v1::ReadStreamToVector(rope.View(), 1, &bytes), zyn::sOk);
    return Bytes(bytes.begin(), bytes.end());
  }
  // Returns the pack's result for the caller to judge, but checks here that the whole input was
  // consumed, so a pack that reads too little fails even when it reports success.
  zyn::result_t Deserialize(ArgumentPack& pack, const Bytes& bytes) {
    const zyn::rope_v1::RopeNode node = zyn::rope_v1::MakeRangeRope(bytes.data(), bytes.size()).Stream(1);
    zyn::rope_v1::RopeReader reader;
    EXPECT_EQ(reader.Assign(node, 1), zyn::sOk);
    const SerializationPair pair{&allocator, Serializer()};
    const zyn::result_t r = pack.DeserializeFromRope(&pair, &reader);
    EXPECT_EQ(reader.Remaining(), 0u);
    return r;
  }

  // Both directions go through this choice, so setting the member switches the request and the
  // reply together.
  zyn::IBinarySerializer* Serializer() { return serializer != nullptr ? serializer : harness.serializer.get(); }

  // Not owned. While null, the harness's serializer is used; a test that sets it must keep the
  // object alive for the calls it makes.
  zyn::IBinarySerializer* serializer = nullptr;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  // Takes the addresses of the allocator and the tracer, so it is declared after them: members are
  // built in declaration order and destroyed in reverse.
  zyn::remoting::testing::RemotingHarness harness{&allocator, &tracer};
  zyn::remoting::testing::MockStubRegistry registry;
  // These hold the blocks of the latest RoundTrip; each call replaces them, so they must be
  // checked before the next one.
  Bytes request, reply;
  uint32_t mask = 0;
};

TEST_F(MailSignatures, ShowSettingsGoldenBlocks) {
  FakeServices services;
  sig::ShowSettings::CallingPack calling(0x1234);
  sig::ShowSettings::CalledPack called;
  RoundTrip(calling, called, static_cast<IMailPluginUiService*>(&services));
  // The expected blocks in these tests share their first five bytes; the arguments follow. 0x1234
  // is written in 7-bit groups, highest first, with the top bit marking that more follow: 0x24 *
  // 128 + 0x34, hence A4 34.
  EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x34}));
  EXPECT_EQ(reply, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(services.lastProcess, 0x1234u);
  EXPECT_EQ(calling.Result(), 0);
}

TEST_F(MailSignatures, ScanGoldenBlocksAndTheNullMessage) {
  FakeServices services;
  FakeMessage message;
  // Fixes the number the registry hands out for the message, which makes the last request byte
  // predictable.
  registry.nextHandle = 3;
  // Returns the very message that was sent, so the pointer Scan receives can be compared with it.
  // No reference is added because FakeMessage does not count them.
  registry.SetProxyCreator(IMailMessage::uuid, [&message](uint64_t, void** out) {
    *out = static_cast<IMailMessage*>(&message);
    return zyn::sOk;
  });
  {
    sig::Scan::CallingPack calling(0x1234, true, &message);
    sig::Scan::CalledPack called;
    RoundTrip(calling, called, static_cast<IMailScanner*>(&services));
    // After the process id come 01 for incoming and 03 for the handle of the message.
    EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x34, 0x01, 0x03}));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(services.lastMessage, &message) << "the handle became the registry's proxy";
  }
  {
    // A result with its top bit set checks that it travels as 32 unsigned bits and returns as the
    // same negative int32_t.
    services.answer = static_cast<zyn::result_t>(0x80000040u);
    sig::Scan::CallingPack calling(7, false, nullptr);
    sig::Scan::CalledPack called;
    RoundTrip(calling, called, static_cast<IMailScanner*>(&services));
    // 7 fits in one group, then come 0 for false and 0 as the handle. The null is told by the mask
    // as well as by that zero handle.
    EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}));
    EXPECT_EQ(mask, 1u << 3) << "a null message sets bit 3";
    EXPECT_EQ(services.lastMessage, nullptr);
    // 0x80000040 takes five 7-bit groups: 8 << 28 gives 0x80000000, three groups are zero, and the
    // last adds 0x40.
    EXPECT_EQ(reply, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x88, 0x80, 0x80, 0x80, 0x40}));
    EXPECT_EQ(calling.Result(), static_cast<int32_t>(0x80000040u));
  }
}

TEST_F(MailSignatures, OutValuesComeBackIntoTheCallersVariables) {
  FakeMessage message;
  zyn::string_t description;
  sig::GetDescription::CallingPack calling(&description);
  sig::GetDescription::CalledPack called;
  RoundTrip(calling, called, static_cast<IMailMessage*>(&message));
  // An out-value adds nothing to the request, which therefore ends after the five leading bytes.
  EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(description.view(), std::u8string_view(u8"a message"));
  uint64_t size = 0;
  sig::PartGetSize::CallingPack sizeCalling(&size);
  sig::PartGetSize::CalledPack sizeCalled;
  RoundTrip(sizeCalling, sizeCalled, static_cast<IMailPart*>(&message.part));
  EXPECT_EQ(size, 0x123456789Aull);
}

TEST_F(MailSignatures, InValuesAndStrings) {
  FakeMessage message;
  zyn::objptr_t<IMailStream> stream;
  sig::PartGetStream::CallingPack calling(1, 2, stream.Ref());
  sig::PartGetStream::CalledPack called;
  RoundTrip(calling, called, static_cast<IMailPart*>(&message.part));
  // The two in-values follow in declaration order, and the out interface leaves no trace in the
  // request.
  EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02}));
  EXPECT_EQ(message.part.lastAccess, 1u);
  EXPECT_EQ(message.part.lastOpen, 2u);
  EXPECT_EQ(stream, nullptr) << "a null out interface travels as handle 0";
  const zyn::wstring_t subject(u"Re: hi");
  sig::SetSubject::CallingPack set(&subject);
  sig::SetSubject::CalledPack setCalled;
  RoundTrip(set, setCalled, static_cast<IMailMessage*>(&message));
  EXPECT_EQ(message.lastSubject.view(), subject.view());
  sig::StreamCommit::CallingPack commit;
  // Nothing more is asked of the called pack than that it can be default-constructed for a method
  // without parameters.
  sig::StreamCommit::CalledPack commitCalled;
  (void)commitCalled;
  MarshalContext context{&registry, &allocator, &tracer, nullptr, 0, 0, 1};
  ASSERT_EQ(commit.Marshal(&context), zyn::sOk);
  EXPECT_EQ(Serialize(commit), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00})) << "a method without in-values";
  // The position is already 1 with no parameters at all, which is why the first parameter's null
  // bit is bit 1 and not bit 0.
  EXPECT_EQ(context.position, 1u);
}

TEST_F(MailSignatures, OutInterfacesAreExportedAndComeBackAsProxies) {
  FakeMessage message;
  FakePart proxyOfPart;
  registry.SetProxyCreator(IMailPart::uuid, [&proxyOfPart](uint64_t, void** out) {
    // The reference added here is the one the caller receives with body and gives back by Release.
    proxyOfPart.AddRef();
    *out = static_cast<IMailPart*>(&proxyOfPart);
    return zyn::sOk;
  });
  {
    IMailPart* body = nullptr;
    sig::GetPlainBody::CallingPack calling(&body);
    sig::GetPlainBody::CalledPack called;
    RoundTrip(calling, called, static_cast<IMailMessage*>(&message));
    EXPECT_EQ(registry.createStubCalls, 1u);
    // This test does not set nextHandle, so 0x0A is the mock registry's own number.
    EXPECT_EQ(reply, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A})) << "result 0 and the stub's handle";
    EXPECT_EQ(body, &proxyOfPart);
    body->Release();
  }
  // Checked outside the block, when both packs are destroyed: GetPlainBody raised the count to 1
  // and the called side brought it back to 0.
  EXPECT_EQ(message.part.refs, 0u) << "the called side released what the target returned";
  {
    sig::GetPlainBody::CallingPack calling(nullptr);
    sig::GetPlainBody::CalledPack called;
    RoundTrip(calling, called, static_cast<IMailMessage*>(&message));
    EXPECT_EQ(mask, 1u << 1) << "a null out pointer sets bit 1";
    EXPECT_TRUE(message.outWasNull);
    // The reply still has a place for the interface; with nothing to export it holds handle 0.
    EXPECT_EQ(reply, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  }
  EXPECT_EQ(proxyOfPart.refs, 0u);
}

TEST_F(MailSignatures, StreamReadInOutRange) {
  FakeStream stream;
  uint8_t storage[10] = {};
  zyn::range_t<uint8_t> range(storage, storage + 10);
  uint32_t done = 0;
  sig::StreamRead::CallingPack calling(&range, &done);
  sig::StreamRead::CalledPack called;
  RoundTrip(calling, called, static_cast<IMailStream*>(&stream));
  EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x0A})) << "only the capacity travels";
  EXPECT_EQ(stream.seenCapacity, 10u);
  // After result 0 come the length 4, the four bytes read and done, again 4. The six unused bytes
  // of the buffer are not sent.
  EXPECT_EQ(reply, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xA0, 0xA1, 0xA2, 0xA3, 0x04}));
  EXPECT_EQ(range.begin(), storage);
  EXPECT_EQ(range.size(), 4u) << "the caller's range ends 4 bytes after its start";
  EXPECT_EQ(storage[3], 0xA3);
  EXPECT_EQ(done, 4u);
}

// Drives the called side alone from a handwritten request, because the refusal happens when the
// reply is marshalled and no block reaches a caller.
TEST_F(MailSignatures, StreamReadRefusesAMovedOrLengthenedRange) {
  struct Row {
    const char* name;
    FakeStream::ReadMode mode;
    zyn::result_t expected;
  };
  constexpr Row kRows[] = {{"begin moved", FakeStream::ReadMode::kMoveBegin, zyn::eNotMatched},
                           {"lengthened", FakeStream::ReadMode::kLengthen, zyn::eInvalidSize}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    FakeStream stream;
    stream.mode = row.mode;
    sig::StreamRead::CalledPack called;
    // The last byte is the capacity, 8, from which the called pack provides the buffer that Read
    // sees.
    const Bytes capacity = {0x01, 0x00, 0x00, 0x00, 0x00, 0x08};
    ASSERT_EQ(Deserialize(called, capacity), zyn::sOk);
    MarshalContext in{&registry, &allocator, &tracer, nullptr, 0, 0, 1};
    ASSERT_EQ(called.Demarshal(&in), zyn::sOk);
    (void)called.Invoke(static_cast<IMailStream*>(&stream));
    // Only the position needs resetting here, since the context was created with an empty mask.
    in.position = 0;
    // The kMoveBegin range would fit in the buffer with its 7 bytes, so the start is compared as
    // well as the size; the kLengthen range fails with 9 against 8.
    EXPECT_EQ(called.Marshal(&in), row.expected);
  }
}

TEST_F(MailSignatures, StreamReadOfAnEmptyRangeAndWrite) {
  FakeStream stream;
  zyn::range_t<uint8_t> empty;
  uint32_t done = 9;
  sig::StreamRead::CallingPack calling(&empty, &done);
  sig::StreamRead::CalledPack called;
  RoundTrip(calling, called, static_cast<IMailStream*>(&stream));
  EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(stream.seenCapacity, 0u);
  // Three zeros follow the five leading bytes: the result, the length of the data and done.
  EXPECT_EQ(reply, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})) << "an empty block";
  const uint8_t data[] = {1, 2, 3};
  uint32_t written = 0;
  sig::StreamWrite::CallingPack write(zyn::range_t<const uint8_t>(data, data + 3), &written);
  sig::StreamWrite::CalledPack writeCalled;
  RoundTrip(write, writeCalled, static_cast<IMailStream*>(&stream));
  // An in-range travels whole, as its length 3 and then its bytes, unlike the in-out range of
  // Read, which sends a capacity.
  EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}));
  EXPECT_EQ(stream.written, (Bytes{1, 2, 3}));
  EXPECT_EQ(written, 3u);
}

TEST_F(MailSignatures, FindByNameNullBits) {
  FakeAttachments attachments;
  struct Row {
    const char* name;
    const char* text;
    bool nullOut;
    uint32_t mask;
    Bytes request;
  };
  // The length counts the terminating NUL: "a.txt" gives 6, an empty name 1 and a null name 0. The
  // name is parameter 1 and the out pointer parameter 2, so their null bits are 1 << 1 and 1 << 2.
  const Row rows[] = {
      {"a name", "a.txt", false, 0, {1, 0, 0, 0, 0, 6, 'a', '.', 't', 'x', 't', 0}},
      {"an empty name is a single NUL", "", false, 0, {1, 0, 0, 0, 0, 1, 0}},
      {"a null name sets bit 1", nullptr, false, 1u << 1, {1, 0, 0, 0, 0, 0}},
      {"a null out pointer sets bit 2", "x", true, 1u << 2, {1, 0, 0, 0, 0, 2, 'x', 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IMailPart* found = nullptr;
    sig::AttachmentsFindByName::CallingPack calling(row.text, row.nullOut ? nullptr : &found);
    sig::AttachmentsFindByName::CalledPack called;
    RoundTrip(calling, called, static_cast<IMailAttachments*>(&attachments));
    EXPECT_EQ(request, row.request);
    EXPECT_EQ(mask, row.mask);
    EXPECT_EQ(attachments.nameWasNull, row.text == nullptr);
    // With a null name there is no text to compare, and lastName still holds the text of an
    // earlier row.
    if (row.text != nullptr) {
      EXPECT_EQ(attachments.lastName, row.text);
    }
    EXPECT_EQ(attachments.outWasNull, row.nullOut);
    EXPECT_EQ(calling.Result(), zyn::eNotFound);
  }
}

TEST_F(MailSignatures, LocalizationKeys) {
  FakeLocalization localization;
  struct Row {
    const char* name;
    const char16_t* key;
    uint32_t mask;
    Bytes request;
  };
  // The byte after the leading five is the section, 1. Then comes the key's length in 16-bit units
  // with the NUL, so u"ok" gives 3, followed by each unit with its low byte first. The key is
  // parameter 2, hence bit 2.
  const Row rows[] = {
      {"a key", u"ok", 0, {1, 0, 0, 0, 0, 1, 3, 'o', 0, 'k', 0, 0, 0}},
      {"an empty key: one unit, the NUL", u"", 0, {1, 0, 0, 0, 0, 1, 1, 0, 0}},
      {"a null key: an empty array and bit 2", nullptr, 1u << 2, {1, 0, 0, 0, 0, 1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::wstring_t text;
    sig::GetString::CallingPack calling(1, row.key, &text);
    sig::GetString::CalledPack called;
    RoundTrip(calling, called, static_cast<ILocalization*>(&localization));
    EXPECT_EQ(request, row.request);
    EXPECT_EQ(mask, row.mask);
    EXPECT_EQ(localization.lastSection, 1u);
    EXPECT_EQ(localization.keyWasNull, row.key == nullptr);
    EXPECT_EQ(text.view(), std::u16string_view(u"text"));
  }
  bool rtl = false;
  sig::IsRightToLeft::CallingPack calling(&rtl);
  sig::IsRightToLeft::CalledPack called;
  RoundTrip(calling, called, static_cast<ILocalization*>(&localization));
  EXPECT_EQ(reply, (Bytes{1, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(rtl);
  zyn::vector_t<uint8_t> data;
  sig::GetResourceData::CallingPack dataCalling(1, u"icon", &data);
  sig::GetResourceData::CalledPack dataCalled;
  RoundTrip(dataCalling, dataCalled, static_cast<ILocalization*>(&localization));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0], 0x89);
}

TEST_F(MailSignatures, LocalizationLists) {
  FakeLocalization localization;
  // The middle entry is null and the last has two units, so the list shows how each of these is
  // sent.
  const char16_t* const list[] = {u"a", nullptr, u"bc"};
  zyn::range_t<const char16_t* const> entries(list, list + 3);
  zyn::vector_t<LocalizationPair> pairs;
  sig::GetStrings::CallingPack calling(1, &entries, &pairs);
  sig::GetStrings::CalledPack called;
  RoundTrip(calling, called, static_cast<ILocalization*>(&localization));
  // After section 1 and the count 3, each entry takes one 16-bit unit, its first: 'a', 0 for the
  // null entry, and 'b' for u"bc".
  EXPECT_EQ(request, (Bytes{1, 0, 0, 0, 0, 1, 3, 'a', 0, 0, 0, 'b', 0})) << "a null entry travels as 0";
  // The explicit length is needed because the text contains a NUL, at which the plain constructor
  // would stop.
  EXPECT_EQ(localization.firstUnits, std::u16string(u"a\0b", 3));
  EXPECT_TRUE(localization.allBacked) << "each received entry has storage of its own";
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].name.view(), std::u8string_view(u8"n"));
  EXPECT_EQ(pairs[0].utf8Value.view(), std::u8string_view(u8"v"));

  const zyn::wstring_t in(u"x");
  zyn::vector_t<ResourceHolder> resources;
  // The same entries range is used again, now behind a text parameter, so the list is also checked
  // at a later position.
  sig::GetResources::CallingPack resCalling(2, &in, &entries, &resources);
  sig::GetResources::CalledPack resCalled;
  RoundTrip(resCalling, resCalled, static_cast<ILocalization*>(&localization));
  EXPECT_EQ(localization.lastIn.view(), in.view());
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].resourceName.view(), std::u8string_view(u8"icon"));
  ASSERT_EQ(resources[0].data.size(), 2u);
  EXPECT_EQ(resources[0].data[1], 2);
}

TEST_F(MailSignatures, SettingsRecordsCrossByValue) {
  SettingsTypes types;
  zyn::objptr_t<zyn::IBinarySerializer> withTypes;
  // Builds a serializer over the registry of the two settings records, so their serids can be
  // resolved while a record is written or read.
  ASSERT_EQ(zyn::BinarySerializer::Create(&harness.locator, &types, 0, false, nullptr, zyn::IBinarySerializer::uuid,
                                          withTypes.VoidRef()),
            zyn::sOk);
  serializer = withTypes.get();
  FakeSettings service;
  ::MailPluginSettings settings{};
  sig::GetSettings::CallingPack calling(&settings);
  sig::GetSettings::CalledPack called;
  RoundTrip(calling, called, static_cast<IMailPluginSettingsService*>(&service));
  EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(settings.isPluginEnabled);
  EXPECT_TRUE(settings.areSettingsMutable);
  EXPECT_TRUE(settings.userSettings.checkOnSend);
  EXPECT_FALSE(settings.userSettings.checkOnRead);
  // Guards the next line, which indexes the reply: byte 5 is the result and byte 6 tells whether a
  // record follows.
  ASSERT_GE(reply.size(), 8u);
  EXPECT_EQ(reply[6], 0x01) << "the record is present";
  {
    // A record differs here from an out interface: the target gets a real record to fill even
    // though the caller passed null.
    sig::GetSettings::CallingPack discard(nullptr);
    sig::GetSettings::CalledPack discardCalled;
    RoundTrip(discard, discardCalled, static_cast<IMailPluginSettingsService*>(&service));
    EXPECT_FALSE(service.gotNull) << "a null out pointer is read and discarded on the calling side";
  }
  const ::MailSettings user{false, true, false};
  sig::SetUserSettings::CallingPack set(&user);
  sig::SetUserSettings::CalledPack setCalled;
  RoundTrip(set, setCalled, static_cast<IMailPluginSettingsService*>(&service));
  EXPECT_TRUE(service.received);
  EXPECT_TRUE(service.last.checkOnRead);
  EXPECT_FALSE(service.last.checkOnDelivery);
  sig::SetUserSettings::CallingPack none(nullptr);
  sig::SetUserSettings::CalledPack noneCalled;
  RoundTrip(none, noneCalled, static_cast<IMailPluginSettingsService*>(&service));
  // A null in-record is told by the block itself, and the target receives a null pointer for it.
  EXPECT_EQ(request, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00})) << "an absent record: presence byte 0";
  EXPECT_FALSE(service.received);
  // The serializer belongs to a local of this test, so the fixture must not keep pointing at it
  // once the test body ends.
  serializer = nullptr;
}

}  // namespace
