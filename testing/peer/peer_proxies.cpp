// testing/peer/peer_proxies.cpp
#include "testing/peer/peer_proxies.h"

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "testing/peer/peer_hex.h"
#include "zyn/legacy/message_receive/message_receive.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"

namespace zyn::testing {
namespace {

using legacy::dvcore::DravelObject;

// The core stand-in, loaded once and kept until the helper ends (the
// layer's records work on it).
legacy::testing::TestCore* g_core = nullptr;

// The cast makes the number print without a minus sign.
std::string Code(result_t r) { return std::to_string(static_cast<uint32_t>(r)); }

// The messages the listener objects received (entry 10 of their
// interface), each "<class>:<id>:<bytes hex>".
std::mutex g_heardLock;
// Grows for the life of the process; dl-heard reads it without emptying it.
std::vector<std::string> g_heard;  // guarded by g_heardLock
constexpr uint32_t kListenerInterface = 0x00000401u;

// Flattens a message into one word without spaces, so that dl-heard can join the words with
// blanks. Class 5, id 7 and the bytes 'h', 'i' give "5:7:6869"; without bytes it is "5:7:-".
legacy::dvcore::legacy_result_t Heard(DravelObject*, uint32_t messageClass, uint32_t messageId, DravelObject*,
                                      DravelObject*, DravelObject*, const void* buffer, const uint32_t* size) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // kSerializableMessage is compared as a pointer value before size is read, so the marker is not
  // dereferenced; such a message is recorded with no bytes.
  const size_t length = bytes != nullptr && size != nullptr && size != legacy::kSerializableMessage ? *size : 0;
  std::string line = std::to_string(messageClass) + ":" + std::to_string(messageId) + ":" +
                     ToHex(std::vector<uint8_t>(bytes, bytes + length));
  // The line is built before the lock is taken, which keeps the locked part down to the append.
  std::lock_guard<std::mutex> lock(g_heardLock);
  g_heard.push_back(std::move(line));
  return legacy::dvcore::kOk;
}

// Objects travel through the commands as decimal addresses, so a number has meaning only in the
// process that printed it and only while its object exists.
DravelObject* AsObject(uint64_t address) { return reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(address)); }

}  // namespace

