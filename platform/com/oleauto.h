// platform/com/oleauto.h
//
// OLE automation of the COM stand-in: BSTRs as length-prefixed `char16_t`
// texts, VARIANT with the variant calls and the `com::Variant` owner, the
// automation date (DATE), and IDispatch with its argument block.
//
//   com::Variant arg(com::SysAllocString(u"00000000ABCD"), com::kAdopt);
//   com::DISPPARAMS params{&arg, nullptr, 1, 0};
//   disp->Invoke(0xFAB5, com::IID_NULL, 0x400, com::DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/com.h"

namespace com {

// ---------------------------------------------------------------------------
// BSTR

// A BSTR points at UTF-16 units preceded by a 32-bit byte count and followed
// by a NUL. Null is a valid, empty BSTR.
using BSTR = char16_t*;

// com::SysAllocString() / SysAllocStringLen()
//
// A new BSTR holding `text` (up to its NUL) or `length` units of it (`text`
// may be null: the units are zero); null when memory is exhausted. The
// caller frees it with SysFreeString.
BSTR SysAllocString(const char16_t* text) noexcept;
BSTR SysAllocStringLen(const char16_t* text, uint32_t length) noexcept;
BSTR SysAllocString(std::u16string_view text) noexcept;
void SysFreeString(BSTR text) noexcept;
// Units (SysStringLen) or bytes (SysStringByteLen) held; 0 for null.
uint32_t SysStringLen(const char16_t* text) noexcept;
uint32_t SysStringByteLen(const char16_t* text) noexcept;
// The number of BSTRs allocated and not yet freed in the process (tests check
// it comes back to its baseline).
uint32_t LiveBstrCount() noexcept;

// ---------------------------------------------------------------------------
// DATE: days since 1899-12-30 00:00. The integer part counts days (negative
// before the epoch) and the fraction is the time of that day, always read
// as positive: -1.25 is 1899-12-29 06:00.
using DATE = double;

// com::DateToLinear() / DateFromLinear()
//
// The date as a continuous count of days (-1.25 becomes -0.75), in which
// adding and comparing are plain arithmetic, and back.
double DateToLinear(DATE date) noexcept;
DATE DateFromLinear(double days) noexcept;
// com::DateFromFileTime() / FileTimeFromDate()
//
// Between a FILETIME (100 ns units since 1601-01-01) and a DATE; a DATE
// before 1601 or beyond the FILETIME range gives false.
DATE DateFromFileTime(uint64_t filetime) noexcept;
bool FileTimeFromDate(DATE date, uint64_t* filetime) noexcept;

// ---------------------------------------------------------------------------
// VARIANT

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

struct IDispatch;
struct SAFEARRAY;

// The variant: an 8-byte header (type, three reserved words) and one value.
struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1, wReserved2, wReserved3;
  union {
    int64_t llVal;
    uint64_t ullVal;
    int32_t lVal;
    uint32_t ulVal;
    int16_t iVal;
    uint16_t uiVal;
    int8_t cVal;
    uint8_t bVal;
    float fltVal;
    double dblVal;
    DATE date;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    void* byref;
    VARIANT* pvarVal;
    VARIANT_BOOL* pboolVal;
    int32_t* plVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY* parray;
    SAFEARRAY** pparray;
  };
};
static_assert(sizeof(VARIANT) == 16);
using VARIANTARG = VARIANT;

// com::VariantInit() / VariantClear() / VariantCopy()
//
// VariantInit makes `v` empty without looking at it. VariantClear frees what
// `v` owns (a BSTR, one reference to an interface, a VT_ARRAY's safe array;
// nothing for a by-reference value) and leaves it empty; DISP_E_BADVARTYPE for an unknown type (left as
// is). VariantCopy clears `dest` and makes it a deep copy of `src` (a new
// BSTR, one more reference, a copy of the array); E_OUTOFMEMORY leaves `dest` empty.
void VariantInit(VARIANT* v) noexcept;
HRESULT VariantClear(VARIANT* v) noexcept;
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) noexcept;
// com::VariantChangeType()
//
// `dest` = `src` converted to `vt` for the numeric types, VT_BOOL and VT_BSTR
// (numbers in decimal, booleans "True"/"False" read case-insensitively and
// "-1"/"0" written); a by-reference source is read through. DISP_E_TYPEMISMATCH
// when there is no conversion, DISP_E_OVERFLOW when the value does not fit.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt) noexcept;

// Marks a constructor argument whose ownership the Variant takes.
enum AdoptTag { kAdopt };

