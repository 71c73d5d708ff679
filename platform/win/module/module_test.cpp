// platform/win/module/module_test.cpp
#include "platform/win/module/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/win/core/utf8.h"
#include "testing/runtime_root_fixture.h"

namespace {

// Its own address serves as the code sample in ReadOnlyPartsOfLoadedModules, so it has to stay a
// real function.
std::u16string U16(const std::string& s) { return win::Utf8ToUtf16Lossy(s); }

// The string is built from the returned count and not from a terminator, so a call that returns 0
// gives an empty string and the unset buffer is not read.
std::u16string FileName(win::HMODULE m) {
  char16_t buffer[4096];
  const uint32_t n = win::GetModuleFileNameW(m, buffer, 4096);
  return std::u16string(buffer, n);
}

// A resolver for built-ins that export nothing: the module loads, and a look-up by name ends in
// ERROR_PROC_NOT_FOUND. The ordinal test also uses its address as a handy non-null export.
win::FARPROC ResolveNothing(const char*) noexcept { return nullptr; }

TEST(ModuleLoading, LoadsFindsExportsAndFrees) {
  // The module reports its resolved file name, so the expected path is made canonical first; a
  // link or a dot part in the build path would otherwise break the comparison below.
  const std::string path = std::filesystem::canonical(ZYN_FIXTURE_MODULE).string();
  win::HMODULE m = win::LoadLibraryExW(U16(path).c_str(), nullptr, win::LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(FileName(m), U16(path));
  auto answer = reinterpret_cast<int (*)()>(win::GetProcAddress(m, "zynFixtureAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);

  // Cleared first, so that the code read afterwards must come from this look-up and not from an
  // earlier call.
  win::SetLastError(0);
  EXPECT_EQ(win::GetProcAddress(m, "noSuchExport"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);

  // The address maps back to the same module and the same handle.
  win::HMODULE found = nullptr;
  // The unchanged-refcount flag keeps this look-up from counting as a load. Were it counted, the
  // second FreeLibrary below would succeed and the module would stay loaded.
  ASSERT_TRUE(win::GetModuleHandleExW(
      win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const void*>(answer), &found));
  EXPECT_EQ(found, m);

  EXPECT_TRUE(win::FreeLibrary(m));
  // The single load is already given back. The stale handle must be refused with an error, and a
  // look-up through it must give null, without touching the unloaded image.
  EXPECT_FALSE(win::FreeLibrary(m));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_EQ(win::GetProcAddress(m, "zynFixtureAnswer"), nullptr);
  EXPECT_EQ(FileName(m), U16(path));  // the handle keeps naming its file
}

// Data of every kind of storage, in and out of the modules' read-only parts.
const char kReadOnlyText[] = "read-only text";
constinit const char* const kReadOnlyPointers[2] = {kReadOnlyText, kReadOnlyText + 1};  // relocated, then read-only
int g_writable[4] = {1, 2, 3, 4};

TEST(ModuleImages, ReadOnlyPartsOfLoadedModules) {
  const auto heap = std::make_unique<int[]>(4);
  // The const here belongs to the type alone. The array lives on the stack, so it is expected to
  // count as writable.
  const int stack[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    const void* address;
    size_t size;
    bool read_only;
  };
  // A range passes only when the whole of it lies in a read-only part. The last row starts at a
  // good address, but adding a size of all ones wraps around to one byte before the start, so a
  // plain comparison of end addresses could be fooled.
  const Case cases[] = {
      {"constant text", kReadOnlyText, sizeof kReadOnlyText, true},
      {"constant table of pointers", kReadOnlyPointers, sizeof kReadOnlyPointers, true},
      {"code", reinterpret_cast<const void*>(&U16), 1, true},
      {"writable data", g_writable, sizeof g_writable, false},
      {"heap", heap.get(), 4 * sizeof(int), false},
      {"stack", stack, sizeof stack, false},
      {"null", nullptr, 1, false},
      {"a range running past the address space", kReadOnlyText, ~size_t{0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win::InReadOnlyModuleImage(c.address, c.size), c.read_only) << c.what;
  }
}

// Two loads of one file share a handle, so the unload counter may move only at the second free,
// when the image really goes away.
TEST(ModuleImages, UnloadingIsCountedOnceTheCodeIsGone) {
  const std::string path = std::filesystem::canonical(ZYN_FIXTURE_MODULE).string();
  // Other tests in this process unload modules too, so the counter is compared with its value at
  // the start and not with a fixed number.
  const uint64_t before = win::ModuleUnloadCount();
  win::HMODULE m = win::LoadLibraryW(U16(path).c_str());
  ASSERT_NE(m, nullptr);
  win::HMODULE again = win::LoadLibraryW(U16(path).c_str());
  ASSERT_EQ(again, m);
  const auto* table = reinterpret_cast<const int*>(win::GetProcAddress(m, "zynFixtureTable"));
  ASSERT_NE(table, nullptr);
  // The table is {1, 2, 3, 4}, so index 3 holds 4. It is read while the module is loaded; after
  // the last free the pointer serves only as an address to ask about and must not be dereferenced.
  EXPECT_EQ(table[3], 4);
  EXPECT_TRUE(win::InReadOnlyModuleImage(table, 4 * sizeof(int)));

  EXPECT_TRUE(win::FreeLibrary(m));  // one load remains
  EXPECT_EQ(win::ModuleUnloadCount(), before);
  EXPECT_TRUE(win::FreeLibrary(m));
  EXPECT_EQ(win::ModuleUnloadCount(), before + 1);
  // The same 16 bytes were read-only module data a moment ago. An answer remembered from before
  // the unload would be wrong here, since the address may be reused for writable memory.
  EXPECT_FALSE(win::InReadOnlyModuleImage(table, 4 * sizeof(int)));
  EXPECT_FALSE(win::FreeLibrary(m));  // nothing more to unload
  EXPECT_EQ(win::ModuleUnloadCount(), before + 1);
}

class ModuleFiles : public zyn::testing::RuntimeRootTest {};

TEST_F(ModuleFiles, BackslashPathsAndLoadErrors) {
  std::filesystem::create_directories(temp() + "/x64");
  // The fixture is copied under another name, so finding zynFixtureAnswer in it proves that this
  // very path was opened. The path used below mixes the forward slashes of the root with
  // backslashes.
  std::filesystem::copy_file(ZYN_FIXTURE_MODULE, temp() + "/x64/suite_descriptor.dll");
  std::ofstream(temp() + "/x64/not_a_module.dll") << "text";

  win::HMODULE m = win::LoadLibraryExW(U16(temp() + "\\x64\\suite_descriptor.dll").c_str(), nullptr,
                                       win::LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(win::GetProcAddress(m, "zynFixtureAnswer"), nullptr);
  EXPECT_TRUE(win::FreeLibrary(m));

  // The text file exists but is no shared object, which gives a different error from a path with
  // no file. The bare name fails although a file so named lies in the x64 folder: that folder is
  // not searched.
  struct Row {
    const char* name;
    std::string file;
    uint32_t error;
  } rows[] = {
      {"missing file", temp() + "\\x64\\missing.dll", win::ERROR_MOD_NOT_FOUND},
      {"a folder", temp() + "\\x64", win::ERROR_MOD_NOT_FOUND},
      {"not a shared object", temp() + "/x64/not_a_module.dll", win::ERROR_BAD_EXE_FORMAT},
      {"bare name, not built in", "suite_descriptor.dll", win::ERROR_MOD_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    win::SetLastError(0);
    EXPECT_EQ(win::LoadLibraryW(U16(row.file).c_str()), nullptr);
    EXPECT_EQ(win::GetLastError(), row.error);
  }
  // The flag value is refused with ERROR_INVALID_PARAMETER and not with the ERROR_MOD_NOT_FOUND of
  // a missing file, which shows that the flags are judged before the path.
  EXPECT_EQ(win::LoadLibraryExW(u"/x", nullptr, 0x1), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

TEST(ModuleFileName, TruncatesWithInsufficientBuffer) {
  std::u16string full = FileName(nullptr);
  // The path needs at least four characters plus a terminator, or the buffer of four would hold it
  // whole and nothing would be cut.
  ASSERT_GT(full.size(), 3u);
  // Filled with marks so that the characters and the terminator found later must have been written
  // by the call.
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  win::SetLastError(0);
  // A cut name returns the buffer size, 4, not the 3 characters kept. A path such as /home/t
  // leaves "/ho" and a terminator in the buffer.
  EXPECT_EQ(win::GetModuleFileNameW(nullptr, buffer, 4), 4u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), full.substr(0, 3));
  // A handle value that belongs to no module returns 0 with its own error, which tells it apart
  // from a cut name.
  EXPECT_EQ(win::GetModuleFileNameW(reinterpret_cast<win::HMODULE>(uintptr_t{16}), buffer, 4), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_MOD_NOT_FOUND);
}

TEST(ModuleBuiltins, BareNamesFindRegisteredModules) {
  win::RegisterBuiltinModule(u"TestLib.dll", &ResolveNothing);
  // Case and the .dll ending do not matter in a built-in's name, and the module reports one
  // lower-case form with the ending whichever spelling was used.
  for (const char16_t* name : {u"testlib", u"TESTLIB.DLL", u"TestLib.dll"}) {
    win::HMODULE m = win::LoadLibraryW(name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(FileName(m), u"testlib.dll");
    EXPECT_EQ(win::GetProcAddress(m, "anything"), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(win::FreeLibrary(m));
  }
}

TEST(ModuleBuiltins, HandleByNameNeedsNoLoad) {
  win::RegisterBuiltinModule(u"HandleLib", &ResolveNothing);
  const win::HMODULE byName = win::GetModuleHandleW(u"handlelib.DLL");
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(FileName(byName), u"handlelib.dll");
  // The same record as a load gives, and no load was counted: one load and
  // one free leave nothing to free.
  const win::HMODULE loaded = win::LoadLibraryW(u"HandleLib");
  EXPECT_EQ(loaded, byName);
  EXPECT_TRUE(win::FreeLibrary(loaded));
  EXPECT_FALSE(win::FreeLibrary(byName));
  // The record of a built-in outlives its loads: after the last free the name still leads to the
  // same handle.
  EXPECT_EQ(win::GetModuleHandleW(u"HandleLib"), byName);

  struct Row {
    const char16_t* name;
    uint32_t error;
  };
  const Row rows[] = {
      {u"no_such_builtin", win::ERROR_MOD_NOT_FOUND},
      {u"/lib/handlelib", win::ERROR_MOD_NOT_FOUND},  // a folder: never a built-in name
      {nullptr, win::ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    // The null row needs its own label, because taking the length of a null name would crash
    // before the call under test. The names are plain ASCII, so narrowing each unit loses nothing.
    SCOPED_TRACE(row.name != nullptr ? std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name))
                                     : std::string("null"));
    win::SetLastError(0);
    EXPECT_EQ(win::GetModuleHandleW(row.name), nullptr);
    EXPECT_EQ(win::GetLastError(), row.error);
  }
}

}  // namespace

namespace {

// Look-ups by ordinal: a number in the name argument is never read as a text.
TEST(ModuleOrdinals, ModulesWithoutAnExportTableHaveNoOrdinals) {
  win::HMODULE m = win::LoadLibraryW(U16(std::filesystem::canonical(ZYN_FIXTURE_MODULE).string()).c_str());
  ASSERT_NE(m, nullptr);
  // The smallest ordinal, one in between and the largest that fits in 16 bits.
  for (const uint16_t ordinal : {1, 135, 0xFFFF}) {
    SCOPED_TRACE(ordinal);
    win::SetLastError(0);
    EXPECT_EQ(win::GetProcAddress(m, win::OrdinalName(ordinal)), nullptr);  // crashed when read as a text
    EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  }
  EXPECT_NE(win::GetProcAddress(m, "zynFixtureAnswer"), nullptr);
  EXPECT_TRUE(win::FreeLibrary(m));

  // The resolver reads name[0] without a check, so an ordinal passed on to it would be used as an
  // address. The look-up by OrdinalName below has to fail before the resolver is called.
  win::RegisterBuiltinModule(u"ordinal_builtin", [](const char* name) noexcept -> win::FARPROC {
    // A built-in resolver is only ever given texts.
    return name[0] == 'x' ? reinterpret_cast<win::FARPROC>(&ResolveNothing) : nullptr;
  });
  win::HMODULE builtin = win::LoadLibraryW(u"ordinal_builtin");
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(win::GetProcAddress(builtin, win::OrdinalName(120)), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  EXPECT_NE(win::GetProcAddress(builtin, "x"), nullptr);
  EXPECT_TRUE(win::FreeLibrary(builtin));
}

TEST(ModuleOrdinals, ExportTableAnswersNamesAndOrdinals) {
  win::HMODULE m = win::LoadLibraryW(U16(std::filesystem::canonical(ZYN_FIXTURE_EXPORTS).string()).c_str());
  ASSERT_NE(m, nullptr);
  // The answer tells which function was found: 1 for zynBoth, 2 for zynOrdinalOnly, 3 for
  // zynNameOnly. Once a module has a table, that table alone decides: two rows ask for symbols
  // that the shared object does export, yet they are not found by name. The name-only entry stores
  // ordinal 0, so asking for ordinal 0 must not match it.
  struct Row {
    const char* what;
    const char* name;
    int answer;  // 0: not found
  } const rows[] = {
      {"name of a row with both", "zynBoth", 1},
      {"ordinal of a row with both", win::OrdinalName(7), 1},
      {"ordinal-only row", win::OrdinalName(140), 2},
      {"ordinal-only row by its symbol's name", "zynOrdinalOnly", 0},
      {"name-only row", "zynNameOnly", 3},
      {"ordinal 0 is no ordinal", win::OrdinalName(0), 0},
      {"unlisted ordinal", win::OrdinalName(141), 0},
      {"a symbol the table leaves out", "zynNotListed", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    win::SetLastError(0);
    auto f = reinterpret_cast<int (*)()>(win::GetProcAddress(m, row.name));
    if (row.answer == 0) {
      EXPECT_EQ(f, nullptr);
      // Any error code will do here; this test does not tie the failures to a particular one.
      EXPECT_NE(win::GetLastError(), 0u);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f(), row.answer);
    }
  }
  EXPECT_TRUE(win::FreeLibrary(m));
}

class ModuleLongPaths : public zyn::testing::RuntimeRootTest {};

TEST_F(ModuleLongPaths, PrefixIsDroppedAndNeverSearches) {
  const std::string file = temp() + "/olmapi32.dll";
  std::filesystem::copy_file(ZYN_FIXTURE_MODULE, file);
  std::string backslashed = file;
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  // Registered so that its row proves something: the bare name would load this built-in, and only
  // the prefix in front of it makes the load fail.
  win::RegisterBuiltinModule(u"prefixed_builtin", &ResolveNothing);
  struct Row {
    const char* what;
    std::string name;
    uint32_t error;  // 0: loads
  } const rows[] = {
      {"prefix and a path", "\\\\?\\" + file, 0},
      {"prefix and a backslashed path", "\\\\?\\" + backslashed, 0},
      {"no prefix", file, 0},
      {"prefix and a built-in's name: no search", "\\\\?\\prefixed_builtin", win::ERROR_MOD_NOT_FOUND},
      {"prefix alone", "\\\\?\\", win::ERROR_MOD_NOT_FOUND},
      {"prefix and a missing file", "\\\\?\\" + temp() + "/missing.dll", win::ERROR_MOD_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    win::SetLastError(0);
    win::HMODULE m = win::LoadLibraryW(U16(row.name).c_str());
    if (row.error == 0) {
      ASSERT_NE(m, nullptr);
      // The reported name is the canonical path without the prefix, the same for all three
      // spellings.
      EXPECT_EQ(FileName(m), U16(std::filesystem::canonical(file).string()));
      EXPECT_TRUE(win::FreeLibrary(m));
    } else {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(win::GetLastError(), row.error);
    }
  }
}

}  // namespace

// Points the entry fixture at a log file in the temporary root, so that a test can read back the
// module entry calls in order.
class ModuleEntries : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the log path is built from temp(). The variable must be
    // set before a test loads the module, as the entry reads it during the call.
    RuntimeRootTest::SetUp();
    m_log = temp() + "/entry.log";
    ::setenv("ZYN_FIXTURE_ENTRY_LOG", m_log.c_str(), 1);
  }
  // Both variables are cleared even when a failed assertion left the test early, so a refused
  // attach cannot leak into a later test.
  void TearDown() override {
    ::unsetenv("ZYN_FIXTURE_ENTRY_LOG");
    ::unsetenv("ZYN_FIXTURE_ENTRY_FAIL");
    RuntimeRootTest::TearDown();
  }
  // Joins the lines with semicolons: an attach and a detach read as "1 free;0 free;". A log not
  // yet written gives an empty string.
  std::string Log() {
    std::ifstream in(m_log);
    std::string all, line;
    while (std::getline(in, line)) all += line + ";";
    return all;
  }
  std::string m_log;
};

TEST_F(ModuleEntries, AttachAtFirstLoadDetachAtLastFreeOrAtProcessEnd) {
  const std::u16string path = U16(std::filesystem::canonical(ZYN_FIXTURE_ENTRY).string());
  win::HMODULE a = win::LoadLibraryW(path.c_str());
  ASSERT_NE(a, nullptr);
  win::HMODULE b = win::LoadLibraryW(path.c_str());
  EXPECT_EQ(a, b);
  EXPECT_EQ(Log(), "1 free;");  // one attach for both loads
  EXPECT_TRUE(win::FreeLibrary(b));
  EXPECT_EQ(Log(), "1 free;");
  EXPECT_TRUE(win::FreeLibrary(a));
  EXPECT_EQ(Log(), "1 free;0 free;");

  // A refused attach: detached again, unloaded, ERROR_DLL_INIT_FAILED.
  ::setenv("ZYN_FIXTURE_ENTRY_FAIL", "1", 1);
  const uint64_t unloads = win::ModuleUnloadCount();
  // With the variable set the entry answers 0 to reason 1. The load then has to undo itself, so
  // the log gains both an attach and a detach and the unload counter moves by one.
  EXPECT_EQ(win::LoadLibraryW(path.c_str()), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(win::ModuleUnloadCount(), unloads + 1);
  EXPECT_FALSE(win::FreeLibrary(a));
  EXPECT_EQ(Log(), "1 free;0 free;1 free;0 free;");
  ::unsetenv("ZYN_FIXTURE_ENTRY_FAIL");

  // The process ends while the module is loaded: told once, with the flag;
  // a free after that calls the entry no more.
  win::HMODULE c = win::LoadLibraryW(path.c_str());
  ASSERT_NE(c, nullptr);
  // Called twice to show that the module is told of the process end once only. "ending" in the log
  // means that the reserved argument was not null.
  win::NotifyProcessExit();
  win::NotifyProcessExit();
  EXPECT_EQ(Log(), "1 free;0 free;1 free;0 free;1 free;0 ending;");
  // The free still succeeds after the exit notice, but the log stays as it was.
  EXPECT_TRUE(win::FreeLibrary(c));
  EXPECT_EQ(Log(), "1 free;0 free;1 free;0 free;1 free;0 ending;");
}
