// The remote API methods a peer runs here, called through the real dispatch
// with call data written the way a peer writes it, against the core stand-in.
#include "zyn/legacy/proxies/served_methods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "testing/tracers.h"
#include "zyn/legacy/call_data/arguments.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/message_receive/message_receive.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/testing/dispatch_peer.h"
#include "zyn/legacy/proxies/testing/served_side.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;
using namespace call_data;

// Property the tests put on a source object and read back on the proxy or rebuilt copy, as proof
// that the state travelled through the call data and not just that the call returned success.
constexpr uint32_t kNumber = 0x20401009u;
// Objects arrive as the words of by-reference records (a plain record's
// value is not passed), each argument the address of the caller's variable.
constexpr uint32_t kObject = kByReference | kObjectPointer | kKindObject;
// The same record type as an object passed in. What makes it an out value is the method writing
// the slot; the reply copies the slot back into the caller's variable in either case, so a
// variable used for a plain object argument can change too.
constexpr uint32_t kOutObject = kObject;
constexpr uint32_t kOutU64 = kByReference | kKindU64;
// A buffer record takes two entries in the values list, its address and its size, so the list runs
// one longer than the types. For method 1 the three types kObject, kInBuffer, kOutU64 go with four
// values.
constexpr uint32_t kInBuffer = kByReference | kKindBuffer;
// The legacy form of the code for an object a peer names that is not public. Several tests tell it
// apart from kInvalidArgument, which is given for a slot or an object of the wrong sort.
constexpr legacy_result_t kRefused = static_cast<legacy_result_t>(eUnknownPublicObject);

// Makes a call value from an address. For by-reference records the address is that of the caller's
// variable, which must stay alive until Call returns, because the reply is written back through
// it.
uint64_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
DravelObject* O(uint64_t w) { return reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(w)); }

// The layer as the methods ask it, recorded.
class FakeLayer final : public IServedLayer {
 public:
  // Each lookup is recorded before it is answered, so a test can see which calls reached the layer
  // and with what text. The comparison is on whole strings: a name sent without its terminator
  // must arrive here as exactly "known", with no stray bytes after it.
  DravelObject* FindNamedObject(const char* name) noexcept override {
    names.emplace_back(name);
    return names.back() == "known" ? named : nullptr;
  }
  // Takes the count that the interface promises to the caller. Method 4 has to release it; the
  // test's final Release on the connection reaches 0 only when it did. Any process id other than
  // 42 has no connection here.
  ConnectionRef* ConnectionToProcess(uint32_t processId) noexcept override {
    if (processId != 42 || connection == nullptr) return nullptr;
    connection->Acquire();
    return connection;
  }
  // The payload is copied out at once, because the data pointer kept in the recorded message need
  // not outlive the call. A serialized message is left out of the copy, as its size is a marker
  // and not a length. The result 7 is distinct, so a test can tell that the method returned this
  // handler's answer.
  legacy_result_t OnManagerMessage(const ServedMessage& m) noexcept override {
    messages.push_back(m);
    if (m.data != nullptr && m.size != kSerializedMessageSize) {
      payload.assign(static_cast<const char*>(m.data), m.size);
    }
    return 7;
  }
  void MarkRootPrepared() noexcept override { ++prepared; }
  // Answers for the add and remove handler entries and gives null for any other index. Setting
  // `saved` to null plays a core that has no such entry.
  Entry SavedRootEntry(size_t index) noexcept override {
    return index == dvcore::kSysAddMessageHandlers || index == dvcore::kSysRemoveMessageHandlers ? saved : nullptr;
  }

  // Stored in an entry slot, which holds a plain function pointer with no room for a layer object,
  // so the records go to a static vector. That vector is shared between tests and calls: clear it
  // before a call whose records are to be checked. The result 5 marks the answer as coming from
  // here.
  static legacy_result_t SavedHandlers(DravelObject*, const dvcore::MessageHandlerRecord* records, uint32_t count) {
    handlerRecords.assign(records, records + count);
    return 5;
  }
  static inline std::vector<dvcore::MessageHandlerRecord> handlerRecords;

  DravelObject* named = nullptr;
  ConnectionRef* connection = nullptr;
  Entry saved = reinterpret_cast<Entry>(&SavedHandlers);
  std::vector<std::string> names;
  std::vector<ServedMessage> messages;
  std::string payload;
  int prepared = 0;
};

// What the root and the objects were sent through the core's message entry.
struct SentMessages {
  struct Sent {
    DravelObject* object;
    uint32_t messageClass;
    std::string data;
    uint32_t parameter;
    const void* rebuilt;  // a serializable message's rebuilt object
  };
  // Static because the hooks are plain functions in the root's table. SetUp empties it, and a test
  // that makes several calls has to clear it between them or count what has piled up.
  static inline std::vector<Sent> sent;
  static inline Entry original = nullptr;
  // Run (once) as the message is sent, before the core has it.
  static inline std::function<void(DravelObject* object, uint32_t messageClass)> during;
  // Stands in the root's message entry, notes what was sent and then passes the call on to the
  // saved entry, so the core still acts on the message and its own result comes back.
  static legacy_result_t Send(DravelObject* object, uint32_t cls, const void* data, uint32_t parameter) {
    // The hook is emptied before it runs. A message sent from inside it therefore does not start
    // it again, and a test can check afterwards that `during` is null to know that it ran.
    if (during) std::exchange(during, nullptr)(object, cls);
    std::string bytes;
    // The serialized marker is 0xFFFFFFFF, so it must be ruled out before the parameter is used as
    // a byte count; the data is then an object, not a run of bytes, and its pointer is recorded
    // instead.
    if (data != nullptr && parameter != kSerializedMessageSize) bytes.assign(static_cast<const char*>(data), parameter);
    sent.push_back({object, cls, bytes, parameter, parameter == kSerializedMessageSize ? data : nullptr});
    return reinterpret_cast<dvcore::SendMessageFn>(original)(object, cls, data, parameter);
  }
  // The whole form (entry 80), recorded the same way with its id.
  static inline Entry originalWhole = nullptr;
  // Filled by Deliver alone, while both hooks add to `sent`. The two lists line up by index only
  // when no message went through Send in between.
  static inline std::vector<uint32_t> ids;
  static legacy_result_t Deliver(DravelObject* object, uint32_t cls, uint32_t id, DravelObject* sender,
                                 DravelObject* context, DravelObject* receiver, const void* data,
                                 const uint32_t* size) {
    // Here the size comes by pointer. kSerializableMessage is a marker compared by address and
    // never read through, so it has to be tested first. Otherwise the pointed-to number is the
    // length, and a null pointer means no bytes: a size variable of 5 with "hello" records exactly
    // those five letters.
    const uint32_t parameter = size == kSerializableMessage ? kSerializedMessageSize : size != nullptr ? *size : 0;
    std::string bytes;
    if (data != nullptr && parameter != kSerializedMessageSize) bytes.assign(static_cast<const char*>(data), parameter);
    sent.push_back({object, cls, bytes, parameter, parameter == kSerializedMessageSize ? data : nullptr});
    ids.push_back(id);
    return reinterpret_cast<dvcore::DeliverMessageFn>(originalWhole)(object, cls, id, sender, context, receiver, data,
                                                                     size);
  }
};

