// Traces one bare signature (zyb_sign, ZYB_SIGN_SIMPLE) on the software GOST token, after a first
// warm-up signature in the same process, through the -finstrument-functions hooks below. Built and
// run by scripts/trace-sign.sh; not a test.
//
//   trace_sign <source-folder> <work-folder>      writes <work-folder>/functions.txt, prints the
//                                                 number of entries on other threads
//   trace_sign --prepare <log-folder>             (child) makes the key and its certificate
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>

#include "bench_token.h"
#include "softgost_testing.h"
#include "test_common.h"
#include "zyb.h"

#define NOTRACE __attribute__((no_instrument_function))

namespace {

enum Module { kOther, kCore, kEngine };

// The instrumented frames of the thread, innermost last. Trivial types only: the hooks also run
// while the thread's other thread-local objects are being destroyed.
constexpr int kMaxDepth = 4096;
thread_local void *t_stack[kMaxDepth];
thread_local int t_depth = 0;

std::atomic<bool> g_on{false};
thread_local bool t_traced = false;     // the thread that signs; others are only counted
std::atomic<unsigned long> g_other{0};  // entries on other threads (the log writer's, timing-dependent)
// Touched by the signing thread only.
std::unordered_map<void *, Module> g_modules;           // function -> module
std::unordered_map<void *, unsigned long> g_counts;     // function -> entries inside the window
std::unordered_map<void *, unsigned long> g_crossings;  // engine function -> entries from the core

NOTRACE Module module_of(void *fn) {
  auto found = g_modules.find(fn);
  if (found != g_modules.end()) return found->second;
  Dl_info info{};
  Module m = kOther;
  if (dladdr(fn, &info) != 0 && info.dli_fname != nullptr) {
    const char *base = strrchr(info.dli_fname, '/');
    base = base != nullptr ? base + 1 : info.dli_fname;
    if (strncmp(base, "libzyb.so", 9) == 0) m = kCore;
    if (strcmp(base, "gostcard.so") == 0) m = kEngine;
  }
  g_modules[fn] = m;
  return m;
}

}  // namespace

extern "C" NOTRACE __attribute__((visibility("default"))) void __cyg_profile_func_enter(void *fn, void *) {
  if (g_on.load(std::memory_order_relaxed) && !t_traced) {
    ++g_other;
  } else if (g_on.load(std::memory_order_relaxed)) {
    ++g_counts[fn];
    if (module_of(fn) == kEngine && t_depth > 0 && t_depth <= kMaxDepth && module_of(t_stack[t_depth - 1]) == kCore)
      ++g_crossings[fn];
  }
  if (t_depth < kMaxDepth) t_stack[t_depth] = fn;
  ++t_depth;
}

extern "C" NOTRACE __attribute__((visibility("default"))) void __cyg_profile_func_exit(void *, void *) {
  if (t_depth > 0) --t_depth;
}

