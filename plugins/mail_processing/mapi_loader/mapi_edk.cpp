// plugins/mail_processing/mapi_loader/mapi_edk.cpp
#include "plugins/mail_processing/mapi_loader/mapi_edk.h"

#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/seh/seh.h"
#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/scanner_connection/remoting_helpers.h"
#include "plugins/mail_processing/scanner_connection/system_library.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {
namespace {

// The component path buffer, in characters (NUL included).
constexpr uint32_t kComponentPathUnits = 260;
// The narrow twin of kOutlookClientName in the header. It is both what the current default is
// compared with and what is written in its place, so the two spellings must stay the same.
constexpr char8_t kOutlookClientNarrow[] = u8"Microsoft Outlook";

// Closes a key on every path out.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() {
    // The key stays null when the open failed, and then there is nothing to close.
    if (m_key != nullptr) (void)win::RegCloseKey(m_key);
  }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  // Meant for one open call per holder: a second one would overwrite the handle, and the first key
  // would never be closed.
  win::HKEY* out() noexcept { return &m_key; }
  win::HKEY get() const noexcept { return m_key; }

 private:
  win::HKEY m_key = nullptr;
};

// Frees a library on every path out.
class LibraryHolder {
 public:
  explicit LibraryHolder(win::HMODULE module) noexcept : m_module(module) {}
  ~LibraryHolder() {
    if (m_module != nullptr) (void)win::FreeLibrary(m_module);
  }
  LibraryHolder(const LibraryHolder&) = delete;
  LibraryHolder& operator=(const LibraryHolder&) = delete;

 private:
  win::HMODULE m_module;
};

// A registry value exactly as stored.
struct StoredValue {
  // Kept next to the bytes so that a REG_EXPAND_SZ value can be written back as REG_EXPAND_SZ.
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};

// Asks twice, first for the size and then for the bytes. A missing value fails the first check; a
// value that has grown in between no longer fits and fails the second.
StoredValue ReadStoredValue(win::HKEY key, const char16_t* name) {
  StoredValue value;
  uint32_t size = 0;
  ZYN_CHECK(win::RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == win::ERROR_SUCCESS);
  value.bytes.resize(size);
  ZYN_CHECK(win::RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size) == win::ERROR_SUCCESS);
  // Cuts the buffer to what the second call delivered, in case the value shrank between the calls.
  value.bytes.resize(size);
  return value;
}

// Writes the default value of the mail clients' key.
void WriteDefaultMailClient(uint32_t type, const uint8_t* data, uint32_t size) {
  // The holder closes the key even when the write below fails its check and throws.
  KeyHolder key;
  ZYN_CHECK(win::RegOpenKeyW(win::HKEY_LOCAL_MACHINE, kMailClientsKey, key.out()) == win::ERROR_SUCCESS);
  // The empty name selects the key's default value. `size` is in bytes and, for text, has to
  // include the terminating NUL.
  ZYN_CHECK(win::RegSetValueExW(key.get(), u"", 0, type, data, size) == win::ERROR_SUCCESS);
}

// Puts the default mail client back as it was read: the same bytes with the
// same type, so nothing is lost to a conversion. Restore() is the normal
// path and throws; the destructor restores when an exception leaves first.
class DefaultClientRestorer {
 public:
  // To be created only after the default has really been replaced, because from then on its
  // destructor writes to the registry.
  DefaultClientRestorer(StoredValue value, zyn::ITracer* tracer) : m_value(std::move(value)), m_tracer(tracer) {}
  ~DefaultClientRestorer() {
    if (m_done) return;
    // The destructor may run while another exception unwinds, and a second one leaving it would
    // end the process. A failed write is therefore only traced.
    try {
      Write();
    } catch (...) {
      ZYN_TRACE(m_tracer, zyn::ITracer::tlERR) << "Default client was not restored";
    }
  }
  DefaultClientRestorer(const DefaultClientRestorer&) = delete;
  DefaultClientRestorer& operator=(const DefaultClientRestorer&) = delete;

