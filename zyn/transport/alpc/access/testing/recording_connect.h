// zyn/transport/alpc/access/testing/recording_connect.h
//
// `RecordingConnect`: an NtAlpcConnectPortEx stand-in for tests of the
// connect hooks (no GoogleTest inside): it connects nothing, answers 0 and
// records, in `g_recordedConnect`, what the hook in front of it passed as
// the connection's security requirements.
//
//   NtAlpcConnectPortExFn slot = &RecordingConnect;   // the import slot a hook patches
//   g_recordedConnect = {};  (void)slot(...);  EXPECT_EQ(g_recordedConnect.calls, 1);
//
// One test thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win/alpc/alpc.h"

namespace zyn::transport::alpc::testing {

struct RecordedConnect {
  int calls = 0;
  std::vector<uint8_t> descriptor;  // self-relative bytes passed, empty for none
  const void* pointer = nullptr;
};
extern RecordedConnect g_recordedConnect;

win::NTSTATUS RecordingConnect(win::HANDLE*, const win::OBJECT_ATTRIBUTES*, const win::OBJECT_ATTRIBUTES*,
                               const win::ALPC_PORT_ATTRIBUTES*, uint32_t, const void* requirements, win::PORT_MESSAGE*,
                               size_t*, win::ALPC_MESSAGE_ATTRIBUTES*, win::ALPC_MESSAGE_ATTRIBUTES*,
                               const int64_t*) noexcept;

}  // namespace zyn::transport::alpc::testing
