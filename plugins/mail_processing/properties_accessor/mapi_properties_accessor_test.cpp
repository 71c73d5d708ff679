// The MAPI property accessor over the MAPI stand-in: what it asks MAPI and
// when, what it remembers, how values convert, its streams, and the explicit
// save at the end of processing.
#include "plugins/mail_processing/properties_accessor/mapi_properties_accessor.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/mapi/testing/testing.h"
#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/properties_accessor/testing/mapi_session.h"
#include "testing/fake_clock.h"
#include "testing/tracers.h"
#include "zyn/base/exception.h"

namespace plugins::mail_processing {
namespace {

using mapi::testing::CallCount;

// Copies the characters out of the value's view, so the returned string does not depend on the
// SerValue it came from.
std::string Text(const zyn::SerValue& v) {
  const auto view = v.Get<zyn::ser_kind::kString>().view();
  return std::string(view.begin(), view.end());
}

// Initializers run in declaration order: session must exist before AddEml fills its store and
// before Open uses the ids. Destruction runs in reverse, so message is released before session
// logs off and counts the live buffers, and tracer outlives both.
class AccessorTest : public ::testing::Test {
 protected:
  zyn::testing::CapturingTracer tracer;
  testing::MapiSession session;
  std::string plainId = session.AddEml("plain.eml");
  std::string attachId = session.AddEml("attachment.eml");
  com::ComPtr<mapi::IMessage> message = session.Open(plainId);

