// CAddin over the mail client stand-in and fakes of the message processor,
// the background queue and the scan decision: both version roads, the
// rollback of a failed connection, teardown order, and the handlers with
// their re-entrancy rules.
#include "plugins/mail_processing/addin/addin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/message_queue.h"
#include "platform/mail_client/mail_client.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/test_mail.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/file_time.h"
#include "platform/win/system/time_zone.h"
#include "plugins/mail_processing/testing/product_world.h"
#include "testing/tracers.h"

namespace plugins::mail_processing {
namespace {

using com::ComPtr;
using Log = std::vector<std::string>;

// Widens or narrows one character at a time with no code-page step, so both helpers hold only for
// ASCII text such as hex entry ids, version strings and add-in captions in these tests.
std::u16string Wide(std::string_view s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

// The local time now plus `seconds`, as the object model gives times.
com::DATE LocalNowPlus(int64_t seconds) {
  // A FILETIME counts 100 ns units, so a second is 10,000,000 of them: LocalNowPlus(-2) takes
  // 20,000,000 off the local count. The sum is made in int64_t because a negative offset would not
  // survive unsigned arithmetic as written; only the result goes back to uint64_t.
  win::FILETIME utc{}, local{};
  win::GetSystemTimeAsFileTime(&utc);
  EXPECT_TRUE(win::FileTimeToLocalFileTime(&utc, &local));
  return com::DateFromFileTime(
      static_cast<uint64_t>(static_cast<int64_t>(win::FileTimeToUint64(local)) + seconds * 10'000'000));
}

// The tests flip these flags while the add-in is connected, and the next event sees the new value
// because nothing is cached here. A kind other than kRead or kSend is answered with `receive`.
class FakeDecision final : public IScanDecision {
 public:
  bool IsNeedScan(CheckKind kind) override {
    return kind == CheckKind::kRead ? read : kind == CheckKind::kSend ? send : receive;
  }
  bool read = true, receive = true, send = true;
};

// Records each check as "read:<id>" or "send:<id>" (the id as stored), and
// can run a test's code inside a check (where the real one pumps).
class FakeChecker final : public IMessageChecker {
 public:
  // `log` is borrowed and shared with the other fakes, so that one list gives the order of events
  // across all of them. It must outlive the checker.
  explicit FakeChecker(Log* log) : m_log(log) {}
  zyn::result_t CheckMessage(mapi::IMessage* message, bool incoming) override {
    mapi::SPropValue* value = nullptr;
    std::string id = "?";
    // The id comes from the message itself, which proves that the add-in passed on the right one.
    // The binary value is turned into hex so that it compares with the ids the store gave out; "?"
    // stays when the property cannot be read. The bytes are copied before the buffer is freed.
    if (com::SUCCEEDED(mapi::HrGetOneProp(message, mapi::PR_ENTRYID, &value))) {
      id = mapi::ToHex(std::vector<uint8_t>(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb));
      mapi::MAPIFreeBuffer(value);
    }
    m_log->push_back(std::string(incoming ? "check read:" : "check send:") + id);
    if (during) {
      // Taken out before it runs: the hook is meant for a single check, and the local object keeps
      // the callable alive even if the hook assigns `during` again while running.
      auto hook = std::move(during);
      hook();
    }
    // Results are used up front to back, one for each check, and after that a check succeeds. With
    // results = {eUnexpected} the first check fails and the second returns sOk. The result is
    // taken after the hook, so a check nested in the hook would take the earlier one.
    if (!results.empty()) {
      const zyn::result_t r = results.front();
      results.erase(results.begin());
      return r;
    }
    return zyn::sOk;
  }
  // As the real processor: the call-back's object, checked as a message
  // being read.
  zyn::result_t CheckExchExtCallback(outlook::IExchExtCallback* callback) override {
    ComPtr<mapi::IMAPIProp> object;
    ComPtr<mapi::IMessage> message;
    // Three ways to have no message: the call fails, it succeeds with a null object, or the object
    // is not an IMessage. The line logged for them starts with "check " too, so Checks() would
    // show it.
    if (com::FAILED(callback->GetObject(nullptr, object.Ref())) || !object || com::FAILED(object.As(message))) {
      m_log->push_back("check read: no message");
      return zyn::eUnexpected;
    }
    // Going through CheckMessage lets `during` and `results` work for reads that come from the
    // extension as well, and logs them in the same form.
    return CheckMessage(message.Get(), true);
  }
  std::function<void()> during;
  std::vector<zyn::result_t> results;

 private:
  Log* m_log;
};

// Keeps the contract of the real queue without a thread: a test plays the background scan by
// setting `current`, and `queue` shows what would be waiting. Start and SignalStop only leave a
// log line, and Start also makes HasThread true.
class FakeQueue final : public IBackgroundQueue {
 public:
  explicit FakeQueue(Log* log) : m_log(log) {}
  ~FakeQueue() override { m_log->push_back("queue destroyed"); }
  mapi::HRESULT MapiStatus() const noexcept override { return status; }
  bool HasThread() const noexcept override { return started; }
  void Start() override {
    m_log->push_back("thread started");
    started = true;
  }
  void SignalStop() override { m_log->push_back("stop signalled"); }
  void AddMessage(std::u16string_view id) override {
    // Ids are compared in canonical upper case, so "00ab7f" and "00AB7F" are one entry. An id that
    // is being scanned or is already waiting is dropped, which keeps the queue free of duplicates.
    const std::u16string key = CanonicalEntryId(id);
    if (key == current || std::find(queue.begin(), queue.end(), key) != queue.end()) return;
    queue.push_back(key);
  }
  QueueRemoval RemoveMessage(std::u16string_view id) override {
    const std::u16string key = CanonicalEntryId(id);
    // The current message is tested first, since kCurrent must win and leave the queue as it is.
    // Otherwise std::erase removes all equal entries and its count tells kRemoved from kNotQueued.
    if (key == current) return QueueRemoval::kCurrent;
    const auto n = std::erase(queue, key);
    return n != 0 ? QueueRemoval::kRemoved : QueueRemoval::kNotQueued;
  }
  mapi::HRESULT status = com::S_OK;
  bool started = false;
  // Compared exactly with canonical keys, so a test must store an upper-case id here. Empty stands
  // for no scan running.
  std::u16string current;
  std::vector<std::u16string> queue;

 private:
  Log* m_log;
};

class AddinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is made current before a client exists, so that ids from AddMessage can be opened
    // through it. The last message is an empty MessageData: it has no sender name, which the tests
    // of the failing sender check depend on.
    m_store = mapi::Store::Create();
    mapi::SetCurrentStore(m_store);
    m_plain = Wide(m_store->AddMessage(mapi::LoadEml(Mail("plain.eml"))));
    m_attachment = Wide(m_store->AddMessage(mapi::LoadEml(Mail("attachment.eml"))));
    m_signed = Wide(m_store->AddMessage(mapi::LoadEml(Mail("signed.eml"))));
    m_noSender = Wide(m_store->AddMessage(std::make_shared<mapi::MessageData>()));
  }
  void TearDown() override {
    // The client ends while its store is still the current one. A test that failed half-way may
    // leave it alive until here.
    m_client.reset();
    mapi::SetCurrentStore(nullptr);
  }
  static std::string Mail(const char* name) { return mapi::testing::ReadMail(ZYN_TESTING_MAIL_DIR, name); }

