// Core log: level filter, line format, standard-error fallback and the roll-over chain.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <regex>

#include "test_util.h"

namespace {

using zybtest::read_file;
using zybtest::write_file;

class ZybLog : public zybtest::ZybFixture {
 protected:
  void SetUp() override {
    ZybFixture::SetUp();
    snprintf(zyb_log_path, sizeof(zyb_log_path), "%s", log_path().c_str());
  }
  std::string copy(int k) const { return log_dir_ + "/zyb." + std::to_string(k) + ".log"; }
};

const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (DEBUG|INFO |ERROR) (.*)\n)");

TEST_F(ZybLog, LevelFiltersLinesAndLabelsAreFiveWide) {
  struct {
    int level;
    int debug, info, error;  // results
    const char *expected;    // lines written, in order
  } cases[] = {
      {ZYB_LOG_DEBUG, 0, 0, 0, "DEBUG d 1|INFO  i 2|ERROR e 3|"},
      {ZYB_LOG_INFO, 1, 0, 0, "INFO  i 2|ERROR e 3|"},
      {ZYB_LOG_ERROR, 1, 1, 0, "ERROR e 3|"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.level);
    unlink(log_path().c_str());
    zyb_log_level = c.level;
    EXPECT_EQ(c.debug, zyb_debug("d %d", 1));
    EXPECT_EQ(c.info, zyb_info("i %s", "2"));
    EXPECT_EQ(c.error, zyb_error("e %d", 3));
    std::string text = read_file(log_path()), seen;
    for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it)
      seen += (*it)[1].str() + " " + (*it)[2].str() + "|";
    EXPECT_EQ(c.expected, seen) << text;
  }
}

TEST_F(ZybLog, WithoutAFileTheLineGoesToStandardError) {
  // Before any zyb_create the path is empty; a missing directory is not created either.
  const std::string missing_dir = work_ + "/no-such-dir";
  for (const std::string &path : {std::string(), missing_dir + "/zyb.log"}) {
    SCOPED_TRACE(path);
    snprintf(zyb_log_path, sizeof(zyb_log_path), "%s", path.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, zyb_info("hello %s", "there"));
    std::string err = ::testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kLine)) << err;
    EXPECT_EQ("INFO ", m[1].str());
    EXPECT_EQ("hello there", m[2].str());
  }
  EXPECT_FALSE(platform::path_exists(missing_dir.c_str()));
}

TEST_F(ZybLog, ThresholdIsTestedBeforeTheWrite) {
  ASSERT_EQ(0, zyb_info("first"));
  zyb_log_max_size = static_cast<int>(platform::file_size(log_path().c_str()));
  ASSERT_EQ(0, zyb_info("second"));  // size equals the threshold: no roll-over, file grows past it
  EXPECT_FALSE(platform::path_exists(copy(1).c_str()));
  ASSERT_EQ(0, zyb_info("third"));  // now it is above: roll over first
  std::string old_log = read_file(copy(1));
  EXPECT_NE(std::string::npos, old_log.find("first"));
  EXPECT_NE(std::string::npos, old_log.find("second"));
  std::string log = read_file(log_path());
  EXPECT_EQ(std::string::npos, log.find("second"));
  EXPECT_NE(std::string::npos, log.find("third"));
}

TEST_F(ZybLog, RollOverShiftsCopiesAndDropsTheOldest) {
  zyb_log_max_size = 4;
  write_file(log_path(), "old log\n");
  write_file(copy(1), "one");
  write_file(copy(2), "two");
  write_file(copy(3), "three");
  ASSERT_EQ(0, zyb_info("new"));
  EXPECT_EQ("old log\n", read_file(copy(1)));
  EXPECT_EQ("one", read_file(copy(2)));
  EXPECT_EQ("two", read_file(copy(3)));
  EXPECT_FALSE(platform::path_exists(copy(4).c_str()));
  std::string log = read_file(log_path());
  EXPECT_TRUE(std::regex_match(log, kLine)) << log;
  EXPECT_NE(std::string::npos, log.find("new"));
}

