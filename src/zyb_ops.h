// Internal interface of the key-store lookups, certificates, signing, verification and discovery
// of the core library. Nothing here is exported from libzyb.so.
#pragma once

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "kstore.h"
#include "zyb_internal.h"

// ---------------------------------------------------------------------------------------------
// Key-store lookups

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

// ---------------------------------------------------------------------------------------------
// Operation helpers shared by the operation files

// Parses container_id (with the PIN when given), prepares OpenSSL and selects the slot's
// engine. 0 or the failing step's code; the context is filled from the parse on.
int zyb_open_container(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, zyb_container_ctx *ctx,
                       ENGINE **engine);
// A new store object on the engine; logs "STORE_new_engine error" when none can be made.
KSTORE *zyb_open_store(ENGINE *engine);
// Logs the slot of a "pkcs11" container out when ZYB_FLAG_P11_LOGOUT is set.
void zyb_logout_if_asked(const zyb_wchar_t *container_id, const zyb_container_ctx *ctx);
// Parses container_id (with the PIN when given), selects the slot's engine, opens a store on it,
// runs work(store, engine, ctx) and frees the store; with `logout`, once an engine was selected a
// token slot is logged out afterwards under ZYB_FLAG_P11_LOGOUT, whatever the result. The failing
// step's code (ZYB_ERR_FAILED when no store can be made) or the work's result.
template <typename Work>
int zyb_with_store(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, bool logout, Work &&work) {
  zyb_container_ctx ctx;
  ENGINE *engine = nullptr;
  if (int result = zyb_open_container(container_id, pin, &ctx, &engine)) return result;
  platform::kstore_ptr store(zyb_open_store(engine));
  const int result = store ? work(store.get(), engine, ctx) : ZYB_ERR_FAILED;
  store.reset();
  if (logout) zyb_logout_if_asked(container_id, &ctx);
  return result;
}
// zyb_with_store without a PIN or logout, running work(store, ctx).
template <typename Work>
int zyb_with_container_store(const zyb_wchar_t *container_id, Work &&work) {
  return zyb_with_store(container_id, nullptr, false,
                        [&work](KSTORE *store, ENGINE *, zyb_container_ctx &ctx) { return work(store, ctx); });
}
// A caller's file name (code page 1251) in the file system's form (UTF-8), when it names a
// regular file. false otherwise (nothing to open).
bool zyb_file_name(const char *name_1251, std::string &fs_name);
// Reads a whole file named by a caller (code page 1251) into a library buffer, like
// zyb_load_data_from_file. ZYB_ERR_FAILED when the name is no regular file.
int zyb_load_caller_file(const char *name_1251, unsigned char **buf, size_t *len);
// A file BIO reading the file a caller names (code page 1251); NULL after the error record
// new_failed (no BIO) or read_failed (no regular file, or it cannot be opened).
platform::bio_ptr zyb_file_bio(const char *name_1251, const char *new_failed, const std::string &read_failed);
// The message digest of a simple signature: data_type ZYB_DATA_RAW, _BASE64 and _FILE are
// hashed through the container's slot as zyb_hash hashes them (the container `ctx` parsed from
// the caller's id), _HASH is used as given and _HASH_BASE64 decoded. *digest points at the data
// given or at what *owned holds. log_decode: log a Base64 failure. `engine`: the slot's engine the
// caller selected already (NULL: the digest selects it).
int zyb_message_digest(const zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *data, size_t data_len,
                       int data_type, bool log_decode, const unsigned char **digest, size_t *digest_len,
                       zyb_buffer *owned);
// Fresh copy of the certificate's public key, decoded from its SubjectPublicKeyInfo with the
// algorithms registered now (a key decoded when the certificate was parsed may lack them).
// NULL on failure; release with EVP_PKEY_free.
EVP_PKEY *zyb_cert_public_key(X509 *cert);

// ---------------------------------------------------------------------------------------------
// Certificates