// Sends an object's own address as its handle. That lets a test name any object the way a peer
// could, including one that is not public, which a checking converter might stop before the served
// method ever saw it.
uint64_t Identity(void*, void* object) { return reinterpret_cast<uintptr_t>(object); }
// Serializable values as the core writes them (the converters' context is the root).
result_t SerializeWithRoot(void* root, void* object, uint8_t* buffer, uint32_t size, uint32_t* written) {
  auto* r = static_cast<DravelObject*>(root);
  // The entry is looked up in the root's own method table, with the root as the first argument and
  // the object to write as the second; the converter context must therefore be the root.
  const legacy_result_t s = dvcore::MethodEntry<dvcore::SerializeFn>(r, dvcore::kMethodSerialize)(
      r, static_cast<DravelObject*>(object), buffer, size, written);
  // The too-small answer is translated to the call data's own code before the general failure
  // check. Other failures keep their number, and any code that does not count as a failure becomes
  // sOk.
  if (s == dvcore::kBufferTooSmall) return eBufferTooSmall;
  return dvcore::Failed(s) ? static_cast<result_t>(s) : sOk;
}

class ServedMethodsTest : public ::testing::Test {
 protected:
  // The side has to start first: it fills the root, records and connection that the rest of the
  // fixture reaches through references. The environment then takes plain pointers to them. The two
  // message entries are saved before they are replaced, since the hooks call the saved ones.
  void SetUp() override {
    ASSERT_TRUE(m_side.Start(ZYN_DVCORE_FOLDER, &m_peer));
    m_environment = std::make_unique<testing::ServingEnvironment>(&m_published, m_records.get(), m_caller);
    SentMessages::sent.clear();
    SentMessages::original = m_root->system[dvcore::kSysSendMessage];
    m_root->system[dvcore::kSysSendMessage] = reinterpret_cast<Entry>(&SentMessages::Send);
    SentMessages::ids.clear();
    SentMessages::originalWhole = m_root->system[dvcore::kSysDeliverMessage];
    m_root->system[dvcore::kSysDeliverMessage] = reinterpret_cast<Entry>(&SentMessages::Deliver);
  }
  // Undoes SetUp in reverse: the core gets its own message entries back, then the environment
  // goes, because it holds pointers to the records and the connection that Finish takes down. A
  // test that replaces other entries of the root must restore them itself before this runs.
  void TearDown() override {
    m_root->system[dvcore::kSysDeliverMessage] = SentMessages::originalWhole;
    m_root->system[dvcore::kSysSendMessage] = SentMessages::original;
    m_environment.reset();
    // The records a test left give their connection counts back.
    EXPECT_TRUE(m_side.Finish());
  }

  // A local object of the core (public when asked).
  DravelObject* Local(bool makePublic, DravelObject* parent = nullptr) {
    DravelObject* o = testing::NewLocalObject(m_root, parent != nullptr ? parent : m_root);
    EXPECT_NE(o, nullptr);
    // Without this step the object is real and alive but not published. A peer can still send its
    // address, which is the case the refusals are tested with.
    if (makePublic && o != nullptr) {
      EXPECT_EQ(m_published.Add(o, nullptr), sOk);
    }
    return o;
  }
  // A proxy of the records for a peer's object.
  DravelObject* Proxy() {
    DravelObject* proxy = nullptr;
    // The proxy belongs to the fixture's caller connection and sits under the root. A test that
    // still has it at the end closes it with two CloseProxyCall calls, first with true and then
    // with false; otherwise it would still be listed as live.
    EXPECT_EQ(m_records->CreateProxyObject(m_caller, m_root, true, {kProxyInterface, 0x71, 0x72, 0}, &proxy), sOk);
    return proxy;
  }

  // One remote API call as a peer sends it (objects as raw words), served
  // under a scope of the records; the reply's out values are written back.
  legacy_result_t Call(uint32_t method, std::span<const uint32_t> types, std::span<const uint64_t> values,
                       uint64_t target = 0, IServedLayer* layer = nullptr, ConnectionRef* caller = nullptr) {
    CallDataWriter writer;
    Header header;
    // A target of 0 stands for the root, so tests of methods that ignore the target can leave it
    // out.
    header.target = target != 0 ? target : W(m_root);
    header.flags = kFlagRemoteApi;
    header.method = method;
    EXPECT_EQ(writer.Begin(header), sOk);
    ArgumentConverters converters;
    converters.objectToHandle = &Identity;
    converters.serialize = &SerializeWithRoot;
    converters.context = m_root;
    EXPECT_EQ(WriteArguments(&writer, types, values, converters), sOk);
    // The dispatch works on a copy of the written bytes and puts results and out values into that
    // copy. The writer keeps its own state, which it needs afterwards to match the reply with the
    // caller's variables.
    std::vector<uint8_t> data(writer.data().begin(), writer.data().end());
    result_t r;
    {
      // The scope is opened inside Call, on whichever thread calls it, because scopes belong to a
      // thread; this lets a test run a second call from another thread. The call data range must
      // be that of the very vector being dispatched, or the methods' check that slots lie inside
      // it would refuse good calls.
      ServingScope scope(
          {m_records.get(), &m_published, caller != nullptr ? caller : m_caller, layer != nullptr ? layer : &m_layer,
           data.data(), data.size()});
      r = rpc_send_receive_server(m_environment.get(), &m_tracer, data.data(), data.size());
    }
    // The reply is applied whatever the method returned, so a refused call can also rewrite the
    // variables. For example, an object variable holding a word that names nothing public comes
    // back as null.
    EXPECT_EQ(writer.ApplyReply(make_range(data.data(), data.size()), nullptr, nullptr), sOk);
    return static_cast<legacy_result_t>(r);
  }
  // Gives 0xFFFFFFFF when the core cannot read the property, which the tests use to mean that it
  // was never set. A property that really held that number would look the same, so do not store it
  // in a test.
  uint32_t Number(DravelObject* object, uint32_t id) {
    uint32_t value = 0;
    if (dvcore::SystemEntry<dvcore::GetNumberPropertyFn>(m_root, dvcore::kSysGetNumberProperty)(object, id, &value) !=
        dvcore::kOk) {
      return 0xFFFFFFFFu;
    }
    return value;
  }

  zyn::testing::CapturingTracer m_tracer;
  testing::RecordingPeer m_peer;
  FakeLayer m_layer;
  // Must stay declared above the references that follow, which bind to its fields as the fixture
  // is constructed. They refer to the fields themselves and not to their values, so they see what
  // Start fills in later.
  testing::ServedSide m_side;
  testing::TestCore& m_core = m_side.core;
  DravelObject*& m_root = m_side.root;
  PublicObjectSet& m_published = m_side.published;
  LiveObjectList& m_live = m_side.live;
  std::unique_ptr<ProxyRecords>& m_records = m_side.records;
  ConnectionRef*& m_caller = m_side.connection;
  std::unique_ptr<testing::ServingEnvironment> m_environment;
};

