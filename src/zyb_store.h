// The steps that every operation on a container shares: parse, engine, store object, logout;
// file names and files that callers name; certificate keys. Nothing here is exported from
// libzyb.so.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "kstore.h"
#include "zyb_internal.h"

// Parses container_id (with the PIN when given), prepares OpenSSL and selects the slot's
// engine (*engine, NULL unless the selection succeeded). 0 or the failing step's code; the
// context is filled from the parse on.
int zyb_open_container(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, zyb_container_ctx *ctx,
                       ENGINE **engine);
// A new store object on the engine; logs "STORE_new_engine error" when none can be made.
KSTORE *zyb_open_store(ENGINE *engine);
// Logs the slot of a "pkcs11" container out when ZYB_FLAG_P11_LOGOUT is set, on the engine the
// call selected for it (handed down; NULL when the selection failed: it is selected for the
// logout, zyb_logout_engine).
void zyb_logout_if_asked(const zyb_wchar_t *container_id, const zyb_container_ctx *ctx, ENGINE *engine);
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
  if (logout) zyb_logout_if_asked(container_id, &ctx, engine);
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
// Fresh copy of the certificate's public key, decoded from its SubjectPublicKeyInfo with the
// algorithms registered now (a key decoded when the certificate was parsed may lack them).
// NULL on failure; release with EVP_PKEY_free.
EVP_PKEY *zyb_cert_public_key(X509 *cert);

// zyb_with_store with the PIN (so that a token slot is logged in) and the logout afterwards.
template <typename Work>
int zyb_with_pin_store(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, Work &&work) {
  return zyb_with_store(container_id, pin, true, work);
}
