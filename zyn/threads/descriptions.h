// zyn/threads/descriptions.h
//
// The thread-description functions as the thread services use them: looked
// up once when the library loads (`zyn::thread_descriptions::Offered`), the
// capture of the calling thread's description into a work item (at most
// `kMaxCapturedDescription` units), and the save/set/restore around a
// described task. Internal to zyn/threads.
//
//   zyn::thread_descriptions::SetCurrent(u"thread manager");  // no-op when not offered
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyn::thread_descriptions {

// The longest description a work item keeps; longer ones are cut.
inline constexpr size_t kMaxCapturedDescription = 63;

// True when the system offered both functions at load time.
bool Offered() noexcept;

// Copies the calling thread's description into `out` (at most
// kMaxCapturedDescription units, NUL-terminated) and gives its length; an
// empty text when descriptions are not offered or the query fails.
size_t CaptureCurrent(char16_t (&out)[kMaxCapturedDescription + 1]) noexcept;

// Sets the calling thread's description when descriptions are offered; a
// failure is ignored.
void SetCurrent(const char16_t* text) noexcept;

// The calling thread's description as the system hands it out (free it with
// FreeSaved), or null when it cannot be read or descriptions are not offered.
char16_t* SaveCurrent() noexcept;
void FreeSaved(char16_t* saved) noexcept;

namespace test_hooks {
// Repeats the load-time lookup, so that a test can see the library as it
// would be on a system without descriptions (after
// win::test_hooks::SetThreadDescriptionsAvailable(false)) and back.
void RepeatLoadTimeLookup() noexcept;
}  // namespace test_hooks

}  // namespace zyn::thread_descriptions
