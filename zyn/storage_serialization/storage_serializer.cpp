// zyn/storage_serialization/storage_serializer.cpp
//
// The storage serializer: the storage medium's operations of the serializer
// base (values, child nodes, arrays with index or key names, custom values,
// floats, error records), its two interfaces, its factory and the module
// entries.
#include "zyn/storage_serialization/storage_serializer.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "zyn/base/exception.h"
#include "zyn/base/string.h"
#include "zyn/meta/ser_value.h"
#include "zyn/serialization/serializer_base.h"

namespace zyn {

namespace {

// The source named by the failed argument checks of the entry points.
constexpr char kSourceFile[] = "component/zyn/source/serialization/source/storage_serializer";

// The name buffer handed to GetChildName: a child name needs at most this
// many characters with its NUL, so the serializer never writes a longer one.
constexpr uint32_t kChildNameBuffer = 256;

constexpr char kUniqueId[] = "unique_id";

bool IsMissing(result_t r) noexcept { return r == eFileNotFound || r == ePathNotFound; }

bool IsObjectComposition(uint32_t kind) noexcept {
  return kind == composition::kEmbedded || kind == composition::kArrayItem || kind == composition::kAnyPtr ||
         kind == composition::kHolder;
}

// The walk context of one level in a storage.
struct StorageContext : SerializationContext {
  storage::IDataStorage* node = nullptr;  // the level's node (borrowed)
  // 0 while reading or writing an object-array item named by its key: the
  // key field is then not a value of the item's node.
  bool writeKeyFields = true;
  StorageErrorInfo** errors = nullptr;  // head of the call's chain, or null
  uint32_t index = kNoErrorIndex;       // failing array item of this level
  bool objectArray = false;             // the node of an object array: children are items
  uint32_t depth = 1;                   // the top-level object is level 1
  // Variant values of this node that held objects so far, and the name of
  // the last variant whose "_type" went through it: the first such object is
  // the child "value", each further one the child named by its variant's
  // name followed by "_value", so that no two share a child.
  uint32_t variantObjects = 0;
  std::string variantName;
};

// Nodes nest no deeper than the serializer base allows, so a crafted
// storage cannot exhaust the stack.
bool TooDeep(const StorageContext& c) noexcept { return c.depth >= SerializerBase::kMaxNesting; }

StorageContext& Storage(SerializationContext& context) noexcept { return static_cast<StorageContext&>(context); }

// A context for `node` below `parent`: the flags and the error chain are
// shared, everything else starts afresh.
StorageContext Nested(StorageContext& parent, storage::IDataStorage* node, const MetaInfo* type) noexcept {
  StorageContext c;
  c.parent = &parent;
  c.type = type;
  c.omitUniqueId = parent.omitUniqueId;
  c.strict = parent.strict;
  c.omitInitialized = parent.omitInitialized;
  c.node = node;
  c.errors = parent.errors;
  c.depth = parent.depth + 1;
  return c;
}

// A field record copied with its extended descriptor (when in force), so
// that flags can be cleared where the effective flags come from.
struct FieldCopy {
  explicit FieldCopy(const MetaInfoField& source) noexcept : field(source) {
    if (const MetaInfoFieldExt* e = ExtendedDescriptor(source)) {
      ext = *e;
      field.extension = &ext;
    }
  }
  FieldCopy(const FieldCopy&) = delete;
  FieldCopy& operator=(const FieldCopy&) = delete;

  void ClearEffective(uint32_t bits) noexcept {
    if (ExtensionInForce(field)) {
      ext.flags &= ~bits;
    } else {
      field.flags &= ~bits;
    }
  }

