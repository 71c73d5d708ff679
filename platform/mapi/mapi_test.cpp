// The MAPI stand-in as the add-in's mail code uses it: property semantics,
// tables, every attach method, compressed-RTF streams, thread affinity and
// fault injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/com/object.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/rtf/compressed_rtf.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/glib_log.h"
#include "platform/mapi/testing/test_mail.h"
#include "platform/mapi/testing/testing.h"
#include "platform/win/seh/seh.h"

namespace {

using namespace mapi;
using com::ComPtr;
using com::S_OK;

std::string ReadMail(const std::string& name) { return mapi::testing::ReadMail(ZYN_TESTING_MAIL_DIR, name); }

// The tag is not looked at, so the value must really be PT_STRING8: in a PT_ERROR entry the same
// union holds an error code, not a pointer. A null pointer reads as the empty string.
std::string Narrow(const SPropValue& v) { return v.Value.lpszA != nullptr ? v.Value.lpszA : ""; }

// Windows-1252 by its own table: the 32 characters at 0x80 to 0x9F (0 where
// the code page has none), Latin-1 elsewhere, '?' for the rest (a surrogate
// pair is one character).
std::string Windows1252(const std::u16string& text) {
  // Entry i is the character of byte 0x80 + i. U+20AC is entry 0 and so becomes 0x80; U+2013 is
  // entry 22 and becomes 0x96. The zero entries match nothing, because a character below 0x80
  // never gets as far as the search.
  static const char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const auto* at = std::find(std::begin(kHigh), std::end(kHigh), c);
    out.push_back(at != std::end(kHigh) ? static_cast<char>(0x80 + (at - std::begin(kHigh))) : '?');
    // The high half of a surrogate pair has already given its '?', so the low half is stepped
    // over; otherwise one character would come out as two question marks.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) ++i;
  }
  return out;
}

// Fixture with three stored messages and a logged-on session on the test's own thread. Tests
// change messages through MAPI and then look at the store directly to see what was really saved.
// TearDown turns leaked buffers, leaked objects, unexpected wrong-thread calls and library
// warnings into failures of the test that caused them.
class MapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mapi::testing::Reset();
    // Both counts are taken before the store, the session and the messages exist, so whatever a
    // test creates through MAPI must be gone again in TearDown. Comparing with a starting value
    // rather than zero keeps objects that lived before this test out of the result.
    buffers = LiveBufferCount();
    objects = com::LiveComObjectCount();
    store = Store::Create();
    plainId = store->AddMessage(LoadEml(ReadMail("plain.eml"), store.get()));
    attachId = store->AddMessage(LoadEml(ReadMail("attachment.eml"), store.get()));
    nestedId = store->AddMessage(LoadEml(ReadMail("nested.eml"), store.get()));
    // MAPILogonEx has no argument for a store, so the one the session is to work on is made
    // current first.
    SetCurrentStore(store);
    MAPIINIT_0 init{0, MAPI_MULTITHREAD_NOTIFICATIONS};
    // Initialisation comes before the logon, which otherwise fails with MAPI_E_NOT_INITIALIZED on
    // this thread. If either step fails, the test body is skipped, but TearDown still runs.
    ASSERT_EQ(MAPIInitialize(&init), S_OK);
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_BG_SESSION, session.Ref()), S_OK);
  }
  void TearDown() override {
    // The session is empty when SetUp failed before or in the logon.
    if (session) {
      EXPECT_EQ(session->Logoff(0, 0, 0), S_OK);
    }
    // Logoff closes the session but does not give up this reference. It has to go before MAPI is
    // uninitialised and before the objects are counted, or the session itself would show up as a
    // leak.
    session = nullptr;
    MAPIUninitialize();
    SetCurrentStore(nullptr);
    EXPECT_EQ(LiveBufferCount(), buffers) << "a MAPI buffer was not freed";
    EXPECT_EQ(com::LiveComObjectCount(), objects) << "an object was not released";
    // The expected number is 0 unless the test makes calls from a foreign thread on purpose and
    // raises expectedViolations to match.
    EXPECT_EQ(mapi::testing::AffinityViolations(), expectedViolations);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{}) << "a library logged a warning or an assertion";
  }

  // Opens a stored message by the hex form of its entry identifier, which must be valid hex
  // because the result of FromHex is dereferenced unchecked. Pass 0 as flags for a read-only
  // message. The checks are EXPECT, since ASSERT cannot be used in a function that returns a
  // value; after a failure the caller may get an empty pointer.
  ComPtr<IMessage> Open(const std::string& hex, ULONG flags = MAPI_BEST_ACCESS) {
    const std::vector<uint8_t> id = *FromHex(hex);
    ComPtr<IMessage> m;
    ULONG type = 0;
    // The object comes back through an IUnknown pointer, so the interface asked for must be the
    // one the ComPtr is declared with: IID_IMessage for ComPtr<IMessage>.
    EXPECT_EQ(session->OpenEntry(static_cast<ULONG>(id.size()), id.data(), &IID_IMessage, flags, &type,
                                 reinterpret_cast<IUnknown**>(m.Ref())),
              S_OK);
    EXPECT_EQ(type, MAPI_MESSAGE);
    return m;
  }

  // The decompressed RTF body of a stored message ("<corrupt>" when it does
  // not decompress).
  std::string StoredRtf(const std::string& id) {
    // Reads the store and not an open message, so it shows a new body only after the message's
    // SaveChanges. The property must be present, since at() throws for a missing one.
    std::vector<uint8_t> raw;
    if (rtf::Decompress(store->FindMessage(id)->props.at(PROP_ID(PR_RTF_COMPRESSED)).binary, rtf::kDefaultMaxOutput,
                        &raw) != rtf::Result::kOk)
      return "<corrupt>";
    return std::string(raw.begin(), raw.end());
  }

  // One property: its narrow text, or "<error 0x...>" for a PT_ERROR entry.
  std::string Get(IMAPIProp* object, ULONG tag) {
    // With flags 0 the type in the tag decides the form of the text: a tag ending in _A gives
    // 8-bit text even if the property is held as wide text. Get itself handles errors, narrow
    // text, longs and binary; a value of another type, such as PT_UNICODE, comes out as the empty
    // string.
    SizedSPropTagArray<1> tags;
    tags.aulPropTag[0] = tag;
    ULONG count = 0;
    SPropValue* v = nullptr;
    const HRESULT hr = object->GetProps(tags.Get(), 0, &count, &v);
    // A missing property does not end here: MAPI_W_ERRORS_RETURNED is a warning, which FAILED does
    // not count as a failure. "<failed>" therefore means that the call as a whole was refused, as
    // with an injected fault.
    if (FAILED(hr)) return "<failed>";
    std::string out;
    if (PROP_TYPE(v[0].ulPropTag) == PT_ERROR) {
      char text[32];
      std::snprintf(text, sizeof text, "<error 0x%08X>", static_cast<unsigned>(v[0].Value.err));
      out = text;
      EXPECT_EQ(hr, MAPI_W_ERRORS_RETURNED);
    } else if (PROP_TYPE(v[0].ulPropTag) == PT_STRING8) {
      out = Narrow(v[0]);
    } else if (PROP_TYPE(v[0].ulPropTag) == PT_LONG) {
      out = std::to_string(v[0].Value.l);
    } else if (PROP_TYPE(v[0].ulPropTag) == PT_BINARY) {
      out = std::string(reinterpret_cast<char*>(v[0].Value.bin.lpb), v[0].Value.bin.cb);
    }
    MAPIFreeBuffer(v);
    return out;
  }

  // The tag must be of type PT_UNICODE, because the wide pointer is the one filled in. The change
  // stays in the open object until its SaveChanges; for an attachment the message must be saved
  // after it.
  HRESULT SetText(IMAPIProp* object, ULONG tag, const char16_t* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<char16_t*>(text);
    return object->SetProps(1, &v, nullptr);
  }

  std::shared_ptr<Store> store;
  std::string plainId, attachId, nestedId;
  ComPtr<IMAPISession> session;
  // Counts from the start of SetUp, which TearDown compares with.
  long buffers = 0, objects = 0;
  // Number of refused wrong-thread calls the test makes on purpose. Every such call must be added
  // here, or TearDown fails.
  uint64_t expectedViolations = 0;
  // A member, so it exists before SetUp and until after TearDown, and also catches what libraries
  // log while messages are loaded and released.
  mapi::testing::GlibLogRecorder log;
};

