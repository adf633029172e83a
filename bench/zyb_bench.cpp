// zyb_bench: the core library on the software GOST token, side by side with the token's own calls
// and the gost engine, each figure as a ratio against its target.
//
// One run prints six tables:
//  1. Time, in interleaved rounds of shuffled order: zyb_hash against the token's C_Digest (and
//     the gost engine on 1 and 16 MB); a bare zyb_sign and an attached CMS of 1 KB against the
//     token's hash-and-sign C_Sign and against the gost engine's bare signature and CMS_sign;
//     zyb_verify against C_Verify. Token calls per operation beside each.
//  2. Listing time: zyb_get_list_keys and zyb_get_list_certs per token object on tokens of 100
//     and 1000 keys, and a bare signature with the last of 1000 keys against one with a token's
//     only key, paired in the same rounds.
//  3. Token calls of the listings on tokens of 1, 10, 100 and 1000 keys, and of a bare signature
//     with the last of those keys.
//  4. Several processes signing at once (1, 2, 4, 8), with the shipped log levels and without
//     logs: throughput and its ratio.
//  5. Peak memory of zyb_hash of 256 MB, of an attached CMS of a 64 MB file and of 64 MB in
//     memory, in copies of the input.
//  6. Every ratio, as the minimum, median and maximum over the rounds, against its target (judged
//     by the median).
//
// Processes: the parent prepares the token store and times the token's own calls in-process
// (bench::Token, straight on softgost.so). The core library runs in helper processes (this
// program started with --serve), whose configuration names p11count.so as the token's PKCS#11
// library: a module that counts the calls and passes them on to softgost.so. The gost engine runs
// in gost_engine_timer (it never shares a process with our engine or our token). Key pairs and
// certificates are made through gostcard's key store in a process of their own (--prepare), and
// each memory case runs in a fresh process (--case) so that one case's peak does not mix with
// another's.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "bench_token.h"
#include "bench_util.h"
#include "test_common.h"
#include "p11_token.h"
#include "p11count.h"
#include "softgost_testing.h"
#include "test_common.h"
#include "zyb.h"

namespace {

using bench::kMiB;
using bench::Timing;

using testcommon::kSoPin;
using testcommon::kUserPin;
constexpr const char16_t *kPin = testcommon::kUserPinWide;
constexpr const char kKeyId[] = "benchkey";
constexpr const char kAlias[] = "bench";
constexpr size_t kSignDataSize = 1024;

// Targets: the layer above the token at most this many times the token's own time (or memory
// in copies of the input, or token calls per token object).
constexpr double kHashTarget = 1.15;       // zyb_hash / C_Digest
constexpr double kSignTarget = 1.3;        // bare zyb_sign / C_Sign with hashing, at the shipped log levels
constexpr double kQuietSignTarget = 1.15;  // the same without logs
constexpr double kVerifyTarget = 1.4;      // zyb_verify / C_Verify with hashing
constexpr double kCmsTarget = 1.3;         // attached CMS / bare zyb_sign
// Our CMS overhead (attached CMS minus bare signature) over OpenSSL's own (CMS_sign minus its
// bare signature, with the gost engine and a software key).
constexpr double kCmsOverheadTarget = 0.75;
constexpr double kCallsPerObject = 5;  // listing: token calls per token object
// Listing time per token object on the largest token over that on the one before, and a bare
// signature with the last key of the largest token over one with a token's only key.
constexpr double kListingGrowthTarget = 1.5;
// Several processes signing at once: throughput with the shipped log levels over that without
// logs, with the most processes (at least).
constexpr double kProcessLogTarget = 0.7;
// Input of the memory cases' second run, which measures what a case holds besides the copies of
// its input (the process's own buffers: logs, engine state, 1 MiB pieces, the allocator's own).
constexpr size_t kMemoryBaseBytes = 2 * bench::kMiB;
constexpr double kHashMemoryTarget = 2.0;  // zyb_hash: the caller's input and the engine's copy
constexpr double kCmsMemoryTarget = 2.0;   // attached CMS: the message (the caller's or the file's) and the DER

struct Options {
  bool quick = false;
  bool keep = false;
  int rounds = 0;  // 0: per row (15, 3 with --quick)
  std::string core_log = "DEBUG";
};

void usage(FILE *to) {
  fprintf(to,
          "usage: zyb_bench [--quick] [--rounds N] [--core-log LEVEL] [--keep] [--help]\n"
          "\n"
          "The core library (libzyb.so) on the software GOST token, side by side with the token's\n"
          "own PKCS#11 calls and the gost engine, each figure as a ratio against its target:\n"
          "  hash     zyb_hash / C_Digest (and the gost engine), 1, 16 and 256 MB\n"
          "  sign     bare zyb_sign and attached CMS of 1 KB / C_Sign with hashing, and the CMS\n"
          "           overhead against the gost engine's CMS_sign\n"
          "  verify   zyb_verify / C_Verify with hashing\n"
          "  listing  time per token object of key and certificate listings, 100 and 1000 keys\n"
          "  calls    token calls of the listings with 1, 10, 100 and 1000 keys\n"
          "  procs    1, 2, 4 and 8 processes signing at once, shipped log levels and no logs\n"
          "  memory   peak of zyb_hash (256 MB) and of an attached CMS (64 MB file and in memory)\n"
          "\n"
          "  --quick           smaller data and shorter rounds, for a smoke run\n"
          "  --rounds N        rounds per timed row (default 15; 3 with --quick)\n"
          "  --core-log LEVEL  level of the core log: DEBUG (default, as the shipped zyb.cfg),\n"
          "                    INFO or ERROR; the engine log is at the level the core sets (3)\n"
          "  --keep            keep the scratch folder (token store, configuration, logs)\n"
          "  --help            this text\n");
}

std::u16string u16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string container(long slot, const std::string &key = "") {
  return std::string(kAlias) + "/" + std::to_string(slot) + (key.empty() ? "" : "/" + key);
}

// Key ids of the listing tokens: "key000" ...
std::vector<std::string> key_ids(size_t count) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; i++) {
    const std::string number = std::to_string(i);
    ids.push_back("key" + std::string(number.size() < 3 ? 3 - number.size() : 0, '0') + number);
  }
  return ids;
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

std::string config_path(const std::string &work, const std::string &level) { return work + "/zyb-" + level + ".cfg"; }

