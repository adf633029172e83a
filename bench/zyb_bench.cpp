// zyb_bench: speed and memory of the core library on the software GOST token.
//
// The program prepares a scratch token store (SOFTGOST_DIR), a token with a key pair and a
// self-signed certificate on it, and one configuration per log level. Every measured case then
// runs in a fresh process of its own (this program started again with --case), so that the peak
// resident set of one case is not mixed with another's and every case starts with cold caches of
// the core library. The parent collects one result line per case and prints the table.
//
// Cases: zyb_hash over 1, 16 and 256 MB (MB = 2^20 bytes); zyb_sign of 1 KB as a bare signature
// and as attached CMS; each with the core log at ERROR and at DEBUG.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "bench_token.h"
#include "bench_util.h"
#include "softgost_testing.h"
#include "zyb.h"

namespace {

using bench::fill_pseudo_random;
using bench::kMiB;
using bench::seconds_since;
using bench::self_path;
using bench::size_text;

constexpr const char kUserPin[] = "12345678";
constexpr const char kSoPin[] = "87654321";
constexpr char16_t kPin[] = u"12345678";
constexpr const char kKeyId[] = "benchkey";
constexpr const char kAlias[] = "bench";
constexpr long kSlot = 0;
constexpr size_t kSignDataSize = 1024;

// zyb_sign as libzyb.so exports it, looked up at run time so that the benchmark also builds and
// runs (without its signing rows) against a library that does not offer signing.
using SignFn = int (*)(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, const unsigned char *data,
                       size_t data_len, int data_type, int hash_type, const void *attrs, int attr_count,
                       int encode_to_base64, int signature_type, unsigned char **out, size_t *out_len);

// Values of zyb.h, repeated so that this file does not depend on the signing declarations.
constexpr int kDataRaw = 1;
constexpr int kSignSimple = 1;
constexpr int kSignCmsAttached = 3;

// ---------------------------------------------------------------------------------------------
// Small helpers

void usage(FILE *to) {
  fprintf(to,
          "usage: zyb_bench [--quick] [--keep] [--help]\n"
          "\n"
          "Measures the core library (libzyb.so) on the software GOST token:\n"
          "  zyb_hash   throughput and peak memory for 1, 16 and 256 MB of data\n"
          "  zyb_sign   operations per second for 1 KB, bare signature and attached CMS\n"
          "each with the core log at ERROR and at DEBUG. Every case runs in a process of its own.\n"
          "\n"
          "  --quick   smaller data (64 KB, 1 MB, 4 MB) and shorter runs, for a smoke run\n"
          "  --keep    keep the scratch folder (token store, configurations, logs) and print its path\n"
          "  --help    this text\n");
}

// Resident set values of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when not found.
long status_kib(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return atol(line.c_str() + n + 1);
  }
  return -1;
}

long peak_rss_kib() {
  long hwm = status_kib("VmHWM");
  if (hwm >= 0) return hwm;
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // KiB on Linux
}

long current_rss_kib() {
  long rss = status_kib("VmRSS");
  return rss >= 0 ? rss : peak_rss_kib();
}

long long file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::u16string u16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

bool write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------------
// Child side: one case per process. Prints one line on standard output:
//   RESULT <iterations> <seconds> <peak KiB> <base KiB> <log bytes>
//   SKIP <reason>      or      FAIL <reason>

struct CaseArgs {
  std::string kind;   // hash, sign-simple, sign-cms
  size_t bytes = 0;   // data size
  std::string level;  // ERROR or DEBUG (selects the configuration file)
  double min_secs = 1.0;
  std::string work;     // scratch folder
  std::string log_dir;  // this case's log folder
};

int case_fail(const char *what, int rc) {
  printf("FAIL %s: result %d\n", what, rc);
  return 1;
}

// Repeats `op` until at least `min_secs` have passed (and at least once); the iteration count
// and the time, or a failing result.
template <typename Op>
int timed_loop(double min_secs, Op op, long long *iters, double *secs) {
  *iters = 0;
  const auto t0 = std::chrono::steady_clock::now();
  do {
    int rc = op();
    if (rc != ZYB_OK) return rc;
    ++*iters;
    *secs = seconds_since(t0);
  } while (*secs < min_secs);
  return ZYB_OK;
}

