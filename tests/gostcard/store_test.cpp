// Key store of the engine on the software token, driven through the key-store front-end with the
// items the core library passes: generation, certificates, listings with labels and IDs, renaming,
// deletion, the refusals that protect the token's other objects, and listings that pass over
// broken objects.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "token_keys.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace gostcard_test {
namespace {

const std::string kCertLabel = "Certificate";

// The engine's C_FindObjectsInit calls, counted through a copy of the token's function list.
CK_C_FindObjectsInit real_find_objects_init = nullptr;
int find_objects_inits = 0;
CK_RV counting_find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  ++find_objects_inits;
  return real_find_objects_init(session, tmpl, count);
}

class StoreTest : public KeysFixture {
 protected:
  // KSTORE_store_certificate with an optional label and an optional ID parameter.
  int store_cert(X509 *cert, const std::string *label, const std::string *id) const {
    KSTORE_ITEM attrs[] = {end_item(), end_item()};
    KSTORE_ITEM params[] = {end_item(), end_item()};
    if (label != nullptr) attrs[0] = item(KSTORE_ATTR_FRIENDLYNAME, *label);
    if (id != nullptr) params[0] = item(KSTORE_PARAM_KEY_ID, *id);
    return KSTORE_store_certificate(store(), cert, attrs, params);
  }

  // The three modify calls of a renaming, as the core library makes them.
  int rename(const std::string &from, const std::string &to) const {
    KSTORE_ITEM search[] = {item(KSTORE_ATTR_KEYID, from), end_item()};
    KSTORE_ITEM modify[] = {item(KSTORE_ATTR_KEYID, to), end_item()};
    if (KSTORE_modify_certificate(store(), search, nullptr, modify, nullptr, nullptr) != 1) return 0;
    if (KSTORE_modify_public_key(store(), search, nullptr, modify, nullptr, nullptr) != 1) return 0;
    return KSTORE_modify_private_key(store(), search, nullptr, modify, nullptr, nullptr);
  }

  // The three delete calls of a key deletion, as the core library makes them.
  int remove(const std::string &id) const {
    size_t len = id.size();
    KSTORE_ITEM attrs[] = {end_item()};
    KSTORE_ITEM params[] = {item(KSTORE_PARAM_KEY_ID, id, &len), end_item()};
    if (KSTORE_delete_certificate(store(), attrs, params) != 1) return 0;
    if (KSTORE_delete_private_key(store(), attrs, params) != 1) return 0;
    return KSTORE_delete_public_key(store(), attrs, params);
  }

  // Direct PKCS#11 work on slot 0, as a second application of the token would do it.
  CK_SESSION_HANDLE token_session() {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_OK, functions()->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
    return h;
  }
  CK_OBJECT_HANDLE find_object(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls, const std::string &id) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, const_cast<char *>(id.data()), id.size()}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_OK, functions()->C_FindObjectsInit(h, tmpl, 2));
    EXPECT_EQ(CKR_OK, functions()->C_FindObjects(h, &found, 1, &count));
    EXPECT_EQ(CKR_OK, functions()->C_FindObjectsFinal(h));
    EXPECT_EQ(1u, count) << id;
    return found;
  }
  void create_certificate_object(CK_SESSION_HANDLE h, const std::string &id, const Bytes &value) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)},
                           {CKA_TOKEN, &yes, sizeof(yes)},
                           {CKA_ID, const_cast<char *>(id.data()), id.size()},
                           {CKA_VALUE, const_cast<unsigned char *>(value.data()), value.size()}};
    CK_OBJECT_HANDLE obj = 0;
    EXPECT_EQ(CKR_OK, functions()->C_CreateObject(h, tmpl, 4, &obj));
  }

  std::vector<std::string> labels(int type) const {
    std::vector<std::string> out;
    for (const Listed &entry : list(type)) out.push_back(entry.label);
    return out;
  }
};

