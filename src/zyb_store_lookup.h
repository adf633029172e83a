// Key-store lookups: the private key, public key or certificate of an engine's store whose key
// id equals a wanted one, and the listing buffers (sites) that the lookups and the listings use.
// Nothing here is exported from libzyb.so.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

#include "kstore.h"

// Bytes that a store may write into a listing buffer. Every listing buffer has one byte more,
// which stays zero, so that its text always ends within the buffer.
#define ZYB_STORE_BUF_SIZE 1024

// One listing site: its friendly-name and key-id buffers with their lengths. Listings nest
// (the key listing looks up certificates, the certificate listing public keys), so every site
// has buffers of its own.
struct zyb_list_site {
  char name[ZYB_STORE_BUF_SIZE + 1];
  char key_id[ZYB_STORE_BUF_SIZE + 1];
  size_t name_len;
  size_t key_id_len;
};

// Clears both buffers of a site (the terminator byte included).
void zyb_site_clear(zyb_list_site *site);
// Fills attrs (3 items) with the site's friendly-name and key-id buffers and the end item.
void zyb_site_items(zyb_list_site *site, KSTORE_ITEM attrs[3]);

// The object of the store's class whose key id equals key_id byte for byte, or NULL. The store
// stays open; the object found belongs to the caller.
EVP_PKEY *get_priv_key_by_id(KSTORE *store, const char *key_id);
EVP_PKEY *get_pub_key_by_id(KSTORE *store, const char *key_id);
X509 *find_cert_in_store_by_id(KSTORE *store, const char *key_id);
