// zyn/legacy/core_contract/core_contract.h
//
// What the legacy layer relies on of the older framework's core module
// ("dvcore.dll") and its remote module ("dvremote.dll"): the exports, the
// layout every object of the core begins with, the numbers and shapes of the
// method-table and system-table entries the layer calls, the properties it
// reads and sets, and the legacy results it maps. Both the layer and our
// stand-in core (apps/dvcore) are written against this header.
//
//   auto set = reinterpret_cast<dvcore::SetPointerPropertyFn>(root->system[dvcore::kSysSetPointerProperty]);
//   set(root, dvcore::kPropServiceLocator, locator);
// Declarations only; thread rules are the core's (apps/dvcore/README.md).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zyn::legacy::dvcore {

using legacy_result_t = uint32_t;
using Entry = void (*)();

// Every object of the core begins with its own method table and the core's
// system table (at most 140 entries); `data` is the object's data block (the
// registered object size), `record` belongs to the core. zyn::host::LegacyRoot
// (zyn/host/tracing/legacy_bridge.h) is the view of the first two words.
struct DravelObject {
  Entry* methods;  // writable: the layer hooks entries of the root's tables
  Entry* system;
  void* data;
  void* record;
};
inline constexpr size_t kSystemTableEntries = 140;
inline constexpr size_t kRootMethodEntries = 52;

// Legacy results.
inline constexpr legacy_result_t kOk = 0;
inline constexpr legacy_result_t kTrue = 1;   // yes / done
inline constexpr legacy_result_t kFalse = 3;  // no
inline constexpr legacy_result_t kUnexpected = 0x80000040u;
inline constexpr legacy_result_t kNotSupported = 0x80000042u;
inline constexpr legacy_result_t kNotImplemented = 0x80000043u;
inline constexpr legacy_result_t kInvalidArgument = 0x80000046u;
inline constexpr legacy_result_t kUnspecified = 0x8000004Bu;
inline constexpr legacy_result_t kBufferTooSmall = 0x80000044u;
inline constexpr legacy_result_t kLocked = 0x8000004Fu;
inline constexpr legacy_result_t kNotLocked = 0x80000050u;
inline constexpr legacy_result_t kInvalidData = 0x8000005Cu;
inline constexpr legacy_result_t kNotInitialized = 0x800000C2u;
inline constexpr legacy_result_t kNotFound = 0x800000C5u;
inline constexpr legacy_result_t kAlreadyExists = 0x800000D1u;
inline constexpr legacy_result_t kModuleNotLoaded = 0x800001C1u;
inline constexpr bool Failed(legacy_result_t r) noexcept { return static_cast<int32_t>(r) < 0; }

// --- exports ----------------------------------------------------------------
// "DravelLoad": (out root, flags, plug-in callback, context, value). While
// loading the core calls `callback(root, context)`; a non-negative result
// gives the root.
using PluginCallback = legacy_result_t (*)(DravelObject* root, void* context);
using DravelLoadFn = legacy_result_t (*)(DravelObject** root, uint32_t flags, PluginCallback callback, void* context,
                                         uint64_t value);
// "DravelUnload": (root).
using DravelUnloadFn = legacy_result_t (*)(DravelObject* root);
// "DVGetAPI2" of the remote module: fills a 48-entry table of `size` (384)
// bytes.
using DVGetAPI2Fn = legacy_result_t (*)(void* table, uint32_t size);
inline constexpr uint32_t kRemoteApiSize = 384;
// Remote API entries 0-2 as the loader uses them.
using DVInitializeFn = legacy_result_t (*)(const void* parameters, uint32_t flags, void* reserved);
using DVDeinitializeFn = legacy_result_t (*)();
using DVGetRootFn = legacy_result_t (*)(DravelObject** root);

// --- properties -------------------------------------------------------------
// Bits 20-26 of a property id name the kind of its value.
constexpr uint32_t PropertyKind(uint32_t id) noexcept { return (id >> 20) & 0x7F; }
inline constexpr uint32_t kKindNumber = 4;    // u32
inline constexpr uint32_t kKindString = 9;    // UTF-16 text
inline constexpr uint32_t kKindPointer = 12;  // a pointer of this process
inline constexpr uint32_t kKindHandler = 31;  // a message handler routine (MessageHandler)
inline constexpr uint32_t kKindObject = 50;   // an object of the core (8 bytes)
// Custom properties are found by name with this type.
inline constexpr uint32_t kCustomPropertyType = 0xC00000;

