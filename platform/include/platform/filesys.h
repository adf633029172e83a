// File-system services: renames that never replace, directory creation, file tests and an
// exclusive cross-process lock on a lock file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Renames `from` to `to` only when `to` does not exist (renameat2 RENAME_NOREPLACE, falling back
// to link+unlink on file systems without it). 0 on success, -1 with errno set.
int rename_noreplace(const char *from, const char *to);

// Creates one directory level with mode 0777 (less the umask). Succeeds when it already exists
// as a directory, also when another process creates it at the same moment. 0 or -1 with errno.
int make_dir(const char *path);

// True when `path` exists (any kind of file).
bool path_exists(const char *path);
// True when `path` is a regular file (following links).
bool is_regular_file(const char *path);
// Opens `path` for reading only when it is a regular file (following links), without waiting: a
// FIFO at the name would otherwise stall the open for ever. Null for anything else.
FILE *open_regular_file(const char *path);
// Size of a file in bytes, or -1 when it cannot be examined.
int64_t file_size(const char *path);
// Absolute form of `path` ("" on failure); the path need not exist: a relative one is joined to
// the current directory, "." and ".." are folded lexically.
std::string absolute_path(const char *path);
// The process's current directory, or "" when it cannot be read.
std::string current_dir();

// A folder for the user's lock files that no other user can reach: $XDG_RUNTIME_DIR when it is
// set to an absolute path of a directory (not a link) that the process's user owns with mode
// 0700; else the folder ".zyb" in the user's home folder, made with mode 0700 when missing and
// taken only when it is a directory of the user's without group or other rights. "" (errno set)
// when there is none.
std::string private_runtime_dir();

// An exclusive lock held through an open lock file (flock). The kernel drops the lock of a
// process that dies, so an abandoned lock is simply acquired by the next waiter.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  // Opens the lock file, creating it with mode 0600 less the umask; an existing file keeps its
  // mode. false (errno set) on failure, also when `path` is a symbolic link or anything but a
  // regular file.
  bool open(const char *path);
  bool is_open() const { return fd_ >= 0; }
  // Blocks until the lock is held. false on failure.
  bool lock();
  void unlock();
  void close();

 private:
  int fd_ = -1;
};

}  // namespace platform
