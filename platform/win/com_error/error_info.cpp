// platform/win/com_error/error_info.cpp
#include "platform/win/com_error/error_info.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace win {
namespace {

// Only the count changes after construction, so threads that each hold a reference may read one
// object at once. Release deletes the object, so it has to come from new, as in
// CreateErrorInfoObject.
class ErrorInfoObject final : public IErrorInfo {
 public:
  ErrorInfoObject(std::u16string description, std::u16string source)
      : m_description(std::move(description)), m_source(std::move(source)) {}

  uint32_t AddRef() noexcept override { return ++m_count; }
  uint32_t Release() noexcept override {
    // The new count is kept in a local because m_count no longer exists after the delete, and a
    // second read could see another thread's change.
    const uint32_t left = --m_count;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetDescription(BSTR* description) noexcept override { return Copy(m_description, description); }
  HRESULT GetSource(BSTR* source) noexcept override { return Copy(m_source, source); }

 private:
  static HRESULT Copy(const std::u16string& text, BSTR* out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    *out = SysAllocStringLen(text);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  // Constant after construction.
  const std::u16string m_description;
  const std::u16string m_source;
  std::atomic<uint32_t> m_count{1};
};

// The slot holds one reference. A thread's left-over object is released at
// thread exit.
struct Slot {
  IErrorInfo* info = nullptr;
  ~Slot() {
    if (info != nullptr) info->Release();
  }
};
thread_local Slot t_slot;

}  // namespace

BSTR SysAllocStringLen(std::u16string_view text) noexcept {
  const size_t bytes = text.size() * sizeof(char16_t);
  // Keeps the byte length within the 32-bit prefix. Three units give bytes = 6 and a block of 4 +
  // 6 + 2 = 12.
  if (bytes > UINT32_MAX - 8) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  const auto length = static_cast<uint32_t>(bytes);
  std::memcpy(block, &length, sizeof length);
  auto* units = reinterpret_cast<char16_t*>(block + sizeof length);
  // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
  if (bytes != 0) std::memcpy(units, text.data(), bytes);
  units[text.size()] = u'\0';
  return units;
}

uint32_t SysStringLen(BSTR text) noexcept {
  if (text == nullptr) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof bytes, sizeof bytes);
  return bytes / sizeof(char16_t);
}

void SysFreeString(BSTR text) noexcept {
  if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t));
}

IErrorInfo* CreateErrorInfoObject(std::u16string_view description, std::u16string_view source) noexcept {
  // Copying the texts can throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    return new ErrorInfoObject(std::u16string(description), std::u16string(source));
  } catch (...) {
    return nullptr;
  }
}

HRESULT SetErrorInfo(uint32_t reserved, IErrorInfo* info) noexcept {
  if (reserved != 0) return E_INVALIDARG;
  // The new reference is taken before the old one is dropped. If `info` is already in the slot
  // with count 1, the count goes 1, 2, 1; the other order would delete it first.
  if (info != nullptr) info->AddRef();
  IErrorInfo* old = t_slot.info;
  t_slot.info = info;
  if (old != nullptr) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(uint32_t reserved, IErrorInfo** info) noexcept {
  if (info == nullptr || reserved != 0) return E_INVALIDARG;
  *info = t_slot.info;
  // Clearing without Release moves the slot's reference to the caller; a pointer left here would
  // be released again later.
  t_slot.info = nullptr;
  return *info != nullptr ? S_OK : S_FALSE;
}

}  // namespace win
