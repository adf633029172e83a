// Key pair and self-signed certificate on the software token, made through gostcard's key store
// the way the core library's own key generation and certificate storing reach the token.
#include "bench_token.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <p11-kit/pkcs11.h>

#include <memory>

#include "kstore.h"
#include "platform/pkcs11_gost.h"
#include "softgost_testing.h"
#include "token_engine.h"

namespace bench {
namespace {

int ctrl(ENGINE *e, const char *name, long i, void *p) { return ENGINE_ctrl_cmd(e, name, i, p, nullptr, 0); }

std::string with_openssl_errors(std::string what) {
  unsigned long err = ERR_get_error();
  if (err != 0) {
    char text[256];
    ERR_error_string_n(err, text, sizeof(text));
    what += std::string(" (") + text + ")";
  }
  ERR_clear_error();
  return what;
}

// A version 3 certificate for `key`, issued by itself, signed with GOST R 34.11-94 through `e`.
std::string self_sign(ENGINE *e, EVP_PKEY *key, X509 **out) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return "X509_new";
  X509_NAME *name = X509_get_subject_name(x.get());
  const auto *cn = reinterpret_cast<const unsigned char *>("zyb benchmark key");
  if (X509_set_version(x.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1)
    return with_openssl_errors("certificate fields");
  if (X509_set_pubkey(x.get(), key) != 1) return with_openssl_errors("X509_set_pubkey");
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION *ku = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, "critical,digitalSignature,nonRepudiation");
  if (ku == nullptr || X509_add_ext(x.get(), ku, -1) != 1) {
    X509_EXTENSION_free(ku);
    return with_openssl_errors("keyUsage");
  }
  X509_EXTENSION_free(ku);
  const EVP_MD *md = ENGINE_get_digest(e, NID_id_GostR3411_94);
  if (md == nullptr) return with_openssl_errors("engine digest md_gost94");
  if (X509_sign(x.get(), key, md) <= 0) return with_openssl_errors("X509_sign on the token");
  *out = x.release();
  return "";
}

// Stores the certificate on the token under the key pair's id with the token's own call and the
// attributes the key store gives a certificate: the key store gives a certificate the id of its
// key pair only when that public key is among the first 100 it searches.
std::string create_certificate(CK_FUNCTION_LIST *f, long slot, const std::string &key_id, X509 *cert) {
  unsigned char *der = nullptr;
  const int der_len = i2d_X509(cert, &der);
  if (der_len <= 0) return with_openssl_errors("i2d_X509");
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_RV rv = f->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv == CKR_OK) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char label[] = "Certificate";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_ID, const_cast<char *>(key_id.data()), key_id.size()},
                           {CKA_VALUE, der, static_cast<CK_ULONG>(der_len)},
                           {CKA_TOKEN, &yes, sizeof(yes)},
                           {CKA_PRIVATE, &no, sizeof(no)},
                           {CKA_LABEL, label, sizeof(label) - 1}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    rv = f->C_CreateObject(session, tmpl, sizeof(tmpl) / sizeof(tmpl[0]), &object);
    f->C_CloseSession(session);
  }
  OPENSSL_free(der);
  return rv == CKR_OK ? "" : "C_CreateObject of the certificate " + key_id + ": " + std::to_string(rv);
}

}  // namespace

std::string make_keys_and_certificates(const std::string &log_dir, long slot, const std::string &user_pin,
                                       const std::vector<std::string> &key_ids) {
  softgost::Module module;
  if (!module.loaded()) return "token module: " + module.error();
  CK_FUNCTION_LIST *f = module.functions();
  if (f->C_Initialize(nullptr) != CKR_OK) return "C_Initialize";

  std::string failed;
  ENGINE_load_dynamic();
  ENGINE *e = ENGINE_by_id("dynamic");
  CK_FLAGS flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
  // The digest parameter set that the core library gives the engine.
  void *hash_oid = const_cast<unsigned char *>(platform::kGostR3411CryptoProParams);
  std::string engine_log_dir = log_dir + "/";
  if (e == nullptr || ENGINE_ctrl_cmd_string(e, "SO_PATH", GOSTCARD_MODULE_PATH, 0) != 1 ||
      ENGINE_ctrl_cmd_string(e, "ID", "gostcard-bench", 0) != 1 || ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1)
    failed = with_openssl_errors("loading " GOSTCARD_MODULE_PATH);
  // Errors only in the engine log: a thousand key pairs would write some hundred megabytes.
  else if (ctrl(e, "SET_LOG_DIR", 0, &engine_log_dir[0]) != 1 || ctrl(e, "SET_LOG_LEVEL", 1, nullptr) != 1 ||
           ctrl(e, "SET_FUNCTION_LIST", 0, f) != 1 || ctrl(e, "OPEN_SESSION", slot, &flags) != 1 ||
           ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", user_pin.c_str(), 0) != 1 ||
           ctrl(e, "SET_HASH_OID", sizeof(platform::kGostR3411CryptoProParams), hash_oid) != 1)
    failed = with_openssl_errors("engine start on the token");
  else if (ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) != 1)
    failed = with_openssl_errors("ENGINE_set_default");

  KSTORE *store = failed.empty() ? KSTORE_new_engine(e) : nullptr;
  if (failed.empty() && store == nullptr) failed = with_openssl_errors("KSTORE_new_engine");
  size_t stored = 0;
  for (const std::string &key_id : key_ids) {
    if (!failed.empty()) break;
    std::string id = key_id;
    KSTORE_ITEM attrs[] = {{KSTORE_ATTR_FRIENDLYNAME, &id[0], id.size(), nullptr}, {0, nullptr, 0, nullptr}};
    KSTORE_ITEM params[] = {{KSTORE_PARAM_KEY_ID, &id[0], id.size(), nullptr}, {0, nullptr, 0, nullptr}};
    EVP_PKEY *key = KSTORE_generate_key(store, attrs, params);
    X509 *cert = nullptr;
    if (key == nullptr)
      failed = with_openssl_errors("KSTORE_generate_key " + key_id);
    else
      failed = self_sign(e, key, &cert);
    // Without a key id the store gives the certificate the CKA_ID of its own key pair's public
    // key, found among the first 100 public keys; with one it would refuse, since the pair
    // already holds that id. Later certificates are stored with the token's own call.
    if (failed.empty() && stored < 100 && KSTORE_store_certificate(store, cert, attrs, nullptr) != 1)
      failed = with_openssl_errors("KSTORE_store_certificate");
    else if (failed.empty() && stored >= 100)
      failed = create_certificate(f, slot, key_id, cert);
    ++stored;
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  KSTORE_free(store);

  if (e != nullptr) testcommon::finish_token_engine(e);
  f->C_Finalize(nullptr);
  return failed;
}

}  // namespace bench