  AddinServices Services() {
    AddinServices s;
    s.registerModules = [this] { m_log.push_back("register"); };
    s.deleteStaleTempFiles = [this] { m_log.push_back("temp files"); };
    // The pointer handed out carries a deleter that frees nothing and only logs, so "mapi
    // released" marks the moment the last copy is dropped. `keep` holds the real owner until then.
    // The settings and the processor below use the same pattern.
    s.loadMapi = [this] {
      m_log.push_back("mapi loaded");
      return std::shared_ptr<const MapiFunctionTable>(
          LinkedMapiFunctionTable().get(),
          [this, keep = LinkedMapiFunctionTable()](auto*) { m_log.push_back("mapi released"); });
    };
    s.getTracer = [this] { return zyn::objptr_t<zyn::ITracer>(&m_tracer); };
    s.createSettings = [this] {
      m_log.push_back("settings");
      return std::shared_ptr<IScanDecision>(m_decision.get(),
                                            [this, keep = m_decision](auto*) { m_log.push_back("settings released"); });
    };
    s.createExchClientExt = [this](IExchClientExt** out) {
      m_log.push_back("extension");
      CExchClientExt* ext = nullptr;
      const com::HRESULT hr = com::CreateComObject(&ext);
      if (com::SUCCEEDED(hr)) {
        // m_ext takes a reference of its own beside the one given to the add-in, so the tests can
        // reach the extension. On the newer road this function is not called and m_ext stays null.
        m_ext = ComPtr<CExchClientExt>(ext);
        *out = ext;  // the creation's reference
      }
      return hr;
    };
    // The deleter also captures `token`, so the loader token lives as long as the processor. On
    // release the log line is written first and the captured token goes afterwards, which puts
    // "processor released" before "loader released". The MAPI table is not kept here, so it can be
    // released earlier than the processor.
    s.createMessageProcessor = [this](std::shared_ptr<void> token, auto, com::ComPtr<mapi::IMAPISession> ui) {
      m_log.push_back(ui ? "processor with ui session" : "processor without ui session");
      return std::shared_ptr<IMessageChecker>(
          m_checker.get(), [this, token, keep = m_checker](auto*) { m_log.push_back("processor released"); });
    };
    s.createAsyncProcessor = [this](auto, auto, auto, auto) {
      m_log.push_back("async processor");
      auto queue = std::make_unique<FakeQueue>(&m_log);
      queue->status = m_mapiStatus;
      // A borrowed view for the tests. The add-in owns the queue, so m_queue must not be used
      // after Disconnect, when the queue has been destroyed.
      m_queue = queue.get();
      return std::unique_ptr<IBackgroundQueue>(std::move(queue));
    };
    s.releaseLoader = [this] { m_log.push_back("loader released"); };
    s.productCaption = [this] { return m_caption; };
    return s;
  }