// A bare signature is 64 bytes; an attached CMS is SignedData that carries the message and one
// signer certificate. Empty when the output looks right.
std::string check_signature(int type, const unsigned char *out, size_t len, const std::vector<unsigned char> &data) {
  if (type == kSignSimple) return len == 64 ? "" : "bare signature of " + std::to_string(len) + " bytes";
  const unsigned char *p = out;
  CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(len));
  if (cms == nullptr) return "not CMS in DER";
  std::string bad;
  ASN1_OCTET_STRING **content = CMS_get0_content(cms);
  STACK_OF(X509) *certs = CMS_get1_certs(cms);
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) bad = "not SignedData";
  else if (content == nullptr || *content == nullptr ||
           static_cast<size_t>(ASN1_STRING_length(*content)) != data.size() ||
           memcmp(ASN1_STRING_get0_data(*content), data.data(), data.size()) != 0)
    bad = "message not attached";
  else if (certs == nullptr || sk_X509_num(certs) != 1) bad = "no signer certificate";
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(cms);
  return bad;
}

int run_case(const CaseArgs &a) {
  const std::string cfg = a.work + "/zyb-" + a.level + ".cfg";
  const std::string log_file = a.log_dir + "/zyb.log";

  // Input before the library starts, so that its pages are part of the base, not of the peak.
  std::vector<unsigned char> data(a.bytes);
  fill_pseudo_random(data.data(), data.size());

  int rc = zyb_create(cfg.c_str(), a.log_dir.c_str(), 0);
  if (rc != ZYB_OK) return case_fail("zyb_create", rc);

  long long iters = 0;
  double secs = 0;
  long base_kib = 0;
  long long log_before = 0;

  if (a.kind == "hash") {
    const std::u16string scope = u16(std::string(kAlias) + "/" + std::to_string(kSlot));
    auto hash = [&](const unsigned char *p, size_t n) {
      unsigned char *out = nullptr;
      size_t out_len = 0;
      int r = zyb_hash(scope.c_str(), p, n, 0, &out, &out_len);
      if (r == ZYB_OK && out_len != 32) r = ZYB_ERR_GENERAL;
      zyb_free(reinterpret_cast<void **>(&out));
      return r;
    };
    // First call starts the slot's engine and session: not part of the measurement.
    unsigned char warm[1024];
    fill_pseudo_random(warm, sizeof(warm));
    rc = hash(warm, sizeof(warm));
    if (rc != ZYB_OK) return case_fail("zyb_hash (warm-up)", rc);
    base_kib = current_rss_kib();
    log_before = file_size(log_file);
    rc = timed_loop(a.min_secs, [&] { return hash(data.data(), data.size()); }, &iters, &secs);
    if (rc != ZYB_OK) return case_fail("zyb_hash", rc);
  } else {
    auto sign = reinterpret_cast<SignFn>(dlsym(RTLD_DEFAULT, "zyb_sign"));
    if (sign == nullptr) {
      printf("SKIP zyb_sign is not exported by libzyb.so\n");
      return 0;
    }
    const int type = a.kind == "sign-cms" ? kSignCmsAttached : kSignSimple;
    const std::u16string container = u16(std::string(kAlias) + "/" + std::to_string(kSlot) + "/" + kKeyId);
    auto one = [&] {
      unsigned char *out = nullptr;
      size_t out_len = 0;
      int r = sign(container.c_str(), kPin, data.data(), data.size(), kDataRaw, 0, nullptr, 0, 0, type, &out,
                   &out_len);
      if (r == ZYB_OK && (out_len == 0 || (type == kSignSimple && out_len != 64))) r = ZYB_ERR_GENERAL;
      zyb_free(reinterpret_cast<void **>(&out));
      return r;
    };
    // First call starts the engine and logs the token in; its output is checked once.
    unsigned char *first = nullptr;
    size_t first_len = 0;
    rc = sign(container.c_str(), kPin, data.data(), data.size(), kDataRaw, 0, nullptr, 0, 0, type, &first,
              &first_len);
    if (rc != ZYB_OK) return case_fail("zyb_sign (warm-up)", rc);
    const std::string bad = check_signature(type, first, first_len, data);
    zyb_free(reinterpret_cast<void **>(&first));
    if (!bad.empty()) {
      printf("FAIL zyb_sign output: %s\n", bad.c_str());
      return 1;
    }
    base_kib = current_rss_kib();
    log_before = file_size(log_file);
    rc = timed_loop(a.min_secs, one, &iters, &secs);
    if (rc != ZYB_OK) return case_fail("zyb_sign", rc);
  }

  const long long log_bytes = file_size(log_file) - log_before;
  printf("RESULT %lld %.6f %ld %ld %lld\n", iters, secs, peak_rss_kib(), base_kib, log_bytes < 0 ? 0 : log_bytes);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Parent side

struct Case {
  std::string kind;
  size_t bytes;
  std::string level;
};

struct Outcome {
  enum { kOk, kSkip, kFail } state = kFail;
  std::string note;
  long long iters = 0;
  double secs = 0;
  long peak_kib = 0, base_kib = 0;
  long long log_bytes = 0;
};

// Runs this program with `args`; its standard output is returned in `out`, its standard error
// goes to `err_file`. The exit status, or -1.
int run_child(const std::vector<std::string> &args, const std::string &err_file, std::string *out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) {
      dup2(err, STDERR_FILENO);
      close(err);
    }
    std::vector<char *> argv;
    for (const auto &s : args) argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) *out += "FAIL killed by signal " + std::to_string(WTERMSIG(status)) + "\n";
  return -1;
}

