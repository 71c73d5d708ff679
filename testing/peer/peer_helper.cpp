// zyn_peer_helper: the second process of two-process tests. It reads command
// lines from descriptor 3 and answers each with one line, "ok ..." or
// "error <Windows error>". Binary arguments and results are hexadecimal ("-"
// for none).
//
//   pid                         ok <process id>
//   exit <code>                 ends the process with <code>, no reply
//   hang                        stops answering (sleeps until killed)
//   secret                      ok <address hex> <length>: a buffer holding "zyn peer secret"
//   fds                         ok <open descriptor numbers>
//   read-fd <n>                 ok <hex of everything readable from descriptor n>
//   wait-process <fd> <ms>      ok <wait result> for the process descriptor <fd>
//   setuid <uid>                ok: runs as <uid> (and its group) from now on, still dumpable
//   broker-start                ok: serves this process's handles to peers
//   handle-make <hex>           ok <handle>: a new in-memory file holding the bytes
//   handle-read <handle>        ok <hex>: the file's bytes from its start
//   handle-open <handle>        ok 1 when the handle names a descriptor, else ok 0
//   open-process <pid>          ok <process handle> with duplicate and query rights
//   take <process> <value>      ok <handle>: DuplicateHandle out of that process
//   close-in <process> <value>  ok: DuplicateHandle with close-source inside that process
//   put <process> <handle>      ok <value>: DuplicateHandle of an own handle into that process
//   legacy-packet <call id> <parent id> <data hex> [<handle>...]
//                               ok <packet hex>: a legacy tagged packet written by this process
//   protect <flags> <entropy> <data>   ok <blob>: CryptProtectData
//   unprotect <entropy> <blob>         ok <data>: CryptUnprotectData
//   protect-memory <data>              ok <data>: protected in place and unprotected again
//   raw <pid> <hex>             ok <error of the reply>: the bytes sent as one request to that broker
//   rpc-serve <protseq> <endpoint|->  ok <endpoint>: serves the RPC echo interface there (- : dynamic)
//   rpc-call <binding> <proc> <hex>   ok <status> <reply hex>: one echo-interface call
//   rpc-open <binding> <value>        ok <status>: opens a context (kept, with its binding) over a new binding
//   rpc-close                         ok <status>: closes the kept contexts (procedure 5) and frees them
//   ep-register <if> <major> <minor> <object> <annotation>   ok <status>: a record for every endpoint served
//   ep-unregister <if> <major> <minor> <object>              ok <status>
//   ns-forge <pid> <instance> <product short id> answer|silent   ok <status>: a framework process record
//                               claiming <pid> and <instance>, served here; "answer" serves the pid-request
//                               procedures (the call-back then names this process), "silent" never calls back
//   legacy-open <protseq> <endpoint> <identifier hex> <value>
//                               ok <result>: opens a legacy RPC context (procedure 0) for <value>, kept
//   legacy-close                ok <result>: closes the kept legacy contexts (procedure 1)
//   alpc-serve <name hex> <echo|refuse|hang> [<sddl>]  ok <status>: serves an ALPC echo port (UTF-8 name)
//   alpc-stop                          ok: stops it
//   dv-serve <identifier hex>   ok: a legacy layer serving "DVRemote:<own pid>" (framework messages
//                               answered with their payload reversed)
//   dv-connect <pid> <identifier hex>  ok: Connect to that process's layer (kept)
//   dv-call <hex>               ok <result> <reply hex>: a framework message over the kept connection
//   dv-reuse <pid> <identifier hex> <claimed pid>
//                               ok <result> <record hex>: a ReuseSession to that layer claiming
//                               <claimed pid>, from a new binding; the record as it came back
//   dl-start <identifier hex>   ok: the legacy layer of this process started through the remote API
//                               table, its framework locator serving a TestService
//   dl-publish <name>           ok: this process's root published under <name> (entry 6)
//   dl-reach <name>             ok <result>: entry 37 for <name>, the publisher's locator and its TestService (kept)
//   dl-add <a> <b>              ok <result> <sum>: Add(a, b) of the kept TestService
//   dl-check                    ok <result>: CheckConnection of the kept connection access
//   dl-calls                    ok <count>: the Add calls this process's TestService received
//   dl-files <pid>              ok <result>: framework messages on the session to <pid> answered with their
//                               bytes and their file handles' contents
//   dl-file-calls               ok <count>: the messages with handles that stub received
//   dl-seal <pid> <hex>         ok <result> <hex>: a record with the secret <hex> serialized over the
//                               transformator of the session to <pid> (its sensitive field sealed for the peer)
//   dl-open <pid> <hex>         ok <result> <hex>: the peer's sealed record restored over that session's
//                               transformator; the secret's plain bytes
//   dl-core                     ok: the core stand-in loaded and named to the layer (its records, its objects public)
//   dl-object <number>          ok <address>: an object of the core with that number property
//   dl-stub <pid> <address> <addRef>  ok <handle>: the object's stub record on the connection to <pid> (the peer's
//                               proxy made over method 3, or told of one more reference with addRef 1)
//   dl-stubs <address>          ok <count>: the object's children (its stub records)
//   dl-name <name> <address>    ok <result>: the object published under <name> (remote API entry 6)
//   dl-listener                 ok <address>: an object of the core whose interface's entry 10 records the
//                               messages it receives
//   dl-heard                    ok <count> <class>:<id>:<bytes hex>...: the messages the listeners received, in
//                               order
//   dl-destroy <address>        ok <result>: the object destroyed by the core (system entry 23)
//   dl-die-in-call              ok: the next legacy call this process serves ends it (exit code 3)
//   at-serve [default]          ok <instance id>: an ALPC common transport, started, serving a
//                               NestingService (calls back over the kept session); "default": of the
//                               default class with the native ALPC interface hidden first, so the
//                               common transport falls back to its Windows RPC channel
//   at-connect <pid> <instance> ok <result>: a session to that transport (kept; the service calls back over it)
//   at-add <a> <b>              ok <result> <sum>: Add(a, b) of the peer's service over the kept session
//   at-echo                     ok <result>: the kept session's requests answered by an EchoStub
//   at-reads <size>             ok <result>: the kept session's requests answered by <size> bytes (a FixedReplyStub)
//   at-sessions                 ok <count>: sessions of this process's ALPC transport
//   at-threads                  ok <thread id>...: the threads this process's service ran calls on
//   at-files <n>                ok <result> <reply hex>: a request "hdr" with n new memory files
//                               ("<0>", "<1>", ...) over the kept session
//   tcp-serve                   ok <port>: a TCP common transport listening on 127.0.0.1, started,
//                               serving a NestingService (calls back over the first session it admits)
//   tcp-connect <port>          ok <result>: a TCP client transport's session to 127.0.0.1:<port> (kept;
//                               the service calls back over it)
//   tcp-add <a> <b>             ok <result> <sum>: Add(a, b) of the peer's service over the kept session,
//                               else over the first admitted one
//   tcp-sessions                ok <count>: sessions of this process's TCP transports
#include <dirent.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/alpc/alpc.h"
#include "platform/win/alpc/testing/echo_server.h"
#include "platform/win/broker/broker.h"
#include "platform/win/broker/protocol.h"
#include "platform/win/core/error.h"
#include "platform/win/crypt/protect.h"
#include "platform/win/process/process.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/rpc/testing/echo_interface.h"
#include "platform/win/sync/thread_description.h"
#include "testing/fuzzing.h"
#include "testing/peer/peer_hex.h"
#include "testing/peer/peer_proxies.h"
#include "zyn/legacy/packets/packet.h"
#include "zyn/legacy/remote_manager/remote_manager.h"
#include "zyn/legacy/remote_api/testing/layer_peer.h"
#include "zyn/legacy/remote_manager/testing/legacy_peer.h"
#include "zyn/legacy/rpc_procedures/client.h"
#include "zyn/transport/alpc/transport/testing/alpc_side.h"
#include "zyn/transport/channels/channels.h"
#include "zyn/transport/tcp/testing/tcp_side.h"
#include "zyn/transport/name_service/common_data.h"
#include "zyn/transport/name_service/records.h"

