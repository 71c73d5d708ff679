#include "zyn/legacy/proxies/served_methods.h"

#include <array>
#include <cstring>

#include "zyn/legacy/call_dispatch/call_dispatch.h"
#include "zyn/legacy/proxies/invoke.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;
using U = uint64_t;

using dvcore::kNotSupported;

thread_local const ServingContext* t_context = nullptr;

legacy_result_t Code(result_t r) noexcept { return static_cast<legacy_result_t>(r); }

legacy_result_t Unsupported(U) { return kNotSupported; }

legacy_result_t CreateProxyFor(U, U parentHandle, U addRef, U description, U size, U out) {
  const ServingContext* c = t_context;
  if (c == nullptr || c->records == nullptr || c->published == nullptr || c->caller == nullptr) {
    return Code(eLegacyNoConnection);
  }
  auto* parent = reinterpret_cast<DravelObject*>(static_cast<uintptr_t>(parentHandle));
  if (parent == nullptr || !c->published->IsPublic(parent, nullptr)) return Code(eUnknownPublicObject);
  if (description == 0 || size != sizeof(StubDescription) || out == 0) return dvcore::kInvalidArgument;
  StubDescription d;
  std::memcpy(&d, reinterpret_cast<const void*>(static_cast<uintptr_t>(description)), sizeof d);
  ProxyInfo info;
  info.interfaceId = d.interfaceProperty;
  info.firstHandle = d.record;
  info.secondHandle = d.object;
  info.value = d.classProperty;
  DravelObject* proxy = nullptr;
  const result_t r = c->records->CreateProxyObject(c->caller, parent, addRef != 0, info, &proxy);
  if (ZYN_FAILED(r)) return Code(r);
  const uint64_t handle = reinterpret_cast<uintptr_t>(proxy);
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(out)), &handle, sizeof handle);
  return dvcore::kOk;
}

template <result_t (ProxyRecords::*Op)(uint64_t) noexcept>
legacy_result_t OnRecord(U, U handle) {
  const ServingContext* c = t_context;
  if (c == nullptr || c->records == nullptr) return Code(eLegacyNoConnection);
  return Code((c->records->*Op)(handle));
}

template <typename Fn>
Entry E(Fn fn) noexcept {
  return reinterpret_cast<Entry>(fn);
}

const std::array<Entry, kRemoteApiMethodCount> kTable = [] {
  std::array<Entry, kRemoteApiMethodCount> t{};
  t[0] = E(&Unsupported);
  t[3] = E(&CreateProxyFor);
  t[6] = E(&OnRecord<&ProxyRecords::PeerAddReference>);
  t[7] = E(&OnRecord<&ProxyRecords::PeerCloseProxy>);
  t[8] = E(&OnRecord<&ProxyRecords::PeerCloseStub>);
  t[18] = E(&Unsupported);
  return t;
}();

}  // namespace

ServingScope::ServingScope(const ServingContext& context) noexcept : m_context(context), m_previous(t_context) {
  t_context = &m_context;
}

ServingScope::~ServingScope() { t_context = m_previous; }

const Entry* ServedRecordMethods() noexcept { return kTable.data(); }

}  // namespace zyn::legacy
