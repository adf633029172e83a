// softgost_bench: the software GOST token's own speed beside the gost engine for OpenSSL.
//
// Each row of the table is one operation on one input size, done by several subjects: the token's
// GOST primitives called directly, the same operation through the token's PKCS#11 interface
// (softgost.so), and the gost engine as the reference, which runs in a helper process of its own
// (gost_engine_timer: the gost engine never enters a process that runs our GOST code). The
// subjects take turns in interleaved rounds; each round times each subject for a minimum time,
// and the table gives the median time per operation and its ratio to the reference. Subjects
// that compute the same value (a digest) must agree, else the row fails.
//
// To add a comparison, add a Row to rows() with its subjects; the last subject is the reference.
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "gost_prim.h"
#include "softgost_testing.h"

namespace {

using bench::Timing;

constexpr const char kSoPin[] = "87654321";
constexpr const char kUserPin[] = "12345678";
constexpr CK_SLOT_ID kSlot = 0;
constexpr const char kDefaultCurve[] = "1.2.643.2.2.35.1";  // CryptoPro A

struct Options {
  bool quick = false;
  bool keep = false;
  int rounds = 0;  // 0: per row
  std::string curve = kDefaultCurve;
};

void usage(FILE *to) {
  fprintf(to,
          "usage: softgost_bench [--quick] [--rounds N] [--curve OID] [--keep] [--help]\n"
          "\n"
          "Times the software GOST token (its primitives and its PKCS#11 module) beside the gost\n"
          "engine for OpenSSL, which runs in a process of its own (gost_engine_timer):\n"
          "  hash     GOST R 34.11-94 of 1, 16 and 256 MB\n"
          "  sign     GOST R 34.10-2001 signature of a 32-byte digest\n"
          "  verify   its verification\n"
          "Prints the median time per operation of interleaved rounds and the ratio to the engine.\n"
          "\n"
          "  --quick       64 KB, 1 MB and 4 MB, short rounds, for a smoke run\n"
          "  --rounds N    rounds per row (default 5; 3 for 256 MB and with --quick)\n"
          "  --curve OID   parameter set of the keys (default %s, CryptoPro A)\n"
          "  --keep        keep the scratch folder (token store, helper's stderr) and print its path\n"
          "  --help        this text\n",
          kDefaultCurve);
}

std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The token through PKCS#11: slot 0 of a fresh store, a R/W session with the user logged in and a
// session key pair.

class Token {
public:
  std::string start(const std::string &store, const std::string &curve_oid) {
    softgost::use_store(store);
    CK_RV rv = CKR_OK;
    if (!softgost::init_token(kSlot, "softgost bench", kSoPin, kUserPin, &rv))
      return "init_token: " + rv_text(rv);
    if (!module_.loaded()) return "module: " + module_.error();
    f_ = module_.functions();
    if ((rv = f_->C_Initialize(nullptr)) != CKR_OK) return "C_Initialize: " + rv_text(rv);
    initialized_ = true;
    if ((rv = f_->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_)) != CKR_OK)
      return "C_OpenSession: " + rv_text(rv);
    if ((rv = f_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(kUserPin)), strlen(kUserPin))) != CKR_OK)
      return "C_Login: " + rv_text(rv);
    // DER of the parameter set's OID.
    ASN1_OBJECT *obj = OBJ_txt2obj(curve_oid.c_str(), 1);
    unsigned char *der = nullptr;
    int der_len = obj ? i2d_ASN1_OBJECT(obj, &der) : -1;
    ASN1_OBJECT_free(obj);
    if (der_len <= 0) return "bad curve OID " + curve_oid;
    std::vector<unsigned char> params(der, der + der_len);
    OPENSSL_free(der);
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE pub_t[] = {{CKA_TOKEN, &no, sizeof(no)}, {CKA_GOSTR3410_PARAMS, params.data(), params.size()}};
    CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &no, sizeof(no)}};
    CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    if ((rv = f_->C_GenerateKeyPair(session_, &m, pub_t, 2, priv_t, 1, &pub_, &priv_)) != CKR_OK)
      return "C_GenerateKeyPair: " + rv_text(rv);
    return "";
  }

  ~Token() {
    if (initialized_) f_->C_Finalize(nullptr);
  }

  bool digest(const std::vector<unsigned char> &data, uint8_t out[32]) {
    CK_MECHANISM m = {CKM_GOSTR3411, nullptr, 0};
    CK_ULONG len = 32;
    return f_->C_DigestInit(session_, &m) == CKR_OK &&
           f_->C_Digest(session_, const_cast<unsigned char *>(data.data()), data.size(), out, &len) == CKR_OK &&
           len == 32;
  }
  bool sign(const uint8_t digest[32], uint8_t sig[64]) {
    CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
    CK_ULONG len = 64;
    return f_->C_SignInit(session_, &m, priv_) == CKR_OK &&
           f_->C_Sign(session_, const_cast<uint8_t *>(digest), 32, sig, &len) == CKR_OK && len == 64;
  }
  bool verify(const uint8_t digest[32], const uint8_t sig[64]) {
    CK_MECHANISM m = {CKM_GOSTR3410, nullptr, 0};
    return f_->C_VerifyInit(session_, &m, pub_) == CKR_OK &&
           f_->C_Verify(session_, const_cast<uint8_t *>(digest), 32, const_cast<uint8_t *>(sig), 64) == CKR_OK;
  }

