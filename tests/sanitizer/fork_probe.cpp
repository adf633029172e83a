// A process that forks while another of its threads runs; the child ends through exit, so the
// leak checker runs in a child that holds the record of a thread it does not have.
//
//   sanitizer_fork_probe notice    the child leaks nothing
//   sanitizer_fork_probe leak      the child leaks one block
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int started_pipe[2];
int stop_pipe[2];

// Says it has started, then waits to be told to stop. The fork comes after the start: a thread
// caught within its start-up would leave the child a lock that nobody gives back.
void *wait_for_stop(void *) {
  char c = 's';
  if (write(started_pipe[1], &c, 1) != 1) return nullptr;
  while (read(stop_pipe[0], &c, 1) < 0) {
  }
  return nullptr;
}

void *volatile held;

// The block's only reference is dropped before the leak check.
__attribute__((noinline)) void make_block() { held = std::malloc(64); }
__attribute__((noinline)) void drop_block() { held = nullptr; }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || (std::strcmp(argv[1], "notice") != 0 && std::strcmp(argv[1], "leak") != 0)) return 2;
  const bool leak = std::strcmp(argv[1], "leak") == 0;
  if (pipe(started_pipe) != 0 || pipe(stop_pipe) != 0) return 3;
  pthread_t other;
  if (pthread_create(&other, nullptr, wait_for_stop, nullptr) != 0) return 3;
  char c;
  if (read(started_pipe[0], &c, 1) != 1) return 3;
  const pid_t child = fork();
  if (child < 0) return 3;
  if (child == 0) {
    if (leak) {
      make_block();
      drop_block();
    }
    std::exit(0);
  }
  int status = 0;
  const bool waited = waitpid(child, &status, 0) == child;
  if (write(stop_pipe[1], "x", 1) != 1) return 3;
  pthread_join(other, nullptr);
  if (!waited || !WIFEXITED(status)) return 4;
  return WEXITSTATUS(status) == 0 ? 0 : 5;
}
