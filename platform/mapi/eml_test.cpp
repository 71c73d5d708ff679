// Real mail in and out of the store: each testing message loads with the
// right properties, attachments and nesting, and a scan's changes show in
// the written-back text and nowhere else.
#include <gtest/gtest.h>

#include "platform/mapi/rtf/compressed_rtf.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/glib_log.h"
#include "platform/mapi/testing/test_mail.h"

namespace {

using namespace mapi;

// The directory comes from a macro the build has to define, so the tests read the same mail
// wherever they are run from.
std::string ReadMail(const std::string& name) { return mapi::testing::ReadMail(ZYN_TESTING_MAIL_DIR, name); }

std::string Text(const PropMap& props, ULONG tag) { return TextOf(props, tag); }

// An absent property reads as -1, so a check against 0 also proves the property is there. It can't
// tell absence from a stored -1, which is what AddAttachment puts into PR_RENDERING_POSITION.
int64_t Number(const PropMap& props, ULONG tag) {
  const Prop* p = Find(props, tag);
  return p ? p->number : -1;
}

// Every case fails on a warning or an assertion the mail library logs.
class Eml : public ::testing::Test {
 protected:
  // Runs after each test body, so a message logged while loading or writing fails the test even
  // when all its own checks passed.
  void TearDown() override { EXPECT_EQ(log.Lines(), std::vector<std::string>{}); }
  // Being a fixture member, the recorder exists before the test body starts and outlives TearDown.
  mapi::testing::GlibLogRecorder log;
};

std::vector<std::string> TestingMail() { return mapi::testing::EmlFiles(ZYN_TESTING_MAIL_DIR); }

// Where `text` ends a line without CR, or "" when every line ends in CRLF.
std::string BareLineFeed(const std::string& text) {
  // A line feed at index 0 counts as bare. The excerpt starts up to 40 characters before the hit
  // and is at most 60 long: a hit at 100 returns characters 60 to 119, enough to recognise the
  // place in a failure report.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return text.substr(i > 40 ? i - 40 : 0, 60);
  return "";
}

// One row per mail file with the values a load must give. The signed mails count one attachment
// whatever they hold inside, since Loader::Body wraps the whole signed entity into a single one.
TEST_F(Eml, EachTestingMessageLoads) {
  struct Row {
    const char* file;
    const char* subject;
    const char* messageClass;
    const char* sender;
    const char* displayTo;
    size_t attachments;
    bool html;
    // Stands for the plain body and the RTF made from it, which Fill derives from PR_BODY_W. The
    // encrypted mail sets it to false because an opaque S/MIME body is never walked for text.
    bool body = true;
  } rows[] = {
      {"plain.eml", "Report", "IPM.Note", "anna.berg@example.org", "Team", 0, false},
      {"html.eml", "Spring sale \u2013 20% off", "IPM.Note", "news@shop.example", "Customer", 0, true},
      {"attachment.eml", "Invoice 2024-0117", "IPM.Note", "billing@vendor.example", "Accounts", 2, false},
      {"nested.eml", "Fwd: Invoice 2024-0117", "IPM.Note", "lars.holm@example.com", "Anna Berg", 1, false},
      {"eicar.eml", "Your parcel", "IPM.Note", "sender@untrusted.example", "Accounts", 1, false},
      {"nested_eicar.eml", "Fwd: Your parcel", "IPM.Note", "lars.holm@example.com", "Accounts", 1, false},
      {"signed.eml", "Signed statement", "IPM.Note.SMIME.MultipartSigned", "anna.berg@example.org", "Lars Holm", 1,
       false},
      {"signed_attachment.eml", "Signed delivery note", "IPM.Note.SMIME.MultipartSigned", "lars.holm@example.com",
       "Accounts", 1, false},
      {"encrypted.eml", "Encrypted figures", "IPM.Note.SMIME", "anna.berg@example.org", "Lars Holm", 1, false, false},
  };
  // Keeps table and directory in step: a mail file added without a row fails here instead of going
  // untested.
  EXPECT_EQ(std::size(rows), TestingMail().size()) << "a message of testing/mail has no row";
  auto store = Store::Create();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    // The store is needed for the sender's entry id checked below; Fill leaves PR_SENDER_ENTRYID
    // out when it gets no store.
    auto m = LoadEml(ReadMail(r.file), store.get());
    EXPECT_EQ(Text(m->props, PR_SUBJECT_W), r.subject);
    EXPECT_EQ(Text(m->props, PR_MESSAGE_CLASS_W), r.messageClass);
    EXPECT_EQ(Text(m->props, PR_SENDER_EMAIL_ADDRESS_W), r.sender);
    EXPECT_EQ(Text(m->props, PR_SENDER_ADDRTYPE_W), "SMTP");
    EXPECT_EQ(Text(m->props, PR_DISPLAY_TO_W), r.displayTo);
    EXPECT_EQ(m->attachments.size(), r.attachments);
    // A message without attachments must carry the property as 0; if it were missing, Number would
    // give -1 and the check would fail.
    EXPECT_EQ(Number(m->props, PR_HASATTACH), r.attachments ? 1 : 0);
    EXPECT_EQ(Find(m->props, PR_BODY_HTML_A) != nullptr, r.html);
    EXPECT_NE(Find(m->props, PR_SENDER_ENTRYID), nullptr);
    EXPECT_NE(Find(m->props, PR_PROVIDER_SUBMIT_TIME), nullptr);
    // rfind with position 0 tests for a prefix. The header property of an outermost message is cut
    // from the raw text, so it has to begin with the file's own first 12 characters.
    EXPECT_EQ(Text(m->props, PR_TRANSPORT_MESSAGE_HEADERS_W).rfind(ReadMail(r.file).substr(0, 12), 0), 0u);
    EXPECT_EQ(Find(m->props, PR_BODY_W) != nullptr, r.body);
    EXPECT_EQ(Find(m->props, PR_RTF_COMPRESSED) != nullptr, r.body);
    // Without a plain body there is no compressed RTF, and the Find below would return null.
    if (!r.body) continue;
    std::vector<uint8_t> rtf;
    ASSERT_EQ(rtf::Decompress(Find(m->props, PR_RTF_COMPRESSED)->binary, rtf::kDefaultMaxOutput, &rtf),
              rtf::Result::kOk);
    EXPECT_EQ(std::string(rtf.begin(), rtf.end()).rfind("{\\rtf1", 0), 0u);
  }
}

