// The mail client stand-in: its user-interface thread, object model, events
// and the Exchange client extension road.
#include "platform/mail_client/mail_client.h"

#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

#include "platform/com/message_queue.h"
#include "platform/mapi/store.h"
#include "platform/win/core/utf8.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/wait.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/file_time.h"
#include "platform/win/system/time_zone.h"

namespace mail_client {
namespace {

using com::ComPtr;
using com::FAILED;
using com::HRESULT;
using com::S_OK;
using com::SUCCEEDED;

// Builds a small Outlook object model on a thread of its own and drives an add-in or Exchange
// extension against it. The MailClient constructor starts that thread, which logs on to MAPI,
// creates and links the objects, then waits in ThreadMain until the destructor sets the stop
// event. Callers bring work onto the thread with Post or Run. The Fire methods raise events
// through the objects' connection points, while Connect and LoadExtension hand over the add-in and
// the extension. Mail items and callbacks find their stored message through a shared MAPI session
// and a hex entry ID.
com::BSTR NewBstr(std::u16string_view text) { return com::SysAllocString(text); }

// Works on UTF-16 units, so u"A1é" gives "A1?" and a surrogate pair gives two question marks. The
// result always has as many characters as the input has units.
std::string Ascii(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Widens each char by itself, which is right only for ASCII such as hex entry IDs. UTF-8 text
// needs win::Utf8ToUtf16Lossy instead.
std::u16string Wide(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A local DATE of a UTC file time, with the bias in force now (as the
// client shows times).
com::DATE LocalDateOf(uint64_t utc) {
  const win::FILETIME in = win::Uint64ToFileTime(utc);
  win::FILETIME local{};
  // If the conversion fails, the UTC time is used unchanged, so the caller still gets a date.
  if (!win::FileTimeToLocalFileTime(&in, &local)) local = in;
  return com::DateFromFileTime(win::FileTimeToUint64(local));
}

com::DATE LocalNow() {
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  return LocalDateOf(win::FileTimeToUint64(now));
}

// The container answer of an object with the given points.
HRESULT FindIn(std::initializer_list<com::ConnectionPoint*> points, const com::IID& iid, com::IConnectionPoint** out) {
  return com::FindConnectionPointIn(points, iid, out);
}

// ---------------------------------------------------------------------------

class Items final : public com::ComObject<Items, Dual<outlook::_Items>, com::IConnectionPointContainer> {
 public:
  Items() : m_events(this, outlook::DIID_ItemsEvents) {}
  // Drops the connected sinks while the object that owns the connection point still exists.
  ~Items() override { m_events.Clear(); }
  // The count is a fixed 0. FireItemAdd raises an event on this object but puts nothing into it.
  HRESULT get_Count(int32_t* count) noexcept override {
    if (count == nullptr) return com::E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT EnumConnectionPoints(void**) noexcept override { return com::E_NOTIMPL; }
  HRESULT FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) noexcept override {
    return FindIn({&m_events}, iid, out);
  }
  com::ConnectionPoint m_events;

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override { return com::DualDispatch(iid, this); }
};

class Folder final : public com::ComObject<Folder, Dual<outlook::MAPIFolder>> {
 public:
  HRESULT get_Items(outlook::_Items** out) noexcept override {
    if (out == nullptr) return com::E_POINTER;
    return m_items.CopyTo(out);
  }
  ComPtr<outlook::_Items> m_items;

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override { return com::DualDispatch(iid, this); }
};

class NameSpace final : public com::ComObject<NameSpace, Dual<outlook::_NameSpace>> {
 public:
  HRESULT GetDefaultFolder(int32_t folder, outlook::MAPIFolder** out) noexcept override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    // The inbox is the only folder served. Any other number fails with the output already set to
    // null.
    if (folder != outlook::olFolderInbox) return com::E_INVALIDARG;
    return m_inbox.CopyTo(out);
  }
  HRESULT get_MAPIOBJECT(com::IUnknown** out) noexcept override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    if (!m_session) return m_logon;
    // Asks for IUnknown, and the reference it yields belongs to the caller, who must release it.
    return m_session->QueryInterface(com::IID_IUnknown, reinterpret_cast<void**>(out));
  }
  ComPtr<outlook::MAPIFolder> m_inbox;
  ComPtr<mapi::IMAPISession> m_session;
  // Set at startup to the result of the MAPI logon, or to MAPI_E_NOT_INITIALIZED when MAPI did not
  // start. get_MAPIOBJECT returns it while there is no session, so the add-in sees the real cause.
  HRESULT m_logon = S_OK;

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override { return com::DualDispatch(iid, this); }
};

class Inspector final : public com::ComObject<Inspector, Dual<outlook::_Inspector>> {
 public:
  HRESULT get_CurrentItem(com::IDispatch** out) noexcept override {
    if (out == nullptr) return com::E_POINTER;
    return m_item.CopyTo(out);
  }
  ComPtr<com::IDispatch> m_item;

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override { return com::DualDispatch(iid, this); }
};

class Inspectors final : public com::ComObject<Inspectors, Dual<outlook::_Inspectors>> {
 public:
  HRESULT get_Count(int32_t* count) noexcept override {
    if (count == nullptr) return com::E_POINTER;
    *count = static_cast<int32_t>(m_list.size());
    return S_OK;
  }
  HRESULT Item(com::VARIANT index, outlook::_Inspector** out) noexcept override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    com::Variant number;
    // Automation callers may pass the index in another variant type, so it is converted first. A
    // value that cannot become a VT_I4 is a type mismatch, not a bad index.
    if (FAILED(com::VariantChangeType(&number, &index, 0, com::VT_I4))) return com::DISP_E_TYPEMISMATCH;
    // Indexes start at 1. With two inspectors open, 1 and 2 are valid while 0 and 3 give
    // DISP_E_BADINDEX; without the lower check, 0 would wrap around when 1 is subtracted.
    if (number.lVal < 1 || static_cast<size_t>(number.lVal) > m_list.size()) return com::DISP_E_BADINDEX;
    return m_list[static_cast<size_t>(number.lVal) - 1].CopyTo(out);
  }
  // Kept in the order of opening, with one reference per entry. OpenInspector and CloseInspectors
  // change it directly.
  std::vector<ComPtr<outlook::_Inspector>> m_list;

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override { return com::DualDispatch(iid, this); }
};

// Carries two separate event sets. ItemSend and OptionsPagesAdd go out through m_events, while
// NewMailEx, ItemLoad and Quit go out through m_events11, so a sink hears only the set it has
// advised.
class AppObject final : public com::ComObject<AppObject, Dual<outlook::_Application>, com::IConnectionPointContainer> {
 public:
  AppObject() : m_events(this, outlook::DIID_ApplicationEvents), m_events11(this, outlook::DIID_ApplicationEvents_11) {}
  ~AppObject() override {
    m_events.Clear();
    m_events11.Clear();
  }
  HRESULT get_Name(com::BSTR* name) noexcept override {
    if (name == nullptr) return com::E_POINTER;
    *name = NewBstr(m_name);
    return S_OK;
  }
  HRESULT get_Version(com::BSTR* version) noexcept override {
    if (version == nullptr) return com::E_POINTER;
    *version = NewBstr(m_version);
    return S_OK;
  }
  HRESULT GetNamespace(com::BSTR type, outlook::_NameSpace** out) noexcept override {
    if (out == nullptr) return com::E_POINTER;
    *out = nullptr;
    // The comparison is exact and case-sensitive: u"mapi" is refused just as a null type is.
    if (type == nullptr || std::u16string_view(type) != u"MAPI") return com::E_INVALIDARG;
    return m_namespace.CopyTo(out);
  }
  HRESULT get_Inspectors(outlook::_Inspectors** out) noexcept override {
    if (out == nullptr) return com::E_POINTER;
    *out = m_inspectors.Get();
    // The pointer is handed out raw, so the caller's reference has to be added by hand.
    if (*out != nullptr) (*out)->AddRef();
    return S_OK;
  }
  HRESULT EnumConnectionPoints(void**) noexcept override { return com::E_NOTIMPL; }
  HRESULT FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) noexcept override {
    return FindIn({&m_events, &m_events11}, iid, out);
  }

