// The stand-in core and remote module, loaded by their literal names the way
// the legacy loaders load them, and the legacy trace path through them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win/module/module.h"
#include "testing/tracers.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/trace_relay/trace_relay.h"

namespace zyn::legacy::dvcore {
namespace {

// The bridge's view of the root is the prefix of every core object.
static_assert(offsetof(DravelObject, methods) == offsetof(zyn::host::LegacyRoot, methods));
// Together with the assert above, this fixes both field offsets, so the trace test may reinterpret
// a DravelObject as the bridge's LegacyRoot. A field moved in either struct stops the build
// instead of misdirecting calls.
static_assert(offsetof(DravelObject, system) == offsetof(zyn::host::LegacyRoot, entries));

constexpr ObjectConverterFn kNoConverter = nullptr;
constexpr PropertyFilterFn kNoFilter = nullptr;
constexpr HandleConverterFn kNoHandles = nullptr;
void* const kNoContext = nullptr;

// Widens char by char with no decoding, so the result is right for ASCII text such as these file
// names; a multi-byte character would become several code units.
std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// "<folder>\<name>", the literal form the loaders build.
std::u16string ModulePath(const char* name) { return Utf16(std::string(ZYN_DVCORE_FOLDER) + "\\" + name); }

// SetUp only maps dvcore.dll and finds its two exports; a test starts the core itself through Load
// or m_load. TearDown unloads whatever root holds at the end, so a test that unloads by hand has
// to null root first.
class DvCore : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = win::LoadLibraryExW(ModulePath("dvcore.dll").c_str(), nullptr, 8);
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // root and m_module for null.
    ASSERT_NE(m_module, nullptr);
    m_load = reinterpret_cast<DravelLoadFn>(win::GetProcAddress(m_module, "DravelLoad"));
    m_unload = reinterpret_cast<DravelUnloadFn>(win::GetProcAddress(m_module, "DravelUnload"));
    ASSERT_NE(m_load, nullptr);
    ASSERT_NE(m_unload, nullptr);
  }
  void TearDown() override {
    // The core is ended before its library is released, because m_unload points into that library.
    if (root != nullptr) {
      EXPECT_EQ(m_unload(root), kOk);
    }
    if (m_module != nullptr) win::FreeLibrary(m_module);
  }
  void Load() { ASSERT_EQ(m_load(&root, 0x10020, nullptr, nullptr, 0), kTrue); }

  // The object supplies both the table and the first argument, like a call through a vtable. Fn is
  // named by hand and must match the entry's real signature, since the table holds untyped Entry
  // pointers and the compiler can't check the choice.
  template <typename Fn, typename... Args>
  legacy_result_t Sys(DravelObject* object, size_t entry, Args... args) {
    return SystemEntry<Fn>(object, entry)(object, args...);
  }
  template <typename Fn, typename... Args>
  legacy_result_t Method(size_t entry, Args... args) {
    return MethodEntry<Fn>(root, entry)(root, args...);
  }

  DravelObject* root = nullptr;
  win::HMODULE m_module = nullptr;
  DravelLoadFn m_load = nullptr;
  DravelUnloadFn m_unload = nullptr;
};