// The last `count` lines of `text`, without the final line feed.
std::string last_lines(std::string text, int count) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t at = text.size();
  while (count-- > 0 && at > 0) {
    size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at == 0 ? 0 : at + 1);
}

Outcome measure(const std::string &exe, const Case &c, double min_secs, const std::string &work, int index) {
  Outcome o;
  const std::string log_dir = work + "/logs/" + std::to_string(index) + "-" + c.kind + "-" + c.level;
  std::filesystem::create_directories(log_dir);
  const std::string err_file = log_dir + "/stderr.txt";
  char secs_text[32];
  snprintf(secs_text, sizeof(secs_text), "%.3f", min_secs);
  std::string out;
  int status = run_child({exe, "--case", c.kind, std::to_string(c.bytes), c.level, secs_text, work, log_dir},
                         err_file, &out);
  const std::string line = last_lines(out, 1);
  if (sscanf(line.c_str(), "RESULT %lld %lf %ld %ld %lld", &o.iters, &o.secs, &o.peak_kib, &o.base_kib,
             &o.log_bytes) == 5 &&
      status == 0) {
    o.state = Outcome::kOk;
  } else if (line.rfind("SKIP ", 0) == 0) {
    o.state = Outcome::kSkip;
    o.note = line.substr(5);
  } else {
    o.note = line.rfind("FAIL ", 0) == 0 ? line.substr(5) : "exit status " + std::to_string(status);
    std::string err = last_lines(read_text(err_file), 5);
    if (!err.empty()) o.note += "\n      stderr: " + err;
  }
  while (!o.note.empty() && o.note.back() == '\n') o.note.pop_back();
  return o;
}

void print_header() {
  printf("%-12s %7s %-6s %7s %8s %10s %10s %9s %9s %10s\n", "operation", "data", "log", "runs", "time,s", "MB/s",
         "ops/s", "peak,MB", "+peak,MB", "log B/op");
  printf("%s\n", std::string(100, '-').c_str());
}

void print_row(const Case &c, const Outcome &o) {
  printf("%-12s %7s %-6s ", c.kind.c_str(), size_text(c.bytes).c_str(), c.level.c_str());
  if (o.state != Outcome::kOk) {
    printf("%s: %s\n", o.state == Outcome::kSkip ? "skipped" : "FAILED", o.note.c_str());
    fflush(stdout);
    return;
  }
  const double mbps = o.secs > 0 ? static_cast<double>(c.bytes) * o.iters / o.secs / kMiB : 0;
  const double ops = o.secs > 0 ? o.iters / o.secs : 0;
  const long extra = o.peak_kib > o.base_kib ? o.peak_kib - o.base_kib : 0;
  char mb_col[16], ops_col[16];
  if (c.kind == "hash") snprintf(mb_col, sizeof(mb_col), "%.1f", mbps);
  else snprintf(mb_col, sizeof(mb_col), "-");
  snprintf(ops_col, sizeof(ops_col), ops < 10 ? "%.3f" : "%.1f", ops);
  printf("%7lld %8.2f %10s %10s %9.1f %9.1f %10lld\n", o.iters, o.secs, mb_col, ops_col, o.peak_kib / 1024.0,
         extra / 1024.0, o.iters > 0 ? o.log_bytes / o.iters : 0);
  fflush(stdout);
}

