// gost_engine_timer: times the gost engine for OpenSSL (the reference the benchmarks compare the
// software token with). A process of its own that links nothing of the project's GOST code: the
// gost engine never shares a process with our engine or our token.
//
// It reads one command a line on standard input and answers each with one line:
//   data <bytes>          fill the input buffer with bench::fill_pseudo_random      -> ok
//   hash <min_secs>       md_gost94 (CryptoPro parameters) of the input buffer, repeated until
//                         min_secs have passed                       -> ok <iters> <secs> - <digest hex>
//                         ("-": no token calls to count, as bench::Helper::timed reads answers)
//   key <curve OID>       generate a GOST R 34.10-2001 key pair on that parameter set -> ok
//   sign <min_secs>       EVP_PKEY_sign of a 32-byte digest (what `openssl pkeyutl -sign` does)
//                                                                      -> ok <iters> <secs>
//   verify <min_secs>     EVP_PKEY_verify of a signature of that digest -> ok <iters> <secs>
//   cert                  a self-signed certificate of the key (md_gost94) for `cms` -> ok
//   dsign <min_secs>      a bare signature of the input buffer: EVP_DigestSign with md_gost94
//                         (digest and signature, as a bare zyb_sign of the data) -> ok <iters> <secs>
//   cms <min_secs>        an attached CMS SignedData of the input buffer in DER: CMS_sign with
//                         the certificate and key (CMS_BINARY) and i2d_CMS_ContentInfo, what
//                         `openssl cms -sign -binary -nodetach -outform DER` does in memory
//                                                                      -> ok <iters> <secs> - <DER bytes>
// and "error <text>" when something fails. End of input ends the program.
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "test_common.h"

namespace {

std::string openssl_error(const std::string &what) {
  std::string text = what;
  unsigned long err = ERR_get_error();
  if (err != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof(buf));
    text += std::string(": ") + buf;
  }
  ERR_clear_error();
  return text;
}

struct Engine {
  ENGINE *e = nullptr;
  const EVP_MD *md = nullptr;
  std::vector<unsigned char> data;
  EVP_PKEY *key = nullptr;
  unsigned char digest[32] = {0};
  std::vector<unsigned char> sig;

  X509 *cert = nullptr;

  ~Engine() {
    X509_free(cert);
    EVP_PKEY_free(key);
    if (e) {
      ENGINE_finish(e);
      ENGINE_free(e);
    }
  }

  std::string load() {
    e = ENGINE_by_id("gost");
    if (e == nullptr || ENGINE_init(e) != 1) return openssl_error("loading the gost engine");
    // Its key methods are found through the defaults, as with `openssl ... -engine gost`.
    if (ENGINE_set_default(e, ENGINE_METHOD_ALL) != 1) return openssl_error("ENGINE_set_default");
    md = ENGINE_get_digest(e, NID_id_GostR3411_94);
    if (md == nullptr) return openssl_error("md_gost94");
    bench::fill_pseudo_random(digest, sizeof(digest));
    return "";
  }

