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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "test_common.h"
#include "gost_prim.h"
#include "p11_token.h"
#include "softgost_testing.h"
#include "test_common.h"

namespace {

using bench::Timing;

using testcommon::kSoPin;
using testcommon::kUserPin;
// main initialises this slot, and the Token session and key pair live on it.
constexpr CK_SLOT_ID kSlot = 0;
constexpr const char kDefaultCurve[] = "1.2.643.2.2.35.1";  // CryptoPro A

struct Options {
  bool quick = false;
  bool keep = false;
  // Zero lets each row use its own count; --rounds sets it only to a positive value.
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

// ---------------------------------------------------------------------------------------------
// Rows

using bench::Row;

// Holds the state that prepare steps write and subjects read; the lambdas capture this, so a Bench
// must outlive the rows it returns.
struct Bench {
  Options opt;
  bench::Token token;
  bench::Helper ref;  // gost_engine_timer
  std::vector<unsigned char> data;
  // Filled by gost2001_keygen in the sign row's prepare; the token signs with its own session
  // pair, so the primitive and PKCS#11 signatures use different keys.
  uint8_t priv[32], pub[64];
  uint8_t digest[32];
  // Separate buffers, so each verify subject checks a signature made with its own key.
  uint8_t sig_prim[64], sig_p11[64];

  // The order matters because verify's prepare signs with the priv and digest that sign's prepare
  // made.
  std::vector<Row> rows() {
    std::vector<Row> out;
    const std::vector<size_t> sizes = opt.quick ? std::vector<size_t>{64 * 1024, bench::kMiB, 4 * bench::kMiB}
                                                : std::vector<size_t>{bench::kMiB, 16 * bench::kMiB, 256 * bench::kMiB};
    for (size_t n : sizes) {
      // Positional fields: operation, bytes, throughput, rounds and seconds per round; a 16 MiB
      // hash without --quick gives 5 rounds of at least 0.5 s, and 256 MiB gives 3.
      Row r{"hash", n, true, opt.quick || n >= 256 * bench::kMiB ? 3 : 5, opt.quick ? 0.05 : 0.5, nullptr, {}};
      r.prepare = [this, n] {
        data.assign(n, 0);
        bench::fill_pseudo_random(data.data(), data.size());
        // The helper's reply, "" or a failure text, becomes the result of prepare.
        return ref.ask_ok("data " + std::to_string(n));
      };
      r.subjects.push_back({"Gost94Hash", [this](double s) {
                              uint8_t out[32];
                              Timing t = bench::time_loop(s, [&] {
                                // A fresh hash object on every iteration, so each operation
                                // digests the whole input from the start.
                                gostprim::Gost94Hash h;
                                h.update(data.data(), data.size());
                                h.final(out);
                                return true;
                              });
                              // The hex digest of the last iteration; subjects that compute the
                              // same value must agree, else the row fails.
                              t.result = testcommon::to_hex(out, 32);
                              return t;
                            }});
      r.subjects.push_back({"C_Digest", [this](double s) {
                              uint8_t out[32];
                              Timing t =
                                  bench::time_loop(s, [&] { return token.digest(data.data(), data.size(), out); });
                              t.result = testcommon::to_hex(out, 32);
                              return t;
                            }});
      // Last subject: the reference for every ratio in the row.
      r.subjects.push_back({"engine md_gost94", [this](double s) { return ref.timed("hash", s); }});
      out.push_back(std::move(r));
    }

    const double sign_secs = opt.quick ? 0.05 : 0.5;
    // bytes is 32 for the label only; throughput is off, so no MB/s is printed.
    Row sign{"sign", 32, false, opt.quick ? 3 : 5, sign_secs, nullptr, {}};
    sign.prepare = [this] {
      bench::fill_pseudo_random(digest, sizeof(digest));
      // Makes a new key pair each time prepare runs; the helper makes its own key on the same
      // curve.
      if (!gostprim::gost2001_keygen(opt.curve, priv, pub)) return std::string("gost2001_keygen");
      return ref.ask_ok("key " + opt.curve);
    };
    sign.subjects.push_back({"gost2001_sign", [this](double s) {
                               return bench::time_loop(
                                   s, [&] { return gostprim::gost2001_sign(opt.curve, priv, digest, sig_prim); });
                             }});
    sign.subjects.push_back({"C_Sign", [this](double s) {
                               // CKM_GOSTR3410 signs the 32-byte digest as given, with the session
                               // pair that main generated.
                               return bench::time_loop(s,
                                                       [&] { return token.sign(CKM_GOSTR3410, digest, 32, sig_p11); });
                             }});
    sign.subjects.push_back({"engine pkey sign", [this](double s) { return ref.timed("sign", s); }});
    out.push_back(std::move(sign));

    Row verify{"verify", 32, false, opt.quick ? 3 : 5, sign_secs, nullptr, {}};
    verify.prepare = [this] {
      // Re-signs the current digest, so each verify subject checks a valid signature made by its
      // own key.
      if (!gostprim::gost2001_sign(opt.curve, priv, digest, sig_prim)) return std::string("gost2001_sign");
      if (!token.sign(CKM_GOSTR3410, digest, 32, sig_p11)) return std::string("C_Sign");
      return std::string();
    };
    verify.subjects.push_back({"gost2001_verify", [this](double s) {
                                 return bench::time_loop(
                                     s, [&] { return gostprim::gost2001_verify(opt.curve, pub, digest, sig_prim); });
                               }});
    verify.subjects.push_back({"C_Verify", [this](double s) {
                                 return bench::time_loop(
                                     s, [&] { return token.verify(CKM_GOSTR3410, digest, 32, sig_p11); });
                               }});
    verify.subjects.push_back({"engine pkey verify", [this](double s) { return ref.timed("verify", s); }});
    out.push_back(std::move(verify));
    return out;
  }

