// zyn/typed_stream/serializer.h
//
// The typed-stream serializer: `zyn::IBinarySerializer3` writes a value of any
// in-memory type to a `zyn::IByteStream` and reads it back, guided by a
// compiled type description of the type (zyn/typed_stream/type_description.h);
// `zyn::IBinarySerializer3Factory` creates serializers; class 0x387255CD of
// the serialization module is the factory's class object. Also the walk
// context and the walk entry points that the element-range walks, the
// basic-value code and object value handlers call back into.
//
//   zyn::TypedRef value{&description, &object};
//   zyn::result_t r = serializer->Serialize(&value, stream);    // 01 00 08 00, then the value
//   r = serializer->Deserialize(stream, &value);                // into an already constructed object
//
// The stream holds the 4 header bytes 01 00 08 00 and then only the bytes the
// walk writes per part in description order (presence bytes, counts, basic
// values): writer and reader must use the same description. A serializer
// keeps no state between calls and may serve any number of threads at once;
// the stream, the object and the type provider are the caller's to protect.
#pragma once

#include <atomic>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/typed_stream/byte_stream.h"
#include "zyn/typed_stream/type_description.h"

namespace zyn {

namespace detail {
class TraceStream;
}  // namespace detail

// zyn::TypedRef: the value argument of Serialize and Deserialize.
struct TypedRef {
  const TypeDescription* description;  // the description of the object's type
  void* object;                        // read by Serialize, written by Deserialize
};

// zyn::IBinarySerializer3 (0x7FC56A0A)
//
// Slots are fixed; add new methods only at the end.
struct IBinarySerializer3 : IObject {
  static constexpr iid_t uuid = 0x7FC56A0Au;

  // zyn::IBinarySerializer3::Serialize() (slot 3)
  //
  // Writes the stream header and then value->object as value->description
  // describes it. Returns 0 or the first failure: the stream's own failure
  // code; eBufferTooSmall when the stream takes no bytes; eInvalidType for a part
  // the description cannot express (with its trace line); eNotImplemented for an
  // `Object` part; eOutOfMemory when converting a text runs out of memory;
  // eInvalidArgument for a null value, description or stream. What was written
  // before a failure stays in the stream.
  [[nodiscard]] virtual result_t Serialize(const TypedRef* value, IByteStream* stream) noexcept = 0;

  // zyn::IBinarySerializer3::Deserialize() (slot 4)
  //
  // Reads and checks the header (eInvalidVersion for anything but 01 00 08 00),
  // then reads into value->object, which must already be constructed
  // (zyn::detail::ConstructValue can do that). Returns 0; a failure of the
  // walk (the stream's code, eBufferTooSmall when the data ends, eInvalidType,
  // eNotImplemented, eOutOfMemory, eUnspecified for a varint of more than 10 bytes);
  // or eNotSupported when the read succeeded but needed storage of the
  // serializer's own (a pointer below the first level of indirection, a range
  // larger than the caller's buffer, a string view). In the failure and
  // refusal cases every pointer, range and view of the object that was set to
  // such storage is first put back (pointers to null, ranges and views to
  // what they held before), then that storage is destroyed and freed. What a
  // failed read stored elsewhere in the object stays there.
  [[nodiscard]] virtual result_t Deserialize(IByteStream* stream, const TypedRef* value) noexcept = 0;
};

// zyn::TypeDescriptionRecord: the answer of ITypeProvider::GetTypeDescription.
struct TypeDescriptionRecord {
  TypeDescription description;
  bool found;
};

// zyn::ITypeProvider
//
// Maps a serialization id to the description of its type; used only to read
// `any_t` values. Not queried: the serializer is given one at creation.
struct ITypeProvider : IObject {
  // Slot 3: not used by the serializer.
  [[nodiscard]] virtual result_t ReservedSlot3() noexcept { return eNotSupported; }
  // zyn::ITypeProvider::GetTypeDescription() (slot 4)
  //
  // {description, true} for a known serid, else found = false. May be called
  // from any thread the serializer runs on.
  virtual TypeDescriptionRecord GetTypeDescription(uint32_t serid) noexcept = 0;

