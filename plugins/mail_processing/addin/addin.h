// plugins/mail_processing/addin/addin.h
//
// `plugins::mail_processing::CAddin`: the COM add-in the mail client
// connects through IDTExtensibility2. On connection it brings the framework,
// MAPI, the tracer and the scan decision up, learns the client's major
// version, subscribes to the client's events (the 2007 object model's, or
// the Exchange client extension's below version 12), takes the user
// interface's MAPI session, creates the message processor and the
// background queue, checks the items already open and starts the background
// thread; on disconnection (or a failed connection) it takes it all down
// again in a fixed order. Its event handlers queue received mail and check
// mail being read or sent at once.
//
//   com::ComPtr<CAddin> addin;
//   CAddin::Create(std::move(services), addin.Ref());
//   client.Connect(addin.Get());   // OnConnection on the client's user-interface thread
//
// Thread rule: every entry point runs on the mail client's user-interface
// thread; a check pumps that thread, so events re-enter while it runs and
// the three in-progress flags decide which are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/connection_point.h"
#include "platform/com/dual.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/mail_client/outlook.h"
#include "plugins/mail_processing/addin/addin_services.h"
#include "plugins/mail_processing/item_event_handler/item_event_handler.h"
#include "plugins/mail_processing/recent_read_cache/recent_read_cache.h"