  // A client of `version` with the add-in connected on its thread.
  com::HRESULT Connect(const char16_t* version, std::function<void()> beforeConnect = {}) {
    m_client = std::make_unique<mail_client::MailClient>(mail_client::Options{.version = version});
    // A failed ASSERT inside the lambda leaves only the lambda. Starting from E_UNEXPECTED makes
    // Connect report a failure in that case instead of a success that never happened.
    com::HRESULT hr = com::E_UNEXPECTED;
    m_client->Run([&] {
      ASSERT_EQ(CAddin::Create(Services(), m_addin.Ref()), com::S_OK);
      // Runs with the add-in created but not yet connected, on the client's thread: the place to
      // set up what the add-in should find already open when it connects.
      if (beforeConnect) beforeConnect();
      hr = m_client->Connect(m_addin.Get());
      if (m_ext) m_client->LoadExtension(m_ext.Get());
    });
    return hr;
  }
  void Disconnect() {
    m_client->Run([&] {
      // The extension is unloaded and its reference dropped before the add-in is disconnected, and
      // the add-in's own reference is released last. All of it runs on the client's thread, so the
      // teardown does too. The same path serves the road that has no extension.
      m_client->UnloadExtension();
      m_ext = nullptr;
      EXPECT_EQ(m_client->Disconnect(), com::S_OK);
      m_addin = nullptr;
    });
  }
  std::vector<std::string> Checks() const {
    std::vector<std::string> checks;
    for (const auto& line : m_log)
      if (line.rfind("check ", 0) == 0) checks.push_back(line);
    return checks;
  }
  size_t Lines(std::string_view part, uint32_t level) const {
    size_t n = 0;
    // The comparison adds 0 or 1 for each record, and the level must match exactly. An empty
    // `part` is found in any text, so Lines("", level) counts all records of that level.
    for (const auto& r : m_tracer.records()) n += r.level == level && r.text.find(part) != std::string::npos;
    return n;
  }

  testing::ProductWorld m_world;  // the extension takes the loader's tracer
  zyn::testing::CapturingTracer m_tracer;
  std::shared_ptr<mapi::Store> m_store;
  std::u16string m_plain, m_attachment, m_signed, m_noSender;
  Log m_log;
  std::shared_ptr<FakeDecision> m_decision = std::make_shared<FakeDecision>();
  std::shared_ptr<FakeChecker> m_checker = std::make_shared<FakeChecker>(&m_log);
  FakeQueue* m_queue = nullptr;
  // Copied into the queue when the add-in creates it, so a test must set it before Connect.
  mapi::HRESULT m_mapiStatus = com::S_OK;
  // Left empty, it plays a product that cannot be reached.
  std::optional<std::u16string> m_caption;
  std::unique_ptr<mail_client::MailClient> m_client;
  ComPtr<CAddin> m_addin;
  ComPtr<CExchClientExt> m_ext;
};

TEST(AddinHelpers, MajorVersionAndEntryIdTexts) {
  struct Row {
    const char16_t* text;
    // 0 stands for a version that gives no usable major number: text without a dot ("16"), a part
    // that is no number ("x.1"), a leading zero ("0.1") or nothing at all.
    int32_t major;
  } rows[] = {{u"11.0.8217", 11}, {u"12.0.4518", 12}, {u"16.0.1", 16}, {u"16", 0}, {u"0.1", 0}, {u"x.1", 0}, {u"", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.text));
    EXPECT_EQ(GetOutlookMajorVersion(row.text), row.major);
  }
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(EntryIdToText(bytes, 3), u"00ab7f");
  EXPECT_EQ(CanonicalEntryId(u"00ab7f"), u"00AB7F");
}