// Loading turns the Date field into a FILETIME by scaling Unix seconds to 100 ns units and adding
// the epoch offset: 1709622489 * 10000000 + 116444736000000000 = 133540960890000000.
TEST_F(Eml, PropertiesOfAttachmentsAndNesting) {
  auto store = Store::Create();
  auto plain = LoadEml(ReadMail("plain.eml"), store.get());
  // Fill adds the To list before the Cc list, so with one address in each, index 1 is the Cc
  // recipient.
  ASSERT_EQ(plain->recipients.size(), 2u);
  EXPECT_EQ(Number(plain->recipients[1], PR_RECIPIENT_TYPE), MAPI_CC);
  EXPECT_EQ(Text(plain->recipients[1], PR_EMAIL_ADDRESS_W), "lars.holm@example.com");
  // 2024-03-05 07:08:09 UTC as a FILETIME.
  EXPECT_EQ(Number(plain->props, PR_CLIENT_SUBMIT_TIME), 133540960890000000);
  // The body keeps the CRLF line ends it arrived with.
  EXPECT_EQ(Text(plain->props, PR_BODY_W).rfind("Hello team,\r\n", 0), 0u);

  auto mail = LoadEml(ReadMail("attachment.eml"), store.get());
  const AttachmentData& pdf = *mail->attachments.at(0);
  EXPECT_EQ(Number(pdf.props, PR_ATTACH_METHOD), ATTACH_BY_VALUE);
  EXPECT_EQ(Text(pdf.props, PR_ATTACH_LONG_FILENAME_W), "Invoice 2024-0117.pdf");
  // The stem "Invoice 2024-0117" has 17 characters, more than the 8 that fit, so ShortName takes
  // its first six, adds "~1" and keeps the three-letter extension.
  EXPECT_EQ(Text(pdf.props, PR_ATTACH_FILENAME_W), "Invoic~1.pdf");
  EXPECT_EQ(Text(pdf.props, PR_ATTACH_MIME_TAG_W), "application/pdf");
  const std::vector<uint8_t>& data = Find(pdf.props, PR_ATTACH_DATA_BIN)->binary;
  EXPECT_EQ(std::string(data.begin(), data.begin() + 8), "%PDF-1.4");
  // Strictly greater, because the size has to cover more than the data bytes alone.
  EXPECT_GT(Number(pdf.props, PR_ATTACH_SIZE), static_cast<int64_t>(data.size()));

  auto nested = LoadEml(ReadMail("nested.eml"), store.get());
  const AttachmentData& fwd = *nested->attachments.at(0);
  EXPECT_EQ(Number(fwd.props, PR_ATTACH_METHOD), ATTACH_EMBEDDED_MSG);
  // Fatal, since the checks below dereference the embedded message.
  ASSERT_NE(fwd.embedded, nullptr);
  EXPECT_EQ(Text(fwd.embedded->props, PR_SUBJECT_W), "Invoice 2024-0117");
  EXPECT_EQ(fwd.embedded->attachments.size(), 1u);
  EXPECT_EQ(Text(fwd.embedded->attachments.at(0)->props, PR_DISPLAY_NAME_W), "Invoice 2024-0117.pdf");

  auto eicar = LoadEml(ReadMail("eicar.eml"), store.get());
  // The whole decoded content is compared, so a single added or lost byte, such as a line end,
  // would fail.
  const std::vector<uint8_t>& virus = Find(eicar->attachments.at(0)->props, PR_ATTACH_DATA_BIN)->binary;
  EXPECT_EQ(std::string(virus.begin(), virus.end()),
            "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");

  // Has the same sender address as plain.eml and goes into the same store; the entry id comparison
  // at the end relies on both.
  auto signedMail = LoadEml(ReadMail("signed.eml"), store.get());
  EXPECT_EQ(Text(signedMail->attachments.at(0)->props, PR_DISPLAY_NAME_W), "smime.p7m");
  EXPECT_EQ(Text(signedMail->attachments.at(0)->props, PR_ATTACH_MIME_TAG_W), "multipart/signed");

  // One address, one address-book entry.
  EXPECT_EQ(Find(plain->props, PR_SENDER_ENTRYID)->binary, Find(signedMail->props, PR_SENDER_ENTRYID)->binary);
}

