// Key-store lookups: the private key, public key or certificate of an engine's store whose key
// id equals a wanted one; and the steps that every operation on a container shares (parse,
// engine, store object, logout, file names, certificate keys).
#include <openssl/bio.h>
#include <openssl/err.h>

#include "platform/codepage.h"
#include "platform/filesys.h"
#include "zyb_ops.h"
#include "zyb_slots.h"

void zyb_site_clear(zyb_list_site *site) {
  memset(site->name, 0, sizeof(site->name));
  memset(site->key_id, 0, sizeof(site->key_id));
  site->name_len = 0;
  site->key_id_len = 0;
}

void zyb_site_items(zyb_list_site *site, KSTORE_ITEM attrs[3]) {
  // The store may fill ZYB_STORE_BUF_SIZE bytes; the byte behind them is never handed out.
  attrs[0] = {KSTORE_ATTR_FRIENDLYNAME, site->name, ZYB_STORE_BUF_SIZE, &site->name_len};
  attrs[1] = {KSTORE_ATTR_KEYID, site->key_id, ZYB_STORE_BUF_SIZE, &site->key_id_len};
  attrs[2] = {0, nullptr, 0, nullptr};
}

namespace {

// The three lookups differ in their listing calls, in how a passed-over object is freed and in
// their log texts.
struct lookup_kind {
  const char *func;
  void *(*start)(KSTORE *, const KSTORE_ITEM[], const KSTORE_ITEM[]);
  void *(*next)(KSTORE *, void *);
  int (*end)(KSTORE *, void *);
  void (*release)(void *);
  const char *start_failed;
  const char *start_done;
  const char *next_done;  // NULL: not logged
  const char *passed_over;
  const char *end_done;  // NULL: not logged
  const char *found;
};

void *next_private_key(KSTORE *s, void *h) { return KSTORE_list_private_key_next(s, h); }
void *next_public_key(KSTORE *s, void *h) { return KSTORE_list_public_key_next(s, h); }
void *next_certificate(KSTORE *s, void *h) { return KSTORE_list_certificate_next(s, h); }
void release_key(void *p) { EVP_PKEY_free(static_cast<EVP_PKEY *>(p)); }
void release_cert(void *p) { X509_free(static_cast<X509 *>(p)); }

const lookup_kind kPrivateKey = {"get_priv_key_by_id",
                                 KSTORE_list_private_key_start,
                                 next_private_key,
                                 KSTORE_list_private_key_end,
                                 release_key,
                                 "STORE_list_private_key_start failed",
                                 "STORE_list_private_key_start done",
                                 "STORE_list_private_key_next done",
                                 "Listed key is not needed -> free",
                                 "STORE_list_private_key_end done",
                                 "found key handle"};
const lookup_kind kPublicKey = {"get_pub_key_by_id",
                                KSTORE_list_public_key_start,
                                next_public_key,
                                KSTORE_list_public_key_end,
                                release_key,
                                "STORE_list_publice_key_start failed",
                                "STORE_list_publice_key_start done",
                                "STORE_list_public_key_next done",
                                "Listed key is not needed -> free",
                                "STORE_list_public_key_end done",
                                "found key handle"};
const lookup_kind kCertificate = {"find_cert_in_store_by_id",
                                  KSTORE_list_certificate_start,
                                  next_certificate,
                                  KSTORE_list_certificate_end,
                                  release_cert,
                                  "STORE_list_certificate_start failed",
                                  "STORE_list_certificate_start done",
                                  nullptr,
                                  "Listed cert is not needed -> free",
                                  nullptr,
                                  "found cert handle"};

// Listing buffers of the three lookup sites (process-wide, one caller at a time).
zyb_list_site priv_site;
zyb_list_site pub_site;
zyb_list_site cert_site;

void *lookup_by_id(const lookup_kind &kind, zyb_list_site *site, KSTORE *store, const char *key_id) {
  zyb_debug("func: %s", kind.func);
  if (store == nullptr || key_id == nullptr) {
    zyb_error("bad input");
    zyb_debug("%s result [NULL]", kind.func);
    return nullptr;
  }
  zyb_debug("ID to find: %s", key_id);
  // The store lists only the objects with the wanted key id (the token searches by it), and only
  // their key ids are asked for: the friendly name plays no part in a lookup.
  zyb_site_clear(site);
  KSTORE_ITEM attrs[2] = {{KSTORE_ATTR_KEYID, site->key_id, ZYB_STORE_BUF_SIZE, &site->key_id_len},
                          {0, nullptr, 0, nullptr}};
  const KSTORE_ITEM params[2] = {{KSTORE_PARAM_KEY_ID, const_cast<char *>(key_id), strlen(key_id), nullptr},
                                 {0, nullptr, 0, nullptr}};
  void *handle = kind.start(store, attrs, params);
  if (handle == nullptr) {
    zyb_error("%s", kind.start_failed);
    zyb_debug("%s result [NULL]", kind.func);
    return nullptr;
  }
  zyb_debug("%s", kind.start_done);
  zyb_site_clear(site);
  void *object = kind.next(store, handle);
  if (kind.next_done != nullptr) zyb_debug("%s", kind.next_done);
  while (object != nullptr) {
    // An id that fills the whole buffer may have been cut by the store: it never matches.
    if (strlen(site->key_id) < ZYB_STORE_BUF_SIZE && strcmp(site->key_id, key_id) == 0) {
      zyb_debug("Needed ID [%s] was found", key_id);
      break;
    }
    kind.release(object);
    zyb_debug("%s", kind.passed_over);
    zyb_site_clear(site);
    object = kind.next(store, handle);
    if (kind.next_done != nullptr) zyb_debug("%s", kind.next_done);
  }
  kind.end(store, handle);
  if (kind.end_done != nullptr) zyb_debug("%s", kind.end_done);
  if (object == nullptr)
    zyb_debug("%s result [NULL]", kind.func);
  else
    zyb_debug("%s result [%s]", kind.func, kind.found);
  return object;
}

}  // namespace

