// Core log: one text file, "zyb.log" in the log directory, rolled over by size into numbered
// copies (zyb.1.log newest ... zyb.N.log oldest).
//
// The file is kept open between lines. Before each write the path is looked at once (lstat): when
// it names another file than the one kept open (another process rolled the log over, someone moved
// or deleted it) the file is opened again, so that lines always go to the file the path names. It
// is opened without following a link, must be a regular file and is made readable and writable by
// its owner only.
//
// Within a call of the library's interface (zyb_call_scope) the lines are gathered and written
// together when the call returns, one status call and one write for the whole call; the size test
// before each line and the roll-over keep their order, so the files receive the same lines as with
// one write per line. Lines outside a call (the plug-in's own lines through zyb_info and
// zyb_error) are written at once.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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

zyb_call_state zyb_call;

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

// Lines gathered within a call are written at the latest when they reach this size.
const size_t kPendingMax = 64 * 1024;
// Log files are the owner's alone: lines name tokens, keys, files and operations.
const mode_t kLogFileMode = 0600;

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

// The log file kept open between writes, and the identity it had when opened.
struct open_log {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  void close_file() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Opens `p` for appending (made owner-only when missing); a link, a FIFO or anything but a
  // regular file is refused without being followed or waited for. false when it cannot be opened.
  bool open_file(const char *p) {
    close_file();
    int f = open(p, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, kLogFileMode);
    if (f < 0) return false;
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(f);
      return false;
    }
    fd = f;
    path = p;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
  }
  // Whether the file kept open is the one that `st` (the path looked at now) shows.
  bool is(const struct stat &st) const { return fd >= 0 && st.st_dev == dev && st.st_ino == ino; }
};

open_log log_file;
// Lines of the current call not yet written, and the path they were made for. Made once and never
// released: lines may still be written while the process ends.
std::string *pending = nullptr;
std::string pending_path;

std::string &pending_lines() {
  if (pending == nullptr) pending = new std::string();
  return *pending;
}

bool write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes `len` bytes of lines to the log file at `path` (opened again when the path, as `st`
// shows it, names another file than the one kept open; `present` false: nothing is there); to the
// standard error stream when it cannot be opened.
void write_lines(const char *path, bool present, const struct stat &st, const char *data, size_t len) {
  if (len == 0) return;
  if (!present || !log_file.is(st) || log_file.path != path) log_file.open_file(path);
  if (log_file.fd < 0 || !write_all(log_file.fd, data, len)) {
    // The next write opens the file afresh.
    log_file.close_file();
    fwrite(data, 1, len, stderr);
    fflush(stderr);
  }
}

// Writes gathered lines (each ending in "\n") to the log at `path` in order, testing the size
// before each line as if each were written alone: a file above zyb_log_max_size is rolled over
// before the next line, and a roll-over that fails is tried again at the following line.
void write_batch(const char *path, const std::string &lines) {
  if (lines.empty()) return;
  if (path[0] == '\0') {
    fwrite(lines.data(), 1, lines.size(), stderr);
    fflush(stderr);
    return;
  }
  struct stat st {};
  bool present = lstat(path, &st) == 0;
  bool exists = present;
  int64_t size = exists ? static_cast<int64_t>(st.st_size) : 0;
  size_t chunk_start = 0;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    end = end == std::string::npos ? lines.size() : end + 1;
    if (exists && size > zyb_log_max_size) {
      write_lines(path, present, st, lines.data() + chunk_start, at - chunk_start);
      chunk_start = at;
      log_file.close_file();
      zyb_log_roll(path, zyb_log_roll_count);
      present = lstat(path, &st) == 0;
      exists = present;
      size = exists ? static_cast<int64_t>(st.st_size) : 0;
    }
    // The line goes to the file the path names; a missing file is made by the write.
    size += static_cast<int64_t>(end - at);
    exists = true;
    at = end;
  }
  write_lines(path, present, st, lines.data() + chunk_start, lines.size() - chunk_start);
}

// Lines gathered but not yet written when the process ends still reach the file.
__attribute__((destructor)) void flush_at_exit() { zyb_log_flush(); }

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

void zyb_log_flush() {
  if (pending == nullptr || pending->empty()) return;
  // Taken out first: nothing written here may come back to the lines being written.
  std::string lines;
  lines.swap(*pending);
  write_batch(pending_path.c_str(), lines);
}

void zyb_log_append_text(const char *text, size_t len) {
  if (text == nullptr || len == 0) return;
  std::string &lines = pending_lines();
  if (!lines.empty() && pending_path != zyb_log_path) zyb_log_flush();
  pending_path = zyb_log_path;
  lines.append(text, len);
  if (zyb_call.depth == 0 || lines.size() >= kPendingMax) zyb_log_flush();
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
  std::string line(platform::kTimeStampSize + 8, '\0');
  line.resize(line_head(&line[0], ZYB_LOG_DEBUG));
  for (const char *part : parts) line += part != nullptr ? part : "(null)";
  line += '\n';
  zyb_log_append_text(line.data(), line.size());
}

namespace {

// The engine's command that holds (1) or writes (0) its log records; an engine without it (a
// CSP engine) is not asked.
void engine_log_batch(ENGINE *engine, long on) { ENGINE_ctrl_cmd(engine, "LOG_BATCH", on, nullptr, nullptr, 1); }

}  // namespace

void zyb_call_hold_engine_log(ENGINE *engine) {
  if (engine == nullptr || zyb_call.depth == 0) return;
  for (int i = 0; i < zyb_call.held_count; ++i)
    if (zyb_call.held_logs[i] == engine) return;
  if (zyb_call.held_count == static_cast<int>(sizeof(zyb_call.held_logs) / sizeof(zyb_call.held_logs[0]))) return;
  engine_log_batch(engine, 1);
  zyb_call.held_logs[zyb_call.held_count++] = engine;
}

void zyb_call_release_engine_log(ENGINE *engine) {
  for (int i = 0; i < zyb_call.held_count; ++i) {
    if (zyb_call.held_logs[i] != engine) continue;
    engine_log_batch(engine, 0);
    zyb_call.held_logs[i] = zyb_call.held_logs[--zyb_call.held_count];
    return;
  }
}

zyb_call_scope::zyb_call_scope() { ++zyb_call.depth; }

zyb_call_scope::~zyb_call_scope() {
  if (--zyb_call.depth > 0) return;
  // The call returns: what it selected is selected again by the next call, and its lines (and
  // those the engines held) go out.
  zyb_call.polled = false;
  zyb_call.defaulted = nullptr;
  zyb_call.selected = nullptr;
  zyb_call.depth = 0;
  while (zyb_call.held_count > 0) zyb_call_release_engine_log(zyb_call.held_logs[0]);
  zyb_log_flush();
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