TEST_F(Eml, SignedAndEncryptedMailAsAStoreMapsIt) {
  // Clear-signed: the bodies of the signed content, and exactly one
  // attachment holding the whole multipart/signed entity (from its
  // Content-Type on, byte for byte); the parts inside are no attachments of
  // their own.
  struct Signed {
    const char* file;
    const char* body;
    // Names that must still occur in the text of the entity, though they may not show up as
    // attachments.
    std::vector<std::string> inside;
  } signedRows[] = {
      {"signed.eml", "I confirm the figures of the quarterly report.\r\n", {"smime.p7s"}},
      {"signed_attachment.eml",
       "Gr\u00FC\u00DFe \u2013 the delivery note is attached.\r\n",
       {"eicar.com", "smime.p7s"}},
  };
  for (const Signed& r : signedRows) {
    SCOPED_TRACE(r.file);
    const std::string original = ReadMail(r.file);
    auto m = LoadEml(original);
    EXPECT_EQ(Text(m->props, PR_MESSAGE_CLASS_W), "IPM.Note.SMIME.MultipartSigned");
    EXPECT_EQ(Text(m->props, PR_BODY_W), r.body);
    ASSERT_EQ(m->attachments.size(), 1u);
    const PropMap& a = m->attachments.at(0)->props;
    EXPECT_EQ(Number(a, PR_ATTACH_METHOD), ATTACH_BY_VALUE);
    EXPECT_EQ(Text(a, PR_ATTACH_MIME_TAG_W), "multipart/signed");
    EXPECT_EQ(Text(a, PR_ATTACH_LONG_FILENAME_W), "smime.p7m");
    const std::vector<uint8_t>& data = Find(a, PR_ATTACH_DATA_BIN)->binary;
    const std::string entity(data.begin(), data.end());
    // SignedEntity keeps just the Content-Type field, a blank line and the raw body. Equality with
    // the tail of the file therefore holds while Content-Type is the last header field there and
    // the file uses CRLF; keep both when editing these mails.
    EXPECT_EQ(entity, original.substr(original.find("Content-Type: multipart/signed")));
    for (const std::string& part : r.inside) EXPECT_NE(entity.find(part), std::string::npos) << part;
    // Written back as the signed entity it was.
    const std::string written = WriteEml(*m);
    // WriteEml puts freshly built header fields in front and appends the stored entity unchanged,
    // so it must be found in one piece.
    EXPECT_NE(written.find(entity), std::string::npos);
    auto again = LoadEml(written);
    EXPECT_EQ(Find(again->attachments.at(0)->props, PR_ATTACH_DATA_BIN)->binary, data);

    // The same mail forwarded: the embedded message has the same form.
    const std::string forward =
        "From: a@example.org\r\nSubject: Fwd\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"f\"\r\n"
        "\r\n--f\r\nContent-Type: text/plain\r\n\r\nsee below\r\n--f\r\nContent-Type: message/rfc822\r\n\r\n" +
        original + "\r\n--f--\r\n";
    // An embedded message has no raw text to cut from: SignedEntity takes GMime's rendering
    // instead, and the data check below demands the same bytes from that path. The line break
    // before the closing boundary belongs to the boundary, so the inner mail ends where the
    // original did.
    auto outer = LoadEml(forward);
    ASSERT_EQ(outer->attachments.size(), 1u);
    const auto& inner = outer->attachments.at(0)->embedded;
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(Text(inner->props, PR_MESSAGE_CLASS_W), "IPM.Note.SMIME.MultipartSigned");
    ASSERT_EQ(inner->attachments.size(), 1u);
    EXPECT_EQ(Find(inner->attachments.at(0)->props, PR_ATTACH_DATA_BIN)->binary, data);
    // The first written text is the reference, not the forward above, because the writer builds
    // its own header fields and boundaries.
    EXPECT_EQ(WriteEml(*LoadEml(WriteEml(*outer))), WriteEml(*outer));
  }

  // Opaque-signed or encrypted: class IPM.Note.SMIME, no body, the protected
  // data as the one attachment.
  const std::string original = ReadMail("encrypted.eml");
  auto m = LoadEml(original);
  EXPECT_EQ(Text(m->props, PR_MESSAGE_CLASS_W), "IPM.Note.SMIME");
  EXPECT_EQ(Find(m->props, PR_BODY_W), nullptr);
  EXPECT_EQ(Find(m->props, PR_BODY_HTML_A), nullptr);
  ASSERT_EQ(m->attachments.size(), 1u);
  const PropMap& a = m->attachments.at(0)->props;
  EXPECT_EQ(Text(a, PR_ATTACH_MIME_TAG_W), "application/pkcs7-mime");
  EXPECT_EQ(Text(a, PR_ATTACH_LONG_FILENAME_W), "smime.p7m");
  const std::vector<uint8_t>& data = Find(a, PR_ATTACH_DATA_BIN)->binary;
  // Fatal, so that begin() + 4 below stays in range. The bytes are those of the decoded content,
  // not of its transfer encoding.
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4), (std::vector<uint8_t>{0x30, 0x80, 0x06, 0x09}));
  // FilePart writes the stored MIME type back, and that type is what makes IsOpaqueSmime recognise
  // the mail on the second load.
  auto again = LoadEml(WriteEml(*m));
  EXPECT_EQ(Text(again->props, PR_MESSAGE_CLASS_W), "IPM.Note.SMIME");
  EXPECT_EQ(Find(again->attachments.at(0)->props, PR_ATTACH_DATA_BIN)->binary, data);
}

