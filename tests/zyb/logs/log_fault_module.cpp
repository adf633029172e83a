// A PKCS#11 module for the log tests: passes every call on to the software token (its path in
// LOGFAULT_TOKEN) and, at the first call of the function named by LOGFAULT_AT (C_OpenSession,
// C_Login or C_Sign), first leaves a marker line in both logs (through the core library's
// zyb_info and a queued engine-log handle in LOGFAULT_DIR) and then ends the process as
// LOGFAULT_HOW says: segv, bus, ill, fpe, abort, term or kill; "mark" only leaves the markers;
// "wait" waits (at most ten seconds) until both markers are in the files, as a token's library
// that keeps the call waiting would, and ends the process with status 3 when they never come.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkcs11_wrap.h"
#include "logger.h"

namespace {

CK_FUNCTION_LIST token;
CK_FUNCTION_LIST ours;
bool fired = false;

void end_process(const char *how) {
  if (strcmp(how, "segv") == 0) {
    *static_cast<volatile int *>(nullptr) = 1;
  } else if (strcmp(how, "bus") == 0) {
    // A page of a file that has no bytes behind it.
    FILE *f = tmpfile();
    if (f != nullptr) {
      auto *p = static_cast<volatile char *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(f), 0));
      if (p != MAP_FAILED) (void)p[0];
    }
    raise(SIGBUS);
  } else if (strcmp(how, "ill") == 0) {
    __builtin_trap();
  } else if (strcmp(how, "fpe") == 0) {
    // A real integer division by zero: both operands are opaque to the compiler (with a constant
    // dividend gcc turns 1 / x into comparisons, which never trap). No raise(SIGFPE) after it: a
    // sent signal takes another path through a fatal-signal handler than a fault, which recurs
    // when the handler returns, and this ending is there to test the fault's path.
    volatile int one = 1;
    volatile int zero = 0;
    volatile int x = one / zero;
    (void)x;
    _exit(4);
  } else if (strcmp(how, "abort") == 0) {
    abort();
  } else if (strcmp(how, "term") == 0) {
    kill(getpid(), SIGTERM);
    pause();
  } else if (strcmp(how, "kill") == 0) {
    kill(getpid(), SIGKILL);
  }
}

bool file_has(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) all.append(buf, n);
  fclose(f);
  return all.find(text) != std::string::npos;
}

void wait_for_markers(const char *dir, const char *function) {
  const std::string marker = std::string("fault point ") + function;
  for (int i = 0; i < 1000; ++i) {
    if (file_has(std::string(dir) + "/zyb.log", marker) && file_has(std::string(dir) + "/engine.log", marker)) return;
    usleep(10 * 1000);
  }
  _exit(3);
}

void fault_point(const char *function) {
  const char *at = getenv("LOGFAULT_AT");
  if (fired || at == nullptr || strcmp(at, function) != 0) return;
  fired = true;
  using info_fn = int (*)(const char *, ...);
  if (auto info = reinterpret_cast<info_fn>(dlsym(RTLD_DEFAULT, "zyb_info"))) info("fault point %s", function);
  const char *dir = getenv("LOGFAULT_DIR");
  const char *how = getenv("LOGFAULT_HOW");
  ELOG_CTX *log = nullptr;
  if (dir != nullptr) {
    log = ELOG_initialize("logfault", ELOG_LEVEL_INFO, ELOG_LOGOUT_FILE, dir);
    if (log != nullptr) {
      ELOG_batch(log, 1);
      ELOG_write(log, "log_fault_module.cpp", "fault_point", 1, ELOG_TYPE_INFO, "fault point %s", function);
    }
  }
  if (how != nullptr && strcmp(how, "wait") == 0 && dir != nullptr) wait_for_markers(dir, function);
  if (how != nullptr) end_process(how);
  // A process that goes on (the reference run, or after waiting) releases its handle as any
  // caller does; one that dies above keeps its record queued, which is what the test is about.
  if (log != nullptr) ELOG_finilize(log);
}

CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, void *app, CK_NOTIFY notify, CK_SESSION_HANDLE *session) {
  fault_point("C_OpenSession");
  return token.C_OpenSession(slot, flags, app, notify, session);
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, unsigned char *pin, CK_ULONG len) {
  fault_point("C_Login");
  return token.C_Login(session, user, pin, len);
}

CK_RV sign(CK_SESSION_HANDLE session, unsigned char *data, CK_ULONG len, unsigned char *sig, CK_ULONG *sig_len) {
  fault_point("C_Sign");
  return token.C_Sign(session, data, len, sig, sig_len);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  if (!testcommon::load_wrapped_module(getenv("LOGFAULT_TOKEN"), token, ours)) return CKR_GENERAL_ERROR;
  ours.C_OpenSession = open_session;
  ours.C_Login = login;
  ours.C_Sign = sign;
  *list = &ours;
  return CKR_OK;
}
