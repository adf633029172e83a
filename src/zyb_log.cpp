// Core log: one text file, "zyb.log" in the log directory, opened and closed for every line and
// rolled over by size into numbered copies (zyb.1.log newest ... zyb.N.log oldest).
#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/filesys.h"
#include "platform/localtime.h"
#include "zyb_internal.h"

char zyb_log_dir[ZYB_LOG_DIR_MAX + 1] = ZYB_LOG_DEFAULT_DIR;
char zyb_log_path[ZYB_LOG_PATH_MAX + 1] = "";
int zyb_log_level = ZYB_LOG_DEBUG;
int zyb_log_max_size = ZYB_LOG_DEFAULT_MAX_SIZE;
int zyb_log_roll_count = ZYB_LOG_DEFAULT_ROLL_COUNT;

int zyb_log_result(const char *name, int result) {
  zyb_debug("%s result [%d]", name, result);
  return result;
}

void zyb_log_reset_settings() {
  snprintf(zyb_log_dir, sizeof(zyb_log_dir), "%s", ZYB_LOG_DEFAULT_DIR);
  zyb_log_path[0] = '\0';
  zyb_log_level = ZYB_LOG_DEBUG;
  zyb_log_max_size = ZYB_LOG_DEFAULT_MAX_SIZE;
  zyb_log_roll_count = ZYB_LOG_DEFAULT_ROLL_COUNT;
}

namespace {

// Splits a log path at the last "." of its file name into base and extension (".log" when the
// file name has none).
void split_log_path(const std::string &path, std::string &base, std::string &ext) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    base = path;
    ext = ".log";
  } else {
    base = path.substr(0, dot);
    ext = path.substr(dot);
  }
}

// Numbers k of the existing copies "<base>.<k><ext>" with 1 <= k <= max_k, highest first. Found
// by listing the directory, so the cost does not depend on the configured roll count.
std::vector<long long> existing_copies(const std::string &base, const std::string &ext, long long max_k) {
  std::vector<long long> found;
  size_t slash = base.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : base.substr(0, slash));
  std::string prefix = (slash == std::string::npos ? base : base.substr(slash + 1)) + ".";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (struct dirent *entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name.size() <= prefix.size() + ext.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (digits.empty() || digits.size() > 10 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    long long k = std::stoll(digits);
    if (k >= 1 && k <= max_k) found.push_back(k);
  }
  closedir(d);
  std::sort(found.rbegin(), found.rend());
  return found;
}

const char *level_label(int level) {
  switch (level) {
    case ZYB_LOG_DEBUG:
      return "DEBUG";
    case ZYB_LOG_INFO:
      return "INFO ";
    default:
      return "ERROR";
  }
}

}  // namespace

std::string zyb_log_copy_name(const char *path, long long k) {
  std::string base, ext;
  split_log_path(path, base, ext);
  return base + "." + std::to_string(k) + ext;
}

void zyb_log_roll(const char *path, int roll_count) {
  if (path == nullptr || *path == '\0') return;
  std::string base, ext;
  split_log_path(path, base, ext);
  if (roll_count >= 1) {
    std::string oldest = zyb_log_copy_name(path, roll_count);
    if (platform::path_exists(oldest.c_str())) unlink(oldest.c_str());
    // Shift the existing copies up by one, highest first, so that no rename meets a copy that
    // is still in place. Missing numbers are simply not there to move.
    for (long long k : existing_copies(base, ext, static_cast<long long>(roll_count) - 1)) {
      std::string from = zyb_log_copy_name(path, k);
      std::string to = zyb_log_copy_name(path, k + 1);
      if (platform::rename_noreplace(from.c_str(), to.c_str()) != 0) {
        if (errno == ENOENT && !platform::path_exists(from.c_str())) continue;  // gone meanwhile
        return;  // the log keeps its name and keeps growing
      }
    }
  }
  platform::rename_noreplace(path, zyb_log_copy_name(path, 1).c_str());
}

int zyb_log_write(int level, const char *format, va_list args) {
  if (zyb_log_level > level) return 1;
  if (format == nullptr) return 1;

  platform::LocalTime t = platform::local_time_now();
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
           t.second, t.millisecond);

  if (zyb_log_path[0] != '\0') {
    int64_t size = platform::file_size(zyb_log_path);
    if (size >= 0 && size > zyb_log_max_size) zyb_log_roll(zyb_log_path, zyb_log_roll_count);
  }

  FILE *out = zyb_log_path[0] != '\0' ? fopen(zyb_log_path, "a") : nullptr;
  FILE *target = out != nullptr ? out : stderr;
  fprintf(target, "%s %s ", stamp, level_label(level));
  vfprintf(target, format, args);
  fputs("\n", target);
  if (out != nullptr) fclose(out);
  else fflush(stderr);
  return 0;
}

int zyb_debug(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = zyb_log_write(ZYB_LOG_DEBUG, format, args);
  va_end(args);
  return rc;
}

int zyb_info(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = zyb_log_write(ZYB_LOG_INFO, format, args);
  va_end(args);
  return rc;
}

int zyb_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = zyb_log_write(ZYB_LOG_ERROR, format, args);
  va_end(args);
  return rc;
}
