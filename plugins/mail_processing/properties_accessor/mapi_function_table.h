// plugins/mail_processing/properties_accessor/mapi_function_table.h
//
// `plugins::mail_processing::MapiFunctionTable`: the eight MAPI entry points
// the add-in calls, in the MAPI loader's table order, each with the signature
// Extended MAPI publishes. The mail objects hold the table by shared
// ownership, so the library it was resolved from stays loaded while they
// live; the MAPI loader's object hands it out with an aliasing shared
// pointer. `LinkedMapiFunctionTable` is the table of the MAPI stand-in linked
// into this program (tests and tools).
//
//   std::shared_ptr<const MapiFunctionTable> mapi = LinkedMapiFunctionTable();
//   mapi->MAPIFreeBuffer(values);
//
// Immutable once made: any thread may read it.
#pragma once

#include <memory>

#include "platform/mapi/mapi.h"

namespace plugins::mail_processing {

struct MapiFunctionTable {
  decltype(&mapi::MAPIInitialize) MAPIInitialize = nullptr;
  decltype(&mapi::MAPIUninitialize) MAPIUninitialize = nullptr;
  decltype(&mapi::MAPILogonEx) MAPILogonEx = nullptr;
  decltype(&mapi::HrGetOneProp) HrGetOneProp = nullptr;
  decltype(&mapi::HrQueryAllRows) HrQueryAllRows = nullptr;
  decltype(&mapi::MAPIFreeBuffer) MAPIFreeBuffer = nullptr;
  decltype(&mapi::FreeProws) FreeProws = nullptr;
  decltype(&mapi::WrapCompressedRTFStream) WrapCompressedRTFStream = nullptr;
};

// The stand-in's functions, linked in (one shared table).
inline std::shared_ptr<const MapiFunctionTable> LinkedMapiFunctionTable() {
  static const auto table = std::make_shared<const MapiFunctionTable>(
      MapiFunctionTable{&mapi::MAPIInitialize, &mapi::MAPIUninitialize, &mapi::MAPILogonEx, &mapi::HrGetOneProp,
                        &mapi::HrQueryAllRows, &mapi::MAPIFreeBuffer, &mapi::FreeProws,
                        &mapi::WrapCompressedRTFStream});
  return table;
}

}  // namespace plugins::mail_processing
