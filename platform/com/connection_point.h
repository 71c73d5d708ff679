// platform/com/connection_point.h
//
// Connection points and dispatch event sinks: `com::ConnectionPoint` (one
// outgoing interface of a container object, ATL's IConnectionPointImpl),
// `com::FireDispatch` (calls a DISPID with VARIANT arguments on every
// subscriber), and `com::DispEventSink` (ATL's IDispEventSimpleImpl: an
// IDispatch that routes DISPIDs to handlers after checking the arguments).
//
//   com::DispEventSink sink(owner, kItemEvents, {{0xF001, {}, [&](auto, VARIANT*) { return OnRead(); }}});
//   sink.Advise(item);                        // later: sink.Unadvise(item)
//   com::FireDispatch(point, 0xF001, {});     // on the source side
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

#include "platform/com/interfaces.h"
#include "platform/com/oleauto.h"

namespace com {

// com::ConnectionPoint
//
// A member of its container object; its AddRef and Release count on the
// container. Subscribers are kept in a growable array of the pointers their
// QueryInterface for the outgoing interface gave (one reference each); a
// free slot is reused and the cookie is slot + 1. Thread-safe; no lock is
// held while a subscriber is called.
class ConnectionPoint final : public IConnectionPoint {
 public:
  // `container` is the owning object's IConnectionPointContainer (not counted).
  ConnectionPoint(IConnectionPointContainer* container, const IID& iid) noexcept;
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) noexcept override;
  ULONG AddRef() noexcept override;
  ULONG Release() noexcept override;
  HRESULT GetConnectionInterface(IID* iid) noexcept override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) noexcept override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) noexcept override;
  HRESULT Unadvise(DWORD cookie) noexcept override;
  HRESULT EnumConnections(IEnumConnections** out) noexcept override;

  const IID& Iid() const noexcept { return m_iid; }
  // The subscribers in slot order (empty slots skipped), each with a
  // reference of its own, as the pointer for the outgoing interface.
  std::vector<ComPtr<IUnknown>> Sinks() const;
  // Number of subscribers now.
  size_t Count() const;
  // Drops every subscriber (the container's destructor calls it).
  void Clear() noexcept;

 private:
  IConnectionPointContainer* const m_container;
  const IID m_iid;
  mutable std::mutex m_mutex;
  std::vector<IUnknown*> m_slots;  // guarded by m_mutex; null = free slot
};

// com::FindConnectionPointIn()
//
// The container's FindConnectionPoint over its list of points.
HRESULT FindConnectionPointIn(std::initializer_list<ConnectionPoint*> points, const IID& iid,
                              IConnectionPoint** out) noexcept;

// com::FireDispatch()
//
// Calls IDispatch::Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT,
// DISPATCH_METHOD) on every subscriber of `point`, in slot order, each with
// its own copy of `args` (given first to last; reversed into rgvarg as the
// platform wants), a result variant that is cleared afterwards, and no
// exception info. Subscriber failures are ignored; the result is S_OK, or
// the failure of copying an argument (which stops the firing).
HRESULT FireDispatch(const ConnectionPoint& point, DISPID dispid, std::span<const Variant> args) noexcept;

// com::AtlAdvise() / AtlUnadvise()
//
// Subscribes `sink` to (or ends the subscription `cookie` of) `source`'s
// connection point for `iid`: the codes of QueryInterface for
// IConnectionPointContainer, FindConnectionPoint and Advise / Unadvise.
HRESULT AtlAdvise(IUnknown* source, IUnknown* sink, const IID& iid, DWORD* cookie) noexcept;
HRESULT AtlUnadvise(IUnknown* source, const IID& iid, DWORD cookie) noexcept;

// The cookie of a sink that is not advised.
inline constexpr DWORD kNotAdvisedCookie = 0xFEFEFEFEu;

// com::DispEventSink
//
// An IDispatch for the dispinterface `iid` whose AddRef and Release count on
// `owner` (so an advised source keeps the owner alive). Invoke finds the
// handler of the DISPID (an unmapped DISPID is ignored: S_OK and nothing
// done), checks the argument count (DISP_E_BADPARAMCOUNT) and converts each
// argument to its declared type (VT_VARIANT takes any; a VT_BYREF|VT_VARIANT
// argument is read through; DISP_E_TYPEMISMATCH with *argErr otherwise),
// then calls the handler with the arguments first to last.
class DispEventSink final : public IDispatch {
 public:
  using Handler = std::function<HRESULT(std::span<VARIANT> args, VARIANT* result)>;
  struct Entry {
    DISPID dispid;
    std::vector<VARTYPE> params;  // declared types, first to last
    Handler handler;
  };

  DispEventSink(IUnknown* owner, const IID& iid, std::vector<Entry> entries);
  ~DispEventSink() = default;
  DispEventSink(const DispEventSink&) = delete;
  DispEventSink& operator=(const DispEventSink&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) noexcept override;
  ULONG AddRef() noexcept override;
  ULONG Release() noexcept override;
  HRESULT GetTypeInfoCount(uint32_t* count) noexcept override;
  HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) noexcept override;
  HRESULT GetIDsOfNames(const IID& riid, char16_t** names, uint32_t count, LCID lcid, DISPID* ids) noexcept override;
  HRESULT Invoke(DISPID id, const IID& riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, uint32_t* argErr) noexcept override;

  // com::DispEventSink::Advise()
  //
  // Subscribes to `source`'s connection point for the sink's dispinterface.
  // E_FAIL when the sink is already advised (its cookie is not
  // kNotAdvisedCookie); the codes of QueryInterface for the container,
  // FindConnectionPoint and Advise otherwise. Call on the owner's thread.
  HRESULT Advise(IUnknown* source) noexcept;
  // com::DispEventSink::Unadvise()
  //
  // Ends the subscription and sets the cookie back to kNotAdvisedCookie;
  // the codes of the lookups and of IConnectionPoint::Unadvise.
  HRESULT Unadvise(IUnknown* source) noexcept;
  DWORD Cookie() const noexcept { return m_cookie; }
  const IID& Iid() const noexcept { return m_iid; }

 private:
  IUnknown* const m_owner;  // not counted: the owner holds the sink
  const IID m_iid;
  const std::vector<Entry> m_entries;
  DWORD m_cookie = kNotAdvisedCookie;  // the owner's thread only
};

}  // namespace com