  MetaInfoField field;
  MetaInfoFieldExt ext{};
};

constexpr char kVariantType[] = "_type";
constexpr char kVariantValue[] = "value";

// Notes the variant whose "_type" companion `name` is.
void NoteVariant(StorageContext& c, const char* name, const MetaInfoField* field) {
  if (field == nullptr || field->type != type_code::kVariant || name == nullptr) return;
  const size_t length = std::strlen(name);
  const size_t suffix = sizeof kVariantType - 1;
  if (length < suffix || std::strcmp(name + length - suffix, kVariantType) != 0) return;
  c.variantName.assign(name, length - suffix);
}

// The child name of the object a variant of this node holds: the serializer
// base names it "value"; the second and later ones get names of their own.
const char* VariantChildName(StorageContext& c, const char* name, uint32_t declared, uint32_t kind, std::string& own) {
  if (declared != 0 || kind != object_kind::kPointer || c.field == nullptr || c.field->type != type_code::kVariant ||
      name == nullptr || std::strcmp(name, kVariantValue) != 0) {
    return name;
  }
  if (c.variantObjects++ == 0) return name;
  own = c.variantName + "_" + kVariantValue;
  return own.c_str();
}

// "%04u": at least four digits, zero-filled.
struct IndexName {
  explicit IndexName(uint32_t index) noexcept { std::snprintf(text, sizeof text, "%04u", index); }
  char text[12];
};

// Where an item type's key lives: the key field and its offset in the item.
struct KeyLocation {
  const MetaInfoField* field = nullptr;
  uint32_t offset = 0;
};

// A key value becomes a child name; the storage gives names back only up to
// kChildNameBuffer - 1 characters and up to the first NUL.
result_t CheckChildName(const std::string& name) noexcept {
  if (name.size() >= kChildNameBuffer) return eInvalidSize;
  if (name.find('\0') != std::string::npos) return eInvalidArgument;
  return sOk;
}

// ---------------------------------------------------------------------------
// zyn::StorageSerializer

class StorageSerializer : public ObjectImpl<IStorageSerializer, IStorageSerializer2>, protected SerializerBase {
 public:
  // The host's form: no provider, the host's registry, no transformator.
  explicit StorageSerializer(IServiceLocator* locator) : StorageSerializer(locator, nullptr, true, nullptr) {}

  StorageSerializer(IServiceLocator* locator, IMetaInfoRegistry* provider, bool useRegistry,
                    ISensitiveDataTransformator* transformator)
      : SerializerBase(locator, provider, useRegistry, transformator), m_locator(locator) {}

  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return QueryInterfaceByMap<StorageSerializer, interface_entry<IStorageSerializer, 0>,
                               interface_entry<IStorageSerializer>, interface_entry<IStorageSerializer2>>(this, iid,
                                                                                                          out);
  }

  // IStorageSerializer
  result_t Serialize(const anyptr_t* object, storage::IDataStorage* node) noexcept override {
    try {
      if (node == nullptr) throw CheckFailedException(kSourceFile, 40);
      if (object == nullptr || object->object() == nullptr) throw CheckFailedException(kSourceFile, 41);
      return StoreTop(object->object(), object->meta_info(), node, 0, nullptr);
    } catch (...) {
      return ManageException(static_cast<ITracer*>(nullptr));
    }
  }

  result_t Serialize(storage::IDataStorage* node, const void* object, const MetaInfo* type) noexcept override {
    try {
      if (node == nullptr) throw CheckFailedException(kSourceFile, 25);
      if (object == nullptr) throw CheckFailedException(kSourceFile, 26);
      return StoreTop(object, type, node, 0, nullptr);
    } catch (...) {
      return ManageException(static_cast<ITracer*>(nullptr));
    }
  }

  result_t Deserialize(anyptr_t* object, storage::IDataStorage* node) noexcept override {
    try {
      if (node == nullptr) throw CheckFailedException(kSourceFile, 334);
      if (object == nullptr) return eInvalidArgument;
      return RestoreInto(*object, node, 0, nullptr);
    } catch (...) {
      return ManageException(static_cast<ITracer*>(nullptr));
    }
  }

  result_t Deserialize(storage::IDataStorage* node, void** object, const MetaInfo* type) noexcept override {
    try {
      if (node == nullptr) throw CheckFailedException(kSourceFile, 319);
      if (object == nullptr) return eInvalidArgument;
      return RestoreTop(object, &type, node, 0, nullptr);
    } catch (...) {
      return ManageException(static_cast<ITracer*>(nullptr));
    }
  }

  // IStorageSerializer2
  result_t Serialize(const anyptr_t* object, storage::IDataStorage* node, uint32_t flags,
                     IErrorInfo** errors) noexcept override {
    try {
      if (node == nullptr) throw CheckFailedException(kSourceFile, 356);
      if (object == nullptr || object->object() == nullptr) throw CheckFailedException(kSourceFile, 357);
      return StoreTop(object->object(), object->meta_info(), node, flags, errors);
    } catch (...) {
      return ManageException(tracer());
    }
  }