// What the core calls on objects of a registered interface.
struct Events {
  // Shared by all tests in the process, so a test that compares the whole log clears it first.
  static inline std::vector<std::string> log;
  // Reached when an object is completed, not when it is created: the message test creates two
  // objects, completes one and finds a single "init".
  static legacy_result_t Initialised(DravelObject*) {
    log.push_back("init");
    return kOk;
  }
  static legacy_result_t Closing(DravelObject* o) {
    log.push_back("close " + std::to_string(*static_cast<uint32_t*>(o->data)));
    return kOk;
  }
  static legacy_result_t Message(DravelObject* o, uint32_t cls, uint32_t id, DravelObject* sender,
                                 DravelObject* context, DravelObject* receiver, const void* buffer,
                                 const uint32_t* size) {
    // The first number is the tag of the object that got the message, then come class and size,
    // with a null size logged as 0. Tag 2, class 5 and size 9 give "msg 2 5 9".
    std::string line = "msg " + std::to_string(*static_cast<uint32_t*>(o->data)) + " " + std::to_string(cls) + " " +
                       std::to_string(size != nullptr ? *size : 0);
    // The whole form's fields, when there are any.
    if (id != 0 || sender != nullptr || context != nullptr || receiver != nullptr) {
      // Objects are logged by tag, with a dash for null. The buffer is read by its given size, not
      // up to a terminator, so it is copied only when both pointers are there.
      auto tag = [](DravelObject* x) { return x != nullptr ? std::to_string(*static_cast<uint32_t*>(x->data)) : "-"; };
      line += " id " + std::to_string(id) + " " + tag(sender) + " " + tag(context) + " " + tag(receiver) + " " +
              (buffer != nullptr && size != nullptr ? std::string(static_cast<const char*>(buffer), *size) : "");
    }
    log.push_back(line);
    return kOk;
  }
  // Static storage keeps the pointer handed to RegisterInterface good for the whole process.
  // Entries not set here stay null, and each handler has to be called back with the exact
  // signature it had before the cast.
  static Entry* Table() {
    static Entry table[kInternalTableEntries] = {};
    table[kInternalObjectInitialised] = reinterpret_cast<Entry>(&Initialised);
    table[kInternalObjectClosing] = reinterpret_cast<Entry>(&Closing);
    table[kInternalMessageReceived] = reinterpret_cast<Entry>(&Message);
    return table;
  }
};

constexpr uint32_t kPlugin = 12345;
constexpr uint32_t kIface = 0x82000000u;
constexpr uint32_t kFieldProp = 0x215000C0u;

void RegisterTestInterface(DravelObject* root) {
  // The property's field starts at offset 0x20 of the data, clear of the tag that NewObject writes
  // into bytes 0 to 3.
  static const PropertyEntry properties[] = {{kFieldProp, 0x20, 4, 1, nullptr, nullptr, {}}};
  ASSERT_EQ(MethodEntry<RegisterInterfaceFn>(root, kMethodRegisterInterface)(root, kPlugin, kIface, Events::Table(),
                                                                             nullptr, 0, properties, 1, 56),
            kOk);
}

// The entry comes from root's table but is called on parent, which makes the new object a child of
// parent. The tag goes where the Events handlers read it. A failed creation is recorded and
// returns null, so callers that need the object must check.
DravelObject* NewObject(DravelObject* root, DravelObject* parent, uint32_t tag) {
  DravelObject* o = nullptr;
  EXPECT_EQ(SystemEntry<CreateObjectFn>(root, kSysCreateObject)(parent, kIface, kPlugin, &o), kOk);
  if (o != nullptr) *static_cast<uint32_t*>(o->data) = tag;
  return o;
}

TEST_F(DvCore, LoadsByItsLiteralNameAndCallsThePluginCallback) {
  struct Seen {
    DravelObject* root = nullptr;
    int calls = 0;
  } seen;
  // The lambda captures nothing, since it has to convert to a plain function pointer; its state
  // travels through the context pointer instead.
  auto callback = [](DravelObject* r, void* context) -> legacy_result_t {
    auto* s = static_cast<Seen*>(context);
    s->root = r;
    ++s->calls;
    return kOk;
  };
  ASSERT_EQ(m_load(&root, 0x10000, callback, &seen, 0), kTrue);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.root, root);
  // One core per process.
  DravelObject* second = nullptr;
  EXPECT_EQ(m_load(&second, 0, nullptr, nullptr, 0), kAlreadyExists);
  // A callback's failure unloads again.
  EXPECT_EQ(m_unload(root), kOk);
  // Without this, TearDown would unload the same root a second time.
  root = nullptr;
  auto refuse = [](DravelObject*, void*) -> legacy_result_t { return 0x80000045u; };
  EXPECT_EQ(m_load(&second, 0, refuse, nullptr, 0), 0x80000045u);
  EXPECT_EQ(second, nullptr);
  // Loading once more shows that the refused attempt left no core behind; otherwise this would get
  // kAlreadyExists.
  Load();
}

