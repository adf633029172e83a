// A fresh process that forks while it logs into DIR (processes_test.cpp). Exit status 0 when the
// fork returned and both processes wrote their records; a fork that never returns ends by the
// alarm (SIGALRM).
//
// Modes:
//   writer-waits  a queued record's write waits for the directory's lock, which another holder
//                 keeps until the fork has returned (here: this very process, as a stopped
//                 process would keep it for ever);
//   caller-waits  the same for a record that a caller thread writes at once;
//   handlers-direct, handlers-batch
//                 the host's own fork handlers log through the library (records written at once,
//                 or queued) and were registered before the library's first log.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "logger.h"

namespace {

ELOG_CTX *host_log = nullptr;

int note(const char *text) { return ELOG_write(host_log, "h.c", "f", 1, ELOG_TYPE_INFO, "%s", text); }

void host_prepare() { note("host prepare"); }
void host_parent() { note("host parent"); }
void host_child() { note("host child"); }

// Waits for the child; true when it exited with 0.
bool child_succeeded(pid_t child) {
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int fork_while_a_record_waits(const char *dir, bool writer_waits) {
  host_log = ELOG_initialize("w", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir);
  if (host_log == nullptr) return 10;
  // Another holder of the directory's lock: a description of its own, as another process has.
  const std::string lock = std::string(dir) + "/engine.log.lock";
  int holder = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (holder < 0 || flock(holder, LOCK_EX) != 0) return 11;
  std::thread caller;
  if (writer_waits) {
    if (ELOG_batch(host_log, 1) != 0) return 12;
    note("before the fork");
  } else {
    caller = std::thread([] { note("before the fork"); });
  }
  usleep(300 * 1000);  // the record's write reaches the lock and waits there
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    close(holder);  // the child's copy of the holder's descriptor
    _exit(note("in the child") == 0 ? 0 : 1);
  }
  close(holder);
  if (!child_succeeded(child)) return 13;
  if (caller.joinable()) caller.join();
  if (ELOG_batch(host_log, 0) != 0) return 14;  // writes what is queued
  ELOG_finilize(host_log);
  return 0;
}

int fork_with_logging_handlers(const char *dir, bool queued) {
  // Registered before the library's first log: these run inside the library's own fork handlers.
  if (pthread_atfork(host_prepare, host_parent, host_child) != 0) return 20;
  host_log = ELOG_initialize("w", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir);
  if (host_log == nullptr) return 21;
  if (queued && ELOG_batch(host_log, 1) != 0) return 22;
  note("first");
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    _exit(note("in the child") == 0 ? 0 : 1);
  }
  if (!child_succeeded(child)) return 23;
  note("last");
  if (ELOG_batch(host_log, 0) != 0) return 24;
  ELOG_finilize(host_log);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fork_probe DIR MODE\n");
    return 2;
  }
  alarm(60);
  const char *mode = argv[2];
  if (std::strcmp(mode, "writer-waits") == 0) return fork_while_a_record_waits(argv[1], true);
  if (std::strcmp(mode, "caller-waits") == 0) return fork_while_a_record_waits(argv[1], false);
  if (std::strcmp(mode, "handlers-direct") == 0) return fork_with_logging_handlers(argv[1], false);
  if (std::strcmp(mode, "handlers-batch") == 0) return fork_with_logging_handlers(argv[1], true);
  return 2;
}