// Takes method 1 through its two ways of finding an object. An object given directly wins and the
// layer is not asked; with none, a name is looked up; with neither, the call is an invalid
// argument.
TEST_F(ServedMethodsTest, GetObjectHandsTheCallerAStubByObjectOrByName) {
  DravelObject* shown = Local(true);
  DravelObject* hidden = Local(false);
  m_layer.named = shown;
  const uint32_t types[] = {kObject, kInBuffer, kOutU64};
  struct Case {
    const char* name;
    DravelObject* object;
    std::string lookup;
    bool nul;  // the name sent with its terminator
    legacy_result_t result;
    bool handle;
  } cases[] = {
      {"a public object", shown, "", false, dvcore::kOk, true},
      {"an object that is not public", hidden, "", false, kRefused, false},
      {"a published name", nullptr, "known", true, dvcore::kOk, true},
      {"a name without its NUL", nullptr, "known", false, dvcore::kOk, true},
      {"an unknown name", nullptr, "unknown", true, dvcore::kNotFound, false},
      {"neither", nullptr, "", false, dvcore::kInvalidArgument, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.lookup;
    uint64_t out = 0;
    DravelObject* object = c.object;
    // The optional terminator is sent by lengthening the size: "known" goes as 5 bytes without it
    // and 6 with it. Reading that extra byte is valid, as a std::string keeps a NUL after its last
    // character.
    const uint64_t values[] = {W(&object), W(name.data()), name.size() + (c.nul ? 1 : 0), W(&out)};
    EXPECT_EQ(Call(kMethodGetObject, types, values), c.result);
    EXPECT_EQ(out != 0, c.handle);
  }
  {
    SCOPED_TRACE("the out handle in a record that is not an out value");
    // A string's bytes lie inside the call data, but the handle written
    // there would run over the record it belongs to.
    const uint32_t textOut[] = {kObject, kInBuffer, kKindNarrowString};
    std::string name;
    char text[] = "abcdefg";
    DravelObject* object = shown;
    const uint64_t values[] = {W(&object), W(name.data()), 0, W(text)};
    EXPECT_EQ(Call(kMethodGetObject, textOut, values), dvcore::kInvalidArgument);
  }
  // One stub record of the object for the caller; the second request reuses it.
  EXPECT_EQ(m_peer.created, std::vector<uint64_t>{W(shown)});
  // Three lookups for six cases: the calls that gave an object, and the one that gave neither
  // object nor name, never asked the layer. The repeated "known" shows that both spellings of the
  // name arrive alike.
  EXPECT_EQ(m_layer.names, (std::vector<std::string>{"known", "known", "unknown"}));
}

TEST_F(ServedMethodsTest, AnAddressSlotMustLieInsideTheCallData) {
  // A peer sending numbers where the methods take addresses: nothing is
  // read or written through them.
  DravelObject* shown = Local(true);
  // A recognisable value at a real, writable address of this process. A method that did use the
  // peer's number as an address would not crash but quietly change this variable, which the check
  // after each case would show. Each case swaps one by-reference record for a plain number and
  // leaves the other arguments valid.
  uint64_t outside = 0x1111;
  StubDescription description;
  struct Case {
    const char* name;
    uint32_t method;
    std::vector<uint32_t> types;
    std::vector<uint64_t> values;
  } cases[] = {
      {"method 1: out handle as a number",
       kMethodGetObject,
       {kObject, kInBuffer, kKindU64},
       {W(&shown), 0, 0, W(&outside)}},
      {"method 1: object slot as a number",
       kMethodGetObject,
       {kKindU64, kInBuffer, kOutU64},
       {W(shown), 0, 0, W(&outside)}},
      {"method 3: description as a number",
       3,
       {kKindU64, kKindU32, kKindU64, kKindU32, kOutU64},
       {W(m_root), 0, W(&description), 32, W(&outside)}},
      {"method 9: out object as a number",
       kMethodCreateObject,
       {kKindU64, kKindU32, kKindU32, kKindU32},
       {W(&outside), testing::kLocalInterface, testing::kLocalPlugin, 0}},
      {"method 17: data as a number", kMethodRootMessage, {kKindU32, kKindU64, kKindU32}, {5, W(&outside), 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.method, c.types, c.values), dvcore::kInvalidArgument);
    EXPECT_EQ(outside, 0x1111u);
  }
  EXPECT_TRUE(SentMessages::sent.empty());
  // Catches the effects that the variable cannot show: a proxy made by method 3 or an object made
  // by method 9 would be a further child of the root.
  EXPECT_EQ(m_core.Children(m_root), 1u);  // only `shown`
}

// The refusals of methods 2 and 4 are told apart by code, and method 4 is then followed to a stub
// on a connection other than the caller's.
TEST_F(ServedMethodsTest, ReleaseAndStubForAProcessCheckWhatTheyAreGiven) {
  DravelObject* shown = Local(true);
  DravelObject* hidden = Local(false);
  DravelObject* proxy = Proxy();
  // Method 2: the core stand-in has no release entry.
  const uint32_t one[] = {kObject};
  // `shown` was never handed out, yet the answer is kNotSupported and not kRefused: a core without
  // the release entry is noticed before the caller's references are looked at. With an entry in
  // place the same call is refused, as a later test shows.
  for (auto [name, object, result] : {std::tuple{"not public", hidden, kRefused},
                                      {"the layer's proxy", proxy, dvcore::kInvalidArgument},
                                      {"the root", m_root, dvcore::kInvalidArgument},
                                      {"a core without release", shown, dvcore::kNotSupported}}) {
    SCOPED_TRACE(name);
    // A fresh variable for each call, because the reply writes into it.
    DravelObject* named = object;
    const uint64_t values[] = {W(&named)};
    EXPECT_EQ(Call(kMethodReleaseObject, one, values), result);
  }

  // Method 4: the stub on the connection to the named process.
  ConnectionRef* third = ConnectionRef::Create(nullptr, 0x6161);
  ASSERT_NE(third, nullptr);
  // From here the layer knows process 42, so id 41 below is the missing process and 42 the working
  // one.
  m_layer.connection = third;
  const uint32_t types[] = {kObject, kKindU32, kOutU64};
  // (The reply writes each object record's handle back into its variable.)
  uint64_t out = 0;
  DravelObject* named = shown;
  const uint64_t unknown[] = {W(&named), 41, W(&out)};
  EXPECT_EQ(Call(kMethodStubForProcess, types, unknown), static_cast<legacy_result_t>(eNotFound));
  named = hidden;
  const uint64_t hiddenValues[] = {W(&named), 42, W(&out)};
  EXPECT_EQ(Call(kMethodStubForProcess, types, hiddenValues), kRefused);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(named, nullptr);  // a peer's word that names nothing public is not handed back
  named = shown;
  const uint64_t known[] = {W(&named), 42, W(&out)};
  EXPECT_EQ(Call(kMethodStubForProcess, types, known), dvcore::kOk);
  DravelObject* record = m_records->FindStubRecord(shown, third);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(ProxyRecords::StubDataOf(record)->handle, out);  // the third process's proxy
  // The stub record has to go before the connection's last Release below, since the record keeps a
  // count on its connection and the result would not be 0.
  m_records->CloseStubRecord(record, true);
  m_records->CloseProxyCall(proxy, true);
  m_records->CloseProxyCall(proxy, false);
  EXPECT_EQ(third->Release(), 0);
}

// A core with a release entry (the stand-in has none): every release recorded.
struct RecordedReleases {
  static inline std::vector<DravelObject*> released;
  // Notes the object and leaves it alone, so it stays valid after its "release" and can be
  // compared, named again or handed out again.
  static legacy_result_t Release(DravelObject* object) {
    released.push_back(object);
    return dvcore::kOk;
  }
  // Starts with an empty list and puts the entry into the root's table for this object's lifetime.
  // Declaring it inside a loop gives each turn a list of its own. It must end while the root is
  // still alive, because the destructor writes to the root's table.
  explicit RecordedReleases(DravelObject* root) : m_root(root) {
    released.clear();
    m_root->system[dvcore::kSysReleaseObject] = reinterpret_cast<Entry>(&Release);
  }
  ~RecordedReleases() { m_root->system[dvcore::kSysReleaseObject] = nullptr; }
  DravelObject* m_root;
};

// Follows the count a connection keeps of the references its peer was handed: method 1 raises it,
// method 2 lowers it, and at zero or for another connection nothing reaches the core.
TEST_F(ServedMethodsTest, APeerReleasesOnlyTheReferencesItWasHanded) {
  RecordedReleases core(m_root);
  DravelObject* given = Local(true);
  DravelObject* never = Local(true);
  ConnectionRef* other = ConnectionRef::Create(nullptr, 0x6161);
  ASSERT_NE(other, nullptr);
  const uint32_t getTypes[] = {kObject, kInBuffer, kOutU64};
  const auto get = [&](DravelObject* object) {
    DravelObject* named = object;
    uint64_t out = 0;
    const uint64_t values[] = {W(&named), 0, 0, W(&out)};
    return Call(kMethodGetObject, getTypes, values);
  };
  const uint32_t one[] = {kObject};
  const auto release = [&](DravelObject* object, ConnectionRef* caller = nullptr) {
    DravelObject* named = object;
    const uint64_t values[] = {W(&named)};
    return Call(kMethodReleaseObject, one, values, 0, nullptr, caller);
  };
  ASSERT_EQ(get(given), dvcore::kOk);
  ASSERT_EQ(get(given), dvcore::kOk);
  // Two requests give two references although they share one stub record; the references are
  // counted, not the records.
  EXPECT_EQ(m_caller->givenReferences(given), 2u);
  struct Step {
    const char* name;
    DravelObject* object;
    ConnectionRef* caller;
    legacy_result_t result;
    uint32_t left;  // the caller's references to `given` afterwards
  } steps[] = {
      {"an object never handed out", never, nullptr, kRefused, 2},
      {"another connection's reference", given, other, kRefused, 2},
      {"the first reference", given, nullptr, dvcore::kOk, 1},
      {"the second reference", given, nullptr, dvcore::kOk, 0},
      {"a third that was never given", given, nullptr, kRefused, 0},
  };
  size_t releases = 0;
  // The order of the steps matters, as each expected count builds on the one before: 2, 2, 1, 0,
  // 0. The last step repeats a release that worked twice, to show that the count does not go below
  // zero.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(release(step.object, step.caller), step.result);
    if (step.result == dvcore::kOk) ++releases;
    // The expected list is `given` repeated once for each success so far. A refused step that
    // still called the core would make the list longer, and a release of the wrong object would
    // change its contents.
    EXPECT_EQ(RecordedReleases::released, std::vector<DravelObject*>(releases, given));
    EXPECT_EQ(m_caller->givenReferences(given), step.left);
  }
  EXPECT_EQ(other->givenReferences(given), 0u);
  EXPECT_EQ(other->Release(), 0);
}

