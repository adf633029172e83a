// Internal interface of discovery: listings of crypto slots, keys and certificates and the
// release of their records. Nothing here is exported from libzyb.so.
#pragma once

#include <cstdint>

#include "kstore.h"
#include "zyb_internal.h"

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