TEST_F(DvCore, PropertyBag) {
  Load();
  int target = 0;
  EXPECT_EQ(Sys<SetPointerPropertyFn>(root, kSysSetPointerProperty, kPropServiceLocator, static_cast<void*>(&target)),
            kOk);
  void* p = nullptr;
  EXPECT_EQ(Sys<GetPointerPropertyFn>(root, kSysGetPointerProperty, kPropServiceLocator, &p), kOk);
  EXPECT_EQ(p, &target);
  EXPECT_EQ(Sys<SetNumberPropertyFn>(root, kSysSetNumberProperty, 0x20401009u, 12345u), kOk);
  uint32_t n = 0;
  EXPECT_EQ(Sys<GetNumberPropertyFn>(root, kSysGetNumberProperty, 0x20401009u, &n), kOk);
  EXPECT_EQ(n, 12345u);
  EXPECT_EQ(Sys<SetNumberPropertyFn>(root, kSysSetNumberProperty, 0x20901003u, 1u), kInvalidArgument);  // a string id
  const std::u16string path = u"C:\\add-in\\zyn.dll";
  EXPECT_EQ(Sys<SetStringPropertyFn>(root, kSysSetStringProperty, 0x20901003u, path.c_str(),
                                     static_cast<uint32_t>(path.size()), 1200u),
            kOk);
  char16_t buffer[64];
  uint32_t length = 0;
  // Four units can't hold the 17 of the path, so the call fails, but it still reports the length
  // needed, counted without the terminator.
  EXPECT_EQ(Sys<GetStringPropertyFn>(root, kSysGetStringProperty, 0x20901003u, buffer, 4u, &length), kBufferTooSmall);
  EXPECT_EQ(length, path.size());
  EXPECT_EQ(Sys<GetStringPropertyFn>(root, kSysGetStringProperty, 0x20901003u, buffer, 64u, &length), kOk);
  // Building the string from the bare buffer relies on the core having written a terminator.
  EXPECT_EQ(std::u16string(buffer), path);
  EXPECT_EQ(Sys<GetNumberPropertyFn>(root, kSysGetNumberProperty, 0x20400777u, &n), kNotFound);
  // The trace level: set through configuration key 16384 (entry 32), read
  // as property 0x20E000E3 (entry 4).
  EXPECT_EQ(Sys<GetNumberPropertyFn>(root, kSysGetNumberProperty, kPropTraceLevel, &n), kOk);
  EXPECT_EQ(n, 500u);
  EXPECT_EQ(Sys<ConfigureFn>(root, kSysConfigure, kConfigTraceLevel, 300u, 0u), kOk);
  EXPECT_EQ(Sys<GetNumberPropertyFn>(root, kSysGetNumberProperty, kPropTraceLevel, &n), kOk);
  EXPECT_EQ(n, 300u);
  EXPECT_EQ(Sys<ConfigureFn>(root, kSysConfigure, 1u, 300u, 0u), kInvalidArgument);
}