  // Each call gives an accessor with an empty cache and a clean dirty flag, even over an object
  // that another accessor already uses.
  std::shared_ptr<MapiPropertiesAccessor> Make(mapi::IMAPIProp* object,
                                               std::shared_ptr<MapiPropertiesAccessor> parent = nullptr) {
    return MapiPropertiesAccessor::Create(zyn::objptr_t<zyn::ITracer>(&tracer), LinkedMapiFunctionTable(), object,
                                          std::move(parent));
  }
  // Writes straight to the message, past any accessor, so neither a cache nor a dirty flag learns
  // of it. Call it before an accessor reads the tag, or that accessor goes on giving its
  // remembered value.
  void SetRaw(mapi::SPropValue value) { ASSERT_EQ(message->SetProps(1, &value, nullptr), com::S_OK); }
};

// The GetProps count is the evidence throughout, going 1, 2, 2, 3 as reads either reach MAPI or
// are answered from the cache. The accessor is still dirty at the end, so its destructor saves
// while the fixture's message is alive.
TEST_F(AccessorTest, ReadsAreCachedUntilWrittenAndDeletesAreRemembered) {
  auto accessor = Make(message.Get());
  EXPECT_EQ(Text(accessor->GetProperty(mapi::PR_SUBJECT_A)), "Report");
  EXPECT_EQ(Text(accessor->GetProperty(mapi::PR_SUBJECT_A)), "Report");
  EXPECT_EQ(CallCount("IMessage::GetProps"), 1u) << "two reads, one GetProps";
  EXPECT_TRUE(tracer.Contains("Get property 37001e"));

  accessor->SetProperty(mapi::PR_SUBJECT_A, std::string_view("Changed"));
  EXPECT_TRUE(tracer.Contains("Set property 37001e value: Changed"));
  // The write does not put its text in the cache, so this read fetches the tag again and also
  // shows that the change is visible before any save.
  EXPECT_EQ(Text(accessor->GetProperty(mapi::PR_SUBJECT_A)), "Changed");
  EXPECT_EQ(CallCount("IMessage::GetProps"), 2u) << "a read after a write asks again";

  accessor->DeleteProperty(mapi::PR_SUBJECT_A);
  EXPECT_FALSE(accessor->FindProperty(mapi::PR_SUBJECT_A).has_value());
  EXPECT_EQ(CallCount("IMessage::GetProps"), 2u) << "a read after a delete gives nothing without asking";
  EXPECT_THROW(accessor->GetProperty(mapi::PR_SUBJECT_A), zyn::CheckResultFailedException);
  // Streams consult the same cache as plain reads, so the remembered deletion is thrown here.
  EXPECT_THROW(accessor->GetStreamProperty(mapi::PR_SUBJECT_A, kAccessRead, 0), zyn::CheckResultFailedException);

  // The low half of the tag, 001E, is the narrow string type (30). The first lookup costs the
  // third GetProps; the repeated one is answered by the remembered miss.
  EXPECT_FALSE(accessor->FindProperty(0x6A01001E).has_value()) << "a property the message lacks";
  EXPECT_TRUE(tracer.Contains("Property not found for id: 6a01001e"));
  EXPECT_FALSE(accessor->FindProperty(0x6A01001E).has_value());
  EXPECT_EQ(CallCount("IMessage::GetProps"), 3u);
}

TEST_F(AccessorTest, AFailedReadIsRememberedWithItsCode) {
  auto accessor = Make(message.Get());
  mapi::testing::InjectFault("IMessage::GetProps", mapi::MAPI_E_INVALID_OBJECT);
  // The exception type tells where a failure came from: HResultCodeException for the failing MAPI
  // call itself, CheckResultFailedException when the code is replayed from the cache.
  EXPECT_THROW(accessor->FindProperty(mapi::PR_SUBJECT_A), helpers::HResultCodeException);
  try {
    (void)accessor->FindProperty(mapi::PR_SUBJECT_A);
    ADD_FAILURE() << "the failure is not remembered";
  } catch (const zyn::CheckResultFailedException& e) {
    // Both sides are cast to the same unsigned type so that the 32-bit codes are compared bit for
    // bit, whatever the signedness of their own types.
    EXPECT_EQ(static_cast<uint32_t>(e.GetCode()), static_cast<uint32_t>(mapi::MAPI_E_INVALID_OBJECT));
  }
  EXPECT_EQ(CallCount("IMessage::GetProps"), 1u) << "the second read does not ask MAPI";
}

TEST_F(AccessorTest, EachPropertyTypeConvertsToItsKind) {
  // The bias of -120 minutes means local time is UTC plus two hours. The clock must stay alive
  // until the reads below, because the time is turned into text when the property is read, not
  // when it is set.
  zyn::testing::FakeClock utcPlusTwo(zyn::testing::Utc(2024, 5, 1), 1, -120);
  struct Case {
    const char* what;
    mapi::SPropValue value;
    uint32_t kind;
    std::function<void(const zyn::SerValue&)> check;
  };
  // A SPropValue holds only pointers to string and binary data, so these buffers must outlive
  // every copy of v kept in cases until SetRaw has passed them on.
  static uint8_t bytes[] = {1, 2, 0, 3};
  static char narrow[] = "text";
  static char16_t wide[] = u"wide";
  mapi::SPropValue v{};
  std::vector<Case> cases;
  // One variable serves every case: push_back copies it, and clearing it first keeps the previous
  // case's union bytes out of the next value.
  v = {};
  v.ulPropTag = 0x6A000003;
  v.Value.l = -5;
  cases.push_back({"32-bit integer", v, zyn::ser_kind::kInt32,
                   [](const zyn::SerValue& s) { EXPECT_EQ(s.Get<zyn::ser_kind::kInt32>(), -5); }});
  v = {};
  v.ulPropTag = 0x6A010006;
  // The number needs more than 32 bits, so a conversion that cut it to the low half would fail. It
  // comes back as the raw integer, without currency scaling.
  v.Value.cur = 0x123456789AB;
  cases.push_back({"currency", v, zyn::ser_kind::kUInt64,
                   [](const zyn::SerValue& s) { EXPECT_EQ(s.Get<zyn::ser_kind::kUInt64>(), 0x123456789ABu); }});
  v = {};
  v.ulPropTag = 0x6A02000B;
  v.Value.b = 1;
  cases.push_back({"boolean as stored", v, zyn::ser_kind::kInt16,
                   [](const zyn::SerValue& s) { EXPECT_EQ(s.Get<zyn::ser_kind::kInt16>(), 1); }});
  v = {};
  v.ulPropTag = 0x6A03001E;
  v.Value.lpszA = narrow;
  cases.push_back(
      {"narrow string", v, zyn::ser_kind::kString, [](const zyn::SerValue& s) { EXPECT_EQ(Text(s), "text"); }});
  v = {};
  v.ulPropTag = 0x6A04001F;
  v.Value.lpszW = wide;
  cases.push_back({"wide string", v, zyn::ser_kind::kWString, [](const zyn::SerValue& s) {
                     EXPECT_EQ(s.Get<zyn::ser_kind::kWString>().view(), std::u16string_view(u"wide"));
                   }});
  const win::FILETIME newYear = win::Uint64ToFileTime(zyn::testing::Utc(2024, 1, 1));
  v = {};
  v.ulPropTag = 0x6A050040;
  // Midnight UTC on 1 January, moved by the two hours of the fake zone, gives the expected
  // 02:00:00 on the same day.
  v.Value.ft = {newYear.dwLowDateTime, newYear.dwHighDateTime};
  cases.push_back({"system time in UTC+2", v, zyn::ser_kind::kString,
                   [](const zyn::SerValue& s) { EXPECT_EQ(Text(s), "2024/01/01 02:00:00"); }});
  v = {};
  v.ulPropTag = 0x6A060102;
  // The zero in the middle shows that the length decides how much is copied: all four bytes must
  // come back, not just the two before the zero.
  v.Value.bin = {sizeof bytes, bytes};
  cases.push_back({"binary", v, zyn::ser_kind::kByteVector, [](const zyn::SerValue& s) {
                     const auto& got = s.Get<zyn::ser_kind::kByteVector>();
                     EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), std::vector<uint8_t>({1, 2, 0, 3}));
                   }});
  for (const Case& c : cases) SetRaw(c.value);
  v = {};
  // Type 0x14 (20) is stored by MAPI without complaint but has no conversion, so the failure
  // appears only when the accessor reads it.
  v.ulPropTag = 0x6A070014;
  v.Value.li = 7;
  SetRaw(v);
  auto accessor = Make(message.Get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zyn::SerValue got = accessor->GetProperty(c.value.ulPropTag);
    EXPECT_EQ(got.kind(), c.kind);
    c.check(got);
  }
  try {
    (void)accessor->GetProperty(0x6A070014);
    ADD_FAILURE() << "a 64-bit integer has no kind here";
  } catch (const zyn::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetCode(), zyn::eUnexpected);
  }
}

