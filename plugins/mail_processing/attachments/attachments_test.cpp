// plugins/mail_processing/attachments/attachments_test.cpp
//
// The attachment enumerator and parts over the MAPI stand-in: every attach
// method, the name fallbacks, FindByName and the cursor, the embedded
// messages found after an attachment that fails to open, deletion and
// renaming saved with the message, and writes refused on signed mail.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/store.h"
#include "platform/mapi/testing/testing.h"
#include "plugins/mail_processing/attachments/attachments_enum.h"
#include "plugins/mail_processing/invoke_dispatcher/testing/run_scan.h"
#include "plugins/mail_processing/properties_accessor/testing/mapi_session.h"
#include "testing/live_objects.h"
#include "testing/tracers.h"

namespace plugins::mail_processing {
namespace {

using com::ComPtr;
using mail::IMailPart;
using mail::IMailStream;
using zyn::result_t;

// Takes the length from size(), so the bytes need no terminator.
std::string Text(const zyn::string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// An attachment of the stand-in's store; unset texts stay missing.
struct AttachmentShape {
  // The tests fill this struct by position, as in {method, display, longName, shortName, data}, so
  // the order of the fields is part of its use.
  mapi::LONG method = mapi::ATTACH_BY_VALUE;
  std::u16string display;
  std::u16string longName;
  std::u16string shortName;
  std::string data;
};

// For tests that care only about kind and display name. `data` stays empty, so an attachment by
// value still gets a data property, of zero length.
AttachmentShape Named(mapi::LONG method, std::u16string display) {
  AttachmentShape shape;
  shape.method = method;
  shape.display = std::move(display);
  return shape;
}

// Builds the stored form directly, without MAPI calls. Names go in under the wide tags although
// the provider asks for the _A ones, so reading them also covers the conversion.
std::shared_ptr<mapi::AttachmentData> MakeAttachment(mapi::ULONG number, const AttachmentShape& shape) {
  auto a = std::make_shared<mapi::AttachmentData>();
  mapi::Put(a->props, mapi::MakeLong(mapi::PR_ATTACH_NUM, number));
  mapi::Put(a->props, mapi::MakeLong(mapi::PR_ATTACH_METHOD, shape.method));
  // An empty text is left out altogether: the name fallbacks depend on a property being missing,
  // not on its being empty.
  if (!shape.display.empty()) mapi::Put(a->props, mapi::MakeWide(mapi::PR_DISPLAY_NAME_W, shape.display));
  if (!shape.longName.empty()) mapi::Put(a->props, mapi::MakeWide(mapi::PR_ATTACH_LONG_FILENAME_W, shape.longName));
  if (!shape.shortName.empty()) mapi::Put(a->props, mapi::MakeWide(mapi::PR_ATTACH_FILENAME_W, shape.shortName));
  switch (shape.method) {
    case mapi::ATTACH_BY_VALUE:
      mapi::Put(a->props, mapi::MakeBinary(mapi::PR_ATTACH_DATA_BIN, {shape.data.begin(), shape.data.end()}));
      mapi::Put(a->props, mapi::MakeWide(mapi::PR_ATTACH_MIME_TAG_W, u"text/plain"));
      break;
    case mapi::ATTACH_EMBEDDED_MSG: {
      a->embedded = std::make_shared<mapi::MessageData>();
      mapi::Put(a->embedded->props, mapi::MakeWide(mapi::PR_MESSAGE_CLASS_W, u"IPM.Note"));
      // The inner subject repeats the display name, which lets a test tell from an opened message
      // which attachment it came from.
      mapi::Put(a->embedded->props, mapi::MakeWide(mapi::PR_SUBJECT_W, shape.display));
      break;
    }
    case mapi::ATTACH_OLE:
      // The provider's constructor opens the OLE data once, so this kind needs a real storage
      // image even where no test reads its content.
      a->storage = testing::OleStorageImage(600);
      break;
    // Other methods get no data: the provider refuses them by their method alone.
    default:
      break;
  }
  return a;
}

class AttachmentsTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the members below have let go of their objects.
  zyn::testing::LiveObjectBaseline live;
  // A plain member that `dispatcher` and `context` point to; it has to stay declared before both
  // so that it outlives them.
  zyn::testing::CapturingTracer tracer;
  testing::MapiSession session;
  std::shared_ptr<InvokeDispatcher> dispatcher =
      std::make_shared<InvokeDispatcher>(zyn::objptr_t<zyn::ITracer>(&tracer));
  std::string id;
  MessageContext context;

  // Ends the processing for tests that did not do so themselves; after an explicit End() this call
  // does nothing.
  ~AttachmentsTest() override { End(); }

  std::string AddMessage(const std::vector<AttachmentShape>& attachments, std::u16string messageClass = u"IPM.Note") {
    auto m = std::make_shared<mapi::MessageData>();
    mapi::Put(m->props, mapi::MakeWide(mapi::PR_MESSAGE_CLASS_W, messageClass));
    mapi::Put(m->props, mapi::MakeWide(mapi::PR_SUBJECT_W, u"outer"));
    for (size_t i = 0; i < attachments.size(); ++i) {
      // Attachment numbers are the positions in the list, from 0, so the second shape is the one
      // traced as attachment 1.
      m->attachments[static_cast<mapi::ULONG>(i)] = MakeAttachment(static_cast<mapi::ULONG>(i), attachments[i]);
    }
    // The next free number follows the last one used: two shapes take 0 and 1, and this becomes 2.
    m->nextAttachNumber = static_cast<mapi::ULONG>(attachments.size());
    m->UpdateComputed();
    return session.store->AddMessage(m);
  }
  // Opens the message of `hex` as the model would.
  void Open(const std::string& hex) {
    id = hex;
    ComPtr<mapi::IMessage> message = session.Open(hex);
    context.tracer = zyn::objptr_t<zyn::ITracer>(&tracer);
    context.mapi = LinkedMapiFunctionTable();
    context.dispatcher = dispatcher;
    context.scope = std::make_shared<MessageScope>();
    // Made before the move below, which empties `message`.
    context.messageAccessor = MapiPropertiesAccessor::Create(context.tracer, context.mapi, message.Get());
    // The scope now owns the reference; the context holds only the bare pointer that Keep returns.
    context.message = context.scope->Keep(std::move(message));
  }
  // The end of processing: saved, closed and let go on this thread.
  result_t End() {
    // A null scope means that no message was opened or that End() already ran, which makes a
    // second call harmless.
    if (!context.scope) return zyn::sOk;
    // Saving comes before Detach, while the scope still holds the MAPI objects the pending changes
    // belong to.
    const result_t saved = context.messageAccessor->SaveAndClose();
    context.scope->Detach();
    // Clearing the context drops its shared references and leaves the null scope that the check
    // above looks for.
    context = MessageContext{};
    return saved;
  }
  zyn::objptr_t<AttachmentsEnum> Enum() { return AttachmentsEnum::Create(context); }
  void Scan(const std::function<void()>& scanner) { testing::RunScan(*dispatcher, scanner); }
  std::shared_ptr<mapi::MessageData> Stored() { return session.store->FindMessage(id); }
};

TEST_F(AttachmentsTest, NextGivesPartsOfEveryKindWithAStream) {
  Open(AddMessage({{mapi::ATTACH_BY_VALUE, u"a.txt", {}, {}, "alpha"},
                   Named(mapi::ATTACH_EMBEDDED_MSG, u"inner"),
                   Named(mapi::ATTACH_OLE, u"drawing"),
                   Named(mapi::ATTACH_BY_REFERENCE, u"link")}));
  zyn::objptr_t<AttachmentsEnum> attachments = Enum();
  // One row for each call of Next, in order. Refused attachments take a row too, because the
  // cursor moves past them; the last row checks that the end is reported again.
  struct Row {
    const char* what;
    result_t next;
  };
  const Row rows[] = {{"file", zyn::sOk},        {"embedded message", zyn::eNotSupported},
                      {"OLE storage", zyn::sOk}, {"by reference", zyn::eNotSupported},
                      {"end", zyn::sFalse},      {"still the end", zyn::sFalse}};
  Scan([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      zyn::objptr_t<IMailPart> part;
      EXPECT_EQ(attachments->Next(part.Ref()), row.next);
      // A part must come out exactly when the call gives sOk, neither on a refusal nor at the end.
      EXPECT_EQ(part != nullptr, row.next == zyn::sOk);
      if (!part) continue;
      zyn::objptr_t<IMailStream> stream;
      EXPECT_EQ(part->GetStream(mail::kStreamRead, 0, stream.Ref()), zyn::sOk);
    }
  });
  // 5 is the method number of an embedded message and 2 that of an attachment by reference, as
  // MAPI defines them.
  EXPECT_TRUE(tracer.Contains("not supported attach method 5"));
  EXPECT_TRUE(tracer.Contains("not supported attach method 2"));
}

TEST_F(AttachmentsTest, FileAttachmentReadsItsDataAndTellsItsType) {
  Open(AddMessage({{mapi::ATTACH_BY_VALUE, u"a.txt", u"a-long.txt", u"A.TXT", "alpha beta"}}));
  zyn::objptr_t<AttachmentsEnum> attachments = Enum();
  Scan([&] {
    zyn::objptr_t<IMailPart> part;
    ASSERT_EQ(attachments->Next(part.Ref()), zyn::sOk);
    zyn::string_t type;
    EXPECT_EQ(part->GetContentType(&type), zyn::sOk);
    EXPECT_EQ(Text(type), "text/plain");
    uint64_t size = 0;
    EXPECT_EQ(part->GetSize(&size), zyn::sOk);
    // Only a lower bound is checked, because PR_ATTACH_SIZE counts the attachment's other
    // properties as well as its data.
    EXPECT_GT(size, 0u);
    zyn::objptr_t<IMailStream> stream;
    ASSERT_EQ(part->GetStream(mail::kStreamRead, 0, stream.Ref()), zyn::sOk);
    // Larger than the 10 bytes of "alpha beta", so one read can fetch everything; `done` then
    // marks where the text ends in the buffer.
    std::vector<uint8_t> buffer(64);
    zyn::range_t<uint8_t> range(buffer.data(), buffer.data() + buffer.size());
    uint32_t done = 0;
    EXPECT_EQ(stream->Read(&range, &done), zyn::sOk);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + done), "alpha beta");
    zyn::objptr_t<IMailPart> again;
    EXPECT_EQ(attachments->Reset(), zyn::sOk);
    // The message has a single attachment, so without the Reset before it this call would give
    // sFalse.
    EXPECT_EQ(attachments->Next(again.Ref()), zyn::sOk);
  });
}

