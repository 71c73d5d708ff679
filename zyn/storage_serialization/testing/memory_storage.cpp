// zyn/storage_serialization/testing/memory_storage.cpp
#include "zyn/storage_serialization/testing/memory_storage.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace zyn::testing {

namespace {

using namespace zyn::ser_kind;

// Carries a list of kinds as template arguments only; an empty object of it is passed so that the
// compiler can deduce `Kinds` for the fold expressions in CopyInAny and CopyOutAny.
template <uint32_t... Kinds>
struct KindList {};

// The kinds a node keeps as they are: scalars and strings.
using KeptKinds = KindList<kBool, kUInt8, kUInt16, kUInt32, kUInt64, kInt8, kInt16, kInt32, kInt64, kDouble, kDateTime,
                           kString, kWString>;

// The kind a value is kept under: by-reference kinds as the kind they point
// at, byte ranges as byte vectors.
uint32_t KeptKind(uint32_t kind) noexcept {
  if (kind == kByteVectorRef) return kByteVector;
  // Clearing the flag has to come before the kByteRange test: a by-reference byte range first
  // becomes kByteRange here and then kByteVector below.
  if (IsByRef(kind)) kind &= ~kByRefFlag;
  if (kind == kByteRange) return kByteVector;
  return kind;
}

// Copies `in` (a kept kind or its by-reference form) into `out` as the kept
// kind. False when `in` has no such kind or a null pointer.
template <uint32_t K>
bool CopyIn(const SerValue& in, SerValue& out) {
  if (const auto* v = in.TryGet<K>()) {
    out.Set<K>(*v);
    return true;
  }
  if (const auto* p = in.TryGet<ByRef(K)>()) {
    if (*p == nullptr) return false;
    out.Set<K>(**p);
    return true;
  }
  return false;
}
template <uint32_t... Kinds>
bool CopyInAny(const SerValue& in, SerValue& out, KindList<Kinds...>) {
  // The fold stops at the first kind that copies. A null by-reference pointer matches no other
  // kind either, so the whole call answers false.
  return (CopyIn<Kinds>(in, out) || ...);
}

// Handles the byte kinds that KeptKinds leaves out. All four forms, vector or range, direct or by
// reference, end up in `out` as an owned kByteVector, so the caller's buffer may go away
// afterwards.
bool CopyBytesIn(const SerValue& in, SerValue& out) {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  if (const auto* v = in.TryGet<kByteVector>()) {
    out.Set<kByteVector>(*v);
    return true;
  }
  if (const auto* p = in.TryGet<kByteVectorRef>()) {
    if (*p == nullptr) return false;
    out.Set<kByteVector>(**p);
    return true;
  }
  if (const auto* r = in.TryGet<kByteRange>()) {
    begin = r->begin();
    end = r->end();
  } else if (const auto* pr = in.TryGet<ByRef(kByteRange)>()) {
    if (*pr == nullptr) return false;
    begin = (*pr)->begin();
    end = (*pr)->end();
  } else {
    return false;
  }
  vector_t<uint8_t> bytes;
  // An empty range skips the append, so its pointers are not used; the result is still stored, as
  // an empty byte vector.
  if (begin != end) bytes.append(begin, end);
  out.MoveIn(std::move(bytes));
  return true;
}

// Writes the kept value `stored` into `out`, which carries the expected kind
// K or its by-reference form.
template <uint32_t K>
bool CopyOut(const SerValue& stored, SerValue& out) {
  // `stored` selects the one K that applies; the kind of `out` then decides between replacing the
  // value it holds and writing through its pointer.
  if (stored.kind() != K) return false;
  if (out.kind() == K) {
    out.Set<K>(stored.Get<K>());
    return true;
  }
  if (auto* p = out.TryGet<ByRef(K)>()) {
    if (*p == nullptr) return false;
    **p = stored.Get<K>();
    return true;
  }
  return false;
}
template <uint32_t... Kinds>
bool CopyOutAny(const SerValue& stored, SerValue& out, KindList<Kinds...>) {
  return (CopyOut<Kinds>(stored, out) || ...);
}

// A byte range receives exactly its room in bytes.
bool CopyBytesOut(const SerValue& stored, SerValue& out) {
  const vector_t<uint8_t>* bytes = stored.TryGet<kByteVector>();
  if (bytes == nullptr) return false;
  if (out.kind() == kByteVector) {
    out.Set<kByteVector>(*bytes);
    return true;
  }
  if (auto* p = out.TryGet<kByteVectorRef>()) {
    if (*p == nullptr) return false;
    **p = *bytes;
    return true;
  }
  ByteRange* range = out.TryGet<kByteRange>();
  if (range == nullptr) {
    if (auto* pr = out.TryGet<ByRef(kByteRange)>()) range = *pr;
  }
  // Catches a value that is no byte form, a null by-reference range and a size mismatch alike.
  // With 4 bytes stored, a range of 8 is refused and left untouched rather than partly filled.
  if (range == nullptr || range->size() != bytes->size()) return false;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes->empty()) std::memcpy(range->begin(), bytes->data(), bytes->size());
  return true;
}