namespace {

struct Where {
  std::string module, name, file;
};

// Function names and source files of the entered functions, through addr2line on each module.
std::map<void *, Where> locate(const std::unordered_map<void *, unsigned long> &counts) {
  std::map<std::string, std::map<void *, uintptr_t>> by_module;  // module path -> function -> offset
  for (const auto &c : counts) {
    Dl_info info{};
    if (dladdr(c.first, &info) == 0 || info.dli_fname == nullptr) continue;
    by_module[info.dli_fname][c.first] =
        reinterpret_cast<uintptr_t>(c.first) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  std::map<void *, Where> where;
  for (const auto &m : by_module) {
    std::string cmd = "addr2line -f -C -e '" + m.first + "'";
    char hex[32];
    for (const auto &f : m.second) {
      snprintf(hex, sizeof(hex), " 0x%lx", static_cast<unsigned long>(f.second));
      cmd += hex;
    }
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) continue;
    char name[4096], file[4096];
    for (const auto &f : m.second) {
      if (fgets(name, sizeof(name), p) == nullptr || fgets(file, sizeof(file), p) == nullptr) break;
      name[strcspn(name, "\n")] = 0;
      file[strcspn(file, ":\n")] = 0;
      const char *base = strrchr(m.first.c_str(), '/');
      where[f.first] = {base != nullptr ? base + 1 : m.first, name, file};
    }
    pclose(p);
  }
  return where;
}

int prepare(const std::string &self, const std::string &work) {
  softgost::use_store(work + "/store");
  CK_RV rv = 0;
  if (!softgost::init_token(0, "trace sign", testcommon::kSoPin, testcommon::kUserPin, &rv)) {
    fprintf(stderr, "init_token failed: 0x%lx\n", static_cast<unsigned long>(rv));
    return 1;
  }
  const std::string logs = work + "/prepare-logs";
  mkdir(logs.c_str(), 0700);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self.c_str(), self.c_str(), "--prepare", logs.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "making the key failed (logs in %s)\n", logs.c_str());
    return 1;
  }
  std::ofstream cfg(work + "/zyb.cfg");
  cfg << "log: { level = \"DEBUG\"; size = \"1073741824\"; roll_count = \"1\"; };\n"
         "params = (\n  { name = \"Software GOST token\"; alias = \"trace\"; type = \"pkcs11\";\n"
         "    lib_linux = \""
      << softgost::module_path() << "\"; lib_win = \"softgost.dll\"; lib_mac = \"softgost\"; }\n);\n";
  return cfg.good() ? 0 : 1;
}

int sign_once(const std::u16string &id) {
  const unsigned char data[] = "data to be signed by the traced signature";
  unsigned char *out = nullptr;
  size_t out_len = 0;
  int rc = zyb_sign(id.c_str(), testcommon::kUserPinWide, data, sizeof(data), ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO,
                    nullptr, 0, 0, ZYB_SIGN_SIMPLE, &out, &out_len);
  if (rc == ZYB_OK && out_len != 64) rc = ZYB_ERR_GENERAL;
  zyb_free(reinterpret_cast<void **>(&out));
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--prepare") == 0) {
    const std::string failed = bench::make_keys_and_certificates(argv[2], 0, testcommon::kUserPin, {"tracekey"});
    if (!failed.empty()) fprintf(stderr, "%s\n", failed.c_str());
    return failed.empty() ? 0 : 1;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: trace_sign <source-folder> <work-folder>\n");
    return 2;
  }
  char source[PATH_MAX], self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (realpath(argv[1], source) == nullptr || n <= 0) return 2;
  self[n] = 0;
  const std::string work = argv[2];
  if (prepare(self, work) != 0) return 1;

  const std::string logs = work + "/logs";
  mkdir(logs.c_str(), 0700);
  int rc = zyb_create((work + "/zyb.cfg").c_str(), logs.c_str(), 0);
  const std::u16string id = u"trace/0/tracekey";
  if (rc == ZYB_OK) rc = sign_once(id);  // warm-up: loads the token, starts the engine
  if (rc != ZYB_OK) {
    fprintf(stderr, "warm-up: result %d\n", rc);
    return 1;
  }
  t_traced = true;
  g_on = true;
  rc = sign_once(id);
  g_on = false;
  if (rc != ZYB_OK) {
    fprintf(stderr, "traced signature: result %d\n", rc);
    return 1;
  }

  const std::map<void *, Where> where = locate(g_counts);
  const std::string root = std::string(source) + "/";
  std::ofstream list(work + "/functions.txt");  // entries, entries from the core, module, file, name
  for (const auto &w : where)
    if (w.second.file.compare(0, root.size(), root) == 0)  // the project's own code only
      list << g_counts.at(w.first) << "\t" << g_crossings[w.first] << "\t" << w.second.module << "\t"
           << w.second.file.substr(root.size()) << "\t" << w.second.name << "\n";
  printf("%lu\n", g_other.load());
  return 0;
}
