// zyn/transport/ipc_cryptor/session_serializer_test.cpp
#include "zyn/transport/ipc_cryptor/session_serializer.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/core/error.h"
#include "zyn/remoting/connection/connection.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/serialization/serializer_factories.h"
#include "zyn/serialization/testing/test_records.h"
#include "zyn/transport/ipc_cryptor/ipc_cryptor.h"
#include "testing/allocators.h"
#include "testing/locators.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"

namespace zyn::transport {
namespace {

using Bytes = std::vector<uint8_t>;
using meta::Described;

// Sends a protected secret through real serializers and the real cryptor between two session ends
// in one process, and checks the failure answers of the transformator and of its installation on a
// connection. The fixture registers allocator, tracer and cryptor in a fake locator from which the
// code under test takes them. Cross protects, stores, restores and unprotects one secret, so a
// test chooses only the salts of the two ends. The tracer is shared within a test, so table rows
// clear it before they look for their own line.
range_t<const uint8_t> RangeOf(const Bytes& b) { return make_range(b.data(), b.size()); }
Bytes BytesOf(const vector_t<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

class SessionSerializerTest : public ::zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    m_locator.Register(IAllocator::uuid, &m_allocator);
    m_locator.Register(ITracer::uuid, &m_tracer);
    // The factory is handed the locator, so the allocator and the tracer are registered before
    // this call.
    ASSERT_EQ(CreateObject(&GetIpcCryptorFactory, &m_locator, kIpcCryptorClassId, m_cryptor), sOk);
    // m_memory is a second interface of the same cryptor object. The tests use it to make and open
    // the memory form, while the transformator seals and opens the transport form through
    // IIpcCryptor.
    ASSERT_EQ(m_cryptor->QueryInterface(IMemoryCryptor::uuid, m_memory.VoidRef()), sOk);
    m_locator.Register(IIpcCryptor::uuid, m_cryptor.get());
    m_provider.Serve(Described<SensitiveRecord>::info);
  }
  // Undoes SetUp in reverse: the locator's entry goes first, then the fixture's two references to
  // the cryptor, and only then the base's runtime.
  void TearDown() override {
    m_locator.Unregister(IIpcCryptor::uuid);
    m_memory.reset();
    m_cryptor.reset();
    RuntimeRootTest::TearDown();
  }