TEST_F(AttachmentsTest, NamesFallBackFromDisplayToLongToShortName) {
  struct Row {
    const char* what;
    AttachmentShape shape;
    result_t result;
    const char* name;
    const char* fileName;
  };
  // `name` is what GetName must give and `fileName` what GetFileName must give. With only
  // SHORT.TXT stored, GetName falls back twice: no display name, then no long name.
  const Row rows[] = {
      {"all three", {mapi::ATTACH_BY_VALUE, u"shown", u"long.txt", u"SHORT.TXT", "x"}, zyn::sOk, "shown", "long.txt"},
      {"no display name",
       {mapi::ATTACH_BY_VALUE, {}, u"long.txt", u"SHORT.TXT", "x"},
       zyn::sOk,
       "long.txt",
       "long.txt"},
      {"short name only", {mapi::ATTACH_BY_VALUE, {}, {}, u"SHORT.TXT", "x"}, zyn::sOk, "SHORT.TXT", "SHORT.TXT"},
      {"no name at all", {mapi::ATTACH_BY_VALUE, {}, {}, {}, "x"}, zyn::eNotFound, "", ""},
  };
  std::vector<AttachmentShape> shapes;
  for (const Row& row : rows) shapes.push_back(row.shape);
  Open(AddMessage(shapes));
  zyn::objptr_t<AttachmentsEnum> attachments = Enum();
  Scan([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      zyn::objptr_t<IMailPart> part;
      // Succeeds for the nameless attachment too, since making a part reads its method but none of
      // its names.
      ASSERT_EQ(attachments->Next(part.Ref()), zyn::sOk);
      zyn::string_t name, fileName;
      EXPECT_EQ(part->GetName(&name), row.result);
      EXPECT_EQ(part->GetFileName(&fileName), row.result);
      // In the last row both calls fail, and the empty expected texts check that the output
      // strings were left alone.
      EXPECT_EQ(Text(name), row.name);
      EXPECT_EQ(Text(fileName), row.fileName);
    }
  });
}

