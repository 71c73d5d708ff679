// Fuzz target of what the name services read from other processes: the
// first input byte picks the reader, the rest is its input.
//   0, 1  the pid-request message in its 28-byte and 24-byte forms: a read
//         that succeeds wrote back gives the same leading bytes; a failed
//         read has one of the two refusal statuses.
//   2     an object UUID (16 bytes): one that reads back as a framework
//         record writes the same bytes again.
//   3     a record's string binding: an owner pid read from it is a whole
//         decimal number, non-zero, and the binding holds its digits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "testing/fuzzing.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/transport/name_service/common_data.h"
#include "zyn/transport/name_service/records.h"

namespace {

namespace ns = zyn::name_service;
using zyn::fuzzing::Check;

void Message(const uint8_t* data, size_t size, uint32_t form) {
  ns::PidRequestMessage m;
  const win::RPC_STATUS s = ns::ParsePidRequestMessage(data, size, form, &m);
  if (s != 0) {
    Check(s == ns::kRaiseNoMessage || s == ns::kRaiseBadMessage, "refusal status");
    Check(size < form || size < 4 || (data[0] | data[1] | data[2] | data[3]) == 0, "refused a whole message");
    return;
  }
  Check(size >= form && m.marker != 0, "accepted a short message");
  uint8_t back[ns::kPidRequestMessageSize] = {};
  ns::WritePidRequestMessage(m, form, back);
  Check(std::memcmp(back, data, form) == 0, "message round trip");
}

void ObjectUuid(const uint8_t* data, size_t size) {
  if (size < 16) return;
  const win::UUID u = ns::UuidFromBytes(data);
  uint32_t pid = 0;
  uint64_t instance = 0;
  if (!ns::ReadObjectUuid(u, &pid, &instance)) return;
  uint8_t back[16];
  ns::UuidToBytes(ns::MakeObjectUuid(pid, instance), back);
  Check(std::memcmp(back, data, 16) == 0, "object UUID round trip");
  (void)zyn::legacy::LegacyObjectInstance(u);
}

void Binding(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t pid = 0;
  if (!zyn::legacy::ParseOwnerPid(text, &pid)) return;
  Check(pid != 0, "pid 0 accepted");
  Check(text.find(std::to_string(pid)) != std::string_view::npos, "pid digits in the binding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 4) {
    case 0:
      Message(body, n, ns::kPidRequestMessageSize);
      break;
    case 1:
      Message(body, n, ns::kLegacyPidRequestMessageSize);
      break;
    case 2:
      ObjectUuid(body, n);
      break;
    default:
      Binding(body, n);
      break;
  }
  return 0;
}
