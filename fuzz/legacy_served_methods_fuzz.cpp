// Fuzzes the remote API methods a peer runs here, through the real dispatch
// against the core stand-in: the first byte picks the method, the rest are
// the call's parameter records after a 24-byte header aimed at the root.
// Words 0xA1A1A1A1A1A1A1A1, 0xB2B2B2B2B2B2B2B2 and 0xC3C3C3C3C3C3C3C3 in the
// records become a public object, a live proxy and the root, so that the
// methods get past their checks. Each input runs in a world of its own,
// torn down afterwards (every record closed, the connection's count back).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/proxies/served_methods.h"
#include "zyn/legacy/proxies/testing/served_side.h"

using namespace zyn;
using namespace zyn::legacy;
using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;
using zyn::fuzzing::Check;

// Each input loads its own root, publishes it with one local object, and makes a proxy on a single
// connection. The input's bytes are then laid out as call data, the marks in them are swapped for
// live addresses, and rpc_send_receive_server runs the call. While it runs, Environment answers
// the dispatcher and Layer stands behind the served methods. Teardown goes the other way: records
// are closed, the connection is released, the local helpers go, and the root is unloaded last.
extern "C" legacy_result_t DravelLoad(DravelObject** root, uint32_t flags, dvcore::PluginCallback callback,
                                      void* context, uint64_t value);
extern "C" legacy_result_t DravelUnload(DravelObject* root);

namespace {

// An input cannot know addresses that exist only once the objects are built, so it carries marks
// instead. Each mark is one byte repeated eight times and reads the same in either byte order.
constexpr uint64_t kObjectMark = 0xA1A1A1A1A1A1A1A1u;
constexpr uint64_t kProxyMark = 0xB2B2B2B2B2B2B2B2u;
constexpr uint64_t kRootMark = 0xC3C3C3C3C3C3C3C3u;

class Layer final : public IServedLayer {
 public:
  // Borrowed, and returned for whatever name is asked; null until the entry point sets it.
  DravelObject* named = nullptr;
  DravelObject* FindNamedObject(const char*) noexcept override { return named; }
  ConnectionRef* ConnectionToProcess(uint32_t) noexcept override { return nullptr; }
  legacy_result_t OnManagerMessage(const ServedMessage&) noexcept override { return dvcore::kOk; }
  void MarkRootPrepared() noexcept override {}
  Entry SavedRootEntry(size_t) noexcept override { return reinterpret_cast<Entry>(&Handlers); }
  static legacy_result_t Handlers(DravelObject*, const dvcore::MessageHandlerRecord*, uint32_t) { return dvcore::kOk; }
};

// Holds three borrowed pointers, which must outlive the dispatch. Publicity, the root and new
// handles come from the real set and records, while the host, token and interface questions get
// fixed answers.
class Environment final : public ILegacyCallEnvironment {
 public:
  Environment(PublicObjectSet* published, ProxyRecords* records, ConnectionRef* caller)
      : m_published(published), m_records(records), m_caller(caller) {}
  bool IsPublicObject(const DravelObject* o) noexcept override { return m_published->IsPublic(o, nullptr); }
  bool IsRemoteRootProxy(const DravelObject*) noexcept override { return false; }
  bool DescribeInterface(uint32_t, uint32_t, InterfaceMethodInfo*) noexcept override { return false; }
  const Entry* RemoteApiMethods() noexcept override { return ServedRecordMethods(); }
  DravelObject* Root() noexcept override { return m_records->root(); }
  bool EnterHost() noexcept override { return false; }
  void LeaveHost() noexcept override {}
  result_t ImpersonateClient() noexcept override { return sOk; }
  bool ImpersonateStoredToken() noexcept override { return false; }
  void RevertImpersonation() noexcept override {}
  // A handle of 0 means no stub was made and becomes eUnexpected. A stub that is made belongs to
  // the caller's connection and has to be closed before that connection's count is checked.
  result_t HandBackObject(DravelObject* object, uint64_t* handle) noexcept override {
    *handle = m_records->CreateProxyStub(m_caller, object, true);
    return *handle != 0 ? sOk : eUnexpected;
  }
  result_t SendGrownSerializable(DravelObject*, const uint8_t*, uint32_t) noexcept override { return eNotSupported; }