TEST_F(AddinTest, VersionTableChoosesTheRoadAndTeardownRunsInOrder) {
  struct Row {
    const char16_t* version;
    // True from major version 12 on. "16" and "0.9" yield major version 0 and therefore take the
    // older road, like 11.
    bool road2007;
  } rows[] = {{u"11.0.8217", false}, {u"12.0.4518", true}, {u"16.0.1", true}, {u"16", false}, {u"0.9", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.version));
    m_log.clear();
    ASSERT_EQ(Connect(row.version), com::S_OK);
    m_client->Run([&] {
      // Application and Inbox item events are wanted on both roads. The newer event set is advised
      // only on the 2007 road, and the extension has a subscriber only on the older one, so mail
      // reaches the add-in by one of the two.
      EXPECT_EQ(m_client->Advised(outlook::DIID_ApplicationEvents), 1u);
      EXPECT_EQ(m_client->Advised(outlook::DIID_ApplicationEvents_11), row.road2007 ? 1u : 0u);
      EXPECT_EQ(m_client->Advised(outlook::DIID_ItemsEvents), 1u);
      EXPECT_EQ(m_ext ? m_ext->SubscriberCount() : 0u, row.road2007 ? 0u : 1u);
    });
    const Log expected = {"register", "temp files", "mapi loaded", "settings"};
    // Compares only the first four entries; what follows them depends on the road and is counted
    // separately below.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), m_log.begin()));
    EXPECT_EQ(std::count(m_log.begin(), m_log.end(), "extension"), row.road2007 ? 0 : 1);
    EXPECT_EQ(std::count(m_log.begin(), m_log.end(),
                         row.road2007 ? "processor with ui session" : "processor without ui session"),
              1);
    // The thread must start last, once everything it works with has been built.
    EXPECT_EQ(m_log.back(), "thread started");
    // A further reference, because Disconnect clears m_ext and the subscriber count still has to
    // be read afterwards. It is dropped inside Run, on the client's thread.
    ComPtr<CExchClientExt> ext = m_ext;
    m_log.clear();
    Disconnect();
    m_client->Run([&] {
      EXPECT_EQ(m_client->Advised(outlook::DIID_ApplicationEvents), 0u);
      EXPECT_EQ(m_client->Advised(outlook::DIID_ApplicationEvents_11), 0u);
      EXPECT_EQ(m_client->Advised(outlook::DIID_ItemsEvents), 0u);
      if (ext) {
        EXPECT_EQ(ext->SubscriberCount(), 0u);
      }
      ext = nullptr;
    });
    // The queue has to go first, since it was built on the settings, the MAPI table and the
    // processor. The loader goes last because the processor holds its token; tearing the framework
    // down earlier would pull it from under the processor.
    EXPECT_EQ(m_log,
              (Log{"queue destroyed", "settings released", "mapi released", "processor released", "loader released"}));
    m_client.reset();
  }
  // The add-in must have given back its references to the tracer after all five rounds.
  EXPECT_EQ(m_tracer.refs(), 0u);
}

TEST_F(AddinTest, NullApplicationFailsAndLeavesNothingBehind) {
  m_client = std::make_unique<mail_client::MailClient>();
  m_client->Run([&] {
    ASSERT_EQ(CAddin::Create(Services(), m_addin.Ref()), com::S_OK);
    EXPECT_EQ(m_addin->OnConnection(nullptr, outlook::ext_cm_Startup, nullptr, nullptr), com::E_FAIL);
    EXPECT_FALSE(m_addin->connected());
    EXPECT_EQ(m_client->Advised(outlook::DIID_ApplicationEvents), 0u);
    m_addin = nullptr;
  });
  // The connection fails before the extension, the processor or the queue is made, so none of them
  // appears. What had been acquired by then is released again.
  EXPECT_EQ(m_log, (Log{"register", "temp files", "mapi loaded", "settings", "settings released", "mapi released",
                        "loader released"}));
  ASSERT_FALSE(m_tracer.records().empty());
  EXPECT_EQ(m_tracer.records().back().level, zyn::ITracer::tlERR);
  EXPECT_EQ(m_tracer.refs(), 0u);
}

TEST_F(AddinTest, MapiInitialisationFailureStillConnectsWithoutAThread) {
  m_mapiStatus = mapi::MAPI_E_NOT_INITIALIZED;
  ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
  EXPECT_EQ(std::count(m_log.begin(), m_log.end(), "thread started"), 0);
  EXPECT_EQ(Lines("Failed to start async processor thread. MAPI EDK not initialized.", zyn::ITracer::tlERR), 1u);
  m_client->Run([&] { m_client->FireNewMailEx(m_plain); });
  // The queue object exists even though its thread was never started, so it can be inspected. The
  // mail is refused with an error line rather than left in a queue that nobody empties.
  EXPECT_TRUE(m_queue->queue.empty());
  EXPECT_EQ(Lines("Failed to add message to async thread queue. MAPI EDK not initialized.", zyn::ITracer::tlERR), 1u);
  // OnQuit without a thread.
  m_client->Run([&] { m_client->FireQuit(); });
  EXPECT_EQ(Lines("Async processor not started", zyn::ITracer::tlINF), 1u);
  Disconnect();
}