TEST_F(StoreTest, GenerateStoreRenameAndDeleteAKeyPair) {
  Pkey alpha = generate("alpha");
  Pkey beta = generate("beta");
  ASSERT_TRUE(alpha && beta);
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre("alpha", "beta"));
  EXPECT_THAT(labels(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre("alpha", "beta"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PUBLIC_KEY), ElementsAre("alpha", "beta"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_X509_CERTIFICATE), IsEmpty());

  // A listed key is the generated one and signs.
  std::vector<Listed> keys = list(KSTORE_OBJECT_TYPE_PRIVATE_KEY);
  ASSERT_EQ(2u, keys.size());
  EXPECT_EQ(1, EVP_PKEY_eq(alpha.get(), keys[0].key.get()));
  const Bytes dgst = digest("listed");
  EXPECT_EQ(1, verify(alpha.get(), sign(keys[0].key.get(), dgst), dgst));

  // A certificate finds its ID through the public key of its own pair.
  Cert cert = self_signed(alpha.get(), "alpha");
  ASSERT_TRUE(cert);
  ASSERT_EQ(1, store_cert(cert.get(), &kCertLabel, nullptr));
  std::vector<Listed> certs = list(KSTORE_OBJECT_TYPE_X509_CERTIFICATE);
  ASSERT_EQ(1u, certs.size());
  EXPECT_EQ("alpha", certs[0].id);
  EXPECT_EQ(kCertLabel, certs[0].label);
  EXPECT_EQ(0, X509_cmp(cert.get(), certs[0].cert.get()));
  std::vector<Listed> pubs = list(KSTORE_OBJECT_TYPE_PUBLIC_KEY);
  ASSERT_EQ(2u, pubs.size());
  EXPECT_EQ(1, X509_verify(certs[0].cert.get(), pubs[0].key.get()));

  // Only one certificate per ID.
  clear_log();
  EXPECT_EQ(0, store_cert(cert.get(), &kCertLabel, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("Certificates with CKA_ID=\"alpha\" already exist  "
                                      "(there are 1 of them)\n"));
  EXPECT_THAT(engine_log(), HasSubstr("We can't store with such ID"));

  // Renaming changes the IDs of all three objects, never a label.
  ASSERT_EQ(1, rename("alpha", "gamma"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre("gamma", "beta"));
  EXPECT_THAT(labels(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre("alpha", "beta"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PUBLIC_KEY), ElementsAre("gamma", "beta"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_X509_CERTIFICATE), ElementsAre("gamma"));
  EXPECT_THAT(labels(KSTORE_OBJECT_TYPE_X509_CERTIFICATE), ElementsAre(kCertLabel));
  // The key made before the renaming names the old ID and no longer finds its private key.
  EXPECT_TRUE(sign(alpha.get(), dgst).empty());
  keys = list(KSTORE_OBJECT_TYPE_PRIVATE_KEY);
  ASSERT_EQ(2u, keys.size());
  EXPECT_EQ(64u, sign(keys[0].key.get(), dgst).size());
  // Renaming an ID that nothing has is no error.
  EXPECT_EQ(1, rename("nothing", "other"));

  // Deleting removes the certificate and the pair; a missing certificate is no error.
  ASSERT_EQ(1, remove("gamma"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre("beta"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PUBLIC_KEY), ElementsAre("beta"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_X509_CERTIFICATE), IsEmpty());
  EXPECT_EQ(1, remove("beta"));
  EXPECT_EQ(1, remove("beta"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PUBLIC_KEY), IsEmpty());
}

TEST_F(StoreTest, CertificatesUnderAnIdOfTheirOwn) {
  std::string cert_pem, key_pem;
  ASSERT_TRUE(reference_certificate("outside", &cert_pem, &key_pem));
  Cert outside = read_cert(cert_pem);
  ASSERT_TRUE(outside);
  Pkey mine = generate("mine");
  ASSERT_TRUE(mine);

  // Without an ID, a certificate whose key is not on the token has none to take.
  clear_log();
  EXPECT_EQ(0, store_cert(outside.get(), nullptr, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("make_id_from_pkey failed"));

  // An ID that a key pair has is refused; a free one is taken.
  const std::string taken = "mine", free_id = "outside-cert";
  EXPECT_EQ(0, store_cert(outside.get(), nullptr, &taken));
  EXPECT_THAT(engine_log(), HasSubstr("Private keys with CKA_ID=\"mine\" already exist  "
                                      "(there are 1 of them)"));
  ASSERT_EQ(1, store_cert(outside.get(), &free_id, &free_id));
  std::vector<Listed> certs = list(KSTORE_OBJECT_TYPE_X509_CERTIFICATE);
  ASSERT_EQ(1u, certs.size());
  EXPECT_EQ(free_id, certs[0].id);
  EXPECT_EQ(free_id, certs[0].label);
  EXPECT_EQ(0, X509_cmp(outside.get(), certs[0].cert.get()));
  // Its key decodes into an engine key and checks the reference's signature on the token.
  EXPECT_EQ(1, X509_verify(certs[0].cert.get(), X509_get0_pubkey(certs[0].cert.get())));

  // A key pair cannot take an ID that only a certificate has.
  clear_log();
  EXPECT_FALSE(generate(free_id));
  EXPECT_THAT(engine_log(), HasSubstr("Certificates with CKA_ID=\"outside-cert\" already exist  "
                                      "(there are 1 of them)"));
  EXPECT_THAT(engine_log(), HasSubstr("We can't generate with such ID"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre("mine"));
}

TEST_F(StoreTest, RefusedItemsChangeNothing) {
  ASSERT_TRUE(generate("alpha"));
  ASSERT_TRUE(generate("beta"));
  Cert cert = self_signed(generate("gamma").get(), "gamma");
  ASSERT_TRUE(cert);

  const std::string alpha = "alpha", beta = "beta", label = "label", renamed = "renamed", fresh = "fresh";
  size_t len5 = 5, too_long = 9;
  KSTORE_ITEM none[] = {end_item()};
  KSTORE_ITEM id_fresh[] = {item(KSTORE_PARAM_KEY_ID, fresh), end_item()};
  KSTORE_ITEM two_ids[] = {item(KSTORE_PARAM_KEY_ID, alpha, &len5), item(KSTORE_PARAM_KEY_ID, beta), end_item()};
  KSTORE_ITEM label_param[] = {item(KSTORE_ATTR_FRIENDLYNAME, alpha), end_item()};
  KSTORE_ITEM length_beyond_value[] = {item(KSTORE_PARAM_KEY_ID, alpha, &too_long), end_item()};
  KSTORE_ITEM search_alpha[] = {item(KSTORE_ATTR_KEYID, alpha), end_item()};
  KSTORE_ITEM search_three[] = {item(KSTORE_ATTR_KEYID, alpha), item(KSTORE_ATTR_FRIENDLYNAME, alpha),
                                item(KSTORE_ATTR_KEYID, alpha), end_item()};
  KSTORE_ITEM search_param_code[] = {item(KSTORE_PARAM_KEY_ID, alpha), end_item()};
  KSTORE_ITEM modify_renamed[] = {item(KSTORE_ATTR_KEYID, renamed), end_item()};
  KSTORE_ITEM modify_five[] = {item(KSTORE_ATTR_KEYID, renamed), item(KSTORE_ATTR_KEYID, renamed),
                               item(KSTORE_ATTR_KEYID, renamed), item(KSTORE_ATTR_KEYID, renamed),
                               item(KSTORE_ATTR_KEYID, renamed), end_item()};
  KSTORE_ITEM keyid_attr[] = {item(KSTORE_ATTR_KEYID, label), end_item()};
  KSTORE_ITEM param_attr[] = {item(KSTORE_PARAM_KEY_ID, label), end_item()};
  KSTORE_ITEM bad_value[] = {{KSTORE_ATTR_KEYID, nullptr, 4, nullptr}, end_item()};

  KSTORE *s = store();
  struct Case {
    const char *what;
    std::function<int()> call;
  } cases[] = {
      {"delete without an ID", [&] { return KSTORE_delete_private_key(s, none, none); }},
      {"delete without parameters", [&] { return KSTORE_delete_public_key(s, none, nullptr); }},
      {"delete with two IDs", [&] { return KSTORE_delete_private_key(s, none, two_ids); }},
      {"delete with a label parameter", [&] { return KSTORE_delete_private_key(s, none, label_param); }},
      {"delete with a length beyond the value",
       [&] { return KSTORE_delete_private_key(s, none, length_beyond_value); }},
      {"modify without search items",
       [&] { return KSTORE_modify_private_key(s, none, nullptr, modify_renamed, nullptr, nullptr); }},
      {"modify with no search list",
       [&] { return KSTORE_modify_public_key(s, nullptr, nullptr, modify_renamed, nullptr, nullptr); }},
      {"modify with three search items",
       [&] { return KSTORE_modify_private_key(s, search_three, nullptr, modify_renamed, nullptr, nullptr); }},
      {"modify with five changes",
       [&] { return KSTORE_modify_private_key(s, search_alpha, nullptr, modify_five, nullptr, nullptr); }},
      {"modify searching by a parameter code",
       [&] { return KSTORE_modify_private_key(s, search_param_code, nullptr, modify_renamed, nullptr, nullptr); }},
      {"modify with a missing value",
       [&] { return KSTORE_modify_private_key(s, search_alpha, nullptr, bad_value, nullptr, nullptr); }},
      {"generate with a key-ID parameter as attribute",
       [&] { return KSTORE_generate_key(s, param_attr, id_fresh) != nullptr ? 1 : 0; }},
      {"generate with a label parameter", [&] { return KSTORE_generate_key(s, none, label_param) != nullptr ? 1 : 0; }},
      {"store with a key-ID attribute", [&] { return KSTORE_store_certificate(s, cert.get(), keyid_attr, none); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0, c.call());
    EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre("alpha", "beta", "gamma"));
    EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PUBLIC_KEY), ElementsAre("alpha", "beta", "gamma"));
    EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_X509_CERTIFICATE), IsEmpty());
  }

  // A delete without value_length takes the item's size.
  KSTORE_ITEM no_length[] = {item(KSTORE_PARAM_KEY_ID, alpha), end_item()};
  EXPECT_EQ(1, KSTORE_delete_private_key(s, none, no_length));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre("beta", "gamma"));
}

TEST_F(StoreTest, IdsAndLabelsKeepTheirRealLength) {
  const std::string with_zero("a\0b", 3);
  ASSERT_TRUE(generate(with_zero));
  ASSERT_TRUE(generate("a"));
  std::vector<Listed> keys = list(KSTORE_OBJECT_TYPE_PRIVATE_KEY);
  ASSERT_EQ(2u, keys.size());
  EXPECT_EQ(with_zero, keys[0].id);
  EXPECT_EQ(with_zero, keys[0].label);
  EXPECT_EQ("a", keys[1].id);
  EXPECT_EQ("a", keys[1].label);

  // The "already exists" record shows the whole ID.
  clear_log();
  EXPECT_FALSE(generate(with_zero));
  EXPECT_THAT(engine_log(), HasSubstr("Private keys with CKA_ID=\"a\\x00b\" already exist"));

  // Each key signs with its own private key, and deleting one leaves the other.
  const Bytes dgst = digest("zero");
  EXPECT_EQ(1, verify(keys[0].key.get(), sign(keys[0].key.get(), dgst), dgst));
  EXPECT_EQ(1, verify(keys[1].key.get(), sign(keys[1].key.get(), dgst), dgst));
  ASSERT_EQ(1, remove("a"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre(with_zero));
  ASSERT_EQ(1, remove(with_zero));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PUBLIC_KEY), IsEmpty());
}