TEST_F(ZybLog, RollOverStopsWhereACopyCannotBeMoved) {
  zyb_log_max_size = 4;
  write_file(log_path(), "old log\n");
  write_file(copy(1), "one");
  write_file(copy(2), "two");
  // The oldest copy cannot be deleted, so copy 2 cannot take its place.
  ASSERT_EQ(0, mkdir(copy(3).c_str(), 0777));
  write_file(copy(3) + "/keep", "x");
  ASSERT_EQ(0, zyb_info("new"));
  EXPECT_EQ("one", read_file(copy(1)));
  EXPECT_EQ("two", read_file(copy(2)));
  std::string log = read_file(log_path());
  EXPECT_EQ(0u, log.find("old log\n"));
  EXPECT_NE(std::string::npos, log.find("new"));
  // Once the obstacle is gone the next line rolls over again.
  ASSERT_EQ(0, system(("rm -rf '" + copy(3) + "'").c_str()));
  ASSERT_EQ(0, zyb_info("later"));
  EXPECT_EQ("two", read_file(copy(3)));
  EXPECT_EQ("one", read_file(copy(2)));
  EXPECT_NE(std::string::npos, read_file(copy(1)).find("new"));
}

// A huge roll count must walk only the copies that exist (a walk over every number would not
// finish) and name copies of any number.
TEST_F(ZybLog, HugeRollCountMovesOnlyExistingCopies) {
  zyb_log_max_size = 4;
  zyb_log_roll_count = INT_MAX;
  write_file(log_path(), "old log\n");
  write_file(copy(1), "one");
  write_file(copy(2), "two");
  write_file(copy(5), "five");
  write_file(log_dir_ + "/zyb.07.log", "not a copy");
  write_file(copy(INT_MAX), "oldest");
  ASSERT_EQ(0, zyb_info("new"));
  EXPECT_EQ("old log\n", read_file(copy(1)));
  EXPECT_EQ("one", read_file(copy(2)));
  EXPECT_EQ("two", read_file(copy(3)));
  EXPECT_FALSE(platform::path_exists(copy(5).c_str()));
  EXPECT_EQ("five", read_file(copy(6)));
  EXPECT_EQ("not a copy", read_file(log_dir_ + "/zyb.07.log"));
  EXPECT_FALSE(platform::path_exists(copy(INT_MAX).c_str()));
  EXPECT_EQ(log_dir_ + "/zyb.2147483647.log", zyb_log_copy_name(log_path().c_str(), INT_MAX));
}

TEST_F(ZybLog, NegativeRollCountOnlyRenamesToTheFirstCopy) {
  zyb_log_max_size = -1;  // every line rolls over first
  zyb_log_roll_count = -1;
  ASSERT_EQ(0, zyb_info("a"));  // no file yet: nothing to roll
  ASSERT_EQ(0, zyb_info("b"));  // zyb.log -> zyb.1.log
  EXPECT_NE(std::string::npos, read_file(copy(1)).find(" a"));
  ASSERT_EQ(0, zyb_info("c"));  // zyb.1.log exists: the rename fails, the log keeps growing
  EXPECT_NE(std::string::npos, read_file(copy(1)).find(" a"));
  EXPECT_FALSE(platform::path_exists(copy(2).c_str()));
  std::string log = read_file(log_path());
  EXPECT_NE(std::string::npos, log.find(" b\n"));
  EXPECT_NE(std::string::npos, log.find(" c\n"));
}

