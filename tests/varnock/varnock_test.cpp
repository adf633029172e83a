// The CSP engine stand-in varnock.so, loaded through OpenSSL's dynamic engine and started with the
// commands the core library sends a CSP engine, on CSPs that the provider table maps to slots of
// the software token: digest, key store (key container names as token IDs), signing, several CSPs
// at once, and the CSPs it refuses to serve.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kstore.h"
#include "platform/ossl_ptr.h"
#include "platform/pkcs11_gost.h"
#include "self_signed.h"
#include "softgost_testing.h"
#include "test_common.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

namespace fs = std::filesystem;

const char kCsp[] = "Stand-in GOST CSP";     // slot 1
const char kOtherCsp[] = "Second GOST CSP";  // slot 2
const long kGostType = 75;
// GOST R 34.11-94 with the CryptoPro parameters of "abc".
const char kAbcDigest[] = "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c";
// Every method kind but random numbers, as the core library makes an instance the default.
const unsigned int kDefaultMethods = 0xFFF7;

using testcommon::kSoPin;
using testcommon::kUserPin;
using testcommon::read_file;
using testcommon::to_hex;

using Pkey = platform::pkey_ptr;
using Store = platform::kstore_ptr;

KSTORE_ITEM item(int code, const std::string &value) {
  return {code, const_cast<char *>(value.data()), value.size(), nullptr};
}
KSTORE_ITEM end_item() { return {0, nullptr, 0, nullptr}; }

class Varnock : public ::testing::Test {
 protected:
  // A fresh token store with initialised tokens in slots 1 and 2 and a provider table:
  //   kCsp on slot 1, kOtherCsp on slot 2 (both with the right PIN), and CSPs it cannot serve.
  void SetUp() override {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const char *base = getenv("TEST_WORK_DIR");
    work_ = std::string(base && *base ? base : "/tmp") + "/varnock/" + info->test_suite_name() + "." + info->name();
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::create_directories(work_ + "/logs");
    softgost::use_store(work_ + "/store");
    for (CK_SLOT_ID slot : {1, 2}) {
      CK_RV rv = CKR_OK;
      ASSERT_TRUE(softgost::init_token(slot, "csp token " + std::to_string(slot), kSoPin, kUserPin, &rv)) << rv;
    }
    const std::string module = softgost::module_path();
    std::ofstream(work_ + "/providers") << "# type|name|reported name|module|slot|PIN\n"
                                        << "75|" << kCsp << "||" << module << "|1|" << kUserPin << "\n"
                                        << "75|" << kOtherCsp << "||" << module << "|2|" << kUserPin << "\n"
                                        << "75|Tokenless CSP\n"
                                        << "75|Wrong PIN CSP||" << module << "|2|00000000\n"
                                        << "75|Empty slot CSP||" << module << "|3|" << kUserPin << "\n"
                                        << "75|No module CSP||" << work_ << "/missing.so|1|" << kUserPin << "\n"
                                        << "80|Typed CSP||" << module << "|1|" << kUserPin << "\n";
    setenv("ZYB_CAPI_PROVIDERS", (work_ + "/providers").c_str(), 1);
  }

  void TearDown() override {
    while (!engines_.empty()) release(engines_.back());
    unsetenv("ZYB_CAPI_PROVIDERS");
    ERR_clear_error();
  }

  // "SO_PATH" (varnock.so), "ID" varnock-<alias>, "LOAD". The fixture frees it.
  ENGINE *load(const std::string &alias) {
    ENGINE_load_dynamic();
    ENGINE *e = ENGINE_by_id("dynamic");
    if (e == nullptr) return nullptr;
    const std::string id = "varnock-" + alias;
    if (ENGINE_ctrl_cmd_string(e, "SO_PATH", VARNOCK_MODULE_PATH, 0) != 1 ||
        ENGINE_ctrl_cmd_string(e, "ID", id.c_str(), 0) != 1 || ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1) {
      ENGINE_free(e);
      return nullptr;
    }
    engines_.push_back(e);
    return e;
  }

