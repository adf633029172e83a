// Discovery: the crypto scopes of the configuration (token slots with a token, CSPs that can be
// acquired), the private keys of a scope with their certificates' texts, and the certificates of
// a scope that belong to a key.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zyb_ops.h"
#include "zyb_slots.h"

bool zyb_vipnet_mark = false;

namespace {

const char kVipNetName[] = "Infotecs Cryptographic Service Provider";

// Listing buffers of the key and certificate listings.
zyb_list_site key_list_site;
zyb_list_site cert_list_site;

void free_text(zyb_wchar_t **text) {
  zyb_mem_free(*text);
  *text = nullptr;
}

zyb_wchar_t *wide_dup(const zyb_wchar_t *text) {
  if (text == nullptr) return nullptr;
  size_t n = (zyb_wcslen(text) + 1) * sizeof(zyb_wchar_t);
  zyb_wchar_t *copy = static_cast<zyb_wchar_t *>(zyb_mem_alloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

// A separate copy of an info record (texts included). NULL when memory runs out.
zyb_crypto_info *info_dup(const zyb_crypto_info &info) {
  zyb_crypto_info *copy = static_cast<zyb_crypto_info *>(zyb_mem_calloc(1, sizeof(zyb_crypto_info)));
  if (copy == nullptr) return nullptr;
  zyb_wchar_t *const *src[] = {&info.name, &info.alias,       &info.type,         &info.path,
                               &info.num,  &info.description, &info.serial_number};
  zyb_wchar_t **dst[] = {&copy->name, &copy->alias,       &copy->type,         &copy->path,
                         &copy->num,  &copy->description, &copy->serial_number};
  for (size_t i = 0; i < sizeof(src) / sizeof(src[0]); ++i) {
    if (*src[i] == nullptr) continue;
    *dst[i] = wide_dup(*src[i]);
    if (*dst[i] == nullptr) {
      zyb_crypto_info_clear(copy);
      zyb_mem_free(copy);
      return nullptr;
    }
  }
  return copy;
}

// Appends one record to a growing array (reallocated to count + 1 records).
template <typename T>
bool append_record(T **array, uint32_t *count, const T &record) {
  T *grown = static_cast<T *>(zyb_mem_realloc(*array, (static_cast<size_t>(*count) + 1) * sizeof(T)));
  if (grown == nullptr) return false;
  grown[*count] = record;
  *array = grown;
  ++*count;
  return true;
}

void free_infos(zyb_crypto_info **infos, uint32_t *count) {
  for (uint32_t i = 0; *infos != nullptr && i < *count; ++i) zyb_crypto_info_clear(&(*infos)[i]);
  zyb_mem_free(*infos);
  *infos = nullptr;
  *count = 0;
}

// Frees keys [from, *count) with the info records that only they refer to, and cuts the count.
void free_keys_from(zyb_key_info **keys, uint32_t *count, uint32_t from) {
  if (*keys == nullptr) return;
  std::set<zyb_crypto_info *> kept;
  for (uint32_t i = 0; i < from; ++i) kept.insert((*keys)[i].info);
  std::set<zyb_crypto_info *> dropped;
  for (uint32_t i = from; i < *count; ++i) {
    zyb_key_info &key = (*keys)[i];
    if (key.info != nullptr && kept.count(key.info) == 0) dropped.insert(key.info);
    zyb_key_info_clear(&key);
  }
  for (zyb_crypto_info *info : dropped) {
    zyb_crypto_info_clear(info);
    zyb_mem_free(info);
  }
  *count = from;
  if (from == 0) {
    zyb_mem_free(*keys);
    *keys = nullptr;
  }
}

void free_certs(zyb_cert_info **certs, uint32_t *count) {
  for (uint32_t i = 0; *certs != nullptr && i < *count; ++i) zyb_cert_info_clear(&(*certs)[i]);
  zyb_mem_free(*certs);
  *certs = nullptr;
  *count = 0;
}

// Lists the keys of the store of one scope for the info record `info` (a separate copy that the
// keys refer to; freed here again when no key was listed).
int list_scope_keys(KSTORE *store, const zyb_crypto_info &info, zyb_key_info **keys, uint32_t *key_count,
                    const char *failed_line, bool failed_with_result) {
  zyb_crypto_info *own = info_dup(info);
  if (own == nullptr) return ZYB_ERR_MEMORY;
  const uint32_t before = *key_count;
  int result = zyb_list_private_keys_in_store(store, keys, key_count, own);
  if (result != 0) {
    zyb_error(failed_line, failed_with_result ? result : 1);
    result = failed_with_result ? result : ZYB_ERR_FAILED;
  }
  if (result != 0 || *key_count == before) {
    zyb_crypto_info_clear(own);
    zyb_mem_free(own);
  }
  return result;
}

// Listing buffers of the certificate listing for the keys' texts and of the public-key listing
// for the certificates' filter (listed while the certificate listing is open).
zyb_list_site key_cert_site;
zyb_list_site public_site;

// A key id as the lookups compare it: text up to its first zero byte; an id that fills the whole
// buffer may have been cut by the store and matches nothing.
bool listed_id(const zyb_list_site &site, std::string *id) {
  const size_t len = strnlen(site.key_id, ZYB_STORE_BUF_SIZE);
  if (len >= ZYB_STORE_BUF_SIZE) return false;
  id->assign(site.key_id, len);
  return true;
}

// Gives keys[i] the texts of the first certificate whose key id is key_ids[i] (as
// find_cert_in_store_by_id finds it), with one listing of the store's certificates. A key
// without a certificate keeps null texts; one whose texts fail keeps those made before.
void fill_cert_texts(KSTORE *store, const std::vector<std::string> &key_ids, zyb_key_info *keys) {
  std::unordered_map<std::string, std::vector<size_t>> waiting;
  for (size_t i = 0; i < key_ids.size(); ++i) waiting[key_ids[i]].push_back(i);
  std::vector<int> results(key_ids.size(), ZYB_ERR_CERT_NOT_FOUND);
  zyb_list_site *site = &key_cert_site;
  KSTORE_ITEM attrs[3];
  zyb_site_clear(site);
  zyb_site_items(site, attrs);
  const KSTORE_ITEM params[1] = {{0, nullptr, 0, nullptr}};
  void *handle = KSTORE_list_certificate_start(store, attrs, params);
  if (handle == nullptr) {
    zyb_error("STORE_list_certificate_start failed");
  } else {
    zyb_debug("STORE_list_certificate_start done");
    zyb_site_clear(site);
    X509 *cert = KSTORE_list_certificate_next(store, handle);
    // Once every key has its certificate, the rest of the store is not listed.
    while (cert != nullptr) {
      std::string id;
      auto found = listed_id(*site, &id) ? waiting.find(id) : waiting.end();
      if (found != waiting.end()) {
        for (size_t i : found->second)
          results[i] = zyb_cert_texts(cert, &keys[i].subject, &keys[i].issuer, &keys[i].valid_from,
                                      &keys[i].valid_to, &keys[i].serial_number);
        waiting.erase(found);
      }
      X509_free(cert);
      if (waiting.empty()) break;
      zyb_site_clear(site);
      cert = KSTORE_list_certificate_next(store, handle);
    }
    KSTORE_list_certificate_end(store, handle);
  }
  for (size_t i = 0; i < key_ids.size(); ++i)
    if (results[i] != 0)
      zyb_debug("Certificate for ID '%s' was not listed correctly. Error is %d", key_ids[i].c_str(), results[i]);
}

// The key ids of the store's public keys, with one listing. A listing that cannot start gives
// none (as a lookup that cannot start finds nothing).
void list_public_key_ids(KSTORE *store, std::unordered_set<std::string> *ids) {
  zyb_list_site *site = &public_site;
  KSTORE_ITEM attrs[3];
  zyb_site_clear(site);
  zyb_site_items(site, attrs);
  const KSTORE_ITEM params[1] = {{0, nullptr, 0, nullptr}};
  void *handle = KSTORE_list_public_key_start(store, attrs, params);
  if (handle == nullptr) {
    zyb_error("STORE_list_publice_key_start failed");
    return;
  }
  zyb_debug("STORE_list_publice_key_start done");
  zyb_site_clear(site);
  EVP_PKEY *key = KSTORE_list_public_key_next(store, handle);
  while (key != nullptr) {
    std::string id;
    if (listed_id(*site, &id)) ids->insert(std::move(id));
    EVP_PKEY_free(key);
    zyb_site_clear(site);
    key = KSTORE_list_public_key_next(store, handle);
  }
  KSTORE_list_public_key_end(store, handle);
  zyb_debug("STORE_list_public_key_end done");
}

}  // namespace

void zyb_crypto_info_clear(zyb_crypto_info *info) {
  if (info == nullptr) return;
  free_text(&info->name);
  free_text(&info->alias);
  free_text(&info->type);
  free_text(&info->path);
  free_text(&info->num);
  free_text(&info->description);
  free_text(&info->serial_number);
}

void zyb_key_info_clear(zyb_key_info *key) {
  if (key == nullptr) return;
  key->info = nullptr;
  free_text(&key->id);
  free_text(&key->subject);
  free_text(&key->issuer);
  free_text(&key->valid_from);
  free_text(&key->valid_to);
  free_text(&key->serial_number);
}

void zyb_cert_info_clear(zyb_cert_info *cert) {
  if (cert == nullptr) return;
  free_text(&cert->id);
  free_text(&cert->subject);
  free_text(&cert->issuer);
  free_text(&cert->valid_from);
  free_text(&cert->valid_to);
  free_text(&cert->serial_number);
}

// ---------------------------------------------------------------------------------------------

int zyb_list_private_keys_in_store(KSTORE *store, zyb_key_info **keys, uint32_t *count, zyb_crypto_info *info) {
  zyb_debug("func: zyb_list_private_keys_in_store");
  if (store == nullptr || keys == nullptr || count == nullptr || info == nullptr) {
    zyb_error("bad input");
    zyb_debug("zyb_list_private_keys_in_store result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  // The keys of this store are appended to what the array already holds (a listing over several
  // slots gathers them all).
  const uint32_t before = *count;
  zyb_list_site *site = &key_list_site;
  KSTORE_ITEM attrs[3];
  zyb_site_clear(site);
  zyb_site_items(site, attrs);
  const KSTORE_ITEM params[1] = {{0, nullptr, 0, nullptr}};
  void *handle = KSTORE_list_private_key_start(store, attrs, params);
  if (handle == nullptr) {
    zyb_error("STORE_list_private_key_start failed");
    zyb_debug("zyb_list_private_keys_in_store result [%d]", ZYB_ERR_STORE);
    return ZYB_ERR_STORE;
  }
  zyb_debug("STORE_list_private_key_start done");
  zyb_site_clear(site);
  zyb_debug("memset for buffers done");
  int result = 0;
  // The key ids of the keys listed here, in their order, for their certificates below.
  std::vector<std::string> key_ids;
  EVP_PKEY *key = KSTORE_list_private_key_next(store, handle);
  while (key != nullptr) {
    zyb_debug("Key ID %s", site->key_id);
    zyb_key_info record = {};
    std::string key_id(site->key_id, strnlen(site->key_id, ZYB_STORE_BUF_SIZE));
    EVP_PKEY_free(key);
    zyb_site_clear(site);
    result = zyb_cp1251_to_unicode(key_id.c_str(), &record.id);
    if (result != 0) {
      zyb_error("unicode key_id failed [%d]", result);
      break;
    }
    record.info = info;
    if (!append_record(keys, count, record)) {
      zyb_key_info_clear(&record);
      result = ZYB_ERR_MEMORY;
      break;
    }
    key_ids.push_back(std::move(key_id));
    zyb_site_clear(site);
    key = KSTORE_list_private_key_next(store, handle);
  }
  KSTORE_list_private_key_end(store, handle);
  zyb_debug("STORE_list_private_key_end done");
  // Each key takes the texts of the first certificate with its key id, found with one listing of
  // the certificates for all keys (not one lookup per key: each lookup lists the store again).
  if (result == 0 && !key_ids.empty()) fill_cert_texts(store, key_ids, *keys + before);
  if (result != 0) {
    // Nothing of this listing stays; the caller's earlier keys (and their info) are kept.
    for (uint32_t i = before; i < *count; ++i) zyb_key_info_clear(&(*keys)[i]);
    *count = before;
    if (before == 0) {
      zyb_mem_free(*keys);
      *keys = nullptr;
    }
  }
  zyb_debug("zyb_list_private_keys_in_store result [%d]", result);
  return result;
}

int zyb_list_certificates_in_store(KSTORE *store, int filter, zyb_cert_info **certs, uint32_t *count) {
  if (count != nullptr) *count = 0;
  zyb_debug("func: zyb_list_certificates_in_store");
  if (store == nullptr || certs == nullptr || count == nullptr) {
    zyb_error("bad input");
    zyb_debug("zyb_list_certificates_in_store result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  *certs = nullptr;
  zyb_list_site *site = &cert_list_site;
  zyb_site_clear(site);
  KSTORE_ITEM attrs[2] = {{KSTORE_ATTR_KEYID, site->key_id, ZYB_STORE_BUF_SIZE, &site->key_id_len},
                          {0, nullptr, 0, nullptr}};
  const KSTORE_ITEM params[1] = {{0, nullptr, 0, nullptr}};
  void *handle = KSTORE_list_certificate_start(store, attrs, params);
  if (handle == nullptr) {
    zyb_error("STORE_list_certificate_start failed");
    zyb_debug("zyb_list_certificates_in_store result [%d]", ZYB_ERR_FAILED);
    return ZYB_ERR_FAILED;
  }
  int result = 0;
  // The key ids of the public keys, listed once at the first certificate (not one lookup per
  // certificate: each lookup lists the store again).
  std::unordered_set<std::string> public_ids;
  bool public_ids_listed = false;
  zyb_site_clear(site);
  X509 *cert = KSTORE_list_certificate_next(store, handle);
  while (cert != nullptr) {
    char key_id[ZYB_STORE_BUF_SIZE + 1];
    memcpy(key_id, site->key_id, sizeof(key_id));
    key_id[ZYB_STORE_BUF_SIZE] = '\0';
    zyb_debug("Cert ID %s", key_id);
    bool listed = true;
    if (filter) {
      if (!public_ids_listed) {
        list_public_key_ids(store, &public_ids);
        public_ids_listed = true;
      }
      listed = strlen(key_id) < ZYB_STORE_BUF_SIZE && public_ids.count(key_id) != 0;
    }
    if (listed) {
      zyb_cert_info record = {};
      result = zyb_cp1251_to_unicode(key_id, &record.id);
      if (result != 0)
        zyb_error("unicode cert_id failed [%d]", result);
      else
        result = zyb_cert_texts(cert, &record.subject, &record.issuer, &record.valid_from, &record.valid_to,
                                &record.serial_number);
      if (result == 0 && !append_record(certs, count, record)) result = ZYB_ERR_MEMORY;
      if (result != 0) zyb_cert_info_clear(&record);
    }
    X509_free(cert);
    if (result != 0) break;
    zyb_site_clear(site);
    cert = KSTORE_list_certificate_next(store, handle);
  }
  KSTORE_list_certificate_end(store, handle);
  if (result != 0) free_certs(certs, count);
  zyb_debug("zyb_list_certificates_in_store result [%d]", result);
  return result;
}

// ---------------------------------------------------------------------------------------------

int list_keys_pkcs11(zyb_crypto_info **infos, uint32_t *info_count, zyb_record *record, zyb_key_info **keys,
                     uint32_t *key_count, const zyb_wchar_t *pin, int slot_filter) {
  if (zyb_vipnet_mark) {
    zyb_debug("VipNET found, skipping pkcs11 list");
    return ZYB_OK;
  }
  zyb_debug("func: list_keys_pkcs11");
  zyb_debug("pkcs11_lib is '%s', i_keys is %s", record->path, keys != nullptr ? "set" : "not set");
  zyb_pkcs11_lib *lib = nullptr;
  int result = zyb_load_pkcs11_lib(record->path, &lib);
  if (result != 0) {
    zyb_error("load_pkcs11_lib error: %d", result);
    zyb_debug("list_keys_pkcs11 result [%d]", ZYB_OK);
    return ZYB_OK;
  }
  CK_FUNCTION_LIST *f = lib->funcs;
  // One call asks for the slots with room for one more than are listed: a library that has more
  // answers CKR_BUFFER_TOO_SMALL with their number, which is too many either way.
  CK_SLOT_ID slots[MAX_NUM_OF_SLOTS + 1];
  CK_ULONG slot_count = MAX_NUM_OF_SLOTS + 1;
  CK_RV rv = f->C_GetSlotList(CK_TRUE, slots, &slot_count);
  if (rv != CKR_OK && !(rv == CKR_BUFFER_TOO_SMALL && slot_count > MAX_NUM_OF_SLOTS)) {
    zyb_error("C_GetSlotList for slots_count error: [%d] %s", static_cast<int>(rv), ckr_name(rv));
    zyb_debug("list_keys_pkcs11 result [%d]", static_cast<int>(rv));
    return static_cast<int>(rv);
  }
  zyb_debug("slots count: [%d]", static_cast<int>(slot_count));
  if (slot_count == 0) {
    zyb_error("No connected tokens found");
    zyb_debug("list_keys_pkcs11 result [%d]", ZYB_OK);
    return ZYB_OK;
  }
  if (slot_count > MAX_NUM_OF_SLOTS) {
    zyb_error("Too many slots: %d > = MAX_NUM_OF_SLOTS (%d)", static_cast<int>(slot_count), MAX_NUM_OF_SLOTS);
    zyb_debug("list_keys_pkcs11 result [%d]", ZYB_ERR_FAILED);
    return ZYB_ERR_FAILED;
  }
  // A negative slot lists the keys of every slot with the one PIN, which belongs to one token at
  // most: a slot whose keys cannot be listed (its token refuses the PIN) is passed over, and the
  // listing succeeds when one slot was listed, else it gives the first failure.
  const bool every_slot = slot_filter < 0 && keys != nullptr;
  bool slot_listed = false;
  int first_failure = 0;
  bool slot_redone = false;
  for (CK_ULONG i = 0; i < slot_count && result == 0; ++i) {
    const CK_SLOT_ID slot = slots[i];
    if (slot_filter >= 0 && static_cast<CK_SLOT_ID>(slot_filter) != slot) continue;
    zyb_crypto_info info = {};
    zyb_debug("GetSlotInfo [%d]", static_cast<int>(slot));
    CK_SLOT_INFO slot_info;
    rv = f->C_GetSlotInfo(slot, &slot_info);
    if (rv != CKR_OK) {
      zyb_error("C_GetSlotInfo error: [%d] %s", static_cast<int>(rv), ckr_name(rv));
      result = static_cast<int>(rv);
      break;
    }
    std::string description = zyb_padded_text(slot_info.slotDescription, sizeof(slot_info.slotDescription));
    result = zyb_utf8_to_unicode(description.c_str(), &info.description);
    if (result != 0) {
      zyb_error("utf8_to_unicode error: [%d]", result);
      break;
    }
    zyb_debug("GetTokenInfo [%d]", static_cast<int>(slot));
    CK_TOKEN_INFO token_info;
    rv = f->C_GetTokenInfo(slot, &token_info);
    if (rv != CKR_OK) {
      zyb_error("C_GetTokenInfo error: [%d] %s", static_cast<int>(rv), ckr_name(rv));
      zyb_crypto_info_clear(&info);
      continue;
    }
    std::string serial = zyb_padded_text(token_info.serialNumber, sizeof(token_info.serialNumber));
    result = zyb_cp1251_to_unicode(serial.c_str(), &info.serial_number);
    if (result != 0) zyb_error("utf8_to_unicode error: [%d]", result);
    if (result == 0) {
      result = zyb_cp1251_to_unicode(record->name, &info.name);
      if (result != 0) zyb_error("utf8_to_unicode i_record->name error: [%d]", result);
    }
    if (result == 0) {
      result = zyb_cp1251_to_unicode(record->alias, &info.alias);
      if (result != 0) zyb_error("utf8_to_unicode i_record->alias error: [%d]", result);
    }
    if (result == 0) result = zyb_cp1251_to_unicode(record->type, &info.type);
    if (result == 0) result = zyb_cp1251_to_unicode(record->path, &info.path);
    if (result == 0) {
      char num[32];
      snprintf(num, sizeof(num), "%d", static_cast<int>(slot));
      result = zyb_cp1251_to_unicode(num, &info.num);
      if (result != 0) zyb_error("utf8_to_unicode 'num' error: [%d]", result);
    }
    const uint32_t keys_before = key_count != nullptr ? *key_count : 0;
    // A wrong try more would lock such a token, or it is locked: the PIN is not tried on it.
    if (result == 0 && every_slot && (token_info.flags & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED)) != 0) {
      zyb_error("slot %d: the user PIN is locked, or its next wrong try locks it", static_cast<int>(slot));
      if (first_failure == 0) first_failure = ZYB_ERR_PIN_INCORRECT;
      zyb_crypto_info_clear(&info);
      continue;
    }
    if (result == 0 && keys != nullptr) {
      zyb_debug("listing keys for token '%d'", static_cast<int>(i));
      std::u16string id = std::u16string(info.alias) + u"/" + std::u16string(info.num);
      zyb_container_ctx ctx;
      ENGINE *engine = nullptr;
      result = zyb_open_container(id.c_str(), pin, &ctx, &engine);
      if (result == 0) {
        KSTORE *store = zyb_open_store(engine);
        if (store == nullptr) {
          result = ZYB_ERR_FAILED;
        } else {
          result = list_scope_keys(store, info, keys, key_count, "list_all_keys_in_store error: %d\n", false);
          KSTORE_free(store);
        }
        zyb_logout_if_asked(id.c_str(), &ctx);
      }
      if (result != 0 && every_slot && !slot_redone && zyb_drop_lost_tokens(true) > 0) {
        // The slot's token was taken out and put back or swapped without a slot event: its keys
        // are listed once more, on a new engine.
        zyb_crypto_info_clear(&info);
        free_keys_from(keys, key_count, keys_before);
        result = 0;
        slot_redone = true;
        --i;
        continue;
      }
      slot_redone = false;
      if (result != 0 && every_slot) {
        zyb_error("keys of slot %d are not listed: %d", static_cast<int>(slot), result);
        if (first_failure == 0) first_failure = result;
        zyb_crypto_info_clear(&info);
        free_keys_from(keys, key_count, keys_before);
        result = 0;
        continue;
      }
      if (result == 0) slot_listed = true;
    }
    if (result == 0 && !append_record(infos, info_count, info)) result = ZYB_ERR_MEMORY;
    if (result != 0) {
      zyb_crypto_info_clear(&info);
      if (keys != nullptr) free_keys_from(keys, key_count, keys_before);
    }
  }
  if (result == 0 && every_slot && !slot_listed) result = first_failure;
  zyb_debug("list_keys_pkcs11 result [%d]", result);
  return result;
}

int list_keys_capi(zyb_crypto_info **infos, uint32_t *info_count, zyb_record *record, zyb_key_info **keys,
                   uint32_t *key_count) {
  zyb_debug("func: list_keys_capi");
  const char *provider = record->path != nullptr ? record->path : "";
  const char *type_text = record->provider_num != nullptr ? record->provider_num : "";
  zyb_debug("provider name is '%s', provider type is '%s' i_keys is %s", provider, type_text,
            keys != nullptr ? "set" : "not set");
  const zyb_capi_api *capi = zyb_capi();
  ZYB_HCRYPTPROV prov = 0;
  if (!capi->CryptAcquireContextA(&prov, nullptr, provider, static_cast<ZYB_DWORD>(zyb_atoi(type_text)),
                                  ZYB_CRYPT_VERIFYCONTEXT)) {
    zyb_error("Provider %s was not acquired. Error 0x%X", provider, static_cast<unsigned>(capi->GetLastError()));
    zyb_debug("list_keys_capi result [%d]", ZYB_OK);
    return ZYB_OK;
  }
  ZYB_DWORD len = 260;
  bool usable = true;
  if (!capi->CryptGetProvParam(prov, ZYB_PP_NAME, nullptr, &len, 0)) {
    zyb_error("CryptGetProvParam failed. Error 0x%X", static_cast<unsigned>(capi->GetLastError()));
    usable = false;
  } else if (len >= 261) {
    zyb_error("Provider name is too long");
    usable = false;
  }
  char name[261] = {0};
  if (usable) {
    len = 260;
    if (!capi->CryptGetProvParam(prov, ZYB_PP_NAME, reinterpret_cast<unsigned char *>(name), &len, 0)) {
      zyb_error("CryptGetProvParam failed. Error 0x%X", static_cast<unsigned>(capi->GetLastError()));
      usable = false;
    }
  }
  if (usable && !zyb_capi_name_matches(provider, name, 260)) {
    zyb_error("Specified provider name %s does not match read provider name %s", provider, name);
    usable = false;
  }
  if (usable && strncmp(name, kVipNetName, strlen(kVipNetName)) == 0) zyb_vipnet_mark = true;
  capi->CryptReleaseContext(prov, 0);
  if (!usable) {
    zyb_debug("list_keys_capi result [%d]", ZYB_OK);
    return ZYB_OK;
  }
  zyb_crypto_info info = {};
  int result = zyb_cp1251_to_unicode(record->name, &info.name);
  if (result == 0) result = zyb_cp1251_to_unicode(record->alias, &info.alias);
  if (result == 0) result = zyb_cp1251_to_unicode(record->type, &info.type);
  if (result == 0) result = zyb_cp1251_to_unicode(provider, &info.path);
  if (result == 0) result = zyb_cp1251_to_unicode(type_text, &info.num);
  const uint32_t keys_before = key_count != nullptr ? *key_count : 0;
  if (result == 0 && keys != nullptr) {
    result = zyb_with_container_store(info.alias, [&](KSTORE *store, const zyb_container_ctx &) {
      return list_scope_keys(store, info, keys, key_count, "zyb_list_private_keys_in_store error: %d\n", true);
    });
  }
  if (result == 0 && !append_record(infos, info_count, info)) result = ZYB_ERR_MEMORY;
  if (result != 0) {
    zyb_crypto_info_clear(&info);
    if (keys != nullptr) free_keys_from(keys, key_count, keys_before);
  }
  zyb_debug("list_keys_capi result [%d]", result);
  return result;
}

// ---------------------------------------------------------------------------------------------

int zyb_get_list_info(zyb_crypto_info **info, uint32_t *count) {
  zyb_call_scope scope;
  zyb_debug("func: zyb_get_list_info");
  if (info == nullptr || count == nullptr) {
    zyb_error("bad param");
    if (count != nullptr) *count = 0;
    zyb_debug("zyb_get_list_info result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  *count = 0;
  if (zyb_records_count == 0) {
    zyb_debug("zyb_get_list_info result [%d]", ZYB_ERR_CONFIG_UNKNOWN);
    return ZYB_ERR_CONFIG_UNKNOWN;
  }
  zyb_init_openssl();
  zyb_crypto_info *infos = nullptr;
  uint32_t n = 0;
  int result = ZYB_OK;
  // Every record is listed; the first failure is the result of the whole listing.
  for (int i = 0; i < zyb_records_count; ++i) {
    zyb_debug("config record [%d]", i);
    zyb_record *record = &zyb_records[i];
    int r = strcmp(record->type, "pkcs11") == 0 ? list_keys_pkcs11(&infos, &n, record, nullptr, nullptr, nullptr, -1)
                                                : list_keys_capi(&infos, &n, record, nullptr, nullptr);
    if (result == ZYB_OK) result = r;
  }
  if (result == ZYB_OK) {
    *info = infos;
    *count = n;
  } else {
    free_infos(&infos, &n);
  }
  zyb_debug("zyb_get_list_info result [%d]", result);
  return result;
}

int zyb_get_list_keys(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, zyb_key_info **keys, uint32_t *count) {
  zyb_call_scope scope;
  if (zyb_call.depth == 1)
    return zyb_redo_after_token_loss([&] { return zyb_get_list_keys(container_id, pin, keys, count); });
  zyb_debug("func: zyb_get_list_keys");
  if (container_id == nullptr || pin == nullptr || keys == nullptr || count == nullptr || pin[0] == 0) {
    zyb_error("bad param");
    if (count != nullptr) *count = 0;
    zyb_debug("zyb_get_list_keys result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  zyb_container_ctx ctx;
  int result = check_container_name_w(container_id, &ctx, pin);
  if (result != 0) {
    *count = 0;
    zyb_debug("zyb_get_list_keys result [%d]", result);
    return result;
  }
  zyb_init_openssl();
  *count = 0;
  zyb_crypto_info *infos = nullptr;
  uint32_t info_count = 0;
  zyb_key_info *list = nullptr;
  uint32_t n = 0;
  if (strcmp(ctx.record->type, "pkcs11") == 0) {
    result = list_keys_pkcs11(&infos, &info_count, ctx.record, &list, &n, pin, ctx.slot);
  } else if (strcmp(ctx.record->type, "capi") == 0) {
    result = list_keys_capi(&infos, &info_count, ctx.record, &list, &n);
  } else {
    zyb_error("Unsupported engine type");
    result = ZYB_ERR_UNSUPPORTED;
  }
  // The keys refer to info records of their own; the info array is not handed out.
  free_infos(&infos, &info_count);
  if (result == ZYB_OK) {
    *keys = list;
    *count = n;
  } else {
    free_keys_from(&list, &n, 0);
  }
  zyb_debug("zyb_get_list_keys result [%d]", result);
  return result;
}

int zyb_get_list_certs(const zyb_wchar_t *container_id, zyb_cert_info **certs, uint32_t *count) {
  zyb_call_scope scope;
  if (zyb_call.depth == 1)
    return zyb_redo_after_token_loss([&] { return zyb_get_list_certs(container_id, certs, count); });
  zyb_debug("func: zyb_get_list_certs");
  if (container_id == nullptr || certs == nullptr || count == nullptr) {
    zyb_error("bad param");
    zyb_debug("zyb_get_list_certs result [%d]", ZYB_ERR_PARAM);
    return ZYB_ERR_PARAM;
  }
  *certs = nullptr;
  *count = 0;
  int result = zyb_with_container_store(container_id, [&](KSTORE *store, const zyb_container_ctx &) {
    zyb_cert_info *list = nullptr;
    uint32_t n = 0;
    int listed = zyb_list_certificates_in_store(store, 1, &list, &n);
    if (listed == 0) {
      *certs = list;
      *count = n;
    }
    return listed;
  });
  zyb_debug("zyb_get_list_certs result [%d]", result);
  return result;
}
