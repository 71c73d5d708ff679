// zyn/transport/name_service/records.cpp
#include "zyn/transport/name_service/records.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "zyn/base/trace.h"

namespace zyn::name_service {

// With size 0 the loop body does not run and the pointer is not read, so the result is the folded
// offset basis.
uint32_t FoldedFnv1a64(const void* bytes, size_t size) noexcept {
  uint64_t h = 0xcbf29ce484222325ull;
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

uint32_t ModuleValueHash(uint64_t moduleValue) noexcept {
  uint8_t bytes[8];
  // The bytes are taken out by shifts, so the hash does not depend on the byte order of the
  // machine.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(moduleValue >> (8 * i));
  return FoldedFnv1a64(bytes, sizeof bytes);
}

// The high half becomes the major and the low half the minor version: 0x12345678 gives 0x1234 and
// 0x5678. Xor undoes itself, so whoever knows the module value can get the pid back from the
// version.
win::RPC_VERSION RecordVersion(uint32_t pid, uint64_t moduleValue) noexcept {
  const uint32_t v = pid ^ ModuleValueHash(moduleValue);
  return {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFFu)};
}

result_t MakeInterfaceId(const char* fixedName, std::string_view name, uint32_t data1, uint64_t moduleValue,
                         win::RPC_SYNTAX_IDENTIFIER* id, ITracer* tracer, std::string_view emptyNameText) noexcept {
  if (id == nullptr || fixedName == nullptr) return eInvalidArgument;
  // Callers must look at the result before using *id, which is left untouched when the name is
  // empty.
  if (name.empty()) {
    TraceNameError(tracer, emptyNameText, eInvalidArgument);
    return eInvalidArgument;
  }
  const uint32_t f = FoldedFnv1a64(name);
  id->SyntaxGUID.Data1 = data1;
  id->SyntaxGUID.Data2 = static_cast<uint16_t>(f & 0xFFFFu);
  id->SyntaxGUID.Data3 = static_cast<uint16_t>(f >> 16);
  // Exactly eight bytes are copied without a terminator, so fixedName must have at least eight
  // readable characters.
  std::memcpy(id->SyntaxGUID.Data4, fixedName, 8);
  // The version holds the pid of the calling process, so the same name gets a different identifier
  // in another process; WalkEndpointMapper therefore asks for any version.
  id->SyntaxVersion = RecordVersion(static_cast<uint32_t>(::getpid()), moduleValue);
  return sOk;
}

// The three numeric fields go out lowest byte first and Data4 as it stands, so Data1 0x01020304
// becomes 04 03 02 01. UuidFromBytes must stay the exact inverse.
void UuidToBytes(const win::UUID& uuid, uint8_t out[16]) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(uuid.Data1 >> (8 * i));
  out[4] = static_cast<uint8_t>(uuid.Data2);
  out[5] = static_cast<uint8_t>(uuid.Data2 >> 8);
  out[6] = static_cast<uint8_t>(uuid.Data3);
  out[7] = static_cast<uint8_t>(uuid.Data3 >> 8);
  std::memcpy(out + 8, uuid.Data4, 8);
}

win::UUID UuidFromBytes(const uint8_t bytes[16]) noexcept {
  win::UUID u{};
  // The casts come before the shifts because a byte of 0x80 or above, promoted to int and shifted
  // by 24, would overflow into the sign bit.
  u.Data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  u.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  u.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  std::memcpy(u.Data4, bytes + 8, 8);
  return u;
}

win::UUID MakeObjectUuid(uint32_t pid, uint64_t instanceId) noexcept {
  uint8_t b[16];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(pid >> (8 * i));
  // The tag fills bytes 4 to 7, which become Data2 and Data3, and the instance id fills Data4.
  // ReadObjectUuid recognises records by these four bytes.
  std::memcpy(b + 4, kObjectUuidTag, 4);
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(instanceId >> (8 * i));
  return UuidFromBytes(b);
}

bool ReadObjectUuid(const win::UUID& uuid, uint32_t* pid, uint64_t* instanceId) noexcept {
  uint8_t b[16];
  UuidToBytes(uuid, b);
  // Without the tag the outputs are left as they were. Either output pointer may be null when the
  // caller needs one value.
  if (std::memcmp(b + 4, kObjectUuidTag, 4) != 0) return false;
  uint32_t p = 0;
  uint64_t instance = 0;
  for (int i = 0; i < 4; ++i) p |= static_cast<uint32_t>(b[i]) << (8 * i);
  for (int i = 0; i < 8; ++i) instance |= static_cast<uint64_t>(b[8 + i]) << (8 * i);
  if (pid != nullptr) *pid = p;
  if (instanceId != nullptr) *instanceId = instance;
  return true;
}

const win::RPC_SYNTAX_IDENTIFIER& NdrTransferSyntax() noexcept {
  static const win::RPC_SYNTAX_IDENTIFIER kNdr{
      {0x8A885D04u, 0x1CEBu, 0x11C9u, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}}, {2, 0}};
  return kNdr;
}

