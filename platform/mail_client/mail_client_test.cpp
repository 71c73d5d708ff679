// The mail client stand-in: its object model over the MAPI store, events by
// DISPID on its own thread, the add-in connection and re-entrance.
#include "platform/mail_client/mail_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/message_queue.h"
#include "platform/mapi/store.h"
#include "platform/mapi/testing/test_mail.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/wait.h"

namespace {

using com::ComPtr;
using com::HRESULT;
using com::S_OK;

// Widens byte by byte with no UTF-8 decoding, so it is right for ASCII only. The entry ids passed
// through it are hexadecimal digits, which keep their values.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A sink object of dispinterface `Iid` that records the events it gets.
template <const com::IID& Iid>
class Recorder final : public com::ComObject<Recorder<Iid>, com::ISupportErrorInfo> {
 public:
  // One table of handlers serves every `Iid`, and the sink picks the entry by DISPID. A DISPID has
  // meaning only within its dispinterface: 0xF001 is Read here, but it is also the number of
  // ItemAdd in ItemsEvents. The handlers capture `this`, so they are usable only while the
  // recorder lives.
  Recorder()
      : m_sink(static_cast<com::ISupportErrorInfo*>(this), Iid,
               {{outlook::kDispNewMailEx,
                 {com::VT_BSTR},
                 [this](std::span<com::VARIANT> a, com::VARIANT*) {
                   // The text is copied and recorded before `onEvent` runs, so a callback that
                   // looks at `seen` already finds its own event there.
                   seen.push_back(u"NewMailEx:" + std::u16string(a[0].bstrVal));
                   if (onEvent) onEvent();
                   return S_OK;
                 }},
                {outlook::kDispItemSend,
                 {com::VT_DISPATCH, com::VT_BOOL | com::VT_BYREF},
                 [this](std::span<com::VARIANT> a, com::VARIANT*) {
                   // The flag is set whatever value came in, so a FireItemSend called with its
                   // default of false returns true only if the by-reference argument travels back.
                   seen.push_back(u"ItemSend");
                   *a[1].pboolVal = com::VARIANT_TRUE;
                   return S_OK;
                 }},
                {outlook::kDispRead, {}, [this](std::span<com::VARIANT>, com::VARIANT*) {
                   seen.push_back(u"Read");
                   return S_OK;
                 }}}) {}
  HRESULT InterfaceSupportsErrorInfo(const com::IID&) noexcept override { return S_OK; }
  com::DispEventSink& sink() { return m_sink; }
  // Filled in order of arrival on the user-interface thread. The test thread reads it only after a
  // Run has returned.
  std::vector<std::u16string> seen;
  std::function<void()> onEvent;

 private:
  com::DispEventSink m_sink;
};

class MailClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_store = mapi::Store::Create();
    // Must come before a test constructs its client, because the client logs its session on to
    // whichever store is current at that moment.
    mapi::SetCurrentStore(m_store);
    m_id = Wide(m_store->AddMessage(mapi::LoadEml(mapi::testing::ReadMail(ZYN_TESTING_MAIL_DIR, "plain.eml"))));
  }
  // Runs after the test body, whose local client has by then ended its thread, so the store stays
  // current for the client's whole life.
  void TearDown() override { mapi::SetCurrentStore(nullptr); }
  std::shared_ptr<mapi::Store> m_store;
  std::u16string m_id;
};