// Follows one message through its states: changed but unsaved, saved and still open, saved and
// closed, and opened again from the store.
TEST_F(MapiTest, PropertySemantics) {
  const std::string notFound = "<error 0x8004010F>";
  {
    ComPtr<IMessage> m = Open(plainId);
    EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), "Report") << "a unicode property read narrow";
    EXPECT_EQ(Get(m.Get(), PR_SENDER_NAME_A), "Anna Berg");
    EXPECT_EQ(Get(m.Get(), PR_DISPLAY_TO_A), "Team");
    EXPECT_EQ(Get(m.Get(), 0x66660003), notFound) << "a missing property is a PT_ERROR entry";
    // Only the type half of the tag is replaced, so the identifier does exist. Text is converted
    // between narrow and wide, but not into a number.
    EXPECT_EQ(Get(m.Get(), CHANGE_PROP_TYPE(PR_SUBJECT_W, PT_LONG)), notFound)
        << "a property asked in a type it has not";

    ASSERT_EQ(SetText(m.Get(), PR_SUBJECT_W, u"Report [scanned]"), S_OK);
    EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), "Report [scanned]");
    // The open message works on its own values; the store still has the old subject until
    // SaveChanges.
    EXPECT_EQ(store->FindMessage(plainId)->props.at(PROP_ID(PR_SUBJECT_W)).wide, u"Report") << "not saved yet";
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE), S_OK);
    EXPECT_EQ(store->FindMessage(plainId)->props.at(PROP_ID(PR_SUBJECT_W)).wide, u"Report [scanned]");

    SizedSPropTagArray<2> gone;
    gone.aulPropTag[0] = PR_BODY_A;
    gone.aulPropTag[1] = 0x66660003;
    SPropProblemArray* problems = nullptr;
    // A partial success: the body is deleted and the call returns S_OK, while the property that
    // was not there is reported in the problem array. The count is therefore 1 and not 2, and the
    // array is a MAPI buffer that the caller must free.
    ASSERT_EQ(m->DeleteProps(gone.Get(), &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    EXPECT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(problems);
    EXPECT_EQ(Get(m.Get(), PR_BODY_A), notFound);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    // The pointer is still a valid reference, but the object behind it answers no more calls. Code
    // that goes on using a message after saving it must pass one of the KEEP_OPEN flags.
    EXPECT_EQ(m->GetProps(nullptr, 0, nullptr, nullptr), MAPI_E_INVALID_OBJECT) << "closed by a save without KEEP_OPEN";
  }
  ComPtr<IMessage> again = Open(plainId);
  EXPECT_EQ(Get(again.Get(), PR_BODY_A), notFound);
  SPropValue* one = nullptr;
  // HrGetOneProp turns the PT_ERROR entry into a failure code and hands out no value, so there is
  // nothing to free on this path.
  EXPECT_EQ(HrGetOneProp(again.Get(), PR_BODY_A, &one), MAPI_E_NOT_FOUND);
  EXPECT_EQ(one, nullptr);
  ASSERT_EQ(HrGetOneProp(again.Get(), PR_SUBJECT_A, &one), S_OK);
  EXPECT_EQ(Narrow(*one), "Report [scanned]");
  MAPIFreeBuffer(one);
}

TEST_F(MapiTest, EveryTestingMessageThroughMapiAndBackIsStable) {
  // Load, read through MAPI (8-bit text in the code page, the layout of
  // signed and encrypted mail), write, load, write: the two writes agree.
  const std::vector<std::string> names = mapi::testing::EmlFiles(ZYN_TESTING_MAIL_DIR);
  // Without a minimum, a wrong or empty directory would let the loop run zero times and the test
  // pass.
  ASSERT_GE(names.size(), 8u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string id = store->AddMessage(LoadEml(ReadMail(name), store.get()));
    const auto saved = store->FindMessage(id);
    {
      // Opened with flags 0, so read-only: the stored message compared below is the one that was
      // loaded.
      ComPtr<IMessage> m = Open(id, 0);
      for (ULONG tag : {PR_SUBJECT_A, PR_SENDER_NAME_A, PR_DISPLAY_TO_A, PR_BODY_A}) {
        // The stored property is looked up by its wide tag, with the same identifier and another
        // type. A message without this property is skipped, since there is no text to compare.
        const Prop* wide = Find(saved->props, CHANGE_PROP_TYPE(tag, PT_UNICODE));
        if (wide == nullptr) continue;
        // The expected bytes come from the test's own converter, so a mistake in the store's
        // conversion cannot cancel itself out. It relies on the store's default code page, 1252.
        EXPECT_EQ(Get(m.Get(), tag), Windows1252(wide->wide)) << std::hex << tag;
      }
      const std::string messageClass = Get(m.Get(), PR_MESSAGE_CLASS_A);
      ComPtr<IMAPITable> table;
      ASSERT_EQ(m->GetAttachmentTable(0, table.Ref()), S_OK);
      SizedSPropTagArray<2> cols;
      cols.aulPropTag[0] = PR_ATTACH_MIME_TAG_A;
      cols.aulPropTag[1] = PR_ATTACH_LONG_FILENAME_A;
      SRowSet* rows = nullptr;
      ASSERT_EQ(HrQueryAllRows(table.Get(), cols.Get(), nullptr, nullptr, 0, &rows), S_OK);
      // The message class tells the two layouts apart: a signed mail is held whole as one
      // multipart/signed attachment, an encrypted one as application/pkcs7-mime, and both under
      // the name smime.p7m. The row count is an ASSERT because row 0 is read next.
      if (messageClass == "IPM.Note.SMIME.MultipartSigned" || messageClass == "IPM.Note.SMIME") {
        ASSERT_EQ(rows->cRows, 1u) << "signed and encrypted mail has exactly one attachment";
        EXPECT_EQ(Narrow(rows->aRow[0].lpProps[0]),
                  messageClass == "IPM.Note.SMIME" ? "application/pkcs7-mime" : "multipart/signed");
        EXPECT_EQ(Narrow(rows->aRow[0].lpProps[1]), "smime.p7m");
      }
      FreeProws(rows);
      ComPtr<IMAPITable> recipients;
      ASSERT_EQ(m->GetRecipientTable(0, recipients.Ref()), S_OK);
      SizedSPropTagArray<1> rcols;
      rcols.aulPropTag[0] = PR_DISPLAY_NAME_A;
      ASSERT_EQ(HrQueryAllRows(recipients.Get(), rcols.Get(), nullptr, nullptr, 0, &rows), S_OK);
      // An ASSERT, because the loop uses the row index on the stored recipients as well. It also
      // fixes the order: row i is recipient i.
      ASSERT_EQ(rows->cRows, saved->recipients.size());
      for (ULONG i = 0; i < rows->cRows; ++i)
        EXPECT_EQ(Narrow(rows->aRow[i].lpProps[0]),
                  Windows1252(saved->recipients[i].at(PROP_ID(PR_DISPLAY_NAME_W)).wide));
      FreeProws(rows);
    }
    // The second writing is compared with the first and not with the file on disk, so writing may
    // lay a message out differently from its source, but it must do so the same way each time.
    const std::string first = WriteEml(*store->FindMessage(id));
    EXPECT_EQ(WriteEml(*LoadEml(first)), first);
  }
}

// Both objects start from the same stored subject. The first save changes the store under the
// second object, whose plain save is then refused instead of silently overwriting "one". The
// refusal leaves the object usable, and FORCE_SAVE then writes "two" over it.
TEST_F(MapiTest, SavesConflictAndReadOnlyAccess) {
  ComPtr<IMessage> first = Open(plainId);
  ComPtr<IMessage> second = Open(plainId);
  ASSERT_EQ(SetText(first.Get(), PR_SUBJECT_W, u"one"), S_OK);
  ASSERT_EQ(first->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(SetText(second.Get(), PR_SUBJECT_W, u"two"), S_OK);
  EXPECT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
  EXPECT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE), S_OK);
  // Flags 0 ask for no write access. The change is refused at once, and so is the save, although
  // there is nothing to save by then.
  ComPtr<IMessage> readOnly = Open(plainId, 0);
  EXPECT_EQ(SetText(readOnly.Get(), PR_SUBJECT_W, u"x"), MAPI_E_NO_ACCESS);
  EXPECT_EQ(readOnly->SaveChanges(0), MAPI_E_NO_ACCESS);
  ComPtr<IMessage> none;
  const uint8_t bogus[] = {1, 2, 3};
  EXPECT_EQ(session->OpenEntry(3, bogus, &IID_IMessage, 0, nullptr, reinterpret_cast<IUnknown**>(none.Ref())),
            MAPI_E_NOT_FOUND);
}

