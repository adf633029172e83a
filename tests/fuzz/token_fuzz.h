// The token stand of the fuzz targets that reach a key on a token through the core library
// (decryption, verification, certificate requests, signing): the software token with its store in
// the target's scratch folder, one initialised token in slot 0 that holds a fixed GOST R 34.10-2001
// key pair (CryptoPro A parameter set) and its self-signed certificate under the key id "fuzzkey",
// and libzyb.so configured with one "pkcs11" record "fz" on the token: the container
// "fz/0/fuzzkey". The key never changes, so that seeds made from real outputs (signatures,
// key-transport blobs) stay valid. Made once per process; the core library's and the engine's
// logs go to the scratch folder at level ERROR.
//
// With FUZZ_MAKE_SEEDS naming a folder, a target writes its seeds there from real outputs of the
// stand (write_seed), so that the seeds can be made again.
#pragma once

#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "softgost_testing.h"
#include "test_common.h"
#include "zyb.h"

namespace fuzztoken {

inline constexpr char16_t kContainer[] = u"fz/0/fuzzkey";
inline constexpr const char16_t *kPin = testcommon::kUserPinWide;
inline constexpr const char kKeyId[] = "fuzzkey";

// The private key, 32 bytes little-endian (the token's CKA_VALUE form).
inline constexpr unsigned char kPrivateKey[32] = {0x9b, 0x7f, 0xdf, 0xe6, 0x87, 0x1b, 0x67, 0x78, 0x6d, 0x58, 0x78,
                                                  0x96, 0x5a, 0xa4, 0xcd, 0x12, 0x26, 0x69, 0x95, 0x77, 0xc2, 0x03,
                                                  0x85, 0x4f, 0x7a, 0xcb, 0x4e, 0xbf, 0x20, 0x38, 0xb3, 0xc4};

// Its self-signed certificate (DER): "CN=Fuzz Stand, O=Zyb Tests", signed by the gost engine.
inline constexpr unsigned char kCertificate[] = {
    0x30, 0x82, 0x01, 0xac, 0x30, 0x82, 0x01, 0x59, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x14, 0x3e, 0x2b, 0x45, 0x70,
    0x64, 0x72, 0xdb, 0xaf, 0xfa, 0x83, 0x84, 0xa3, 0x8d, 0x87, 0x50, 0x5e, 0xae, 0x1a, 0x14, 0x1f, 0x30, 0x0a, 0x06,
    0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x03, 0x05, 0x00, 0x30, 0x29, 0x31, 0x13, 0x30, 0x11, 0x06, 0x03, 0x55, 0x04,
    0x03, 0x0c, 0x0a, 0x46, 0x75, 0x7a, 0x7a, 0x20, 0x53, 0x74, 0x61, 0x6e, 0x64, 0x31, 0x12, 0x30, 0x10, 0x06, 0x03,
    0x55, 0x04, 0x0a, 0x0c, 0x09, 0x5a, 0x79, 0x62, 0x20, 0x54, 0x65, 0x73, 0x74, 0x73, 0x30, 0x20, 0x17, 0x0d, 0x32,
    0x36, 0x31, 0x32, 0x31, 0x37, 0x31, 0x31, 0x33, 0x34, 0x32, 0x31, 0x5a, 0x18, 0x0f, 0x32, 0x31, 0x32, 0x36, 0x31,
    0x31, 0x32, 0x33, 0x31, 0x31, 0x33, 0x34, 0x32, 0x31, 0x5a, 0x30, 0x29, 0x31, 0x13, 0x30, 0x11, 0x06, 0x03, 0x55,
    0x04, 0x03, 0x0c, 0x0a, 0x46, 0x75, 0x7a, 0x7a, 0x20, 0x53, 0x74, 0x61, 0x6e, 0x64, 0x31, 0x12, 0x30, 0x10, 0x06,
    0x03, 0x55, 0x04, 0x0a, 0x0c, 0x09, 0x5a, 0x79, 0x62, 0x20, 0x54, 0x65, 0x73, 0x74, 0x73, 0x30, 0x63, 0x30, 0x1c,
    0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x13, 0x30, 0x12, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01,
    0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01, 0x03, 0x43, 0x00, 0x04, 0x40, 0x3c, 0x15, 0xc0, 0xbf, 0x5e,
    0xc0, 0xec, 0xf2, 0xb3, 0x44, 0x6e, 0x5d, 0x98, 0xb2, 0x8e, 0x7d, 0x07, 0xca, 0x6d, 0x6e, 0xb9, 0x82, 0x2c, 0x8b,
    0x3c, 0x7f, 0xd1, 0xfe, 0x6a, 0xce, 0x39, 0x24, 0xa1, 0xc3, 0x2b, 0x4a, 0x20, 0xe7, 0xb9, 0x36, 0x98, 0x12, 0xa7,
    0x15, 0xea, 0xd8, 0x3b, 0x72, 0xc1, 0x81, 0xd8, 0xdb, 0x14, 0x56, 0x02, 0x92, 0xf5, 0x10, 0x08, 0xbc, 0x63, 0x49,
    0xcd, 0xdc, 0xa3, 0x53, 0x30, 0x51, 0x30, 0x1d, 0x06, 0x03, 0x55, 0x1d, 0x0e, 0x04, 0x16, 0x04, 0x14, 0xa8, 0x01,
    0x96, 0x40, 0xfd, 0x46, 0x78, 0xc9, 0x39, 0x25, 0xb0, 0x76, 0x4c, 0x09, 0xb4, 0x10, 0xc0, 0x10, 0xb9, 0xaf, 0x30,
    0x1f, 0x06, 0x03, 0x55, 0x1d, 0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14, 0xa8, 0x01, 0x96, 0x40, 0xfd, 0x46, 0x78,
    0xc9, 0x39, 0x25, 0xb0, 0x76, 0x4c, 0x09, 0xb4, 0x10, 0xc0, 0x10, 0xb9, 0xaf, 0x30, 0x0f, 0x06, 0x03, 0x55, 0x1d,
    0x13, 0x01, 0x01, 0xff, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xff, 0x30, 0x0a, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02,
    0x02, 0x03, 0x05, 0x00, 0x03, 0x41, 0x00, 0x3f, 0x72, 0xf3, 0xed, 0xba, 0xef, 0x5b, 0xcc, 0x8d, 0xcf, 0xc7, 0x30,
    0x71, 0x84, 0xd6, 0x71, 0x9c, 0x30, 0xb5, 0xac, 0x38, 0x39, 0x02, 0x46, 0x90, 0x35, 0xe3, 0xb5, 0x22, 0x6c, 0x54,
    0xd1, 0x52, 0xdb, 0x22, 0x73, 0x72, 0x6e, 0x92, 0xf6, 0xe8, 0x86, 0x83, 0x3e, 0x78, 0xad, 0x84, 0x56, 0xdf, 0xb0,
    0x60, 0x04, 0x61, 0xc6, 0xdf, 0xbb, 0x39, 0xd7, 0x49, 0xc4, 0xef, 0xe9, 0xe1, 0xa0};

// DER of the parameter sets: GOST R 34.10-2001 CryptoPro A (1.2.643.2.2.35.1) and GOST R 34.11-94
// CryptoPro (1.2.643.2.2.30.1).
inline constexpr unsigned char kCurveA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
inline constexpr unsigned char kHashCryptoPro[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

struct Stand {
  std::string dir;       // the scratch folder
  X509 *cert = nullptr;  // the certificate, loaded by the core library (kept for the process)
};

namespace detail {

inline CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void *value, size_t len) {
  return CK_ATTRIBUTE{type, const_cast<void *>(value), static_cast<CK_ULONG>(len)};
}

// The key pair and the certificate as token objects of slot 0.
inline void put_objects() {
  softgost::Module module;
  FUZZ_CHECK(module.loaded());
  FUZZ_CHECK(module->C_Initialize(nullptr) == CKR_OK);
  CK_SESSION_HANDLE session = 0;
  FUZZ_CHECK(module->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK);
  const std::string pin = testcommon::kUserPin;
  FUZZ_CHECK(module->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin.data())),
                             pin.size()) == CKR_OK);

  // The public value as the certificate carries it: OCTET STRING (04 40) of 64 bytes.
  const unsigned char *p = kCertificate;
  X509 *cert = d2i_X509(nullptr, &p, sizeof(kCertificate));
  FUZZ_CHECK(cert != nullptr);
  const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(cert);
  FUZZ_CHECK(bits != nullptr && bits->length == 66 && bits->data[0] == 0x04 && bits->data[1] == 0x40);
  const std::vector<unsigned char> pub(bits->data + 2, bits->data + 66);
  X509_free(cert);

  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const CK_KEY_TYPE key_type = CKK_GOSTR3410;
  const CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY, cert_class = CKO_CERTIFICATE;
  const CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
  const size_t id_len = sizeof(kKeyId) - 1;
  std::vector<CK_ATTRIBUTE> priv = {attr(CKA_CLASS, &priv_class, sizeof(priv_class)),
                                    attr(CKA_KEY_TYPE, &key_type, sizeof(key_type)),
                                    attr(CKA_TOKEN, &yes, sizeof(yes)),
                                    attr(CKA_PRIVATE, &yes, sizeof(yes)),
                                    attr(CKA_ID, kKeyId, id_len),
                                    attr(CKA_LABEL, kKeyId, id_len),
                                    attr(CKA_VALUE, kPrivateKey, sizeof(kPrivateKey)),
                                    attr(CKA_GOSTR3410_PARAMS, kCurveA, sizeof(kCurveA)),
                                    attr(CKA_GOSTR3411_PARAMS, kHashCryptoPro, sizeof(kHashCryptoPro))};
  std::vector<CK_ATTRIBUTE> pubkey = {attr(CKA_CLASS, &pub_class, sizeof(pub_class)),
                                      attr(CKA_KEY_TYPE, &key_type, sizeof(key_type)),
                                      attr(CKA_TOKEN, &yes, sizeof(yes)),
                                      attr(CKA_PRIVATE, &no, sizeof(no)),
                                      attr(CKA_ID, kKeyId, id_len),
                                      attr(CKA_LABEL, kKeyId, id_len),
                                      attr(CKA_VALUE, pub.data(), pub.size()),
                                      attr(CKA_GOSTR3410_PARAMS, kCurveA, sizeof(kCurveA)),
                                      attr(CKA_GOSTR3411_PARAMS, kHashCryptoPro, sizeof(kHashCryptoPro))};
  std::vector<CK_ATTRIBUTE> certificate = {attr(CKA_CLASS, &cert_class, sizeof(cert_class)),
                                           attr(CKA_CERTIFICATE_TYPE, &cert_type, sizeof(cert_type)),
                                           attr(CKA_TOKEN, &yes, sizeof(yes)),
                                           attr(CKA_PRIVATE, &no, sizeof(no)),
                                           attr(CKA_ID, kKeyId, id_len),
                                           attr(CKA_LABEL, kKeyId, id_len),
                                           attr(CKA_VALUE, kCertificate, sizeof(kCertificate))};
  for (std::vector<CK_ATTRIBUTE> *t : {&priv, &pubkey, &certificate}) {
    CK_OBJECT_HANDLE handle = 0;
    FUZZ_CHECK(module->C_CreateObject(session, t->data(), t->size(), &handle) == CKR_OK);
  }
  module->C_Logout(session);
  module->C_CloseSession(session);
  FUZZ_CHECK(module->C_Finalize(nullptr) == CKR_OK);
}

}  // namespace detail

