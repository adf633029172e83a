/*
 * Helpers for the log library's tests that hold no state of their own. Each test first takes a
 * scratch folder from fresh_dir, which must run inside a gtest test because it reads the current
 * test's info. The other helpers stat paths (giving -1 when they are absent), split and build
 * texts in the shapes the log writes, derive lock file paths, and list this process's open files
 * from /proc/self/fd.
 */
#include "log_test_util.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace logtest {

const char kStampRe[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

std::string fresh_dir() {
  const char *base = getenv("TEST_WORK_DIR");
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  // Parameterized tests have a '/' in their names, so "Suite.Case/0" becomes "Suite.Case_0" and
  // stays one folder.
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char &c : name) {
    if (c == '/') c = '_';
  }
  std::string dir = std::string(base != nullptr ? base : "/tmp") + "/scrivet/" + name;
  // Files left by an earlier run are removed first, so every test starts from an empty folder.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

int64_t size_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty text gives no lines, and "a\nb\n" gives "a" and "b" with no empty third line.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string hex_lines_of(const std::vector<unsigned char> &data) {
  std::string text;
  for (size_t at = 0; at < data.size(); at += 16) {
    // 20 bytes give one line of 16 pairs and one of 4.
    const size_t n = std::min<size_t>(16, data.size() - at);
    text += testcommon::to_hex(data.data() + at, n, testcommon::HexCase::kUpper, " ") + "\n";
  }
  return text;
}

std::string earlier_records(size_t size) {
  std::string text(size, 'o');
  // A size of 0 gives an empty text with no line break.
  if (size > 0) text.back() = '\n';
  return text;
}

std::string lock_path_of(const std::string &dir) { return dir + "/engine.log.lock"; }

std::string former_tmp_lock_path_of(const std::string &dir) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest covers the directory text exactly as given, without a terminator, and only its
  // first 8 bytes are kept.
  EVP_Digest(dir.data(), dir.size(), digest, &len, EVP_md5(), nullptr);
  return "/tmp/elog_" + testcommon::to_hex(digest, 8) + ".lock";
}

int mode_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::vector<std::string> open_files_in(const std::string &dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  // The links in /proc hold resolved paths, so the folder is resolved the same way before its
  // prefix is compared.
  const std::string real_dir = std::filesystem::weakly_canonical(dir, ec).string();
  const std::string prefix = real_dir + "/";
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.compare(0, prefix.size(), prefix) == 0 &&
        std::filesystem::path(target).filename() != "engine.log.lock") {
      paths.push_back(target);
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace logtest