// The table has two rows and one cursor that each call moves, so the order of the calls matters.
// Reading 1 row leaves the cursor on row 1, asking for 5 gives the 1 that is left, and the next
// call gives none.
TEST_F(MapiTest, TablesSeekQueryAndFind) {
  ComPtr<IMessage> m = Open(attachId);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(m->GetAttachmentTable(0, table.Ref()), S_OK);
  SizedSPropTagArray<2> cols;
  cols.aulPropTag[0] = PR_ATTACH_NUM;
  cols.aulPropTag[1] = PR_DISPLAY_NAME_A;
  ASSERT_EQ(table->SetColumns(cols.Get(), 0), S_OK);
  ULONG count = 0;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  ASSERT_EQ(count, 2u);

  SRowSet* rows = nullptr;
  // The values of a row come in the order of SetColumns: lpProps[0] is the attachment number,
  // lpProps[1] the name.
  ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  ASSERT_EQ(rows->aRow[0].cValues, 2u);
  EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, 0);
  EXPECT_EQ(Narrow(rows->aRow[0].lpProps[1]), "Invoice 2024-0117.pdf");
  FreeProws(rows);
  ASSERT_EQ(table->QueryRows(5, 0, &rows), S_OK);
  EXPECT_EQ(rows->cRows, 1u) << "fewer rows at the end";
  FreeProws(rows);
  ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
  EXPECT_EQ(rows->cRows, 0u) << "past the end: no row, no failure";
  FreeProws(rows);

  LONG sought = 0;
  // A move past the end stops there and reports how far it really went: 2 of the 7 rows asked for.
  // From that position, -1 then leads to the last row and is reported with its sign.
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 7, &sought), S_OK);
  EXPECT_EQ(sought, 2);
  ASSERT_EQ(table->SeekRow(BOOKMARK_CURRENT, -1, &sought), S_OK);
  EXPECT_EQ(sought, -1);
  EXPECT_EQ(table->SeekRow(9, 0, nullptr), MAPI_E_INVALID_BOOKMARK);

  SPropValue name{};
  name.ulPropTag = PR_DISPLAY_NAME_A;
  name.Value.lpszA = const_cast<char*>("note.txt");
  SRestriction r{};
  r.rt = RES_PROPERTY;
  // The restriction holds a pointer to the value, not the text itself. Both must outlive the
  // search, and changing the value changes what is searched for.
  r.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_DISPLAY_NAME_A, &name};
  ASSERT_EQ(table->FindRow(&r, BOOKMARK_BEGINNING, 0), S_OK);
  ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, 1) << "FindRow leaves the cursor on the row found";
  FreeProws(rows);
  // The restriction points at this value, so replacing the text is enough to search for another
  // name. BOOKMARK_BEGINNING makes the search cover both rows again wherever the cursor stands.
  name.Value.lpszA = const_cast<char*>("missing.doc");
  EXPECT_EQ(table->FindRow(&r, BOOKMARK_BEGINNING, 0), MAPI_E_NOT_FOUND);

  // Columns a row lacks are PT_ERROR entries with MAPI_E_NOT_FOUND.
  ComPtr<IMAPITable> recipients;
  ASSERT_EQ(m->GetRecipientTable(0, recipients.Ref()), S_OK);
  SizedSPropTagArray<4> rcols;
  rcols.aulPropTag[0] = PR_RECIPIENT_TYPE;
  rcols.aulPropTag[1] = PR_DISPLAY_NAME_A;
  rcols.aulPropTag[2] = PR_EMAIL_ADDRESS_A;
  // A tag that no recipient has. Its column still takes its place in the row, so the fixed indexes
  // of the others stay right.
  rcols.aulPropTag[3] = 0x66670003;
  ASSERT_EQ(HrQueryAllRows(recipients.Get(), rcols.Get(), nullptr, nullptr, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, MAPI_TO);
  EXPECT_EQ(Narrow(rows->aRow[0].lpProps[2]), "accounts@example.com");
  EXPECT_EQ(rows->aRow[0].lpProps[3].ulPropTag, CHANGE_PROP_TYPE(0x66670003, PT_ERROR));
  EXPECT_EQ(rows->aRow[0].lpProps[3].Value.err, MAPI_E_NOT_FOUND);
  FreeProws(rows);
}

// A change to attachment data goes up in steps: Commit puts the stream's bytes into the
// attachment, SaveChanges on the attachment puts that into the message, and SaveChanges on the
// message puts it into the store. Leaving out a step keeps the change from the levels above.
TEST_F(MapiTest, AttachByValueStreamAndDelete) {
  ComPtr<IMessage> m = Open(attachId);
  ComPtr<IAttach> a;
  ASSERT_EQ(m->OpenAttach(1, nullptr, MAPI_BEST_ACCESS, a.Ref()), S_OK);
  EXPECT_EQ(Get(a.Get(), PR_ATTACH_METHOD), "1");
  EXPECT_EQ(Get(a.Get(), PR_ATTACH_MIME_TAG_A), "text/plain");
  ComPtr<com::IStream> data;
  ASSERT_EQ(
      a->OpenProperty(PR_ATTACH_DATA_BIN, &com::IID_IStream, 2, MAPI_MODIFY, reinterpret_cast<IUnknown**>(data.Ref())),
      S_OK);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(com::ReadAllBytes(data.Get(), &bytes), S_OK);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Delivered on 6 March, 3 boxes.\r\n");
  // The old text has 32 bytes and the new one 7, so without emptying the stream 25 old bytes would
  // stay behind it. SetSize does not move the seek pointer, hence the Seek as well; writing
  // further on would leave a gap before the new text.
  ASSERT_EQ(data->SetSize(0), S_OK);
  ASSERT_EQ(data->Seek(0, com::STREAM_SEEK_SET, nullptr), S_OK);
  ULONG n = 0;
  ASSERT_EQ(data->Write("cleaned", 7, &n), S_OK);
  ASSERT_EQ(data->Commit(0), S_OK);
  ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // Deletes by attachment number. The number is not given out again: a second delete finds
  // nothing, and the other attachment does not move up from 1 to 0.
  ASSERT_EQ(m->DeleteAttach(0, 0, nullptr, 0), S_OK);
  EXPECT_EQ(m->DeleteAttach(0, 0, nullptr, 0), MAPI_E_NOT_FOUND);
  ComPtr<IAttach> gone;
  EXPECT_EQ(m->OpenAttach(0, nullptr, 0, gone.Ref()), MAPI_E_NOT_FOUND);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  auto saved = store->FindMessage(attachId);
  ASSERT_EQ(saved->attachments.size(), 1u);
  // Still under number 1 after number 0 was deleted, so an attachment number is not a position in
  // a list.
  EXPECT_EQ(saved->attachments.at(1)->props.at(PROP_ID(PR_ATTACH_DATA_BIN)).binary,
            (std::vector<uint8_t>{'c', 'l', 'e', 'a', 'n', 'e', 'd'}));
  // A read-only property stream refuses writes.
  ComPtr<com::IStream> ro;
  ASSERT_EQ(a->OpenProperty(PR_ATTACH_DATA_BIN, &com::IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(ro.Ref())), S_OK);
  EXPECT_EQ(ro->Write("x", 1, &n), com::STG_E_ACCESSDENIED);
  // Data by value also opens as a docfile stream (how OLE 1 data is read).
  ComPtr<com::IStream> asDocfile;
  ASSERT_EQ(
      a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStreamDocfile, 0, 0, reinterpret_cast<IUnknown**>(asDocfile.Ref())),
      S_OK);
  ComPtr<com::IStream> missing;
  EXPECT_EQ(a->OpenProperty(0x66660102, &com::IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(missing.Ref())),
            MAPI_E_NOT_FOUND);
}

