// One log writer per process: the queue of finished records of every log file, the writer thread,
// the crash handler, the fork handlers and the write of one file's share (size test and rotation
// before each record, one lock and one write, cut back after a short write).
//
// Everything the crash handler touches is static storage: the record ring, the table of files and
// a few atomics; the write path below uses only async-signal-safe system calls (open, fstat, lstat,
// pread, write, writev, ftruncate, rename, unlink, flock, close, sigprocmask) on fixed buffers.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>

#include "elog_internal.h"
#include "log_queue.h"
#include "platform/filesys.h"

namespace scrivet {
namespace {

constexpr int kSinks = 64;
constexpr size_t kPath = 512;
// The ring of queued records: a power of two, so that offsets simply run on modulo 2^32. 1 MiB
// holds the records of a few milliseconds of a busy process (about 60 KB a millisecond for
// back-to-back signatures at the shipped levels), so that callers need not write them themselves.
constexpr uint32_t kRing = 1u << 20;
// Records longer than this are written at once (after what is queued) rather than queued.
constexpr size_t kQueueMax = kRing / 4;
constexpr int64_t kRotateSize = 0x100000;
constexpr mode_t kLogFileMode = 0600;
// The writer looks at the queue this often while records come and writes what has waited a whole
// look; it waits for a signal once it has found the queue empty for kIdleLooks looks in a row (an
// idle process costs no wake-ups; a busy one costs its callers no signal per record).
constexpr long kLookNs = 2 * 1000 * 1000;
constexpr int kIdleLooks = 100;
// Pieces of one write (a record takes one, or two when it wraps round the ring's end).
constexpr int kIov = 128;

// kClosing: the last reference is gone and the file is being closed; no opener shares the entry.
enum Kind { kFree = 0, kEngine = 1, kRolled = 2, kClosing = 3 };

struct Sink {
  int refs;
  int kind;
  char path[kPath];  // the log file ("" for the standard error stream)
  // Engine log: the completed files and the directory's lock file.
  char completed1[kPath];
  char completed2[kPath];
  char lock_path[kPath];
  int lock_fd;
  // Engine log: the directory itself, which keys the entry (every spelling of one directory, with
  // "/." or "..", through a link, shares one entry and so one order of its records).
  bool has_folder;
  dev_t folder_dev;
  ino_t folder_ino;
  // The file kept open between writes and the identity it had when opened; only the one who
  // writes (under write_mu, or the crash handler) touches them.
  int fd;
  dev_t dev;
  ino_t ino;
  scrivet_roll_rule rule;
  std::atomic<unsigned> failures;
};

Sink sinks[kSinks];
pthread_mutex_t table_mu = PTHREAD_MUTEX_INITIALIZER;

struct RecordHead {
  uint32_t len;
  int32_t sink;
};
static_assert(sizeof(RecordHead) == 8, "record head");

alignas(8) char ring[kRing];
// Byte offsets: records [head, tail) are queued. The tail moves under queue_mu; the head moves
// once a batch is written (under write_mu, or in the crash handler).
std::atomic<uint32_t> ring_head{0};
std::atomic<uint32_t> ring_tail{0};
pthread_mutex_t queue_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queue_cv = PTHREAD_COND_INITIALIZER;
pthread_cond_t started_cv = PTHREAD_COND_INITIALIZER;
// One writer at a time, so that batches reach the files in the order they were queued.
pthread_mutex_t write_mu = PTHREAD_MUTEX_INITIALIZER;

// Writer thread (under queue_mu).
bool writer_running = false;
bool writer_idle = false;      // it waits for a signal
bool writer_ready = false;     // it has started and runs its loop
bool writer_in_batch = false;  // it has begun a batch (and may wait for another process's lock)
bool writer_stop = false;
unsigned writer_generation = 0;   // of the newest writer started
unsigned stopped_generation = 0;  // writers of this generation and older stop (before a fork)
bool shut_down = false;
// A child of fork writes each record as it is queued: children often end with _exit, which runs no
// destructor that could write what is still queued (and a child signs or lists rarely enough that
// writing at once costs it nothing that matters).
std::atomic<bool> write_at_once{false};
pthread_t writer_thread;

// Who writes the queue: nobody, a batch's owner (between steps, or within a step that changes a
// file or the progress below), or a crash handler. The states sit in the low bits, above them a
// count that each crash handler moves on, so that an owner whose batch was taken over sees it even
// after that handler has returned (a host's SIGTERM handler that lets the process go on).
constexpr uint32_t kIdle = 0;
constexpr uint32_t kWriting = 1;
constexpr uint32_t kStep = 2;
constexpr uint32_t kHandler = 3;
constexpr uint32_t kStateBits = 3;
constexpr uint32_t kNextRound = kStateBits + 1;
std::atomic<uint32_t> claim{kIdle};
// The owner's own claim while it writes (under write_mu).
uint32_t batch_claim = 0;

// The batch being written: the queued records [from, to), the files whose share is written (one bit
// per entry), the file being written and the end of its last record that is written (or given up).
// Only whoever holds the claim changes it, an owner only within a step; a crash handler that takes
// the batch over goes on from there, so that no record is written twice and none is left out.
struct Progress {
  std::atomic<uint32_t> from{0};
  std::atomic<uint32_t> to{0};
  std::atomic<uint32_t> done[2] = {};
  std::atomic<int> file{-1};
  std::atomic<uint32_t> sent{0};
};
static_assert(kSinks <= 64, "two words of done files");
Progress progress;

// Signals that reach a thread from outside (another process, another thread, a timer). The others
// come from the instruction the thread runs and must find their handler wherever they happen.
void async_signals(sigset_t *set) {
  sigfillset(set);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(set, sig);
}

// A step of a batch's owner: the asynchronous signals wait until it is over, so that a crash handler
// finds each file and the progress either before or after it, never half way. False when a crash
// handler has taken the batch over: the owner then writes nothing more of it.
bool step_begin(sigset_t *old) {
  sigset_t block;
  async_signals(&block);
  pthread_sigmask(SIG_BLOCK, &block, old);
  uint32_t expected = batch_claim;
  if (claim.compare_exchange_strong(expected, batch_claim - kWriting + kStep)) return true;
  pthread_sigmask(SIG_SETMASK, old, nullptr);
  return false;
}

void step_end(const sigset_t *old) {
  claim.store(batch_claim);
  pthread_sigmask(SIG_SETMASK, old, nullptr);
}

bool taken_over() { return claim.load() != batch_claim; }

void mark_done(int file) { progress.done[file >> 5].fetch_or(1u << (file & 31)); }

pthread_once_t start_once = PTHREAD_ONCE_INIT;

// --- the fork window ---------------------------------------------------------------------------

// From our prepare handler to our parent or child handler the forking thread holds table_mu and
// queue_mu, and write_mu when nobody was writing. The host's own fork handlers that were
// registered before ours run inside that window, and they may log: on the forking thread the
// library then works as the holder of those locks instead of waiting for itself.
std::atomic<bool> forking{false};
pthread_t fork_thread;
pid_t fork_parent;  // the process that forks
bool fork_holds_write = false;
bool fork_child_ready = false;  // the child's own state is set up

bool in_fork_window() { return forking.load(std::memory_order_acquire) && pthread_equal(fork_thread, pthread_self()); }

void child_take_over();

// Inside the window, the child's first use of the library sets up the child's state.
void enter_fork_window() {
  if (!fork_child_ready && getpid() != fork_parent) child_take_over();
}

void lock_queue() {
  if (in_fork_window())
    enter_fork_window();
  else
    pthread_mutex_lock(&queue_mu);
}

void unlock_queue() {
  if (!in_fork_window()) pthread_mutex_unlock(&queue_mu);
}

void lock_table() {
  if (in_fork_window())
    enter_fork_window();
  else
    pthread_mutex_lock(&table_mu);
}

void unlock_table() {
  if (!in_fork_window()) pthread_mutex_unlock(&table_mu);
}

// Inside the parent's window without write_mu, the forking thread waits for the thread that
// writes (it holds no other lock of ours while it writes); in the child it always holds it.
void lock_write() {
  if (in_fork_window()) {
    enter_fork_window();
    if (fork_holds_write) return;
  }
  pthread_mutex_lock(&write_mu);
}

void unlock_write() {
  if (!(in_fork_window() && fork_holds_write)) pthread_mutex_unlock(&write_mu);
}

uint32_t entry_size(uint32_t len) { return static_cast<uint32_t>(sizeof(RecordHead)) + ((len + 7u) & ~7u); }

void ring_put(uint32_t at, const void *src, size_t len) {
  const uint32_t pos = at & (kRing - 1);
  const size_t first = len < kRing - pos ? len : kRing - pos;
  std::memcpy(ring + pos, src, first);
  if (first < len) std::memcpy(ring, static_cast<const char *>(src) + first, len - first);
}

RecordHead ring_head_at(uint32_t at) {
  RecordHead h;
  std::memcpy(&h, ring + (at & (kRing - 1)), sizeof(h));  // never wraps: 8 divides kRing
  return h;
}

// The record's bytes as one or two pieces.
int ring_pieces(uint32_t at, uint32_t len, struct iovec *out) {
  const uint32_t pos = (at + static_cast<uint32_t>(sizeof(RecordHead))) & (kRing - 1);
  const uint32_t first = len < kRing - pos ? len : kRing - pos;
  out[0].iov_base = ring + pos;
  out[0].iov_len = first;
  if (first == len) return 1;
  out[1].iov_base = ring;
  out[1].iov_len = len - first;
  return 2;
}

void nap(long ns) {
  struct timespec ts = {0, ns};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// --- one file's share --------------------------------------------------------------------------

bool open_sink_file(Sink &s) {
  // Opened for reading too, to see how the file ends (a file that may only be written is written
  // all the same).
  constexpr int kFlags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd = open(s.path, O_RDWR | kFlags, kLogFileMode);
  if (fd < 0 && errno == EACCES) fd = open(s.path, O_WRONLY | kFlags, kLogFileMode);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  s.fd = fd;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  return true;
}

void close_sink_file(Sink &s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

bool is_regular(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A step of the rotation that succeeded, or found its file gone (deleted by someone else since
// it was looked at: there is nothing left to move).
bool done_or_gone(int rc) { return rc == 0 || errno == ENOENT; }

// Rotation of "engine.log": the current file becomes the newer completed file (the older one is
// dropped when both exist) and a new empty one is made. Only a file that is really there is moved.
int rotate_engine_log(const Sink &s) {
  if (is_regular(s.path)) {
    const bool have1 = is_regular(s.completed1);
    const bool have2 = is_regular(s.completed2);
    if (have1 && have2) {
      if (!done_or_gone(unlink(s.completed1))) return -1;
      if (!done_or_gone(platform::rename_noreplace(s.completed2, s.completed1))) return -1;
      if (!done_or_gone(platform::rename_noreplace(s.path, s.completed2))) return -1;
    } else if (have1) {
      if (!done_or_gone(platform::rename_noreplace(s.path, s.completed2))) return -1;
    } else {
      if (!done_or_gone(platform::rename_noreplace(s.path, s.completed1))) return -1;
    }
  }
  return create_empty_file(s.path);
}

const char *append_failure_text(int err) {
  if (err == EBADF) return "Bad file descriptor!";
  if (err == EINVAL) return "Invalid parameter: buffer was NULL!";
  if (err == ENOSPC) return "No space left on device!";
  return "Unexpected error!";
}

// Writes pieces to `fd` until all are written or a write fails; the bytes written. A piece written
// in part is shortened meanwhile and put back before the next one, so the caller's pieces are as
// they were when this returns.
size_t write_pieces(int fd, struct iovec *iov, int count, size_t total, int *err) {
  size_t done = 0;
  int first = 0;
  size_t cut = 0;  // taken off the front of iov[first]
  while (done < total) {
    ssize_t n = writev(fd, iov + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      break;
    }
    if (n == 0) {
      *err = EIO;
      break;
    }
    done += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      iov[first].iov_base = static_cast<char *>(iov[first].iov_base) - cut;
      iov[first].iov_len += cut;
      cut = 0;
      ++first;
    }
    if (first < count && left > 0) {
      iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
      cut += left;
    }
  }
  if (first < count && cut > 0) {
    iov[first].iov_base = static_cast<char *>(iov[first].iov_base) - cut;
    iov[first].iov_len += cut;
  }
  return done;
}

// The pieces of one file's share gathered for one write. Static rather than on the stack: normal
// writers take turns under write_mu, and one crash handler writes at a time (with a signal stack
// of a few KiB, which the kernel's own frame already fills for the most part).
struct ShareBuffers {
  struct iovec iov[kIov];
  size_t ends[kIov];
};
ShareBuffers writer_buffers;
ShareBuffers handler_buffers;
// The crash handler has waited for a directory's lock in vain.
bool handler_lock_stuck = false;

// The share of one file within one batch: records are added in order; the size test and the
// rotation come before each record; records gathered between rotations go out in one write.
// Every change of a file and of the progress is a step of the batch's owner; once a crash handler
// has taken the batch over, the share stops (`abandoned`).
class FileShare {
 public:
  // `file` is the entry's index, or -1 for a record that is not queued.
  FileShare(Sink &s, int file, bool in_handler)
      : s_(s), file_(file), in_handler_(in_handler), b_(in_handler ? handler_buffers : writer_buffers) {}

  void begin() {
    if (s_.path[0] == '\0') return;
    if (s_.kind == kEngine) locked_ = take_lock();
    struct stat st {};
    const bool present = lstat(s_.path, &st) == 0;
    // Under the directory's lock the end of the file is that of a whole record, unless a process
    // died in the middle of its write.
    check_end_ = s_.kind == kEngine;
    stale_ = s_.fd >= 0 && (!present || st.st_dev != s_.dev || st.st_ino != s_.ino);
    size_ = present ? static_cast<int64_t>(st.st_size) : -1;
  }

  // Adds a record; `next` is where the queue's next record starts (0 for one not queued).
  void add(const struct iovec *pieces, int count, size_t len, uint32_t next) {
    if (abandoned_) return;
    if (s_.path[0] != '\0' && needs_roll(len)) {
      send();
      if (abandoned_ || !roll(next)) return;
    }
    if (iov_count_ + count > kIov || records_ == kIov) send();
    if (abandoned_) return;
    for (int i = 0; i < count; ++i) b_.iov[iov_count_++] = pieces[i];
    bytes_ += len;
    b_.ends[records_++] = bytes_;
    last_next_ = next;
    size_ = (size_ < 0 ? 0 : size_) + static_cast<int64_t>(len);
  }

  void end() {
    send();
    // A share given up leaves the lock alone while the handler that took it over writes (it holds
    // the lock through the same descriptor); a process that goes on afterwards releases it here.
    if (locked_ && (!abandoned_ || (claim.load() & kStateBits) != kHandler)) flock(s_.lock_fd, LOCK_UN);
    locked_ = false;
  }

  bool abandoned() const { return abandoned_; }

 private:
  bool enter(sigset_t *old) {
    if (in_handler_ || step_begin(old)) return true;
    abandoned_ = true;
    reset();
    return false;
  }
  void leave(const sigset_t *old) {
    if (!in_handler_) step_end(old);
  }

  // Within a step: the records of this file up to `upto` are done with.
  void commit(uint32_t upto) {
    if (file_ < 0) return;
    const int was = progress.file.load();
    if (was != file_) {
      if (was >= 0) mark_done(was);
      progress.file.store(file_);
    }
    progress.sent.store(upto);
  }

  bool take_lock() {
    if (s_.lock_fd < 0) return false;
    if (!in_handler_) {
      while (flock(s_.lock_fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
      return true;
    }
    // In the crash handler the wait is bounded: the records go out even when the lock is stuck
    // (and once it was, the handler's next share of a file does not wait for it again).
    for (int i = 0; i < (handler_lock_stuck ? 1 : 2000); ++i) {
      if (flock(s_.lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
      nap(1000 * 1000);
    }
    handler_lock_stuck = true;
    return false;
  }

  bool needs_roll(size_t len) const {
    if (s_.kind == kEngine) return (size_ < 0 ? 0 : size_) + static_cast<int64_t>(len) >= kRotateSize;
    if (s_.rule.need_roll == nullptr) return false;
    return s_.rule.need_roll(size_, len) != 0;
  }

  // Rolls the file over before the record that ends at `next`; false when that record is lost.
  bool roll(uint32_t next) {
    sigset_t old;
    if (!enter(&old)) return false;
    close_sink_file(s_);
    stale_ = false;
    bool ok = true;
    if (s_.kind == kEngine) {
      ok = rotate_engine_log(s_) == 0;
      if (!ok) {
        // This record is lost, as its own write would have failed; the next one tries again.
        s_.failures.fetch_add(1);
        commit(next);
        if (!in_handler_) std::perror("prepare_log_file");
      }
    }
    leave(&old);
    // The core library's roll-over lists the directory: not in the crash handler, where the file
    // simply grows by these records and rolls over at the next process's first line. It runs
    // outside a step, so that a fault in it finds its handlers.
    if (s_.kind != kEngine && !in_handler_ && s_.rule.roll != nullptr) {
      if (taken_over()) {
        abandoned_ = true;
        return false;
      }
      s_.rule.roll(s_.path);
    }
    struct stat now {};
    size_ = lstat(s_.path, &now) == 0 ? static_cast<int64_t>(now.st_size) : -1;
    if (s_.kind == kEngine) check_end_ = true;
    return ok;
  }

  // A record cut short by a process that died in the middle of its write (SIGKILL) is ended with
  // a line break before anything is appended, so that no record is joined to it.
  void end_cut_record(int fd) {
    struct stat st {};
    char last = '\n';
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return;
    if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' && write(fd, "\n", 1) == 1) ++size_;
  }

  // Writes what was gathered. A write that stops short (a full disk) is cut back to the last
  // whole record; the records not written are reported by the file's failure rule.
  void send() {
    if (bytes_ == 0) return;
    sigset_t old;
    if (!enter(&old)) return;
    size_t written = 0;
    int err = 0;
    int fd = 2;
    if (s_.path[0] != '\0') {
      if (stale_) close_sink_file(s_);
      stale_ = false;
      if (s_.fd < 0) {
        if (!open_sink_file(s_)) {
          fail(0, ENOENT);
          leave(&old);
          return;
        }
        // A file just opened may end in another process's cut record (the core library's files
        // have no lock: only here, where a process starts or a file was rolled over).
        check_end_ = true;
      }
      fd = s_.fd;
      if (check_end_) end_cut_record(fd);
      check_end_ = false;
    }
    written = write_pieces(fd, b_.iov, iov_count_, bytes_, &err);
    if (written < bytes_ && fd != 2) {
      size_t whole = 0;
      int kept = 0;
      while (kept < records_ && b_.ends[kept] <= written) whole = b_.ends[kept++];
      if (written > whole) {
        // O_APPEND: the offset stands at the end of what this write put there.
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= static_cast<off_t>(written - whole)) {
          int rc = ftruncate(fd, at - static_cast<off_t>(written - whole));
          (void)rc;
        }
      }
      close_sink_file(s_);
      fail(whole, err);
    } else {
      commit(last_next_);
      reset();
    }
    leave(&old);
  }

  // Records after the first `from` bytes of the gathered ones could not be written.
  void fail(size_t from, int err) {
    int failed = 0;
    for (int i = 0; i < records_; ++i)
      if (b_.ends[i] > from) ++failed;
    s_.failures.fetch_add(static_cast<unsigned>(failed));
    if (s_.kind == kEngine) {
      // An open that fails says nothing (the record is simply lost); a failed write is named.
      if (err != ENOENT && !in_handler_) {
        errno = err;
        std::perror(append_failure_text(err));
      }
    } else {
      // The core library's lines go to the standard error stream instead (the gathered pieces,
      // less the bytes that reached the file).
      int first = 0;
      size_t skip = from;
      while (first < iov_count_ && skip >= b_.iov[first].iov_len) skip -= b_.iov[first++].iov_len;
      if (first < iov_count_) {
        b_.iov[first].iov_base = static_cast<char *>(b_.iov[first].iov_base) + skip;
        b_.iov[first].iov_len -= skip;
      }
      int ignored = 0;
      write_pieces(2, b_.iov + first, iov_count_ - first, bytes_ - from, &ignored);
    }
    commit(last_next_);
    reset();
  }

  void reset() {
    iov_count_ = 0;
    records_ = 0;
    bytes_ = 0;
  }

  Sink &s_;
  int file_;
  bool in_handler_;
  ShareBuffers &b_;
  bool locked_ = false;
  bool abandoned_ = false;
  bool stale_ = false;      // the open file is no longer the one at the path
  bool check_end_ = false;  // the file may end in a cut record
  int64_t size_ = -1;       // -1: the file is not there
  int iov_count_ = 0;
  int records_ = 0;
  size_t bytes_ = 0;
  uint32_t last_next_ = 0;
};

bool is_done(const uint32_t *done, int file) { return (done[file >> 5] & (1u << (file & 31))) != 0; }

// Writes the batch in `progress`, or what is left of it: each file's share in turn, in the order
// of the records. False when a crash handler took the batch over.
bool write_range(bool in_handler) {
  const uint32_t from = progress.from.load();
  const uint32_t to = progress.to.load();
  uint32_t done[2] = {progress.done[0].load(), progress.done[1].load()};
  for (;;) {
    // The next file: that of the first record whose file is not written yet.
    int file = -1;
    for (uint32_t at = from; at != to && file < 0;) {
      const RecordHead h = ring_head_at(at);
      if (h.sink >= 0 && h.sink < kSinks && !is_done(done, h.sink)) file = h.sink;
      at += entry_size(h.len);
    }
    if (file < 0) return true;
    // A share that was begun goes on after its last record done with.
    const uint32_t start = progress.file.load() == file ? progress.sent.load() : from;
    FileShare share(sinks[file], file, in_handler);
    share.begin();
    for (uint32_t at = start; at != to && !share.abandoned();) {
      const RecordHead h = ring_head_at(at);
      const uint32_t next = at + entry_size(h.len);
      if (h.sink == file) {
        struct iovec pieces[2];
        const int n = ring_pieces(at, h.len, pieces);
        share.add(pieces, n, h.len, next);
      }
      at = next;
    }
    share.end();
    if (share.abandoned()) return false;
    done[file >> 5] |= 1u << (file & 31);
    if (in_handler) mark_done(file);
  }
}

// Claims the queue for a batch of the records queued now (all of them, or none for a record that is
// not queued): false while a crash handler writes.
bool claim_batch(bool queued) {
  sigset_t block, old;
  async_signals(&block);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  uint32_t c = claim.load();
  const bool ok = (c & kStateBits) == kIdle && claim.compare_exchange_strong(c, c + kStep);
  if (ok) {
    batch_claim = c + kWriting;
    const uint32_t head = ring_head.load(std::memory_order_acquire);
    progress.from.store(head);
    progress.to.store(queued ? ring_tail.load(std::memory_order_acquire) : head);
    progress.done[0].store(0);
    progress.done[1].store(0);
    progress.file.store(-1);
    progress.sent.store(head);
    claim.store(batch_claim);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The batch is written: the queue's head moves past it, unless a crash handler took it over (and
// so moved the head itself).
void release_batch() {
  sigset_t old;
  if (!step_begin(&old)) return;
  ring_head.store(progress.to.load(), std::memory_order_release);
  claim.store(batch_claim - kWriting);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Writes what is queued; the caller holds write_mu.
void drain_locked() {
  if (ring_head.load() == ring_tail.load()) return;
  if (!claim_batch(true)) return;  // a crash handler writes them
  if (write_range(false)) release_batch();
}

// --- writer thread -----------------------------------------------------------------------------

void *writer_main(void *arg) {
  // A writer stops at shut-down, or when a fork stopped its generation (a newer writer may have
  // been started meanwhile).
  const unsigned generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  auto must_stop = [generation] { return writer_stop || generation <= stopped_generation; };
  int empty_looks = 0;
  pthread_mutex_lock(&queue_mu);
  writer_ready = true;
  pthread_cond_broadcast(&started_cv);
  // The tail at the previous look: records queued before it have waited a whole look.
  uint32_t seen = ring_tail.load();
  for (;;) {
    if (!must_stop() && empty_looks >= kIdleLooks && ring_head.load() == ring_tail.load()) {
      writer_idle = true;
      while (!must_stop() && writer_idle) pthread_cond_wait(&queue_cv, &queue_mu);
      writer_idle = false;
      empty_looks = 0;
      seen = ring_head.load();
    }
    if (must_stop()) break;
    pthread_mutex_unlock(&queue_mu);
    nap(kLookNs);
    // The queue is written once records have waited a whole look: a busy process's records go out
    // in batches of a few milliseconds (one lock and one write per file for many calls), and
    // those of a call that waits (in a token's library, for a card) are in the files within two
    // looks.
    const uint32_t head = ring_head.load();
    const uint32_t tail = ring_tail.load();
    if (head == tail) {
      ++empty_looks;
    } else {
      empty_looks = 0;
      if (static_cast<int32_t>(seen - head) > 0) {
        // A batch is begun under queue_mu, so that a fork either stops the writer before it or
        // lets it go on (a batch may wait for another process's lock; a fork never waits for it).
        pthread_mutex_lock(&queue_mu);
        if (must_stop()) break;
        writer_in_batch = true;
        pthread_mutex_unlock(&queue_mu);
        pthread_mutex_lock(&write_mu);
        drain_locked();
        pthread_mutex_unlock(&write_mu);
        pthread_mutex_lock(&queue_mu);
        writer_in_batch = false;
        pthread_mutex_unlock(&queue_mu);
      }
    }
    seen = tail;
    pthread_mutex_lock(&queue_mu);
  }
  pthread_mutex_unlock(&queue_mu);
  return nullptr;
}

// Starts the writer (queue_mu held). It blocks the asynchronous signals: those meant for the process
// are taken by the threads that make the records. A fault on it (in a file's size rule or roll-over)
// still runs the handlers, ours and the host's.
void start_writer_locked() {
  if (writer_running || shut_down) return;
  sigset_t all, old;
  async_signals(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  writer_stop = false;
  writer_idle = false;
  writer_ready = false;
  writer_in_batch = false;
  ++writer_generation;
  if (pthread_create(&writer_thread, nullptr, writer_main,
                     reinterpret_cast<void *>(static_cast<uintptr_t>(writer_generation))) == 0)
    writer_running = true;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Returns once the thread has started: a fork right after must not catch it half made (with its
  // runtime's start-up, an allocator's lock, held in the child for ever).
  while (writer_running && !writer_ready) pthread_cond_wait(&started_cv, &queue_mu);
}

// --- crash handler -----------------------------------------------------------------------------

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM};
constexpr int kSignalSlots = 65;
struct sigaction previous_action[kSignalSlots];
bool handler_installed[kSignalSlots];

// Writes what is queued from inside a signal handler. The handler claims the queue first: it takes
// over a batch that another thread, or the thread it interrupted, is writing and goes on where that
// batch stands; it waits while an owner is within a step, and while another handler writes (then
// writing only what was queued since). Each record is written once, and in order: what the handler
// cannot claim in time (an owner stuck within a write) it leaves unwritten rather than write what
// follows. Its frames are small: it may run on an alternate signal stack of a few KiB.
__attribute__((noinline)) void write_queued_now() {
  uint32_t c = claim.load();
  bool claimed = false;
  bool resume = false;
  for (int i = 0; i < 5000 && !claimed; ++i) {
    const uint32_t state = c & kStateBits;
    if (state == kIdle || state == kWriting) {
      resume = state == kWriting;
      claimed = claim.compare_exchange_strong(c, c - state + kHandler);
      continue;
    }
    nap(1000 * 1000);
    c = claim.load();
  }
  if (!claimed) return;
  handler_lock_stuck = false;
  if (resume) write_range(true);
  const uint32_t from = resume ? progress.to.load() : ring_head.load();
  const uint32_t to = ring_tail.load(std::memory_order_acquire);
  if (from != to) {
    progress.from.store(from);
    progress.to.store(to);
    progress.done[0].store(0);
    progress.done[1].store(0);
    progress.file.store(-1);
    progress.sent.store(from);
    write_range(true);
  }
  ring_head.store(to, std::memory_order_release);
  // The next round: an owner whose batch this handler took stops, even when the process goes on.
  claim.store((c & ~kStateBits) + kNextRound);
}

bool is_ours(const struct sigaction &sa);

void on_fatal_signal(int sig, siginfo_t *info, void *) {
  const int saved = errno;
  write_queued_now();
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  if (is_ours(now) && sig < kSignalSlots) {
    // Back to the handler that was there before (the host's crash reporter, or the default), then
    // the signal again: a fault recurs by itself when the faulting instruction is resumed; a sent
    // signal is raised anew and taken once this handler returns.
    sigaction(sig, &previous_action[sig], nullptr);
    handler_installed[sig] = false;
    const bool fault = info != nullptr && info->si_code > 0 && sig != SIGABRT && sig != SIGTERM;
    if (!fault) raise(sig);
  }
  errno = saved;
}

bool is_ours(const struct sigaction &sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == on_fatal_signal;
}

// An ignored signal stays ignored (for the process and for the programs it starts). While the
// handler runs, the other fatal signals wait: a SIGTERM during a crash finds the records written.
void install_handlers() {
  for (int sig : kFatalSignals) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    for (int other : kFatalSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    if (sigaction(sig, &sa, &previous_action[sig]) == 0) handler_installed[sig] = true;
  }
}

// Puts back the handlers that were there before, where ours is still in place (a handler the host
// installed since stays).
void remove_handlers() {
  for (int sig : kFatalSignals) {
    if (!handler_installed[sig]) continue;
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && is_ours(now)) sigaction(sig, &previous_action[sig], nullptr);
    handler_installed[sig] = false;
  }
}

// --- fork --------------------------------------------------------------------------------------

// Before a fork the writer is stopped and joined when it is between batches, and started again by
// the next record, in the parent and in the child: a child forked then inherits no record of a
// thread it does not have (a leak checker at the child's exit would try to stop it, fail and say
// so). A fork never waits for another process: a writer inside a batch (which may wait for another
// process's lock on the directory) goes on in the parent, and write_mu is only taken when it is
// free; only a child forked in that window carries the writer's record.
void before_fork() {
  pthread_mutex_lock(&queue_mu);
  const bool stop = writer_running && !shut_down && !writer_in_batch;
  const pthread_t writer = writer_thread;
  if (stop) {
    stopped_generation = writer_generation;
    writer_running = false;
    writer_idle = false;
    pthread_cond_broadcast(&queue_cv);
  }
  pthread_mutex_unlock(&queue_mu);
  // It stops at its next look (a batch is only begun under queue_mu, after the stop was seen).
  if (stop) pthread_join(writer, nullptr);
  // Nobody holds table_mu while waiting for anything else.
  pthread_mutex_lock(&table_mu);
  const bool holds_write = pthread_mutex_trylock(&write_mu) == 0;
  pthread_mutex_lock(&queue_mu);
  fork_holds_write = holds_write;
  fork_child_ready = false;
  fork_parent = getpid();
  fork_thread = pthread_self();
  forking.store(true, std::memory_order_release);
}

// Records the host's fork handlers queued inside the window are the parent's: its writer writes
// them.
void after_fork_parent() {
  forking.store(false, std::memory_order_release);
  if (ring_head.load() != ring_tail.load() && !writer_running) start_writer_locked();
  pthread_mutex_unlock(&queue_mu);
  if (fork_holds_write) pthread_mutex_unlock(&write_mu);
  pthread_mutex_unlock(&table_mu);
}

// The child starts with an empty queue (what is queued is the parent's to write) and without a
// writer; its own lock descriptors, since a lock taken through a shared descriptor would not keep
// parent and child apart. When another thread was writing at the fork, write_mu is made anew (its
// holder does not exist here) and the files that thread may have been opening or closing are
// opened again by name when next written (their descriptors are left as they are: close-on-exec).
// Runs on the forking thread in the window, at the child's first record or in our child handler.
void child_take_over() {
  if (!fork_holds_write) {
    pthread_mutex_init(&write_mu, nullptr);
    pthread_mutex_lock(&write_mu);
    fork_holds_write = true;
    for (Sink &s : sinks) s.fd = -1;
  }
  write_at_once.store(true);
  ring_head.store(ring_tail.load());
  claim.store(kIdle);
  writer_running = false;
  writer_idle = false;
  writer_ready = false;
  writer_stop = false;
  writer_in_batch = false;
  for (Sink &s : sinks) {
    if (s.kind != kEngine || s.lock_fd < 0) continue;
    close(s.lock_fd);
    s.lock_fd = open(s.lock_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  fork_child_ready = true;
}

// Records the host's child handlers made before this one are the child's (written at once).
void after_fork_child() {
  if (!fork_child_ready) child_take_over();
  forking.store(false, std::memory_order_release);
  pthread_mutex_unlock(&queue_mu);
  pthread_mutex_unlock(&write_mu);
  pthread_mutex_unlock(&table_mu);
}

// From the first log file on, this library stays loaded until the process ends: it has installed
// its signal handlers, and a handler the host installs later may keep ours and call it (a crash
// reporter chaining to the handler it replaced), so that no dlclose may ever unmap ours; the writer
// thread stays with it (idle, waiting for records). The engine module that links it keeps itself
// loaded as well. A library loaded and unloaded without a log file installs nothing and is unloaded.
void pin_library() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&on_fatal_signal), &info) == 0 || info.dli_fname == nullptr) return;
  // A reference of our own that is never given back, on a module that no dlclose unloads (none
  // when the code is part of the program itself).
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void start_once_fn() {
  pin_library();
  install_handlers();
  pthread_atfork(before_fork, after_fork_parent, after_fork_child);
}

// The process ends (or the library is unloaded before its first log file, with nothing to do):
// the writer is stopped and joined, what is queued is written, and the signal handlers go back to
// what they were where they are still ours.
__attribute__((destructor)) void shut_down_writer() {
  pthread_mutex_lock(&queue_mu);
  shut_down = true;
  const bool running = writer_running;
  writer_stop = true;
  pthread_cond_signal(&queue_cv);
  pthread_mutex_unlock(&queue_mu);
  if (running) pthread_join(writer_thread, nullptr);
  pthread_mutex_lock(&queue_mu);
  writer_running = false;
  pthread_mutex_unlock(&queue_mu);
  scrivet_flush();
  remove_handlers();
  for (Sink &s : sinks) {
    if (s.kind == kFree) continue;
    close_sink_file(s);
    if (s.lock_fd >= 0) close(s.lock_fd);
    s.lock_fd = -1;
  }
}

int open_sink(const char *path, int kind, const scrivet_roll_rule *rule, const char *dir) {
  if (path == nullptr || std::strlen(path) >= kPath) return -1;
  if (dir != nullptr && std::strlen(dir) + 32 >= kPath) return -1;
  pthread_once(&start_once, start_once_fn);
  // An engine log's entry is the directory's, however it is spelled (its text only when the
  // directory cannot be looked at).
  struct stat folder {};
  const bool has_folder = kind == kEngine && dir != nullptr && stat(dir, &folder) == 0 && S_ISDIR(folder.st_mode);
  lock_table();
  int found = -1;
  // An entry is shared by the openers of one path with one rule (the rule's code belongs to the
  // module that opened it: a second copy of that module, loaded and unloaded on its own, gets an
  // entry of its own).
  const scrivet_roll_rule wanted = rule != nullptr ? *rule : scrivet_roll_rule{nullptr, nullptr};
  for (int i = 0; i < kSinks && found < 0; ++i) {
    const Sink &s = sinks[i];
    if (s.kind != kind || s.rule.need_roll != wanted.need_roll || s.rule.roll != wanted.roll) continue;
    if (has_folder ? s.has_folder && s.folder_dev == folder.st_dev && s.folder_ino == folder.st_ino
                   : !s.has_folder && std::strcmp(s.path, path) == 0)
      found = i;
  }
  if (found >= 0) {
    ++sinks[found].refs;
    unlock_table();
    return found;
  }
  for (int i = 0; i < kSinks && found < 0; ++i)
    if (sinks[i].kind == kFree) found = i;
  if (found < 0) {
    unlock_table();
    return -1;
  }
  Sink &s = sinks[found];
  s.refs = 1;
  std::snprintf(s.path, kPath, "%s", path);
  s.fd = -1;
  s.lock_fd = -1;
  s.rule = wanted;
  s.has_folder = has_folder;
  s.folder_dev = folder.st_dev;
  s.folder_ino = folder.st_ino;
  s.failures.store(0);
  s.completed1[0] = s.completed2[0] = s.lock_path[0] = '\0';
  if (kind == kEngine) {
    std::snprintf(s.completed1, kPath, "%s/completed_log_1.txt", dir);
    std::snprintf(s.completed2, kPath, "%s/completed_log_2.txt", dir);
    std::snprintf(s.lock_path, kPath, "%s/engine.log.lock", dir);
    s.lock_fd = open(s.lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    struct stat st {};
    if (s.lock_fd >= 0 && (fstat(s.lock_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(s.lock_fd);
      s.lock_fd = -1;
    }
    if (s.lock_fd < 0) {
      unlock_table();
      return -1;
    }
  }
  s.kind = kind;  // last: the entry is in use from here on
  unlock_table();
  return found;
}

bool valid_sink(int id) { return id >= 0 && id < kSinks && (sinks[id].kind == kEngine || sinks[id].kind == kRolled); }

}  // namespace

int open_engine_sink(const char *dir, const char *file) {
  // One entry per file: the texts of a directory with and without a trailing "/" name one file.
  char path[kPath];
  size_t n = 0;
  for (const char *p = file; *p != '\0'; ++p) {
    if (*p == '/' && n > 0 && path[n - 1] == '/') continue;
    if (n + 1 >= kPath) return -1;
    path[n++] = *p;
  }
  path[n] = '\0';
  return open_sink(path, kEngine, nullptr, dir);
}

unsigned sink_failures(int sink) { return valid_sink(sink) ? sinks[sink].failures.load() : 0; }

}  // namespace scrivet

using namespace scrivet;

extern "C" {

int scrivet_sink_open(const char *path, const scrivet_roll_rule *rule) {
  return open_sink(path, kRolled, rule, nullptr);
}

void scrivet_sink_close(int sink) {
  if (!valid_sink(sink)) return;
  scrivet_flush();
  lock_table();
  Sink &s = sinks[sink];
  const bool last = --s.refs <= 0;
  if (last) s.kind = kClosing;
  unlock_table();
  if (!last) return;
  // The file is closed under write_mu alone: table_mu is never held while waiting for a write
  // (which may wait for another process's lock), so that a fork can always take it.
  lock_write();
  close_sink_file(s);
  if (s.lock_fd >= 0) close(s.lock_fd);
  s.lock_fd = -1;
  unlock_write();
  lock_table();
  s.path[0] = '\0';
  s.has_folder = false;
  s.kind = kFree;
  unlock_table();
}

int scrivet_queue(int sink, const char *text, size_t len) {
  if (!valid_sink(sink) || text == nullptr) return -1;
  if (len == 0) return 0;
  pthread_once(&start_once, start_once_fn);
  const uint32_t need = len > kQueueMax ? 0 : entry_size(static_cast<uint32_t>(len));
  lock_queue();
  if (need == 0 || shut_down) {
    // Too long for the queue (or the writer is gone): written at once, after what is queued.
    unlock_queue();
    lock_write();
    drain_locked();
    // A batch of no queued records: a crash handler that takes it over writes what is queued
    // (nothing, or what came since) and this record is lost, not written twice.
    if (claim_batch(false)) {
      FileShare share(sinks[sink], -1, false);
      share.begin();
      struct iovec piece = {const_cast<char *>(text), len};
      share.add(&piece, 1, len, 0);
      share.end();
      if (!share.abandoned()) release_batch();
    }
    unlock_write();
    return 0;
  }
  while (kRing - (ring_tail.load() - ring_head.load()) < need) {
    // The queue is full: this caller writes it.
    unlock_queue();
    scrivet_flush();
    lock_queue();
  }
  const uint32_t at = ring_tail.load(std::memory_order_relaxed);
  const RecordHead head = {static_cast<uint32_t>(len), sink};
  ring_put(at, &head, sizeof(head));
  ring_put(at + static_cast<uint32_t>(sizeof(head)), text, len);
  ring_tail.store(at + need, std::memory_order_release);
  // (Inside the fork window no thread is started: our parent handler starts the writer.)
  if (!writer_running && !in_fork_window()) start_writer_locked();
  if (writer_idle) {
    writer_idle = false;
    pthread_cond_signal(&queue_cv);
  }
  unlock_queue();
  if (write_at_once.load(std::memory_order_relaxed)) scrivet_flush();
  return 0;
}

void scrivet_flush(void) {
  if (ring_head.load() == ring_tail.load()) return;
  lock_write();
  drain_locked();
  unlock_write();
}

}  // extern "C"
