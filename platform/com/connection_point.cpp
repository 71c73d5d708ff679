// platform/com/connection_point.cpp
//
// Connection points, their enumerator, firing by DISPID and dispatch sinks.
#include "platform/com/connection_point.h"

#include "platform/com/object.h"

namespace com {

namespace {

// A snapshot of (sink, cookie) pairs with a read position.
class ConnectionEnum final : public ComObject<ConnectionEnum, IEnumConnections> {
 public:
  // The smart pointers keep the sinks alive for as long as the enumerator exists, even if they are
  // unadvised meanwhile.
  std::vector<std::pair<ComPtr<IUnknown>, DWORD>> items;
  size_t position = 0;

  HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) noexcept override {
    // A caller asking for more than one item must pass fetched, or it could not tell how many
    // entries of out were filled.
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    // With three items, Next(2) fills two and returns S_OK; a second Next(2) fills one, sets
    // fetched to 1 and returns S_FALSE.
    while (n < count && position < items.size()) {
      // CONNECTDATA carries a bare pointer, so the caller gets a reference of its own and has to
      // release it.
      items[position].first->AddRef();
      out[n] = CONNECTDATA{items[position].first.Get(), items[position].second};
      ++n, ++position;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) noexcept override {
    const size_t left = items.size() - position;
    // Stops at the end of the list. position therefore stays at or below the size, and the
    // subtraction above cannot wrap.
    position += std::min<size_t>(left, count);
    return left >= count ? S_OK : S_FALSE;
  }
  HRESULT Reset() noexcept override {
    position = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumConnections** out) noexcept override {
    if (out == nullptr) return E_POINTER;
    ConnectionEnum* copy = nullptr;
    HRESULT hr = CreateComObject(&copy);
    if (FAILED(hr)) return hr;
    try {
      // Copying the vector can throw, which must not leave a noexcept method; the handler drops
      // the unfinished copy.
      copy->items = items;
    } catch (...) {
      copy->Release();
      return E_OUTOFMEMORY;
    }
    // The clone continues from the same item and moves independently afterwards.
    copy->position = position;
    *out = copy;
    return S_OK;
  }
};

}  // namespace

// The container is kept without a reference. The point counts on the container, so a reference
// from here would keep the container alive forever.
ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& iid) noexcept
    : m_container(container), m_iid(iid) {}

ConnectionPoint::~ConnectionPoint() { Clear(); }

HRESULT ConnectionPoint::QueryInterface(const IID& iid, void** out) noexcept {
  // IUnknown is answered with the point itself, so its identity differs from that of its container
  // although they share one count.
  return AnswerQuery(iid == IID_IUnknown || iid == IID_IConnectionPoint, static_cast<IConnectionPoint*>(this), out);
}

// Whoever holds the point holds the container, which therefore must outlive every use of the
// point.
ULONG ConnectionPoint::AddRef() noexcept { return m_container->AddRef(); }
ULONG ConnectionPoint::Release() noexcept { return m_container->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) noexcept {
  if (iid == nullptr) return E_POINTER;
  *iid = m_iid;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = m_container;
  m_container->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) noexcept {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  *cookie = 0;
  IUnknown* typed = nullptr;
  // The query runs before the lock is taken, so foreign code is not called under the mutex. On
  // success it yields a reference, which the slot takes over.
  if (FAILED(sink->QueryInterface(m_iid, reinterpret_cast<void**>(&typed))) || typed == nullptr)
    return CONNECT_E_CANNOTCONNECT;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Fills the first gap before growing the list. With cookies 1, 2 and 3 given out and 2
  // unadvised, the next sink gets 2 again. Adding one to the index keeps 0 free to mean no
  // connection.
  for (size_t i = 0; i < m_slots.size(); ++i) {
    if (m_slots[i] == nullptr) {
      m_slots[i] = typed;
      *cookie = static_cast<DWORD>(i + 1);
      return S_OK;
    }
  }
  try {
    m_slots.push_back(typed);
  } catch (...) {
    // No slot took the reference from the query, so it is given back here.
    typed->Release();
    return CONNECT_E_ADVISELIMIT;
  }
  *cookie = static_cast<DWORD>(m_slots.size());
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) noexcept {
  IUnknown* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (cookie == 0 || cookie > m_slots.size() || m_slots[cookie - 1] == nullptr) return CONNECT_E_NOCONNECTION;
    sink = m_slots[cookie - 1];
    // The slot is emptied and not erased, because erasing would shift later slots and make their
    // cookies point at other sinks.
    m_slots[cookie - 1] = nullptr;
  }
  sink->Release();  // outside the lock: the sink's destructor may call back
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ConnectionEnum* e = nullptr;
  HRESULT hr = CreateComObject(&e);
  if (FAILED(hr)) return hr;
  try {
    // Copies the pairs under the lock, taking a reference to each sink, so the enumerator is
    // unaffected by later Advise and Unadvise calls.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_slots.size(); ++i)
      if (m_slots[i] != nullptr) e->items.emplace_back(ComPtr<IUnknown>(m_slots[i]), static_cast<DWORD>(i + 1));
  } catch (...) {
    e->Release();
    return E_OUTOFMEMORY;
  }
  *out = e;
  return S_OK;
}

