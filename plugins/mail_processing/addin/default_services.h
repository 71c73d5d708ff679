// plugins/mail_processing/addin/default_services.h
//
// `plugins::mail_processing::DefaultAddinServices`: the add-in's real
// components behind AddinServices: the plug-in loader's module registrations
// and tracer, the temporary-file clean-up, the MAPI loader, the product's
// settings provider, the Exchange client extension's single instance, the
// message processor and the asynchronous processor (which initialises MAPI
// under the default-mail-client rule and keeps the status), the loader's
// release and the product's localised caption. The COM module's class
// object makes the add-in with them.
//
//   CAddin::Create(DefaultAddinServices(createExtFromModuleClassObject), addin.Ref());
//
// Thread rule: the functions run where CAddin calls them (the user-interface
// thread).
#pragma once

#include <functional>
#include <memory>

#include "plugins/mail_processing/addin/addin_services.h"

namespace plugins::mail_processing {

// How the add-in reaches MAPI: the function table (whose owners keep the
// library loaded), and MAPI's initialisation for the process and its undoing,
// both on the user-interface thread.
struct MapiRoad {
  std::function<std::shared_ptr<const MapiFunctionTable>()> load;
  std::function<mapi::HRESULT()> initialize;
  std::function<void()> uninitialize;
};

// The MAPI loader's road: MapiEdk loads the mail client's MAPI, and
// initialises it under the default-mail-client rule.
MapiRoad MapiEdkRoad();

// The real components over `mapi`; the Exchange client extension's single
// instance comes from `createExchClientExt` (the COM module's own class
// object of the class).
AddinServices RealAddinServices(MapiRoad mapi, std::function<com::HRESULT(IExchClientExt** out)> createExchClientExt);

// RealAddinServices(MapiEdkRoad(), createExchClientExt).
AddinServices DefaultAddinServices(std::function<com::HRESULT(IExchClientExt** out)> createExchClientExt);

}  // namespace plugins::mail_processing