  // A token engine instance (gostcard.so) with identifier `id` on a slot of the token module,
  // started as the core library starts one; nullptr on failure. The fixture frees it.
  ENGINE *load_token(const softgost::Module &module, CK_SLOT_ID slot, const std::string &id) {
    ENGINE_load_dynamic();
    ENGINE *e = ENGINE_by_id("dynamic");
    if (e == nullptr) return nullptr;
    if (ENGINE_ctrl_cmd_string(e, "SO_PATH", GOSTCARD_MODULE_PATH, 0) != 1 ||
        ENGINE_ctrl_cmd_string(e, "ID", id.c_str(), 0) != 1 || ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1) {
      ENGINE_free(e);
      return nullptr;
    }
    engines_.push_back(e);
    CK_FLAGS flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
    if (ctrl(e, "SET_FUNCTION_LIST", 0, module.functions()) != 1 ||
        ctrl(e, "OPEN_SESSION", static_cast<long>(slot), &flags) != 1 ||
        ENGINE_ctrl_cmd_string(e, "MAKE_LOGIN", kUserPin, 0) != 1 ||
        ctrl(e, "SET_HASH_OID", sizeof(platform::kGostR3411CryptoProParams),
             const_cast<unsigned char *>(platform::kGostR3411CryptoProParams)) != 1)
      return nullptr;
    return e;
  }