TEST_F(StoreTest, ListingsPassOverBrokenObjects) {
  // Broken objects first, so that they come before the good ones in every listing.
  ASSERT_TRUE(generate("orphan"));
  ASSERT_TRUE(generate("long"));
  ASSERT_TRUE(generate("longer-id"));
  CK_SESSION_HANDLE h = token_session();
  // A private key without its public key.
  EXPECT_EQ(CKR_OK, functions()->C_DestroyObject(h, find_object(h, CKO_PUBLIC_KEY, "orphan")));
  // Certificates that are not one, or too large to be one.
  create_certificate_object(h, "junk", bytes_of("not a certificate"));
  create_certificate_object(h, "huge", Bytes(70000, 0x30));

  Pkey good1 = generate("good1");
  ASSERT_TRUE(good1);
  ASSERT_TRUE(generate("good2"));
  Cert cert = self_signed(good1.get(), "good1");
  ASSERT_TRUE(cert);
  ASSERT_EQ(1, store_cert(cert.get(), nullptr, nullptr));
  // A public key with an ID of 1100 bytes.
  std::string long_id(1100, 'L');
  CK_ATTRIBUTE set_id = {CKA_ID, long_id.data(), long_id.size()};
  EXPECT_EQ(CKR_OK, functions()->C_SetAttributeValue(h, find_object(h, CKO_PUBLIC_KEY, "long"), &set_id, 1));
  EXPECT_EQ(CKR_OK, functions()->C_CloseSession(h));

  clear_log();
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PRIVATE_KEY), ElementsAre("longer-id", "good1", "good2"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PUBLIC_KEY), ElementsAre("longer-id", "good1", "good2"));
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_X509_CERTIFICATE), ElementsAre("good1"));
  // orphan and long (private), long (public), junk and huge (certificates).
  EXPECT_EQ(5u, log_count("make_object_to_return failed"));
  EXPECT_THAT(engine_log(), HasSubstr("Wrong certificate length - 70000"));
  EXPECT_THAT(engine_log(), HasSubstr("d2i_X509 failed"));

  // The search for a key pair by its public value, unlike a listing, ends as a failure at the
  // public key whose ID cannot be read: its answer would be a guess.
  clear_log();
  EXPECT_EQ(0, store_cert(cert.get(), nullptr, nullptr));
  EXPECT_THAT(engine_log(), HasSubstr("C_GetAttributeValue failed - CKR_BUFFER_TOO_SMALL"));
  EXPECT_THAT(engine_log(), HasSubstr("make_id_from_pub_value failed"));

  // An ID buffer too small for an ID passes that object over, not the rest; a label buffer too
  // small reports the label empty.
  char label[4], id[5];
  size_t label_len = 99, id_len = 0;
  KSTORE_ITEM attrs[] = {{KSTORE_ATTR_FRIENDLYNAME, label, sizeof(label), &label_len},
                         {KSTORE_ATTR_KEYID, id, sizeof(id), &id_len},
                         end_item()};
  void *handle = KSTORE_list_public_key_start(store(), attrs, nullptr);
  ASSERT_NE(nullptr, handle);
  std::vector<std::string> seen;
  for (;;) {
    Pkey key(KSTORE_list_public_key_next(store(), handle));
    if (!key) break;
    seen.emplace_back(id, id_len);
    EXPECT_EQ(0u, label_len);
    EXPECT_EQ(std::string(4, '\0'), std::string(label, sizeof(label)));
  }
  EXPECT_EQ(1, KSTORE_list_public_key_end(store(), handle));
  EXPECT_THAT(seen, ElementsAre("good1", "good2"));
}