TEST_F(ServedMethodsTest, TheReferencesAPeerStillHoldsGoWithItsStubRecord) {
  struct Case {
    const char* name;
    std::function<void(ProxyRecords&, ConnectionRef*, DravelObject*)> end;
    bool released;  // given back through the core (else dropped: the object is going)
  } cases[] = {
      {"the connection's rundown",
       [](ProxyRecords& records, ConnectionRef* connection, DravelObject*) {
         // The 1 is the number of stub records that went, not of references; at this point the
         // peer still holds two references through that one record.
         EXPECT_EQ(records.RundownConnection(connection, nullptr), 1u);
       },
       true},
      {"the peer closes its proxy (method 8)",
       [](ProxyRecords& records, ConnectionRef* connection, DravelObject* object) {
         DravelObject* record = records.FindStubRecord(object, connection);
         ASSERT_NE(record, nullptr);
         EXPECT_EQ(records.PeerCloseStub(W(record)), sOk);
       },
       true},
      {"the core destroys the object",
       [](ProxyRecords& records, ConnectionRef*, DravelObject* object) {
         // Goes through the root's own destroy entry, as an application would. The object is
         // already on its way out, so the remaining references must be forgotten and not released
         // into it.
         EXPECT_EQ(dvcore::SystemEntry<dvcore::DestroyObjectFn>(records.root(), dvcore::kSysDestroyObject)(object),
                   dvcore::kOk);
       },
       false},
  };
  const uint32_t getTypes[] = {kObject, kInBuffer, kOutU64};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedReleases core(m_root);
    DravelObject* object = Local(true);
    // Three references are handed out and one is released below, so the peer holds two when the
    // record ends.
    for (int i = 0; i < 3; ++i) {
      DravelObject* named = object;
      uint64_t out = 0;
      const uint64_t values[] = {W(&named), 0, 0, W(&out)};
      ASSERT_EQ(Call(kMethodGetObject, getTypes, values), dvcore::kOk);
    }
    DravelObject* named = object;
    const uint32_t one[] = {kObject};
    const uint64_t values[] = {W(&named)};
    ASSERT_EQ(Call(kMethodReleaseObject, one, values), dvcore::kOk);
    const DravelObject* record = m_records->FindStubRecord(object, m_caller);
    ASSERT_NE(record, nullptr);
    c.end(*m_records, m_caller, object);
    // One release came from the peer's own call. Where the end of the record gives references
    // back, the two still held make it three; where the core destroys the object, it stays at one.
    EXPECT_EQ(RecordedReleases::released, std::vector<DravelObject*>(c.released ? 3 : 1, object));
    EXPECT_EQ(m_caller->givenReferences(object), 0u);
    // The record may already be freed here, so its address is used for the lookup and the test
    // reads nothing through it.
    EXPECT_FALSE(m_live.IsInValidateList(record));  // the record went (the object too, in the last case)
  }
}

// The peer asks for the object again (method 1) while its stub record is
// being closed (method 8, told to the object before the record goes): the
// new record's reference is the peer's, neither released with the old
// record nor lost.
TEST_F(ServedMethodsTest, AReferenceGivenWhileTheOldRecordClosesStaysWithTheNewRecord) {
  RecordedReleases core(m_root);
  DravelObject* object = Local(true);
  const uint32_t getTypes[] = {kObject, kInBuffer, kOutU64};
  const auto get = [&] {
    DravelObject* named = object;
    uint64_t out = 0;
    const uint64_t values[] = {W(&named), 0, 0, W(&out)};
    return Call(kMethodGetObject, getTypes, values);
  };
  ASSERT_EQ(get(), dvcore::kOk);
  DravelObject* record = m_records->FindStubRecord(object, m_caller);
  ASSERT_NE(record, nullptr);
  // Starts as a failure, so the test cannot pass if the request from the other thread never ran.
  legacy_result_t again = dvcore::kInvalidArgument;
  SentMessages::during = [&](DravelObject* to, uint32_t messageClass) {
    EXPECT_EQ(to, object);
    EXPECT_EQ(messageClass, kMessageStubClosed);
    // The request comes from a second thread and is waited for inside the close. If the close held
    // a lock that method 1 needs while it tells the object, this join would never return.
    std::thread peer([&] { again = get(); });
    peer.join();
  };
  EXPECT_EQ(m_records->PeerCloseStub(W(record)), sOk);
  EXPECT_EQ(SentMessages::during, nullptr);  // the close told the object
  EXPECT_EQ(again, dvcore::kOk);
  EXPECT_EQ(RecordedReleases::released, std::vector<DravelObject*>{object});  // the old record's one
  EXPECT_EQ(m_caller->givenReferences(object), 1u);
  DravelObject* now = m_records->FindStubRecord(object, m_caller);
  EXPECT_NE(now, nullptr);
  // The new record was made while the old one still existed, so the two cannot share an address
  // and the comparison is meaningful.
  EXPECT_NE(now, record);
}