// The file stays open between lines, yet every line goes to the file the path names: after a
// roll-over by another process (the file renamed away), a move or a deletion the next line makes
// a new file; a link or a FIFO put at the path is neither followed nor waited for.
TEST_F(ZybLog, LinesFollowThePathWhateverOthersDoWithTheFile) {
  ASSERT_EQ(0, zyb_info("first"));
  struct stat st {};
  ASSERT_EQ(0, stat(log_path().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u) << "owner-only";
  ASSERT_EQ(0, rename(log_path().c_str(), copy(1).c_str()));  // another process rolled it over
  ASSERT_EQ(0, zyb_info("second"));
  EXPECT_EQ(std::string::npos, read_file(copy(1)).find("second"));
  EXPECT_NE(std::string::npos, log_text().find("second"));
  ASSERT_EQ(0, unlink(log_path().c_str()));
  ASSERT_EQ(0, zyb_info("third"));
  EXPECT_NE(std::string::npos, log_text().find("third"));

  const std::string target = work_ + "/target";
  write_file(target, "");
  ASSERT_EQ(0, unlink(log_path().c_str()));
  ASSERT_EQ(0, symlink(target.c_str(), log_path().c_str()));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(0, zyb_info("through a link"));
  EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("through a link"));
  EXPECT_EQ("", read_file(target));
  ASSERT_EQ(0, unlink(log_path().c_str()));
  ASSERT_EQ(0, mkfifo(log_path().c_str(), 0600));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(0, zyb_info("into a FIFO"));
  EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("into a FIFO"));
}

// Within a call of the interface the lines go to the process's log writer (which writes them
// within milliseconds, or the call when it returns), with the size test before each line as if
// each were written alone: the roll-over falls between the same lines.
TEST_F(ZybLog, LinesOfACallRollOverBetweenTheSameLines) {
  ASSERT_EQ(0, zyb_info("first"));
  zyb_log_max_size = static_cast<int>(platform::file_size(log_path().c_str()));
  {
    zyb_call_scope call;
    ASSERT_EQ(0, zyb_info("second"));
    {
      zyb_call_scope nested;  // an export called by another stays within its call
      ASSERT_EQ(0, zyb_info("third"));
    }
    ASSERT_EQ(0, zyb_info("fourth"));
  }
  const std::string old_log = read_file(copy(1));
  EXPECT_NE(std::string::npos, old_log.find("first"));
  EXPECT_NE(std::string::npos, old_log.find("second"));
  const std::string log = log_text();
  EXPECT_LT(log.find("third"), log.find("fourth"));
  EXPECT_EQ(std::string::npos, log.find("second"));
  // A line outside a call is written at once.
  ASSERT_EQ(0, zyb_error("alone"));
  EXPECT_NE(std::string::npos, log_text().find("ERROR alone"));
}

TEST(ZybLogNames, CopyNamesSplitAtTheLastDotOfTheFileName) {
  EXPECT_EQ("logs/zyb.1.log", zyb_log_copy_name("logs/zyb.log", 1));
  EXPECT_EQ("a.b/zyb.12.txt", zyb_log_copy_name("a.b/zyb.txt", 12));
  EXPECT_EQ("a.b/zyb.3.log", zyb_log_copy_name("a.b/zyb", 3));
}

}  // namespace

namespace {

// A process that forks within a call: the call's lines are written once, by the process that made
// them; the child's own lines are written by the child.
TEST_F(ZybLog, LinesOfACallAreWrittenOnceAcrossAFork) {
  // A child that ends with exit and one that ends with _exit (which runs no destructor that could
  // write what the child still held).
  for (const bool quick_exit : {false, true}) {
    SCOPED_TRACE(quick_exit ? "_exit" : "exit");
    testcommon::flush_logs();
    unlink(log_path().c_str());
    {
      zyb_call_scope call;
      zyb_debug("made before the fork");
      pid_t child = fork();
      ASSERT_NE(-1, child);
      if (child == 0) {
        zyb_call_scope child_call;
        zyb_debug("made in the child");
        if (quick_exit) _exit(0);
        exit(0);
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = read_file(log_path());
    const size_t at = text.find("DEBUG made before the fork\n");
    EXPECT_NE(std::string::npos, at) << text;
    EXPECT_EQ(std::string::npos, text.find("DEBUG made before the fork\n", at + 1)) << text;
    EXPECT_NE(std::string::npos, text.find("DEBUG made in the child\n")) << text;
  }
}

}  // namespace
