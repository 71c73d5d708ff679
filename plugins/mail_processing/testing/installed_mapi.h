// plugins/mail_processing/testing/installed_mapi.h
//
// Test support: the machine state under which MapiEdk finds and loads the
// mail client's MAPI, over the MAPI stand-in's loadable modules (which
// forward to the MAPI linked into the test): the stub library in the system
// folder, the MAPI library in an Office folder below the runtime root, the
// mail client's key with its component id and qualifiers, the component
// registered, and the mail client as the default one.
//
//   zyn::testing::RuntimeRootTest fixture;   // the registry and folders are the runtime root's
//   InstallMailClientMapi(root());
//   auto edk = std::make_shared<MapiEdk>();
//
// Call it on one thread, inside a fresh runtime root; the path of the MAPI
// library is returned.
#pragma once

#include <string>

namespace plugins::mail_processing::testing {

// The mail client's MAPI component id, as its key names it.
inline constexpr char16_t kMailClientMapiComponent[] = u"{FF1D0740-D227-11D1-A4B0-006008AF820E}";

// Installs what is described above below `runtimeRoot`; throws
// std::runtime_error (or the file system's error) when a step fails.
std::string InstallMailClientMapi(const std::string& runtimeRoot);

}  // namespace plugins::mail_processing::testing