  void Restore() {
    // Set before the write, so that when Write() throws, the destructor does not try the same
    // write a second time.
    m_done = true;
    Write();
  }

 private:
  void Write() {
    WriteDefaultMailClient(m_value.type, m_value.bytes.data(), static_cast<uint32_t>(m_value.bytes.size()));
  }

  StoredValue m_value;
  // Borrowed: the restorer is a local of InitializeMapi, so the loader that owns the tracer
  // outlives it.
  zyn::ITracer* m_tracer;
  bool m_done = false;
};

// Equal when the texts differ at most in the case of the letters A to Z.
bool EqualsIgnoringAsciiCase(const zyn::string_t& text, std::u8string_view wanted) {
  // Rejects longer names such as "Microsoft Outlook Express" at once, and makes indexing both
  // texts with one counter valid.
  if (text.size() != wanted.size()) return false;
  // Works on single bytes without the locale. Bytes outside A to Z, including those of multi-byte
  // characters, have to match exactly.
  auto lower = [](char8_t c) { return c >= u8'A' && c <= u8'Z' ? static_cast<char8_t>(c - u8'A' + u8'a') : c; };
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (lower(text[i]) != lower(wanted[i])) return false;
  }
  return true;
}

// FGetComponentPath with a buffer cleared before the call and ended after
// it, whatever the library did with it: the path up to its first NUL, or
// none when the call failed and left nothing.
std::optional<std::string> AskComponentPath(mapi::modules::FGetComponentPathFn get, const char* component,
                                            const char* qualifier) {
  // Zeroed so that a library which writes nothing leaves an empty string, which the test below
  // relies on.
  char buffer[kComponentPathUnits] = {};
  const int32_t found = get(component, qualifier, buffer, kComponentPathUnits, 1);
  // Guarantees that building the string stops inside the buffer even if the library filled it
  // without a NUL.
  buffer[kComponentPathUnits - 1] = '\0';
  // Both signs are needed to give up: a path that was written although the call reported failure
  // is still used.
  if (found != 1 && buffer[0] == '\0') return std::nullopt;
  return std::string(buffer);
}

// The result points into `text` and is valid only while that string lives unchanged.
const char* AsChars(const zyn::string_t& text) { return reinterpret_cast<const char*>(text.c_str()); }

}  // namespace

// ---------------------------------------------------------------------------
// Registry helpers

zyn::string_t RegistryText(uint32_t type, const uint8_t* data, size_t size) {
  // Has to come before the length arithmetic: with no bytes, `length - 1` below would wrap around.
  ZYN_CHECK(size != 0);
  ZYN_CHECK(type == win::REG_SZ || type == win::REG_EXPAND_SZ);
  // Room for every stored byte (an odd count too) and a NUL the value may
  // lack; the units are little-endian as stored.
  const size_t stored = (size + 1) / 2;
  // For the three bytes 'a', 0, 'b', `stored` is 2 and the vector has three units: 0x0061, 0x0062
  // and the extra zero.
  std::vector<char16_t> units(stored + 1, u'\0');
  for (size_t i = 0; i < size; ++i) {
    // Byte i belongs to unit i / 2, and odd bytes are shifted up by 8 bits. The bytes 0xFC, 0x00
    // thus give 0x00FC on a machine of either byte order.
    units[i / 2] = static_cast<char16_t>(units[i / 2] | (static_cast<char16_t>(data[i]) << (8 * (i % 2))));
  }
  size_t length = stored;
  // Drops one NUL at most. "1033" stored with its NUL is 10 bytes, so 5 units become 4; stored
  // without it, the 4 units all stay. Further NULs remain part of the text.
  if (units[length - 1] == u'\0') --length;
  zyn::string_t text;
  const zyn::result_t r = zyn::text::Utf16ToNarrow(zyn::make_range(units.data(), length), text);
  // Turns the converter's result codes into the two exceptions the header promises; any failure
  // other than lack of memory counts as text that cannot be converted.
  if (r == zyn::eOutOfMemory) throw std::bad_alloc();
  if (ZYN_FAILED(r)) throw std::bad_cast();
  return text;
}

