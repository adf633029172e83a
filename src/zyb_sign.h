// Internal interface of signing: simple and CMS signatures and the message digest they sign.
// Nothing here is exported from libzyb.so.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

#include "zyb_internal.h"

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

// The message digest of a simple signature: data_type ZYB_DATA_RAW, _BASE64 and _FILE are
// hashed through the container's slot as zyb_hash hashes them (the container `ctx` parsed from
// the caller's id), _HASH is used as given and _HASH_BASE64 decoded. *digest points at the data
// given or at what *owned holds. log_decode: log a Base64 failure. `engine`: the slot's engine the
// caller selected already (NULL: the digest selects it).
int zyb_message_digest(const zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *data, size_t data_len,
                       int data_type, bool log_decode, const unsigned char **digest, size_t *digest_len,
                       zyb_buffer *owned);
