/*
 * Wraps POSIX calls into small file-system services that report failure by -1, false, null or an
 * empty string, mostly with errno set. private_runtime_dir combines home_dir with owner_only_dir,
 * which accepts a directory only by lstat, so a link in its place is refused. FileLock owns one
 * descriptor in fd_: open must succeed before lock can, and close, the destructor and a new open
 * all close the descriptor and so drop the lock taken through it.
 */
#include "platform/filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

int rename_noreplace(const char *from, const char *to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL or ENOSYS, the answers of a kernel or file system without the flag, lead to the
  // fallback; EEXIST for an existing target ends here with -1.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: link refuses an existing target just the same.
  if (link(from, to) != 0) return -1;
  // Should the old name fail to go, the new link is removed so the file keeps one name; errno is
  // saved because that cleanup unlink may overwrite it.
  if (unlink(from) != 0) {
    int saved = errno;
    unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

int make_dir(const char *path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (mkdir(path, 0777) == 0) return 0;
  if (errno == EEXIST) {
    struct stat st {};
    // stat follows links, so a link to a directory also counts as success; errno is reset to
    // EEXIST because a failed stat would have replaced it.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = EEXIST;
  }
  return -1;
}

bool path_exists(const char *path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link still counts as existing.
  return path != nullptr && lstat(path, &st) == 0;
}

bool is_regular_file(const char *path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

FILE *open_regular_file(const char *path) {
  if (path == nullptr) return nullptr;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  FILE *file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return file;
}

int64_t file_size(const char *path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    // The buffer doubles on ERANGE, 4096 then 8192 then 16384 and so on; any other error gives an
    // empty string.
    if (getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string absolute_path(const char *path) {
  if (path == nullptr) return "";
  std::string whole;
  if (path[0] == '/') {
    whole = path;
  } else {
    whole = current_dir();
    if (whole.empty()) return "";
    whole += "/";
    whole += path;
  }
  // Fold ".", ".." and repeated slashes lexically.
  std::vector<std::string> parts;
  std::string::size_type i = 0;
  // Using <= lets the segment after the final slash be read. Example: "/a/./b/../c//" gives a,
  // then b, then ".." drops b, then c, so the result is "/a/c"; ".." at the root is dropped, and
  // links are never resolved.
  while (i <= whole.size()) {
    std::string::size_type j = whole.find('/', i);
    if (j == std::string::npos) j = whole.size();
    std::string part = whole.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

namespace {

// True when `path` is a directory (not a link) of the process's user that no one else can reach.
bool owner_only_dir(const std::string &path, bool exactly_0700) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  // With exactly_0700 the permission bits, set-id and sticky bits included, must be exactly 0700;
  // otherwise only the group and other bits must be clear, so 0500 passes too. A failed lstat
  // keeps its own errno.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (exactly_0700 ? mode != 0700 : (mode & 077) != 0)) {
    errno = EPERM;
    return false;
  }
  return true;
}

std::string home_dir() {
  const char *home = secure_getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buf(16384);
  struct passwd pw {
  }, *found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
      pw.pw_dir[0] == '/')
    return pw.pw_dir;
  return "";
}

}  // namespace

std::string private_runtime_dir() {
  const char *runtime = secure_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && owner_only_dir(runtime, true)) return runtime;
  const std::string home = home_dir();
  if (home.empty()) {
    errno = ENOENT;
    return "";
  }
  const std::string own = home + "/.zyb";
  if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return owner_only_dir(own, false) ? own : "";
}

FileLock::~FileLock() { close(); }

bool FileLock::open(const char *path) {
  close();
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // A symbolic link is refused (O_NOFOLLOW) rather than followed to a file of someone's
  // choosing, and the mode is never changed: the lock file is the owner's alone. O_NONBLOCK
  // keeps a FIFO planted at the path from stalling the open; it is refused just below.
  int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  fd_ = fd;
  return true;
}

bool FileLock::lock() {
  if (fd_ < 0) return false;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void FileLock::unlock() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

void FileLock::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace platform
