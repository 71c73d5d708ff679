// platform/mapi/testing/testing.h
//
// Test hooks of the MAPI stand-in (target platform::mapi_testing): call
// counters and fault injection per method, and the record of calls made on
// a thread that does not own the session. Method names are
// "<interface>::<method>", e.g. "IMessage::SaveChanges",
// "IAttach::OpenProperty", "IMAPITable::QueryRows",
// "IMAPISession::OpenEntry", "MAPILogonEx", "MAPIInitialize". The hooks
// watch the stand-in through its call observer (internal/gate.h), installed
// when a test program that links them starts.
//
//   mapi::testing::InjectFault("IMessage::SaveChanges", mapi::MAPI_E_NO_ACCESS);
//   mapi::testing::InjectAccessViolation("MAPIInitialize");
//   EXPECT_EQ(mapi::testing::CallCount("IMessage::GetProps"), 1u);
//
// Thread rule: every function is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mapi/mapi.h"

namespace mapi::testing {

// The next `count` calls of `method` (after `skip` calls that go through)
// fail with `result` before doing anything.
void InjectFault(std::string_view method, HRESULT result, uint32_t count = 1, uint32_t skip = 0);
// The next `count` calls of `method` (after `skip` calls that go through)
// raise an access violation (0xC0000005, a read of address 0) through the
// structured-exception emulation (win::RaiseException) inside the call,
// before it does anything: a guard frame (win::TryExcept) around the call
// sees the fault; without one the process ends. Nothing the stand-in holds
// stays locked or allocated when the fault unwinds.
void InjectAccessViolation(std::string_view method, uint32_t count = 1, uint32_t skip = 0);
// Calls of `method` since the last Reset (refused ones included).
uint64_t CallCount(std::string_view method);
// Calls refused because they came from a thread that does not own the
// session. The stand-in also writes each to stderr with the method and both
// threads.
uint64_t AffinityViolations();
// The last method refused that way ("" when none).
std::string LastAffinityViolation();
// Clears counters, faults and the violation record.
void Reset();

}  // namespace mapi::testing
