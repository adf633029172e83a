/*
 * Test controls for the software token, kept as files in a store folder. The control file holds
 * removed slots, forced return values per function, a 32-byte nonce, removal counts and slot
 * descriptions. An events file holds a first-in first-out queue of slot numbers. Writers hold
 * DirLock, an exclusive flock on .lock, then replace the whole file through a temporary file and
 * rename. Each successful replacement raises a shared memory-mapped counter in .changes, so
 * readers holding a ChangeCount can tell whether anything changed since their last look.
 */
#include "control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace softgost_ctl {

// 0 when no failure is set for the function.
unsigned long Controls::failure(const std::string &function) const {
  auto it = fail.find(function);
  return it == fail.end() ? 0 : it->second;
}

std::string control_path(const std::string &dir) { return dir + "/control"; }
std::string events_path(const std::string &dir) { return dir + "/events"; }
std::string lock_path(const std::string &dir) { return dir + "/.lock"; }
std::string changes_path(const std::string &dir) { return dir + "/.changes"; }

std::string store_dir_from_env() {
  const char *d = getenv("SOFTGOST_DIR");
  return d ? std::string(d) : std::string();
}

// Base 0 accepts "16", "0x10" and "010" (octal). Empty text, trailing characters and out-of-range
// values (errno set) are refused.
static bool parse_ulong(const std::string &s, unsigned long &out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (errno || !end || *end) return false;
  out = v;
  return true;
}

static bool parse_hex(const std::string &s, std::vector<uint8_t> &out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v;
    if (sscanf(s.substr(i, 2).c_str(), "%2x", &v) != 1) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Each line is a key and its arguments, and '#' starts a comment. Unknown keys and malformed lines
// are ignored. A later line for the same slot or function replaces an earlier one. For example,
// "fail C_Login 0xa0" sets fail["C_Login"] to 0xa0.
Controls parse(const std::string &text) {
  Controls c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream ls(line);
    std::string key;
    if (!(ls >> key)) continue;
    unsigned long slot, rv;
    std::string a, b;
    if (key == "removed") {
      if (ls >> a && parse_ulong(a, slot)) c.removed.insert(slot);
    } else if (key == "fail") {
      if (ls >> a >> b && parse_ulong(b, rv)) c.fail[a] = rv;
    } else if (key == "nonce") {
      std::vector<uint8_t> k;
      // The nonce is accepted only as exactly 64 hex digits (32 bytes).
      if (ls >> a && parse_hex(a, k) && k.size() == 32) c.nonce = k;
    } else if (key == "removals") {
      if (ls >> a >> b && parse_ulong(a, slot) && parse_ulong(b, rv)) c.removals[slot] = rv;
    } else if (key == "description") {
      if (ls >> a && parse_ulong(a, slot)) {
        // The description is the rest of the line with leading blanks stripped, so it may contain
        // spaces.
        std::getline(ls, b);
        size_t start = b.find_first_not_of(" \t");
        c.description[slot] = start == std::string::npos ? "" : b.substr(start);
      }
    }
  }
  return c;
}

// Writes the same syntax parse reads, with fail values in hex. A nonce that is not 32 bytes long
// is left out, as parse would refuse it.
std::string format(const Controls &c) {
  std::ostringstream out;
  out << "# software token test controls\n";
  for (auto s : c.removed) out << "removed " << s << "\n";
  for (auto &f : c.fail) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%lx", f.second);
    out << "fail " << f.first << " " << buf << "\n";
  }
  if (c.nonce.size() == 32) {
    out << "nonce ";
    char buf[3];
    for (auto b : c.nonce) {
      snprintf(buf, sizeof buf, "%02x", b);
      out << buf;
    }
    out << "\n";
  }
  for (auto &r : c.removals) out << "removals " << r.first << " " << r.second << "\n";
  for (auto &d : c.description) out << "description " << d.first << " " << d.second << "\n";
  return out.str();
}

bool read_file(const std::string &path, std::string &out) {
  out.clear();
  FILE *f = fopen(path.c_str(), "rb");
  // A missing file is success with empty text, so an absent control or events file means no
  // controls or no events. Other open errors and read errors return false.
  if (!f) return errno == ENOENT;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool write_file_atomic(const std::string &path, const std::string &data) {
  // The pid in the temporary name keeps processes writing the same file from sharing one temporary
  // file.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(w);
  }
  // rename replaces the target in one step, so readers see either the old or the new whole file.
  // On any failure the temporary file is removed and the target is left as it was.
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  const size_t slash = path.rfind('/');
  // A path without '/' belongs to the current folder.
  note_change(slash == std::string::npos ? std::string(".") : path.substr(0, slash));
  return true;
}