TEST_F(DvCore, InterfacesObjectsChildrenAndMessages) {
  Load();
  Events::log.clear();
  RegisterTestInterface(root);
  // The same plugin and interface are enough for a duplicate: table, properties and the last
  // number all differ from the first registration, and it is still refused.
  EXPECT_EQ(
      Method<RegisterInterfaceFn>(kMethodRegisterInterface, kPlugin, kIface, nullptr, nullptr, 0u, nullptr, 0u, 8u),
      kAlreadyExists);
  DravelObject* none = nullptr;
  EXPECT_EQ(Sys<CreateObjectFn>(root, kSysCreateObject, 0x81000000u, kPlugin, &none), kNotFound);

  DravelObject* parent = NewObject(root, root, 1);
  DravelObject* child = NewObject(root, parent, 2);
  ASSERT_TRUE(parent && child);
  // Objects share the root's system table, which is why NewObject may take an entry from root and
  // call it on another object.
  EXPECT_EQ(parent->system, root->system);
  EXPECT_EQ(Sys<CompleteObjectFn>(parent, kSysCompleteObject), kOk);
  // The table's field property lives at offset 0x20 of the data.
  EXPECT_EQ(Sys<SetNumberPropertyFn>(parent, kSysSetNumberProperty, kFieldProp, 0xABCDu), kInvalidArgument);
  const uint32_t value = 0xABCD;
  EXPECT_EQ(Sys<SetValuePropertyFn>(parent, kSysSetValueProperty, 0x2060100Bu, uint64_t{0}), kOk);
  ASSERT_EQ(SystemEntry<SetPointerPropertyFn>(parent, kSysSetPointerProperty)(parent, 0x20C00555u,
                                                                              const_cast<uint32_t*>(&value)),
            kOk);
  EXPECT_EQ(Sys<ImplementsFn>(parent, kSysImplements, kIface), kTrue);
  EXPECT_EQ(Sys<ImplementsFn>(parent, kSysImplements, 0x83000000u), kFalse);
  EXPECT_EQ(Sys<MayHandToPeerFn>(parent, kSysMayHandToPeer), kTrue);
  DravelObject* target = nullptr;
  EXPECT_EQ(Sys<GetCallTargetFn>(parent, kSysGetCallTarget, &target), kOk);
  EXPECT_EQ(target, parent);
  uint32_t count = 0;
  EXPECT_EQ(Sys<ChildCountFn>(parent, kSysChildCount, &count), kOk);
  EXPECT_EQ(count, 1u);
  DravelObject* first = nullptr;
  EXPECT_EQ(Sys<ChildAtFn>(parent, kSysChildAt, 0u, &first), kOk);
  EXPECT_EQ(first, child);

  EXPECT_EQ(Sys<SendMessageFn>(child, kSysSendMessage, 0x30000001u, static_cast<const void*>(nullptr), 7u), kOk);
  // Sent to root, the same message gives kFalse and adds nothing to the log, as no Events handler
  // stands behind root.
  EXPECT_EQ(Sys<SendMessageFn>(root, kSysSendMessage, 0x30000001u, static_cast<const void*>(nullptr), 7u), kFalse);
  // A broadcast reaches the object itself first and then its child, hence the two log lines with
  // tags 1 and 2.
  EXPECT_EQ(Sys<SendMessageFn>(parent, kSysBroadcastMessage, 5u, static_cast<const void*>(nullptr), 9u), kOk);
  // The whole form: id, sender, context, receiver and the buffer reach entry 10.
  const uint32_t size = 5;
  EXPECT_EQ(Sys<DeliverMessageFn>(child, kSysDeliverMessage, 6u, 44u, parent, static_cast<DravelObject*>(nullptr),
                                  child, static_cast<const void*>("hello"), &size),
            kOk);
  EXPECT_EQ(Sys<DeliverMessageFn>(root, kSysDeliverMessage, 6u, 44u, parent, static_cast<DravelObject*>(nullptr),
                                  child, static_cast<const void*>("hello"), &size),
            kFalse);
  // Destroying parent takes child with it, and child's closing handler runs before parent's.
  EXPECT_EQ(Sys<DestroyObjectFn>(parent, kSysDestroyObject), kOk);
  // 0x30000001 is logged in decimal as 805306369. The fifth line reads: tag 2, class 6, size 5, id
  // 44, sender 1, no context, receiver 2, then the five bytes of the buffer.
  EXPECT_EQ(Events::log, (std::vector<std::string>{"init", "msg 2 805306369 7", "msg 1 5 9", "msg 2 5 9",
                                                   "msg 2 6 5 id 44 1 - 2 hello", "close 2", "close 1"}));
  // A destroyed object is no longer one.
  EXPECT_EQ(Sys<ChildCountFn>(root, kSysChildCount, &count), kOk);
  EXPECT_EQ(count, 0u);
  // The root can't be destroyed as an object; it ends through m_unload, which TearDown still calls
  // after this refusal.
  EXPECT_EQ(Sys<DestroyObjectFn>(root, kSysDestroyObject), kInvalidArgument);
}