TEST_F(AttachmentsTest, FindByNameThenNextGoesOnAfterTheAttachmentFound) {
  Open(AddMessage({Named(mapi::ATTACH_BY_VALUE, u"one"), Named(mapi::ATTACH_BY_VALUE, u"two"),
                   Named(mapi::ATTACH_BY_VALUE, u"three")}));
  zyn::objptr_t<AttachmentsEnum> attachments = Enum();
  Scan([&] {
    zyn::objptr_t<IMailPart> found, next;
    ASSERT_EQ(attachments->FindByName("two", found.Ref()), zyn::sOk);
    zyn::string_t name;
    EXPECT_EQ(found->GetName(&name), zyn::sOk);
    EXPECT_EQ(Text(name), "two");
    // FindByName left the cursor behind "two", so Next goes on with "three" and does not start
    // again at "one".
    ASSERT_EQ(attachments->Next(next.Ref()), zyn::sOk);
    EXPECT_EQ(next->GetName(&name), zyn::sOk);
    EXPECT_EQ(Text(name), "three");

    struct Miss {
      const char* what;
      const char* name;
    };
    // The null and the empty name run the same search, and both miss because each attachment here
    // has a display name.
    for (const Miss& miss :
         {Miss{"unknown name", "four"}, Miss{"no name passed: the empty name", nullptr}, Miss{"empty name", ""}}) {
      SCOPED_TRACE(miss.what);
      zyn::objptr_t<IMailPart> none;
      EXPECT_EQ(attachments->FindByName(miss.name, none.Ref()), zyn::ePropertyNotFound);
      // A failed search must leave the output pointer null.
      EXPECT_EQ(none, nullptr);
    }
  });
}