  result_t Deserialize(anyptr_t* object, storage::IDataStorage* node, uint32_t flags,
                       IErrorInfo** errors) noexcept override {
    try {
      if (node == nullptr) throw CheckFailedException(kSourceFile, 382);
      if (object == nullptr) return eInvalidArgument;
      return RestoreInto(*object, node, flags, errors);
    } catch (...) {
      return ManageException(tracer());
    }
  }

  // Public so that the creation helpers can tell the class is constructible
  // from a locator; objects are still ended only through Release.
  ~StorageSerializer() override = default;

 protected:
  // -------------------------------------------------------------------------
  // The medium's operations.

  result_t StoreBasicValue(SerializationContext& context, const char* name, uint32_t /*typeCode*/, SerValue* value,
                           const MetaInfoField* field) override {
    StorageContext& c = Storage(context);
    if (SkipsKey(c, field)) return sOk;
    NoteVariant(c, name, field);
    return c.node->SetValue(name, value, field != nullptr ? field->storageArgument : 0);
  }

  result_t RestoreBasicValue(SerializationContext& context, const char* name, uint32_t /*typeCode*/, SerValue* value,
                             const MetaInfoField* field) override {
    StorageContext& c = Storage(context);
    if (SkipsKey(c, field)) return sOk;
    NoteVariant(c, name, field);
    const result_t r = c.node->GetValue(name, value, field != nullptr ? field->storageArgument : 0);
    if (field != nullptr && !c.strict && c.reportMissing == 0 && IsMissing(r)) return sOk;
    return r;
  }

  result_t StoreObjectField(SerializationContext& context, const char* name, uint32_t declared, const void* object,
                            const MetaInfo* type, uint32_t kind) override {
    StorageContext& c = Storage(context);
    if (object == nullptr && kind != object_kind::kPointer) return eInvalidArgument;
    std::string own;
    return StoreChild(c, VariantChildName(c, name, declared, kind, own), object, type, true);
  }

  result_t RestoreObjectField(SerializationContext& context, const char* name, uint32_t declared, void** object,
                              const MetaInfo** type, const MetaInfoField* field, uint32_t kind) override {
    StorageContext& c = Storage(context);
    if (object == nullptr || type == nullptr) return eInvalidArgument;
    // An embedded member of a type nobody knows is passed over: restoring it
    // as whatever type the data names would write a foreign object into the
    // member's memory.
    if (*type == nullptr && kind != object_kind::kPointer) {
      c.passedOver = 1;
      return eMetaInfoNotFound;
    }
    if (TooDeep(c)) return eUnspecified;
    std::string own;
    name = VariantChildName(c, name, declared, kind, own);
    objptr_t<storage::IDataStorage> child;
    result_t r = c.node->OpenChild(name, child.Ref());
    if (ZYN_FAILED(r)) return !c.strict && c.reportMissing == 0 && IsMissing(r) ? sOk : r;

    // The type the child holds, when the caller does not fix it: a pointer
    // or holder takes only its declared type or one derived from it, so data
    // can never put an object of an unrelated type (or a deeper structure)
    // into it.
    const MetaInfo* stored = *type;
    const uint32_t composition_kind = field != nullptr ? CompositionKind(EffectiveFlags(*field)) : 0;
    const bool pointer = composition_kind == composition::kHolder || composition_kind == composition::kAnyPtr;
    if (stored == nullptr && (pointer || c.objectArray)) stored = PeekType(child.get());
    if (pointer && kind == object_kind::kPointer && *type == nullptr && stored != nullptr &&
        !AllowedInMember(stored, field, declared)) {
      return eNotMatched;
    }

    StorageContext n = Nested(c, child.get(), *type);
    // An object-array item named by its key does not hold the key.
    n.writeKeyFields = !(c.objectArray && KeyOf(stored).field != nullptr);
    r = Restore(n, object, type);
    if (!c.strict && IsMissing(r)) return sOk;
    return r;
  }