TEST_F(StoreTest, PrivateKeyListingSearchesThePublicKeysOnce) {
  std::vector<Pkey> made;
  const std::vector<std::string> names = {"k0", "k1", "k2", "k3", "k4", "k5"};
  for (size_t i = 0; i < 2; ++i) made.push_back(generate(names[i]));
  CK_FUNCTION_LIST counting = *functions();
  real_find_objects_init = counting.C_FindObjectsInit;
  counting.C_FindObjectsInit = counting_find_objects_init;
  ASSERT_EQ(1, ctrl(engine(), "SET_FUNCTION_LIST", 0, &counting));
  // Searches of one listing of every private key.
  auto searches = [&](std::vector<Listed> *keys) {
    find_objects_inits = 0;
    *keys = list(KSTORE_OBJECT_TYPE_PRIVATE_KEY);
    return find_objects_inits;
  };
  std::vector<Listed> keys;
  const int with_two = searches(&keys);
  ASSERT_EQ(2u, keys.size());
  for (size_t i = 2; i < names.size(); ++i) made.push_back(generate(names[i]));
  EXPECT_EQ(with_two, searches(&keys)) << "a search per listed key";
  ASSERT_EQ(names.size(), keys.size());
  // Each key carries the public half of its own pair and signs on the token.
  const Bytes dgst = digest("listed");
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(made[i]) << names[i];
    EXPECT_EQ(names[i], keys[i].id);
    EXPECT_EQ(1, EVP_PKEY_eq(made[i].get(), keys[i].key.get())) << names[i];
    EXPECT_EQ(1, verify(made[i].get(), sign(keys[i].key.get(), dgst), dgst)) << names[i];
  }
  ASSERT_EQ(1, ctrl(engine(), "SET_FUNCTION_LIST", 0, functions()));
}

