/*
 * Stores the arguments of the latest connect attempt in one global record, which tests read back
 * and reset themselves.
 */
#include "zyn/transport/alpc/access/testing/recording_connect.h"

#include "platform/win/security/descriptor.h"

namespace zyn::transport::alpc::testing {

RecordedConnect g_recordedConnect;

win::NTSTATUS RecordingConnect(win::HANDLE*, const win::OBJECT_ATTRIBUTES*, const win::OBJECT_ATTRIBUTES*,
                               const win::ALPC_PORT_ATTRIBUTES*, uint32_t, const void* requirements, win::PORT_MESSAGE*,
                               size_t*, win::ALPC_MESSAGE_ATTRIBUTES*, win::ALPC_MESSAGE_ATTRIBUTES*,
                               const int64_t*) noexcept {
  ++g_recordedConnect.calls;
  g_recordedConnect.pointer = requirements;
  // Cleared first, so a call without requirements does not show the bytes of an earlier one.
  g_recordedConnect.descriptor.clear();
  if (requirements != nullptr) {
    const auto* b = static_cast<const uint8_t*>(requirements);
    // Copied because the caller may free its descriptor after the call; pointer serves for
    // comparison only.
    g_recordedConnect.descriptor.assign(b, b + win::GetSecurityDescriptorLength(requirements));
  }
  return 0;
}

}  // namespace zyn::transport::alpc::testing
