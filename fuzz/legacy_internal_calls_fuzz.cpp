// Fuzzes the readers of the internal calls between legacy peers. The first
// byte picks the reader: even, the ConnectParams record (a record that
// reads whole is written again and must read back to the same values); odd,
// the server's HandleInternalCall on a zero-session call, towards a
// connection code that accepts every client (a reply that comes back must
// read as a whole record).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/legacy/internal_calls/connect_params.h"
#include "zyn/legacy/internal_calls/internal_server.h"

using namespace zyn;
using namespace zyn::legacy;
using zyn::fuzzing::Check;

namespace {

zyn::fuzzing::DroppingTracer g_tracer;

class AcceptingServer final : public IInternalCallServer {
 public:
  result_t HandleConnect(const ConnectParams&, const PeerAddressRecord&, ConnectParams* reply,
                         objptr_t<DVSession>*) noexcept override {
    reply->clientRoot = 1;
    return sOk;
  }
  result_t FindReusableSession(const PeerAddressRecord&, objptr_t<DVSession>*) noexcept override { return eNotFound; }
  void AdoptSession(DVSession*) noexcept override {}
};

void FuzzRecord(const uint8_t* data, size_t size) {
  ConnectParams params;
  uint32_t fields = 0;
  const result_t r = DeserializeConnectParams(make_range(data, size), &params, &fields);
  Check(fields <= kConnectParamsFields, "field count");
  if (ZYN_FAILED(r)) return;
  Check(fields == kConnectParamsFields, "whole record");
  std::vector<uint8_t> again;
  Check(SerializeConnectParams(params, &again) == sOk, "write");
  ConnectParams back;
  Check(DeserializeConnectParams(make_range<const uint8_t>(again.data(), again.size()), &back, &fields) == sOk,
        "read back");
  Check(back == params, "same values");
}

void FuzzServer(const uint8_t* data, size_t size) {
  AcceptingServer server;
  std::vector<uint8_t> reply;
  PeerAddressRecord own;
  const result_t r = HandleInternalCall(nullptr, server, CallerProcess{true, false, 42}, own, make_range(data, size),
                                        &g_tracer, &reply);
  if (ZYN_FAILED(r)) return;
  ConnectParams back;
  uint32_t fields = 0;
  Check(DeserializeConnectParams(make_range<const uint8_t>(reply.data(), reply.size()), &back, &fields) == sOk,
        "reply reads");
  Check(back.version == kConnectVersion, "version");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    FuzzRecord(data + 1, size - 1);
  } else {
    FuzzServer(data + 1, size - 1);
  }
  return 0;
}
