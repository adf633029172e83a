// Rotation of "engine.log" into the two completed files, and the file's life when others
// delete it or the rotation cannot proceed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "log_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZYB_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZYB_TEST_LSAN 1
#endif
#endif
#if ZYB_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

using logtest::exists;
using logtest::read_file;
using logtest::size_of;
using logtest::write_file;

namespace {

// Marks an object that a forked child keeps until its exit as meant to be there (LeakSanitizer
// checks the heap at exit); nothing in a build without it.
void keep_to_exit(const void *object) {
#if ZYB_TEST_LSAN
  __lsan_ignore_object(object);
#else
  (void)object;
#endif
}

// A file handle on a fresh directory. Its records are "<stamp>:n:f:<message>\n": 29 characters
// plus the message.
class ScrivetRotation : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = logtest::fresh_dir();
    current_ = dir_ + "/engine.log";
    first_ = dir_ + "/completed_log_1.txt";
    second_ = dir_ + "/completed_log_2.txt";
  }
  void TearDown() override { ELOG_finilize(log_); }
  void open_log() {
    log_ = ELOG_initialize("n", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir_.c_str());
    ASSERT_NE(nullptr, log_);
  }
  int write_record(const std::string &msg) { return write_record_to(log_, msg); }
  static int write_record_to(ELOG_CTX *log, const std::string &msg) {
    return ELOG_write(log, "a.c", "f", 1, ELOG_TYPE_INFO, "%s", msg.c_str());
  }
  static bool is_record(const std::string &text, const std::string &msg) {
    return std::regex_match(text, std::regex(std::string(logtest::kStampRe) + ":n:f:" + msg + "\n"));
  }

  std::string dir_, current_, first_, second_;
  ELOG_CTX *log_ = nullptr;
};

TEST_F(ScrivetRotation, RotatesBeforeAnAppendThatWouldReachOneMebibyte) {
  const struct {
    size_t msg_len;  // record length is 29 + msg_len
    bool rotates;
  } cases[] = {{547, true}, {546, false}};  // 1,048,000 + 576 = 0x100000 exactly; 575 stays below
  for (const auto &c : cases) {
    SetUp();
    const std::string old = logtest::earlier_records(1048000);
    write_file(current_, old);
    open_log();
    const std::string msg(c.msg_len, 'm');
    ASSERT_EQ(0, write_record(msg));
    if (c.rotates) {
      EXPECT_EQ(old, read_file(first_));
      EXPECT_TRUE(is_record(read_file(current_), msg));
    } else {
      EXPECT_FALSE(exists(first_));
      EXPECT_EQ(0x100000 - 1, size_of(current_));
      EXPECT_TRUE(is_record(read_file(current_).substr(old.size()), msg));
    }
    TearDown();
    log_ = nullptr;
  }
}

TEST_F(ScrivetRotation, ThreeRotationsKeepTheTwoNewestCompletedFiles) {
  open_log();
  struct stat lock_before {};
  ASSERT_EQ(0, stat(logtest::lock_path_of(dir_).c_str(), &lock_before));
  auto fill_and_rotate = [&](char tag) {
    write_file(current_, std::string(0x100000 - 10, tag));
    ASSERT_EQ(0, write_record(std::string(1, tag)));
    EXPECT_TRUE(is_record(read_file(current_), std::string(1, tag)));
  };
  fill_and_rotate('1');
  EXPECT_EQ('1', read_file(first_).at(0));
  EXPECT_FALSE(exists(second_));
  fill_and_rotate('2');
  EXPECT_EQ('1', read_file(first_).at(0));
  EXPECT_EQ('2', read_file(second_).at(0));
  fill_and_rotate('3');
  EXPECT_EQ('2', read_file(first_).at(0));
  EXPECT_EQ('3', read_file(second_).at(0));
  EXPECT_EQ(0x100000 - 10, size_of(first_));
  EXPECT_EQ(0x100000 - 10, size_of(second_));

  // The lock file is none of the rotated names: the rotations left the very same file in place
  // and the directory holds nothing else.
  struct stat lock_after {};
  ASSERT_EQ(0, stat(logtest::lock_path_of(dir_).c_str(), &lock_after));
  EXPECT_EQ(lock_before.st_ino, lock_after.st_ino);
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
    names.insert(entry.path().filename());
  }
  EXPECT_EQ((std::set<std::string>{"engine.log", "engine.log.lock", "completed_log_1.txt", "completed_log_2.txt"}),
            names);
}