TEST_F(AttachmentsTest, EmbeddedMessagesAreFoundPastAnAttachmentThatFailsToOpen) {
  Open(AddMessage({Named(mapi::ATTACH_BY_VALUE, u"file"), Named(mapi::ATTACH_EMBEDDED_MSG, u"first"),
                   Named(mapi::ATTACH_EMBEDDED_MSG, u"second"), Named(mapi::ATTACH_EMBEDDED_MSG, u"third")}));
  zyn::objptr_t<AttachmentsEnum> attachments = Enum();
  // The first embedded message cannot be opened.
  mapi::testing::InjectFault("IMessage::OpenAttach", mapi::MAPI_E_CALL_FAILED, 1, 1);
  // `subjects` shows which messages were opened, `found` what each call returned, so a skipped
  // attachment is seen in both.
  std::vector<std::string> subjects;
  std::vector<AttachmentsEnum::Found> found;
  for (;;) {
    // A fresh struct for each round, so that nothing from the previous attachment is carried over.
    EmbeddedMessage embedded;
    const AttachmentsEnum::Found f = attachments->NextEmbeddedMessage(&embedded);
    found.push_back(f);
    if (f == AttachmentsEnum::Found::kEnd) break;
    if (f != AttachmentsEnum::Found::kFound) continue;
    auto accessor = MapiPropertiesAccessor::Create(context.tracer, context.mapi, embedded.message.Get());
    // The subject equals the attachment's display name, see MakeAttachment.
    subjects.push_back(Text(accessor->GetProperty(mapi::PR_SUBJECT_A).Get<zyn::ser_kind::kString>()));
    // The inner accessor is closed while `embedded` still holds the message it works on.
    EXPECT_EQ(accessor->SaveAndClose(), zyn::sOk);
  }
  using F = AttachmentsEnum::Found;
  // Call by call: "file" opens but is no message, "first" fails to open, "second" and "third" are
  // found, then the table is at its end. The first two both give kOther, so the failure does not
  // stop the walk.
  EXPECT_EQ(found, (std::vector<F>{F::kOther, F::kOther, F::kFound, F::kFound, F::kEnd}));
  EXPECT_EQ(subjects, (std::vector<std::string>{"second", "third"}));

  // A failing table query ends the walk.
  attachments->Rewind();
  // The rewind put all four rows ahead of the cursor again, so the kEnd below can come only from
  // the failed query and not from an exhausted table.
  mapi::testing::InjectFault("IMAPITable::QueryRows", mapi::MAPI_E_CALL_FAILED);
  EmbeddedMessage embedded;
  EXPECT_EQ(attachments->NextEmbeddedMessage(&embedded), F::kEnd);
}

TEST_F(AttachmentsTest, DeleteAndRenameAreSavedWithTheMessage) {
  Open(AddMessage({Named(mapi::ATTACH_BY_VALUE, u"keep"), Named(mapi::ATTACH_BY_VALUE, u"infected")}));
  zyn::objptr_t<AttachmentsEnum> attachments = Enum();
  Scan([&] {
    zyn::objptr_t<IMailPart> first, second;
    ASSERT_EQ(attachments->Next(first.Ref()), zyn::sOk);
    // Both parts are fetched before either is changed, so each holds its own attachment number
    // while the other is renamed or deleted.
    ASSERT_EQ(attachments->Next(second.Ref()), zyn::sOk);
    const zyn::string_t renamed(u8"renamed.txt");
    EXPECT_EQ(first->SetName(&renamed), zyn::sOk);
    // Renamed, then deleted: the pending rename must not bring it back.
    EXPECT_EQ(second->SetName(&renamed), zyn::sOk);
    EXPECT_EQ(second->Delete(), zyn::sOk);
  });
  // Called here and not left to the destructor, because the changes have to be saved before the
  // store is examined.
  EXPECT_EQ(End(), zyn::sOk);
  const auto stored = Stored();
  ASSERT_EQ(stored->attachments.size(), 1u);
  // With one attachment left, begin() is the renamed "keep"; the size check above must come first,
  // as begin() of an empty map cannot be read.
  const mapi::PropMap& props = stored->attachments.begin()->second->props;
  // SetName writes three properties, and each has to have reached the store under its wide tag.
  for (mapi::ULONG tag : {mapi::PR_DISPLAY_NAME_W, mapi::PR_ATTACH_FILENAME_W, mapi::PR_ATTACH_LONG_FILENAME_W}) {
    EXPECT_EQ(mapi::TextOf(props, tag), "renamed.txt") << std::hex << tag;
  }
  // "infected" was the second in the list and so has number 1.
  EXPECT_TRUE(tracer.Contains("Delete attach 1"));
}

