// platform/mapi/modules/mapistub_module.cpp
//
// The MAPI stub library as a loadable module: FGetComponentPath, answered by
// the program that loaded it (zynMapiHostEntries) from the installed
// components kept in the registry stand-in.
#include <dlfcn.h>

#include "platform/mapi/modules/entries.h"

extern "C" __attribute__((visibility("default"))) int32_t FGetComponentPath(const char* component,
                                                                            const char* qualifier, char* path,
                                                                            uint32_t size, int32_t install) {
  static const mapi::modules::HostEntries* const host = [] {
    auto entries =
        reinterpret_cast<mapi::modules::HostEntriesFn>(::dlsym(RTLD_DEFAULT, mapi::modules::kHostEntriesSymbol));
    return entries != nullptr ? entries() : nullptr;
  }();
  return host != nullptr ? host->getComponentPath(component, qualifier, path, size, install) : 0;
}