  std::u16string m_name, m_version;
  ComPtr<outlook::_NameSpace> m_namespace;
  // Held as the concrete class, not the interface, because MailClient needs to reach m_list.
  ComPtr<Inspectors> m_inspectors;
  com::ConnectionPoint m_events;
  com::ConnectionPoint m_events11;

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override { return com::DualDispatch(iid, this); }
};

// The callback handed to an extension: one stored message as the context's
// object and as the one selected item.
class Callback final : public com::ComObject<Callback, outlook::IExchExtCallback> {
 public:
  HRESULT GetVersion(com::ULONG* version, com::ULONG flags) noexcept override {
    if (version == nullptr) return com::E_POINTER;
    if (flags != outlook::EECBGV_GETBUILDVERSION) return mapi::MAPI_E_NO_SUPPORT;
    *version = m_build;
    return S_OK;
  }
  HRESULT GetWindow(void**) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  HRESULT GetMenu(void**) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  HRESULT GetToolbar(com::ULONG, void**) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  HRESULT GetSession(mapi::IMAPISession**, mapi::IAddrBook**) noexcept override { return mapi::MAPI_E_NO_SUPPORT; }
  // Turns the hex entry ID into bytes and opens the message in the session at each call. The store
  // output is null even on success, so callers cannot reach the store this way.
  HRESULT GetObject(void** store, mapi::IMAPIProp** object) noexcept override {
    if (store != nullptr) *store = nullptr;
    if (object == nullptr) return com::E_POINTER;
    *object = nullptr;
    if (!m_session) return mapi::MAPI_E_NOT_FOUND;
    const auto bytes = mapi::FromHex(Ascii(m_entryId));
    // Text that is not hex and an ID that decodes to no bytes are treated alike, as a message that
    // cannot be found.
    if (!bytes || bytes->empty()) return mapi::MAPI_E_NOT_FOUND;
    com::ULONG type = 0;
    ComPtr<com::IUnknown> message;
    const HRESULT hr = m_session->OpenEntry(static_cast<com::ULONG>(bytes->size()), bytes->data(), &mapi::IID_IMessage,
                                            mapi::MAPI_BEST_ACCESS, &type, message.Ref());
    if (FAILED(hr)) return hr;
    // The query gives the caller a reference of its own; the one held by message ends on return.
    return message->QueryInterface(mapi::IID_IMAPIProp, reinterpret_cast<void**>(object));
  }
  HRESULT GetSelectionCount(com::ULONG* count) noexcept override {
    if (count == nullptr) return com::E_POINTER;
    *count = 1;
    return S_OK;
  }
  // Reports no entry ID, only a zero size and a null pointer, so an extension has to use GetObject
  // to reach the message. Each output may be null and is then skipped.
  HRESULT GetSelectionItem(com::ULONG index, com::ULONG* cbEntryId, uint8_t** entryId, com::ULONG* type,
                           char* messageClass, com::ULONG classSize, com::ULONG* flags, com::ULONG) noexcept override {
    if (index != 0) return mapi::MAPI_E_NOT_FOUND;
    if (cbEntryId != nullptr) *cbEntryId = 0;
    if (entryId != nullptr) *entryId = nullptr;
    if (type != nullptr) *type = mapi::MAPI_MESSAGE;
    if (flags != nullptr) *flags = m_messageFlags;
    if (messageClass != nullptr && classSize > 0) {
      const std::string_view text = "IPM.Note";
      // classSize includes the terminator. A buffer of 9 takes all 8 characters of the text, while
      // a buffer of 4 gets "IPM" and the zero. The check for a size above 0 keeps the subtraction
      // from wrapping.
      const size_t n = std::min<size_t>(text.size(), classSize - 1);
      text.copy(messageClass, n);
      messageClass[n] = '\0';
    }
    return S_OK;
  }

