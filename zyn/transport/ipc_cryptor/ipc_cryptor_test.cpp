// zyn/transport/ipc_cryptor/ipc_cryptor_test.cpp
#include "zyn/transport/ipc_cryptor/ipc_cryptor.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/core/error.h"
#include "platform/win/crypt/protect.h"
#include "testing/allocators.h"
#include "testing/locators.h"
#include "testing/runtime_root_fixture.h"

namespace zyn::transport {
namespace {

using Bytes = std::vector<uint8_t>;

// Tests one cryptor object through its three interfaces, made by its factory from a fake locator.
// The in-memory form is opened or forged directly with the platform's calls, so layout and length
// checks do not lean on the cryptor's own inverse. Transport blobs are round-tripped, then tried
// with the wrong entropy or a changed bit. Output vectors often start out filled, so that a test
// can see the old contents go.
range_t<const uint8_t> RangeOf(const Bytes& b) { return make_range(b.data(), b.size()); }
range_t<const uint8_t> RangeOf(const vector_t<uint8_t>& v) { return v.as_range(); }
Bytes BytesOf(const vector_t<uint8_t>& v) { return Bytes(v.begin(), v.end()); }
// Repeatable bytes that wrap at 256: seed 7 gives 7, 20, 33 and so on. As 13 is odd, the first 256
// bytes all differ, so shifted data shows up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}
// Whether the whole block of `v` (its capacity) is zero.
bool ZeroedBlock(const vector_t<uint8_t>& v) {
  // Reads past size() on purpose, because bytes left behind in an emptied vector would otherwise
  // go unseen.
  for (size_t i = 0; i < v.capacity(); ++i) {
    if (v.data()[i] != 0) return false;
  }
  return true;
}

class IpcCryptorTest : public ::zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    // Has to come before CreateObject, which makes the object from the locator's allocator.
    m_locator.Register(IAllocator::uuid, &m_allocator);
    ASSERT_EQ(CreateObject(&GetIpcCryptorFactory, &m_locator, kIpcCryptorClassId, m_memory), sOk);
    ASSERT_EQ(m_memory->QueryInterface(IIpcCryptor::uuid, m_ipc.VoidRef()), sOk);
    ASSERT_EQ(m_memory->QueryInterface(IIpcCryptorNoEntropy::uuid, m_noEntropy.VoidRef()), sOk);
  }
  void TearDown() override {
    // Dropped here because the members would otherwise release the object only when the fixture is
    // destroyed, after the base TearDown.
    m_noEntropy.reset();
    m_ipc.reset();
    m_memory.reset();
    RuntimeRootTest::TearDown();
  }
  // `plain` in the protected form.
  Bytes Protect(const Bytes& plain) {
    vector_t<uint8_t> out;
    EXPECT_EQ(m_memory->ProtectMemory(RangeOf(plain), &out), sOk);
    return BytesOf(out);
  }

  ::zyn::testing::CountingAllocator m_allocator;
  ::zyn::testing::FakeServiceLocator m_locator;
  objptr_t<IMemoryCryptor> m_memory;
  objptr_t<IIpcCryptor> m_ipc;
  objptr_t<IIpcCryptorNoEntropy> m_noEntropy;
};

TEST_F(IpcCryptorTest, ProtectedFormIsTheLengthTheDataAndZerosInWholeBlocks) {
  struct Row {
    size_t plain;
    size_t protectedSize;
  };
  // The sizes sit on both sides of a block edge: 12 + 4 fills 16 exactly, while 13 + 4 = 17 needs
  // a second block. Likewise 28 + 4 = 32 and 29 + 4 = 33, which takes 48.
  const Row rows[] = {{0, 16}, {12, 16}, {13, 32}, {28, 32}, {29, 48}, {1000, 1008}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plain);
    const Bytes plain = Pattern(row.plain, 7);
    vector_t<uint8_t> out;
    const Bytes earlier = Pattern(40, 1);
    out.append(earlier.data(), earlier.data() + earlier.size());  // whatever was there goes
    ASSERT_EQ(m_memory->ProtectMemory(RangeOf(plain), &out), sOk);
    ASSERT_EQ(out.size(), row.protectedSize);
    // Decrypted by hand: {u32 L, the data, zeros}.
    Bytes clear = BytesOf(out);
    // Decrypts in place, hence the copy: `out` must stay protected for the UnprotectMemory call
    // further down.
    ASSERT_TRUE(win::CryptUnprotectMemory(clear.data(), static_cast<uint32_t>(clear.size()),
                                          win::CRYPTPROTECTMEMORY_SAME_PROCESS));
    uint32_t length = 0;
    std::memcpy(&length, clear.data(), 4);
    EXPECT_EQ(length, row.plain);
    EXPECT_EQ(Bytes(clear.begin() + 4, clear.begin() + 4 + static_cast<ptrdiff_t>(row.plain)), plain);
    EXPECT_EQ(Bytes(clear.begin() + 4 + static_cast<ptrdiff_t>(row.plain), clear.end()),
              Bytes(row.protectedSize - 4 - row.plain, 0));
    // Shorter inputs lack the 16 bytes to compare. From 16 on, the protected form has at least 32
    // bytes, so offset 20 is within it.
    if (row.plain >= 16) {
      EXPECT_NE(Bytes(out.begin() + 4, out.begin() + 20), Bytes(plain.begin(), plain.begin() + 16));
    }
    vector_t<uint8_t> back;
    ASSERT_EQ(m_memory->UnprotectMemory(RangeOf(out), &back), sOk);
    EXPECT_EQ(BytesOf(back), plain);
  }
}

