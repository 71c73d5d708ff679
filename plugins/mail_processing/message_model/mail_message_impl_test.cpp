// plugins/mail_processing/message_model/mail_message_impl_test.cpp
//
// The message model over the MAPI stand-in seeded from testing/mail: the
// digest rule (vectors recomputed here from the rule with libcrypto's MD5,
// and the digest of stored messages rebuilt from what the store holds), the
// description table, sender, recipients, subject, headers and bodies, and
// what a scanner that kept the model can still do after the end.
#include "plugins/mail_processing/message_model/mail_message_impl.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/store.h"
#include "platform/mapi/testing/testing.h"
#include "plugins/mail_processing/invoke_dispatcher/testing/run_scan.h"
#include "plugins/mail_processing/properties_accessor/testing/mapi_session.h"
#include "testing/live_objects.h"
#include "testing/tracers.h"

namespace plugins::mail_processing {
namespace {

using com::ComPtr;
using zyn::result_t;
using Bytes = std::vector<uint8_t>;

// The characters are copied by size, not up to a zero byte, so a comparison also sees a zero
// inside the string.
std::string Text(const zyn::string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }
std::u16string Wide(const zyn::wstring_t& s) { return std::u16string(s.data(), s.size()); }

// The digest input, written by the rule: little-endian fields after the id.
struct Input {
  Bytes bytes;
  Input& Raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  template <typename T>
  Input& Le(T v) {
    // The width of the field is sizeof(T), which is why callers name T themselves: Le<uint16_t>(1)
    // appends 01 00, Le<uint32_t>(100) appends 64 00 00 00. A different T changes the length of
    // the input and with it the digest.
    for (size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return *this;
  }
};

// The fold of the rule, over libcrypto's MD5 fed byte by byte.
uint64_t Fold(const Bytes& input) {
  uint8_t md[16];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // EXPECT and not ASSERT throughout, because ASSERT returns without a value and cannot stand in a
  // function that returns one.
  EXPECT_EQ(EVP_DigestInit_ex(context, EVP_md5(), nullptr), 1);
  // For an empty input the loop makes no update at all, and the final call gives the MD5 of
  // nothing, which is what the "empty input" vector needs.
  for (uint8_t b : input) EXPECT_EQ(EVP_DigestUpdate(context, &b, 1), 1);
  EXPECT_EQ(EVP_DigestFinal_ex(context, md, &length), 1);
  EVP_MD_CTX_free(context);
  EXPECT_EQ(length, 16u);
  uint64_t first = 0, last = 0;
  // Going from the highest index down leaves md[0] and md[8] in the lowest bytes, a little-endian
  // read on whatever host. For the empty input first is 0x04b2008fd98c1dd4 and last is
  // 0x7e42f8ec980980e9; their exclusive-or is 0x7af0f86341859d3d, the first vector below.
  for (int i = 7; i >= 0; --i) {
    first = first << 8 | md[i];
    last = last << 8 | md[8 + i];
  }
  return first ^ last;
}

TEST(MessageDigest, VectorsOfTheRule) {
  const Bytes id = {0x00, 0x11, 0x22, 0x33};
  struct Row {
    const char* what;
    Bytes input;
    uint64_t digest;
  };
  // The inputs are 0, 14 (4 + 8 + 2) and 30 (4 + 8 + 8 + 2 + 4 + 4) bytes long. A body the message
  // lacks adds no field, not a zero one: the second row goes from the plain size straight to the
  // u16 attachment flag.
  const Row rows[] = {
      {"empty input", {}, 0x7af0f86341859d3dull},
      {"id, plain body 5, no attachments", Input().Raw(id).Le<uint64_t>(5).Le<uint16_t>(0).bytes,
       0x2eb3570916afd511ull},
      {"id, bodies 5 and 12, two attachments",
       Input().Raw(id).Le<uint64_t>(5).Le<uint64_t>(12).Le<uint16_t>(1).Le<uint32_t>(100).Le<uint32_t>(2000).bytes,
       0xcb6041ac44f25e8cull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both functions are held against the constant and not just against each other, so a mistake
    // made in both would still show.
    EXPECT_EQ(Fold(row.input), row.digest);
    EXPECT_EQ(MessageDigest(row.input), row.digest);
  }
}

// Members are destroyed in reverse order: the dispatcher goes before the session and the tracer it
// points to, and `live`, declared first, goes last. Keep `live` first, so that whatever it does at
// its end comes after the others have let go of their objects.
class ModelTest : public ::testing::Test {
 protected:
  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CapturingTracer tracer;
  testing::MapiSession session;
  std::shared_ptr<InvokeDispatcher> dispatcher =
      std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer));