// Certificate readers; NULL when nothing was read.
X509 *load_x509_from_file_pem(const char *file_name);
X509 *load_x509_from_file_der(const char *file_name);
X509 *load_x509_from_data_pem(const unsigned char *data, size_t len);
X509 *load_x509_from_data_der(const unsigned char *data, size_t len);
// Text of info type 3-9 as UTF-8 (before trimming), written into bio. 0 or ZYB_ERR_FAILED.
int zyb_x509_text_to_bio(X509 *cert, int info_type, BIO *bio);
// Wide text of info type 3-9 into *out (a library allocation), its length in units into *len.
int zyb_x509_text(X509 *cert, int info_type, zyb_wchar_t **out, int *len);
// The subject or issuer name, one "attribute = value\n" line per entry. 0 or ZYB_ERR_FAILED.
int print_dn(BIO *bio, const X509_NAME *name);
// The five texts of a certificate that the listings give (subject, issuer, validity, serial
// number); the first failure is logged and is the result.
int zyb_cert_texts(X509 *cert, zyb_wchar_t **subject, zyb_wchar_t **issuer, zyb_wchar_t **valid_from,
                   zyb_wchar_t **valid_to, zyb_wchar_t **serial_number);
// Writes the certificate into the store, under key_id (NULL or empty: under the key id of the
// matching public key). 0 stored, 1 refused, -1 bad input.
int set_x509_to_store(KSTORE *store, const char *key_id, X509 *cert);

// ---------------------------------------------------------------------------------------------
// Signing and verification

#define ZYB_SIGN_BUF_SIZE 1024

// Checks the data type and the signature type of a signing or verification call: 0 when both are
// known; else ZYB_ERR_INPUT_TYPE or ZYB_ERR_SIGN_TYPE, written as "bad data type" or
// "bad signature type".
int zyb_check_sign_types(int data_type, int signature_type);

// The bare signature and the CMS of the container's key, on the slot's engine the call selected.
int do_work_sign_simple(zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *digest, size_t digest_len,
                        unsigned char *sign, size_t *sign_len);
int make_sign(ENGINE *engine, EVP_PKEY *key, const unsigned char *digest, size_t digest_len, unsigned char *sign,
              size_t *sign_len);
int do_work_sign_cms(zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *data, size_t data_len, int data_type,
                     int encode_to_base64, const zyb_sign_attr *attrs, int attr_count, unsigned int flags,
                     unsigned char **out, size_t *out_len);
CMS_ContentInfo *make_cms(X509 *cert, EVP_PKEY *key, BIO *data, const zyb_sign_attr *attrs, int attr_count,
                          unsigned int flags);
int write_cms_to_out_data(CMS_ContentInfo *cms, unsigned char **out, size_t *out_len);

int do_work_verify_simple(zyb_container_ctx *ctx, const unsigned char *digest, size_t digest_len,
                          const unsigned char *sign, size_t sign_len, X509 *cert);
int make_verify(ENGINE *engine, EVP_PKEY *key, const unsigned char *digest, size_t digest_len,
                const unsigned char *sign, size_t sign_len);
int do_work_verify_cms(const unsigned char *sign, size_t sign_len, const unsigned char *data, size_t data_len,
                       int data_type, bool detached);
CMS_ContentInfo *load_cms_from_data(const unsigned char *data, size_t len);

// ---------------------------------------------------------------------------------------------
// Discovery

#define MAX_NUM_OF_SLOTS 10

// Set once a CSP of the VipNet family was listed; token slots are not listed from then on.
extern bool zyb_vipnet_mark;

int list_keys_pkcs11(zyb_crypto_info **infos, uint32_t *info_count, zyb_record *record, zyb_key_info **keys,
                     uint32_t *key_count, const zyb_wchar_t *pin, int slot_filter);
int list_keys_capi(zyb_crypto_info **infos, uint32_t *info_count, zyb_record *record, zyb_key_info **keys,
                   uint32_t *key_count);
// Appends the keys of the store to *keys / *count, each pointing at info.
int zyb_list_private_keys_in_store(KSTORE *store, zyb_key_info **keys, uint32_t *count, zyb_crypto_info *info);
int zyb_list_certificates_in_store(KSTORE *store, int filter, zyb_cert_info **certs, uint32_t *count);
// Releases the texts of one record (not the record itself).
void zyb_crypto_info_clear(zyb_crypto_info *info);
void zyb_key_info_clear(zyb_key_info *key);
void zyb_cert_info_clear(zyb_cert_info *cert);
