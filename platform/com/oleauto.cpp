// platform/com/oleauto.cpp
//
// BSTRs, variants and automation dates.
#include "platform/com/oleauto.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace com {

namespace {
// Automation values live in plain C memory here, and a type tag decides who owns what. A BSTR is a
// malloc block with a byte count in front, a VARIANT's vt selects what clearing frees and copying
// duplicates, and a safe array keeps its element type behind the public struct. Variants and
// arrays call each other's copy and destroy functions, so nested content is handled recursively.
// Conversions between different types pass through a double. The only shared state is this
// counter, relaxed because no other data is published through it.
std::atomic<uint32_t> g_liveBstrs{0};

// The 32-bit byte count sits right before the first unit.
uint32_t* Header(const char16_t* text) { return reinterpret_cast<uint32_t*>(const_cast<char16_t*>(text)) - 1; }
}  // namespace

// The pointer handed out is 4 bytes into the malloc block, so it must be freed with SysFreeString,
// not free. For two units the block is 4 + 6 = 10 bytes and the header holds 4, since the
// terminator is not counted. Embedded NULs are kept because the length alone decides what is
// copied.
BSTR SysAllocStringLen(const char16_t* text, uint32_t length) noexcept {
  // The limit is 2147483643 units: their 4294967286 bytes, plus 4 for the header and 2 for the
  // terminator, still fit in 32 bits, so the byte count cannot wrap.
  if (length > (0xFFFFFFFFu - 8) / 2) return nullptr;
  auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (size_t{length} + 1) * 2));
  if (block == nullptr) return nullptr;
  block[0] = length * 2;
  auto* units = reinterpret_cast<char16_t*>(block + 1);
  if (text != nullptr) {
    std::memcpy(units, text, size_t{length} * 2);
  } else {
    std::memset(units, 0, size_t{length} * 2);
  }
  units[length] = u'\0';
  g_liveBstrs.fetch_add(1, std::memory_order_relaxed);
  return units;
}

// A null pointer stays a null BSTR, whereas an empty text becomes an allocated BSTR of length 0.
BSTR SysAllocString(const char16_t* text) noexcept {
  if (text == nullptr) return nullptr;
  return SysAllocString(std::u16string_view(text));
}

