// apps/demo/addin_stage.h
//
// The demo's add-in stage: the add-in as a shared object in an installed
// product. The mail client's MAPI is installed and the product laid out as
// its installer does (the add-in in the product's folder, the product's
// descriptor module beside it as "x64/suite_descriptor.dll", its environment
// key); the add-in is registered as an installer does (loaded,
// DllRegisterServer); then, as the mail client does at start, its entry is
// found under the mail client's add-in key (LoadBehavior 3), its class found
// by ProgID and its file by the class's InprocServer32, the file loaded
// through the module stand-in and its class objects asked for: the options
// page shown when the product cannot be reached is created, keeping the
// module from unloading until it is released; the stand-in mail client (its
// own user-interface thread) creates `Addin` through the class map and
// connects it (its framework starts from the product's descriptor, it loads
// the installed MAPI), delivers one new mail and disconnects it; the
// add-in's trace file is checked; the module may unload after; at the end it
// is unregistered, its keys are checked gone and the product's key removed.
//
//   bool ok = zyn::demo::RunAddinStage({.addin = "/build/zyn_mail_addin.so",
//                                       .descriptor = "/build/suite_descriptor.so", .folder = "/tmp/d"}, std::cout);
#pragma once

#include <ostream>
#include <string>

namespace zyn::demo {

struct AddinStagePlan {
  std::string addin;       // the built add-in shared object
  std::string descriptor;  // the built product descriptor module
  std::string folder;      // the demo's folder: the product goes to "<folder>/addin/product"
};

// Runs the stage. True when every check passed. The module stays loaded (as
// COM keeps an in-process server).
bool RunAddinStage(const AddinStagePlan& plan, std::ostream& out);

}  // namespace zyn::demo