  result_t StoreArray(SerializationContext& context, const char* name, uint32_t /*typeCode*/, const void* container,
                      const MetaInfoField* field) override {
    StorageContext& c = Storage(context);
    if (name == nullptr) name = "";
    if (TooDeep(c)) return eUnspecified;
    if (*name != 0) (void)c.node->RemoveChild(name);
    objptr_t<storage::IDataStorage> node;
    result_t r = c.node->CreateChild(name, node.Ref());
    if (ZYN_FAILED(r)) return r;
    StorageContext n = Nested(c, node.get(), nullptr);
    n.field = field;

    const ElementAccessor* accessor = nullptr;
    r = GetArrayAccessor(*field, &accessor);
    if (ZYN_FAILED(r)) return r;
    void* items = const_cast<void*>(container);
    uint32_t count = 0;
    r = accessor->GetCount(items, &count);
    if (ZYN_FAILED(r) || count == 0) return r;

    const uint32_t kind = CompositionKind(EffectiveFlags(*field));
    if (!IsObjectComposition(kind)) return StoreBasicItems(c, n, *field, *accessor, items, count);
    return StoreObjectItems(c, n, *field, *accessor, items, count, kind);
  }

  result_t RestoreArray(SerializationContext& context, const char* name, uint32_t /*typeCode*/, void** container,
                        const MetaInfoField* field) override {
    StorageContext& c = Storage(context);
    if (name == nullptr) name = "";
    if (container == nullptr) return eInvalidArgument;
    if (TooDeep(c)) return eUnspecified;
    objptr_t<storage::IDataStorage> node;
    result_t r = c.node->OpenChild(name, node.Ref());
    if (ZYN_FAILED(r)) return r;
    StorageContext n = Nested(c, node.get(), nullptr);
    n.field = field;

    const ElementAccessor* accessor = nullptr;
    r = GetArrayAccessor(*field, &accessor);
    if (ZYN_FAILED(r)) return r;
    void* items = *container;
    const uint32_t kind = CompositionKind(EffectiveFlags(*field));
    if (!IsObjectComposition(kind)) return RestoreBasicItems(c, n, *field, *accessor, items);
    return RestoreObjectItems(c, n, *field, *accessor, items, kind);
  }

  result_t StoreCustomValue(SerializationContext& context, const void* member, const MetaInfoField* field) override {
    const IValueSerializer* vs = field->valueSerializer;
    if (vs == nullptr) return eNotImplemented;
    storage::IDataStorage* node = Storage(context).node;
    if ((field->flags & field_flags::kVersionedSerializer) != 0 && vs->GetVersion() > 1) {
      return vs->StoreToStorage(m_locator.get(), member, node);
    }
    return vs->StoreToStorage(member, node);
  }

  result_t RestoreCustomValue(SerializationContext& context, void** member, const MetaInfoField* field) override {
    const IValueSerializer* vs = field->valueSerializer;
    if (vs == nullptr) return eNotImplemented;
    storage::IDataStorage* node = Storage(context).node;
    if ((field->flags & field_flags::kVersionedSerializer) != 0 && vs->GetVersion() > 1) {
      return vs->RestoreFromStorage(m_locator.get(), member, node);
    }
    return vs->RestoreFromStorage(member, node);
  }

  result_t EndRestoreObject(SerializationContext& context, result_t result) override {
    if (!Storage(context).strict && IsMissing(result)) return sOk;
    return result;
  }

  // A float travels as the double it widens to.
  result_t StoreFloat(SerializationContext& context, const void* member, const MetaInfoField* field) override {
    float f;
    std::memcpy(&f, member, sizeof f);
    SerValue value;
    value.Set<ser_kind::kDouble>(static_cast<double>(f));
    return StoreBasicValue(context, field->name, field->type, &value, field);
  }

  result_t RestoreFloat(SerializationContext& context, void** member, const MetaInfoField* field) override {
    if (member == nullptr || *member == nullptr) return eInvalidArgument;
    float f;
    std::memcpy(&f, *member, sizeof f);
    SerValue value;
    value.Set<ser_kind::kDouble>(static_cast<double>(f));  // what stays when the value is missing
    const result_t r = RestoreBasicValue(context, field->name, field->type, &value, field);
    if (ZYN_FAILED(r)) return r;
    f = static_cast<float>(value.Get<ser_kind::kDouble>());
    std::memcpy(*member, &f, sizeof f);
    return r;
  }

