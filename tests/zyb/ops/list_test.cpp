// Discovery on the token: the crypto scopes of the configuration (token slots and CSPs of the
// CryptoAPI stand-in), the keys of a scope with their certificates' texts, and the certificates of
// a scope that belong to a key.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "ops_util.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace opstest;

namespace {

// The keys of a scope by id (the token holds other tests' keys too).
struct KeyView {
  zyb_crypto_info *info;
  std::string subject, issuer, valid_from, valid_to, serial;
};
std::map<std::string, KeyView> by_id(const zyb_key_info *keys, uint32_t count) {
  std::map<std::string, KeyView> out;
  for (uint32_t i = 0; i < count; ++i)
    out[utf8(keys[i].id)] = {keys[i].info,           utf8(keys[i].subject),
                             utf8(keys[i].issuer),   utf8(keys[i].valid_from),
                             utf8(keys[i].valid_to), utf8(keys[i].serial_number)};
  return out;
}

class Discovery : public OpsFixture {
 protected:
  void TearDown() override { softgost::reset_controls(); }
};

TEST_F(Discovery, KeysOfAScopeWithTheirCertificateTexts) {
  const std::string a = key_id("a"), b = key_id("b"), c = key_id("c");
  ASSERT_FALSE(key_with_certificate(0, a, "/C=RU/CN=Key A").empty());
  ASSERT_FALSE(generate_key(0, b).empty());
  ASSERT_FALSE(key_with_certificate(1, c, "/CN=Key C", "0x0C").empty());

  zyb_key_info *keys = nullptr;
  uint32_t count = 99;
  ASSERT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/0", kPin, &keys, &count));
  auto view = by_id(keys, count);
  ASSERT_EQ(1u, view.count(a));
  ASSERT_EQ(1u, view.count(b));
  EXPECT_EQ(0u, view.count(c)) << "keys of another slot";
  EXPECT_EQ("countryName = RU\ncommonName = Key A", view[a].subject);
  EXPECT_EQ("commonName = Ops Test CA", view[a].issuer);
  EXPECT_EQ("0A", view[a].serial);
  EXPECT_THAT(view[a].valid_to, HasSubstr("GMT"));
  for (const std::string *t :
       {&view[b].subject, &view[b].issuer, &view[b].valid_from, &view[b].valid_to, &view[b].serial})
    EXPECT_EQ("(null)", *t) << "a key without a certificate";
  zyb_crypto_info *info = view[a].info;
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(info, view[b].info);
  // The info record is an allocation of its own: it outlives the key array.
  std::vector<zyb_wchar_t *> texts;
  for (uint32_t i = 0; i < count; ++i)
    for (zyb_wchar_t *t :
         {keys[i].id, keys[i].subject, keys[i].issuer, keys[i].valid_from, keys[i].valid_to, keys[i].serial_number})
      texts.push_back(t);
  zyb_free(reinterpret_cast<void **>(&keys));
  EXPECT_EQ("0", utf8(info->num));
  EXPECT_EQ("soft", utf8(info->alias));
  EXPECT_EQ("pkcs11", utf8(info->type));
  EXPECT_EQ("softgost slot 0", utf8(info->description));
  for (zyb_wchar_t *t : texts) free_text(t);
  free_info_texts(*info);
  zyb_free(reinterpret_cast<void **>(&info));
}

TEST_F(Discovery, NegativeSlotGathersTheKeysOfEverySlot) {
  const std::string a = key_id("a"), c = key_id("c");
  ASSERT_FALSE(generate_key(0, a).empty());
  ASSERT_FALSE(key_with_certificate(1, c, "/CN=Key C").empty());
  zyb_key_info *keys = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/-1", kPin, &keys, &count));
  auto view = by_id(keys, count);
  ASSERT_EQ(1u, view.count(a));
  ASSERT_EQ(1u, view.count(c));
  EXPECT_EQ("0", utf8(view[a].info->num));
  EXPECT_EQ("1", utf8(view[c].info->num));
  EXPECT_EQ("commonName = Key C", view[c].subject);
  free_keys(keys, count);
}

// ---------------------------------------------------------------------------------------------
// A negative slot tries the one PIN on every token: tokens that refuse it are passed over, and a
// token one wrong try away from locking, or locked, is never tried.

class OtherTokens : public Discovery {
 protected:
  void SetUp() override {
    Discovery::SetUp();
    ASSERT_TRUE(token_.loaded());
    CK_RV rv = token_->C_Initialize(nullptr);
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) << rv;
  }
  void TearDown() override {
    // Every token back to the stand's user PIN and a fresh retry count.
    for (CK_SLOT_ID slot = 0; slot < softgost::kSlotCount; ++slot) {
      logout(slot);
      EXPECT_TRUE(so_sets_user_pin(slot, kUserPin)) << slot;
    }
    Discovery::TearDown();
  }