TEST_F(ServedMethodsTest, ImportStateReachesOnlyALiveProxyAndConvertsItsHandles) {
  DravelObject* proxy = Proxy();
  DravelObject* other = Proxy();
  // A state with a number and three object values: itself, another live
  // proxy, an address that is no proxy.
  DravelObject* source = Local(false);
  auto setValue = dvcore::SystemEntry<dvcore::SetValuePropertyFn>(m_root, dvcore::kSysSetValueProperty);
  ASSERT_EQ(dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(m_root, dvcore::kSysSetNumberProperty)(source, kNumber, 9),
            dvcore::kOk);
  constexpr uint32_t kSelf = 0x23200001u, kOther = 0x23200002u, kStray = 0x23200003u;
  struct Handles {
    // Writes the handles a peer would have put in the state. The object values are set to the
    // small numbers 1 to 3, which are never used as pointers but as positions, counted from one,
    // in the vector passed as context.
    static legacy_result_t Convert(DravelObject*, DravelObject* referred, uint64_t* handle, void* context) {
      *handle = static_cast<const std::vector<uint64_t>*>(context)->at(W(referred) - 1);
      return dvcore::kOk;
    }
  };
  // Value 1 becomes the self marker, 2 the address of the other proxy, and 3 the address of
  // `source`, a live object that is no proxy. On import these must turn into the proxy itself, the
  // other proxy and null.
  const std::vector<uint64_t> handles = {kSelfHandle, W(other), W(source)};
  ASSERT_EQ(setValue(source, kSelf, 1), dvcore::kOk);
  ASSERT_EQ(setValue(source, kOther, 2), dvcore::kOk);
  ASSERT_EQ(setValue(source, kStray, 3), dvcore::kOk);
  auto exportState = dvcore::SystemEntry<dvcore::ExportStateFn>(m_root, dvcore::kSysExportState);
  // The export runs twice: first with no buffer, just to learn the size, which is why that result
  // is dropped, and then into a buffer of that size.
  uint32_t needed = 0;
  (void)exportState(source, &needed, dvcore::kStateMode, nullptr, 0, nullptr, nullptr, nullptr);
  std::vector<uint8_t> state(needed);
  ASSERT_EQ(exportState(source, &needed, dvcore::kStateMode, state.data(), needed, &Handles::Convert, nullptr,
                        const_cast<std::vector<uint64_t>*>(&handles)),
            dvcore::kOk);

  const uint32_t types[] = {kKindU64, kInBuffer};
  // The first address is a live object of the wrong kind, the second no object at all. The peer
  // gets 0 for both, so the missing mark on `source` is what shows that nothing was imported.
  for (DravelObject* named : {source, O(0x4242)}) {  // no proxy, no object: 0, nothing read
    const uint64_t values[] = {W(named), W(state.data()), state.size()};
    EXPECT_EQ(Call(kMethodImportState, types, values), dvcore::kOk);
  }
  EXPECT_EQ(Number(source, kPropStateImported), 0xFFFFFFFFu);
  // A state the core refuses leaves the proxy unmarked (the peer still gets 0).
  std::vector<uint8_t> cut(state.begin(), state.end() - 1);
  // One byte short, so the core rejects it. The mark may be set only after a successful import,
  // and as the method answers 0 either way, the missing property is the one visible sign.
  const uint64_t refused[] = {W(proxy), W(cut.data()), cut.size()};
  EXPECT_EQ(Call(kMethodImportState, types, refused), dvcore::kOk);
  EXPECT_EQ(Number(proxy, kPropStateImported), 0xFFFFFFFFu);
  const uint64_t values[] = {W(proxy), W(state.data()), state.size()};
  EXPECT_EQ(Call(kMethodImportState, types, values), dvcore::kOk);
  EXPECT_EQ(Number(proxy, kNumber), 9u);
  EXPECT_EQ(Number(proxy, kPropStateImported), 1u);
  void* value = nullptr;
  auto get = dvcore::SystemEntry<dvcore::GetPointerPropertyFn>(m_root, dvcore::kSysGetPointerProperty);
  ASSERT_EQ(get(proxy, kSelf, &value), dvcore::kOk);
  EXPECT_EQ(value, proxy);
  ASSERT_EQ(get(proxy, kOther, &value), dvcore::kOk);
  EXPECT_EQ(value, other);
  ASSERT_EQ(get(proxy, kStray, &value), dvcore::kOk);
  EXPECT_EQ(value, nullptr);  // not a proxy of ours: never kept as an address
  for (DravelObject* p : {proxy, other}) {
    m_records->CloseProxyCall(p, true);
    m_records->CloseProxyCall(p, false);
  }
}

// A core whose import, or the mark after it, sets a property the proxy
// forwards: the call reaches the peer, whose own request (served here on
// another thread while this one waits) takes the proxies lock. Held across
// the import, that lock would never be had: the two sides would wait on
// each other.
struct PeerCalledDuringImport {
  static inline ProxyRecords* records = nullptr;
  static inline Entry import = nullptr;
  static inline Entry setNumber = nullptr;
  static inline bool onImport = false;  // else on the mark
  static inline std::vector<DravelObject*> reached;  // what the peer's request found live
  // Plays the peer's own request on a second thread and waits for it. LiveProxy takes the proxies
  // lock, so the join would hang if the serving thread still held it. The join also makes the
  // write to `reached` visible before the test reads it.
  static void PeerRequest(DravelObject* proxy) {
    std::thread peer([proxy] { reached.push_back(records->LiveProxy(W(proxy))); });
    peer.join();
  }
  static legacy_result_t Import(DravelObject* object, uint32_t mode, const uint8_t* bytes, uint32_t size,
                                dvcore::HandleConverterFn converter, void* context) {
    // Limited to proxies, so an import into some other object would pass straight through to the
    // core.
    if (onImport && records->IsProxy(object)) PeerRequest(object);
    return reinterpret_cast<dvcore::ImportStateFn>(import)(object, mode, bytes, size, converter, context);
  }
  static legacy_result_t SetNumber(DravelObject* object, uint32_t id, uint32_t value) {
    // Waits for the mark itself. Other number properties set on the way go straight to the core,
    // so the peer's request runs once for each call.
    if (!onImport && id == kPropStateImported && records->IsProxy(object)) PeerRequest(object);
    return reinterpret_cast<dvcore::SetNumberPropertyFn>(setNumber)(object, id, value);
  }
};

