// The logs of a process that dies in the middle of a call: whatever ends it (a fault, an abort, a
// termination signal) while the call waits in the token's library, both logs hold every record
// made up to that moment, the same lines as a run that goes on past that point; and while the call
// waits there, those records are in the files already.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "ops_util.h"

namespace {

using namespace opstest;
using testcommon::read_file;
using testcommon::write_file;

// Lines of a log without their time stamps and addresses.
std::vector<std::string> bodies(const std::string &text) {
  static const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
  static const std::regex address("0x[0-9a-fA-F]+");
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(std::regex_replace(std::regex_replace(text.substr(at, end - at), stamp, "T"), address, "0x"));
    at = end + 1;
  }
  return out;
}

// The lines up to and including the first that contains `marker` (all of them without it).
std::vector<std::string> up_to(const std::vector<std::string> &lines, const std::string &marker) {
  std::vector<std::string> out;
  for (const std::string &line : lines) {
    out.push_back(line);
    if (line.find(marker) != std::string::npos) break;
  }
  return out;
}

struct Outcome {
  int status = -1;
  std::vector<std::string> core;    // zyb.log
  std::vector<std::string> engine;  // engine.log
};

// One signature in a process of its own, its token module failing at `point` as `how` says.
Outcome run_once(const std::string &cfg, const std::string &container, const std::string &point, const std::string &how,
                 const std::string &logs) {
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
  std::filesystem::create_directories(logs, ec);
  Outcome out;
  pid_t child = fork();
  if (child == 0) {
    setenv("LOGFAULT_TOKEN", softgost::module_path().c_str(), 1);
    setenv("LOGFAULT_AT", point.c_str(), 1);
    setenv("LOGFAULT_HOW", how.c_str(), 1);
    setenv("LOGFAULT_DIR", logs.c_str(), 1);
    execl(ZYB_LOG_CRASH_RUN, ZYB_LOG_CRASH_RUN, cfg.c_str(), logs.c_str(), container.c_str(), testcommon::kUserPin,
          static_cast<char *>(nullptr));
    _exit(127);
  }
  if (child < 0 || waitpid(child, &out.status, 0) != child) return out;
  out.core = bodies(read_file(logs + "/zyb.log"));
  out.engine = bodies(read_file(logs + "/engine.log"));
  return out;
}

TEST(LogCrash, EveryRecordMadeBeforeTheProcessDiesIsInBothLogs) {
  // AddressSanitizer and UndefinedBehaviorSanitizer take these signals and the division by zero
  // themselves and end the process their own way; the unsanitized builds run this test.
  if (testcommon::sanitizer_build())
    GTEST_SKIP() << "sanitizer build: the sanitizers handle the fatal signals themselves";
  ASSERT_TRUE(stand().ready);
  ASSERT_NE("", generate_key(0, "log_crash"));
  const std::string cfg = stand().dir + "/log_crash.cfg";
  write_file(cfg,
             "log: { level = \"DEBUG\"; };\n"
             "params = ( { name = \"Fault\"; alias = \"soft\"; type = \"pkcs11\"; lib_linux = \"" +
                 std::string(ZYB_LOG_FAULT_MODULE) + "\"; lib_win = \"x.dll\"; } );\n");
  const std::string base = stand().dir + "/log_crash";
  const struct {
    const char *how;
    int signal;
  } endings[] = {{"segv", SIGSEGV}, {"bus", SIGBUS},    {"ill", SIGILL},
                 {"fpe", SIGFPE},   {"abort", SIGABRT}, {"term", SIGTERM}};
  for (const char *point : {"C_OpenSession", "C_Login", "C_Sign"}) {
    SCOPED_TRACE(point);
    // The reference: the same call going on past the fault point, which it marks in both logs.
    const Outcome ref = run_once(cfg, "soft/0/log_crash", point, "mark", base + "-ref");
    ASSERT_TRUE(WIFEXITED(ref.status) && WEXITSTATUS(ref.status) == 0) << ref.status;
    const std::string marker = std::string("fault point ") + point;
    const std::vector<std::string> core = up_to(ref.core, marker);
    const std::vector<std::string> engine = up_to(ref.engine, marker);
    ASSERT_LT(core.size(), ref.core.size()) << "the call goes on after the fault point";
    ASSERT_NE(std::string::npos, engine.back().find(marker));
    for (const auto &e : endings) {
      SCOPED_TRACE(e.how);
      const Outcome died = run_once(cfg, "soft/0/log_crash", point, e.how, base + "-" + e.how);
      EXPECT_TRUE(WIFSIGNALED(died.status) && WTERMSIG(died.status) == e.signal) << died.status;
      EXPECT_EQ(core, died.core);
      EXPECT_EQ(engine, died.engine);
      std::printf("%s, %s: %zu of %zu core lines and %zu of %zu engine records in the files\n", point, e.how,
                  died.core.size(), core.size(), died.engine.size(), engine.size());
    }
    // While the call waits in the token's library, its records are already in the files.
    const Outcome waited = run_once(cfg, "soft/0/log_crash", point, "wait", base + "-wait");
    EXPECT_TRUE(WIFEXITED(waited.status) && WEXITSTATUS(waited.status) == 0) << waited.status;
    // SIGKILL cannot be caught: what the writer had not taken yet is lost. Reported, not checked.
    const Outcome killed = run_once(cfg, "soft/0/log_crash", point, "kill", base + "-kill");
    EXPECT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);
    std::printf("%s, SIGKILL: %zu of %zu core lines and %zu of %zu engine records in the files\n", point,
                killed.core.size(), core.size(), killed.engine.size(), engine.size());
  }
}

}  // namespace