  // A serializer of one session end over `transformator`.
  objptr_t<IBinarySerializer> SerializerOver(ISensitiveDataTransformator* transformator) {
    objptr_t<IBinarySerializer> s;
    // EXPECT is used here because ASSERT would return without a value, which gtest allows in void
    // functions only. After a failure the caller goes on with the pointer as it stands.
    EXPECT_EQ(BinarySerializer::Create(&m_locator, &m_provider, 0, false, transformator, IBinarySerializer::uuid,
                                       s.VoidRef()),
              sOk);
    return s;
  }
  objptr_t<SensitiveDataTransformator> Transformator(uint64_t own, uint64_t peer) {
    objptr_t<SensitiveDataTransformator> t;
    EXPECT_EQ(CreateSensitiveDataTransformator(&m_locator, &m_tracer, t), sOk);
    // A failed creation is recorded but does not end the test, so an empty pointer must not reach
    // SetSalts.
    if (t) t->SetSalts(own, peer);
    return t;
  }
  // Sends a credential whose secret is `plain` from the end `from` to the
  // end `to`: the result of the store, else of the restore; *received is
  // the plain secret the receiving end got.
  result_t Cross(IBinarySerializer* from, IBinarySerializer* to, const Bytes& plain, Bytes* received) {
    SensitiveRecord sent{};
    sent.id = 7;
    // The record holds the secret in the memory-protected form from the start. That is the form
    // TransformOutgoing takes as its input when the record is stored.
    EXPECT_EQ(m_memory->ProtectMemory(RangeOf(plain), &sent.secret), sOk);
    const anyptr_t ref(&sent, &Described<SensitiveRecord>::info);
    uint8_t* block = nullptr;
    uint32_t size = 0;
    if (const result_t r = from->Serialize(&ref, &m_allocator, &block, &size, 0); ZYN_FAILED(r)) return r;
    // The block belongs to m_allocator. It is copied and given back at once, so the early return
    // after a failed restore has nothing left to free.
    const Bytes wire(block, block + size);
    m_allocator.Free(block);
    // The wire never carries the plain secret nor the sender's memory form.
    EXPECT_EQ(std::search(wire.begin(), wire.end(), plain.begin(), plain.end()), wire.end());
    const Bytes memoryForm = BytesOf(sent.secret);
    EXPECT_EQ(std::search(wire.begin(), wire.end(), memoryForm.begin(), memoryForm.end()), wire.end());

    SensitiveRecord got{};
    anyptr_t in(&got, &Described<SensitiveRecord>::info);
    const range_t<const uint8_t> data = RangeOf(wire);
    // On a failed restore *received keeps its earlier content, so a caller that expects a failure
    // must not look at it.
    if (const result_t r = to->Deserialize(&data, &in, nullptr, 0); ZYN_FAILED(r)) return r;
    EXPECT_EQ(got.id, 7u);
    vector_t<uint8_t> plainBack;
    // The restored record holds the memory form again, not the plain bytes, so it is opened before
    // it is compared.
    EXPECT_EQ(m_memory->UnprotectMemory(got.secret.as_range(), &plainBack), sOk);
    *received = BytesOf(plainBack);
    return sOk;
  }

