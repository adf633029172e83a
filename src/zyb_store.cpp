// The steps that every operation on a container shares (parse, engine, store object, logout),
// file names and files that callers name, certificate keys.
#include <openssl/bio.h>

#include <string>

#include "platform/codepage.h"
#include "platform/filesys.h"
#include "zyb_store.h"

// The steps run in a fixed order: parse, OpenSSL set-up, engine selection. A parse failure returns
// before OpenSSL is touched, with *engine already NULL. After a successful parse, ctx holds the
// parsed container even when the engine selection then fails.
int zyb_open_container(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, zyb_container_ctx *ctx,
                       ENGINE **engine) {
  *engine = nullptr;
  int result = check_container_name_w(container_id, ctx, pin);
  if (result != 0) return result;
  zyb_init_openssl();
  result = zyb_engine(ctx, engine);
  // A step that comes after a failed selection selects the engine anew (the logout does).
  if (result != 0) *engine = nullptr;
  return result;
}

KSTORE *zyb_open_store(ENGINE *engine) {
  KSTORE *store = KSTORE_new_engine(engine);
  if (store == nullptr) zyb_error("STORE_new_engine error");
  return store;
}

// Only "pkcs11" containers with ZYB_FLAG_P11_LOGOUT set are logged out. Any other container is
// left as it is. `engine` may be NULL here.
void zyb_logout_if_asked(const zyb_wchar_t *container_id, const zyb_container_ctx *ctx, ENGINE *engine) {
  if (ctx->type == ZYB_CRYPTO_PKCS11 && (zyb_flags & ZYB_FLAG_P11_LOGOUT) != 0)
    zyb_logout_engine(container_id, ctx, engine);
}

// The name goes from code page 1251 through UTF-16 to UTF-8. It answers false for a null name, for
// a failed conversion, or for a path that is not a regular file.
bool zyb_file_name(const char *name_1251, std::string &fs_name) {
  fs_name.clear();
  if (name_1251 == nullptr) return false;
  std::u16string wide;
  if (!platform::narrow_to_utf16(name_1251, strlen(name_1251), platform::kCodePage1251, wide)) return false;
  if (!platform::utf16_to_narrow(wide.data(), wide.size(), platform::kCodePageUtf8, fs_name)) return false;
  return platform::is_regular_file(fs_name.c_str());
}

platform::bio_ptr zyb_file_bio(const char *name_1251, const char *new_failed, const std::string &read_failed) {
  platform::bio_ptr bio(BIO_new(BIO_s_file()));
  if (!bio) {
    zyb_error("%s", new_failed);
    return nullptr;
  }
  std::string fs_name;
  // A name that is no regular file and a file that cannot be opened both write the same
  // read_failed line.
  if (!zyb_file_name(name_1251, fs_name) || BIO_read_filename(bio.get(), fs_name.c_str()) <= 0) {
    zyb_error("%s", read_failed.c_str());
    return nullptr;
  }
  return bio;
}

EVP_PKEY *zyb_cert_public_key(X509 *cert) {
  if (cert == nullptr) return nullptr;
  X509_PUBKEY *spki = X509_get_X509_PUBKEY(cert);
  if (spki == nullptr) return nullptr;
  unsigned char *der = nullptr;
  // With der NULL, i2d_X509_PUBKEY allocates the buffer. d2i_PUBKEY advances p, so der keeps the
  // start that OPENSSL_free needs, whether or not the decode succeeded.
  int der_len = i2d_X509_PUBKEY(spki, &der);
  if (der_len <= 0) return nullptr;
  const unsigned char *p = der;
  EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, der_len);
  OPENSSL_free(der);
  return key;
}

// A name that is no regular file is logged with the BIO_read_filename text and read no further.
int zyb_load_caller_file(const char *name_1251, unsigned char **buf, size_t *len) {
  std::string fs_name;
  if (!zyb_file_name(name_1251, fs_name)) {
    zyb_error("BIO_read_filename failed");
    return ZYB_ERR_FAILED;
  }
  return zyb_load_data_from_file(fs_name.c_str(), buf, len);
}