// The stand, made on the first call. `module` is the PKCS#11 library of the record (the software
// token by default; a target may put a stand-in over it).
inline const Stand &stand(const std::string &module = softgost::module_path()) {
  static Stand s;
  if (!s.dir.empty()) return s;
  // The core library and the engine open their logs here.
  fuzzcommon::KeepFuzzerSignals keep;
  s.dir = fuzzcommon::scratch_dir();
  softgost::use_store(s.dir + "/store");
  FUZZ_CHECK(softgost::init_token(0, "fuzz", testcommon::kSoPin, testcommon::kUserPin));
  detail::put_objects();
  FUZZ_CHECK(softgost::set_fixed_nonce(std::vector<uint8_t>(32, 0x5A)));

  const std::string cfg = s.dir + "/zyb.cfg";
  testcommon::write_file(cfg,
                         "log: { level = \"ERROR\"; size = \"1048576\"; roll_count = \"1\"; };\n"
                         "params = (\n"
                         "  { name = \"Fuzz token\"; alias = \"fz\"; type = \"pkcs11\"; lib_linux = \"" +
                             module + "\"; lib_win = \"x.dll\"; lib_mac = \"x\"; }\n);\n");
  FUZZ_CHECK(zyb_create(cfg.c_str(), s.dir.c_str(), 0) == ZYB_OK);
  FUZZ_CHECK(zyb_load_x509_from_data(kCertificate, sizeof(kCertificate), ZYB_X509_FORMAT_DER, &s.cert) == ZYB_OK);
  return s;
}

// With FUZZ_MAKE_SEEDS set: `bytes` as the seed file `name` in that folder.
inline void write_seed(const std::string &name, const std::vector<unsigned char> &bytes) {
  const char *dir = getenv("FUZZ_MAKE_SEEDS");
  if (dir != nullptr && *dir != '\0') testcommon::write_file(std::string(dir) + "/" + name, bytes);
}
inline bool making_seeds() {
  const char *dir = getenv("FUZZ_MAKE_SEEDS");
  return dir != nullptr && *dir != '\0';
}

// The set-up of a target on the stand: the stand, and the target's seeds when asked for.
inline int initialize(void (*make_seeds)()) {
  stand();
  if (making_seeds()) make_seeds();
  return 0;
}

// Bytes handed out by the core library, released with zyb_free.
struct Out {
  unsigned char *data = nullptr;
  size_t len = 0;
  ~Out() { zyb_free(reinterpret_cast<void **>(&data)); }
  std::vector<unsigned char> bytes() const {
    return data != nullptr ? std::vector<unsigned char>(data, data + len) : std::vector<unsigned char>();
  }
};

}  // namespace fuzztoken
