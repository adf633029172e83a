// Answers of a faulty PKCS#11 module: the token stand (token_fuzz.h) reached through
// faulty_p11.so, which passes every call on to the software token and spoils attribute values and
// lengths, object and slot counts, slot and token texts and results as the input says (see
// faulty_module.cpp). With those answers the core library and the engine list the scopes, the
// keys and the certificates, load the certificate of the stand's container and sign with its key.
// Nothing may crash or read outside what the module gave; every text handed out ends within its
// allocation; and once the module answers truly again, signing works and verifies.
//
// Input: the module's script (one byte for each answer that may be spoiled, and the bytes of the
// spoilt values), used in the order of the calls.
#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include "token_fuzz.h"

namespace {

using fuzztoken::kContainer;
using fuzztoken::kPin;

void (*set_script)(const unsigned char *, size_t) = nullptr;

size_t text_len(const zyb_wchar_t *text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return n;
}

void free_text(zyb_wchar_t *&text) { zyb_free(reinterpret_cast<void **>(&text)); }

void free_info(zyb_crypto_info &i) {
  for (zyb_wchar_t **t : {&i.name, &i.alias, &i.type, &i.path, &i.num, &i.description, &i.serial_number}) {
    text_len(*t);
    free_text(*t);
  }
}

void list_all() {
  zyb_crypto_info *infos = nullptr;
  uint32_t count = 0;
  if (zyb_get_list_info(&infos, &count) == ZYB_OK) {
    for (uint32_t i = 0; i < count; ++i) free_info(infos[i]);
    zyb_free(reinterpret_cast<void **>(&infos));
  } else {
    FUZZ_CHECK(infos == nullptr);
  }

  zyb_key_info *keys = nullptr;
  count = 0;
  if (zyb_get_list_keys(u"fz/0", kPin, &keys, &count) == ZYB_OK) {
    std::vector<zyb_crypto_info *> seen;
    for (uint32_t i = 0; i < count; ++i) {
      zyb_key_info &k = keys[i];
      for (zyb_wchar_t **t : {&k.id, &k.subject, &k.issuer, &k.valid_from, &k.valid_to, &k.serial_number}) {
        text_len(*t);
        free_text(*t);
      }
      if (k.info != nullptr && std::find(seen.begin(), seen.end(), k.info) == seen.end()) seen.push_back(k.info);
    }
    for (zyb_crypto_info *info : seen) {
      free_info(*info);
      zyb_free(reinterpret_cast<void **>(&info));
    }
    zyb_free(reinterpret_cast<void **>(&keys));
  } else {
    FUZZ_CHECK(keys == nullptr);
  }

  zyb_cert_info *certs = nullptr;
  count = 0;
  if (zyb_get_list_certs(u"fz/0", &certs, &count) == ZYB_OK) {
    for (uint32_t i = 0; i < count; ++i) {
      zyb_cert_info &c = certs[i];
      for (zyb_wchar_t **t : {&c.id, &c.subject, &c.issuer, &c.valid_from, &c.valid_to, &c.serial_number}) {
        text_len(*t);
        free_text(*t);
      }
    }
    zyb_free(reinterpret_cast<void **>(&certs));
  } else {
    FUZZ_CHECK(certs == nullptr);
  }
}

int sign_and_verify() {
  static const unsigned char kData[] = "data signed under a faulty module";
  fuzztoken::Out sig;
  int result = zyb_sign(kContainer, kPin, kData, sizeof(kData) - 1, ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO, nullptr, 0,
                        0, ZYB_SIGN_SIMPLE, &sig.data, &sig.len);
  if (result != ZYB_OK) return result;
  return zyb_verify(kContainer, sig.data, sig.len, ZYB_SIGN_SIMPLE, kData, sizeof(kData) - 1, ZYB_DATA_RAW,
                    fuzztoken::stand().cert);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The same module object that the core library then loads by the same path.
  void *module = dlopen(FAULTY_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  FUZZ_CHECK(module != nullptr);
  set_script = reinterpret_cast<void (*)(const unsigned char *, size_t)>(dlsym(module, "faulty_p11_script"));
  FUZZ_CHECK(set_script != nullptr);
  fuzztoken::stand(FAULTY_MODULE_PATH);
  FUZZ_CHECK(sign_and_verify() == ZYB_OK);
  if (fuzztoken::making_seeds()) {
    fuzztoken::write_seed("true_answers", {0x00});
    fuzztoken::write_seed("attributes_unavailable", std::vector<unsigned char>(64, 0x60));
    fuzztoken::write_seed("attributes_longer", std::vector<unsigned char>(64, 0x70));
    fuzztoken::write_seed("attributes_shorter", std::vector<unsigned char>(64, 0x80));
    fuzztoken::write_seed("attributes_other_bytes", std::vector<unsigned char>(64, 0x90));
    fuzztoken::write_seed("counts_above_arrays", std::vector<unsigned char>(64, 0x85));
    fuzztoken::write_seed("texts_filled", std::vector<unsigned char>(256, 0xA5));
    fuzztoken::write_seed("errors", std::vector<unsigned char>(64, 0xE3));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_script(data, size);
  list_all();
  X509 *cert = nullptr;
  if (zyb_load_x509_from_container(kContainer, &cert) == ZYB_OK) {
    FUZZ_CHECK(cert != nullptr);
    zyb_free_x509(&cert);
  } else {
    FUZZ_CHECK(cert == nullptr);
  }
  sign_and_verify();
  // True answers again: the slot recovers from whatever the faulty ones left.
  set_script(nullptr, 0);
  FUZZ_CHECK(sign_and_verify() == ZYB_OK);
  return 0;
}
