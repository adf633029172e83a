// Encryption and decryption of a slot (e_context). Internal to the core library.
#pragma once

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "zyb_internal.h"

#define ZYB_ENC_IV_LEN 8                 // IV of the data cipher, the first bytes of an enc_key
#define ZYB_ENC_TRANSPORT_BLOB_MAX 2048  // room for the key-transport blob

// One encryption or decryption of a crypto slot, between its init and its final.
struct e_context {
  EVP_PKEY_CTX *pkey_ctx;      // key transport: on the recipient's public key (encryption) or on
                               // the own private key (decryption); holds the session key
  EVP_PKEY *peer_key;          // the certificate's public key, decoded afresh with the slot's
                               // engine selected (the caller's certificate is never rebound)
  EVP_CIPHER_CTX *cipher_ctx;  // the data cipher keyed with the session key; NULL until an init
                               // has keyed it
  unsigned char iv[ZYB_ENC_IV_LEN];
  unsigned char transport_blob[ZYB_ENC_TRANSPORT_BLOB_MAX];  // made by encryption
  size_t transport_blob_len;
  const EVP_CIPHER *cipher;  // the engine's GOST 28147-89 CFB cipher (NID 813)
  bool update_failed;        // an update was refused: data is missing, so the final must fail
};

// The record of the context's crypto-slot entry (made zero-filled when missing; with do_init an
// existing one is released first). 0; ZYB_ERR_CONTAINER_NOT_FOUND; ZYB_ERR_MEMORY.
int zyb_e_context(const zyb_container_ctx *ctx, e_context **out, int do_init);
// Releases the record (cipher, key-transport context, peer key) and clears every entry's
// reference to it; *e becomes NULL.
void zyb_e_context_free(e_context **e);
// Starts encryption for recipient_cert into the record. 0 or ZYB_ERR_FAILED.
int make_enc_create(ENGINE *engine, EVP_PKEY *own_key, X509 *recipient_cert, e_context *e);
// Starts decryption of enc_key (IV, then the transport blob) into the record. 0 or
// ZYB_ERR_FAILED.
int make_dec_create(ENGINE *engine, EVP_PKEY *own_key, X509 *cert, e_context *e, const unsigned char *enc_key,
                    uint32_t enc_key_len);
