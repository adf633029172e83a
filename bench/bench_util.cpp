/*
 * Shared benchmark plumbing: small utilities, a child process driven one line at a time, and the
 * interleaved row runner. Helper::start forks the child over two pipes. send and receive move
 * single lines, and ask_ok and receive_timed split an "ok ..." answer into words and, for the
 * timed answer, into a Timing. stop closes both streams before waiting, so a child that reads
 * until end of input can exit. run_row times each Subject in a freshly shuffled order every round,
 * checks results against the last subject, and keeps the per-round seconds that RowResult::paired
 * and ratio pair up round by round.
 */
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
#include <random>
#include <sstream>

namespace bench {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fill_pseudo_random(unsigned char *p, size_t n) {
  // The seed is fixed and the state lives only in this call, so each call restarts the same
  // sequence; each byte is the low eight bits of the state after one xorshift step.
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
  // Only exact multiples get a larger unit: 3145728 gives "3 MB", 2048 gives "2 KB", but 1536
  // gives "1536 B".
  if (bytes >= kMiB && bytes % kMiB == 0)
    snprintf(buf, sizeof(buf), "%zu MB", bytes / kMiB);
  else if (bytes >= 1024 && bytes % 1024 == 0)
    snprintf(buf, sizeof(buf), "%zu KB", bytes / 1024);
  else
    snprintf(buf, sizeof(buf), "%zu B", bytes);
  return buf;
}

std::string self_path() {
  std::error_code ec;
  // Reads the /proc link, which exists on Linux; any failure yields "".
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
  // Four sorted values {1, 2, 3, 9} give (2 + 3) / 2 = 2.5; three values give the middle one.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------

Helper::~Helper() {
  if (running()) stop();
}

bool Helper::start(const std::vector<std::string> &argv, const std::string &err_file) {
  int in[2], out[2];
  // With close-on-exec the child keeps only the ends it dup2s onto 0 and 1; if it inherited the
  // write end of its own input, closing to_ in stop() would never give it end of input.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  // Flushing before fork keeps buffered parent output from being written a second time by the
  // child.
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
      // If the file cannot be opened, the child keeps the parent's standard error.
      int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
    }
    std::vector<char *> args;
    for (const auto &s : argv) args.push_back(const_cast<char *>(s.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the parent's atexit handlers and stdio buffers,
    // and stop() then reports 127.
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

bool Helper::send(const std::string &command) {
  return running() && fprintf(to_, "%s\n", command.c_str()) >= 0 && fflush(to_) == 0;
}

bool Helper::receive(std::string *answer) {
  if (!running()) return false;
  answer->clear();
  int c;
  while ((c = fgetc(from_)) != EOF && c != '\n') answer->push_back(static_cast<char>(c));
  // End of input before a line feed counts as failure, even though the partial text stays in
  // `answer`.
  return c == '\n';
}

bool Helper::ask(const std::string &command, std::string *answer) { return send(command) && receive(answer); }

namespace {

// The words after "ok" of an answer into `fields`; "" or what the answer said instead.
std::string ok_fields(bool answered, const std::string &answer, std::vector<std::string> *fields) {
  if (!answered) return "helper ended (see its standard error)";
  std::istringstream in(answer);
  std::string word;
  in >> word;
  // Words are appended to `fields`, which is not cleared here.
  if (word != "ok") return answer.empty() ? "no answer" : answer;
  if (fields != nullptr)
    while (in >> word) fields->push_back(word);
  return "";
}

}  // namespace

std::string Helper::ask_ok(const std::string &command, std::vector<std::string> *fields) {
  std::string answer;
  const bool answered = ask(command, &answer);
  return ok_fields(answered, answer, fields);
}

bool Helper::send_timed(const std::string &command, double min_secs, const std::string &args) {
  std::string line = command + " " + std::to_string(min_secs);
  if (!args.empty()) line += " " + args;
  return send(line);
}

Timing Helper::receive_timed() {
  Timing t;
  std::vector<std::string> f;
  std::string answer;
  const bool answered = receive(&answer);
  t.error = ok_fields(answered, answer, &f);
  // Iterations and seconds are both required; "ok 5" alone becomes "short answer".
  t.ok = t.error.empty() && f.size() >= 2;
  if (!t.ok) {
    if (t.error.empty()) t.error = "short answer";
    return t;
  }
  t.iters = std::atoll(f[0].c_str());
  t.secs = std::atof(f[1].c_str());
  // For "ok 10 0.5 - abcd x y" this leaves calls at -1, with iters 10, secs 0.5, result "abcd" and
  // detail "x y".
  if (f.size() >= 3 && f[2] != "-") t.calls = std::atof(f[2].c_str());
  if (f.size() >= 4) t.result = f[3];
  for (size_t i = 4; i < f.size(); i++) t.detail += (i > 4 ? " " : "") + f[i];
  return t;
}

Timing Helper::timed(const std::string &command, double min_secs, const std::string &args) {
  if (!send_timed(command, min_secs, args)) {
    Timing t;
    t.ok = false;
    t.error = "helper ended (see its standard error)";
    return t;
  }
  return receive_timed();
}

int Helper::stop() {
  if (to_) fclose(to_);
  if (from_) fclose(from_);
  to_ = from_ = nullptr;
  int status = 0;
  int rc = -1;
  if (pid_ > 0) {
    // Waiting is retried when a signal interrupts it; a child killed by a signal leaves rc at -1.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) rc = WEXITSTATUS(status);
  }
  pid_ = -1;
  return rc;
}

std::string start_gost_engine_timer(Helper *helper, const std::string &dir) {
  const std::string exe = (std::filesystem::path(self_path()).parent_path() / "gost_engine_timer").string();
  return helper->start({exe}, dir + "/gost_engine_timer.stderr") ? "" : "cannot start " + exe;
}

// ---------------------------------------------------------------------------------------------

Spread spread(std::vector<double> values) {
  Spread s;
  // No values leaves every field at -1.
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.max = values.back();
  s.median = median(values);
  return s;
}

Spread RowResult::paired(const std::function<double(const std::vector<double> &)> &figure) const {
  std::vector<double> values;
  // Rounds are counted from the first subject, and every subject is indexed by that count. For
  // rounds {1, 2} and {2, 2}, ratio(0, 1) yields 0.5 and 1, so min 0.5, median 0.75 and max 1.
  const size_t count = rounds.empty() ? 0 : rounds[0].size();
  for (size_t r = 0; r < count; r++) {
    std::vector<double> round;
    for (const auto &subject : rounds) round.push_back(subject[r]);
    values.push_back(figure(round));
  }
  return spread(values);
}

Spread RowResult::ratio(size_t a, size_t b) const {
  // A round where subject b took no time counts as 0.
  return paired([a, b](const std::vector<double> &t) { return t[b] > 0 ? t[a] / t[b] : 0; });
}

RowResult run_row(const Row &row, int rounds) {
  RowResult out;
  // A prepare failure stops the round loop before anything is timed.
  out.failed = row.prepare ? row.prepare() : "";
  if (rounds <= 0) rounds = row.rounds;
  const size_t n = row.subjects.size();
  std::vector<std::vector<double>> calls(n);
  out.rounds.assign(n, {});
  std::vector<std::string> results(n);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  // Seeded afresh on each run, so the subject order differs between runs as well as between
  // rounds.
  std::mt19937 shuffle_bits(std::random_device{}());
  for (int r = 0; r < rounds && out.failed.empty(); r++) {
    std::shuffle(order.begin(), order.end(), shuffle_bits);
    for (size_t k = 0; k < n && out.failed.empty(); k++) {
      const size_t i = order[k];
      Timing t = row.subjects[i].time(row.min_secs);
      if (!t.ok) out.failed = row.subjects[i].name + ": " + t.error;
      out.rounds[i].push_back(t.per_op());
      if (t.calls >= 0) calls[i].push_back(t.calls);
      results[i] = t.result;
    }
  }
  // The last subject is the reference; a subject without a result, or a reference without one,
  // skips the comparison.
  for (size_t i = 0; i < n && out.failed.empty() && row.same_result; i++)
    if (!results[i].empty() && !results.back().empty() && results[i] != results.back())
      out.failed = row.subjects[i].name + " gives " + results[i] + ", the reference " + results.back();
  // After any failure every subject has no rounds, so each median per_op becomes 0 and paired
  // spreads become -1.
  if (!out.failed.empty()) out.rounds.assign(n, {});
  for (size_t i = 0; i < n; i++) {
    out.per_op.push_back(median(out.rounds[i]));
    out.calls.push_back(calls[i].empty() ? -1 : median(calls[i]));
  }
  return out;
}

}  // namespace bench
