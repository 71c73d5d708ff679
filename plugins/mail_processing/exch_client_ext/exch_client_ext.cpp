/*
 * Decides in which client versions and contexts the extension is installed, and passes the
 * client's delivery and read events on to subscribers. Install reads the build version through the
 * client's callback and answers S_OK or S_FALSE. OnDelivery and OnRead both go through Fire, which
 * wraps the callback in a variant and sends it to the sinks held by m_events; the remaining
 * message events do nothing. The tracer is taken once at construction, so an object that exists
 * can trace, and no exception leaves Install.
 */
#include "plugins/mail_processing/exch_client_ext/exch_client_ext.h"

#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {
namespace {

constexpr char kInstall[] = "plugins::mail_processing::CExchClientExt::Install";

// Whatever the loader throws becomes an E_FAIL exception, so a failed creation reports one known
// code to the factory.
zyn::objptr_t<zyn::ITracer> LoaderTracer() {
  try {
    return GetPluginTracer();
  } catch (...) {
    com::AtlThrow(com::E_FAIL);
  }
}

}  // namespace

const char* EecontextName(uint32_t context) noexcept {
  static constexpr const char* kNames[] = {"EECONTEXT_SESSION",           "EECONTEXT_VIEWER",
                                           "EECONTEXT_REMOTEVIEWER",      "EECONTEXT_SEARCHVIEWER",
                                           "EECONTEXT_ADDRBOOK",          "EECONTEXT_SENDNOTEMESSAGE",
                                           "EECONTEXT_READNOTEMESSAGE",   "EECONTEXT_SENDPOSTMESSAGE",
                                           "EECONTEXT_READPOSTMESSAGE",   "EECONTEXT_READREPORTMESSAGE",
                                           "EECONTEXT_SENDRESENDMESSAGE", "EECONTEXT_PROPERTYSHEETS",
                                           "EECONTEXT_ADVANCEDCRITERIA",  "EECONTEXT_TASK"};
  // Contexts count from 1 and the table from 0: 1 reads kNames[0] and 14 reads kNames[13].
  // Rejecting 0 first keeps the unsigned subtraction below from wrapping.
  if (context < 1 || context > std::size(kNames)) return "UNKNOWN";
  return kNames[context - 1];
}

CExchClientExt::CExchClientExt() : m_events(this, DIID__IExchExtEvents), m_tracer(LoaderTracer()) {}

// Drops the subscribers still connected when the object goes.
CExchClientExt::~CExchClientExt() { m_events.Clear(); }

void* CExchClientExt::FindExtraInterface(const com::IID& iid) noexcept {
  return com::DualDispatch<IExchClientExt>(iid, this);
}

com::HRESULT CExchClientExt::EnumConnectionPoints(void**) noexcept { return com::E_NOTIMPL; }

com::HRESULT CExchClientExt::FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) noexcept {
  return com::FindConnectionPointIn({&m_events}, iid, out);
}

com::HRESULT CExchClientExt::Install(outlook::IExchExtCallback* callback, com::ULONG context, com::ULONG) noexcept {
  try {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << kInstall << " context: " << EecontextName(context);
    com::ULONG version = 0;
    // A null callback takes the same path as a failing GetVersion: it is thrown, traced by the
    // handler below and answered with S_FALSE.
    const com::HRESULT hr =
        callback == nullptr ? com::E_POINTER : callback->GetVersion(&version, outlook::EECBGV_GETBUILDVERSION);
    if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, __LINE__, hr);
    // Only the high word counts: 0x000D0FA0 gives 0x000D and passes, 0x000C0FA0 gives 0x000C and
    // is turned down.
    if ((version & outlook::EECBGV_BUILDVERSION_MAJOR_MASK) >> 16 != outlook::kExchangeBuildMajor) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << kInstall << " not installed. version: " << version;
      return com::S_FALSE;
    }
    // The range relies on the contexts' numeric order, 6 to 12, and so takes in the report, resend
    // and property sheet contexts too.
    if (context == outlook::EECONTEXT_SESSION ||
        (context >= outlook::EECONTEXT_SENDNOTEMESSAGE && context <= outlook::EECONTEXT_PROPERTYSHEETS)) {
      return com::S_OK;
    }
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << kInstall << " not installed. eecontext: " << context;
    return com::S_FALSE;
  } catch (...) {
    (void)zyn::ManageException(m_tracer.get());
    // The client sees a failure as "not installed", never as an error code.
    return com::S_FALSE;
  }
}

com::HRESULT CExchClientExt::Fire(com::DISPID dispid, outlook::IExchExtCallback* callback) noexcept {
  // One variant holding the callback; every subscriber gets its own copy.
  const com::Variant argument[] = {com::Variant(static_cast<com::IUnknown*>(callback), com::VT_UNKNOWN)};
  // A subscriber's own failure does not show up here; the result fails only when the argument
  // cannot be copied.
  const com::HRESULT hr = com::FireDispatch(m_events, dispid, argument);
  // S_FALSE tells the client that the event was not handled, so it goes on with its own
  // processing.
  return com::FAILED(hr) ? hr : com::S_FALSE;
}

com::HRESULT CExchClientExt::OnDelivery(outlook::IExchExtCallback* callback) noexcept {
  return Fire(kDispExtOnDelivery, callback);
}
com::HRESULT CExchClientExt::OnRead(outlook::IExchExtCallback* callback) noexcept {
  return Fire(kDispExtOnRead, callback);
}
com::HRESULT CExchClientExt::OnReadComplete(outlook::IExchExtCallback*, com::ULONG) noexcept { return com::S_FALSE; }
com::HRESULT CExchClientExt::OnWrite(outlook::IExchExtCallback*) noexcept { return com::S_FALSE; }
com::HRESULT CExchClientExt::OnWriteComplete(outlook::IExchExtCallback*, com::ULONG) noexcept { return com::S_FALSE; }
com::HRESULT CExchClientExt::OnCheckNames(outlook::IExchExtCallback*) noexcept { return com::S_FALSE; }
com::HRESULT CExchClientExt::OnCheckNamesComplete(outlook::IExchExtCallback*, com::ULONG) noexcept {
  return com::S_FALSE;
}
com::HRESULT CExchClientExt::OnSubmit(outlook::IExchExtCallback*) noexcept { return com::S_FALSE; }
void CExchClientExt::OnSubmitComplete(outlook::IExchExtCallback*, com::ULONG) noexcept {}

}  // namespace plugins::mail_processing
