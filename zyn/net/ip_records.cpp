// zyn/net/ip_records.cpp
//
// The described records of the network address types and their value
// serializers: the binary forms (little-endian, no alignment) and the
// storage form (the text under the value name "value").
#include <cstring>
#include <new>
#include <type_traits>

#include "zyn/base/exception.h"
#include "zyn/meta/ser_value.h"
#include "zyn/net/ip_address.h"
#include "zyn/serialization/data_storage.h"

namespace zyn {

namespace {

// ---------------------------------------------------------------------------
// Little-endian pieces.

void PutU16(uint8_t* p, uint16_t v) noexcept {
  // Built with shifts rather than a memory copy, so the byte order does not depend on the machine
  // and p may have any alignment. Port 80 (0x0050) becomes 50 00.
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Both bytes promote to int before the shift; the result is at most 0xFFFF, so the cast back loses
// nothing.
uint16_t GetU16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) noexcept {
  uint32_t v = 0;
  // Runs from the last byte to the first, so that p[0], shifted the fewest times, ends up lowest.
  // This undoes PutU32.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetU64(const uint8_t* p) noexcept {
  // The accumulator must be 64 bits wide, or the bytes read first would be shifted out.
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// ---------------------------------------------------------------------------
// The forms of each type. Write puts exactly Size(value) bytes; Read takes
// the bytes at the start of `in` into `out` and gives the count used, or
// fails with the value unchanged; Format and Parse are the text forms.

constexpr size_t kIpv4Size = 4;
// Sizes in the binary form, counted from the bytes written and not taken from sizeof, which may
// include padding.
constexpr size_t kIpv6Size = 16;

// The low half comes first, so the 16 bytes read as one little-endian number: ::1 is 01 followed
// by fifteen zero bytes. ReadIpv6 depends on the same order.
void WriteIpv6(uint8_t* p, const ipv6_t& v) noexcept {
  PutU64(p, v.low);
  PutU64(p + 8, v.high);
}
ipv6_t ReadIpv6(const uint8_t* p) noexcept { return ipv6_t{GetU64(p), GetU64(p + 8)}; }

// The forms share one set of static members (T, Size, Write, Read, Format, Parse). TaggedForm can
// therefore nest them and AddressValueSerializer can use either kind, with the calls bound at
// compile time.
struct Ipv4Form {
  using T = ipv4_t;
  // Returns a result although it cannot fail here, because the same call on a TaggedForm can.
  static result_t Size(const T&, size_t& n) noexcept {
    n = kIpv4Size;
    return sOk;
  }
  // Does not check the room at p; the caller must have reserved what Size reported.
  static void Write(uint8_t* p, const T& v) noexcept { PutU32(p, v.address); }
  static result_t Read(range_t<const uint8_t> in, T& out, size_t& used) noexcept {
    // Checked before anything is stored, so a short input leaves out and also used as they were;
    // callers must start used at 0. Bytes beyond the size are left for whatever follows.
    if (in.size() < kIpv4Size) return eInvalidSize;
    out.address = GetU32(in.begin());
    used = kIpv4Size;
    return sOk;
  }
  static int32_t Format(const T& v, string_t& text) noexcept { return FormatIpv4(v, text); }
  static result_t Parse(range_t<const char8_t> text, T& v) noexcept { return ParseIpv4(text, v); }
};

struct Ipv6Form {
  using T = ipv6_t;
  static result_t Size(const T&, size_t& n) noexcept {
    n = kIpv6Size;
    return sOk;
  }
  static void Write(uint8_t* p, const T& v) noexcept { WriteIpv6(p, v); }
  static result_t Read(range_t<const uint8_t> in, T& out, size_t& used) noexcept {
    if (in.size() < kIpv6Size) return eInvalidSize;
    out = ReadIpv6(in.begin());
    used = kIpv6Size;
    return sOk;
  }
  static int32_t Format(const T& v, string_t& text) noexcept { return FormatIpv6(v, text); }
  static result_t Parse(range_t<const char8_t> text, T& v) noexcept { return ParseIpv6(text, v); }
};

struct Ipv4EndpointForm {
  using T = ipv4_endpoint_t;
  static constexpr size_t kSize = 6;
  static result_t Size(const T&, size_t& n) noexcept {
    n = kSize;
    return sOk;
  }
  static void Write(uint8_t* p, const T& v) noexcept {
    PutU32(p, v.address.address);
    PutU16(p + 4, v.port);
  }
  static result_t Read(range_t<const uint8_t> in, T& out, size_t& used) noexcept {
    if (in.size() < kSize) return eInvalidSize;
    out.address.address = GetU32(in.begin());
    out.port = GetU16(in.begin() + 4);
    used = kSize;
    return sOk;
  }
  static int32_t Format(const T& v, string_t& text) noexcept { return FormatIpv4Endpoint(v, text); }
  static result_t Parse(range_t<const char8_t> text, T& v) noexcept { return ParseIpv4Endpoint(text, v); }
};

// The port before the zone: the reverse of the in-memory order.
struct Ipv6EndpointForm {
  using T = ipv6_endpoint_t;
  // 16 + 2 + 4 bytes. The zone starts at offset 18, which is no multiple of four, one reason why
  // the numbers are moved byte by byte.
  static constexpr size_t kSize = 22;
  static result_t Size(const T&, size_t& n) noexcept {
    n = kSize;
    return sOk;
  }
  static void Write(uint8_t* p, const T& v) noexcept {
    WriteIpv6(p, v.address);
    // The offsets here and in Read describe one stored layout and must change together; data
    // already written depends on them.
    PutU16(p + 16, v.port);
    PutU32(p + 18, v.zone);
  }
  static result_t Read(range_t<const uint8_t> in, T& out, size_t& used) noexcept {
    if (in.size() < kSize) return eInvalidSize;
    out.address = ReadIpv6(in.begin());
    out.port = GetU16(in.begin() + 16);
    out.zone = GetU32(in.begin() + 18);
    used = kSize;
    return sOk;
  }
  static int32_t Format(const T& v, string_t& text) noexcept { return FormatIpv6Endpoint(v, text); }
  static result_t Parse(range_t<const char8_t> text, T& v) noexcept { return ParseIpv6Endpoint(text, v); }
};

// A prefix longer than the address cannot come from a formatter or parser
// of this system; one read from the binary form is refused as malformed.
struct Ipv4NetworkForm {
  using T = ipv4_network_t;
  // Four bytes of address and one of prefix.
  static constexpr size_t kSize = 5;
  static result_t Size(const T&, size_t& n) noexcept {
    n = kSize;
    return sOk;
  }
  static void Write(uint8_t* p, const T& v) noexcept {
    PutU32(p, v.address.address);
    p[4] = v.prefix;
  }
  static result_t Read(range_t<const uint8_t> in, T& out, size_t& used) noexcept {
    if (in.size() < kSize) return eInvalidSize;
    // Tested before the first store, so a refused prefix leaves out unchanged: 32 passes, 33 does
    // not. The code differs from that of a short input, and used is not set, so nothing counts as
    // consumed.
    if (in[4] > 32) return eUnspecified;
    out.address.address = GetU32(in.begin());
    out.prefix = in[4];
    used = kSize;
    return sOk;
  }
  static int32_t Format(const T& v, string_t& text) noexcept { return FormatIpv4Network(v, text); }
  static result_t Parse(range_t<const char8_t> text, T& v) noexcept { return ParseIpv4Network(text, v); }
};

// The prefix before the zone: the reverse of the in-memory order.
struct Ipv6NetworkForm {
  using T = ipv6_network_t;
  // 16 + 1 + 4 bytes; the single prefix byte puts the zone at offset 17.
  static constexpr size_t kSize = 21;
  static result_t Size(const T&, size_t& n) noexcept {
    n = kSize;
    return sOk;
  }
  static void Write(uint8_t* p, const T& v) noexcept {
    WriteIpv6(p, v.address);
    p[16] = v.prefix;
    PutU32(p + 17, v.zone);
  }
  static result_t Read(range_t<const uint8_t> in, T& out, size_t& used) noexcept {
    if (in.size() < kSize) return eInvalidSize;
    // The same order as for IPv4: length, then range, then the stores. 128 is the last prefix
    // accepted.
    if (in[16] > 128) return eUnspecified;
    out.address = ReadIpv6(in.begin());
    out.prefix = in[16];
    out.zone = GetU32(in.begin() + 17);
    used = kSize;
    return sOk;
  }
  static int32_t Format(const T& v, string_t& text) noexcept { return FormatIpv6Network(v, text); }
  static result_t Parse(range_t<const char8_t> text, T& v) noexcept { return ParseIpv6Network(text, v); }
};

// An either-family type: a tag byte (0, 4 or 6), then nothing or the form
// of the member the tag selects. The text of family kNone (or any unknown
// family) is empty.
template <typename Tagged, typename V4, typename V6, result_t (*ParseTagged)(range_t<const char8_t>, Tagged&)>
struct TaggedForm {
  using T = Tagged;
  static result_t Size(const T& v, size_t& n) noexcept {
    // Stays 0 for kNone, whose binary form is the tag byte alone. An IPv6 endpoint gives 1 + 22 =
    // 23.
    size_t inner = 0;
    switch (v.family) {
      case ip_family::kNone:
        break;
      case ip_family::kIpv4:
        (void)V4::Size(v.v4, inner);
        break;
      case ip_family::kIpv6:
        (void)V6::Size(v.v6, inner);
        break;
      default:
        // Leaves n unset. StoreBinary stops on this result, so Write is not reached with a family
        // outside the three known ones.
        return eNotSupported;
    }
    n = 1 + inner;
    return sOk;
  }
  static void Write(uint8_t* p, const T& v) noexcept {
    // The cast keeps the low byte only, which is enough because Size has already limited the
    // family to values that fit.
    p[0] = static_cast<uint8_t>(v.family);
    if (v.family == ip_family::kIpv4) V4::Write(p + 1, v.v4);
    if (v.family == ip_family::kIpv6) V6::Write(p + 1, v.v6);
  }
  // A short input consumes nothing; an unknown tag consumes the tag byte.
  static result_t Read(range_t<const uint8_t> in, T& out, size_t& used) noexcept {
    if (in.empty()) return eInvalidSize;
    // Leaves out the tag, so the nested form finds its own fields at the offsets it uses when it
    // stands alone.
    const range_t<const uint8_t> rest(in.begin() + 1, in.end());
    // Decoded into a local and copied to out at the end, so a tag followed by too few bytes cannot
    // leave out with a half-changed value.
    T value;
    size_t inner = 0;
    result_t r = sOk;
    switch (in[0]) {
      case ip_family::kNone:
        break;
      case ip_family::kIpv4:
        value.v4 = typename V4::T{};
        r = V4::Read(rest, value.v4, inner);
        break;
      case ip_family::kIpv6:
        r = V6::Read(rest, value.v6, inner);
        break;
      default:
        used = 1;
        return eNotSupported;
    }
    // Returns without setting used. Tag 4 with only three bytes after it thus consumes nothing,
    // not even the tag.
    if (ZYN_FAILED(r)) return r;
    value.family = in[0];
    out = value;
    // The tag counts too: an ip_t holding an IPv4 address uses 1 + 4 = 5 bytes.
    used = 1 + inner;
    return sOk;
  }
  static int32_t Format(const T& v, string_t& text) noexcept {
    if (v.family == ip_family::kIpv4) return V4::Format(v.v4, text);
    if (v.family == ip_family::kIpv6) return V6::Format(v.v6, text);
    // Clears text left from an earlier call. The 0 is a length and not an error, and parsing empty
    // text gives kNone again, so an address without a family survives the storage form.
    text = string_t();
    return 0;
  }
  static result_t Parse(range_t<const char8_t> text, T& v) noexcept { return ParseTagged(text, v); }
};

using IpForm = TaggedForm<ip_t, Ipv4Form, Ipv6Form, ParseIpAddress>;
using IpEndpointForm = TaggedForm<ip_endpoint_t, Ipv4EndpointForm, Ipv6EndpointForm, ParseIpEndpoint>;
using IpNetworkForm = TaggedForm<ip_network_t, Ipv4NetworkForm, Ipv6NetworkForm, ParseIpNetwork>;

// ---------------------------------------------------------------------------
// The value serializer of one address type. Stateless; the service locator
// is not used (only to trace an exception, when one is given).

constexpr char kValueName[] = "value";

// Form decides the layout and the text, while this class checks pointers, handles buffers and
// turns exceptions into results. The void pointers it receives are cast to Form::T without a
// check, so a serializer must only be paired with fields of its own type.
template <typename Form>
class AddressValueSerializer final : public VersionedValueSerializer {
  using T = typename Form::T;

 public:
  // Constexpr so that the serializers below can be constants whose addresses go into the field
  // tables. The using lines that follow keep the base overloads of these names visible, which the
  // overrides would otherwise hide.
  constexpr AddressValueSerializer() noexcept = default;

  using VersionedValueSerializer::RestoreBinary;
  using VersionedValueSerializer::RestoreFromStorage;
  using VersionedValueSerializer::StoreBinary;
  using VersionedValueSerializer::StoreToStorage;

  // Formats the object, moves the text into a SerValue and hands that to the node. The method is
  // noexcept, so an exception that got past the catch would end the program.
  result_t StoreToStorage(IServiceLocator* locator, const void* object,
                          storage::IDataStorage* node) const noexcept override {
    if (object == nullptr || node == nullptr) return eInvalidArgument;
    try {
      string_t text;
      const int32_t printed = Form::Format(*static_cast<const T*>(object), text);
      // A negative count is itself the error code and is passed on. Zero is valid: it is the empty
      // text of an address without a family.
      if (printed < 0) return printed;
      SerValue value;
      value.MoveIn(std::move(text));
      return node->SetValue(kValueName, &value, 0);
    } catch (...) {
      return ManageException(locator);
    }
  }

  // Asks Form for the size, makes the vector exactly that long, then writes. An unsupported family
  // is found before the resize and leaves the vector as it was.
  result_t StoreBinary(IServiceLocator* locator, const void* object, vector_t<uint8_t>* out) const noexcept override {
    if (object == nullptr || out == nullptr) return eInvalidArgument;
    const T& value = *static_cast<const T*>(object);
    size_t n = 0;
    const result_t r = Form::Size(value, n);
    if (ZYN_FAILED(r)) return r;
    try {
      // Sets the length to this one value, and Write starts at the first byte, so earlier contents
      // are replaced and not appended to.
      out->resize(n);
    } catch (...) {
      return ManageException(locator);
    }
    Form::Write(out->data(), value);
    return sOk;
  }

  // Fills an object that already exists; *object must not be null, and nothing is created here.
  result_t RestoreFromStorage(IServiceLocator* locator, void** object,
                              storage::IDataStorage* node) const noexcept override {
    if (object == nullptr || *object == nullptr || node == nullptr) return eInvalidArgument;
    try {
      SerValue value;
      (void)value.SetDefault(ser_kind::kString);
      const result_t r = node->GetValue(kValueName, &value, 0);
      if (ZYN_FAILED(r)) return r;
      // Gives null when the value that came back is not a string, which is reported as a wrong
      // type instead of being parsed.
      const string_t* text = value.TryGet<ser_kind::kString>();
      if (text == nullptr) return eInvalidType;
      // Parses straight into the object without a temporary, relying on the parsers to change
      // nothing when they fail.
      return Form::Parse(make_range(text->data(), text->size()), *static_cast<T*>(*object));
    } catch (...) {
      return ManageException(locator);
    }
  }

  // The range is both input and output: it is moved past the bytes used, so values stored one
  // after another can be read by repeated calls. Reading an ipv4_t from ten bytes leaves a range
  // of six.
  result_t RestoreBinary(IServiceLocator*, void** object, range_t<const uint8_t>* data) const noexcept override {
    if (object == nullptr || *object == nullptr || data == nullptr) return eInvalidArgument;
    // Must start at 0, because most failures in Read leave it alone and the range is advanced by
    // it even then.
    size_t used = 0;
    const result_t r = Form::Read(*data, *static_cast<T*>(*object), used);
    // An unknown tag byte is consumed; a failure otherwise consumes nothing.
    *data = range_t<const uint8_t>(data->begin() + used, data->end());
    return r;
  }
};

// Named constants rather than temporaries, because the field tables below store their addresses.
// Having no state, one instance serves every object of its type.
constexpr AddressValueSerializer<Ipv4Form> kIpv4Serializer{};
constexpr AddressValueSerializer<Ipv6Form> kIpv6Serializer{};
constexpr AddressValueSerializer<IpForm> kIpSerializer{};
constexpr AddressValueSerializer<Ipv4EndpointForm> kIpv4EndpointSerializer{};
constexpr AddressValueSerializer<Ipv6EndpointForm> kIpv6EndpointSerializer{};
constexpr AddressValueSerializer<IpEndpointForm> kIpEndpointSerializer{};
constexpr AddressValueSerializer<Ipv4NetworkForm> kIpv4NetworkSerializer{};
constexpr AddressValueSerializer<Ipv6NetworkForm> kIpv6NetworkSerializer{};
constexpr AddressValueSerializer<IpNetworkForm> kIpNetworkSerializer{};

// The flags of the one field: versioned value serializer, extended
// descriptor in force, composition 0x10000.
constexpr uint32_t kValueFieldFlags =
    field_flags::kVersionedSerializer | field_flags::kExtended | composition::kEmbedded;

// The record variable each field's descriptor names. It stays null, so the
// type is always looked up by its serialization id.
template <typename T>
constinit const MetaInfo* const kUnresolvedRecord = nullptr;

// One extension per type. The size is that of the object in memory, padding included, not the
// length of its binary form. The record pointer refers to a variable that is itself null.
template <typename T>
constexpr MetaInfoFieldExt kValueExtension{2, kValueFieldFlags, sizeof(T), nullptr, &kUnresolvedRecord<T>, nullptr};

// Builds the only field of a record: the value as a whole, starting at offset 0 and handled by the
// given serializer. The flags passed here are the same constant that the extension holds, so the
// two agree.
template <typename T>
constexpr MetaInfoField ValueField(const IValueSerializer* serializer) noexcept {
  return meta::MakeField(meta::Described<T>::serid, "", kValueFieldFlags, 0, 0, &kValueExtension<T>, serializer);
}

// One field and the end marker, which must stay last. The serializer is passed as a base pointer,
// so the compiler would accept one made for another type; the type and the serializer have to be
// matched by hand in each of these tables.
constexpr MetaInfoField kIpv4Fields[] = {ValueField<ipv4_t>(&kIpv4Serializer), ZYN_META_END};
constexpr MetaInfoField kIpv6Fields[] = {ValueField<ipv6_t>(&kIpv6Serializer), ZYN_META_END};
constexpr MetaInfoField kIpFields[] = {ValueField<ip_t>(&kIpSerializer), ZYN_META_END};
constexpr MetaInfoField kIpv4EndpointFields[] = {ValueField<ipv4_endpoint_t>(&kIpv4EndpointSerializer), ZYN_META_END};
constexpr MetaInfoField kIpv6EndpointFields[] = {ValueField<ipv6_endpoint_t>(&kIpv6EndpointSerializer), ZYN_META_END};
constexpr MetaInfoField kIpEndpointFields[] = {ValueField<ip_endpoint_t>(&kIpEndpointSerializer), ZYN_META_END};
constexpr MetaInfoField kIpv4NetworkFields[] = {ValueField<ipv4_network_t>(&kIpv4NetworkSerializer), ZYN_META_END};
constexpr MetaInfoField kIpv6NetworkFields[] = {ValueField<ipv6_network_t>(&kIpv6NetworkSerializer), ZYN_META_END};
constexpr MetaInfoField kIpNetworkFields[] = {ValueField<ip_network_t>(&kIpNetworkSerializer), ZYN_META_END};

// The traits of the address types: they copy the values as plain bytes,
// create them zero-filled (padding included, so a created value never shows
// what the memory held) and destroy nothing.
template <typename T>
class AddressTraits final : public ITypeTraits {
  // The byte copies and the empty Destroy are valid only under these two conditions. A member that
  // owns memory would be shared by the copies and never released; this stops the build instead.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  constexpr AddressTraits() noexcept = default;
  // A source gives a byte copy of it, no source gives a zeroed value. The destination must have
  // room for a T and be aligned for it.
  void Construct(void* destination, const void* source) const override {
    if (source != nullptr) {
      std::memcpy(destination, source, sizeof(T));
    } else {
      // Construct first: the compiler may drop stores made before an object's
      // life begins. The bytes, padding included, are cleared afterwards.
      ::new (destination) T;
      std::memset(destination, 0, sizeof(T));
    }
  }
  // When no block is obtained, null is returned and nothing is constructed. The block remains
  // allocated after Destroy, which has no memory to give back.
  void* Create(const void* source, IAllocator* allocator) const override {
    void* block = ::zyn::detail::AllocateBlock(allocator, sizeof(T));
    if (block != nullptr) Construct(block, source);
    return block;
  }
  void Destroy(void*) const noexcept override {}
  // The source comes first here, the reverse of Construct. The two must not overlap, as memcpy
  // requires.
  void Copy(const void* source, void* destination) const override { std::memcpy(destination, source, sizeof(T)); }
  // Moving is plain copying for these types, so the source keeps its value and it cannot fail.
  bool Move(void* source, void* destination) const override {
    std::memcpy(destination, source, sizeof(T));
    return true;
  }
};

// One constant per type; the records below store its address.
template <typename T>
constexpr AddressTraits<T> kAddressTraits{};

}  // namespace

}  // namespace zyn

// The definitions stand outside the namespace, so every name is qualified; the unnamed namespace
// above is still reachable through zyn:: within this source file.
ZYN_DEFINE_RECORD_WITH_TRAITS(zyn::ipv4_t, "ipv4_t", zyn::kIpv4Fields, &zyn::kAddressTraits<zyn::ipv4_t>);
ZYN_DEFINE_RECORD_WITH_TRAITS(zyn::ipv6_t, "ipv6_t", zyn::kIpv6Fields, &zyn::kAddressTraits<zyn::ipv6_t>);
ZYN_DEFINE_RECORD_WITH_TRAITS(zyn::ip_t, "ip_t", zyn::kIpFields, &zyn::kAddressTraits<zyn::ip_t>);
// Type, field table and traits must belong together: the traits copy and clear sizeof(T) bytes of
// their own T, so those of a larger type would run past the object.
ZYN_DEFINE_RECORD_WITH_TRAITS(zyn::ipv4_endpoint_t, "ipv4_endpoint_t", zyn::kIpv4EndpointFields,
                              &zyn::kAddressTraits<zyn::ipv4_endpoint_t>);
ZYN_DEFINE_RECORD_WITH_TRAITS(zyn::ipv6_endpoint_t, "ipv6_endpoint_t", zyn::kIpv6EndpointFields,
                              &zyn::kAddressTraits<zyn::ipv6_endpoint_t>);
ZYN_DEFINE_RECORD_WITH_TRAITS(zyn::ip_endpoint_t, "ip_endpoint_t", zyn::kIpEndpointFields,
                              &zyn::kAddressTraits<zyn::ip_endpoint_t>);
ZYN_DEFINE_RECORD_WITH_TRAITS(zyn::ipv4_network_t, "ipv4_network_t", zyn::kIpv4NetworkFields,
                              &zyn::kAddressTraits<zyn::ipv4_network_t>);
ZYN_DEFINE_RECORD_WITH_TRAITS(zyn::ipv6_network_t, "ipv6_network_t", zyn::kIpv6NetworkFields,
                              &zyn::kAddressTraits<zyn::ipv6_network_t>);
ZYN_DEFINE_RECORD_WITH_TRAITS(zyn::ip_network_t, "ip_network_t", zyn::kIpNetworkFields,
                              &zyn::kAddressTraits<zyn::ip_network_t>);
