// plugins/mail_processing/message_processor/message_processor_test.cpp
//
// One message scanned end to end over the MAPI stand-in: the scripted
// scanner over two real ORPC connections, an infected attachment deleted and
// saved, embedded messages one level deeper each time with their changes
// saved through the outer message, the depth bound, a failed scan, a
// scanner that keeps references past the end, one that never answers, and
// the session and entry-id helpers, and the message of an extension's
// call-back. The stand-in counts every MAPI call made
// off the owning thread; MapiSession's end checks it stays 0.
#include "plugins/mail_processing/message_processor/message_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/object.h"
#include "platform/mail_client/outlook.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/testing.h"
#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/message_processor/testing/local_scanner.h"
#include "plugins/mail_processing/properties_accessor/testing/mapi_session.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "plugins/mail_remoting/testing/scripted_scanner.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/tracers.h"

namespace plugins::mail_processing {
namespace {

using com::ComPtr;
using mail::IMailAttachments;
using mail::IMailMessage;
using mail::IMailPart;
using zyn::result_t;

// Each character is converted to a plain char, so the result is faithful only for ASCII text,
// which is all that the subjects in these tests use.
std::string Narrow(const zyn::wstring_t& s) { return std::string(s.data(), s.data() + s.size()); }

// A scanner run in the test's process: `body` is the scan.
using testing::LocalScanner;

// Members are destroyed in reverse order: the session first, then the tracer, and the live-object
// baseline last, after the others have let go of what they hold. Keep `live` first when adding
// members.
class ProcessorTest : public ::testing::Test {
 protected:
  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CapturingTracer tracer;
  testing::MapiSession session;

