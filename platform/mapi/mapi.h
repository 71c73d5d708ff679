// platform/mapi/mapi.h
//
// The Extended MAPI of the stand-in, as the add-in calls it: property tags
// and values, tag arrays, rows and restrictions, the result codes and flags,
// the object interfaces (IMAPIProp, IMAPITable, IMessage, IAttach,
// IMailUser, IAddrBook, IMAPISession) in the platform's slot order, and the
// library functions (MAPIInitialize, MAPIUninitialize, MAPILogonEx,
// MAPIAllocateBuffer/More, MAPIFreeBuffer, FreeProws, HrGetOneProp,
// HrQueryAllRows, WrapCompressedRTFStream).
//
//   mapi::IMAPISession* session = nullptr;
//   mapi::MAPILogonEx(0, nullptr, nullptr, mapi::MAPI_EXTENDED | mapi::MAPI_BG_SESSION, &session);
//   session->OpenEntry(cb, id, &mapi::IID_IMessage, mapi::MAPI_BEST_ACCESS, &type,
//   reinterpret_cast<com::IUnknown**>(&msg));
//
// Every object belongs to the session it was opened through, and that
// session to the thread that logged it on: a call on any other thread fails
// with RPC_E_WRONG_THREAD and is reported (see testing/testing.h).
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/com/storage.h"

namespace mapi {

using com::DWORD;
using com::FAILED;
using com::HRESULT;
using com::IID;
using com::IUnknown;
using com::SUCCEEDED;
using com::ULONG;
using SCODE = HRESULT;
using LONG = int32_t;

// ---------------------------------------------------------------------------
// Result codes. MAPI_E_NOT_FOUND is what the add-in turns into "property not
// found"; MAPI_W_ERRORS_RETURNED is a success that says some values are
// PT_ERROR entries.
inline constexpr HRESULT MAPI_E_CALL_FAILED = com::E_FAIL;
inline constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = com::E_OUTOFMEMORY;
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = com::E_INVALIDARG;
inline constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = com::E_NOINTERFACE;
inline constexpr HRESULT MAPI_E_NO_ACCESS = com::E_ACCESSDENIED;
inline constexpr HRESULT MAPI_E_NO_SUPPORT = com::MakeHresult(0x80040102u);
inline constexpr HRESULT MAPI_E_BAD_CHARWIDTH = com::MakeHresult(0x80040103u);
inline constexpr HRESULT MAPI_E_NOT_FOUND = com::MakeHresult(0x8004010Fu);
inline constexpr HRESULT MAPI_E_INVALID_ENTRYID = com::MakeHresult(0x80040107u);
inline constexpr HRESULT MAPI_E_INVALID_OBJECT = com::MakeHresult(0x80040108u);
inline constexpr HRESULT MAPI_E_OBJECT_CHANGED = com::MakeHresult(0x80040109u);
inline constexpr HRESULT MAPI_E_OBJECT_DELETED = com::MakeHresult(0x8004010Au);
inline constexpr HRESULT MAPI_E_CORRUPT_DATA = com::MakeHresult(0x8004011Bu);
inline constexpr HRESULT MAPI_E_INVALID_TYPE = com::MakeHresult(0x80040302u);
inline constexpr HRESULT MAPI_E_TOO_COMPLEX = com::MakeHresult(0x80040117u);
inline constexpr HRESULT MAPI_E_LOGON_FAILED = com::MakeHresult(0x80040111u);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = com::MakeHresult(0x80040605u);
inline constexpr HRESULT MAPI_E_INVALID_BOOKMARK = com::MakeHresult(0x80040405u);
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = com::MakeHresult(0x00040380u);

// ---------------------------------------------------------------------------
// Property tags: the id in the high 16 bits, the type in the low 16.
inline constexpr ULONG PT_UNSPECIFIED = 0x0000;
inline constexpr ULONG PT_NULL = 0x0001;
inline constexpr ULONG PT_I2 = 0x0002;
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_DOUBLE = 0x0005;
inline constexpr ULONG PT_CURRENCY = 0x0006;
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_OBJECT = 0x000D;
inline constexpr ULONG PT_I8 = 0x0014;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_SYSTIME = 0x0040;
inline constexpr ULONG PT_CLSID = 0x0048;
inline constexpr ULONG PT_BINARY = 0x0102;

constexpr ULONG PROP_TYPE(ULONG tag) { return tag & 0xFFFFu; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return (id << 16) | type; }
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }

