// platform/registrar/registrar_test.cpp
#include "platform/registrar/registrar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/runtime_root_fixture.h"

namespace registrar {
namespace {

// A failed open of whatever kind counts as absent, so a false result does not tell a missing key
// from another registry error.
bool KeyExists(win::HKEY root, const char16_t* path) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(root, path, 0, win::KEY_READ, &key) != 0) return false;
  win::RegCloseKey(key);
  return true;
}

// An empty `name` reads the key's default value. A missing key, a missing value and a value that
// is not REG_SZ all give nullopt, which keeps "not there" apart from a value that holds empty
// text.
std::optional<std::u16string> Text(win::HKEY root, const char16_t* path, const char16_t* name) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(root, path, 0, win::KEY_READ, &key) != 0) return std::nullopt;
  char16_t buffer[512] = {};
  // Two bytes fewer than the buffer has are offered, so the last char16_t stays zero and the text
  // ends even when the stored data has no terminator. That leaves 1022 bytes, or 511 characters; a
  // longer value makes the query fail and gives nullopt.
  uint32_t bytes = sizeof buffer - 2, type = 0;
  const uint32_t e = win::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &bytes);
  win::RegCloseKey(key);
  if (e != 0 || type != win::REG_SZ) return std::nullopt;
  return std::u16string(buffer);
}

// Like Text, but for REG_DWORD: nullopt stands for a missing key or value and for a wrong type, so
// it never looks like a stored 0.
std::optional<uint32_t> Dword(win::HKEY root, const char16_t* path, const char16_t* name) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(root, path, 0, win::KEY_READ, &key) != 0) return std::nullopt;
  uint8_t b[4] = {};
  uint32_t bytes = 4, type = 0;
  const uint32_t e = win::RegQueryValueExW(key, name, nullptr, &type, b, &bytes);
  win::RegCloseKey(key);
  if (e != 0 || type != win::REG_DWORD) return std::nullopt;
  // The value's bytes are read lowest first: 10 00 00 00 (hex) gives 16. The casts to uint32_t
  // come before the shifts, so the top byte cannot run into a sign bit.
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Creates the key with any missing parents and leaves it without values. ASSERT_EQ needs a void
// function and returns from this helper alone, so the calling test runs on after a failure here.
void Seed(win::HKEY root, const char16_t* path) {
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(root, path, 0, nullptr, 0, win::KEY_WRITE, nullptr, &key, nullptr), 0u);
  win::RegCloseKey(key);
}

// One script for both directions. It mixes plain, NoRemove and ForceRemove keys, a key with
// neither value nor body, quoted names, and numbers both bare and quoted.
constexpr char16_t kScript[] =
    uR"(
HKCR
{
  Test.Thing.1 = s 'Thing Class'
  {
    CLSID = s '{11111111-2222-3333-4444-555555555555}'
  }
  NoRemove CLSID
  {
    ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Thing Class'
    {
      ForceRemove Programmable
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
      'Misc Status' = s '0'
      {
        '1' = s '%OLEMISC%'
      }
      val AppID = s '%APPID%'
      val Quote = s 'it''s 100%%'
    }
  }
}
HKLM
{
  NoRemove Software
  {
    Vendor
    {
      val Load = d 3
      val Hex = d '0x10'
    }
  }
}
)";

class RegistrarTest : public zyn::testing::RuntimeRootTest {
 protected:
  // APPID is known but empty, so %APPID% must give an empty value and not the error for an unknown
  // replacement.
  Replacements m_replacements{{u"MODULE", u"/opt/addin/it's.so"}, {u"APPID", u""}, {u"OLEMISC", u"131473"}};
};

constexpr char16_t kClsidKey[] = u"CLSID\\{11111111-2222-3333-4444-555555555555}";

