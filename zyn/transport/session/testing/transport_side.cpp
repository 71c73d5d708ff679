/*
 * Builds the stack under a test transport step by step, thread manager, pool factory, then the
 * transport, and takes it down from the transport back to the manager. Each step runs only if the
 * one before returned exactly sOk, so even another success code ends the set-up and stays in
 * `created`. Endpoint and ChannelImplementation go through the transport and need a side that was
 * created successfully.
 */
#include "zyn/transport/session/testing/transport_side.h"

#include <unistd.h>

#include "zyn/modules/remoting/module.h"
#include "zyn/threads/thread_manager.h"
#include "zyn/transport/common/catalog.h"

namespace zyn::transport::testing {

TransportSide::TransportSide(IAllocator* allocator, ITracer* tracer, clsid_t cls, uint32_t threads)
    : side(allocator, tracer) {
  if ((created = CreateObject(&ThreadManager::GetFactory, &side.locator, kThreadManagerClassId, manager)) != sOk) {
    return;
  }
  objptr_t<IThreadManagerConstruct> construct;
  if ((created = manager->QueryInterface(IThreadManagerConstruct::uuid, construct.VoidRef())) != sOk) return;
  const ThreadManagerSettings settings{threads, 0xFFFFFFFF};
  if ((created = construct->Construct(&settings)) != sOk) return;
  if ((created = manager->QueryInterface(IThreadPoolFactory::uuid, poolFactory.VoidRef())) != sOk) return;
  // The pool factory must be in the locator before CreateTransport, which receives this locator.
  side.locator.objects[IThreadPoolFactory::uuid] = poolFactory.get();
  created = CreateTransport(&side.locator, cls, &settings_, &zynGetObjectFactory_Remoting, transport.Ref());
}

TransportSide::~TransportSide() {
  // The transport goes first, while its pool still exists.
  if (transport) (void)transport->Stop();
  transport.reset();
  side.locator.objects.erase(IThreadPoolFactory::uuid);
  poolFactory.reset();
  if (manager) {
    objptr_t<IStoppable> stop;
    if (ZYN_SUCCEEDED(manager->QueryInterface(IStoppable::uuid, stop.VoidRef()))) (void)stop->Stop();
  }
}

NamingServiceEndpoint TransportSide::Endpoint() {
  return {static_cast<uint64_t>(::getpid()), Common().GetInstanceId()};
}

void* TransportSide::ChannelImplementation(uint32_t tag) {
  objptr_t<IObject> found;
  if (ZYN_FAILED(GlobalCatalog::GetGlobalCatalog().FindTransport(Common().GetInstanceId(), found))) return nullptr;
  objptr_t<IChannelTransport> channel;
  if (ZYN_FAILED(found->QueryInterface(IChannelTransport::uuid, channel.VoidRef()))) return nullptr;
  void* impl = nullptr;
  if (ZYN_FAILED(channel->GetImplementation(tag, &impl))) return nullptr;
  // No reference comes with the pointer; it is valid only while the channel lives.
  return impl;
}

}  // namespace zyn::transport::testing
