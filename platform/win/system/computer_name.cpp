// platform/win/system/computer_name.cpp
//
// The computer name from the host name.
#include "platform/win/system/computer_name.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/win/core/error.h"
#include "platform/win/core/utf8.h"

namespace win {

bool GetComputerNameW(char16_t* buffer, uint32_t* size) noexcept {
  if (size == nullptr || (buffer == nullptr && *size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // gethostname need not terminate a name that fills the buffer; one byte
  // more than the longest host name leaves room for the zero.
  char host[HOST_NAME_MAX + 2] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  std::u16string name;
  try {
    name = Utf8ToUtf16Lossy(std::string_view(host, std::strlen(host)));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  const auto length = static_cast<uint32_t>(name.size());  // at most 65 units
  if (*size <= length) {
    *size = length + 1;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return false;
  }
  std::memcpy(buffer, name.data(), length * sizeof(char16_t));
  buffer[length] = u'\0';
  *size = length;
  return true;
}

}  // namespace win