 protected:
  ~ITypeProvider() = default;
};

// zyn::SerializerCreationRecord: the answer of CreateSerializer.
struct SerializerCreationRecord {
  uint8_t failed;  // 0 on success
  union {
    IBinarySerializer3* serializer;  // counted once for the caller
    result_t code;
  };
};

// zyn::IBinarySerializer3Factory (0xBC8460F1)
struct IBinarySerializer3Factory : IObject {
  static constexpr iid_t uuid = 0xBC8460F1u;

  // zyn::IBinarySerializer3Factory::CreateSerializer() (slot 3)
  //
  // A new serializer holding the factory's tracer, `mode` (kept, not
  // consulted) and `provider` (counted when not null; may be null, in which
  // case every non-empty `any_t` read fails with eInvalidType). {0, serializer}
  // or {1, eOutOfMemory} when the process heap cannot supply the object.
  virtual SerializerCreationRecord CreateSerializer(uint32_t mode, ITypeProvider* provider) noexcept = 0;
};

struct IObjectValueHandler;

// zyn::BinarySerializer3
//
// The serializer object and the walk it runs. Members in order: the tracer
// (counted), mode, type provider (counted, may be null), reference count
// (starting at 1). Counted in the live-object counter while it lives.
class BinarySerializer3 final : public IBinarySerializer3 {
 public:
  using TypeOpcode = zyn::TypeOpcode;
  using ValueTag = zyn::ValueTag;
  using ObjectDescription = zyn::ObjectDescription;

  // The stream header, the u32 0x00080001 little-endian: 01 00 08 00.
  static constexpr uint32_t StreamHeader = 0x00080001u;

  // zyn::BinarySerializer3::PathNode
  //
  // One name of the path of the value being worked on; nested walks push a
  // node on their own stack in front of their caller's path.
  struct PathNode {
    const char* name;  // zero-terminated; may be null
    const PathNode* parent;
  };

  // zyn::BinarySerializer3::OwnedValueList
  //
  // The owned-value list of a reading call, in the vector layout {begin, end,
  // capacity end, allocator (none: the process heap)}: the objects the reader
  // made in storage of its own. Growth: a full list moves to a block of
  // max(2 x count, 4) holders (at most 0x555555555555555); its holders move
  // as bytes.
  struct OwnedValueList {
    OwnedValue* begin = nullptr;
    OwnedValue* end = nullptr;
    OwnedValue* capacityEnd = nullptr;
    IAllocator* allocator = nullptr;
  };

  // Bookkeeping of one Deserialize call (the places it pointed at owned
  // storage, the work it did); this implementation's own.
  struct WalkState;

  // zyn::BinarySerializer3::WalkContext
  //
  // The context of one walk step. The first seven words are the documented
  // context that object value handlers receive; the last two belong to this
  // implementation (the nesting level, for the limit kMaxNesting, and the
  // reading call's bookkeeping, null outside Deserialize). A nested walk gets
  // a copy whose path is a new node on the caller's stack.
  struct WalkContext {
    ITracer* tracer;                     // for the error lines; may be null
    IObjectValueHandler* objectHandler;  // null in every walk Serialize and Deserialize start
    const PathNode* path;                // innermost path node; null at the top
    IByteStream** stream;                // written through slot 4, read through slot 3
    uint64_t depth;                      // indirection depth (reading); 0: the caller's storage
    ITypeProvider* typeProvider;         // reading only
    OwnedValueList* ownedValues;         // reading only; null: nothing can be owned
    uint64_t nesting;
    WalkState* state;
  };

  // zyn::BinarySerializer3::ElementRange: items side by side, stride =
  // element->size (at least 1).
  struct ElementRange {
    const TypeDescription* element;
    uint8_t* begin;
    uint8_t* end;
  };