TEST_F(ScrivetRotation, OnlySecondCompletedFilePresent) {
  write_file(second_, "old second");
  write_file(current_, std::string(0x100000 - 10, 'c'));
  open_log();
  ASSERT_EQ(0, write_record("next"));
  EXPECT_EQ(std::string(0x100000 - 10, 'c'), read_file(first_));
  EXPECT_EQ("old second", read_file(second_));
  EXPECT_TRUE(is_record(read_file(current_), "next"));
}

TEST_F(ScrivetRotation, DeletedLogIsCreatedAgainAndNothingElseIsTouched) {
  open_log();
  write_file(first_, "keep 1");
  write_file(second_, "keep 2");
  ASSERT_TRUE(std::filesystem::remove(current_));
  ASSERT_EQ(0, write_record("after delete"));
  ASSERT_EQ(0, write_record("and again"));
  const std::string text = read_file(current_);
  const size_t nl = text.find('\n');
  ASSERT_NE(std::string::npos, nl);
  EXPECT_TRUE(is_record(text.substr(0, nl + 1), "after delete"));
  EXPECT_TRUE(is_record(text.substr(nl + 1), "and again"));
  EXPECT_EQ("keep 1", read_file(first_));
  EXPECT_EQ("keep 2", read_file(second_));
}

