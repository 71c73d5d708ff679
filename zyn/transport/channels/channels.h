// zyn/transport/channels/channels.h
//
// `RegisterChannelTransports`: puts the channels of this DLL into the common
// transport's class table: the ALPC channel for the ALPC class and the
// Windows RPC channel for the RPC class, so that the default class gets the
// ALPC channel or, when that cannot be made, the Windows RPC one. The
// framework loader calls it once before the first transport is made.
//
//   RegisterChannelTransports();
//   r = CreateTransport(locator, kDefaultTransportClassId, &settings, factory, transport.Ref());
//
// Thread-safe; the first call registers, later calls do nothing (a creator
// a test put in the table afterwards stays).
#pragma once

namespace zyn::transport {

void RegisterChannelTransports() noexcept;

}  // namespace zyn::transport