  ::zyn::testing::CountingAllocator m_allocator;
  ::zyn::testing::CapturingTracer m_tracer;
  ::zyn::testing::FakeServiceLocator m_locator;
  serialization_test::FakeProvider m_provider;
  objptr_t<IIpcCryptor> m_cryptor;
  objptr_t<IMemoryCryptor> m_memory;
};

// From A to B the field is sealed with 0x5555666677778888, which is A's peer salt and B's own; on
// the way back it is sealed with 0x1111222233334444. As the two salts differ, swapping them in one
// direction makes the restore fail.
TEST_F(SessionSerializerTest, SensitiveFieldCrossesBetweenTwoSessionEnds) {
  constexpr uint64_t kSaltA = 0x1111222233334444u;
  constexpr uint64_t kSaltB = 0x5555666677778888u;
  // Each end seals with the peer's salt and opens with its own.
  objptr_t<SensitiveDataTransformator> a = Transformator(kSaltA, kSaltB);
  objptr_t<SensitiveDataTransformator> b = Transformator(kSaltB, kSaltA);
  objptr_t<IBinarySerializer> atA = SerializerOver(a.get());
  objptr_t<IBinarySerializer> atB = SerializerOver(b.get());
  const Bytes plain = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd', ' ', '4', '2'};
  Bytes received;
  ASSERT_EQ(Cross(atA.get(), atB.get(), plain, &received), sOk);
  EXPECT_EQ(received, plain);
  // Cleared so that the comparison after the way back cannot pass on the bytes of the first
  // crossing.
  received.clear();
  ASSERT_EQ(Cross(atB.get(), atA.get(), plain, &received), sOk) << "and back";
  EXPECT_EQ(received, plain);

  // An end that sealed with its own salt (what both ends did before) is not
  // opened by its peer.
  objptr_t<SensitiveDataTransformator> ownSalted = Transformator(kSaltA, kSaltA);
  objptr_t<IBinarySerializer> wrong = SerializerOver(ownSalted.get());
  // The store succeeds, since any nonzero peer salt can seal. The restore at B fails, because B
  // opens with kSaltB what was sealed with kSaltA.
  EXPECT_EQ(Cross(wrong.get(), atB.get(), plain, &received), Win32ErrorToResult(win::ERROR_INVALID_DATA));
  EXPECT_TRUE(m_tracer.Contains("rmt\tError "));
  // The expected text quotes the call as written in the transformator, so renaming a variable in
  // that expression changes it.
  EXPECT_TRUE(m_tracer.Contains(" at m_cryptor->RecryptFromIpcToMemory(entropyRange, src, cipher)"));
}

// Each row takes away one thing a direction needs. The input 1, 2, 3, 4 is no sealed field: in the
// last row the incoming direction has its own salt, 1, gets as far as the cryptor and is refused
// there with ERROR_INVALID_DATA, while the other cases stop earlier with eInvalidState.
TEST_F(SessionSerializerTest, WithoutCryptorOrSaltNeitherDirectionPassesTheField) {
  const Bytes input = {1, 2, 3, 4};
  const range_t<const uint8_t> in = RangeOf(input);
  struct Row {
    const char* why;
    bool cryptor;
    uint64_t own;
    uint64_t peer;
    result_t outgoing;
    result_t incoming;
    const char* line;  // of the outgoing direction
  };
  const Row rows[] = {
      {"no cryptor", false, 1, 2, eInvalidState, eInvalidState,
       "rmt\tNo cryptor while trying to send sensitive data via remoting - invalid state"},
      {"no salts", true, 0, 0, eInvalidState, eInvalidState,
       "rmt\tNo entropy while trying to send sensitive data via remoting - invalid state"},
      {"only the own salt", true, 1, 0, eInvalidState, Win32ErrorToResult(win::ERROR_INVALID_DATA),
       "rmt\tNo entropy while trying to send"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    m_tracer.Clear();
    objptr_t<SensitiveDataTransformator> t(
        new SensitiveDataTransformator(&m_tracer, row.cryptor ? m_cryptor.get() : nullptr));
    t->SetSalts(row.own, row.peer);
    vector_t<uint8_t> out;
    EXPECT_EQ(t->TransformOutgoing(nullptr, &in, &out), row.outgoing);
    EXPECT_TRUE(out.empty());
    // Looked for before the incoming call, so that a line traced by that direction cannot satisfy
    // the check.
    EXPECT_TRUE(m_tracer.Contains(row.line));
    EXPECT_EQ(t->TransformIncoming(nullptr, &in, &out), row.incoming);
    EXPECT_TRUE(out.empty());
  }
  // Through a serializer the field's failure is the serialization's.
  objptr_t<SensitiveDataTransformator> none(new SensitiveDataTransformator(&m_tracer, nullptr));
  objptr_t<IBinarySerializer> s = SerializerOver(none.get());
  Bytes received;
  // One serializer serves as both ends, as the store already fails and the restore is not reached.
  EXPECT_EQ(Cross(s.get(), s.get(), input, &received), eInvalidState);
}

TEST_F(SessionSerializerTest, CreatingTheTransformatorNeedsTheCryptor) {
  // The fixture still holds the cryptor; only the lookup fails. TearDown unregisters the same id
  // again, so Unregister has to accept an absent entry.
  m_locator.Unregister(IIpcCryptor::uuid);
  objptr_t<SensitiveDataTransformator> t;
  EXPECT_EQ(CreateSensitiveDataTransformator(&m_locator, &m_tracer, t), eNoInterface);
  EXPECT_FALSE(t);
  EXPECT_TRUE(m_tracer.Contains(" at zyn::GetInterface(GetServiceLocator(), cryptor.Ref()), no IPC cryptor"));
}

// An ORPC connection that records the serializer it is given, with or
// without ISerializerAccess.
class RecordingConnection final : public ObjectImpl<remoting::IORPCConnection, remoting::ISerializerAccess> {
 public:
  explicit RecordingConnection(bool access, result_t answer = sOk) : m_access(access), m_answer(answer) {}
  // The class derives from ISerializerAccess in either case, so a connection without it can only
  // be imitated by refusing the id here.
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid == remoting::ISerializerAccess::uuid && !m_access) {
      *out = nullptr;
      return eNoInterface;
    }
    return ObjectImpl::QueryInterface(iid, out);
  }
  // Installing a serializer uses none of the methods from here to SendReceiveAsync. They give
  // fixed answers so that the class can be instantiated.
  result_t Initialize(remoting::IIncomingCallSink*) noexcept override { return sOk; }
  result_t GetServiceLocator(IServiceLocator**) noexcept override { return eNotImplemented; }
  result_t SendReceiveBuffer(uint64_t, uint16_t, uint32_t, const uint8_t*, vector_t<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
  result_t ReleaseRemoteHandle(uint64_t, uint32_t) noexcept override { return sOk; }
  result_t Close() noexcept override { return sOk; }
  result_t SendReceiveAsync(uint64_t, uint64_t, uint16_t, const vector_t<uint8_t>&, remoting::ICallResultHandler*,
                            remoting::IPendingCall**) noexcept override {
    return eNotImplemented;
  }
  // The serializer is kept even when m_answer is a failure, which lets a test tell a refused call
  // from one that was never made.
  result_t SetSerializer(IBinarySerializer* serializer) noexcept override {
    serializer_.reset(serializer);
    return m_answer;
  }
  // Forwards to the other overload, so the connection records a serializer whichever of the two is
  // called.
  result_t SetSerializer(IBinarySerializer* serializer, IBinarySerializer3*) noexcept override {
    return SetSerializer(serializer);
  }
  objptr_t<IBinarySerializer> serializer_;

 private:
  const bool m_access;
  const result_t m_answer;
};

TEST_F(SessionSerializerTest, InstallSetsASerializerOverTheTransformatorOnTheConnection) {
  objptr_t<BinarySerializerFactory2> factory(new BinarySerializerFactory2(&m_locator));
  objptr_t<SensitiveDataTransformator> t = Transformator(1, 2);
  struct Row {
    const char* why;
    bool factory;
    bool access;
    result_t answer;
    result_t result;
    const char* line;
  };
  // Each failing row breaks one step of the installation: finding the factory, getting
  // ISerializerAccess, and setting the serializer.
  const Row rows[] = {
      {"installed", true, true, sOk, sOk, nullptr},
      {"no factory", false, true, sOk, eNoInterface, ", no IBinarySerializerFactory2"},
      {"no serializer access", true, false, sOk, eNoInterface, ", cannot get ISerializerAccess from connection"},
      {"refused: already in use", true, true, eInvalidState, eInvalidState,
       ", cannot set session-dependent serialzer to connection"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    m_tracer.Clear();
    // Replaces the entry of the row before. A null entry stands for a missing factory, for which
    // the row expects eNoInterface.
    m_locator.Register(IBinarySerializerFactory2::uuid,
                       row.factory ? static_cast<IBinarySerializerFactory2*>(factory.get()) : nullptr);
    objptr_t<RecordingConnection> connection(new RecordingConnection(row.access, row.answer));
    EXPECT_EQ(InstallSessionSerializer(&m_locator, &m_tracer, connection.get(), t.get()), row.result);
    if (row.line != nullptr) {
      EXPECT_TRUE(m_tracer.Contains(row.line));
    }
    // Also true for the refused row: its SetSerializer was reached and recorded the pointer before
    // it answered with the failure.
    EXPECT_EQ(static_cast<bool>(connection->serializer_), row.factory && row.access);
  }
  m_locator.Unregister(IBinarySerializerFactory2::uuid);
  // No factory is registered any more, yet the answer is eInvalidArgument and not eNoInterface, so
  // the null connection has to be noticed before the factory is looked up.
  EXPECT_EQ(InstallSessionSerializer(&m_locator, &m_tracer, nullptr, t.get()), eInvalidArgument);
}

}  // namespace
}  // namespace zyn::transport