// A handle keeps "engine.log" open between records. Whatever another writer or someone else did
// to the file meanwhile, the handle's next record goes to the file the name stands for now, and
// the file that was moved away receives nothing more.
TEST_F(ScrivetRotation, RecordsFollowTheNameWhenOthersRotateOrMoveTheFile) {
  const std::string moved = dir_ + "/moved.txt";
  const struct {
    const char *what;
    size_t filled;  // bytes in "engine.log" before the handle's first record
    std::function<void(ELOG_CTX *other)> change;
    std::string away;     // where the handle's first record ends up
    std::string current;  // what "engine.log" holds before the handle's second record
  } cases[] = {
      // 35 bytes of the first record still fit; the other handle's 37 bytes reach 1 MiB.
      {"another handle rotates", 0x100000 - 40,
       [&](ELOG_CTX *other) { ASSERT_EQ(0, write_record_to(other, "rotating")); }, first_,
       std::string(logtest::kStampRe) + ":n:f:rotating\n"},
      {"renamed away", 0, [&](ELOG_CTX *) { std::filesystem::rename(current_, moved); }, moved, ""},
      {"replaced by another file", 0,
       [&](ELOG_CTX *) {
         std::filesystem::rename(current_, moved);
         write_file(dir_ + "/new.txt", "replacement\n");
         std::filesystem::rename(dir_ + "/new.txt", current_);
       },
       moved, "replacement\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    write_file(current_, logtest::earlier_records(c.filled));
    open_log();
    ELOG_CTX *other = ELOG_initialize("n", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir_.c_str());
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(0, write_record("before"));
    c.change(other);
    ASSERT_EQ(0, write_record("after"));

    const std::string away = read_file(c.away);
    ASSERT_EQ(logtest::earlier_records(c.filled), away.substr(0, c.filled));
    EXPECT_TRUE(is_record(away.substr(c.filled), "before")) << away.substr(c.filled);
    EXPECT_TRUE(std::regex_match(read_file(current_), std::regex(c.current + logtest::kStampRe + ":n:f:after\n")))
        << read_file(current_);
    ELOG_finilize(other);
    TearDown();
    log_ = nullptr;
    std::filesystem::remove(moved);
  }
}

// Across rotations and output switches a handle holds at most the current "engine.log" open,
// and nothing once it writes elsewhere or is released.
TEST_F(ScrivetRotation, HoldsOnlyTheCurrentLogOpen) {
  using logtest::open_files_in;
  open_log();
  for (char tag : {'1', '2', '3', '4'}) {
    write_file(current_, std::string(0x100000 - 10, tag));
    ASSERT_EQ(0, write_record(std::string(1, tag)));
    EXPECT_EQ(std::vector<std::string>{current_}, open_files_in(dir_)) << "after rotation " << tag;
  }
  std::filesystem::remove(current_);
  ASSERT_EQ(0, write_record("made again"));
  EXPECT_EQ(std::vector<std::string>{current_}, open_files_in(dir_));

  EXPECT_EQ(0, ELOG_set_screen_logout(log_));
  EXPECT_TRUE(open_files_in(dir_).empty());
  const std::string other_dir = dir_ + "/other";
  ASSERT_EQ(0, ELOG_set_file_logout(log_, other_dir.c_str()));
  ASSERT_EQ(0, write_record("elsewhere"));
  EXPECT_EQ(std::vector<std::string>{other_dir + "/engine.log"}, open_files_in(dir_));
  ELOG_finilize(log_);
  log_ = nullptr;
  EXPECT_TRUE(open_files_in(dir_).empty());
}

TEST_F(ScrivetRotation, SizesBeyondFourGibibytesRotate) {
  // 4 GiB + 10 bytes: a 32-bit size would read 10 and keep appending.
  write_file(current_, "");
  if (truncate(current_.c_str(), (int64_t{1} << 32) + 10) != 0) {
    GTEST_SKIP() << "file system refuses a sparse 4 GiB file";
  }
  open_log();
  ASSERT_EQ(0, write_record("big"));
  EXPECT_EQ((int64_t{1} << 32) + 10, size_of(first_));
  EXPECT_TRUE(is_record(read_file(current_), "big"));
  std::filesystem::remove(first_);
}

TEST_F(ScrivetRotation, FailedRotationFailsTheWriteAndReleasesTheLock) {
  write_file(first_, "first");
  std::filesystem::create_directory(second_);  // the rename to it is refused
  const std::string full(0x100000 - 10, 'f');
  write_file(current_, full);
  open_log();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ELOG_ERR_OUTPUT, write_record("lost"));
  EXPECT_EQ(ELOG_ERR_OUTPUT, write_record("lost too"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, err.find("prepare_log_file: ")) << err;
  EXPECT_EQ(full, read_file(current_));
  EXPECT_EQ("first", read_file(first_));

  // Nobody holds the directory's lock after the failures.
  int fd = open(logtest::lock_path_of(dir_).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  close(fd);

  // Once the obstacle is gone the next record rotates and is written.
  std::filesystem::remove(second_);
  ASSERT_EQ(0, write_record("written"));
  EXPECT_EQ(full, read_file(second_));
  EXPECT_TRUE(is_record(read_file(current_), "written"));
}

}  // namespace

namespace {

// Waits (at most ten seconds) until `path` holds `lines` lines; its text then.
std::string wait_for_lines(const std::string &path, size_t lines) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text = logtest::exists(path) ? read_file(path) : "";
    if (logtest::split_lines(text).size() >= lines) break;
    usleep(10 * 1000);
  }
  return text;
}