// An embedded message has no way of its own into the store: it saves into its attachment, the
// attachment into the outer message, and that into the store. The innermost is therefore saved
// first.
TEST_F(MapiTest, EmbeddedMessageOpensAndSavesThroughItsAttachment) {
  {
    ComPtr<IMessage> outer = Open(nestedId);
    ComPtr<IAttach> a;
    ASSERT_EQ(outer->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, a.Ref()), S_OK);
    EXPECT_EQ(Get(a.Get(), PR_ATTACH_METHOD), "5");
    ComPtr<IMessage> inner;
    ASSERT_EQ(
        a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY, reinterpret_cast<IUnknown**>(inner.Ref())),
        S_OK);
    EXPECT_EQ(Get(inner.Get(), PR_SUBJECT_A), "Invoice 2024-0117");
    ASSERT_EQ(inner->DeleteAttach(0, 0, nullptr, 0), S_OK);
    ASSERT_EQ(inner->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(store->FindMessage(nestedId)->attachments.at(0)->embedded->attachments.size(), 1u)
        << "nothing reaches the store before the outer message is saved";
    ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(outer->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ComPtr<com::IStream> noStream;
    // The data object is an embedded message and not an OLE object, so asking for it as a storage
    // finds nothing.
    EXPECT_EQ(
        a->OpenProperty(PR_ATTACH_DATA_OBJ, &com::IID_IStorage, 0, 0, reinterpret_cast<IUnknown**>(noStream.Ref())),
        MAPI_E_NOT_FOUND);
  }
  EXPECT_TRUE(store->FindMessage(nestedId)->attachments.at(0)->embedded->attachments.empty());
}

// messages[i] holds attachments[i], which embeds messages[i + 1], so 64 levels give 64 attachments
// and 65 messages. All stay open on the way down, because the way up saves through the same
// objects.
TEST_F(MapiTest, DeepForwardsOpenSizeAndSaveThroughEveryLevel) {
  constexpr int kLevels = 64;
  const std::string id = store->AddMessage(LoadEml(mapi::testing::NestedForwards(kLevels), store.get()));
  // Down through every level: each attachment weighs more than the one it
  // embeds.
  std::vector<ComPtr<IMessage>> messages{Open(id)};
  std::vector<ComPtr<IAttach>> attachments;
  std::vector<LONG> sizes;
  for (int level = 0; level < kLevels; ++level) {
    SCOPED_TRACE(level);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(messages.back()->GetAttachmentTable(0, table.Ref()), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SPropValue* size = nullptr;
    // No columns were set, so the place of the size in the row is not fixed and it is looked up by
    // tag.
    for (ULONG i = 0; i < rows->aRow[0].cValues; ++i)
      if (rows->aRow[0].lpProps[i].ulPropTag == PR_ATTACH_SIZE) size = &rows->aRow[0].lpProps[i];
    ASSERT_NE(size, nullptr);
    if (!sizes.empty()) {
      EXPECT_LT(size->Value.l, sizes.back());
    }
    sizes.push_back(size->Value.l);
    FreeProws(rows);
    ComPtr<IAttach> a;
    ASSERT_EQ(messages.back()->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, a.Ref()), S_OK);
    ComPtr<IMessage> inner;
    ASSERT_EQ(
        a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY, reinterpret_cast<IUnknown**>(inner.Ref())),
        S_OK);
    // The outermost message is messages[0], so the one opened at level 0 is "level 1", and the one
    // opened at level 63 is "bottom".
    EXPECT_EQ(Get(inner.Get(), PR_SUBJECT_A), level + 1 == kLevels ? "bottom" : "level " + std::to_string(level + 1));
    attachments.push_back(a);
    messages.push_back(inner);
  }
  // A change at the bottom, saved up level by level, reaches the store, and
  // every size above it grows by what it added (15 more UTF-16 units).
  ASSERT_EQ(SetText(messages.back().Get(), PR_SUBJECT_W, u"changed at the bottom"), S_OK);
  // Starts with messages[64] into attachments[63] and ends with messages[1] into attachments[0].
  // The other direction would store the outer levels before the change had reached them.
  for (int level = kLevels; level > 0; --level) {
    ASSERT_EQ(messages[level]->SaveChanges(0), S_OK);
    ASSERT_EQ(attachments[level - 1]->SaveChanges(0), S_OK);
  }
  ASSERT_EQ(messages[0]->SaveChanges(0), S_OK);
  auto saved = store->FindMessage(id);
  for (int level = 0; level < kLevels; ++level) {
    SCOPED_TRACE(level);
    const auto& a = saved->attachments.at(0);
    // The subject grows from 6 to 21 characters. That is 15 UTF-16 units of 2 bytes, so 30 bytes,
    // and each enclosing attachment must count them exactly once.
    EXPECT_EQ(a->props.at(PROP_ID(PR_ATTACH_SIZE)).number, sizes[level] + 30);
    saved = a->embedded;
  }
  EXPECT_EQ(TextOf(saved->props, PR_SUBJECT_W), "changed at the bottom");
}

TEST_F(MapiTest, OleAttachmentAsStorageAndAsDocfileStream) {
  ComPtr<IMessage> m = Open(plainId);
  // Starts at 99 so that the 0 expected below can only have been written by CreateAttach.
  ULONG number = 99;
  ComPtr<IAttach> a;
  ASSERT_EQ(m->CreateAttach(nullptr, 0, &number, a.Ref()), S_OK);
  EXPECT_EQ(number, 0u);
  ComPtr<com::IStorage> storage;
  // The new attachment has no data yet; MAPI_CREATE makes the empty storage and MAPI_MODIFY allows
  // writing to it.
  ASSERT_EQ(a->OpenProperty(PR_ATTACH_DATA_OBJ, &com::IID_IStorage, 2, MAPI_MODIFY | MAPI_CREATE,
                            reinterpret_cast<IUnknown**>(storage.Ref())),
            S_OK);
  ComPtr<com::IStream> contents;
  ASSERT_EQ(storage->CreateStream(u"CONTENTS", com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE, 0, 0,
                                  contents.Ref()),
            S_OK);
  ULONG n = 0;
  ASSERT_EQ(contents->Write("ole data", 8, &n), S_OK);
  contents = nullptr;
  ASSERT_EQ(storage->Commit(0), S_OK);
  storage = nullptr;
  SPropValue name{};
  name.ulPropTag = PR_DISPLAY_NAME_W;
  name.Value.lpszW = const_cast<char16_t*>(u"Picture (Device Independent Bitmap)");
  ASSERT_EQ(a->SetProps(1, &name, nullptr), S_OK);
  ASSERT_EQ(a->SaveChanges(0), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  ComPtr<IAttach> reopened;
  ASSERT_EQ(m->OpenAttach(0, nullptr, 0, reopened.Ref()), S_OK);
  // Nobody set the method: it became 6, an OLE object, because a storage was created as the
  // attachment's data.
  EXPECT_EQ(Get(reopened.Get(), PR_ATTACH_METHOD), "6");
  // The way the attachment code opens it: first as a docfile stream ...
  ComPtr<com::IStream> docfile;
  ASSERT_EQ(reopened->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStreamDocfile, 0, 0,
                                   reinterpret_cast<IUnknown**>(docfile.Ref())),
            S_OK);
  std::vector<uint8_t> image;
  ASSERT_EQ(com::ReadAllBytes(docfile.Get(), &image), S_OK);
  // A compound file begins with a header of 512 bytes whose first two bytes are D0 CF, so the
  // stream holds the whole storage as a file image and not just the 8 bytes written into CONTENTS.
  ASSERT_GE(image.size(), 512u);
  EXPECT_EQ(image[0], 0xD0);
  EXPECT_EQ(image[1], 0xCF);
  // ... and as a storage, read-only.
  ComPtr<com::IStorage> read;
  ASSERT_EQ(
      reopened->OpenProperty(PR_ATTACH_DATA_OBJ, &com::IID_IStorage, 0, 0, reinterpret_cast<IUnknown**>(read.Ref())),
      S_OK);
  EXPECT_EQ(com::ElementNames(read.Get()), std::vector<std::u16string>{u"CONTENTS"});
  ComPtr<com::IStream> writeTry;
  EXPECT_EQ(read->CreateStream(u"X", com::STGM_READWRITE, 0, 0, writeTry.Ref()), com::STG_E_ACCESSDENIED);
  ComPtr<com::IStream> bin;
  EXPECT_EQ(
      reopened->OpenProperty(PR_ATTACH_DATA_BIN, &com::IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(bin.Ref())),
      MAPI_E_NOT_FOUND);
  ComPtr<IUnknown> other;
  // Asking for an interface that does not suit the property at all gives another error than data
  // that is not there, so callers can tell the two apart.
  EXPECT_EQ(reopened->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMAPITable, 0, 0, other.Ref()),
            MAPI_E_INTERFACE_NOT_SUPPORTED);
}

