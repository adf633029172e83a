// A process that queues numbered records ("rec <n>") and is interrupted by a fatal signal in one of
// the ways below; signals_test.cpp reads what reached the files and how the process ended.
//
//   signal_probe MODE DIR [ALT_STACK_BYTES]
//
//   abort-while-writing  the thread that writes its records aborts half way through its batch
//   term-host-returns    SIGTERM half way through a batch; the host's handler returns, the process
//                        goes on, queues more records and ends with 0
//   term-during-crash    a fault; while its handler writes, another thread gets SIGTERM
//   lock-held            the writer waits for the directory's lock (held by the test) when SIGTERM
//                        comes, with more records queued after its batch (engine log)
//   fault-in-roll        the file's roll-over faults on the writer thread; the host's SIGSEGV
//                        handler ends the process with 42
//   overflow             a stack overflow with the host's SIGSEGV handler on an alternate stack of
//                        ALT_STACK_BYTES; the handler ends the process with 42 (43 when a handler
//                        went beyond that stack)
//   term-ignored         the host ignores SIGTERM before the first record; ends with 0 when it still
//                        does after the library's start and a SIGTERM
//
// Other exit statuses: 2 bad use or set-up, 5 the host's handler did not run, 6 SIGTERM is no
// longer ignored, 7 the process was not ended by its signal.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log_queue.h"
#include "logger.h"

namespace {

constexpr int kRecords = 300;
// The record during whose writing the interruption comes: after the first write of a batch (128
// records go out in one write) and before its end.
constexpr int kInterruptAt = 200;

std::atomic<int> rule_calls{0};
std::atomic<bool> fired{false};
volatile sig_atomic_t host_handler_ran = 0;
pthread_t main_thread;
pthread_t other_thread;
std::atomic<bool> crashing{false};
const char *mode = "";

void nap_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000 * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

bool is(const char *name) { return strcmp(mode, name) == 0; }

// The file's size rule: it decides nothing but is where each interruption is made.
int need_roll(long long, size_t) {
  const int call = ++rule_calls;
  if (is("abort-while-writing") && call == kInterruptAt && !fired.exchange(true)) abort();
  if (is("term-host-returns") && call == kInterruptAt && !fired.exchange(true)) kill(getpid(), SIGTERM);
  if (is("term-during-crash") && crashing.load() && pthread_equal(pthread_self(), main_thread) &&
      call >= kInterruptAt && !fired.exchange(true)) {
    // Within the crash handler: another thread gets SIGTERM and has time to run its handler.
    pthread_kill(other_thread, SIGTERM);
    nap_ms(200);
  }
  if (is("fault-in-roll")) return call == kInterruptAt ? 1 : 0;
  return 0;
}

void roll(const char *) {
  if (is("fault-in-roll")) *static_cast<volatile int *>(nullptr) = 1;
}

const scrivet_roll_rule kRule = {need_roll, roll};

void host_returns(int) { host_handler_ran = 1; }
void host_ends(int) { _exit(42); }

constexpr char kMark = 0x5a;
char *marked_from = nullptr;
char *marked_to = nullptr;
void host_checks_stack(int) {
  for (const char *p = marked_from; p != marked_to; ++p)
    if (*p != kMark) _exit(43);
  _exit(42);
}

void *idle_thread(void *) {
  for (;;) pause();
  return nullptr;
}

int sink_open(const std::string &dir) { return scrivet_sink_open((dir + "/core.log").c_str(), &kRule); }

void queue(int sink, int from, int to) {
  for (int i = from; i < to; ++i) {
    char line[32];
    const int n = std::snprintf(line, sizeof(line), "rec %d\n", i);
    scrivet_queue(sink, line, static_cast<size_t>(n));
  }
}

// Calls itself until the stack is gone (the depth that stops it is never reached).
__attribute__((noinline)) int recurse(int depth, int stop) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth == stop) return frame[0];
  return recurse(depth + 1, stop) + frame[0];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: signal_probe MODE DIR [ALT_STACK_BYTES]\n");
    return 2;
  }
  mode = argv[1];
  const std::string dir = argv[2];
  main_thread = pthread_self();

  if (is("lock-held")) {
    ELOG_CTX *log = ELOG_initialize("p", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir.c_str());
    if (log == nullptr || ELOG_batch(log, 1) != 0) return 2;
    for (int i = 0; i < 1000; ++i) ELOG_write(log, "p.c", "f", 1, ELOG_TYPE_INFO, "rec %d", i);
    // The writer takes these and waits for the lock.
    nap_ms(300);
    for (int i = 1000; i < 2000; ++i) ELOG_write(log, "p.c", "f", 1, ELOG_TYPE_INFO, "rec %d", i);
    kill(getpid(), SIGTERM);
    return 7;
  }

  if (is("term-ignored")) {
    signal(SIGTERM, SIG_IGN);
    const int sink = sink_open(dir);
    if (sink < 0) return 2;
    queue(sink, 0, kRecords);
    scrivet_flush();
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_IGN) return 6;
    kill(getpid(), SIGTERM);
    return 0;
  }

  // The host's handlers come before the library's.
  if (is("term-host-returns")) signal(SIGTERM, host_returns);
  if (is("fault-in-roll")) signal(SIGSEGV, host_ends);
  if (is("overflow")) {
    // Below the alternate stack lie marked bytes and an inaccessible page: a handler that needs
    // more than the stack it was given leaves its traces in the marked bytes (then the host's
    // handler ends the process with 43) or faults on that page.
    const size_t size = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 0;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (size + page - 1) / page * page + page;
    char *base =
        static_cast<char *>(mmap(nullptr, pages + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED || mprotect(base, page, PROT_NONE) != 0) return 2;
    marked_from = base + page;
    marked_to = base + page + (pages - size);
    std::memset(marked_from, kMark, static_cast<size_t>(marked_to - marked_from));
    stack_t alt{};
    alt.ss_sp = marked_to;
    alt.ss_size = size;
    if (sigaltstack(&alt, nullptr) != 0) return 2;
    struct sigaction sa {};
    sa.sa_handler = host_checks_stack;
    sa.sa_flags = SA_ONSTACK;
    sigaction(SIGSEGV, &sa, nullptr);
  }

  const int sink = sink_open(dir);
  if (sink < 0) return 2;
  // The writer is started and has nothing left: the batch below is written by whoever comes first
  // (the writer takes only records that waited a whole look).
  queue(sink, 0, 1);
  scrivet_flush();

  if (is("abort-while-writing")) {
    queue(sink, 1, kRecords);
    scrivet_flush();
    return 7;
  }
  if (is("term-host-returns")) {
    queue(sink, 1, kRecords);
    scrivet_flush();
    queue(sink, kRecords, 2 * kRecords);
    scrivet_flush();
    return host_handler_ran ? 0 : 5;
  }
  if (is("term-during-crash")) {
    if (pthread_create(&other_thread, nullptr, idle_thread, nullptr) != 0) return 2;
    queue(sink, 1, kRecords);
    crashing.store(true);
    *static_cast<volatile int *>(nullptr) = 1;
    return 7;
  }
  if (is("fault-in-roll")) {
    queue(sink, 1, kRecords);
    nap_ms(10 * 1000);  // the writer takes them
    return 7;
  }
  if (is("overflow")) {
    queue(sink, 1, kRecords);
    // A short stack overflows at once, before the writer takes the records: the handler writes them.
    struct rlimit limit = {256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_STACK, &limit);
    return recurse(0, -1) == 0 ? 7 : 8;
  }
  return 2;
}
