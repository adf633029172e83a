// Small pieces shared by the benchmark programs: clocks and timed loops, deterministic input data,
// scratch folders, size texts and a helper process that answers commands line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

constexpr size_t kMiB = size_t(1) << 20;

double seconds_since(std::chrono::steady_clock::time_point t0);

// Fills `p` with a fixed xorshift sequence: every process that calls it gets the same bytes for
// the same length, so two processes can work on equal data without passing it around.
void fill_pseudo_random(unsigned char *p, size_t n);

// "256 MB", "64 KB", "32 B" (MB = 2^20 bytes, KB = 2^10 bytes).
std::string size_text(size_t bytes);

// Absolute path of the running executable ("" when unknown).
std::string self_path();

// A fresh private folder `$TMPDIR/<name>.XXXXXX` (default /tmp); "" with the reason printed on
// standard error when it cannot be made.
std::string make_scratch_dir(const std::string &name);

// Time and count of a timed loop; `ok` false when the operation failed (then `error` says why).
struct Timing {
  long long iters = 0;
  double secs = 0;
  bool ok = true;
  std::string error;
  std::string result;  // a value the operation produced (e.g. a digest in hex), for comparison
  double calls = -1;   // token calls per operation, when the subject counts them (-1: not counted)
  std::string detail;  // the further words of a helper's answer
  double per_op() const { return iters > 0 ? secs / double(iters) : 0; }
};

// Runs `op` (bool op()) until at least `min_secs` have passed, at least once.
template <typename Op>
Timing time_loop(double min_secs, Op op) {
  Timing t;
  const auto t0 = std::chrono::steady_clock::now();
  do {
    if (!op()) {
      t.ok = false;
      t.error = "operation failed";
      return t;
    }
    ++t.iters;
    t.secs = seconds_since(t0);
  } while (t.secs < min_secs);
  return t;
}

// Median of the values (0 for none).
double median(std::vector<double> values);

// A child process that reads one command a line on its standard input and answers each with one
// line on its standard output. Its standard error goes to `err_file` ("" keeps the parent's).
class Helper {
 public:
  Helper() = default;
  ~Helper();
  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;

  bool start(const std::vector<std::string> &argv, const std::string &err_file);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends `command` and returns the answer line without its line feed; false when the child is
  // gone.
  bool ask(const std::string &command, std::string *answer);
  // Sends `command`; "" when the child answered "ok ...", else its answer or what went wrong.
  // `fields` (optional) receives the words after "ok".
  std::string ask_ok(const std::string &command, std::vector<std::string> *fields = nullptr);
  // A timed loop in the child: sends "<command> <min_secs>[ <args>]" and reads the answer
  // "ok <iters> <secs> [<calls per op> [<result> [<detail> ...]]]" (a calls field of "-" or below
  // 0: not counted).
  Timing timed(const std::string &command, double min_secs, const std::string &args = "");
  // The two halves of timed(), so that several helpers can run their loops at once.
  bool send_timed(const std::string &command, double min_secs, const std::string &args = "");
  Timing receive_timed();
  // One line to the child, one line from it (without its line feed); false when it is gone.
  bool send(const std::string &command);
  bool receive(std::string *answer);
  // Closes the child's input and waits for it; its exit status, or -1.
  int stop();

 private:
  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

// Starts gost_engine_timer, found beside the running program, as `helper`; its standard error
// goes to `dir`/gost_engine_timer.stderr. "" or what failed.
std::string start_gost_engine_timer(Helper *helper, const std::string &dir);

// ---------------------------------------------------------------------------------------------
// Interleaved rounds: one row is one operation on one input, done by several subjects. In each
// round every subject runs for at least the row's minimum time, in an order shuffled afresh for
// the round, so that a burst of load on a shared machine shifts one round of every subject rather
// than one subject's figure, and no subject always runs first or last. Ratios are taken within a
// round (paired) and given as the minimum, median and maximum over the rounds.

struct Subject {
  std::string name;
  std::function<Timing(double min_secs)> time;
};

struct Row {
  std::string operation;
  size_t bytes = 0;         // input size per operation
  bool throughput = false;  // print MB/s
  int rounds = 15;
  double min_secs = 0.2;                 // per subject and round
  std::function<std::string()> prepare;  // before the first round; "" or what failed
  std::vector<Subject> subjects;         // the last one is the reference
  bool same_result = true;               // subjects' results must equal the reference's
};

// Minimum, median and maximum of a figure over the rounds (all -1 when there is none).
struct Spread {
  double min = -1, median = -1, max = -1;
};
Spread spread(std::vector<double> values);

struct RowResult {
  std::string failed;                       // "" when every subject ran and the results agree
  std::vector<double> per_op;               // median seconds per operation of each subject
  std::vector<double> calls;                // token calls per operation of each subject (-1: not counted)
  std::vector<std::vector<double>> rounds;  // seconds per operation of each subject in each round
                                            // (none when the row failed: every figure is then -1)
  double ratio(size_t i) const { return per_op.back() > 0 ? per_op[i] / per_op.back() : 0; }
  // A figure made from one round's seconds per operation of every subject, over the rounds.
  Spread paired(const std::function<double(const std::vector<double> &)> &figure) const;
  // Subject a over subject b, round by round.
  Spread ratio(size_t a, size_t b) const;
};

// Runs the row (`rounds` > 0 overrides the row's own count). With `same_result`, subjects that
// give a result (e.g. a digest) must agree with the reference's, else the row fails.
RowResult run_row(const Row &row, int rounds = 0);

}  // namespace bench