  // Ends the library's login on a slot, so that its next use tries the PIN again.
  static void logout(CK_SLOT_ID slot) { zyb_p11_logout(u16("soft/" + std::to_string(slot)).c_str()); }

  // The SO gives the token a new user PIN (C_InitPIN), which also clears its retry count.
  bool so_sets_user_pin(CK_SLOT_ID slot, const std::string &pin) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (token_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return false;
    bool ok = token_->C_Login(s, CKU_SO, (CK_UTF8CHAR_PTR)kSoPin, strlen(kSoPin)) == CKR_OK &&
              token_->C_InitPIN(s, (CK_UTF8CHAR_PTR)pin.data(), pin.size()) == CKR_OK;
    token_->C_Logout(s);
    token_->C_CloseSession(s);
    return ok;
  }

  // `n` wrong user-PIN tries at C_Login.
  void wrong_tries(CK_SLOT_ID slot, int n) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, token_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    for (int i = 0; i < n; ++i) token_->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "wrong-PIN", 9);
    token_->C_CloseSession(s);
  }

  // The token's user-PIN state flags.
  CK_FLAGS pin_state(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    if (token_->C_GetTokenInfo(slot, &info) != CKR_OK) return ~CK_FLAGS(0);
    return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  }

  softgost::Module token_;
};