TEST_F(Eml, StoreIdsAreStableHexTexts) {
  auto a = Store::Create();
  auto b = Store::Create();
  const std::string first = a->AddMessage(LoadEml(ReadMail("plain.eml")));
  // Two different mails, each the first in its own store, get the same id: it depends neither on
  // the content nor on the store object.
  EXPECT_EQ(first, b->AddMessage(LoadEml(ReadMail("html.eml"))));
  // A literal of 48 hex digits, 24 bytes, so that any change to the id's layout shows up here.
  EXPECT_EQ(first, "0000000038A1BB1005E5101AA1BB08002B2A56C200000001");
  // Lower-case digits are accepted and come out in upper case; an odd number of digits and a
  // character that is no hex digit are refused below.
  EXPECT_EQ(ToHex(*FromHex("0aFF")), "0AFF");
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("0g"));
  EXPECT_NE(a->FindMessage(first), nullptr);
  EXPECT_EQ(a->FindMessage("00"), nullptr);
}

TEST_F(Eml, WriteBackShowsTheChangesAndNothingElse) {
  auto store = Store::Create();
  const std::string id = store->AddMessage(LoadEml(ReadMail("attachment.eml"), store.get()));
  const std::string before = WriteEml(*store->FindMessage(id));
  // Each WriteEml numbers its boundaries from 1 again, which is what makes two texts of one
  // message comparable.
  EXPECT_EQ(before, WriteEml(*store->FindMessage(id))) << "the same message gives the same text";

  auto changed = store->FindMessage(id);
  Put(changed->props, MakeWide(PR_SUBJECT_W, u"[infected] Invoice 2024-0117"));
  // Leaves the second attachment under key 1; the numbers close up when the written text is loaded
  // again.
  changed->attachments.erase(0);
  // SaveMessage takes the id in binary form, FindMessage as hex text. Fatal, because everything
  // below needs the saved change.
  ASSERT_EQ(store->SaveMessage(*FromHex(id), changed, 1, false), 0);
  const std::string after = WriteEml(*store->FindMessage(id));

  // Read both back: only the subject and the deleted attachment differ.
  auto b = LoadEml(before);
  auto a = LoadEml(after);
  EXPECT_EQ(Text(a->props, PR_SUBJECT_W), "[infected] Invoice 2024-0117");
  // Copies, so that entries can be taken out without touching the loaded messages. The map is
  // keyed by property id, without the type part of the tag. The transport headers go too because
  // they repeat the subject line; whatever is left must match completely.
  PropMap bp = b->props, ap = a->props;
  for (PropMap* p : {&bp, &ap}) {
    p->erase(PROP_ID(PR_SUBJECT_W));
    p->erase(PROP_ID(PR_TRANSPORT_MESSAGE_HEADERS_W));
    p->erase(PROP_ID(PR_HASATTACH));
    p->erase(PROP_ID(PR_MESSAGE_FLAGS));
  }
  EXPECT_EQ(ap, bp);
  ASSERT_EQ(b->attachments.size(), 2u);
  ASSERT_EQ(a->attachments.size(), 1u);
  // Attachment 1 of the unchanged mail is attachment 0 once the first is deleted, so the number is
  // dropped before comparing.
  PropMap kept = a->attachments.at(0)->props, original = b->attachments.at(1)->props;
  kept.erase(PROP_ID(PR_ATTACH_NUM));
  original.erase(PROP_ID(PR_ATTACH_NUM));
  EXPECT_EQ(kept, original);
  EXPECT_EQ(after.find("Invoice 2024-0117.pdf"), std::string::npos);
  // Shows that the same search does find the name in the unchanged text, which gives the check
  // above its meaning. The new subject contains the name without ".pdf" and so can't match.
  EXPECT_NE(before.find("Invoice 2024-0117.pdf"), std::string::npos);
}

