// File output of the log: preparing a log directory, the per-directory cross-process lock, the
// rotation of "engine.log" and the append of one record to the file a handle keeps open.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "elog_internal.h"

namespace scrivet {
namespace {

const char kLogFileName[] = "engine.log";
const char kCompleted1[] = "completed_log_1.txt";
const char kCompleted2[] = "completed_log_2.txt";
// The directory's lock file. Its name differs from the log's own files, so the rotation never
// moves or deletes it.
const char kLockFileName[] = "engine.log.lock";
// Log files are the owner's alone: records name the tokens, keys and operations used.
constexpr mode_t kLogFileMode = 0600;
// The current file is rotated before an append that would bring it to this size.
constexpr int64_t kRotateSize = 0x100000;

bool is_directory(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

char *dup_string(const std::string &s) {
  char *out = static_cast<char *>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

std::string path_in_dir(const char *dir, const char *name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

// Creates `path` empty when it does not exist. An existing file is never truncated: another
// process may have created it a moment ago and written records into it.
int create_empty_file(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    if (errno == EEXIST && platform::is_regular_file(path)) return 0;
    return -1;
  }
  return close(fd) == 0 ? 0 : -1;
}

// Moves the current file to the completed files and starts a new empty one. With both
// completed files present the older one is dropped.
int prepare_log_file(const ELOG_CTX *ctx) {
  const std::string p1 = path_in_dir(ctx->dir, kCompleted1);
  const std::string p2 = path_in_dir(ctx->dir, kCompleted2);
  const char *current = ctx->file;
  // Only a file that is really there is moved; otherwise deleting the oldest completed file
  // would lose it for nothing.
  if (platform::is_regular_file(current)) {
    const bool have1 = platform::is_regular_file(p1.c_str());
    const bool have2 = platform::is_regular_file(p2.c_str());
    if (have1 && have2) {
      if (unlink(p1.c_str()) != 0) return -1;
      if (platform::rename_noreplace(p2.c_str(), p1.c_str()) != 0) return -1;
      if (platform::rename_noreplace(current, p2.c_str()) != 0) return -1;
    } else if (have1) {
      if (platform::rename_noreplace(current, p2.c_str()) != 0) return -1;
    } else {
      if (platform::rename_noreplace(current, p1.c_str()) != 0) return -1;
    }
  }
  return create_empty_file(current);
}

// Opens "engine.log" for appending, creating it owner-only when it is missing, and notes its
// identity. A symbolic link or anything but a regular file at the path is refused, never
// followed; O_NONBLOCK keeps a FIFO planted there from stalling the open.
int open_log_file(ELOG_CTX *ctx) {
  int fd =
      open(ctx->file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  ctx->fd = fd;
  ctx->file_dev = st.st_dev;
  ctx->file_ino = st.st_ino;
  return 0;
}

// Writes the whole record to the open file (O_APPEND: at its end, whoever else writes it).
int append_record(int fd, const char *record, size_t len) {
  const char *p = record;
  size_t left = len;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const char *what = "Unexpected error!";
      if (errno == EBADF) {
        what = "Bad file descriptor!";
      } else if (errno == EINVAL) {
        what = "Invalid parameter: buffer was NULL!";
      } else if (errno == ENOSPC) {
        what = "No space left on device!";
      }
      std::perror(what);
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

char *make_absolute_dir(const char *dir) {
  if (dir == nullptr || std::strlen(dir) < 2) return nullptr;
  if (dir[0] == '/') return dup_string(dir);
  std::string cwd = platform::current_dir();
  if (cwd.empty()) return nullptr;
  if (cwd.back() != '/') cwd += '/';
  cwd += dir;
  return dup_string(cwd);
}

int make_dir_path(const char *dir) {
  const size_t len = std::strlen(dir);
  if (len > kMaxPath) {
    std::printf("ERROR: Cannot create dir '%s' : path too long\n", dir);
    std::fflush(stdout);
    return -1;
  }
  // Walk the components; the root "/" itself is never created.
  char prefix[kMaxPath + 1];
  for (size_t i = 1; i <= len; ++i) {
    if (i != len && dir[i] != '/') continue;
    std::memcpy(prefix, dir, i);
    prefix[i] = '\0';
    if (is_directory(prefix)) continue;
    // make_dir also succeeds when another process creates the same level at this moment.
    if (platform::make_dir(prefix) != 0) {
      int err = errno;
      if (err == EACCES) {
        std::printf("ERROR: coudn't create directory '%s'. Access is denied\n", prefix);
      } else {
        std::printf("ERROR: coudn't create directory '%s', errno = %i\n", prefix, err);
      }
      std::fflush(stdout);
      return -1;
    }
  }
  return 0;
}

ELOG_MUTEX *open_log_mutex(const char *dir) {
  ELOG_MUTEX *mutex = new (std::nothrow) ELOG_MUTEX;
  if (mutex == nullptr) return nullptr;
  mutex->name = dup_string(path_in_dir(dir, kLockFileName));
  if (mutex->name == nullptr) {
    close_log_mutex(mutex);
    return nullptr;
  }
  // The lock file lives in the directory it guards: only those who may write there can take
  // it, and every spelling of the directory reaches the same file. Anything but a regular file
  // at its name (a directory, a symbolic link, a FIFO) is refused, never followed or changed.
  if (!mutex->handle.open(mutex->name)) {
    std::printf("ERROR: cannot open lock file '%s', errno = %i\n", mutex->name, errno);
    std::fflush(stdout);
    close_log_mutex(mutex);
    return nullptr;
  }
  return mutex;
}

void close_log_mutex(ELOG_MUTEX *mutex) {
  if (mutex == nullptr) return;
  mutex->handle.close();
  std::free(mutex->name);
  delete mutex;
}

int prepare_log_dir(const char *dir, char **file, ELOG_MUTEX **mutex) {
  *file = nullptr;
  *mutex = nullptr;
  if (!is_directory(dir) && make_dir_path(dir) != 0) return -1;
  char *path = dup_string(path_in_dir(dir, kLogFileName));
  if (path == nullptr) return -1;
  if (!platform::is_regular_file(path) && create_empty_file(path) != 0) {
    std::free(path);
    return -1;
  }
  // Without its lock the directory could not be written safely; refuse it now rather than
  // failing every later record.
  ELOG_MUTEX *lock = open_log_mutex(dir);
  if (lock == nullptr) {
    std::free(path);
    return -1;
  }
  *file = path;
  *mutex = lock;
  return 0;
}

void close_log_file(ELOG_CTX *ctx) {
  if (ctx->fd >= 0) {
    close(ctx->fd);
    ctx->fd = -1;
  }
}

int write_to_log_file(ELOG_CTX *ctx, const char *record) {
  const size_t end = std::strlen(record);
  return write_records_to_log_file(ctx, record, &end, 1);
}

int write_records_to_log_file(ELOG_CTX *ctx, const char *text, const size_t *ends, size_t count) {
  if (ctx->mutex == nullptr || ctx->file == nullptr || ctx->dir == nullptr) return -1;
  if (count == 0) return 0;
  if (!ctx->mutex->handle.lock()) return -1;
  // What the path names now. Another process or handle may have rotated the file (renamed it
  // away and made a new one) or someone may have deleted it since this handle's last write:
  // then the file kept open is not the log any more and is dropped. A missing file counts as
  // empty: it is created again below.
  struct stat st {};
  const bool present = lstat(ctx->file, &st) == 0;
  if (ctx->fd >= 0 && (!present || st.st_dev != ctx->file_dev || st.st_ino != ctx->file_ino)) {
    close_log_file(ctx);
  }
  int64_t size = present ? static_cast<int64_t>(st.st_size) : 0;
  int rc = 0;
  // Records [chunk, i) wait for one write; a rotation writes them first.
  size_t chunk = 0;
  size_t start = 0;
  auto write_chunk = [&](size_t upto) {
    const size_t from = chunk == 0 ? 0 : ends[chunk - 1];
    const size_t to = upto == 0 ? 0 : ends[upto - 1];
    chunk = upto;
    if (to == from) return;
    if (ctx->fd < 0 && open_log_file(ctx) != 0) {
      rc = -1;
      return;
    }
    if (append_record(ctx->fd, text + from, to - from) != 0) {
      // Open the file afresh for the next record.
      close_log_file(ctx);
      rc = -1;
    }
  };
  for (size_t i = 0; i < count; start = ends[i], ++i) {
    const int64_t len = static_cast<int64_t>(ends[i] - start);
    if (size + len >= kRotateSize) {
      write_chunk(i);
      close_log_file(ctx);
      if (prepare_log_file(ctx) != 0) {
        std::perror("prepare_log_file");
        // This record is lost, as its own write would have failed; the next one tries again.
        rc = -1;
        chunk = i + 1;
        struct stat now {};
        size = lstat(ctx->file, &now) == 0 ? static_cast<int64_t>(now.st_size) : 0;
        continue;
      }
      size = 0;
    }
    size += len;
  }
  write_chunk(count);
  ctx->mutex->handle.unlock();
  return rc;
}

}  // namespace scrivet
