// plugins/mail_processing/mapi_loader/mapi_function_table.h
//
// `plugins::mail_processing::MapiFunctionTable`: the eight MAPI entry points
// the add-in calls, in the MAPI loader's table order, each with the type the
// MAPI library exports it with (platform/mapi/modules/entries.h: the
// signatures Extended MAPI publishes). The MAPI loader's object (MapiEdk)
// resolves and holds the table and hands it out by shared ownership, so the
// library it was resolved from stays loaded while the mail objects holding it
// live. `LinkedMapiFunctionTable` is the table of the MAPI stand-in linked
// into this program (tests and tools).
//
//   std::shared_ptr<const MapiFunctionTable> mapi = LinkedMapiFunctionTable();
//   mapi->MAPIFreeBuffer(values);
//
// Immutable once made: any thread may read it.
#pragma once

#include <memory>

#include "platform/mapi/mapi.h"
#include "platform/mapi/modules/entries.h"

namespace plugins::mail_processing {

struct MapiFunctionTable {
  mapi::modules::MAPIInitializeFn MAPIInitialize = nullptr;
  mapi::modules::MAPIUninitializeFn MAPIUninitialize = nullptr;
  mapi::modules::MAPILogonExFn MAPILogonEx = nullptr;
  mapi::modules::HrGetOnePropFn HrGetOneProp = nullptr;
  mapi::modules::HrQueryAllRowsFn HrQueryAllRows = nullptr;
  mapi::modules::MAPIFreeBufferFn MAPIFreeBuffer = nullptr;
  mapi::modules::FreeProwsFn FreeProws = nullptr;
  mapi::modules::WrapCompressedRTFStreamFn WrapCompressedRTFStream = nullptr;
};

// The stand-in's functions, linked in (one shared table).
inline std::shared_ptr<const MapiFunctionTable> LinkedMapiFunctionTable() {
  static const auto table = std::make_shared<const MapiFunctionTable>(MapiFunctionTable{
      &mapi::MAPIInitialize, &mapi::MAPIUninitialize, &mapi::MAPILogonEx, &mapi::HrGetOneProp, &mapi::HrQueryAllRows,
      &mapi::MAPIFreeBuffer, &mapi::FreeProws, &mapi::WrapCompressedRTFStream});
  return table;
}

}  // namespace plugins::mail_processing