  // Chains a record of the level's node and index; an allocation failure
  // ends the whole call (the interface method answers eOutOfMemory).
  result_t ReportError(SerializationContext& context, const MetaInfo* type, const MetaInfoField* field,
                       result_t result) override {
    StorageContext& c = Storage(context);
    if (c.errors == nullptr) return sOk;
    objptr_t<StorageErrorInfo> record;
    if (ZYN_FAILED(StorageErrorInfo::Create(m_locator.get(), result, c.node, type, field, c.index, record))) {
      throw std::bad_alloc();
    }
    StorageErrorInfo::Append(c.errors, std::move(record));
    return sOk;
  }

 private:
  // -------------------------------------------------------------------------
  // Calls.

  StorageContext TopContext(storage::IDataStorage* node, const MetaInfo* type, uint32_t flags,
                            StorageErrorInfo** errors) const noexcept {
    StorageContext c;
    c.type = type;
    c.omitUniqueId = (flags & storage_flags::kOmitUniqueId) != 0;
    c.strict = (flags & storage_flags::kStrict) != 0;
    c.omitInitialized = (flags & storage_flags::kOmitInitialized) != 0;
    c.node = node;
    c.errors = errors;
    return c;
  }

  // Hands the chain to the caller when the call failed, else releases it.
  static result_t HandOut(StorageErrorInfo* head, result_t result, IErrorInfo** errors) noexcept {
    objptr_t<StorageErrorInfo> chain;
    chain.attach(head);
    if (ZYN_FAILED(result) && errors != nullptr) *errors = static_cast<IErrorInfo*>(chain.detach());
    return result;
  }

  result_t StoreTop(const void* object, const MetaInfo* type, storage::IDataStorage* node, uint32_t flags,
                    IErrorInfo** errors) {
    StorageErrorInfo* head = nullptr;
    try {
      StorageContext c = TopContext(node, type, flags, errors != nullptr ? &head : nullptr);
      BeginStore(c);
      result_t r = Store(c, object, type);
      r = EndStore(c, r);
      return HandOut(head, r, errors);
    } catch (...) {
      (void)HandOut(head, sOk, nullptr);
      throw;
    }
  }

  result_t RestoreTop(void** object, const MetaInfo** type, storage::IDataStorage* node, uint32_t flags,
                      IErrorInfo** errors) {
    StorageErrorInfo* head = nullptr;
    try {
      StorageContext c = TopContext(node, *type, flags, errors != nullptr ? &head : nullptr);
      BeginRestore(c);
      result_t r = Restore(c, object, type);
      r = EndRestore(c, r);
      return HandOut(head, r, errors);
    } catch (...) {
      (void)HandOut(head, sOk, nullptr);
      throw;
    }
  }

  // The anyptr_t forms: a new object goes to the caller with its record and
  // the serializer's allocator as owner.
  result_t RestoreInto(anyptr_t& ref, storage::IDataStorage* node, uint32_t flags, IErrorInfo** errors) {
    void* object = ref.object();
    const MetaInfo* type = ref.meta_info();
    const bool create = object == nullptr;
    const result_t r = RestoreTop(&object, &type, node, flags, errors);
    if (ZYN_SUCCEEDED(r) && create && object != nullptr) ref.Assign(object, type, allocator());
    return r;
  }

  // -------------------------------------------------------------------------
  // Objects and keys.

  // A key field is not a value of its node while the node is named by it.
  static bool SkipsKey(const StorageContext& c, const MetaInfoField* field) noexcept {
    return field != nullptr && !c.writeKeyFields && (EffectiveFlags(*field) & field_flags::kKey) != 0;
  }

  // The record of `serid` from the provider or the registry, or null.
  const MetaInfo* Find(types::serid_t serid) const noexcept {
    const MetaInfo* record = nullptr;
    return ZYN_SUCCEEDED(GetMetaInfo(serid, &record)) ? record : nullptr;
  }

  // The record named by a child's "unique_id", or null.
  const MetaInfo* PeekType(storage::IDataStorage* child) const {
    SerValue id;
    id.Set<ser_kind::kInt32>(0);
    if (ZYN_FAILED(child->GetValue(kUniqueId, &id, 0))) return nullptr;
    return Find(static_cast<types::serid_t>(id.Get<ser_kind::kInt32>()));
  }

