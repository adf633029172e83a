// Several processes writing into one log directory at once, through real forked writers, and
// the directory's lock as other processes see it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "log_test_util.h"

using logtest::hex_lines_of;
using logtest::read_file;

namespace {

// Starts `count` children that block until release() and then run `body(index)`; the child's
// exit status is body's result.
class Writers {
 public:
  template <typename F>
  Writers(int count, F body) {
    int fds[2];
    if (pipe(fds) != 0) return;
    for (int k = 0; k < count; ++k) {
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) < 0) {
        }
        _exit(body(k));
      }
      if (pid > 0) pids_.push_back(pid);
    }
    close(fds[0]);
    gate_ = fds[1];
  }
  void release() {
    if (gate_ >= 0) close(gate_);
    gate_ = -1;
  }
  // Waits for every child; true when all of them exited with 0.
  bool all_succeeded() {
    release();
    bool ok = true;
    for (pid_t pid : pids_) {
      int status = 0;
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ok = false;
      }
    }
    pids_.clear();
    return ok;
  }
  size_t started() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
  int gate_ = -1;
};

constexpr int kWriters = 8;
constexpr int kRecordsEach = 3000;

std::string payload_of(int writer, int seq) {
  return std::string(static_cast<size_t>(seq % 100), static_cast<char>('a' + (writer + seq) % 26));
}

