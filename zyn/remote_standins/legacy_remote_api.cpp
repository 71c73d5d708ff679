// zyn/remote_standins/legacy_remote_api.cpp
//
// The legacy remote API table until the legacy remote layer is built.
#include <atomic>
#include <cstring>

#include "zyn/legacy/api/remote_api.h"
#include "zyn/remote_standins/internal/remote_api_override.h"

namespace zyn::legacy {
namespace {

legacy_result_t BuiltinInitialize(const uint8_t* address16, uint32_t, const DravelInitContext* context) {
  if (address16 == nullptr || context == nullptr || context->host == nullptr) return 0x80000046u;
  return 1;
}
legacy_result_t BuiltinSucceed() { return 1; }
legacy_result_t BuiltinGetConnection(uint32_t, const char* name, IZynOverDravelConnectionAccess** out) {
  if (out == nullptr || name == nullptr) return 0x80000046u;
  *out = nullptr;
  return 0x800000C5u;  // no object is published under any name yet
}

DravelRemoteApi MakeBuiltinApi() noexcept {
  DravelRemoteApi api{};
  api.Set<DVInitializeFn>(kDVInitialize, &BuiltinInitialize);
  api.Set<DVDeinitializeFn>(kDVDeinitialize, &BuiltinSucceed);
  api.Set<DVStopServerFn>(kDVStopServer, &BuiltinSucceed);
  api.Set<DVStartServerFn>(kDVStartServer, &BuiltinSucceed);
  api.Set<DVGetConnectionByObjectNameFn>(kDVGetConnectionByObjectName, &BuiltinGetConnection);
  return api;
}

const DravelRemoteApi kBuiltinApi = MakeBuiltinApi();

}  // namespace

// A function-local static, so the slot is usable even when first reached during another file's
// static initialization.
std::atomic<const DravelRemoteApi*>& internal::RemoteApiOverride() noexcept {
  static std::atomic<const DravelRemoteApi*> api{nullptr};
  return api;
}

legacy_result_t GetDravelRemoteApi(void* buffer, size_t size) noexcept {
  if (buffer == nullptr) return 0x80000046u;
  // Acquire pairs with the release store of whoever sets the slot, making the table's contents
  // visible before they are copied. Loading once keeps the null test and the copy on the same
  // pointer.
  const DravelRemoteApi* api = internal::RemoteApiOverride().load(std::memory_order_acquire);
  if (api == nullptr) api = &kBuiltinApi;
  // The copy is cut to the smaller of the two sizes and the rest is zeroed: with a buffer 8 bytes
  // longer than the table, those last 8 become 0. A shorter buffer gets only the table's leading
  // bytes and still returns 1.
  const size_t n = size < sizeof(DravelRemoteApi) ? size : sizeof(DravelRemoteApi);
  std::memcpy(buffer, api, n);
  if (size > n) std::memset(static_cast<char*>(buffer) + n, 0, size - n);
  return 1;
}

}  // namespace zyn::legacy