  // A model over the message of `hex`, with a dispatcher of its own.
  zyn::objptr_t<MailMessageImpl> Model(const std::string& hex, std::shared_ptr<InvokeDispatcher> d = nullptr) {
    // The accessor is made in a statement of its own, before `message` is moved into Create.
    // Inside that call the order of arguments is not fixed, and message.Get() could be read from
    // an already emptied pointer.
    ComPtr<mapi::IMessage> message = session.Open(hex);
    auto accessor =
        MapiPropertiesAccessor::Create(zyn::objptr_t<zyn::ITracer>(&tracer), LinkedMapiFunctionTable(), message.Get());
    // Without `d` the model gets the fixture's dispatcher, the one Scan() runs. A model given its
    // own must be run through context().dispatcher, since its calls are carried out by that
    // dispatcher's loop.
    return MailMessageImpl::Create(zyn::objptr_t<zyn::ITracer>(&tracer), session.session, std::move(message),
                                   LinkedMapiFunctionTable(), d ? d : dispatcher, std::move(accessor));
  }
  void Scan(const std::function<void()>& scanner) { testing::RunScan(*dispatcher, scanner); }
  // Gives the hex id that Model() takes. UpdateComputed comes after the last Put so that it sees
  // the full set of properties; AddProps({}) stores a message with just its class put in.
  std::string AddProps(const std::vector<mapi::Prop>& props) {
    auto m = std::make_shared<mapi::MessageData>();
    mapi::Put(m->props, mapi::MakeWide(mapi::PR_MESSAGE_CLASS_W, u"IPM.Note"));
    for (const mapi::Prop& p : props) mapi::Put(m->props, p);
    m->UpdateComputed();
    return session.store->AddMessage(m);
  }
};

// The digest of a stored message, rebuilt from what the store holds.
uint64_t ExpectedHash(const std::string& hex, const mapi::MessageData& m) {
  Input in;
  in.Raw(*mapi::FromHex(hex));
  // Plain before HTML is part of the rule: the sizes carry no tag, so swapping two different ones
  // gives another digest. A missing body is skipped.
  for (mapi::ULONG tag : {mapi::PR_BODY_W, mapi::PR_BODY_HTML_A}) {
    if (mapi::Find(m.props, tag) != nullptr) in.Le<uint64_t>(mapi::TextOf(m.props, tag).size());
  }
  // Written even when there are no attachments, so a mail with just a plain body gives the id, 8
  // bytes of size and 2 zero bytes.
  in.Le<uint16_t>(m.attachments.empty() ? 0 : 1);
  // The result of Find is used unchecked: a stored attachment must have PR_ATTACH_SIZE. The sizes
  // must also come in the order in which the model meets the attachments.
  for (const auto& [number, a] : m.attachments) in.Le<uint32_t>(mapi::Find(a->props, mapi::PR_ATTACH_SIZE)->number);
  return Fold(in.bytes);
}

TEST_F(ModelTest, HashOfStoredMessagesFollowsTheRule) {
  // 8-bit text in UTF-8, so the stored bodies' sizes are their texts' sizes.
  ASSERT_TRUE(session.store->SetCodePage(65001));
  for (const char* eml : {"plain.eml", "html.eml", "attachment.eml", "nested.eml"}) {
    SCOPED_TRACE(eml);
    const std::string id = session.AddEml(eml);
    auto first = Model(id, std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer)));
    auto second = Model(id, std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer)));
    uint64_t a = 0, b = 0;
    testing::RunScan(*first->context().dispatcher, [&] { EXPECT_EQ(first->GetHash(&a), zyn::sOk); });
    testing::RunScan(*second->context().dispatcher, [&] { EXPECT_EQ(second->GetHash(&b), zyn::sOk); });
    // Compared before either model is saved, so the expected value is built from the message as
    // the models read it.
    EXPECT_EQ(a, ExpectedHash(id, *session.store->FindMessage(id)));
    EXPECT_EQ(a, b) << "two models of one unchanged message";
    EXPECT_EQ(first->SaveAndDetach(), zyn::sOk);
    EXPECT_EQ(second->SaveAndDetach(), zyn::sOk);
  }
  // The tracer gathers lines over the whole loop. A message either has attachments or has none, so
  // the last two texts are looked for after the messages have all been hashed.
  EXPECT_TRUE(tracer.Contains("PR_BODY size="));
  EXPECT_TRUE(tracer.Contains("No attachments"));
  EXPECT_TRUE(tracer.Contains("PR_ATTACH_SIZE[0]: "));
}

