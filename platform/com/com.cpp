// platform/com/com.cpp
//
// Apartments, task memory, GUID texts, module and object counts, the class
// object table and per-thread error info.
#include "platform/com/com.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/com/interfaces.h"
#include "platform/com/internal/apartment_queue.h"
#include "platform/com/object.h"

namespace com {

namespace {

struct Apartment {
  int model = -1;
  int depth = 0;
};
thread_local Apartment t_apartment;

std::atomic<long> g_lockCount{0};
std::atomic<long> g_liveObjects{0};

}  // namespace

std::string GuidToString(const GUID& g) {
  // The text has 32 digits, 4 hyphens and 2 braces, 38 characters, so with the terminator it takes
  // 39 of the 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Only the COINIT_APARTMENTTHREADED bit counts, so 0x6 and 0x2 ask for the same model.
HRESULT CoInitializeEx(void*, DWORD model) noexcept {
  const int wanted = (model & COINIT_APARTMENTTHREADED) ? static_cast<int>(COINIT_APARTMENTTHREADED)
                                                        : static_cast<int>(COINIT_MULTITHREADED);
  Apartment& a = t_apartment;
  if (a.depth == 0) {
    // A single-threaded apartment has a message queue (message_queue.h).
    if (wanted == static_cast<int>(COINIT_APARTMENTTHREADED) && !detail::OpenApartmentQueue()) return E_OUTOFMEMORY;
    // Recorded only after the queue is open, so a failure leaves the thread outside any apartment
    // and the call can be repeated.
    a.model = wanted;
    a.depth = 1;
    return S_OK;
  }
  // Returns before counting, so this result must not be paired with a CoUninitialize: that would
  // undo an earlier successful call.
  if (a.model != wanted) return RPC_E_CHANGED_MODE;
  ++a.depth;
  return S_FALSE;
}

void CoUninitialize() noexcept {
  Apartment& a = t_apartment;
  if (a.depth == 0) return;
  // After two successful calls the first CoUninitialize takes depth from 2 to 1 and keeps the
  // queue; the second closes it. ThreadApartment() already answers -1 during the closing, since
  // depth is 0.
  if (--a.depth == 0) {
    if (a.model == static_cast<int>(COINIT_APARTMENTTHREADED)) detail::CloseApartmentQueue();
    a.model = -1;
  }
}

// The multithreaded model is 0, so callers must test for a negative result, not for zero.
int ThreadApartment() noexcept { return t_apartment.depth > 0 ? t_apartment.model : -1; }

// malloc(0) may return null; asking for one byte keeps null as the sign of failure alone.
void* CoTaskMemAlloc(size_t bytes) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(void* block) noexcept { std::free(block); }

long ModuleLockCount() noexcept { return g_lockCount.load(std::memory_order_acquire); }
void LockModule() noexcept { g_lockCount.fetch_add(1, std::memory_order_acq_rel); }
void UnlockModule() noexcept { g_lockCount.fetch_sub(1, std::memory_order_acq_rel); }
long LiveComObjectCount() noexcept { return g_liveObjects.load(std::memory_order_acquire); }

namespace detail {
// `locks` must have the same value here and in ObjectDestroyed, or the lock count drifts.
void ObjectConstructed(bool locks) noexcept {
  g_liveObjects.fetch_add(1, std::memory_order_acq_rel);
  if (locks) LockModule();
}
void ObjectDestroyed(bool locks) noexcept {
  // The lock goes first and the object count last, the reverse of construction, so the object
  // still counts as live while it holds its lock.
  if (locks) UnlockModule();
  g_liveObjects.fetch_sub(1, std::memory_order_acq_rel);
}
}  // namespace detail

HRESULT ComObjectRoot::InternalQueryInterface(const IID& iid, void** out) noexcept {
  // IUnknown is answered with Identity() rather than an interface part, since COM callers compare
  // IUnknown pointers to tell whether two interfaces belong to one object.
  void* found = iid == IID_IUnknown ? static_cast<void*>(Identity()) : FindInterface(iid);
  // Every interface part starts with its IUnknown, whose AddRef is the
  // public one: an aggregated object counts on its outer object as every
  // other reference does.
  return AnswerQuery(found != nullptr, static_cast<IUnknown*>(found), out);
}

// ---------------------------------------------------------------------------
// Class objects.

namespace {

struct Registration {
  CLSID clsid;
  // Owns one reference, taken by CoRegisterClassObject and given up by CoRevokeClassObject.
  IUnknown* factory;
};

struct ClassTable {
  std::mutex mutex;
  std::map<DWORD, Registration> byCookie;
  DWORD nextCookie = 1;
};

ClassTable& Classes() {
  static ClassTable* table = new ClassTable;  // lives to the end of the process
  return *table;
}

}  // namespace

HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, DWORD, DWORD, DWORD* cookie) noexcept {
  if (factory == nullptr || cookie == nullptr) return E_INVALIDARG;
  ClassTable& t = Classes();
  std::lock_guard<std::mutex> lock(t.mutex);
  // The search and the insert share one lock, so two threads cannot both register the same class.
  // A second registration gets E_FAIL and `*cookie` is left alone.
  for (const auto& [c, r] : t.byCookie)
    if (r.clsid == clsid) return E_FAIL;
  factory->AddRef();
  *cookie = t.nextCookie++;
  t.byCookie.emplace(*cookie, Registration{clsid, factory});
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) noexcept {
  IUnknown* factory = nullptr;
  {
    ClassTable& t = Classes();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.byCookie.find(cookie);
    if (it == t.byCookie.end()) return CO_E_OBJNOTREG;
    factory = it->second.factory;
    t.byCookie.erase(it);
  }
  factory->Release();  // after unlocking: the factory's destructor may call back
  return S_OK;
}

HRESULT CoGetClassObject(const CLSID& clsid, DWORD clsctx, void*, const IID& iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (ThreadApartment() < 0) return CO_E_NOTINITIALIZED;
  if ((clsctx & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) return REGDB_E_CLASSNOTREG;
  // Takes its own reference under the lock, so the factory outlives a CoRevokeClassObject on
  // another thread; QueryInterface then runs unlocked and may itself use the class table.
  ComPtr<IUnknown> factory;
  {
    ClassTable& t = Classes();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto& [c, r] : t.byCookie)
      if (r.clsid == clsid) factory.Reset(r.factory);
  }
  if (!factory) return REGDB_E_CLASSNOTREG;
  return factory->QueryInterface(iid, out);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD clsctx, const IID& iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<IClassFactory> factory;
  // Failures of the lookup pass through unchanged: a thread in no apartment gets
  // CO_E_NOTINITIALIZED.
  HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, IID_IClassFactory, factory.VoidRef());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, out);
}

