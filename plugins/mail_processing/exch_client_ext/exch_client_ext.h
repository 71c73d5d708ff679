// plugins/mail_processing/exch_client_ext/exch_client_ext.h
//
// `plugins::mail_processing::CExchClientExt`: the add-in's Exchange client
// extension, used with object models older than major version 12. It
// accepts installation in the session and message contexts of the clients
// that load extensions, and re-fires the session's delivery event and the
// messages' read event to its subscribers through `_IExchExtEvents`, handing
// them the client's IExchExtCallback. It scans nothing itself.
//
//   com::ComPtr<IExchClientExt> ext;   // one object per process: the class's factory is a singleton
//   com::CoCreateInstance(kClsidExchClientExt, nullptr, com::CLSCTX_ALL, IID_IExchClientExt, ext.VoidRef());
//
// Thread rule: the mail client's user-interface thread; subscribers are called
// synchronously there.
#pragma once

#include "platform/com/connection_point.h"
#include "platform/com/dual.h"
#include "platform/com/object.h"
#include "platform/mail_client/outlook.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

inline constexpr com::CLSID kClsidExchClientExt = com::ParseGuid("47B6E2D0-3F19-4C85-A7E2-9D5C0B81F36A");
inline constexpr com::IID IID_IExchClientExt = com::ParseGuid("0D8C4A75-E61B-4F32-9C47-B8A2E5F19D03");
inline constexpr com::IID DIID__IExchExtEvents = com::ParseGuid("9E47B1C3-52DA-4086-A3F1-6D0C8E7B24A9");

// The DISPIDs of _IExchExtEvents that are fired.
inline constexpr com::DISPID kDispExtOnDelivery = 1;
inline constexpr com::DISPID kDispExtOnRead = 2;

// The dual interface of the class (no methods of its own).
struct IExchClientExt : com::IDispatch {
  static constexpr const com::IID& kIid = IID_IExchClientExt;
};

// plugins::mail_processing::EecontextName()
//
// The trace text of an extension context: "EECONTEXT_SESSION" for 1 up to
// "EECONTEXT_TASK" for 14, "UNKNOWN" otherwise.
const char* EecontextName(uint32_t context) noexcept;

class CExchClientExt
    : public com::ComObject<CExchClientExt, com::Dual<IExchClientExt>, com::IConnectionPointContainer,
                            outlook::IExchExt, outlook::IExchExtSessionEvents, outlook::IExchExtMessageEvents> {
 public:
  static constexpr bool kAggregatable = false;

  // The tracer comes from the plug-in loader (GetPluginTracer); a loader
  // that cannot give one fails the creation (AtlException E_FAIL), and the
  // class's single-instance factory tries again at the next request.
  CExchClientExt();
  ~CExchClientExt() override;

  // IConnectionPointContainer: the one point for _IExchExtEvents.
  com::HRESULT EnumConnectionPoints(void** out) noexcept override;
  com::HRESULT FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) noexcept override;

  // IExchExt::Install
  //
  // S_OK in the session context (1) and contexts 6 to 12 of a client whose
  // build version's high word is 0x000D; S_FALSE otherwise, and when the
  // callback's GetVersion fails (traced at level 300). Traces at 700.
  com::HRESULT Install(outlook::IExchExtCallback* callback, com::ULONG context, com::ULONG flags) noexcept override;

  // IExchExtSessionEvents::OnDelivery: fires DISPID 1; S_FALSE, or the
  // failure of copying the argument.
  com::HRESULT OnDelivery(outlook::IExchExtCallback* callback) noexcept override;

  // IExchExtMessageEvents: OnRead fires DISPID 2 (as OnDelivery); the others
  // do nothing and answer S_FALSE.
  com::HRESULT OnRead(outlook::IExchExtCallback* callback) noexcept override;
  com::HRESULT OnReadComplete(outlook::IExchExtCallback* callback, com::ULONG flags) noexcept override;
  com::HRESULT OnWrite(outlook::IExchExtCallback* callback) noexcept override;
  com::HRESULT OnWriteComplete(outlook::IExchExtCallback* callback, com::ULONG flags) noexcept override;
  com::HRESULT OnCheckNames(outlook::IExchExtCallback* callback) noexcept override;
  com::HRESULT OnCheckNamesComplete(outlook::IExchExtCallback* callback, com::ULONG flags) noexcept override;
  com::HRESULT OnSubmit(outlook::IExchExtCallback* callback) noexcept override;
  void OnSubmitComplete(outlook::IExchExtCallback* callback, com::ULONG flags) noexcept override;

  // Subscribers now (tests).
  size_t SubscriberCount() const { return m_events.Count(); }

 protected:
  void* FindExtraInterface(const com::IID& iid) noexcept override;

 private:
  com::HRESULT Fire(com::DISPID dispid, outlook::IExchExtCallback* callback) noexcept;

  com::ConnectionPoint m_events;
  const zyn::objptr_t<zyn::ITracer> m_tracer;
};

}  // namespace plugins::mail_processing