TEST_F(Eml, NestedMessageWritesBackAsRfc822) {
  auto nested = LoadEml(ReadMail("nested.eml"));
  const std::string text = WriteEml(*nested);
  EXPECT_NE(text.find("message/rfc822"), std::string::npos);
  auto again = LoadEml(text);
  ASSERT_EQ(again->attachments.size(), 1u);
  ASSERT_NE(again->attachments.at(0)->embedded, nullptr);
  EXPECT_EQ(again->attachments.at(0)->embedded->attachments.size(), 1u);
}

TEST_F(Eml, WriteLoadWriteIsByteStableWithCrlfThroughout) {
  for (const std::string& name : TestingMail()) {
    SCOPED_TRACE(name);
    const std::string original = ReadMail(name);
    auto loaded = LoadEml(original);
    const std::string first = WriteEml(*loaded);
    EXPECT_EQ(BareLineFeed(first), "");
    auto again = LoadEml(first);
    // The second text is compared with the first, not with the original, whose header order and
    // boundaries the writer does not keep.
    EXPECT_EQ(WriteEml(*again), first);
    // What the text carried comes back as it was: bodies with their CRLF,
    // attachment data byte for byte.
    EXPECT_EQ(Text(again->props, PR_BODY_W), Text(loaded->props, PR_BODY_W));
    EXPECT_EQ(Text(again->props, PR_BODY_HTML_A), Text(loaded->props, PR_BODY_HTML_A));
    // Fatal, because the loop looks up each number in the reloaded message. The numbers agree as
    // attachments are written in key order and numbered in the order they are read.
    ASSERT_EQ(again->attachments.size(), loaded->attachments.size());
    for (const auto& [n, a] : loaded->attachments) {
      const Prop* data = Find(a->props, PR_ATTACH_DATA_BIN);
      const Prop* back = Find(again->attachments.at(n)->props, PR_ATTACH_DATA_BIN);
      // An embedded message has no data property; it must then be missing on both sides.
      ASSERT_EQ(data == nullptr, back == nullptr);
      if (data) {
        EXPECT_EQ(back->binary, data->binary);
      }
    }
  }
}