zyn::string_t ReadRegistryString(win::HKEY key, const char16_t* name) {
  const StoredValue value = ReadStoredValue(key, name);
  return RegistryText(value.type, value.bytes.data(), value.bytes.size());
}

void SetDefaultMailClient(const zyn::string_t& client) {
  // Converted before the key is opened, so text that cannot be converted leaves the registry
  // untouched.
  const zyn::wstring_t wide =
      zyn::text::NarrowToUtf16(zyn::make_range(client.c_str(), client.size()));  // bad_alloc, bad_cast
  // The size is in bytes and counts the NUL: "Microsoft Outlook" has 17 characters, which gives
  // (17 + 1) * 2 = 36.
  WriteDefaultMailClient(win::REG_SZ, reinterpret_cast<const uint8_t*>(wide.c_str()),
                         static_cast<uint32_t>((wide.size() + 1) * sizeof(char16_t)));
}

// ---------------------------------------------------------------------------
// Loading

MapiEdk::MapiEdk() : m_tracer(GetPluginTracer()) {
  LoadMapiLibrary();
  // When a constructor throws, the destructor does not run, so the library has to be freed here.
  // LoadMapiLibrary can stay outside the try block: when it throws, m_module is still null.
  try {
    ResolveFunctions();
  } catch (...) {
    (void)win::FreeLibrary(std::exchange(m_module, nullptr));
    throw;
  }
}

MapiEdk::~MapiEdk() {
  if (m_module != nullptr) (void)win::FreeLibrary(m_module);
}

void MapiEdk::LoadMapiLibrary() {
  win::HMODULE stub = nullptr;
  // The stub library serves only to find the real MAPI library; either of the two names will do,
  // and having neither is an error.
  if (!LoadSystemLibrary(u"mapistub.dll", &stub)) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Can't load mapistub. Try mapi32";
    ZYN_CHECK(LoadSystemLibrary(u"mapi32.dll", &stub));
  }
  // Releases the stub when this function ends, on every path. `getComponentPath` points into it
  // and must not be kept any longer than that.
  const LibraryHolder stubHolder(stub);
  const auto getComponentPath = reinterpret_cast<mapi::modules::FGetComponentPathFn>(
      win::GetProcAddress(stub, mapi::modules::kFGetComponentPath));
  // This kind of check puts the thread's last error into the exception, so no other system call
  // may come between the lookup and the check.
  ZYN_CHECK_WIN32(getComponentPath != nullptr);

  KeyHolder key;
  ZYN_CHECK(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kOutlookClientKey, 0, win::KEY_READ, key.out()) ==
            win::ERROR_SUCCESS);
  // All three values are read before any is used. A missing one therefore fails the load even if
  // the lookup would not have needed it, while a value holding just a NUL reads as empty and only
  // skips its own lookup.
  const zyn::string_t componentId = ReadRegistryString(key.get(), u"MSIComponentID");
  const zyn::string_t applicationLcid = ReadRegistryString(key.get(), u"MSIApplicationLCID");
  const zyn::string_t officeLcid = ReadRegistryString(key.get(), u"MSIOfficeLCID");
  ZYN_CHECK(!componentId.empty());

  std::optional<std::string> path;
  // Lookups run from the most specific to the least: application language, Office language, no
  // qualifier. With 1049 not registered and 1031 registered, the first gives nothing and the
  // second supplies the path.
  if (!applicationLcid.empty()) {
    path = AskComponentPath(getComponentPath, AsChars(componentId), AsChars(applicationLcid));
    if (path) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Get path succeeded for msiComponentId and msiApplicationLcid";
    }
  }
  if (!path && !officeLcid.empty()) {
    path = AskComponentPath(getComponentPath, AsChars(componentId), AsChars(officeLcid));
    if (path) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Get path succeeded for msiComponentId and msiOfficeLCID";
    }
  }
  // A null qualifier differs from an empty one: it asks for the component's path without any
  // qualifier.
  if (!path) path = AskComponentPath(getComponentPath, AsChars(componentId), nullptr);
  ZYN_CHECK(path.has_value());

  // A path that starts with two backslashes (a network path, or one that
  // carries the prefix already) is taken as it is.
  std::string full = path->rfind("\\\\", 0) == 0 ? *path : "\\\\?\\" + *path;
  zyn::wstring_t wide;
  // The path arrives in the narrow encoding, while the `\\?\` prefix works only with the wide form
  // of the load call.
  if (ZYN_FAILED(zyn::text::NarrowToUtf16(zyn::make_range(reinterpret_cast<const char8_t*>(full.data()), full.size()),
                                          wide))) {
    // A path that cannot be converted is reported with the same exception type as a library that
    // does not load, so callers handle one kind of failure.
    throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::Win32Error{win::ERROR_INVALID_PARAMETER});
  }
  // The only place that sets m_module. A failed load leaves it null, so the throw that follows
  // leaves nothing to free.
  m_module = win::LoadLibraryW(wide.c_str());
  ZYN_CHECK_WIN32(m_module != nullptr);
}