TEST_F(MapiTest, TruncatedCompoundFileIsCorruptDataWithoutLibraryAssertions) {
  // An OLE attachment whose compound file spans several sectors of every
  // kind (a big stream, a small one, two directory sectors) ...
  {
    ComPtr<IMessage> m = Open(plainId);
    ULONG number = 0;
    ComPtr<IAttach> a;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &number, a.Ref()), S_OK);
    ComPtr<com::IStorage> storage;
    ASSERT_EQ(a->OpenProperty(PR_ATTACH_DATA_OBJ, &com::IID_IStorage, 2, MAPI_MODIFY | MAPI_CREATE,
                              reinterpret_cast<IUnknown**>(storage.Ref())),
              S_OK);
    for (int i = 0; i < 6; ++i) {
      ComPtr<com::IStream> stream;
      const std::u16string name = u"STREAM" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      ASSERT_EQ(storage->CreateStream(name.c_str(), com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE,
                                      0, 0, stream.Ref()),
                S_OK);
      // Compound files keep streams of less than 4096 bytes in a shared small-stream area and
      // larger ones in sectors of their own; 9000 and 100 bytes give both kinds. Six streams and
      // the root make seven directory entries, and at four to a 512-byte sector they need two.
      const std::string data(i == 0 ? 9000 : 100, static_cast<char>('a' + i));
      ULONG n = 0;
      ASSERT_EQ(stream->Write(data.data(), static_cast<ULONG>(data.size()), &n), S_OK);
    }
    ASSERT_EQ(storage->Commit(0), S_OK);
    storage = nullptr;
    ASSERT_EQ(a->SaveChanges(0), S_OK);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
  }
  const std::vector<uint8_t> image = store->FindMessage(plainId)->attachments.at(0)->storage;
  ASSERT_GT(image.size(), 10000u);
  // ... cut short anywhere: the storage is refused as corrupt data (or, cut
  // in unused space, opens), and the compound-file library never asserts.
  int refused = 0;
  // The header and the first sectors are cut every 64 bytes, the rest every 256, which keeps the
  // number of rounds down. Each round cuts the untouched image again, so the damage does not add
  // up.
  for (size_t cut = 0; cut < image.size(); cut += cut < 2048 ? 64 : 256) {
    SCOPED_TRACE(cut);
    auto damaged = store->FindMessage(plainId);
    damaged->attachments.at(0)->storage.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
    ASSERT_EQ(store->SaveMessage(*FromHex(plainId), damaged, 0, true), S_OK);
    ComPtr<IMessage> m = Open(plainId);
    ComPtr<IAttach> a;
    ASSERT_EQ(m->OpenAttach(0, nullptr, 0, a.Ref()), S_OK);
    ComPtr<com::IStorage> storage;
    const HRESULT hr =
        a->OpenProperty(PR_ATTACH_DATA_OBJ, &com::IID_IStorage, 0, 0, reinterpret_cast<IUnknown**>(storage.Ref()));
    // With a cut at 0 no data is left, and an attachment without data may answer MAPI_E_NOT_FOUND
    // rather than corrupt data.
    EXPECT_TRUE(hr == S_OK || hr == MAPI_E_CORRUPT_DATA || (cut == 0 && hr == MAPI_E_NOT_FOUND)) << std::hex << hr;
    refused += hr == MAPI_E_CORRUPT_DATA;
    // Looked at in each round, so that a failure names the cut that caused it. Clearing afterwards
    // keeps one message from failing the later rounds and TearDown too.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
    log.Clear();
  }
  // Opening is allowed for some cuts, so this makes sure that the damage was really noticed in a
  // good number of them.
  EXPECT_GT(refused, 10);
}

// The attachment is opened before the message's first save and changed after it. That save must
// not cut the link between the two: the attachment's later save still goes into the open message,
// and the second save of the message takes it to the store.
TEST_F(MapiTest, AttachmentSavedAfterItsMessageStillReachesIt) {
  ComPtr<IMessage> m = Open(attachId);
  ComPtr<IAttach> a;
  ASSERT_EQ(m->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, a.Ref()), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(SetText(a.Get(), PR_DISPLAY_NAME_W, u"renamed.pdf"), S_OK);
  ASSERT_EQ(a->SaveChanges(0), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(TextOf(store->FindMessage(attachId)->attachments.at(0)->props, PR_DISPLAY_NAME_W), "renamed.pdf");
}

TEST_F(MapiTest, ByReferenceAttachmentKeepsItsMethodAndHasNoData) {
  ComPtr<IMessage> m = Open(plainId);
  ULONG number = 0;
  ComPtr<IAttach> a;
  ASSERT_EQ(m->CreateAttach(nullptr, 0, &number, a.Ref()), S_OK);
  SPropValue values[2]{};
  values[0].ulPropTag = PR_ATTACH_METHOD;
  values[0].Value.l = ATTACH_BY_REFERENCE;
  values[1].ulPropTag = PR_ATTACH_LONG_FILENAME_W;
  values[1].Value.lpszW = const_cast<char16_t*>(u"report.xlsx");
  ASSERT_EQ(a->SetProps(2, values, nullptr), S_OK);
  ASSERT_EQ(a->SaveChanges(0), S_OK);
  ComPtr<IAttach> reopened;
  // The message itself has not been saved. The attachment's own save is enough for the open
  // message to hand it out again.
  ASSERT_EQ(m->OpenAttach(number, nullptr, MAPI_BEST_ACCESS, reopened.Ref()), S_OK);
  EXPECT_EQ(Get(reopened.Get(), PR_ATTACH_METHOD), "2");
  EXPECT_EQ(Get(reopened.Get(), PR_ATTACH_LONG_FILENAME_A), "report.xlsx");
  ComPtr<com::IStream> data;
  // The attachment only names a file, so it offers its data neither as a stream here nor as an
  // embedded message below.
  EXPECT_EQ(
      reopened->OpenProperty(PR_ATTACH_DATA_BIN, &com::IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(data.Ref())),
      MAPI_E_NOT_FOUND);
  ComPtr<IMessage> embedded;
  EXPECT_EQ(reopened->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY,
                                   reinterpret_cast<IUnknown**>(embedded.Ref())),
            MAPI_E_NOT_FOUND);
}

TEST_F(MapiTest, CompressedRtfBodyThroughTheWrapper) {
  ComPtr<IMessage> m = Open(plainId);
  ComPtr<com::IStream> packed;
  ASSERT_EQ(
      m->OpenProperty(PR_RTF_COMPRESSED, &com::IID_IStream, 0, MAPI_MODIFY, reinterpret_cast<IUnknown**>(packed.Ref())),
      S_OK);
  ComPtr<com::IStream> rtf;
  // The wrapper reads and writes plain RTF over the compressed stream. It needs MAPI_MODIFY
  // itself, besides the flag given when the property was opened.
  ASSERT_EQ(WrapCompressedRTFStream(packed.Get(), MAPI_MODIFY, rtf.Ref()), S_OK);
  std::vector<uint8_t> text;
  ASSERT_EQ(com::ReadAllBytes(rtf.Get(), &text), S_OK);
  const std::string body(text.begin(), text.end());
  EXPECT_EQ(body.rfind("{\\rtf1", 0), 0u);
  // The braces of the text are escaped, since bare ones would be RTF groups.
  EXPECT_NE(body.find("Numbers \\{are\\} in the usual place."), std::string::npos);

  const std::string replaced = "{\\rtf1 cleaned}";
  ASSERT_EQ(rtf->SetSize(0), S_OK);
  ASSERT_EQ(rtf->Seek(0, com::STREAM_SEEK_SET, nullptr), S_OK);
  ULONG n = 0;
  ASSERT_EQ(rtf->Write(replaced.data(), static_cast<ULONG>(replaced.size()), &n), S_OK);
  // Committing the wrapper is enough: the new text is compressed and passed on through the stream
  // below, which is not committed separately here. The message must still be saved.
  ASSERT_EQ(rtf->Commit(0), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(StoredRtf(plainId), replaced);

  ComPtr<com::IStream> damaged;
  // One byte longer than the 16-byte header of compressed RTF, but the header itself is not a
  // valid one. The damage is reported when the wrapper is made, not at the first read.
  ASSERT_EQ(com::CreateStreamOnBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, true, damaged.Ref()),
            S_OK);
  ComPtr<com::IStream> none;
  EXPECT_EQ(WrapCompressedRTFStream(damaged.Get(), 0, none.Ref()), MAPI_E_CORRUPT_DATA);
  // The read-only wrapper refuses writes.
  ComPtr<com::IStream> ro;
  ASSERT_EQ(WrapCompressedRTFStream(packed.Get(), 0, ro.Ref()), S_OK);
  EXPECT_EQ(ro->Write("x", 1, &n), com::STG_E_ACCESSDENIED);
}