BSTR SysAllocString(std::u16string_view text) noexcept {
  // Checked before the cast below, which would otherwise shorten a longer text silently.
  if (text.size() > 0xFFFFFFFFu) return nullptr;
  return SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

void SysFreeString(BSTR text) noexcept {
  if (text == nullptr) return;
  // Null returned above without counting, matching the allocation side, where only successful
  // allocations are counted.
  g_liveBstrs.fetch_sub(1, std::memory_order_relaxed);
  std::free(Header(text));
}

uint32_t SysStringLen(const char16_t* text) noexcept { return text == nullptr ? 0 : *Header(text) / 2; }
uint32_t SysStringByteLen(const char16_t* text) noexcept { return text == nullptr ? 0 : *Header(text); }
uint32_t LiveBstrCount() noexcept { return g_liveBstrs.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Dates.

double DateToLinear(DATE date) noexcept {
  // From the epoch on, both forms are the same number. Before it, the raw value runs backwards
  // within a day: -1.75 (18:00) is later than -1.25 (06:00) yet smaller, so dates must be made
  // linear before they are compared or added.
  if (date >= 0) return date;
  const double day = std::ceil(date);  // -1.25: day -1 ...
  return day + (day - date);           // ... and 0.25 of it: -0.75
}

// The inverse of DateToLinear: -0.75 has floor -1 and time 0.25, giving -1.25. A result strictly
// between -1 and 0 is never produced; DateToLinear reads such a value as its positive mirror, so
// -0.5 and 0.5 both mean noon on the epoch day.
DATE DateFromLinear(double days) noexcept {
  if (days >= 0) return days;
  const double day = std::floor(days);  // the day whose midnight comes first
  const double time = days - day;       // forward from that midnight
  // A whole day is returned as it is; otherwise the time is subtracted, so that its digits extend
  // the negative day number.
  return time == 0 ? day : day - time;
}

namespace {
constexpr double kDaysFrom1601To1899 = 109205.0;  // 1601-01-01 to 1899-12-30
// 86400 seconds of 10,000,000 ticks each.
constexpr double kFileTimePerDay = 864000000000.0;
}  // namespace

// The tick count passes through a double, which is exact only up to 2^53. Ticks at the 1899 epoch
// are already about 9.4e16, so a round trip may differ in the lowest ticks.
DATE DateFromFileTime(uint64_t filetime) noexcept {
  return DateFromLinear(static_cast<double>(filetime) / kFileTimePerDay - kDaysFrom1601To1899);
}

bool FileTimeFromDate(DATE date, uint64_t* filetime) noexcept {
  // NaN has to be caught here, because both range comparisons below are false for it and would let
  // it through.
  if (!std::isfinite(date)) return false;
  // Rounded to the nearest tick, as the cast below would cut the fraction off.
  const double ticks = std::round((DateToLinear(date) + kDaysFrom1601To1899) * kFileTimePerDay);
  // As a double the upper constant is 2^64, so >= excludes the first value that no longer fits. On
  // failure *filetime is left untouched.
  if (ticks < 0 || ticks >= 18446744073709551615.0) return false;
  *filetime = static_cast<uint64_t>(ticks);
  return true;
}

// ---------------------------------------------------------------------------
// Variants.

void VariantInit(VARIANT* v) noexcept {
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

namespace {
bool KnownType(VARTYPE vt) {
  // An array needs an element type and must be held directly: VT_ARRAY alone and VT_ARRAY with
  // VT_BYREF are both refused. The element type itself is not checked here.
  if ((vt & VT_ARRAY) != 0) return (vt & VT_BYREF) == 0 && (vt & ~VT_ARRAY) != VT_EMPTY;
  switch (vt & ~VT_BYREF) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      // Every listed type may be by reference except VT_EMPTY, so a bare VT_BYREF is refused.
      return (vt & VT_BYREF) == 0 || (vt & ~VT_BYREF) != VT_EMPTY;
    default:
      return false;
  }
}
}  // namespace

HRESULT VariantClear(VARIANT* v) noexcept {
  if (v == nullptr) return E_INVALIDARG;
  // VT_VARIANT is valid only with VT_BYREF, as a variant cannot contain another one directly.
  if (!KnownType(v->vt) || v->vt == VT_VARIANT) return DISP_E_BADVARTYPE;
  // These tests compare the whole vt, so a value with VT_BYREF set matches none of them and its
  // target is left alone.
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal != nullptr) v->punkVal->Release();
  if ((v->vt & VT_ARRAY) != 0 && v->parray != nullptr) {
    const HRESULT hr = SafeArrayDestroy(v->parray);
    // A locked array cannot be destroyed; v then keeps both its type and its pointer and still
    // owns the array.
    if (FAILED(hr)) return hr;
  }
  VariantInit(v);
  return S_OK;
}

// dest must already be initialised, since its old content is cleared first. src is validated
// before that, so an unsupported source type leaves dest as it was.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) noexcept {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!KnownType(src->vt) || src->vt == VT_VARIANT) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  if (src->vt == VT_BSTR) {
    BSTR copy = nullptr;
    if (src->bstrVal != nullptr) {
      // The length comes from the header rather than a search for NUL, so embedded NULs survive
      // the copy.
      copy = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    dest->vt = VT_BSTR;
    dest->bstrVal = copy;
    return S_OK;
  }
  if ((src->vt & VT_ARRAY) != 0) {
    SAFEARRAY* copy = nullptr;
    hr = SafeArrayCopy(src->parray, &copy);
    if (FAILED(hr)) return hr;
    dest->vt = src->vt;
    dest->parray = copy;
    return S_OK;
  }
  // Plain values and by-reference pointers are copied bitwise; only a directly held interface then
  // needs a reference of its own.
  std::memcpy(dest, src, sizeof *dest);
  if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal != nullptr) src->punkVal->AddRef();
  return S_OK;
}

