// One log writer per process: the queue of finished records of every log file, the writer thread,
// the crash handler, the fork handlers and the write of one file's share (size test and rotation
// before each record, one lock and one write, cut back after a short write).
//
// Everything the crash handler touches is static storage: the record ring, the table of files and
// a few atomics; the write path below uses only async-signal-safe system calls (open, fstat, lstat,
// writev, ftruncate, rename, unlink, flock, close) on fixed buffers.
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

// A batch being written: the thread writing it (0: none) and where it ends. The crash handler
// waits for another thread's batch to be finished, and announces itself in `crashing` so that no
// new batch starts meanwhile.
std::atomic<unsigned long> busy_thread{0};
std::atomic<uint32_t> busy_upto{0};
std::atomic<int> crashing{0};

pthread_once_t start_once = PTHREAD_ONCE_INIT;

// The calling thread (pthread_self only reads the thread pointer: safe in a signal handler too).
unsigned long current_thread() { return static_cast<unsigned long>(pthread_self()); }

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
  int fd = open(s.path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, kLogFileMode);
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

// Writes pieces to `fd` until all are written or a write fails; the bytes written.
size_t write_pieces(int fd, struct iovec *iov, int count, size_t total, int *err) {
  size_t done = 0;
  int first = 0;
  while (done < total) {
    ssize_t n = writev(fd, iov + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return done;
    }
    if (n == 0) {
      *err = EIO;
      return done;
    }
    done += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return done;
}

// The share of one file within one batch: records are added in order; the size test and the
// rotation come before each record; records gathered between rotations go out in one write.
class FileShare {
 public:
  FileShare(Sink &s, bool in_handler) : s_(s), in_handler_(in_handler) {}

  void begin() {
    if (s_.path[0] == '\0') return;
    if (s_.kind == kEngine) locked_ = take_lock();
    struct stat st {};
    const bool present = lstat(s_.path, &st) == 0;
    if (s_.fd >= 0 && (!present || st.st_dev != s_.dev || st.st_ino != s_.ino)) close_sink_file(s_);
    size_ = present ? static_cast<int64_t>(st.st_size) : -1;
  }

  void add(const struct iovec *pieces, int count, size_t len) {
    if (s_.path[0] != '\0' && needs_roll(len)) {
      send();
      close_sink_file(s_);
      if (!roll()) {
        // This record is lost, as its own write would have failed; the next one tries again.
        s_.failures.fetch_add(1);
        struct stat now {};
        size_ = lstat(s_.path, &now) == 0 ? static_cast<int64_t>(now.st_size) : -1;
        return;
      }
      struct stat now {};
      size_ = lstat(s_.path, &now) == 0 ? static_cast<int64_t>(now.st_size) : -1;
    }
    if (iov_count_ + count > kIov || records_ == kIov) send();
    for (int i = 0; i < count; ++i) iov_[iov_count_++] = pieces[i];
    bytes_ += len;
    ends_[records_++] = bytes_;
    size_ = (size_ < 0 ? 0 : size_) + static_cast<int64_t>(len);
  }

  void end() {
    send();
    if (locked_) flock(s_.lock_fd, LOCK_UN);
    locked_ = false;
  }

 private:
  bool take_lock() {
    if (s_.lock_fd < 0) return false;
    if (!in_handler_) {
      while (flock(s_.lock_fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
      return true;
    }
    // In the crash handler the wait is bounded: the records go out even when the lock is stuck.
    for (int i = 0; i < 2000; ++i) {
      if (flock(s_.lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
      nap(1000 * 1000);
    }
    return false;
  }

  bool needs_roll(size_t len) const {
    if (s_.kind == kEngine) return (size_ < 0 ? 0 : size_) + static_cast<int64_t>(len) >= kRotateSize;
    if (s_.rule.need_roll == nullptr) return false;
    return s_.rule.need_roll(size_, len) != 0;
  }

  bool roll() {
    if (s_.kind == kEngine) {
      if (rotate_engine_log(s_) == 0) return true;
      if (!in_handler_) std::perror("prepare_log_file");
      return false;
    }
    // The core library's roll-over lists the directory: not in the crash handler, where the file
    // simply grows by these records and rolls over at the next process's first line.
    if (!in_handler_ && s_.rule.roll != nullptr) s_.rule.roll(s_.path);
    return true;
  }

  // Writes what was gathered. A write that stops short (a full disk) is cut back to the last
  // whole record; the records not written are reported by the file's failure rule.
  void send() {
    if (bytes_ == 0) return;
    size_t written = 0;
    int err = 0;
    int fd = 2;
    if (s_.path[0] != '\0') {
      if (s_.fd < 0 && !open_sink_file(s_)) {
        fail(0, ENOENT);
        return;
      }
      fd = s_.fd;
    }
    written = write_pieces(fd, iov_, iov_count_, bytes_, &err);
    if (written < bytes_ && fd != 2) {
      size_t whole = 0;
      int kept = 0;
      while (kept < records_ && ends_[kept] <= written) whole = ends_[kept++];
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
      return;
    }
    reset();
  }

  // Records after the first `from` bytes of the gathered ones could not be written.
  void fail(size_t from, int err) {
    int failed = 0;
    for (int i = 0; i < records_; ++i)
      if (ends_[i] > from) ++failed;
    s_.failures.fetch_add(static_cast<unsigned>(failed));
    if (s_.kind == kEngine) {
      // An open that fails says nothing (the record is simply lost); a failed write is named.
      if (err != ENOENT && !in_handler_) {
        errno = err;
        std::perror(append_failure_text(err));
      }
    } else {
      // The core library's lines go to the standard error stream instead.
      struct iovec rest[kIov];
      int n = 0;
      size_t left = 0;
      size_t skip = from;
      for (int i = 0; i < iov_count_ && n < kIov; ++i) {
        if (skip >= iov_[i].iov_len) {
          skip -= iov_[i].iov_len;
          continue;
        }
        rest[n].iov_base = static_cast<char *>(iov_[i].iov_base) + skip;
        rest[n].iov_len = iov_[i].iov_len - skip;
        left += rest[n++].iov_len;
        skip = 0;
      }
      int ignored = 0;
      write_pieces(2, rest, n, left, &ignored);
    }
    reset();
  }

  void reset() {
    iov_count_ = 0;
    records_ = 0;
    bytes_ = 0;
  }

  Sink &s_;
  bool in_handler_;
  bool locked_ = false;
  int64_t size_ = -1;  // -1: the file is not there
  struct iovec iov_[kIov];
  int iov_count_ = 0;
  size_t ends_[kIov];
  int records_ = 0;
  size_t bytes_ = 0;
};

// Writes the queued records [from, to): each file's share in turn, in the order of the records.
void write_range(uint32_t from, uint32_t to, bool in_handler) {
  bool seen[kSinks] = {};
  int order[kSinks];
  int files = 0;
  for (uint32_t at = from; at != to;) {
    const RecordHead h = ring_head_at(at);
    if (h.sink >= 0 && h.sink < kSinks && !seen[h.sink]) {
      seen[h.sink] = true;
      order[files++] = h.sink;
    }
    at += entry_size(h.len);
  }
  for (int f = 0; f < files; ++f) {
    Sink &s = sinks[order[f]];
    FileShare share(s, in_handler);
    share.begin();
    for (uint32_t at = from; at != to;) {
      const RecordHead h = ring_head_at(at);
      if (h.sink == order[f]) {
        struct iovec pieces[2];
        const int n = ring_pieces(at, h.len, pieces);
        share.add(pieces, n, h.len);
      }
      at += entry_size(h.len);
    }
    share.end();
  }
}

// Writes what is queued; the caller holds write_mu.
void drain_locked() {
  const uint32_t to = ring_tail.load(std::memory_order_acquire);
  const uint32_t from = ring_head.load(std::memory_order_acquire);
  if (from == to) return;
  busy_upto.store(to);
  busy_thread.store(current_thread());
  if (crashing.load() != 0) {
    // The crash handler writes them.
    busy_thread.store(0);
    return;
  }
  write_range(from, to, false);
  ring_head.store(to, std::memory_order_release);
  busy_thread.store(0);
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

// Starts the writer (queue_mu held). It blocks every signal: signals meant for the process are
// taken by the threads that make the records.
void start_writer_locked() {
  if (writer_running || shut_down) return;
  sigset_t all, old;
  sigfillset(&all);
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

// Writes what is queued from inside a signal handler.
void write_queued_now() {
  crashing.store(1);
  const unsigned long self = current_thread();
  uint32_t from;
  const unsigned long writer = busy_thread.load();
  if (writer != 0 && writer != self) {
    // Another thread is writing a batch: let it finish (bounded; it may be stuck in a lock).
    for (int i = 0; i < 2000 && busy_thread.load() != 0; ++i) nap(1000 * 1000);
    from = busy_thread.load() != 0 ? busy_upto.load() : ring_head.load();
  } else {
    // Nobody, or this very thread was interrupted in its own batch: write it again whole rather
    // than lose it.
    from = ring_head.load();
  }
  const uint32_t to = ring_tail.load(std::memory_order_acquire);
  if (from != to) write_range(from, to, true);
  ring_head.store(to);
  busy_thread.store(0);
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
  crashing.store(0);
  errno = saved;
}

bool is_ours(const struct sigaction &sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == on_fatal_signal;
}

void install_handlers() {
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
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
// the next record, in the parent and in the child: a child never inherits the record of a thread
// it does not have (a leak checker at the child's exit would try to stop it and fail). A fork never
// waits for another process: a writer inside a batch (which may wait for another process's lock
// on the directory) goes on in the parent, and write_mu is only taken when it is free.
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
  busy_thread.store(0);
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
    FileShare share(sinks[sink], false);
    share.begin();
    struct iovec piece = {const_cast<char *>(text), len};
    share.add(&piece, 1, len);
    share.end();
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