TEST_F(MapiTest, OpenPropertyWithCreateDiscardsTheOldValue) {
  // MAPI_CREATE makes a property anew: the stream starts empty whatever the
  // property held, and its commit leaves exactly what was written.
  ComPtr<IMessage> m = Open(attachId);
  // The two plain-body cases use different messages. PR_BODY_A and PR_BODY_W name the same
  // property, so on one message the first case would leave 4 bytes where the second needs more
  // than 8.
  ComPtr<IMessage> other = Open(plainId);
  ComPtr<IAttach> a;
  ASSERT_EQ(m->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, a.Ref()), S_OK);
  struct Case {
    const char* what;
    IMAPIProp* object;
    ULONG tag;
  } cases[] = {
      {"compressed RTF body", m.Get(), PR_RTF_COMPRESSED},
      {"plain body, narrow", other.Get(), PR_BODY_A},
      {"plain body, wide", m.Get(), PR_BODY_W},
      {"attachment data", a.Get(), PR_ATTACH_DATA_BIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<com::IStream> old;
    ASSERT_EQ(c.object->OpenProperty(c.tag, &com::IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(old.Ref())), S_OK);
    std::vector<uint8_t> before;
    ASSERT_EQ(com::ReadAllBytes(old.Get(), &before), S_OK);
    ASSERT_GT(before.size(), 8u) << "the case needs an old value";
    ComPtr<com::IStream> created;
    ASSERT_EQ(c.object->OpenProperty(c.tag, &com::IID_IStream, 2, MAPI_MODIFY | MAPI_CREATE,
                                     reinterpret_cast<IUnknown**>(created.Ref())),
              S_OK);
    std::vector<uint8_t> start;
    ASSERT_EQ(com::ReadAllBytes(created.Get(), &start), S_OK);
    EXPECT_TRUE(start.empty()) << start.size() << " old bytes kept";
    ULONG n = 0;
    // A property stream takes raw bytes. For the wide body these four are two UTF-16 units, and
    // they must come back unchanged.
    ASSERT_EQ(created->Write("new!", 4, &n), S_OK);
    ASSERT_EQ(created->Commit(0), S_OK);
    ComPtr<com::IStream> after;
    // Read back through the same object without a save: Commit alone puts the new value into the
    // open object.
    ASSERT_EQ(c.object->OpenProperty(c.tag, &com::IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(after.Ref())), S_OK);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(com::ReadAllBytes(after.Get(), &bytes), S_OK);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new!");
  }

  // An embedded message opened with MAPI_CREATE is a new, empty one.
  ComPtr<IMessage> outer = Open(nestedId);
  ComPtr<IAttach> forwarded;
  ASSERT_EQ(outer->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, forwarded.Ref()), S_OK);
  ComPtr<IMessage> fresh;
  ASSERT_EQ(forwarded->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY | MAPI_CREATE,
                                    reinterpret_cast<IUnknown**>(fresh.Ref())),
            S_OK);
  EXPECT_EQ(Get(fresh.Get(), PR_SUBJECT_A), "<error 0x8004010F>");
  ComPtr<IMAPITable> none;
  ASSERT_EQ(fresh->GetAttachmentTable(0, none.Ref()), S_OK);
  // Starts at a number the table cannot have, so that the 0 must come from GetRowCount.
  ULONG count = 9;
  ASSERT_EQ(none->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(MapiTest, NarrowTextIsInTheStoresCodePage) {
  // On failure the text stays empty and the pointer null, which MAPIFreeBuffer accepts.
  auto wide = [](IMAPIProp* object, ULONG tag) {
    SPropValue* v = nullptr;
    std::u16string text;
    if (HrGetOneProp(object, tag, &v) == S_OK) text = v->Value.lpszW;
    MAPIFreeBuffer(v);
    return text;
  };
  auto setNarrow = [](IMAPIProp* object, ULONG tag, const char* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(text);
    return object->SetProps(1, &v, nullptr);
  };
  ComPtr<IMessage> m = Open(attachId);
  EXPECT_EQ(store->CodePage(), 1252u) << "Western European by default";
  // Wide text and its bytes in code page 1252. The narrow strings are split after \xDF and \xDC
  // because a hex escape takes in every hex digit that follows, so the "e" and "b" of the words
  // would become part of it.
  struct Case {
    const char16_t* text;
    const char* narrow;
  } cases[] = {
      {u"Gr\u00FC\u00DFe \u2013 \u00DCbersicht",
       "Gr\xFC\xDF"
       "e \x96 \xDC"
       "bersicht"},
      {u"\u65E5\u672C \u20AC 5", "?? \x80 5"},  // what 1252 cannot hold is '?'
      {u"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Get(m.Get(), PR_SUBJECT_A));
    ASSERT_EQ(SetText(m.Get(), PR_SUBJECT_W, c.text), S_OK);
    EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), c.narrow);
    EXPECT_EQ(wide(m.Get(), PR_SUBJECT_W), c.text) << "wide text is unchanged";
  }
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A).size(), 5u);
  ASSERT_EQ(SetText(m.Get(), PR_SUBJECT_W, u"Gr\u00FC\u00DFe \u2013 \u00DCbersicht"), S_OK);
  // Seventeen characters, one byte each. The same text takes 22 bytes in UTF-8 further down.
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A).size(), 17u);

  // 8-bit text set is read in the code page too.
  ASSERT_EQ(setNarrow(m.Get(), PR_SUBJECT_A, "Caf\xE9 \x80"), S_OK);
  // Byte 0xE9 becomes U+00E9 and byte 0x80 becomes U+20AC. Read as plain Latin-1, the second would
  // be a control character instead of the euro sign.
  EXPECT_EQ(wide(m.Get(), PR_SUBJECT_W), u"Caf\u00E9 \u20AC");
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), "Caf\xE9 \x80");

  // Property streams of 8-bit text, both ways.
  ASSERT_EQ(SetText(m.Get(), PR_BODY_W, u"Gr\u00FC\u00DFe\r\n"), S_OK);
  ComPtr<com::IStream> body;
  // The body was set as wide text and is opened as 8-bit text, so the stream holds converted
  // bytes, and Commit converts what was written back to wide text.
  ASSERT_EQ(m->OpenProperty(PR_BODY_A, &com::IID_IStream, 2, MAPI_MODIFY, reinterpret_cast<IUnknown**>(body.Ref())),
            S_OK);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(com::ReadAllBytes(body.Get(), &bytes), S_OK);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "Gr\xFC\xDF"
            "e\r\n");
  ASSERT_EQ(body->SetSize(0), S_OK);
  ASSERT_EQ(body->Seek(0, com::STREAM_SEEK_SET, nullptr), S_OK);
  ULONG n = 0;
  ASSERT_EQ(body->Write("\xC4rger", 5, &n), S_OK);
  ASSERT_EQ(body->Commit(0), S_OK);
  EXPECT_EQ(wide(m.Get(), PR_BODY_W), u"\u00C4rger");

  // Table rows and restrictions.
  ComPtr<IAttach> a;
  ASSERT_EQ(m->OpenAttach(1, nullptr, MAPI_BEST_ACCESS, a.Ref()), S_OK);
  ASSERT_EQ(SetText(a.Get(), PR_DISPLAY_NAME_W, u"Gr\u00FC\u00DFe.txt"), S_OK);
  ASSERT_EQ(a->SaveChanges(0), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(m->GetAttachmentTable(0, table.Ref()), S_OK);
  SizedSPropTagArray<1> cols;
  cols.aulPropTag[0] = PR_DISPLAY_NAME_A;
  SRowSet* rows = nullptr;
  ASSERT_EQ(HrQueryAllRows(table.Get(), cols.Get(), nullptr, nullptr, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 2u);
  EXPECT_EQ(Narrow(rows->aRow[1].lpProps[0]),
            "Gr\xFC\xDF"
            "e.txt");
  FreeProws(rows);
  SPropValue name{};
  name.ulPropTag = PR_DISPLAY_NAME_A;
  name.Value.lpszA = const_cast<char*>(
      "Gr\xFC\xDF"
      "e.txt");
  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_DISPLAY_NAME_A, &name};
  // The value searched for is 8-bit text while the name was set as wide text, so the row is found
  // only if both sides are brought to the same form.
  EXPECT_EQ(table->FindRow(&r, BOOKMARK_BEGINNING, 0), S_OK);

  // The code page is a setting of the store.
  EXPECT_FALSE(store->SetCodePage(99999));
  ASSERT_TRUE(store->SetCodePage(65001));
  ASSERT_EQ(SetText(m.Get(), PR_SUBJECT_W, u"Gr\u00FC\u00DFe \u2013 \u00DCbersicht"), S_OK);
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), "Gr\u00FC\u00DFe \u2013 \u00DCbersicht");
  // In UTF-8 the three umlauts and sharp s take 2 bytes each and the dash 3, so the 17 characters
  // become 22 bytes.
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A).size(), 22u);
  // The subject is not set again. It is held as wide text and converted when read, so a new code
  // page applies at once, even to a message that is already open.
  ASSERT_TRUE(store->SetCodePage(1250));
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A),
            "Gr\xFC\xDF"
            "e \x96 \xDC"
            "bersicht")
      << "Central European has them too";
}