win::RPC_DISPATCH_TABLE* EmptyDispatchTable() noexcept {
  // The interface structure keeps a pointer to this table, so it is static and outlives any
  // registration made with it.
  static win::RPC_DISPATCH_TABLE table{0, nullptr, 0};
  return &table;
}

win::RPC_SERVER_INTERFACE MakeServerInterface(const win::RPC_SYNTAX_IDENTIFIER& id,
                                              win::RPC_DISPATCH_TABLE* dispatch) noexcept {
  win::RPC_SERVER_INTERFACE i{};
  i.Length = sizeof i;
  i.InterfaceId = id;
  i.TransferSyntax = NdrTransferSyntax();
  // The table is borrowed: a caller that passes its own must keep it alive while the interface is
  // registered.
  i.DispatchTable = dispatch != nullptr ? dispatch : EmptyDispatchTable();
  return i;
}

std::string CodeText(uint32_t code) {
  char text[16];
  // Small codes are printed in decimal and larger ones in hex: 1818 stays "1818", 0x80004005
  // becomes "0x80004005". The longest text has 10 characters and fits the buffer.
  if (code < 0x10000u) {
    std::snprintf(text, sizeof text, "%u", code);
  } else {
    std::snprintf(text, sizeof text, "0x%08X", code);
  }
  return text;
}

void TraceNameError(ITracer* tracer, std::string_view text, uint32_t code) noexcept {
  // Building the text may throw, and this runs on error paths of noexcept functions, so a trace
  // that fails is dropped and the caller's own result survives.
  try {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tName resolution: " << text << " (" << CodeText(code) << ")";
  } catch (...) {
  }
}

void TraceName(ITracer* tracer, uint32_t level, std::string_view text) noexcept {
  ZYN_TRACE(tracer, level) << "rmt\tName resolution: " << text;
}

namespace {

// Records of one process that share an interface identifier (two transports
// of the process, or two names with the same folded hash) share the
// runtime's one registration of it: it is made for the first record and
// withdrawn with the last, so withdrawing one record never takes the
// pid-request procedures or the interface away from another. The lock
// guards only these local registrations (the runtime never calls back from
// them).
struct InterfaceUses {
  std::mutex lock;
  // Maps an interface identifier with its version to the number of records using it; an entry
  // leaves the map when its count falls to zero.
  std::map<std::tuple<uint32_t, uint16_t, uint16_t, uint64_t, uint32_t>, uint32_t> counts;
};
InterfaceUses& Uses() {
  static InterfaceUses uses;
  return uses;
}
std::tuple<uint32_t, uint16_t, uint16_t, uint64_t, uint32_t> UseKey(const win::RPC_SERVER_INTERFACE& iface) {
  const win::GUID& g = iface.InterfaceId.SyntaxGUID;
  uint64_t d4 = 0;
  // Data4 is copied into an integer just for comparing, so its byte order does not matter. The
  // dispatch table is not part of the key: the one registered first serves the later records too.
  std::memcpy(&d4, g.Data4, 8);
  return {g.Data1, g.Data2, g.Data3, d4,
          static_cast<uint32_t>(iface.InterfaceId.SyntaxVersion.MajorVersion) << 16 |
              iface.InterfaceId.SyntaxVersion.MinorVersion};
}

// Drops one use; the runtime registration goes with the last.
win::RPC_STATUS DropInterfaceUse(const win::RPC_SERVER_INTERFACE& iface) {
  InterfaceUses& uses = Uses();
  std::lock_guard<std::mutex> lock(uses.lock);
  auto it = uses.counts.find(UseKey(iface));
  // With two records the first drop takes the count from 2 to 1 and stops here; the second reaches
  // 0 and goes on to the runtime. An identifier that was not counted goes there as well.
  if (it != uses.counts.end() && --it->second != 0) return win::RPC_S_OK;
  if (it != uses.counts.end()) uses.counts.erase(it);
  return win::RpcServerUnregisterIf(&iface, nullptr, 0);
}

}  // namespace