std::vector<unsigned char> dump_of(int writer, int seq) {
  std::vector<unsigned char> data(20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(writer * 31 + seq + i);
  return data;
}

// Each child writes information lines, every 7th record an error line and every 50th a hex dump.
int write_records(const std::string &dir, int writer) {
  const std::string name = "writer-" + std::to_string(writer);
  ELOG_CTX *log = ELOG_initialize(name.c_str(), ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
  if (log == nullptr) return 10;
  int failures = 0;
  for (int seq = 0; seq < kRecordsEach; ++seq) {
    int rc;
    if (seq % 50 == 0) {
      std::vector<unsigned char> data = dump_of(writer, seq);
      rc = ELOG_hex_write(log, __FILE__, "child", 1, ELOG_TYPE_INFO, data.data(), static_cast<uint32_t>(data.size()),
                          "hex %d %d", writer, seq);
    } else {
      int type = seq % 7 == 0 ? ELOG_TYPE_ERROR : ELOG_TYPE_INFO;
      rc = ELOG_write(log, __FILE__, "child", 99, type, "seq=%d %s", seq, payload_of(writer, seq).c_str());
    }
    if (rc != 0) ++failures;
  }
  ELOG_finilize(log);
  return failures == 0 ? 0 : 20;
}

TEST(ScrivetProcesses, ManyProcessesLoseAndTearNoRecord) {
  const std::string dir = logtest::fresh_dir() + "/logs";
  Writers writers(kWriters, [&](int k) { return write_records(dir, k); });
  ASSERT_EQ(static_cast<size_t>(kWriters), writers.started());
  ASSERT_TRUE(writers.all_succeeded());

  // About 2.4 MB in all: two rotations, and nothing dropped yet.
  const std::vector<std::string> files = {dir + "/completed_log_1.txt", dir + "/completed_log_2.txt",
                                          dir + "/engine.log"};
  std::string all;
  for (const std::string &f : files) {
    ASSERT_TRUE(logtest::exists(f)) << f;
    EXPECT_LT(logtest::size_of(f), 0x100000) << f;
    all += read_file(f);
  }

  const std::string stamp = logtest::kStampRe;
  const std::regex info_re(stamp + ":writer-(\\d+):child:seq=(\\d+) ([a-z]*)");
  const std::regex error_re(stamp + ":writer-(\\d+):child:ERROR:seq=(\\d+) ([a-z]*):processes_test\\.cpp:99");
  const std::regex hex_head_re(stamp + ":writer-(\\d+):child:");
  std::map<int, int> next_seq;  // per writer: records are seen in the order they were written
  std::vector<std::string> lines = logtest::split_lines(all);
  ASSERT_FALSE(all.empty());
  ASSERT_EQ('\n', all.back());
  int records = 0, bad = 0;
  for (size_t i = 0; i < lines.size() && bad < 5; ++i) {
    std::smatch m;
    int writer = -1, seq = -1;
    if (std::regex_match(lines[i], m, info_re) || std::regex_match(lines[i], m, error_re)) {
      writer = std::stoi(m[1]);
      seq = std::stoi(m[2]);
      const bool error_line = lines[i].find(":ERROR:") != std::string::npos;
      if (m[3] != payload_of(writer, seq) || error_line != (seq % 7 == 0) || seq % 50 == 0) {
        ADD_FAILURE() << "damaged record: " << lines[i];
        ++bad;
        continue;
      }
    } else if (std::regex_match(lines[i], m, hex_head_re) && i + 4 < lines.size()) {
      writer = std::stoi(m[1]);
      const std::string opening = lines[i + 1];
      std::smatch t;
      if (!std::regex_match(opening, t, std::regex(">>>hex (\\d+) (\\d+)")) || std::stoi(t[1]) != writer) {
        ADD_FAILURE() << "damaged dump at line " << i << ": " << opening;
        ++bad;
        continue;
      }
      seq = std::stoi(t[2]);
      const std::string body = lines[i + 2] + "\n" + lines[i + 3] + "\n";
      if (body != hex_lines_of(dump_of(writer, seq)) ||
          lines[i + 4] != "<<<hex " + std::to_string(writer) + " " + std::to_string(seq)) {
        ADD_FAILURE() << "damaged dump of writer " << writer << " seq " << seq;
        ++bad;
        continue;
      }
      i += 4;
    } else {
      ADD_FAILURE() << "unexpected line " << i << ": " << lines[i];
      ++bad;
      continue;
    }
    if (writer < 0 || writer >= kWriters || next_seq[writer] != seq) {
      ADD_FAILURE() << "writer " << writer << ": expected seq " << next_seq[writer] << ", got " << seq;
      ++bad;
      continue;
    }
    next_seq[writer] = seq + 1;
    ++records;
  }
  EXPECT_EQ(kWriters * kRecordsEach, records);
  for (int k = 0; k < kWriters; ++k) EXPECT_EQ(kRecordsEach, next_seq[k]) << "writer " << k;
}

// Someone deletes "engine.log" again and again while several processes write. Records written
// just as the file went may go with it, but no write fails, and once the deletions stop every
// writer's records reach the file the name stands for again, whole and in order.
TEST(ScrivetProcesses, LogDeletedWhileProcessesWriteIsMadeAgain) {
  const std::string base = logtest::fresh_dir();
  const std::string dir = base + "/logs";
  const std::string log_file = dir + "/engine.log";
  const std::string stop = base + "/deletions-over";
  constexpr int kAfter = 50;
  Writers writers(4, [&](int k) {
    ELOG_CTX *log = ELOG_initialize("w", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
    if (log == nullptr) return 1;
    int failures = 0;
    for (int seq = 0; !logtest::exists(stop); ++seq) {
      if (ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "during %d %d", k, seq) != 0) ++failures;
    }
    for (int seq = 0; seq < kAfter; ++seq) {
      if (ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "after %d %d", k, seq) != 0) ++failures;
    }
    ELOG_finilize(log);
    return failures == 0 ? 0 : 2;
  });
  ASSERT_EQ(4u, writers.started());
  writers.release();
  // Each deletion meets a file that a writer made again since the last one (up to a minute on
  // a loaded machine).
  int deleted = 0;
  for (int i = 0; i < 12000 && deleted < 20; ++i) {
    usleep(5 * 1000);
    if (std::filesystem::remove(log_file)) ++deleted;
  }
  logtest::write_file(stop, "");
  ASSERT_TRUE(writers.all_succeeded());
  EXPECT_EQ(20, deleted);

  const std::regex record_re(std::string(logtest::kStampRe) + ":w:f:(during|after) (\\d) (\\d+)");
  std::map<int, int> next_after;
  for (const std::string &line : logtest::split_lines(read_file(log_file))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record_re)) << "damaged record: " << line;
    if (m[1] != "after") continue;
    const int writer = std::stoi(m[2]);
    EXPECT_EQ(next_after[writer], std::stoi(m[3])) << "writer " << writer;
    next_after[writer] = std::stoi(m[3]) + 1;
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(kAfter, next_after[k]) << "writer " << k;
}