TEST_F(IpcCryptorTest, LengthFieldBeyondTheBufferGivesAnEmptiedZeroedOutput) {
  struct Row {
    uint32_t length;
    result_t result;
  };
  // A 32-byte buffer holds at most 28 data bytes.
  const Row rows[] = {{28, sOk}, {29, eInvalidSize}, {0xFFFFFFFFu, eInvalidSize}};
  // 28 is the last length that fits. 0xFFFFFFFF would slip through a check that added 4 to the
  // length in 32 bits, as the sum wraps to 3.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    Bytes buffer = Pattern(32, 3);
    // The length is forged before encryption, so decryption itself succeeds and the length check
    // alone decides the result.
    std::memcpy(buffer.data(), &row.length, 4);
    ASSERT_TRUE(win::CryptProtectMemory(buffer.data(), 32, win::CRYPTPROTECTMEMORY_SAME_PROCESS));
    vector_t<uint8_t> out;
    const Bytes before = Pattern(64, 9);
    // The earlier contents are longer than the 32-byte input, so the zero check also covers bytes
    // that decryption did not overwrite.
    out.append(before.data(), before.data() + before.size());
    EXPECT_EQ(m_memory->UnprotectMemory(RangeOf(buffer), &out), row.result);
    if (row.result == sOk) {
      EXPECT_EQ(out.size(), row.length);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(ZeroedBlock(out)) << "the decrypted bytes are wiped";
    }
  }
}

TEST_F(IpcCryptorTest, BuffersThatAreNotWholeBlocksAreRefusedBeforeDecrypting) {
  // Decrypting any of these would fail with the platform's invalid-parameter
  // error; the size check answers first.
  for (size_t size : {0u, 3u, 15u, 20u, 33u}) {
    SCOPED_TRACE(size);
    const Bytes buffer = Pattern(size, 5);
    vector_t<uint8_t> out;
    // Filled with the same bytes as the input, so the zero check shows that a refusal wipes too.
    // At size 0 there is nothing to wipe.
    out.append(buffer.data(), buffer.data() + buffer.size());
    EXPECT_EQ(m_memory->UnprotectMemory(RangeOf(buffer), &out), eInvalidSize);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(ZeroedBlock(out));
    vector_t<uint8_t> blob;
    // The error comes from the UnprotectMemory step, before anything is sealed, so `blob` stays as
    // empty as it began.
    EXPECT_EQ(m_ipc->RecryptFromMemoryToIpc(RangeOf(Pattern(8, 1)), RangeOf(buffer), &blob), eInvalidSize);
    EXPECT_TRUE(blob.empty());
  }
}

