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

#include "zyb_capi.h"
#include "zyb_list.h"
#include "zyb_slots.h"
#include "zyb_store.h"
#include "zyb_store_lookup.h"
#include "zyb_x509.h"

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

// Releases an info record of its own allocation with its texts.
void free_info(zyb_crypto_info *info) {
  zyb_crypto_info_clear(info);
  zyb_mem_free(info);
}
using info_ptr = platform::owned<zyb_crypto_info, free_info>;

// A record being filled: its texts are released again (zyb_*_clear) unless it was handed on.
using info_filling = platform::owned<zyb_crypto_info, zyb_crypto_info_clear>;
using key_filling = platform::owned<zyb_key_info, zyb_key_info_clear>;
using cert_filling = platform::owned<zyb_cert_info, zyb_cert_info_clear>;

// A separate copy of an info record (texts included). NULL when memory runs out.
zyb_crypto_info *info_dup(const zyb_crypto_info &info) {
  info_ptr copy(static_cast<zyb_crypto_info *>(zyb_mem_calloc(1, sizeof(zyb_crypto_info))));
  if (!copy) return nullptr;
  zyb_wchar_t *const *src[] = {&info.name, &info.alias,       &info.type,         &info.path,
                               &info.num,  &info.description, &info.serial_number};
  zyb_wchar_t **dst[] = {&copy->name, &copy->alias,       &copy->type,         &copy->path,
                         &copy->num,  &copy->description, &copy->serial_number};
  for (size_t i = 0; i < sizeof(src) / sizeof(src[0]); ++i) {
    if (*src[i] == nullptr) continue;
    *dst[i] = wide_dup(*src[i]);
    if (*dst[i] == nullptr) return nullptr;
  }
  return copy.release();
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

void free_keys(zyb_key_info **keys, uint32_t *count) { free_keys_from(keys, count, 0); }

// A growing array of records with its count, released with Free unless handed out.
template <typename T, void (*Free)(T **, uint32_t *)>
class record_array {
 public:
  record_array() = default;
  record_array(const record_array &) = delete;
  record_array &operator=(const record_array &) = delete;
  ~record_array() { Free(&records, &count); }
  // Gives the records to a caller.
  void hand_out(T **out, uint32_t *out_count) {
    *out = records;
    *out_count = count;
    records = nullptr;
    count = 0;
  }
  T *records = nullptr;
  uint32_t count = 0;
};
using info_array = record_array<zyb_crypto_info, free_infos>;
using key_array = record_array<zyb_key_info, free_keys>;
using cert_array = record_array<zyb_cert_info, free_certs>;

// The keys one scope adds to a listing: dropped again (with the info records only they refer to)
// unless kept. Nothing to do without a key listing (keys NULL).
class scope_keys {
 public:
  scope_keys(zyb_key_info **keys, uint32_t *count)
      : keys_(keys), count_(count), before_(keys != nullptr ? *count : 0) {}
  scope_keys(const scope_keys &) = delete;
  scope_keys &operator=(const scope_keys &) = delete;
  ~scope_keys() {
    if (keys_ != nullptr) free_keys_from(keys_, count_, before_);
  }
  void keep() { keys_ = nullptr; }

 private:
  zyb_key_info **keys_;
  uint32_t *count_;
  uint32_t before_;
};

// Lists the keys of the store of one scope for the info record `info` (a separate copy that the
// keys refer to; freed here again when no key was listed).
int list_scope_keys(KSTORE *store, const zyb_crypto_info &info, zyb_key_info **keys, uint32_t *key_count,
                    const char *failed_line, bool failed_with_result) {
  info_ptr own(info_dup(info));
  if (!own) return ZYB_ERR_MEMORY;
  const uint32_t before = *key_count;
  if (int result = zyb_list_private_keys_in_store(store, keys, key_count, own.get())) {
    zyb_error(failed_line, failed_with_result ? result : 1);
    return failed_with_result ? result : ZYB_ERR_FAILED;
  }
  // The keys listed refer to the copy: it is theirs now.
  if (*key_count != before) own.release();
  return 0;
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
          results[i] = zyb_cert_texts(cert, &keys[i].subject, &keys[i].issuer, &keys[i].valid_from, &keys[i].valid_to,
                                      &keys[i].serial_number);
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

namespace {

// Appends the keys of an open private-key listing to *keys (their records referring to info) and
// their key ids to key_ids. 0 or the first failure (the keys appended stay for the caller).
int append_listed_keys(KSTORE *store, void *handle, zyb_list_site *site, zyb_crypto_info *info, zyb_key_info **keys,
                       uint32_t *count, std::vector<std::string> *key_ids) {
  for (EVP_PKEY *key = KSTORE_list_private_key_next(store, handle); key != nullptr;
       key = KSTORE_list_private_key_next(store, handle)) {
    zyb_debug("Key ID %s", site->key_id);
    zyb_key_info record = {};
    key_filling filling(&record);
    std::string key_id(site->key_id, strnlen(site->key_id, ZYB_STORE_BUF_SIZE));
    EVP_PKEY_free(key);
    zyb_site_clear(site);
    if (int result = zyb_cp1251_to_unicode(key_id.c_str(), &record.id)) {
      zyb_error("unicode key_id failed [%d]", result);
      return result;
    }
    record.info = info;
    if (!append_record(keys, count, record)) return ZYB_ERR_MEMORY;
    filling.release();
    key_ids->push_back(std::move(key_id));
    zyb_site_clear(site);
  }
  return 0;
}

// Appends the record of a listed certificate (its key id and texts) to *certs. 0 or the first
// failure.
int append_cert(X509 *cert, const char *key_id, zyb_cert_info **certs, uint32_t *count) {
  zyb_cert_info record = {};
  cert_filling filling(&record);
  if (int result = zyb_cp1251_to_unicode(key_id, &record.id)) {
    zyb_error("unicode cert_id failed [%d]", result);
    return result;
  }
  if (int result = zyb_cert_texts(cert, &record.subject, &record.issuer, &record.valid_from, &record.valid_to,
                                  &record.serial_number))
    return result;
  if (!append_record(certs, count, record)) return ZYB_ERR_MEMORY;
  filling.release();
  return 0;
}

// Appends the certificates of an open certificate listing to *certs (with a filter, only those
// with a public key of the same key id). 0 or the first failure.
int append_listed_certs(KSTORE *store, void *handle, zyb_list_site *site, int filter, zyb_cert_info **certs,
                        uint32_t *count) {
  // The key ids of the public keys, listed once at the first certificate (not one lookup per
  // certificate: each lookup lists the store again).
  std::unordered_set<std::string> public_ids;
  bool public_ids_listed = false;
  zyb_site_clear(site);
  for (X509 *cert = KSTORE_list_certificate_next(store, handle); cert != nullptr;
       cert = KSTORE_list_certificate_next(store, handle)) {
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
    const int result = listed ? append_cert(cert, key_id, certs, count) : 0;
    X509_free(cert);
    if (result != 0) return result;
    zyb_site_clear(site);
  }
  return 0;
}

}  // namespace

int zyb_list_private_keys_in_store(KSTORE *store, zyb_key_info **keys, uint32_t *count, zyb_crypto_info *info) {
  return zyb_traced("zyb_list_private_keys_in_store", [&] {
    if (store == nullptr || keys == nullptr || count == nullptr || info == nullptr) {
      zyb_error("bad input");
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
      return ZYB_ERR_STORE;
    }
    zyb_debug("STORE_list_private_key_start done");
    zyb_site_clear(site);
    zyb_debug("memset for buffers done");
    // The key ids of the keys listed here, in their order, for their certificates below.
    std::vector<std::string> key_ids;
    const int result = append_listed_keys(store, handle, site, info, keys, count, &key_ids);
    KSTORE_list_private_key_end(store, handle);
    zyb_debug("STORE_list_private_key_end done");
    if (result != 0) {
      // Nothing of this listing stays; the caller's earlier keys (and their info) are kept.
      for (uint32_t i = before; i < *count; ++i) zyb_key_info_clear(&(*keys)[i]);
      *count = before;
      if (before == 0) {
        zyb_mem_free(*keys);
        *keys = nullptr;
      }
      return result;
    }
    // Each key takes the texts of the first certificate with its key id, found with one listing of
    // the certificates for all keys (not one lookup per key: each lookup lists the store again).
    if (!key_ids.empty()) fill_cert_texts(store, key_ids, *keys + before);
    return 0;
  });
}

int zyb_list_certificates_in_store(KSTORE *store, int filter, zyb_cert_info **certs, uint32_t *count) {
  return zyb_traced("zyb_list_certificates_in_store", [&] {
    if (count != nullptr) *count = 0;
    if (store == nullptr || certs == nullptr || count == nullptr) {
      zyb_error("bad input");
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
      return ZYB_ERR_FAILED;
    }
    cert_array listed;
    const int result = append_listed_certs(store, handle, site, filter, &listed.records, &listed.count);
    KSTORE_list_certificate_end(store, handle);
    if (result != 0) return result;
    listed.hand_out(certs, count);
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------

namespace {

// Fills the texts of a token slot's info record after its description: the token's serial number,
// the record's name, alias, type and path, and the slot number. 0 or the failing conversion's
// code.
int fill_token_info(const zyb_record *record, CK_SLOT_ID slot, const CK_TOKEN_INFO &token_info, zyb_crypto_info *info) {
  const std::string serial = zyb_padded_text(token_info.serialNumber, sizeof(token_info.serialNumber));
  char num[32];
  snprintf(num, sizeof(num), "%d", static_cast<int>(slot));
  const struct {
    const char *text;
    zyb_wchar_t **out;
    const char *failed_line;  // NULL: the failure is not logged
  } texts[] = {{serial.c_str(), &info->serial_number, "utf8_to_unicode error: [%d]"},
               {record->name, &info->name, "utf8_to_unicode i_record->name error: [%d]"},
               {record->alias, &info->alias, "utf8_to_unicode i_record->alias error: [%d]"},
               {record->type, &info->type, nullptr},
               {record->path, &info->path, nullptr},
               {num, &info->num, "utf8_to_unicode 'num' error: [%d]"}};
  for (const auto &t : texts) {
    if (int result = zyb_cp1251_to_unicode(t.text, t.out)) {
      if (t.failed_line != nullptr) zyb_error(t.failed_line, result);
      return result;
    }
  }
  return 0;
}

}  // namespace

int list_keys_pkcs11(zyb_crypto_info **infos, uint32_t *info_count, zyb_record *record, zyb_key_info **keys,
                     uint32_t *key_count, const zyb_wchar_t *pin, int slot_filter) {
  if (zyb_vipnet_mark) {
    zyb_debug("VipNET found, skipping pkcs11 list");
    return ZYB_OK;
  }
  return zyb_traced("list_keys_pkcs11", [&] {
    zyb_debug("pkcs11_lib is '%s', i_keys is %s", record->path, keys != nullptr ? "set" : "not set");
    zyb_pkcs11_lib *lib = nullptr;
    if (int result = zyb_load_pkcs11_lib(record->path, &lib)) {
      zyb_error("load_pkcs11_lib error: %d", result);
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
      return static_cast<int>(rv);
    }
    zyb_debug("slots count: [%d]", static_cast<int>(slot_count));
    if (slot_count == 0) {
      zyb_error("No connected tokens found");
      return ZYB_OK;
    }
    if (slot_count > MAX_NUM_OF_SLOTS) {
      zyb_error("Too many slots: %d > = MAX_NUM_OF_SLOTS (%d)", static_cast<int>(slot_count), MAX_NUM_OF_SLOTS);
      return ZYB_ERR_FAILED;
    }
    // A negative slot lists the keys of every slot with the one PIN, which belongs to one token at
    // most: a slot whose keys cannot be listed (its token refuses the PIN) is passed over, and the
    // listing succeeds when one slot was listed, else it gives the first failure.
    const bool every_slot = slot_filter < 0 && keys != nullptr;
    bool slot_listed = false;
    int first_failure = 0;
    bool slot_redone = false;
    // A slot's info record and the keys it adds are released again unless both are kept.
    for (CK_ULONG i = 0; i < slot_count; ++i) {
      const CK_SLOT_ID slot = slots[i];
      if (slot_filter >= 0 && static_cast<CK_SLOT_ID>(slot_filter) != slot) continue;
      zyb_crypto_info info = {};
      info_filling filling(&info);
      zyb_debug("GetSlotInfo [%d]", static_cast<int>(slot));
      CK_SLOT_INFO slot_info;
      rv = f->C_GetSlotInfo(slot, &slot_info);
      if (rv != CKR_OK) {
        zyb_error("C_GetSlotInfo error: [%d] %s", static_cast<int>(rv), ckr_name(rv));
        return static_cast<int>(rv);
      }
      std::string description = zyb_padded_text(slot_info.slotDescription, sizeof(slot_info.slotDescription));
      if (int result = zyb_utf8_to_unicode(description.c_str(), &info.description)) {
        zyb_error("utf8_to_unicode error: [%d]", result);
        return result;
      }
      zyb_debug("GetTokenInfo [%d]", static_cast<int>(slot));
      CK_TOKEN_INFO token_info;
      rv = f->C_GetTokenInfo(slot, &token_info);
      if (rv != CKR_OK) {
        zyb_error("C_GetTokenInfo error: [%d] %s", static_cast<int>(rv), ckr_name(rv));
        continue;
      }
      if (int result = fill_token_info(record, slot, token_info, &info)) return result;
      scope_keys added(keys, key_count);
      // A wrong try more would lock such a token, or it is locked: the PIN is not tried on it.
      if (every_slot && (token_info.flags & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED)) != 0) {
        zyb_error("slot %d: the user PIN is locked, or its next wrong try locks it", static_cast<int>(slot));
        if (first_failure == 0) first_failure = ZYB_ERR_PIN_INCORRECT;
        continue;
      }
      if (keys != nullptr) {
        zyb_debug("listing keys for token '%d'", static_cast<int>(i));
        std::u16string id = std::u16string(info.alias) + u"/" + std::u16string(info.num);
        const int result = zyb_with_store(id.c_str(), pin, true, [&](KSTORE *store, ENGINE *, zyb_container_ctx &) {
          return list_scope_keys(store, info, keys, key_count, "list_all_keys_in_store error: %d\n", false);
        });
        if (result != 0 && every_slot && !slot_redone && zyb_drop_lost_tokens(true) > 0) {
          // The slot's token was taken out and put back or swapped without a slot event: its keys
          // are listed once more, on a new engine.
          slot_redone = true;
          --i;
          continue;
        }
        slot_redone = false;
        if (result != 0 && every_slot) {
          zyb_error("keys of slot %d are not listed: %d", static_cast<int>(slot), result);
          if (first_failure == 0) first_failure = result;
          continue;
        }
        if (result != 0) return result;
        slot_listed = true;
      }
      if (!append_record(infos, info_count, info)) return ZYB_ERR_MEMORY;
      filling.release();
      added.keep();
    }
    if (every_slot && !slot_listed) return first_failure;
    return ZYB_OK;
  });
}

namespace {

// Whether the acquired provider answers with its name, the one configured: the provider of a
// "capi" record to list. Marks the ViPNet provider.
bool provider_usable(const zyb_capi_api *capi, ZYB_HCRYPTPROV prov, const char *provider) {
  ZYB_DWORD len = 260;
  if (!capi->CryptGetProvParam(prov, ZYB_PP_NAME, nullptr, &len, 0)) {
    zyb_error("CryptGetProvParam failed. Error 0x%X", static_cast<unsigned>(capi->GetLastError()));
    return false;
  }
  if (len >= 261) {
    zyb_error("Provider name is too long");
    return false;
  }
  char name[261] = {0};
  len = 260;
  if (!capi->CryptGetProvParam(prov, ZYB_PP_NAME, reinterpret_cast<unsigned char *>(name), &len, 0)) {
    zyb_error("CryptGetProvParam failed. Error 0x%X", static_cast<unsigned>(capi->GetLastError()));
    return false;
  }
  if (!zyb_capi_name_matches(provider, name, 260)) {
    zyb_error("Specified provider name %s does not match read provider name %s", provider, name);
    return false;
  }
  if (strncmp(name, kVipNetName, strlen(kVipNetName)) == 0) zyb_vipnet_mark = true;
  return true;
}

}  // namespace

int list_keys_capi(zyb_crypto_info **infos, uint32_t *info_count, zyb_record *record, zyb_key_info **keys,
                   uint32_t *key_count) {
  return zyb_traced("list_keys_capi", [&] {
    const char *provider = record->path != nullptr ? record->path : "";
    const char *type_text = record->provider_num != nullptr ? record->provider_num : "";
    zyb_debug("provider name is '%s', provider type is '%s' i_keys is %s", provider, type_text,
              keys != nullptr ? "set" : "not set");
    const zyb_capi_api *capi = zyb_capi();
    ZYB_HCRYPTPROV prov = 0;
    if (!capi->CryptAcquireContextA(&prov, nullptr, provider, static_cast<ZYB_DWORD>(zyb_atoi(type_text)),
                                    ZYB_CRYPT_VERIFYCONTEXT)) {
      zyb_error("Provider %s was not acquired. Error 0x%X", provider, static_cast<unsigned>(capi->GetLastError()));
      return ZYB_OK;
    }
    const bool usable = provider_usable(capi, prov, provider);
    capi->CryptReleaseContext(prov, 0);
    if (!usable) return ZYB_OK;
    zyb_crypto_info info = {};
    info_filling filling(&info);
    const struct {
      const char *text;
      zyb_wchar_t **out;
    } texts[] = {{record->name, &info.name},
                 {record->alias, &info.alias},
                 {record->type, &info.type},
                 {provider, &info.path},
                 {type_text, &info.num}};
    for (const auto &t : texts)
      if (int result = zyb_cp1251_to_unicode(t.text, t.out)) return result;
    scope_keys added(keys, key_count);
    if (keys != nullptr) {
      if (int result = zyb_with_container_store(info.alias, [&](KSTORE *store, const zyb_container_ctx &) {
            return list_scope_keys(store, info, keys, key_count, "zyb_list_private_keys_in_store error: %d\n", true);
          }))
        return result;
    }
    if (!append_record(infos, info_count, info)) return ZYB_ERR_MEMORY;
    filling.release();
    added.keep();
    return ZYB_OK;
  });
}

// ---------------------------------------------------------------------------------------------

int zyb_get_list_info(zyb_crypto_info **info, uint32_t *count) {
  return zyb_entry<zyb_on_token_loss::report>("zyb_get_list_info", [&] {
    if (info == nullptr || count == nullptr) {
      zyb_error("bad param");
      if (count != nullptr) *count = 0;
      return ZYB_ERR_PARAM;
    }
    *count = 0;
    if (zyb_records_count == 0) return ZYB_ERR_CONFIG_UNKNOWN;
    zyb_init_openssl();
    info_array listed;
    int result = ZYB_OK;
    // Every record is listed; the first failure is the result of the whole listing.
    for (int i = 0; i < zyb_records_count; ++i) {
      zyb_debug("config record [%d]", i);
      zyb_record *record = &zyb_records[i];
      int r = strcmp(record->type, "pkcs11") == 0
                  ? list_keys_pkcs11(&listed.records, &listed.count, record, nullptr, nullptr, nullptr, -1)
                  : list_keys_capi(&listed.records, &listed.count, record, nullptr, nullptr);
      if (result == ZYB_OK) result = r;
    }
    if (result != ZYB_OK) return result;
    listed.hand_out(info, count);
    return ZYB_OK;
  });
}

int zyb_get_list_keys(const zyb_wchar_t *container_id, const zyb_wchar_t *pin, zyb_key_info **keys, uint32_t *count) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_get_list_keys", [&] {
    if (container_id == nullptr || pin == nullptr || keys == nullptr || count == nullptr || pin[0] == 0) {
      zyb_error("bad param");
      if (count != nullptr) *count = 0;
      return ZYB_ERR_PARAM;
    }
    *count = 0;
    zyb_container_ctx ctx;
    if (int result = check_container_name_w(container_id, &ctx, pin)) return result;
    zyb_init_openssl();
    // The keys refer to info records of their own; the info array is not handed out.
    info_array infos;
    key_array listed;
    int result = 0;
    if (strcmp(ctx.record->type, "pkcs11") == 0) {
      result =
          list_keys_pkcs11(&infos.records, &infos.count, ctx.record, &listed.records, &listed.count, pin, ctx.slot);
    } else if (strcmp(ctx.record->type, "capi") == 0) {
      result = list_keys_capi(&infos.records, &infos.count, ctx.record, &listed.records, &listed.count);
    } else {
      zyb_error("Unsupported engine type");
      return ZYB_ERR_UNSUPPORTED;
    }
    if (result != ZYB_OK) return result;
    listed.hand_out(keys, count);
    return ZYB_OK;
  });
}

int zyb_get_list_certs(const zyb_wchar_t *container_id, zyb_cert_info **certs, uint32_t *count) {
  return zyb_entry<zyb_on_token_loss::repeat>("zyb_get_list_certs", [&] {
    if (container_id == nullptr || certs == nullptr || count == nullptr) {
      zyb_error("bad param");
      return ZYB_ERR_PARAM;
    }
    *certs = nullptr;
    *count = 0;
    return zyb_with_container_store(container_id, [&](KSTORE *store, const zyb_container_ctx &) {
      zyb_cert_info *list = nullptr;
      uint32_t n = 0;
      int listed = zyb_list_certificates_in_store(store, 1, &list, &n);
      if (listed == 0) {
        *certs = list;
        *count = n;
      }
      return listed;
    });
  });
}
