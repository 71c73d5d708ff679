// zyn/transport/alpc/access/app_container_access.h
//
// The AppContainer DACL every endpoint of the system carries (Everyone, the
// Internet Explorer capability, all application packages, all restricted
// application packages and the product's own capability, in that order) and
// `AdjustSecurityDescriptor`, the descriptor object built from it.
//
//   AdjustSecurityDescriptor sd(tracer);
//   win::OBJECT_ATTRIBUTES attr = PortObjectAttributes(&name, sd.IsValid() ? sd.SelfRelative() : nullptr);
//
// Pure functions; an `AdjustSecurityDescriptor` is read-only once built.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/win/security/descriptor.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::transport::alpc {

// The connect right on a port (and what the RPC endpoints admit a caller with).
inline constexpr uint32_t kPortConnectRight = 0x0001;

// The product's own capability SID: "S-1-15-3-2048" and eight sub-authorities,
// the same for every endpoint and for the legacy layer.
inline constexpr char kProductCapabilitySid[] =
    "S-1-15-3-2048-2916744921-1358412731-3076236484-2140557215-1824516047-3915112706-2716102239-1417291163";

struct AppContainerGrant {
  const char* trustee;  // SID text
  uint32_t access;      // access mask granted
};

// The five grants in the order they are merged. Everyone is granted the
// connect right only: what an endpoint needs of a caller, nothing more.
std::span<const AppContainerGrant> AppContainerGrants() noexcept;

// zyn::transport::alpc::TraceRpcHookError()
//
// "rmt\tRPC hook error: " + text + ", 0x<code> (<text>)" at 300 when a tracer
// is given; returns `code`. The system-error twin writes ", system error " +
// `error` and returns ePlatformError.
result_t TraceRpcHookError(ITracer* tracer, const char* text, result_t code) noexcept;
result_t TraceRpcHookSystemError(ITracer* tracer, const char* text, uint32_t error) noexcept;

// zyn::transport::alpc::CreateAppContainerDacl()
//
// `existing` (null: an empty DACL) with the five grants merged into *out.
// 0; ePlatformError when a SID cannot be made; eUnexpected when the merge
// fails. Failures are traced through `tracer` (may be null).
[[nodiscard]] result_t CreateAppContainerDacl(const win::Acl* existing, ITracer* tracer, win::Acl* out) noexcept;

// Which step of WidenSecurityDescriptor failed.
enum class WidenStep : uint8_t { kAbsolute, kDacl, kSetDacl, kSelfRelative };

// zyn::transport::alpc::WidenSecurityDescriptor()
//
// `descriptor` (self-relative; null: an empty descriptor) in absolute form,
// its DACL merged with the AppContainer DACL, and back to self-relative bytes
// in *out. 0; eUnexpected (eOutOfMemory) with the failed step in *failed
// (may be null). Traces nothing: each caller traces its own texts.
[[nodiscard]] result_t WidenSecurityDescriptor(const void* descriptor, std::vector<uint8_t>* out,
                                               WidenStep* failed) noexcept;

// zyn::transport::alpc::AdjustSecurityDescriptor
//
// An absolute descriptor (revision 1) whose DACL is the AppContainer DACL,
// and its self-relative bytes for object attributes. IsValid() is true only
// when every step succeeded; users then pass SelfRelative(), else none.
class AdjustSecurityDescriptor {
 public:
  explicit AdjustSecurityDescriptor(ITracer* tracer) noexcept;

  bool IsValid() const noexcept { return m_valid; }
  const win::SecurityDescriptor& Descriptor() const noexcept { return m_descriptor; }
  // The self-relative form; null when the object is not valid.
  const void* SelfRelative() const noexcept { return m_valid ? m_selfRelative.data() : nullptr; }

 private:
  win::SecurityDescriptor m_descriptor;
  win::Acl m_dacl;
  std::vector<uint8_t> m_selfRelative;
  bool m_valid = false;
};

}  // namespace zyn::transport::alpc