// A listing limited to one ID (the core library's lookups) that found one object takes it again
// without a search; what it takes follows the token: an object another application renamed or
// destroyed is searched for again, and found as it is now.
TEST_F(StoreTest, ObjectFoundAloneByIdFollowsTheToken) {
  Pkey first = generate("alone");
  ASSERT_TRUE(first);
  ASSERT_TRUE(generate("other"));
  CK_FUNCTION_LIST counting = *functions();
  real_find_objects_init = counting.C_FindObjectsInit;
  counting.C_FindObjectsInit = counting_find_objects_init;
  ASSERT_EQ(1, ctrl(engine(), "SET_FUNCTION_LIST", 0, &counting));
  // The private keys an ID-limited listing gives, and the searches it made.
  auto lookup = [&](const std::string &id, int *searches) {
    char found_id[1024];
    size_t found_len = 0;
    KSTORE_ITEM attrs[] = {{KSTORE_ATTR_KEYID, found_id, sizeof(found_id), &found_len}, end_item()};
    KSTORE_ITEM params[] = {item(KSTORE_PARAM_KEY_ID, id), end_item()};
    find_objects_inits = 0;
    std::vector<Pkey> keys;
    void *handle = KSTORE_list_private_key_start(store(), attrs, params);
    EXPECT_NE(nullptr, handle);
    while (handle != nullptr) {
      Pkey key(KSTORE_list_private_key_next(store(), handle));
      if (!key) break;
      EXPECT_EQ(id, std::string(found_id, found_len));
      keys.push_back(std::move(key));
    }
    EXPECT_EQ(1, KSTORE_list_private_key_end(store(), handle));
    *searches = find_objects_inits;
    return keys;
  };
  int searches = 0;
  std::vector<Pkey> keys = lookup("alone", &searches);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(1, EVP_PKEY_eq(first.get(), keys[0].get()));
  const int first_searches = searches;
  keys = lookup("alone", &searches);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(1, EVP_PKEY_eq(first.get(), keys[0].get()));
  EXPECT_GT(first_searches, 0);
  EXPECT_EQ(0, searches) << "the object found alone is searched for again";
  const Bytes dgst = digest("alone");
  EXPECT_EQ(1, verify(first.get(), sign(keys[0].get(), dgst), dgst));

  // Another application renames the pair: the old ID finds nothing, the new one the pair.
  CK_SESSION_HANDLE h = token_session();
  std::string renamed = "renamed";
  CK_ATTRIBUTE set_id = {CKA_ID, renamed.data(), renamed.size()};
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
    ASSERT_EQ(CKR_OK, functions()->C_SetAttributeValue(h, find_object(h, cls, "alone"), &set_id, 1));
  EXPECT_TRUE(lookup("alone", &searches).empty());
  keys = lookup("renamed", &searches);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(1, EVP_PKEY_eq(first.get(), keys[0].get()));
  // ... and destroys it: nothing is found, the other pair still is.
  ASSERT_TRUE(lookup("other", &searches).size() == 1);
  ASSERT_EQ(CKR_OK, functions()->C_DestroyObject(h, find_object(h, CKO_PRIVATE_KEY, "renamed")));
  EXPECT_TRUE(lookup("renamed", &searches).empty());
  EXPECT_EQ(1u, lookup("other", &searches).size());
  EXPECT_EQ(CKR_OK, functions()->C_CloseSession(h));
  ASSERT_EQ(1, ctrl(engine(), "SET_FUNCTION_LIST", 0, functions()));
}

