// platform/com/interfaces.h
//
// The COM interfaces of class objects, connection points and error info,
// in the platform's slot order, and the calls that create, register and
// find them: CoRegisterClassObject / CoGetClassObject / CoCreateInstance,
// SetErrorInfo / GetErrorInfo / CreateErrorInfo.
//
//   com::ComPtr<IExchClientExt> ext;
//   HRESULT hr = com::CoCreateInstance(kClsidExchClientExt, nullptr, com::CLSCTX_ALL,
//                                      IExchClientExt::kIid, ext.VoidRef());
#pragma once

#include "platform/com/com.h"
#include "platform/com/oleauto.h"

namespace com {

// com::IClassFactory
struct IClassFactory : IUnknown {
  static constexpr const IID& kIid = IID_IClassFactory;
  // Slot 3: a new object (or the one object of a singleton factory) asked for
  // `iid`; CLASS_E_NOAGGREGATION when `outer` is given and refused, E_POINTER
  // for a null `out`.
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) noexcept = 0;
  // Slot 4: TRUE raises the module lock count, FALSE lowers it.
  virtual HRESULT LockServer(BOOL lock) noexcept = 0;
};

struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

// com::IEnumConnections: a snapshot of a connection point's (sink, cookie)
// pairs. Next hands out AddRef'd sinks; S_FALSE when fewer were left.
struct IEnumConnections : IUnknown {
  static constexpr const IID& kIid = IID_IEnumConnections;
  virtual HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) noexcept = 0;
  virtual HRESULT Skip(ULONG count) noexcept = 0;
  virtual HRESULT Reset() noexcept = 0;
  virtual HRESULT Clone(IEnumConnections** out) noexcept = 0;
};

// com::IConnectionPoint
struct IConnectionPoint : IUnknown {
  static constexpr const IID& kIid = IID_IConnectionPoint;
  // Slot 3: the outgoing interface; slot 4: the container (AddRef'd).
  virtual HRESULT GetConnectionInterface(IID* iid) noexcept = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) noexcept = 0;
  // Slot 5: subscribes `sink`, which must answer the outgoing interface
  // (else CONNECT_E_CANNOTCONNECT); *cookie = slot + 1, free slots reused.
  // CONNECT_E_ADVISELIMIT when no slot can be made.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) noexcept = 0;
  // Slot 6: CONNECT_E_NOCONNECTION for a cookie that names no subscriber.
  virtual HRESULT Unadvise(DWORD cookie) noexcept = 0;
  // Slot 7: an enumerator over the current subscribers.
  virtual HRESULT EnumConnections(IEnumConnections** out) noexcept = 0;
};

// com::IConnectionPointContainer
struct IConnectionPointContainer : IUnknown {
  static constexpr const IID& kIid = IID_IConnectionPointContainer;
  // Slot 3: not modelled (E_NOTIMPL).
  virtual HRESULT EnumConnectionPoints(void** out) noexcept = 0;
  // Slot 4: the point for `iid` (AddRef'd); CONNECT_E_NOCONNECTION when the
  // object has none.
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) noexcept = 0;
};

// com::IErrorInfo: the error object a failing method leaves for its caller.
struct IErrorInfo : IUnknown {
  static constexpr const IID& kIid = IID_IErrorInfo;
  virtual HRESULT GetGUID(GUID* guid) noexcept = 0;
  // Slots 4-6 hand out new BSTRs the caller frees.
  virtual HRESULT GetSource(BSTR* source) noexcept = 0;
  virtual HRESULT GetDescription(BSTR* description) noexcept = 0;
  virtual HRESULT GetHelpFile(BSTR* file) noexcept = 0;
  virtual HRESULT GetHelpContext(DWORD* context) noexcept = 0;
};

// com::ICreateErrorInfo: fills an error object before SetErrorInfo.
struct ICreateErrorInfo : IUnknown {
  static constexpr const IID& kIid = IID_ICreateErrorInfo;
  virtual HRESULT SetGUID(const GUID& guid) noexcept = 0;
  virtual HRESULT SetSource(const char16_t* source) noexcept = 0;
  virtual HRESULT SetDescription(const char16_t* description) noexcept = 0;
  virtual HRESULT SetHelpFile(const char16_t* file) noexcept = 0;
  virtual HRESULT SetHelpContext(DWORD context) noexcept = 0;
};

// com::ISupportErrorInfo: S_OK when `iid`'s methods leave error info.
struct ISupportErrorInfo : IUnknown {
  static constexpr const IID& kIid = IID_ISupportErrorInfo;
  virtual HRESULT InterfaceSupportsErrorInfo(const IID& iid) noexcept = 0;
};

// com::CreateErrorInfo()
//
// A new, empty error object (one reference in *out).
HRESULT CreateErrorInfo(ICreateErrorInfo** out) noexcept;
// com::SetErrorInfo()
//
// Makes `info` (may be null) the calling thread's error object, replacing
// the previous one. `reserved` must be 0 (else E_INVALIDARG). Each thread has
// its own: a thread never sees another's.
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) noexcept;
// com::GetErrorInfo()
//
// Hands the calling thread's error object to the caller and clears it:
// S_OK with the object, S_FALSE with null when there is none.
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** out) noexcept;

// Class contexts (only whether in-process is included matters here).
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = 0x17;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// com::CoRegisterClassObject()
//
// Makes `factory` (held with one reference) the class object of `clsid` for
// the process; *cookie names the registration. A class that is already
// registered keeps its factory and the call fails with E_FAIL. E_INVALIDARG
// for a null factory or cookie.
HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, DWORD clsctx, DWORD flags, DWORD* cookie) noexcept;
// com::CoRevokeClassObject()
//
// Ends a registration and releases its factory; CO_E_OBJNOTREG for an
// unknown cookie.
HRESULT CoRevokeClassObject(DWORD cookie) noexcept;
// com::CoGetClassObject()
//
// The registered class object of `clsid` asked for `iid`. The calling thread
// must be in an apartment (CO_E_NOTINITIALIZED); REGDB_E_CLASSNOTREG for a
// class that is not registered or a context without in-process servers.
HRESULT CoGetClassObject(const CLSID& clsid, DWORD clsctx, void* reserved, const IID& iid, void** out) noexcept;
// com::CoCreateInstance()
//
// CoGetClassObject for IClassFactory, then its CreateInstance with `outer`
// and `iid`; the codes of either step.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD clsctx, const IID& iid, void** out) noexcept;

}  // namespace com
