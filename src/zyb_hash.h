// Streaming digest of a slot (h_context) and the hashing worker. Internal to the core library.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "zyb_internal.h"

#define ZYB_HASH_STAGE_INIT 0x1
#define ZYB_HASH_STAGE_UPDATE 0x2
#define ZYB_HASH_STAGE_FINAL 0x4
#define ZYB_HASH_LEN 32

struct h_context {
  EVP_MD_CTX *md_ctx;        // NULL until the init stage has run
  int32_t encode_to_base64;  // 1: the final stage hands out Base64 text
  uint64_t fed;              // bytes fed so far (a digest stays below 2^31 bytes)
};

// The slot record of the context's crypto-slot entry (made when missing; released first when
// do_init). 0; ZYB_ERR_CONTAINER_NOT_FOUND; ZYB_ERR_MEMORY.
int zyb_h_context(const zyb_container_ctx *ctx, h_context **out, int do_init);
// Releases the record and takes it out of its slot entry; *h becomes NULL.
void zyb_h_context_free(h_context **h);
// The hashing worker (stages ZYB_HASH_STAGE_...). Signing and verification call it (or
// zyb_hash) to digest message data on the container's slot; without_pin: the slot's engine is
// selected as if the context held no PIN; *engine: the slot's engine the caller selected already,
// handed down, or NULL (then selected here, and *engine is the engine selected, NULL when the
// selection failed).
int make_hash(const zyb_container_ctx *ctx, const unsigned char *data, size_t data_len, unsigned char **out,
              size_t *out_len, int stages, int encode_to_base64, bool without_pin, ENGINE **engine);
// zyb_hash of a container that the caller parsed already (its lines, results and output): the
// digest of signing and verification, which parse the same container id. `engine` as make_hash's.
int zyb_hash_parsed(const zyb_container_ctx *ctx, ENGINE *engine, const unsigned char *data, size_t data_len,
                    int encode_to_base64, unsigned char **out, size_t *out_len);