// Records a handle queues (ELOG_batch) reach the file where writes of each record alone would have
// put them: the rotation before the record that would reach 1 MiB falls between the same records.
TEST_F(ScrivetRotation, QueuedRecordsKeepTheRotationOfSingleWrites) {
  write_file(current_, logtest::earlier_records(1048000));
  open_log();
  ASSERT_EQ(0, ELOG_batch(log_, 1));
  ASSERT_EQ(0, write_record("first"));
  ASSERT_EQ(0, write_record(std::string(547, 'x')));  // with the first it would reach 1 MiB
  ASSERT_EQ(0, write_record("third"));
  ASSERT_EQ(0, ELOG_batch(log_, 0));
  const std::string old = read_file(first_);
  ASSERT_EQ(1048000u + 34u, old.size());
  EXPECT_TRUE(is_record(old.substr(1048000), "first"));
  const std::string now = read_file(current_);
  EXPECT_TRUE(std::regex_match(
      now, std::regex(std::string(logtest::kStampRe) + ":n:f:x{547}\n" + logtest::kStampRe + ":n:f:third\n")))
      << now;
  // Without the queue, records are in the file when the write returns.
  ASSERT_EQ(0, write_record("fourth"));
  EXPECT_NE(std::string::npos, read_file(current_).find(":n:f:fourth\n"));
}

// Queued records reach the file by themselves, without any further call of the handle (the
// process's writer takes them); a handle released or moved to another output writes what is
// queued first; screen records are never queued.
TEST_F(ScrivetRotation, QueuedRecordsGoOutByThemselvesAndWhenTheHandleEnds) {
  open_log();
  ASSERT_EQ(0, ELOG_batch(log_, 1));
  ASSERT_EQ(0, write_record("queued"));
  ASSERT_EQ(0, ELOG_write(log_, "a.c", "f", 2, ELOG_TYPE_ERROR, "broken"));
  const std::string soon = wait_for_lines(current_, 2);
  EXPECT_NE(std::string::npos, soon.find(":n:f:queued\n"));
  EXPECT_LT(soon.find(":n:f:queued\n"), soon.find(":n:f:ERROR:broken:a.c:2\n"));
  ASSERT_EQ(0, write_record("queued again"));
  EXPECT_EQ(0, ELOG_finilize(log_));
  log_ = nullptr;
  EXPECT_NE(std::string::npos, read_file(current_).find(":n:f:queued again\n"));

  ELOG_CTX *both = ELOG_initialize("n", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE | ELOG_LOGOUT_SCREEN, dir_.c_str());
  ASSERT_NE(nullptr, both);
  ASSERT_EQ(0, ELOG_batch(both, 1));
  const std::string screen = logtest::capture_stdout([&] { ASSERT_EQ(0, write_record_to(both, "on both")); });
  EXPECT_NE(std::string::npos, screen.find(":n:f:on both\n"));
  ASSERT_EQ(0, ELOG_set_screen_logout(both));
  EXPECT_NE(std::string::npos, read_file(current_).find(":n:f:on both\n"));
  ELOG_finilize(both);
  EXPECT_EQ(-1, ELOG_batch(nullptr, 1));
}

// Records of several handles (one per engine instance) on one directory reach the file in the
// order they were made, whether a handle queues its records or writes them at once.
TEST_F(ScrivetRotation, RecordsOfSeveralHandlesKeepTheirOrder) {
  open_log();
  ELOG_CTX *other = ELOG_initialize("o", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir_.c_str());
  ASSERT_NE(nullptr, other);
  ELOG_CTX *direct = ELOG_initialize("d", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir_.c_str());
  ASSERT_NE(nullptr, direct);
  ASSERT_EQ(0, ELOG_batch(log_, 1));
  ASSERT_EQ(0, ELOG_batch(other, 1));
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(0, write_record("a" + n));
    ASSERT_EQ(0, write_record_to(other, "b" + n));
    expected += ":n:f:a" + n + "\n:o:f:b" + n + "\n";
    if (i % 10 == 9) {
      ASSERT_EQ(0, write_record_to(direct, "c" + n));
      expected += ":d:f:c" + n + "\n";
    }
  }
  ASSERT_EQ(0, ELOG_batch(other, 0));
  ASSERT_EQ(0, ELOG_batch(log_, 0));
  std::string seen;
  for (const std::string &line : logtest::split_lines(read_file(current_)))
    seen += line.substr(23) + "\n";  // without the time stamp
  EXPECT_EQ(expected, seen);
  ELOG_finilize(direct);
  ELOG_finilize(other);
}

