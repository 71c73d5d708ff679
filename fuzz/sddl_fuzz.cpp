// Fuzz target of the file stand-in's SDDL checker: the input (up to its first
// NUL) is a security descriptor text as a caller passes it.
//
// Checked on every input: a refused text leaves the descriptor as it was; an
// accepted one parses the same way twice, and its POSIX permission bits can
// be worked out for a file and for a folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win/file/security.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool SameShape(const win::SecurityDescriptor& a, const win::SecurityDescriptor& b) {
  return a.owner == b.owner && a.group == b.group && a.dacl.aces.size() == b.dacl.aces.size() &&
         a.sacl.aces.size() == b.sacl.aces.size() && a.ModeBits(false) == b.ModeBits(false) &&
         a.ModeBits(true) == b.ModeBits(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* sddl = text.c_str();  // stops at the first NUL, as the call does
  win::SecurityDescriptor parsed;
  parsed.owner = "untouched";
  const win::SecurityDescriptor before = parsed;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, win::SDDL_REVISION_1, &parsed)) {
    Check(SameShape(parsed, before));
    return 0;
  }
  win::SecurityDescriptor second;
  Check(win::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, win::SDDL_REVISION_1, &second));
  Check(SameShape(parsed, second));
  return 0;
}