TEST_F(ModelTest, DescriptionOfReceivedSentAndUnsubmittedMail) {
  // FILETIME counts units of 100 ns, so the three times lie 10 seconds apart, and the expected
  // text can tell which property was picked as long as it shows seconds.
  const uint64_t t1 = 133540000000000000ull, t2 = 133540000100000000ull, t3 = 133540000200000000ull;
  // The expected time comes from the same formatter the model's text is held against, so the rows
  // do not depend on the time zone of the machine. They check which time is chosen, not how it is
  // written.
  const auto text = [](uint64_t ft) {
    return FormatLocalFileTime(mapi::FILETIME{static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32)});
  };
  struct Row {
    const char* what;
    std::vector<mapi::Prop> props;
    result_t result;
    std::string description;
  };
  // The time properties decide the form. A provider submit time means received: "To" and t1,
  // although t2 is there too. Otherwise a client submit time means sent: "From" and t2, ahead of
  // the creation time t3. With neither, the creation time is used and the sender stays "None" even
  // though the "never submitted" row names Anna.
  const Row rows[] = {
      {"received",
       {mapi::MakeTime(mapi::PR_PROVIDER_SUBMIT_TIME, t1), mapi::MakeTime(mapi::PR_CLIENT_SUBMIT_TIME, t2),
        mapi::MakeWide(mapi::PR_DISPLAY_TO_W, u"Team"), mapi::MakeWide(mapi::PR_SUBJECT_W, u"Report")},
       zyn::sOk,
       "[To:Team][Subject:Report][Time:" + text(t1) + "]"},
      {"sent",
       {mapi::MakeTime(mapi::PR_CLIENT_SUBMIT_TIME, t2), mapi::MakeWide(mapi::PR_SENDER_NAME_W, u"Anna"),
        mapi::MakeTime(mapi::PR_CREATION_TIME, t3), mapi::MakeWide(mapi::PR_SUBJECT_W, u"Report")},
       zyn::sOk,
       "[From:Anna][Subject:Report][Time:" + text(t2) + "]"},
      {"sent without a sender name",
       {mapi::MakeTime(mapi::PR_CLIENT_SUBMIT_TIME, t2)},
       zyn::sOk,
       "[From:None][Subject:][Time:" + text(t2) + "]"},
      {"never submitted",
       {mapi::MakeTime(mapi::PR_CREATION_TIME, t3), mapi::MakeWide(mapi::PR_SENDER_NAME_W, u"Anna"),
        mapi::MakeWide(mapi::PR_SUBJECT_W, u"Draft")},
       zyn::sOk,
       "[From:None][Subject:Draft][Time:" + text(t3) + "]"},
      {"no time at all", {mapi::MakeWide(mapi::PR_SUBJECT_W, u"Bare")}, zyn::sOk, "[From:None][Subject:Bare][Time:]"},
      {"received without display-to", {mapi::MakeTime(mapi::PR_PROVIDER_SUBMIT_TIME, t1)}, zyn::eNotFound, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto model = Model(AddProps(row.props), std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer)));
    zyn::string_t description;
    testing::RunScan(*model->context().dispatcher, [&] { EXPECT_EQ(model->GetDescription(&description), row.result); });
    // In the failing row this also checks that the string given in was left empty.
    EXPECT_EQ(Text(description), row.description);
    EXPECT_EQ(model->SaveAndDetach(), zyn::sOk);
  }
}

TEST_F(ModelTest, SenderRecipientsHeadersAndBodiesOfPlainMail) {
  auto model = Model(session.AddEml("plain.eml"));
  Scan([&] {
    zyn::string_t sender, smtp, recipients, headers;
    EXPECT_EQ(model->GetSender(&sender), zyn::sOk);
    EXPECT_EQ(Text(sender), "\"Anna Berg\" <SMTP:anna.berg@example.org>");
    EXPECT_EQ(model->GetSenderSmtpAddress(&smtp), zyn::sOk);
    EXPECT_EQ(Text(smtp), "anna.berg@example.org");
    EXPECT_EQ(model->GetRecipients(&recipients), zyn::sOk);
    EXPECT_EQ(Text(recipients), "\"Team\" <SMTP:team@example.com>; ") << "the Cc recipient is left out";
    EXPECT_EQ(model->GetHeaders(&headers), zyn::sOk);
    EXPECT_NE(Text(headers).find("Received: from mx1.example.org"), std::string::npos);
    // Declared inside the lambda so that the parts are released before SaveAndDetach, unlike in
    // the test of a kept model.
    zyn::objptr_t<mail::IMailPart> plain, html, rtf;
    EXPECT_EQ(model->GetPlainBody(plain.Ref()), zyn::sOk);
    EXPECT_EQ(model->GetRtfBody(rtf.Ref()), zyn::sOk);
    EXPECT_EQ(model->GetHtmlBody(html.Ref()), zyn::eNotFound) << "plain mail has no HTML body";
    zyn::objptr_t<mail::IMailAttachments> attachments;
    // ASSERT because the pointer is used next. It leaves just the lambda, so the model is still
    // saved and detached below.
    ASSERT_EQ(model->GetAttachments(attachments.Ref()), zyn::sOk);
    zyn::objptr_t<mail::IMailPart> part;
    // An empty list is reported by the first Next and not by GetAttachments, which succeeds with
    // an enumerator that has nothing to give.
    EXPECT_EQ(attachments->Next(part.Ref()), zyn::sFalse);
  });
  EXPECT_EQ(model->SaveAndDetach(), zyn::sOk);
}

