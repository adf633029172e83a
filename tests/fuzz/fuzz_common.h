// Helpers shared by the fuzz targets: a private scratch folder and a check that ends the run with
// a message when a property of the code under test does not hold (libFuzzer keeps the input that
// made it fail).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzzcommon {

// A folder only this user can reach (mkdtemp: random name, mode 0700) under TEST_WORK_DIR, or
// under TMPDIR or /tmp when the target runs outside CTest. Made once per process for its log
// files; removed when the process ends normally, left for a look after a failure.
inline const std::string &scratch_dir() {
  static const std::string dir = [] {
    const char *base = getenv("TEST_WORK_DIR");
    if (base == nullptr || *base == '\0') base = getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::string pattern = std::string(base) + "/fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    static std::string removed;
    removed = pattern;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return pattern;
  }();
  return dir;
}

// Keeps libFuzzer's crash handling for the set-up it guards. libFuzzer installs its handlers of
// fatal signals after LLVMFuzzerInitialize, and only where no handler is in place yet; the log
// library installs its own (which write the queued records and then hand the signal to what was
// there before) when it first opens a log. A set-up that opens one would so keep libFuzzer's
// handlers out: an abort (a failed FUZZ_CHECK) or another fatal signal would end the process
// without the fuzzer keeping the input that caused it. The guard puts back, when it ends, the
// handlers that were in place when it began.
class KeepFuzzerSignals {
 public:
  KeepFuzzerSignals() {
    for (size_t i = 0; i < kCount; ++i) saved_[i] = sigaction(kSignals[i], nullptr, &before_[i]) == 0;
  }
  ~KeepFuzzerSignals() {
    for (size_t i = 0; i < kCount; ++i)
      if (saved_[i]) sigaction(kSignals[i], &before_[i], nullptr);
  }
  KeepFuzzerSignals(const KeepFuzzerSignals &) = delete;
  KeepFuzzerSignals &operator=(const KeepFuzzerSignals &) = delete;

 private:
  static constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT};
  static constexpr size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);
  struct sigaction before_[kCount] = {};
  bool saved_[kCount] = {};
};

// Ends the run when a property does not hold.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

}  // namespace fuzzcommon
