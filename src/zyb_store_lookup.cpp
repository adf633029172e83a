// Key-store lookups: the private key, public key or certificate of an engine's store whose key
// id equals a wanted one.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "zyb_internal.h"
#include "zyb_store_lookup.h"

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
