// zyn/legacy/remote_api/object_entries.h
//
// The remote API's object and connection entries over the running layer:
// 4 `DVSetServerEndpoint`, 5 `DVAddConnectionAddress`, 13
// `DVGetRootOfProcess`, 14 `DVGetObjectProxy` (`CreateRemoteObjectProxy`),
// 15 `DVGetObjectProcessId`, 16 `DVReleaseProxy`, 17 `DVAddRefProxy`, 19
// `DVCheckProxyConnected`, 20 `DVConnectPublishers`, 24
// `DVSetProcessIdentifier`, 27
// `DVGetObjectServiceLocator`, 29 `DVGetProcessState`, 31
// `DVEnableCrossSessionCalls`, 32 `DVSetAuthorizationData`, 39/41 the running
// products, 42 `DVGetConnectionByObjectNameForProduct`, 46
// `DVSetImpersonationToken`, 47 `DVGetProcessConnection`. Filled into the
// table by FillDravelRemoteApi; the entries run on any thread.
//
//   FillObjectEntries(&api);
#pragma once

#include <string>

#include "zyn/base/result.h"
#include "zyn/legacy/api/remote_api.h"

namespace zyn::legacy {

// The legacy result of a record or session that is not there (the
// framework's eNotFound maps to 0x800000C5, an unknown object).
inline constexpr legacy_result_t kLegacyNoRecord = 0x8000004Cu;

// Sets the entries above of `api`.
void FillObjectEntries(DravelRemoteApi* api) noexcept;

// CreateRemoteObjectProxy(): the object published under `name` by process
// `pid` (kAnyProcess: any) as this process can use it: a public object of
// this process itself, or a proxy of another process's object, asked for
// by name over the connection to it (made when there is none; remote API
// method 1 to its root) and taken only as a live proxy of the layer's
// records, with one count for the caller. Every publishing process is
// tried in the name service's order until one gives the object. 0 and
// *out, or the failure (eInvalidState while the layer does not run,
// eNotFound when nothing usable was found).
[[nodiscard]] result_t CreateRemoteObjectProxy(uint32_t pid, const std::string& name, void** out) noexcept;

// Whether `object` is a legacy proxy of the layer's records (looked at only
// when it is a public object, so what is not an object of the core is
// never read).
bool IsLayerProxy(const void* object) noexcept;

// The authorisation data entry 32 stored last (empty until then).
std::string LayerAuthorizationData();

}  // namespace zyn::legacy
