#include "bench_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace bench {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill_pseudo_random(unsigned char *p, size_t n) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = static_cast<unsigned char>(x);
  }
}

std::string size_text(size_t bytes) {
  char buf[32];
  if (bytes >= kMiB && bytes % kMiB == 0) snprintf(buf, sizeof(buf), "%zu MB", bytes / kMiB);
  else if (bytes >= 1024 && bytes % 1024 == 0) snprintf(buf, sizeof(buf), "%zu KB", bytes / 1024);
  else snprintf(buf, sizeof(buf), "%zu B", bytes);
  return buf;
}

std::string self_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string make_scratch_dir(const std::string &name) {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  // mkdtemp makes the folder with mode 0700 under a name nobody could hold before.
  if (mkdtemp(&pattern[0]) == nullptr) {
    fprintf(stderr, "%s: mkdtemp %s: %s\n", name.c_str(), pattern.c_str(), strerror(errno));
    return "";
  }
  return pattern;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------

Helper::~Helper() {
  if (running()) stop();
}

bool Helper::start(const std::vector<std::string> &argv, const std::string &err_file) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (!err_file.empty()) {
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
    }
    std::vector<char *> args;
    for (const auto &s : argv) args.push_back(const_cast<char *>(s.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = fdopen(out[0], "r");
  pid_ = pid;
  if (to_ == nullptr || from_ == nullptr) {
    stop();
    return false;
  }
  // A helper that dies must not take the parent with it on the next write.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

bool Helper::ask(const std::string &command, std::string *answer) {
  if (!running()) return false;
  if (fprintf(to_, "%s\n", command.c_str()) < 0 || fflush(to_) != 0) return false;
  answer->clear();
  int c;
  while ((c = fgetc(from_)) != EOF && c != '\n') answer->push_back(static_cast<char>(c));
  return c == '\n';
}

int Helper::stop() {
  if (to_) fclose(to_);
  if (from_) fclose(from_);
  to_ = from_ = nullptr;
  int status = 0;
  int rc = -1;
  if (pid_ > 0) {
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) rc = WEXITSTATUS(status);
  }
  pid_ = -1;
  return rc;
}

}  // namespace bench
