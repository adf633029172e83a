// A log folder where nothing can be written (both logs there from a first run, then the folder
// read-only, as a full or write-protected disk or a read-only share gives): signing goes on without
// the logs. The engine keeps no log file and needs no lock there; the one report is a line on
// standard error, and the files stay as they were.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ops_util.h"

namespace {

using namespace opstest;

// One signature by log_crash_run in a process of its own whose view of `logs` is read-only (a
// bind mount in a mount namespace of its own); its exit status, or -77 when no such namespace can
// be made here. Its standard output and error go to `out` and `err`.
int sign_with_read_only_logs(const std::string &cfg, const std::string &logs, const std::string &container,
                             const std::string &out, const std::string &err) {
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(logs.c_str(), logs.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, logs.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(77);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(78);
    execl(ZYB_LOG_CRASH_RUN, ZYB_LOG_CRASH_RUN, cfg.c_str(), logs.c_str(), container.c_str(), testcommon::kUserPin,
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 77 ? -77 : WEXITSTATUS(status);
}

TEST(ReadOnlyLogFolder, SigningGoesOnWithoutTheLogs) {
  ASSERT_TRUE(stand().ready);
  ASSERT_NE("", generate_key(0, "read_only_logs"));
  const std::string cfg = stand().dir + "/read_only_logs.cfg";
  write_file(cfg, config_text());
  const std::string logs = stand().dir + "/read_only_logs";
  const std::string container = "soft/0/read_only_logs";
  // The first run makes both logs (and the engine's lock) in the folder, which is there from the
  // start: the core library's first lines would otherwise go to standard error until the engine
  // makes the folder, and how many do would depend on when its log writer runs.
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  ASSERT_FALSE(ec) << logs << ": " << ec.message();
  ASSERT_EQ(0, run(shq(ZYB_LOG_CRASH_RUN) + " " + shq(cfg) + " " + shq(logs) + " " + shq(container) + " " +
                       testcommon::kUserPin,
                   stand().log));
  const std::string core = read_file(logs + "/zyb.log"), engine = read_file(logs + "/engine.log");
  ASSERT_NE("", core);
  ASSERT_NE("", engine);
  // Without the lock file too: a folder where nothing can be written needs none.
  for (bool lock_there : {true, false}) {
    SCOPED_TRACE(lock_there ? "lock file there" : "no lock file");
    if (!lock_there) std::filesystem::remove(logs + "/engine.log.lock");
    const std::string out = stand().dir + "/read_only_logs.out", err = stand().dir + "/read_only_logs.err";
    const int status = sign_with_read_only_logs(cfg, logs, container, out, err);
    if (status == -77) GTEST_SKIP() << "no mount namespace with a read-only bind mount here (needs root)";
    EXPECT_EQ(0, status) << "the signature was not made\n" << read_file(out) << read_file(err);
    EXPECT_NE(std::string::npos, read_file(err).find("ERROR: log directory '" + logs + "/' cannot be written"))
        << read_file(err);
    EXPECT_EQ(std::string::npos, read_file(out).find("lock file")) << read_file(out);
    EXPECT_EQ(core, read_file(logs + "/zyb.log"));
    EXPECT_EQ(engine, read_file(logs + "/engine.log"));
  }
}

}  // namespace