std::vector<ComPtr<IUnknown>> ConnectionPoint::Sinks() const {
  // Declared before the lock, so if growing the list throws, the mutex is released first and the
  // references are dropped outside it.
  std::vector<ComPtr<IUnknown>> sinks;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (IUnknown* s : m_slots)
    if (s != nullptr) sinks.emplace_back(s);
  return sinks;
}

size_t ConnectionPoint::Count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = 0;
  for (IUnknown* s : m_slots) n += s != nullptr;
  return n;
}

void ConnectionPoint::Clear() noexcept {
  std::vector<IUnknown*> slots;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taking the whole list under the lock lets the releases run outside it, where a sink's
    // destructor may call back. A second Clear finds nothing to release.
    slots.swap(m_slots);
  }
  for (IUnknown* s : slots)
    if (s != nullptr) s->Release();
}

HRESULT FindConnectionPointIn(std::initializer_list<ConnectionPoint*> points, const IID& iid,
                              IConnectionPoint** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  for (ConnectionPoint* p : points) {
    if (p->Iid() == iid) {
      // This reference is counted on the container and belongs to the caller.
      p->AddRef();
      *out = p;
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT FireDispatch(const ConnectionPoint& point, DISPID dispid, std::span<const Variant> args) noexcept {
  std::vector<ComPtr<IUnknown>> sinks;
  try {
    // Works on a snapshot, so sinks may advise or unadvise during the event without disturbing the
    // loop. One that is unadvised meanwhile is still alive and still gets this event.
    sinks = point.Sinks();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  for (const ComPtr<IUnknown>& sink : sinks) {
    // Fresh copies for each sink, so a sink that changes its arguments does not affect the next
    // one.
    std::vector<Variant> copies(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      // rgvarg holds the last argument first.
      HRESULT hr = VariantCopy(&copies[args.size() - 1 - i], &args[i]);
      // A failed copy ends the firing: sinks already called have had the event, the remaining ones
      // do not get it.
      if (FAILED(hr)) return hr;
    }
    DISPPARAMS params{copies.empty() ? nullptr : copies.data(), nullptr, static_cast<uint32_t>(copies.size()), 0};
    // Gives the sink somewhere to write. The value is not read and is freed at the end of each
    // round.
    Variant result;
    auto* disp = static_cast<IDispatch*>(sink.Get());  // Advise stored the dispinterface pointer
    (void)disp->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Dispatch sinks.

DispEventSink::DispEventSink(IUnknown* owner, const IID& iid, std::vector<Entry> entries)
    : m_owner(owner), m_iid(iid), m_entries(std::move(entries)) {}

HRESULT DispEventSink::QueryInterface(const IID& iid, void** out) noexcept {
  // The event interface is answered with the IDispatch pointer, which is what FireDispatch relies
  // on when it casts the stored sink.
  return AnswerQuery(iid == IID_IUnknown || iid == IID_IDispatch || iid == m_iid, static_cast<IDispatch*>(this), out);
}

// The sink is part of its owner, so a connection holds the owner and the sink has no lifetime of
// its own.
ULONG DispEventSink::AddRef() noexcept { return m_owner->AddRef(); }
ULONG DispEventSink::Release() noexcept { return m_owner->Release(); }

HRESULT DispEventSink::GetTypeInfoCount(uint32_t* count) noexcept {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT DispEventSink::GetTypeInfo(uint32_t, LCID, ITypeInfo** info) noexcept {
  if (info != nullptr) *info = nullptr;
  return E_NOTIMPL;
}
HRESULT DispEventSink::GetIDsOfNames(const IID&, char16_t**, uint32_t, LCID, DISPID*) noexcept { return E_NOTIMPL; }

HRESULT DispEventSink::Invoke(DISPID id, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                              uint32_t* argErr) noexcept {
  const Entry* entry = nullptr;
  // The search runs to the end, so if a DISPID is listed twice the later entry is used.
  for (const Entry& e : m_entries)
    if (e.dispid == id) entry = &e;
  // An event without a handler counts as handled, so a source may fire more events than the sink
  // maps.
  if (entry == nullptr) return S_OK;
  const uint32_t given = params != nullptr ? params->cArgs : 0;
  if (given != entry->params.size()) return DISP_E_BADPARAMCOUNT;
  try {
    std::vector<VARIANT> args(given);
    // Owns the values made by conversion, while args holds plain copies that own nothing. Both end
    // with this call, so a handler must copy what it wants to keep.
    std::vector<Variant> converted(given);
    for (uint32_t i = 0; i < given; ++i) {
      // With two arguments, argument 0 is read from rgvarg[1] and argument 1 from rgvarg[0].
      const uint32_t slot = given - 1 - i;  // argument i sits at rgvarg[cArgs-1-i]
      const VARIANT& in = params->rgvarg[slot];
      // Looks through one level of reference. A null pvarVal is left as it is and goes through the
      // normal type check.
      const VARIANT& actual = in.vt == (VT_BYREF | VT_VARIANT) && in.pvarVal != nullptr ? *in.pvarVal : in;
      const VARTYPE want = entry->params[i];
      if (want == VT_VARIANT || actual.vt == want) {
        args[i] = actual;
        continue;
      }
      // A by-reference type has to match exactly, as a converted temporary could not pass changes
      // back to the caller's variable.
      if ((want & VT_BYREF) != 0 || FAILED(VariantChangeType(&converted[i], &actual, 0, want))) {
        // Reports the position in rgvarg, not the declared one: a mismatch in the first of two
        // arguments gives 1.
        if (argErr != nullptr) *argErr = slot;
        return DISP_E_TYPEMISMATCH;
      }
      args[i] = converted[i];
    }
    // Initialised before the handler runs, so the result is empty if the handler leaves it alone.
    if (result != nullptr) VariantInit(result);
    return entry->handler(std::span<VARIANT>(args), result);
  } catch (const AtlException& e) {
    // AtlException does not derive from std::exception, so it has its own clause, which keeps its
    // HRESULT. Other exceptions become E_FAIL, since none may leave this noexcept method.
    return e.hr;
  } catch (...) {
    return E_FAIL;
  }
}

namespace {
// The connection point of `source` for `iid`.
HRESULT PointOf(IUnknown* source, const IID& iid, ComPtr<IConnectionPoint>& point) noexcept {
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.VoidRef());
  if (FAILED(hr)) return hr;
  return container->FindConnectionPoint(iid, point.Ref());
}
}  // namespace

HRESULT AtlAdvise(IUnknown* source, IUnknown* sink, const IID& iid, DWORD* cookie) noexcept {
  if (source == nullptr || sink == nullptr || cookie == nullptr) return E_POINTER;
  ComPtr<IConnectionPoint> point;
  HRESULT hr = PointOf(source, iid, point);
  // The reference to the point ends on return; the connection lives on in the point's slot until
  // Unadvise or Clear.
  return FAILED(hr) ? hr : point->Advise(sink, cookie);
}

HRESULT AtlUnadvise(IUnknown* source, const IID& iid, DWORD cookie) noexcept {
  if (source == nullptr) return E_POINTER;
  ComPtr<IConnectionPoint> point;
  HRESULT hr = PointOf(source, iid, point);
  return FAILED(hr) ? hr : point->Unadvise(cookie);
}

HRESULT DispEventSink::Advise(IUnknown* source) noexcept {
  if (source == nullptr) return E_POINTER;
  // One sink holds one cookie, so it must be unadvised before it can be advised again.
  if (m_cookie != kNotAdvisedCookie) return E_FAIL;
  DWORD cookie = 0;
  HRESULT hr = AtlAdvise(source, static_cast<IDispatch*>(this), m_iid, &cookie);
  // A failed attempt leaves the sink unadvised, and it can be tried again.
  if (SUCCEEDED(hr)) m_cookie = cookie;
  return hr;
}

HRESULT DispEventSink::Unadvise(IUnknown* source) noexcept {
  HRESULT hr = AtlUnadvise(source, m_iid, m_cookie);
  // After a failure, for example with the wrong source, the cookie is kept so that the real
  // connection can still be ended.
  if (SUCCEEDED(hr)) m_cookie = kNotAdvisedCookie;
  return hr;
}

}  // namespace com