TEST_F(OtherTokens, TokensThatRefuseOrMustNotBeTriedArePassedOver) {
  const std::string k0 = key_id("k0"), k1 = key_id("k1"), k2 = key_id("k2");
  ASSERT_FALSE(generate_key(0, k0).empty());
  ASSERT_FALSE(generate_key(1, k1).empty());
  ASSERT_FALSE(generate_key(2, k2).empty());
  const CK_FLAGS kLow = CKF_USER_PIN_COUNT_LOW, kFinal = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
  struct Case {
    const char *what;
    const char *slot2_pin;  // user PIN of slot 2's token
    int slot2_wrong_tries;  // made before the listing
    CK_FLAGS slot2_after;   // its PIN state after the listing
  };
  const Case cases[] = {
      {"slot 2 has another PIN", "other-PIN-2", 0, kLow},
      {"the next wrong try locks slot 2", "other-PIN-2", 9, kFinal},
      {"slot 2 is locked (the PIN given is its own)", kUserPin, 10, CKF_USER_PIN_LOCKED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (CK_SLOT_ID slot = 0; slot < softgost::kSlotCount; ++slot) logout(slot);
    ASSERT_TRUE(so_sets_user_pin(2, c.slot2_pin));
    wrong_tries(2, c.slot2_wrong_tries);
    const size_t engine_log_before = read_file(stand().dir + "/logs/engine.log").size();
    zyb_key_info *keys = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/-1", kPin, &keys, &count));
    auto view = by_id(keys, count);
    EXPECT_EQ(1u, view.count(k0));
    EXPECT_EQ(1u, view.count(k1));
    EXPECT_EQ(0u, view.count(k2));
    free_keys(keys, count);
    EXPECT_EQ(c.slot2_after, pin_state(2));
    EXPECT_THAT(read_file(stand().dir + "/logs/engine.log").substr(engine_log_before),
                Not(HasSubstr("CKR_PIN_LOCKED")));
  }
  EXPECT_THAT(log_text(), HasSubstr("ERROR keys of slot 2 are not listed: 160"));
  EXPECT_THAT(log_text(), HasSubstr("ERROR slot 2: the user PIN is locked, or its next wrong try locks it"));

  // Named by its slot, a token one try away from locking is tried: with its own PIN it opens, and
  // the count starts again.
  ASSERT_TRUE(so_sets_user_pin(2, "other-PIN-2"));
  wrong_tries(2, 9);
  zyb_key_info *keys = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/2", u"other-PIN-2", &keys, &count));
  EXPECT_EQ(1u, by_id(keys, count).count(k2));
  free_keys(keys, count);
  EXPECT_EQ(0u, pin_state(2));
}

TEST_F(OtherTokens, NoTokenTakesThePin) {
  for (CK_SLOT_ID slot = 0; slot < softgost::kSlotCount; ++slot) {
    logout(slot);
    ASSERT_TRUE(so_sets_user_pin(slot, "other-PIN-" + std::to_string(slot)));
  }
  wrong_tries(3, 10);
  zyb_key_info *keys = reinterpret_cast<zyb_key_info *>(this);
  uint32_t count = 5;
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, zyb_get_list_keys(u"soft/-1", kPin, &keys, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(reinterpret_cast<zyb_key_info *>(this), keys) << "nothing handed out on failure";
  for (CK_SLOT_ID slot = 0; slot < 3; ++slot) EXPECT_EQ(CKF_USER_PIN_COUNT_LOW, pin_state(slot)) << slot;
}

TEST_F(Discovery, KeyListingResults) {
  zyb_key_info *keys = reinterpret_cast<zyb_key_info *>(this);
  uint32_t count = 5;
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_list_keys(u"soft/3", u"", &keys, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_list_keys(u"soft/3", nullptr, &keys, &count));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_list_keys(nullptr, kPin, &keys, &count));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_list_keys(u"soft/3", kPin, nullptr, &count));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_list_keys(u"soft/3", kPin, &keys, nullptr));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_get_list_keys(u"nosuch/0", kPin, &keys, &count));
  count = 5;
  zyb_p11_logout(u"soft/3");  // a wrong PIN reaches the token only when the slot is logged out
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT, zyb_get_list_keys(u"soft/3", u"00000000", &keys, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(reinterpret_cast<zyb_key_info *>(this), keys) << "nothing handed out on failure";
  // A scope without keys.
  ASSERT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/3", kPin, &keys, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(nullptr, keys);
}