TEST_F(ModelTest, RecipientsAndSenderEdgeCases) {
  auto ccOnly = std::make_shared<mapi::MessageData>();
  mapi::Put(ccOnly->props, mapi::MakeWide(mapi::PR_MESSAGE_CLASS_W, u"IPM.Note"));
  mapi::PropMap cc;
  mapi::Put(cc, mapi::MakeLong(mapi::PR_RECIPIENT_TYPE, mapi::MAPI_CC));
  mapi::Put(cc, mapi::MakeWide(mapi::PR_DISPLAY_NAME_W, u"Lars"));
  mapi::Put(cc, mapi::MakeWide(mapi::PR_ADDRTYPE_W, u"SMTP"));
  mapi::Put(cc, mapi::MakeWide(mapi::PR_EMAIL_ADDRESS_W, u"lars@example.com"));
  // A To recipient without address type and address. Together with the complete Cc row it gives a
  // message that has recipients, none of which qualifies for the text.
  mapi::PropMap incompleteTo;
  mapi::Put(incompleteTo, mapi::MakeLong(mapi::PR_RECIPIENT_TYPE, mapi::MAPI_TO));
  mapi::Put(incompleteTo, mapi::MakeWide(mapi::PR_DISPLAY_NAME_W, u"No address"));
  ccOnly->recipients = {cc, incompleteTo};
  const std::string ccId = session.store->AddMessage(ccOnly);
  const std::string bareId = AddProps({});

  auto withCc = Model(ccId, std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer)));
  testing::RunScan(*withCc->context().dispatcher, [&] {
    // The starting text tells two outcomes apart: here success replaces it with an empty string,
    // while the failing calls on the bare message below must leave it as it was.
    zyn::string_t text(u8"untouched");
    EXPECT_EQ(withCc->GetRecipients(&text), zyn::sOk);
    EXPECT_EQ(Text(text), "");
  });
  auto bare = Model(bareId, std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer)));
  testing::RunScan(*bare->context().dispatcher, [&] {
    struct Row {
      const char* what;
      std::function<result_t(zyn::string_t*)> call;
      result_t result;
      std::string text;
    };
    // The calls share one signature, so one loop can check result and text. GetSubject fills a
    // wide string and is checked on its own after the loop.
    const Row rows[] = {
        {"no recipient rows", [&](zyn::string_t* t) { return bare->GetRecipients(t); }, zyn::ePropertyNotFound,
         "untouched"},
        {"no sender entry id", [&](zyn::string_t* t) { return bare->GetSenderSmtpAddress(t); }, zyn::eNotFound,
         "untouched"},
        {"no headers", [&](zyn::string_t* t) { return bare->GetHeaders(t); }, zyn::ePropertyNotFound, "untouched"},
        {"no sender: the frame only", [&](zyn::string_t* t) { return bare->GetSender(t); }, zyn::sOk, "\"\" <:>"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      zyn::string_t text(u8"untouched");
      EXPECT_EQ(row.call(&text), row.result);
      EXPECT_EQ(Text(text), row.text);
    }
    zyn::wstring_t subject;
    EXPECT_EQ(bare->GetSubject(&subject), zyn::ePropertyNotFound);
  });
  EXPECT_EQ(withCc->SaveAndDetach(), zyn::sOk);
  EXPECT_EQ(bare->SaveAndDetach(), zyn::sOk);
}