std::string config_text(const std::string &level, const std::string &module) {
  // A large roll-over size keeps the core log in one file.
  return "log: { level = \"" + level +
         "\"; size = \"1073741824\"; roll_count = \"1\"; };\n"
         "params = (\n"
         "  { name = \"Software GOST token\"; alias = \"" +
         std::string(kAlias) +
         "\"; type = \"pkcs11\";\n"
         "    lib_linux = \"" +
         module +
         "\"; lib_win = \"softgost.dll\"; lib_mac = \"softgost\"; }\n"
         ");\n";
}

// ---------------------------------------------------------------------------------------------
// Token calls, as p11count.so counts them in this process.

class CallCounter {
 public:
  // Finds p11count.so once the core library has loaded it.
  bool attach(const std::string &module) {
    void *h = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return false;
    auto functions = reinterpret_cast<p11count_functions_fn>(dlsym(h, "p11count_functions"));
    name_ = reinterpret_cast<p11count_name_fn>(dlsym(h, "p11count_name"));
    read_ = reinterpret_cast<p11count_read_fn>(dlsym(h, "p11count_read"));
    dlclose(h);  // the core library keeps it loaded
    if (functions == nullptr || name_ == nullptr || read_ == nullptr) return false;
    counts_.assign(functions(), 0);
    return true;
  }
  bool attached() const { return read_ != nullptr; }
  std::vector<unsigned long> read() {
    if (read_ != nullptr) read_(counts_.data(), counts_.size());
    return counts_;
  }
  // "calls per op" and the functions called most, "C_FindObjects=3.0,..." (top `most`).
  std::pair<double, std::string> per_op(const std::vector<unsigned long> &before,
                                        const std::vector<unsigned long> &after, long long ops, size_t most = 6) const {
    if (read_ == nullptr || ops <= 0) return {-1, ""};
    std::vector<std::pair<unsigned long, size_t>> delta;
    unsigned long total = 0;
    for (size_t i = 0; i < after.size(); i++) {
      const unsigned long d = after[i] - before[i];
      total += d;
      if (d > 0) delta.push_back({d, i});
    }
    std::sort(delta.begin(), delta.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::string top;
    char item[64];
    for (size_t i = 0; i < delta.size() && i < most; i++) {
      snprintf(item, sizeof(item), "%s%s=%.6g", top.empty() ? "" : ",", name_(delta[i].second),
               double(delta[i].first) / double(ops));
      top += item;
    }
    return {double(total) / double(ops), top};
  }

 private:
  p11count_name_fn name_ = nullptr;
  p11count_read_fn read_ = nullptr;
  std::vector<unsigned long> counts_;
};

// ---------------------------------------------------------------------------------------------
// --serve: the core library in a helper process. Reads one command a line, answers one line:
//   data <bytes>                        the input of later commands          -> ok
//   hash <secs>                         zyb_hash of the input -> ok <iters> <secs> <calls> <digest hex>
//   sign <secs> simple|cms <slot> <key> zyb_sign of the input (raw, CryptoPro parameters; cms:
//                                       attached)               -> ok <iters> <secs> <calls> <bytes> <top calls>
//   verify <secs>                       zyb_verify of a bare signature of the input by slot 0's
//                                       key, with its certificate -> ok <iters> <secs> <calls> - <top calls>
//   list-keys <secs> <slot>             zyb_get_list_keys  -> ok <iters> <secs> <calls> <keys> <top calls>
//   list-certs <secs> <slot>            zyb_get_list_certs -> ok <iters> <secs> <calls> <certs> <top calls>
//   engine-log <level>                  the engine log level of slot 0's engine (0: none), set
//                                       after a first hash that starts the engine -> ok
// Each runs at least once and until <secs> have passed; <calls> is the token calls per operation.
// "error <text>" when something fails.

void free_text(zyb_wchar_t *text) { zyb_free(reinterpret_cast<void **>(&text)); }

void free_info(zyb_crypto_info *info) {
  if (info == nullptr) return;
  for (zyb_wchar_t *t :
       {info->name, info->alias, info->type, info->path, info->num, info->description, info->serial_number})
    free_text(t);
  zyb_free(reinterpret_cast<void **>(&info));
}

void free_keys(zyb_key_info *keys, uint32_t count) {
  std::vector<zyb_crypto_info *> infos;
  for (uint32_t i = 0; i < count; i++) {
    zyb_key_info &k = keys[i];
    for (zyb_wchar_t *t : {k.id, k.subject, k.issuer, k.valid_from, k.valid_to, k.serial_number}) free_text(t);
    if (std::find(infos.begin(), infos.end(), k.info) == infos.end()) infos.push_back(k.info);
  }
  for (zyb_crypto_info *info : infos) free_info(info);
  zyb_free(reinterpret_cast<void **>(&keys));
}

void free_certs(zyb_cert_info *certs, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    zyb_cert_info &c = certs[i];
    for (zyb_wchar_t *t : {c.id, c.subject, c.issuer, c.valid_from, c.valid_to, c.serial_number}) free_text(t);
  }
  zyb_free(reinterpret_cast<void **>(&certs));
}

class Server {
 public:
  Server(std::string module) : module_(std::move(module)) {}
  ~Server() { zyb_free_x509(&cert_); }

  std::string start(const std::string &cfg, const std::string &log_dir) {
    int rc = zyb_create(cfg.c_str(), log_dir.c_str(), 0);
    if (rc != ZYB_OK) return "zyb_create: result " + std::to_string(rc);
    // Listing the slots loads the token module, and with it the call counter.
    zyb_crypto_info *info = nullptr;
    uint32_t count = 0;
    rc = zyb_get_list_info(&info, &count);
    if (rc != ZYB_OK || count == 0) return "zyb_get_list_info: result " + std::to_string(rc);
    for (uint32_t i = 0; i < count; i++)
      for (zyb_wchar_t *t : {info[i].name, info[i].alias, info[i].type, info[i].path, info[i].num, info[i].description,
                             info[i].serial_number})
        free_text(t);
    zyb_free(reinterpret_cast<void **>(&info));
    if (!counter_.attach(module_)) return "p11count.so not loaded by the core library";
    return "";
  }