  std::u16string m_entryId;
  com::ULONG m_build = 0;
  // MakeCallback leaves this at 0, and GetSelectionItem reports it as it stands.
  com::ULONG m_messageFlags = 0;
  ComPtr<mapi::IMAPISession> m_session;
};

}  // namespace

// ---------------------------------------------------------------------------
// MailItem

MailItem::MailItem() : m_events(this, outlook::DIID_ItemEvents) {}
MailItem::~MailItem() { m_events.Clear(); }

// Makes later calls of a member fail with hr. The old entry is removed first, so a name occurs at
// most once and passing S_OK simply lifts the failure.
void MailItem::FailMember(std::u16string member, com::HRESULT hr) {
  std::erase_if(m_failures, [&](const auto& f) { return f.first == member; });
  if (hr != S_OK) m_failures.emplace_back(std::move(member), hr);
}

// Getters and Save call this before doing their work. The hook runs before the failure list is
// read, so a hook that calls FailMember affects the very call it was told about. Names are those
// passed by the callers, such as u"EntryID" without "get_". A hook must not throw, since the
// members calling this are noexcept and the process would end.
com::HRESULT MailItem::Enter(std::u16string_view member) {
  if (m_hook) {
    // A copy: the hook may replace itself.
    auto hook = m_hook;
    hook(member);
  }
  for (const auto& [name, hr] : m_failures) {
    if (name == member) return hr;
  }
  return S_OK;
}