inline constexpr uint32_t kPropServiceLocator = 0x20C000E7u;  // pointer: the host's service locator
inline constexpr uint32_t kPropTraceLevel = 0x20E000E3u;      // u32: the legacy trace level
inline constexpr uint32_t kPropTraceOutput = 0x21F01000u;     // handler: receives (text, level)
// The configuration key of system entry 32 that sets the trace level.
inline constexpr uint32_t kConfigTraceLevel = 16384;
inline constexpr char kRemoteManagerProperty[] = "DV_REMOTE_MANAGER_PROP";
inline constexpr char kRemoteApiProperty[] = "cpnDRAVEL_REMOTE_API";

// A message handler (a property of kind 31, or the message class of the same
// number): (data, parameter); for trace output (text, legacy level).
using MessageHandler = void (*)(const void* data, uint32_t parameter);

// --- root method-table entries ----------------------------------------------
inline constexpr size_t kMethodRegisterInterface = 0;
using RegisterInterfaceFn = legacy_result_t (*)(DravelObject* root, uint32_t pluginId, uint32_t interfaceId,
                                                const Entry* internalTable, const Entry* methodTable,
                                                uint32_t methodCount, const void* propertyTable, uint32_t propertyCount,
                                                uint32_t objectSize);
inline constexpr size_t kMethodRegisterCustomProperty = 3;
using RegisterCustomPropertyFn = legacy_result_t (*)(DravelObject* root, const char* name, uint32_t type, uint32_t* id);
inline constexpr size_t kMethodFindCustomProperty = 5;
using FindCustomPropertyFn = legacy_result_t (*)(DravelObject* root, const char* name, uint32_t type, uint32_t* id);
inline constexpr size_t kMethodRegisterServerInterface = 9;
using RegisterServerInterfaceFn = legacy_result_t (*)(DravelObject* root, uint32_t zero, uint32_t interfaceId,
                                                      uint32_t pluginId, uint32_t zero2, uint32_t version,
                                                      uint32_t seventyNine, const Entry* internalTable,
                                                      const Entry* methodTable, uint32_t methodCount,
                                                      const void* propertyTable, uint32_t propertyCount,
                                                      uint32_t objectSize, uint32_t zero3, const void* extra,
                                                      uint32_t zero4, uint32_t zero5);
inline constexpr size_t kMethodGetFunction = 14;
using GetFunctionFn = legacy_result_t (*)(DravelObject* root, void* out, uint32_t count, uint32_t functionId,
                                          uint32_t version);
inline constexpr uint32_t kTraceFunctionId = 0x5EC5256Cu;
using TraceFn = legacy_result_t (*)(void* object, uint32_t level, const char* format, va_list args);
inline constexpr size_t kMethodSerialize = 33;
using SerializeFn = legacy_result_t (*)(DravelObject* root, DravelObject* object, uint8_t* buffer, uint32_t size,
                                        uint32_t* needed);
inline constexpr size_t kMethodDeserialize = 34;
using DeserializeFn = legacy_result_t (*)(DravelObject* root, const uint8_t* bytes, uint32_t size, DravelObject* parent,
                                          DravelObject** out);
inline constexpr size_t kMethodFindCustomPropertyById = 40;
using FindCustomPropertyByIdFn = legacy_result_t (*)(DravelObject* root, uint32_t id, char* name, uint32_t size);

// One 48-byte entry of an interface's property table: a property kept in a
// field of the object's data, or (field size 0) served by the handlers.
struct PropertyEntry {
  uint32_t id;
  uint32_t offset;
  uint32_t size;
  uint32_t flags;
  legacy_result_t (*get)(DravelObject* object, uint32_t id, void* out, uint32_t size);
  legacy_result_t (*set)(DravelObject* object, uint32_t id, const void* value, uint32_t size);
  uint64_t reserved[2];
};
static_assert(sizeof(PropertyEntry) == 48);
// A property-table id that stands for every property not listed.
inline constexpr uint32_t kPropAnyOther = 0x20000011u;