  // Releases an instance now, as the core library drops one: out of OpenSSL's tables, freed.
  void release(ENGINE *e) {
    ENGINE_unregister_digests(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_free(e);
    engines_.erase(std::find(engines_.begin(), engines_.end(), e));
  }

  static int ctrl(ENGINE *e, const char *name, long number, void *pointer) {
    return ENGINE_ctrl_cmd(e, name, number, pointer, nullptr, 0);
  }

  // The core library's start of a CSP engine: SET_PROV_NAME, SET_PROV_TYPE, SET_LOG_DIR (log dir
  // and "/"), SET_LOG_LEVEL 3; stops at the first refusal.
  ::testing::AssertionResult start(ENGINE *e, const std::string &csp, long type) {
    std::string dir = work_ + "/logs/";
    if (ctrl(e, "SET_PROV_NAME", 0, const_cast<char *>(csp.c_str())) != 1)
      return ::testing::AssertionFailure() << "SET_PROV_NAME";
    if (ctrl(e, "SET_PROV_TYPE", type, nullptr) != 1) return ::testing::AssertionFailure() << "SET_PROV_TYPE";
    if (ctrl(e, "SET_LOG_DIR", 0, const_cast<char *>(dir.c_str())) != 1)
      return ::testing::AssertionFailure() << "SET_LOG_DIR";
    if (ctrl(e, "SET_LOG_LEVEL", 3, nullptr) != 1) return ::testing::AssertionFailure() << "SET_LOG_LEVEL";
    return ::testing::AssertionSuccess();
  }

  // A started instance on a CSP, made OpenSSL's default; nullptr (with a failure) otherwise.
  ENGINE *open(const std::string &alias, const std::string &csp) {
    ENGINE *e = load(alias);
    EXPECT_NE(nullptr, e) << alias;
    if (e == nullptr) return nullptr;
    ::testing::AssertionResult started = start(e, csp, kGostType);
    EXPECT_TRUE(started) << csp;
    if (!started) return nullptr;
    EXPECT_EQ(1, ENGINE_set_default(e, kDefaultMethods));
    return e;
  }

  // GOST R 34.11-94 of `data` through the instance's digest, as hex ("" on failure).
  static std::string digest_hex(ENGINE *e, const std::string &data) {
    const EVP_MD *md = ENGINE_get_digest(e, NID_id_GostR3411_94);
    EVP_MD_CTX *mctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = md != nullptr && mctx != nullptr && EVP_DigestInit_ex(mctx, md, e) == 1 &&
              EVP_DigestUpdate(mctx, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(mctx, out, &len) == 1;
    EVP_MD_CTX_free(mctx);
    return ok ? to_hex(out, len) : "";
  }

  // Key generation as the core library asks for it: label and key-ID parameter = the container.
  static Pkey generate(KSTORE *store, const std::string &container) {
    KSTORE_ITEM attrs[] = {item(KSTORE_ATTR_FRIENDLYNAME, container), end_item()};
    KSTORE_ITEM params[] = {item(KSTORE_PARAM_KEY_ID, container), end_item()};
    return Pkey(KSTORE_generate_key(store, attrs, params));
  }

  // Private or public keys of a store with the key IDs it reports, in listing order.
  struct Listed {
    std::string id;
    Pkey key;
  };
  static std::vector<Listed> list(KSTORE *store, bool private_keys) {
    std::vector<Listed> out;
    char name[1024], id[1024];
    size_t name_len = 0, id_len = 0;
    KSTORE_ITEM attrs[] = {{KSTORE_ATTR_FRIENDLYNAME, name, sizeof(name), &name_len},
                           {KSTORE_ATTR_KEYID, id, sizeof(id), &id_len},
                           end_item()};
    KSTORE_ITEM params[] = {end_item()};
    void *handle = private_keys ? KSTORE_list_private_key_start(store, attrs, params)
                                : KSTORE_list_public_key_start(store, attrs, params);
    if (handle == nullptr) return out;
    for (;;) {
      id_len = 0;
      Pkey key(private_keys ? KSTORE_list_private_key_next(store, handle) : KSTORE_list_public_key_next(store, handle));
      if (!key) break;
      out.push_back({std::string(id, id_len), std::move(key)});
    }
    EXPECT_EQ(1, private_keys ? KSTORE_list_private_key_end(store, handle) : KSTORE_list_public_key_end(store, handle));
    return out;
  }
  static std::vector<std::string> ids(KSTORE *store) {
    std::vector<std::string> out;
    for (const Listed &l : list(store, true)) out.push_back(l.id);
    return out;
  }

  // Number of token objects of a class with that CKA_ID in a slot, seen by a session of our own.
  static CK_ULONG objects_on_token(CK_SLOT_ID slot, CK_OBJECT_CLASS cls, const std::string &id) {
    softgost::Module module;
    if (!module.loaded()) return 99;
    CK_RV rv = module->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return 99;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    if (module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return 99;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, const_cast<char *>(id.data()), id.size()}};
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    module->C_FindObjectsInit(h, tmpl, 2);
    module->C_FindObjects(h, found, 8, &count);
    module->C_FindObjectsFinal(h);
    module->C_CloseSession(h);
    return count;
  }

  std::string engine_log() const { return read_file(work_ + "/logs/engine.log"); }

  std::string work_;
  std::vector<ENGINE *> engines_;
};

TEST_F(Varnock, ServesTheCspDigestAndLogsIntoTheGivenDirectory) {
  ENGINE *e = open("csp", kCsp);
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("varnock-csp", ENGINE_get_id(e));
  EXPECT_EQ(kAbcDigest, digest_hex(e, "abc"));
  // The default made by the core library serves a digest asked for without an engine.
  EVP_MD_CTX *mctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(1, EVP_DigestInit_ex(mctx, ENGINE_get_digest(e, NID_id_GostR3411_94), nullptr));
  ASSERT_EQ(1, EVP_DigestUpdate(mctx, "abc", 3));
  ASSERT_EQ(1, EVP_DigestFinal_ex(mctx, out, &len));
  EVP_MD_CTX_free(mctx);
  EXPECT_EQ(kAbcDigest, to_hex(out, len));
  // SET_LOG_DIR and SET_LOG_LEVEL reached the engine code: its records are in the directory.
  EXPECT_THAT(engine_log(), HasSubstr("varnock-csp"));
  EXPECT_THAT(engine_log(), HasSubstr("PASSED"));
}

// A key container named with "/" is generated, listed back under that name, signs, and sits on
// the CSP's slot under that CKA_ID; MAKE_LOGOUT leaves the CSP able to sign.
TEST_F(Varnock, KeyContainerGeneratedListedAndSigning) {
  ENGINE *e = open("csp", kCsp);
  ASSERT_NE(nullptr, e);
  Store store(KSTORE_new_engine(e));
  ASSERT_TRUE(store);
  const std::string container = "my keys/first key";
  ASSERT_TRUE(generate(store.get(), container));
  EXPECT_THAT(ids(store.get()), ElementsAre(container));
  EXPECT_EQ(1u, objects_on_token(1, CKO_PUBLIC_KEY, container));
  EXPECT_EQ(0u, objects_on_token(2, CKO_PUBLIC_KEY, container));

  EXPECT_EQ(1, ctrl(e, "MAKE_LOGOUT", 0, nullptr));

  std::vector<Listed> privs = list(store.get(), true);
  std::vector<Listed> pubs = list(store.get(), false);
  ASSERT_EQ(1u, privs.size());
  ASSERT_EQ(1u, pubs.size());
  EXPECT_EQ(NID_id_GostR3410_2001, EVP_PKEY_id(privs[0].key.get()));
  const std::string digest_text = digest_hex(e, "data to sign");
  ASSERT_EQ(64u, digest_text.size());
  unsigned char digest[32];
  for (int i = 0; i < 32; ++i)
    digest[i] = static_cast<unsigned char>(std::stoi(digest_text.substr(2 * i, 2), nullptr, 16));

  EVP_PKEY_CTX *sctx = EVP_PKEY_CTX_new(privs[0].key.get(), e);
  ASSERT_NE(nullptr, sctx);
  unsigned char sig[128];
  size_t sig_len = sizeof(sig);
  ASSERT_EQ(1, EVP_PKEY_sign_init(sctx));
  ASSERT_EQ(1, EVP_PKEY_sign(sctx, sig, &sig_len, digest, sizeof(digest)));
  EVP_PKEY_CTX_free(sctx);
  EXPECT_EQ(64u, sig_len);

  EVP_PKEY_CTX *vctx = EVP_PKEY_CTX_new(pubs[0].key.get(), e);
  ASSERT_NE(nullptr, vctx);
  ASSERT_EQ(1, EVP_PKEY_verify_init(vctx));
  EXPECT_EQ(1, EVP_PKEY_verify(vctx, sig, sig_len, digest, sizeof(digest)));
  digest[0] ^= 1;
  EXPECT_NE(1, EVP_PKEY_verify(vctx, sig, sig_len, digest, sizeof(digest)));
  EVP_PKEY_CTX_free(vctx);
}

// One instance per CSP, live together, each on its own slot: the module binds more than once.
TEST_F(Varnock, TwoCspsAtOnceKeepTheirOwnKeys) {
  ENGINE *first = open("first", kCsp);
  ENGINE *second = open("second", kOtherCsp);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  ASSERT_NE(first, second);
  Store first_store(KSTORE_new_engine(first));
  Store second_store(KSTORE_new_engine(second));
  ASSERT_TRUE(first_store && second_store);
  ASSERT_TRUE(generate(first_store.get(), "only here"));
  ASSERT_TRUE(generate(second_store.get(), "there"));
  EXPECT_THAT(ids(first_store.get()), ElementsAre("only here"));
  EXPECT_THAT(ids(second_store.get()), ElementsAre("there"));
  EXPECT_EQ(kAbcDigest, digest_hex(first, "abc"));
  EXPECT_EQ(kAbcDigest, digest_hex(second, "abc"));
  // An instance released while the other lives leaves the other working.
  first_store.reset();
  ENGINE_unregister_digests(first);
  ENGINE_unregister_ciphers(first);
  ENGINE_unregister_pkey_meths(first);
  ENGINE_unregister_pkey_asn1_meths(first);
  ENGINE_free(first);
  engines_.erase(engines_.begin());
  ASSERT_EQ(1, ENGINE_set_default(second, kDefaultMethods));
  EXPECT_EQ(kAbcDigest, digest_hex(second, "abc"));
  EXPECT_THAT(ids(second_store.get()), ElementsAre("there"));
}

// The core library keeps token engines (gostcard.so) and CSP engines in one process and switches
// OpenSSL's defaults between them: the two modules, built from the same sources, stay apart.
TEST_F(Varnock, BesideTheTokenEngine) {
  softgost::Module module;
  ASSERT_TRUE(module.loaded());
  CK_RV rv = module->C_Initialize(nullptr);
  ASSERT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED);
  ENGINE *token = load_token(module, 2, "gostcard-soft-2");
  ASSERT_NE(nullptr, token);
  ENGINE *csp = open("csp", kCsp);
  ASSERT_NE(nullptr, csp);