TEST_F(AddinTest, OpenInspectorsAreCheckedBeforeTheThreadStarts) {
  ASSERT_EQ(Connect(u"16.0.1",
                    [&] {
                      for (const auto& id : {m_plain, m_attachment}) {
                        auto item = m_client->ItemFromStore(id);
                        m_client->OpenInspector(static_cast<outlook::_MailItem*>(item.Get()));
                      }
                    }),
            com::S_OK);
  const auto started = std::find(m_log.begin(), m_log.end(), "thread started");
  // The slice runs from the first check to the start of the thread. A check made after the start
  // would be missing from it, so the comparison covers both the order of the inspectors and their
  // place before the thread.
  const Log checks(std::find(m_log.begin(), m_log.end(), "check read:" + Narrow(m_plain)), started);
  EXPECT_EQ(checks, (Log{"check read:" + Narrow(m_plain), "check read:" + Narrow(m_attachment)}));
  m_client->Run([&] { m_client->CloseInspectors(); });
  Disconnect();
}

TEST_F(AddinTest, NewMailListIsSplitAndQueued) {
  ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
  m_client->Run([&] { m_client->FireNewMailEx(u"A,,B,"); });
  // "A,,B," splits into "A", "", "B" and "": two ids are queued and each of the two empty parts
  // gives one warning.
  EXPECT_EQ(m_queue->queue, (std::vector<std::u16string>{u"A", u"B"}));
  EXPECT_EQ(Lines("Skip add message for empty entry id", zyn::ITracer::tlWRN), 2u);
  // Receiving not scanned: nothing queued.
  m_decision->receive = false;
  m_client->Run([&] { m_client->FireNewMailEx(u"C"); });
  EXPECT_EQ(m_queue->queue.size(), 2u);
  EXPECT_EQ(Lines("OnNewMailEx no need to check", zyn::ITracer::tlINF), 1u);
  Disconnect();
}

TEST_F(AddinTest, ReadCoordinatesWithTheQueueAndTheCache) {
  ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
  const std::string plain = Narrow(m_plain);
  m_client->Run([&] {
    auto item = m_client->ItemFromStore(m_plain);
    // Queued as received mail: opening it takes it out and checks it now.
    m_client->FireNewMailEx(m_plain);
    ASSERT_EQ(m_queue->queue.size(), 1u);
    m_client->OpenItem(item.Get());
    EXPECT_TRUE(m_queue->queue.empty());
    EXPECT_EQ(Checks(), Log{"check read:" + plain});
    // Read again within the window: not checked.
    m_client->FireRead(item.Get());
    EXPECT_EQ(Checks().size(), 1u);
    m_client->FireUnload(item.Get());

    // The message the background thread is scanning: not checked.
    auto other = m_client->ItemFromStore(m_attachment);
    // Set by hand to play the background scan. RemoveMessage then answers kCurrent, and the add-in
    // must leave the message alone, or it would be scanned twice at once.
    m_queue->current = m_attachment;
    m_client->OpenItem(other.Get());
    EXPECT_EQ(Checks().size(), 1u);
    EXPECT_EQ(Lines("MailItem is being currently processed in background, skipping", zyn::ITracer::tlINF), 1u);
    m_queue->current.clear();

    // A failed read check: back to the queue, and checked again next time.
    m_queue->AddMessage(m_attachment);
    // One failure only. The first read takes the id out of the queue, fails and puts it back; a
    // failed check must not count as recent, so the second read checks again, succeeds and leaves
    // the queue empty.
    m_checker->results = {zyn::eUnexpected};
    m_client->FireRead(other.Get());
    EXPECT_EQ(m_queue->queue, std::vector<std::u16string>{m_attachment});
    m_client->FireRead(other.Get());
    EXPECT_EQ(Checks(),
              (Log{"check read:" + plain, "check read:" + Narrow(m_attachment), "check read:" + Narrow(m_attachment)}));
    EXPECT_TRUE(m_queue->queue.empty());
    m_client->FireUnload(other.Get());

    // Scan on receive on, on read off: opening leaves it in the queue.
    m_decision->read = false;
    auto third = m_client->ItemFromStore(m_signed);
    m_client->FireNewMailEx(m_signed);
    m_client->FireItemLoad(static_cast<outlook::_MailItem*>(third.Get()));  // Outlook 16: attached only when read is on
    m_decision->read = true;
    // The item's events are attached while reading is scanned, and the flag is switched off
    // afterwards. The read therefore reaches the handler, which has to ask for the decision again
    // and leave the entry queued for the background thread.
    m_client->FireItemLoad(static_cast<outlook::_MailItem*>(third.Get()));
    m_decision->read = false;
    m_client->FireRead(third.Get());
    EXPECT_EQ(m_queue->queue, std::vector<std::u16string>{m_signed});
    EXPECT_EQ(Checks().size(), 3u);
    m_client->FireUnload(third.Get());
  });
  Disconnect();
}

