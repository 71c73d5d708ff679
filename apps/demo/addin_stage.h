// apps/demo/addin_stage.h
//
// The demo's add-in stage, run in the mail client's own process: the add-in
// as a shared object in an installed product, and mail scanned end to end in
// the product's process. The mail client's MAPI is installed and the product
// laid out as its installer does (the add-in in the product's folder, the
// product's descriptor module beside it as "x64/suite_descriptor.dll", its
// environment key); the add-in is registered as an installer does (loaded,
// DllRegisterServer); then, as the mail client does at start, its entry is
// found under the mail client's add-in key (LoadBehavior 3), its class found
// by ProgID and its file by the class's InprocServer32, the file loaded
// through the module stand-in and its class objects asked for: the options
// page shown when the product cannot be reached is created, keeping the
// module from unloading until it is released. The product's process is
// started (it publishes its root as "qh_loader_remote_object"); the stand-in
// mail client (its own user-interface thread) creates `Addin` through the
// class map and connects it (its framework starts from the product's
// descriptor, it loads the installed MAPI); the demo's messages are
// received, read and sent (apps/demo/mail_set.h), every scan crossing to the
// product's process over the legacy remote layer; the product is killed
// during a scan it holds, a message queued behind it is opened and scanned
// at once, the failed scan is queued again and the next attempt reaches a
// new product process; the add-in is disconnected, the scans, the saved
// messages and the add-in's trace file are checked; the module may unload
// after; at the end it is unregistered, its keys are checked gone and the
// product's key removed.
//
//   bool ok = zyn::demo::RunAddinStage({.addin = "/build/zyn_mail_addin.so", .descriptor = "/build/suite_descriptor.so",
//                                       .product = "/build/zyn_product_standin", .folder = "/tmp/d"}, std::cout);
#pragma once

#include <ostream>
#include <string>

namespace zyn::demo {

struct AddinStagePlan {
  std::string addin;       // the built add-in shared object
  std::string descriptor;  // the built product descriptor module
  std::string product;     // the built product process (zyn_product_standin)
  std::string folder;      // the demo's folder: the product goes to "<folder>/addin/product"
};

// Runs the stage. True when every check passed. The module stays loaded (as
// COM keeps an in-process server).
bool RunAddinStage(const AddinStagePlan& plan, std::ostream& out);

}  // namespace zyn::demo