TEST_F(Discovery, CertificatesThatBelongToAKey) {
  // A certificate under a key id that no key has (a long one), then a key with a certificate.
  X509 *ca = nullptr;
  ASSERT_EQ(ZYB_OK, zyb_load_x509_from_file(stand().ca_cert.c_str(), ZYB_X509_FORMAT_PEM, &ca));
  const std::string orphan = key_id("orphan_with_a_much_longer_key_id_than_the_next_one");
  ASSERT_EQ(ZYB_OK, zyb_set_x509(u16("soft/1/" + orphan).c_str(), kPin, ca));
  zyb_free_x509(&ca);
  const std::string d = key_id("d");
  ASSERT_FALSE(key_with_certificate(1, d, "/CN=Key D", "-0x0102").empty());

  zyb_cert_info *certs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ZYB_OK, zyb_get_list_certs(u"soft/1", &certs, &count));
  std::map<std::string, const zyb_cert_info *> view;
  for (uint32_t i = 0; i < count; ++i) view[utf8(certs[i].id)] = &certs[i];
  EXPECT_EQ(0u, view.count(orphan)) << "no public key has its key id";
  ASSERT_EQ(1u, view.count(d)) << "listed with exactly its own key id";
  EXPECT_EQ("commonName = Key D", utf8(view[d]->subject));
  EXPECT_EQ("commonName = Ops Test CA", utf8(view[d]->issuer));
  EXPECT_EQ(" (Negative)01:02", utf8(view[d]->serial_number));
  EXPECT_THAT(utf8(view[d]->valid_from), HasSubstr("GMT"));
  for (uint32_t i = 0; i < count; ++i)
    for (zyb_wchar_t *t : {certs[i].id, certs[i].subject, certs[i].issuer, certs[i].valid_from, certs[i].valid_to,
                           certs[i].serial_number})
      free_text(t);
  zyb_free(reinterpret_cast<void **>(&certs));

  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_list_certs(nullptr, &certs, &count));
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_list_certs(u"soft/1", nullptr, &count));
  EXPECT_EQ(ZYB_ERR_CONTAINER_NOT_FOUND, zyb_get_list_certs(u"nosuch/1", &certs, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(nullptr, certs);
}

// Token searches (C_FindObjectsInit) of the listings, counted by p11count.so: a module that counts
// the calls made to it and passes them on to softgost.so beside it, named in the configuration in
// place of the token's module.
class CountedDiscovery : public Discovery {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stand().ready);
    counter_path_ = softgost::module_path().substr(0, softgost::module_path().rfind('/') + 1) + "p11count.so";
    const std::string cfg = path("counted.cfg");
    write_file(cfg,
               "log: { level = \"DEBUG\"; };\nparams = (\n"
               "  { name = \"Soft token\"; alias = \"soft\"; type = \"pkcs11\"; lib_linux = \"" +
                   counter_path_ + "\"; }\n);\n");
    ASSERT_EQ(ZYB_OK, zyb_create(cfg.c_str(), (stand().dir + "/logs").c_str(), 0));
  }
  // C_FindObjectsInit calls so far (-1 when the counting module is not loaded).
  long searches() const {
    void *h = dlopen(counter_path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return -1;
    using functions_fn = size_t (*)();
    using name_fn = const char *(*)(size_t);
    using read_fn = void (*)(unsigned long *, size_t);
    auto functions = reinterpret_cast<functions_fn>(dlsym(h, "p11count_functions"));
    auto name = reinterpret_cast<name_fn>(dlsym(h, "p11count_name"));
    auto read = reinterpret_cast<read_fn>(dlsym(h, "p11count_read"));
    long found = -1;
    if (functions != nullptr && name != nullptr && read != nullptr) {
      std::vector<unsigned long> counts(functions());
      read(counts.data(), counts.size());
      for (size_t i = 0; i < counts.size(); ++i)
        if (strcmp(name(i), "C_FindObjectsInit") == 0) found = static_cast<long>(counts[i]);
    }
    dlclose(h);
    return found;
  }
  // Searches of one zyb_get_list_keys and one zyb_get_list_certs of slot 2, and what they listed
  // (key id, then the subject of its certificate).
  std::pair<long, long> listing_searches(std::map<std::string, std::string> *keys,
                                         std::map<std::string, std::string> *certs) {
    long before = searches();
    zyb_key_info *key_array = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/2", kPin, &key_array, &count));
    const long key_searches = searches() - before;
    for (auto &[id, view] : by_id(key_array, count)) (*keys)[id] = view.subject;
    free_keys(key_array, count);
    before = searches();
    zyb_cert_info *cert_array = nullptr;
    EXPECT_EQ(ZYB_OK, zyb_get_list_certs(u"soft/2", &cert_array, &count));
    const long cert_searches = searches() - before;
    for (uint32_t i = 0; i < count; ++i) {
      (*certs)[utf8(cert_array[i].id)] = utf8(cert_array[i].subject);
      for (zyb_wchar_t *t : {cert_array[i].id, cert_array[i].subject, cert_array[i].issuer, cert_array[i].valid_from,
                             cert_array[i].valid_to, cert_array[i].serial_number})
        free_text(t);
    }
    zyb_free(reinterpret_cast<void **>(&cert_array));
    return {key_searches, cert_searches};
  }
  static void free_keys(zyb_key_info *keys, uint32_t count) {
    zyb_crypto_info *info = count > 0 ? keys[0].info : nullptr;
    for (uint32_t i = 0; i < count; ++i)
      for (zyb_wchar_t *t :
           {keys[i].id, keys[i].subject, keys[i].issuer, keys[i].valid_from, keys[i].valid_to, keys[i].serial_number})
        free_text(t);
    zyb_free(reinterpret_cast<void **>(&keys));
    if (info != nullptr) {
      free_info_texts(*info);
      zyb_free(reinterpret_cast<void **>(&info));
    }
  }

  std::string counter_path_;
};