// The properties the stand-in fills and the add-in reads.
inline constexpr ULONG PR_MESSAGE_CLASS_W = 0x001A001F;
inline constexpr ULONG PR_MESSAGE_CLASS_A = 0x001A001E;
inline constexpr ULONG PR_SUBJECT_W = 0x0037001F;
inline constexpr ULONG PR_SUBJECT_A = 0x0037001E;
inline constexpr ULONG PR_CLIENT_SUBMIT_TIME = 0x00390040;
inline constexpr ULONG PR_PROVIDER_SUBMIT_TIME = 0x00480040;
inline constexpr ULONG PR_TRANSPORT_MESSAGE_HEADERS_W = 0x007D001F;
inline constexpr ULONG PR_TRANSPORT_MESSAGE_HEADERS_A = 0x007D001E;
inline constexpr ULONG PR_RECIPIENT_TYPE = 0x0C150003;
inline constexpr ULONG PR_SENDER_ENTRYID = 0x0C190102;
inline constexpr ULONG PR_SENDER_NAME_W = 0x0C1A001F;
inline constexpr ULONG PR_SENDER_NAME_A = 0x0C1A001E;
inline constexpr ULONG PR_SENDER_ADDRTYPE_W = 0x0C1E001F;
inline constexpr ULONG PR_SENDER_ADDRTYPE_A = 0x0C1E001E;
inline constexpr ULONG PR_SENDER_EMAIL_ADDRESS_W = 0x0C1F001F;
inline constexpr ULONG PR_SENDER_EMAIL_ADDRESS_A = 0x0C1F001E;
inline constexpr ULONG PR_DISPLAY_CC_W = 0x0E03001F;
inline constexpr ULONG PR_DISPLAY_TO_W = 0x0E04001F;
inline constexpr ULONG PR_DISPLAY_TO_A = 0x0E04001E;
inline constexpr ULONG PR_MESSAGE_DELIVERY_TIME = 0x0E060040;
inline constexpr ULONG PR_MESSAGE_FLAGS = 0x0E070003;
inline constexpr ULONG PR_MESSAGE_SIZE = 0x0E080003;
inline constexpr ULONG PR_HASATTACH = 0x0E1B000B;
inline constexpr ULONG PR_ATTACH_SIZE = 0x0E200003;
inline constexpr ULONG PR_ATTACH_NUM = 0x0E210003;
inline constexpr ULONG PR_RTF_IN_SYNC = 0x0E1F000B;
inline constexpr ULONG PR_ENTRYID = 0x0FFF0102;
inline constexpr ULONG PR_OBJECT_TYPE = 0x0FFE0003;
inline constexpr ULONG PR_BODY_W = 0x1000001F;
inline constexpr ULONG PR_BODY_A = 0x1000001E;
inline constexpr ULONG PR_RTF_COMPRESSED = 0x10090102;
inline constexpr ULONG PR_BODY_HTML_A = 0x1013001E;
inline constexpr ULONG PR_INTERNET_MESSAGE_ID_W = 0x1035001F;
inline constexpr ULONG PR_ROWID = 0x30000003;
inline constexpr ULONG PR_DISPLAY_NAME_W = 0x3001001F;
inline constexpr ULONG PR_DISPLAY_NAME_A = 0x3001001E;
inline constexpr ULONG PR_ADDRTYPE_W = 0x3002001F;
inline constexpr ULONG PR_ADDRTYPE_A = 0x3002001E;
inline constexpr ULONG PR_EMAIL_ADDRESS_W = 0x3003001F;
inline constexpr ULONG PR_EMAIL_ADDRESS_A = 0x3003001E;
inline constexpr ULONG PR_CREATION_TIME = 0x30070040;
inline constexpr ULONG PR_LAST_MODIFICATION_TIME = 0x30080040;
inline constexpr ULONG PR_ATTACH_DATA_BIN = 0x37010102;
inline constexpr ULONG PR_ATTACH_DATA_OBJ = 0x3701000D;
inline constexpr ULONG PR_ATTACH_EXTENSION_W = 0x3703001F;
inline constexpr ULONG PR_ATTACH_FILENAME_W = 0x3704001F;
inline constexpr ULONG PR_ATTACH_FILENAME_A = 0x3704001E;
inline constexpr ULONG PR_ATTACH_METHOD = 0x37050003;
inline constexpr ULONG PR_ATTACH_LONG_FILENAME_W = 0x3707001F;
inline constexpr ULONG PR_ATTACH_LONG_FILENAME_A = 0x3707001E;
inline constexpr ULONG PR_RENDERING_POSITION = 0x370B0003;
inline constexpr ULONG PR_ATTACH_MIME_TAG_W = 0x370E001F;
inline constexpr ULONG PR_ATTACH_MIME_TAG_A = 0x370E001E;
inline constexpr ULONG PR_SMTP_ADDRESS_W = 0x39FE001F;
inline constexpr ULONG PR_SMTP_ADDRESS_A = 0x39FE001E;