ChangeCount::~ChangeCount() { detach(); }

// Maps the 8-byte count in .changes, shared by every process that maps it. O_NOFOLLOW and S_ISREG
// refuse a symlink or non-regular file. The descriptor can be closed because the mapping outlives
// it. Device and inode are kept for current().
bool ChangeCount::attach(const std::string &dir) {
  detach();
  if (dir.empty()) return false;
  int fd = open(changes_path(dir).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // Room for the count; a shorter file (just made) is zero-filled up to it.
  bool ok =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_size >= static_cast<off_t>(sizeof(uint64_t)) || ftruncate(fd, sizeof(uint64_t)) == 0);
  void *map =
      ok ? mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return false;
  count_ = static_cast<uint64_t *>(map);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

void ChangeCount::detach() {
  if (count_ != nullptr) munmap(count_, sizeof(uint64_t));
  count_ = nullptr;
  dev_ = ino_ = 0;
}

uint64_t ChangeCount::now() {
  // Without a mapping, each call returns a new private value with the top bit set, so two
  // snapshots never compare equal and callers always see a change. The acquire load pairs with the
  // release add in raise().
  if (count_ == nullptr) return ++unmapped_ | (uint64_t(1) << 63);
  return __atomic_load_n(count_, __ATOMIC_ACQUIRE);
}

// True only while mapped and while .changes in dir is still the same file, by device and inode.
// After the file is deleted and recreated, this is false until attach is called again. lstat keeps
// a symlink from being followed.
bool ChangeCount::current(const std::string &dir) const {
  struct stat st {};
  return count_ != nullptr && lstat(changes_path(dir).c_str(), &st) == 0 && st.st_dev == dev_ &&
         st.st_ino == ino_;
}

void ChangeCount::raise() {
  if (count_ != nullptr) __atomic_add_fetch(count_, 1, __ATOMIC_RELEASE);
}

void note_change(const std::string &dir) {
  ChangeCount count;
  // If .changes cannot be opened or mapped, nothing is raised, but the write has still succeeded.
  if (count.attach(dir)) count.raise();
}

// Blocks until the exclusive flock is held, retrying on EINTR. On any other failure fd_ stays -1
// and callers give up. The lock only orders code that takes DirLock.
DirLock::DirLock(const std::string &dir) {
  fd_ = open(lock_path(dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

DirLock::~DirLock() {
  if (fd_ >= 0) close(fd_);  // closing drops the flock
}

Controls load(const std::string &dir) {
  std::string text;
  // An unlocked read is enough because files are only replaced by rename. An empty dir or a read
  // error yields default controls.
  if (dir.empty() || !read_file(control_path(dir), text)) return Controls();
  return parse(text);
}

bool store(const std::string &dir, const Controls &c) {
  DirLock lock(dir);
  if (!lock.locked()) return false;
  return write_file_atomic(control_path(dir), format(c));
}

// Tokens that are not numbers are dropped.
static std::vector<unsigned long> parse_events(const std::string &text) {
  std::vector<unsigned long> v;
  std::istringstream in(text);
  std::string tok;
  unsigned long s;
  while (in >> tok)
    if (parse_ulong(tok, s)) v.push_back(s);
  return v;
}

static std::string format_events(const std::vector<unsigned long> &v) {
  std::string out;
  for (auto s : v) out += std::to_string(s) + "\n";
  return out;
}

// The read, append and write happen under the lock, so concurrent pushers and poppers lose no
// entries. New slots go to the back of the queue.
bool push_events(const std::string &dir, const std::vector<unsigned long> &slots) {
  DirLock lock(dir);
  if (!lock.locked()) return false;
  std::string text;
  if (!read_file(events_path(dir), text)) return false;
  auto v = parse_events(text);
  v.insert(v.end(), slots.begin(), slots.end());
  return write_file_atomic(events_path(dir), format_events(v));
}

bool pop_event(const std::string &dir, unsigned long &slot) {
  if (dir.empty()) return false;
  std::string text;
  // Cheap look without the lock first: most polls find nothing.
  if (!read_file(events_path(dir), text) || parse_events(text).empty()) return false;
  DirLock lock(dir);
  // Read again under the lock: another process may have taken the event between the first look and
  // the lock.
  if (!lock.locked() || !read_file(events_path(dir), text)) return false;
  auto v = parse_events(text);
  if (v.empty()) return false;
  // The oldest event is taken first.
  slot = v.front();
  v.erase(v.begin());
  return write_file_atomic(events_path(dir), format_events(v));
}

bool clear_events(const std::string &dir) {
  DirLock lock(dir);
  if (!lock.locked()) return false;
  return write_file_atomic(events_path(dir), "");
}

}  // namespace softgost_ctl