// The last argument is 1 to take the lock and 0 to release it. Owner 11 takes it twice, so its
// count is 2, and 12 can neither take nor release it. Two releases by 11 bring the count to 0 and
// 12 gets the lock. The calls share one thread, so the key decides and not the thread. Owner 12
// still holds the lock at the end, so TearDown's unload has to succeed with it held.
TEST_F(DvCore, LockHasAnOwnerKey) {
  Load();
  EXPECT_EQ(Sys<LockForCallFn>(root, kSysLockForCall, uint64_t{11}, 1u), kOk);
  EXPECT_EQ(Sys<LockForCallFn>(root, kSysLockForCall, uint64_t{11}, 1u), kOk);  // counted per owner
  EXPECT_EQ(Sys<LockForCallFn>(root, kSysLockForCall, uint64_t{12}, 1u), kLocked);
  EXPECT_EQ(Sys<LockForCallFn>(root, kSysLockForCall, uint64_t{12}, 0u), kNotLocked);
  EXPECT_EQ(Sys<LockForCallFn>(root, kSysLockForCall, uint64_t{11}, 0u), kOk);
  EXPECT_EQ(Sys<LockForCallFn>(root, kSysLockForCall, uint64_t{11}, 0u), kOk);
  EXPECT_EQ(Sys<LockForCallFn>(root, kSysLockForCall, uint64_t{12}, 1u), kOk);
}