TEST_F(MailClientTest, ObjectModelReachesTheStoreOnTheUiThread) {
  // Taken before the client exists and compared after its scope closes, so a reference leaked by
  // the client or by the calls below shows up as a higher count.
  const long objects = com::LiveComObjectCount();
  {
    mail_client::MailClient client({.version = u"12.0.4518"});
    // Run waits for the lambda, which makes capturing locals by reference valid. A failing ASSERT
    // inside leaves only the lambda, and the test goes on after Run.
    client.Run([&] {
      EXPECT_TRUE(client.OnUiThread());
      com::BSTR version = nullptr;
      ASSERT_EQ(client.Application()->get_Version(&version), S_OK);
      EXPECT_EQ(std::u16string_view(version), u"12.0.4518");
      com::SysFreeString(version);

      ComPtr<outlook::_NameSpace> ns;
      com::BSTR mapiName = com::SysAllocString(u"MAPI");
      ASSERT_EQ(client.Application()->GetNamespace(mapiName, ns.Ref()), S_OK);
      com::SysFreeString(mapiName);
      ComPtr<outlook::MAPIFolder> inbox;
      // Only folder 6, the Inbox, is offered, so 3 is refused.
      EXPECT_EQ(ns->GetDefaultFolder(3, inbox.Ref()), com::E_INVALIDARG);
      ASSERT_EQ(ns->GetDefaultFolder(outlook::olFolderInbox, inbox.Ref()), S_OK);
      ComPtr<com::IUnknown> session;
      ASSERT_EQ(ns->get_MAPIOBJECT(session.Ref()), S_OK);
      ComPtr<mapi::IMAPISession> typed;
      EXPECT_EQ(session.As(typed), S_OK);

      auto item = client.ItemFromStore(m_id);
      ASSERT_TRUE(item);
      com::BSTR id = nullptr;
      ASSERT_EQ(item->get_EntryID(&id), S_OK);
      EXPECT_EQ(std::u16string_view(id), m_id);  // upper-case hex, as stored
      com::SysFreeString(id);
      ComPtr<com::IUnknown> message;
      ASSERT_EQ(item->get_MAPIOBJECT(message.Ref()), S_OK);
      ComPtr<mapi::IMessage> typedMessage;
      EXPECT_EQ(message.As(typedMessage), S_OK);

      // Inspectors count from 1.
      client.OpenInspector(static_cast<outlook::_MailItem*>(item.Get()));
      ComPtr<outlook::_Inspectors> inspectors;
      ASSERT_EQ(client.Application()->get_Inspectors(inspectors.Ref()), S_OK);
      ComPtr<outlook::_Inspector> inspector;
      EXPECT_EQ(inspectors->Item(com::Variant(int32_t{0}), inspector.Ref()), com::DISP_E_BADINDEX);
      ASSERT_EQ(inspectors->Item(com::Variant(int32_t{1}), inspector.Ref()), S_OK);
      ComPtr<com::IDispatch> current;
      ASSERT_EQ(inspector->get_CurrentItem(current.Ref()), S_OK);
      ComPtr<outlook::_MailItem> mail;
      EXPECT_EQ(current.As(mail), S_OK);

      // A new item gets its entry id when saved.
      auto draft = client.NewItem();
      com::VARIANT_BOOL saved = com::VARIANT_TRUE;
      ASSERT_EQ(draft->get_Saved(&saved), S_OK);
      EXPECT_EQ(saved, com::VARIANT_FALSE);
      EXPECT_EQ(draft->get_MAPIOBJECT(message.Ref()), mapi::MAPI_E_NOT_FOUND);
      ASSERT_EQ(draft->Save(), S_OK);
      EXPECT_FALSE(draft->EntryId().empty());
      // The id is narrowed back to bytes for the store's lookup, the reverse of Wide and lossless
      // for hexadecimal digits.
      EXPECT_TRUE(m_store->FindMessage(std::string(draft->EntryId().begin(), draft->EntryId().end())));
      client.CloseInspectors();
    });
  }
  EXPECT_EQ(com::LiveComObjectCount(), objects);
}

