// platform/win/com_error/error_info.h
//
// The thread's COM error information: `win::IErrorInfo`, the per-thread slot
// `win::SetErrorInfo`/`win::GetErrorInfo`, a plain error object
// (`win::CreateErrorInfoObject`), and the BSTR texts it hands out
// (`win::SysAllocStringLen`, `win::SysStringLen`, `win::SysFreeString`). The
// COM stand-in shares this slot.
//
//   win::SetErrorInfo(0, win::CreateErrorInfoObject(u"Disk full", u"Store"));  // slot adopts it
//   win::IErrorInfo* info = nullptr;
//   if (win::GetErrorInfo(0, &info) == win::S_OK) { ...; info->Release(); }  // slot now empty
#pragma once

#include <cstdint>
#include <string_view>

namespace win {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);

// A length-prefixed UTF-16 text: the pointer names the first unit, the 32-bit
// byte length lies just before it, a NUL just after the last unit. Null is the
// empty text.
using BSTR = char16_t*;

// win::SysAllocStringLen()
//
// A new BSTR holding `text` (which may contain NULs); null when memory runs
// out. The caller frees it with SysFreeString.
BSTR SysAllocStringLen(std::u16string_view text) noexcept;

// win::SysStringLen()
//
// The number of UTF-16 units of `text`; 0 for null.
uint32_t SysStringLen(BSTR text) noexcept;

// win::SysFreeString()
//
// Frees a BSTR of SysAllocStringLen; null does nothing.
void SysFreeString(BSTR text) noexcept;

// win::IErrorInfo
//
// The error information of a failed call: reference counted, every text
// handed out as a new BSTR that the caller frees. Slots are fixed.
class IErrorInfo {
 public:
  virtual uint32_t AddRef() noexcept = 0;
  virtual uint32_t Release() noexcept = 0;
  // The error's description; S_OK, or E_OUTOFMEMORY with null.
  virtual HRESULT GetDescription(BSTR* description) noexcept = 0;
  // The name of the component that raised it; S_OK, or E_OUTOFMEMORY.
  virtual HRESULT GetSource(BSTR* source) noexcept = 0;

 protected:
  ~IErrorInfo() = default;
};

// win::CreateErrorInfoObject()
//
// A new error object with the two texts, reference count 1; null when memory
// runs out.
IErrorInfo* CreateErrorInfoObject(std::u16string_view description, std::u16string_view source) noexcept;

// win::SetErrorInfo()
//
// Puts `info` (may be null) into the calling thread's slot, taking one
// reference of its own, and releases what was there. `reserved` must be 0
// (else E_INVALIDARG, nothing changed).
HRESULT SetErrorInfo(uint32_t reserved, IErrorInfo* info) noexcept;

// win::GetErrorInfo()
//
// Takes the calling thread's error object out of its slot: S_OK with the
// object (its reference passes to the caller) and the slot empty, or S_FALSE
// with null when the slot was empty. E_INVALIDARG for a null out pointer or a
// `reserved` that is not 0.
HRESULT GetErrorInfo(uint32_t reserved, IErrorInfo** info) noexcept;

}  // namespace win