namespace {

// The value of a numeric or boolean variant as a double; false when it has none.
bool NumberOf(const VARIANT& v, double* out) {
  // By-reference values, VT_NULL, strings and interfaces fall to the default. True counts as -1,
  // the value of VARIANT_TRUE, and VT_EMPTY as 0.
  switch (v.vt) {
    case VT_I1:
      *out = v.cVal;
      return true;
    case VT_UI1:
      *out = v.bVal;
      return true;
    case VT_I2:
      *out = v.iVal;
      return true;
    case VT_UI2:
      *out = v.uiVal;
      return true;
    case VT_I4:
    case VT_INT:
      *out = v.lVal;
      return true;
    case VT_UI4:
    case VT_UINT:
      *out = v.ulVal;
      return true;
    case VT_I8:
      *out = static_cast<double>(v.llVal);
      return true;
    case VT_UI8:
      *out = static_cast<double>(v.ullVal);
      return true;
    case VT_R4:
      *out = v.fltVal;
      return true;
    case VT_R8:
    case VT_DATE:
      *out = v.dblVal;
      return true;
    case VT_BOOL:
      *out = v.boolVal != 0 ? -1 : 0;
      return true;
    case VT_EMPTY:
      *out = 0;
      return true;
    default:
      return false;
  }
}

// Accepts "true" and "false" in any case, or a number that fills the whole text: "1.5" and "1e3"
// pass, while "12abc", " 5", "+5" and an empty or null text do not.
bool ParseNumber(const char16_t* text, double* out) {
  std::string narrow;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) {
    // Units above ASCII are refused before the narrowing cast, which could turn them into
    // unrelated characters.
    if (*p > 0x7F) return false;
    narrow.push_back(static_cast<char>(*p));
  }
  auto eq = [&](const char* word) {
    if (narrow.size() != std::strlen(word)) return false;
    for (size_t i = 0; i < narrow.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(narrow[i])) != word[i]) return false;
    return true;
  };
  if (eq("true")) return *out = -1, true;
  if (eq("false")) return *out = 0, true;
  const char* b = narrow.data();
  const char* e = b + narrow.size();
  auto [ptr, ec] = std::from_chars(b, e, *out);
  // Without ptr == e, "12abc" would be read as 12. A number beyond the range of double also fails
  // here, so the caller reports a type mismatch, not an overflow.
  return ec == std::errc() && ptr == e && b != e;
}

template <typename T>
bool Fits(double value) {
  // Callers pass the rounded value: for int16_t, 32767.4 becomes 32767 and fits, while 32767.5
  // becomes 32768 and does not. Infinities and NaN never fit.
  return std::isfinite(value) && value >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
         value <= static_cast<double>(std::numeric_limits<T>::max());
}

}  // namespace