// Attach methods (PR_ATTACH_METHOD).
inline constexpr LONG NO_ATTACHMENT = 0;
inline constexpr LONG ATTACH_BY_VALUE = 1;
inline constexpr LONG ATTACH_BY_REFERENCE = 2;
inline constexpr LONG ATTACH_EMBEDDED_MSG = 5;
inline constexpr LONG ATTACH_OLE = 6;

// Recipient types.
inline constexpr LONG MAPI_TO = 1;
inline constexpr LONG MAPI_CC = 2;
inline constexpr LONG MAPI_BCC = 3;

// Object types (OpenEntry's out value, PR_OBJECT_TYPE).
inline constexpr ULONG MAPI_STORE = 1;
inline constexpr ULONG MAPI_ADDRBOOK = 2;
inline constexpr ULONG MAPI_MESSAGE = 5;
inline constexpr ULONG MAPI_MAILUSER = 6;
inline constexpr ULONG MAPI_ATTACH = 7;

// Flags.
inline constexpr ULONG MAPI_MODIFY = 0x1;
inline constexpr ULONG MAPI_CREATE = 0x2;
inline constexpr ULONG MAPI_DEFERRED_ERRORS = 0x8;
inline constexpr ULONG MAPI_BEST_ACCESS = 0x10;
inline constexpr ULONG MAPI_EXTENDED = 0x20;
inline constexpr ULONG MAPI_BG_SESSION = 0x00200000;
inline constexpr ULONG MAPI_UNICODE = 0x80000000u;
inline constexpr ULONG KEEP_OPEN_READONLY = 0x1;
inline constexpr ULONG KEEP_OPEN_READWRITE = 0x2;
inline constexpr ULONG FORCE_SAVE = 0x4;
inline constexpr ULONG AB_NO_DIALOG = 0x1;
inline constexpr ULONG TBL_NOADVANCE = 0x1;
inline constexpr ULONG DIR_BACKWARD = 0x1;
inline constexpr ULONG MAPI_MULTITHREAD_NOTIFICATIONS = 0x1;
inline constexpr ULONG MAPI_NO_COINIT = 0x8;
inline constexpr ULONG STORE_UNCOMPRESSED_RTF = 0x8000;
inline constexpr ULONG MSGFLAG_READ = 0x1;
inline constexpr ULONG MSGFLAG_HASATTACH = 0x10;

// Bookmarks.
using BOOKMARK = ULONG;
inline constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
inline constexpr BOOKMARK BOOKMARK_CURRENT = 1;
inline constexpr BOOKMARK BOOKMARK_END = 2;

// Interface ids.
inline constexpr IID IID_IMAPISession = com::ParseGuid("00020300-0000-0000-C000-000000000046");
inline constexpr IID IID_IMAPITable = com::ParseGuid("00020301-0000-0000-C000-000000000046");
inline constexpr IID IID_IMAPIProp = com::ParseGuid("00020303-0000-0000-C000-000000000046");
inline constexpr IID IID_IMailUser = com::ParseGuid("0002030A-0000-0000-C000-000000000046");
inline constexpr IID IID_IMessage = com::ParseGuid("00020307-0000-0000-C000-000000000046");
inline constexpr IID IID_IAttachment = com::ParseGuid("00020308-0000-0000-C000-000000000046");
inline constexpr IID IID_IAddrBook = com::ParseGuid("00020309-0000-0000-C000-000000000046");
inline constexpr IID IID_IStreamDocfile = com::ParseGuid("0002032C-0000-0000-C000-000000000046");

