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
//   CAddin::Create(DefaultAddinServices(), addin.Ref());
//
// Thread rule: the functions run where CAddin calls them (the user-interface
// thread).
#pragma once

#include "plugins/mail_processing/addin/addin_services.h"

namespace plugins::mail_processing {

AddinServices DefaultAddinServices();

}  // namespace plugins::mail_processing