TEST_F(ServedMethodsTest, AnImportThatReachesThePeerHoldsNoLockAndKeepsTheProxy) {
  DravelObject* source = Local(false);
  ASSERT_EQ(dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(m_root, dvcore::kSysSetNumberProperty)(source, kNumber, 4),
            dvcore::kOk);
  auto exportState = dvcore::SystemEntry<dvcore::ExportStateFn>(m_root, dvcore::kSysExportState);
  uint32_t needed = 0;
  (void)exportState(source, &needed, dvcore::kStateMode, nullptr, 0, nullptr, nullptr, nullptr);
  std::vector<uint8_t> state(needed);
  // The state holds a number and no object values, so no handle converter is needed. It is
  // exported before the entries below are replaced.
  ASSERT_EQ(exportState(source, &needed, dvcore::kStateMode, state.data(), needed, nullptr, nullptr, nullptr),
            dvcore::kOk);

  PeerCalledDuringImport::records = m_records.get();
  PeerCalledDuringImport::import = std::exchange(m_root->system[dvcore::kSysImportState],
                                                 reinterpret_cast<Entry>(&PeerCalledDuringImport::Import));
  PeerCalledDuringImport::setNumber = std::exchange(m_root->system[dvcore::kSysSetNumberProperty],
                                                    reinterpret_cast<Entry>(&PeerCalledDuringImport::SetNumber));
  const uint32_t types[] = {kKindU64, kInBuffer};
  // One turn for each point at which the proxy could call its peer, with a new proxy each time so
  // that the mark from the first turn cannot satisfy the second.
  for (bool onImport : {true, false}) {
    SCOPED_TRACE(onImport ? "the import reaches the peer" : "the mark reaches the peer");
    PeerCalledDuringImport::onImport = onImport;
    PeerCalledDuringImport::reached.clear();
    DravelObject* proxy = Proxy();
    const int32_t count = m_records->ProxyCount(proxy);
    const uint64_t values[] = {W(proxy), W(state.data()), state.size()};
    EXPECT_EQ(Call(kMethodImportState, types, values), dvcore::kOk);
    // Exactly one entry: the request ran, did not block, and found the proxy live in the middle of
    // the import.
    EXPECT_EQ(PeerCalledDuringImport::reached, std::vector<DravelObject*>{proxy});
    EXPECT_EQ(Number(proxy, kNumber), 4u);
    EXPECT_EQ(Number(proxy, kPropStateImported), 1u);
    EXPECT_EQ(m_records->ProxyCount(proxy), count);  // the import's own count given back
    m_records->CloseProxyCall(proxy, true);
    m_records->CloseProxyCall(proxy, false);
  }
  // Put back by hand, as TearDown restores the two message entries and not these.
  m_root->system[dvcore::kSysImportState] = PeerCalledDuringImport::import;
  m_root->system[dvcore::kSysSetNumberProperty] = PeerCalledDuringImport::setNumber;
}

// A peer closing the proxy while its state is read in: the proxy stays until
// the import is done, then goes with its last count.
struct CloseDuringImport {
  static inline ProxyRecords* records = nullptr;
  static inline Entry import = nullptr;
  static inline bool stillLive = false;
  // The peer gives up both its hold on the proxy and its reference before the core reads the
  // state. What keeps the proxy alive after that is the count method 5 took for itself, so the
  // saved import still writes into a live object.
  static legacy_result_t Import(DravelObject* object, uint32_t mode, const uint8_t* bytes, uint32_t size,
                                dvcore::HandleConverterFn converter, void* context) {
    std::thread peer([object] {
      (void)records->PeerCloseProxy(W(object));  // method 7
      (void)records->ReleaseProxy(object);       // and the reference it held
    });
    peer.join();
    stillLive = records->LiveProxy(W(object)) == object;
    return reinterpret_cast<dvcore::ImportStateFn>(import)(object, mode, bytes, size, converter, context);
  }
};

// The content of the state does not matter here, because method 5 answers 0 whatever the import
// gives. There are no closing calls at the end: the peer's calls and the import's own count have
// already ended the proxy.
TEST_F(ServedMethodsTest, AProxyClosedDuringItsImportGoesWhenTheImportIsDone) {
  CloseDuringImport::records = m_records.get();
  CloseDuringImport::import = std::exchange(m_root->system[dvcore::kSysImportState],
                                            reinterpret_cast<Entry>(&CloseDuringImport::Import));
  DravelObject* proxy = Proxy();
  const uint8_t bytes[8] = {};
  const uint32_t types[] = {kKindU64, kInBuffer};
  const uint64_t values[] = {W(proxy), W(bytes), sizeof bytes};
  EXPECT_EQ(Call(kMethodImportState, types, values), dvcore::kOk);
  m_root->system[dvcore::kSysImportState] = CloseDuringImport::import;
  EXPECT_TRUE(CloseDuringImport::stillLive);
  // The address is now just a number to look up; the proxy must not be read after its last count
  // has gone.
  EXPECT_EQ(m_records->LiveProxy(W(proxy)), nullptr);
  EXPECT_EQ(m_live.size(), 0u);
}

// The application destroying a proxy through the core while a peer's state
// is read into it: the core's close of it waits for the import and the mark,
// which never reach a freed proxy, and the import's count leaves the proxy
// above it.
struct DestroyDuringImport {
  static inline Entry import = nullptr;
  static inline DravelObject* root = nullptr;
  // Kept outside the import because it cannot be joined there: the destroying thread waits for the
  // import, and a join inside it would leave the two waiting on each other. The test joins it once
  // the call has returned.
  static inline std::thread destroyer;
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline bool destroyed = false;  // guarded by lock
  static inline bool served = false;     // the import's call over
  static inline bool destroyedFirst = false;
  static legacy_result_t Import(DravelObject* object, uint32_t mode, const uint8_t* bytes, uint32_t size,
                                dvcore::HandleConverterFn converter, void* context) {
    destroyer = std::thread([object] {
      (void)dvcore::SystemEntry<dvcore::DestroyObjectFn>(root, dvcore::kSysDestroyObject)(object);
      std::lock_guard<std::mutex> guard(lock);
      destroyed = true;
      destroyedFirst = !served;
      changed.notify_all();
    });
    {
      // A close that does not wait for the import is over long before this.
      std::unique_lock<std::mutex> guard(lock);
      // Running into the time limit is the expected course, so this test takes about a second. The
      // wait ends early if the destroy gets through while the import is still running.
      changed.wait_for(guard, std::chrono::seconds(1), [] { return destroyed; });
    }
    return reinterpret_cast<dvcore::ImportStateFn>(import)(object, mode, bytes, size, converter, context);
  }
};

