// platform/win/rpc/epmap.cpp
//
// The endpoint mapper: one file per record in <runtime root>/rpc/epmap,
// named "<owner pid>-<hash of the record>.ep" and written by renaming a
// finished temporary file, so a reader sees a record whole or not at all.
// A record names its owner by process id and start time; an enumeration
// skips and removes the records of owners that have ended.
//
// Record file (text, one field a line):
//   zyn-ep 1
//   owner <pid> <start time>
//   if <uuid> <major> <minor>
//   object <uuid>
//   binding <hex of the string binding>
//   annotation <hex of the annotation bytes>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/core/runtime_root.h"
#include "platform/win/core/utf8.h"
#include "platform/win/rpc/internal/runtime.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/sync/thread.h"

namespace win {
namespace {

using namespace rpc_detail;

// Counted in bytes of UTF-8, not in characters: 40 characters of two bytes each make 80 and are
// refused.
constexpr size_t kMaxAnnotation = 64;
// A record is a few hundred bytes; a file under a record's name that is
// longer is not one.
constexpr size_t kMaxRecordBytes = 16 * 1024;

// One endpoint: an interface, an object and a string binding of one process. An all-zero object
// stands for a registration without an object UUID.
struct Record {
  uint32_t owner = 0;
  uint64_t owner_start = 0;
  RPC_IF_ID if_id{};
  UUID object{};
  std::string binding;
  std::string annotation;
};

std::string Directory() { return RuntimeRoot() + "/rpc/epmap"; }

// Hex turns arbitrary bytes into one token without white space, which Parse can read with >>: "a
// b" becomes "612062". Empty input becomes "-", since an empty token would make >> take the next
// line's tag instead.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = bytes.empty() ? "-" : "";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool Unhex(const std::string& text, std::string* out) {
  out->clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character that is no hex digit, so for "4g" end is one past the
    // start and the text is refused.
    if (end != pair.c_str() + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// The field order is the one Parse expects. Register also hashes this text for the file name, so
// equal records must give equal text.
std::string Serialize(const Record& r) {
  std::ostringstream out;
  out << "zyn-ep 1\n"
      << "owner " << r.owner << ' ' << r.owner_start << '\n'
      << "if " << UuidText(r.if_id.Uuid) << ' ' << r.if_id.VersMajor << ' ' << r.if_id.VersMinor << '\n'
      << "object " << UuidText(r.object) << '\n'
      << "binding " << Hex(r.binding) << '\n'
      << "annotation " << Hex(r.annotation) << '\n';
  return out.str();
}

// Reads tokens in the order Serialize writes them and stops at the first wrong tag or value. On
// false, *r may be partly filled and must not be used.
bool Parse(const std::string& text, Record* r) {
  std::istringstream in(text);
  std::string tag, version, if_uuid, object, binding, annotation;
  unsigned major = 0, minor = 0;
  if (!(in >> tag >> version) || tag != "zyn-ep" || version != "1") return false;
  if (!(in >> tag >> r->owner >> r->owner_start) || tag != "owner") return false;
  // The versions are read as unsigned so that the range can be checked before narrowing; 70000
  // would otherwise turn into 4464.
  if (!(in >> tag >> if_uuid >> major >> minor) || tag != "if" || major > 0xFFFF || minor > 0xFFFF) return false;
  if (!(in >> tag >> object) || tag != "object") return false;
  if (!(in >> tag >> binding) || tag != "binding") return false;
  if (!(in >> tag >> annotation) || tag != "annotation") return false;
  r->if_id.VersMajor = static_cast<uint16_t>(major);
  r->if_id.VersMinor = static_cast<uint16_t>(minor);
  return ParseUuid(if_uuid, &r->if_id.Uuid) && ParseUuid(object, &r->object) && Unhex(binding, &r->binding) &&
         Unhex(annotation, &r->annotation);
}

// Reads the record file at `path`: a regular file of at most kMaxRecordBytes,
// opened without following a link and without waiting (a FIFO or a link to
// an endless file put under a record's name must not block an enumeration).
bool ReadRecordFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // fstat looks at the file already open, so the checks hold for the very file that is read, even
  // if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxRecordBytes);
  if (ok) {
    // One byte over the limit, so a file that grew after fstat is noticed: it fills 16385 bytes
    // and fails the size test after the loop.
    text->resize(kMaxRecordBytes + 1);
    size_t have = 0;
    while (have < text->size()) {
      const ssize_t n = ::read(fd, text->data() + have, text->size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the end of the file and a success; a negative result is a read error.
        ok = n == 0;
        break;
      }
      have += static_cast<size_t>(n);
    }
    text->resize(have);
    ok = ok && have <= kMaxRecordBytes;
  }
  ::close(fd);
  return ok;
}

// The start time tells the owner from a later process given the same id. A recorded start of 0
// counts as ended, whatever ProcessStartTime returns.
bool OwnerAlive(const Record& r) { return r.owner_start != 0 && ProcessStartTime(r.owner) == r.owner_start; }

// Returns the records of living owners, each with its path so that RpcEpUnregister can delete the
// file. With `clean` set, files of ended owners are removed on the way; files that can't be read
// or parsed are passed over and left in place. A directory that can't be opened gives an empty
// list.
std::vector<std::pair<std::string, Record>> ReadAll(bool clean) {
  std::vector<std::pair<std::string, Record>> out;
  const std::string dir = Directory();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  // Names are gathered first, so that the unlinks below don't change the directory while readdir
  // is walking it.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The temporary files of Register end in ".tmp<thread id>" and so fail this test, which keeps
    // unfinished records out.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ep") == 0) names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    std::string text;
    if (!ReadRecordFile(path, &text)) continue;  // removed meanwhile, or not a record
    Record r;
    if (!Parse(text, &r)) continue;
    if (!OwnerAlive(r)) {
      if (clean) ::unlink(path.c_str());
      continue;
    }
    out.emplace_back(path, std::move(r));
  }
  return out;
}

// Copies the string binding into *out and frees the library's string. On an error *out is left
// alone.
RPC_STATUS BindingText(RPC_BINDING_HANDLE binding, std::string* out) {
  char* text = nullptr;
  const RPC_STATUS s = RpcBindingToStringBindingA(binding, &text);
  if (s != RPC_S_OK) return s;
  *out = text;
  RpcStringFreeA(&text);
  return RPC_S_OK;
}

// Writes one file for each pair of binding and object: 2 bindings with 3 objects make 6 files.
// RpcEpRegisterA and RpcEpRegisterW both end up here, with the annotation already in UTF-8.
RPC_STATUS Register(const RPC_SERVER_INTERFACE* iface_record, const RPC_BINDING_VECTOR* bindings,
                    const UUID_VECTOR* objects, const std::string& annotation) {
  if (iface_record == nullptr || bindings == nullptr || bindings->Count == 0) return RPC_S_INVALID_BINDING;
  if (annotation.size() > kMaxAnnotation) return RPC_S_INVALID_ARG;
  const std::string dir = Directory();
  if (!MakeDirectories(dir)) return EPT_S_CANT_PERFORM_OP;
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const uint64_t start = ProcessStartTime(pid);
  // Without an object vector the inner loop still has to run once, to write a record with the nil
  // UUID.
  const uint32_t object_count = objects == nullptr ? 1 : objects->Count;
  for (uint32_t i = 0; i < bindings->Count; ++i) {
    Record r;
    r.owner = pid;
    r.owner_start = start;
    r.if_id.Uuid = iface_record->InterfaceId.SyntaxGUID;
    r.if_id.VersMajor = iface_record->InterfaceId.SyntaxVersion.MajorVersion;
    r.if_id.VersMinor = iface_record->InterfaceId.SyntaxVersion.MinorVersion;
    r.annotation = annotation;
    const RPC_STATUS s = BindingText(bindings->BindingH[i], &r.binding);
    if (s != RPC_S_OK) return s;
    for (uint32_t j = 0; j < object_count; ++j) {
      r.object = objects == nullptr || objects->Uuid[j] == nullptr ? UUID{} : *objects->Uuid[j];
      const std::string text = Serialize(r);
      if (text.size() > kMaxRecordBytes) return RPC_S_INVALID_ARG;  // readers would not take it
      // The same record registered again replaces the file with equal bytes.
      char name[64];
      // At most 31 characters and the terminator: a slash, 10 digits of pid, a dash, 16 of hash
      // and ".ep".
      std::snprintf(name, sizeof name, "/%u-%016llx.ep", pid, static_cast<unsigned long long>(Fnv1a64(text)));
      const std::string path = dir + name;
      // The thread id keeps two threads that register the same record from writing to one
      // temporary file. It lies in the same directory as the target, so the rename stays within
      // one file system and replaces the target in one step.
      const std::string temp = path + ".tmp" + std::to_string(GetCurrentThreadId());
      const int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) return EPT_S_CANT_PERFORM_OP;
      // A short write counts as a failure, so a truncated record is never renamed into place.
      const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return EPT_S_CANT_PERFORM_OP;
      }
    }
  }
  return RPC_S_OK;
}

