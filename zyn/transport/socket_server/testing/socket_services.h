// zyn/transport/socket_server/testing/socket_services.h
//
// `SocketServices`: what a test side needs besides the ORPC connection's
// own services to run the socket road: a constructed thread manager (the
// call pools) and a constructed threaded socket connection factory (the
// process's socket service), both put into a connection side's locator.
// Used by the server tests, the two-process test and its peer program.
// `ConnectLoopback`: the client side's ORPC connection to a server of this
// machine (the socket road's connection factory, nested calls on).
//
//   zyn::socket_server::testing::SocketServices services;
//   r = services.Start(side.locator);  ...  services.Stop(side.locator);
//
// Not synchronised: one test thread sets it up and takes it down.
#pragma once

#include "zyn/remoting/connection_pair/connection_pair.h"
#include "zyn/threads/thread_manager.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/socket/socket_factory.h"
#include "zyn/transport/socket_orpc/connection_factory.h"

namespace zyn::socket_server::testing {

struct SocketServices {
  // Both made, constructed and registered: 0, or the first failure.
  result_t Start(remoting::TableLocator& locator, uint32_t threads = 32) {
    if (const result_t r = CreateObject(&ThreadManager::GetFactory, &locator, kThreadManagerClassId, manager);
        ZYN_FAILED(r)) {
      return r;
    }
    objptr_t<IThreadManagerConstruct> construct;
    const ThreadManagerSettings settings{threads, 0xFFFFFFFF};
    if (const result_t r = manager->QueryInterface(IThreadManagerConstruct::uuid, construct.VoidRef()); ZYN_FAILED(r)) {
      return r;
    }
    if (const result_t r = construct->Construct(&settings); ZYN_FAILED(r)) return r;
    if (const result_t r = sockets::CreateThreadedSocketConnectionFactory(
            &locator, transport::ISocketConnectionFactory::uuid, this->sockets.VoidRef());
        ZYN_FAILED(r)) {
      return r;
    }
    objptr_t<transport::ISocketConnectionFactoryInit> init;
    const uint8_t unused = 0;
    if (const result_t r = this->sockets->QueryInterface(transport::ISocketConnectionFactoryInit::uuid, init.VoidRef());
        ZYN_FAILED(r)) {
      return r;
    }
    if (const result_t r = init->Initialize(&unused); ZYN_FAILED(r)) return r;
    locator.objects[IThreadPoolFactory::uuid] = manager.get();
    locator.objects[transport::ISocketConnectionFactory::uuid] = this->sockets.get();
    return sOk;
  }
  // The socket service shut down (no socket work runs afterwards), both
  // taken out of the locator and the manager's threads joined.
  void Stop(remoting::TableLocator& locator) {
    objptr_t<IStoppable> stop;
    if (this->sockets && ZYN_SUCCEEDED(this->sockets->QueryInterface(IStoppable::uuid, stop.VoidRef()))) {
      (void)stop->Stop();
    }
    locator.objects.erase(transport::ISocketConnectionFactory::uuid);
    locator.objects.erase(IThreadPoolFactory::uuid);
    // The manager's threads are joined here, so none of them still holds a
    // pool's or the manager's reference when the caller lets go of its own
    // (a manager whose last reference goes on one of its threads ends the
    // process).
    objptr_t<IStoppable> stopThreads;
    if (manager && ZYN_SUCCEEDED(manager->QueryInterface(IStoppable::uuid, stopThreads.VoidRef()))) {
      (void)stopThreads->Stop();
    }
  }

  objptr_t<IThreadManager> manager;
  objptr_t<transport::ISocketConnectionFactory> sockets;
};

// An ORPC connection over TCP to 127.0.0.1:`port`, made by the threaded
// connection factory over `locator` (two processing threads, nested calls):
// 0, or the first failure.
inline result_t ConnectLoopback(IServiceLocator* locator, uint16_t port, objptr_t<remoting::IORPCConnection>* out) {
  objptr_t<socket_orpc::IConnectionFactory> factory;
  if (const result_t r = socket_orpc::CreateThreadBasedORPCConnectionFactory(
          locator, socket_orpc::IConnectionFactory::uuid, factory.VoidRef());
      ZYN_FAILED(r)) {
    return r;
  }
  socket_orpc::TcpConnectionSettings settings;
  settings.address = string_t(u8"127.0.0.1");
  settings.portNumber = port;
  settings.processingThreads = 2;
  settings.nestedCalls = true;
  return factory->CreateRemoteRpc(socket_orpc::MakeSettings(settings), out->Ref());
}

}  // namespace zyn::socket_server::testing
