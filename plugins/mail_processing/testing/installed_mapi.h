// plugins/mail_processing/testing/installed_mapi.h
//
// Test support: the machine state under which MapiEdk finds and loads the
// mail client's MAPI, over the MAPI stand-in's loadable modules (which
// forward to the MAPI linked into the test): the stub library in the system
// folder, the MAPI library in an Office folder below the runtime root, the
// mail client's key with its component id and qualifiers, the component
// registered, and the mail client as the default one.
//
//   class MyTest : public zyn::testing::RuntimeRootTest {   // the registry and folders are the root's
//     void SetUp() override { RuntimeRootTest::SetUp(); m_mapi.emplace(root()); }
//     std::optional<InstalledMapi> m_mapi;
//   };
//   auto edk = std::make_shared<MapiEdk>();
//
// Made and destroyed on one thread, inside a fresh runtime root.
#pragma once

#include <string>

namespace plugins::mail_processing::testing {

// The mail client's MAPI component id, as its key names it.
inline constexpr char16_t kMailClientMapiComponent[] = u"{FF1D0740-D227-11D1-A4B0-006008AF820E}";

class InstalledMapi {
 public:
  // Resets the registry's and the modules' test switches and installs what
  // is described above below `runtimeRoot`; throws std::runtime_error (or
  // the file system's error) when a step fails.
  explicit InstalledMapi(const std::string& runtimeRoot);
  // Resets the switches again (they outlive a test).
  ~InstalledMapi();
  InstalledMapi(const InstalledMapi&) = delete;
  InstalledMapi& operator=(const InstalledMapi&) = delete;

  // The installed MAPI library's path.
  const std::string& library() const noexcept { return m_library; }

 private:
  std::string m_library;
};

}  // namespace plugins::mail_processing::testing