com::HRESULT MailItem::get_CreationTime(com::DATE* time) noexcept {
  if (time == nullptr) return com::E_POINTER;
  // On failure the output keeps its old value, unlike in the string and object getters, which set
  // theirs to null before Enter so that a failed call leaves nothing to free.
  if (HRESULT hr = Enter(u"CreationTime"); FAILED(hr)) return hr;
  *time = m_creation;
  return S_OK;
}

com::HRESULT MailItem::get_EntryID(com::BSTR* id) noexcept {
  if (id == nullptr) return com::E_POINTER;
  *id = nullptr;
  if (HRESULT hr = Enter(u"EntryID"); FAILED(hr)) return hr;
  *id = NewBstr(m_entryId);
  return S_OK;
}

com::HRESULT MailItem::get_MAPIOBJECT(com::IUnknown** out) noexcept {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  if (HRESULT hr = Enter(u"MAPIOBJECT"); FAILED(hr)) return hr;
  if (!m_session) return mapi::MAPI_E_NOT_INITIALIZED;
  const auto bytes = mapi::FromHex(Ascii(m_entryId));
  // An item that was never saved has no entry ID yet and ends here.
  if (!bytes || bytes->empty()) return mapi::MAPI_E_NOT_FOUND;
  com::ULONG type = 0;
  return m_session->OpenEntry(static_cast<com::ULONG>(bytes->size()), bytes->data(), &mapi::IID_IMessage,
                              mapi::MAPI_BEST_ACCESS, &type, out);
}

com::HRESULT MailItem::get_Saved(com::VARIANT_BOOL* saved) noexcept {
  if (saved == nullptr) return com::E_POINTER;
  if (HRESULT hr = Enter(u"Saved"); FAILED(hr)) return hr;
  *saved = m_saved ? com::VARIANT_TRUE : com::VARIANT_FALSE;
  return S_OK;
}

com::HRESULT MailItem::Save() noexcept {
  if (HRESULT hr = Enter(u"Save"); FAILED(hr)) return hr;
  // Counts each call that passes Enter, including one that fails further down.
  ++m_saves;
  // Only the first save creates a stored message. Once there is an entry ID, a save just marks the
  // item as saved and does not write later changes to the store.
  if (m_entryId.empty()) {
    auto store = mapi::CurrentStore();
    if (!store) return mapi::MAPI_E_NOT_INITIALIZED;
    auto message = std::make_shared<mapi::MessageData>();
    mapi::Put(message->props, mapi::MakeWide(mapi::PR_MESSAGE_CLASS_W, u"IPM.Note"));
    if (!m_senderName.empty()) mapi::Put(message->props, mapi::MakeWide(mapi::PR_SENDER_NAME_W, m_senderName));
    uint64_t utc = 0;
    if (com::FileTimeFromDate(m_creation, &utc)) mapi::Put(message->props, mapi::MakeTime(mapi::PR_CREATION_TIME, utc));
    // Save is noexcept, so an exception from the store has to become an error code here. The entry
    // ID then stays empty and m_saved is unchanged, so the next Save tries again.
    try {
      m_entryId = Wide(store->AddMessage(std::move(message)));
    } catch (...) {
      return com::E_OUTOFMEMORY;
    }
  }
  m_saved = true;
  return S_OK;
}

com::HRESULT MailItem::get_SenderName(com::BSTR* name) noexcept {
  if (name == nullptr) return com::E_POINTER;
  *name = nullptr;
  if (HRESULT hr = Enter(u"SenderName"); FAILED(hr)) return hr;
  *name = NewBstr(m_senderName);
  return S_OK;
}

