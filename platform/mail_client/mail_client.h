// platform/mail_client/mail_client.h
//
// `mail_client::MailClient`: the stand-in of the desktop mail client that
// loads the add-in. It runs its own user-interface thread (a single-threaded
// apartment with a queue of posted calls), offers the object model of
// outlook.h over the MAPI stand-in's current store, connects an add-in
// through IDTExtensibility2, fires the object model's events by DISPID with
// VARIANT arguments, and drives an Exchange client extension.
//
//   mail_client::MailClient client({.version = u"16.0.1"});
//   client.Run([&] { client.Connect(addin); });
//   client.Run([&] { client.FireNewMailEx(u"0000...01,0000...02"); });   // handlers run inside
//
// Thread rule: the object model and every Fire*/Connect call belong to the
// user-interface thread; Post and Run reach it from any other thread. An
// event fired from inside a call the add-in made (a hook of MailItem), or
// posted while the add-in pumps the thread's queue, re-enters the add-in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/connection_point.h"
#include "platform/com/dual.h"
#include "platform/com/object.h"
#include "platform/mail_client/outlook.h"
#include "platform/mapi/mapi.h"

namespace mail_client {

using com::Dual;

// mail_client::MailItem
//
// One mail item: a stored message (entry id, MAPIOBJECT opened on the object
// model's session) or a message being composed (no entry id until Save).
// Also the source of its item events. Tests set what the item answers and a
// hook that runs at the start of every call the add-in makes on it.
class MailItem final : public com::ComObject<MailItem, Dual<outlook::_MailItem>, com::IConnectionPointContainer> {
 public:
  MailItem();
  ~MailItem() override;

  com::HRESULT get_CreationTime(com::DATE* time) noexcept override;
  com::HRESULT get_EntryID(com::BSTR* id) noexcept override;
  com::HRESULT get_MAPIOBJECT(com::IUnknown** out) noexcept override;
  com::HRESULT get_Saved(com::VARIANT_BOOL* saved) noexcept override;
  com::HRESULT Save() noexcept override;
  com::HRESULT get_SenderName(com::BSTR* name) noexcept override;
  com::HRESULT get_Sent(com::VARIANT_BOOL* sent) noexcept override;
  com::HRESULT EnumConnectionPoints(void** out) noexcept override;
  com::HRESULT FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) noexcept override;

  // What the item answers (user-interface thread).
  void SetEntryId(std::u16string id) { m_entryId = std::move(id); }
  const std::u16string& EntryId() const noexcept { return m_entryId; }
  void SetCreationTime(com::DATE local) noexcept { m_creation = local; }
  com::DATE CreationTime() const noexcept { return m_creation; }
  void SetSaved(bool saved) noexcept { m_saved = saved; }
  void SetSent(bool sent) noexcept { m_sent = sent; }
  void SetSenderName(std::u16string name) { m_senderName = std::move(name); }
  // A member that fails with `hr` (by its name: "EntryID", "MAPIOBJECT",
  // "Saved", "Save", "CreationTime", "SenderName"); S_OK: answers again.
  void FailMember(std::u16string member, com::HRESULT hr);
  // Runs at the start of every call on the item, with the member's name.
  void SetCallHook(std::function<void(std::u16string_view member)> hook) { m_hook = std::move(hook); }
  // How many times Save ran.
  int SaveCount() const noexcept { return m_saves; }

  // The session messages are opened on (the client sets it).
  void SetSession(com::ComPtr<mapi::IMAPISession> session) { m_session = std::move(session); }
  const com::ConnectionPoint& Events() const noexcept { return m_events; }

 private:
  com::HRESULT Enter(std::u16string_view member);

  com::ConnectionPoint m_events;
  com::ComPtr<mapi::IMAPISession> m_session;
  std::u16string m_entryId;
  com::DATE m_creation = 0;
  bool m_saved = true;
  bool m_sent = true;
  std::u16string m_senderName;
  std::vector<std::pair<std::u16string, com::HRESULT>> m_failures;
  std::function<void(std::u16string_view)> m_hook;
  int m_saves = 0;
};

// mail_client::Pages: the Options dialog's page collection handed to the
// OptionsPagesAdd event; it records what was added.
class Pages final : public com::ComObject<Pages, Dual<outlook::PropertyPages>> {
 public:
  com::HRESULT get_Count(int32_t* count) noexcept override;
  com::HRESULT Add(com::VARIANT page, com::BSTR title) noexcept override;
  struct Added {
    std::u16string progId;
    std::u16string caption;
  };
  std::vector<Added> added;
};

