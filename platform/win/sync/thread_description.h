// platform/win/sync/thread_description.h
//
// Thread descriptions: `win::SetThreadDescription` and `win::GetThreadDescription`
// keep a full-length UTF-16 description per thread (the name a debugger shows);
// the calling thread's description is also mirrored into its kernel name
// (pthread_setname_np: at most 15 bytes of UTF-8), so gdb and top show it.
// Older systems lack the two functions, so callers find them at run time with
// `win::FindThreadDescriptionFunctions`; a test hook makes them absent.
//
//   win::ThreadDescriptionFunctions api = win::FindThreadDescriptionFunctions();
//   if (api.set != nullptr) api.set(win::GetCurrentThread(), u"thread manager");
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/sync/handle.h"

namespace win {

// A COM-style result: 0 success, a negative value a failure. The failures
// here are Windows errors in HRESULT form (0x80070000 | error).
using HRESULT = int32_t;

// The longest description SetThreadDescription takes, in UTF-16 units (what
// the original platform's counted strings can hold).
inline constexpr size_t kMaxThreadDescriptionLength = 32767;

// win::SetThreadDescription()
//
// Replaces the description of the thread `thread` names (GetCurrentThread()
// included) with a copy of the NUL-terminated `description`; an empty text is
// a description too. When the thread is the calling one, its kernel name
// becomes the description's first 15 bytes of UTF-8, cut at a character
// boundary (an unpaired surrogate counts as U+FFFD); an empty description and
// the kernel name of another thread leave the kernel name alone. Results: 0; 0x80070006 (ERROR_INVALID_HANDLE)
// when `thread` names no thread; 0x80070057 (ERROR_INVALID_PARAMETER) for a
// null `description` or one longer than kMaxThreadDescriptionLength;
// 0x8007000E when memory runs out. On failure the old description stays.
// Thread-safe; a description outlives its thread as long as a handle to it is
// open.
[[nodiscard]] HRESULT SetThreadDescription(HANDLE thread, const char16_t* description) noexcept;

// win::GetThreadDescription()
//
// A new NUL-terminated copy of the description of the thread `thread` names
// into `*description` (an empty text for a thread that never got one); the
// caller frees it with win::LocalFree. Results: 0; 0x80070006 when `thread`
// names no thread; 0x80070057 for a null `description`; 0x8007000E when
// memory runs out. `*description` is null after a failure. Thread-safe.
[[nodiscard]] HRESULT GetThreadDescription(HANDLE thread, char16_t** description) noexcept;

// win::LocalFree()
//
// Frees a block that a stand-in handed out for the caller to free with
// LocalFree (a description from GetThreadDescription). Null is ignored.
// Returns null, as the original does on success.
void* LocalFree(void* block) noexcept;

// Signatures of the two functions as FindThreadDescriptionFunctions gives them.
using GetThreadDescriptionFn = HRESULT (*)(HANDLE thread, char16_t** description);
using SetThreadDescriptionFn = HRESULT (*)(HANDLE thread, const char16_t* description);

// The result of a run-time lookup: both set, or both null when the system
// does not offer thread descriptions.
struct ThreadDescriptionFunctions {
  GetThreadDescriptionFn get;
  SetThreadDescriptionFn set;
};

// win::FindThreadDescriptionFunctions()
//
// Looks the two functions up by name, as a module does when it loads:
// {GetThreadDescription, SetThreadDescription}, or {null, null} while
// test_hooks::SetThreadDescriptionsAvailable(false) is in force. A caller that
// looked them up keeps what it got. Thread-safe.
ThreadDescriptionFunctions FindThreadDescriptionFunctions() noexcept;

namespace test_hooks {

// win::test_hooks::SetThreadDescriptionsAvailable()
//
// While false, FindThreadDescriptionFunctions finds nothing, as on a system
// without thread descriptions; the functions themselves keep working for
// callers that hold them. True (the default) makes them findable again.
void SetThreadDescriptionsAvailable(bool available) noexcept;

}  // namespace test_hooks

}  // namespace win