TEST_F(AttachmentsTest, SignedMailRefusesEveryWrite) {
  Open(session.AddEml("signed.eml"));
  // Taken from the store before any part is opened, to be compared with the state after saving.
  const std::string before = mapi::WriteEml(*Stored());
  zyn::objptr_t<AttachmentsEnum> attachments = Enum();
  Scan([&] {
    zyn::objptr_t<IMailPart> part;
    ASSERT_EQ(attachments->Next(part.Ref()), zyn::sOk);
    const zyn::string_t name(u8"x.txt");
    EXPECT_EQ(part->SetName(&name), zyn::eNotSupported);
    EXPECT_EQ(part->Delete(), zyn::eNotSupported);
    zyn::objptr_t<IMailStream> stream;
    EXPECT_EQ(part->GetStream(mail::kStreamWrite, 0, stream.Ref()), zyn::eNotSupported);
    // The same part still gives a read stream after three refusals: only writing is blocked, and
    // the refused deletion did not close the attachment.
    EXPECT_EQ(part->GetStream(mail::kStreamRead, 0, stream.Ref()), zyn::sOk);
  });
  // The save runs as usual and must succeed with nothing to write.
  EXPECT_EQ(End(), zyn::sOk);
  // Comparing the whole written message also catches changes that the result codes above would not
  // show.
  EXPECT_EQ(mapi::WriteEml(*Stored()), before);
  EXPECT_TRUE(tracer.Contains("Write request blocked, because the message is encrypted or signed"));
}

TEST_F(AttachmentsTest, EmbeddedMessagesOfSignedMailAreNotOpened) {
  // The message class is what marks this message as signed; the attachment itself is an ordinary
  // embedded message.
  Open(AddMessage({Named(mapi::ATTACH_EMBEDDED_MSG, u"inner")}, u"IPM.Note.SMIME.MultipartSigned"));
  zyn::objptr_t<AttachmentsEnum> attachments = Enum();
  EmbeddedMessage embedded;
  // GetEmbeddedMessage returns null here and does not throw. The cursor has still moved on, so the
  // second call finds the end.
  EXPECT_EQ(attachments->NextEmbeddedMessage(&embedded), AttachmentsEnum::Found::kOther);
  EXPECT_EQ(attachments->NextEmbeddedMessage(&embedded), AttachmentsEnum::Found::kEnd);
}

TEST_F(AttachmentsTest, AfterTheEndAKeptPartIsRefusedAndTouchesNoMapi) {
  Open(AddMessage({Named(mapi::ATTACH_BY_VALUE, u"kept")}));
  zyn::objptr_t<AttachmentsEnum> attachments = Enum();
  zyn::objptr_t<IMailPart> kept;
  // `kept` is declared outside the scan, so the part outlives both the scanner and the End()
  // below.
  Scan([&] { ASSERT_EQ(attachments->Next(kept.Ref()), zyn::sOk); });
  EXPECT_EQ(End(), zyn::sOk);
  // Another thread, as a scanner that kept its references would call.
  std::thread late([&] {
    zyn::string_t name;
    // The call is turned away with eInvalidState before it reaches the attachment, whose MAPI
    // objects were let go in End().
    EXPECT_EQ(kept->GetName(&name), zyn::eInvalidState);
    EXPECT_EQ(attachments->Next(kept.Ref()), zyn::eInvalidState);
    // The last references go on this thread, so the destructors run here; they must not release
    // MAPI objects, which belong to the owning thread.
    kept = nullptr;
    attachments = nullptr;
  });
  late.join();
  // Counted over the whole test, the destructors on the late thread included, so it is read only
  // after the join.
  EXPECT_EQ(mapi::testing::AffinityViolations(), 0u);
}

}  // namespace
}  // namespace plugins::mail_processing
