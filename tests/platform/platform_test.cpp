/*
 * Checks the platform layer's file, path, module, library, clock and lock helpers against the real
 * file system and real processes. Each test that touches files starts from fresh_dir, a folder
 * named after the test and this process's id, so reruns and parallel runs do not see each other's
 * files. The lock test forks a second process. The runtime-folder test changes HOME and
 * XDG_RUNTIME_DIR and restores both before it ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/filesys.h"
#include "platform/localtime.h"
#include "platform/module.h"
#include "test_common.h"

namespace {

// Removes any folder of the same name first, so a process id reused from an earlier run starts
// empty. A failing rm or make_dir is only reported as a test failure; the path is still returned.
std::string fresh_dir(const char *name) {
  const char *base = getenv("TEST_WORK_DIR");
  std::string dir = std::string(base ? base : "/tmp") + "/platform-" + name + "-" + std::to_string(getpid());
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
  EXPECT_EQ(0, platform::make_dir(dir.c_str()));
  return dir;
}

using testcommon::read_file;
using testcommon::write_file;

// A rename onto an existing name must fail with EEXIST and leave the target's content as it was. A
// rename onto a free name moves the file, so the source is gone afterwards.
TEST(Platform, RenameNeverReplaces) {
  std::string dir = fresh_dir("rename");
  write_file(dir + "/a", "first");
  write_file(dir + "/b", "second");
  EXPECT_EQ(-1, platform::rename_noreplace((dir + "/a").c_str(), (dir + "/b").c_str()));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("second", read_file(dir + "/b"));
  EXPECT_EQ(0, platform::rename_noreplace((dir + "/a").c_str(), (dir + "/c").c_str()));
  EXPECT_FALSE(platform::path_exists((dir + "/a").c_str()));
  EXPECT_EQ("first", read_file(dir + "/c"));
}

// fresh_dir already made the folder, so the second make_dir checks that an existing folder gives
// 0. A regular file at the path gives -1, and so does an empty path.
TEST(Platform, MakeDirAcceptsExistingDirectoryOnly) {
  std::string dir = fresh_dir("mkdir");
  EXPECT_EQ(0, platform::make_dir(dir.c_str()));
  write_file(dir + "/file", "x");
  EXPECT_EQ(-1, platform::make_dir((dir + "/file").c_str()));
  EXPECT_EQ(-1, platform::make_dir(""));
}

// The named pipe shows that is_regular_file refuses anything but a plain file, not only folders.
TEST(Platform, FileTests) {
  std::string dir = fresh_dir("files");
  write_file(dir + "/f", "12345");
  EXPECT_TRUE(platform::is_regular_file((dir + "/f").c_str()));
  EXPECT_FALSE(platform::is_regular_file(dir.c_str()));
  EXPECT_EQ(5, platform::file_size((dir + "/f").c_str()));
  EXPECT_EQ(-1, platform::file_size((dir + "/missing").c_str()));
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_FALSE(platform::is_regular_file(fifo.c_str()));
}

// For example, /a/./b/../c/ gives /a/c: the dot is dropped, .. removes b, and the trailing slash
// goes too. A .. at the root stays at /.
TEST(Platform, AbsolutePathFoldsDots) {
  EXPECT_EQ("/a/c", platform::absolute_path("/a/./b/../c/"));
  EXPECT_EQ("/", platform::absolute_path("/.."));
  std::string cwd = platform::current_dir();
  EXPECT_EQ(cwd + "/logs", platform::absolute_path("logs"));
}

// fresh_dir's address lies in this test executable, so the module path must be absolute and name
// platform_tests. Its folder must be that same path cut at the last slash.
TEST(Platform, ModulePathOfThisExecutable) {
  std::string path = platform::module_path_of(reinterpret_cast<const void *>(&fresh_dir));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ('/', path[0]);
  EXPECT_NE(std::string::npos, path.find("platform_tests"));
  EXPECT_EQ(path.substr(0, path.rfind('/')), platform::module_dir_of(reinterpret_cast<const void *>(&fresh_dir)));
}

// A known export of the loaded libcrypto resolves to an address, and an unknown name gives
// nullptr. A failed load leaves a non-empty last_load_error.
TEST(Platform, LoadLibraryAndSymbol) {
  void *lib = platform::load_library("libcrypto.so.3");
  ASSERT_NE(nullptr, lib);
  EXPECT_NE(nullptr, platform::library_symbol(lib, "OPENSSL_init_crypto"));
  EXPECT_EQ(nullptr, platform::library_symbol(lib, "no_such_symbol_here"));
  platform::free_library(lib);
  EXPECT_EQ(nullptr, platform::load_library("/nonexistent/lib.so"));
  EXPECT_FALSE(platform::last_load_error().empty());
}

// Only the ranges are checked, since the clock's value cannot be known in advance.
TEST(Platform, LocalTimeIsSane) {
  platform::LocalTime t = platform::local_time_now();
  EXPECT_GE(t.year, 2020);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.millisecond >= 0 && t.millisecond <= 999);
}

// Two processes hold the lock in turn: the child cannot take it while the parent holds it.
TEST(Platform, FileLockExcludesOtherProcesses) {
  std::string dir = fresh_dir("lock");
  std::string lock_path = dir + "/x.lock";
  std::string marker = dir + "/marker";
  platform::FileLock lock;
  ASSERT_TRUE(lock.open(lock_path.c_str()));
  ASSERT_TRUE(lock.lock());
  pid_t child = fork();
  if (child == 0) {
    platform::FileLock other;
    // Exit 2 means the child could not open or take the lock at all. This keeps it apart from 1,
    // which means it got the lock before the marker existed.
    if (!other.open(lock_path.c_str()) || !other.lock()) _exit(2);
    // The parent wrote the marker before releasing; seeing it proves we waited.
    _exit(platform::path_exists(marker.c_str()) ? 0 : 1);
  }
  // The pause lets the child reach lock() and block on it before the marker is written. If the
  // lock did not exclude, the child would get in during the pause and exit 1.
  usleep(200 * 1000);
  write_file(marker, "parent was here");
  lock.unlock();
  int status = 0;
  waitpid(child, &status, 0);
  // WIFEXITED rules out a child ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The mode is read after both processes have opened and locked the file.
  struct stat st {};
  ASSERT_EQ(0, stat(lock_path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777) << "owner-only, never widened";
}

// The folder of the user's lock files: the runtime folder only when it is the user's alone, else
// ".zyb" in the home folder, made owner-only; a home folder entry others can reach is refused.
TEST(Platform, PrivateRuntimeDirIsTheUsersAlone) {
  const std::string dir = fresh_dir("runtime");
  const std::string good = dir + "/good", open_to_all = dir + "/open", link = dir + "/link", home = dir + "/home";
  ASSERT_EQ(0, mkdir(good.c_str(), 0700));
  ASSERT_EQ(0, mkdir(open_to_all.c_str(), 0700));
  // chmod sets 0755 exactly, whatever the umask did to mkdir's mode, so the folder is readable by
  // others.
  ASSERT_EQ(0, chmod(open_to_all.c_str(), 0755));
  ASSERT_EQ(0, symlink(good.c_str(), link.c_str()));
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  const char *saved_runtime = getenv("XDG_RUNTIME_DIR");
  const char *saved_home = getenv("HOME");
  // The values are copied because setenv may overwrite what getenv returned. The saved pointers
  // are used later only to tell unset from set.
  const std::string keep_runtime = saved_runtime ? saved_runtime : "", keep_home = saved_home ? saved_home : "";
  setenv("HOME", home.c_str(), 1);
  const struct {
    const char *runtime;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {good.c_str(), good},           {nullptr, home + "/.zyb"},    {open_to_all.c_str(), home + "/.zyb"},
      {link.c_str(), home + "/.zyb"}, {"relative", home + "/.zyb"},
  };
  // The fallback creates HOME/.zyb on first use. The 0700 check below therefore sees the folder
  // the calls made.
  for (const auto &c : cases) {
    if (c.runtime != nullptr) {
      setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(c.expected, platform::private_runtime_dir()) << (c.runtime ? c.runtime : "(unset)");
  }
  struct stat st {};
  // lstat reports a link itself rather than its target.
  ASSERT_EQ(0, lstat((home + "/.zyb").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // A ".zyb" that others can reach is not taken (nor widened or narrowed).
  ASSERT_EQ(0, chmod((home + "/.zyb").c_str(), 0770));
  EXPECT_EQ("", platform::private_runtime_dir());
  ASSERT_EQ(0, rmdir((home + "/.zyb").c_str()));
  // The link's target, good, would pass every check by itself, so only a refusal of the link
  // yields an empty result.
  ASSERT_EQ(0, symlink(good.c_str(), (home + "/.zyb").c_str()));
  EXPECT_EQ("", platform::private_runtime_dir()) << "a link is not followed";
  // HOME is set back to its old value, or to an empty value if it had none.
  if (saved_runtime != nullptr) {
    setenv("XDG_RUNTIME_DIR", keep_runtime.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  setenv("HOME", keep_home.c_str(), 1);
}

}  // namespace