  std::string answer(const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    double secs = 0;
    in >> cmd;
    if (cmd == "data") {
      size_t n = 0;
      in >> n;
      data_.assign(n, 0);
      bench::fill_pseudo_random(data_.data(), data_.size());
      signature_.clear();
      return "ok";
    }
    if (cmd == "engine-log") {
      // The engine that digests for slot 0 is the slot's engine, which the core library made
      // the default one.
      int level = 3;
      in >> level;
      const std::u16string scope = u16(container(0));
      unsigned char *out = nullptr;
      size_t out_len = 0;
      const unsigned char byte = 0;
      int r = zyb_hash(scope.c_str(), &byte, 1, 0, &out, &out_len);
      zyb_free(reinterpret_cast<void **>(&out));
      if (r != ZYB_OK) return "error zyb_hash: result " + std::to_string(r);
      ENGINE *e = ENGINE_get_digest_engine(NID_id_GostR3411_94);
      const int set = e != nullptr ? ENGINE_ctrl_cmd(e, "SET_LOG_LEVEL", level, nullptr, nullptr, 0) : 0;
      if (e != nullptr) ENGINE_finish(e);
      return set == 1 ? "ok" : "error SET_LOG_LEVEL";
    }
    in >> secs;
    if (cmd == "hash") {
      const std::u16string scope = u16(container(0));
      std::string digest;
      return timed(
          secs,
          [&] {
            unsigned char *out = nullptr;
            size_t out_len = 0;
            int r = zyb_hash(scope.c_str(), data_.data(), data_.size(), 0, &out, &out_len);
            if (r == ZYB_OK && out_len != 32) r = ZYB_ERR_GENERAL;
            if (r == ZYB_OK) digest = testcommon::to_hex(out, out_len);
            zyb_free(reinterpret_cast<void **>(&out));
            return r;
          },
          &digest);
    }
    if (cmd == "sign") {
      std::string kind, key;
      long slot = 0;
      in >> kind >> slot >> key;
      const int type = kind == "cms" ? ZYB_SIGN_CMS_ATTACHED : ZYB_SIGN_SIMPLE;
      const std::u16string id = u16(container(slot, key));
      std::string size;
      return timed(
          secs,
          [&] {
            unsigned char *out = nullptr;
            size_t out_len = 0;
            int r = zyb_sign(id.c_str(), kPin, data_.data(), data_.size(), ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO,
                             nullptr, 0, 0, type, &out, &out_len);
            if (r == ZYB_OK && (type == ZYB_SIGN_SIMPLE ? out_len != 64 : out_len <= data_.size())) r = ZYB_ERR_GENERAL;
            size = std::to_string(out_len);
            zyb_free(reinterpret_cast<void **>(&out));
            return r;
          },
          &size);
    }
    if (cmd == "verify") {
      std::string failed = prepare_verify();
      if (!failed.empty()) return "error " + failed;
      const std::u16string scope = u16(container(0));
      std::string none = "-";
      return timed(
          secs,
          [&] {
            return zyb_verify(scope.c_str(), signature_.data(), signature_.size(), ZYB_SIGN_SIMPLE, data_.data(),
                              data_.size(), ZYB_DATA_RAW, cert_);
          },
          &none);
    }
    if (cmd == "list-keys" || cmd == "list-certs") {
      long slot = 0;
      in >> slot;
      const std::u16string scope = u16(container(slot));
      std::string listed;
      return timed(
          secs,
          [&] {
            uint32_t count = 0;
            int r;
            if (cmd == "list-keys") {
              zyb_key_info *keys = nullptr;
              r = zyb_get_list_keys(scope.c_str(), kPin, &keys, &count);
              if (r == ZYB_OK) free_keys(keys, count);
            } else {
              zyb_cert_info *certs = nullptr;
              r = zyb_get_list_certs(scope.c_str(), &certs, &count);
              if (r == ZYB_OK) free_certs(certs, count);
            }
            listed = std::to_string(count);
            return r;
          },
          &listed);
    }
    return "error unknown command " + cmd;
  }

 private:
  // A bare signature of the input by slot 0's key and that key's certificate.
  std::string prepare_verify() {
    const std::u16string id = u16(container(0, kKeyId));
    if (cert_ == nullptr && zyb_load_x509_from_container(id.c_str(), &cert_) != ZYB_OK)
      return "zyb_load_x509_from_container failed";
    if (!signature_.empty()) return "";
    unsigned char *out = nullptr;
    size_t out_len = 0;
    int r = zyb_sign(id.c_str(), kPin, data_.data(), data_.size(), ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO, nullptr, 0, 0,
                     ZYB_SIGN_SIMPLE, &out, &out_len);
    if (r == ZYB_OK) signature_.assign(out, out + out_len);
    zyb_free(reinterpret_cast<void **>(&out));
    return r == ZYB_OK ? "" : "zyb_sign for verification: result " + std::to_string(r);
  }

  // Runs `op` (int op(), ZYB_OK on success) at least once and until `secs` have passed; the
  // answer line with the token calls per operation and `*result` (a word) after them.
  template <typename Op>
  std::string timed(double secs, Op op, const std::string *result) {
    const std::vector<unsigned long> before = counter_.read();
    int rc = ZYB_OK;
    Timing t = bench::time_loop(secs, [&] { return (rc = op()) == ZYB_OK; });
    if (!t.ok) return "error result " + std::to_string(rc);
    const auto calls = counter_.per_op(before, counter_.read(), t.iters);
    std::ostringstream s;
    s << "ok " << t.iters << " " << t.secs << " " << calls.first << " " << (result->empty() ? "-" : *result);
    if (!calls.second.empty()) s << " " << calls.second;
    return s.str();
  }

  std::string module_;
  CallCounter counter_;
  std::vector<unsigned char> data_;
  std::vector<unsigned char> signature_;
  X509 *cert_ = nullptr;
};