void AppendHex(std::string& out, uint64_t bits) {
  // The longest text is "0x", 16 digits and the NUL, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(bits));
  out += text;
}

void AppendQuoted(std::string& out, const char8_t* text, size_t n) {
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Escaping the quote and the backslash keeps the text unambiguous, and escaping bytes from
    // 0x7F up keeps the dump plain ASCII. It works byte by byte, so a two-byte UTF-8 character
    // such as C3 A9 prints as \xc3\xa9.
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void AppendValue(std::string& out, const SerValue& v) {
  switch (v.kind()) {
    case kBool:
      out += v.Get<kBool>() ? "bool 1" : "bool 0";
      return;
    case kUInt8:
      out += "u8 ";
      return AppendHex(out, v.Get<kUInt8>());
    case kUInt16:
      out += "u16 ";
      return AppendHex(out, v.Get<kUInt16>());
    case kUInt32:
      out += "u32 ";
      return AppendHex(out, v.Get<kUInt32>());
    case kUInt64:
      out += "u64 ";
      return AppendHex(out, v.Get<kUInt64>());
    case kInt8:
      out += "i8 ";
      // The cast to the unsigned type of the same width stops sign extension to 64 bits: -1 prints
      // as 0xff, not as 0xffffffffffffffff. The wider signed cases below do the same.
      return AppendHex(out, static_cast<uint8_t>(v.Get<kInt8>()));
    case kInt16:
      out += "i16 ";
      return AppendHex(out, static_cast<uint16_t>(v.Get<kInt16>()));
    case kInt32:
      out += "i32 ";
      return AppendHex(out, static_cast<uint32_t>(v.Get<kInt32>()));
    case kInt64:
      out += "i64 ";
      return AppendHex(out, static_cast<uint64_t>(v.Get<kInt64>()));
    case kDouble: {
      char text[40];
      // 17 significant digits tell any two different doubles apart, at the price of longer text:
      // 0.1 prints as 0.10000000000000001.
      std::snprintf(text, sizeof text, "f64 %.17g", v.Get<kDouble>());
      out += text;
      return;
    }
    case kDateTime:
      out += "time ";
      return AppendHex(out, v.Get<kDateTime>());
    case kString: {
      const string_t& s = v.Get<kString>();
      out += "str ";
      return AppendQuoted(out, s.data(), s.size());
    }
    case kWString: {
      const wstring_t& s = v.Get<kWString>();
      out += "wstr \"";
      // Works on single UTF-16 units, so a character outside the basic plane shows as two escapes,
      // one for each surrogate.
      for (char16_t u : s.view()) {
        if (u >= 0x20 && u < 0x7F && u != u'"' && u != u'\\') {
          out += static_cast<char>(u);
        } else {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(u));
          out += esc;
        }
      }
      out += '"';
      return;
    }
    case kByteVector: {
      out += "bytes";
      for (uint8_t b : v.Get<kByteVector>()) {
        // Exactly enough for a space, two digits and the NUL.
        char text[4];
        std::snprintf(text, sizeof text, " %02x", b);
        out += text;
      }
      return;
    }
    default:
      out += "kind ";
      AppendHex(out, v.kind());
      return;
  }
}

}  // namespace