TEST_F(Eml, FoldedNamesSettleAfterOneWrite) {
  auto message = LoadEml(ReadMail("plain.eml"));
  const std::u16string longName =
      u"A very long display name of a recipient that the writer certainly has to fold somewhere";
  // The writer takes addresses from the recipient rows, not from PR_DISPLAY_TO_W, so changing the
  // row is enough.
  Put(message->recipients[0], MakeWide(PR_DISPLAY_NAME_W, longName));
  Put(message->props, MakeWide(PR_SENDER_NAME_W, longName + u" as well"));
  Put(message->props, MakeWide(PR_SUBJECT_W, u"Subject " + longName));
  std::string text = WriteEml(*message);
  ASSERT_NE(text.find("\r\n\t"), std::string::npos) << "the case needs a folded header";
  // A fold read back as anything but one space would alter the name and move the next fold.
  // Unfolded turns "\r\n\t" into that space, so each round must reproduce both the names and the
  // text.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto back = LoadEml(text);
    EXPECT_EQ(back->recipients[0].at(PROP_ID(PR_DISPLAY_NAME_W)).wide, longName);
    EXPECT_EQ(back->props.at(PROP_ID(PR_SENDER_NAME_W)).wide, longName + u" as well");
    EXPECT_EQ(back->props.at(PROP_ID(PR_SUBJECT_W)).wide, u"Subject " + longName);
    const std::string next = WriteEml(*back);
    EXPECT_EQ(next, text);
    text = next;
  }
}

