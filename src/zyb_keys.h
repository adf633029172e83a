// Internal interface of key-pair generation, renaming and deletion and of certificate requests.
// Nothing here is exported from libzyb.so.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "kstore.h"
#include "zyb_ops.h"

// Bytes of the copies that a request's texts must fit with their terminator.
#define ZYB_REQ_TEXT_BUF_SIZE 2048
// "ASN1:UTF8:" in front of the signing tool, which with the tool's text fits the same buffer.
#define ZYB_REQ_SIGN_TOOL_PREFIX_LEN 10

// Generates a key pair in the store whose label and key id are key_id. The private key of the
// new pair (the pair stays in the store whatever the caller does with it), or NULL.
EVP_PKEY *make_new_key_pair(KSTORE *store, const char *key_id);

// The signed request for the pair (priv, pub): subject, key usage, the optional extensions and a
// signature with the engine's GOST R 34.11-94 digest. NULL on failure.
X509_REQ *make_new_req(ENGINE *engine, EVP_PKEY *priv, EVP_PKEY *pub, zyb_subject_entry *entries, int count,
                       const char *ext_key_usages, const char *cert_policies_oids, const char *sign_instrument);
// The request as DER or PEM in a library buffer. 0, or -1 with nothing handed out.
int write_req_to_req_data(X509_REQ *req, unsigned char **out, size_t *out_len);
int write_req_to_req_data_PEM(X509_REQ *req, unsigned char **out, size_t *out_len);

// Parses container_id with the PIN (so that a token slot is logged in), selects the slot's engine
// and opens a store on it, runs work(store, engine, ctx) and frees the store. Once an engine was
// selected, a token slot is logged out afterwards under ZYB_FLAG_P11_LOGOUT, whatever the result.
// The failing step's code (ZYB_ERR_FAILED when no store can be made) or the work's result.
template <typename Work>
int zyb_with_pin_store(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, Work work) {
  zyb_container_ctx ctx;
  ENGINE *engine = nullptr;
  int result = zyb_open_container(container_id, pin, &ctx, &engine);
  if (result == 0) {
    KSTORE *store = zyb_open_store(engine);
    if (store == nullptr) {
      result = ZYB_ERR_FAILED;
    } else {
      result = work(store, engine, ctx);
      KSTORE_free(store);
    }
    zyb_logout_if_asked(container_id, &ctx);
  }
  release_container_ctx(&ctx);
  return result;
}