// ---------------------------------------------------------------------------
// Values.

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
struct SBinary {
  ULONG cb;
  uint8_t* lpb;
};

union PV {
  int16_t i;
  LONG l;
  ULONG ul;
  double dbl;
  uint16_t b;  // PT_BOOLEAN: 0 false, anything else true
  int64_t cur;
  FILETIME ft;
  char* lpszA;
  SBinary bin;
  char16_t* lpszW;
  com::GUID* lpguid;
  int64_t li;
  SCODE err;  // PT_ERROR: why the value is missing
  LONG x;
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  PV Value;
};

// A counted array of tags; `aulPropTag` runs on for cValues entries.
struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};
// A tag array of a size known at compile time, usable where an
// SPropTagArray* is wanted through `Get()`.
template <ULONG N>
struct SizedSPropTagArray {
  ULONG cValues = N;
  ULONG aulPropTag[N];
  SPropTagArray* Get() { return reinterpret_cast<SPropTagArray*>(this); }
};

struct SPropProblem {
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[1];
};

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;  // its own MAPI buffer; FreeProws frees it
};
struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};

// Restrictions: only property comparisons (RES_PROPERTY with RELOP_EQ or
// RELOP_NE) and their AND / OR / NOT combinations are modelled.
inline constexpr ULONG RES_AND = 0;
inline constexpr ULONG RES_OR = 1;
inline constexpr ULONG RES_NOT = 2;
inline constexpr ULONG RES_PROPERTY = 4;
inline constexpr ULONG RELOP_EQ = 4;
inline constexpr ULONG RELOP_NE = 5;

struct SRestriction;
struct SAndRestriction {
  ULONG cRes;
  SRestriction* lpRes;
};
struct SNotRestriction {
  ULONG ulReserved;
  SRestriction* lpRes;
};
struct SPropertyRestriction {
  ULONG relop;
  ULONG ulPropTag;
  SPropValue* lpProp;
};
struct SRestriction {
  ULONG rt;
  union {
    SAndRestriction resAnd;
    SAndRestriction resOr;
    SNotRestriction resNot;
    SPropertyRestriction resProperty;
  } res;
};
struct SSortOrderSet;  // sorting is not modelled

struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};

// ---------------------------------------------------------------------------
// Interfaces. Methods the add-in never calls answer MAPI_E_NO_SUPPORT; they
// keep their slots so the order stays the platform's.

struct MAPIERROR;
struct IMAPITable;
struct IMAPIAdviseSink;