TEST_F(StoreTest, KeyPairWithoutAnId) {
  // The pair is made with an empty ID and label, but no private key can be built for it: keys
  // are found again by their ID.
  KSTORE_ITEM none[] = {end_item()};
  clear_log();
  EXPECT_EQ(nullptr, KSTORE_generate_key(store(), none, none));
  EXPECT_THAT(engine_log(), HasSubstr("make_pkey_by_priv_key_handle failed"));
  std::vector<Listed> pubs = list(KSTORE_OBJECT_TYPE_PUBLIC_KEY);
  ASSERT_EQ(1u, pubs.size());
  EXPECT_EQ("", pubs[0].id);
  EXPECT_EQ("", pubs[0].label);
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_PRIVATE_KEY), IsEmpty());
  // A second one is not refused: an empty ID is not checked.
  EXPECT_EQ(nullptr, KSTORE_generate_key(store(), none, none));
  EXPECT_EQ(2u, list(KSTORE_OBJECT_TYPE_PUBLIC_KEY).size());
}

TEST_F(StoreTest, EmptyListingsNestedListingsAndGet) {
  clear_log();
  EXPECT_THAT(ids(KSTORE_OBJECT_TYPE_X509_CERTIFICATE), IsEmpty());
  EXPECT_THAT(engine_log(), HasSubstr("No such objects"));
  EXPECT_THAT(engine_log(), HasSubstr("gost_store_list_end:PASSED"));

  for (const char *id : {"k1", "k2", "k3"}) {
    Pkey key = generate(id);
    ASSERT_TRUE(key);
    if (std::string(id) != "k2") {
      Cert cert = self_signed(key.get(), id);
      ASSERT_EQ(1, store_cert(cert.get(), nullptr, nullptr));
    }
  }
  // The core library's key listing looks up each key's certificate while it is open.
  char label[1024], id[1024];
  size_t label_len = 0, id_len = 0;
  KSTORE_ITEM attrs[] = {{KSTORE_ATTR_FRIENDLYNAME, label, sizeof(label), &label_len},
                         {KSTORE_ATTR_KEYID, id, sizeof(id), &id_len},
                         end_item()};
  KSTORE_ITEM params[] = {end_item()};
  void *handle = KSTORE_list_private_key_start(store(), attrs, params);
  ASSERT_NE(nullptr, handle);
  std::vector<std::string> with_cert;
  for (;;) {
    Pkey key(KSTORE_list_private_key_next(store(), handle));
    if (!key) break;
    const std::string key_id(id, id_len);
    for (const Listed &c : list(KSTORE_OBJECT_TYPE_X509_CERTIFICATE))
      if (c.id == key_id) with_cert.push_back(key_id);
  }
  EXPECT_EQ(1, KSTORE_list_private_key_end(store(), handle));
  EXPECT_THAT(with_cert, ElementsAre("k1", "k3"));

  // Get gives the first object of the class, whatever its attributes hold.
  const std::string wanted = "k3";
  KSTORE_ITEM get_attrs[] = {item(KSTORE_ATTR_KEYID, wanted), end_item()};
  Pkey first(KSTORE_get_private_key(store(), get_attrs, params));
  ASSERT_TRUE(first);
  EXPECT_EQ(1, EVP_PKEY_eq(first.get(), list(KSTORE_OBJECT_TYPE_PUBLIC_KEY)[0].key.get()));
  Cert first_cert(KSTORE_get_certificate(store(), nullptr, nullptr));
  EXPECT_TRUE(first_cert);
}

