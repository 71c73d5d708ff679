// zyn/legacy/remote_api/testing/layer_peer.h
//
// Test support for the legacy layer in two processes: `LayerPeer` starts
// this process's layer through the remote API table with a framework locator
// that serves a TestService, publishes an object under a name (entry 6), or
// reaches another process's published object (entry 37, GetServiceLocator)
// and calls the TestService there; its locator has the IPC cryptor and the
// binary serializer factory, so its sessions' framework calls pass sensitive
// fields through the session's transformator (`Seal`, `Open`: a record
// with a secret, as such a call carries it). Used by the two-process tests
// and by the peer helper.
//
//   LayerPeer peer;
//   ASSERT_EQ(peer.Start(identifier), 0);
//   ASSERT_EQ(peer.Reach("qh_loader_remote_object"), 0);
//   r = peer.Add(20, 22, &sum);
// One thread at a time; one LayerPeer per process (the layer is the process's).
// The layer's trace lines go to standard error when ZYN_LAYER_TRACE is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/serialization/serializer_factories.h"
#include "zyn/serialization/testing/test_records.h"
#include "zyn/transport/ipc_cryptor.h"

namespace zyn::legacy::testing {

class LayerPeer {
 public:
  LayerPeer();
  ~LayerPeer();
  LayerPeer(const LayerPeer&) = delete;
  LayerPeer& operator=(const LayerPeer&) = delete;

  // Entry 0 with flags 0 (the server starts too); the result of the entry,
  // mapped to the framework's codes.
  [[nodiscard]] result_t Start(const uint8_t (&identifier)[16]) noexcept;
  // Entry 6: publishes this process's root under `name`.
  [[nodiscard]] result_t Publish(const char* name) noexcept;
  // Entry 37 for `name` in any process, then the publisher's locator and
  // its TestService (kept).
  [[nodiscard]] result_t Reach(const char* name) noexcept;
  // Add and Null on the kept TestService.
  [[nodiscard]] result_t Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept;
  [[nodiscard]] result_t Null() noexcept;
  // CheckConnection of the kept access (eNotInitialized before Reach).
  [[nodiscard]] result_t CheckConnection() noexcept;
  // A SensitiveRecord whose secret is `plain`, serialized over the
  // transformator of this process's session to `peerPid` (the peer's Open
  // takes the bytes): 0 with the wire bytes in *wire, eNotFound without
  // such a session, else the serialization's failure.
  [[nodiscard]] result_t Seal(uint32_t peerPid, const std::vector<uint8_t>& plain,
                              std::vector<uint8_t>* wire) noexcept;
  // The peer's sealed bytes restored over that session's transformator: 0
  // with the secret's plain bytes in *plain, else the failure.
  [[nodiscard]] result_t Open(uint32_t peerPid, const std::vector<uint8_t>& wire,
                              std::vector<uint8_t>* plain) noexcept;
  // Replaces the own salt of the session to `peerPid` (the peer is not
  // told): eNotFound without such a session.
  [[nodiscard]] result_t Rekey(uint32_t peerPid, uint64_t salt) noexcept;
  // Makes the receiving stub of the session to `peerPid` one that answers
  // each framework message with its bytes followed by what each of its file
  // handles' files holds (up to 64 bytes from the start; the stub's handle
  // calls are counted): eNotFound without such a session.
  [[nodiscard]] result_t ServeFiles(uint32_t peerPid) noexcept;
  // A framework message `data` with the file handles `handles` (values of
  // this process) over the session to `peerPid`: the bridge's result, the
  // reply in *reply; eNotFound without such a session.
  [[nodiscard]] result_t SendFiles(uint32_t peerPid, const std::vector<uint8_t>& data,
                                   const std::vector<uint32_t>& handles, std::vector<uint8_t>* reply) noexcept;
  // Messages with handles the ServeFiles stub received.
  uint32_t fileCalls() const noexcept { return m_fileCalls.load(); }
  // Calls this process's TestService received.
  uint32_t addCalls() const noexcept { return m_served.adds.load(); }
  // Drops what Reach kept, then entries 3 and 1.
  void Stop() noexcept;

  class StderrTracer;

 private:
  // A serializer over the transformator of the session to `pid`:
  // eInvalidState without a cryptor, eNotFound without such a session.
  result_t SessionSerializer(uint32_t pid, objptr_t<IBinarySerializer>* out) noexcept;

  // The served TestService: counts its Add calls (from the RPC threads).
  struct Served final : remoting::testing::ITestService {
    uint32_t AddRef() noexcept override { return 1; }
    uint32_t Release() noexcept override { return 1; }
    result_t QueryInterface(iid_t iid, void** out) noexcept override {
      if (iid != 0 && iid != uuid) return eNoInterface;
      *out = static_cast<ITestService*>(this);
      return sOk;
    }
    result_t Null() noexcept override { return sOk; }
    result_t Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept override {
      adds.fetch_add(1);
      if (sum != nullptr) *sum = a + b;
      return sOk;
    }
    std::atomic<uint32_t> adds{0};
  };

  std::atomic<uint32_t> m_fileCalls{0};
  remoting::testing::HeapAllocator m_allocator;
  ITracer* m_tracer;
  Served m_served;
  remoting::testing::ConnectionSide m_side;
  objptr_t<transport::IIpcCryptor> m_cryptor;
  objptr_t<transport::IMemoryCryptor> m_memory;
  objptr_t<BinarySerializerFactory2> m_serializers;
  serialization_test::FakeProvider m_records;
  DravelRemoteApi m_api{};
  // What Publish names: an object shaped as the core's (method table, system
  // table, data, record), its system table one the layer is told is the
  // core's, as no core is loaded with the test support.
  struct CoreShapedObject {
    const void* methods = nullptr;
    const void* system = nullptr;
    void* data = nullptr;
    void* record = nullptr;
  };
  CoreShapedObject m_root;
  bool m_started = false;
  objptr_t<IZynOverDravelConnectionAccess> m_access;
  objptr_t<remoting::testing::ITestService> m_service;
};

}  // namespace zyn::legacy::testing
