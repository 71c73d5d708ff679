/*
 * Checks that what is sealed opens again under the same scope and entropy, and that other input
 * fails with a defined error and without blocking. Most tests go through the fixture's Protect and
 * Unprotect, which turn the pointer-based calls into vectors and strings, so an expectation reads
 * "secret" or "error 13". The acting user is shared state: SetProcessUid and
 * ImpersonateLoggedOnUser change it, the user key's path follows it, and TearDown puts it back.
 * Other processes are played by a peer or a forked child; the tests that give these another real
 * uid are skipped unless run as root.
 */
#include "platform/win/crypt/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// A plain TEST without the fixture: the key of memory protection lives in the process, so no
// runtime root is needed.
TEST(ProtectMemory, RoundTripInPlaceAndTheLengthRule) {
  // Zero is a multiple of 16 and must succeed too, although data() of an empty vector may be null.
  for (uint32_t size : {0u, 16u, 32u, 4096u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    // The cast wraps at 256 (i = 37 gives 259, stored as 3). As 7 is odd, the pattern repeats only
    // after 256 bytes, so neighbouring blocks differ.
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> plain = data;
    ASSERT_TRUE(CryptProtectMemory(data.data(), size, CRYPTPROTECTMEMORY_SAME_PROCESS));
    if (size != 0) {
      EXPECT_NE(data, plain);
    }
    ASSERT_TRUE(CryptUnprotectMemory(data.data(), size, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(data, plain);
  }
  // The sizes sit close to the block limits, 15 and 17 around 16 and 31 below 32, so rounding in
  // either direction would show.
  for (uint32_t size : {1u, 12u, 15u, 17u, 31u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size, 0xAB);
    EXPECT_FALSE(CryptProtectMemory(data.data(), size, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The work is done in place, so a call that handled the first whole block of 17 bytes before
    // it refused the rest would be caught here.
    EXPECT_EQ(data, std::vector<uint8_t>(size, 0xAB));
    EXPECT_FALSE(CryptUnprotectMemory(data.data(), size, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The size is valid here, so only the flags can cause the refusal.
  uint8_t block[16] = {};
  EXPECT_FALSE(CryptProtectMemory(block, 16, 1));  // cross-process scope is not offered
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Both helpers copy the result out and free the library's buffer before they return, so a test
// owns plain vectors and strings only.
class ProtectData : public zyn::testing::RuntimeRootTest {
 protected:
  // A failed ASSERT leaves the test body early, so the user override and the impersonation are
  // undone here and not at the end of each test; otherwise the next test would run as the wrong
  // user.
  void TearDown() override {
    test_hooks::SetProcessUid(std::nullopt);
    RevertToSelf();
    RuntimeRootTest::TearDown();
  }

  static std::vector<uint8_t> Protect(const std::vector<uint8_t>& data, const std::vector<uint8_t>& entropy,
                                      uint32_t flags) {
    // DATA_BLOB serves for input and output alike, so its pointer is not const; the cast relies on
    // the call only reading its input.
    DATA_BLOB in{static_cast<uint32_t>(data.size()), const_cast<uint8_t*>(data.data())};
    // Empty entropy is passed as a blob of length 0, not as a null pointer; the direct calls
    // further down cover the null pointer.
    DATA_BLOB e{static_cast<uint32_t>(entropy.size()), const_cast<uint8_t*>(entropy.data())};
    DATA_BLOB out{};
    // EXPECT, because ASSERT can be used only in functions that return void.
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
    // Starts as a non-null value that is never dereferenced, so the check after success proves
    // that the call itself wrote the null.
    char16_t* description = reinterpret_cast<char16_t*>(1);
    if (!CryptUnprotectData(&in, &description, &e, nullptr, nullptr, 0, &out)) {
      // A failed open must hand out no buffer, which also means that there is nothing to free on
      // this path.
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
  // CRYPTPROTECT_UI_FORBIDDEN must be accepted without changing the scope: it seals for the user
  // just as 0 does.
  for (uint32_t flags : {0u, CRYPTPROTECT_LOCAL_MACHINE, CRYPTPROTECT_UI_FORBIDDEN}) {
    for (const std::vector<uint8_t>& entropy : {std::vector<uint8_t>{}, kEntropy}) {
      SCOPED_TRACE(flags);
      const std::vector<uint8_t> blob = Protect(kData, entropy, flags);
      // The ciphertext has no padding, so the six bytes of kData give 36 + 6 + 16 = 58.
      EXPECT_EQ(blob.size(), 36 + kData.size() + 16);
      EXPECT_EQ(Unprotect(blob, entropy), "secret");
      EXPECT_NE(Protect(kData, entropy, flags), blob);  // fresh salt and nonce each time
    }
  }
  // Empty data is legal: the blob is then header and tag alone, 52 bytes, and must open to nothing
  // instead of failing.
  EXPECT_EQ(Unprotect(Protect({}, kEntropy, 0), kEntropy), "");
}

TEST_F(ProtectData, WrongEntropyAndEveryFlippedBitGiveInvalidData) {
  const std::vector<uint8_t> blob = Protect(kData, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  // Differs from kEntropy in the last byte only; the next line shows that leaving the entropy out
  // is no way round it either.
  EXPECT_EQ(Unprotect(blob, {1, 2, 3, 4, 5, 6, 7, 9}), "error 13");
  EXPECT_EQ(Unprotect(blob, {}), "error 13");
  // Two bits in each of 58 bytes make 116 damaged blobs, across header, ciphertext and tag. Byte 5
  // is the scope: 1 ^ 0x01 = 0 turns the machine blob into a user blob, for which this test has
  // made no key, and that too must end as error 13.
  for (size_t at = 0; at < blob.size(); ++at) {
    for (uint8_t bit : {0x01, 0x80}) {
      std::vector<uint8_t> bad = blob;
      bad[at] ^= bit;
      SCOPED_TRACE(at);
      EXPECT_EQ(Unprotect(bad, kEntropy), "error 13");
    }
  }
  // The layout stores no data length, so a blob cut to 52 to 57 bytes still has a possible shape
  // and only the tag can tell that bytes are missing.
  for (size_t cut = 0; cut < blob.size(); ++cut) {
    EXPECT_EQ(Unprotect(std::vector<uint8_t>(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(cut)), kEntropy),
              "error 13");
  }
}

TEST_F(ProtectData, UserScopeBelongsToTheEffectiveUser) {
  test_hooks::SetProcessUid(1000);
  const std::vector<uint8_t> blob = Protect(kData, kEntropy, 0);
  EXPECT_EQ(Unprotect(blob, kEntropy), "secret");
  // User 1001 has no key yet, so the first refusal comes from a missing key. Sealing `theirs` then
  // makes one, and the later refusals are between two users who both have keys.
  test_hooks::SetProcessUid(1001);
  EXPECT_EQ(Unprotect(blob, kEntropy), "error 13");  // another user's key
  const std::vector<uint8_t> theirs = Protect(kData, kEntropy, 0);

  // Impersonating user 1000 opens 1000's blobs, not 1001's.
  HANDLE token =
      test_hooks::CreateToken(SidForUid(1000), test_hooks::TokenKind::kImpersonation, TOKEN_QUERY | TOKEN_IMPERSONATE);
  // Must hold before going on: without the impersonation the next two lines would run as 1001 and
  // give the opposite results.
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(Unprotect(blob, kEntropy), "secret");
  EXPECT_EQ(Unprotect(theirs, kEntropy), "error 13");
  ASSERT_TRUE(RevertToSelf());
  // The process user is still 1001, so ending the impersonation is enough to reach that user's key
  // again.
  EXPECT_EQ(Unprotect(theirs, kEntropy), "secret");
  CloseHandle(token);

  // A machine-scope blob opens for every user.
  const std::vector<uint8_t> shared = Protect(kData, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  // `shared` was sealed as 1001 and is opened as 1000, so a key that depended on the user would
  // fail here.
  test_hooks::SetProcessUid(1000);
  EXPECT_EQ(Unprotect(shared, kEntropy), "secret");
}

TEST_F(ProtectData, KeyFilesAreMadeOnceWithTheirScopesRights) {
  test_hooks::SetProcessUid(1000);
  (void)Protect(kData, {}, 0);
  (void)Protect(kData, {}, CRYPTPROTECT_LOCAL_MACHINE);
  // The expected rights from the shared folder down to the keys; uid 1000 appears in the paths as
  // the SID S-1-22-1-1000.
  struct Expected {
    std::string path;
    mode_t mode;
  } files[] = {
      {root() + "/protect", 01777},                             // every user of the root adds its own
      {root() + "/protect/user-S-1-22-1-1000", 0700},           // the user's folder
      {root() + "/protect/user-S-1-22-1-1000/user.key", 0600},  // read by the user alone
      {root() + "/protect/machine.key", 0644},                  // read by all, written by its maker
  };
  for (const Expected& e : files) {
    SCOPED_TRACE(e.path);
    struct stat st {};
    // lstat, so that a link in one of these places would be seen as a link and not as its target.
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0);
    // The mask drops the file type but keeps the sticky bit, so 01777 is told apart from 0777.
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_size, 32);
      // The scope is read off the path: "machine.key" asks for the machine's key, "user.key" for
      // the user's. This relies on root() not containing the word "machine".
      EXPECT_EQ(ProtectionKeyPath(e.path.find("machine") != std::string::npos), e.path);
    }
  }
  // The inode is compared because a key made anew and renamed into place would have the same size
  // and mode, yet would lock out all earlier blobs.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((root() + "/protect/machine.key").c_str(), &before), 0);
  (void)Protect(kData, {}, CRYPTPROTECT_LOCAL_MACHINE);
  ASSERT_EQ(::stat((root() + "/protect/machine.key").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Opening never makes a key: a blob of a scope without a key is just refused.
  test_hooks::SetProcessUid(1002);
  // Sealing makes the key of user 1002; it is then removed, so that the blob outlives its key.
  const std::vector<uint8_t> blob = Protect(kData, {}, 0);
  std::remove(ProtectionKeyPath(false).c_str());
  EXPECT_EQ(Unprotect(blob, {}), "error 13");
  struct stat none {};
  EXPECT_NE(::stat(ProtectionKeyPath(false).c_str(), &none), 0);
}

// A key file of the older layout ("protect/user-<SID>.key" in a private
// folder) still opens the blobs sealed with it.
TEST_F(ProtectData, KeysOfTheOlderLayoutStillServe) {
  test_hooks::SetProcessUid(1000);
  const std::vector<uint8_t> blob = Protect(kData, kEntropy, 0);
  // The older layout is built by hand from a current key: the file moves up one level, its folder
  // goes, and "protect" becomes private.
  const std::string old_path = root() + "/protect/user-S-1-22-1-1000.key";
  ASSERT_EQ(::rename(ProtectionKeyPath(false).c_str(), old_path.c_str()), 0);
  // rmdir takes empty folders only, so this also shows that the key was the only thing in it.
  ASSERT_EQ(::rmdir((root() + "/protect/user-S-1-22-1-1000").c_str()), 0);
  ASSERT_EQ(::chmod((root() + "/protect").c_str(), 0700), 0);
  EXPECT_EQ(Unprotect(blob, kEntropy), "secret");
  // Sealing now must not hide the older key: if a second key were made and used alone from then
  // on, the last line would give error 13.
  EXPECT_EQ(Unprotect(Protect(kData, kEntropy, 0), kEntropy), "secret");
  EXPECT_EQ(Unprotect(blob, kEntropy), "secret");
}

// What another user (or anyone) may put where a key belongs is never used
// and never blocks: a FIFO, a link, a file of the wrong size or rights, a
// user's folder that belongs to someone else.
TEST_F(ProtectData, HostileKeyFilesAreRefusedWithoutBlocking) {
  test_hooks::SetProcessUid(1000);
  // Both blobs are sealed while the keys are still good, so the later refusals can come only from
  // what is planted.
  const std::vector<uint8_t> user_blob = Protect(kData, kEntropy, 0);
  const std::vector<uint8_t> machine_blob = Protect(kData, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  const std::string machine = ProtectionKeyPath(true);
  const std::string user = ProtectionKeyPath(false);
  const std::string user_folder = user.substr(0, user.rfind('/'));
  // The keys are renamed, not deleted, because the same 32 bytes must come back at the end to open
  // these blobs again.
  ASSERT_EQ(::rename(machine.c_str(), (machine + ".kept").c_str()), 0);
  ASSERT_EQ(::rename(user.c_str(), (user + ".kept").c_str()), 0);
  // An ASSERT in here or in a `plant` function leaves only that lambda: the failure is reported,
  // but the loop goes on with the case.
  auto put_file = [](const std::string& path, size_t size, mode_t mode) {
    // O_EXCL makes this fail if the previous case left anything at the path.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, std::string(size, 'k').data(), size), static_cast<ssize_t>(size));
    // The mode given to open is narrowed by the umask: with 022, 0666 would become 0644, just what
    // a machine key should have, and the case would test nothing. fchmod sets it exactly.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  };
  // The last two cases separate size from rights: 33 bytes with the user key's own mode 0600, then
  // the right 32 bytes with a mode that fits neither scope.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an endless file", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"too long", [&](const std::string& p) { put_file(p, 33, 0600); }},
      {"writable by all", [&](const std::string& p) { put_file(p, 32, 0666); }},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {machine, user}) {
      SCOPED_TRACE(std::string(c.what) + " at " + path);
      c.plant(path);
      const uint32_t flags = path == machine ? CRYPTPROTECT_LOCAL_MACHINE : 0;
      // Called directly, since the helper Protect expects success. Sealing must report the planted
      // object, neither replacing it nor making another key beside it.
      DATA_BLOB in{static_cast<uint32_t>(kData.size()), const_cast<uint8_t*>(kData.data())}, out{};
      EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, flags, &out));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
      EXPECT_EQ(Unprotect(path == machine ? machine_blob : user_blob, kEntropy), "error 13");
      std::error_code ec;
      // Removes each planted kind, folders included, and for the link only the link itself, so the
      // path is free for the next case.
      std::filesystem::remove_all(path, ec);
    }
  }
  // A user's folder that belongs to another user is not this user's.
  ASSERT_EQ(::rename((user + ".kept").c_str(), user.c_str()), 0);
  // The key file is back with its own owner and mode, so the refusal can come only from the
  // folder's owner.
  ASSERT_EQ(::chown(user_folder.c_str(), 1001, 1001), 0);
  EXPECT_EQ(Unprotect(user_blob, kEntropy), "error 13");
  ASSERT_EQ(::chown(user_folder.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(user_folder.c_str(), 0755), 0);  // nor one that others may read
  EXPECT_EQ(Unprotect(user_blob, kEntropy), "error 13");
  ASSERT_EQ(::chmod(user_folder.c_str(), 0700), 0);
  // Opens again once owner and mode are restored, which shows that the refusals left the key
  // itself untouched.
  EXPECT_EQ(Unprotect(user_blob, kEntropy), "secret");
  ASSERT_EQ(::rename((machine + ".kept").c_str(), machine.c_str()), 0);
  EXPECT_EQ(Unprotect(machine_blob, kEntropy), "secret");
}

// Two users sharing a runtime root (an administrator's sticky folder): each
// keeps its user blobs to itself, and machine blobs open for both.
TEST_F(ProtectData, UsersSharingARootKeepTheirUserKeysApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  // The peer's user must be able to add entries here, while the sticky bit keeps it from renaming
  // or removing those of others.
  ASSERT_EQ(::chmod(root().c_str(), 01777), 0);
  // Run first, so "protect" is made by root; the peer can add its own folder later only if it was
  // left open to all.
  const std::vector<uint8_t> user_blob = Protect(kData, kEntropy, 0);  // this user first
  const std::vector<uint8_t> machine_blob = Protect(kData, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  PeerProcess peer;  // inherits this test's runtime root
  ASSERT_TRUE(peer.Start());
  // The peer starts as root and changes its user now, so from here on the kernel itself enforces
  // the rights of the key files.
  ASSERT_EQ(peer.Call("setuid 65534"), "ok");
  EXPECT_EQ(peer.Call("unprotect " + ToHex(kEntropy) + " " + ToHex(machine_blob)), "ok " + ToHex(kData));
  EXPECT_EQ(peer.Call("unprotect " + ToHex(kEntropy) + " " + ToHex(user_blob)), "error 13");
  for (uint32_t flags : {0u, CRYPTPROTECT_LOCAL_MACHINE}) {
    SCOPED_TRACE(flags);
    const std::string reply =
        peer.Call("protect " + std::to_string(flags) + " " + ToHex(kEntropy) + " " + ToHex(kData));
    ASSERT_EQ(reply.substr(0, 3), "ok ") << reply;
    const std::vector<uint8_t> theirs = FromHex(reply.substr(3));
    EXPECT_EQ(peer.Call("unprotect " + ToHex(kEntropy) + " " + ToHex(theirs)), "ok " + ToHex(kData));
    // With flags 0 the peer used its own user key, which this process must not take for its own;
    // with the machine flag both read one key.
    EXPECT_EQ(Unprotect(theirs, kEntropy), flags == 0 ? "error 13" : "secret");
  }
  struct stat st {};
  ASSERT_EQ(::lstat((root() + "/protect/user-S-1-22-1-65534").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No user override is set in this test, so this is root's own key file.
  ASSERT_EQ(::lstat(ProtectionKeyPath(false).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Another user of a shared root puts a FIFO where the machine key belongs
// before anyone made it: machine protection is refused, never blocked, and
// user protection goes on.
TEST_F(ProtectData, AnotherUsersFifoAtTheMachineKeyBlocksNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ASSERT_EQ(::chmod(root().c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((root() + "/protect").c_str(), 0700), 0);
  // A separate chmod, because the mode given to mkdir is narrowed by the umask.
  ASSERT_EQ(::chmod((root() + "/protect").c_str(), 01777), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Groups go first: once uid 0 is given up, the process may no longer change them. _exit keeps
    // the child from running the parent's exit handlers, and code 2 tells a failed change of user
    // from a failed mkfifo (1).
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(::mkfifo(ProtectionKeyPath(true).c_str(), 0666) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DATA_BLOB in{static_cast<uint32_t>(kData.size()), const_cast<uint8_t*>(kData.data())}, out{};
  // A plain read-only open of a FIFO waits for a writer, and none ever comes here, so a blocking
  // open would show as a hang.
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(Unprotect(Protect(kData, kEntropy, 0), kEntropy), "secret");
}

TEST_F(ProtectData, BadArguments) {
  DATA_BLOB in{4, const_cast<uint8_t*>(kData.data())}, out{};
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0x100, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The input is four bytes and no blob at all, yet the error is not ERROR_INVALID_DATA: arguments
  // are judged before the contents.
  EXPECT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProtectData, BlobsCrossProcesses) {
  PeerProcess peer;  // inherits this test's runtime root
  ASSERT_TRUE(peer.Start());
  // The 4 is CRYPTPROTECT_LOCAL_MACHINE. The peer seals first and so makes the key that this
  // process then reads.
  const std::string reply = peer.Call("protect 4 " + ToHex(kEntropy) + " " + ToHex(kData));
  ASSERT_EQ(reply.substr(0, 3), "ok ");
  const std::vector<uint8_t> blob = FromHex(reply.substr(3));
  EXPECT_EQ(Unprotect(blob, kEntropy), "secret");
  EXPECT_EQ(Unprotect(blob, {9, 9, 9, 9, 9, 9, 9, 9}), "error 13");
  std::vector<uint8_t> flipped = blob;
  // Byte 40 lies in the ciphertext, which fills bytes 36 to 41 between the header and the tag.
  flipped[40] ^= 0x10;
  EXPECT_EQ(Unprotect(flipped, kEntropy), "error 13");

  // And back: sealed here, opened there.
  const std::vector<uint8_t> mine = Protect(kData, kEntropy, CRYPTPROTECT_LOCAL_MACHINE);
  EXPECT_EQ(peer.Call("unprotect " + ToHex(kEntropy) + " " + ToHex(mine)), "ok " + ToHex(kData));
  EXPECT_EQ(peer.Call("unprotect " + ToHex({1}) + " " + ToHex(mine)), "error 13");

  // Memory protection in the peer, with its own key and the length rule.
  const std::vector<uint8_t> block(32, 0x5A);
  EXPECT_EQ(peer.Call("protect-memory " + ToHex(block)), "ok " + ToHex(block));
  // 13 is no multiple of 16; 87 is ERROR_INVALID_PARAMETER.
  EXPECT_EQ(peer.Call("protect-memory " + ToHex(std::vector<uint8_t>(13, 1))), "error 87");
}

}  // namespace
}  // namespace win