  // The key field of `type` (searched as FindKeyField does) and its offset
  // in an item of that type.
  KeyLocation KeyOf(const MetaInfo* type) const noexcept {
    KeyLocation key;
    if (type == nullptr) return key;
    key.field = FindKeyField(type);
    if (key.field == nullptr) return key;
    const MetaInfoField* inline_part = nullptr;
    for (const MetaInfoField* f = type->fields; !IsEndRecord(*f); ++f) {
      if (f == key.field) {
        key.offset = f->offset;
        return key;
      }
      if ((EffectiveFlags(*f) & composition::kNested) != 0) inline_part = f;
    }
    key.offset = (inline_part != nullptr ? inline_part->offset : 0) + key.field->offset;
    return key;
  }

  // The key of `object` as a child name in the process locale's multibyte
  // text. Only UTF-16 keys name children.
  static result_t KeyName(const void* object, const KeyLocation& key, std::string& name) {
    if (key.field->type != type_code::kWString) return eInvalidType;
    const auto* text = reinterpret_cast<const wstring_t*>(static_cast<const char*>(object) + key.offset);
    string_t narrow;
    const result_t r = text::Utf16ToNarrow(make_range(text->data(), text->size()), narrow);
    if (ZYN_FAILED(r)) return r;
    name.assign(reinterpret_cast<const char*>(narrow.data()), narrow.size());
    return CheckChildName(name);
  }

  // Sets the key of `object` from its child's name.
  static result_t SetKey(void* object, const KeyLocation& key, const char* name) {
    if (key.field->type != type_code::kWString) return eInvalidType;
    wstring_t wide;
    const result_t r = text::NarrowToUtf16(make_range(reinterpret_cast<const char8_t*>(name), std::strlen(name)), wide);
    if (ZYN_FAILED(r)) return r;
    *reinterpret_cast<wstring_t*>(static_cast<char*>(object) + key.offset) = std::move(wide);
    return sOk;
  }

  // A child node `name` holding `object` (a null object leaves it empty).
  result_t StoreChild(StorageContext& c, const char* name, const void* object, const MetaInfo* type,
                      bool writeKeyFields) {
    if (TooDeep(c)) return eUnspecified;
    objptr_t<storage::IDataStorage> child;
    const result_t r = c.node->CreateChild(name, child.Ref());
    if (ZYN_FAILED(r)) return r;
    if (object == nullptr) return sOk;
    if (type == nullptr) return eMetaInfoNotFound;
    StorageContext n = Nested(c, child.get(), type);
    n.writeKeyFields = writeKeyFields;
    return Store(n, object, type);
  }

  // -------------------------------------------------------------------------
  // Arrays.

  // Values named by the index; the item field is the array field without
  // its array bits and with the accessor's item size.
  result_t StoreBasicItems(StorageContext& c, StorageContext& n, const MetaInfoField& field,
                           const ElementAccessor& accessor, void* items, uint32_t count) {
    FieldCopy copy(field);
    copy.ClearEffective(field_flags::kVariableArray | field_flags::kFixedArray);
    uint32_t size = 0;
    result_t r = accessor.GetItemSize(&size);
    if (ZYN_FAILED(r)) return r;
    copy.field.size = size;
    for (uint32_t i = 0; i < count; ++i) {
      const IndexName name(i);
      copy.field.name = name.text;
      void* item = nullptr;
      r = accessor.GetItem(items, i, &item);
      if (ZYN_SUCCEEDED(r) && item == nullptr) return sOk;
      if (ZYN_SUCCEEDED(r)) r = StoreOneFieldImpl(n, item, &copy.field);
      if (ZYN_FAILED(r)) {
        c.index = i;
        return r;
      }
    }
    return sOk;
  }

  result_t RestoreBasicItems(StorageContext& c, StorageContext& n, const MetaInfoField& field,
                             const ElementAccessor& accessor, void* items) {
    uint32_t count = 0;
    result_t r = n.node->GetValueCount(&count);
    if (ZYN_FAILED(r) || count == 0) return r;
    r = accessor.Resize(items, count);
    if (ZYN_FAILED(r)) return r;
    FieldCopy copy(field);
    copy.ClearEffective(field_flags::kVariableArray | field_flags::kFixedArray);
    uint32_t size = 0;
    r = accessor.GetItemSize(&size);
    if (ZYN_FAILED(r)) return r;
    copy.field.size = size;
    for (uint32_t i = 0; i < count; ++i) {
      const IndexName name(i);
      copy.field.name = name.text;
      void* item = nullptr;
      r = accessor.GetItem(items, i, &item);
      if (ZYN_SUCCEEDED(r) && item == nullptr) return sOk;
      if (ZYN_SUCCEEDED(r)) r = RestoreBasicValueField(n, item, &copy.field);
      if (ZYN_FAILED(r)) {
        c.index = i;
        return r;
      }
    }
    return sOk;
  }