EVP_PKEY *get_priv_key_by_id(KSTORE *store, const char *key_id) {
  return static_cast<EVP_PKEY *>(lookup_by_id(kPrivateKey, &priv_site, store, key_id));
}

EVP_PKEY *get_pub_key_by_id(KSTORE *store, const char *key_id) {
  return static_cast<EVP_PKEY *>(lookup_by_id(kPublicKey, &pub_site, store, key_id));
}

X509 *find_cert_in_store_by_id(KSTORE *store, const char *key_id) {
  return static_cast<X509 *>(lookup_by_id(kCertificate, &cert_site, store, key_id));
}

// ---------------------------------------------------------------------------------------------

int zyb_open_container(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, zyb_container_ctx *ctx,
                       ENGINE **engine) {
  *engine = nullptr;
  int result = check_container_name_w(container_id, ctx, pin);
  if (result != 0) return result;
  zyb_init_openssl();
  return zyb_engine(ctx, engine);
}

KSTORE *zyb_open_store(ENGINE *engine) {
  KSTORE *store = KSTORE_new_engine(engine);
  if (store == nullptr) zyb_error("STORE_new_engine error");
  return store;
}

void zyb_logout_if_asked(const zyb_wchar_t *container_id, const zyb_container_ctx *ctx) {
  if (ctx->type == ZYB_CRYPTO_PKCS11 && (zyb_flags & ZYB_FLAG_P11_LOGOUT) != 0) zyb_p11_logout(container_id);
}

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
  int der_len = i2d_X509_PUBKEY(spki, &der);
  if (der_len <= 0) return nullptr;
  const unsigned char *p = der;
  EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, der_len);
  OPENSSL_free(der);
  return key;
}

void zyb_log_openssl_errors() {
  if (zyb_log_path[0] == '\0') {
    ERR_clear_error();
    return;
  }
  // OpenSSL's own line format, after the lines written so far and through the same file.
  ERR_print_errors_cb(
      [](const char *text, size_t len, void *) {
        zyb_log_append_text(text, len);
        return 1;
      },
      nullptr);
}

int zyb_load_caller_file(const char *name_1251, unsigned char **buf, size_t *len) {
  std::string fs_name;
  if (!zyb_file_name(name_1251, fs_name)) {
    zyb_error("BIO_read_filename failed");
    return ZYB_ERR_FAILED;
  }
  return zyb_load_data_from_file(fs_name.c_str(), buf, len);
}