// Internal-table entries the core calls on an object of the interface.
inline constexpr size_t kInternalObjectInitialised = 2;
inline constexpr size_t kInternalObjectClosing = 6;
inline constexpr size_t kInternalMessageReceived = 10;
inline constexpr size_t kInternalTableEntries = 12;
using ObjectEventFn = legacy_result_t (*)(DravelObject* object);
// A message as the core delivers it to entry 10: its class and id, the
// sending, context and receiving objects (each may be null), and a buffer
// with a pointer to its size (a null buffer carries no bytes; a size
// pointer of all ones: a serializable object in the buffer's place). A
// message sent through system entry 28 arrives with id 0, no objects, its
// data as the buffer and its parameter as the size.
using MessageReceivedFn = legacy_result_t (*)(DravelObject* object, uint32_t messageClass, uint32_t messageId,
                                              DravelObject* sender, DravelObject* context, DravelObject* receiver,
                                              const void* buffer, const uint32_t* size);

// The core's own server interface: system entry 19 creates it for any
// plug-in id; its method slot 1 starts the server object (1, or 0x800000D1
// when started already).
inline constexpr uint32_t kServerObjectInterface = 5;
inline constexpr size_t kServerMethodStart = 1;
using ServerStartFn = legacy_result_t (*)(DravelObject* server);

// --- system-table entries ---------------------------------------------------
inline constexpr size_t kSysGetPointerProperty = 0;
using GetPointerPropertyFn = legacy_result_t (*)(DravelObject* object, uint32_t id, void** out);
inline constexpr size_t kSysChildCount = 1;
using ChildCountFn = legacy_result_t (*)(DravelObject* object, uint32_t* count);
inline constexpr size_t kSysChildAt = 2;
using ChildAtFn = legacy_result_t (*)(DravelObject* object, uint32_t index, DravelObject** child);
inline constexpr size_t kSysGetNumberProperty = 4;
using GetNumberPropertyFn = legacy_result_t (*)(DravelObject* object, uint32_t id, uint32_t* out);
inline constexpr size_t kSysSetValueProperty = 7;
using SetValuePropertyFn = legacy_result_t (*)(DravelObject* object, uint32_t id, uint64_t value);
inline constexpr size_t kSysSetNumberProperty = 10;
using SetNumberPropertyFn = legacy_result_t (*)(DravelObject* object, uint32_t id, uint32_t value);
// A property's value as bytes (13 reads exactly `size` bytes, 59 sets them);
// the proxies forward both to the owner.
inline constexpr size_t kSysGetPropertyBytes = 13;
using GetPropertyBytesFn = legacy_result_t (*)(DravelObject* object, uint32_t id, void* out, uint32_t size);
inline constexpr size_t kSysSetPropertyBytes = 59;
using SetPropertyBytesFn = legacy_result_t (*)(DravelObject* object, uint32_t id, const void* value, uint32_t size);
// Entries 60 (the object alone) and 66 (two 32-bit out values) are the
// core's own; the proxies forward them with these shapes.
inline constexpr size_t kSysObjectEntry60 = 60;
using ObjectEntryFn = legacy_result_t (*)(DravelObject* object);
inline constexpr size_t kSysObjectEntry66 = 66;
using TwoValuesEntryFn = legacy_result_t (*)(DravelObject* object, uint32_t* first, uint32_t* second);
inline constexpr size_t kSysGetCallTarget = 15;
using GetCallTargetFn = legacy_result_t (*)(DravelObject* object, DravelObject** target);
inline constexpr size_t kSysCreateObject = 19;
using CreateObjectFn = legacy_result_t (*)(DravelObject* parent, uint32_t interfaceId, uint32_t pluginId,
                                           DravelObject** out);
inline constexpr size_t kSysCompleteObject = 20;
using CompleteObjectFn = legacy_result_t (*)(DravelObject* object);
inline constexpr size_t kSysImplements = 21;
using ImplementsFn = legacy_result_t (*)(DravelObject* object, uint32_t interfaceId);
inline constexpr size_t kSysMayHandToPeer = 22;
using MayHandToPeerFn = legacy_result_t (*)(DravelObject* object);
inline constexpr size_t kSysDestroyObject = 23;
using DestroyObjectFn = legacy_result_t (*)(DravelObject* object);
inline constexpr size_t kSysSendMessage = 28;
using SendMessageFn = legacy_result_t (*)(DravelObject* object, uint32_t messageClass, const void* data,
                                          uint32_t parameter);
inline constexpr size_t kSysBroadcastMessage = 29;  // to the object and its children, depth first
inline constexpr size_t kSysReleaseObject = 31;  // gives back a reference (the core may lack it)
using ReleaseObjectFn = legacy_result_t (*)(DravelObject* object);
inline constexpr size_t kSysConfigure = 32;
using ConfigureFn = legacy_result_t (*)(DravelObject* object, uint32_t key, uint32_t value, uint32_t extra);
inline constexpr size_t kSysLoadModule = 39;
using LoadModuleFn = legacy_result_t (*)(DravelObject* root, void** module, const char16_t* path, uint32_t flags,
                                         uint32_t codePage);