com::HRESULT MailItem::get_Sent(com::VARIANT_BOOL* sent) noexcept {
  if (sent == nullptr) return com::E_POINTER;
  if (HRESULT hr = Enter(u"Sent"); FAILED(hr)) return hr;
  *sent = m_sent ? com::VARIANT_TRUE : com::VARIANT_FALSE;
  return S_OK;
}

com::HRESULT MailItem::EnumConnectionPoints(void**) noexcept { return com::E_NOTIMPL; }
com::HRESULT MailItem::FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) noexcept {
  return FindIn({&m_events}, iid, out);
}

// ---------------------------------------------------------------------------
// Pages

com::HRESULT Pages::get_Count(int32_t* count) noexcept {
  if (count == nullptr) return com::E_POINTER;
  *count = static_cast<int32_t>(added.size());
  return S_OK;
}

com::HRESULT Pages::Add(com::VARIANT page, com::BSTR title) noexcept {
  // Only a page given as a string is taken; a page passed as an object is refused.
  if (page.vt != com::VT_BSTR) return com::DISP_E_TYPEMISMATCH;
  try {
    // A null BSTR is a valid empty string in COM, but building a std::u16string from a null
    // pointer is undefined, hence the two checks.
    added.push_back(
        {std::u16string(page.bstrVal == nullptr ? u"" : page.bstrVal), std::u16string(title == nullptr ? u"" : title)});
  } catch (...) {
    return com::E_OUTOFMEMORY;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// MailClient

class MailClient::Impl {
 public:
  ComPtr<AppObject> application;
  ComPtr<Items> inbox;
  // Null when MAPI did not start or the logon gave no session, so its users test it first.
  ComPtr<mapi::IMAPISession> session;
  ComPtr<outlook::IDTExtensibility2> addin;
  ComPtr<outlook::IExchExt> extension;
  // Makes sure MAPIUninitialize runs only to match a MAPIInitialize that succeeded.
  bool mapiInitialized = false;
  win::HANDLE stop = nullptr;
};

MailClient::MailClient(Options options) : m_options(std::move(options)), m_impl(std::make_unique<Impl>()) {
  // Manual reset and initially unset. Once set it stays set, so a stop requested before the thread
  // begins to wait is not lost.
  m_impl->stop = win::CreateEventW(nullptr, true, false, nullptr);
  if (m_impl->stop == nullptr) throw std::runtime_error("mail client: no stop event");
  std::promise<uint32_t> started;
  // The constructor waits on this until the thread has built its objects and reported its id.
  // Application(), Post and the Fire methods therefore find everything in place once it returns.
  auto ready = started.get_future();
  m_thread = std::thread([this, &started] {
    // The thread becomes a single-threaded apartment before any object is created, so the object
    // model belongs to it and must be used from it.
    com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
    Impl& impl = *m_impl;
    impl.mapiInitialized = SUCCEEDED(mapi::MAPIInitialize(nullptr));
    HRESULT logon = mapi::MAPI_E_NOT_INITIALIZED;
    if (impl.mapiInitialized) {
      logon = mapi::MAPILogonEx(0, nullptr, nullptr, mapi::MAPI_EXTENDED | mapi::MAPI_UNICODE, impl.session.Ref());
    }
    com::CreateComObject(impl.application.Ref());
    com::CreateComObject(impl.inbox.Ref());
    impl.application->m_name = m_options.name;
    impl.application->m_version = m_options.version;
    NameSpace* ns = nullptr;
    Folder* folder = nullptr;
    Inspectors* inspectors = nullptr;
    com::CreateComObject(&ns);
    com::CreateComObject(&folder);
    com::CreateComObject(&inspectors);
    folder->m_items = ComPtr<outlook::_Items>(impl.inbox.Get());
    ns->m_inbox = ComPtr<outlook::MAPIFolder>(folder);
    ns->m_session = impl.session;
    ns->m_logon = logon;
    impl.application->m_namespace = ComPtr<outlook::_NameSpace>(ns);
    impl.application->m_inspectors = ComPtr<Inspectors>(inspectors);
    // Each raw pointer still carries the reference from its creation, and the ComPtr built from it
    // holds another. Releasing them leaves the fields as the owners; without this the objects
    // would never be freed.
    ns->Release(), folder->Release(), inspectors->Release();
    started.set_value(win::GetCurrentThreadId());
    ThreadMain();
  });
  m_uiThreadId = ready.get();
}

void MailClient::ThreadMain() {
  com::DWORD index = 0;
  // An apartment thread handles incoming COM calls inside this wait, where a plain wait would
  // block them. Any result other than S_OK, such as an error, starts the wait again, so only the
  // stop event ends the loop.
  while (com::CoWaitForMultipleHandles(0, win::INFINITE, 1, &m_impl->stop, &index) != S_OK) {
  }
  Impl& impl = *m_impl;
  // The extension and the add-in go first, so that the object model, session and MAPI are still
  // there when they are released.
  impl.extension = nullptr;
  impl.addin = nullptr;
  // Emptied explicitly because an add-in may still hold the application or the collection, which
  // would otherwise keep the open items and their session references alive.
  if (impl.application) impl.application->m_inspectors->m_list.clear();
  impl.application = nullptr;
  impl.inbox = nullptr;
  // Logoff needs the live session, and MAPI may be shut down only after the pointer to it has been
  // dropped.
  if (impl.session) impl.session->Logoff(0, 0, 0);
  impl.session = nullptr;
  if (impl.mapiInitialized) mapi::MAPIUninitialize();
  com::CoUninitialize();
}

MailClient::~MailClient() {
  win::SetEvent(m_impl->stop);
  // The thread waits on the stop handle and uses m_impl, so it must have ended before the handle
  // is closed. Destroy the client from another thread, since a thread cannot join itself.
  if (m_thread.joinable()) m_thread.join();
  win::CloseHandle(m_impl->stop);
}

bool MailClient::OnUiThread() const noexcept { return win::GetCurrentThreadId() == m_uiThreadId; }

// Queues the call without handing back its result or its exceptions. Whatever the call captures by
// reference must live until it has run. Run adds the waiting and the passing on of errors.
void MailClient::Post(std::function<void()> call) {
  if (FAILED(com::PostApartmentCall(m_uiThreadId, std::move(call)))) {
    throw std::runtime_error("mail client: the user-interface thread takes no calls");
  }
}

void MailClient::Run(std::function<void()> call) {
  // The user-interface thread would wait for a call that only it can carry out, so this is refused
  // at once.
  if (OnUiThread()) throw std::logic_error("mail client: Run on the user-interface thread");
  std::promise<void> done;
  auto finished = done.get_future();
  // Capturing the locals by reference works because finished.get() below holds this frame until
  // the promise is fulfilled.
  Post([&] {
    try {
      call();
      done.set_value();
    } catch (...) {
      // Carries the exception over to the waiting thread, where finished.get() throws it again.
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

// A borrowed pointer: no reference is added, and it is valid no longer than the client. A caller
// that keeps it must add its own reference.
outlook::_Application* MailClient::Application() const noexcept { return m_impl->application.Get(); }

com::ComPtr<mapi::IMAPISession> MailClient::Session() const { return m_impl->session; }

// Builds a saved and sent item from a stored message, or returns an empty pointer when there is no
// store or no such message. The item takes copies of the time and sender, so later changes in the
// store do not show in it.
com::ComPtr<MailItem> MailClient::ItemFromStore(std::u16string_view entryId) {
  auto store = mapi::CurrentStore();
  if (!store) return {};
  auto message = store->FindMessage(Ascii(entryId));
  if (!message) return {};
  ComPtr<MailItem> item;
  com::CreateComObject(item.Ref());
  item->SetSession(m_impl->session);
  // Decoding and encoding again gives the ID the one spelling that ToHex produces, however the
  // caller wrote it. The dereference relies on FindMessage having found a message under this ID.
  item->SetEntryId(Wide(mapi::ToHex(*mapi::FromHex(Ascii(entryId)))));
  // A message without this property leaves the item's creation time at its default.
  if (const mapi::Prop* created = mapi::Find(message->props, mapi::PR_CREATION_TIME)) {
    item->SetCreationTime(LocalDateOf(static_cast<uint64_t>(created->number)));
  }
  item->SetSenderName(win::Utf8ToUtf16Lossy(mapi::TextOf(message->props, mapi::PR_SENDER_NAME_W)));
  item->SetSaved(true);
  item->SetSent(true);
  return item;
}

// The entry ID is left unset, and that is what makes the first Save put the item into the store.
com::ComPtr<MailItem> MailClient::NewItem() {
  ComPtr<MailItem> item;
  com::CreateComObject(item.Ref());
  item->SetSession(m_impl->session);
  item->SetCreationTime(LocalNow());
  item->SetSaved(false);
  item->SetSent(false);
  return item;
}

void MailClient::OpenInspector(com::IDispatch* item) {
  Inspector* inspector = nullptr;
  com::CreateComObject(&inspector);
  inspector->m_item = ComPtr<com::IDispatch>(item);
  // New inspectors go to the end, so the latest one has the index equal to Count. The list has no
  // lock and the add-in reads it on the user-interface thread, so call this there, for example
  // through Run.
  m_impl->application->m_inspectors->m_list.emplace_back(inspector);
  inspector->Release();
}

void MailClient::CloseInspectors() { m_impl->application->m_inspectors->m_list.clear(); }

com::HRESULT MailClient::Connect(outlook::IDTExtensibility2* addin) {
  if (addin == nullptr) return com::E_POINTER;
  // Stored before the call and kept even if OnConnection fails, so a later Disconnect still
  // reaches the add-in.
  m_impl->addin = ComPtr<outlook::IDTExtensibility2>(addin);
  // One element with lower bound 1, which is why the index below is 1 and not 0.
  com::SAFEARRAY* custom = com::SafeArrayCreateVector(com::VT_VARIANT, 1, 1);
  const com::Variant argument(std::u16string_view(u"/mailclient"));
  int32_t index = 1;
  com::SafeArrayPutElement(custom, &index, &argument);
  const HRESULT hr = addin->OnConnection(m_impl->application.Get(), outlook::ext_cm_Startup, nullptr, &custom);
  // The array still belongs to this method after the call, so an add-in must copy whatever it
  // wants to keep.
  com::SafeArrayDestroy(custom);
  return hr;
}

com::HRESULT MailClient::Disconnect() {
  // Moving the pointer out empties the field before the add-in is called, so a repeated or nested
  // Disconnect returns E_UNEXPECTED. The local pointer keeps the add-in alive during
  // OnDisconnection.
  auto addin = std::move(m_impl->addin);
  if (!addin) return com::E_UNEXPECTED;
  com::SAFEARRAY* custom = com::SafeArrayCreateVector(com::VT_VARIANT, 1, 0);
  const HRESULT hr = addin->OnDisconnection(outlook::ext_dm_HostShutdown, &custom);
  com::SafeArrayDestroy(custom);
  return hr;
}

void MailClient::FireNewMailEx(std::u16string_view entryIds) {
  const com::Variant args[] = {com::Variant(entryIds)};
  com::FireDispatch(m_impl->application->m_events11, outlook::kDispNewMailEx, args);
}

void MailClient::FireItemLoad(com::IDispatch* item) {
  const com::Variant args[] = {com::Variant(item, com::VT_DISPATCH)};
  com::FireDispatch(m_impl->application->m_events11, outlook::kDispItemLoad, args);
}

void MailClient::FireQuit() { com::FireDispatch(m_impl->application->m_events11, outlook::kDispQuit, {}); }

// Returns whether the send ends up cancelled. The sinks get a pointer to flag and may overwrite
// it: with cancel false and a handler that writes VARIANT_TRUE, the result is true. If no sink
// changes it, the starting value comes back.
bool MailClient::FireItemSend(com::IDispatch* item, bool cancel) {
  com::VARIANT_BOOL flag = cancel ? com::VARIANT_TRUE : com::VARIANT_FALSE;
  com::Variant byRef;
  byRef.vt = com::VT_BYREF | com::VT_BOOL;
  byRef.pboolVal = &flag;
  const com::Variant args[] = {com::Variant(item, com::VT_DISPATCH), byRef};
  com::FireDispatch(m_impl->application->m_events, outlook::kDispItemSend, args);
  // Tested against VARIANT_FALSE because VARIANT_TRUE is -1; a handler that writes 1 is thus also
  // taken as cancelling.
  return flag != com::VARIANT_FALSE;
}

void MailClient::FireOptionsPagesAdd(Pages* pages) {
  // The cast names the interface through which the object is passed as an IDispatch.
  const com::Variant args[] = {com::Variant(static_cast<outlook::PropertyPages*>(pages), com::VT_DISPATCH)};
  com::FireDispatch(m_impl->application->m_events, outlook::kDispOptionsPagesAdd, args);
}

void MailClient::FireItemAdd(com::IDispatch* item) {
  const com::Variant args[] = {com::Variant(item, com::VT_DISPATCH)};
  com::FireDispatch(m_impl->inbox->m_events, outlook::kDispItemAdd, args);
}

// Goes through the item's own connection point, so only sinks advised on this very object hear it,
// not those on another item for the same message.
void MailClient::FireRead(MailItem* item) { com::FireDispatch(item->Events(), outlook::kDispRead, {}); }
void MailClient::FireUnload(MailItem* item) { com::FireDispatch(item->Events(), outlook::kDispUnload, {}); }

// ItemLoad comes first so that an add-in can advise the item's events in its handler. In the
// reverse order it would miss the Read event.
void MailClient::OpenItem(MailItem* item) {
  FireItemLoad(static_cast<outlook::_MailItem*>(item));
  FireRead(item);
}

// Lets a caller check that an add-in has connected, or has let go of, its sinks. Item events
// belong to single items and are not counted here, so their IID gives 0 like any unknown one.
size_t MailClient::Advised(const com::IID& dispinterface) const {
  if (dispinterface == outlook::DIID_ApplicationEvents) return m_impl->application->m_events.Count();
  if (dispinterface == outlook::DIID_ApplicationEvents_11) return m_impl->application->m_events11.Count();
  if (dispinterface == outlook::DIID_ItemsEvents) return m_impl->inbox->m_events.Count();
  return 0;
}

com::ComPtr<outlook::IExchExtCallback> MailClient::MakeCallback(std::u16string_view entryId, uint32_t buildVersion) {
  ComPtr<Callback> callback;
  com::CreateComObject(callback.Ref());
  callback->m_entryId = std::u16string(entryId);
  callback->m_build = buildVersion;
  callback->m_session = m_impl->session;
  // The returned pointer takes its own reference before the local one is released, so the callback
  // outlives this method.
  return ComPtr<outlook::IExchExtCallback>(callback.Get());
}

std::vector<uint32_t> MailClient::LoadExtension(outlook::IExchExt* ext) {
  std::vector<uint32_t> taken;
  // Held until UnloadExtension or the end of the thread, whether or not the extension accepts any
  // context.
  m_impl->extension = ComPtr<outlook::IExchExt>(ext);
  auto callback = MakeCallback(u"", m_options.buildVersion);
  for (uint32_t context = 1; context <= outlook::EECONTEXT_TASK; ++context) {
    // Only S_OK means the extension wants the context. S_FALSE is a refusal although it is a
    // success code, so SUCCEEDED would be the wrong test here. An extension that accepts just the
    // first and third contexts gives {1, 3}.
    if (ext->Install(callback.Get(), context, 0) == S_OK) taken.push_back(context);
  }
  return taken;
}

void MailClient::UnloadExtension() { m_impl->extension = nullptr; }

com::HRESULT MailClient::ExtensionDelivery(std::u16string_view entryId) {
  ComPtr<outlook::IExchExtSessionEvents> events;
  // No loaded extension and one without this interface give the same answer, so E_NOINTERFACE does
  // not tell them apart.
  if (!m_impl->extension || FAILED(m_impl->extension.As(events))) return com::E_NOINTERFACE;
  // The callback is a temporary that lasts until the end of this statement. An extension that
  // wants it after OnDelivery must add a reference.
  return events->OnDelivery(MakeCallback(entryId, m_options.buildVersion).Get());
}

com::HRESULT MailClient::ExtensionRead(std::u16string_view entryId) {
  ComPtr<outlook::IExchExtMessageEvents> events;
  if (!m_impl->extension || FAILED(m_impl->extension.As(events))) return com::E_NOINTERFACE;
  // Hands over a fresh callback for this message, under the same lifetime rule as in
  // ExtensionDelivery.
  return events->OnRead(MakeCallback(entryId, m_options.buildVersion).Get());
}

}  // namespace mail_client
