// The log writer when a fatal signal interrupts the writing of records: each ending of a probe
// process (signal_probe.cpp) leaves every record in the file once, whole and in order; and a
// record that a killed process left cut is never joined to the next one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "log_queue.h"
#include "log_test_util.h"

using logtest::read_file;

namespace {

// How a process ended, as a text that tells the cases apart.
std::string ending(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "other";
}

std::string run_probe(const std::vector<std::string> &args) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char *> argv = {const_cast<char *>(SCRIVET_SIGNAL_PROBE)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(SCRIVET_SIGNAL_PROBE, argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return "not run";
  return ending(status);
}

// The numbers of the "rec <n>" records of a file in the order they stand there; -1 for a line that
// is no such record.
std::vector<int> record_numbers(const std::string &path) {
  static const std::regex record_re("(?:.*:p:f:)?rec (\\d+)");
  std::vector<int> numbers;
  for (const std::string &line : logtest::split_lines(read_file(path))) {
    std::smatch m;
    numbers.push_back(std::regex_match(line, m, record_re) ? std::stoi(m[1]) : -1);
  }
  return numbers;
}

// Every record from 0 to count - 1 once, in order: names the first one that is not.
std::string sequence_fault(const std::vector<int> &numbers, int count) {
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] != static_cast<int>(i)) {
      return "line " + std::to_string(i) + " holds record " + std::to_string(numbers[i]) + " (of " +
             std::to_string(numbers.size()) + " lines)";
    }
  }
  if (numbers.size() != static_cast<size_t>(count)) return std::to_string(numbers.size()) + " records";
  return "";
}

// Each interruption of a batch: how the probe ends and how many records it leaves. The process
// that goes on after its SIGTERM writes its second batch as well; a signal that comes while another
// thread waits for the directory's lock finds that thread's batch written with what followed it.
TEST(ScrivetSignals, EveryInterruptionLeavesEachRecordOnceAndInOrder) {
  const struct {
    const char *mode;
    const char *file;
    std::vector<std::string> endings;
    int records;
    bool faults = false;
  } cases[] = {
      {"abort-while-writing", "core.log", {"signal Aborted"}, 300},
      {"term-host-returns", "core.log", {"exit 0"}, 600},
      // The fault's own handler or the other thread's handler ends the process, whichever is first.
      {"term-during-crash", "core.log", {"signal Segmentation fault", "signal Terminated"}, 300, true},
      {"lock-held", "engine.log", {"signal Terminated"}, 2000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    // (The sanitizers take a fault themselves and report it.)
    if (c.faults && testcommon::sanitizer_build()) continue;
    const std::string dir = logtest::fresh_dir() + "/" + c.mode;
    std::filesystem::create_directories(dir);
    // Another process's hold of the directory's lock, for as long as the probe runs.
    int lock = -1;
    if (std::string(c.mode) == "lock-held") {
      lock = open(logtest::lock_path_of(dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_LE(0, lock);
      ASSERT_EQ(0, flock(lock, LOCK_EX));
    }
    const std::string end = run_probe({c.mode, dir});
    if (lock >= 0) close(lock);
    EXPECT_NE(c.endings.end(), std::find(c.endings.begin(), c.endings.end(), end)) << end;
    EXPECT_EQ("", sequence_fault(record_numbers(dir + "/" + c.file), c.records));
  }
}

// A fault on the writer thread (here in the file's roll-over) runs the handlers, ours and then the
// host's; so does a stack overflow with the host's handler on a small alternate stack (the kernel's
// frame of the signal takes most of it).
TEST(ScrivetSignals, FaultsFindTheHostsHandlerAfterOurs) {
  if (testcommon::sanitizer_build()) GTEST_SKIP() << "sanitizer build: the sanitizers take the faults themselves";
  // 4 KiB, or 1.5 KiB beyond the kernel's own frame where that needs more (vector registers of
  // 512 bits): the host's handler alone needs far less.
  const unsigned long kernel_frame = getauxval(AT_MINSIGSTKSZ);
  const std::string small_stack = std::to_string(kernel_frame + 1536 > 4096 ? kernel_frame + 1536 : 4096);
  const struct {
    const char *mode;
    std::vector<std::string> extra;
  } cases[] = {
      {"fault-in-roll", {}},
      {"overflow", {small_stack}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string dir = logtest::fresh_dir() + "/" + c.mode;
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {c.mode, dir};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ("exit 42", run_probe(args));
    EXPECT_EQ("", sequence_fault(record_numbers(dir + "/core.log"), 300));
  }
}

// A host that ignores SIGTERM keeps ignoring it (and so do the programs it starts) once the log has
// started.
TEST(ScrivetSignals, IgnoredSigtermStaysIgnored) {
  const std::string dir = logtest::fresh_dir();
  EXPECT_EQ("exit 0", run_probe({"term-ignored", dir}));
  EXPECT_EQ("", sequence_fault(record_numbers(dir + "/core.log"), 300));
}

// A file that ends in a record cut short (a process killed in the middle of its write) gets a line
// break before the next record; a file that ends whole gets none.
TEST(ScrivetSignals, CutRecordIsEndedBeforeTheNextOne) {
  const std::string dir = logtest::fresh_dir();
  const struct {
    const char *what;
    std::string before;
  } cases[] = {
      {"cut", "2026-12-17 10:00:00.000:p:f:rec 0 and a long rest that was never wri"},
      {"whole", "2026-12-17 10:00:00.000:p:f:rec 0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The engine log (under its directory's lock) and a core library's file (checked when opened).
    const std::string engine_dir = dir + "/" + c.what;
    std::filesystem::create_directories(engine_dir);
    logtest::write_file(engine_dir + "/engine.log", c.before);
    ELOG_CTX *log = ELOG_initialize("p", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, engine_dir.c_str());
    ASSERT_NE(nullptr, log);
    EXPECT_EQ(0, ELOG_write(log, "p.c", "f", 1, ELOG_TYPE_INFO, "rec 1"));
    ELOG_finilize(log);
    std::vector<std::string> lines = logtest::split_lines(read_file(engine_dir + "/engine.log"));
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(":p:f:rec 0"));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(logtest::kStampRe) + ":p:f:rec 1"))) << lines[1];

    const std::string core = dir + "/" + c.what + ".core.log";
    logtest::write_file(core, c.before);
    const int sink = scrivet_sink_open(core.c_str(), nullptr);
    ASSERT_LE(0, sink);
    EXPECT_EQ(0, scrivet_queue(sink, "rec 1\n", 6));
    scrivet_sink_close(sink);
    lines = logtest::split_lines(read_file(core));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("rec 1", lines[1]);
  }
}

}  // namespace