// Picks the command by name and reads its arguments from `in`. Numeric arguments start at 0 and
// are still 0 when the word is missing.
std::string HandleLegacyProxies(const std::string& command, std::istringstream& in) {
  if (command == "dl-core") {
    // Repeating dl-core is harmless: the core already loaded stays in use.
    if (g_core != nullptr) return "ok";
    auto* core = new legacy::testing::TestCore;
    // g_core is set only after both steps succeed, so after a failure the other commands keep
    // answering "error 1" and dl-core can be tried again.
    if (!core->Load(ZYN_DVCORE_FOLDER) || !core->RegisterNumbered()) return "error 1";
    g_core = core;
    DravelObject* root = core->root();
    legacy::LayerPublicObjects().AcceptSystemTables({root->system, core->proxyTable(), core->proxyTable2()});
    legacy::SetLayerProxyCore({root, core->create(), core->proxyTable(), core->proxyTable2()});
    return "ok";
  }
  // Handled ahead of the g_core check, so it works without dl-core.
  if (command == "dl-die-in-call") {
    // The next legacy call this process serves ends the process under it.
    legacy::LayerManager().SetLegacyTarget(
        [](legacy::DVSession*, transport::ICallImpersonation*, range_t<const uint8_t>, std::vector<uint8_t>*) {
          ::_exit(3);
          // Not reached, because _exit ends the process at once with status 3 and runs no
          // destructors; the line gives the lambda its result.
          return sOk;
        });
    return "ok";
  }
  // Before dl-core, the commands that need the core answer "error 1" and unknown words give the
  // empty reply. A new command that needs the core has to be named here too, or it would look like
  // a word that is not a proxies command.
  if (g_core == nullptr)
    return command == "dl-object" || command == "dl-stub" || command == "dl-stubs" || command == "dl-destroy" ||
                       command == "dl-name" || command == "dl-listener" || command == "dl-heard"
               ? "error 1"
               : "";
  if (command == "dl-object") {
    uint32_t number = 0;
    in >> number;
    DravelObject* object = g_core->NewNumbered(number);
    if (object == nullptr) return "error 1";
    return "ok " + std::to_string(reinterpret_cast<uintptr_t>(object));
  }
  if (command == "dl-stub") {
    uint32_t pid = 0;
    uint64_t object = 0;
    int addRef = 0;
    in >> pid >> object >> addRef;
    // The local shared pointer keeps the records alive until the stub has been created.
    const std::shared_ptr<legacy::ProxyRecords> records = legacy::LayerProxyRecords();
    legacy::ConnectionRef* connection = nullptr;
    if (!records) return "error 1";
    if (const result_t r = legacy::AcquireProcessConnection(pid, &connection); ZYN_FAILED(r)) return "error " + Code(r);
    // The connection is held across this call and released right after it. A missing or zero
    // addRef word passes false.
    const uint64_t handle = records->CreateProxyStub(connection, AsObject(object), addRef != 0);
    (void)connection->Release();
    return "ok " + std::to_string(handle);
  }
  if (command == "dl-destroy") {
    // The core ends the object and what is below it (its stub records' closing entries run).
    uint64_t object = 0;
    in >> object;
    DravelObject* root = g_core->root();
    const auto destroy = legacy::dvcore::SystemEntry<legacy::dvcore::DestroyObjectFn>(root, legacy::dvcore::kSysDestroyObject);
    // "ok" says only that the call was made; the core's own result is the number after it.
    return "ok " + Code(static_cast<result_t>(destroy(AsObject(object))));
  }
  if (command == "dl-name") {
    // The object published under the name (remote API entry 6).
    std::string name;
    uint64_t object = 0;
    in >> name >> object;
    legacy::DravelRemoteApi api{};
    legacy::FillDravelRemoteApi(&api);
    return "ok " + Code(static_cast<result_t>(
                       api.Get<legacy::DVRegisterObjectFn>(legacy::kDVRegisterObject)(name.c_str(), AsObject(object))));
  }
  if (command == "dl-listener") {
    static legacy::dvcore::Entry internal[legacy::dvcore::kInternalTableEntries] = {};
    DravelObject* root = g_core->root();
    // A null entry marks the first use; later commands skip the registration and just create
    // another object. The table is static, so its address stays valid after the command returns.
    if (internal[legacy::dvcore::kInternalMessageReceived] == nullptr) {
      internal[legacy::dvcore::kInternalMessageReceived] = reinterpret_cast<legacy::dvcore::Entry>(&Heard);
      if (legacy::dvcore::MethodEntry<legacy::dvcore::RegisterInterfaceFn>(root, legacy::dvcore::kMethodRegisterInterface)(
              root, legacy::testing::TestCore::kNumberedPlugin, kListenerInterface, internal, nullptr, 0, nullptr, 0,
              16) != legacy::dvcore::kOk) {
        return "error 1";
      }
    }
    DravelObject* object = nullptr;
    if (g_core->create()(root, kListenerInterface, legacy::testing::TestCore::kNumberedPlugin, &object) !=
            legacy::dvcore::kOk ||
        object == nullptr) {
      return "error 1";
    }
    return "ok " + std::to_string(reinterpret_cast<uintptr_t>(object));
  }
  if (command == "dl-heard") {
    // The lock is held for the whole reply, so the count matches the words after it, as in "ok 2
    // 5:7:6869 5:8:-".
    std::lock_guard<std::mutex> lock(g_heardLock);
    std::string reply = "ok " + std::to_string(g_heard.size());
    for (const std::string& line : g_heard) reply += " " + line;
    return reply;
  }
  if (command == "dl-stubs") {
    uint64_t object = 0;
    in >> object;
    return "ok " + std::to_string(g_core->Children(AsObject(object)));
  }
  return "";
}

}  // namespace zyn::testing
