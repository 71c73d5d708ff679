// platform/mail_client/outlook.h
//
// The mail client's object model as the add-in calls it: the application,
// namespace, folders and items, mail items, inspectors and options property
// pages (namespace `outlook`), the add-in connection interface
// `IDTExtensibility2`, the event dispinterfaces with their DISPIDs, and the
// Exchange client extension interfaces (`IExchExt`, its session and message
// event interfaces, `IExchExtCallback`). Implemented by mail_client.h.
//
//   com::ComPtr<outlook::_NameSpace> ns;
//   app->GetNamespace(u"MAPI", ns.Ref());   // then GetDefaultFolder(olFolderInbox, ...)
//
// Thread rule: the object model lives on the mail client's user-interface
// thread; its objects are called there (events arrive there too).
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/com/oleauto.h"
#include "platform/mapi/mapi.h"

namespace outlook {

using com::BSTR;
using com::DATE;
using com::HRESULT;
using com::IID;
using com::ULONG;
using com::VARIANT;
using com::VARIANT_BOOL;

// ---------------------------------------------------------------------------
// Interface ids.

inline constexpr IID IID__Application = com::ParseGuid("00063001-0000-0000-C000-000000000046");
inline constexpr IID IID__NameSpace = com::ParseGuid("00063002-0000-0000-C000-000000000046");
inline constexpr IID IID__Inspector = com::ParseGuid("00063005-0000-0000-C000-000000000046");
inline constexpr IID IID_MAPIFolder = com::ParseGuid("00063006-0000-0000-C000-000000000046");
inline constexpr IID IID__Inspectors = com::ParseGuid("00063008-0000-0000-C000-000000000046");
inline constexpr IID IID__MailItem = com::ParseGuid("00063034-0000-0000-C000-000000000046");
inline constexpr IID IID__Items = com::ParseGuid("00063041-0000-0000-C000-000000000046");
inline constexpr IID IID_PropertyPages = com::ParseGuid("00063080-0000-0000-C000-000000000046");
inline constexpr IID IID_PropertyPage = com::ParseGuid("0006307E-0000-0000-C000-000000000046");
inline constexpr IID IID_PropertyPageSite = com::ParseGuid("0006307F-0000-0000-C000-000000000046");
inline constexpr IID IID_IDTExtensibility2 = com::ParseGuid("B65AD801-ABAF-11D0-BB8B-00A0C90F2744");

// Outgoing dispinterfaces.
inline constexpr IID DIID_ApplicationEvents = com::ParseGuid("0006304E-0000-0000-C000-000000000046");
inline constexpr IID DIID_ApplicationEvents_11 = com::ParseGuid("0006302C-0000-0000-C000-000000000046");
inline constexpr IID DIID_ItemsEvents = com::ParseGuid("00063077-0000-0000-C000-000000000046");
inline constexpr IID DIID_ItemEvents = com::ParseGuid("0006302B-0000-0000-C000-000000000046");

// DISPIDs of the events the stand-in fires (arguments first to last).
// ApplicationEvents:
inline constexpr com::DISPID kDispItemSend = 0xF002;         // VT_DISPATCH item, VT_BOOL|VT_BYREF cancel
inline constexpr com::DISPID kDispOptionsPagesAdd = 0xF005;  // VT_DISPATCH pages
// ApplicationEvents_11:
inline constexpr com::DISPID kDispQuit = 0xF007;       // none
inline constexpr com::DISPID kDispNewMailEx = 0xFAB5;  // VT_BSTR entry ids, comma-separated
inline constexpr com::DISPID kDispItemLoad = 0xFBA7;   // VT_DISPATCH item
// ItemsEvents:
inline constexpr com::DISPID kDispItemAdd = 0xF001;  // VT_DISPATCH item
// ItemEvents:
inline constexpr com::DISPID kDispRead = 0xF001;    // none
inline constexpr com::DISPID kDispUnload = 0xFBAD;  // none

// GetDefaultFolder's folder number of the Inbox.
inline constexpr int32_t olFolderInbox = 6;

// ---------------------------------------------------------------------------
// The object model. Every interface is dual (an IDispatch whose Invoke
// answers DISP_E_MEMBERNOTFOUND here: the add-in calls through the table).
// Only the members the add-in calls are listed, in this stand-in's order.

struct _NameSpace;
struct _Inspectors;
struct _Inspector;
struct MAPIFolder;
struct _Items;

// outlook::_Application
struct _Application : com::IDispatch {
  static constexpr const IID& kIid = IID__Application;
  // The application's name ("Outlook"); a new BSTR the caller frees.
  virtual HRESULT get_Name(BSTR* name) noexcept = 0;
  // The version text ("16.0.1"); a new BSTR the caller frees.
  virtual HRESULT get_Version(BSTR* version) noexcept = 0;
  // The namespace of `type` ("MAPI" only; E_INVALIDARG otherwise), referenced.
  virtual HRESULT GetNamespace(BSTR type, _NameSpace** out) noexcept = 0;
  // The open inspectors, referenced.
  virtual HRESULT get_Inspectors(_Inspectors** out) noexcept = 0;
};

// outlook::_NameSpace
struct _NameSpace : com::IDispatch {
  static constexpr const IID& kIid = IID__NameSpace;
  // The default folder of number `folder` (olFolderInbox only; E_INVALIDARG).
  virtual HRESULT GetDefaultFolder(int32_t folder, MAPIFolder** out) noexcept = 0;
  // The MAPI session behind the namespace (an IMAPISession), referenced.
  virtual HRESULT get_MAPIOBJECT(com::IUnknown** out) noexcept = 0;
};

// outlook::MAPIFolder
struct MAPIFolder : com::IDispatch {
  static constexpr const IID& kIid = IID_MAPIFolder;
  // The folder's items (a source of DIID_ItemsEvents), referenced.
  virtual HRESULT get_Items(_Items** out) noexcept = 0;
};

// outlook::_Items: a connection point container for DIID_ItemsEvents.
struct _Items : com::IDispatch {
  static constexpr const IID& kIid = IID__Items;
  virtual HRESULT get_Count(int32_t* count) noexcept = 0;
};

// outlook::_Inspectors
struct _Inspectors : com::IDispatch {
  static constexpr const IID& kIid = IID__Inspectors;
  virtual HRESULT get_Count(int32_t* count) noexcept = 0;
  // The inspector at `index` (a number, from 1); DISP_E_BADINDEX outside.
  virtual HRESULT Item(VARIANT index, _Inspector** out) noexcept = 0;
};

// outlook::_Inspector
struct _Inspector : com::IDispatch {
  static constexpr const IID& kIid = IID__Inspector;
  // The item shown, as IDispatch, referenced.
  virtual HRESULT get_CurrentItem(com::IDispatch** out) noexcept = 0;
};

// outlook::_MailItem: also a connection point container for DIID_ItemEvents.
struct _MailItem : com::IDispatch {
  static constexpr const IID& kIid = IID__MailItem;
  // When the item was created, in local time.
  virtual HRESULT get_CreationTime(DATE* time) noexcept = 0;
  // The entry id in upper-case hexadecimal; an empty text while the item has
  // never been saved.
  virtual HRESULT get_EntryID(BSTR* id) noexcept = 0;
  // The item's MAPI message (an IMessage opened on the object model's
  // session), referenced; MAPI_E_NOT_FOUND while it has never been saved.
  virtual HRESULT get_MAPIOBJECT(com::IUnknown** out) noexcept = 0;
  // VARIANT_TRUE when the item has no unsaved changes.
  virtual HRESULT get_Saved(VARIANT_BOOL* saved) noexcept = 0;
  // Saves the item (a new item enters the store and gets its entry id).
  virtual HRESULT Save() noexcept = 0;
  virtual HRESULT get_SenderName(BSTR* name) noexcept = 0;
  // VARIANT_TRUE for mail that was sent or received, VARIANT_FALSE for a
  // message still being composed.
  virtual HRESULT get_Sent(VARIANT_BOOL* sent) noexcept = 0;
};

// outlook::PropertyPages: the Options dialog's collection of pages.
struct PropertyPages : com::IDispatch {
  static constexpr const IID& kIid = IID_PropertyPages;
  virtual HRESULT get_Count(int32_t* count) noexcept = 0;
  // Adds a page given by ProgID (VT_BSTR) with its caption.
  virtual HRESULT Add(VARIANT page, BSTR title) noexcept = 0;
};

// outlook::PropertyPage: what a page of the Options dialog implements.
struct PropertyPage : com::IDispatch {
  static constexpr const IID& kIid = IID_PropertyPage;
  // Slot 7: the page's help file and context. E_POINTER when either pointer
  // is null.
  virtual HRESULT GetPageInfo(BSTR* helpFile, int32_t* helpContext) noexcept = 0;
  // Slot 8: whether the page has changes to apply (S_OK; E_POINTER for null).
  virtual HRESULT get_Dirty(VARIANT_BOOL* dirty) noexcept = 0;
  // Slot 9: applies the page's changes.
  virtual HRESULT Apply() noexcept = 0;
};

// outlook::PropertyPageSite: the Options dialog's side of a page, given to
// it to report changes.
struct PropertyPageSite : com::IDispatch {
  static constexpr const IID& kIid = IID_PropertyPageSite;
  // Slot 7: the page's state changed (the dialog enables its Apply button).
  virtual HRESULT OnStatusChange() noexcept = 0;
};

// outlook::IDTExtensibility2: what a COM add-in implements. The custom
// arrays are one-dimensional arrays of VARIANT.
struct IDTExtensibility2 : com::IDispatch {
  static constexpr const IID& kIid = IID_IDTExtensibility2;
  virtual HRESULT OnConnection(com::IDispatch* application, int32_t connectMode, com::IDispatch* addInInst,
                               com::SAFEARRAY** custom) noexcept = 0;
  virtual HRESULT OnDisconnection(int32_t removeMode, com::SAFEARRAY** custom) noexcept = 0;
  virtual HRESULT OnAddInsUpdate(com::SAFEARRAY** custom) noexcept = 0;
  virtual HRESULT OnStartupComplete(com::SAFEARRAY** custom) noexcept = 0;
  virtual HRESULT OnBeginShutdown(com::SAFEARRAY** custom) noexcept = 0;
};

// Connect and disconnect modes the stand-in passes.
inline constexpr int32_t ext_cm_Startup = 3;
inline constexpr int32_t ext_dm_HostShutdown = 0;

// ---------------------------------------------------------------------------
// Exchange client extensions.

inline constexpr IID IID_IExchExtCallback = com::ParseGuid("00020D10-0000-0000-C000-000000000046");
inline constexpr IID IID_IExchExt = com::ParseGuid("00020D11-0000-0000-C000-000000000046");
inline constexpr IID IID_IExchExtSessionEvents = com::ParseGuid("00020D14-0000-0000-C000-000000000046");
inline constexpr IID IID_IExchExtMessageEvents = com::ParseGuid("00020D15-0000-0000-C000-000000000046");

// Extension contexts.
inline constexpr ULONG EECONTEXT_SESSION = 1;
inline constexpr ULONG EECONTEXT_VIEWER = 2;
inline constexpr ULONG EECONTEXT_ADDRBOOK = 5;
inline constexpr ULONG EECONTEXT_SENDNOTEMESSAGE = 6;
inline constexpr ULONG EECONTEXT_READNOTEMESSAGE = 7;
inline constexpr ULONG EECONTEXT_PROPERTYSHEETS = 12;
inline constexpr ULONG EECONTEXT_TASK = 14;
// GetVersion's flag for the build version; its high word is the major build.
inline constexpr ULONG EECBGV_GETBUILDVERSION = 1;
inline constexpr ULONG EECBGV_BUILDVERSION_MAJOR_MASK = 0xFFFF0000u;
// The major build of the clients that load extensions.
inline constexpr ULONG kExchangeBuildMajor = 0x000D;

// outlook::IExchExtCallback: what the client hands an extension.
struct IExchExtCallback : com::IUnknown {
  static constexpr const IID& kIid = IID_IExchExtCallback;
  // Slot 3: the version of `flags`' kind (EECBGV_GETBUILDVERSION).
  virtual HRESULT GetVersion(ULONG* version, ULONG flags) noexcept = 0;
  virtual HRESULT GetWindow(void** window) noexcept = 0;
  virtual HRESULT GetMenu(void** menu) noexcept = 0;
  virtual HRESULT GetToolbar(ULONG id, void** window) noexcept = 0;
  // Slot 7: the session and address book (not modelled: MAPI_E_NO_SUPPORT).
  virtual HRESULT GetSession(mapi::IMAPISession** session, mapi::IAddrBook** book) noexcept = 0;
  // Slot 8: the context's object (the message), referenced; the store
  // pointer is never set here.
  virtual HRESULT GetObject(void** store, mapi::IMAPIProp** object) noexcept = 0;
  virtual HRESULT GetSelectionCount(ULONG* count) noexcept = 0;
  // Slot 10: the selected item `index`: its entry id (a MAPI buffer the
  // caller frees; may be null), type, class (into `messageClass`, at most
  // `classSize` bytes with the NUL) and flags.
  virtual HRESULT GetSelectionItem(ULONG index, ULONG* cbEntryId, uint8_t** entryId, ULONG* type, char* messageClass,
                                   ULONG classSize, ULONG* flags, ULONG reserved) noexcept = 0;
};

// outlook::IExchExt
struct IExchExt : com::IUnknown {
  static constexpr const IID& kIid = IID_IExchExt;
  // S_OK: the extension takes the context; S_FALSE: it does not.
  virtual HRESULT Install(IExchExtCallback* callback, ULONG context, ULONG flags) noexcept = 0;
};

// outlook::IExchExtSessionEvents
struct IExchExtSessionEvents : com::IUnknown {
  static constexpr const IID& kIid = IID_IExchExtSessionEvents;
  // S_FALSE: the client goes on with its own handling.
  virtual HRESULT OnDelivery(IExchExtCallback* callback) noexcept = 0;
};

// outlook::IExchExtMessageEvents, in slot order.
struct IExchExtMessageEvents : com::IUnknown {
  static constexpr const IID& kIid = IID_IExchExtMessageEvents;
  virtual HRESULT OnRead(IExchExtCallback* callback) noexcept = 0;
  virtual HRESULT OnReadComplete(IExchExtCallback* callback, ULONG flags) noexcept = 0;
  virtual HRESULT OnWrite(IExchExtCallback* callback) noexcept = 0;
  virtual HRESULT OnWriteComplete(IExchExtCallback* callback, ULONG flags) noexcept = 0;
  virtual HRESULT OnCheckNames(IExchExtCallback* callback) noexcept = 0;
  virtual HRESULT OnCheckNamesComplete(IExchExtCallback* callback, ULONG flags) noexcept = 0;
  virtual HRESULT OnSubmit(IExchExtCallback* callback) noexcept = 0;
  virtual void OnSubmitComplete(IExchExtCallback* callback, ULONG flags) noexcept = 0;
};

}  // namespace outlook