  // --- Walk entry points (all return 0 or the first failure) ---------------

  // Writes / reads one object as `d` describes it.
  [[nodiscard]] static result_t WriteValue(const TypeDescription& d, WalkContext* context, const void* object);
  [[nodiscard]] static result_t ReadValue(const TypeDescription& d, WalkContext* context, void* object);

  // The count varint of [begin, end) and then its elements (raw bytes for
  // TrivialCopy elements of size 1, else the element-range walk).
  [[nodiscard]] static result_t WriteSequence(const TypeDescription& element, WalkContext* context,
                                              const uint8_t* begin, const uint8_t* end);
  // Reads the elements [begin, end) (no count).
  [[nodiscard]] static result_t ReadElements(const TypeDescription& element, WalkContext* context, uint8_t* begin,
                                             uint8_t* end);

  // The element-range walks: the element description decoded once, applied
  // to every item; the bytes are exactly those of one WriteValue per item.
  // An empty range does nothing and gives 0.
  [[nodiscard]] static result_t WriteElementRange(const TypeDescription* element, WalkContext* context,
                                                  const ElementRange* range);
  [[nodiscard]] static result_t ReadElementRange(const TypeDescription* element, WalkContext* context,
                                                 ElementRange* range);

  // One basic value of value tag `tag`, and the same over a range.
  [[nodiscard]] static result_t WriteBasicValue(uint32_t tag, WalkContext* context, const void* object);
  [[nodiscard]] static result_t ReadBasicValue(uint32_t tag, WalkContext* context, void* object);
  [[nodiscard]] static result_t WriteBasicRange(uint32_t tag, WalkContext* context, const ElementRange* range);
  [[nodiscard]] static result_t ReadBasicRange(uint32_t tag, WalkContext* context, ElementRange* range);

  // `any_t`: the serid varint, then the held value under its description
  // (path "any_t::value()"). Reading serid 0 makes the value empty; an
  // unknown serid, or no type provider, gives eInvalidType with the "typeid:"
  // line; the value is replaced only once the new one was read completely.
  [[nodiscard]] static result_t WriteAny(WalkContext* context, const any_t* value);
  [[nodiscard]] static result_t ReadAny(WalkContext* context, any_t* value);

  // --- Stream primitives ----------------------------------------------------

  // Calls Write until all `size` bytes are taken: a failing Write ends it with
  // its code, one that takes 0 bytes with eBufferTooSmall.
  [[nodiscard]] static result_t WriteAll(WalkContext* context, const void* data, uint64_t size);
  // Calls Read until all `size` bytes are in: a failing Read ends it with its
  // code, one that delivers 0 bytes with eBufferTooSmall.
  [[nodiscard]] static result_t ReadAll(WalkContext* context, void* buffer, uint64_t size);
  [[nodiscard]] static result_t ReadByte(WalkContext* context, uint8_t* out);
  // The stream varint: 7-bit groups, most significant first, bit 7 set on
  // every byte but the last. At most 10 bytes; reading an 11th gives
  // eUnspecified. A 10-byte varint keeps the low 64 bits of its groups.
  [[nodiscard]] static result_t WriteVarint(WalkContext* context, uint64_t value);
  [[nodiscard]] static result_t ReadVarint(WalkContext* context, uint64_t* out);
  // Varint byte count, then the bytes.
  [[nodiscard]] static result_t WriteNarrowText(WalkContext* context, const char8_t* data, uint64_t length);
  // The reading of tag 7 into `out` (process heap, no allocator). The buffer
  // grows in bounded steps as the bytes arrive, never by the count alone; a
  // count whose buffer cannot be had gives eOutOfMemory.
  [[nodiscard]] static result_t ReadNarrowString(WalkContext* context, string_t* out);