  // The record of an object array's items: the accessor's, else the field
  // type's (code 1 names no type).
  const MetaInfo* ItemType(const MetaInfoField& field, const ElementAccessor& accessor) const noexcept {
    const MetaInfo* type = nullptr;
    if (ZYN_SUCCEEDED(accessor.GetItemMetaInfo(&type)) && type != nullptr) return type;
    if (field.type == 1) return nullptr;
    type = nullptr;
    return ZYN_SUCCEEDED(GetMetaInfo(field.type, &type)) ? type : nullptr;
  }

  // One child per item, named by its key or index. Two items may not give
  // the same name (the second would overwrite the first).
  result_t StoreObjectItems(StorageContext& c, StorageContext& n, const MetaInfoField& field,
                            const ElementAccessor& accessor, void* items, uint32_t count, uint32_t kind) {
    FieldCopy copy(field);
    copy.ClearEffective(field_flags::kVariableArray);
    const uint32_t flags = EffectiveFlags(copy.field);
    const bool fixed = (flags & field_flags::kFixedArray) != 0;
    const MetaInfo* item_type = ItemType(field, accessor);
    std::set<std::string> used;
    auto fail = [&c](uint32_t i, result_t r) {
      c.index = i;
      return r;
    };
    for (uint32_t i = 0; i < count; ++i) {
      void* item = nullptr;
      result_t r = accessor.GetItem(items, i, &item);
      if (ZYN_FAILED(r)) return fail(i, r);
      if (item == nullptr) return sOk;

      const void* object = nullptr;
      const MetaInfo* type = nullptr;
      if (kind == composition::kAnyPtr) {
        const auto* ref = static_cast<const anyptr_t*>(item);
        object = ref->object();
        if (object != nullptr) type = Find(ref->serid());
      } else if (kind == composition::kHolder) {
        const auto* holder = static_cast<const PolymorphicHolder*>(item);
        object = holder->object();
        type = holder->type();
      } else {
        if ((flags & field_flags::kPointer) != 0 || item_type == nullptr) return fail(i, eUnspecified);
        object = item;
        type = item_type;
      }
      if (object == nullptr) {
        // A null item writes nothing; in a fixed array it keeps its place.
        if (!fixed) continue;
        const IndexName name(i);
        if (!used.insert(name.text).second) return fail(i, eFound);
        r = StoreChild(n, name.text, nullptr, nullptr, true);
        if (ZYN_FAILED(r)) return fail(i, r);
        continue;
      }
      // An item whose type nobody knows cannot be written: fail rather than
      // drop it.
      if (type == nullptr) return fail(i, eMetaInfoNotFound);

      const KeyLocation key = KeyOf(type);
      std::string name;
      if (key.field != nullptr) {
        r = KeyName(object, key, name);
        if (ZYN_FAILED(r)) return fail(i, r);
      } else {
        name = IndexName(i).text;
      }
      if (!used.insert(name).second) return fail(i, eFound);
      r = StoreChild(n, name.c_str(), object, type, key.field == nullptr);
      if (ZYN_FAILED(r)) return fail(i, r);
    }
    return sOk;
  }