TEST_F(StoreTest, StoreObjectsAndTheMethodTable) {
  // Only gostcard instances hand out the table.
  EXPECT_EQ(nullptr, KSTORE_new_engine(nullptr));
  ENGINE *other = ENGINE_new();
  ASSERT_TRUE(ENGINE_set_id(other, "not-gostcard"));
  EXPECT_EQ(nullptr, KSTORE_new_engine(other));
  ENGINE_free(other);

  const KSTORE_METHOD *meth = KSTORE_get0_method(store());
  ASSERT_NE(nullptr, meth);
  EXPECT_STREQ("PKCS11 OpenSSL store interface", meth->name);
  EXPECT_EQ(nullptr, meth->revoke_object);
  EXPECT_EQ(nullptr, meth->update_store);
  EXPECT_EQ(0, meth->list_object_endp(store(), nullptr));

  // Object types each operation does not serve.
  const std::string id = "typed";
  KSTORE_ITEM params[] = {item(KSTORE_PARAM_KEY_ID, id), end_item()};
  clear_log();
  EXPECT_EQ(nullptr, meth->generate_object(store(), KSTORE_OBJECT_TYPE_PUBLIC_KEY, nullptr, params));
  EXPECT_EQ(nullptr, meth->list_object_start(store(), 2, nullptr, nullptr));
  EXPECT_EQ(0, meth->delete_object(store(), 6, nullptr, params));
  Pkey key = generate("typed");
  ASSERT_TRUE(key);
  KSTORE_OBJECT object = {KSTORE_OBJECT_TYPE_PRIVATE_KEY, {nullptr}};
  object.data.key = key.get();
  EXPECT_EQ(0, meth->store_object(store(), KSTORE_OBJECT_TYPE_PRIVATE_KEY, &object, nullptr, nullptr));
  EXPECT_EQ(4u, log_count("Unsupported store object type"));
  EXPECT_EQ(1, meth->list_object_end(store(), nullptr));

  // A store made on the bare table has no instance to work with.
  KSTORE *bare = KSTORE_new_method(meth);
  ASSERT_NE(nullptr, bare);
  EXPECT_EQ(nullptr, KSTORE_generate_key(bare, nullptr, params));
  EXPECT_EQ(nullptr, KSTORE_list_private_key_start(bare, nullptr, nullptr));
  EXPECT_EQ(0, KSTORE_list_private_key_end(bare, nullptr));
  KSTORE_free(bare);
}