TEST_F(ModelTest, SetSubjectIsSavedAtTheEndAndRefusedOnSignedMail) {
  const std::string plain = session.AddEml("plain.eml");
  const std::string signedId = session.AddEml("signed.eml");
  // Taken before a model is opened over the message, so the comparison at the end covers the whole
  // message and not just its subject.
  const std::string signedBefore = mapi::WriteEml(*session.store->FindMessage(signedId));
  auto model = Model(plain, std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer)));
  auto signedModel = Model(signedId, std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer)));
  const zyn::wstring_t changed(u"[scanned] Report");
  testing::RunScan(*model->context().dispatcher, [&] {
    zyn::wstring_t subject;
    EXPECT_EQ(model->GetSubject(&subject), zyn::sOk);
    EXPECT_EQ(Wide(subject), u"Report");
    EXPECT_EQ(model->SetSubject(&changed), zyn::sOk);
    // The model already gives the new subject during the scan, before anything is saved to the
    // store.
    EXPECT_EQ(model->GetSubject(&subject), zyn::sOk);
    EXPECT_EQ(Wide(subject), u"[scanned] Report");
  });
  testing::RunScan(*signedModel->context().dispatcher,
                   [&] { EXPECT_EQ(signedModel->SetSubject(&changed), zyn::eNotSupported); });
  // Asked between the scan and SaveAndDetach, the same order in which MessageProcessor::Process
  // reads it to learn whether the outer attachment must be marked dirty. The refused SetSubject
  // must not count as a change.
  EXPECT_TRUE(model->HasUnsavedChanges());
  EXPECT_FALSE(signedModel->HasUnsavedChanges());
  EXPECT_EQ(model->SaveAndDetach(), zyn::sOk);
  EXPECT_EQ(signedModel->SaveAndDetach(), zyn::sOk);
  EXPECT_EQ(mapi::TextOf(session.store->FindMessage(plain)->props, mapi::PR_SUBJECT_W), "[scanned] Report");
  EXPECT_EQ(mapi::WriteEml(*session.store->FindMessage(signedId)), signedBefore);
}

TEST_F(ModelTest, EmbeddedMessagesOfNestedMail) {
  auto model = Model(session.AddEml("nested.eml"));
  // Called straight from the test's thread, which opened the message and so is the owning one; no
  // dispatcher loop is needed.
  std::vector<EmbeddedMessage> embedded = model->GetEmbeddedMessages();
  ASSERT_EQ(embedded.size(), 1u);
  auto inner = MapiPropertiesAccessor::Create(zyn::objptr_t<zyn::ITracer>(&tracer), LinkedMapiFunctionTable(),
                                              embedded[0].message.Get());
  EXPECT_EQ(Text(inner->GetProperty(mapi::PR_SUBJECT_A).Get<zyn::ser_kind::kString>()), "Invoice 2024-0117");
  // The order runs from the inside out: the inner accessor is closed, the embedded message and its
  // attachment's accessor are let go, and then the outer message is saved. Process does the same,
  // handling nested messages before it ends the outer scan.
  EXPECT_EQ(inner->SaveAndClose(), zyn::sOk);
  embedded.clear();
  EXPECT_EQ(model->SaveAndDetach(), zyn::sOk);
}

TEST_F(ModelTest, AKeptModelIsRefusedAfterTheEndWithoutTouchingMapi) {
  auto model = Model(session.AddEml("attachment.eml"));
  zyn::objptr_t<mail::IMailAttachments> attachments;
  zyn::objptr_t<mail::IMailPart> body;
  Scan([&] {
    ASSERT_EQ(model->GetAttachments(attachments.Ref()), zyn::sOk);
    ASSERT_EQ(model->GetPlainBody(body.Ref()), zyn::sOk);
  });
  EXPECT_EQ(model->SaveAndDetach(), zyn::sOk);
  // A thread other than the owner, as with a scanner that outlives the scan. No loop is running to
  // carry its calls out, so they must be refused at once with eInvalidState and not wait.
  std::thread scanner([&] {
    zyn::wstring_t subject;
    EXPECT_EQ(model->GetSubject(&subject), zyn::eInvalidState);
    zyn::objptr_t<mail::IMailStream> stream;
    EXPECT_EQ(body->GetStream(mail::kStreamRead, 0, stream.Ref()), zyn::eInvalidState);
    // The test's references are dropped here on purpose, so that what is destroyed with them is
    // destroyed on the foreign thread. A MAPI reference still held at this point would be released
    // on the wrong thread.
    attachments = nullptr;
    body = nullptr;
    model = nullptr;
  });
  // The lambda uses the test's locals by reference, and the count below is complete only after the
  // thread has ended.
  scanner.join();
  EXPECT_EQ(mapi::testing::AffinityViolations(), 0u);
}

}  // namespace
}  // namespace plugins::mail_processing