  // Runs one row and prints its lines; false when a subject failed or the results disagree.
  bool run(const Row &row) {
    // --rounds overrides every row's own count.
    const int rounds = opt.rounds > 0 ? opt.rounds : row.rounds;
    const bench::RowResult r = bench::run_row(row, rounds);
    if (!r.failed.empty()) {
      printf("%-7s %7s  FAILED: %s\n", row.operation.c_str(), bench::size_text(row.bytes).c_str(), r.failed.c_str());
      fflush(stdout);
      return false;
    }
    for (size_t i = 0; i < row.subjects.size(); i++) {
      const double op = r.per_op[i];
      char mbps[16] = "-";
      // Bytes over seconds per operation over 2^20, so 16 MiB at 0.04 s per operation prints
      // 400.0; rows without throughput, or with no positive time, show "-".
      if (row.throughput && op > 0) snprintf(mbps, sizeof(mbps), "%.1f", double(row.bytes) / op / bench::kMiB);
      // ms/op is op times 1e3, and ratio(i) compares subject i with the row's last subject.
      printf("%-7s %7s  %-20s %6d %12.3f %9s %8.2f\n", row.operation.c_str(), bench::size_text(row.bytes).c_str(),
             row.subjects[i].name.c_str(), rounds, op * 1e3, mbps, r.ratio(i));
    }
    fflush(stdout);
    return true;
  }
};

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  // An option whose value is missing or rejected (--rounds 0, an unknown --curve) falls through to
  // "bad option" and exit status 2.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0)
      opt.quick = true;
    else if (strcmp(argv[i], "--keep") == 0)
      opt.keep = true;
    else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0)
      opt.rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--curve") == 0 && i + 1 < argc && gostprim::curve_known(argv[i + 1]))
      opt.curve = argv[++i];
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
  // An empty path means the scratch folder could not be made, and the run ends with status 1.
  if (work.empty()) return 1;
  Bench b;
  b.opt = opt;
  // Each later setup step runs only while failed is still empty, so failed keeps the first error.
  std::string failed = bench::start_gost_engine_timer(&b.ref, work);
  if (failed.empty()) {
    // The store must point into the scratch folder before init_token writes the token.
    softgost::use_store(work + "/store");
    CK_RV rv = CKR_OK;
    if (!softgost::init_token(kSlot, "softgost bench", kSoPin, kUserPin, &rv))
      failed = "init_token: " + bench::rv_text(rv);
  }
  // Logs in with the user PIN that init_token set on the same slot.
  if (failed.empty()) failed = b.token.start(kSlot, kUserPin);
  if (failed.empty()) failed = b.token.generate_session_pair(opt.curve);
  if (!failed.empty()) {
    // On a setup failure the scratch folder is always kept, with the token store and the helper's
    // stderr.
    fprintf(stderr, "softgost_bench: %s\nscratch folder kept: %s\n", failed.c_str(), work.c_str());
    return 1;
  }

  printf("softgost_bench%s: software GOST token beside the gost engine (%s; keys on %s)\n", opt.quick ? " --quick" : "",
         softgost::module_path().c_str(), opt.curve.c_str());
  printf("%-7s %7s  %-20s %6s %12s %9s %8s\n", "op", "data", "subject", "rounds", "ms/op", "MB/s", "ratio");
  printf("%s\n", std::string(76, '-').c_str());
  int failures = 0;
  // A failed row is counted and the remaining rows still run; any failure makes the exit status 1.
  for (const Row &row : b.rows())
    if (!b.run(row)) ++failures;
  printf(
      "ms/op = median over the rounds of the time per operation; ratio = ms/op / the engine's ms/op\n"
      "(below 1: faster than the engine). MB = 2^20 bytes. sign and verify take a 32-byte digest.\n");

  // Removed only when --keep is absent and every row passed; remove_all's error goes into ec and
  // is ignored.
  if (opt.keep || failures > 0) {
    printf("scratch folder kept: %s\n", work.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  return failures > 0 ? 1 : 0;
}