namespace {

constexpr int kControl = 3;
char g_secret[] = "zyn peer secret";

std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string OpenDescriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

struct KeptContext {
  win::RPC_BINDING_HANDLE binding = nullptr;
  win::NDR_CCONTEXT context = nullptr;
};
std::vector<KeptContext> g_contexts;
win::alpc_testing::EchoServer* g_alpc = nullptr;

win::RPC_SERVER_INTERFACE RecordInterface(const std::string& uuid, uint32_t major, uint32_t minor) {
  win::RPC_SERVER_INTERFACE i{};
  i.Length = sizeof i;
  (void)win::UuidFromStringA(uuid.c_str(), &i.InterfaceId.SyntaxGUID);
  i.InterfaceId.SyntaxVersion = {static_cast<uint16_t>(major), static_cast<uint16_t>(minor)};
  return i;
}

// A pid-request procedure that never calls the verifier back.
void SilentPidRequest(win::RPC_MESSAGE*) {
  ::sleep(30);
  win::RpcRaiseException(win::RPC_S_CALL_FAILED);
}

// A framework process record claiming another process, on an endpoint of
// this one.
std::string ForgeProcessRecord(std::istringstream& in) {
  namespace ns = zyn::name_service;
  uint64_t pid = 0, instance = 0;
  uint32_t product = 0;
  std::string mode;
  in >> pid >> instance >> product >> mode;
  static win::RPC_DISPATCH_FUNCTION silent[2] = {&SilentPidRequest, &SilentPidRequest};
  static win::RPC_DISPATCH_TABLE silent_table{2, silent, 0};
  win::RPC_STATUS s = win::RpcServerUseProtseqA("ncalrpc", 1234, nullptr);
  if (s != win::RPC_S_OK) return "ok " + std::to_string(s);
  win::RPC_SYNTAX_IDENTIFIER id{};
  if (ZYN_FAILED(ns::MakeInterfaceId(ns::kProcessIfaceFixedName, ns::FormatPid(pid), product, 0, &id, nullptr))) {
    return "error 87";
  }
  const win::RPC_SERVER_INTERFACE iface =
      ns::MakeServerInterface(id, mode == "silent" ? &silent_table : ns::FrameworkPidScheme().dispatch);
  s = win::RpcServerRegisterIfEx(&iface, nullptr, nullptr, ns::kRecordInterfaceFlags, ns::kRecordMaxCalls, nullptr);
  if (s != win::RPC_S_OK) return "ok " + std::to_string(s);
  win::UUID object = ns::MakeObjectUuid(static_cast<uint32_t>(pid), instance);
  win::UUID_VECTOR objects{1, {&object}};
  win::RPC_BINDING_VECTOR* bindings = nullptr;
  s = win::RpcServerInqBindings(&bindings);
  if (s == win::RPC_S_OK) {
    s = win::RpcEpRegisterA(&iface, bindings, &objects, nullptr);
    win::RpcBindingVectorFree(&bindings);
  }
  return "ok " + std::to_string(s);
}

std::string HandleRpc(const std::string& command, std::istringstream& in) {
  using namespace win::rpc_testing;
  if (command == "ns-forge") return ForgeProcessRecord(in);
  if (command == "rpc-serve") {
    std::string protseq, endpoint;
    in >> protseq >> endpoint;
    const win::RPC_STATUS r = RegisterEcho();
    if (r != win::RPC_S_OK && r != win::RPC_S_ALREADY_REGISTERED) return "error " + std::to_string(r);
    const win::RPC_STATUS s = endpoint == "-"
                                  ? win::RpcServerUseProtseqA(protseq.c_str(), 1234, nullptr)
                                  : win::RpcServerUseProtseqEpA(protseq.c_str(), 1234, endpoint.c_str(), nullptr);
    return s == win::RPC_S_OK ? "ok " + LastEndpoint() : "error " + std::to_string(s);
  }
  if (command == "rpc-call") {
    std::string binding_text, hex;
    uint32_t proc = 0;
    in >> binding_text >> proc >> hex;
    win::RPC_BINDING_HANDLE b = nullptr;
    win::RPC_STATUS s = win::RpcBindingFromStringBindingA(binding_text.c_str(), &b);
    std::vector<uint8_t> reply;
    if (s == win::RPC_S_OK) s = Call(b, proc, zyn::testing::FromHex(hex), &reply);
    if (b != nullptr) win::RpcBindingFree(&b);
    return "ok " + std::to_string(s) + " " + zyn::testing::ToHex(reply);
  }
  if (command == "rpc-open") {
    std::string binding_text;
    uint32_t value = 0;
    in >> binding_text >> value;
    KeptContext kept;
    win::RPC_STATUS s = win::RpcBindingFromStringBindingA(binding_text.c_str(), &kept.binding);
    std::vector<uint8_t> reply;
    if (s == win::RPC_S_OK) s = Call(kept.binding, 4, U32(value), &reply);
    if (s == win::RPC_S_OK && reply.size() == 20) {
      win::NDRCContextUnmarshall(&kept.context, kept.binding, reply.data(), win::NDR_LOCAL_DATA_REPRESENTATION);
      g_contexts.push_back(kept);
    } else if (kept.binding != nullptr) {
      win::RpcBindingFree(&kept.binding);
    }
    return "ok " + std::to_string(s);
  }
  if (command == "rpc-close") {
    win::RPC_STATUS last = win::RPC_S_OK;
    for (KeptContext& kept : g_contexts) {
      uint8_t bytes[20];
      win::NDRCContextMarshall(kept.context, bytes);
      std::vector<uint8_t> reply;
      const win::RPC_STATUS s = Call(kept.binding, 5, std::vector<uint8_t>(bytes, bytes + 20), &reply);
      if (s != win::RPC_S_OK) last = s;
      win::RpcSsDestroyClientContext(&kept.context);
      win::RpcBindingFree(&kept.binding);
    }
    g_contexts.clear();
    return "ok " + std::to_string(last);
  }
  if (command == "ep-register" || command == "ep-unregister") {
    std::string if_uuid, object_text, annotation;
    uint32_t major = 0, minor = 0;
    in >> if_uuid >> major >> minor >> object_text >> annotation;
    const win::RPC_SERVER_INTERFACE i = RecordInterface(if_uuid, major, minor);
    win::UUID object{};
    (void)win::UuidFromStringA(object_text.c_str(), &object);
    win::UUID_VECTOR objects{1, {&object}};
    win::RPC_BINDING_VECTOR* bindings = nullptr;
    win::RPC_STATUS s = win::RpcServerInqBindings(&bindings);
    if (s == win::RPC_S_OK) {
      s = command == "ep-register" ? win::RpcEpRegisterA(&i, bindings, &objects, annotation.c_str())
                                   : win::RpcEpUnregister(&i, bindings, &objects);
      win::RpcBindingVectorFree(&bindings);
    }
    return "ok " + std::to_string(s);
  }
  return "error 1";
}

struct KeptLegacyContext {
  std::unique_ptr<zyn::legacy::RpcBindingObject> binding;
  win::NDR_CCONTEXT context = nullptr;
};
std::vector<KeptLegacyContext> g_legacyContexts;

std::string HandleLegacyRpc(const std::string& command, std::istringstream& in) {
  if (command == "legacy-open") {
    std::string protseq, endpoint, identifier_hex;
    uint32_t value = 0;
    in >> protseq >> endpoint >> identifier_hex >> value;
    const std::vector<uint8_t> bytes = zyn::testing::FromHex(identifier_hex);
    uint8_t identifier[16] = {};
    std::memcpy(identifier, bytes.data(), std::min<size_t>(bytes.size(), 16));
    KeptLegacyContext kept;
    zyn::result_t r = zyn::legacy::RpcComposeBinding(protseq.c_str(), protseq == "ncalrpc" ? nullptr : "127.0.0.1",
                                                     endpoint.c_str(), identifier, 0, &kept.binding);
    if (r == 0) r = zyn::legacy::rpc_init_context_handle(kept.binding.get(), &kept.context, 1, value, nullptr);
    if (r == 0) g_legacyContexts.push_back(std::move(kept));
    return "ok " + std::to_string(static_cast<uint32_t>(r));
  }
  if (command == "legacy-close") {
    for (KeptLegacyContext& kept : g_legacyContexts) {
      (void)zyn::legacy::RpcCloseContextHandle(&kept.binding, true, &kept.context);
    }
    g_legacyContexts.clear();
    return "ok 0";
  }
  return "error 1";
}

// The legacy layer of this process and its one client connection.
zyn::legacy::RemoteManager* g_dvManager = nullptr;
zyn::legacy::testing::LegacyClient* g_dvClient = nullptr;

bool ReadIdentifier(std::istringstream& in, uint8_t (&identifier)[16]) {
  std::string hex;
  in >> hex;
  const std::vector<uint8_t> bytes = zyn::testing::FromHex(hex);
  if (bytes.size() != 16) return false;
  std::copy(bytes.begin(), bytes.end(), identifier);
  return true;
}

std::string HandleLegacyLayer(const std::string& command, std::istringstream& in) {
  namespace dv = zyn::legacy;
  uint8_t identifier[16] = {};
  if (command == "dv-serve") {
    if (!ReadIdentifier(in, identifier)) return "error 87";
    if (g_dvManager == nullptr) g_dvManager = new dv::RemoteManager(dv::testing::TrivialHosts());
    dv::testing::ServeReversed(*g_dvManager);
    const zyn::result_t r = g_dvManager->InitDravel(0, nullptr, identifier);
    return r == 0 ? "ok" : "error " + std::to_string(static_cast<uint32_t>(r));
  }
  if (command == "dv-connect") {
    uint32_t pid = 0;
    in >> pid;
    if (!ReadIdentifier(in, identifier)) return "error 87";
    delete g_dvClient;
    g_dvClient = new dv::testing::LegacyClient;
    const zyn::result_t r = g_dvClient->Connect(pid, identifier);
    return r == 0 ? "ok" : "error " + std::to_string(static_cast<uint32_t>(r));
  }
  if (command == "dv-call") {
    std::string hex;
    in >> hex;
    if (g_dvClient == nullptr) return "error 1";
    std::vector<uint8_t> reply;
    const zyn::result_t r = g_dvClient->CallFramework(zyn::testing::FromHex(hex), &reply);
    return "ok " + std::to_string(static_cast<uint32_t>(r)) + " " + zyn::testing::ToHex(reply);
  }
  if (command == "dv-reuse") {
    uint32_t pid = 0;
    uint32_t claimed = 0;
    in >> pid;
    if (!ReadIdentifier(in, identifier)) return "error 87";
    in >> claimed;
    dv::testing::LegacyClient forger;
    if (const zyn::result_t r = forger.Bind(pid, identifier); r != 0) return "error " + std::to_string(r);
    dv::PeerAddressRecord record;
    record.processId = claimed;
    record.sessionId = forger.session()->ownSessionId();
    const zyn::result_t r = forger.Reuse(&record);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return "ok " + std::to_string(static_cast<uint32_t>(r)) + " " +
           zyn::testing::ToHex(std::vector<uint8_t>(bytes, bytes + sizeof record));
  }
  return "error 1";
}

// This process's legacy layer as the remote API table starts it.
zyn::legacy::testing::LayerPeer* g_layer = nullptr;

std::string HandleLegacyApi(const std::string& command, std::istringstream& in) {
  auto code = [](zyn::result_t r) { return std::to_string(static_cast<uint32_t>(r)); };
  if (command == "dl-start") {
    uint8_t identifier[16] = {};
    if (!ReadIdentifier(in, identifier)) return "error 87";
    if (g_layer == nullptr) g_layer = new zyn::legacy::testing::LayerPeer;
    const zyn::result_t r = g_layer->Start(identifier);
    return r == 0 ? "ok" : "error " + code(r);
  }
  if (g_layer == nullptr) return "error 1";
  std::string name;
  if (command == "dl-publish") {
    in >> name;
    const zyn::result_t r = g_layer->Publish(name.c_str());
    return r == 0 ? "ok" : "error " + code(r);
  }
  if (command == "dl-reach") {
    in >> name;
    return "ok " + code(g_layer->Reach(name.c_str()));
  }
  if (command == "dl-add") {
    uint32_t a = 0, b = 0, sum = 0;
    in >> a >> b;
    const zyn::result_t r = g_layer->Add(a, b, &sum);
    return "ok " + code(r) + " " + std::to_string(sum);
  }
  if (command == "dl-check") return "ok " + code(g_layer->CheckConnection());
  if (command == "dl-calls") return "ok " + std::to_string(g_layer->addCalls());
  if (command == "dl-files") {
    uint32_t pid = 0;
    in >> pid;
    return "ok " + code(g_layer->ServeFiles(pid));
  }
  if (command == "dl-file-calls") return "ok " + std::to_string(g_layer->fileCalls());
  if (command == "dl-seal" || command == "dl-open") {
    uint32_t pid = 0;
    std::string hex;
    in >> pid >> hex;
    std::vector<uint8_t> out;
    const zyn::result_t r = command == "dl-seal" ? g_layer->Seal(pid, zyn::testing::FromHex(hex), &out)
                                                 : g_layer->Open(pid, zyn::testing::FromHex(hex), &out);
    return "ok " + code(r) + " " + zyn::testing::ToHex(out);
  }
  if (std::string reply = zyn::testing::HandleLegacyProxies(command, in); !reply.empty()) return reply;
  return "error 1";
}

// This process's ALPC transport and its kept session.
struct AlpcPeer {
  explicit AlpcPeer(zyn::clsid_t transportClass) : side(&allocator, &tracer, transportClass) {}
  zyn::fuzzing::FuzzAllocator allocator;
  zyn::fuzzing::DroppingTracer tracer;
  zyn::transport::alpc::testing::AlpcSide side;
  zyn::transport::alpc::testing::NestingService service;
  zyn::objptr_t<zyn::transport::ISession> session;
};
AlpcPeer* g_alpcTransport = nullptr;

std::string HandleAlpcTransport(const std::string& command, std::istringstream& in) {
  if (command == "at-serve") {
    std::string kind;
    in >> kind;
    if (g_alpcTransport == nullptr) {
      zyn::clsid_t transportClass = zyn::transport::kAlpcTransportClassId;
      if (kind == "default") {
        zyn::transport::RegisterChannelTransports();
        win::test_hooks::SetNtdllExportHidden("NtAlpcCreatePort", true);
        transportClass = zyn::transport::kDefaultTransportClassId;
      }
      g_alpcTransport = new AlpcPeer(transportClass);
    }
    if (g_alpcTransport->side.created != 0)
      return "error " + std::to_string(static_cast<uint32_t>(g_alpcTransport->side.created));
    g_alpcTransport->side.side.Serve(zyn::remoting::testing::ITestService::uuid,
                                     static_cast<zyn::remoting::testing::ITestService*>(&g_alpcTransport->service));
    const zyn::result_t r = g_alpcTransport->side.transport->Start();
    if (r != 0) return "error " + std::to_string(static_cast<uint32_t>(r));
    return "ok " + std::to_string(g_alpcTransport->side.InstanceId());
  }
  if (g_alpcTransport == nullptr) return "error 1";
  if (command == "at-connect") {
    uint64_t pid = 0, instance = 0;
    in >> pid >> instance;
    zyn::result_t r = 0;
    g_alpcTransport->session = g_alpcTransport->side.ConnectTo(pid, instance, &r);
    g_alpcTransport->service.back.store(g_alpcTransport->session.get());
    return "ok " + std::to_string(static_cast<uint32_t>(r));
  }
  if (command == "at-add") {
    uint32_t a = 0, b = 0, sum = 0;
    in >> a >> b;
    const zyn::result_t r = zyn::transport::alpc::testing::AddThrough(g_alpcTransport->session.get(), a, b, &sum);
    return "ok " + std::to_string(static_cast<uint32_t>(r)) + " " + std::to_string(sum);
  }
  if (command == "at-echo") {
    const zyn::result_t r = zyn::transport::alpc::testing::InstallEchoStub(g_alpcTransport->session.get());
    return "ok " + std::to_string(static_cast<uint32_t>(r));
  }
  if (command == "at-reads") {
    size_t size = 0;
    in >> size;
    zyn::objptr_t<zyn::transport::alpc::testing::FixedReplyStub> stub;
    stub.reset(new zyn::transport::alpc::testing::FixedReplyStub(size));
    const zyn::result_t r = zyn::transport::alpc::testing::InstallStub(g_alpcTransport->session.get(), stub.get());
    return "ok " + std::to_string(static_cast<uint32_t>(r));
  }
  if (command == "at-files") {
    uint32_t n = 0;
    in >> n;
    zyn::objptr_t<zyn::remoting::ITransportConnection> caller;
    if (g_alpcTransport->session == nullptr ||
        g_alpcTransport->session->QueryInterface(zyn::remoting::ITransportConnection::uuid, caller.VoidRef()) != 0) {
      return "error 1";
    }
    std::vector<win::HANDLE> files;
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < n; ++i) {
      files.push_back(zyn::transport::alpc::testing::MemoryFileWith("<" + std::to_string(i) + ">"));
      values.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(files.back())));
    }
    zyn::vector_t<uint8_t> reply;
    const uint8_t header[] = {'h', 'd', 'r'};
    const zyn::result_t r = caller->SendReceiveWithFiles(header, sizeof header, values.data(), n, &reply);
    for (win::HANDLE h : files) win::CloseHandle(h);
    return "ok " + std::to_string(static_cast<uint32_t>(r)) + " " +
           zyn::testing::ToHex(std::vector<uint8_t>(reply.begin(), reply.end()));
  }
  if (command == "at-sessions") return "ok " + std::to_string(g_alpcTransport->side.Common().SessionCount());
  if (command == "at-threads") {
    std::lock_guard<std::mutex> guard(g_alpcTransport->service.lock);
    std::string out = "ok";
    for (uint64_t t : g_alpcTransport->service.threads) out += " " + std::to_string(t);
    return out;
  }
  return "error 1";
}

