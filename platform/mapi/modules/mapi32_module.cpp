// platform/mapi/modules/mapi32_module.cpp
//
// The MAPI library as a loadable module: the eight entry points the add-in
// calls, exported by name and four of them also by ordinal, each forwarding
// to the MAPI of the program that loaded it (zynMapiHostEntries), so that
// every module and the program share one set of stores and sessions. The
// export table leaves out the names the host currently hides.
#include <dlfcn.h>

#include <cstddef>

#include "platform/mapi/modules/entries.h"
#include "platform/win/module/module.h"

namespace {

using namespace mapi::modules;

// The host's table; null when the program offers none (every call then
// fails with MAPI_E_CALL_FAILED).
const HostEntries* Host() {
  static const HostEntries* const host = [] {
    auto entries = reinterpret_cast<HostEntriesFn>(::dlsym(RTLD_DEFAULT, kHostEntriesSymbol));
    return entries != nullptr ? entries() : nullptr;
  }();
  return host;
}

}  // namespace

#define ZYN_EXPORT extern "C" __attribute__((visibility("default")))

ZYN_EXPORT mapi::HRESULT MAPIInitialize(void* init) {
  return Host() ? Host()->initialize(init) : mapi::MAPI_E_CALL_FAILED;
}
ZYN_EXPORT void MAPIUninitialize() {
  if (Host()) Host()->uninitialize();
}
ZYN_EXPORT mapi::HRESULT MAPILogonEx(uintptr_t uiParam, const void* profile, const void* password, mapi::ULONG flags,
                                     mapi::IMAPISession** session) {
  return Host() ? Host()->logonEx(uiParam, profile, password, flags, session) : mapi::MAPI_E_CALL_FAILED;
}
ZYN_EXPORT mapi::HRESULT HrGetOneProp(mapi::IMAPIProp* object, mapi::ULONG tag, mapi::SPropValue** out) {
  return Host() ? Host()->getOneProp(object, tag, out) : mapi::MAPI_E_CALL_FAILED;
}
ZYN_EXPORT mapi::HRESULT HrQueryAllRows(mapi::IMAPITable* table, mapi::SPropTagArray* columns,
                                        mapi::SRestriction* restriction, mapi::SSortOrderSet* sort, mapi::LONG maxRows,
                                        mapi::SRowSet** rows) {
  return Host() ? Host()->queryAllRows(table, columns, restriction, sort, maxRows, rows) : mapi::MAPI_E_CALL_FAILED;
}
ZYN_EXPORT mapi::ULONG MAPIFreeBuffer(void* buffer) { return Host() ? Host()->freeBuffer(buffer) : 0; }
ZYN_EXPORT void FreeProws(mapi::SRowSet* rows) {
  if (Host()) Host()->freeProws(rows);
}
ZYN_EXPORT mapi::HRESULT WrapCompressedRTFStream(com::IStream* compressed, mapi::ULONG flags, com::IStream** out) {
  return Host() ? Host()->wrapCompressedRtfStream(compressed, flags, out) : mapi::MAPI_E_CALL_FAILED;
}

ZYN_EXPORT const win::ModuleExport* zynModuleExports(size_t* count) {
  struct Row {
    const char* name;
    uint16_t ordinal;
    win::FARPROC address;
  };
  static const Row kRows[] = {
      {kMAPIInitialize, 0, reinterpret_cast<win::FARPROC>(&MAPIInitialize)},
      {kMAPIUninitialize, 0, reinterpret_cast<win::FARPROC>(&MAPIUninitialize)},
      {kMAPILogonEx, 0, reinterpret_cast<win::FARPROC>(&MAPILogonEx)},
      {kHrGetOneProp, kHrGetOnePropOrdinal, reinterpret_cast<win::FARPROC>(&HrGetOneProp)},
      {kHrQueryAllRows, kHrQueryAllRowsOrdinal, reinterpret_cast<win::FARPROC>(&HrQueryAllRows)},
      {kMAPIFreeBuffer, 0, reinterpret_cast<win::FARPROC>(&MAPIFreeBuffer)},
      {kFreeProws, kFreeProwsOrdinal, reinterpret_cast<win::FARPROC>(&FreeProws)},
      {kWrapCompressedRTFStream, kWrapCompressedRTFStreamOrdinal,
       reinterpret_cast<win::FARPROC>(&WrapCompressedRTFStream)},
  };
  constexpr size_t kCount = sizeof kRows / sizeof kRows[0];
  // Per thread: look-ups on several threads each read their own copy.
  thread_local win::ModuleExport table[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    const bool hidden = Host() != nullptr && Host()->isNameHidden(kRows[i].name);
    table[i] = win::ModuleExport{hidden ? nullptr : kRows[i].name, kRows[i].ordinal, kRows[i].address};
  }
  *count = kCount;
  return table;
}