// mapi::IMAPIProp
struct IMAPIProp : IUnknown {
  static constexpr const IID& kIid = IID_IMAPIProp;
  virtual HRESULT GetLastError(HRESULT hr, ULONG flags, MAPIERROR** error) noexcept = 0;
  // Slot 4: writes the object's changes into its parent (a message into the
  // store, an attachment into its message, an embedded message into its
  // attachment). Without KEEP_OPEN_READWRITE / KEEP_OPEN_READONLY the object
  // is closed afterwards (MAPI_E_INVALID_OBJECT from then on). A message the
  // store changed since it was opened gives MAPI_E_OBJECT_CHANGED unless
  // FORCE_SAVE; an object opened read-only gives MAPI_E_NO_ACCESS.
  virtual HRESULT SaveChanges(ULONG flags) noexcept = 0;
  // Slot 5: the values of `tags` (all properties when null) in one buffer
  // for MAPIFreeBuffer. A missing property is a PT_ERROR entry carrying
  // MAPI_E_NOT_FOUND and the result is MAPI_W_ERRORS_RETURNED. A string
  // property asked in the other width is converted (narrow text is in the
  // store's code page, Windows-1252 by default, '?' for what it cannot hold).
  virtual HRESULT GetProps(SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** props) noexcept = 0;
  virtual HRESULT GetPropList(ULONG flags, SPropTagArray** tags) noexcept = 0;
  // Slot 7: a property as an object: IID_IStream (or IID_IStreamDocfile)
  // over a binary or string property (writable only with MAPI_MODIFY;
  // Commit writes it back), and on an attachment's PR_ATTACH_DATA_OBJ:
  // IID_IMessage (embedded message), IID_IStorage (OLE storage),
  // IID_IStreamDocfile (the OLE storage as compound-file bytes).
  // MAPI_CREATE makes the property anew: a missing one is created and the
  // value of an existing one is discarded (an empty stream, a new empty
  // storage or embedded message).
  // MAPI_E_NOT_FOUND for a missing property, MAPI_E_INTERFACE_NOT_SUPPORTED
  // for an interface the property has no form for.
  virtual HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG interfaceOptions, ULONG flags,
                               IUnknown** out) noexcept = 0;
  // Slot 8: sets values (PT_ERROR and PT_OBJECT entries are skipped).
  // MAPI_E_NO_ACCESS on a read-only object.
  virtual HRESULT SetProps(ULONG count, SPropValue* props, SPropProblemArray** problems) noexcept = 0;
  // Slot 9: removes properties; a missing one is listed in *problems (when
  // given) with MAPI_E_NOT_FOUND and is no failure.
  virtual HRESULT DeleteProps(SPropTagArray* tags, SPropProblemArray** problems) noexcept = 0;
  virtual HRESULT CopyTo(ULONG, const IID*, SPropTagArray*, ULONG, void*, const IID*, void*, ULONG,
                         SPropProblemArray**) noexcept = 0;
  virtual HRESULT CopyProps(SPropTagArray*, ULONG, void*, const IID*, void*, ULONG, SPropProblemArray**) noexcept = 0;
  virtual HRESULT GetNamesFromIDs(SPropTagArray**, com::GUID*, ULONG, ULONG*, void***) noexcept = 0;
  virtual HRESULT GetIDsFromNames(ULONG, void**, ULONG, SPropTagArray**) noexcept = 0;
};

// mapi::IMAPITable
//
// A snapshot of rows taken when the table was opened, with a cursor.
struct IMAPITable : IUnknown {
  static constexpr const IID& kIid = IID_IMAPITable;
  virtual HRESULT GetLastError(HRESULT hr, ULONG flags, MAPIERROR** error) noexcept = 0;
  virtual HRESULT Advise(ULONG, IMAPIAdviseSink*, ULONG*) noexcept = 0;
  virtual HRESULT Unadvise(ULONG) noexcept = 0;
  virtual HRESULT GetStatus(ULONG*, ULONG*) noexcept = 0;
  // Slot 7: the columns QueryRows gives from now on (a column a row lacks
  // is a PT_ERROR entry with MAPI_E_NOT_FOUND).
  virtual HRESULT SetColumns(SPropTagArray* columns, ULONG flags) noexcept = 0;
  virtual HRESULT QueryColumns(ULONG flags, SPropTagArray** columns) noexcept = 0;
  virtual HRESULT GetRowCount(ULONG flags, ULONG* count) noexcept = 0;
  // Slot 10: moves the cursor `rowCount` rows (negative: back) from the
  // bookmark, stopping at either end; *sought (may be null) gets the rows
  // actually moved. MAPI_E_INVALID_BOOKMARK for another bookmark.
  virtual HRESULT SeekRow(BOOKMARK origin, LONG rowCount, LONG* sought) noexcept = 0;
  virtual HRESULT SeekRowApprox(ULONG, ULONG) noexcept = 0;
  virtual HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) noexcept = 0;
  // Slot 13: puts the cursor on the first row from the bookmark (backward
  // with DIR_BACKWARD) that meets `restriction`; MAPI_E_NOT_FOUND leaves it
  // where it was. MAPI_E_TOO_COMPLEX for a restriction kind not modelled.
  virtual HRESULT FindRow(SRestriction* restriction, BOOKMARK origin, ULONG flags) noexcept = 0;
  virtual HRESULT Restrict(SRestriction* restriction, ULONG flags) noexcept = 0;
  virtual HRESULT CreateBookmark(BOOKMARK*) noexcept = 0;
  virtual HRESULT FreeBookmark(BOOKMARK) noexcept = 0;
  virtual HRESULT SortTable(SSortOrderSet*, ULONG) noexcept = 0;
  virtual HRESULT QuerySortOrder(SSortOrderSet**) noexcept = 0;
  // Slot 19: up to `rowCount` rows from the cursor (fewer at the end, zero
  // past it, still S_OK), each row its own MAPI buffer; the cursor moves
  // past them unless TBL_NOADVANCE. Free with FreeProws.
  virtual HRESULT QueryRows(LONG rowCount, ULONG flags, SRowSet** rows) noexcept = 0;
};

