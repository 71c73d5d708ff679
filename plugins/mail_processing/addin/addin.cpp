// CAddin: connection, lifecycle and the handlers of the mail client's events.
#include "plugins/mail_processing/addin/addin.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/win/seh/seh.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/file_time.h"
#include "platform/win/system/time_zone.h"
#include "plugins/helpers/hresult_exception.h"
#include "plugins/helpers/seh_filter.h"
#include "plugins/mail_processing/properties_accessor/mapi_properties_accessor.h"
#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {
namespace {

using com::ComPtr;
using com::HRESULT;

// Connects the add-in to the mail client's events and turns them into scans. Connect runs the
// service factories, advises the event sinks and builds the two processors; Teardown takes this
// apart again. Received mail goes by entry id into the async processor's queue, while read and
// sent mail is normally checked inside the handler by the message processor. Flags for a read,
// send or add in progress keep events that arrive during another handler from starting a nested
// scan or repeating its work. Entry ids are put into one canonical form before they reach the
// queue or the cache of recent reads.
constexpr uint32_t kInf = zyn::ITracer::tlINF;
constexpr uint32_t kWrn = zyn::ITracer::tlWRN;
constexpr uint32_t kErr = zyn::ITracer::tlERR;
constexpr char kItemReadName[] = "plugins::mail_processing::CAddin::ItemReadImpl";
// How close to now a creation time must be for the item to count as just
// created, in 100-ns units (30 seconds), on either side.
constexpr int64_t kJustCreatedWindow = 300'000'000;

zyn::ResultWithText Hr(HRESULT hr) { return zyn::ResultCode(static_cast<zyn::result_t>(hr)); }

// The line number comes from the caller's __LINE__, so the exception points at the call that
// failed and not at this helper.
[[noreturn]] void ThrowHr(HRESULT hr, uint32_t line) { throw helpers::HResultCodeException(__FILE__, line, hr); }

// Success codes other than S_OK pass unnoticed; a caller that cares about one must test it
// separately, as TestSenderName does with MAPI_W_ERRORS_RETURNED.
void CheckHr(HRESULT hr, uint32_t line) {
  if (com::FAILED(hr)) ThrowHr(hr, line);
}

// The UTF-16 text of a BSTR that the caller frees here.
std::u16string TakeBstr(com::BSTR text) {
  // The length is taken from the BSTR itself, so embedded nulls survive, and a null BSTR gives an
  // empty string.
  std::u16string out = text == nullptr ? std::u16string() : std::u16string(text, com::SysStringLen(text));
  com::SysFreeString(text);
  return out;
}

// Sets a flag for a scope and clears it on the way out, also when an
// exception passes.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) noexcept : m_flag(flag) { m_flag = true; }
  // The flag always ends as false, whatever it held before the scope began.
  ~FlagScope() { m_flag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& m_flag;
};

// A handler's structured-exception frame: the add-in's filter decides, and
// a fault it handles ends the handler with `onFault()`.
template <typename Body, typename OnFault>
auto Guarded(Body&& body, OnFault&& onFault) {
  // The bodies catch their own C++ exceptions; this frame is for structured faults, such as an
  // access violation inside a call to the mail client.
  return win::TryExcept(
      std::forward<Body>(body),
      [](uint32_t code, win::EXCEPTION_POINTERS* pointers) { return helpers::SehFilter(code, pointers); },
      [&](uint32_t) { return onFault(); });
}

ComPtr<outlook::_MailItem> ToMailItem(com::IUnknown* item) {
  ComPtr<outlook::_MailItem> mail;
  // A null item, or one that is not a mail item, such as a meeting request, fails this check.
  ZYN_CHECK(item != nullptr && com::SUCCEEDED(item->QueryInterface(outlook::IID__MailItem, mail.VoidRef())));
  return mail;
}

ComPtr<mapi::IMessage> GetMapiMessage(outlook::_MailItem* item) {
  ComPtr<com::IUnknown> object;
  CheckHr(item->get_MAPIOBJECT(object.Ref()), __LINE__);
  ComPtr<mapi::IMessage> message;
  // The object comes as a bare IUnknown, so it is tested for null as well as for the message
  // interface.
  ZYN_CHECK(object && com::SUCCEEDED(object->QueryInterface(mapi::IID_IMessage, message.VoidRef())));
  return message;
}

com::DATE GetCreationTime(outlook::_MailItem* item) {
  com::DATE time = 0;
  CheckHr(item->get_CreationTime(&time), __LINE__);
  return time;
}

// "YYYY-MM-DD HH:MM:SS" of a DATE, or "Invalid DateTime".
std::string DateText(com::DATE date) {
  uint64_t ft = 0;
  if (!com::FileTimeFromDate(date, &ft)) return "Invalid DateTime";
  const win::FILETIME value = win::Uint64ToFileTime(ft);
  win::SYSTEMTIME st{};
  if (!win::FileTimeToSystemTime(&value, &st)) return "Invalid DateTime";
  // The fields are 16 bits wide and print at most five digits each, so six fields and five
  // separators need 35 characters at worst.
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers

int32_t GetOutlookMajorVersion(std::u16string_view version) noexcept {
  // Only the digits before the first dot count: "12.0" gives 12, while "12" without a dot and
  // "x.0" without a leading digit both give 0. Connect treats 0 like an old version and takes the
  // extension's events.
  const size_t dot = version.find(u'.');
  if (dot == std::u16string_view::npos) return 0;
  int64_t value = 0;
  size_t i = 0;
  for (; i < dot && version[i] >= u'0' && version[i] <= u'9'; ++i) {
    value = value * 10 + (version[i] - u'0');
    // Testing after each digit keeps the 64-bit value from overflowing, however long the run of
    // digits is.
    if (value > INT32_MAX) return 0;
  }
  if (i == 0 || value < 1) return 0;
  return static_cast<int32_t>(value);
}

std::u16string EntryIdToText(const uint8_t* bytes, size_t count) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // The high half goes first, so byte 0x4F becomes "4f". Text made here is in lower case and has
    // to pass through CanonicalEntryId before it is compared or queued.
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

std::u16string CanonicalEntryId(std::u16string_view id) {
  // Only the letters a to f are raised, so "00ab" becomes "00AB"; other characters pass unchanged
  // and nothing is rejected. The cache and the queue are given ids in this form, so two spellings
  // of one id meet there.
  std::u16string out(id);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

// ---------------------------------------------------------------------------
// DispEventConnection: the owner of one advice.

class CAddin::DispEventConnection {
 public:
  DispEventConnection(zyn::ITracer* tracer, com::DispEventSink& sink, com::IUnknown* source)
      : m_tracer(tracer), m_sink(sink), m_source(source) {
    // A sink that already holds a cookie is refused, so two owners can never end the same advice.
    if (m_sink.Cookie() != com::kNotAdvisedCookie) com::AtlThrow(com::E_FAIL);
    // When Advise fails the constructor throws and the destructor does not run, so no Unadvise
    // follows an advice that was never made.
    CheckHr(m_sink.Advise(source), __LINE__);
  }
  ~DispEventConnection() {
    // A destructor must not throw, so a failure here is only traced.
    const HRESULT hr = m_sink.Unadvise(m_source.Get());
    if (com::FAILED(hr)) ZYN_TRACE(m_tracer.get(), kErr) << "Unadvise failed, hr=" << Hr(hr);
  }
  DispEventConnection(const DispEventConnection&) = delete;
  DispEventConnection& operator=(const DispEventConnection&) = delete;

 private:
  // The connection holds its own references to the tracer and the source, so both are still there
  // for the destructor even if the add-in has dropped its own. The sink is a plain reference and
  // must outlive the connection.
  const zyn::objptr_t<zyn::ITracer> m_tracer;
  com::DispEventSink& m_sink;
  const ComPtr<com::IUnknown> m_source;
};

// ---------------------------------------------------------------------------
// Construction

com::HRESULT CAddin::Create(AddinServices services, CAddin** out) noexcept {
  if (out == nullptr) return com::E_POINTER;
  // The object is built before it has its services, which are moved in just below, so the
  // constructor must not use them.
  const HRESULT hr = com::CreateComObject(out);
  if (com::FAILED(hr)) return hr;
  (*out)->m_services = std::move(services);
  return com::S_OK;
}

// Binds each event id, with the argument types it expects, to a handler. The lambdas read the
// matching union member directly, so the listed types and the members they use must be changed
// together. They also capture this, so no sink may be used after the add-in is gone. Nothing is
// advised yet; Connect does that.
CAddin::CAddin()
    : m_appSink(static_cast<com::ISupportErrorInfo*>(this), outlook::DIID_ApplicationEvents,
                {{outlook::kDispOptionsPagesAdd,
                  {com::VT_DISPATCH},
                  [this](std::span<com::VARIANT> a, com::VARIANT*) {
                    OnOptionsAddPages(a[0].pdispVal);
                    return com::S_OK;
                  }},
                 {outlook::kDispItemSend,
                  {com::VT_DISPATCH, com::VT_BOOL | com::VT_BYREF},
                  [this](std::span<com::VARIANT> a, com::VARIANT* result) {
                    OnItemSend(a[0].pdispVal, a[1].pboolVal);
                    // The result slot is optional for the caller of an event, so it is filled only
                    // when present.
                    if (result != nullptr) result->vt = com::VT_I4, result->lVal = 0;
                    return com::S_OK;
                  }}}),
      m_app11Sink(static_cast<com::ISupportErrorInfo*>(this), outlook::DIID_ApplicationEvents_11,
                  {{outlook::kDispItemLoad,
                    {com::VT_DISPATCH},
                    [this](std::span<com::VARIANT> a, com::VARIANT*) {
                      OnItemLoad(a[0].pdispVal);
                      return com::S_OK;
                    }},
                   {outlook::kDispNewMailEx,
                    {com::VT_BSTR},
                    [this](std::span<com::VARIANT> a, com::VARIANT*) {
                      OnNewMailEx(a[0].bstrVal);
                      return com::S_OK;
                    }},
                   {outlook::kDispQuit,
                    {},
                    [this](std::span<com::VARIANT>, com::VARIANT* result) {
                      OnQuit();
                      if (result != nullptr) result->vt = com::VT_I4, result->lVal = 0;
                      return com::S_OK;
                    }}}),
      m_extSink(static_cast<com::ISupportErrorInfo*>(this), DIID__IExchExtEvents,
                {{kDispExtOnDelivery,
                  {com::VT_VARIANT},
                  [this](std::span<com::VARIANT> a, com::VARIANT* result) {
                    OnDelivery(a[0]);
                    if (result != nullptr) result->vt = com::VT_I4, result->lVal = 1;
                    return com::S_OK;
                  }},
                 {kDispExtOnRead,
                  {com::VT_VARIANT},
                  [this](std::span<com::VARIANT> a, com::VARIANT* result) {
                    OnRead(a[0]);
                    if (result != nullptr) result->vt = com::VT_I4, result->lVal = 1;
                    return com::S_OK;
                  }}}),
      m_inboxSink(static_cast<com::ISupportErrorInfo*>(this), outlook::DIID_ItemsEvents,
                  {{outlook::kDispItemAdd,
                    {com::VT_DISPATCH},
                    [this](std::span<com::VARIANT> a, com::VARIANT*) {
                      OnItemAdd(a[0].pdispVal);
                      return com::S_OK;
                    }}}),
      m_recentReadCache(1000, std::chrono::seconds(30)) {}

// The event connections go first, so that no event reaches the add-in while the rest is being
// released. After a Teardown the pointers are already empty and these steps do nothing.
CAddin::~CAddin() {
  // Reverse order of the members.
  m_inboxItemsConnection.reset();
  m_extEventsConnection.reset();
  m_app11EventsConnection.reset();
  m_appEventsConnection.reset();
  m_asyncProcessor.reset();
  m_tracer = nullptr;
  m_settingsProvider.reset();
  m_messageProcessor.reset();
  m_mapi.reset();
}

void* CAddin::FindExtraInterface(const com::IID& iid) noexcept { return com::DualDispatch<IAddin>(iid, this); }

com::HRESULT CAddin::InterfaceSupportsErrorInfo(const com::IID& iid) noexcept {
  return iid == IID_IAddin ? com::S_OK : com::S_FALSE;
}

// May be called only from inside a catch block: the bare throw raises the current exception again
// to sort it by type, and with none in flight it would end the process.
void CAddin::TraceCurrentException() noexcept {
  try {
    throw;
  } catch (const com::AtlException& e) {
    ZYN_TRACE(m_tracer.get(), kErr) << "ATL exception, hr=" << Hr(e.hr);
  } catch (...) {
    (void)helpers::ManageHResultException(m_tracer.get());
  }
}

bool CAddin::IsNeedScan(CheckKind kind) {
  // There is no provider before Connect creates it or after Teardown, so callers ask from within
  // their try blocks.
  ZYN_CHECK(m_settingsProvider != nullptr);
  return m_settingsProvider->IsNeedScan(kind);
}

// ---------------------------------------------------------------------------
// Connection and lifecycle

com::HRESULT CAddin::OnConnection(com::IDispatch* application, int32_t, com::IDispatch*, com::SAFEARRAY**) noexcept {
  // The framework lives as long as the message processor holds this token;
  // it is dropped here, after a failed connection's teardown.
  auto release = m_services.releaseLoader;
  // The pointer is null, yet a shared_ptr still runs its deleter when the last copy goes. The
  // local copy lives until this method returns, so after a failure Teardown drops the processor
  // first and the loader is released after it.
  const std::shared_ptr<void> loaderHolder(static_cast<void*>(nullptr), [release](void*) {
    if (release) release();
  });
  return Guarded(
      [&] {
        const HRESULT hr = Connect(application, loaderHolder);
        // A failed Connect can leave members filled, such as the settings, MAPI or a processor;
        // Teardown clears them in the same order as a normal disconnection.
        if (com::FAILED(hr)) Teardown();
        return hr;
      },
      [&] {
        Teardown();
        return com::E_FAIL;
      });
}

std::u16string CAddin::GetOutlookVersion() {
  com::BSTR version = nullptr;
  CheckHr(m_application->get_Version(&version), __LINE__);
  return TakeBstr(version);
}

com::HRESULT CAddin::Connect(com::IDispatch* application, const std::shared_ptr<void>& loaderHolder) {
  // The connections stay in locals until every step has succeeded. After a failure they are
  // destroyed as Connect returns, which unadvises the sinks before OnConnection calls Teardown.
  std::unique_ptr<DispEventConnection> appEvents, app11Events, extEvents, inboxItems;
  com::ComPtr<outlook::_Application> application12;
  com::ComPtr<mapi::IMAPISession> uiSession;
  OpenItems openItems;
  try {
    // The five services needed first are tested together before any of them runs; those of the
    // later steps are tested where they are used.
    ZYN_CHECK(m_services.registerModules && m_services.deleteStaleTempFiles && m_services.loadMapi &&
              m_services.getTracer && m_services.createSettings);
    m_services.registerModules();
    m_services.deleteStaleTempFiles();
    m_mapi = m_services.loadMapi();
    m_tracer = m_services.getTracer();
    m_settingsProvider = m_services.createSettings();

    ZYN_CHECK(application != nullptr &&
              com::SUCCEEDED(application->QueryInterface(outlook::IID__Application, m_application.VoidRef())));
    com::BSTR name = nullptr;
    // The name serves only the trace, so failing to get it is tolerated. The version is required,
    // because the choice of event source below depends on it.
    std::u16string nameText = com::SUCCEEDED(m_application->get_Name(&name)) ? TakeBstr(name) : std::u16string();
    const std::u16string version = GetOutlookVersion();
    ZYN_TRACE(m_tracer.get(), kInf) << "Application: " << nameText.c_str() << ", version: " << version.c_str();
    m_outlookVersion = GetOutlookMajorVersion(version);

    appEvents = std::make_unique<DispEventConnection>(m_tracer.get(), m_appSink, m_application.Get());
    inboxItems = AdviseInboxItems();
    // From version 12 the application itself raises the load, new-mail and quit events. Below that
    // m_application12 stays null, and the client extension supplies delivery and read events
    // instead.
    if (m_outlookVersion >= 12) {
      ZYN_CHECK(com::SUCCEEDED(m_application->QueryInterface(outlook::IID__Application, application12.VoidRef())) &&
                application12);
      app11Events = std::make_unique<DispEventConnection>(m_tracer.get(), m_app11Sink, application12.Get());
      ZYN_TRACE(m_tracer.get(), kInf) << "Use OOM 12 or more";
      m_application12 = application12;
      // The items are only collected here; they can be checked once the processors below exist.
      openItems = CollectOpenMailItems(application12.Get());
    }
    if (!m_application12) {
      ZYN_CHECK(static_cast<bool>(m_services.createExchClientExt));
      CheckHr(m_services.createExchClientExt(m_exchClientExt.Ref()), __LINE__);
      extEvents = std::make_unique<DispEventConnection>(m_tracer.get(), m_extSink, m_exchClientExt.Get());
    }
    uiSession = GetUiMapiSession();
    ZYN_CHECK(m_services.createMessageProcessor && m_services.createAsyncProcessor);
    // The message processor comes first because the async processor is built on it. It alone
    // receives the loader token, so its end decides when the loader may go.
    m_messageProcessor = m_services.createMessageProcessor(loaderHolder, m_mapi, uiSession);
    m_asyncProcessor = m_services.createAsyncProcessor(uiSession, m_settingsProvider, m_messageProcessor, m_mapi);

    if (!openItems.empty()) {
      ZYN_TRACE(m_tracer.get(), kInf) << "CAddin::checking opened mail items on connect";
      // These windows were open before the load event was advised, so no handler is attached to
      // their items and they are checked directly. One failure is traced and the others still get
      // their turn.
      for (const auto& [item, inspector] : openItems) {
        if (com::FAILED(ItemRead(item.Get()))) ZYN_TRACE(m_tracer.get(), kErr) << "Mail checking failed";
      }
    }

    // Without MAPI the connection still succeeds, only with no background thread; OnNewMail and
    // OnItemSend test the same status before they queue anything.
    if (m_asyncProcessor->MapiStatus() < 0) {
      ZYN_TRACE(m_tracer.get(), kErr) << "Failed to start async processor thread. MAPI EDK not initialized.";
    } else {
      m_asyncProcessor->Start();  // traces its outcome
    }

    // Nothing after this point can fail, so the connections now pass to the members, where
    // Teardown ends them.
    m_appEventsConnection = std::move(appEvents);
    m_app11EventsConnection = std::move(app11Events);
    m_extEventsConnection = std::move(extEvents);
    m_inboxItemsConnection = std::move(inboxItems);
    return com::S_OK;
  } catch (...) {
    TraceCurrentException();
    return com::E_FAIL;
  }
}

// The inbox event is optional: any failure is traced and answered with null, and Connect goes on
// without this connection.
std::unique_ptr<CAddin::DispEventConnection> CAddin::AdviseInboxItems() {
  try {
    ComPtr<outlook::_NameSpace> ns;
    com::BSTR type = com::SysAllocString(u"MAPI");
    const HRESULT got = m_application->GetNamespace(type, ns.Ref());
    // The string is freed before the result is tested, since CheckHr may throw past a later call.
    com::SysFreeString(type);
    CheckHr(got, __LINE__);
    ComPtr<outlook::MAPIFolder> inbox;
    CheckHr(ns->GetDefaultFolder(outlook::olFolderInbox, inbox.Ref()), __LINE__);
    ComPtr<outlook::_Items> items;
    CheckHr(inbox->get_Items(items.Ref()), __LINE__);
    // The connection keeps a reference to the items collection, without which Outlook would stop
    // raising ItemAdd once the local pointer is released.
    return std::make_unique<DispEventConnection>(m_tracer.get(), m_inboxSink, items.Get());
  } catch (...) {
    TraceCurrentException();
    return nullptr;
  }
}

CAddin::OpenItems CAddin::CollectOpenMailItems(outlook::_Application* application) {
  OpenItems items;
  ComPtr<outlook::_Inspectors> inspectors;
  if (com::FAILED(application->get_Inspectors(inspectors.Ref())) || !inspectors) return items;
  int32_t count = 0;
  if (com::FAILED(inspectors->get_Count(&count))) return items;
  // Outlook's collections count from 1, so a count of 2 means items 1 and 2. A window that cannot
  // be read, or that shows something other than mail, is passed over without ending the loop.
  for (int32_t i = 1; i <= count; ++i) {
    ComPtr<outlook::_Inspector> inspector;
    if (com::FAILED(inspectors->Item(com::Variant(i), inspector.Ref())) || !inspector) continue;
    ComPtr<com::IDispatch> current;
    if (com::FAILED(inspector->get_CurrentItem(current.Ref())) || !current) continue;
    ComPtr<outlook::_MailItem> mail;
    if (com::FAILED(current.As(mail))) continue;
    // The inspector is kept beside its item, so both stay referenced until Connect has checked the
    // item.
    items.emplace_back(std::move(mail), std::move(inspector));
  }
  return items;
}

// Fetches the MAPI session that Outlook itself is logged on with. Below version 12, where
// m_application12 is null, and after any failure the result is an empty pointer, which Connect
// passes on to both processors as it is.
com::ComPtr<mapi::IMAPISession> CAddin::GetUiMapiSession() {
  try {
    ZYN_CHECK(static_cast<bool>(m_application12));
    ComPtr<outlook::_NameSpace> ns;
    com::BSTR type = com::SysAllocString(u"MAPI");
    const HRESULT got = m_application12->GetNamespace(type, ns.Ref());
    com::SysFreeString(type);
    CheckHr(got, __LINE__);
    ComPtr<com::IUnknown> object;
    CheckHr(ns->get_MAPIOBJECT(object.Ref()), __LINE__);
    ComPtr<mapi::IMAPISession> session;
    ZYN_CHECK(object && com::SUCCEEDED(object->QueryInterface(mapi::IID_IMAPISession, session.VoidRef())));
    return session;
  } catch (...) {
    TraceCurrentException();
    return {};
  }
}

com::HRESULT CAddin::OnDisconnection(int32_t, com::SAFEARRAY**) noexcept {
  return Guarded(
      [&] {
        ZYN_TRACE(m_tracer.get(), kInf) << "OnDisconnection";
        Teardown();
        return com::S_OK;
      },
      [] { return com::S_OK; });
}

// The order matters: connections end first so that events stop, and the async processor goes
// before the message processor it was given, so that the last reset can drop the final reference.
// Each step does nothing on an empty pointer, so a second call after a failed connection does no
// harm.
void CAddin::Teardown() noexcept {
  m_inboxItemsConnection.reset();
  m_extEventsConnection.reset();
  m_app11EventsConnection.reset();
  m_appEventsConnection.reset();
  m_exchClientExt = nullptr;
  m_application = nullptr;
  m_application12 = nullptr;
  m_asyncProcessor.reset();
  m_settingsProvider.reset();
  m_mapi.reset();
  m_tracer = nullptr;
  // Its last reference drops the loader token: the framework goes.
  m_messageProcessor.reset();
}

com::HRESULT CAddin::OnAddInsUpdate(com::SAFEARRAY**) noexcept { return com::E_NOTIMPL; }
com::HRESULT CAddin::OnStartupComplete(com::SAFEARRAY**) noexcept { return com::S_OK; }
com::HRESULT CAddin::OnBeginShutdown(com::SAFEARRAY**) noexcept { return com::E_NOTIMPL; }

void CAddin::OnQuit() noexcept {
  Guarded(
      [&] {
        try {
          ZYN_TRACE(m_tracer.get(), kInf) << "OnQuit";
          if (!m_asyncProcessor) return;
          ZYN_TRACE(m_tracer.get(), kInf) << "Preparing to stop async processor thread...";
          if (!m_asyncProcessor->HasThread()) {
            ZYN_TRACE(m_tracer.get(), kInf) << "Async processor not started";
          } else {
            // The thread is only signalled here; the processor itself stays in place until
            // Teardown.
            m_asyncProcessor->SignalStop();
          }
          ZYN_TRACE(m_tracer.get(), kInf) << "Stop of async processor thread prepared";
        } catch (...) {
          TraceCurrentException();
        }
      },
      [] {});
}

// ---------------------------------------------------------------------------
// Shared operations of the handlers

bool CAddin::IsJustCreated(outlook::_MailItem* item) {
  const com::DATE creation = GetCreationTime(item);
  ZYN_TRACE(m_tracer.get(), kInf) << "Message creation time: " << DateText(creation).c_str();
  // The object model gives local time: take it back to UTC with the bias in
  // force now, and compare with the UTC clock on both sides, so a clock
  // step, a server's skewed clock or a daylight-saving change does not make
  // an old message look new (or the reverse).
  uint64_t creationLocal = 0;
  // A date that cannot be converted counts as not just created, so a read check is not skipped
  // because of it.
  if (!com::FileTimeFromDate(creation, &creationLocal)) return false;
  win::FILETIME nowUtc{};
  win::GetSystemTimeAsFileTime(&nowUtc);
  win::FILETIME nowLocal{};
  // If the conversion fails the bias becomes 0 and the creation time is compared as though it were
  // UTC.
  if (!win::FileTimeToLocalFileTime(&nowUtc, &nowLocal)) nowLocal = nowUtc;
  const int64_t now = static_cast<int64_t>(win::FileTimeToUint64(nowUtc));
  // For a zone two hours ahead of UTC the bias is 72,000,000,000 units. At 12:00:00 UTC an item
  // stamped 13:59:50 local becomes 11:59:50 UTC, its age is 100,000,000 units, or 10 seconds, and
  // it counts as just created.
  const int64_t bias = static_cast<int64_t>(win::FileTimeToUint64(nowLocal)) - now;
  const int64_t creationUtc = static_cast<int64_t>(creationLocal) - bias;
  const int64_t age = now - creationUtc;
  // Both limits are exclusive, so an age of exactly 30 seconds is already old. A stamp 10 seconds
  // ahead of this clock gives a negative age and still counts.
  return age > -kJustCreatedWindow && age < kJustCreatedWindow;
}

bool CAddin::IsSaved(outlook::_MailItem* item) noexcept {
  try {
    com::VARIANT_BOOL saved = com::VARIANT_FALSE;
    CheckHr(item->get_Saved(&saved), __LINE__);
    return saved == com::VARIANT_TRUE;
  } catch (...) {
    TraceCurrentException();
    // An unknown state is reported as unsaved: ItemReadImpl then leaves the item alone, and
    // OnItemSend goes on to decide whether to save it.
    return false;
  }
}

bool CAddin::IsSent(outlook::_MailItem* item) noexcept {
  com::VARIANT_BOOL sent = com::VARIANT_FALSE;
  // A failed call counts as not sent, which leaves the decision in ItemReadImpl to the creation
  // time.
  return com::SUCCEEDED(item->get_Sent(&sent)) && sent != com::VARIANT_FALSE;
}

std::u16string CAddin::GetMessageEntryId(outlook::_MailItem* item) noexcept {
  com::BSTR id = nullptr;
  // This call has a fault frame of its own, so a structured fault in get_EntryID costs only the id
  // and not the whole handler. The callers then see an empty string.
  const HRESULT hr = win::TryExcept([&] { return item->get_EntryID(&id); },
                                    [](uint32_t, win::EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; },
                                    [](uint32_t) { return com::E_UNEXPECTED; });
  if (com::FAILED(hr)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "GetMessageEntryId: get_EntryID failed, hr=" << Hr(hr);
    return {};
  }
  try {
    return TakeBstr(id);
  } catch (...) {
    return {};
  }
}

zyn::result_t CAddin::CheckMessage(mapi::IMessage* message, bool incoming) {
  // Before Connect has built the processor and after Teardown nothing is scanned and the answer is
  // sOk.
  if (!m_messageProcessor) return zyn::sOk;
  return m_messageProcessor->CheckMessage(message, incoming);
}

zyn::result_t CAddin::CheckExchExtCallback(outlook::IExchExtCallback* callback) {
  if (!m_messageProcessor) return zyn::sOk;
  return m_messageProcessor->CheckExchExtCallback(callback);
}

// Reads the sender's name only to find out whether the message lets its properties be read; the
// value itself is thrown away. Returning normally means success, and every failure leaves as an
// exception.
void CAddin::TestSenderName(mapi::IMessage* message) {
  mapi::SizedSPropTagArray<1> tags;
  tags.aulPropTag[0] = mapi::PR_SENDER_NAME_W;
  com::ULONG count = 0;
  mapi::SPropValue* values = nullptr;
  const HRESULT hr = win::TryExcept([&] { return message->GetProps(tags.Get(), 0, &count, &values); },
                                    [](uint32_t, win::EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; },
                                    [](uint32_t) { return com::E_FAIL; });
  // The values are freed before the result is looked at, because CheckHr may throw. The loaded
  // MAPI table's function is preferred, with the directly linked one as a fallback.
  if (values != nullptr) {
    if (m_mapi && m_mapi->MAPIFreeBuffer) {
      m_mapi->MAPIFreeBuffer(values);
    } else {
      mapi::MAPIFreeBuffer(values);
    }
  }
  CheckHr(hr, __LINE__);
  // GetProps reports an unreadable property with a warning, which is a success code that CheckHr
  // lets through, so it is turned into a failure here.
  if (hr == mapi::MAPI_W_ERRORS_RETURNED) ZYN_CHECK_RESULT(zyn::eCancelled);
}

std::u16string CAddin::GetMessageFromCallback(outlook::IExchExtCallback* callback) {
  char messageClass[512] = {};
  com::ULONG type = 0, flags = 0;
  // The class, type and flags are fetched for the trace alone, so a failure is a warning and the
  // id is still read below.
  const HRESULT selected =
      callback->GetSelectionItem(0, nullptr, nullptr, &type, messageClass, sizeof messageClass, &flags, 0);
  if (com::SUCCEEDED(selected)) {
    ZYN_TRACE(m_tracer.get(), kInf) << "Message being processed is of class " << messageClass << " and its type is "
                                    << type << ", flags is " << flags;
  } else {
    ZYN_TRACE(m_tracer.get(), kWrn) << "Unable to GetSelectionItem. Error: " << Hr(selected);
  }
  ComPtr<mapi::IMAPIProp> object;
  CheckHr(callback->GetObject(nullptr, object.Ref()), __LINE__);
  ComPtr<mapi::IMessage> message;
  ZYN_CHECK(object && com::SUCCEEDED(object.As(message)));
  // Both functions are tested before the first is called, since the value one returns has to be
  // freed by the other.
  ZYN_CHECK(m_mapi && m_mapi->HrGetOneProp && m_mapi->MAPIFreeBuffer);
  mapi::SPropValue* value = nullptr;
  CheckHr(m_mapi->HrGetOneProp(message.Get(), mapi::PR_ENTRYID, &value), __LINE__);
  std::u16string text;
  try {
    text = EntryIdToText(value->Value.bin.lpb, value->Value.bin.cb);
  } catch (...) {
    // Building the text can run out of memory, so the property value is freed on this path too
    // before the exception goes on.
    m_mapi->MAPIFreeBuffer(value);
    throw;
  }
  m_mapi->MAPIFreeBuffer(value);
  return text;
}

void CAddin::CheckOnRead(const std::u16string& entryId, const std::function<zyn::result_t()>& check, const char* road) {
  const std::u16string id = CanonicalEntryId(entryId);
  // A message without an id can be found neither in the cache nor in the queue. It skips both and
  // is checked each time, as long as read scanning is on.
  if (!id.empty() && m_recentReadCache.Contains(id)) {
    ZYN_TRACE(m_tracer.get(), kInf) << road << "MailItem " << entryId.c_str()
                                    << " was recently checked on read, skipping";
    return;
  }
  if (!IsNeedScan(CheckKind::kRead)) {
    ZYN_TRACE(m_tracer.get(), kInf) << "No need to check on read";
    return;
  }
  // Only now, when the read check will run, is the message taken out of the
  // background queue.
  bool takenOut = false;
  if (!id.empty() && m_asyncProcessor) {
    // There are three outcomes: the background thread is scanning the message now and the read
    // check is left out, the message was waiting and has been taken out, or it was not queued. The
    // last two go on to the check.
    const QueueRemoval removal = m_asyncProcessor->RemoveMessage(id);
    if (removal == QueueRemoval::kCurrent) {
      ZYN_TRACE(m_tracer.get(), kInf) << "MailItem is being currently processed in background, skipping";
      return;
    }
    takenOut = removal == QueueRemoval::kRemoved;
  }
  if (!id.empty()) ZYN_TRACE(m_tracer.get(), kInf) << "MailItem hasn't been processed in background, processing now";
  const zyn::result_t checked = check();
  if (ZYN_SUCCEEDED(checked)) {
    // Only a successful check is remembered, so a message whose check failed is tried again at its
    // next read.
    if (!id.empty()) m_recentReadCache.Add(id);
    return;
  }
  ZYN_TRACE(m_tracer.get(), kWrn) << "Read check failed: " << zyn::ResultCode(checked);
  // Only a message that this call took out goes back; one that was never queued is not added now.
  if (takenOut) {
    // It was queued as received mail: the background thread takes it again.
    m_asyncProcessor->AddMessage(id);
    ZYN_TRACE(m_tracer.get(), kWrn) << "Message " << entryId.c_str() << " is queued for the background thread again";
  }
}

// ---------------------------------------------------------------------------
// The handlers

void CAddin::OnNewMailEx(const char16_t* entryIds) noexcept {
  Guarded(
      [&] {
        ZYN_TRACE_SCOPE_ARG(m_tracer.get(), "OnNewMailEx", entryIds == nullptr ? u"<empty>" : entryIds);
        try {
          if (entryIds == nullptr) return;
          if (!IsNeedScan(CheckKind::kReceive)) {
            ZYN_TRACE(m_tracer.get(), kInf) << "OnNewMailEx no need to check";
            return;
          }
          const std::u16string_view all(entryIds);
          size_t start = 0;
          for (;;) {
            // Splits the list at its commas: "A1,B2" gives "A1" and then "B2". A trailing comma or
            // an empty list gives an empty id, which OnNewMail skips.
            const size_t comma = all.find(u',', start);
            OnNewMail(
                all.substr(start, comma == std::u16string_view::npos ? std::u16string_view::npos : comma - start));
            if (comma == std::u16string_view::npos) break;
            start = comma + 1;
          }
        } catch (...) {
          TraceCurrentException();
        }
      },
      [] {});
}

void CAddin::OnNewMail(std::u16string_view entryId) {
  // The view may point into the middle of a longer list and has no terminator of its own, so it is
  // copied before c_str is needed.
  const std::u16string id(entryId);
  ZYN_TRACE_SCOPE_ARG(m_tracer.get(), "OnNewMail", id.c_str());
  // A read check running now does not keep received mail from the queue:
  // the queue takes each id once and the background thread scans it.
  if (m_readInProgress) ZYN_TRACE(m_tracer.get(), kInf) << "OnNewMail: Item read is in progress, queueing the message";
  ZYN_CHECK(m_asyncProcessor != nullptr);
  if (m_asyncProcessor->MapiStatus() < 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "Failed to add message to async thread queue. MAPI EDK not initialized.";
    return;
  }
  if (id.empty()) {
    ZYN_TRACE(m_tracer.get(), kWrn) << "Skip add message for empty entry id";
    return;
  }
  // The id is queued in the same form that CheckOnRead uses to take it out again; a different
  // letter case would leave the message waiting there.
  m_asyncProcessor->AddMessage(CanonicalEntryId(id));
}

void CAddin::OnItemAdd(com::IDispatch* item) noexcept {
  Guarded(
      [&] {
        ZYN_TRACE_SCOPE(m_tracer.get(), "OnItemAdd");
        try {
          // While this is set, a read event for an item returns at once from ItemReadImpl, so
          // looking at the new item here does not start a read check.
          const FlagScope adding(m_addInProgress);
          const auto mail = ToMailItem(item);
          // Outlook also raises this event for items moved or copied into the folder; the creation
          // time tells those from mail that has just arrived.
          if (!IsJustCreated(mail.Get())) {
            ZYN_TRACE(m_tracer.get(), kInf) << "It is not new mail item. Skip it";
            return;
          }
          com::BSTR id = nullptr;
          CheckHr(mail->get_EntryID(&id), __LINE__);
          const std::u16string text = TakeBstr(id);
          ZYN_TRACE(m_tracer.get(), kInf) << "Process item as new mail: " << text.c_str();
          // Going through OnNewMailEx adds its test of the receive setting; a single id without
          // commas leads to one call of OnNewMail.
          OnNewMailEx(text.c_str());
        } catch (...) {
          TraceCurrentException();
        }
      },
      [] {});
}

void CAddin::OnItemLoad(com::IDispatch* item) noexcept {
  Guarded(
      [&] {
        ZYN_TRACE_SCOPE(m_tracer.get(), "OnItemLoad");
        try {
          // Version 15 needs the item's handler even with read scanning off, because ItemReadImpl
          // also records the failed sender read that OnItemSend looks at. CheckOnRead asks for the
          // setting again before any scan.
          if (m_outlookVersion != 15 && !IsNeedScan(CheckKind::kRead)) {
            ZYN_TRACE(m_tracer.get(), kInf) << "No need to check on read";
            return;
          }
          const auto mail = ToMailItem(item);
          ComPtr<IEventHandle> handle;
          CheckHr(ItemEventHandler::Create(m_tracer.get(), handle.Ref()), __LINE__);
          ZYN_CHECK(static_cast<bool>(handle));
          // The inner cast picks one of the class's several COM bases, since a direct conversion
          // to IUnknown would be ambiguous.
          CheckHr(handle->Advise(static_cast<com::IUnknown*>(static_cast<com::Dual<IAddin>*>(this)), mail.Get()),
                  __LINE__);
        } catch (...) {
          TraceCurrentException();
        }
      },
      [] {});
}

com::HRESULT CAddin::ItemRead(com::IUnknown* item) noexcept {
  // A structured fault that the filter handles is answered with S_OK, while a C++ exception is
  // traced inside ItemReadImpl and comes back as E_FAIL.
  return Guarded([&] { return ItemReadImpl(item); }, [] { return com::S_OK; });
}

com::HRESULT CAddin::ItemReadImpl(com::IUnknown* item) {
  ZYN_TRACE_SCOPE(m_tracer.get(), "OnRead(OU2007)");
  try {
    // The note from an earlier read is dropped first, so OnItemSend only sees a failure of the
    // latest read.
    m_failedSenderEntryId.clear();
    if (m_sendInProgress) {
      ZYN_TRACE(m_tracer.get(), kInf) << kItemReadName << " Item send is already processing this message";
      return com::S_OK;
    }
    if (m_addInProgress) {
      ZYN_TRACE(m_tracer.get(), kInf) << kItemReadName << " Item add is already processing this message";
      return com::S_OK;
    }
    const FlagScope reading(m_readInProgress);
    const auto mail = ToMailItem(item);
    // A message still being composed (created moments ago, not sent); mail
    // that was sent or received is always checked.
    if (!IsSent(mail.Get()) && IsJustCreated(mail.Get())) {
      ZYN_TRACE(m_tracer.get(), kInf) << kItemReadName << " skip check on read. Message just created";
      // Kept for OnItemSend, which does not save an unsaved item that carries this same creation
      // time.
      m_justCreatedTime = GetCreationTime(mail.Get());
      return com::S_OK;
    }
    if (!IsSaved(mail.Get())) {
      ZYN_TRACE(m_tracer.get(), kInf) << kItemReadName << " message is not saved, exiting";
      return com::S_OK;
    }
    const bool office15 = m_outlookVersion == 15;
    std::u16string entryId;
    // Version 15 takes the id before the property test, so that a failure can be recorded under
    // it. Other versions read it only after the test has passed.
    if (office15) entryId = GetMessageEntryId(mail.Get());
    const auto message = GetMapiMessage(mail.Get());
    try {
      // With the flag down, an OnItemSend that arrives during the property test checks its message
      // itself instead of queueing it. On version 15 without an id the flag stays up, so such a
      // send is queued.
      if (!(office15 && entryId.empty())) {
        m_readInProgress = false;
        ZYN_TRACE(m_tracer.get(), kInf) << "Disable onRead thread guard before test property";
      }
      TestSenderName(message.Get());
      m_readInProgress = true;
    } catch (...) {
      // Raised again before anything else, so that the recovery steps below run with the read
      // marked as in progress.
      m_readInProgress = true;
      if (office15) {
        if (!entryId.empty()) {
          // OnItemSend compares this id with the item being sent and leaves out the save when they
          // match.
          m_failedSenderEntryId = entryId;
        } else {
          com::BSTR sender = nullptr;
          // The name goes only into the trace. If this call fails, its exception replaces the one
          // being handled.
          CheckHr(mail->get_SenderName(&sender), __LINE__);
          const std::u16string name = TakeBstr(sender);
          ZYN_TRACE(m_tracer.get(), kInf) << "Triggered item send. Request sender name: " << name.c_str();
        }
      }
      throw;
    }
    if (!office15) entryId = GetMessageEntryId(mail.Get());
    ZYN_TRACE(m_tracer.get(), kInf) << "Process message with id: " << entryId.c_str();
    if (entryId.empty()) ZYN_TRACE(m_tracer.get(), kInf) << "ItemRead: Can not get message entry id.";
    CheckOnRead(
        entryId, [&] { return CheckMessage(message.Get(), true); }, "");
    return com::S_OK;
  } catch (...) {
    TraceCurrentException();
    return com::E_FAIL;
  }
}

void CAddin::OnItemSend(com::IDispatch* item, com::VARIANT_BOOL*) noexcept {
  Guarded(
      [&] {
        ZYN_TRACE_SCOPE(m_tracer.get(), "OnItemSend");
        try {
          if (!IsNeedScan(CheckKind::kSend)) {
            ZYN_TRACE(m_tracer.get(), kInf) << "OnItemSend: No need to check on send";
            return;
          }
          if (m_readInProgress) {
            // A nested synchronous scan could deadlock the scanner: the
            // message goes to the background thread instead.
            const auto mail = ToMailItem(item);
            const std::u16string id = GetMessageEntryId(mail.Get());
            ZYN_TRACE(m_tracer.get(), kWrn)
                << "OnItemSend: Item read is already processing a message, the sent message is queued for the "
                   "background thread";
            if (!id.empty() && m_asyncProcessor && m_asyncProcessor->MapiStatus() >= 0) {
              m_asyncProcessor->AddMessage(CanonicalEntryId(id));
            }
            return;
          }
          // Until the handler ends, read events return at once from ItemReadImpl, including those
          // raised by the save below.
          const FlagScope sending(m_sendInProgress);
          const auto mail = ToMailItem(item);
          const auto message = GetMapiMessage(mail.Get());
          if (!IsSaved(mail.Get())) {
            // Three kinds of unsaved item go on to the check without being saved, tested in this
            // order: one whose sender could not be read on version 15, a signed or encrypted one,
            // and one noted as just created. Both ids are made canonical first, as their letter
            // case may differ.
            if (m_outlookVersion == 15 && !m_failedSenderEntryId.empty() &&
                CanonicalEntryId(m_failedSenderEntryId) == CanonicalEntryId(GetMessageEntryId(mail.Get()))) {
              ZYN_TRACE(m_tracer.get(), kWrn)
                  << "Skip save cause error in office 2013. Office app crash after save shared message";
            } else if (IsSmimeMessage(*MapiPropertiesAccessor::Create(m_tracer, m_mapi, message.Get()))) {
              ZYN_TRACE(m_tracer.get(), kWrn) << "Skip save cause signed/encrypted message";
            } else if (m_justCreatedTime && *m_justCreatedTime == GetCreationTime(mail.Get())) {
              ZYN_TRACE(m_tracer.get(), kWrn) << "Skip save for just created item from another application";
              // The noted time serves for one send only; a later unsaved item is saved again in
              // the usual way.
              m_justCreatedTime.reset();
            } else {
              ZYN_TRACE(m_tracer.get(), kInf) << "OnItemSend: Mail item is not saved, save it";
              CheckHr(mail->Save(), __LINE__);
            }
          }
          ZYN_TRACE(m_tracer.get(), kInf) << "OnItemSend: checking message..";
          const zyn::result_t checked = CheckMessage(message.Get(), false);
          if (ZYN_FAILED(checked)) ZYN_TRACE(m_tracer.get(), kWrn) << "Send check failed: " << zyn::ResultCode(checked);
          ZYN_TRACE(m_tracer.get(), kInf) << "OnItemSend: message checked";
        } catch (...) {
          TraceCurrentException();
        }
      },
      [] {});
}

namespace {

ComPtr<outlook::IExchExtCallback> GetExchCallback(const com::VARIANT& argument) {
  com::Variant copy;
  // The copy holds its own reference to the object while the interface is being queried, and the
  // returned callback then holds another, so it does not depend on the event's argument.
  CheckHr(com::VariantCopy(&copy, &argument), __LINE__);
  ZYN_CHECK(copy.vt == com::VT_UNKNOWN && copy.punkVal != nullptr);
  ComPtr<outlook::IExchExtCallback> callback;
  ZYN_CHECK(com::SUCCEEDED(copy.punkVal->QueryInterface(outlook::IID_IExchExtCallback, callback.VoidRef())));
  return callback;
}

}  // namespace

void CAddin::OnDelivery(const com::VARIANT& callback) noexcept {
  Guarded(
      [&] {
        ZYN_TRACE_SCOPE(m_tracer.get(), "OnDelivery");
        try {
          if (!IsNeedScan(CheckKind::kReceive)) {
            ZYN_TRACE(m_tracer.get(), kInf) << "OnDelivery no need to check";
            return;
          }
          const auto cb = GetExchCallback(callback);
          // Joins the road that newer versions reach through OnNewMailEx: the lower-case id from
          // the callback is made canonical and queued there, and no scan runs in this handler.
          OnNewMail(GetMessageFromCallback(cb.Get()));
        } catch (...) {
          TraceCurrentException();
        }
      },
      [] {});
}

void CAddin::OnRead(const com::VARIANT& callback) noexcept {
  Guarded(
      [&] {
        ZYN_TRACE_SCOPE(m_tracer.get(), "OnRead(OU2003)");
        try {
          if (!IsNeedScan(CheckKind::kRead)) {
            ZYN_TRACE(m_tracer.get(), kInf) << "No need to check on read";
            return;
          }
          // Set before the callback is opened, so a send that arrives while its properties are
          // read or the message is checked goes to the queue.
          const FlagScope reading(m_readInProgress);
          const auto cb = GetExchCallback(callback);
          const std::u16string id = GetMessageFromCallback(cb.Get());
          // The lambda refers to the local callback, which is fine because CheckOnRead runs it
          // before returning. The last argument is only a prefix for the trace.
          CheckOnRead(
              id, [&] { return CheckExchExtCallback(cb.Get()); }, "OnRead: ");
        } catch (...) {
          TraceCurrentException();
        }
      },
      [] {});
}

void CAddin::OnOptionsAddPages(com::IDispatch* pages) noexcept {
  Guarded(
      [&] {
        ZYN_TRACE_SCOPE(m_tracer.get(), "OnOptionsAddPages");
        try {
          ComPtr<outlook::PropertyPages> collection;
          ZYN_CHECK(pages != nullptr &&
                    com::SUCCEEDED(pages->QueryInterface(outlook::IID_PropertyPages, collection.VoidRef())));
          std::u16string caption = kDefaultPagesCaption;
          std::u16string page = kPageUnableToConnectProgId;
          // Caption and page change together: with a localised caption from the product its own
          // page is shown, otherwise the page about the missing connection appears under the
          // default caption. The product is asked anew on each event.
          if (m_services.productCaption) {
            if (auto localized = m_services.productCaption()) {
              caption = std::move(*localized);
              page = kPageAntivirusProgId;
            }
          }
          com::BSTR title = com::SysAllocString(caption);
          const HRESULT hr = collection->Add(com::Variant(std::u16string_view(page)), title);
          // Freed before the result is tested, so a failed Add does not leak the title.
          com::SysFreeString(title);
          CheckHr(hr, __LINE__);
        } catch (...) {
          TraceCurrentException();
        }
      },
      [] {});
}

}  // namespace plugins::mail_processing
