// zyn/transport/alpc/access/testing/recording_connect.h
//
// Test support for the connect hooks: `RecordingConnect`, an
// NtAlpcConnectPortEx stand-in that records the server security
// requirements it was handed (pointer and self-relative bytes) in
// `RecordedConnect()`. Used by the ALPC transport's and the legacy layer's
// hook tests; one test thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "platform/win/security/descriptor.h"

namespace zyn::transport::alpc::testing {

struct Recorded {
  int calls = 0;
  std::vector<uint8_t> descriptor;  // self-relative bytes passed, empty for none
  const void* pointer = nullptr;
};

inline Recorded& RecordedConnect() {
  static Recorded recorded;
  return recorded;
}

inline win::NTSTATUS RecordingConnect(win::HANDLE*, const win::OBJECT_ATTRIBUTES*, const win::OBJECT_ATTRIBUTES*,
                                      const win::ALPC_PORT_ATTRIBUTES*, uint32_t, const void* requirements,
                                      win::PORT_MESSAGE*, size_t*, win::ALPC_MESSAGE_ATTRIBUTES*,
                                      win::ALPC_MESSAGE_ATTRIBUTES*, const int64_t*) noexcept {
  Recorded& r = RecordedConnect();
  ++r.calls;
  r.pointer = requirements;
  r.descriptor.clear();
  if (requirements != nullptr) {
    const auto* b = static_cast<const uint8_t*>(requirements);
    r.descriptor.assign(b, b + win::GetSecurityDescriptorLength(requirements));
  }
  return 0;
}

}  // namespace zyn::transport::alpc::testing