 private:
  PublicObjectSet* m_published;
  ProxyRecords* m_records;
  ConnectionRef* m_caller;
};

// Tries every byte offset after the header, not just multiples of eight, because a mark may begin
// anywhere in the records. With the 24-byte header and 40 bytes in all, i runs from 24 to 32. Data
// shorter than a header plus one word is left as it is.
void Replace(std::vector<uint8_t>& data, uint64_t mark, const void* object) {
  const uint64_t word = reinterpret_cast<uintptr_t>(object);
  for (size_t i = call_data::kHeaderSize; i + 8 <= data.size(); ++i) {
    uint64_t v = 0;
    std::memcpy(&v, data.data() + i, 8);
    if (v == mark) std::memcpy(data.data() + i, &word, 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0) return 0;
  DravelObject* root = nullptr;
  Check(DravelLoad(&root, 0, nullptr, nullptr, 0) == dvcore::kTrue, "load");
  auto reg = dvcore::MethodEntry<dvcore::RegisterInterfaceFn>(root, dvcore::kMethodRegisterInterface);
  for (uint32_t iface : {kProxyInterface, kStubInterface, kRootProxyInterface}) {
    Check(reg(root, kLayerPluginId, iface, nullptr, nullptr, 0, nullptr, 0, 56) == dvcore::kOk, "register");
  }
  Check(testing::RegisterLocalInterface(root), "register");
  // Two copies of the root's system table, equal in content but at different addresses. They are
  // declared outside the block below so that they outlive the records that point at them.
  std::vector<Entry> proxyTable(root->system, root->system + dvcore::kSystemTableEntries);
  std::vector<Entry> proxyTable2(proxyTable);
  auto create = dvcore::SystemEntry<dvcore::CreateObjectFn>(root, dvcore::kSysCreateObject);
  {
    // The set, the list, the peer and the records live in this inner block so that they are gone
    // before the root is unloaded. The records are declared after the three they point to and are
    // therefore destroyed first.
    PublicObjectSet published;
    published.AcceptSystemTables({root->system, proxyTable.data(), proxyTable2.data()});
    LiveObjectList live;
    testing::RecordingPeer peer;
    ProxyRecords records({root, create, proxyTable.data(), proxyTable2.data()}, &peer, &published, nullptr, &live);
    ConnectionRef* caller = ConnectionRef::Create(nullptr, 0x5151);
    Check(caller != nullptr, "connection");
    // The call is aimed at the root, so the root itself must be in the set that IsPublicObject
    // consults.
    Check(published.Add(root, nullptr) == sOk, "root public");
    DravelObject* object = testing::NewLocalObject(root, root);
    Check(object != nullptr, "object");
    Check(published.Add(object, nullptr) == sOk, "object public");
    DravelObject* proxy = nullptr;
    Check(records.CreateProxyObject(caller, root, true, {kProxyInterface, 1, 2, 0}, &proxy) == sOk, "proxy");
    Layer layer;
    layer.named = object;

    std::vector<uint8_t> data(call_data::kHeaderSize, 0);
    data.insert(data.end(), input + 1, input + size);
    call_data::Header header;
    header.target = reinterpret_cast<uintptr_t>(root);
    header.flags = call_data::kFlagRemoteApi;
    // The remainder keeps the index inside the method table whatever the byte is.
    header.method = input[0] % kRemoteApiMethodCount;
    // An input of one byte makes a call of a bare header, which must then announce no records.
    header.records = size > 1 ? 1 : 0;
    // The first two words only hold the place of the 8-byte target and are not copied. The copy
    // starts at words[2] and puts four words, 16 bytes, at offset 8, which fills the header to 24.
    const uint32_t words[] = {0, 0, header.flags, header.method, header.records, header.value};
    std::memcpy(data.data(), &header.target, 8);
    std::memcpy(data.data() + 8, &words[2], 16);
    // Runs once the data has its final size and the three objects exist; the header is already
    // written and is not scanned.
    Replace(data, kObjectMark, object);
    Replace(data, kProxyMark, proxy);
    Replace(data, kRootMark, root);
    Environment environment(&published, &records, caller);
    {
      // The scope and the dispatch get the same buffer, so it must not be resized while the scope
      // lives. The scope ends before the records are closed.
      ServingScope scope({&records, &published, caller, &layer, data.data(), data.size()});
      (void)rpc_send_receive_server(&environment, nullptr, data.data(), data.size());
    }

    // Every record the call left goes; the connection's count comes back.
    testing::CloseLiveRecords(records, live);
    Check(live.size() == 0, "records closed");
    // Gives back the reference from Create. A result of 0 means it was the last, so a record that
    // still held the connection would show here.
    Check(caller->Release() == 0, "connection count");
  }
  Check(DravelUnload(root) == dvcore::kOk, "unload");
  return 0;
}
