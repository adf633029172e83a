// The GOST token engine's key decoding: gostcard.so loaded through OpenSSL's dynamic engine as
// the core library loads it (no token needed), its key methods made OpenSSL's default, and any
// bytes decoded as a SubjectPublicKeyInfo (d2i_PUBKEY reaches the engine's pub_decode for the
// GOST R 34.10-2001 algorithm). A decoded key prints, encodes again and decodes to a key that
// compares equal to it, parameters included.
#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <vector>

#include "fuzz_common.h"

namespace {

EVP_PKEY *decode(const unsigned char *der, long len) {
  const unsigned char *p = der;
  return d2i_PUBKEY(nullptr, &p, len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The engine opens its log when it is bound.
  fuzzcommon::KeepFuzzerSignals keep;
  ENGINE_load_dynamic();
  ENGINE *e = ENGINE_by_id("dynamic");
  FUZZ_CHECK(e != nullptr);
  FUZZ_CHECK(ENGINE_ctrl_cmd_string(e, "SO_PATH", GOSTCARD_MODULE_PATH, 0) == 1);
  FUZZ_CHECK(ENGINE_ctrl_cmd_string(e, "ID", "gostcard-fuzz-0", 0) == 1);
  FUZZ_CHECK(ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) == 1);
  FUZZ_CHECK(ENGINE_set_default(e, ENGINE_METHOD_PKEY_ASN1_METHS | ENGINE_METHOD_PKEY_METHS) == 1);
  // The instance stays for the life of the process, as the core library keeps it.
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact copy: a decoder that runs past the end of the data is caught.
  std::vector<unsigned char> der(data, data + size);
  EVP_PKEY *key = decode(der.data(), static_cast<long>(der.size()));
  if (key == nullptr) return 0;
  if (EVP_PKEY_get_id(key) == NID_id_GostR3410_2001) {
    FUZZ_CHECK(EVP_PKEY_get0_engine(key) != nullptr);
    BIO *bio = BIO_new(BIO_s_mem());
    FUZZ_CHECK(bio != nullptr);
    FUZZ_CHECK(EVP_PKEY_print_public(bio, key, 0, nullptr) == 1);
    FUZZ_CHECK(EVP_PKEY_print_params(bio, key, 2, nullptr) == 1);
    BIO_free(bio);
    FUZZ_CHECK(EVP_PKEY_get_size(key) == 64 && EVP_PKEY_get_bits(key) == 256);

    unsigned char *again = nullptr;
    const int len = i2d_PUBKEY(key, &again);
    FUZZ_CHECK(len > 0);
    EVP_PKEY *back = decode(again, len);
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(EVP_PKEY_eq(key, back) == 1);
    FUZZ_CHECK(EVP_PKEY_parameters_eq(key, back) == 1);
    EVP_PKEY_free(back);
    OPENSSL_free(again);
  }
  EVP_PKEY_free(key);
  return 0;
}