// This process's TCP transports (one listening, one connecting) and their sessions.
struct TcpPeer {
  zyn::fuzzing::FuzzAllocator allocator;
  zyn::fuzzing::DroppingTracer tracer;
  zyn::transport::alpc::testing::NestingService service;
  std::unique_ptr<zyn::transport::tcp::testing::TcpSide> server;
  std::unique_ptr<zyn::transport::tcp::testing::TcpSide> client;
  zyn::objptr_t<zyn::transport::ISession> session;
  std::atomic<zyn::transport::ISession*> admitted{nullptr};
};
TcpPeer* g_tcp = nullptr;

std::string Code(zyn::result_t r) { return std::to_string(static_cast<uint32_t>(r)); }

std::string HandleTcpTransport(const std::string& command, std::istringstream& in) {
  using zyn::transport::tcp::testing::TcpSide;
  if (g_tcp == nullptr) g_tcp = new TcpPeer;
  TcpPeer& p = *g_tcp;
  auto make = [&](std::unique_ptr<TcpSide>& side) {
    side = std::make_unique<TcpSide>(&p.allocator, &p.tracer);
    side->side.Serve(zyn::remoting::testing::ITestService::uuid,
                     static_cast<zyn::remoting::testing::ITestService*>(&p.service));
  };
  if (command == "tcp-serve") {
    if (p.server) return "error 1";
    make(p.server);
    p.server->authorizer->first = &p.admitted;
    const zyn::result_t r = p.server->Serve();
    if (r != 0) return "error " + Code(r);
    return "ok " + std::to_string(p.server->port);
  }
  if (command == "tcp-connect") {
    unsigned port = 0;
    in >> port;
    if (!p.client) {
      make(p.client);
      if (const zyn::result_t r = p.client->MakeClient(); r != 0) return "error " + Code(r);
    }
    zyn::result_t r = 0;
    p.session = p.client->ConnectTo(static_cast<uint16_t>(port), &r);
    p.service.back.store(p.session.get());
    return "ok " + Code(r);
  }
  if (command == "tcp-add") {
    uint32_t a = 0, b = 0, sum = 0;
    in >> a >> b;
    zyn::transport::ISession* over = p.session ? p.session.get() : p.admitted.load();
    if (!p.session && over != nullptr) p.service.back.store(over);
    const zyn::result_t r = zyn::transport::alpc::testing::AddThrough(over, a, b, &sum);
    return "ok " + Code(r) + " " + std::to_string(sum);
  }
  if (command == "tcp-sessions") {
    size_t count = 0;
    if (p.server) count += p.server->Common().SessionCount();
    if (p.client) count += p.client->Common().SessionCount();
    return "ok " + std::to_string(count);
  }
  return "error 1";
}