TEST_F(CountedDiscovery, ListingsSearchTheTokenAsOftenWhateverItsNumberOfKeys) {
  ASSERT_FALSE(key_with_certificate(2, key_id("a"), "/CN=Counted a").empty());
  std::map<std::string, std::string> keys, certs;
  const std::pair<long, long> few = listing_searches(&keys, &certs);
  ASSERT_GT(few.first, 0) << "the listing went through the counting module";
  // Three more keys with certificates, and one without.
  for (const char *name : {"b", "c", "d"})
    ASSERT_FALSE(key_with_certificate(2, key_id(name), std::string("/CN=Counted ") + name).empty());
  ASSERT_FALSE(generate_key(2, key_id("e")).empty());
  keys.clear();
  certs.clear();
  const std::pair<long, long> more = listing_searches(&keys, &certs);
  EXPECT_EQ(few.first, more.first) << "zyb_get_list_keys: searches per key";
  EXPECT_EQ(few.second, more.second) << "zyb_get_list_certs: searches per certificate";
  for (const char *name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(std::string("commonName = Counted ") + name, keys[key_id(name)]) << name;
    EXPECT_EQ(std::string("commonName = Counted ") + name, certs[key_id(name)]) << name;
  }
  ASSERT_EQ(1u, keys.count(key_id("e")));
  EXPECT_EQ("(null)", keys[key_id("e")]) << "a key without a certificate";
  EXPECT_EQ(0u, certs.count(key_id("e")));
}

// ---------------------------------------------------------------------------------------------
// Crypto scopes of the configuration, with the CryptoAPI stand-in's providers.

class Scopes : public OpsFixture {
 protected:
  void SetUp() override {
    OpsFixture::SetUp();
    // The core library finds CryptoAPI by the bare library name: loaded here first, that name
    // means the stand-in.
    ASSERT_NE(nullptr, dlopen(ZYBCAPI_PATH, RTLD_NOW | RTLD_GLOBAL)) << dlerror();
    const std::string table = path("providers-" + key_id("table"));
    write_file(table,
               "75|Stand-in GOST CSP|Stand-in GOST CSP 2.0\n"
               "75|Infotecs Cryptographic Service Provider|Infotecs Cryptographic Service Provider 4\n");
    setenv("ZYB_CAPI_PROVIDERS", table.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZYB_CAPI_PROVIDERS");
    softgost::reset_controls();
    // Slot 3 had its token taken out: as with a reader, its return is an event, so that a later
    // test of this process starts the slot afresh.
    softgost::queue_slot_event(3);
  }
  void configure(const std::string &records) {
    const std::string cfg = path("scopes-" + key_id("cfg") + ".cfg");
    write_file(cfg, "log: { level = \"DEBUG\"; };\nparams = (\n" + records + ");\n");
    ASSERT_EQ(ZYB_OK, zyb_create(cfg.c_str(), (stand().dir + "/logs").c_str(), 0));
  }
  static std::string soft_record(const std::string &alias, const std::string &lib) {
    return "{ name = \"Soft token\"; alias = \"" + alias + "\"; type = \"pkcs11\"; lib_linux = \"" + lib + "\"; }";
  }
  static std::string capi_record(const std::string &alias, const std::string &provider) {
    return "{ name = \"CSP\"; alias = \"" + alias + "\"; type = \"capi\"; provider_name = \"" + provider +
           "\"; provider_num = \"75\"; }";
  }
  static std::vector<std::string> describe(const zyb_crypto_info *infos, uint32_t count) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i)
      out.push_back(utf8(infos[i].alias) + "|" + utf8(infos[i].type) + "|" + utf8(infos[i].num) + "|" +
                    utf8(infos[i].description));
    return out;
  }
  static void free_infos(zyb_crypto_info *&infos, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) free_info_texts(infos[i]);
    zyb_free(reinterpret_cast<void **>(&infos));
  }
};