private:
  static std::string rv_text(CK_RV rv) {
    char buf[32];
    snprintf(buf, sizeof(buf), "CK_RV 0x%lx", static_cast<unsigned long>(rv));
    return buf;
  }
  softgost::Module module_;
  CK_FUNCTION_LIST *f_ = nullptr;
  bool initialized_ = false;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE pub_ = CK_INVALID_HANDLE, priv_ = CK_INVALID_HANDLE;
};

// ---------------------------------------------------------------------------------------------
// The gost engine in its helper process.

class Reference {
public:
  std::string start(const std::string &dir) {
    const std::string exe = std::filesystem::path(bench::self_path()).parent_path() / "gost_engine_timer";
    if (!helper_.start({exe}, dir + "/gost_engine_timer.stderr")) return "cannot start " + exe;
    return "";
  }
  // "" when the helper answered "ok ...", else its answer; `fields` gets the words after "ok".
  std::string ask(const std::string &command, std::vector<std::string> *fields = nullptr) {
    std::string answer;
    if (!helper_.ask(command, &answer)) return "gost_engine_timer ended (see its stderr)";
    std::istringstream in(answer);
    std::string word;
    in >> word;
    if (word != "ok") return answer.empty() ? "no answer" : answer;
    if (fields)
      while (in >> word) fields->push_back(word);
    return "";
  }
  Timing timed(const std::string &command, double min_secs) {
    Timing t;
    std::vector<std::string> f;
    t.error = ask(command + " " + std::to_string(min_secs), &f);
    t.ok = t.error.empty() && f.size() >= 2;
    if (!t.ok) return t;
    t.iters = std::atoll(f[0].c_str());
    t.secs = std::atof(f[1].c_str());
    if (f.size() >= 3) t.result = f[2];
    return t;
  }

private:
  bench::Helper helper_;
};

// ---------------------------------------------------------------------------------------------
// Rows

struct Subject {
  std::string name;
  std::function<Timing(double min_secs)> time;
};

struct Row {
  std::string operation;
  size_t bytes;                   // input size per operation
  bool throughput;                // print MB/s
  int rounds;
  double min_secs;                // per subject and round
  std::function<std::string()> prepare;  // before the first round; "" or what failed
  std::vector<Subject> subjects;  // the last one is the reference
};

struct Bench {
  Options opt;
  Token token;
  Reference ref;
  std::vector<unsigned char> data;
  uint8_t priv[32], pub[64];
  uint8_t digest[32];
  uint8_t sig_prim[64], sig_p11[64];

  std::vector<Row> rows() {
    std::vector<Row> out;
    const std::vector<size_t> sizes = opt.quick ? std::vector<size_t>{64 * 1024, bench::kMiB, 4 * bench::kMiB}
                                                : std::vector<size_t>{bench::kMiB, 16 * bench::kMiB, 256 * bench::kMiB};
    for (size_t n : sizes) {
      Row r{"hash", n, true, opt.quick || n >= 256 * bench::kMiB ? 3 : 5, opt.quick ? 0.05 : 0.5, nullptr, {}};
      r.prepare = [this, n] {
        data.assign(n, 0);
        bench::fill_pseudo_random(data.data(), data.size());
        return ref.ask("data " + std::to_string(n));
      };
      r.subjects.push_back({"Gost94Hash", [this](double s) {
                              uint8_t out[32];
                              Timing t = bench::time_loop(s, [&] {
                                gostprim::Gost94Hash h;
                                h.update(data.data(), data.size());
                                h.final(out);
                                return true;
                              });
                              t.result = hex(out, 32);
                              return t;
                            }});
      r.subjects.push_back({"C_Digest", [this](double s) {
                              uint8_t out[32];
                              Timing t = bench::time_loop(s, [&] { return token.digest(data, out); });
                              t.result = hex(out, 32);
                              return t;
                            }});
      r.subjects.push_back({"engine md_gost94", [this](double s) { return ref.timed("hash", s); }});
      out.push_back(std::move(r));
    }

    const double sign_secs = opt.quick ? 0.05 : 0.5;
    Row sign{"sign", 32, false, opt.quick ? 3 : 5, sign_secs, nullptr, {}};
    sign.prepare = [this] {
      bench::fill_pseudo_random(digest, sizeof(digest));
      if (!gostprim::gost2001_keygen(opt.curve, priv, pub)) return std::string("gost2001_keygen");
      return ref.ask("key " + opt.curve);
    };
    sign.subjects.push_back({"gost2001_sign", [this](double s) {
                               return bench::time_loop(s, [&] { return gostprim::gost2001_sign(opt.curve, priv, digest, sig_prim); });
                             }});
    sign.subjects.push_back(
        {"C_Sign", [this](double s) { return bench::time_loop(s, [&] { return token.sign(digest, sig_p11); }); }});
    sign.subjects.push_back({"engine pkey sign", [this](double s) { return ref.timed("sign", s); }});
    out.push_back(std::move(sign));

    Row verify{"verify", 32, false, opt.quick ? 3 : 5, sign_secs, nullptr, {}};
    verify.prepare = [this] {
      if (!gostprim::gost2001_sign(opt.curve, priv, digest, sig_prim)) return std::string("gost2001_sign");
      if (!token.sign(digest, sig_p11)) return std::string("C_Sign");
      return std::string();
    };
    verify.subjects.push_back({"gost2001_verify", [this](double s) {
                                 return bench::time_loop(
                                     s, [&] { return gostprim::gost2001_verify(opt.curve, pub, digest, sig_prim); });
                               }});
    verify.subjects.push_back(
        {"C_Verify", [this](double s) { return bench::time_loop(s, [&] { return token.verify(digest, sig_p11); }); }});
    verify.subjects.push_back({"engine pkey verify", [this](double s) { return ref.timed("verify", s); }});
    out.push_back(std::move(verify));
    return out;
  }

