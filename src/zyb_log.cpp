// Core log: one text file, "zyb.log" in the log directory, rolled over by size into numbered
// copies (zyb.1.log newest ... zyb.N.log oldest).
//
// Lines join the process's log queue (libscrivet's log writer, shared with the engine log, so that
// the lines of both logs reach their files in the order they were made). The writer thread writes
// them within a few milliseconds, testing the size before each line and rolling the log over as
// if each line were written alone; the file is opened without following a link, must be a regular
// file and is made readable and writable by its owner only; lines that cannot be written go to the
// standard error stream. Lines made outside a call of the library's interface (the plug-in's own
// lines through zyb_info and zyb_error) are written before returning.
#include <dirent.h>
#include <openssl/err.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "log_queue.h"
#include "platform/filesys.h"
#include "platform/localtime.h"
#include "zyb_internal.h"

char zyb_log_dir[ZYB_LOG_DIR_MAX + 1] = ZYB_LOG_DEFAULT_DIR;
char zyb_log_path[ZYB_LOG_PATH_MAX + 1] = "";
int zyb_log_level = ZYB_LOG_DEBUG;
int zyb_log_max_size = ZYB_LOG_DEFAULT_MAX_SIZE;
int zyb_log_roll_count = ZYB_LOG_DEFAULT_ROLL_COUNT;

int zyb_log_result(const char *name, int result) {
  char number[16];
  snprintf(number, sizeof(number), "%d", result);
  zyb_debug_join({name, " result [", number, "]"});
  return result;
}

void zyb_log_reset_settings() {
  zyb_log_flush();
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

// The roll-over rule of the core log for the log writer: a file that exists and is larger than
// zyb_log_max_size is rolled over before the next line.
int core_log_needs_roll(long long size, size_t) {
  return size >= 0 && size > __atomic_load_n(&zyb_log_max_size, __ATOMIC_RELAXED) ? 1 : 0;
}

void core_log_roll(const char *path) { zyb_log_roll(path, __atomic_load_n(&zyb_log_roll_count, __ATOMIC_RELAXED)); }

const scrivet_roll_rule core_log_rule = {core_log_needs_roll, core_log_roll};

// The queue entry of the current log path, and that path.
int core_sink = -1;
char core_sink_path[ZYB_LOG_PATH_MAX + 1];

int core_log_sink() {
  if (core_sink >= 0 && strcmp(core_sink_path, zyb_log_path) == 0) return core_sink;
  if (core_sink >= 0) scrivet_sink_close(core_sink);
  core_sink = scrivet_sink_open(zyb_log_path, &core_log_rule);
  snprintf(core_sink_path, sizeof(core_sink_path), "%s", zyb_log_path);
  return core_sink;
}

// The library is unloaded or the process ends: its lines are written and its entry (whose rule
// is code of this library) is given back.
__attribute__((destructor)) void close_core_log_sink() {
  if (core_sink >= 0) scrivet_sink_close(core_sink);
  core_sink = -1;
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

void zyb_log_flush() { scrivet_flush(); }

void zyb_log_openssl_errors() {
  if (zyb_log_path[0] == '\0') {
    ERR_clear_error();
    return;
  }
  // OpenSSL's own line format, after the lines written so far and through the same file.
  ERR_print_errors_cb(
      [](const char *text, size_t len, void *) {
        zyb_log_append_text(text, len);
        return 1;
      },
      nullptr);
}

void zyb_log_append_text(const char *text, size_t len) {
  if (text == nullptr || len == 0) return;
  const int sink = core_log_sink();
  if (sink < 0 || scrivet_queue(sink, text, len) != 0) {
    fwrite(text, 1, len, stderr);
    fflush(stderr);
    return;
  }
  if (zyb_call.depth == 0) scrivet_flush();
}

namespace {

// The start of a line at `level` ("<time stamp> <label> ") into `line`; its length.
size_t line_head(char *line, int level) {
  size_t n = platform::format_local_time(line);
  line[n++] = ' ';
  memcpy(line + n, level_label(level), 5);
  n += 5;
  line[n++] = ' ';
  return n;
}

}  // namespace

int zyb_log_write(int level, const char *format, va_list args) {
  if (zyb_log_level > level) return 1;
  if (format == nullptr) return 1;

  char line[1024];
  const size_t head = line_head(line, level);
  const size_t room = sizeof(line) - head;
  size_t body;
  if (strchr(format, '%') == nullptr) {
    // A plain text ("func: zyb_sign", ...) needs no formatting.
    body = strlen(format);
    if (body < room - 1) memcpy(line + head, format, body);
  } else {
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(line + head, room, format, copy);
    va_end(copy);
    if (n < 0) return 0;
    body = static_cast<size_t>(n);
  }
  if (body < room - 1) {
    line[head + body] = '\n';
    zyb_log_append_text(line, head + body + 1);
    return 0;
  }
  // A long message: formatted again into a buffer of its size.
  std::string whole(line, head);
  whole.resize(head + body + 1);
  if (strchr(format, '%') == nullptr)
    memcpy(&whole[head], format, body);
  else
    vsnprintf(&whole[head], body + 1, format, args);
  whole[whole.size() - 1] = '\n';
  zyb_log_append_text(whole.data(), whole.size());
  return 0;
}

void zyb_debug_join(std::initializer_list<const char *> parts) {
  if (zyb_log_level > ZYB_LOG_DEBUG) return;
  // Put together on the stack; a line too long for it goes through a string.
  char line[512];
  const size_t head = line_head(line, ZYB_LOG_DEBUG);
  size_t n = head;
  for (const char *part : parts) {
    const char *text = part != nullptr ? part : "(null)";
    const size_t len = strlen(text);
    if (n + len + 1 > sizeof(line)) {
      std::string whole(line, head);
      for (const char *each : parts) whole += each != nullptr ? each : "(null)";
      whole += '\n';
      zyb_log_append_text(whole.data(), whole.size());
      return;
    }
    memcpy(line + n, text, len);
    n += len;
  }
  line[n++] = '\n';
  zyb_log_append_text(line, n);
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