void MapiEdk::ResolveFunctions() {
  // For entry points without a fallback: a missing name makes the check around the call throw.
  auto byName = [this](const char* name) { return win::GetProcAddress(m_module, name); };
  // Tries the name and then the ordinal. The trace is written before the second lookup, so the
  // last error the caller's check reports comes from that lookup.
  auto byNameOrOrdinal = [this](const char* name, uint16_t ordinal, const char* trace) {
    win::FARPROC address = win::GetProcAddress(m_module, name);
    if (address == nullptr) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << trace;
      address = win::GetProcAddress(m_module, win::OrdinalName(ordinal));
    }
    return address;
  };
  using namespace mapi::modules;
  // The table is filled in place. If one entry is missing, the exception leaves the constructor,
  // so a half-filled table is never handed out.
  MapiFunctionTable& f = m_functions;
  ZYN_CHECK_WIN32((f.MAPIInitialize = reinterpret_cast<MAPIInitializeFn>(byName(kMAPIInitialize))) != nullptr);
  ZYN_CHECK_WIN32((f.MAPIUninitialize = reinterpret_cast<MAPIUninitializeFn>(byName(kMAPIUninitialize))) != nullptr);
  ZYN_CHECK_WIN32((f.MAPILogonEx = reinterpret_cast<MAPILogonExFn>(byName(kMAPILogonEx))) != nullptr);
  ZYN_CHECK_WIN32((f.HrGetOneProp = reinterpret_cast<HrGetOnePropFn>(byNameOrOrdinal(
                       kHrGetOneProp, kHrGetOnePropOrdinal, "Try get HrGetOneProp by ordinal"))) != nullptr);
  ZYN_CHECK_WIN32((f.HrQueryAllRows = reinterpret_cast<HrQueryAllRowsFn>(byNameOrOrdinal(
                       kHrQueryAllRows, kHrQueryAllRowsOrdinal, "Try get HrQueryAllRows by ordinal"))) != nullptr);
  ZYN_CHECK_WIN32((f.MAPIFreeBuffer = reinterpret_cast<MAPIFreeBufferFn>(byName(kMAPIFreeBuffer))) != nullptr);
  ZYN_CHECK_WIN32((f.FreeProws = reinterpret_cast<FreeProwsFn>(
                       byNameOrOrdinal(kFreeProws, kFreeProwsOrdinal, "Try get FreeProws by ordinal"))) != nullptr);
  ZYN_CHECK_WIN32((f.WrapCompressedRTFStream = reinterpret_cast<WrapCompressedRTFStreamFn>(
                       byNameOrOrdinal(kWrapCompressedRTFStream, kWrapCompressedRTFStreamOrdinal,
                                       "Try get WrapCompressedRTFStream by ordinal"))) != nullptr);
}

