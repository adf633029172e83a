// Helpers shared by the log library's tests: scratch folders, file access, captured output.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "logger.h"
#include "test_common.h"

namespace logtest {

// A fresh, empty folder under TEST_WORK_DIR named after the running test.
std::string fresh_dir();
using testcommon::read_file;
using testcommon::write_file;
bool exists(const std::string &path);
int64_t size_of(const std::string &path);
// Lines of a text, each with its "\n" removed; a last piece without "\n" is kept as well.
std::vector<std::string> split_lines(const std::string &text);
// Path of the lock file for `dir`: "engine.log.lock" inside it.
std::string lock_path_of(const std::string &dir);
// The lock file that earlier builds used for `dir`: "/tmp/elog_" and the hex of the first 8 MD5
// bytes of the directory text (computed by OpenSSL), ".lock". Any local user could hold it.
std::string former_tmp_lock_path_of(const std::string &dir);
// Permission bits of `path` (lstat: a link's own), or -1 when it does not exist.
int mode_of(const std::string &path);
// Paths of the files in or below `dir` that this process holds open, lock files left out (a file
// renamed since it was opened shows under its new name, a deleted one with " (deleted)").
std::vector<std::string> open_files_in(const std::string &dir);
// The lines of a hex dump of `data` as the log writes them: upper-case byte pairs separated by
// blanks, 16 a line, each line ending with "\n".
std::string hex_lines_of(const std::vector<unsigned char> &data);
// `size` bytes of earlier records in a log: 'o's ending in a line break, as a log that a writer
// finished ends.
std::string earlier_records(size_t size);
// Regular expression text of a record time stamp.
extern const char kStampRe[];

// Runs `fn` with standard output captured and returns what it printed.
template <typename F>
std::string capture_stdout(F fn);

}  // namespace logtest

#include <gtest/gtest.h>

template <typename F>
std::string logtest::capture_stdout(F fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}