  // Runs one row and prints its lines; false when a subject failed or the results disagree.
  bool run(const Row &row) {
    std::string failed = row.prepare ? row.prepare() : "";
    const int rounds = opt.rounds > 0 ? opt.rounds : row.rounds;
    std::vector<std::vector<double>> per_op(row.subjects.size());
    std::vector<std::string> results(row.subjects.size());
    for (int r = 0; r < rounds && failed.empty(); r++) {
      for (size_t i = 0; i < row.subjects.size() && failed.empty(); i++) {
        Timing t = row.subjects[i].time(row.min_secs);
        if (!t.ok) failed = row.subjects[i].name + ": " + t.error;
        per_op[i].push_back(t.per_op());
        results[i] = t.result;
      }
    }
    for (size_t i = 0; i < results.size() && failed.empty(); i++)
      if (!results[i].empty() && !results.back().empty() && results[i] != results.back())
        failed = row.subjects[i].name + " gives " + results[i] + ", the reference " + results.back();
    if (!failed.empty()) {
      printf("%-7s %7s  FAILED: %s\n", row.operation.c_str(), bench::size_text(row.bytes).c_str(), failed.c_str());
      fflush(stdout);
      return false;
    }
    const double ref_op = bench::median(per_op.back());
    for (size_t i = 0; i < row.subjects.size(); i++) {
      const double op = bench::median(per_op[i]);
      char mbps[16] = "-";
      if (row.throughput && op > 0) snprintf(mbps, sizeof(mbps), "%.1f", double(row.bytes) / op / bench::kMiB);
      printf("%-7s %7s  %-20s %6d %12.3f %9s %8.2f\n", row.operation.c_str(), bench::size_text(row.bytes).c_str(),
             row.subjects[i].name.c_str(), rounds, op * 1e3, mbps, ref_op > 0 ? op / ref_op : 0);
    }
    fflush(stdout);
    return true;
  }
};

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) opt.quick = true;
    else if (strcmp(argv[i], "--keep") == 0) opt.keep = true;
    else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) opt.rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--curve") == 0 && i + 1 < argc && gostprim::curve_known(argv[i + 1])) opt.curve = argv[++i];
    else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "softgost_bench: bad option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }

  const std::string work = bench::make_scratch_dir("softgost_bench");
  if (work.empty()) return 1;
  Bench b;
  b.opt = opt;
  std::string failed = b.ref.start(work);
  if (failed.empty()) failed = b.token.start(work + "/store", opt.curve);
  if (!failed.empty()) {
    fprintf(stderr, "softgost_bench: %s\nscratch folder kept: %s\n", failed.c_str(), work.c_str());
    return 1;
  }

  printf("softgost_bench%s: software GOST token beside the gost engine (%s; keys on %s)\n", opt.quick ? " --quick" : "",
         softgost::module_path().c_str(), opt.curve.c_str());
  printf("%-7s %7s  %-20s %6s %12s %9s %8s\n", "op", "data", "subject", "rounds", "ms/op", "MB/s", "ratio");
  printf("%s\n", std::string(76, '-').c_str());
  int failures = 0;
  for (const Row &row : b.rows())
    if (!b.run(row)) ++failures;
  printf("ms/op = median over the rounds of the time per operation; ratio = ms/op / the engine's ms/op\n"
         "(below 1: faster than the engine). MB = 2^20 bytes. sign and verify take a 32-byte digest.\n");

  if (opt.keep || failures > 0) {
    printf("scratch folder kept: %s\n", work.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  return failures > 0 ? 1 : 0;
}
