// plugins/mail_processing/item_event_handler/item_event_handler.h
//
// `plugins::mail_processing::ItemEventHandler`: watches one opened mail item
// for an owner. It subscribes to the item's events, offers the owner a
// connection point for `ItemNotifications`, turns the item's Read event into
// ItemNotifications::ItemRead on every advised owner, and removes both
// subscriptions when the item unloads (after which nothing holds it). Also the
// add-in's two interfaces `IEventHandle` and `ItemNotifications`.
//
//   com::ComPtr<IEventHandle> handle;
//   ItemEventHandler::Create(tracer, handle.Ref());
//   handle->Advise(ownerUnknown, mailItem);   // the item now holds the handler
//
// Thread rule: the mail client's user-interface thread only; no locks.
#pragma once

#include "platform/com/connection_point.h"
#include "platform/com/object.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

inline constexpr com::IID IID_IEventHandle = com::ParseGuid("B25D8E60-1A3F-47C9-8B04-E7F63C19A5D2");
inline constexpr com::IID IID_ItemNotifications = com::ParseGuid("7F3A06D9-C85E-4B21-96DA-3E4B1F8C70E5");

// plugins::mail_processing::IEventHandle, in slot order.
struct IEventHandle : com::IUnknown {
  static constexpr const com::IID& kIid = IID_IEventHandle;
  // Slot 3: subscribes to `source`'s item events and advises `owner` to the
  // handler's ItemNotifications point. E_POINTER when either is null
  // (nothing changes); the failing HRESULT of either advice (a failed owner
  // advice unadvises the item again); S_OK.
  virtual com::HRESULT Advise(com::IUnknown* owner, com::IUnknown* source) noexcept = 0;
  // Slot 4: removes the owner's and the item's advice (failures traced at
  // level 500); S_OK always. Nothing before an Advise.
  virtual com::HRESULT Unadvise() noexcept = 0;
};

// plugins::mail_processing::ItemNotifications: implemented by the owner.
struct ItemNotifications : com::IUnknown {
  static constexpr const com::IID& kIid = IID_ItemNotifications;
  // Slot 3: the item `item` (its IUnknown as advised) is being read.
  virtual com::HRESULT ItemRead(com::IUnknown* item) noexcept = 0;
};

class ItemEventHandler final : public com::ComObject<ItemEventHandler, com::IConnectionPointContainer, IEventHandle> {
 public:
  // ItemEventHandler::Create()
  //
  // A new handler tracing into `tracer` (referenced), its IEventHandle in
  // *out with the first reference. E_POINTER, E_OUTOFMEMORY.
  static com::HRESULT Create(zyn::ITracer* tracer, IEventHandle** out) noexcept;

  ItemEventHandler();
  ~ItemEventHandler() override;

  com::HRESULT EnumConnectionPoints(void** out) noexcept override;
  com::HRESULT FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** out) noexcept override;
  com::HRESULT Advise(com::IUnknown* owner, com::IUnknown* source) noexcept override;
  com::HRESULT Unadvise() noexcept override;

  // The item's Read: ItemRead(source) on every owner advised when it began,
  // in advice order (an owner unadvised meanwhile is skipped); S_OK.
  com::HRESULT FireItemRead() noexcept;
  // The item's Unload: Unadvise.
  com::HRESULT OnItemUnload() noexcept;

 private:
  com::ConnectionPoint m_owners;
  com::DispEventSink m_itemSink;
  zyn::objptr_t<zyn::ITracer> m_tracer;
  com::ComPtr<com::IUnknown> m_source;  // null until Advise; kept afterwards
  com::DWORD m_ownerCookie = 0;
};

}  // namespace plugins::mail_processing