  Store token_store(KSTORE_new_engine(token));
  Store csp_store(KSTORE_new_engine(csp));
  ASSERT_TRUE(token_store && csp_store);
  ASSERT_TRUE(generate(token_store.get(), "token key"));
  ASSERT_TRUE(generate(csp_store.get(), "csp key"));
  for (ENGINE *e : {token, csp, token}) {
    ASSERT_EQ(1, ENGINE_set_default(e, kDefaultMethods));
    EXPECT_EQ(kAbcDigest, digest_hex(e, "abc")) << ENGINE_get_id(e);
  }
  EXPECT_THAT(ids(token_store.get()), ElementsAre("token key"));
  EXPECT_THAT(ids(csp_store.get()), ElementsAre("csp key"));

  // The token engine goes (as when its token is removed); the CSP engine goes on.
  token_store.reset();
  ctrl(token, "CLOSE_SESSION", 0, nullptr);
  ENGINE_set_default(token, 0);
  ENGINE_free(token);
  engines_.erase(engines_.begin());
  ASSERT_EQ(1, ENGINE_set_default(csp, kDefaultMethods));
  EXPECT_EQ(kAbcDigest, digest_hex(csp, "abc"));
  std::vector<Listed> keys = list(csp_store.get(), true);
  ASSERT_EQ(1u, keys.size());
  EVP_PKEY_CTX *sctx = EVP_PKEY_CTX_new(keys[0].key.get(), csp);
  ASSERT_NE(nullptr, sctx);
  unsigned char digest[32] = {1, 2, 3};
  unsigned char sig[128];
  size_t sig_len = sizeof(sig);
  EXPECT_EQ(1, EVP_PKEY_sign_init(sctx));
  EXPECT_EQ(1, EVP_PKEY_sign(sctx, sig, &sig_len, digest, sizeof(digest)));
  EVP_PKEY_CTX_free(sctx);
}

