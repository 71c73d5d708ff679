// Fuzzes the server-side checks of legacy calls. The first byte picks the
// routine: 0 the framework-message check, 1 the body of procedure 4 (a V3
// request), 2 the body of procedure 5 (a tagged packet). The layer behind
// the routines knows one session (own id 7) whose values the fuzzer cannot
// know, so every call on it must be refused; zero-session internal calls are
// answered with an empty reply.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/legacy/server_entry/server_entry.h"

using namespace zyn;
using namespace zyn::legacy;
using zyn::fuzzing::Check;

namespace {

zyn::fuzzing::DroppingTracer g_tracer;

class OneSession final : public ILegacyServerContext {
 public:
  OneSession() {
    RemoteProcessAddress address;
    Check(DVSession::Create(address, "fuzz", nullptr, &m_session) == sOk, "session");
    m_session->SetPeerValues(0x0123456789ABCDEFull, 0x0FEDCBA987654321ull);
    m_session->ExchangeState(4);
  }
  result_t FindSessionById(uint64_t id, objptr_t<DVSession>* out) noexcept override {
    if (id != 7) return eNotFound;
    *out = m_session;
    return sOk;
  }
  result_t ServeInternalCall(DVSession* session, win::RPC_BINDING_HANDLE, range_t<const uint8_t>,
                             std::vector<uint8_t>*) noexcept override {
    return session == nullptr ? sOk : eInvalidArgument;
  }
  result_t ServeLegacyCall(DVSession*, win::RPC_BINDING_HANDLE, range_t<const uint8_t>,
                           std::vector<uint8_t>*) noexcept override {
    Check(false, "a legacy call passed the checks");
    return eUnexpected;
  }
  result_t ServeFrameworkMessage(DVSession*, win::RPC_BINDING_HANDLE, range_t<const uint8_t>, HandleVector*,
                                 std::vector<uint8_t>*) noexcept override {
    Check(false, "a framework message passed the checks");
    return eUnexpected;
  }

 private:
  objptr_t<DVSession> m_session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static OneSession context;
  const uint8_t which = data[0] % 3;
  const range_t<const uint8_t> rest = make_range(data + 1, size - 1);
  if (which == 0) {
    range_t<const uint8_t> payload;
    if (CheckFrameworkMessage(rest, "fuzz", &g_tracer, &payload) == sOk) {
      Check(payload.begin() >= rest.begin() && payload.end() <= rest.end(), "payload inside");
    }
  } else if (which == 1) {
    std::vector<uint8_t> reply;
    (void)ServeV3Request(context, nullptr, rest, &reply, &g_tracer);
  } else {
    RpcProtocolProcessorIn reader(&g_tracer, nullptr, false);
    if (reader.ParsePacket(rest.begin(), rest.size()) != sOk) return 0;
    RpcProtocolProcessorOut writer(&g_tracer);
    (void)ServeV4Request(context, nullptr, reader, writer, &g_tracer);
  }
  return 0;
}
