// zyn/serialization/binary_serializer.h
//
// Defines `zyn::BinarySerializer`, the framework object behind
// `zyn::IBinarySerializer` and `zyn::IBinarySerializer2`: the serializer
// base (serializer_base.h) with the binary format's own operations (basic
// values, size-prefixed objects, pointers, arrays, custom values, error
// records). Components never construct it directly; they get one from the
// host's service locator or from a binary-serializer factory
// (serializer_factories.h).
//
//   zyn::objptr_t<zyn::IBinarySerializer2> s;
//   r = factory->CreateSerializer(provider, 0, 1, s.Ref());
//   r = s->Measure(&ref, &mode, &size, nullptr);
//
// Reading untrusted data: every read stays inside the input; objects nest at
// most SerializerBase::kMaxNesting levels; counts and prefixes are checked
// against the bytes present before anything is allocated for them.
//
// Plain members (basic values and embedded records without companions,
// pointers, arrays or custom serializers), plain pointers to basic values
// (the entries of remote calls' argument records) and members without a
// value go straight between memory and the stream instead of through the
// serializer base's whole walk; the bytes, results and error records are the
// same. A record made only of such members is compiled once per serializer
// into a flat plan (a list of steps: runs of plain bytes, basic values,
// values behind pointers, nested plans). A call checks that the
// description (nested ones included) still holds what the plan was compiled
// from, so a description rebuilt at run time at the address of another is
// never run by the other's plan, then executes the plan. A record of fixed
// size (no varints, no lengths) is written as its image in the call's mode
// (the constant bytes with the members copied in), and a stream that is
// exactly such an image is read by copying the members back.
#pragma once

#include <cstdint>
#include <memory>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/serialization/binary_format.h"
#include "zyn/serialization/binary_interfaces.h"
#include "zyn/serialization/error_info.h"
#include "zyn/serialization/serializer_base.h"

namespace zyn {

namespace detail::binary_plans {
struct Plan;
class PlanCache;
}  // namespace detail::binary_plans

// Where a failed argument check of the binary serializer says it was thrown.
inline constexpr const char kBinarySerializerSource[] = "component/zyn/source/serialization/source/binary_serializer";
inline constexpr uint32_t kBinarySerializerVersionCheckLine = 29;
inline constexpr uint32_t kBinarySerializerBufferCheckLine = 41;
inline constexpr uint32_t kBinarySerializerDataCheckLine = 73;

// zyn::BinarySerializer
//
// Reference counted (the count starts at 0; the creator's first reference
// makes it 1), counted in the module's live-object counter. QueryInterface
// answers 0 and IBinarySerializer::uuid with the IBinarySerializer part and
// IBinarySerializer2::uuid with the second part. Every interface method
// catches any exception and turns it into a result without tracing
// (eOutOfMemory for allocation failures, eUnknownException for a failed
// check or a std::bad_cast). The members are fixed at construction, so one
// serializer may serve several threads at once.
// (The serializer base comes first, so that its many calls into the binary
// slots need no adjustment of `this`.)
class BinarySerializer : public SerializerBase, public ObjectImpl<IBinarySerializer, IBinarySerializer2> {
 public:
  using OutputBuffer = binary::OutputBuffer;
  using InputBuffer = binary::InputBuffer;

  // zyn::BinarySerializer::Context
  //
  // The binary part of the walk context.
  struct Context : SerializationContext {
    SerializerErrorInfo** errors = nullptr;  // the caller's error list head, or null
    uint32_t index = kNoErrorIndex;          // array item being walked at this level
    OutputBuffer* output = nullptr;          // while writing
    InputBuffer* input = nullptr;            // while reading
    uint32_t start = 0;                      // writing: position of the object's prefix; reading: the enclosing limit
    uint32_t mode = 0;
    uint32_t depth = 0;            // objects enclosing this level (0 at the call's root)
    bool* recordFailed = nullptr;  // set when an error record could not be made
  };

  // zyn::BinarySerializer::BinarySerializer()
  //
  // Arguments in order: service locator (a reference is kept; handed to
  // versioned value serializers and error records), meta-information
  // provider (may be null), format version (0 or 1; any other value throws
  // CheckFailedException at kBinarySerializerSource line 29), useRegistry,
  // transformator (may be null). The allocator and the tracer are fetched
  // from the locator; a missing one throws GetInterfaceException.
  BinarySerializer(IServiceLocator* locator, IMetaInfoRegistry* provider, uint32_t version, bool useRegistry,
                   ISensitiveDataTransformator* transformator);

  // zyn::BinarySerializer::Create()
  //
  // A new serializer (arguments as the constructor), allocated from the
  // locator's allocator, answering `iid` into *out (the only reference).
  // Throws what construction throws; the QueryInterface's failure (the new
  // object destroyed again) is returned.
  [[nodiscard]] static result_t Create(IServiceLocator* locator, IMetaInfoRegistry* provider, uint32_t version,
                                       bool useRegistry, ISensitiveDataTransformator* transformator, iid_t iid,
                                       void** out);

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IBinarySerializer (see binary_interfaces.h).
  result_t Serialize(const anyptr_t* object, IAllocator* allocator, uint8_t** buffer, uint32_t* size,
                     uint32_t mode) noexcept override;
  result_t Serialize(const void* object, const MetaInfo* type, IAllocator* allocator, uint8_t** buffer,
                     uint32_t* size) noexcept override;
  result_t Deserialize(const range_t<const uint8_t>* data, anyptr_t* object, uint32_t* readSize,
                       uint32_t mode) noexcept override;
  result_t Deserialize(const uint8_t* data, uint32_t size, void** object, const MetaInfo* type) noexcept override;