// The result is built completely before dest is cleared, so dest may be src itself, and an error
// return leaves dest unchanged.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t, VARTYPE vt) noexcept {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // This is a borrowed, shallow view of the source. It must not be cleared, or the source's string
  // or reference would be freed.
  VARIANT value;  // src read through one level of reference
  VariantInit(&value);
  if (src->vt == (VT_BYREF | VT_VARIANT)) {
    if (src->pvarVal == nullptr) return E_INVALIDARG;
    // An inner variant that is itself by reference is not followed further.
    value = *src->pvarVal;
  } else if (src->vt & VT_BYREF) {
    if (src->byref == nullptr) return E_INVALIDARG;
    value.vt = static_cast<VARTYPE>(src->vt & ~VT_BYREF);
    // Only these types are read through a direct reference; another one, such as VT_BYREF | VT_R8,
    // gives a type mismatch.
    switch (value.vt) {
      case VT_BSTR:
        value.bstrVal = *src->pbstrVal;
        break;
      case VT_BOOL:
        value.boolVal = *src->pboolVal;
        break;
      case VT_I4:
        value.lVal = *src->plVal;
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        value.punkVal = *src->ppunkVal;
        break;
      default:
        return DISP_E_TYPEMISMATCH;
    }
  } else {
    value = *src;
  }
  // The same type needs no conversion, only a deep copy, which also serves types that cannot be
  // converted, such as interfaces and arrays.
  if (value.vt == vt) {
    Variant copy(value);
    // The Variant constructor cannot return an error; a failed VariantCopy shows only in the copy
    // still being VT_EMPTY.
    if (copy.vt != vt) return E_OUTOFMEMORY;
    VariantClear(dest);
    std::memcpy(dest, &copy, sizeof *dest);
    // The bytes, and with them the ownership, now belong to dest. Emptying the copy keeps its
    // destructor from freeing them.
    VariantInit(&copy);
    return S_OK;
  }
  double number = 0;
  bool haveNumber = NumberOf(value, &number);
  if (!haveNumber && value.vt == VT_BSTR) {
    if (!ParseNumber(value.bstrVal, &number)) return DISP_E_TYPEMISMATCH;
    haveNumber = true;
  }
  VARIANT out;
  VariantInit(&out);
  out.vt = vt;
  switch (vt) {
    case VT_BSTR: {
      if (!haveNumber) return DISP_E_TYPEMISMATCH;
      char buffer[64];
      int n;
      if (value.vt == VT_BOOL) {
        n = std::snprintf(buffer, sizeof buffer, "%d", value.boolVal != 0 ? -1 : 0);
      } else {
        // Fifteen significant digits hide binary noise: 0.1 + 0.2 is written as 0.3. The text is
        // far shorter than the 64-byte buffer, so n is also its real length.
        n = std::snprintf(buffer, sizeof buffer, "%.15g", number);
      }
      std::u16string wide(buffer, buffer + n);
      out.bstrVal = SysAllocString(wide);
      if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
      break;
    }
    case VT_BOOL:
      if (!haveNumber) return DISP_E_TYPEMISMATCH;
      // Tested without rounding, so 0.4 is true here although it converts to the integer 0.
      out.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_I2:
      if (!haveNumber) return DISP_E_TYPEMISMATCH;
      // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
      if (!Fits<int16_t>(std::round(number))) return DISP_E_OVERFLOW;
      out.iVal = static_cast<int16_t>(std::round(number));
      break;
    case VT_I4:
    case VT_INT:
      if (!haveNumber) return DISP_E_TYPEMISMATCH;
      if (!Fits<int32_t>(std::round(number))) return DISP_E_OVERFLOW;
      out.lVal = static_cast<int32_t>(std::round(number));
      break;
    case VT_UI4:
    case VT_UINT:
      if (!haveNumber) return DISP_E_TYPEMISMATCH;
      if (!Fits<uint32_t>(std::round(number))) return DISP_E_OVERFLOW;
      out.ulVal = static_cast<uint32_t>(std::round(number));
      break;
    case VT_UI1:
      if (!haveNumber) return DISP_E_TYPEMISMATCH;
      if (!Fits<uint8_t>(std::round(number))) return DISP_E_OVERFLOW;
      out.bVal = static_cast<uint8_t>(std::round(number));
      break;
    case VT_I8:
      if (!haveNumber) return DISP_E_TYPEMISMATCH;
      if (!Fits<int64_t>(std::round(number))) return DISP_E_OVERFLOW;
      out.llVal = static_cast<int64_t>(std::round(number));
      break;
    case VT_R8:
    case VT_DATE:
      if (!haveNumber) return DISP_E_TYPEMISMATCH;
      out.dblVal = number;
      break;
    case VT_R4:
      if (!haveNumber) return DISP_E_TYPEMISMATCH;
      out.fltVal = static_cast<float>(number);
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  VariantClear(dest);
  std::memcpy(dest, &out, sizeof *dest);
  return S_OK;
}

// type should be VT_UNKNOWN or VT_DISPATCH, the two for which VariantClear gives the reference
// back.
Variant::Variant(IUnknown* unknown, VARTYPE type) noexcept : Variant() {
  vt = type;
  punkVal = unknown;
  if (unknown != nullptr) unknown->AddRef();
}

// ---------------------------------------------------------------------------
// SAFEARRAY