bool VersionMatches(const RPC_IF_ID& have, const RPC_IF_ID& want, uint32_t option) {
  switch (option) {
    case RPC_C_VERS_ALL:
      return true;
    case RPC_C_VERS_COMPATIBLE:
      return have.VersMajor == want.VersMajor && have.VersMinor >= want.VersMinor;
    case RPC_C_VERS_EXACT:
      return have.VersMajor == want.VersMajor && have.VersMinor == want.VersMinor;
    case RPC_C_VERS_MAJOR_ONLY:
      return have.VersMajor == want.VersMajor;
    case RPC_C_VERS_UPTO:
      return have.VersMajor < want.VersMajor || (have.VersMajor == want.VersMajor && have.VersMinor <= want.VersMinor);
    default:
      return false;
  }
}

// The matching records as they were at RpcMgmtEpEltInqBegin, and the index of the one to hand out
// next. Endpoints registered or removed later don't change it.
struct Inquiry {
  std::vector<Record> records;
  size_t next = 0;
};

// Shared by the A and W calls, which differ only in `convert`, the function that makes the
// caller's copy of the annotation. Each out parameter may be null if the caller doesn't want that
// value.
template <typename Annotation>
RPC_STATUS Next(RPC_EP_INQ_HANDLE context, RPC_IF_ID* if_id, RPC_BINDING_HANDLE* binding, UUID* object_uuid,
                Annotation** annotation, Annotation* (*convert)(const std::string&)) {
  auto* inquiry = static_cast<Inquiry*>(context);
  if (inquiry == nullptr) return RPC_S_INVALID_ARG;
  try {
    while (inquiry->next < inquiry->records.size()) {
      // The index moves on before anything can fail, so a record whose binding can't be made is
      // skipped once and not met again.
      const Record& r = inquiry->records[inquiry->next++];
      RPC_BINDING_HANDLE made = nullptr;
      // Done before the out parameters are written, so a skipped record leaves no trace in them.
      if (binding != nullptr && RpcBindingFromStringBindingA(r.binding.c_str(), &made) != RPC_S_OK) continue;
      if (if_id != nullptr) *if_id = r.if_id;
      if (binding != nullptr) *binding = made;
      if (object_uuid != nullptr) *object_uuid = r.object;
      // An empty annotation is reported as a null pointer, not as an empty string.
      if (annotation != nullptr) *annotation = r.annotation.empty() ? nullptr : convert(r.annotation);
      return RPC_S_OK;
    }
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
  return RPC_X_NO_MORE_ENTRIES;
}

char* NarrowCopy(const std::string& text) { return CopyOut(text); }

// The size counts the terminator, which c_str() supplies: 5 code units take 12 bytes. Null if
// malloc fails.
char16_t* WideCopy(const std::string& text) {
  const std::u16string wide = Utf8ToUtf16Lossy(text);
  auto* out = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
  if (out != nullptr) std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return out;
}

}  // namespace