TEST_F(Scopes, SlotsWithTokensAndAcquirableProviders) {
  configure(soft_record("soft", softgost::module_path()) + ",\n" + soft_record("gone", "/nonexistent/libnone.so") +
            ",\n" + capi_record("csp", "Stand-in GOST CSP") + ",\n" + capi_record("absent", "Missing CSP") + "\n");
  ASSERT_TRUE(softgost::set_slot_description(1, "my  slot"));
  ASSERT_TRUE(softgost::set_token_present(3, false));
  zyb_crypto_info *infos = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ZYB_OK, zyb_get_list_info(&infos, &count));
  EXPECT_EQ((std::vector<std::string>{"soft|pkcs11|0|softgost slot 0", "soft|pkcs11|1|my  slot",
                                      "soft|pkcs11|2|softgost slot 2", "csp|capi|75|(null)"}),
            describe(infos, count));
  ASSERT_EQ(4u, count);
  EXPECT_EQ("Soft token", utf8(infos[0].name));
  EXPECT_EQ(softgost::module_path(), utf8(infos[0].path));
  const std::string serial = utf8(infos[0].serial_number);
  ASSERT_FALSE(serial.empty());
  EXPECT_NE(' ', serial.back());
  EXPECT_EQ("Stand-in GOST CSP", utf8(infos[3].path));
  EXPECT_EQ(nullptr, infos[3].serial_number);
  free_infos(infos, count);
  EXPECT_EQ(ZYB_ERR_PARAM, zyb_get_list_info(nullptr, &count));
  EXPECT_EQ(0u, count);
}

TEST_F(Scopes, FailingSlotListFailsTheWholeListing) {
  configure(soft_record("soft", softgost::module_path()) + ",\n" + capi_record("csp", "Stand-in GOST CSP") + "\n");
  ASSERT_TRUE(softgost::fail_get_slot_list(CKR_DEVICE_ERROR));
  zyb_crypto_info *infos = nullptr;
  uint32_t count = 7;
  EXPECT_EQ(static_cast<int>(CKR_DEVICE_ERROR), zyb_get_list_info(&infos, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(nullptr, infos);
  // A slot whose token information cannot be read is left out without an error.
  ASSERT_TRUE(softgost::reset_controls());
  ASSERT_TRUE(softgost::fail_get_token_info(CKR_DEVICE_ERROR));
  ASSERT_EQ(ZYB_OK, zyb_get_list_info(&infos, &count));
  EXPECT_EQ((std::vector<std::string>{"csp|capi|75|(null)"}), describe(infos, count));
  free_infos(infos, count);
}

// The VipNet provider marks the process for good: from then on no token slot is listed. Run in a
// child process of its own so that the mark stays there.
TEST_F(Scopes, VipNetProviderHidesTokenSlotsForGood) {
  configure(soft_record("soft", softgost::module_path()) + ",\n" +
            capi_record("vipnet", "Infotecs Cryptographic Service Provider") + "\n");
  // A fresh process (not a fork of this one, whose token module may be initialised already).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zyb_crypto_info *infos = nullptr;
        uint32_t count = 0;
        bool ok = zyb_get_list_info(&infos, &count) == ZYB_OK && count == 5 && utf8(infos[4].alias) == "vipnet";
        free_infos(infos, count);
        ok = ok && zyb_get_list_info(&infos, &count) == ZYB_OK && count == 1 && utf8(infos[0].alias) == "vipnet";
        free_infos(infos, count);
        zyb_key_info *keys = nullptr;
        uint32_t key_count = 9;
        ok = ok && zyb_get_list_keys(u"soft/0", kPin, &keys, &key_count) == ZYB_OK && key_count == 0 && keys == nullptr;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