namespace {

// The array and its element type in one block (SAFEARRAY first, so the
// caller's pointer is the block's).
struct ArrayBlock {
  SAFEARRAY array;
  VARTYPE vt;
};
// Standard layout guarantees that a pointer to the first member is also a pointer to the block,
// which the casts in ElementType and SafeArrayDestroy depend on.
static_assert(std::is_standard_layout_v<ArrayBlock>);

// Reads past the public struct, so the array must come from SafeArrayCreateVector; a SAFEARRAY
// built by hand has no type there.
VARTYPE ElementType(const SAFEARRAY* array) { return reinterpret_cast<const ArrayBlock*>(array)->vt; }

// Also decides which element types an array may have: creation fails when this returns false, and
// the outputs are then untouched.
bool ElementShape(VARTYPE vt, uint32_t* size, uint16_t* features) {
  switch (vt) {
    case VT_VARIANT:
      *size = sizeof(VARIANT), *features = FADF_VARIANT;
      return true;
    case VT_BSTR:
      *size = sizeof(BSTR), *features = FADF_BSTR;
      return true;
    case VT_UNKNOWN:
      *size = sizeof(IUnknown*), *features = FADF_UNKNOWN;
      return true;
    case VT_DISPATCH:
      *size = sizeof(IDispatch*), *features = FADF_DISPATCH;
      return true;
    case VT_I4:
    case VT_UI4:
      *size = 4, *features = FADF_HAVEVARTYPE;
      return true;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      *size = 2, *features = FADF_HAVEVARTYPE;
      return true;
    case VT_UI1:
      *size = 1, *features = FADF_HAVEVARTYPE;
      return true;
    case VT_R8:
      *size = 8, *features = FADF_HAVEVARTYPE;
      return true;
    default:
      return false;
  }
}

void* ElementAt(const SAFEARRAY* array, uint32_t i) {
  return static_cast<uint8_t*>(array->pvData) + static_cast<size_t>(i) * array->cbElements;
}

// The element's place for `*index`, or null outside the bounds.
void* Locate(const SAFEARRAY* array, const int32_t* index) {
  if (array == nullptr || index == nullptr) return nullptr;
  // Computed in 64 bits so that extreme bounds cannot overflow. With lower bound 1 and 3 elements,
  // index 3 gives offset 2, while 0 gives -1 and 4 gives 3, both outside.
  const int64_t offset = static_cast<int64_t>(*index) - array->rgsabound[0].lLbound;
  if (offset < 0 || offset >= static_cast<int64_t>(array->rgsabound[0].cElements)) return nullptr;
  return ElementAt(array, static_cast<uint32_t>(offset));
}

// Copies one element by the type's rules into raw (zeroed or cleared) space.
HRESULT CopyElement(VARTYPE vt, void* to, const void* from) {
  switch (vt) {
    case VT_VARIANT:
      return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    case VT_BSTR: {
      const BSTR text = *static_cast<const BSTR*>(from);
      // The new text is allocated before the old one is freed, so running out of memory leaves the
      // element intact.
      BSTR copy = text == nullptr ? nullptr : SysAllocStringLen(text, SysStringLen(text));
      if (text != nullptr && copy == nullptr) return E_OUTOFMEMORY;
      SysFreeString(*static_cast<BSTR*>(to));
      *static_cast<BSTR*>(to) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* unknown = *static_cast<IUnknown* const*>(from);
      // The new reference is taken before the old one is dropped; storing the same pointer again
      // could otherwise destroy the object in between.
      if (unknown != nullptr) unknown->AddRef();
      IUnknown*& place = *static_cast<IUnknown**>(to);
      if (place != nullptr) place->Release();
      place = unknown;
      return S_OK;
    }
    default: {
      uint32_t size = 0;
      uint16_t features = 0;
      ElementShape(vt, &size, &features);
      std::memcpy(to, from, size);
      return S_OK;
    }
  }
}

void FreeElement(VARTYPE vt, void* element) {
  switch (vt) {
    case VT_VARIANT:
      VariantClear(static_cast<VARIANT*>(element));
      break;
    case VT_BSTR:
      SysFreeString(*static_cast<BSTR*>(element));
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (IUnknown* unknown = *static_cast<IUnknown**>(element)) unknown->Release();
      break;
    default:
      break;
  }
}

}  // namespace