struct IAttach;

// mapi::IMessage
struct IMessage : IMAPIProp {
  static constexpr const IID& kIid = IID_IMessage;
  // Slot 14: the attachments as they are in this open message (columns
  // PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_DISPLAY_NAME_W, PR_ATTACH_SIZE,
  // PR_ATTACH_FILENAME_W, PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_MIME_TAG_W,
  // PR_RENDERING_POSITION by default).
  virtual HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) noexcept = 0;
  // Slot 15: the attachment with PR_ATTACH_NUM `number`; MAPI_E_NOT_FOUND.
  virtual HRESULT OpenAttach(ULONG number, const IID* iid, ULONG flags, IAttach** out) noexcept = 0;
  // Slot 16: a new attachment; it joins the message when it is saved.
  virtual HRESULT CreateAttach(const IID* iid, ULONG flags, ULONG* number, IAttach** out) noexcept = 0;
  // Slot 17: removes an attachment from the open message (the store sees it
  // when the message is saved); MAPI_E_NOT_FOUND.
  virtual HRESULT DeleteAttach(ULONG number, ULONG uiParam, void* progress, ULONG flags) noexcept = 0;
  // Slot 18: the recipients (PR_ROWID, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W,
  // PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_ENTRYID by default).
  virtual HRESULT GetRecipientTable(ULONG flags, IMAPITable** table) noexcept = 0;
  virtual HRESULT ModifyRecipients(ULONG, void*) noexcept = 0;
  virtual HRESULT SubmitMessage(ULONG) noexcept = 0;
  virtual HRESULT SetReadFlag(ULONG) noexcept = 0;
};

// mapi::IAttach: an attachment's properties (IMAPIProp only).
struct IAttach : IMAPIProp {
  static constexpr const IID& kIid = IID_IAttachment;
};

// mapi::IMailUser: an address book entry (IMAPIProp only).
struct IMailUser : IMAPIProp {
  static constexpr const IID& kIid = IID_IMailUser;
};

// mapi::IAddrBook
struct IAddrBook : IMAPIProp {
  static constexpr const IID& kIid = IID_IAddrBook;
  // Slot 14: the entry with that id (an IMailUser); MAPI_E_UNKNOWN_ENTRYID is
  // not modelled: an unknown id gives MAPI_E_NOT_FOUND.
  virtual HRESULT OpenEntry(ULONG cbEntryId, const uint8_t* entryId, const IID* iid, ULONG flags, ULONG* type,
                            IUnknown** out) noexcept = 0;
};

// mapi::IMAPISession
struct IMAPISession : IUnknown {
  static constexpr const IID& kIid = IID_IMAPISession;
  virtual HRESULT GetLastError(HRESULT hr, ULONG flags, MAPIERROR** error) noexcept = 0;
  virtual HRESULT GetMsgStoresTable(ULONG flags, IMAPITable** table) noexcept = 0;
  virtual HRESULT OpenMsgStore(ULONG, ULONG, const uint8_t*, const IID*, ULONG, void**) noexcept = 0;
  // Slot 6: the address book; AB_NO_DIALOG is the only flag that matters.
  virtual HRESULT OpenAddressBook(ULONG uiParam, const IID* iid, ULONG flags, IAddrBook** out) noexcept = 0;
  virtual HRESULT OpenProfileSection(const void*, const IID*, ULONG, void**) noexcept = 0;
  virtual HRESULT GetStatusTable(ULONG, IMAPITable**) noexcept = 0;
  // Slot 9: the message with that entry id (a null iid or IID_IMessage;
  // MAPI_MODIFY or MAPI_BEST_ACCESS open it for writing); MAPI_E_NOT_FOUND
  // for an id the store does not have, MAPI_E_INVALID_ENTRYID for a null or
  // empty one.
  virtual HRESULT OpenEntry(ULONG cbEntryId, const uint8_t* entryId, const IID* iid, ULONG flags, ULONG* type,
                            IUnknown** out) noexcept = 0;
  virtual HRESULT CompareEntryIDs(ULONG, const uint8_t*, ULONG, const uint8_t*, ULONG, ULONG*) noexcept = 0;
  virtual HRESULT Advise(ULONG, const uint8_t*, ULONG, IMAPIAdviseSink*, ULONG*) noexcept = 0;
  virtual HRESULT Unadvise(ULONG) noexcept = 0;
  virtual HRESULT MessageOptions(ULONG, ULONG, const char16_t*, IMessage*) noexcept = 0;
  virtual HRESULT QueryDefaultMessageOpt(const char16_t*, ULONG, ULONG*, SPropValue**) noexcept = 0;
  virtual HRESULT EnumAdrTypes(ULONG, ULONG*, char16_t***) noexcept = 0;
  virtual HRESULT QueryIdentity(ULONG*, uint8_t**) noexcept = 0;
  // Slot 17: ends the session; every later call on it or on its objects
  // (Release apart) fails with MAPI_E_INVALID_OBJECT.
  virtual HRESULT Logoff(ULONG uiParam, ULONG flags, ULONG reserved) noexcept = 0;
};