// ---------------------------------------------------------------------------
// Initialisation

mapi::HRESULT MapiEdk::GuardedInitialize(const mapi::MAPIINIT_0& options) noexcept {
  // MAPIInitialize takes a pointer it could write through, so it gets a copy and the caller's
  // options stay as they were.
  mapi::MAPIINIT_0 copy = options;
  const mapi::modules::MAPIInitializeFn initialize = m_functions.MAPIInitialize;
  // The filter accepts every exception code, so any structured exception inside the call ends as
  // kMapiInitializeFault. InitializeMapi then handles it like an ordinary failure: no retry, but
  // the default client is put back.
  return win::TryExcept([&copy, initialize]() -> mapi::HRESULT { return initialize(&copy); },
                        [](uint32_t, win::EXCEPTION_POINTERS*) { return win::EXCEPTION_EXECUTE_HANDLER; },
                        [](uint32_t) -> mapi::HRESULT { return kMapiInitializeFault; });
}

mapi::HRESULT MapiEdk::InitializeMapi(const mapi::MAPIINIT_0& options) noexcept {
  try {
    // The current default mail client: its text to decide, its stored form
    // to put back.
    StoredValue stored;
    zyn::string_t current;
    {
      KeyHolder key;
      // The holder's block closes this key before the default is rewritten and MAPI is started.
      ZYN_CHECK(win::RegOpenKeyW(win::HKEY_LOCAL_MACHINE, kMailClientsKey, key.out()) == win::ERROR_SUCCESS);
      stored = ReadStoredValue(key.get(), u"");
      // A default that is missing, empty or not text throws here, before anything was changed and
      // before MAPI is called.
      current = RegistryText(stored.type, stored.bytes.data(), stored.bytes.size());
    }
    // Stays empty when the default is already right; then nothing is written, neither now nor
    // afterwards.
    std::optional<DefaultClientRestorer> restorer;
    if (EqualsIgnoringAsciiCase(current, kOutlookClientNarrow)) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Default client is outlook";
    } else {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Set default client";
      // The restorer is created only once this write has succeeded. If the write throws, there is
      // nothing to put back.
      SetDefaultMailClient(zyn::string_t(kOutlookClientNarrow));
      restorer.emplace(std::move(stored), m_tracer.get());
    }

    const mapi::HRESULT first = GuardedInitialize(options);
    if (first == com::RPC_E_CHANGED_MODE) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF)
          << "MAPIInitialize return RPC_E_CHANGED_MODE. Try another init options";
      // The retry replaces the caller's options completely: flags passed in, such as
      // MAPI_MULTITHREAD_NOTIFICATIONS, are not carried over.
      const mapi::HRESULT second = GuardedInitialize(mapi::MAPIINIT_0{0, mapi::MAPI_NO_COINIT});
      // The restorer puts the default back while this unwinds.
      if (com::FAILED(second)) throw helpers::HResultCodeException(__FILE__, __LINE__, second);
    }
    // Called explicitly, so that a failed write reaches the handler below and the caller gets
    // E_FAIL, where the destructor could only trace it.
    if (restorer) restorer->Restore();
    // If `first` is RPC_E_CHANGED_MODE at this point, the retry has succeeded, because a failed
    // one has already thrown. That is why this one failure code becomes S_OK.
    return com::FAILED(first) && first != com::RPC_E_CHANGED_MODE ? first : com::S_OK;
  } catch (...) {
    (void)zyn::ManageException(m_tracer.get());
    return com::E_FAIL;
  }
}

}  // namespace plugins::mail_processing