TEST(FormatLocalFileTime, ATimeTheSystemCannotConvertIsNamed) {
  // With its top bit set, the time lies outside the range the Windows conversion accepts. The
  // function then gives a text instead of throwing, so a bad date does not stop a read.
  EXPECT_EQ(FormatLocalFileTime(mapi::FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}), "invalid time 0xffffffffffffffff");
}

TEST_F(AccessorTest, SavesOnlyWhenDirtyAndMarksItsParent) {
  auto accessor = Make(message.Get());
  accessor->SaveChanges();
  EXPECT_EQ(CallCount("IMessage::SaveChanges"), 0u) << "never written: no MAPI call";
  com::ComPtr<mapi::IMessage> withAttachment = session.Open(attachId);
  auto parent = Make(withAttachment.Get());
  com::ComPtr<mapi::IAttach> attach;
  ASSERT_EQ(withAttachment->OpenAttach(0, nullptr, mapi::MAPI_BEST_ACCESS, attach.Ref()), com::S_OK);
  auto child = Make(attach.Get(), parent);
  child->SetProperty(mapi::PR_DISPLAY_NAME_A, std::string_view("renamed.txt"));
  // Saving an attachment commits it only to its open message; the change reaches the store when
  // the message is saved too. That is why this call must leave the parent dirty.
  child->SaveChanges();
  EXPECT_TRUE(tracer.Contains("Process property save"));
  EXPECT_EQ(CallCount("IAttach::SaveChanges"), 1u);
  EXPECT_FALSE(child->IsDirty());
  EXPECT_TRUE(parent->IsDirty()) << "the parent saves it with the message";
  // The parent was never written itself, so its one SaveChanges call comes purely from the mark
  // left by the child.
  parent->SaveChanges();
  EXPECT_EQ(CallCount("IMessage::SaveChanges"), 1u);
  // Looks in the store directly, so no accessor cache can make an unsaved change look saved.
  const auto saved = session.store->FindMessage(attachId);
  EXPECT_EQ(mapi::TextOf(saved->attachments.at(0)->props, mapi::PR_DISPLAY_NAME_A), "renamed.txt");
}