result_t PublishRecord(ITracer* tracer, const win::RPC_SERVER_INTERFACE& iface, const win::RPC_BINDING_VECTOR* bindings,
                       const win::UUID& object, const char* annotation, const RecordTexts& texts,
                       const char16_t* wideAnnotation) noexcept {
  try {
    const std::string kind(texts.kind);
    const std::string prefix(texts.failurePrefix);
    {
      // The lock is held from reading the count to raising it, so two threads cannot both register
      // the interface. It is released before the endpoint mapper is called.
      InterfaceUses& uses = Uses();
      std::lock_guard<std::mutex> lock(uses.lock);
      // A new key starts at 0, which is what sends the first record to the runtime.
      uint32_t& count = uses.counts[UseKey(iface)];
      win::RPC_STATUS s = count != 0 ? win::RPC_S_ALREADY_REGISTERED
                                     : win::RpcServerRegisterIfEx(&iface, nullptr, nullptr, kRecordInterfaceFlags,
                                                                  kRecordMaxCalls, nullptr);
      // These two statuses mean a warning and not a failure: the record still counts as a use and
      // is published.
      if (s == win::RPC_S_ALREADY_REGISTERED || s == 1760u) {
        ZYN_TRACE(tracer, ITracer::tlWRN) << texts.duplicateWarning;
      } else if (s != win::RPC_S_OK) {
        // The entry that the lookup above created is removed again, so a failed registration
        // leaves no zero count behind.
        if (count == 0) uses.counts.erase(UseKey(iface));
        TraceNameError(tracer, prefix + "cannot register interface for " + kind, s);
        return eUnexpected;
      }
      ++count;
    }
    // The vector takes a pointer to a non-const UUID, hence the local copy.
    win::UUID copy = object;
    const win::UUID_VECTOR objects{1, {&copy}};
    const win::RPC_STATUS s = wideAnnotation != nullptr
                                  ? win::RpcEpRegisterW(&iface, bindings, &objects, wideAnnotation)
                                  : win::RpcEpRegisterA(&iface, bindings, &objects, annotation);
    // The use counted above is given back when the mapper refuses; otherwise the interface would
    // stay registered without a record.
    if (s != win::RPC_S_OK) {
      (void)DropInterfaceUse(iface);
      TraceNameError(tracer, prefix + "cannot publish interface for " + kind, s);
      return eUnexpected;
    }
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

void WithdrawRecord(ITracer* tracer, const win::RPC_SERVER_INTERFACE& iface, const win::RPC_BINDING_VECTOR* bindings,
                    const win::UUID& object, const RecordTexts& texts) noexcept {
  try {
    const std::string kind(texts.kind);
    win::UUID copy = object;
    const win::UUID_VECTOR objects{1, {&copy}};
    // The mapper record goes before the interface, the reverse of publishing, so that a searcher
    // does not find a record whose interface is already gone. A failure here is traced and the
    // interface use is dropped all the same.
    win::RPC_STATUS s = win::RpcEpUnregister(&iface, bindings, &objects);
    if (s != win::RPC_S_OK) TraceNameError(tracer, "cannot unpublish interface for " + kind, s);
    s = DropInterfaceUse(iface);
    if (s != win::RPC_S_OK) TraceNameError(tracer, "cannot unregister interface for " + kind, s);
  } catch (...) {
  }
}

std::string BindingText(win::RPC_BINDING_HANDLE binding) {
  char* text = nullptr;
  // A null handle, a refused conversion and a missing text all give an empty string.
  if (binding == nullptr || win::RpcBindingToStringBindingA(binding, &text) != win::RPC_S_OK || text == nullptr) {
    return {};
  }
  std::string out(text);
  win::RpcStringFreeA(&text);
  return out;
}

result_t WalkEndpointMapper(ITracer* tracer, uint32_t inquiryType, const win::UUID* ifUuid, const win::UUID* object,
                            bool wide, std::string_view beginFailureText,
                            const std::function<bool(MapperRecord&)>& visitor) noexcept {
  win::RPC_IF_ID searched{};
  // Just the UUID is filled in; the version stays zero and is ignored because the inquiry asks for
  // all versions.
  if (ifUuid != nullptr) searched.Uuid = *ifUuid;
  win::RPC_EP_INQ_HANDLE context = nullptr;
  const win::RPC_STATUS s = win::RpcMgmtEpEltInqBegin(nullptr, inquiryType, ifUuid != nullptr ? &searched : nullptr,
                                                      win::RPC_C_VERS_ALL, object, &context);
  if (s != win::RPC_S_OK) {
    TraceNameError(tracer, beginFailureText, s);
    return eUnexpected;
  }
  result_t result = sOk;
  while (true) {
    MapperRecord record{};
    char* annotation = nullptr;
    char16_t* wideAnnotation = nullptr;
    const win::RPC_STATUS next =
        wide ? win::RpcMgmtEpEltInqNextW(context, &record.ifId, &record.binding, &record.object, &wideAnnotation)
             : win::RpcMgmtEpEltInqNextA(context, &record.ifId, &record.binding, &record.object, &annotation);
    if (next != win::RPC_S_OK) break;
    record.annotation = annotation;
    record.wideAnnotation = wideAnnotation;
    bool go_on = true;
    // A throwing visitor is caught here so that the handle and strings below are still freed and
    // the inquiry is closed.
    try {
      go_on = visitor(record);
    } catch (const std::bad_alloc&) {
      result = eOutOfMemory;
      go_on = false;
    } catch (...) {
      result = eUnexpected;
      go_on = false;
    }
    // The binding is freed through the record, so a visitor that wants to keep it must take it and
    // set record.binding to null. The annotations are freed through the locals, so a visitor must
    // copy their text.
    if (record.binding != nullptr) win::RpcBindingFree(&record.binding);
    if (annotation != nullptr) win::RpcStringFreeA(&annotation);
    if (wideAnnotation != nullptr) win::RpcStringFreeW(&wideAnnotation);
    if (!go_on) break;
  }
  // The ways out of the loop all lead here: the end of the records, a visitor that returns false
  // and one that throws.
  win::RpcMgmtEpEltInqDone(&context);
  return result;
}

}  // namespace zyn::name_service