TEST_F(Eml, MessageIdGoesOutAsItCameIn) {
  // One well-formed id and three malformed ones. Fill reads the header field itself rather than
  // GMime's parsed id, which is how stray or missing angle brackets survive.
  for (const char* id : {"<inv-1@vendor.example>", ">sale@shop.example", "<<a@b.example>>", "bare@host.example"}) {
    SCOPED_TRACE(id);
    auto m = LoadEml(std::string("From: a@example.org\r\nMessage-ID: ") + id + "\r\nSubject: s\r\n\r\nbody\r\n");
    EXPECT_EQ(Text(m->props, PR_INTERNET_MESSAGE_ID_W), id);
    const std::string first = WriteEml(*m);
    // The line end is part of the search, so nothing may be added after the id either.
    EXPECT_NE(first.find(std::string("Message-Id: ") + id + "\r\n"), std::string::npos) << first;
    EXPECT_EQ(WriteEml(*LoadEml(first)), first);
  }
}

TEST_F(Eml, EmptyAttachmentWritesWithoutLibraryAssertions) {
  auto message = LoadEml(ReadMail("plain.eml"));
  // plain.eml has no attachments, so number 0 is free for the one built by hand below.
  auto empty = std::make_shared<AttachmentData>();
  Put(empty->props, MakeLong(PR_ATTACH_NUM, 0));
  Put(empty->props, MakeLong(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
  Put(empty->props, MakeWide(PR_ATTACH_LONG_FILENAME_W, u"empty.txt"));
  Put(empty->props, MakeBinary(PR_ATTACH_DATA_BIN, {}));
  message->attachments[0] = empty;
  // FilePart gives empty data a stream of its own. A complaint from the library would surface in
  // TearDown, not here.
  auto back = LoadEml(WriteEml(*message));
  ASSERT_EQ(back->attachments.size(), 1u);
  EXPECT_EQ(Text(back->attachments.at(0)->props, PR_ATTACH_LONG_FILENAME_W), "empty.txt");
  // The data property must exist and be empty; Find is dereferenced without a check.
  EXPECT_TRUE(Find(back->attachments.at(0)->props, PR_ATTACH_DATA_BIN)->binary.empty());
}

TEST_F(Eml, NestingDeeperThanSixtyFourLevelsIsRefusedNotCut) {
  struct Case {
    const char* kind;
    int levels;
    bool loads;
  } cases[] = {
      {"multiparts", 64, true}, {"multiparts", 65, false}, {"multiparts", 600, false},
      {"forwards", 64, true},   {"forwards", 65, false},   {"forwards", 400, false},
  };
  for (const Case& c : cases) {
    const bool forwards = std::string(c.kind) == "forwards";
    SCOPED_TRACE(std::to_string(c.levels) + " " + c.kind);
    const std::string text =
        forwards ? mapi::testing::NestedForwards(c.levels) : mapi::testing::NestedMultiparts(c.levels);
    if (!c.loads) {
      // Written out instead of EXPECT_THROW so that the text can be checked too: LoadEml throws
      // the same type for a text that is no message.
      try {
        (void)LoadEml(text);
        ADD_FAILURE() << "loaded";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("deeper than 64 levels"), std::string::npos) << e.what();
      }
      continue;
    }
    auto m = LoadEml(text);
    if (!forwards) {
      // The text sits in the innermost multipart, so finding it as the body shows the walk got all
      // the way down.
      EXPECT_EQ(Text(m->props, PR_BODY_W), "hi\r\n");
      continue;
    }
    int levels = 0;
    auto inner = m;
    // Follows the first attachment from message to message until one has none. An ordinary file
    // there would have no embedded message, and the fatal check stops before it is dereferenced.
    while (!inner->attachments.empty()) {
      inner = inner->attachments.begin()->second->embedded;
      ASSERT_NE(inner, nullptr);
      ++levels;
    }
    EXPECT_EQ(levels, c.levels) << "every level kept";
    EXPECT_EQ(Text(inner->props, PR_SUBJECT_W), "bottom");
  }
}

// GMime yields no message for empty input, and LoadEml turns that null into the exception.
TEST_F(Eml, TextThatIsNoMessageIsRefused) { EXPECT_THROW(LoadEml(""), std::runtime_error); }

}  // namespace