TEST_F(MailClientTest, EventsArriveByDispidAndReenterFromAPumpingWait) {
  mail_client::MailClient client;
  ComPtr<Recorder<outlook::DIID_ApplicationEvents_11>> app11;
  ComPtr<Recorder<outlook::DIID_ApplicationEvents>> app;
  int depth = 0, deepest = 0;
  client.Run([&] {
    // The recorders are created and advised on the user-interface thread, where their handlers
    // will be called.
    com::CreateComObject(app11.Ref());
    com::CreateComObject(app.Ref());
    ASSERT_EQ(app11->sink().Advise(client.Application()), S_OK);
    ASSERT_EQ(app->sink().Advise(client.Application()), S_OK);
    EXPECT_EQ(client.Advised(outlook::DIID_ApplicationEvents_11), 1u);
    EXPECT_EQ(client.Advised(outlook::DIID_ApplicationEvents), 1u);
  });
  // Inside the first event's handler, a second event is posted and the
  // handler pumps (as a synchronous check does): the second one runs nested.
  app11->onEvent = [&] {
    // A raises `depth` to 1 and is still waiting when B raises it to 2. Had B run only after A
    // returned, `deepest` would stay at 1.
    deepest = std::max(deepest, ++depth);
    // Only the first event pumps. B finds two entries in `seen` and returns at once, which ends
    // the nesting.
    if (app11->seen.size() == 1) {
      win::HANDLE done = win::CreateEventW(nullptr, true, false, nullptr);
      // Order matters: B is queued ahead of the call that signals `done`, so B has been handled
      // before the wait can end. The second call refers to the local `done`, which stays valid
      // because the wait has no timeout.
      client.Post([&] { client.FireNewMailEx(u"B"); });
      client.Post([&] { win::SetEvent(done); });
      com::DWORD index = 0;
      // This wait dispatches the thread's queued calls. A plain blocking wait would hang, since
      // SetEvent has to run on this same thread.
      EXPECT_EQ(com::CoWaitForMultipleHandles(0, win::INFINITE, 1, &done, &index), S_OK);
      win::CloseHandle(done);
    }
    --depth;
  };
  // Post returns without waiting, so the test thread can queue the ItemSend call while A is still
  // being handled.
  client.Post([&] { client.FireNewMailEx(u"A"); });
  bool cancelled = false;
  client.Run([&] {
    auto item = client.ItemFromStore(m_id);
    cancelled = client.FireItemSend(static_cast<outlook::_MailItem*>(item.Get()));
  });
  // That call ran inside A's pumping wait, after A had posted B: a call
  // posted now runs after B.
  client.Run([] {});
  EXPECT_EQ(app11->seen, (std::vector<std::u16string>{u"NewMailEx:A", u"NewMailEx:B"}));
  EXPECT_EQ(deepest, 2);
  EXPECT_EQ(app->seen, std::vector<std::u16string>{u"ItemSend"});
  EXPECT_TRUE(cancelled);  // what the handler left in the by-reference flag
  client.Run([&] {
    EXPECT_EQ(app11->sink().Unadvise(client.Application()), S_OK);
    EXPECT_EQ(app->sink().Unadvise(client.Application()), S_OK);
    EXPECT_EQ(client.Advised(outlook::DIID_ApplicationEvents_11), 0u);
  });
}

TEST_F(MailClientTest, ItemHookFiresAnEventFromInsideACall) {
  mail_client::MailClient client;
  client.Run([&] {
    auto item = client.ItemFromStore(m_id);
    ComPtr<Recorder<outlook::DIID_ItemEvents>> reader;
    com::CreateComObject(reader.Ref());
    // MailItem inherits IUnknown through more than one interface, so the cast names the one to
    // convert through.
    ASSERT_EQ(reader->sink().Advise(static_cast<outlook::_MailItem*>(item.Get())), S_OK);
    // The hook runs at the start of get_Saved, so Read reaches the recorder before that call has
    // returned. Other members pass through the hook without firing anything.
    item->SetCallHook([&](std::u16string_view member) {
      if (member == u"Saved") client.FireRead(item.Get());
    });
    // The failure is tied to one member name: get_Saved still succeeds while get_EntryID returns
    // E_FAIL.
    item->FailMember(u"EntryID", com::E_FAIL);
    com::VARIANT_BOOL saved = 0;
    EXPECT_EQ(item->get_Saved(&saved), S_OK);
    com::BSTR id = nullptr;
    EXPECT_EQ(item->get_EntryID(&id), com::E_FAIL);
    EXPECT_EQ(reader->seen, std::vector<std::u16string>{u"Read"});
    // The hook holds references to locals of this lambda, so it is removed before they go out of
    // scope.
    item->SetCallHook(nullptr);
    EXPECT_EQ(reader->sink().Unadvise(static_cast<outlook::_MailItem*>(item.Get())), S_OK);
  });
}

TEST_F(MailClientTest, VersionTextIsInjected) {
  for (const char16_t* version : {u"11.0.8217", u"12.0.4518", u"16.0.1"}) {
    // Each pass builds and destroys its own client, so three user-interface threads run one after
    // another, never side by side.
    mail_client::MailClient client({.version = version});
    client.Run([&] {
      com::BSTR text = nullptr;
      ASSERT_EQ(client.Application()->get_Version(&text), S_OK);
      // Wrapping the BSTR in a view makes this compare the characters and not the pointers.
      EXPECT_EQ(std::u16string_view(text), version);
      com::SysFreeString(text);
    });
  }
}

}  // namespace