// ---------------------------------------------------------------------------
// Error info.

namespace {

class ErrorInfo final : public ComObject<ErrorInfo, IErrorInfo, ICreateErrorInfo> {
 public:
  HRESULT GetGUID(GUID* guid) noexcept override {
    if (guid == nullptr) return E_INVALIDARG;
    *guid = m_guid;
    return S_OK;
  }
  HRESULT GetSource(BSTR* out) noexcept override { return Give(m_source, out); }
  HRESULT GetDescription(BSTR* out) noexcept override { return Give(m_description, out); }
  HRESULT GetHelpFile(BSTR* out) noexcept override { return Give(m_helpFile, out); }
  HRESULT GetHelpContext(DWORD* context) noexcept override {
    if (context == nullptr) return E_INVALIDARG;
    *context = m_helpContext;
    return S_OK;
  }
  HRESULT SetGUID(const GUID& guid) noexcept override {
    m_guid = guid;
    return S_OK;
  }
  HRESULT SetSource(const char16_t* text) noexcept override { return Take(text, m_source); }
  HRESULT SetDescription(const char16_t* text) noexcept override { return Take(text, m_description); }
  HRESULT SetHelpFile(const char16_t* text) noexcept override { return Take(text, m_helpFile); }
  HRESULT SetHelpContext(DWORD context) noexcept override {
    m_helpContext = context;
    return S_OK;
  }

 private:
  static HRESULT Give(const std::u16string& text, BSTR* out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    *out = SysAllocString(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // Null clears the field. The new string is complete before it is moved in, so running out of
  // memory keeps the old text; the catch is needed because an exception leaving a noexcept
  // function ends the process.
  static HRESULT Take(const char16_t* text, std::u16string& into) noexcept {
    try {
      into = text != nullptr ? std::u16string(text) : std::u16string();
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  // Written by the thread that fills the object before SetErrorInfo.
  GUID m_guid{};
  std::u16string m_source, m_description, m_helpFile;
  DWORD m_helpContext = 0;
};

thread_local ComPtr<IErrorInfo> t_errorInfo;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) noexcept {
  return CreateComInstance<ErrorInfo>(nullptr, IID_ICreateErrorInfo, reinterpret_cast<void**>(out));
}

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) noexcept {
  if (reserved != 0) return E_INVALIDARG;
  // The old info is released when `old` goes out of scope, after the new one is in place, so a
  // destructor that uses the error info finds the new state. A null `info` just empties the slot.
  ComPtr<IErrorInfo> old = std::move(t_errorInfo);
  t_errorInfo.Reset(info);
  return S_OK;
}

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  // Reading empties the slot: its reference passes to the caller, and a second call gets S_FALSE
  // until the next SetErrorInfo.
  if (!t_errorInfo) return S_FALSE;
  *out = t_errorInfo.Detach();
  return S_OK;
}

}  // namespace com