// The count starts at zero, so the returned pointer holds the first reference.
objptr_t<MemoryStorage> MemoryStorage::Create() { return objptr_t<MemoryStorage>(new MemoryStorage()); }

MemoryStorage::~MemoryStorage() {
  // Gives up the parent's reference to each child; value entries pass null. A child that a caller
  // still holds outlives this node as a root of its own.
  for (auto& e : m_entries) ReleaseObject(e->child);
}

// Relaxed order is enough, because whoever adds a reference already has access to a live node.
// fetch_add returns the old count, hence the + 1.
uint32_t MemoryStorage::AddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t MemoryStorage::Release() noexcept {
  // The release half publishes this holder's writes and the acquire half lets the last holder see
  // them before deleting. The result is kept in a local because the members are gone after the
  // delete.
  const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

result_t MemoryStorage::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid != 0) {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  *out = static_cast<IObject*>(this);
  return sOk;
}

// Children and values are looked up separately, so a child and a value may share one name in the
// same node. The search is linear in creation order.
MemoryStorage::Entry* MemoryStorage::Find(const std::string& name, bool child) noexcept {
  for (auto& e : m_entries) {
    if ((e->child != nullptr) == child && e->name == name) return e.get();
  }
  return nullptr;
}

const MemoryStorage::Entry* MemoryStorage::Find(const std::string& name, bool child) const noexcept {
  // The const_cast holds only as long as the non-const search changes nothing.
  return const_cast<MemoryStorage*>(this)->Find(name, child);
}

