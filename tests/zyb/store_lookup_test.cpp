// Key-store lookups by key id (private key, public key, certificate) against a scripted store:
// a method table whose listing hands out objects with given key ids, writing them into the
// caller's buffers the way a store does (raw bytes, no terminator, at most value_size bytes). The
// scripted store lists every object whatever key id the lookup names in its parameters (the token
// store limits its search to it), so that the lookup's own comparison is what the cases see.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_util.h"
#include "zyb_list.h"
#include "zyb_store_lookup.h"

using ::testing::HasSubstr;

namespace {

// What the scripted store holds and what it saw.
struct Script {
  std::vector<std::string> ids;                     // key ids of the listed objects, in listing order
  std::map<int, std::vector<std::string>> by_type;  // per object type, instead of ids
  X509 *cert_template = nullptr;                    // listed certificates are copies of it (else empty ones)
  bool start_fails = false;
  int type = 0;  // object type of the running listing
  size_t next_calls = 0;
  int end_calls = 0;
  std::vector<size_t> value_sizes;         // value_size of every attribute of the start call
  std::vector<std::string> key_id_params;  // key ids named by the parameters of each start call
};
Script script;

// Objects carry their listing position; freeing one is counted.
int key_index = -1;
int cert_index = -1;
std::vector<int> freed;

void count_free(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int idx, long argl, void *argp) {
  if (ptr != nullptr) freed.push_back(static_cast<int>(reinterpret_cast<intptr_t>(ptr)) - 1);
}

struct Listing {
  size_t pos = 0;
  int type = 0;
  const std::vector<std::string> *ids = nullptr;
  KSTORE_ITEM name;
  KSTORE_ITEM id;
};

void fill(const KSTORE_ITEM &item, const std::string &value) {
  if (item.value == nullptr) return;
  size_t n = value.size() < item.value_size ? value.size() : item.value_size;
  memcpy(item.value, value.data(), n);
  if (item.value_length != nullptr) *item.value_length = n;
}

void *list_start(KSTORE *, int type, const KSTORE_ITEM attributes[], const KSTORE_ITEM parameters[]) {
  if (script.start_fails) return nullptr;
  script.type = type;
  Listing *l = new Listing();
  l->type = type;
  l->ids = script.by_type.count(type) ? &script.by_type[type] : &script.ids;
  for (const KSTORE_ITEM *it = attributes; it != nullptr && it->code != 0; ++it) {
    script.value_sizes.push_back(it->value_size);
    if (it->code == KSTORE_ATTR_FRIENDLYNAME) l->name = *it;
    if (it->code == KSTORE_ATTR_KEYID) l->id = *it;
  }
  for (const KSTORE_ITEM *it = parameters; it != nullptr && it->code != 0; ++it) {
    EXPECT_EQ(KSTORE_PARAM_KEY_ID, it->code) << "only a key id may be named";
    script.key_id_params.emplace_back(static_cast<const char *>(it->value), it->value_size);
  }
  return l;
}

KSTORE_OBJECT *list_next(KSTORE *, void *handle) {
  Listing *l = static_cast<Listing *>(handle);
  ++script.next_calls;
  if (l->pos >= l->ids->size()) return nullptr;
  const int index = static_cast<int>(l->pos++);
  fill(l->name, "label " + std::to_string(index));
  fill(l->id, (*l->ids)[index]);
  KSTORE_OBJECT *object = KSTORE_OBJECT_new();
  object->type = l->type;
  void *marker = reinterpret_cast<void *>(static_cast<intptr_t>(index + 1));
  if (l->type == KSTORE_OBJECT_TYPE_X509_CERTIFICATE) {
    object->data.certificate = script.cert_template ? X509_dup(script.cert_template) : X509_new();
    X509_set_ex_data(object->data.certificate, cert_index, marker);
  } else {
    object->data.key = EVP_PKEY_new();
    EVP_PKEY_set_ex_data(object->data.key, key_index, marker);
  }
  return object;
}

int list_end(KSTORE *, void *handle) {
  ++script.end_calls;
  delete static_cast<Listing *>(handle);
  return 1;
}

KSTORE_METHOD scripted_method() {
  KSTORE_METHOD m = {};
  m.name = "scripted store";
  m.list_object_start = list_start;
  m.list_object_next = list_next;
  m.list_object_end = list_end;
  return m;
}
const KSTORE_METHOD kMethod = scripted_method();

enum class Kind { kPrivate, kPublic, kCert };

// Runs the lookup of `kind`; the listing position of the object found, or -1. The object is
// freed here (and then not counted as passed over).
int lookup(Kind kind, KSTORE *store, const char *id) {
  int found = -1;
  if (kind == Kind::kCert) {
    X509 *c = find_cert_in_store_by_id(store, id);
    if (c != nullptr) found = static_cast<int>(reinterpret_cast<intptr_t>(X509_get_ex_data(c, cert_index))) - 1;
    size_t before = freed.size();
    X509_free(c);
    freed.resize(before);
  } else {
    EVP_PKEY *k = kind == Kind::kPrivate ? get_priv_key_by_id(store, id) : get_pub_key_by_id(store, id);
    if (k != nullptr) found = static_cast<int>(reinterpret_cast<intptr_t>(EVP_PKEY_get_ex_data(k, key_index))) - 1;
    size_t before = freed.size();
    EVP_PKEY_free(k);
    freed.resize(before);
  }
  return found;
}

class ScriptedStore : public zybtest::ZybFixture {
 protected:
  void SetUp() override {
    ZybFixture::SetUp();
    ASSERT_EQ(0, create_with(zybtest::kTwoRecords));
    if (key_index < 0) {
      key_index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
      cert_index = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
    }
    script = Script();
    freed.clear();
    store_ = KSTORE_new_method(&kMethod);
    ASSERT_NE(nullptr, store_);
  }
  void TearDown() override {
    KSTORE_free(store_);
    ZybFixture::TearDown();
  }
  KSTORE *store_ = nullptr;
};

class StoreLookup : public ScriptedStore, public ::testing::WithParamInterface<Kind> {};

struct Case {
  const char *what;
  std::vector<std::string> ids;
  std::string wanted;
  int found;                // listing position of the result, -1 for none
  std::vector<int> passed;  // objects listed and freed before the result
};

TEST_P(StoreLookup, FindsFirstObjectWithExactlyTheKeyId) {
  const std::string long_id(ZYB_STORE_BUF_SIZE, 'A');
  const std::vector<Case> cases = {
      {"first of two equal ids wins", {"a", "k1", "k1", "k2"}, "k1", 1, {0}},
      {"empty id finds the empty one", {"x", "", "y"}, "", 1, {0}},
      {"empty id finds nothing else", {"x", "y"}, "", -1, {0, 1}},
      {"letter case matters", {"KEY"}, "key", -1, {0}},
      {"no object of the class", {}, "k", -1, {}},
      {"stale bytes of a longer id are cleared", {"abcdef", "abc"}, "abc", 1, {0}},
      {"one byte shorter is no match", {"abc"}, "ab", -1, {0}},
      {"one byte longer is no match", {"ab"}, "abc", -1, {0}},
      {"an id filling the whole buffer never matches", {long_id, "ok"}, long_id, -1, {0, 1}},
      {"an id after a full-buffer one is read alone", {long_id, "ok"}, "ok", 1, {0}},
      {"code page 1251 bytes compare as bytes", {"\xCA\xEB\xFE\xF7", "\xEA\xEB\xFE\xF7"}, "\xEA\xEB\xFE\xF7", 1, {0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    script = Script();
    script.ids = c.ids;
    freed.clear();
    EXPECT_EQ(c.found, lookup(GetParam(), store_, c.wanted.c_str()));
    EXPECT_EQ(c.passed, freed) << "every object passed over is freed, none twice";
    EXPECT_EQ(1, script.end_calls);
    // The listing stops at the match: nothing after it is listed.
    EXPECT_EQ(c.found >= 0 ? static_cast<size_t>(c.found + 1) : c.ids.size() + 1, script.next_calls);
    // The key-id buffer alone is offered, with its 1024 bytes, and the wanted id is named.
    EXPECT_EQ((std::vector<size_t>{ZYB_STORE_BUF_SIZE}), script.value_sizes);
    EXPECT_EQ(std::vector<std::string>{c.wanted}, script.key_id_params);
  }
}

TEST_P(StoreLookup, FailedStartOrBadInputGivesNothingWithoutEndCall) {
  script.ids = {"k"};
  script.start_fails = true;
  EXPECT_EQ(-1, lookup(GetParam(), store_, "k"));
  EXPECT_EQ(0, script.end_calls);
  script.start_fails = false;
  EXPECT_EQ(-1, lookup(GetParam(), nullptr, "k"));
  EXPECT_EQ(-1, lookup(GetParam(), store_, nullptr));
  EXPECT_EQ(0u, script.next_calls);
  EXPECT_THAT(log_text(), HasSubstr("bad input"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreLookup, ::testing::Values(Kind::kPrivate, Kind::kPublic, Kind::kCert),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                           return info.param == Kind::kPrivate  ? "PrivateKey"
                                  : info.param == Kind::kPublic ? "PublicKey"
                                                                : "Certificate";
                         });

// The log lines of the three lookups (the texts, typos included, are the system's own).
class StoreLookupLog : public zybtest::ZybFixture {};

TEST_F(StoreLookupLog, LinesOfTheThreeLookups) {
  ASSERT_EQ(0, create_with(zybtest::kTwoRecords));
  if (key_index < 0) {
    key_index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
    cert_index = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, count_free);
  }
  KSTORE *store = KSTORE_new_method(&kMethod);
  script = Script();
  script.ids = {"x", "k"};
  lookup(Kind::kPrivate, store, "k");
  lookup(Kind::kPublic, store, "k");
  lookup(Kind::kCert, store, "none");
  script.start_fails = true;
  lookup(Kind::kPublic, store, "k");
  KSTORE_free(store);
  const std::string log = log_text();
  for (const char *line :
       {"func: get_priv_key_by_id", "ID to find: k", "STORE_list_private_key_start done",
        "STORE_list_private_key_next done", "Listed key is not needed -> free", "Needed ID [k] was found",
        "STORE_list_private_key_end done", "get_priv_key_by_id result [found key handle]",
        "STORE_list_publice_key_start done", "STORE_list_public_key_next done", "STORE_list_public_key_end done",
        "get_pub_key_by_id result [found key handle]", "Listed cert is not needed -> free",
        "find_cert_in_store_by_id result [NULL]", "ERROR STORE_list_publice_key_start failed"})
    EXPECT_THAT(log, HasSubstr(line));
}

// ---------------------------------------------------------------------------------------------
// Listings of the discovery over the same scripted store.

X509 *listing_cert() {
  static X509 *x = [] {
    X509 *c = X509_new();
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 0x0A);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Listed"), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(c));
    ASN1_TIME_set_string(X509_getm_notBefore(c), "20200101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(c), "20301231235959Z");
    X509_set_pubkey(c, key);
    X509_sign(c, key, EVP_sha256());
    EVP_PKEY_free(key);
    return c;
  }();
  return x;
}

std::string narrow(const zyb_wchar_t *w) {
  if (w == nullptr) return "(null)";
  char *u = nullptr;
  EXPECT_EQ(0, zyb_unicode_to_utf8(w, &u));
  std::string s(u);
  zyb_mem_free(u);
  return s;
}

class StoreListing : public ScriptedStore {};

TEST_F(StoreListing, KeysAreAppendedWithWholeKeyIdsAndTheirCertificateTexts) {
  const std::string long_id(ZYB_STORE_BUF_SIZE, 'L');
  script.by_type[KSTORE_OBJECT_TYPE_PRIVATE_KEY] = {"k1", long_id, "k3"};
  script.by_type[KSTORE_OBJECT_TYPE_X509_CERTIFICATE] = {"k3", "k1"};
  script.cert_template = listing_cert();
  // The array already holds a key of an earlier slot: it stays first, untouched.
  zyb_crypto_info earlier = {}, info = {};
  zyb_key_info *keys = static_cast<zyb_key_info *>(zyb_mem_calloc(1, sizeof(zyb_key_info)));
  keys[0].info = &earlier;
  uint32_t count = 1;
  ASSERT_EQ(0, zyb_list_private_keys_in_store(store_, &keys, &count, &info));
  ASSERT_EQ(4u, count);
  // Neither the key listing nor the one listing of the certificates for all keys names a key id.
  EXPECT_TRUE(script.key_id_params.empty());
  EXPECT_EQ(&earlier, keys[0].info);
  EXPECT_EQ(nullptr, keys[0].id);
  EXPECT_EQ("k1", narrow(keys[1].id));
  EXPECT_EQ(long_id, narrow(keys[2].id)) << "the whole 1024-byte id, neither cut nor overrun";
  EXPECT_EQ("k3", narrow(keys[3].id));
  for (uint32_t i = 1; i < 4; ++i) EXPECT_EQ(&info, keys[i].info);
  EXPECT_EQ("commonName = Listed", narrow(keys[1].subject));
  EXPECT_EQ("0A", narrow(keys[3].serial_number));
  EXPECT_EQ("(null)", narrow(keys[2].subject)) << "no certificate has that id";
  EXPECT_EQ("(null)", narrow(keys[2].valid_to));
  for (uint32_t i = 0; i < count; ++i) zyb_key_info_clear(&keys[i]);
  zyb_mem_free(keys);
}

TEST_F(StoreListing, CertificatesNeedAPublicKeyOfTheirId) {
  script.by_type[KSTORE_OBJECT_TYPE_X509_CERTIFICATE] = {"a_longer_orphan_id", "ab", "cd"};
  script.by_type[KSTORE_OBJECT_TYPE_PUBLIC_KEY] = {"cd", "ab"};
  script.cert_template = listing_cert();
  zyb_cert_info *certs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(0, zyb_list_certificates_in_store(store_, 1, &certs, &count));
  ASSERT_EQ(2u, count);
  EXPECT_EQ("ab", narrow(certs[0].id)) << "stale bytes of the longer id passed over are cleared";
  EXPECT_EQ("cd", narrow(certs[1].id));
  EXPECT_EQ("commonName = Listed", narrow(certs[1].issuer));
  for (uint32_t i = 0; i < count; ++i) zyb_cert_info_clear(&certs[i]);
  zyb_mem_free(certs);
  // Nothing listed: success, no array.
  script.by_type[KSTORE_OBJECT_TYPE_X509_CERTIFICATE] = {};
  certs = reinterpret_cast<zyb_cert_info *>(this);
  ASSERT_EQ(0, zyb_list_certificates_in_store(store_, 1, &certs, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(nullptr, certs);
  // A listing that does not start.
  script.start_fails = true;
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_list_certificates_in_store(store_, 1, &certs, &count));
  zyb_key_info *keys = nullptr;
  zyb_crypto_info info = {};
  EXPECT_EQ(ZYB_ERR_STORE, zyb_list_private_keys_in_store(store_, &keys, &count, &info));
  EXPECT_EQ(nullptr, keys);
}

}  // namespace

namespace {

// Discovery before any configuration was loaded.
class NoRecords : public zybtest::ZybFixture {};

TEST_F(NoRecords, ListingsGiveNothing) {
  zyb_crypto_info *infos = reinterpret_cast<zyb_crypto_info *>(this);
  uint32_t count = 3;
  EXPECT_EQ(ZYB_ERR_CONFIG_UNKNOWN, zyb_get_list_info(&infos, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(reinterpret_cast<zyb_crypto_info *>(this), infos);
  zyb_key_info *keys = nullptr;
  count = 3;
  EXPECT_NE(ZYB_OK, zyb_get_list_keys(u"JaCarta/0", u"1234", &keys, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(nullptr, keys);
}

}  // namespace