inline constexpr size_t kSysCreateObjectEx = 45;  // the shape of entry 19
inline constexpr size_t kSysSetStringProperty = 58;
using SetStringPropertyFn = legacy_result_t (*)(DravelObject* object, uint32_t id, const char16_t* text,
                                                uint32_t length, uint32_t codePage);
inline constexpr size_t kSysGetStringProperty = 62;
using GetStringPropertyFn = legacy_result_t (*)(DravelObject* object, uint32_t id, char16_t* buffer, uint32_t capacity,
                                                uint32_t* length);
inline constexpr size_t kSysSetPointerProperty = 64;
using SetPointerPropertyFn = legacy_result_t (*)(DravelObject* object, uint32_t id, void* value);
// State export (74) and import (75), mode 8. The export asks `filter` of
// every property it would write (0 keeps it, anything else leaves it out;
// `value` null for a property without one) and writes an object-valued
// property (kind 50) as the 64-bit handle `converter` gives for the object
// it refers to (0 without a converter, as in the passes that only measure);
// `context` goes to both. 0x80000044 with *needed while `buffer` is too
// small. The import hands every stored object handle to `converter` and
// keeps what it gives (the stored value without one).
inline constexpr size_t kSysExportState = 74;
using ObjectConverterFn = legacy_result_t (*)(DravelObject* object, DravelObject* referred, uint64_t* handle,
                                              void* context);
using PropertyFilterFn = legacy_result_t (*)(DravelObject* object, uint32_t id, const void* value, void* context);
using ExportStateFn = legacy_result_t (*)(DravelObject* object, uint32_t* needed, uint32_t mode, uint8_t* buffer,
                                          uint32_t size, ObjectConverterFn converter, PropertyFilterFn filter,
                                          void* context);
inline constexpr size_t kSysImportState = 75;
using HandleConverterFn = legacy_result_t (*)(DravelObject* object, uint64_t stored, uint64_t* value, void* context);
using ImportStateFn = legacy_result_t (*)(DravelObject* object, uint32_t mode, const uint8_t* bytes, uint32_t size,
                                          HandleConverterFn converter, void* context);
inline constexpr uint32_t kStateMode = 8;
// Message handler records (entries 70 to add, 72 to remove), 32 bytes each:
// the object the handler belongs to, the message class and id it takes,
// and two values of the core's.
struct MessageHandlerRecord {
  uint64_t object;
  uint32_t messageClass;
  uint32_t messageId;
  uint64_t values[2];
};
static_assert(sizeof(MessageHandlerRecord) == 32);
inline constexpr size_t kSysAddMessageHandlers = 70;
inline constexpr size_t kSysRemoveMessageHandlers = 72;
using MessageHandlersFn = legacy_result_t (*)(DravelObject* object, const MessageHandlerRecord* records,
                                              uint32_t count);
inline constexpr size_t kSysCreateNamedObject = 76;
using CreateNamedObjectFn = legacy_result_t (*)(DravelObject* parent, uint32_t interfaceId, uint32_t pluginId,
                                                const char* name, DravelObject** out);
inline constexpr size_t kSysLockForCall = 78;
// lock 1 takes (counted per owner), lock 0 gives back.
using LockForCallFn = legacy_result_t (*)(DravelObject* object, uint64_t ownerKey, uint32_t lock);
// A message in its whole form (the fields of MessageReceivedFn) to one
// object: its handler property of the class gets (buffer, size), its
// interface's entry 10 everything; kFalse when nobody took it.
inline constexpr size_t kSysDeliverMessage = 80;
using DeliverMessageFn = legacy_result_t (*)(DravelObject* object, uint32_t messageClass, uint32_t messageId,
                                             DravelObject* sender, DravelObject* context, DravelObject* receiver,
                                             const void* buffer, const uint32_t* size);

// Calls system entry `index` of `object` as `Fn`.
template <typename Fn>
Fn SystemEntry(const DravelObject* object, size_t index) noexcept {
  return reinterpret_cast<Fn>(object->system[index]);
}
template <typename Fn>
Fn MethodEntry(const DravelObject* object, size_t index) noexcept {
  return reinterpret_cast<Fn>(object->methods[index]);
}

}  // namespace zyn::legacy::dvcore