TEST_F(ServedMethodsTest, AProxyTheCoreDestroysDuringItsImportWaitsForIt) {
  DravelObject* parent = Proxy();
  // Taken before the child is made, so the comparison at the end shows that the child's count on
  // its parent was given back when the child went.
  const int32_t parentCount = m_records->ProxyCount(parent);
  DravelObject* proxy = nullptr;
  ASSERT_EQ(m_records->CreateProxyObject(m_caller, parent, true, {kProxyInterface, 0x73, 0x74, 0}, &proxy), sOk);
  DestroyDuringImport::root = m_root;
  DestroyDuringImport::import = std::exchange(m_root->system[dvcore::kSysImportState],
                                              reinterpret_cast<Entry>(&DestroyDuringImport::Import));
  const uint8_t bytes[8] = {};
  const uint32_t types[] = {kKindU64, kInBuffer};
  const uint64_t values[] = {W(proxy), W(bytes), sizeof bytes};
  EXPECT_EQ(Call(kMethodImportState, types, values), dvcore::kOk);
  {
    std::lock_guard<std::mutex> guard(DestroyDuringImport::lock);
    // Set under the lock because the destroying thread reads it there when its call ends.
    DestroyDuringImport::served = true;
  }
  // Must come before the checks and before the entry is put back: the thread may still be inside
  // the core's destroy and writes the flags as it leaves.
  DestroyDuringImport::destroyer.join();
  m_root->system[dvcore::kSysImportState] = DestroyDuringImport::import;
  EXPECT_FALSE(DestroyDuringImport::destroyedFirst);
  EXPECT_EQ(m_records->LiveProxy(W(proxy)), nullptr);
  EXPECT_EQ(m_records->ProxyCount(parent), parentCount);
  m_records->CloseProxyCall(parent, true);
  m_records->CloseProxyCall(parent, false);
  EXPECT_EQ(m_live.size(), 0u);
}

// Covers methods 9 and 10 together: they take the same records and differ in the root entry they
// use.
TEST_F(ServedMethodsTest, CreationRunsUnderAPublicTargetAndHandsTheObjectBack) {
  DravelObject* parent = Local(true);
  const uint32_t types[] = {kOutObject, kKindU32, kKindU32, kKindU32};
  for (uint32_t method : {kMethodCreateObject, kMethodCreateObjectEx}) {
    SCOPED_TRACE(method);
    uint64_t made = 0;
    const uint64_t values[] = {W(&made), testing::kLocalInterface, testing::kLocalPlugin, 0};
    // Cleared for each method so that the count of one below belongs to this call alone.
    m_peer.created.clear();
    EXPECT_EQ(Call(method, types, values, W(parent)), dvcore::kOk);
    ASSERT_EQ(m_peer.created.size(), 1u);  // the caller was asked to make its proxy
    EXPECT_NE(made, 0u);                   // what it answered
  }
  // One object for each of the two methods, counted under the given target and not under the root.
  EXPECT_EQ(m_core.Children(parent), 2u);  // the two objects (their stub records below them)
  // An unregistered interface makes nothing; a parent that is not public is refused.
  uint64_t made = 0;
  const uint64_t unknown[] = {W(&made), 0x999, testing::kLocalPlugin, 0};
  EXPECT_EQ(Call(kMethodCreateObject, types, unknown, W(parent)), dvcore::kNotFound);
  DravelObject* hidden = Local(false);
  const uint64_t values[] = {W(&made), testing::kLocalInterface, testing::kLocalPlugin, 0};
  // A target that is not public gives a different code from an argument that is not:
  // eLegacyCallRefused here, kRefused for an object inside the records.
  EXPECT_EQ(Call(kMethodCreateObject, types, values, W(hidden)), static_cast<legacy_result_t>(eLegacyCallRefused));
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(m_core.Children(hidden), 0u);
}

TEST_F(ServedMethodsTest, HandlerRecordsArePassedOnOnlyWhenEveryObjectIsPublic) {
  DravelObject* shown = Local(true);
  DravelObject* hidden = Local(false);
  // The second record names no object at all. That is allowed; the public check applies to records
  // that do name one.
  dvcore::MessageHandlerRecord records[2] = {{W(shown), 0x10, 1, {2, 3}}, {0, 0x11, 4, {5, 6}}};
  const uint32_t types[] = {kInBuffer};
  for (uint32_t method : {kMethodAddHandlers, kMethodRemoveHandlers}) {
    SCOPED_TRACE(method);
    FakeLayer::handlerRecords.clear();
    // Two records of 32 bytes and 7 more make 71 bytes; the whole records in that are 2, and the
    // rest is dropped without an error.
    std::vector<uint8_t> bytes(sizeof records + 7);  // a partial record at the end is not one
    std::memcpy(bytes.data(), records, sizeof records);
    const uint64_t values[] = {W(bytes.data()), bytes.size()};
    EXPECT_EQ(Call(method, types, values), 5u);
    ASSERT_EQ(FakeLayer::handlerRecords.size(), 2u);
    EXPECT_EQ(std::memcmp(FakeLayer::handlerRecords.data(), records, sizeof records), 0);
  }
  // The bad object is in the last record on purpose. The list is checked to its end before
  // anything is passed on, so the good first record must not reach the saved entry either.
  records[1].object = W(hidden);
  FakeLayer::handlerRecords.clear();
  const uint64_t values[] = {W(records), sizeof records};
  EXPECT_EQ(Call(kMethodAddHandlers, types, values), kRefused);
  EXPECT_TRUE(FakeLayer::handlerRecords.empty());
  // The object is cleared again below so that the records pass the public check and the missing
  // entry is what decides the result.
  m_layer.saved = nullptr;
  records[1].object = 0;
  EXPECT_EQ(Call(kMethodAddHandlers, types, values), dvcore::kNotSupported);
}

// The message-receive entry's forward served here: a message a proxy
// receives goes as the entry writes it (records by value: the class and id,
// the objects as their handles, the buffer with its size field) to method 13.
class ForwardToServed final : public IMessageReceiveLayer {
 public:
  explicit ForwardToServed(
      std::function<legacy_result_t(uint32_t, std::span<const uint32_t>, std::span<const uint64_t>)> serve)
      : m_serve(std::move(serve)) {}
  // Describes the proxy as connected, so that the message-receive entry takes the forwarding path
  // and calls Forward.
  void DescribeProxy(const DravelObject*, ProxyConnection* out) noexcept override {
    out->hasConnection = true;
    out->connected = true;
    out->peerProcessId = 42;
  }
  bool IsOwnServerObject(const DravelObject*) noexcept override { return false; }
  // Hands the method number, types and values on exactly as the entry wrote them. This ties the
  // writing side to the serving side: a change in the records of one that the other does not
  // follow fails here.
  result_t Forward(DravelObject*, uint32_t, uint32_t method, std::span<const uint32_t> types,
                   std::span<const uint64_t> values) noexcept override {
    return static_cast<result_t>(m_serve(method, types, values));
  }

 private:
  std::function<legacy_result_t(uint32_t, std::span<const uint32_t>, std::span<const uint64_t>)> m_serve;
};

