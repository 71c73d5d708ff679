#include "platform/win/system/process.h"

#include <unistd.h>

namespace win {

uint32_t GetCurrentProcessId() noexcept { return static_cast<uint32_t>(::getpid()); }

}  // namespace win
