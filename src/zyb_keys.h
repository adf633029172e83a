// Internal interface of key-pair generation. Nothing here is exported from libzyb.so.
#pragma once

#include <openssl/evp.h>

#include "kstore.h"

// Generates a key pair in the store whose label and key id are key_id. The private key of the
// new pair (the pair stays in the store whatever the caller does with it), or NULL.
EVP_PKEY *make_new_key_pair(KSTORE *store, const char *key_id);
