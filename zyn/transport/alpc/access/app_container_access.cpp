/*
 * Builds the access list that lets AppContainer callers reach the endpoints, from one fixed table
 * of five grants. CreateAppContainerDacl turns the table into entries and merges them into a given
 * list or into none. WidenSecurityDescriptor and the AdjustSecurityDescriptor constructor both
 * rely on it: the first adds the grants to a caller's descriptor, the second builds a descriptor
 * that holds just them. Both finish in self-relative form, one contiguous block of bytes without
 * pointers.
 */
#include "zyn/transport/alpc/access/app_container_access.h"

#include <array>
#include <utility>

#include "platform/win/core/error.h"
#include "platform/win/security/sid.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"

namespace zyn::transport::alpc {
namespace {

// Position matters here: CreateAppContainerDacl treats index 0 as Everyone without parsing its
// text, and kSidFailures is matched to this table by index. Reordering or inserting a row means
// changing both.
constexpr std::array<AppContainerGrant, 5> kGrants{{
    {"S-1-1-0", kPortConnectRight},
    {"S-1-15-3-4096", 0x001F01FF},
    {"S-1-15-2-1", 0x001FFFFF},
    {"S-1-15-2-2", 0x001FFFFF},
    {kProductCapabilitySid, 0x001FFFFF},
}};

// What each SID's failure is traced as, in the order of kGrants.
constexpr std::array<const char*, 5> kSidFailures{{
    "failed to create everyone SID",
    "failed to create IE SID",
    "failed to create ALL APPLICATION PACKAGES SID",
    "failed to create ALL RESTRICTED APPLICATION PACKAGES SID",
    "failed to create private QX SID",
}};

}  // namespace

std::span<const AppContainerGrant> AppContainerGrants() noexcept { return kGrants; }

// Hands `code` back unchanged, so a caller can trace and return in one statement.
result_t TraceRpcHookError(ITracer* tracer, const char* text, result_t code) noexcept {
  ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tRPC hook error: " << (text != nullptr ? text : "(null)") << ", "
                                    << ResultCode(code);
  return code;
}

// The system error survives only in the trace text: error 5 is written as ", system error 5",
// while the caller gets ePlatformError.
result_t TraceRpcHookSystemError(ITracer* tracer, const char* text, uint32_t error) noexcept {
  ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tRPC hook error: " << (text != nullptr ? text : "(null)")
                                    << ", system error " << error;
  return ePlatformError;
}

result_t CreateAppContainerDacl(const win::Acl* existing, ITracer* tracer, win::Acl* out) noexcept {
  try {
    std::vector<win::ExplicitAccess> entries;
    entries.reserve(kGrants.size());
    for (size_t i = 0; i < kGrants.size(); ++i) {
      win::Sid sid;
      if (i == 0) {
        sid = win::WellKnownSid(win::WinWorldSid);
      } else if (!win::ConvertStringSidToSid(kGrants[i].trustee, &sid)) {
        // Index i picks the text of the SID that failed: i = 1 traces "failed to create IE SID".
        // Nothing has been written to *out by then.
        return TraceRpcHookSystemError(tracer, kSidFailures[i], win::GetLastError());
      }
      entries.push_back(win::ExplicitAccess{kGrants[i].access, win::GRANT_ACCESS, win::NO_INHERITANCE, sid});
    }
    // The error comes back as the return value here, so GetLastError is not consulted as it is for
    // the SID conversion.
    const uint32_t error = win::SetEntriesInAcl(entries, existing, out);
    if (error != win::ERROR_SUCCESS) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tRPC hook error: failed to add ACEs to DACL, syserror " << error;
      return eUnexpected;
    }
    return sOk;
  } catch (...) {
    // The function is noexcept, so an exception from growing the vector would end the process if
    // it got past this handler.
    return eOutOfMemory;
  }
}

result_t WidenSecurityDescriptor(const void* descriptor, std::vector<uint8_t>* out, WidenStep* failed) noexcept {
  // Moved forward just before each stage, so that `fail` reports the stage that was running, even
  // when an exception ends it.
  WidenStep step = WidenStep::kAbsolute;
  const auto fail = [&](result_t code) {
    if (failed != nullptr) *failed = step;
    return code;
  };
  try {
    win::SecurityDescriptor absolute;
    if (descriptor != nullptr) {
      const uint32_t length = win::GetSecurityDescriptorLength(descriptor);
      if (length == 0 || !win::MakeAbsoluteSD(descriptor, length, &absolute)) return fail(eUnexpected);
    } else if (!win::InitializeSecurityDescriptor(&absolute, win::SECURITY_DESCRIPTOR_REVISION)) {
      return fail(eUnexpected);
    }
    step = WidenStep::kDacl;
    // Kept apart from `absolute` because `existing` points into that descriptor and is still being
    // read during the merge.
    win::Acl merged;
    const win::Acl* existing = absolute.dacl ? &*absolute.dacl : nullptr;
    if (ZYN_FAILED(CreateAppContainerDacl(existing, nullptr, &merged))) return fail(eUnexpected);
    step = WidenStep::kSetDacl;
    if (!win::SetSecurityDescriptorDacl(&absolute, true, &merged, false)) return fail(eUnexpected);
    step = WidenStep::kSelfRelative;
    uint32_t size = 0;
    // A sizing call with no buffer: the expected outcome is failure with ERROR_INSUFFICIENT_BUFFER
    // and the needed length in `size`. Success or another error counts as a failed step.
    if (win::MakeSelfRelativeSD(absolute, nullptr, &size) || win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
      return fail(eUnexpected);
    }
    std::vector<uint8_t> bytes(size);
    if (!win::MakeSelfRelativeSD(absolute, bytes.data(), &size)) return fail(eUnexpected);
    *out = std::move(bytes);
    return sOk;
  } catch (...) {
    return fail(eOutOfMemory);
  }
}

// A constructor has no result to return, so each failure is traced and leaves early with m_valid
// still false, which makes SelfRelative() return null.
AdjustSecurityDescriptor::AdjustSecurityDescriptor(ITracer* tracer) noexcept {
  if (!win::InitializeSecurityDescriptor(&m_descriptor, win::SECURITY_DESCRIPTOR_REVISION)) {
    TraceRpcHookSystemError(tracer, "failed to init security descriptor", win::GetLastError());
    return;
  }
  if (ZYN_FAILED(CreateAppContainerDacl(nullptr, tracer, &m_dacl))) {
    TraceRpcHookError(tracer, "failed to create adjusted ACL", eUnspecified);
    return;
  }
  if (!win::SetSecurityDescriptorDacl(&m_descriptor, true, &m_dacl, false)) {
    TraceRpcHookSystemError(tracer, "failed to set security descriptor DACL", win::GetLastError());
    return;
  }
  try {
    m_selfRelative = win::SelfRelativeBytes(m_descriptor);
  } catch (...) {
    // An exception and an empty result are folded into one case, handled by the check below.
    m_selfRelative.clear();
  }
  if (m_selfRelative.empty()) {
    TraceRpcHookError(tracer, "failed to set security descriptor DACL", eOutOfMemory);
    return;
  }
  ZYN_TRACE(tracer, 800) << "rmt\tSecurity descriptor adjusted successfully";
  m_valid = true;
}

}  // namespace zyn::transport::alpc