std::string config_text(const std::string &level) {
  // A large roll-over size keeps each case's log in one file, so that its growth can be measured.
  return "log: { level = \"" + level + "\"; size = \"1073741824\"; roll_count = \"1\"; };\n"
         "params = (\n"
         "  { name = \"Software GOST token\"; alias = \"" + std::string(kAlias) +
         "\"; type = \"pkcs11\";\n"
         "    lib_linux = \"" + softgost::module_path() + "\"; lib_win = \"softgost.dll\"; lib_mac = \"softgost\"; }\n"
         ");\n";
}

int run_parent(bool quick, bool keep) {
  const std::string exe = self_path();
  if (exe.empty()) {
    fprintf(stderr, "zyb_bench: cannot find its own executable\n");
    return 1;
  }
  const std::string work = bench::make_scratch_dir("zyb_bench");
  if (work.empty()) return 1;
  std::filesystem::create_directories(work + "/logs/prepare");

  // The token store belongs to this run only; every child inherits SOFTGOST_DIR.
  softgost::use_store(work + "/store");
  CK_RV rv = 0;
  if (!softgost::init_token(kSlot, "zyb bench", kSoPin, kUserPin, &rv)) {
    fprintf(stderr, "zyb_bench: init_token failed (CK_RV 0x%lx); module %s\n", static_cast<unsigned long>(rv),
            softgost::module_path().c_str());
    return 1;
  }
  for (const char *level : {"ERROR", "DEBUG"}) {
    if (!write_text(work + "/zyb-" + level + ".cfg", config_text(level))) {
      fprintf(stderr, "zyb_bench: cannot write the configuration in %s\n", work.c_str());
      return 1;
    }
  }

  // Key pair and certificate in a process of their own, before the core library opens the token.
  std::string out;
  int status = run_child({exe, "--prepare", work + "/logs/prepare"}, work + "/logs/prepare/stderr.txt", &out);
  const bool have_key = status == 0;
  if (!have_key)
    fprintf(stderr, "zyb_bench: key and certificate on the token failed: %s%s\n", last_lines(out, 1).c_str(),
            last_lines(read_text(work + "/logs/prepare/stderr.txt"), 3).c_str());

  const std::vector<size_t> sizes =
      quick ? std::vector<size_t>{64 * 1024, kMiB, 4 * kMiB} : std::vector<size_t>{kMiB, 16 * kMiB, 256 * kMiB};
  const double hash_secs = quick ? 0.2 : 2.0;
  const double sign_secs = quick ? 0.3 : 3.0;

  std::vector<Case> cases;
  for (size_t n : sizes)
    for (const char *level : {"ERROR", "DEBUG"}) cases.push_back({"hash", n, level});
  for (const char *kind : {"sign-simple", "sign-cms"})
    for (const char *level : {"ERROR", "DEBUG"}) cases.push_back({kind, kSignDataSize, level});

  printf("zyb_bench%s: core library on the software GOST token (%s)\n", quick ? " --quick" : "",
         softgost::module_path().c_str());
  print_header();
  int failures = 0;
  int index = 0;
  for (const Case &c : cases) {
    ++index;
    if (c.kind != "hash" && !have_key) {
      Outcome o;
      o.note = "no key on the token";
      print_row(c, o);
      ++failures;
      continue;
    }
    Outcome o = measure(exe, c, c.kind == "hash" ? hash_secs : sign_secs, work, index);
    if (o.state == Outcome::kFail) ++failures;
    print_row(c, o);
  }
  printf("MB = 2^20 bytes; peak = VmHWM of the case's process; +peak = peak above the resident set before the\n"
         "timed loop (input data and started engine included in the base); log B/op = growth of zyb.log per call.\n");

  if (keep || failures > 0) {
    printf("scratch folder kept: %s\n", work.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  return failures > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "--case") == 0) {
    if (argc != 8) return 2;
    CaseArgs a;
    a.kind = argv[2];
    a.bytes = static_cast<size_t>(strtoull(argv[3], nullptr, 10));
    a.level = argv[4];
    a.min_secs = atof(argv[5]);
    a.work = argv[6];
    a.log_dir = argv[7];
    return run_case(a);
  }
  if (argc == 3 && strcmp(argv[1], "--prepare") == 0) {
    std::string failed = bench::make_key_and_certificate(argv[2], kSlot, kUserPin, kKeyId);
    if (!failed.empty()) {
      printf("FAIL %s\n", failed.c_str());
      return 1;
    }
    return 0;
  }

  bool quick = false, keep = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) quick = true;
    else if (strcmp(argv[i], "--keep") == 0) keep = true;
    else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "zyb_bench: unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  return run_parent(quick, keep);
}
