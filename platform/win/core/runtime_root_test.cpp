// The runtime root is this user's private folder, or refused: another user
// who makes the folder first (or a link, or a file, in its place) must not get
// this user's sockets, registry and keys.
#include "platform/win/core/runtime_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace win {
namespace {

constexpr uid_t kOther = 65534;  // the other user, who squats
constexpr uid_t kUser = 54321;   // a test user without a runtime root of its own

// Runs `body` in a child process as `uid` (root: 0) and gives back what it
// wrote to the pipe: the root or "refused: <error>".
template <typename Body>
std::string AsUser(uid_t uid, Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
    const std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

std::string Check() {
  std::string root, error;
  return CheckRuntimeRoot(&root, &error) ? root : "refused: " + error;
}

// Makes `path` as `owner` with `mode` (exactly, whatever the umask).
void MakeFolder(const std::string& path, uid_t owner, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class RuntimeRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of other users";
    std::string tmpl = "/tmp/zyn-root-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_base = tmpl;
    ASSERT_EQ(::chmod(m_base.c_str(), 01777), 0);  // every test user may make its folder here
  }
  void TearDown() override {
    ::unsetenv("ZYN_RUNTIME_DIR");
    std::error_code ec;
    if (!m_base.empty()) std::filesystem::remove_all(m_base, ec);
  }
  std::string m_base;
};

TEST_F(RuntimeRootTest, OnlyAPrivateFolderOfThisUserIsTaken) {
  struct Case {
    const char* what;
    uid_t user;  // who asks
    void (*make)(const std::string& path);
    bool accepted;
    const char* reason;  // part of the error
  } cases[] = {
      {"missing: made 0700", kUser, [](const std::string&) {}, true, ""},
      {"own, 0700", kUser, [](const std::string& p) { MakeFolder(p, kUser, 0700); }, true, ""},
      {"own, 0755", kUser, [](const std::string& p) { MakeFolder(p, kUser, 0755); }, false, "mode 0755"},
      {"own, 01777", kUser, [](const std::string& p) { MakeFolder(p, kUser, 01777); }, false, "mode 1777"},
      {"another user's, 0777", kUser, [](const std::string& p) { MakeFolder(p, kOther, 0777); }, false,
       "owned by uid 65534"},
      {"another user's, 0700", 0, [](const std::string& p) { MakeFolder(p, kOther, 0700); }, false,
       "owned by uid 65534"},
      {"a link to an own folder", kUser,
       [](const std::string& p) {
         MakeFolder(p + ".real", kUser, 0700);
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       false, "symbolic link"},
      {"a file", kUser,
       [](const std::string& p) {
         ASSERT_EQ(::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
       },
       false, "not a folder"},
      {"the administrator's, shared and sticky", kUser, [](const std::string& p) { MakeFolder(p, 0, 01777); }, true,
       ""},
      {"the administrator's, read-only for others", kUser, [](const std::string& p) { MakeFolder(p, 0, 0755); }, true,
       ""},
      {"the administrator's, writable by all", kUser, [](const std::string& p) { MakeFolder(p, 0, 0777); }, false,
       "mode 0777"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = m_base + "/root" + std::to_string(n++);
    c.make(path);
    ::setenv("ZYN_RUNTIME_DIR", (path + "/").c_str(), 1);
    const std::string got = AsUser(c.user, Check);
    if (c.accepted) {
      EXPECT_EQ(got, path);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(got.rfind("refused: ", 0), 0u) << got;
      EXPECT_NE(got.find(path), std::string::npos) << got;  // the error names the folder
      EXPECT_NE(got.find(c.reason), std::string::npos) << got;
      // Unchecked callers get a path in which nothing can be made.
      const std::string fallback = AsUser(c.user, [] { return RuntimeRoot(); });
      EXPECT_EQ(fallback, kRefusedRuntimeRoot);
      EXPECT_NE(::mkdir((fallback + "/x").c_str(), 0700), 0);
    }
  }
  // A folder this process makes is 0700 whatever the umask says.
  const std::string made = m_base + "/made";
  ::setenv("ZYN_RUNTIME_DIR", made.c_str(), 1);
  EXPECT_EQ(AsUser(kUser,
                   [] {
                     ::umask(0);
                     return Check();
                   }),
            made);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kUser);
}

// The default root, "/tmp/zyn-runtime-<uid>", made first by another user.
// The user is one of this test process's own (runs at once do not meet).
TEST_F(RuntimeRootTest, TheSquattedDefaultRootIsRefused) {
  const uid_t user = 200000 + static_cast<uid_t>(::getpid());
  const std::string squatted = "/tmp/zyn-runtime-" + std::to_string(user);
  std::error_code ec;
  std::filesystem::remove_all(squatted, ec);
  ::unsetenv("ZYN_RUNTIME_DIR");
  EXPECT_EQ(AsUser(kOther,
                   [&] {
                     ::umask(0);
                     return std::to_string(::mkdir(squatted.c_str(), 0777));
                   }),
            "0");
  const std::string got = AsUser(user, Check);
  EXPECT_EQ(got.rfind("refused: ", 0), 0u) << got;
  EXPECT_NE(got.find(squatted), std::string::npos) << got;
  EXPECT_EQ(AsUser(user, [] { return RuntimeRoot(); }), kRefusedRuntimeRoot);

  // Without the squatter the user makes its own.
  std::filesystem::remove_all(squatted, ec);
  EXPECT_EQ(AsUser(user, Check), squatted);
  struct stat st {};
  ASSERT_EQ(::lstat(squatted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::filesystem::remove_all(squatted, ec);
}

}  // namespace
}  // namespace win
