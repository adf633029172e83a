// Loads the log library by path, queues records through a handle and unloads the library without
// writing them or ending the handle. Then it counts its own threads (the library's writer must be
// gone: exit status 3 otherwise; counted against the threads the process had before it loaded the
// library, since an emulator such as qemu-user runs a thread of its own) and sends itself SIGTERM: the library's signal
// handler must be gone as well, so the process ends by that signal rather than by a fault in unloaded code.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "logger.h"

namespace {

int thread_count() {
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: unload_probe LIBRARY DIR RECORDS\n");
    return 2;
  }
  const int threads_before = thread_count();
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
  if (dlclose(lib) != 0) return 2;
  if (threads_before < 1 || thread_count() != threads_before) return 3;
  kill(getpid(), SIGTERM);
  sleep(5);
  return 4;
}