// Listing the same objects again serves what the instance kept of them: the public half of a
// private key found in the same session and a certificate of the same bytes. What it serves
// follows the token: a key pair made again under the same ID, and a certificate another
// application replaced, are listed as they are now.
TEST_F(StoreTest, KeptObjectsFollowTheToken) {
  Pkey first = generate("kept");
  ASSERT_TRUE(first);
  std::vector<Listed> keys = list(KSTORE_OBJECT_TYPE_PRIVATE_KEY);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(1, EVP_PKEY_eq(first.get(), keys[0].key.get()));
  clear_log();
  keys = list(KSTORE_OBJECT_TYPE_PRIVATE_KEY);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(1, EVP_PKEY_eq(first.get(), keys[0].key.get()));
  EXPECT_THAT(engine_log(), Not(HasSubstr("get_pub_key_value_and_sign_oid_and_hash_oid_by_id")));
  const Bytes dgst = digest("kept");
  EXPECT_EQ(1, verify(first.get(), sign(keys[0].key.get(), dgst), dgst));

  // The pair made again by this instance under the same ID.
  ASSERT_EQ(1, remove("kept"));
  Pkey second = generate("kept");
  ASSERT_TRUE(second);
  ASSERT_NE(1, EVP_PKEY_eq(first.get(), second.get()));
  keys = list(KSTORE_OBJECT_TYPE_PRIVATE_KEY);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(1, EVP_PKEY_eq(second.get(), keys[0].key.get()));
  EXPECT_EQ(1, verify(second.get(), sign(keys[0].key.get(), dgst), dgst));

  // A certificate listed twice, then replaced by another application under the same ID.
  Cert old_cert = self_signed(second.get(), "old");
  Cert new_cert = self_signed(second.get(), "new");
  ASSERT_TRUE(old_cert && new_cert);
  ASSERT_EQ(1, store_cert(old_cert.get(), &kCertLabel, nullptr));
  for (int round = 0; round < 2; ++round) {
    std::vector<Listed> certs = list(KSTORE_OBJECT_TYPE_X509_CERTIFICATE);
    ASSERT_EQ(1u, certs.size());
    EXPECT_EQ(0, X509_cmp(old_cert.get(), certs[0].cert.get()));
  }
  CK_SESSION_HANDLE h = token_session();
  ASSERT_EQ(CKR_OK, functions()->C_DestroyObject(h, find_object(h, CKO_CERTIFICATE, "kept")));
  unsigned char *der = nullptr;
  const int der_len = i2d_X509(new_cert.get(), &der);
  ASSERT_GT(der_len, 0);
  create_certificate_object(h, "kept", Bytes(der, der + der_len));
  OPENSSL_free(der);
  EXPECT_EQ(CKR_OK, functions()->C_CloseSession(h));
  std::vector<Listed> certs = list(KSTORE_OBJECT_TYPE_X509_CERTIFICATE);
  ASSERT_EQ(1u, certs.size());
  EXPECT_EQ(0, X509_cmp(new_cert.get(), certs[0].cert.get()));
}

}  // namespace
}  // namespace gostcard_test
