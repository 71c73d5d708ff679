// platform/win/wer/wer.cpp
#include "platform/win/wer/wer.h"

#include <mutex>

namespace win {
namespace {

// Keeps a process-wide list of (path, context) pairs behind one mutex. Registering appends a pair,
// unregistering erases the one that matches, and the listing function returns a copy made under
// the lock, so its caller needs no lock to read it. Registration turns exceptions, such as
// exhausted memory, into an HRESULT because it is noexcept.
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);

// Allocated once and never freed, so the lock and the table stay usable while other static objects
// are destroyed at exit.
std::mutex& TableLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<WerRegistration>& Table() {
  static auto* table = new std::vector<WerRegistration>;
  return *table;
}

}  // namespace

HRESULT WerRegisterRuntimeExceptionModule(std::u16string_view path, const void* context) noexcept {
  if (path.empty()) return kInvalidArgument;
  try {
    std::lock_guard lock(TableLock());
    for (const WerRegistration& r : Table()) {
      // Both halves must match, so one path may be registered again with another context.
      if (r.path == path && r.context == context) return kAlreadyExists;
    }
    if (Table().size() >= WER_MAX_REGISTERED_RUNTIME_EXCEPTION_MODULES) return kOutOfMemory;
    Table().push_back({std::u16string(path), context});
    return 0;
  } catch (...) {
    return kOutOfMemory;
  }
}

HRESULT WerUnregisterRuntimeExceptionModule(std::u16string_view path, const void* context) noexcept {
  std::lock_guard lock(TableLock());
  auto& table = Table();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->path == path && it->context == context) {
      table.erase(it);
      return 0;
    }
  }
  return kNotFound;
}

std::vector<WerRegistration> WerRegisteredRuntimeExceptionModules() {
  std::lock_guard lock(TableLock());
  return Table();
}

}  // namespace win