// CSPs the stand-in cannot serve: the command that completes name and type is refused, as the
// core library sees it; the instance can then be released.
TEST_F(Varnock, RefusedCsps) {
  struct Case {
    const char *what;
    const char *csp;
    long type;
  };
  const Case cases[] = {
      {"not in the table", "Unknown CSP", kGostType},
      {"name of another type", "Typed CSP", kGostType},
      {"type of another name", kCsp, 80},
      {"no token behind it", "Tokenless CSP", kGostType},
      {"token module missing", "No module CSP", kGostType},
      {"PIN refused by the token", "Wrong PIN CSP", kGostType},
      {"token not initialised", "Empty slot CSP", kGostType},
      {"type below 1", kCsp, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ENGINE *e = load("refused" + std::to_string(n++));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1, ctrl(e, "SET_PROV_NAME", 0, const_cast<char *>(c.csp)));
    EXPECT_EQ(0, ctrl(e, "SET_PROV_TYPE", c.type, nullptr));
    // Nothing is served: no logout to accept, no digest on a token.
    EXPECT_EQ(0, ctrl(e, "MAKE_LOGOUT", 0, nullptr));
    EXPECT_EQ("", digest_hex(e, "abc"));
  }
  // A refusal leaves the instance free to serve a CSP that exists.
  ENGINE *e = engines_.back();
  EXPECT_TRUE(start(e, kCsp, kGostType));
  EXPECT_EQ(kAbcDigest, digest_hex(e, "abc"));
  // Served once, it serves nothing else.
  EXPECT_EQ(0, ctrl(e, "SET_PROV_NAME", 0, const_cast<char *>(kOtherCsp)));
  EXPECT_EQ(0, ctrl(e, "SET_PROV_TYPE", kGostType, nullptr));
}

// The order of the two halves does not matter, and the string forms of the commands work.
TEST_F(Varnock, TypeBeforeNameAndStringForms) {
  ENGINE *e = load("strings");
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1, ENGINE_ctrl_cmd_string(e, "SET_PROV_TYPE", "75", 0));
  EXPECT_EQ(1, ENGINE_ctrl_cmd_string(e, "SET_PROV_NAME", kCsp, 0));
  EXPECT_EQ(1, ENGINE_ctrl_cmd_string(e, "MAKE_LOGOUT", nullptr, 0));
  EXPECT_EQ(kAbcDigest, digest_hex(e, "abc"));
}

