// Internal interface of verification of simple and CMS signatures. Nothing here is exported
// from libzyb.so.
#pragma once

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

#include "zyb_internal.h"

// A bare signature over the digest checked with the certificate's key on the container's engine
// (selected by the call and handed down).
int do_work_verify_simple(zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *digest, size_t digest_len,
                          const unsigned char *sign, size_t sign_len, X509 *cert);
int make_verify(ENGINE *engine, EVP_PKEY *key, const unsigned char *digest, size_t digest_len,
                const unsigned char *sign, size_t sign_len);
int do_work_verify_cms(const unsigned char *sign, size_t sign_len, const unsigned char *data, size_t data_len,
                       int data_type, bool detached);
CMS_ContentInfo *load_cms_from_data(const unsigned char *data, size_t len);
