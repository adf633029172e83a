// Internal interface of certificate requests. Nothing here is exported from libzyb.so.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

#include "zyb_internal.h"

// Bytes of the copies that a request's texts must fit with their terminator.
#define ZYB_REQ_TEXT_BUF_SIZE 2048
// "ASN1:UTF8:" in front of the signing tool, which with the tool's text fits the same buffer.
#define ZYB_REQ_SIGN_TOOL_PREFIX_LEN 10

// The signed request for the pair (priv, pub): subject, key usage, the optional extensions and a
// signature with the engine's GOST R 34.11-94 digest. NULL on failure.
X509_REQ *make_new_req(ENGINE *engine, EVP_PKEY *priv, EVP_PKEY *pub, zyb_subject_entry *entries, int count,
                       const char *ext_key_usages, const char *cert_policies_oids, const char *sign_instrument);
// The request as DER or PEM in a library buffer. 0, or -1 with nothing handed out.
int write_req_to_req_data(X509_REQ *req, unsigned char **out, size_t *out_len);
int write_req_to_req_data_PEM(X509_REQ *req, unsigned char **out, size_t *out_len);