TEST_F(RegistrarTest, RegistersAndRemovesWithItsRules) {
  // Stale state from an older registration, and a key other software shares.
  Seed(win::HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Stale");
  // A sibling of the script's class key that the script never names; it must outlive both runs.
  Seed(win::HKEY_CLASSES_ROOT, u"CLSID\\{99999999-2222-3333-4444-555555555555}");
  // Vendor carries no NoRemove in the script, so this subkey alone is what keeps it from being
  // deleted on removal.
  Seed(win::HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Other");

  std::string error;
  ASSERT_EQ(UpdateRegistryFromScript(kScript, m_replacements, true, &error), com::S_OK) << error;
  EXPECT_EQ(Text(win::HKEY_CLASSES_ROOT, u"Test.Thing.1", u""), u"Thing Class");
  EXPECT_EQ(Text(win::HKEY_CLASSES_ROOT, u"Test.Thing.1\\CLSID", u""), u"{11111111-2222-3333-4444-555555555555}");
  EXPECT_FALSE(KeyExists(win::HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Stale"));
  EXPECT_TRUE(KeyExists(win::HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Programmable"));
  // A replacement's text is taken as it is, quotes and all.
  EXPECT_EQ(Text(win::HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", u""),
            u"/opt/addin/it's.so");
  EXPECT_EQ(
      Text(win::HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", u"ThreadingModel"),
      u"Apartment");
  EXPECT_EQ(Text(win::HKEY_CLASSES_ROOT, u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Misc Status\\1", u""),
            u"131473");
  // Empty text, not nullopt: the value was written although its replacement is empty.
  EXPECT_EQ(Text(win::HKEY_CLASSES_ROOT, kClsidKey, u"AppID"), u"");
  // Both escapes in one text: '' becomes one quote and %% one percent sign.
  EXPECT_EQ(Text(win::HKEY_CLASSES_ROOT, kClsidKey, u"Quote"), u"it's 100%");
  EXPECT_EQ(Dword(win::HKEY_LOCAL_MACHINE, u"Software\\Vendor", u"Load"), 3u);
  EXPECT_EQ(Dword(win::HKEY_LOCAL_MACHINE, u"Software\\Vendor", u"Hex"), 16u);

  ASSERT_EQ(UpdateRegistryFromScript(kScript, m_replacements, false), com::S_OK);
  // Has no keyword in front: its CLSID subkey goes first, which leaves it empty and so deleted
  // too.
  EXPECT_FALSE(KeyExists(win::HKEY_CLASSES_ROOT, u"Test.Thing.1"));
  EXPECT_FALSE(KeyExists(win::HKEY_CLASSES_ROOT, kClsidKey));
  EXPECT_TRUE(KeyExists(win::HKEY_CLASSES_ROOT, u"CLSID\\{99999999-2222-3333-4444-555555555555}"));
  // A key that still holds another's key stays, without the script's values.
  EXPECT_TRUE(KeyExists(win::HKEY_LOCAL_MACHINE, u"Software\\Vendor\\Other"));
  EXPECT_EQ(Dword(win::HKEY_LOCAL_MACHINE, u"Software\\Vendor", u"Load"), std::nullopt);
  // Removing again finds nothing to remove.
  EXPECT_EQ(UpdateRegistryFromScript(kScript, m_replacements, false), com::S_OK);
}

// Each row breaks one rule of the syntax; 4294967296, for example, is one more than 32 bits hold.
// In the "late error" row the HKCR part is valid and complete before HKLM fails, so finding no
// Good key shows that parsing ends before writing starts.
TEST_F(RegistrarTest, BadScriptsWriteNothing) {
  struct Row {
    const char* name;
    const char16_t* script;
  } const rows[] = {
      {"unknown root", u"HKXX { A }"},
      {"missing brace", u"HKCR { A { B }"},
      {"unclosed text", u"HKCR { A = s 'x }"},
      {"unknown type", u"HKCR { A = b '00' }"},
      {"not a number", u"HKCR { A { val V = d 'x1' } }"},
      {"number too big", u"HKCR { A { val V = d 4294967296 } }"},
      {"unknown replacement", u"HKCR { A = s '%NOPE%' }"},
      {"value at the top", u"HKCR { val V = s 'x' }"},
      {"no root body", u"HKCR A"},
      {"late error", u"HKCR { Good = s 'x' } HKLM { Bad = q 'x' }"},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message; the checks below are EXPECTs, so one bad row does not
    // hide the rest.
    SCOPED_TRACE(row.name);
    std::string error;
    EXPECT_EQ(UpdateRegistryFromScript(row.script, m_replacements, true, &error), com::DISP_E_EXCEPTION);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(KeyExists(win::HKEY_CLASSES_ROOT, u"A"));
    EXPECT_FALSE(KeyExists(win::HKEY_CLASSES_ROOT, u"Good"));
  }
}

// The seeded key is three levels deep, so the deletion has to take whole subtrees and not just an
// empty key.
TEST_F(RegistrarTest, DeleteKeywordRemovesOnRegistering) {
  Seed(win::HKEY_CLASSES_ROOT, u"Old\\Deep\\Deeper");
  ASSERT_EQ(UpdateRegistryFromScript(u"HKCR { Delete Old }", {}, true), com::S_OK);
  EXPECT_FALSE(KeyExists(win::HKEY_CLASSES_ROOT, u"Old"));
}

TEST_F(RegistrarTest, TypeLibraryRecordsPerMachineAndPerUser) {
  const TypeLibRecord lib{com::ParseGuid("3C7E5A10-6B2D-4F8E-A1C4-7D09E2B65F31"),
                          2,
                          0,
                          0x409,
                          u"Test 2.0 Type Library",
                          {{com::ParseGuid("6B0E3F92-A4C7-41D8-B2E6-5C17A9D03E84"), u"IAddin"}}};
  // The last part is major and minor in decimal, 2 and 0. The locale below it is in hex without a
  // prefix, so 0x409 becomes the key 409.
  constexpr char16_t kVersion[] = u"TypeLib\\{3C7E5A10-6B2D-4F8E-A1C4-7D09E2B65F31}\\2.0";
  constexpr char16_t kItf[] = u"Interface\\{6B0E3F92-A4C7-41D8-B2E6-5C17A9D03E84}";
  // The passes share the registry, and the machine pass must clean up first: the per-user pass
  // expects no version key under HKEY_CLASSES_ROOT.
  for (bool perUser : {false, true}) {
    SCOPED_TRACE(perUser);
    win::HKEY classes = win::HKEY_CLASSES_ROOT;
    if (perUser) {
      ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0,
                                     win::KEY_READ | win::KEY_WRITE, nullptr, &classes, nullptr),
                0u);
    }
    ASSERT_EQ(RegisterTypeLib(lib, u"/opt/addin/addin.so", u"/opt/addin", perUser), com::S_OK);
    EXPECT_EQ(Text(classes, kVersion, u""), u"Test 2.0 Type Library");
    EXPECT_EQ(Text(classes, (std::u16string(kVersion) + u"\\409\\win64").c_str(), u""), u"/opt/addin/addin.so");
    EXPECT_EQ(Text(classes, (std::u16string(kVersion) + u"\\HELPDIR").c_str(), u""), u"/opt/addin");
    EXPECT_EQ(Text(classes, (std::u16string(kItf) + u"\\ProxyStubClsid32").c_str(), u""),
              u"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(Text(classes, (std::u16string(kItf) + u"\\TypeLib").c_str(), u"Version"), u"2.0");
    // Present in the machine pass and absent in the per-user one, which shows that `perUser` keeps
    // the records out of the machine's classes root.
    EXPECT_EQ(KeyExists(win::HKEY_CLASSES_ROOT, kVersion), !perUser);

    ASSERT_EQ(UnRegisterTypeLib(lib, perUser), com::S_OK);
    // 2.0 was the library's only version, so the {libid} key goes with it, while the shared
    // TypeLib parent checked below stays.
    EXPECT_FALSE(KeyExists(classes, u"TypeLib\\{3C7E5A10-6B2D-4F8E-A1C4-7D09E2B65F31}"));
    EXPECT_FALSE(KeyExists(classes, kItf));
    EXPECT_TRUE(KeyExists(classes, u"TypeLib"));
    EXPECT_EQ(UnRegisterTypeLib(lib, perUser), com::S_OK);
    // Only the per-user pass opened a key; in the other, `classes` is the predefined root.
    if (perUser) win::RegCloseKey(classes);
  }
}

}  // namespace
}  // namespace registrar