// gostcard.so and varnock.so are built from the same engine code, and each registers the GOST
// digests and ciphers under their OpenSSL names. Whichever instance goes (the one loaded last,
// whose module named them), the other keeps hashing and signing CMS: CMS_sign and X509_sign look
// the digest up by NID, and a digest context started on the named digest before goes on.
TEST_F(Varnock, EitherModuleGoesTheOtherKeepsHashingAndSigningCms) {
  softgost::Module module;
  ASSERT_TRUE(module.loaded());
  CK_RV rv = module->C_Initialize(nullptr);
  ASSERT_TRUE(rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED);
  const std::string data_file = work_ + "/data";
  const std::string data = "data signed in CMS";
  std::ofstream(data_file, std::ios::binary) << data;
  for (bool token_goes : {false, true}) {
    SCOPED_TRACE(token_goes ? "the token engine goes" : "the CSP engine goes");
    const std::string round = token_goes ? "token-goes" : "csp-goes";
    ENGINE *token = nullptr;
    ENGINE *csp = nullptr;
    if (token_goes) {
      ASSERT_NE(nullptr, csp = open("csp", kCsp));
      ASSERT_NE(nullptr, token = load_token(module, 2, "gostcard-soft-2"));
    } else {
      ASSERT_NE(nullptr, token = load_token(module, 2, "gostcard-soft-2"));
      ASSERT_NE(nullptr, csp = open("csp", kCsp));
    }
    ENGINE *going = token_goes ? token : csp;
    ENGINE *staying = token_goes ? csp : token;
    ASSERT_EQ(1, ENGINE_set_default(staying, kDefaultMethods));
    EVP_MD_CTX *held = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestInit_ex(held, EVP_get_digestbynid(NID_id_GostR3411_94), nullptr));
    ASSERT_EQ(1, EVP_DigestUpdate(held, "a", 1));

    if (going == token) ctrl(token, "CLOSE_SESSION", 0, nullptr);
    release(going);
    ASSERT_EQ(1, ENGINE_set_default(staying, kDefaultMethods));

    // Hashing: the context started before goes on.
    ASSERT_EQ(1, EVP_DigestUpdate(held, "bc", 2));
    EXPECT_EQ(32, EVP_MD_CTX_get_size(held));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(1, EVP_DigestFinal_ex(held, out, &len));
    EVP_MD_CTX_free(held);
    EXPECT_EQ(kAbcDigest, to_hex(out, len));

    // The names stay, and a new context on the named digest hashes.
    for (int nid : {NID_id_GostR3411_94, NID_id_Gost28147_89_MAC}) {
      const EVP_MD *md = EVP_get_digestbynid(nid);
      ASSERT_NE(nullptr, md) << OBJ_nid2sn(nid);
      EXPECT_EQ(nid, EVP_MD_get_type(md));
    }
    EXPECT_EQ(32, EVP_MD_get_size(EVP_get_digestbynid(NID_id_GostR3411_94)));
    for (int nid : {NID_id_Gost28147_89, NID_gost89_cnt})
      EXPECT_NE(nullptr, EVP_get_cipherbynid(nid)) << OBJ_nid2sn(nid);
    EVP_MD_CTX *fresh = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestInit_ex(fresh, EVP_get_digestbynid(NID_id_GostR3411_94), nullptr));
    ASSERT_EQ(1, EVP_DigestUpdate(fresh, "abc", 3));
    ASSERT_EQ(1, EVP_DigestFinal_ex(fresh, out, &len));
    EVP_MD_CTX_free(fresh);
    EXPECT_EQ(kAbcDigest, to_hex(out, len));

    // CMS signing with a key of the staying instance, checked by the gost engine.
    Store store(KSTORE_new_engine(staying));
    ASSERT_TRUE(store);
    Pkey key = generate(store.get(), round);
    ASSERT_TRUE(key);
    X509 *cert = varnocktest::self_signed_cert(key.get(), EVP_get_digestbynid(NID_id_GostR3411_94), round);
    ASSERT_NE(nullptr, cert);
    BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    CMS_ContentInfo *cms = CMS_sign(cert, key.get(), nullptr, in, CMS_BINARY | CMS_DETACHED);
    BIO_free(in);
    X509_free(cert);
    ASSERT_NE(nullptr, cms);
    unsigned char *der = nullptr;
    int der_len = i2d_CMS_ContentInfo(cms, &der);
    CMS_ContentInfo_free(cms);
    ASSERT_GT(der_len, 0);
    const std::string cms_file = work_ + "/" + round + ".cms";
    testcommon::write_file(cms_file, std::vector<unsigned char>(der, der + der_len));
    OPENSSL_free(der);
    EXPECT_EQ(0, testcommon::run_openssl("cms -verify -engine gost -binary -noverify -inform DER -in '" + cms_file +
                                         "' -content '" + data_file + "' -out /dev/null"));

    key.reset();
    store.reset();
    if (staying == token) ctrl(token, "CLOSE_SESSION", 0, nullptr);
    release(staying);
  }
}

// The same under valgrind (a process of its own): no instance's memory is read after it is gone,
// and nothing is lost.
TEST_F(Varnock, EitherModuleGoesUnderValgrind) {
  if (testcommon::sanitizer_build())
    GTEST_SKIP() << "sanitizer build: valgrind cannot run it; the test it repeats runs sanitized";
  if (system("valgrind --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "valgrind is not installed";
  const std::string report = work_ + "/valgrind.txt";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The run works in this test's folder, apart from the test it repeats.
  const std::string command = "TEST_WORK_DIR='" + work_ +
                              "' valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite "
                              "--num-callers=40 --suppressions='" VARNOCK_VALGRIND_SUPPRESSIONS "' --log-file='" +
                              report + "' '" + self +
                              "' --gtest_filter=Varnock.EitherModuleGoesTheOtherKeepsHashingAndSigningCms"
                              " >'" +
                              work_ + "/run.txt' 2>&1";
  const int status = system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(work_ + "/run.txt") << read_file(report);
}

}  // namespace