  // The items take the children in the storage's order; the names matter
  // only as keys.
  result_t RestoreObjectItems(StorageContext& c, StorageContext& n, const MetaInfoField& field,
                              const ElementAccessor& accessor, void* items, uint32_t kind) {
    uint32_t count = 0;
    result_t r = n.node->GetChildCount(&count);
    if (ZYN_FAILED(r) || count == 0) return r;
    r = accessor.Resize(items, count);
    if (ZYN_FAILED(r)) return r;
    FieldCopy copy(field);
    copy.ClearEffective(field_flags::kVariableArray);
    const uint32_t flags = EffectiveFlags(copy.field);
    const MetaInfo* item_type = ItemType(field, accessor);
    n.objectArray = true;
    const uint32_t enclosing_index = c.index;

    for (uint32_t i = 0; i < count; ++i) {
      c.index = i;
      char name[kChildNameBuffer];
      uint32_t size = kChildNameBuffer;
      r = n.node->GetChildName(i, name, &size);
      if (ZYN_FAILED(r)) return r;  // never a cut name
      name[kChildNameBuffer - 1] = 0;
      void* item = nullptr;
      r = accessor.GetItem(items, i, &item);
      if (ZYN_FAILED(r)) return r;
      if (item == nullptr) break;
      copy.field.name = name;

      if (kind == composition::kAnyPtr || kind == composition::kHolder) {
        r = RestoreByComposition(n, &item, &copy.field);
        if (r == eMetaInfoNotFound && !c.strict) continue;
        if (ZYN_FAILED(r)) return r;
        const void* object = nullptr;
        const MetaInfo* type = nullptr;
        if (kind == composition::kHolder) {
          const auto* holder = static_cast<const PolymorphicHolder*>(item);
          object = holder->object();
          type = holder->type();
        } else {
          const auto* ref = static_cast<const anyptr_t*>(item);
          object = ref->object();
          if (object != nullptr) type = Find(ref->serid());
        }
        const KeyLocation key = KeyOf(type);
        if (object != nullptr && key.field != nullptr) {
          r = SetKey(const_cast<void*>(object), key, name);
          if (ZYN_FAILED(r)) return r;
        }
        continue;
      }

      if ((flags & field_flags::kPointer) != 0 || item_type == nullptr) return eUnspecified;
      const MetaInfo* type = item_type;
      r = RestoreObjectField(n, name, item_type->serid, &item, &type, &copy.field, object_kind::kEmbedded);
      if (ZYN_FAILED(r)) return r;
      const KeyLocation key = KeyOf(item_type);
      if (key.field != nullptr) {
        r = SetKey(item, key, name);
        if (ZYN_FAILED(r)) return r;
      }
    }
    c.index = enclosing_index;
    return sOk;
  }

  // Constant after construction.
  objptr_t<IServiceLocator> m_locator;  // handed to versioned value serializers and error records
};

// ---------------------------------------------------------------------------
// zyn::StorageSerializerFactory

class StorageSerializerFactory : public ObjectImpl<IStorageSerializerFactory> {
 public:
  explicit StorageSerializerFactory(IServiceLocator* locator) : m_locator(locator) {
    (void)GetInterface(locator, m_tracer);
  }

  result_t CreateSerializer(IMetaInfoRegistry* provider, bool useRegistry,
                            IStorageSerializer2** out) noexcept override {
    return Create(provider, useRegistry, nullptr, IStorageSerializer2::uuid, reinterpret_cast<void**>(out));
  }
  result_t CreateSerializer(ISensitiveDataTransformator* transformator, IStorageSerializer** out) noexcept override {
    return Create(nullptr, true, transformator, IStorageSerializer::uuid, reinterpret_cast<void**>(out));
  }
  result_t CreateSerializer(IMetaInfoRegistry* provider, bool useRegistry, ISensitiveDataTransformator* transformator,
                            IStorageSerializer2** out) noexcept override {
    return Create(provider, useRegistry, transformator, IStorageSerializer2::uuid, reinterpret_cast<void**>(out));
  }

  ~StorageSerializerFactory() override = default;

 private:
  result_t Create(IMetaInfoRegistry* provider, bool useRegistry, ISensitiveDataTransformator* transformator, iid_t iid,
                  void** out) noexcept {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    try {
      return CreateInstanceOf<StorageSerializer>(m_locator.get(), iid, out, m_locator.get(), provider, useRegistry,
                                                 transformator);
    } catch (...) {
      return ManageException(m_tracer.get());
    }
  }

  // Constant after construction.
  objptr_t<IServiceLocator> m_locator;
  objptr_t<ITracer> m_tracer;
};

}  // namespace

result_t GetStorageSerializerObjectFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ObjectFactoryEntry<StorageSerializer, kStorageSerializerClassId>(locator, clsid, out);
}

result_t GetStorageSerializerFactoryObjectFactory(IServiceLocator* locator, clsid_t clsid,
                                                  IObjectFactory** out) noexcept {
  return ObjectFactoryEntry<StorageSerializerFactory, kStorageSerializerFactoryClassId>(locator, clsid, out);
}

}  // namespace zyn