// One directory spelled several ways ("/.", "..", a link) is one log: the records that handles on
// each spelling queue reach the file in the order they were made.
TEST_F(ScrivetRotation, EverySpellingOfTheDirectoryKeepsOneOrder) {
  const std::string link = dir_ + ".link";
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(dir_, link);
  const std::string name = std::filesystem::path(dir_).filename();
  const std::vector<std::string> spellings = {dir_, dir_ + "/.", dir_ + "/../" + name, link};
  std::vector<ELOG_CTX *> logs;
  for (size_t k = 0; k < spellings.size(); ++k) {
    const std::string who(1, static_cast<char>('a' + k));
    logs.push_back(ELOG_initialize(who.c_str(), ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, spellings[k].c_str()));
    ASSERT_NE(nullptr, logs.back()) << spellings[k];
    ASSERT_EQ(0, ELOG_batch(logs.back(), 1));
  }
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    for (size_t k = 0; k < logs.size(); ++k) {
      ASSERT_EQ(0, write_record_to(logs[k], std::to_string(i)));
      expected += ":" + std::string(1, static_cast<char>('a' + k)) + ":f:" + std::to_string(i) + "\n";
    }
  }
  for (ELOG_CTX *log : logs) ASSERT_EQ(0, ELOG_batch(log, 0));
  std::string seen;
  for (const std::string &line : logtest::split_lines(read_file(current_)))
    seen += line.substr(23) + "\n";  // without the time stamp
  EXPECT_EQ(expected, seen);
  for (ELOG_CTX *log : logs) ELOG_finilize(log);
  std::filesystem::remove(link);
}

// Each process writes its own records exactly once: queued records reach the file when the process
// ends; a child forked while its parent has records queued never writes them (they are the
// parent's) but writes its own, whichever handle made them.
TEST_F(ScrivetRotation, QueuedRecordsAreWrittenOnceByTheProcessThatMadeThem) {
  open_log();
  ASSERT_EQ(0, ELOG_batch(log_, 1));
  for (int round = 0; round < 20; ++round) {
    const std::string parent = "parent " + std::to_string(round);
    ASSERT_EQ(0, write_record(parent));
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      write_record_to(log_, "child " + std::to_string(round));
      exit(0);  // runs the library's end-of-process writing
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(0, ELOG_batch(log_, 0));
  const std::string text = read_file(current_);
  for (int round = 0; round < 20; ++round) {
    for (const std::string who : {"parent ", "child "}) {
      const std::string line = ":n:f:" + who + std::to_string(round) + "\n";
      const size_t at = text.find(line);
      EXPECT_NE(std::string::npos, at) << line << text;
      EXPECT_EQ(std::string::npos, text.find(line, at + 1)) << "twice: " << line;
    }
  }
  EXPECT_EQ(40u, logtest::split_lines(text).size());

  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    ELOG_CTX *own = ELOG_initialize("n", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir_.c_str());
    if (own == nullptr || ELOG_batch(own, 1) != 0) _exit(1);
    // The child keeps its handle to the end on purpose: its record must reach the file through
    // the library's end-of-process writing, not through ELOG_finilize. A leak checker at exit is
    // told so; whether it would find the handle otherwise depends on whether the compiler left
    // the pointer in this frame (the 64-bit build does, the i386 build keeps it in a register).
    keep_to_exit(own);
    write_record_to(own, "queued at exit");
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::string::npos, read_file(current_).find(":n:f:queued at exit\n"));
}

}  // namespace