// Events that arrive while a read check runs, fired from inside the check
// (where the real processor pumps) and from inside a call the add-in makes
// on the item.
TEST_F(AddinTest, EventsDuringAReadCheck) {
  for (bool fromItemCall : {false, true}) {
    SCOPED_TRACE(fromItemCall ? "from inside an item call" : "from inside a pumping check");
    m_log.clear();
    m_tracer.Clear();
    ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
    m_client->Run([&] {
      auto reading = m_client->ItemFromStore(m_plain);
      auto sending = m_client->ItemFromStore(m_attachment);
      auto fire = [&] {
        m_client->FireNewMailEx(m_signed);  // new mail: queued anyway
        // False means that the send is not cancelled, although the message could not be checked on
        // the spot.
        EXPECT_FALSE(m_client->FireItemSend(static_cast<outlook::_MailItem*>(sending.Get())));
      };
      if (fromItemCall) {
        // The add-in reads Saved after readInProgress is set.
        reading->SetCallHook([&](std::u16string_view member) {
          if (member == u"Saved") {
            // Cleared before firing, so that a later read of Saved on this item does not send the
            // events a second time.
            reading->SetCallHook(nullptr);
            fire();
          }
        });
      } else {
        m_checker->during = [&] {
          // What the pumping wait would run: posted events, nested.
          win::HANDLE done = win::CreateEventW(nullptr, true, false, nullptr);
          m_client->Post(fire);
          m_client->Post([&] { win::SetEvent(done); });
          com::DWORD index = 0;
          EXPECT_EQ(com::CoWaitForMultipleHandles(0, win::INFINITE, 1, &done, &index), com::S_OK);
          win::CloseHandle(done);
        };
      }
      m_client->OpenItem(reading.Get());
      m_client->FireUnload(reading.Get());
    });
    // The send was not checked nested: queued for the background thread.
    EXPECT_EQ(Checks(), Log{"check read:" + Narrow(m_plain)});
    // The order shows the order of events: the new mail was fired first, the send second.
    EXPECT_EQ(m_queue->queue, (std::vector<std::u16string>{m_signed, m_attachment}));
    EXPECT_EQ(
        Lines("OnItemSend: Item read is already processing a message, the sent message is queued", zyn::ITracer::tlWRN),
        1u);
    // A read re-entering while a send is checked is skipped.
    m_client->Run([&] {
      auto sending = m_client->ItemFromStore(m_attachment);
      auto reading = m_client->ItemFromStore(m_plain);
      m_checker->during = [&] {
        // The skipped read returns S_OK, not an error, so the client carries on; the trace line
        // counted below is what shows the skip.
        EXPECT_EQ(m_addin->ItemRead(static_cast<outlook::_MailItem*>(reading.Get())), com::S_OK);
      };
      m_client->FireItemSend(static_cast<outlook::_MailItem*>(sending.Get()));
    });
    EXPECT_EQ(Lines("Item send is already processing this message", zyn::ITracer::tlINF), 1u);
    Disconnect();
    m_client.reset();
  }
}