  // zyn::BinarySerializer3::MakeOwnedValue()
  //
  // A default object of `d` in a process-heap block, appended to the
  // context's owned-value list (which owns it from then on): 0 and *object,
  // eOutOfMemory when the heap or the list cannot grow, eNotSupported when the
  // context has no list. Construction by description may throw.
  [[nodiscard]] static result_t MakeOwnedValue(WalkContext* context, const TypeDescription& d, void** object);

  // --- Error lines ------------------------------------------------------------
  //
  // Each writes one line at level 300 into the context's tracer (none when it
  // is null or refuses the level) and returns its code:
  //   Error: `<cause>` while working on `<name>` of ... `user-defined value`: 0x<code> (<text>)
  static result_t ReportExternalType(WalkContext* context,
                                     uint32_t typeId);                 // cause: the id in decimal; eNotImplemented
  static result_t ReportIndirectionStreamValid(WalkContext* context);  // eInvalidType
  static result_t ReportIndirectionStreamNull(WalkContext* context);   // eInvalidType
  static result_t ReportUnknownType(WalkContext* context);             // eInvalidType
  static result_t ReportUnknownTypeId(WalkContext* context, uint32_t serid);  // "typeid:xxxxxxxx"; eInvalidType
  // The path part of a line, innermost node first.
  static void AppendPath(detail::TraceStream& out, const PathNode* path) noexcept;

  // --- The owned-value list -----------------------------------------------------

  // Moves `value` to the end of `list` (the source becomes empty); false when
  // the list cannot grow (the source is unchanged).
  [[nodiscard]] static bool AppendOwnedValue(OwnedValueList& list, OwnedValue& value) noexcept;
  // Destroys and frees every value, first to last, and frees the list's storage.
  static void ClearOwnedValues(OwnedValueList& list) noexcept;

  // --- The object -------------------------------------------------------------

  // zyn::BinarySerializer3::Create()
  //
  // A new serializer from the process heap (provider counted first, then the
  // tracer; live-object counter + 1): {0, serializer} or {1, eOutOfMemory}.
  [[nodiscard]] static SerializerCreationRecord Create(ITracer* tracer, uint32_t mode,
                                                       ITypeProvider* provider) noexcept;

  uint32_t AddRef() noexcept override;
  // At 0: live-object counter - 1, the type provider and then the tracer
  // released, the block freed.
  uint32_t Release() noexcept override;
  // Ids 0 and 0x7FC56A0A give the object itself (counted); others eNoInterface.
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t Serialize(const TypedRef* value, IByteStream* stream) noexcept override;
  result_t Deserialize(IByteStream* stream, const TypedRef* value) noexcept override;

  ITracer* tracer() const noexcept { return m_tracer; }
  uint32_t mode() const noexcept { return m_mode; }
  ITypeProvider* typeProvider() const noexcept { return m_provider; }

  BinarySerializer3(const BinarySerializer3&) = delete;
  BinarySerializer3& operator=(const BinarySerializer3&) = delete;

 private:
  BinarySerializer3(ITracer* tracer, uint32_t mode, ITypeProvider* provider) noexcept;
  ~BinarySerializer3();

  // Constant after construction.
  ITracer* m_tracer;  // one reference (may be null)
  uint32_t m_mode;
  ITypeProvider* m_provider;  // one reference (may be null)
  std::atomic<uint32_t> m_refs{1};
};

// zyn::ObjectReadRecord: the answer of IObjectValueHandler::ReadObject.
struct ObjectReadRecord {
  uint8_t failed;
  union {
    IObject* object;  // counted once for the reader
    result_t code;
  };
};

// zyn::IObjectValueHandler
//
// Writes and reads `Object` parts for a walk that has one. Serialize and
// Deserialize never supply a handler, so through them such parts fail with
// eNotImplemented. Not queried.
struct IObjectValueHandler : IObject {
  // Slot 3: writes the counted object `object` (may be null).
  [[nodiscard]] virtual result_t WriteObject(const ObjectDescription* operands, void* object) noexcept = 0;
  // Slot 4: reads an object; on success the part takes it and releases the
  // one it held.
  virtual ObjectReadRecord ReadObject(const ObjectDescription* operands,
                                      BinarySerializer3::WalkContext* context) noexcept = 0;

