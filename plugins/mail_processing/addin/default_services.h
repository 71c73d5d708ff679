// plugins/mail_processing/addin/default_services.h
//
// `plugins::mail_processing::DefaultAddinServices`: the add-in's real
// components behind AddinServices: the plug-in loader's module registrations
// and tracer, the temporary-file clean-up, the MAPI loader, the product's
// settings provider, the Exchange client extension's single instance, the
// message processor and the asynchronous processor holder (which initialises
// MAPI through the MAPI loader's one MapiEdk and keeps the status), the loader's
// release and the product's localised caption. The COM module's class
// object makes the add-in with them.
//
//   CAddin::Create(DefaultAddinServices(createExtFromModuleClassObject), addin.Ref());
//
// Thread rule: the functions run where CAddin calls them (the user-interface
// thread).
#pragma once

#include "plugins/mail_processing/addin/addin_services.h"

namespace plugins::mail_processing {

// The real components; the MapiEdk that loadMapi makes is the one the
// asynchronous processor holder initialises MAPI through. The Exchange
// client extension's single instance comes from `createExchClientExt` (the
// COM module's own class object of the class).
AddinServices DefaultAddinServices(std::function<com::HRESULT(IExchClientExt** out)> createExchClientExt);

}  // namespace plugins::mail_processing