TEST(ScrivetProcesses, ProcessesPreparingOneNewDirectoryAllSucceed) {
  const std::string base = logtest::fresh_dir();
  for (int round = 0; round < 5; ++round) {
    const std::string dir = base + "/r" + std::to_string(round) + "/a/b/c";
    Writers writers(kWriters, [&](int k) {
      ELOG_CTX *log = ELOG_initialize("w", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
      if (log == nullptr) return 1;
      int rc = ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "ready %d", k);
      ELOG_finilize(log);
      return rc == 0 ? 0 : 2;
    });
    ASSERT_TRUE(writers.all_succeeded()) << "round " << round;
    // No preparation emptied a log another process had already written to.
    std::vector<std::string> lines = logtest::split_lines(read_file(dir + "/engine.log"));
    EXPECT_EQ(static_cast<size_t>(kWriters), lines.size()) << "round " << round;
  }
}

TEST(ScrivetProcesses, LockOfADeadHolderIsTakenOver) {
  const std::string dir = logtest::fresh_dir();
  ELOG_CTX *log = ELOG_initialize("w", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
  ASSERT_NE(nullptr, log);
  const std::string lock = logtest::lock_path_of(dir);
  // A process that dies holding the directory's lock.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(lock.c_str(), O_RDWR);
    _exit(fd >= 0 && flock(fd, LOCK_EX) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(0, ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "after the dead holder"));
  EXPECT_EQ(1u, logtest::split_lines(read_file(dir + "/engine.log")).size());
  ELOG_finilize(log);
}

// Takes and holds the lock of a directory through a file description of its own, as another
// process would.
class HeldLock {
 public:
  explicit HeldLock(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~HeldLock() { release(); }
  bool take() { return fd_ >= 0 && flock(fd_, LOCK_EX) == 0; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A writer that uses its own spelling of the directory waits while another process holds the
// lock: all spellings reach the one lock file, so no write slips in beside another.
TEST(ScrivetProcesses, EverySpellingOfADirectorySharesOneLock) {
  const std::string base = logtest::fresh_dir();
  const std::string dir = base + "/logs";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(base + "/sub");
  std::filesystem::create_directory_symlink(dir, base + "/link");
  const std::vector<std::string> spellings = {
      dir, dir + "/", dir + "//./", base + "/sub/../logs", base + "/link", base + "/link/"};
  const std::string marker = base + "/marker";

  ELOG_CTX *first = ELOG_initialize("first", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
  ASSERT_NE(nullptr, first);
  Writers writers(static_cast<int>(spellings.size()), [&](int k) {
    ELOG_CTX *log = ELOG_initialize("w", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, spellings[k].c_str());
    if (log == nullptr) return 1;
    int rc = ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "spelling %d", k);
    ELOG_finilize(log);
    if (rc != 0) return 2;
    // The holder wrote the marker before it let go; a writer that did not wait misses it.
    return logtest::exists(marker) ? 0 : 3;
  });
  ASSERT_EQ(spellings.size(), writers.started());
  HeldLock holder(logtest::lock_path_of(dir));
  ASSERT_TRUE(holder.take());
  writers.release();
  usleep(300 * 1000);
  logtest::write_file(marker, "held until now");
  holder.release();
  EXPECT_TRUE(writers.all_succeeded());
  ELOG_finilize(first);

  EXPECT_EQ(spellings.size(), logtest::split_lines(read_file(dir + "/engine.log")).size());
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  EXPECT_EQ((std::set<std::string>{"engine.log", "engine.log.lock"}), names);
}

// Earlier builds locked "/tmp/elog_<hex>.lock", a name any local user could take. Whatever sits
// there now (a lock someone holds, a directory, a link to the writer's own file) neither stops
// the log nor changes any file.
TEST(ScrivetProcesses, NothingAtTheFormerTmpLockNameBlocksOrChangesAFile) {
  const std::string base = logtest::fresh_dir();
  const std::string dir = base + "/logs";
  const std::string victim = base + "/victim";
  logtest::write_file(victim, "private");
  ASSERT_EQ(0, chmod(victim.c_str(), 0600));
  const std::string tmp_lock = logtest::former_tmp_lock_path_of(dir);

  const struct {
    const char *what;
    std::function<void()> plant;
    bool hold;
  } cases[] = {
      {"held lock file", [&] { logtest::write_file(tmp_lock, ""); }, true},
      {"directory", [&] { std::filesystem::create_directory(tmp_lock); }, false},
      {"link to the writer's file", [&] { std::filesystem::create_symlink(victim, tmp_lock); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    std::filesystem::remove(tmp_lock, ignored);
    c.plant();
    HeldLock other(tmp_lock);
    if (c.hold) {
      ASSERT_TRUE(other.take());
    }

    // The writer runs in a child that the alarm ends if it ever waits on the planted lock.
    Writers writer(1, [&](int) {
      alarm(120);
      ELOG_CTX *log = ELOG_initialize("w", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
      if (log == nullptr) return 1;
      int rc = ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "%s", c.what);
      ELOG_finilize(log);
      return rc == 0 ? 0 : 2;
    });
    ASSERT_EQ(1u, writer.started());
    EXPECT_TRUE(writer.all_succeeded());

    other.release();
    EXPECT_EQ(0600, logtest::mode_of(victim));
    EXPECT_EQ("private", read_file(victim));
    std::filesystem::remove(tmp_lock, ignored);
  }
  EXPECT_EQ(3u, logtest::split_lines(read_file(dir + "/engine.log")).size());
}

}  // namespace

namespace {

// Runs a probe program and returns how it ended: "exit N" or "signal N".
std::string run_probe(const std::vector<std::string> &args) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return "not run";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

// The library unloaded with records queued stays loaded (its signal handler may be chained to by
// a handler the host installed later): its records are in the file and a SIGTERM ends the process
// through the handlers, the host's included, never by a fault in unloaded code.
TEST(ScrivetProcesses, UnloadKeepsTheLibraryForHandlersThatChainToIt) {
  for (const char *mode : {"plain", "chained"}) {
    SCOPED_TRACE(mode);
    const std::string dir = logtest::fresh_dir() + "/" + mode;
    std::filesystem::create_directories(dir);
    EXPECT_EQ("signal " + std::to_string(SIGTERM),
              run_probe({SCRIVET_UNLOAD_PROBE, SCRIVET_LIBRARY, dir, "300", mode}));
    const std::vector<std::string> lines = logtest::split_lines(logtest::read_file(dir + "/engine.log"));
    ASSERT_EQ(300u, lines.size());
    for (int i = 0; i < 300; ++i) EXPECT_NE(std::string::npos, lines[i].find(":u:f:record " + std::to_string(i)));
  }
}

// A fork never waits for another process: not for the directory's lock that a record's write waits
// for (queued or written at once), and not for the host's own fork handlers that log through the
// library. Each probe forks once; its records and its child's are each in the file once.
TEST(ScrivetProcesses, ForkNeverWaitsAndKeepsTheRecordsOfBothProcesses) {
  const struct {
    const char *mode;
    std::vector<std::string> records;
  } cases[] = {
      {"writer-waits", {"before the fork", "in the child"}},
      {"caller-waits", {"before the fork", "in the child"}},
      {"handlers-direct", {"first", "host prepare", "host parent", "last", "host child", "in the child"}},
      {"handlers-batch", {"first", "host prepare", "host parent", "last", "host child", "in the child"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string dir = logtest::fresh_dir() + "/" + c.mode;
    std::filesystem::create_directories(dir);
    EXPECT_EQ("exit 0", run_probe({SCRIVET_FORK_PROBE, dir, c.mode}));
    const std::vector<std::string> lines = logtest::split_lines(logtest::read_file(dir + "/engine.log"));
    EXPECT_EQ(c.records.size(), lines.size());
    // Each record once; each process's records in the order it made them (the parent's first
    // ones, the child's last).
    size_t parent_at = 0, child_at = 0;
    const size_t parents = c.records.size() - (c.mode[0] == 'h' ? 2 : 1);
    for (size_t r = 0; r < c.records.size(); ++r) {
      const std::string tail = ":w:f:" + c.records[r];
      size_t found = lines.size(), count = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].size() >= tail.size() && lines[i].compare(lines[i].size() - tail.size(), tail.size(), tail) == 0) {
          found = i;
          ++count;
        }
      }
      EXPECT_EQ(1u, count) << c.records[r];
      if (count != 1) continue;
      size_t &after = r < parents ? parent_at : child_at;
      EXPECT_LE(after, found) << c.records[r] << " out of order";
      after = found;
    }
  }
}

}  // namespace
