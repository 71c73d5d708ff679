#include "platform/win/crypt/protect.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/core/error.h"
#include "platform/win/security/sid.h"
#include "platform/win/sync/thread_description.h"
#include "platform/win/sync/token.h"
#include "testing/peer/peer_process.h"
#include "testing/runtime_root_fixture.h"

namespace win {
namespace {

using zyn::testing::FromHex;
using zyn::testing::PeerProcess;
using zyn::testing::ToHex;

TEST(ProtectMemory, RoundTripInPlaceAndTheLengthRule) {
  for (uint32_t size : {0u, 16u, 32u, 4096u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> plain = data;
    ASSERT_TRUE(CryptProtectMemory(data.data(), size, CRYPTPROTECTMEMORY_SAME_PROCESS));
    if (size != 0) {
      EXPECT_NE(data, plain);
    }
    ASSERT_TRUE(CryptUnprotectMemory(data.data(), size, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(data, plain);
  }
  for (uint32_t size : {1u, 12u, 15u, 17u, 31u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size, 0xAB);
    EXPECT_FALSE(CryptProtectMemory(data.data(), size, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(data, std::vector<uint8_t>(size, 0xAB));
    EXPECT_FALSE(CryptUnprotectMemory(data.data(), size, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  uint8_t block[16] = {};
  EXPECT_FALSE(CryptProtectMemory(block, 16, 1));  // cross-process scope is not offered
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

class ProtectData : public zyn::testing::RuntimeRootTest {
 protected:
  void TearDown() override {
    test_hooks::SetProcessUid(std::nullopt);
    RevertToSelf();
    RuntimeRootTest::TearDown();
  }

  static std::vector<uint8_t> Protect(const std::vector<uint8_t>& data, const std::vector<uint8_t>& entropy,
                                      uint32_t flags) {
    DATA_BLOB in{static_cast<uint32_t>(data.size()), const_cast<uint8_t*>(data.data())};
    DATA_BLOB e{static_cast<uint32_t>(entropy.size()), const_cast<uint8_t*>(entropy.data())};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, nullptr, &e, nullptr, nullptr, flags, &out)) << GetLastError();
    std::vector<uint8_t> blob(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return blob;
  }

  // The data, or "error <n>".
  static std::string Unprotect(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& entropy) {
    DATA_BLOB in{static_cast<uint32_t>(blob.size()), const_cast<uint8_t*>(blob.data())};
    DATA_BLOB e{static_cast<uint32_t>(entropy.size()), const_cast<uint8_t*>(entropy.data())};
    DATA_BLOB out{};
    char16_t* description = reinterpret_cast<char16_t*>(1);
    if (!CryptUnprotectData(&in, &description, &e, nullptr, nullptr, 0, &out)) {
      EXPECT_EQ(out.pbData, nullptr);
      return "error " + std::to_string(GetLastError());
    }
    EXPECT_EQ(description, nullptr);
    std::string data(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return data;
  }
};

const std::vector<uint8_t> kData = {'s', 'e', 'c', 'r', 'e', 't'};
const std::vector<uint8_t> kEntropy = {1, 2, 3, 4, 5, 6, 7, 8};

TEST_F(ProtectData, RoundTripPerScopeAndEntropy) {
  for (uint32_t flags : {0u, CRYPTPROTECT_LOCAL_MACHINE, CRYPTPROTECT_UI_FORBIDDEN}) {
    for (const std::vector<uint8_t>& entropy : {std::vector<uint8_t>{}, kEntropy}) {
      SCOPED_TRACE(flags);
      const std::vector<uint8_t> blob = Protect(kData, entropy, flags);
      EXPECT_EQ(blob.size(), 36 + kData.size() + 16);
      EXPECT_EQ(Unprotect(blob, entropy), "secret");
      EXPECT_NE(Protect(kData, entropy, flags), blob);  // fresh salt and nonce each time
    }
  }
  EXPECT_EQ(Unprotect(Protect({}, kEntropy, 0), kEntropy), "");
}

TEST_F(ProtectData, WrongEntropyAndEveryFlippedBitGiveInvalidData) {
  const std::vector<uint8_t> blob = Protect(kData, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  EXPECT_EQ(Unprotect(blob, {1, 2, 3, 4, 5, 6, 7, 9}), "error 13");
  EXPECT_EQ(Unprotect(blob, {}), "error 13");
  for (size_t at = 0; at < blob.size(); ++at) {
    for (uint8_t bit : {0x01, 0x80}) {
      std::vector<uint8_t> bad = blob;
      bad[at] ^= bit;
      SCOPED_TRACE(at);
      EXPECT_EQ(Unprotect(bad, kEntropy), "error 13");
    }
  }
  for (size_t cut = 0; cut < blob.size(); ++cut) {
    EXPECT_EQ(Unprotect(std::vector<uint8_t>(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(cut)),
                        kEntropy),
              "error 13");
  }
}

TEST_F(ProtectData, UserScopeBelongsToTheEffectiveUser) {
  test_hooks::SetProcessUid(1000);
  const std::vector<uint8_t> blob = Protect(kData, kEntropy, 0);
  EXPECT_EQ(Unprotect(blob, kEntropy), "secret");
  test_hooks::SetProcessUid(1001);
  EXPECT_EQ(Unprotect(blob, kEntropy), "error 13");  // another user's key
  const std::vector<uint8_t> theirs = Protect(kData, kEntropy, 0);

  // Impersonating user 1000 opens 1000's blobs, not 1001's.
  HANDLE token = test_hooks::CreateToken(SidForUid(1000), test_hooks::TokenKind::kImpersonation,
                                         TOKEN_QUERY | TOKEN_IMPERSONATE);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(Unprotect(blob, kEntropy), "secret");
  EXPECT_EQ(Unprotect(theirs, kEntropy), "error 13");
  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(Unprotect(theirs, kEntropy), "secret");
  CloseHandle(token);

  // A machine-scope blob opens for every user.
  const std::vector<uint8_t> shared = Protect(kData, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  test_hooks::SetProcessUid(1000);
  EXPECT_EQ(Unprotect(shared, kEntropy), "secret");
}

TEST_F(ProtectData, KeyFilesAreMadeOncePrivately) {
  test_hooks::SetProcessUid(1000);
  (void)Protect(kData, {}, 0);
  (void)Protect(kData, {}, CRYPTPROTECT_LOCAL_MACHINE);
  for (const std::string& path : {root() + "/protect/user-S-1-22-1-1000.key", root() + "/protect/machine.key"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ProtectionKeyPath(path.find("machine") != std::string::npos), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
  }
  struct stat before {}, after {};
  ASSERT_EQ(::stat((root() + "/protect/machine.key").c_str(), &before), 0);
  (void)Protect(kData, {}, CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_EQ(::stat((root() + "/protect/machine.key").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Opening never makes a key: a blob of a scope without a key is just refused.
  test_hooks::SetProcessUid(1002);
  const std::vector<uint8_t> blob = Protect(kData, {}, 0);
  std::remove((root() + "/protect/user-S-1-22-1-1002.key").c_str());
  EXPECT_EQ(Unprotect(blob, {}), "error 13");
  struct stat none {};
  EXPECT_NE(::stat((root() + "/protect/user-S-1-22-1-1002.key").c_str(), &none), 0);
}

TEST_F(ProtectData, BadArguments) {
  DATA_BLOB in{4, const_cast<uint8_t*>(kData.data())}, out{};
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0x100, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProtectData, BlobsCrossProcesses) {
  PeerProcess peer;  // inherits this test's runtime root
  ASSERT_TRUE(peer.Start());
  const std::string reply = peer.Call("protect 4 " + ToHex(kEntropy) + " " + ToHex(kData));
  ASSERT_EQ(reply.substr(0, 3), "ok ");
  const std::vector<uint8_t> blob = FromHex(reply.substr(3));
  EXPECT_EQ(Unprotect(blob, kEntropy), "secret");
  EXPECT_EQ(Unprotect(blob, {9, 9, 9, 9, 9, 9, 9, 9}), "error 13");
  std::vector<uint8_t> flipped = blob;
  flipped[40] ^= 0x10;
  EXPECT_EQ(Unprotect(flipped, kEntropy), "error 13");

  // And back: sealed here, opened there.
  const std::vector<uint8_t> mine = Protect(kData, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  EXPECT_EQ(peer.Call("unprotect " + ToHex(kEntropy) + " " + ToHex(mine)), "ok " + ToHex(kData));
  EXPECT_EQ(peer.Call("unprotect " + ToHex({1}) + " " + ToHex(mine)), "error 13");

  // Memory protection in the peer, with its own key and the length rule.
  const std::vector<uint8_t> block(32, 0x5A);
  EXPECT_EQ(peer.Call("protect-memory " + ToHex(block)), "ok " + ToHex(block));
  EXPECT_EQ(peer.Call("protect-memory " + ToHex(std::vector<uint8_t>(13, 1))), "error 87");
}

}  // namespace
}  // namespace win
