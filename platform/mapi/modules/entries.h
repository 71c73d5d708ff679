// platform/mapi/modules/entries.h
//
// What the MAPI stand-in's loadable modules export, as a caller resolves it:
// the types of the eight MAPI entry points the add-in calls and of the stub
// library's FGetComponentPath, the export names and the four ordinals, and
// the table through which the modules reach the one MAPI of the process.
//
//   auto init = reinterpret_cast<mapi::modules::MAPIInitializeFn>(win::GetProcAddress(m, "MAPIInitialize"));
//   auto free = win::GetProcAddress(m, win::OrdinalName(mapi::modules::kFreeProwsOrdinal));
//
// Header only; the functions behind the types are thread-safe as platform/mapi says.
#pragma once

#include <cstdint>

#include "platform/mapi/mapi.h"

namespace mapi::modules {

using MAPIInitializeFn = HRESULT (*)(void* init);
using MAPIUninitializeFn = void (*)();
using MAPILogonExFn = HRESULT (*)(uintptr_t uiParam, const void* profile, const void* password, ULONG flags,
                                  IMAPISession** session);
using HrGetOnePropFn = HRESULT (*)(IMAPIProp* object, ULONG tag, SPropValue** out);
using HrQueryAllRowsFn = HRESULT (*)(IMAPITable* table, SPropTagArray* columns, SRestriction* restriction,
                                     SSortOrderSet* sort, LONG maxRows, SRowSet** rows);
using MAPIFreeBufferFn = ULONG (*)(void* buffer);
using FreeProwsFn = void (*)(SRowSet* rows);
using WrapCompressedRTFStreamFn = HRESULT (*)(com::IStream* compressed, ULONG flags, com::IStream** out);

// FGetComponentPath(component id, qualifier or null, path buffer, its size
// in bytes, install): 1 (TRUE) with the component's path, cut to fit and
// NUL-terminated, in the buffer; 0 when the component (with that qualifier)
// is not installed, the buffer untouched.
using FGetComponentPathFn = int32_t (*)(const char* component, const char* qualifier, char* path, uint32_t size,
                                        int32_t install);

// The export names.
inline constexpr char kMAPIInitialize[] = "MAPIInitialize";
inline constexpr char kMAPIUninitialize[] = "MAPIUninitialize";
inline constexpr char kMAPILogonEx[] = "MAPILogonEx";
inline constexpr char kHrGetOneProp[] = "HrGetOneProp";
inline constexpr char kHrQueryAllRows[] = "HrQueryAllRows";
inline constexpr char kMAPIFreeBuffer[] = "MAPIFreeBuffer";
inline constexpr char kFreeProws[] = "FreeProws";
inline constexpr char kWrapCompressedRTFStream[] = "WrapCompressedRTFStream";
inline constexpr char kFGetComponentPath[] = "FGetComponentPath";

// The four entries the MAPI library also exports by ordinal.
inline constexpr uint16_t kHrGetOnePropOrdinal = 135;
inline constexpr uint16_t kHrQueryAllRowsOrdinal = 75;
inline constexpr uint16_t kFreeProwsOrdinal = 140;
inline constexpr uint16_t kWrapCompressedRTFStreamOrdinal = 185;

// The table the program that hosts MAPI offers the modules (module_host.h):
// the process's MAPI behind the modules' exports, the component paths, and
// the test switch that hides export names.
struct HostEntries {
  MAPIInitializeFn initialize;
  MAPIUninitializeFn uninitialize;
  MAPILogonExFn logonEx;
  HrGetOnePropFn getOneProp;
  HrQueryAllRowsFn queryAllRows;
  MAPIFreeBufferFn freeBuffer;
  FreeProwsFn freeProws;
  WrapCompressedRTFStreamFn wrapCompressedRtfStream;
  FGetComponentPathFn getComponentPath;
  // Whether the MAPI library exports `name` by ordinal only just now.
  bool (*isNameHidden)(const char* name);
};
using HostEntriesFn = const HostEntries* (*)();
// The C function the host program exports for the modules.
inline constexpr char kHostEntriesSymbol[] = "zynMapiHostEntries";

}  // namespace mapi::modules