TEST_F(AccessorTest, SaveAndCloseSavesChildrenFirstAndLaterReleasesTouchNoMapi) {
  com::ComPtr<mapi::IMessage> withAttachment = session.Open(attachId);
  auto parent = Make(withAttachment.Get());
  com::ComPtr<mapi::IAttach> attach;
  ASSERT_EQ(withAttachment->OpenAttach(0, nullptr, mapi::MAPI_BEST_ACCESS, attach.Ref()), com::S_OK);
  auto child = Make(attach.Get(), parent);
  // Dropping the test's own references leaves the accessors as the holders, so SaveAndClose can
  // let the MAPI objects go on this thread.
  attach = nullptr;
  withAttachment = nullptr;
  child->SetProperty(mapi::PR_DISPLAY_NAME_A, std::string_view("cleaned.txt"));
  // Only the child has a pending write. Closing the parent saves the child first, which marks the
  // parent dirty in time for its own save to carry the new name into the store.
  EXPECT_EQ(parent->SaveAndClose(), zyn::sOk);
  EXPECT_TRUE(child->IsClosed());
  EXPECT_EQ(mapi::TextOf(session.store->FindMessage(attachId)->attachments.at(0)->props, mapi::PR_DISPLAY_NAME_A),
            "cleaned.txt");
  EXPECT_THROW(child->FindProperty(mapi::PR_DISPLAY_NAME_A), zyn::CheckResultFailedException);
  // The scanner lets go last, on a remoting thread: nothing is saved again
  // and no MAPI object is touched there (the session's end checks).
  const uint64_t saves = CallCount("IMessage::SaveChanges");
  // Both pointers are moved in, so the test keeps no reference and the destructors run on the new
  // thread. The join makes sure they have finished before the count is compared.
  std::thread([p = std::move(parent), c = std::move(child)]() mutable {
    c.reset();
    p.reset();
  }).join();
  EXPECT_EQ(CallCount("IMessage::SaveChanges"), saves);
}

TEST_F(AccessorTest, AFailedSaveIsTracedAndReported) {
  auto accessor = Make(message.Get());
  // A write is needed to make the accessor dirty; a clean one would skip SaveChanges and never
  // meet the injected fault.
  accessor->SetProperty(mapi::PR_SUBJECT_W, std::u16string_view(u""));
  mapi::testing::InjectFault("IMessage::SaveChanges", mapi::MAPI_E_NO_ACCESS);
  EXPECT_EQ(static_cast<uint32_t>(accessor->SaveAndClose()), static_cast<uint32_t>(mapi::MAPI_E_NO_ACCESS));
  bool traced = false;
  // A find result of 0 means the text begins with "Saving"; the word further inside a record does
  // not count.
  for (const auto& r : tracer.records())
    traced = traced || (r.level == zyn::ITracer::tlERR && r.text.find("Saving") == 0);
  EXPECT_TRUE(traced);
  EXPECT_TRUE(accessor->IsClosed());
  // The failed save still closed the accessor, so this sOk says only that nothing is left to do. A
  // caller must keep the first result to know that the message was not saved.
  EXPECT_EQ(accessor->SaveAndClose(), zyn::sOk) << "closed once";
}