// Both blocks are zeroed, so each element starts as a null pointer, zero or VT_EMPTY and can be
// overwritten or freed at once. The lock count starts at 0 in the same way.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lbound, uint32_t count) noexcept {
  uint32_t size = 0;
  uint16_t features = 0;
  if (!ElementShape(vt, &size, &features)) return nullptr;
  auto* block = static_cast<ArrayBlock*>(std::calloc(1, sizeof(ArrayBlock)));
  if (block == nullptr) return nullptr;
  // An empty array has no data block, which also avoids calloc(0), whose null result would look
  // like a failure.
  void* data = count == 0 ? nullptr : std::calloc(count, size);
  if (count != 0 && data == nullptr) {
    std::free(block);
    return nullptr;
  }
  block->vt = vt;
  block->array.cDims = 1;
  block->array.fFeatures = features;
  block->array.cbElements = size;
  block->array.pvData = data;
  // The bound struct has the count first, the reverse of the parameter order.
  block->array.rgsabound[0] = {count, lbound};
  return &block->array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) noexcept {
  if (array == nullptr) return S_OK;
  // Checked before anything is freed, so a locked array stays whole.
  if (array->cLocks != 0) return DISP_E_ARRAYISLOCKED;
  const VARTYPE vt = ElementType(array);
  for (uint32_t i = 0; i < array->rgsabound[0].cElements; ++i) FreeElement(vt, ElementAt(array, i));
  std::free(array->pvData);
  std::free(reinterpret_cast<ArrayBlock*>(array));
  return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** out) noexcept {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (array == nullptr) return S_OK;
  const VARTYPE vt = ElementType(array);
  SAFEARRAY* copy = SafeArrayCreateVector(vt, array->rgsabound[0].lLbound, array->rgsabound[0].cElements);
  if (copy == nullptr) return E_OUTOFMEMORY;
  for (uint32_t i = 0; i < array->rgsabound[0].cElements; ++i) {
    const HRESULT hr = CopyElement(vt, ElementAt(copy, i), ElementAt(array, i));
    if (FAILED(hr)) {
      // Elements not yet copied are still zero, so the partial copy can be destroyed like a
      // finished one.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayGetVartype(const SAFEARRAY* array, VARTYPE* vt) noexcept {
  if (array == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = ElementType(array);
  return S_OK;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound) noexcept {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound) noexcept {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  // The last valid index, inclusive: lower bound 1 with 3 elements gives 3, and an empty array
  // gives one less than its lower bound.
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = static_cast<int32_t>(array->rgsabound[0].lLbound + static_cast<int64_t>(array->rgsabound[0].cElements) - 1);
  return S_OK;
}

// value is the address of an element, for strings and interfaces too: a BSTR* or an IUnknown**.
// The array stores its own copy or reference, so the caller keeps what it passed.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* index, const void* value) noexcept {
  if (array == nullptr || value == nullptr) return E_INVALIDARG;
  void* place = Locate(array, index);
  if (place == nullptr) return DISP_E_BADINDEX;
  return CopyElement(ElementType(array), place, value);
}

// The caller owns what it receives and must free, release or clear it. Anything out held before is
// overwritten without being freed.
HRESULT SafeArrayGetElement(const SAFEARRAY* array, const int32_t* index, void* out) noexcept {
  if (array == nullptr || out == nullptr) return E_INVALIDARG;
  const void* place = Locate(array, index);
  if (place == nullptr) return DISP_E_BADINDEX;
  const VARTYPE vt = ElementType(array);
  // The caller's space is uninitialised: start it empty.
  uint32_t size = 0;
  uint16_t features = 0;
  ElementShape(vt, &size, &features);
  // CopyElement releases whatever the target holds, so leftover bytes would be taken for a pointer
  // or a variant type.
  std::memset(out, 0, size);
  return CopyElement(vt, out, place);
}

}  // namespace com