// com::Variant
//
// A VARIANT that owns its content (CComVariant): built from a value, copied
// deeply, cleared on destruction.
class Variant : public VARIANT {
 public:
  Variant() noexcept { VariantInit(this); }
  Variant(const Variant& o) noexcept : Variant() { VariantCopy(this, &o); }
  Variant& operator=(const Variant& o) noexcept {
    if (this != &o) VariantCopy(this, &o);
    return *this;
  }
  explicit Variant(const VARIANT& o) noexcept : Variant() { VariantCopy(this, &o); }
  explicit Variant(int32_t value) noexcept : Variant() { vt = VT_I4, lVal = value; }
  explicit Variant(bool value) noexcept : Variant() { vt = VT_BOOL, boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; }
  explicit Variant(double value, VARTYPE type = VT_R8) noexcept : Variant() { vt = type, dblVal = value; }
  explicit Variant(std::u16string_view text) noexcept : Variant() { vt = VT_BSTR, bstrVal = SysAllocString(text); }
  Variant(BSTR text, AdoptTag) noexcept : Variant() { vt = VT_BSTR, bstrVal = text; }
  // One more reference to `unknown`, held as VT_UNKNOWN (or VT_DISPATCH).
  explicit Variant(IUnknown* unknown, VARTYPE type = VT_UNKNOWN) noexcept;
  ~Variant() { VariantClear(this); }
  HRESULT Clear() noexcept { return VariantClear(this); }
};

// ---------------------------------------------------------------------------
// SAFEARRAY: one-dimensional arrays of one VARTYPE (what automation passes as
// a custom argument, for example IDTExtensibility2::OnConnection's). The
// element type travels with the array; a VARIANT holds one as VT_ARRAY | vt.

struct SAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
};

inline constexpr uint16_t FADF_HAVEVARTYPE = 0x0080;
inline constexpr uint16_t FADF_BSTR = 0x0100;
inline constexpr uint16_t FADF_UNKNOWN = 0x0200;
inline constexpr uint16_t FADF_DISPATCH = 0x0400;
inline constexpr uint16_t FADF_VARIANT = 0x0800;
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHresult(0x8002000Du);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000Bu);

struct SAFEARRAY {
  uint16_t cDims;       // always 1 here
  uint16_t fFeatures;   // FADF_* of the element type
  uint32_t cbElements;  // bytes per element
  uint32_t cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// com::SafeArrayCreateVector()
//
// A new array of `count` zeroed elements of `vt` (VT_VARIANT, VT_BSTR,
// VT_UNKNOWN, VT_DISPATCH, VT_I4, VT_UI4, VT_I2, VT_UI1, VT_R8, VT_BOOL),
// indexed from `lbound`; null for another type or when memory is exhausted.
// The caller destroys it with SafeArrayDestroy.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lbound, uint32_t count) noexcept;
// Frees the array and what its elements own; DISP_E_ARRAYISLOCKED while locked.
HRESULT SafeArrayDestroy(SAFEARRAY* array) noexcept;
// A deep copy into *out (null for a null array).
HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** out) noexcept;
HRESULT SafeArrayGetVartype(const SAFEARRAY* array, VARTYPE* vt) noexcept;
// Bounds of dimension 1 (DISP_E_BADINDEX for any other dimension).
HRESULT SafeArrayGetLBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound) noexcept;
HRESULT SafeArrayGetUBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound) noexcept;
// com::SafeArrayPutElement() / SafeArrayGetElement()
//
// Element `*index` in and out, by the element type's rules: a VARIANT is
// copied (VariantCopy), a BSTR copied, an interface referenced; plain values
// are copied bytewise. DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* index, const void* value) noexcept;
HRESULT SafeArrayGetElement(const SAFEARRAY* array, const int32_t* index, void* out) noexcept;

// ---------------------------------------------------------------------------
// IDispatch

using DISPID = int32_t;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x400;

// Arguments of Invoke: `rgvarg` holds the positional arguments last to first
// (rgvarg[cArgs-1] is the first one), followed by nothing named unless
// cNamedArgs says so.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  uint32_t cArgs;
  uint32_t cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  HRESULT scode;
};

struct ITypeInfo;  // type information is not modelled (see README)

// com::IDispatch
struct IDispatch : IUnknown {
  static constexpr const IID& kIid = IID_IDispatch;
  // Slot 3: 0 or 1 type infos; slot 4: the type info (E_NOTIMPL here).
  virtual HRESULT GetTypeInfoCount(uint32_t* count) noexcept = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, LCID lcid, ITypeInfo** info) noexcept = 0;
  // Slot 5: DISPIDs of `count` names; DISP_E_UNKNOWNNAME for a name not known.
  virtual HRESULT GetIDsOfNames(const IID& riid, char16_t** names, uint32_t count, LCID lcid, DISPID* ids) noexcept = 0;
  // Slot 6: runs member `id`. DISP_E_MEMBERNOTFOUND for an unknown member,
  // DISP_E_BADPARAMCOUNT / DISP_E_TYPEMISMATCH (with *argErr the index into
  // rgvarg) for arguments that do not fit.
  virtual HRESULT Invoke(DISPID id, const IID& riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, uint32_t* argErr) noexcept = 0;
};

}  // namespace com