  std::string hash(double min_secs) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    bench::Timing t = bench::time_loop(min_secs, [&] {
      return ctx && EVP_DigestInit_ex(ctx.get(), md, e) == 1 &&
             EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
             EVP_DigestFinal_ex(ctx.get(), out, &out_len) == 1 && out_len == 32;
    });
    if (!t.ok) return "error " + openssl_error("md_gost94");
    std::ostringstream s;
    s << "ok " << t.iters << " " << t.secs << " - " << testcommon::to_hex(out, out_len);
    return s.str();
  }

  std::string keygen(const std::string &curve_oid) {
    EVP_PKEY_free(key);
    key = nullptr;
    sig.clear();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, e);
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", curve_oid.c_str()) > 0 &&
              EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return "error " + openssl_error("key generation on " + curve_oid);
    // One signature for the verification loop.
    ctx = EVP_PKEY_CTX_new(key, e);
    size_t len = 0;
    ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &len, digest, sizeof(digest)) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_PKEY_sign(ctx, sig.data(), &len, digest, sizeof(digest)) == 1 && len == 64;
    }
    EVP_PKEY_CTX_free(ctx);
    return ok ? "ok" : "error " + openssl_error("first signature");
  }

  std::string sign_or_verify(bool sign, double min_secs) {
    if (key == nullptr) return "error no key";
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, e), EVP_PKEY_CTX_free);
    if (!ctx || (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1)
      return "error " + openssl_error("init");
    unsigned char out[64];
    bench::Timing t = bench::time_loop(min_secs, [&] {
      if (!sign) return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest, sizeof(digest)) == 1;
      size_t len = sizeof(out);
      return EVP_PKEY_sign(ctx.get(), out, &len, digest, sizeof(digest)) == 1 && len == 64;
    });
    if (!t.ok) return "error " + openssl_error(sign ? "EVP_PKEY_sign" : "EVP_PKEY_verify");
    std::ostringstream s;
    s << "ok " << t.iters << " " << t.secs;
    return s.str();
  }

  std::string make_cert() {
    if (key == nullptr) return "error no key";
    X509_free(cert);
    cert = X509_new();
    X509_NAME *name = X509_NAME_new();
    bool ok =
        cert != nullptr && name != nullptr && X509_set_version(cert, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("gost engine bench"), -1, -1, 0) == 1 &&
        X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365) != nullptr && X509_set_pubkey(cert, key) == 1 &&
        X509_sign(cert, key, md) > 0;
    X509_NAME_free(name);
    return ok ? "ok" : "error " + openssl_error("self-signed certificate");
  }

  std::string digest_sign(double min_secs) {
    if (key == nullptr) return "error no key";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char out[64];
    bench::Timing t = bench::time_loop(min_secs, [&] {
      size_t len = sizeof(out);
      return ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, e, key) == 1 &&
             EVP_DigestSign(ctx.get(), out, &len, data.data(), data.size()) == 1 && len == 64;
    });
    if (!t.ok) return "error " + openssl_error("EVP_DigestSign");
    std::ostringstream s;
    s << "ok " << t.iters << " " << t.secs;
    return s.str();
  }

  std::string cms_sign(double min_secs) {
    if (key == nullptr || cert == nullptr) return "error no key or certificate";
    int der_len = 0;
    bench::Timing t = bench::time_loop(min_secs, [&] {
      BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
      CMS_ContentInfo *cms = in != nullptr ? CMS_sign(cert, key, nullptr, in, CMS_BINARY) : nullptr;
      unsigned char *der = nullptr;
      der_len = cms != nullptr ? i2d_CMS_ContentInfo(cms, &der) : 0;
      OPENSSL_free(der);
      CMS_ContentInfo_free(cms);
      BIO_free(in);
      return der_len > 0;
    });
    if (!t.ok) return "error " + openssl_error("CMS_sign");
    std::ostringstream s;
    s << "ok " << t.iters << " " << t.secs << " - " << der_len;
    return s.str();
  }

  std::string answer(const std::string &line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "data") {
      data.assign(std::strtoull(arg.c_str(), nullptr, 10), 0);
      bench::fill_pseudo_random(data.data(), data.size());
      return "ok";
    }
    if (cmd == "hash") return hash(std::atof(arg.c_str()));
    if (cmd == "key") return keygen(arg);
    if (cmd == "sign" || cmd == "verify") return sign_or_verify(cmd == "sign", std::atof(arg.c_str()));
    if (cmd == "cert") return make_cert();
    if (cmd == "dsign") return digest_sign(std::atof(arg.c_str()));
    if (cmd == "cms") return cms_sign(std::atof(arg.c_str()));
    return "error unknown command " + cmd;
  }
};

}  // namespace

int main() {
  Engine engine;
  std::string failed = engine.load();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << (failed.empty() ? engine.answer(line) : "error " + failed) << std::endl;
  }
  return failed.empty() ? 0 : 1;
}
