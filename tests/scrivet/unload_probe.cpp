// Loads the log library by path, queues records through a handle and unloads the library without
// writing them or ending the handle. In mode "chained" the host then installs a SIGTERM handler of
// its own that chains to the one it replaced (the library's), as a crash reporter does. The library
// must still be loaded after the unload (exit status 3 otherwise); then the probe sends itself
// SIGTERM, which must end it by that signal rather than by a fault in unloaded code.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger.h"

namespace {

struct sigaction replaced;

void host_on_term(int sig, siginfo_t *info, void *context) {
  if ((replaced.sa_flags & SA_SIGINFO) != 0 && replaced.sa_sigaction != nullptr)
    replaced.sa_sigaction(sig, info, context);
  else if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN)
    replaced.sa_handler(sig);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: unload_probe LIBRARY DIR RECORDS plain|chained\n");
    return 2;
  }
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 2;
  auto init = reinterpret_cast<decltype(&ELOG_initialize)>(dlsym(lib, "ELOG_initialize"));
  auto batch = reinterpret_cast<decltype(&ELOG_batch)>(dlsym(lib, "ELOG_batch"));
  auto write = reinterpret_cast<decltype(&ELOG_write)>(dlsym(lib, "ELOG_write"));
  if (init == nullptr || batch == nullptr || write == nullptr) return 2;
  ELOG_CTX *log = init("u", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, argv[2]);
  if (log == nullptr || batch(log, 1) != 0) return 2;
  const int records = atoi(argv[3]);
  for (int i = 0; i < records; ++i) write(log, "u.c", "f", i, ELOG_TYPE_INFO, "record %d", i);
  if (std::strcmp(argv[4], "chained") == 0) {
    struct sigaction sa {};
    sa.sa_sigaction = host_on_term;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, &replaced) != 0) return 2;
  }
  if (dlclose(lib) != 0) return 2;
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr) return 3;
  kill(getpid(), SIGTERM);
  sleep(5);
  return 4;
}
