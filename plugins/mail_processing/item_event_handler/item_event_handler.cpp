#include "plugins/mail_processing/item_event_handler/item_event_handler.h"

#include "platform/mail_client/outlook.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {
namespace {

zyn::ResultWithText Hr(com::HRESULT hr) { return zyn::ResultCode(static_cast<zyn::result_t>(hr)); }

}  // namespace

com::HRESULT ItemEventHandler::Create(zyn::ITracer* tracer, IEventHandle** out) noexcept {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  ItemEventHandler* handler = nullptr;
  const com::HRESULT hr = com::CreateComObject(&handler);
  if (com::FAILED(hr)) return hr;
  handler->m_tracer = zyn::objptr_t<zyn::ITracer>(tracer);
  *out = handler;  // the creation's reference goes to the caller
  return com::S_OK;
}

ItemEventHandler::ItemEventHandler()
    : m_owners(this, IID_ItemNotifications),
      m_itemSink(static_cast<com::IConnectionPointContainer*>(this), outlook::DIID_ItemEvents,
                 {{outlook::kDispUnload, {}, [this](std::span<com::VARIANT>, com::VARIANT*) { return OnItemUnload(); }},
                  {outlook::kDispRead, {}, [this](std::span<com::VARIANT>, com::VARIANT* result) {
                     if (result != nullptr) {
                       com::VariantClear(result);
                       result->vt = com::VT_I4;
                       result->lVal = 0;
                     }
                     return FireItemRead();
                   }}}) {}

ItemEventHandler::~ItemEventHandler() { m_owners.Clear(); }

com::HRESULT ItemEventHandler::EnumConnectionPoints(void**) noexcept { return com::E_NOTIMPL; }

com::HRESULT ItemEventHandler::FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) noexcept {
  return com::FindConnectionPointIn({&m_owners}, iid, out);
}

com::HRESULT ItemEventHandler::Advise(com::IUnknown* owner, com::IUnknown* source) noexcept {
  if (owner == nullptr || source == nullptr) return com::E_POINTER;
  m_source = com::ComPtr<com::IUnknown>(source);
  com::HRESULT hr = m_itemSink.Advise(source);
  if (com::FAILED(hr)) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlERR) << "ItemEventHandler: advise to events failed, hr=" << Hr(hr);
    return hr;
  }
  hr = m_owners.Advise(owner, &m_ownerCookie);
  if (com::FAILED(hr)) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN)
        << "ItemEventHandler: owner advise failed, hr=" << Hr(hr) << ", unadvising from events..";
    // The item's advice is what holds us: keep a reference while it goes.
    const com::ComPtr<com::IConnectionPointContainer> self(this);
    (void)m_itemSink.Unadvise(source);
    return hr;
  }
  return com::S_OK;
}

com::HRESULT ItemEventHandler::Unadvise() noexcept {
  if (!m_source) return com::S_OK;
  // The item's advice may hold the last reference: keep one until the end.
  const com::ComPtr<com::IConnectionPointContainer> self(this);
  if (const com::HRESULT hr = m_owners.Unadvise(m_ownerCookie); com::FAILED(hr)) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN) << "ItemEventHandler: owner unadvise failed, hr=" << Hr(hr);
  }
  if (const com::HRESULT hr = m_itemSink.Unadvise(m_source.Get()); com::FAILED(hr)) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN) << "ItemEventHandler: unadvise from events failed, hr=" << Hr(hr);
  }
  return com::S_OK;
}

com::HRESULT ItemEventHandler::FireItemRead() noexcept {
  try {
    // The owners when the event began; one unadvised by an earlier owner's
    // call is skipped. Each is held for its call.
    const auto owners = m_owners.Sinks();
    for (const auto& owner : owners) {
      const auto current = m_owners.Sinks();
      bool stillAdvised = false;
      for (const auto& c : current) stillAdvised = stillAdvised || c.Get() == owner.Get();
      if (!stillAdvised) continue;
      // The point keeps what QueryInterface for ItemNotifications gave.
      (void)static_cast<ItemNotifications*>(owner.Get())->ItemRead(m_source.Get());
    }
  } catch (...) {
    // Out of memory for the list: the owners are not told, as with a failed event.
  }
  return com::S_OK;
}

com::HRESULT ItemEventHandler::OnItemUnload() noexcept { return Unadvise(); }

}  // namespace plugins::mail_processing