  // Both the scanner and the tracer are objects owned by the test, so the processor returned here
  // must go before them. Each test declares its scanner first and so destroys it last. With `ui`
  // left null, a read scan has no session to borrow and logs on for itself.
  std::unique_ptr<MessageProcessor> Processor(mail::IMailScanner* scanner, MessageProcessor::Options options = {},
                                              ComPtr<mapi::IMAPISession> ui = nullptr) {
    return std::make_unique<MessageProcessor>(nullptr, LinkedMapiFunctionTable(), std::move(ui),
                                              zyn::objptr_t<mail::IMailScanner>(scanner),
                                              zyn::objptr_t<zyn::ITracer>(&tracer), options);
  }
  // Processes the message of `hex` as a read scan on the UI session.
  result_t Process(MessageProcessor& processor, const std::string& hex) {
    // The message is opened on the test's own thread, which makes that thread its owner.
    // ProcessMessage only borrows the pointer, so this reference has to last until the call
    // returns.
    ComPtr<mapi::IMessage> message = session.Open(hex);
    return processor.ProcessMessage(message.Get(), true, false, 0);
  }
  // Looks into the store, not at the open message, so a change shows here only once it was saved.
  // AFailedSaveIsTheScansResult depends on that difference.
  std::shared_ptr<mapi::MessageData> Stored(const std::string& hex) { return session.store->FindMessage(hex); }
  // Counts lines, not occurrences: a line that holds `part` twice still adds 1.
  size_t Lines(std::string_view part) {
    size_t n = 0;
    for (const std::string& line : tracer.lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

// The subject a scan sees, in scan order.
struct SubjectLog {
  // Scans run on the processor's worker threads, so the list is guarded while it grows. The tests
  // read it without the lock once the processing call has returned.
  std::mutex lock;
  std::vector<std::string> subjects;
  result_t Note(IMailMessage* message) {
    zyn::wstring_t subject;
    // The subject is fetched before the lock is taken, because the call is served by another
    // thread and should not be waited for with the lock held.
    const result_t r = message->GetSubject(&subject);
    std::lock_guard guard(lock);
    // A subject that cannot be read still leaves an entry, so the number and order of scans remain
    // visible in the log. The failure itself goes back as the scan's result.
    subjects.push_back(ZYN_SUCCEEDED(r) ? Narrow(subject) : "(none)");
    return r;
  }
};

// Builds a note in memory with each given message as an embedded attachment. Nesting calls builds
// a tree: Note(u"a", {Note(u"b")}) puts b one level below a. The children are shared, not copied.
std::shared_ptr<mapi::MessageData> Note(const std::u16string& subject,
                                        std::vector<std::shared_ptr<mapi::MessageData>> embedded = {}) {
  auto m = std::make_shared<mapi::MessageData>();
  mapi::Put(m->props, mapi::MakeWide(mapi::PR_MESSAGE_CLASS_W, u"IPM.Note"));
  mapi::Put(m->props, mapi::MakeWide(mapi::PR_SUBJECT_W, subject));
  for (size_t i = 0; i < embedded.size(); ++i) {
    auto a = std::make_shared<mapi::AttachmentData>();
    // The number in the properties and the key in the attachment map are the same index, and both
    // must agree for an attachment to be found by its number. Two embedded messages get 0 and 1.
    mapi::Put(a->props, mapi::MakeLong(mapi::PR_ATTACH_NUM, static_cast<int64_t>(i)));
    // The method marks the attachment as holding a message and not bytes, which goes together with
    // `embedded` being set on the next line.
    mapi::Put(a->props, mapi::MakeLong(mapi::PR_ATTACH_METHOD, mapi::ATTACH_EMBEDDED_MSG));
    a->embedded = embedded[i];
    m->attachments[static_cast<mapi::ULONG>(i)] = a;
  }
  // The first number not yet taken: with attachments 0 and 1 in place it is 2, so a later
  // attachment cannot collide with them.
  m->nextAttachNumber = static_cast<mapi::ULONG>(embedded.size());
  // Run last, when the properties and attachments it can draw on are all in place.
  m->UpdateComputed();
  return m;
}

// The whole road in one test: the worker's Scan goes out through the proxy, and the scanner's
// call-backs come back to be served on this thread. One scan renames, deletes and changes the
// subject, so all three changes have to survive the same save.
TEST_F(ProcessorTest, ScriptedScannerOverARealConnectionRenamesDeletesAndChangesTheSubject) {
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer linkTracer;
  plugins::mail::testing::ScriptedScanner scanner;
  // A small chunk makes the scanner's reading take several calls for larger attachments; the total
  // compared below must not depend on that.
  scanner.script.chunk = 7;
  scanner.script.renameFirst = true;
  scanner.script.deleteSecond = true;
  scanner.script.changeSubject = true;
  {
    plugins::mail::MailLoopback link(&allocator, &linkTracer, zyn::remoting::Delivery::kWorker);
    link.Serve(mail::IMailScanner::uuid, &scanner);
    zyn::objptr_t<mail::IMailScanner> remote = link.Remote<mail::IMailScanner>();
    ASSERT_TRUE(remote);
    const std::string id = session.AddEml("attachment.eml");
    uint64_t expectedBytes = 0;
    const auto before = Stored(id);
    // The sizes are added up before the scan, since the scan removes one of the attachments. Each
    // attachment must carry its data as a binary property, because the result of Find is used
    // without a test.
    for (const auto& [n, a] : before->attachments) {
      expectedBytes += mapi::Find(a->props, mapi::PR_ATTACH_DATA_BIN)->binary.size();
    }
    auto processor = Processor(remote.get());
    EXPECT_EQ(Process(*processor, id), zyn::sOk);
    EXPECT_TRUE(scanner.lastIncoming);
    EXPECT_EQ(scanner.attachmentsSeen, 2u);
    EXPECT_EQ(scanner.bytesRead, expectedBytes);
    const auto stored = Stored(id);
    EXPECT_EQ(mapi::TextOf(stored->props, mapi::PR_SUBJECT_W), "[scanned] Invoice 2024-0117");
    ASSERT_EQ(stored->attachments.size(), 1u) << "the second attachment is deleted";
    // Only one attachment is left at this point, so the first entry of the map is the renamed one.
    EXPECT_EQ(mapi::TextOf(stored->attachments.begin()->second->props, mapi::PR_DISPLAY_NAME_W), "renamed.txt");
    // The processor holds a reference to the remote scanner, and `remote` holds another. Both are
    // let go here because the link they run over ends with this scope.
    processor.reset();
    remote = nullptr;
  }
  EXPECT_TRUE(tracer.Contains("=> ProcessMessage"));
  EXPECT_TRUE(tracer.Contains("<= ProcessMessage"));
}

TEST_F(ProcessorTest, InfectedAttachmentIsDeletedAndTheMessageSaved) {
  LocalScanner scanner;
  // The body acts as a small scanner: find the part by name, read its start, look for the marker,
  // delete. A failure at any step becomes the scan's result, so the sOk expected below also shows
  // that each step worked.
  scanner.body = [](IMailMessage* message) {
    zyn::objptr_t<IMailAttachments> attachments;
    if (result_t r = message->GetAttachments(attachments.Ref()); ZYN_FAILED(r)) return r;
    zyn::objptr_t<IMailPart> part;
    if (result_t r = attachments->FindByName("eicar.com", part.Ref()); ZYN_FAILED(r)) return r;
    zyn::objptr_t<mail::IMailStream> stream;
    if (result_t r = part->GetStream(mail::kStreamRead, 0, stream.Ref()); ZYN_FAILED(r)) return r;
    // The EICAR test text is 68 characters long, so one read into 256 bytes has room for it and no
    // loop is needed.
    std::vector<uint8_t> buffer(256);
    zyn::range_t<uint8_t> range(buffer.data(), buffer.data() + buffer.size());
    uint32_t done = 0;
    if (result_t r = stream->Read(&range, &done); ZYN_FAILED(r)) return r;
    // Only the first `done` bytes were filled by the read; the rest of the buffer is still the
    // zeros it was created with.
    const std::string data(buffer.begin(), buffer.begin() + done);
    // Deleting only after the marker is seen ties the result to the attachment's content: wrong or
    // empty data would end in eNotFound and not in sOk.
    if (data.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") == std::string::npos) return zyn::eNotFound;
    return part->Delete();
  };
  const std::string id = session.AddEml("eicar.eml");
  auto processor = Processor(&scanner);
  EXPECT_EQ(Process(*processor, id), zyn::sOk);
  EXPECT_TRUE(Stored(id)->attachments.empty());
  // The message is also written out as mail text, to show that no trace of the attachment's name
  // is left in another property.
  EXPECT_EQ(mapi::WriteEml(*Stored(id)).find("eicar.com"), std::string::npos);
}

TEST_F(ProcessorTest, EmbeddedMessagesAreScannedOneLevelDeeperEachTime) {
  LocalScanner scanner;
  SubjectLog log;
  scanner.body = [&](IMailMessage* m) { return log.Note(m); };
  const std::string id = session.store->AddMessage(Note(u"outer", {Note(u"e1", {Note(u"e1.1")}), Note(u"e2")}));
  auto processor = Processor(&scanner);
  EXPECT_EQ(Process(*processor, id), zyn::sOk);
  // The order is depth first: e1 is finished together with its own e1.1 before its sibling e2 is
  // begun.
  EXPECT_EQ(log.subjects, (std::vector<std::string>{"outer", "e1", "e1.1", "e2"}));
  // e1 and e2 are at depth 1, which gives two lines; e1.1 alone is at depth 2. The outer message,
  // at depth 0, is not announced as embedded.
  EXPECT_EQ(Lines("=> Process embedded message. Attachment depth: 1"), 2u);
  EXPECT_EQ(Lines("=> Process embedded message. Attachment depth: 2"), 1u);
}

TEST_F(ProcessorTest, AFailedScanIsTracedAndItsEmbeddedMessagesStillScanned) {
  LocalScanner scanner;
  SubjectLog log;
  constexpr result_t kInfected = static_cast<result_t>(0x80020042u);
  scanner.body = [&](IMailMessage* m) {
    const result_t r = log.Note(m);
    // Note has just added its entry, so the size is 1 only during the first scan, that of the
    // outer message. The inner scan gives its own result, and the list is read without the lock
    // because the scans follow one another.
    return log.subjects.size() == 1 ? kInfected : r;
  };
  const std::string id = session.store->AddMessage(Note(u"outer", {Note(u"inner")}));
  auto processor = Processor(&scanner);
  // The outer message's failure is what comes back, although the embedded message was scanned
  // afterwards and succeeded.
  EXPECT_EQ(Process(*processor, id), kInfected);
  EXPECT_EQ(log.subjects, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_TRUE(tracer.Contains("0x80020042"));
}

TEST_F(ProcessorTest, AChangeInsideTheNestedMessageSurvivesTheSave) {
  LocalScanner scanner;
  std::atomic<int> scans{0};
  scanner.body = [&](IMailMessage* m) {
    // The first scan is of the outer message and leaves it unchanged. Only the second, of the
    // embedded message, sets a subject, so the outer message has to be saved because of a change
    // below it and not one of its own.
    if (scans++ == 0) return zyn::sOk;
    const zyn::wstring_t subject(u"[checked] Invoice 2024-0117");
    return m->SetSubject(&subject);
  };
  const std::string id = session.AddEml("nested.eml");
  auto processor = Processor(&scanner);
  EXPECT_EQ(Process(*processor, id), zyn::sOk);
  EXPECT_EQ(scans.load(), 2);
  const std::string written = mapi::WriteEml(*Stored(id));
  // Both subjects are looked for in the written mail: the new one proves that the inner change was
  // carried through the outer save, and the old one that it landed on the right message.
  EXPECT_NE(written.find("Subject: [checked] Invoice 2024-0117"), std::string::npos) << written;
  EXPECT_NE(written.find("Subject: Fwd: Invoice 2024-0117"), std::string::npos) << "the outer subject is as it was";
}

TEST_F(ProcessorTest, AFailedSaveIsTheScansResult) {
  LocalScanner scanner;
  scanner.body = [](IMailMessage* m) {
    const zyn::wstring_t subject(u"[scanned] Report");
    return m->SetSubject(&subject);
  };
  const std::string id = session.AddEml("plain.eml");
  auto processor = Processor(&scanner);
  // Set after the message was added and just before processing, so that the fault meets the
  // processor's save. The scan itself succeeds, which leaves the save as the only source of the
  // failure returned.
  mapi::testing::InjectFault("IMessage::SaveChanges", mapi::MAPI_E_NO_ACCESS);
  EXPECT_EQ(Process(*processor, id), static_cast<result_t>(mapi::MAPI_E_NO_ACCESS));
  EXPECT_TRUE(tracer.Contains("Scanned message not saved"));
  // The subject was changed in the open message only; without a successful save the store keeps
  // the old one.
  EXPECT_EQ(mapi::TextOf(Stored(id)->props, mapi::PR_SUBJECT_W), "Report");
}

TEST_F(ProcessorTest, NestingPastTheBoundStopsThere) {
  LocalScanner scanner;
  std::atomic<int> scans{0};
  scanner.body = [&](IMailMessage*) {
    ++scans;
    return zyn::sOk;
  };
  // Depths 0 to 33: 34 messages, one inside the other.
  std::shared_ptr<mapi::MessageData> chain = Note(u"depth 33");
  // The chain is built from the inside out: the first turn wraps depth 33 in depth 32, and the
  // last makes depth 0, the message that goes into the store.
  for (int depth = 32; depth >= 0; --depth) {
    const std::string number = std::to_string(depth);
    chain = Note(u"depth " + std::u16string(number.begin(), number.end()), {chain});
  }
  const std::string id = session.store->AddMessage(chain);
  auto processor = Processor(&scanner);
  EXPECT_EQ(Process(*processor, id), zyn::eMoreThan);
  // The default bound is 32 and is itself still scanned: depths 0 to 32 make 33 scans. The message
  // at depth 33 is refused, and its eMoreThan travels up through all outer levels as their first
  // failure.
  EXPECT_EQ(scans.load(), 33);
  EXPECT_EQ(Lines("Embedded message not scanned: nested deeper than 32 levels"), 1u);
}

TEST_F(ProcessorTest, AScannerThatKeepsReferencesIsRefusedAfterTheEnd) {
  LocalScanner scanner;
  zyn::objptr_t<IMailMessage> keptMessage;
  zyn::objptr_t<IMailPart> keptPart;
  zyn::objptr_t<IMailAttachments> keptAttachments;
  scanner.body = [&](IMailMessage* m) {
    // Takes a reference of its own, so the message object outlives the scan. The attachments and
    // the part are kept the same way through their output references.
    keptMessage = zyn::objptr_t<IMailMessage>(m);
    if (result_t r = m->GetAttachments(keptAttachments.Ref()); ZYN_FAILED(r)) return r;
    return keptAttachments->Next(keptPart.Ref());
  };
  const std::string id = session.AddEml("attachment.eml");
  auto processor = Processor(&scanner);
  EXPECT_EQ(Process(*processor, id), zyn::sOk);
  // Later, on a thread of the remoting, as a real scanner would.
  std::thread late([&] {
    zyn::wstring_t subject;
    // The objects still exist, but the model behind them let go of its MAPI references when the
    // scan ended. The calls therefore have to be refused, and not reach MAPI from a thread that
    // does not own the message.
    EXPECT_EQ(keptMessage->GetSubject(&subject), zyn::eInvalidState);
    zyn::string_t name;
    EXPECT_EQ(keptPart->GetName(&name), zyn::eInvalidState);
    EXPECT_EQ(keptPart->Delete(), zyn::eInvalidState);
    // The last references are dropped on this thread too, which shows that destroying the model's
    // objects late makes no MAPI call off the owning thread.
    keptPart = nullptr;
    keptAttachments = nullptr;
    keptMessage = nullptr;
  });
  late.join();
  // Both attachments are still there: the refused Delete had no effect on the stored message.
  EXPECT_EQ(Stored(id)->attachments.size(), 2u);
  EXPECT_EQ(mapi::testing::AffinityViolations(), 0u);
}

TEST_F(ProcessorTest, AScannerThatNeverAnswersEndsTheSynchronousScanAtTheTimeOut) {
  LocalScanner scanner;
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  std::atomic<result_t> lateCall{zyn::sOk};
  // The body makes one call while the scan is being served, blocks past the time-out, and makes a
  // second one after the scan was given up. The first must work; the second is recorded for the
  // check at the end.
  scanner.body = [&](IMailMessage* m) {
    zyn::wstring_t subject;
    EXPECT_EQ(m->GetSubject(&subject), zyn::sOk);
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return release; });
    lateCall = m->GetSubject(&subject);
    return zyn::sOk;
  };
  const std::string id = session.AddEml("plain.eml");
  MessageProcessor::Options options;
  // The limit applies because Process asks for no background session. At 50 ms the scan is certain
  // to outlast it, since the body waits for `release`, which is set only after Process has
  // returned.
  options.syncTimeoutMs = 50;
  auto processor = Processor(&scanner, options);
  EXPECT_EQ(Process(*processor, id), zyn::eTimeout);
  EXPECT_TRUE(tracer.Contains("the scan is abandoned"));
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  // Drops the processor's own reference to the scanner, so that what the loop below waits for is
  // the abandoned worker's.
  processor.reset();
  // The abandoned worker lets go of the scanner last.
  while (scanner.refs() > 0) std::this_thread::yield();
  // Read only after the worker has finished, when the late call has surely been made. The same
  // wait keeps the scanner, the lock and the condition variable alive for as long as the body uses
  // them.
  EXPECT_EQ(lateCall.load(), zyn::eInvalidState);
}

TEST(HexToBytes, Table) {
  struct Row {
    const char16_t* text;
    std::vector<uint8_t> bytes;
    // The text expected when the bytes are written back as upper-case digits, so what the
    // conversion drops is missing here too: "abc" has 3 / 2 = 1 byte, 10 * 16 + 11 = 0xAB, and
    // comes back as "AB".
    const char16_t* normal;
  };
  const Row rows[] = {
      {u"0aFF", {0x0A, 0xFF}, u"0AFF"},
      {u"0g", {0x00}, u"00"},   // a character that is no digit counts as 0
      {u"abc", {0xAB}, u"AB"},  // the odd last character is ignored
      {u"", {}, u""},
      {u"00000000ab12CD", {0, 0, 0, 0, 0xAB, 0x12, 0xCD}, u"00000000AB12CD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text, row.text + std::char_traits<char16_t>::length(row.text)));
    EXPECT_EQ(MessageProcessor::HexToBytes(row.text), row.bytes);
    EXPECT_EQ(MessageProcessor::NormalizeEntryId(row.text), row.normal);
  }
}

TEST_F(ProcessorTest, SessionForEachRoad) {
  LocalScanner scanner;
  auto withUi = Processor(&scanner, {}, session.session);
  auto without = Processor(&scanner);
  // Taken as a starting value because logons made earlier, outside this test's own calls, may
  // already be counted; the checks below compare differences only.
  const uint64_t logons = mapi::testing::CallCount("MAPILogonEx");
  // Starts as true, so that the first check proves GetSession wrote false and did not just leave
  // the flag alone.
  bool loggedOn = true;
  EXPECT_EQ(withUi->GetSession(false, &loggedOn), session.session);
  EXPECT_FALSE(loggedOn);
  EXPECT_EQ(withUi->GetSession(true, &loggedOn), nullptr) << "the background road never borrows the UI session";
  ComPtr<mapi::IMAPISession> own = without->GetSession(false, &loggedOn);
  EXPECT_TRUE(own);
  EXPECT_TRUE(loggedOn);
  EXPECT_EQ(mapi::testing::CallCount("MAPILogonEx"), logons + 1);
  // `loggedOn` was true, which makes this caller responsible for the logoff.
  EXPECT_EQ(own->Logoff(0, 0, 0), com::S_OK);
  without->SetBackgroundSession(session.session);
  EXPECT_EQ(without->GetSession(true, &loggedOn), session.session);
  EXPECT_FALSE(loggedOn);
  without->SetBackgroundSession(nullptr);

  // A read scan without a UI session logs on for the scan and off after it.
  scanner.body = [](IMailMessage*) { return zyn::sOk; };
  const std::string id = session.AddEml("plain.eml");
  EXPECT_EQ(Process(*without, id), zyn::sOk);
  // Two more than at the start: one for the explicit GetSession call and one for the scan. The
  // calls that found a session, or were refused the user interface's, added none.
  EXPECT_EQ(mapi::testing::CallCount("MAPILogonEx"), logons + 2);
  EXPECT_TRUE(tracer.Contains("Logoff scan session. result: 0x00000000"));
}

TEST_F(ProcessorTest, ByEntryIdOnTheBackgroundSession) {
  LocalScanner scanner;
  SubjectLog log;
  scanner.body = [&](IMailMessage* m) { return log.Note(m); };
  auto processor = Processor(&scanner);
  const std::string id = session.AddEml("plain.eml");
  std::u16string lower;
  // The cast to unsigned char comes first because tolower is undefined for negative values other
  // than EOF. The lower-case id then checks that the letter case of the text does not matter when
  // the message is opened.
  for (char c : id) lower.push_back(static_cast<char16_t>(std::tolower(static_cast<unsigned char>(c))));
  EXPECT_THROW((void)processor->ProcessByEntryId(lower), zyn::CheckResultFailedException) << "no background session";
  processor->SetBackgroundSession(session.session);
  EXPECT_EQ(processor->ProcessByEntryId(lower), zyn::sOk);
  EXPECT_EQ(log.subjects, (std::vector<std::string>{"Report"}));
  // Takes the session back out of the processor before the test ends, so the processor holds no
  // reference to it any longer.
  processor->SetBackgroundSession(nullptr);
}

// An extension's call-back whose GetObject answers `result` with `object`
// (referenced for the caller) and, when set, `store`.
class FakeCallback final : public com::ComObject<FakeCallback, outlook::IExchExtCallback> {
 public:
  com::HRESULT GetVersion(com::ULONG*, com::ULONG) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  com::HRESULT GetWindow(void**) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  com::HRESULT GetMenu(void**) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  com::HRESULT GetToolbar(com::ULONG, void**) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  com::HRESULT GetSession(mapi::IMAPISession**, mapi::IAddrBook**) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  com::HRESULT GetObject(void** storeOut, mapi::IMAPIProp** objectOut) noexcept override {
    // Without a store `*storeOut` is not written at all, so the caller sees whatever it put there
    // before the call.
    if (store) {
      store->AddRef();
      *storeOut = store.Get();
    }
    *objectOut = nullptr;
    // QueryInterface adds the reference the caller will own. An attachment answers for IMAPIProp
    // as well as a message does, so telling the two apart is left to the processor.
    if (object) object->QueryInterface(mapi::IID_IMAPIProp, reinterpret_cast<void**>(objectOut));
    // The result is independent of the object, which lets a test give a failure together with an
    // object.
    return result;
  }
  com::HRESULT GetSelectionCount(com::ULONG*) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  com::HRESULT GetSelectionItem(com::ULONG, com::ULONG*, uint8_t**, com::ULONG*, char*, com::ULONG, com::ULONG*,
                                com::ULONG) noexcept override {
    return mapi::MAPI_E_NO_SUPPORT;
  }

  com::HRESULT result = com::S_OK;
  ComPtr<com::IUnknown> object;
  ComPtr<com::IUnknown> store;
};

TEST_F(ProcessorTest, ExtensionCallbackFailures) {
  LocalScanner scanner;
  int scans = 0;
  scanner.body = [&](IMailMessage*) {
    ++scans;
    return zyn::sOk;
  };
  auto processor = Processor(&scanner, {}, session.session);
  ComPtr<mapi::IMessage> withAttachment = session.Open(session.AddEml("attachment.eml"));
  ComPtr<mapi::IAttach> attachment;
  ASSERT_EQ(withAttachment->OpenAttach(0, nullptr, mapi::MAPI_BEST_ACCESS, attachment.Ref()), com::S_OK);

  EXPECT_THROW((void)processor->ProcessExchExtCallback(nullptr), zyn::CheckFailedException);
  struct Row {
    const char* what;
    com::HRESULT result;
    // Borrowed from `withAttachment` or `attachment` above, which outlive the table.
    com::IUnknown* object;
    bool hresultThrown;  // else zyn::CheckFailedException
  } rows[] = {
      {"GetObject fails", mapi::MAPI_E_NOT_FOUND, nullptr, true},
      {"GetObject fails but gives an object", mapi::MAPI_E_CALL_FAILED, withAttachment.Get(), true},
      {"no object", com::S_OK, nullptr, false},
      {"an attachment, not a message", com::S_OK, attachment.Get(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ComPtr<FakeCallback> callback;
    ASSERT_EQ(com::CreateComObject(callback.Ref()), com::S_OK);
    callback->result = row.result;
    callback->object = ComPtr<com::IUnknown>(row.object);
    // Each row is judged by its own trace lines, so those of the row before are removed first.
    tracer.Clear();
    if (row.hresultThrown) {
      // Written as a try block because the exception's code is compared as well, which
      // EXPECT_THROW does not do.
      try {
        (void)processor->ProcessExchExtCallback(callback.Get());
        ADD_FAILURE() << "no exception";
      } catch (const helpers::HResultCodeException& e) {
        EXPECT_EQ(e.hr(), row.result);
      }
    } else {
      EXPECT_THROW((void)processor->ProcessExchExtCallback(callback.Get()), zyn::CheckFailedException);
    }
    // The line is expected in each row, including those where GetObject fails, so the trace shows
    // that the attempt was made.
    EXPECT_TRUE(tracer.Contains("Create IMessage from IExchExtCallback"));
    EXPECT_EQ(Lines("ProcessMessage"), 0u) << "nothing scanned";
  }
  EXPECT_EQ(scans, 0);
}

TEST_F(ProcessorTest, ExtensionCallbackMessageIsScannedAsBeingRead) {
  LocalScanner scanner;
  SubjectLog log;
  scanner.body = [&](IMailMessage* m) { return log.Note(m); };
  auto processor = Processor(&scanner, {}, session.session);
  ComPtr<FakeCallback> callback;
  ASSERT_EQ(com::CreateComObject(callback.Ref()), com::S_OK);
  ComPtr<FakeCallback> store;  // any object: only let go
  ASSERT_EQ(com::CreateComObject(store.Ref()), com::S_OK);
  const ComPtr<mapi::IMessage> plain = session.Open(session.AddEml("plain.eml"));
  callback->object = ComPtr<com::IUnknown>(plain.Get());
  // The cast names the interface through which the object is turned into an IUnknown.
  callback->store = ComPtr<com::IUnknown>(static_cast<outlook::IExchExtCallback*>(store.Get()));
  EXPECT_EQ(processor->ProcessExchExtCallback(callback.Get()), zyn::sOk);
  EXPECT_EQ(log.subjects, (std::vector<std::string>{"Report"}));
  callback->store = nullptr;
  // The store given by GetObject was let go: only the test holds it now.
  EXPECT_EQ(store->AddRef(), 2u);
  // Balances the AddRef in the check above.
  store->Release();
}

}  // namespace
}  // namespace plugins::mail_processing
