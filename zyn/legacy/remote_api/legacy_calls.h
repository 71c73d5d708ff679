// zyn/legacy/remote_api/legacy_calls.h
//
// The layer's served legacy object calls (call type 1): the object call
// dispatch (zyn/legacy/call_dispatch) over this layer's public objects, the
// root of the older framework, the stored default identity and the call's
// client. Installed on the remote manager when the layer starts.
//
//   manager.SetLegacyTarget(MakeLegacyCallTarget(&manager, &LayerPublicObjects()));
//
// The target runs on the RPC runtime's threads, any number at once.
#pragma once

#include "zyn/legacy/public_objects/public_objects.h"
#include "zyn/legacy/remote_manager/remote_manager.h"

namespace zyn::legacy {

// zyn::legacy::MakeLegacyCallTarget()
//
// A call target that copies the call data into the reply and dispatches it
// there. Interfaces are refused until the remote manager records them, the
// remote-API methods until the table has them; out objects cannot be handed
// back yet (no stubs): such a call's result is 0x80000040.
RemoteManager::CallTarget MakeLegacyCallTarget(RemoteManager* manager, PublicObjectSet* published);

}  // namespace zyn::legacy