std::string Handle(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command.rfind("dv-", 0) == 0) return HandleLegacyLayer(command, in);
  if (command.rfind("dl-", 0) == 0) return HandleLegacyApi(command, in);
  if (command.rfind("at-", 0) == 0) return HandleAlpcTransport(command, in);
  if (command.rfind("tcp-", 0) == 0) return HandleTcpTransport(command, in);
  if (command == "pid") return "ok " + std::to_string(::getpid());
  if (command == "exit") {
    int code = 0;
    in >> code;
    std::_Exit(code);
  }
  if (command == "hang") {
    while (true) ::pause();
  }
  if (command == "secret") {
    char address[32];
    std::snprintf(address, sizeof address, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_secret)));
    return std::string("ok ") + address + " " + std::to_string(sizeof g_secret - 1);
  }
  if (command == "fds") return "ok " + OpenDescriptors();
  if (command == "read-fd") {
    int fd = -1;
    in >> fd;
    const std::string data = ReadAll(fd);
    return "ok " + zyn::testing::ToHex(std::vector<uint8_t>(data.begin(), data.end()));
  }
  if (command == "wait-process") {
    int fd = -1;
    uint32_t ms = 0;
    in >> fd >> ms;
    return "ok " + std::to_string(win::WaitForProcess(fd, ms));
  }
  auto handle_of = [](uint64_t v) { return reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(v)); };
  auto value_of = [](win::HANDLE h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); };
  auto error = [] { return "error " + std::to_string(win::GetLastError()); };
  if (command == "setuid") {
    uint32_t uid = 0;
    in >> uid;
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return "error 5";
    ::prctl(PR_SET_DUMPABLE, 1);
    return "ok";
  }
  if (command == "broker-start") {
    const uint32_t e = win::StartHandleBroker();
    return e == 0 ? "ok" : "error " + std::to_string(e);
  }
  if (command == "handle-make") {
    std::string hex;
    in >> hex;
    const std::vector<uint8_t> bytes = zyn::testing::FromHex(hex);
    const int fd = ::memfd_create("peer", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "error 8";
    win::HANDLE h = win::HandleFromDescriptor(fd, 0x120089);
    return h == nullptr ? error() : "ok " + value_of(h);
  }
  if (command == "handle-read" || command == "handle-open") {
    uint64_t v = 0;
    in >> v;
    const int fd = win::DescriptorOfHandle(handle_of(v));
    if (command == "handle-open") return fd >= 0 ? "ok 1" : "ok 0";
    if (fd < 0) return error();
    std::vector<uint8_t> data(65536);
    const ssize_t n = ::pread(fd, data.data(), data.size(), 0);
    if (n < 0) return "error 31";
    data.resize(static_cast<size_t>(n));
    return "ok " + zyn::testing::ToHex(data);
  }
  if (command == "open-process") {
    uint32_t pid = 0;
    in >> pid;
    win::HANDLE h = win::OpenProcess(win::PROCESS_DUP_HANDLE | win::PROCESS_QUERY_INFORMATION, false, pid);
    return h == nullptr ? error() : "ok " + value_of(h);
  }
  if (command == "take" || command == "close-in") {
    uint64_t process = 0, v = 0;
    in >> process >> v;
    win::HANDLE out = nullptr;
    const bool take = command == "take";
    if (!win::DuplicateHandle(handle_of(process), handle_of(v), take ? win::GetCurrentProcess() : nullptr,
                              take ? &out : nullptr, 0, false,
                              take ? win::DUPLICATE_SAME_ACCESS : win::DUPLICATE_CLOSE_SOURCE)) {
      return error();
    }
    return take ? "ok " + value_of(out) : "ok";
  }
  if (command == "put") {
    uint64_t process = 0, v = 0;
    in >> process >> v;
    win::HANDLE there = nullptr;
    if (!win::DuplicateHandle(win::GetCurrentProcess(), handle_of(v), handle_of(process), &there, 0, false,
                              win::DUPLICATE_SAME_ACCESS)) {
      return error();
    }
    return "ok " + value_of(there);
  }
  if (command == "legacy-packet") {
    uint32_t callId = 0, parentId = 0;
    std::string hex;
    in >> callId >> parentId >> hex;
    const std::vector<uint8_t> data = zyn::testing::FromHex(hex);
    std::vector<win::HANDLE> handles;
    for (uint64_t v = 0; in >> v;) handles.push_back(handle_of(v));
    zyn::legacy::RpcProtocolProcessorOut out(nullptr);
    out.SetCallIdentification(callId, parentId);
    if (!handles.empty()) out.SetFileHandles(zyn::make_range<const win::HANDLE>(handles.data(), handles.size()));
    out.SetCallData(zyn::make_range(data.data(), data.size()));
    std::vector<uint8_t> packet(out.GetPacketSize());
    if (ZYN_FAILED(out.ConstructPacket(packet.data(), packet.size()))) return "error 13";
    return "ok " + zyn::testing::ToHex(packet);
  }
  if (command == "protect" || command == "unprotect") {
    uint32_t flags = 0;
    if (command == "protect") in >> flags;
    std::string entropy_hex, data_hex;
    in >> entropy_hex >> data_hex;
    std::vector<uint8_t> entropy = zyn::testing::FromHex(entropy_hex);
    std::vector<uint8_t> data = zyn::testing::FromHex(data_hex);
    win::DATA_BLOB in_blob{static_cast<uint32_t>(data.size()), data.data()};
    win::DATA_BLOB entropy_blob{static_cast<uint32_t>(entropy.size()), entropy.data()};
    win::DATA_BLOB out{};
    const bool ok = command == "protect"
                        ? win::CryptProtectData(&in_blob, nullptr, &entropy_blob, nullptr, nullptr, flags, &out)
                        : win::CryptUnprotectData(&in_blob, nullptr, &entropy_blob, nullptr, nullptr, 0, &out);
    if (!ok) return error();
    const std::vector<uint8_t> result(out.pbData, out.pbData + out.cbData);
    win::LocalFree(out.pbData);
    return "ok " + zyn::testing::ToHex(result);
  }
  if (command == "protect-memory") {
    std::string hex;
    in >> hex;
    std::vector<uint8_t> data = zyn::testing::FromHex(hex);
    const std::vector<uint8_t> plain = data;
    if (!win::CryptProtectMemory(data.data(), static_cast<uint32_t>(data.size()), 0)) return error();
    if (!data.empty() && data == plain) return "error 13";
    if (!win::CryptUnprotectMemory(data.data(), static_cast<uint32_t>(data.size()), 0)) return error();
    return "ok " + zyn::testing::ToHex(data);
  }
  if (command == "raw") {
    uint32_t pid = 0;
    std::string hex;
    in >> pid >> hex;
    const std::vector<uint8_t> bytes = zyn::testing::FromHex(hex);
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = win::BrokerSocketName(pid);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
      ::close(s);
      return "error 2";
    }
    (void)!::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    uint8_t reply[64];
    const ssize_t n = ::recv(s, reply, sizeof reply, 0);
    ::close(s);
    win::broker::Message m;
    if (n < 0 || win::broker::DecodeMessage(std::span<const uint8_t>(reply, static_cast<size_t>(n)),
                                            win::broker::Direction::kReply, &m) != 0) {
      return "error 13";
    }
    return "ok " + std::to_string(m.error);
  }
  if (command.rfind("rpc-", 0) == 0 || command.rfind("ep-", 0) == 0 || command.rfind("ns-", 0) == 0) {
    return HandleRpc(command, in);
  }
  if (command == "legacy-open" || command == "legacy-close") return HandleLegacyRpc(command, in);
  if (command == "alpc-serve") {
    std::string nameHex, mode, sddl;
    in >> nameHex >> mode >> sddl;
    const std::vector<uint8_t> name = zyn::testing::FromHex(nameHex);
    const auto m = mode == "refuse" ? win::alpc_testing::EchoMode::kRefuse
                   : mode == "hang" ? win::alpc_testing::EchoMode::kHang
                                    : win::alpc_testing::EchoMode::kEcho;
    delete g_alpc;
    g_alpc = new win::alpc_testing::EchoServer;
    const std::u16string wide(name.begin(), name.end());
    return "ok " + std::to_string(static_cast<uint32_t>(g_alpc->Start(wide, m, sddl)));
  }
  if (command == "alpc-stop") {
    delete std::exchange(g_alpc, nullptr);
    return "ok";
  }
  if (command.rfind("rpc-", 0) == 0 || command.rfind("ep-", 0) == 0) return HandleRpc(command, in);
  return "error 1";  // ERROR_INVALID_FUNCTION: an unknown command
}

}  // namespace

int main() {
  std::string pending;
  char buffer[65536];
  while (true) {
    const size_t eol = pending.find('\n');
    if (eol != std::string::npos) {
      const std::string reply = Handle(pending.substr(0, eol)) + "\n";
      pending.erase(0, eol + 1);
      size_t done = 0;
      while (done < reply.size()) {
        const ssize_t n = ::write(kControl, reply.data() + done, reply.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 2;
        done += static_cast<size_t>(n);
      }
      continue;
    }
    const ssize_t n = ::read(kControl, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The test closed its end: leave at once. Transports this helper started
    // still have threads running, which static destructors would pull the
    // ground from under.
    if (n <= 0) std::_Exit(0);
    pending.append(buffer, static_cast<size_t>(n));
  }
}