TEST_F(IpcCryptorTest, TransportFormRoundTripsWithTheSameEntropyOnly) {
  const Bytes plain = Pattern(77, 11);
  const Bytes memory = Protect(plain);
  const Bytes entropy = Pattern(8, 0x40);
  const Bytes other = Pattern(8, 0x41);

  vector_t<uint8_t> wire;
  ASSERT_EQ(m_ipc->RecryptFromMemoryToIpc(RangeOf(entropy), RangeOf(memory), &wire), sOk);
  EXPECT_NE(BytesOf(wire), memory);
  EXPECT_EQ(std::string(wire.begin(), wire.begin() + 4), "ZDP1");

  vector_t<uint8_t> again;
  ASSERT_EQ(m_ipc->RecryptFromIpcToMemory(RangeOf(entropy), RangeOf(wire), &again), sOk);
  vector_t<uint8_t> back;
  // The test opens the new protected form and compares plain bytes; it does not expect the two
  // protected forms to be equal.
  ASSERT_EQ(m_memory->UnprotectMemory(RangeOf(again), &back), sOk);
  EXPECT_EQ(BytesOf(back), plain);

  struct Row {
    const char* why;
    Bytes entropy;
  };
  // The second row reaches the system as a null entropy pointer, so it shows that a blob sealed
  // with an entropy does not open without one.
  const Row rows[] = {{"another entropy", other}, {"no entropy", {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    vector_t<uint8_t> refused;
    EXPECT_EQ(m_ipc->RecryptFromIpcToMemory(RangeOf(row.entropy), RangeOf(wire), &refused),
              Win32ErrorToResult(win::ERROR_INVALID_DATA));
    EXPECT_TRUE(refused.empty());
  }
  Bytes damaged = BytesOf(wire);
  // One flipped bit in the middle is enough for the whole blob to be refused.
  damaged[damaged.size() / 2] ^= 1;
  vector_t<uint8_t> refused;
  EXPECT_EQ(m_ipc->RecryptFromIpcToMemory(RangeOf(entropy), RangeOf(damaged), &refused),
            Win32ErrorToResult(win::ERROR_INVALID_DATA));
}

TEST_F(IpcCryptorTest, NoEntropyFormIsTheUsersAndDoesNotOpenAsTheMachines) {
  const Bytes plain = Pattern(5, 2);
  const Bytes memory = Protect(plain);
  vector_t<uint8_t> wire;
  ASSERT_EQ(m_noEntropy->RecryptFromMemoryToIpc(RangeOf(memory), &wire), sOk);
  // Byte 5 of the blob tells the scopes apart: 0 here, and 1 for the machine blob made below from
  // the same protected form.
  EXPECT_EQ(wire[5], 0) << "user scope";
  vector_t<uint8_t> again;
  ASSERT_EQ(m_noEntropy->RecryptFromIpcToMemory(RangeOf(wire), &again), sOk);
  vector_t<uint8_t> back;
  ASSERT_EQ(m_memory->UnprotectMemory(RangeOf(again), &back), sOk);
  EXPECT_EQ(BytesOf(back), plain);

  vector_t<uint8_t> machine;
  ASSERT_EQ(m_ipc->RecryptFromMemoryToIpc(RangeOf(Pattern(8, 1)), RangeOf(memory), &machine), sOk);
  EXPECT_EQ(machine[5], 1) << "machine scope";
}

TEST_F(IpcCryptorTest, QueryInterfaceTable) {
  struct Row {
    iid_t iid;
    result_t result;
    void* expected;
  };
  IMemoryCryptor* memory = m_memory.get();
  // One object has a separate address for each interface, so the table fixes which pointer an id
  // must give. The plain IObject id gives the IIpcCryptor one, and the class id is no interface
  // id.
  const Row rows[] = {
      {kMemoryCryptorIid, sOk, memory},
      {kIpcCryptorIid, sOk, m_ipc.get()},
      {kIpcCryptorNoEntropyIid, sOk, m_noEntropy.get()},
      {IObject::uuid, sOk, m_ipc.get()},
      {0x1B6F80E5u, eNoInterface, nullptr},
      {0xCD270E61u, eNoInterface, nullptr},
      {IServiceLocator::uuid, eNoInterface, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.iid);
    // Starts as a non-null dummy, so a refused query passes only if it writes null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(memory->QueryInterface(row.iid, &out), row.result);
    EXPECT_EQ(out, row.expected);
    // Gives back the reference that the successful query added.
    if (out != nullptr) static_cast<IObject*>(out)->Release();
  }
  // The factory makes class 0xCD270E61 only.
  objptr_t<IObjectFactory> factory;
  // One above the real class id, so the factory must compare the whole value.
  EXPECT_EQ(GetIpcCryptorFactory(&m_locator, 0xCD270E62u, factory.Ref()), eNotImplemented);
  EXPECT_FALSE(factory);
  ASSERT_EQ(GetIpcCryptorFactory(&m_locator, kIpcCryptorClassId, factory.Ref()), sOk);
  objptr_t<IObject> asFactory;
  EXPECT_EQ(factory->QueryInterface(IObjectFactory::uuid, asFactory.VoidRef()), sOk);
}

}  // namespace
}  // namespace zyn::transport
