// Fuzzes the stand-in core's readers of its own formats: object state
// (system entry 75) and serialised objects (method entry 34), which carry
// bytes that reach the core from other processes. The first byte picks the
// reader. What one reader accepts is written again and must read back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/legacy/core_contract/core_contract.h"

using namespace zyn::legacy::dvcore;
using zyn::fuzzing::Check;

// One root is loaded on the first input and kept for the life of the process, so an input has to
// remove whatever it builds under it. The even path imports the bytes into an object it has just
// created; the odd path lets the root build the object itself. Both then pass what was accepted
// through SerializeOf and deserialize.
extern "C" legacy_result_t DravelLoad(DravelObject** root, uint32_t flags, PluginCallback callback, void* context,
                                      uint64_t value);

namespace {

constexpr uint32_t kPlugin = 12345;
constexpr uint32_t kIface = 0x82000000u;

DravelObject* Root() {
  // The static initialiser runs once, and it registers kIface before a later input can create an
  // object of it.
  static DravelObject* root = [] {
    DravelObject* r = nullptr;
    Check(DravelLoad(&r, 0, nullptr, nullptr, 0) == kTrue, "load");
    Check(MethodEntry<RegisterInterfaceFn>(r, kMethodRegisterInterface)(r, kPlugin, kIface, nullptr, nullptr, 0,
                                                                        nullptr, 0, 16) == kOk,
          "register");
    return r;
  }();
  return root;
}

void Destroy(DravelObject* o) { Check(SystemEntry<DestroyObjectFn>(o, kSysDestroyObject)(o) == kOk, "destroy"); }

// Calls the serializer twice: a null buffer of size 0 must be refused but still yield the length,
// then a buffer of just that length must do.
std::vector<uint8_t> SerializeOf(DravelObject* root, DravelObject* o) {
  uint32_t needed = 0;
  auto serialize = MethodEntry<SerializeFn>(root, kMethodSerialize);
  Check(serialize(root, o, nullptr, 0, &needed) == kBufferTooSmall, "measure");
  std::vector<uint8_t> bytes(needed);
  Check(serialize(root, o, bytes.data(), needed, &needed) == kOk, "serialize");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  DravelObject* root = Root();
  const uint8_t* bytes = data + 1;
  const uint32_t n = static_cast<uint32_t>(size - 1);
  auto deserialize = MethodEntry<DeserializeFn>(root, kMethodDeserialize);
  if (data[0] % 2 == 0) {
    DravelObject* o = nullptr;
    Check(SystemEntry<CreateObjectFn>(root, kSysCreateObject)(root, kIface, kPlugin, &o) == kOk, "create");
    if (SystemEntry<ImportStateFn>(o, kSysImportState)(o, kStateMode, bytes, n, nullptr, nullptr) == kOk) {
      const std::vector<uint8_t> again = SerializeOf(root, o);
      DravelObject* copy = nullptr;
      Check(deserialize(root, again.data(), static_cast<uint32_t>(again.size()), nullptr, &copy) == kOk, "state back");
      Destroy(copy);
    }
    // The object exists even when the import was refused, so it is destroyed on both outcomes.
    Destroy(o);
    return 0;
  }
  DravelObject* o = nullptr;
  if (deserialize(root, bytes, n, nullptr, &o) != kOk) {
    Check(o == nullptr, "nothing built");
    return 0;
  }
  const std::vector<uint8_t> again = SerializeOf(root, o);
  DravelObject* copy = nullptr;
  Check(deserialize(root, again.data(), static_cast<uint32_t>(again.size()), nullptr, &copy) == kOk, "object back");
  // The second writing is compared with the first, not with the input, so an accepted input need
  // not be in the form the writer produces.
  Check(SerializeOf(root, copy) == again, "stable");
  Destroy(copy);
  Destroy(o);
  // Starts at 1 so that a call that succeeds without writing the count fails the check.
  uint32_t children = 1;
  Check(SystemEntry<ChildCountFn>(root, kSysChildCount)(root, &children) == kOk && children == 0, "all gone");
  return 0;
}