struct Options {
  // The application's Version text ("11.0.8217", "12.0.4518", "16.0.1").
  std::u16string version = u"16.0.1";
  std::u16string name = u"Outlook";
  // The build version an extension's callback reports (high word 0x000D).
  uint32_t buildVersion = 0x000D0FA0u;
};

class MailClient {
 public:
  // Starts the user-interface thread: it enters a single-threaded apartment,
  // initialises MAPI and logs a session on the current store (no store: the
  // namespace's MAPIOBJECT fails with the logon's code).
  explicit MailClient(Options options = {});
  // Ends the thread (calls still queued are dropped); disconnect first.
  ~MailClient();
  MailClient(const MailClient&) = delete;
  MailClient& operator=(const MailClient&) = delete;

  // ---- threads
  uint32_t UiThreadId() const noexcept { return m_uiThreadId; }
  bool OnUiThread() const noexcept;
  // Queues `call` on the user-interface thread (any thread).
  void Post(std::function<void()> call);
  // Posts `call` and waits until it ran (not from the user-interface thread).
  void Run(std::function<void()> call);

  // ---- the object model (user-interface thread)
  outlook::_Application* Application() const noexcept;
  // A mail item over the stored message `entryId` (upper-case hex), with its
  // creation time, sender name and Sent flag from the store; null when the
  // store has no such message.
  com::ComPtr<MailItem> ItemFromStore(std::u16string_view entryId);
  // A message being composed: no entry id, not saved, not sent, created now.
  com::ComPtr<MailItem> NewItem();
  // Inspectors: an inspector showing `item` (any IDispatch) is opened or
  // closed without events; the list keeps the order of opening.
  void OpenInspector(com::IDispatch* item);
  void CloseInspectors();
  com::ComPtr<mapi::IMAPISession> Session() const;

  // ---- the add-in (user-interface thread)
  // OnConnection(application, ext_cm_Startup, null, custom array of one
  // VT_BSTR "/mailclient") and its result.
  com::HRESULT Connect(outlook::IDTExtensibility2* addin);
  com::HRESULT Disconnect();

  // ---- events, fired at once on the user-interface thread: the advised
  // sinks run inside, in their order.
  void FireNewMailEx(std::u16string_view entryIds);  // ApplicationEvents_11 0xFAB5
  void FireItemLoad(com::IDispatch* item);           // ApplicationEvents_11 0xFBA7
  void FireQuit();                                   // ApplicationEvents_11 0xF007
  // ApplicationEvents 0xF002; the cancel flag as the handlers left it.
  bool FireItemSend(com::IDispatch* item, bool cancel = false);
  void FireOptionsPagesAdd(Pages* pages);  // ApplicationEvents 0xF005
  void FireItemAdd(com::IDispatch* item);  // the Inbox's ItemsEvents 0xF001
  void FireRead(MailItem* item);           // ItemEvents 0xF001
  void FireUnload(MailItem* item);         // ItemEvents 0xFBAD
  // What the client does when the user opens an item: ItemLoad, then Read.
  void OpenItem(MailItem* item);
  // Subscribers of the application's (0), the 2007 application's (1) and
  // the Inbox items' (2) events.
  size_t Advised(const com::IID& dispinterface) const;

  // ---- Exchange client extension (user-interface thread)
  // Offers `ext` every context from 1 to 14 (Install); gives the contexts it took.
  std::vector<uint32_t> LoadExtension(outlook::IExchExt* ext);
  void UnloadExtension();
  // IExchExtSessionEvents::OnDelivery / IExchExtMessageEvents::OnRead with a
  // callback whose object is the stored message `entryId` and whose
  // selection is that message; the extension's result.
  com::HRESULT ExtensionDelivery(std::u16string_view entryId);
  com::HRESULT ExtensionRead(std::u16string_view entryId);
  // A callback over the stored message `entryId` (tests call an extension directly).
  com::ComPtr<outlook::IExchExtCallback> MakeCallback(std::u16string_view entryId, uint32_t buildVersion);
  const Options& options() const noexcept { return m_options; }

 private:
  class Impl;
  void ThreadMain();

  const Options m_options;
  std::unique_ptr<Impl> m_impl;
  uint32_t m_uiThreadId = 0;
  std::thread m_thread;
};

}  // namespace mail_client
