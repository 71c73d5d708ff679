// apps/demo/addin_stage.h
//
// The demo's add-in stage: the add-in as a shared object. It is registered
// as an installer does (loaded, DllRegisterServer); then, as the mail client
// does at start, its entry is found under the mail client's add-in key
// (LoadBehavior 3), its class found by ProgID and its file by the class's
// InprocServer32, the file loaded through the module stand-in and its class
// objects asked for: the options page shown when the product cannot be
// reached is created, keeping the module from unloading until it is
// released; the stand-in mail client (its own user-interface thread) creates
// `Addin` through the class map and connects it, delivering one new mail
// when it connects (no product is installed beside the add-in here, so the
// connection fails and is rolled back); the module may unload after; at the
// end it is unregistered and its keys are checked gone.
//
//   bool ok = zyn::demo::RunAddinStage("/build/zyn_mail_addin.so", std::cout);
#pragma once

#include <ostream>
#include <string>

namespace zyn::demo {

// Runs the stage with the shared object at `addinPath`. True when every
// check passed. The module stays loaded (as COM keeps an in-process server).
bool RunAddinStage(const std::string& addinPath, std::ostream& out);

}  // namespace zyn::demo