TEST_F(MapiTest, EveryPropertyObjectAnswersIMAPIProp) {
  ComPtr<IMessage> m = Open(nestedId);
  ComPtr<IAttach> a;
  ASSERT_EQ(m->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, a.Ref()), S_OK);
  ComPtr<IMessage> embedded;
  ASSERT_EQ(a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<IUnknown**>(embedded.Ref())),
            S_OK);
  ComPtr<IAddrBook> book;
  ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.Ref()), S_OK);
  SPropValue* entry = nullptr;
  ASSERT_EQ(HrGetOneProp(m.Get(), PR_SENDER_ENTRYID, &entry), S_OK);
  ComPtr<IUnknown> user;
  ULONG type = 0;
  // The identifier's bytes belong to the property buffer, so the buffer is freed only after this
  // call.
  ASSERT_EQ(book->OpenEntry(entry->Value.bin.cb, entry->Value.bin.lpb, nullptr, 0, &type, user.Ref()), S_OK);
  MAPIFreeBuffer(entry);
  // The objects are borrowed from the ComPtrs above, which must live as long as the loop. The
  // address book has no subject, so the expected error shows that it answers GetProps in the
  // ordinary way.
  struct Case {
    const char* what;
    IUnknown* object;
    ULONG tag;
    const char* value;
  } cases[] = {
      {"message", m.Get(), PR_SUBJECT_A, "Fwd: Invoice 2024-0117"},
      {"attachment", a.Get(), PR_ATTACH_METHOD, "5"},
      {"embedded message", embedded.Get(), PR_SUBJECT_A, "Invoice 2024-0117"},
      {"mail user", user.Get(), PR_SMTP_ADDRESS_A, "lars.holm@example.com"},
      {"address book", book.Get(), PR_SUBJECT_A, "<error 0x8004010F>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IMAPIProp> prop;
    ASSERT_EQ(c.object->QueryInterface(IID_IMAPIProp, prop.VoidRef()), S_OK);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(Get(prop.Get(), c.tag), c.value);
  }
}

TEST_F(MapiTest, AddressBookGivesSenderSmtpAddress) {
  ComPtr<IMessage> m = Open(plainId);
  SPropValue* entry = nullptr;
  ASSERT_EQ(HrGetOneProp(m.Get(), PR_SENDER_ENTRYID, &entry), S_OK);
  ComPtr<IAddrBook> book;
  ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.Ref()), S_OK);
  ComPtr<IUnknown> object;
  ULONG type = 0;
  // The sender's entry identifier names an address-book entry and is opened through the address
  // book, not the session. No interface is asked for, so the result arrives as IUnknown and is
  // queried for IMailUser below.
  ASSERT_EQ(book->OpenEntry(entry->Value.bin.cb, entry->Value.bin.lpb, nullptr, MAPI_BEST_ACCESS, &type, object.Ref()),
            S_OK);
  MAPIFreeBuffer(entry);
  EXPECT_EQ(type, MAPI_MAILUSER);
  ComPtr<IMailUser> user;
  ASSERT_EQ(object->QueryInterface(IID_IMailUser, user.VoidRef()), S_OK);
  EXPECT_EQ(Get(user.Get(), PR_SMTP_ADDRESS_A), "anna.berg@example.org");
  const uint8_t unknown[] = {9, 9};
  EXPECT_EQ(book->OpenEntry(2, unknown, nullptr, 0, &type, object.Ref()), MAPI_E_NOT_FOUND);
}

TEST_F(MapiTest, ForeignThreadIsRefused) {
  ComPtr<IMessage> m = Open(plainId);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(m->GetAttachmentTable(0, table.Ref()), S_OK);
  HRESULT fromOther = S_OK, tableFromOther = S_OK, sessionFromOther = S_OK;
  // The thread only stores its results. The join before the checks makes them complete and free of
  // races.
  std::thread([&] {
    ULONG count = 0;
    SPropValue* v = nullptr;
    fromOther = m->GetProps(nullptr, 0, &count, &v);
    // No row set is passed: the call is refused for its thread, whatever its arguments.
    tableFromOther = table->QueryRows(1, 0, nullptr);
    ComPtr<IAddrBook> book;
    sessionFromOther = session->OpenAddressBook(0, nullptr, 0, book.Ref());
  }).join();
  EXPECT_EQ(fromOther, com::RPC_E_WRONG_THREAD);
  EXPECT_EQ(tableFromOther, com::RPC_E_WRONG_THREAD);
  EXPECT_EQ(sessionFromOther, com::RPC_E_WRONG_THREAD);
  EXPECT_EQ(mapi::testing::LastAffinityViolation(), "IMAPISession::OpenAddressBook");
  // One refused call each on the message, the table and the session.
  expectedViolations = 3;
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), "Report") << "the owner still can";
}

TEST_F(MapiTest, EveryStreamCallIsCheckedForItsThread) {
  ComPtr<IMessage> m = Open(plainId);
  ComPtr<com::IStream> packed;
  ASSERT_EQ(m->OpenProperty(PR_RTF_COMPRESSED, &com::IID_IStream, 0, 0, reinterpret_cast<IUnknown**>(packed.Ref())),
            S_OK);
  ComPtr<com::IStream> rtf;
  ASSERT_EQ(WrapCompressedRTFStream(packed.Get(), 0, rtf.Ref()), S_OK);
  struct Case {
    const char* what;
    com::IStream* stream;
  };
  // The RTF wrapper is called directly here and must check the thread itself, not leave that to
  // the stream below it. Three refused calls on each of the two streams make six expected
  // violations.
  for (const Case& c : {Case{"property stream", packed.Get()}, Case{"RTF stream over it", rtf.Get()}}) {
    SCOPED_TRACE(c.what);
    HRESULT read = S_OK, seek = S_OK, stat = S_OK;
    std::thread([&] {
      char buffer[4];
      ULONG n = 0;
      read = c.stream->Read(buffer, sizeof buffer, &n);
      seek = c.stream->Seek(0, com::STREAM_SEEK_SET, nullptr);
      com::STATSTG st{};
      stat = c.stream->Stat(&st, com::STATFLAG_NONAME);
    }).join();
    EXPECT_EQ(read, com::RPC_E_WRONG_THREAD);
    EXPECT_EQ(seek, com::RPC_E_WRONG_THREAD);
    EXPECT_EQ(stat, com::RPC_E_WRONG_THREAD);
    expectedViolations += 3;
  }
  EXPECT_EQ(mapi::testing::LastAffinityViolation(), "IStream::Stat");
  char buffer[4];
  ULONG n = 0;
  EXPECT_EQ(rtf->Read(buffer, sizeof buffer, &n), S_OK) << "the owner still can";
  // Set only after the owner's successful read, which would otherwise have been able to use up the
  // fault.
  mapi::testing::InjectFault("IStream::Read", MAPI_E_CALL_FAILED);
  EXPECT_EQ(packed->Read(buffer, sizeof buffer, &n), MAPI_E_CALL_FAILED) << "stream calls take injected faults";
}

