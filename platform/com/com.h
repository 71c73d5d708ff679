// platform/com/com.h
//
// The core of the COM stand-in: `com::HRESULT` and the result codes the
// add-in's Parts test, `com::GUID` with its text form, `com::IUnknown`, the
// smart pointer `com::ComPtr`, and the apartment calls (`CoInitializeEx`,
// `CoUninitialize`) with the per-thread apartment they record.
//
//   com::ComPtr<com::IDispatch> disp;
//   if (SUCCEEDED(unknown->QueryInterface(com::IID_IDispatch, disp.VoidRef()))) ...
//
// Interfaces declare their methods in the platform's slot order: slot 0
// QueryInterface, slot 1 AddRef, slot 2 Release, then their own. They never
// let an exception escape.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

// TRUE and FALSE as the platform's headers (and GLib's) define them.
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

namespace com {

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using BOOL = int32_t;
using LCID = uint32_t;

constexpr bool SUCCEEDED(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) noexcept { return hr < 0; }
constexpr HRESULT MakeHresult(uint32_t value) noexcept { return static_cast<HRESULT>(value); }
// The HRESULT of Windows error `error` (facility 7), 0 for 0.
constexpr HRESULT HresultFromWin32(uint32_t error) noexcept {
  return error == 0 ? 0 : MakeHresult(0x80070000u | (error & 0xFFFFu));
}

// Generic codes. A caller retries nothing on these: they describe the call.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057u);
// Class objects and activation.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0u);
inline constexpr HRESULT CO_E_OBJNOTREG = MakeHresult(0x800401FBu);
// Connection points.
inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHresult(0x80040200u);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHresult(0x80040201u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHresult(0x80040202u);
// Apartments and threads.
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHresult(0x80010106u);
inline constexpr HRESULT RPC_E_WRONG_THREAD = MakeHresult(0x8001010Eu);
// Automation.
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHresult(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHresult(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHresult(0x80020006u);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHresult(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHresult(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000Au);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000Eu);
// Structured storage.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHresult(0x80030001u);
inline constexpr HRESULT STG_E_FILENOTFOUND = MakeHresult(0x80030002u);
inline constexpr HRESULT STG_E_ACCESSDENIED = MakeHresult(0x80030005u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = MakeHresult(0x80030009u);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = MakeHresult(0x80030008u);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = MakeHresult(0x80030057u);
inline constexpr HRESULT STG_E_INVALIDNAME = MakeHresult(0x800300FCu);
inline constexpr HRESULT STG_E_INVALIDFLAG = MakeHresult(0x800300FFu);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeHresult(0x80030050u);
inline constexpr HRESULT STG_E_INVALIDHEADER = MakeHresult(0x800300FBu);
inline constexpr HRESULT STG_E_READFAULT = MakeHresult(0x8003001Eu);
inline constexpr HRESULT STG_E_REVERTED = MakeHresult(0x80030102u);
inline constexpr HRESULT STG_E_DOCFILECORRUPT = MakeHresult(0x80030109u);

// com::GUID
//
// A 128-bit id with the platform's field layout (little-endian fields, 16
// bytes in memory). `ParseGuid` reads the 36-character text form with or
// without braces at compile time.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend bool operator==(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
  friend bool operator<(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
  }
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;

namespace detail {
constexpr uint32_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  throw "bad hexadecimal digit in a GUID text";  // a compile-time error in constant evaluation
}
constexpr uint32_t HexField(const char* text, int digits) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(text[i]);
  return v;
}
}  // namespace detail

// com::ParseGuid()
//
// "0006304E-0000-0000-C000-000000000046" or the same in braces; any other
// shape does not compile when used in a constant expression.
consteval GUID ParseGuid(const char* text) {
  if (text[0] == '{') ++text;
  GUID g{};
  g.Data1 = detail::HexField(text, 8);
  g.Data2 = static_cast<uint16_t>(detail::HexField(text + 9, 4));
  g.Data3 = static_cast<uint16_t>(detail::HexField(text + 14, 4));
  g.Data4[0] = static_cast<uint8_t>(detail::HexField(text + 19, 2));
  g.Data4[1] = static_cast<uint8_t>(detail::HexField(text + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(detail::HexField(text + 24 + 2 * i, 2));
  return g;
}

// com::GuidToString()
//
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, fields as numbers
// (the registry's and StringFromGUID2's form).
std::string GuidToString(const GUID& guid);

inline constexpr IID IID_NULL{};
inline constexpr IID IID_IUnknown = ParseGuid("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = ParseGuid("00000001-0000-0000-C000-000000000046");
inline constexpr IID IID_IDispatch = ParseGuid("00020400-0000-0000-C000-000000000046");
inline constexpr IID IID_IConnectionPointContainer = ParseGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPoint = ParseGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IEnumConnections = ParseGuid("B196B287-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IErrorInfo = ParseGuid("1CF2B120-547D-101B-8E65-08002B2BD119");
inline constexpr IID IID_ICreateErrorInfo = ParseGuid("22F03340-547D-101B-8E65-08002B2BD119");
inline constexpr IID IID_ISupportErrorInfo = ParseGuid("DF0B3D60-548F-101B-8E65-08002B2BD119");
inline constexpr IID IID_ISequentialStream = ParseGuid("0C733A30-2A1C-11CE-ADE5-00AA0044773D");
inline constexpr IID IID_IStream = ParseGuid("0000000C-0000-0000-C000-000000000046");
inline constexpr IID IID_IStorage = ParseGuid("0000000B-0000-0000-C000-000000000046");
inline constexpr IID IID_ILockBytes = ParseGuid("0000000A-0000-0000-C000-000000000046");

// com::IUnknown
struct IUnknown {
  static constexpr const IID& kIid = IID_IUnknown;
  // Slot 0: S_OK and an AddRef'd pointer for a supported id; otherwise
  // E_NOINTERFACE with *out null. A null `out` gives E_POINTER.
  virtual HRESULT QueryInterface(const IID& iid, void** out) noexcept = 0;
  // Slots 1 and 2: the new count (Release destroys the object at zero).
  // Atomic: may be called from any thread.
  virtual ULONG AddRef() noexcept = 0;
  virtual ULONG Release() noexcept = 0;

 protected:
  ~IUnknown() = default;
};

// com::AnswerQuery()
//
// The answer of a QueryInterface that matched or not: `part` with one
// reference (through its own AddRef) and S_OK, or null and E_NOINTERFACE;
// E_POINTER for a null `out`.
inline HRESULT AnswerQuery(bool matched, IUnknown* part, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  if (!matched) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  part->AddRef();
  *out = part;
  return S_OK;
}

// com::ComPtr
//
// (The platform layer sits below the framework, so this mirrors
// zyn::objptr_t for COM's interfaces instead of using it.)
//
// Holds one reference to a COM interface (CComPtr). Copies AddRef, the
// destructor Releases, moves hand the reference over. One ComPtr belongs to
// one thread at a time.
template <typename T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a new reference to `p`.
  explicit ComPtr(T* p) noexcept : m_ptr(p) {
    if (m_ptr) m_ptr->AddRef();
  }
  ComPtr(const ComPtr& o) noexcept : ComPtr(o.m_ptr) {}
  ComPtr(ComPtr&& o) noexcept : m_ptr(std::exchange(o.m_ptr, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(const ComPtr& o) noexcept {
    Reset(o.m_ptr);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) Attach(std::exchange(o.m_ptr, nullptr));
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  T* Get() const noexcept { return m_ptr; }
  T* operator->() const noexcept { return m_ptr; }
  explicit operator bool() const noexcept { return m_ptr != nullptr; }
  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.m_ptr == b.m_ptr; }

  // The slot for an out parameter; a held reference is released first.
  T** Ref() noexcept {
    Reset();
    return &m_ptr;
  }
  void** VoidRef() noexcept { return reinterpret_cast<void**>(Ref()); }
  void Reset() noexcept {
    if (T* old = std::exchange(m_ptr, nullptr)) old->Release();
  }
  void Reset(T* p) noexcept {
    if (p) p->AddRef();
    if (T* old = std::exchange(m_ptr, p)) old->Release();
  }
  // Adopts a reference the caller owned.
  void Attach(T* p) noexcept {
    if (T* old = std::exchange(m_ptr, p)) old->Release();
  }
  [[nodiscard]] T* Detach() noexcept { return std::exchange(m_ptr, nullptr); }
  // Hands out one more reference into `*out` (which may be null).
  HRESULT CopyTo(T** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = m_ptr;
    if (m_ptr) m_ptr->AddRef();
    return S_OK;
  }
  // QueryInterface for U::kIid.
  template <typename U>
  HRESULT As(ComPtr<U>& out) const noexcept {
    if (!m_ptr) return E_POINTER;
    return m_ptr->QueryInterface(U::kIid, out.VoidRef());
  }

 private:
  T* m_ptr = nullptr;
};

// Apartment models of CoInitializeEx.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// com::CoInitializeEx()
//
// Enters the calling thread into an apartment: S_OK the first time, S_FALSE
// when the thread already is in an apartment of the same model (each call
// needs its CoUninitialize), RPC_E_CHANGED_MODE (nothing changed) when it is
// in one of the other model.
HRESULT CoInitializeEx(void* reserved, DWORD model) noexcept;
// com::CoUninitialize()
//
// Undoes one successful CoInitializeEx of the calling thread; the thread
// leaves its apartment with the last one. Extra calls do nothing.
void CoUninitialize() noexcept;
// com::ThreadApartment()
//
// -1 when the calling thread is in no apartment, else its model.
int ThreadApartment() noexcept;

// Task memory: blocks the platform hands to callers (STATSTG names, error
// texts). Null is ignored by CoTaskMemFree.
void* CoTaskMemAlloc(size_t bytes) noexcept;
void CoTaskMemFree(void* block) noexcept;

}  // namespace com
