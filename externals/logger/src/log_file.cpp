// File output of the log: preparing a log directory and the per-directory cross-process lock. The
// rotation of "engine.log" and the append of records are the process's log writer's (log_queue.cpp).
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
// The directory's lock file. Its name differs from the log's own files, so the rotation never
// moves or deletes it.
const char kLockFileName[] = "engine.log.lock";
// Log files are the owner's alone: records name the tokens, keys and operations used.
constexpr mode_t kLogFileMode = 0600;

bool is_directory(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

char *dup_string(const std::string &s) {
  char *out = static_cast<char *>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Whether nothing can be written in `dir`: a read-only file system, or a directory the process may
// not write. Another failure (a link or a FIFO planted at the lock's name) is no such case.
bool unwritable_dir(const char *dir) {
  if (access(dir, W_OK) == 0) return false;
  return errno == EROFS || errno == EACCES || errno == EPERM;
}

std::string path_in_dir(const char *dir, const char *name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

}  // namespace

int create_empty_file(const char *path) {
  for (int tries = 0; tries < 16; ++tries) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
    if (fd >= 0) return close(fd) == 0 ? 0 : -1;
    if (errno != EEXIST) return -1;
    struct stat st {};
    if (lstat(path, &st) == 0) return S_ISREG(st.st_mode) ? 0 : -1;
    // Made by another process and deleted by a third since: try again.
    if (errno != ENOENT) return -1;
  }
  return -1;
}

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
    // A directory where nothing can be written is the preparation's to report.
    const int err = errno;
    if (!unwritable_dir(dir)) {
      std::printf("ERROR: cannot open lock file '%s', errno = %i\n", mutex->name, err);
      std::fflush(stdout);
    }
    close_log_mutex(mutex);
    errno = err;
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
  // Whatever already stands at the name is kept: a file that is not a regular one (a FIFO, a
  // directory, a link) is never opened for writing, so its records are lost one by one as the
  // failure rule of a write says, and the token operations go on.
  struct stat st {};
  const bool made = lstat(path, &st) == 0 || create_empty_file(path) == 0;
  // Without its lock the directory could not be written safely; refuse it now rather than
  // failing every later record.
  ELOG_MUTEX *lock = made ? open_log_mutex(dir) : nullptr;
  if (lock == nullptr) {
    // A directory where nothing can be written (a read-only file system) needs no lock: nothing
    // will be written there. The handle goes without its file (every record is lost), and that
    // is said once on standard error; the token operations go on.
    const int err = errno;
    if (unwritable_dir(dir)) {
      std::fprintf(stderr, "ERROR: log directory '%s' cannot be written, errno = %i; no log file is kept\n", dir, err);
      std::fflush(stderr);
      *file = path;
      return kUnwritableLogDir;
    }
    std::free(path);
    return -1;
  }
  *file = path;
  *mutex = lock;
  return 0;
}

}  // namespace scrivet