result_t MemoryStorage::CreateChild(const char* name, storage::IDataStorage** out) noexcept {
  if (name == nullptr || out == nullptr) return eInvalidArgument;
  *out = nullptr;
  try {
    Entry* e = Find(name, true);
    if (e == nullptr) {
      auto entry = std::make_unique<Entry>();
      entry->name = name;
      entry->child = new MemoryStorage();
      // This reference belongs to the tree; the AddRef further down is the caller's. A new child
      // therefore leaves here with a count of 2, and an existing one gains just 1.
      entry->child->AddRef();
      // The pointer is taken before the move. It stays valid because the vector moves only the
      // unique_ptr, not the Entry it owns.
      e = entry.get();
      m_entries.push_back(std::move(entry));
    }
    e->child->AddRef();
    *out = e->child;
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t MemoryStorage::RemoveChild(const char* name) noexcept {
  if (name == nullptr) return eInvalidArgument;
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if ((*it)->child != nullptr && (*it)->name == name) {
      // Entry does not release its child, so the pointer must be saved before erase destroys the
      // entry. Releasing last means the node is already out of the list if this was its final
      // reference.
      MemoryStorage* child = (*it)->child;
      m_entries.erase(it);
      ReleaseObject(child);
      return sOk;
    }
  }
  return ePathNotFound;
}

result_t MemoryStorage::OpenChild(const char* name, storage::IDataStorage** out) noexcept {
  if (name == nullptr || out == nullptr) return eInvalidArgument;
  *out = nullptr;
  Entry* e = Find(name, true);
  if (e == nullptr) return ePathNotFound;
  e->child->AddRef();
  *out = e->child;
  return sOk;
}

result_t MemoryStorage::GetChildCount(uint32_t* count) noexcept {
  if (count == nullptr) return eInvalidArgument;
  uint32_t n = 0;
  for (auto& e : m_entries) n += e->child != nullptr ? 1 : 0;
  *count = n;
  return sOk;
}

result_t MemoryStorage::GetChildName(uint32_t index, char* buffer, uint32_t* size) noexcept {
  if (buffer == nullptr || size == nullptr) return eInvalidArgument;
  uint32_t i = 0;
  for (auto& e : m_entries) {
    if (e->child == nullptr) continue;
    // `index` counts children only. With the entries value a, child b, value c, child d, index 1
    // gives d.
    if (i++ != index) continue;
    // The size reported differs by outcome. For "abc", a size of 3 fails and becomes 4, counting
    // the NUL, while a size of 4 succeeds and becomes 3, without it. A caller that loops over
    // names must set *size again before each call.
    const size_t needed = e->name.size() + 1;
    if (needed > *size) {
      *size = static_cast<uint32_t>(needed);
      return eBufferTooSmall;
    }
    std::memcpy(buffer, e->name.c_str(), needed);
    *size = static_cast<uint32_t>(e->name.size());
    return sOk;
  }
  return eInvalidIndex;
}

result_t MemoryStorage::GetValueCount(uint32_t* count) noexcept {
  if (count == nullptr) return eInvalidArgument;
  uint32_t n = 0;
  // Counts the entries GetChildCount leaves out, so the two counts add up to the number of
  // entries.
  for (auto& e : m_entries) n += e->child == nullptr ? 1 : 0;
  *count = n;
  return sOk;
}

result_t MemoryStorage::SetValue(const char* name, const SerValue* value, uint64_t argument) noexcept {
  if (name == nullptr || value == nullptr) return eInvalidArgument;
  try {
    SerValue kept;
    // The copy is made before the entry is looked up, so an unsupported kind or a null pointer
    // neither creates an entry nor disturbs an earlier value.
    if (!CopyInAny(*value, kept, KeptKinds{}) && !CopyBytesIn(*value, kept)) return eInvalidType;
    Entry* e = Find(name, false);
    if (e == nullptr) {
      auto entry = std::make_unique<Entry>();
      entry->name = name;
      e = entry.get();
      m_entries.push_back(std::move(entry));
    }
    // An existing entry is overwritten where it stands, so setting a name again does not change
    // its place in the dump.
    e->value = std::move(kept);
    e->argument = argument;
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t MemoryStorage::GetValue(const char* name, SerValue* value, uint64_t /*argument*/) noexcept {
  if (name == nullptr || value == nullptr) return eInvalidArgument;
  const Entry* e = Find(name, false);
  if (e == nullptr) return eFileNotFound;
  // The kind already set in `value` is the request, and nothing is converted: a stored kInt32
  // asked for as kUInt32 fails. KeptKind lets by-reference and byte range requests match what
  // SetValue kept.
  if (KeptKind(value->kind()) != e->value.kind()) return eInvalidType;
  try {
    if (CopyOutAny(e->value, *value, KeptKinds{}) || CopyBytesOut(e->value, *value)) return sOk;
    // Reached when the kinds agree but the target cannot take the value: a null by-reference
    // pointer or a byte range of another size.
    return eInvalidType;
  } catch (...) {
    return eOutOfMemory;
  }
}

// Adds no reference, unlike OpenChild. A caller that needs the node after its removal from the
// parent must call AddRef itself.
MemoryStorage* MemoryStorage::FindChild(const std::string& name) const noexcept {
  const Entry* e = Find(name, true);
  return e != nullptr ? e->child : nullptr;
}

// The pointer refers to the live entry, so it stays usable while the node lives and shows what a
// later SetValue of that name stores.
const SerValue* MemoryStorage::FindValue(const std::string& name) const noexcept {
  const Entry* e = Find(name, false);
  return e != nullptr ? &e->value : nullptr;
}

uint64_t MemoryStorage::ArgumentOf(const std::string& name) const noexcept {
  const Entry* e = Find(name, false);
  // A result of 0 can also mean that 0 was passed; FindValue tells the two cases apart.
  return e != nullptr ? e->argument : 0;
}

std::string MemoryStorage::Dump() const {
  std::string out;
  DumpInto(out, 0);
  return out;
}

// Recurses once per level with `depth` as the indent step, so a grandchild's entries start after
// four spaces. An empty child still prints both its opening and its closing line.
void MemoryStorage::DumpInto(std::string& out, int depth) const {
  for (const auto& e : m_entries) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    // Names go out as they are, without the escaping that string values get.
    out += e->name;
    if (e->child != nullptr) {
      out += " {\n";
      e->child->DumpInto(out, depth + 1);
      out.append(static_cast<size_t>(depth) * 2, ' ');
      out += "}\n";
    } else {
      out += " = ";
      AppendValue(out, e->value);
      out += '\n';
    }
  }
}

}  // namespace zyn::testing