TEST_F(DvCore, SerialisesAndExportsStateInItsOwnFormat) {
  Load();
  Events::log.clear();
  RegisterTestInterface(root);
  DravelObject* parent = NewObject(root, root, 1);
  DravelObject* child = NewObject(root, parent, 2);
  ASSERT_EQ(Sys<SetNumberPropertyFn>(parent, kSysSetNumberProperty, 0x20401009u, 77u), kOk);
  ASSERT_EQ(Sys<SetNumberPropertyFn>(child, kSysSetNumberProperty, 0x20401009u, 78u), kOk);
  ASSERT_EQ(Sys<SetPointerPropertyFn>(child, kSysSetPointerProperty, 0x20C00555u, static_cast<void*>(child)), kOk);

  uint32_t needed = 0;
  uint8_t small[8];
  // The first call serves to measure: it fails for want of room but sets needed to the full size,
  // which then sizes the buffer.
  EXPECT_EQ(Method<SerializeFn>(kMethodSerialize, parent, small, 8u, &needed), kBufferTooSmall);
  std::vector<uint8_t> bytes(needed);
  ASSERT_EQ(Method<SerializeFn>(kMethodSerialize, parent, bytes.data(), needed, &needed), kOk);
  DravelObject* copy = nullptr;
  // With no parent given, the copy is put under root, which the count of 2 further down relies on.
  ASSERT_EQ(Method<DeserializeFn>(kMethodDeserialize, static_cast<const uint8_t*>(bytes.data()), needed,
                                  static_cast<DravelObject*>(nullptr), &copy),
            kOk);
  uint32_t n = 0;
  EXPECT_EQ(Sys<GetNumberPropertyFn>(copy, kSysGetNumberProperty, 0x20401009u, &n), kOk);
  EXPECT_EQ(n, 77u);
  DravelObject* copiedChild = nullptr;
  // The child came along with its own value, so serialising covers the tree below parent and not
  // parent alone.
  ASSERT_EQ(Sys<ChildAtFn>(copy, kSysChildAt, 0u, &copiedChild), kOk);
  EXPECT_EQ(Sys<GetNumberPropertyFn>(copiedChild, kSysGetNumberProperty, 0x20401009u, &n), kOk);
  EXPECT_EQ(n, 78u);
  void* p = nullptr;  // pointers stay in their process
  EXPECT_EQ(Sys<GetPointerPropertyFn>(copiedChild, kSysGetPointerProperty, 0x20C00555u, &p), kNotFound);

  // Malformed bytes build nothing.
  for (size_t cut : {size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    DravelObject* broken = nullptr;
    EXPECT_EQ(Method<DeserializeFn>(kMethodDeserialize, static_cast<const uint8_t*>(bytes.data()),
                                    static_cast<uint32_t>(cut), static_cast<DravelObject*>(nullptr), &broken),
              kInvalidData);
    EXPECT_EQ(broken, nullptr);
  }
  uint32_t count = 0;
  EXPECT_EQ(Sys<ChildCountFn>(root, kSysChildCount, &count), kOk);
  // The two are parent and copy; an object left over from a failed attempt would raise the count.
  // The child isn't counted, as it sits under parent.
  EXPECT_EQ(count, 2u);

  // State alone (mode 8).
  EXPECT_EQ(Sys<ExportStateFn>(child, kSysExportState, &needed, kStateMode, static_cast<uint8_t*>(nullptr), 0u,
                               kNoConverter, kNoFilter, kNoContext),
            kBufferTooSmall);
  std::vector<uint8_t> state(needed);
  ASSERT_EQ(Sys<ExportStateFn>(child, kSysExportState, &needed, kStateMode, state.data(), needed, kNoConverter,
                               kNoFilter, kNoContext),
            kOk);
  // Importing into another object replaces what it had: parent's 77 becomes child's 78.
  ASSERT_EQ(Sys<ImportStateFn>(parent, kSysImportState, kStateMode, static_cast<const uint8_t*>(state.data()), needed,
                               kNoHandles, kNoContext),
            kOk);
  EXPECT_EQ(Sys<GetNumberPropertyFn>(parent, kSysGetNumberProperty, 0x20401009u, &n), kOk);
  EXPECT_EQ(n, 78u);
  // Bytes cut short by one are bad data, whereas intact bytes with a mode of 7, below, are a bad
  // argument.
  EXPECT_EQ(
      Sys<ImportStateFn>(parent, kSysImportState, kStateMode, static_cast<const uint8_t*>(state.data()), needed - 1,
                         kNoHandles, kNoContext),
      kInvalidData);
  EXPECT_EQ(Sys<ImportStateFn>(parent, kSysImportState, 7u, static_cast<const uint8_t*>(state.data()), needed,
                               kNoHandles, kNoContext),
            kInvalidArgument);
}

// The export's callbacks: the filter leaves properties out, object values
// travel as the converter's handles; the import hands them to its converter.
struct StateCallbacks {
  // The handle is built from the list's size after the push, so the first object gets 0xABCD0001
  // and later ones count up from there.
  static legacy_result_t Convert(DravelObject*, DravelObject* referred, uint64_t* handle, void* context) {
    auto* self = static_cast<StateCallbacks*>(context);
    self->referred.push_back(referred);
    *handle = 0xABCD0000u + self->referred.size();
    return kOk;
  }
  // Returning kUnspecified drops just this property; the export as a whole still succeeds.
  static legacy_result_t Filter(DravelObject*, uint32_t id, const void*, void* context) {
    return id == static_cast<StateCallbacks*>(context)->refused ? kUnspecified : kOk;
  }
  // Adds 1 so the test can tell a converted value from a stored handle: 0xABCD0001 becomes
  // 0xABCD0002.
  static legacy_result_t Back(DravelObject*, uint64_t stored, uint64_t* value, void* context) {
    static_cast<StateCallbacks*>(context)->stored.push_back(stored);
    *value = stored + 1;
    return kOk;
  }
  uint32_t refused = 0;
  std::vector<DravelObject*> referred;
  std::vector<uint64_t> stored;
};

TEST_F(DvCore, StateExportAsksTheFilterAndConvertsObjectValues) {
  Load();
  RegisterTestInterface(root);
  DravelObject* source = NewObject(root, root, 1);
  DravelObject* target = NewObject(root, root, 2);
  constexpr uint32_t kObjectProp = 0x23200001u;  // kind 50
  ASSERT_EQ(Sys<SetNumberPropertyFn>(source, kSysSetNumberProperty, 0x20401009u, 5u), kOk);
  ASSERT_EQ(Sys<SetNumberPropertyFn>(source, kSysSetNumberProperty, 0x2040100Au, 6u), kOk);
  ASSERT_EQ(Sys<SetValuePropertyFn>(source, kSysSetValueProperty, kObjectProp, uint64_t{reinterpret_cast<uintptr_t>(target)}),
            kOk);
  StateCallbacks callbacks;
  callbacks.refused = 0x2040100Au;
  uint32_t needed = 0;
  // Measuring: the filter is asked, the converter is not.
  EXPECT_EQ(Sys<ExportStateFn>(source, kSysExportState, &needed, kStateMode, static_cast<uint8_t*>(nullptr), 0u,
                               kNoConverter, &StateCallbacks::Filter, static_cast<void*>(&callbacks)),
            kBufferTooSmall);
  EXPECT_TRUE(callbacks.referred.empty());
  // The size measured without a converter has to be enough for the export with one. Both calls use
  // the same filter, since a different choice of properties would change the size.
  std::vector<uint8_t> state(needed);
  ASSERT_EQ(Sys<ExportStateFn>(source, kSysExportState, &needed, kStateMode, state.data(), needed,
                               &StateCallbacks::Convert, &StateCallbacks::Filter, static_cast<void*>(&callbacks)),
            kOk);
  // Two properties pass the filter, a number and an object value, and only the object value is
  // handed to the converter.
  ASSERT_EQ(callbacks.referred.size(), 1u);
  EXPECT_EQ(callbacks.referred[0], target);

  // The target starts without these properties, so a later kNotFound proves that the filter kept
  // the second number out of the bytes.
  ASSERT_EQ(Sys<ImportStateFn>(target, kSysImportState, kStateMode, static_cast<const uint8_t*>(state.data()), needed,
                               &StateCallbacks::Back, static_cast<void*>(&callbacks)),
            kOk);
  ASSERT_EQ(callbacks.stored.size(), 1u);
  EXPECT_EQ(callbacks.stored[0], 0xABCD0001u);
  uint32_t n = 0;
  EXPECT_EQ(Sys<GetNumberPropertyFn>(target, kSysGetNumberProperty, 0x20401009u, &n), kOk);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(Sys<GetNumberPropertyFn>(target, kSysGetNumberProperty, 0x2040100Au, &n), kNotFound);  // filtered out
  void* value = nullptr;
  EXPECT_EQ(Sys<GetPointerPropertyFn>(target, kSysGetPointerProperty, kObjectProp, &value), kOk);
  // Had the import stored the handle without asking Back, this would be 0xABCD0001.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(value), 0xABCD0002u);
}

TEST_F(DvCore, CustomPropertiesAndModules) {
  Load();
  uint32_t id = 0, again = 0;
  ASSERT_EQ(
      Method<RegisterCustomPropertyFn>(kMethodRegisterCustomProperty, kRemoteManagerProperty, kCustomPropertyType, &id),
      kOk);
  // The core chooses the id, so the test checks its kind and keeps the value for the lookups that
  // follow.
  EXPECT_EQ(PropertyKind(id), kKindPointer);
  EXPECT_EQ(Method<RegisterCustomPropertyFn>(kMethodRegisterCustomProperty, kRemoteManagerProperty, kCustomPropertyType,
                                             &again),
            kAlreadyExists);
  // The duplicate is reported as an error, yet the existing id is still written, so a caller can
  // go on with it.
  EXPECT_EQ(again, id);
  EXPECT_EQ(
      Method<FindCustomPropertyFn>(kMethodFindCustomProperty, kRemoteManagerProperty, kCustomPropertyType, &again),
      kOk);
  EXPECT_EQ(again, id);
  EXPECT_EQ(Method<FindCustomPropertyFn>(kMethodFindCustomProperty, kRemoteApiProperty, kCustomPropertyType, &again),
            kNotFound);
  char name[64];
  EXPECT_EQ(Method<FindCustomPropertyByIdFn>(kMethodFindCustomPropertyById, id, name, 64u), kOk);
  EXPECT_STREQ(name, kRemoteManagerProperty);

  void* module = nullptr;
  const std::u16string remote = ModulePath("dvremote.dll");
  EXPECT_EQ(Sys<LoadModuleFn>(root, kSysLoadModule, &module, remote.c_str(), 0u, 1200u), kOk);
  EXPECT_NE(module, nullptr);
  const std::u16string missing = ModulePath("params.dll");
  EXPECT_EQ(Sys<LoadModuleFn>(root, kSysLoadModule, &module, missing.c_str(), 0u, 1200u), kModuleNotLoaded);
}

TEST_F(DvCore, LegacyTraceLinesReachTheFrameworkTracer) {
  // Kept lines belong to the process, so whatever was there is taken out and dropped before this
  // test adds its own.
  EnableEarlyTrace();
  (void)TakeEarlyTrace();
  // Before the core runs the relay keeps the line.
  EXPECT_EQ(DravelTrace(nullptr, 300, "rmt\tbefore %u", 1u), 0x80000040u);
  Load();
  auto* legacyRoot = reinterpret_cast<zyn::host::LegacyRoot*>(root);
  zyn::host::SetLegacyRoot(legacyRoot);
  zyn::testing::CapturingTracer tracer;
  // Connecting also sets the core's own trace level: 700 is translated by the bridge's mapping and
  // can then be read back as kPropTraceLevel.
  ASSERT_EQ(zyn::host::LegacyTraceBridge::Instance().Connect(legacyRoot, &tracer, 700), sOk);
  uint32_t level = 0;
  ASSERT_EQ(Sys<GetNumberPropertyFn>(root, kSysGetNumberProperty, kPropTraceLevel, &level), kOk);
  EXPECT_EQ(level, zyn::host::ZynToDravelTraceLevel(700));

  // The kept line is replayed once the tracer is there, as text.
  EXPECT_EQ(DravelTraceText(nullptr, 300, TakeEarlyTrace().c_str()), kOk);
  // The argument itself holds conversion marks. They must come out as plain text, which shows that
  // the finished line is not used as a format again further on.
  EXPECT_EQ(DravelTrace(nullptr, 300, "rmt\tpeer sent %s", "%s%n"), kOk);
  EXPECT_EQ(DravelTrace(nullptr, 600, "rmt\ttoo detailed"), kFalse);  // above the legacy level 500
  ASSERT_EQ(tracer.records().size(), 2u);
  EXPECT_EQ(tracer.records()[0].level, zyn::host::DravelToZynTraceLevel(300));
  // The kept line comes back with a newline at its end; the line sent directly has none.
  EXPECT_EQ(tracer.records()[0].text, "rmt\tbefore 1\n");
  EXPECT_EQ(tracer.records()[1].text, "rmt\tpeer sent %s%n");

  // The tracer is a local that is destroyed before TearDown runs, so the bridge has to let go of
  // it here.
  zyn::host::LegacyTraceBridge::Instance().Disconnect(legacyRoot);
  EXPECT_EQ(DravelTrace(nullptr, 300, "rmt\tafter"), kFalse);  // no handler left
  // This pointer is set for the whole process and would otherwise outlast the core that TearDown
  // unloads.
  zyn::host::SetLegacyRoot(nullptr);
  ForgetTraceFunction();
  EXPECT_EQ(tracer.records().size(), 2u);
}

// Does without the DvCore fixture, since the remote module loads the core by itself and a process
// can run just one.
TEST(DvRemote, InitialisesThroughItsOwnTable) {
  win::HMODULE m = win::LoadLibraryExW(ModulePath("dvremote.dll").c_str(), nullptr, 8);
  ASSERT_NE(m, nullptr);
  auto get = reinterpret_cast<DVGetAPI2Fn>(win::GetProcAddress(m, "DVGetAPI2"));
  ASSERT_NE(get, nullptr);
  // The array has to hold at least kRemoteApiSize bytes, because a successful call fills that
  // many. A smaller stated size, such as 100, is refused with nothing written.
  Entry table[48] = {};
  EXPECT_EQ(get(table, 100), kInvalidArgument);
  ASSERT_EQ(get(table, kRemoteApiSize), kTrue);
  DravelObject* root = nullptr;
  // Slots 0, 1 and 2 are initialise, deinitialise and get root. Before initialising, the getter
  // writes null and returns kNotInitialized.
  EXPECT_EQ(reinterpret_cast<DVGetRootFn>(table[2])(&root), kNotInitialized);
  ASSERT_EQ(reinterpret_cast<DVInitializeFn>(table[0])(nullptr, 0x10010020u, nullptr), kTrue);
  ASSERT_EQ(reinterpret_cast<DVGetRootFn>(table[2])(&root), kOk);
  uint32_t level = 0;
  EXPECT_EQ(SystemEntry<GetNumberPropertyFn>(root, kSysGetNumberProperty)(root, kPropTraceLevel, &level), kOk);
  // This unloads the core and leaves root dangling until the getter below writes null over it.
  EXPECT_EQ(reinterpret_cast<DVDeinitializeFn>(table[1])(), kOk);
  EXPECT_EQ(reinterpret_cast<DVGetRootFn>(table[2])(&root), kNotInitialized);
  win::FreeLibrary(m);
}

}  // namespace
}  // namespace zyn::legacy::dvcore