  // IBinarySerializer2.
  result_t Serialize(const anyptr_t* object, IAllocator* allocator, const uint32_t* mode, range_t<uint8_t>* buffer,
                     SerializerErrorInfo** errors) noexcept override;
  result_t Measure(const anyptr_t* object, const uint32_t* mode, uint32_t* size,
                   SerializerErrorInfo** errors) noexcept override;
  result_t Deserialize(anyptr_t* object, uint32_t* modeAndVersion, range_t<const uint8_t>* data,
                       SerializerErrorInfo** errors) noexcept override;

 protected:
  ~BinarySerializer() override;

  // The binary format's slots of the serializer base.
  result_t StoreBasicValue(SerializationContext& context, const char* name, uint32_t typeCode, SerValue* value,
                           const MetaInfoField* field) override;
  result_t RestoreBasicValue(SerializationContext& context, const char* name, uint32_t typeCode, SerValue* value,
                             const MetaInfoField* field) override;
  result_t StoreObjectField(SerializationContext& context, const char* name, uint32_t declared, const void* object,
                            const MetaInfo* type, uint32_t kind) override;
  result_t RestoreObjectField(SerializationContext& context, const char* name, uint32_t declared, void** object,
                              const MetaInfo** type, const MetaInfoField* field, uint32_t kind) override;
  result_t StoreArray(SerializationContext& context, const char* name, uint32_t typeCode, const void* container,
                      const MetaInfoField* field) override;
  result_t RestoreArray(SerializationContext& context, const char* name, uint32_t typeCode, void** container,
                        const MetaInfoField* field) override;
  result_t StoreCustomValue(SerializationContext& context, const void* member, const MetaInfoField* field) override;
  result_t RestoreCustomValue(SerializationContext& context, void** member, const MetaInfoField* field) override;
  result_t EndRestoreObject(SerializationContext& context, result_t result) override;
  result_t StoreField(SerializationContext& context, const void* object, const MetaInfoField* field) override;
  result_t RestoreField(SerializationContext& context, void* object, const MetaInfoField* field) override;
  result_t StoreBasicField(SerializationContext& context, const void* member, const MetaInfoField* field) override;
  result_t StoreObject(SerializationContext& context, const MetaInfo* type, const void* object, uint32_t kind,
                       uint32_t* count) override;
  result_t RestoreObject(SerializationContext& context, const MetaInfo* type, void** object, uint32_t kind,
                         uint32_t* count) override;
  result_t StoreTextField(SerializationContext& context, const void* member, const MetaInfoField* field) override;
  result_t RestoreTextField(SerializationContext& context, void** member, const MetaInfoField* field) override;
  result_t StoreFloat(SerializationContext& context, const void* member, const MetaInfoField* field) override;
  result_t RestoreFloat(SerializationContext& context, void** member, const MetaInfoField* field) override;
  result_t ReportError(SerializationContext& context, const MetaInfo* type, const MetaInfoField* field,
                       result_t result) override;

 private:
  // The compiled plans (internal/binary_plans.h) report a failing member
  // through ReportError, as the walk does.
  friend class detail::binary_plans::PlanCache;
  using Plan = detail::binary_plans::Plan;

  // One write: header, the walk, the folding of lost bytes into the result.
  // `counting_is_failure`: a buffer that switched to counting answers
  // eBufferTooSmall.
  // `plan` is the record's (StorePlan), or null for the walk.
  result_t RunStore(const anyptr_t& object, const Plan* plan, OutputBuffer& out, uint32_t mode,
                    SerializerErrorInfo** errors, bool counting_is_failure);
  // One read: header (*header_read tells whether it was), the walk, the
  // hand-over of a created object into the reference.
  // `plan` is the record's (RestorePlan), or null for the walk.
  result_t RunRestore(anyptr_t& object, const Plan* plan, InputBuffer& in, uint32_t mode, bool strict,
                      SerializerErrorInfo** errors, uint32_t* version, bool* header_read);
  // The compiled plan of the object a call writes, or reads into (null: the
  // walk's).
  const Plan* StorePlan(const anyptr_t& object);
  const Plan* RestorePlan(const anyptr_t& object);
  // RunStore and RunRestore past a fixed record's image: the record's plan
  // (null for the walk) with the context, header and error records.
  result_t StoreWalked(const anyptr_t& object, const Plan* plan, OutputBuffer& out, uint32_t mode,
                       SerializerErrorInfo** errors, bool counting_is_failure);
  result_t RestoreWalked(anyptr_t& object, const Plan* plan, InputBuffer& in, uint32_t mode, bool strict,
                         SerializerErrorInfo** errors, uint32_t* version, bool* header_read);
  // The record of the items of an embedded-object array, or null.
  const MetaInfo* ItemRecord(const ElementAccessor& accessor, const MetaInfoField& field);

  // Constant after construction.
  objptr_t<IAllocator> m_allocator;
  objptr_t<ITracer> m_tracer;
  objptr_t<IServiceLocator> m_locator;
  std::unique_ptr<detail::binary_plans::PlanCache> m_plans;
};

namespace detail {

// zyn::detail::TEST_SetBinaryDirectMembers()
//
// Test hook: with `on` false every member and every record goes through the
// serializer base's walk, so tests can compare the shortcut for plain basic
// members and the compiled plans with it. Process-wide; set it only while no serializer call runs.
void TEST_SetBinaryDirectMembers(bool on) noexcept;
// Whether the shortcut and the compiled plans are on.
bool TEST_DirectMembersEnabled() noexcept;
// Test hook: with `on` false the compiled plans compare descriptions and
// fill in and read back images word by word, as on a processor without
// 64-byte vectors (on such a processor `on` changes nothing). Process-wide,
// as TEST_SetBinaryDirectMembers.
void TEST_SetBinaryVectors(bool on) noexcept;

}  // namespace detail

}  // namespace zyn