RPC_STATUS RpcEpRegisterA(const RPC_SERVER_INTERFACE* iface_record, const RPC_BINDING_VECTOR* bindings,
                          const UUID_VECTOR* objects, const char* annotation) noexcept {
  try {
    // A null annotation is registered as an empty one. Exceptions such as bad_alloc have to be
    // caught here, since one leaving a noexcept function ends the process.
    return Register(iface_record, bindings, objects, annotation != nullptr ? annotation : "");
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcEpRegisterW(const RPC_SERVER_INTERFACE* iface_record, const RPC_BINDING_VECTOR* bindings,
                          const UUID_VECTOR* objects, const char16_t* annotation) noexcept {
  try {
    return Register(iface_record, bindings, objects,
                    annotation != nullptr ? Utf16ToUtf8Lossy(std::u16string_view(annotation)) : "");
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

// Removes this process's records that match the interface, its exact version, one of the bindings
// and one of the objects. Bindings are compared as string bindings, the form in which the records
// hold them.
RPC_STATUS RpcEpUnregister(const RPC_SERVER_INTERFACE* iface_record, const RPC_BINDING_VECTOR* bindings,
                           const UUID_VECTOR* objects) noexcept {
  if (iface_record == nullptr || bindings == nullptr) return RPC_S_INVALID_BINDING;
  try {
    // All handles are turned into text before the first file is deleted, so a bad handle fails the
    // call with none of the matching records removed.
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < bindings->Count; ++i) {
      std::string text;
      if (BindingText(bindings->BindingH[i], &text) != RPC_S_OK) return RPC_S_INVALID_BINDING;
      texts.push_back(text);
    }
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    bool removed = false;
    for (const auto& [path, r] : ReadAll(true)) {
      if (r.owner != pid || !(r.if_id.Uuid == iface_record->InterfaceId.SyntaxGUID) ||
          r.if_id.VersMajor != iface_record->InterfaceId.SyntaxVersion.MajorVersion ||
          r.if_id.VersMinor != iface_record->InterfaceId.SyntaxVersion.MinorVersion) {
        continue;
      }
      bool binding_matches = false;
      for (const std::string& t : texts) binding_matches = binding_matches || t == r.binding;
      // Null `objects` matches records of any object, not just the nil one that Register writes
      // for null. A null element inside the vector does mean the nil UUID, as it does there.
      bool object_matches = objects == nullptr;
      for (uint32_t j = 0; objects != nullptr && j < objects->Count; ++j) {
        const UUID want = objects->Uuid[j] == nullptr ? UUID{} : *objects->Uuid[j];
        object_matches = object_matches || want == r.object;
      }
      if (binding_matches && object_matches && ::unlink(path.c_str()) == 0) removed = true;
    }
    // One removed file is enough for success; bindings or objects without a record are not
    // reported.
    return removed ? RPC_S_OK : EPT_S_NOT_REGISTERED;
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

// Reads the records once, keeps those that match and hands them over as an Inquiry, which the
// caller must release with RpcMgmtEpEltInqDone. *context is null after a failure.
RPC_STATUS RpcMgmtEpEltInqBegin(RPC_BINDING_HANDLE ep_binding, uint32_t inquiry_type, const RPC_IF_ID* if_id,
                                uint32_t vers_option, const UUID* object_uuid, RPC_EP_INQ_HANDLE* context) noexcept {
  if (context == nullptr) return RPC_S_INVALID_ARG;
  *context = nullptr;
  // Only the local records can be listed, so a binding to some other endpoint mapper is turned
  // down.
  if (ep_binding != nullptr) return RPC_S_CANNOT_SUPPORT;
  if (inquiry_type > RPC_C_EP_MATCH_BY_BOTH) return RPC_S_INVALID_ARG;
  const bool by_if = inquiry_type == RPC_C_EP_MATCH_BY_IF || inquiry_type == RPC_C_EP_MATCH_BY_BOTH;
  const bool by_object = inquiry_type == RPC_C_EP_MATCH_BY_OBJ || inquiry_type == RPC_C_EP_MATCH_BY_BOTH;
  if ((by_if && if_id == nullptr) || (by_object && object_uuid == nullptr)) return RPC_S_INVALID_ARG;
  try {
    // The unique_ptr frees the half-filled inquiry if reading or copying throws; ownership passes
    // to the caller only after the loop.
    auto inquiry = std::make_unique<Inquiry>();
    for (auto& [path, r] : ReadAll(true)) {
      if (by_if && (!(r.if_id.Uuid == if_id->Uuid) || !VersionMatches(r.if_id, *if_id, vers_option))) continue;
      if (by_object && !(r.object == *object_uuid)) continue;
      // The list from ReadAll is a temporary used only by this loop, so its records can be moved
      // out.
      inquiry->records.push_back(std::move(r));
    }
    *context = inquiry.release();
    return RPC_S_OK;
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
}

RPC_STATUS RpcMgmtEpEltInqNextA(RPC_EP_INQ_HANDLE context, RPC_IF_ID* if_id, RPC_BINDING_HANDLE* binding,
                                UUID* object_uuid, char** annotation) noexcept {
  return Next(context, if_id, binding, object_uuid, annotation, &NarrowCopy);
}

RPC_STATUS RpcMgmtEpEltInqNextW(RPC_EP_INQ_HANDLE context, RPC_IF_ID* if_id, RPC_BINDING_HANDLE* binding,
                                UUID* object_uuid, char16_t** annotation) noexcept {
  return Next(context, if_id, binding, object_uuid, annotation, &WideCopy);
}

// Clears the caller's handle after the delete, so a second call with the same variable returns
// RPC_S_INVALID_ARG instead of deleting twice.
RPC_STATUS RpcMgmtEpEltInqDone(RPC_EP_INQ_HANDLE* context) noexcept {
  if (context == nullptr || *context == nullptr) return RPC_S_INVALID_ARG;
  delete static_cast<Inquiry*>(*context);
  *context = nullptr;
  return RPC_S_OK;
}

}  // namespace win