namespace plugins::mail_processing {

inline constexpr com::CLSID kClsidAddin = com::ParseGuid("8A2F4C61-1D7B-4E93-B5A0-C6E8123F0D47");
inline constexpr com::IID IID_IAddin = com::ParseGuid("6B0E3F92-A4C7-41D8-B2E6-5C17A9D03E84");

// The options pages' ProgIDs and the default caption.
inline constexpr char16_t kPageUnableToConnectProgId[] =
    u"DedaverAVUzUzi.PageUnableToConnect_1C6F9A28-D3E7-4B50-A49B-7E0D2C5F81A3";
inline constexpr char16_t kPageAntivirusProgId[] = u"DedaverAVUzUzi.PageAntivirus_83E1B6C2-4A9F-4D07-B5C1-2F6E9D03A8B7";
inline constexpr char16_t kDefaultPagesCaption[] = u"Mail Antivirus";

// The add-in's dual interface (no methods of its own).
struct IAddin : com::IDispatch {
  static constexpr const com::IID& kIid = IID_IAddin;
};

// plugins::mail_processing::GetOutlookMajorVersion()
//
// The decimal number before the first "." of a version text; 0 without a
// ".", for a text that does not start with digits, and for a value below 1.
int32_t GetOutlookMajorVersion(std::u16string_view version) noexcept;

// plugins::mail_processing::EntryIdToText()
//
// Two lower-case hexadecimal digits per byte, high half first.
std::u16string EntryIdToText(const uint8_t* bytes, size_t count);

// plugins::mail_processing::CanonicalEntryId()
//
// The entry id as the add-in compares it: hexadecimal letters in upper case
// (the object model gives upper case, the extension road lower case).
std::u16string CanonicalEntryId(std::u16string_view id);

class CAddin final : public com::ComObject<CAddin, com::ISupportErrorInfo, com::Dual<IAddin>,
                                           com::Dual<outlook::IDTExtensibility2>, ItemNotifications> {
 public:
  // CAddin::Create()
  //
  // A new add-in over `services`, with one reference in *out.
  static com::HRESULT Create(AddinServices services, CAddin** out) noexcept;

  CAddin();
  ~CAddin() override;

  // ISupportErrorInfo: S_OK for IAddin, S_FALSE otherwise.
  com::HRESULT InterfaceSupportsErrorInfo(const com::IID& iid) noexcept override;

  // IDTExtensibility2
  //
  // OnConnection: S_OK, or E_FAIL when a step fails (traced at level 300),
  // after the same teardown as OnDisconnection, so nothing stays advised,
  // initialised or held. OnDisconnection: S_OK always. OnAddInsUpdate and
  // OnBeginShutdown: E_NOTIMPL; OnStartupComplete: S_OK.
  com::HRESULT OnConnection(com::IDispatch* application, int32_t connectMode, com::IDispatch* addInInst,
                            com::SAFEARRAY** custom) noexcept override;
  com::HRESULT OnDisconnection(int32_t removeMode, com::SAFEARRAY** custom) noexcept override;
  com::HRESULT OnAddInsUpdate(com::SAFEARRAY** custom) noexcept override;
  com::HRESULT OnStartupComplete(com::SAFEARRAY** custom) noexcept override;
  com::HRESULT OnBeginShutdown(com::SAFEARRAY** custom) noexcept override;

  // ItemNotifications: an opened item is being read; S_OK, or the failure of
  // its check (E_FAIL when the handler caught an exception).
  com::HRESULT ItemRead(com::IUnknown* item) noexcept override;

  // The event handlers, each inside a structured-exception frame; they trace
  // what they catch and return normally.
  void OnOptionsAddPages(com::IDispatch* pages) noexcept;
  void OnItemLoad(com::IDispatch* item) noexcept;
  void OnNewMailEx(const char16_t* entryIds) noexcept;
  void OnQuit() noexcept;
  void OnItemSend(com::IDispatch* item, com::VARIANT_BOOL* cancel) noexcept;
  void OnDelivery(const com::VARIANT& callback) noexcept;
  void OnRead(const com::VARIANT& callback) noexcept;
  void OnItemAdd(com::IDispatch* item) noexcept;

  // Tests: the state the handlers share.
  int32_t outlookVersion() const noexcept { return m_outlookVersion; }
  bool connected() const noexcept { return static_cast<bool>(m_application); }

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override;

 private:
  class DispEventConnection;
  using OpenItems = std::vector<std::pair<com::ComPtr<outlook::_MailItem>, com::ComPtr<outlook::_Inspector>>>;

  com::HRESULT Connect(com::IDispatch* application, const std::shared_ptr<void>& loaderHolder);
  // What OnDisconnection does; idempotent (also run by a failed connection).
  void Teardown() noexcept;
  std::unique_ptr<DispEventConnection> AdviseInboxItems();
  OpenItems CollectOpenMailItems(outlook::_Application* application);
  com::ComPtr<mapi::IMAPISession> GetUiMapiSession();
  std::u16string GetOutlookVersion();
  void TraceCurrentException() noexcept;

  void OnNewMail(std::u16string_view entryId);
  com::HRESULT ItemReadImpl(com::IUnknown* item);
  // The read check shared by both roads: the cache, the decision, the
  // background queue, the check; the id enters the cache only when the check
  // ran and succeeded, and goes back to the queue when it was taken out and
  // the check failed.
  // `check` runs the check itself (on the message, or on the extension's
  // call-back).
  void CheckOnRead(const std::u16string& entryId, const std::function<zyn::result_t()>& check, const char* road);
  zyn::result_t CheckMessage(mapi::IMessage* message, bool incoming);
  zyn::result_t CheckExchExtCallback(outlook::IExchExtCallback* callback);
  bool IsJustCreated(outlook::_MailItem* item);
  bool IsSaved(outlook::_MailItem* item) noexcept;
  bool IsSent(outlook::_MailItem* item) noexcept;
  std::u16string GetMessageEntryId(outlook::_MailItem* item) noexcept;
  // The entry id text of the call-back's message.
  std::u16string GetMessageFromCallback(outlook::IExchExtCallback* callback);
  void TestSenderName(mapi::IMessage* message);
  bool IsNeedScan(CheckKind kind);

  AddinServices m_services;

  // Sinks (their counts go to this object).
  com::DispEventSink m_appSink;
  com::DispEventSink m_app11Sink;
  com::DispEventSink m_extSink;
  com::DispEventSink m_inboxSink;

  // Members, in the order OnConnection sets them up.
  com::ComPtr<outlook::_Application> m_application;
  com::ComPtr<outlook::_Application> m_application12;
  com::ComPtr<IExchClientExt> m_exchClientExt;
  RecentReadCache m_recentReadCache;
  bool m_sendInProgress = false;
  bool m_readInProgress = false;
  bool m_addInProgress = false;
  std::shared_ptr<const MapiFunctionTable> m_mapi;
  std::shared_ptr<IMessageChecker> m_messageProcessor;
  std::shared_ptr<IScanDecision> m_settingsProvider;
  zyn::objptr_t<zyn::ITracer> m_tracer;
  std::unique_ptr<IBackgroundQueue> m_asyncProcessor;
  int32_t m_outlookVersion = 0;
  std::u16string m_failedSenderEntryId;
  std::unique_ptr<DispEventConnection> m_appEventsConnection;
  std::unique_ptr<DispEventConnection> m_app11EventsConnection;
  std::unique_ptr<DispEventConnection> m_extEventsConnection;
  std::unique_ptr<DispEventConnection> m_inboxItemsConnection;
  std::optional<com::DATE> m_justCreatedTime;
};

}  // namespace plugins::mail_processing
