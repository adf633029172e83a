// Helpers shared by the log library's tests: scratch folders, file access, captured output.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "logger.h"

namespace logtest {

// A fresh, empty folder under TEST_WORK_DIR named after the running test.
std::string fresh_dir();
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
bool exists(const std::string &path);
int64_t size_of(const std::string &path);
// Lines of a text, each with its "\n" removed; a last piece without "\n" is kept as well.
std::vector<std::string> split_lines(const std::string &text);
// "elog_" and the hex of the first 8 MD5 bytes of `dir`, computed by OpenSSL.
std::string lock_name_of(const std::string &dir);
// Path of the lock file for `dir`.
std::string lock_path_of(const std::string &dir);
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