// ---------------------------------------------------------------------------
// Library functions.

// mapi::MAPIInitialize()
//
// Initialises MAPI for the calling thread (counted per thread: every thread
// that logs on initialises first). Unless MAPI_NO_COINIT is set, the thread
// enters a single-threaded apartment first: a thread already in the
// multithreaded one gives RPC_E_CHANGED_MODE and nothing is initialised. A
// null argument is version 0, flags 0.
HRESULT MAPIInitialize(void* init) noexcept;
// Undoes one successful MAPIInitialize of the calling thread (nothing on a
// thread that has none left).
void MAPIUninitialize() noexcept;
// mapi::MAPILogonEx()
//
// A session on the process's current store (see store.h), owned by the
// calling thread. MAPI_E_NOT_INITIALIZED when the calling thread has not
// initialised MAPI;
// MAPI_E_LOGON_FAILED without MAPI_EXTENDED or without a current store. The
// profile name and password (8-bit texts, or UTF-16 ones with MAPI_UNICODE)
// are not checked.
HRESULT MAPILogonEx(uintptr_t uiParam, const void* profile, const void* password, ULONG flags,
                    IMAPISession** session) noexcept;
// Buffers: a block with its chained blocks (MAPIAllocateMore with the first
// block as `link`), freed together by MAPIFreeBuffer of the first.
SCODE MAPIAllocateBuffer(ULONG size, void** out) noexcept;
SCODE MAPIAllocateMore(ULONG size, void* link, void** out) noexcept;
ULONG MAPIFreeBuffer(void* buffer) noexcept;
// The number of first MAPI buffers not yet freed (tests check it comes back).
long LiveBufferCount() noexcept;
// Frees each row's buffer, then the row set.
void FreeProws(SRowSet* rows) noexcept;
// mapi::HrGetOneProp()
//
// One property in its own buffer; the PT_ERROR's code (MAPI_E_NOT_FOUND)
// when it is missing, and then *out is null.
HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** out) noexcept;
// mapi::HrQueryAllRows()
//
// SetColumns (when `columns` is given), Restrict (when `restriction` is
// given; sorting is not modelled and must be null), then every row from the
// first, at most `maxRows` when it is not 0.
HRESULT HrQueryAllRows(IMAPITable* table, SPropTagArray* columns, SRestriction* restriction, SSortOrderSet* sort,
                       LONG maxRows, SRowSet** rows) noexcept;
// mapi::WrapCompressedRTFStream()
//
// A stream of the RTF that `compressed` holds in compressed form, read
// whole and decompressed on the spot (MAPI_E_CORRUPT_DATA for damaged data;
// an empty stream gives an empty text). With MAPI_CREATE (2) nothing is read:
// the stream starts as a new, empty text. With MAPI_MODIFY the stream is
// writable and its Commit writes the text back into `compressed`
// (compressed, or stored as is with STORE_UNCOMPRESSED_RTF) and commits it.
// Over a property stream the new stream belongs to the same session and
// thread.
HRESULT WrapCompressedRTFStream(com::IStream* compressed, ULONG flags, com::IStream** out) noexcept;

}  // namespace mapi