TEST_F(AddinTest, UnsavedSendDecisionTable) {
  ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
  struct Row {
    const char* name;
    // The row's inputs are isSigned, saved and justCreatedBefore. `saves` is the number of Save
    // calls expected, and `line` must be traced exactly once at `level`.
    bool isSigned;
    bool saved;
    bool justCreatedBefore;
    int saves;
    const char* line;
    uint32_t level;
  } rows[] = {
      {"saved: no save", false, true, false, 0, "OnItemSend: checking message..", zyn::ITracer::tlINF},
      {"unsaved plain: saved first", false, false, false, 1, "OnItemSend: Mail item is not saved, save it",
       zyn::ITracer::tlINF},
      {"unsaved signed: not saved", true, false, false, 0, "Skip save cause signed/encrypted message",
       zyn::ITracer::tlWRN},
      {"unsaved, skipped on read as just created", false, false, true, 0,
       "Skip save for just created item from another application", zyn::ITracer::tlWRN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_tracer.Clear();
    m_client->Run([&] {
      auto item = m_client->ItemFromStore(row.isSigned ? m_signed : m_plain);
      if (row.justCreatedBefore) {
        // Read while just created (a message another program made): its
        // creation time is kept, and the send does not save it.
        item->SetCreationTime(LocalNowPlus(0));
        // Both conditions are needed: an unsent item created just now counts as being composed,
        // while a sent one would be checked.
        item->SetSent(false);
        m_addin->ItemRead(static_cast<outlook::_MailItem*>(item.Get()));
        EXPECT_EQ(Lines("skip check on read. Message just created", zyn::ITracer::tlINF), 1u);
      }
      item->SetSaved(row.saved);
      // The client passes in a cancel flag that is already true. Getting it back unchanged shows
      // that the handler does not write to it.
      const bool cancel = m_client->FireItemSend(static_cast<outlook::_MailItem*>(item.Get()), true);
      EXPECT_TRUE(cancel);  // passed through untouched
      EXPECT_EQ(item->SaveCount(), row.saves);
      EXPECT_EQ(Lines(row.line, row.level), 1u);
    });
  }
  // One check for each row, so skipping the save never skips the scan. The read in the last row
  // adds none, because it was skipped as just created.
  EXPECT_EQ(Checks().size(), std::size(rows));
  Disconnect();
}

TEST_F(AddinTest, ReadItemWithoutSenderNameIsNotChecked) {
  ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
  m_client->Run([&] {
    auto item = m_client->ItemFromStore(m_noSender);
    EXPECT_EQ(m_addin->ItemRead(static_cast<outlook::_MailItem*>(item.Get())), com::E_FAIL);
  });
  EXPECT_TRUE(Checks().empty());
  EXPECT_GE(Lines("0x80000051", zyn::ITracer::tlERR), 1u);
  Disconnect();
}

TEST_F(AddinTest, JustCreatedComparesUtcWithinAWindowOnBothSides) {
  ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
  struct Row {
    const char* name;
    // Added to the current local time. An hour either way falls outside the window, so a
    // comparison that mixed local time with UTC would show up in these rows wherever the zone is
    // an hour off. The last row shows that a sent message is checked whatever its creation time.
    int64_t offsetSeconds;
    bool sent;
    bool checked;
  } rows[] = {
      {"composed now: skipped", 0, false, false},
      {"an hour ahead", 3600, false, true},
      {"an hour behind", -3600, false, true},
      {"received now: always checked", 0, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.clear();
    m_client->Run([&] {
      auto item = m_client->ItemFromStore(m_attachment);
      item->SetCreationTime(LocalNowPlus(row.offsetSeconds));
      item->SetSent(row.sent);
      m_addin->ItemRead(static_cast<outlook::_MailItem*>(item.Get()));
    });
    EXPECT_EQ(Checks().size(), row.checked ? 1u : 0u);
    // The next row reads the same message: a new add-in has a new cache.
    Disconnect();
    // Done after the last row as well, which is why one more Disconnect follows the loop.
    ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
  }
  Disconnect();
}

TEST_F(AddinTest, SameMailOnBothRoadsIsQueuedAndReadCheckedOnce) {
  ASSERT_EQ(Connect(u"11.0.8217"), com::S_OK);
  m_client->Run([&] {
    ASSERT_TRUE(m_ext);
    // Delivery through the extension (lower-case id) and the Inbox's item
    // event (the object model's upper-case id).
    EXPECT_EQ(m_client->ExtensionDelivery(m_plain), com::S_FALSE);
    auto item = m_client->ItemFromStore(m_plain);
    m_client->FireNewMailEx(m_plain);
    EXPECT_EQ(m_queue->queue, std::vector<std::u16string>{m_plain});
    // Read through the extension: taken out of the queue and checked once.
    EXPECT_EQ(m_client->ExtensionRead(m_plain), com::S_FALSE);
    EXPECT_EQ(m_client->ExtensionRead(m_plain), com::S_FALSE);
    EXPECT_TRUE(m_queue->queue.empty());
  });
  // The second read is stopped by the memory of recent checks, not by the queue, which was already
  // empty: one check and one trace line for two reads.
  EXPECT_EQ(Checks(), Log{"check read:" + Narrow(m_plain)});
  EXPECT_EQ(Lines("was recently checked on read, skipping", zyn::ITracer::tlINF), 1u);
  Disconnect();
}

TEST_F(AddinTest, OptionsPageDependsOnTheProduct) {
  ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
  m_client->Run([&] {
    ComPtr<mail_client::Pages> pages;
    com::CreateComObject(pages.Ref());
    m_client->FireOptionsPagesAdd(pages.Get());
    // Set while the add-in is connected. The caption is asked for each time the options pages are
    // added, so the second request already gets the product's page without a reconnect.
    m_caption = u"Mail protection";
    m_client->FireOptionsPagesAdd(pages.Get());
    ASSERT_EQ(pages->added.size(), 2u);
    EXPECT_EQ(pages->added[0].progId, kPageUnableToConnectProgId);
    EXPECT_EQ(pages->added[0].caption, kDefaultPagesCaption);
    EXPECT_EQ(pages->added[1].progId, kPageAntivirusProgId);
    EXPECT_EQ(pages->added[1].caption, u"Mail protection");
  });
  Disconnect();
}

TEST_F(AddinTest, AddedItemsQuitAndNonMailItems) {
  ASSERT_EQ(Connect(u"16.0.1"), com::S_OK);
  m_client->Run([&] {
    // A new item in the Inbox: queued as received mail; a read re-entering
    // while it is handled is skipped.
    auto added = m_client->ItemFromStore(m_plain);
    auto other = m_client->ItemFromStore(m_attachment);
    // Two seconds old still counts as new mail. The second item keeps the creation time it has in
    // the store and is turned away as old.
    added->SetCreationTime(LocalNowPlus(-2));
    added->SetCallHook([&](std::u16string_view member) {
      if (member == u"EntryID") {
        added->SetCallHook(nullptr);
        // The read concerns a different item and is still skipped: the guard covers the handler as
        // a whole, not a single message.
        EXPECT_EQ(m_addin->ItemRead(static_cast<outlook::_MailItem*>(other.Get())), com::S_OK);
      }
    });
    m_client->FireItemAdd(static_cast<outlook::_MailItem*>(added.Get()));
    EXPECT_EQ(m_queue->queue, std::vector<std::u16string>{m_plain});
    EXPECT_EQ(Lines("Item add is already processing this message", zyn::ITracer::tlINF), 1u);
    // An old item moved into the Inbox is no new mail.
    m_client->FireItemAdd(static_cast<outlook::_MailItem*>(other.Get()));
    EXPECT_EQ(Lines("It is not new mail item. Skip it", zyn::ITracer::tlINF), 1u);
    EXPECT_EQ(m_queue->queue.size(), 1u);

    // A non-mail item loaded or added: one level-300 line each, nothing else.
    ComPtr<mail_client::Pages> notMail;
    com::CreateComObject(notMail.Ref());
    // Counts all error lines so far. The later comparison with errors + 2 allows one line for the
    // load and one for the add, and nothing more.
    const size_t errors = Lines("", zyn::ITracer::tlERR);
    m_client->FireItemLoad(static_cast<outlook::PropertyPages*>(notMail.Get()));
    m_client->FireItemAdd(static_cast<outlook::PropertyPages*>(notMail.Get()));
    EXPECT_EQ(Lines("", zyn::ITracer::tlERR), errors + 2);
    EXPECT_EQ(m_queue->queue.size(), 1u);

    // Quit only signals the thread.
    m_client->FireQuit();
  });
  EXPECT_TRUE(Checks().empty());
  // The stop signal is the last entry, so quitting does not destroy the queue; that is left to the
  // disconnection.
  EXPECT_EQ(m_log.back(), "stop signalled");
  EXPECT_EQ(Lines("Stop of async processor thread prepared", zyn::ITracer::tlINF), 1u);
  Disconnect();
}

TEST_F(AddinTest, Outlook15SkipsSavingAMessageWhoseSenderTestFailed) {
  ASSERT_EQ(Connect(u"15.0.4420"), com::S_OK);
  m_client->Run([&] {
    auto item = m_client->ItemFromStore(m_noSender);
    // Read: the sender test fails, the id is remembered.
    EXPECT_EQ(m_addin->ItemRead(static_cast<outlook::_MailItem*>(item.Get())), com::E_FAIL);
    // Sent unsaved right after: not saved (the client would crash), still checked.
    item->SetSaved(false);
    m_client->FireItemSend(static_cast<outlook::_MailItem*>(item.Get()));
    EXPECT_EQ(item->SaveCount(), 0);
  });
  EXPECT_EQ(Lines("Skip save cause error in office 2013", zyn::ITracer::tlWRN), 1u);
  // Only the save is left out. The message is still scanned on sending, and the failed read had
  // added no check of its own.
  EXPECT_EQ(Checks(), Log{"check send:" + Narrow(m_noSender)});
  Disconnect();
}

}  // namespace
}  // namespace plugins::mail_processing