// Runs each message twice, once as hand-written records and once through the real forwarding
// entry, and expects the same outcome. The message class picks the receiver: the manager's handler
// for its two classes, the call's target for the rest.
TEST_F(ServedMethodsTest, MessagesGoToTheTargetOrTheManagersHandler) {
  DravelObject* target = Local(true);
  DravelObject* sender = Local(true);
  DravelObject* hidden = Local(false);
  // With kSizeByPointer the buffer's second value is the address of the size variable and not the
  // size itself, so the values below end with W(&size) and not with 5.
  const uint32_t types[] = {kKindU32, kKindU32, kObject, kObject, kObject, kInBuffer | kSizeByPointer};
  char text[] = "hello";
  uint32_t size = 5;
  ForwardToServed forward([&](uint32_t method, std::span<const uint32_t> t, std::span<const uint64_t> v) {
    return Call(method, t, v, W(target));
  });
  struct Case {
    const char* name;
    uint32_t messageClass;
    DravelObject* sender;
    legacy_result_t result;
    size_t toTarget;
    size_t toManager;
  } cases[] = {
      {"an object's message", 0x30, sender, dvcore::kFalse, 1, 0},
      {"the manager's class", kMessageManager, sender, 7, 0, 1},
      {"a global message", kMessageRemoteGlobal, nullptr, 7, 0, 1},
      {"a sender that is not public", 0x30, hidden, kRefused, 0, 0},
  };
  for (const Case& c : cases) {
    // The records as a peer may write them (objects and buffer by
    // reference), and as the message-receive entry forwards (by value).
    for (const bool forwarded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (forwarded ? ", forwarded" : ""));
      SentMessages::sent.clear();
      SentMessages::ids.clear();
      m_layer.messages.clear();
      m_layer.payload.clear();
      // Set afresh on every turn, since the reply to the previous call may have written to these
      // variables.
      DravelObject* from = c.sender;
      DravelObject* none = nullptr;
      DravelObject* to = target;
      const uint64_t values[] = {c.messageClass, 9, W(&from), W(&none), W(&to), W(text), W(&size)};
      const legacy_result_t r =
          forwarded ? static_cast<legacy_result_t>(Proxy_MsgReceive(&forward, &m_tracer, target, c.messageClass, 9,
                                                                    c.sender, nullptr, target, text, &size))
                    : Call(kMethodMessage, types, values, W(target));
      EXPECT_EQ(r, c.result);
      ASSERT_EQ(SentMessages::sent.size(), c.toTarget);
      ASSERT_EQ(m_layer.messages.size(), c.toManager);
      if (c.toTarget != 0) {
        EXPECT_EQ(SentMessages::sent[0].object, target);
        EXPECT_EQ(SentMessages::sent[0].data, "hello");
        // The message must arrive through the whole-message entry; the shorter one carries no id,
        // and the list would be empty.
        EXPECT_EQ(SentMessages::ids, std::vector<uint32_t>{9}) << "the whole message, with its id";
      }
      if (c.toManager != 0) {
        EXPECT_EQ(m_layer.messages[0].messageId, 9u);
        EXPECT_EQ(m_layer.messages[0].sender, c.sender);
        EXPECT_EQ(m_layer.messages[0].context, nullptr);
        EXPECT_EQ(m_layer.messages[0].receiver, target);
        EXPECT_EQ(m_layer.payload, "hello");
      }
    }
  }
  // Forwarded without a buffer or objects: none arrives (nothing is read in
  // their place).
  m_layer.messages.clear();
  EXPECT_EQ(
      Proxy_MsgReceive(&forward, &m_tracer, target, kMessageManager, 9, nullptr, nullptr, nullptr, nullptr, nullptr),
      7);
  ASSERT_EQ(m_layer.messages.size(), 1u);
  EXPECT_EQ(m_layer.messages[0].data, nullptr);
  EXPECT_EQ(m_layer.messages[0].receiver, nullptr);
}

TEST_F(ServedMethodsTest, TheRootIsPreparedAskedToCloseAndSentTheCallersData) {
  // Methods 15 and 16 take no arguments of their own; a single zero is sent along and ignored.
  const uint32_t none[] = {kKindU32};
  const uint64_t zero[] = {0};
  EXPECT_EQ(Call(kMethodRootPrepared, none, zero), dvcore::kOk);
  EXPECT_EQ(m_layer.prepared, 1);
  EXPECT_EQ(Call(kMethodCloseRequest, none, zero), dvcore::kOk);
  ASSERT_EQ(SentMessages::sent.size(), 1u);
  EXPECT_EQ(SentMessages::sent[0].object, m_root);
  EXPECT_EQ(SentMessages::sent[0].messageClass, kMessagePeerRunDown);

  const uint32_t types[] = {kKindU32, kInBuffer};
  char data[] = "abc";
  // The address is valid and only the size is 0, so the size alone decides that there is nothing
  // to send.
  const uint64_t empty[] = {0x44, W(data), 0};
  EXPECT_EQ(Call(kMethodRootMessage, types, empty), dvcore::kOk);
  EXPECT_EQ(SentMessages::sent.size(), 1u);  // no data: nothing sent
  const uint64_t values[] = {0x44, W(data), 3};
  EXPECT_EQ(Call(kMethodRootMessage, types, values), dvcore::kOk);
  ASSERT_EQ(SentMessages::sent.size(), 2u);
  EXPECT_EQ(SentMessages::sent[1].messageClass, 0x44u);
  EXPECT_EQ(SentMessages::sent[1].data, "abc");

  // Without a layer the methods that need it refuse.
  ServingScope scope({m_records.get(), &m_published, m_caller, nullptr, nullptr, 0});
  using One = legacy_result_t (*)(uint64_t);
  // Called straight from the table, because Call always supplies a layer. It runs under the scope
  // opened just above, whose layer is null, and is refused before the root is marked.
  EXPECT_EQ(reinterpret_cast<One>(ServedRecordMethods()[kMethodRootPrepared])(0),
            static_cast<legacy_result_t>(eLegacyNoConnection));
  EXPECT_EQ(m_layer.prepared, 1);
}

TEST_F(ServedMethodsTest, ASerializableMessageCarriesTheObjectTheDispatchRebuilt) {
  DravelObject* target = Local(true);
  DravelObject* carried = Local(false);
  ASSERT_EQ(
      dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(m_root, dvcore::kSysSetNumberProperty)(carried, kNumber, 0x66),
      dvcore::kOk);
  DravelObject* none = nullptr;
  const uint32_t types[] = {kKindU32, kKindU32, kObject, kObject, kObject, kByReference | kKindSerializable};
  // A serializable value is the address of the object itself, while the three object records
  // before it take the address of a variable. `carried` is not public and need not be: it travels
  // as bytes, and no handle to it is sent.
  const uint64_t values[] = {0x31, 2, W(&none), W(&none), W(&none), W(carried)};
  EXPECT_EQ(Call(kMethodSerializableMessage, types, values, W(target)), dvcore::kFalse);  // nobody took it
  ASSERT_EQ(SentMessages::sent.size(), 1u);
  EXPECT_EQ(SentMessages::sent[0].object, target);
  EXPECT_EQ(SentMessages::sent[0].parameter, kSerializedMessageSize);
  auto* rebuilt = static_cast<DravelObject*>(const_cast<void*>(SentMessages::sent[0].rebuilt));
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, carried);  // a copy made from the bytes
  // The number proves that the copy was filled from the sent bytes; a new but empty object would
  // have passed the two checks before this one.
  EXPECT_EQ(Number(rebuilt, kNumber), 0x66u);
  // A number a peer sends where the serializable record belongs is never read through.
  SentMessages::sent.clear();
  uint64_t bait = 0x7777;
  // The same call with a plain number in place of the last record. It points at readable memory,
  // so only the check of where the slot came from can refuse it, and it must do so before the
  // target is sent anything.
  const uint32_t forged[] = {kKindU32, kKindU32, kObject, kObject, kObject, kKindU64};
  const uint64_t forgedValues[] = {0x31, 2, W(&none), W(&none), W(&none), W(&bait)};
  EXPECT_EQ(Call(kMethodSerializableMessage, forged, forgedValues, W(target)), dvcore::kInvalidArgument);
  EXPECT_TRUE(SentMessages::sent.empty());
}

}  // namespace
}  // namespace zyn::legacy