TEST_F(AccessorTest, StreamsShareOneOpenedPropertyWithAPositionEach) {
  auto accessor = Make(message.Get());
  // Open bit 4 is not the create bit (2), so it adds no flag and the mode is 0/0. The later
  // request with open bits 0 gives the same mode and therefore finds the cached stream: the
  // comparison uses the converted mode, not the raw bits.
  com::ComPtr<com::IStream> first = accessor->GetStreamProperty(mapi::PR_BODY_A, kAccessRead, 4);
  EXPECT_TRUE(tracer.Contains("Get stream property 1000001e accessMode: 0 openMode: 0"));
  char a[4], b[4];
  mapi::ULONG n = 0;
  ASSERT_EQ(first->Read(a, 4, &n), com::S_OK);
  com::ComPtr<com::IStream> second = accessor->GetStreamProperty(mapi::PR_BODY_A, kAccessRead, 0);
  EXPECT_TRUE(tracer.Contains("Get stream from cache"));
  EXPECT_EQ(CallCount("IMessage::OpenProperty"), 1u);
  ASSERT_EQ(second->Read(b, 4, &n), com::S_OK);
  // A COM clone takes over the position of its source, so starting at 0 is something the accessor
  // has to ensure for each stream it hands out.
  EXPECT_EQ(std::string(a, 4), std::string(b, 4)) << "the second reader starts at the start";
  ASSERT_EQ(first->Read(a, 4, &n), com::S_OK);
  ASSERT_EQ(second->Read(b, 4, &n), com::S_OK);
  EXPECT_EQ(std::string(a, 4), std::string(b, 4)) << "and neither reader moved the other";
  std::vector<uint8_t> body;
  ASSERT_EQ(com::ReadAllBytes(second.Get(), &body), com::S_OK);
  // Equal reads alone could both be wrong. Comparing with bytes 4 to 7 of the whole body proves
  // that each reader's second read continued where its own first one ended.
  EXPECT_EQ(std::string(a, 4), std::string(body.begin() + 4, body.begin() + 8));

  // Read and write together give access 2 and flag 1, which differs from the cached 0/0, so the
  // kept stream is replaced although the tag is the same.
  com::ComPtr<com::IStream> writable = accessor->GetStreamProperty(mapi::PR_BODY_A, kAccessRead | kAccessWrite, 0);
  EXPECT_TRUE(tracer.Contains("accessMode: 2 openMode: 1"));
  EXPECT_EQ(CallCount("IMessage::OpenProperty"), 2u) << "other bits open anew";
  EXPECT_FALSE(writable == first);
}

TEST_F(AccessorTest, StreamModesFromTheBits) {
  struct Case {
    uint32_t access, open, mode, flags;
  };
  // In the row {3, 2, 2, 3}, bits 1 and 2 together give read-write (2), and the flags are modify
  // (1) plus create (2), so 3. The last row shows that no access bits mean read-only and that open
  // bit 4 is ignored.
  const Case cases[] = {{1, 0, 0, 0}, {2, 0, 1, 1}, {3, 0, 2, 1}, {1, 2, 0, 2}, {3, 2, 2, 3}, {0, 4, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.access << "/" << c.open);
    const StreamOpenMode m = ToStreamOpenMode(c.access, c.open);
    EXPECT_EQ(m.access, c.mode);
    EXPECT_EQ(m.flags, c.flags);
  }
}

TEST_F(AccessorTest, SignedOrEncryptedByItsMessageClass) {
  struct Case {
    const char* messageClass;
    bool smime;
  };
  // The match is a plain substring search without case, so the slash in "S/MIME" breaks it and
  // that row is false.
  const Case cases[] = {{"IPM.Note.SMIME.MultipartSigned", true},
                        {"ipm.note.smime", true},
                        {"IPM.Note.SmImE", true},
                        {"IPM.Note", false},
                        {"IPM.Note.S/MIME", false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messageClass ? c.messageClass : "(none)");
    if (c.messageClass != nullptr) {
      // lpszA is a pointer to non-const characters, so the literal is copied into a string that
      // lives until SetRaw returns.
      std::string text = c.messageClass;
      mapi::SPropValue v{};
      v.ulPropTag = mapi::PR_MESSAGE_CLASS_A;
      v.Value.lpszA = text.data();
      SetRaw(v);
    } else {
      // The rows share one message, so the class set by the row before must be deleted to test a
      // message without one.
      mapi::SizedSPropTagArray<1> tags;
      tags.aulPropTag[0] = mapi::PR_MESSAGE_CLASS_A;
      ASSERT_EQ(message->DeleteProps(tags.Get(), nullptr), com::S_OK);
    }
    // A new accessor for each row, because a reused one would answer from its cache with the class
    // of the first row.
    auto accessor = Make(message.Get());
    EXPECT_EQ(IsSmimeMessage(*accessor), c.smime);
  }
}

}  // namespace
}  // namespace plugins::mail_processing