 protected:
  ~IObjectValueHandler() = default;
};

// zyn::BinarySerializer3Factory
//
// Members in order: the tracer (counted), the reference count (starting at
// 1). Counted in the live-object counter. Ids 0 and 0xBC8460F1 give the
// object itself.
class BinarySerializer3Factory final : public IBinarySerializer3Factory {
 public:
  // zyn::BinarySerializer3Factory::Create()
  //
  // A new factory (count 1, live-object counter + 1) whose tracer comes from
  // `locator` (zyn::ITracer). Throws std::bad_alloc when the process heap
  // cannot supply it and zyn::GetInterfaceException when the locator has no
  // tracer (the block is then freed).
  [[nodiscard]] static BinarySerializer3Factory* Create(IServiceLocator* locator);

  uint32_t AddRef() noexcept override;
  uint32_t Release() noexcept override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  SerializerCreationRecord CreateSerializer(uint32_t mode, ITypeProvider* provider) noexcept override;

  BinarySerializer3Factory(const BinarySerializer3Factory&) = delete;
  BinarySerializer3Factory& operator=(const BinarySerializer3Factory&) = delete;

 private:
  explicit BinarySerializer3Factory(ITracer* tracer) noexcept : m_tracer(tracer) {}
  ~BinarySerializer3Factory() = default;

  ITracer* m_tracer;  // one reference, taken over from the locator's answer
  std::atomic<uint32_t> m_refs{1};
};

// The class id under which the serialization module offers the typed-stream
// serializer's factory.
inline constexpr clsid_t kBinarySerializer3ClassId = 0x387255CDu;

// zyn::BinarySerializer3FactoryClass
//
// The class object (zyn::IObjectFactory) of class 0x387255CD. Holds only its
// reference count (starting at 1); counted in the live-object counter.
class BinarySerializer3FactoryClass final : public IObjectFactory {
 public:
  // zyn::BinarySerializer3FactoryClass::Create()
  //
  // A new class object from the process heap (count 1, the caller's).
  // Throws std::bad_alloc when the heap cannot supply it.
  [[nodiscard]] static IObjectFactory* Create();

  uint32_t AddRef() noexcept override;
  uint32_t Release() noexcept override;
  // Ids 0 and 0x80077A33 give the object itself.
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // zyn::BinarySerializer3FactoryClass::CreateInstance()
  //
  // Builds a zyn::BinarySerializer3Factory for `locator`, queries it for
  // `iid` into *out (0, or eNoInterface with *out null) and drops the creation
  // reference, so a factory not handed out is destroyed at once. An exception
  // (no tracer in the locator, no memory) becomes its result through
  // zyn::ManageException with the locator and the prefix "Object2Factory".
  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept override;

  BinarySerializer3FactoryClass(const BinarySerializer3FactoryClass&) = delete;
  BinarySerializer3FactoryClass& operator=(const BinarySerializer3FactoryClass&) = delete;

 private:
  BinarySerializer3FactoryClass() noexcept = default;
  ~BinarySerializer3FactoryClass() = default;

  std::atomic<uint32_t> m_refs{1};
};

// zyn::GetTypedStreamObjectFactory()
//
// The typed-stream part of the serialization module's factory entry
// (zyn::GetObjectFactoryFn): class 0x387255CD gives a new
// zyn::BinarySerializer3FactoryClass in *out (the only reference); another
// class id sets *out to null and gives eNotImplemented; a class object the heap
// cannot supply gives eOutOfMemory.
[[nodiscard]] result_t GetTypedStreamObjectFactory(IServiceLocator* locator, clsid_t clsid,
                                                   IObjectFactory** out) noexcept;

}  // namespace zyn