TEST_F(MapiTest, CreatedRtfStreamStartsEmptyAndReadsNothing) {
  ComPtr<IMessage> m = Open(plainId);
  ComPtr<com::IStream> packed;
  ASSERT_EQ(
      m->OpenProperty(PR_RTF_COMPRESSED, &com::IID_IStream, 0, MAPI_MODIFY, reinterpret_cast<IUnknown**>(packed.Ref())),
      S_OK);
  const uint64_t reads = mapi::testing::CallCount("IStream::Read");
  ComPtr<com::IStream> fresh;
  ASSERT_EQ(WrapCompressedRTFStream(packed.Get(), MAPI_CREATE, fresh.Ref()), S_OK);
  // Compared before the new stream is read, since that read would be an IStream::Read of its own.
  EXPECT_EQ(mapi::testing::CallCount("IStream::Read"), reads) << "the compressed data is not read";
  std::vector<uint8_t> text;
  ASSERT_EQ(com::ReadAllBytes(fresh.Get(), &text), S_OK);
  EXPECT_TRUE(text.empty());
  ULONG n = 0;
  EXPECT_EQ(fresh->Write("x", 1, &n), com::STG_E_ACCESSDENIED) << "without MAPI_MODIFY the new text is read-only";
  // With MAPI_MODIFY too, the new text replaces the body on Commit.
  ComPtr<com::IStream> written;
  // No SetSize or Seek is needed, unlike when a body is rewritten without MAPI_CREATE, because the
  // text starts out empty.
  ASSERT_EQ(WrapCompressedRTFStream(packed.Get(), MAPI_CREATE | MAPI_MODIFY, written.Ref()), S_OK);
  const std::string replaced = "{\\rtf1 new}";
  ASSERT_EQ(written->Write(replaced.data(), static_cast<ULONG>(replaced.size()), &n), S_OK);
  ASSERT_EQ(written->Commit(0), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(StoredRtf(plainId), replaced);
}

TEST_F(MapiTest, AccessViolationRaisedInsideACallReachesItsGuard) {
  ComPtr<IMessage> m = Open(plainId);
  // The two numbers say how many calls to let through first and how many to hit, so the second
  // call faults and the third succeeds.
  mapi::testing::InjectAccessViolation("IMessage::GetProps", 1, 1);
  // Returns the HRESULT of the call, or the exception code if it raised an access violation. Other
  // exceptions are passed on to an outer guard, so they cannot be taken for the expected one.
  auto guarded = [&]() -> uint32_t {
    return win::TryExcept(
        [&]() -> uint32_t {
          ULONG count = 0;
          SPropValue* v = nullptr;
          const HRESULT hr = m->GetProps(nullptr, 0, &count, &v);
          MAPIFreeBuffer(v);
          return static_cast<uint32_t>(hr);
        },
        [](uint32_t code, win::EXCEPTION_POINTERS*) {
          return code == win::EXCEPTION_ACCESS_VIOLATION ? win::EXCEPTION_EXECUTE_HANDLER
                                                         : win::EXCEPTION_CONTINUE_SEARCH;
        },
        [](uint32_t code) { return code; });
  };
  EXPECT_EQ(guarded(), static_cast<uint32_t>(S_OK)) << "the first call is skipped";
  EXPECT_EQ(guarded(), win::EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(guarded(), static_cast<uint32_t>(S_OK)) << "one fault, then calls go through";
  // Skipped and faulting calls count as well. The check stands before the next Get, which would
  // make it four.
  EXPECT_EQ(mapi::testing::CallCount("IMessage::GetProps"), 3u);
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), "Report") << "nothing stayed locked";
}

TEST_F(MapiTest, FaultInjectionPerMethod) {
  ComPtr<IMessage> m = Open(plainId);
  // Without numbers the fault hits the very next call and then is used up. GetProps below lets one
  // call pass first, so the two methods count their calls separately.
  mapi::testing::InjectFault("IMessage::SaveChanges", MAPI_E_NO_ACCESS);
  mapi::testing::InjectFault("IMessage::GetProps", MAPI_E_CALL_FAILED, 1, 1);
  EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NO_ACCESS);
  // The failed save changed nothing in the object, so the same call can simply be repeated.
  EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK) << "one fault, then calls go through";
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), "Report") << "the first call is skipped";
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), "<failed>");
  EXPECT_EQ(Get(m.Get(), PR_SUBJECT_A), "Report");
  EXPECT_EQ(mapi::testing::CallCount("IMessage::GetProps"), 3u);
  EXPECT_EQ(mapi::testing::CallCount("IMessage::SaveChanges"), 2u);
  mapi::testing::InjectFault("MAPILogonEx", MAPI_E_LOGON_FAILED);
  ComPtr<IMAPISession> refused;
  // Functions outside any object take faults by their plain name. No session is handed out, so
  // there is none to log off.
  EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, refused.Ref()), MAPI_E_LOGON_FAILED);
}

TEST_F(MapiTest, TwoSessionsOnTwoThreadsShareTheStore) {
  // The user-interface thread and the background thread each have a session
  // of their own over one store.
  std::atomic<int> saved{0};
  // Runs on three threads: two write to the same message, one to another. On the test's own thread
  // it nests a second initialisation and session inside those of SetUp, so its MAPIUninitialize
  // must leave the outer one in force for TearDown.
  auto work = [&](const std::string& id, const char16_t* subject) {
    MAPIINIT_0 init{0, MAPI_MULTITHREAD_NOTIFICATIONS};
    ASSERT_EQ(MAPIInitialize(&init), S_OK) << "every thread that logs on initialises MAPI";
    ComPtr<IMAPISession> own;
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_BG_SESSION, own.Ref()), S_OK);
    for (int round = 0; round < 20; ++round) {
      const std::vector<uint8_t> entry = *FromHex(id);
      ComPtr<IMessage> m;
      ASSERT_EQ(own->OpenEntry(static_cast<ULONG>(entry.size()), entry.data(), &IID_IMessage, MAPI_BEST_ACCESS, nullptr,
                               reinterpret_cast<IUnknown**>(m.Ref())),
                S_OK);
      ASSERT_EQ(SetText(m.Get(), PR_SUBJECT_W, subject), S_OK);
      // FORCE_SAVE is what makes each save succeed: two threads change the same message, and a
      // plain save could end in MAPI_E_OBJECT_CHANGED. It also closes the message, so each round
      // opens it afresh.
      if (m->SaveChanges(FORCE_SAVE) == S_OK) ++saved;
    }
    EXPECT_EQ(own->Logoff(0, 0, 0), S_OK);
    own = nullptr;
    MAPIUninitialize();
  };
  std::thread background(work, plainId, u"from the background");
  work(plainId, u"from the user interface");
  std::thread other(work, attachId, u"other message");
  background.join();
  other.join();
  // Three threads with 20 rounds each; no save may be lost or refused.
  EXPECT_EQ(saved.load(), 60);
  const std::string subject = TextOf(store->FindMessage(plainId)->props, PR_SUBJECT_W);
  // Which thread saves last is a matter of timing, so either subject is right, but never a mixture
  // of both.
  EXPECT_TRUE(subject == "from the background" || subject == "from the user interface") << subject;
  EXPECT_EQ(TextOf(store->FindMessage(attachId)->props, PR_SUBJECT_W), "other message");
}

// Does not use the fixture, because SetUp would already have initialised MAPI and logged on.
TEST(MapiLibrary, InitialisationAndLogonRules) {
  auto store = Store::Create();
  SetCurrentStore(store);
  com::IUnknown* none = nullptr;
  IMAPISession* session = nullptr;
  // Initialisation is per thread: this thread's does not let another log on.
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  std::thread([&] {
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session), MAPI_E_NOT_INITIALIZED);
    MAPIUninitialize();  // nothing to undo on this thread
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session), MAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(MAPIInitialize(nullptr), com::RPC_E_CHANGED_MODE) << "MAPI wants an apartment of its own";
    // MAPI_NO_COINIT leaves COM as the thread has set it up, so the multithreaded apartment made
    // above no longer stands in the way.
    MAPIINIT_0 noCom{0, MAPI_NO_COINIT};
    ASSERT_EQ(MAPIInitialize(&noCom), S_OK);
    // The logon is refused without MAPI_EXTENDED, even on an initialised thread.
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session), MAPI_E_LOGON_FAILED);
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session), S_OK);
    EXPECT_EQ(session->Logoff(0, 0, 0), S_OK);
    // After Logoff the object still exists and answers with an error; only Release gives it up.
    EXPECT_EQ(session->OpenEntry(1, reinterpret_cast<const uint8_t*>("x"), nullptr, 0, nullptr, &none),
              MAPI_E_INVALID_OBJECT);
    session->Release();
    // One call ends it, because the attempt that failed with RPC_E_CHANGED_MODE did not count as
    // an initialisation.
    MAPIUninitialize();
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &session), MAPI_E_NOT_INITIALIZED);
    com::CoUninitialize();
  }).join();
  IMAPISession* own = nullptr;
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED, &own), S_OK) << "the other thread's uninitialise left ours";
  own->Release();
  MAPIUninitialize();
  SetCurrentStore(nullptr);
}

}  // namespace