int serve(const std::string &cfg, const std::string &log_dir, const std::string &module) {
  Server server(module);
  const std::string failed = server.start(cfg, log_dir);
  std::string line;
  while (std::getline(std::cin, line))
    std::cout << (failed.empty() ? server.answer(line) : "error " + failed) << std::endl;
  return failed.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// --case: one memory case in a fresh process. Prints "RESULT <held KiB> <output bytes>", where
// held is the peak resident set above the one measured just before the input was made (hash, CMS
// of data in memory) or the call was made (CMS of a file), or "FAIL <reason>".

int run_case(const std::string &kind, size_t bytes, const std::string &cfg, const std::string &log_dir,
             const std::string &input_file) {
  int rc = zyb_create(cfg.c_str(), log_dir.c_str(), 0);
  if (rc != ZYB_OK) {
    printf("FAIL zyb_create: result %d\n", rc);
    return 1;
  }
  const std::u16string scope = u16(container(0));
  const std::u16string id = u16(container(0, kKeyId));
  unsigned char small[kSignDataSize];
  bench::fill_pseudo_random(small, sizeof(small));
  unsigned char *out = nullptr;
  size_t out_len = 0;
  // Untimed first call: starts the slot's engine (and for CMS logs in and finds the certificate).
  if (kind == "hash")
    rc = zyb_hash(scope.c_str(), small, sizeof(small), 0, &out, &out_len);
  else
    rc = zyb_sign(id.c_str(), kPin, small, sizeof(small), ZYB_DATA_RAW, 0, nullptr, 0, 0, ZYB_SIGN_CMS_ATTACHED, &out,
                  &out_len);
  zyb_free(reinterpret_cast<void **>(&out));
  if (rc != ZYB_OK) {
    printf("FAIL first call: result %d\n", rc);
    return 1;
  }
  const long base = current_rss_kib();
  if (kind == "hash" || kind == "cms-mem") {
    // The caller's own input counts: the message is in memory.
    std::vector<unsigned char> data(bytes);
    bench::fill_pseudo_random(data.data(), data.size());
    if (kind == "hash")
      rc = zyb_hash(scope.c_str(), data.data(), data.size(), 0, &out, &out_len);
    else
      rc = zyb_sign(id.c_str(), kPin, data.data(), data.size(), ZYB_DATA_RAW, 0, nullptr, 0, 0, ZYB_SIGN_CMS_ATTACHED,
                    &out, &out_len);
  } else {
    rc = zyb_sign(id.c_str(), kPin, reinterpret_cast<const unsigned char *>(input_file.c_str()), 0, ZYB_DATA_FILE, 0,
                  nullptr, 0, 0, ZYB_SIGN_CMS_ATTACHED, &out, &out_len);
  }
  const long peak = peak_rss_kib();
  zyb_free(reinterpret_cast<void **>(&out));
  if (rc != ZYB_OK) {
    printf("FAIL %s: result %d\n", kind == "hash" ? "zyb_hash" : "zyb_sign", rc);
    return 1;
  }
  printf("RESULT %ld %zu\n", peak > base ? peak - base : 0, out_len);
  return 0;
}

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
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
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

// ---------------------------------------------------------------------------------------------
// Parent side

// One figure against its target, judged by its median over the rounds: met when the median is
// at most the target (at least, for a figure where more is better).
struct Ratio {
  std::string what;
  bench::Spread value;  // median -1: not measured
  double target = 0;    // 0: no target (for comparison only)
  std::string unit;
  bool at_least = false;
};

bench::Spread single(double value) { return {value, value, value}; }

class Bench {
 public:
  Options opt;
  std::string exe, work, module;
  bench::Token token;
  bench::Helper core;     // this program with --serve
  bench::Helper quiet;    // the same without logs (core ERROR, engine level 0)
  bench::Helper engine;   // gost_engine_timer
  std::string no_engine;  // why the gost engine is not compared ("" when it is)
  std::vector<unsigned char> data;
  uint8_t sig[64] = {0};
  std::vector<Ratio> ratios;
  int failures = 0;
  std::vector<size_t> listing_keys;  // keys of the token in each slot (slot 0: the benchmark key)

  int rounds(int quick_rounds = 3) const { return opt.rounds > 0 ? opt.rounds : opt.quick ? quick_rounds : 15; }
  double round_secs() const { return opt.quick ? 0.05 : 0.2; }

  std::string serve_config(const std::string &level) {
    const std::string cfg = config_text(level, module);
    testcommon::write_file(config_path(work, level), std::vector<unsigned char>(cfg.begin(), cfg.end()));
    return config_path(work, level);
  }

  // Starts a core-library helper that logs into `logs` (under the scratch folder); with
  // `engine_log` other than 3 the engine log level of slot 0 is set to it.
  std::string start_core(bench::Helper *helper, const std::string &level, const std::string &logs, int engine_log) {
    const std::string dir = work + "/logs/" + logs;
    std::filesystem::create_directories(dir);
    if (!helper->start({exe, "--serve", serve_config(level), dir, module}, dir + "/stderr.txt"))
      return "cannot start the core library's helper";
    return engine_log == 3 ? "" : helper->ask_ok("engine-log " + std::to_string(engine_log));
  }

  // Token store, keys and certificates, the configuration and the helper processes.
  std::string prepare() {
    softgost::use_store(work + "/store");
    CK_RV rv = CKR_OK;
    for (long slot = 0; slot < long(listing_keys.size()); slot++)
      if (!softgost::init_token(slot, "zyb bench " + std::to_string(slot), kSoPin, kUserPin, &rv))
        return "init_token " + std::to_string(slot) + ": " + bench::rv_text(rv);
    serve_config(opt.core_log);
    std::filesystem::create_directories(work + "/logs/prepare");
    std::vector<std::string> args = {exe, "--prepare", work + "/logs/prepare"};
    for (size_t n : listing_keys) args.push_back(std::to_string(n));
    std::string out;
    if (run_child(args, work + "/logs/prepare/stderr.txt", &out) != 0)
      return "keys and certificates: " + last_lines(out, 1) + " " +
             last_lines(testcommon::read_file(work + "/logs/prepare/stderr.txt"), 3);
    std::string failed = token.start(0, kUserPin);
    if (failed.empty()) failed = token.find_pair(kKeyId);
    if (!failed.empty()) return "token: " + failed;
    failed = start_core(&core, opt.core_log, "core", 3);
    if (failed.empty()) failed = start_core(&quiet, "ERROR", "quiet", 0);
    if (!failed.empty()) return failed;
    // Without the gost engine (the i386 build has no i386 engine package) the rows go on
    // without it.
    no_engine = bench::start_gost_engine_timer(&engine, work);
    if (no_engine.empty()) no_engine = engine.ask_ok("data 0");
    if (no_engine.empty()) no_engine = engine.ask_ok("key 1.2.643.2.2.35.1");
    if (no_engine.empty()) no_engine = engine.ask_ok("cert");
    return "";
  }

  std::string set_data(size_t n, bool to_engine) {
    data.assign(n, 0);
    bench::fill_pseudo_random(data.data(), data.size());
    std::string failed = core.ask_ok("data " + std::to_string(n));
    if (failed.empty() && to_engine && no_engine.empty()) failed = engine.ask_ok("data " + std::to_string(n));
    return failed;
  }

  // A subject timed in-process.
  template <typename Op>
  bench::Subject local(const std::string &name, Op op) {
    return {name, [op](double s) { return bench::time_loop(s, op); }};
  }
  bench::Subject remote(const std::string &name, bench::Helper *h, const std::string &command,
                        const std::string &args = "") {
    return {name, [h, command, args](double s) { return h->timed(command, s, args); }};
  }

  // A timed row with the figures that compare its subjects.
  struct TimedRow {
    bench::Row row;
    std::function<void(const bench::RowResult &)> figures;  // a failed row gives figures of -1
  };

  // A row of `operation` on `bytes` of input (0: none), rounds of the usual length.
  TimedRow timed_row(const std::string &operation, size_t bytes) {
    TimedRow t;
    t.row.operation = operation;
    t.row.bytes = bytes;
    t.row.min_secs = round_secs();
    return t;
  }

  std::vector<TimedRow> time_rows() {
    std::vector<TimedRow> rows;
    const std::vector<size_t> sizes =
        opt.quick ? std::vector<size_t>{64 * 1024, kMiB, 4 * kMiB} : std::vector<size_t>{kMiB, 16 * kMiB, 256 * kMiB};
    for (size_t n : sizes) {
      TimedRow t = timed_row("hash", n);
      bench::Row &r = t.row;
      r.throughput = true;
      // 256 MB: one operation of each subject a round (some seconds each), without the gost
      // engine (four times slower, and no target).
      const bool largest = n == sizes.back() && !opt.quick;
      if (largest) r.min_secs = 0;
      const bool with_engine = no_engine.empty() && !largest;
      r.prepare = [this, n, with_engine] {
        std::string failed = set_data(n, with_engine);
        // The first call starts the slot's engine: not part of the figures.
        if (failed.empty()) failed = core.timed("hash", 0).error;
        return failed;
      };
      r.subjects.push_back(remote("zyb_hash", &core, "hash"));
      if (with_engine) r.subjects.push_back(remote("engine md_gost94", &engine, "hash"));
      r.subjects.push_back({"C_Digest", [this](double s) {
                              uint8_t out[32];
                              Timing t =
                                  bench::time_loop(s, [&] { return token.digest(data.data(), data.size(), out); });
                              t.result = testcommon::to_hex(out, 32);
                              return t;
                            }});
      const std::string size = bench::size_text(n);
      t.figures = [this, size, with_engine](const bench::RowResult &r) {
        const size_t ref = r.rounds.size() - 1;
        ratios.push_back({"zyb_hash " + size + " / C_Digest", r.ratio(0, ref), kHashTarget, "x"});
        if (with_engine) ratios.push_back({"zyb_hash " + size + " / gost engine", r.ratio(0, 1), 0, "x"});
      };
      rows.push_back(std::move(t));
    }
    const std::string key_args = "0 " + std::string(kKeyId);
    TimedRow sign = timed_row("sign", kSignDataSize);
    const bool cms_engine = no_engine.empty();
    sign.row.prepare = [this, key_args, cms_engine] {
      std::string failed = set_data(kSignDataSize, cms_engine);
      if (failed.empty()) failed = quiet.ask_ok("data " + std::to_string(kSignDataSize));
      if (failed.empty()) failed = quiet.timed("sign", 0, "simple " + key_args).error;
      if (failed.empty()) failed = core.timed("sign", 0, "simple " + key_args).error;
      if (failed.empty()) failed = core.timed("sign", 0, "cms " + key_args).error;
      return failed;
    };
    sign.row.subjects.push_back(remote("zyb_sign bare", &core, "sign", "simple " + key_args));
    sign.row.subjects.push_back(remote("zyb_sign CMS attached", &core, "sign", "cms " + key_args));
    if (cms_engine) {
      sign.row.subjects.push_back(remote("engine DigestSign", &engine, "dsign"));
      sign.row.subjects.push_back(remote("engine CMS_sign", &engine, "cms"));
    }
    const size_t quiet_at = sign.row.subjects.size();
    sign.row.subjects.push_back(remote("zyb_sign bare, no logs", &quiet, "sign", "simple " + key_args));
    sign.row.subjects.push_back(local("C_Sign with hashing", [this] {
      return token.sign(CKM_GOSTR3410_WITH_GOSTR3411, data.data(), data.size(), sig);
    }));
    sign.figures = [this, cms_engine, quiet_at](const bench::RowResult &r) {
      const size_t ref = r.rounds.size() - 1;
      ratios.push_back({"zyb_sign bare 1 KB / C_Sign", r.ratio(0, ref), kSignTarget, "x"});
      ratios.push_back({"zyb_sign bare 1 KB, no logs / C_Sign", r.ratio(quiet_at, ref), kQuietSignTarget, "x"});
      ratios.push_back({"attached CMS 1 KB / bare zyb_sign", r.ratio(1, 0), kCmsTarget, "x"});
      if (cms_engine)
        ratios.push_back({"CMS overhead: ours / OpenSSL's CMS_sign", r.paired([](const std::vector<double> &t) {
                            return t[3] > t[2] ? (t[1] - t[0]) / (t[3] - t[2]) : 0;
                          }),
                          kCmsOverheadTarget, "x"});
    };
    rows.push_back(std::move(sign));

    TimedRow verify = timed_row("verify", kSignDataSize);
    verify.row.prepare = [this] {
      if (!token.sign(CKM_GOSTR3410_WITH_GOSTR3411, data.data(), data.size(), sig)) return std::string("C_Sign");
      return core.timed("verify", 0).error;
    };
    verify.row.subjects.push_back(remote("zyb_verify bare", &core, "verify"));
    verify.row.subjects.push_back(local("C_Verify with hashing", [this] {
      return token.verify(CKM_GOSTR3410_WITH_GOSTR3411, data.data(), data.size(), sig);
    }));
    verify.figures = [this](const bench::RowResult &r) {
      ratios.push_back({"zyb_verify bare 1 KB / C_Verify", r.ratio(0, 1), kVerifyTarget, "x"});
    };
    rows.push_back(std::move(verify));
    return rows;
  }

  void print_row_header() {
    printf("%-7s %7s  %-24s %6s %11s %9s %8s %9s\n", "op", "data", "subject", "rounds", "ms/op", "MB/s", "ratio",
           "calls/op");
    printf("%s\n", std::string(88, '-').c_str());
  }

  // Runs a row and prints each subject's median time, its ratio to the last subject's and its
  // token calls; the row's figures go to the ratios.
  void run_timed(const TimedRow &t) {
    const bench::Row &row = t.row;
    const int n_rounds = rounds();
    const bench::RowResult r = bench::run_row(row, n_rounds);
    const std::string size = row.bytes > 0 ? bench::size_text(row.bytes) : "-";
    if (!r.failed.empty()) {
      printf("%-7s %7s  FAILED: %s\n", row.operation.c_str(), size.c_str(), r.failed.c_str());
      ++failures;
    } else {
      for (size_t i = 0; i < row.subjects.size(); i++) {
        char mbps[16] = "-", calls[16] = "-";
        if (row.throughput && r.per_op[i] > 0)
          snprintf(mbps, sizeof(mbps), "%.1f", double(row.bytes) / r.per_op[i] / kMiB);
        if (r.calls[i] >= 0) snprintf(calls, sizeof(calls), "%.1f", r.calls[i]);
        printf("%-7s %7s  %-24s %6d %11.3f %9s %8.2f %9s\n", row.operation.c_str(), size.c_str(),
               row.subjects[i].name.c_str(), n_rounds, r.per_op[i] * 1e3, mbps, r.ratio(i), calls);
      }
    }
    fflush(stdout);
    t.figures(r);
  }

  void run_time_rows() {
    printf(
        "\n1. Time: median of interleaved rounds in shuffled order; ratio = median ms/op over the last\n"
        "   subject's of the row (the figures in 6 are paired round by round)\n");
    print_row_header();
    for (const TimedRow &t : time_rows()) run_timed(t);
  }

  // Listing time per token object (paired: the two token sizes in the same rounds), and a bare
  // signature with the last key of the largest token against one with slot 0's only key.
  void run_listing_rows() {
    const size_t last = listing_keys.size() - 1;
    const size_t small = listing_keys[last - 1], large = listing_keys[last];
    printf(
        "\n2. Listing time: ms per operation, median of interleaved rounds in shuffled order; the\n"
        "   figures in 6 are the time per token object (3 per key) on %zu keys over that on %zu keys,\n"
        "   and a bare signature with the last of %zu keys over one with a token's only key\n",
        large, small, large);
    print_row_header();
    std::vector<TimedRow> rows;
    for (const char *op : {"list-keys", "list-certs"}) {
      TimedRow t = timed_row(op, 0);
      const std::string name = std::string(op) == "list-keys" ? "zyb_get_list_keys" : "zyb_get_list_certs";
      // The subjects list tokens of different sizes; the token-call table checks what they list.
      t.row.same_result = false;
      t.row.prepare = [this, op, last] {
        // The first call on a slot starts its engine and logs in: not part of the figures.
        std::string failed = core.timed(op, 0, std::to_string(last - 1)).error;
        if (failed.empty()) failed = core.timed(op, 0, std::to_string(last)).error;
        return failed;
      };
      t.row.subjects.push_back(remote(std::to_string(large) + " keys", &core, op, std::to_string(last)));
      t.row.subjects.push_back(remote(std::to_string(small) + " keys", &core, op, std::to_string(last - 1)));
      t.figures = [this, name, small, large](const bench::RowResult &r) {
        const double growth = double(large) / double(small);
        ratios.push_back(
            {name + ": per object, " + std::to_string(large) + " / " + std::to_string(small) + " keys",
             r.paired([growth](const std::vector<double> &t) { return t[1] > 0 ? t[0] / t[1] / growth : 0; }),
             kListingGrowthTarget, "x"});
      };
      rows.push_back(std::move(t));
    }
    TimedRow sign = timed_row("sign", kSignDataSize);
    const std::string last_key = "simple " + std::to_string(last) + " " + key_ids(large).back();
    const std::string only_key = "simple 0 " + std::string(kKeyId);
    sign.row.prepare = [this, last_key, only_key] {
      std::string failed = set_data(kSignDataSize, false);
      if (failed.empty()) failed = core.timed("sign", 0, last_key).error;
      if (failed.empty()) failed = core.timed("sign", 0, only_key).error;
      return failed;
    };
    sign.row.subjects.push_back(remote("last of " + std::to_string(large) + " keys", &core, "sign", last_key));
    sign.row.subjects.push_back(remote("only key", &core, "sign", only_key));
    sign.figures = [this, large](const bench::RowResult &r) {
      ratios.push_back({"zyb_sign bare, last of " + std::to_string(large) + " keys / only key", r.ratio(0, 1),
                        kListingGrowthTarget, "x"});
    };
    rows.push_back(std::move(sign));
    for (const TimedRow &t : rows) run_timed(t);
  }

  void run_call_rows() {
    printf(
        "\n3. Token calls (p11count.so between the core library and the token); a token object is a key's\n"
        "   private key, public key or certificate\n");
    printf("%-18s %5s %11s %10s %10s  %s\n", "op", "keys", "ms/op", "calls/op", "calls/obj", "calls most made per op");
    printf("%s\n", std::string(100, '-').c_str());
    const double secs = opt.quick ? 0.05 : 0.2;
    for (long slot = 0; slot < long(listing_keys.size()); slot++) {
      const size_t n = listing_keys[slot];
      const std::string last = slot == 0 ? kKeyId : key_ids(n).back();
      struct Op {
        std::string name, command, args;
        bool listing;
      } ops[] = {{"zyb_get_list_keys", "list-keys", std::to_string(slot), true},
                 {"zyb_get_list_certs", "list-certs", std::to_string(slot), true},
                 {"zyb_sign last key", "sign", "simple " + std::to_string(slot) + " " + last, false}};
      core.ask_ok("data " + std::to_string(kSignDataSize));
      for (const Op &op : ops) {
        // The first call on a slot starts its engine and logs in: not part of the figures.
        Timing t = core.timed(op.command, 0, op.args);
        if (t.ok) t = core.timed(op.command, secs, op.args);
        const double objects = 3.0 * double(n);
        if (!t.ok) {
          printf("%-18s %5zu  FAILED: %s\n", op.name.c_str(), n, t.error.c_str());
          ++failures;
        } else if (op.listing && t.result != std::to_string(n)) {
          printf("%-18s %5zu  FAILED: listed %s\n", op.name.c_str(), n, t.result.c_str());
          ++failures;
          t.ok = false;
        } else {
          char per_object[16] = "-";
          if (op.listing) snprintf(per_object, sizeof(per_object), "%.1f", t.calls / objects);
          printf("%-18s %5zu %11.3f %10.1f %10s  %s\n", op.name.c_str(), n, t.per_op() * 1e3, t.calls, per_object,
                 t.detail.c_str());
        }
        fflush(stdout);
        if (op.listing)
          ratios.push_back({op.name + ", " + std::to_string(n) + (n == 1 ? " key" : " keys") + ": calls per object",
                            t.ok && t.calls >= 0 ? single(t.calls / objects) : bench::Spread{}, kCallsPerObject, ""});
      }
    }
  }

  // Several processes signing at once with slot 0's key, each a core-library helper of its own:
  // with the shipped log levels (core DEBUG, engine 3) and without logs (core ERROR, which a
  // signature that succeeds never writes, and engine 0). In each round every count of processes
  // runs with both, in shuffled order; the throughput is the sum of the processes' operations per
  // second.
  void run_process_rows() {
    const std::vector<size_t> counts = opt.quick ? std::vector<size_t>{1, 2} : std::vector<size_t>{1, 2, 4, 8};
    const size_t most = counts.back();
    printf(
        "\n4. Processes signing at once (bare zyb_sign of 1 KB, slot 0's key), each its own core library:\n"
        "   shipped log levels (core DEBUG, engine 3) and no logs (core ERROR, engine 0); operations per\n"
        "   second of all processes together, median of %d interleaved rounds in shuffled order\n",
        rounds());
    std::vector<std::unique_ptr<bench::Helper>> shipped, off;
    std::string failed;
    for (size_t i = 0; i < most && failed.empty(); i++) {
      shipped.push_back(std::make_unique<bench::Helper>());
      off.push_back(std::make_unique<bench::Helper>());
      failed = start_core(shipped.back().get(), "DEBUG", "procs-shipped", 3);
      if (failed.empty()) failed = start_core(off.back().get(), "ERROR", "procs-off-" + std::to_string(i), 0);
    }
    const std::string args = "simple 0 " + std::string(kKeyId);
    for (size_t i = 0; i < most && failed.empty(); i++)
      for (bench::Helper *h : {shipped[i].get(), off[i].get()}) {
        if (failed.empty()) failed = h->ask_ok("data " + std::to_string(kSignDataSize));
        if (failed.empty()) failed = h->timed("sign", 0, args).error;
      }
    // Per count of processes: throughput of each round, shipped and off.
    std::vector<std::vector<double>> with_logs(counts.size()), without_logs(counts.size());
    std::vector<std::pair<size_t, bool>> order;
    for (size_t c = 0; c < counts.size(); c++)
      for (bool logs : {true, false}) order.push_back({c, logs});
    std::mt19937 shuffle_bits(std::random_device{}());
    for (int r = 0; r < rounds() && failed.empty(); r++) {
      std::shuffle(order.begin(), order.end(), shuffle_bits);
      for (const auto &[c, logs] : order) {
        auto &helpers = logs ? shipped : off;
        for (size_t i = 0; i < counts[c] && failed.empty(); i++)
          if (!helpers[i]->send_timed("sign", round_secs(), args)) failed = "a signing helper ended";
        double per_sec = 0;
        for (size_t i = 0; i < counts[c]; i++) {
          Timing t = helpers[i]->receive_timed();
          if (!t.ok && failed.empty()) failed = t.error;
          if (t.secs > 0) per_sec += double(t.iters) / t.secs;
        }
        (logs ? with_logs : without_logs)[c].push_back(per_sec);
        if (!failed.empty()) break;
      }
    }
    for (auto &h : shipped) h->stop();
    for (auto &h : off) h->stop();
    if (!failed.empty()) {
      printf("procs  FAILED: %s\n", failed.c_str());
      ++failures;
    } else {
      printf("%-9s %14s %14s %22s\n", "processes", "shipped op/s", "no logs op/s", "shipped / no logs");
      printf("%s\n", std::string(62, '-').c_str());
    }
    for (size_t c = 0; c < counts.size(); c++) {
      std::vector<double> paired;
      for (size_t r = 0; r < with_logs[c].size() && r < without_logs[c].size(); r++)
        paired.push_back(without_logs[c][r] > 0 ? with_logs[c][r] / without_logs[c][r] : 0);
      const bench::Spread ratio = failed.empty() ? bench::spread(paired) : bench::Spread{};
      if (failed.empty())
        printf("%-9zu %14.0f %14.0f %22.2f\n", counts[c], bench::median(with_logs[c]), bench::median(without_logs[c]),
               ratio.median);
      ratios.push_back({"signing, " + std::to_string(counts[c]) + " processes: shipped logs / none", ratio,
                        counts[c] == most ? kProcessLogTarget : 0, "x", true});
    }
    fflush(stdout);
  }

  void run_memory_cases() {
    printf(
        "\n5. Peak memory, each case in a fresh process: peak resident set above the one before the\n"
        "   input was made (hash, CMS in memory: the caller's input counts) or before the call (CMS of\n"
        "   a file); copies of the input = (held - base) / (input - %s), where base is what the same\n"
        "   case holds with %s of input (the process's own buffers besides the copies of the input)\n",
        bench::size_text(kMemoryBaseBytes).c_str(), bench::size_text(kMemoryBaseBytes).c_str());
    printf("%-24s %7s %10s %10s %10s\n", "op", "data", "held,MB", "base,MB", "x input");
    printf("%s\n", std::string(65, '-').c_str());
    struct Case {
      std::string name, kind;
      size_t bytes;
      double target;
    } cases[] = {{"zyb_hash", "hash", opt.quick ? 16 * kMiB : 256 * kMiB, kHashMemoryTarget},
                 {"attached CMS of a file", "cms", opt.quick ? 8 * kMiB : 64 * kMiB, kCmsMemoryTarget},
                 {"attached CMS in memory", "cms-mem", opt.quick ? 8 * kMiB : 64 * kMiB, kCmsMemoryTarget}};
    for (const Case &c : cases) {
      const std::string dir = work + "/logs/memory-" + c.kind;
      std::filesystem::create_directories(dir);
      const std::string input = work + "/input-" + c.kind + ".bin";
      // One run of the case on `bytes` of input: the held KiB, or a failure text.
      auto held_by = [&](size_t bytes, long *held_kib) -> std::string {
        if (c.kind == "cms") {
          std::vector<unsigned char> file(bytes);
          bench::fill_pseudo_random(file.data(), file.size());
          testcommon::write_file(input, file);
        }
        std::string out;
        size_t out_len = 0;
        const int status =
            run_child({exe, "--case", c.kind, std::to_string(bytes), config_path(work, opt.core_log), dir, input},
                      dir + "/stderr.txt", &out);
        std::filesystem::remove(input);
        const std::string line = last_lines(out, 1);
        if (status == 0 && sscanf(line.c_str(), "RESULT %ld %zu", held_kib, &out_len) == 2) return "";
        return line.rfind("FAIL ", 0) == 0 ? line.substr(5) : "exit status " + std::to_string(status);
      };
      long held_kib = 0, base_kib = 0;
      std::string failed = held_by(c.bytes, &held_kib);
      if (failed.empty()) failed = held_by(kMemoryBaseBytes, &base_kib);
      double copies = -1;
      if (!failed.empty()) {
        printf("%-24s %7s  FAILED: %s\n", c.name.c_str(), bench::size_text(c.bytes).c_str(), failed.c_str());
        ++failures;
      } else {
        copies = (held_kib - base_kib) * 1024.0 / double(c.bytes - kMemoryBaseBytes);
        printf("%-24s %7s %10.1f %10.1f %10.3f\n", c.name.c_str(), bench::size_text(c.bytes).c_str(), held_kib / 1024.0,
               base_kib / 1024.0, copies);
      }
      fflush(stdout);
      ratios.push_back({"peak memory, " + c.name + " " + bench::size_text(c.bytes),
                        copies >= 0 ? single(copies) : bench::Spread{}, c.target, "x input"});
    }
  }

  void print_ratios() {
    printf(
        "\n6. Figures against their targets: minimum, median and maximum over the rounds (paired within\n"
        "   a round), judged by the median (met: at most the target, or at least it for \">=\"; the\n"
        "   median as printed)\n");
    printf("%-52s %7s %7s %7s %9s\n", "figure", "min", "median", "max", "target");
    printf("%s\n", std::string(92, '-').c_str());
    for (const Ratio &r : ratios) {
      if (r.value.median < 0) {
        printf("%-52s %7s\n", r.what.c_str(), "failed");
        continue;
      }
      printf("%-52s %7.2f %7.2f %7.2f", r.what.c_str(), r.value.min, r.value.median, r.value.max);
      if (r.target <= 0) {
        printf(" %9s\n", "-");
        continue;
      }
      // Compared as printed (two decimals): a figure that shows as its target meets it.
      const double shown = std::round(r.value.median * 100) / 100;
      const bool met = r.at_least ? shown >= r.target : shown <= r.target;
      printf(" %2s %6.2f  %s\n", r.at_least ? ">=" : "<=", r.target, met ? "met" : r.at_least ? "UNDER" : "OVER");
    }
  }
};

int run_parent(const Options &opt) {
  Bench b;
  b.opt = opt;
  b.exe = bench::self_path();
  if (b.exe.empty()) {
    fprintf(stderr, "zyb_bench: cannot find its own executable\n");
    return 1;
  }
  b.module = (std::filesystem::path(b.exe).parent_path() / "p11count.so").string();
  b.work = bench::make_scratch_dir("zyb_bench");
  if (b.work.empty()) return 1;
  b.listing_keys = opt.quick ? std::vector<size_t>{1, 3, 10, 30} : std::vector<size_t>{1, 10, 100, 1000};
  const auto t0 = std::chrono::steady_clock::now();
  const std::string failed = b.prepare();
  if (!failed.empty()) {
    fprintf(stderr, "zyb_bench: %s\nscratch folder kept: %s\n", failed.c_str(), b.work.c_str());
    return 1;
  }
  printf("zyb_bench%s: core library on the software GOST token (%s), core log %s, engine log 3\n",
         opt.quick ? " --quick" : "", softgost::module_path().c_str(), opt.core_log.c_str());
  printf("token store prepared in %.0f s\n", bench::seconds_since(t0));
  if (!b.no_engine.empty()) printf("without the gost engine: %s\n", b.no_engine.c_str());
  // The subjects of a row run one after another on one processor (the parent, the core
  // library's helper and the gost engine's), so that a pair of figures is not taken on two
  // processors that the machine's other work loads differently. The processes row runs on all.
  cpu_set_t all, one;
  CPU_ZERO(&one);
  const int cpu = sched_getcpu();
  const bool pinned = sched_getaffinity(0, sizeof(all), &all) == 0 && cpu >= 0;
  if (pinned) {
    CPU_SET(cpu, &one);
    for (pid_t pid : {pid_t(0), b.core.pid(), b.quiet.pid(), b.engine.pid()})
      if (pid >= 0) sched_setaffinity(pid, sizeof(one), &one);
    printf("rows 1 to 3 on processor %d\n", cpu);
  }
  b.run_time_rows();
  b.run_listing_rows();
  b.run_call_rows();
  if (pinned) sched_setaffinity(0, sizeof(all), &all);
  b.run_process_rows();
  b.run_memory_cases();
  b.print_ratios();
  printf("MB = 2^20 bytes, KB = 2^10 bytes. Whole run %.0f s. See bench/README.md.\n", bench::seconds_since(t0));

  b.core.stop();
  b.engine.stop();
  if (opt.keep || b.failures > 0) {
    printf("scratch folder kept: %s\n", b.work.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(b.work, ec);
  }
  return b.failures > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "--serve") == 0) return serve(argv[2], argv[3], argv[4]);
  if (argc == 7 && strcmp(argv[1], "--case") == 0)
    return run_case(argv[2], static_cast<size_t>(strtoull(argv[3], nullptr, 10)), argv[4], argv[5], argv[6]);
  if (argc >= 3 && strcmp(argv[1], "--prepare") == 0) {
    // The software token writes its whole store at every change: with a thousand keys, buffers
    // of megabytes that would otherwise come fresh from the system (and be faulted in) each time.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // Slot 0 holds the benchmark key; slot i > 0 holds argv[3 + i] listing keys.
    std::string failed = bench::make_keys_and_certificates(argv[2], 0, kUserPin, {kKeyId});
    for (int i = 4; i < argc && failed.empty(); i++)
      failed = bench::make_keys_and_certificates(argv[2], i - 3, kUserPin, key_ids(strtoul(argv[i], nullptr, 10)));
    if (!failed.empty()) {
      printf("FAIL %s\n", failed.c_str());
      return 1;
    }
    return 0;
  }

  Options opt;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0)
      opt.quick = true;
    else if (strcmp(argv[i], "--keep") == 0)
      opt.keep = true;
    else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0)
      opt.rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--core-log") == 0 && i + 1 < argc &&
             (strcmp(argv[i + 1], "DEBUG") == 0 || strcmp(argv[i + 1], "INFO") == 0 ||
              strcmp(argv[i + 1], "ERROR") == 0))
      opt.core_log = argv[++i];
    else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "zyb_bench: bad option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  return run_parent(opt);
}
