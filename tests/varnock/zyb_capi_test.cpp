// The core library on a "capi" record with the CSP engine stand-in: libzyb.so is copied into a
// scratch folder, with varnock.so and the CryptoAPI stand-in beside it (the core library loads
// "<its own folder>/varnock.so"; the plug-in folder never holds it).
#include <dlfcn.h>
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "csp_folder.h"
#include "kstore.h"
#include "self_signed.h"
#include "softgost_testing.h"
#include "test_common.h"
#include "zyb.h"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

using testcommon::kUserPin;
using testcommon::read_file;

using cspfolder::kCsp;
const char kAbcDigest[] = "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c";

std::string narrow(const zyb_wchar_t *text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// A self-signed certificate of an engine key, signed through the engine, as a PEM file.
bool self_signed(ENGINE *e, EVP_PKEY *key, const std::string &cn, const std::string &pem_file) {
  X509 *cert = varnocktest::self_signed_cert(key, ENGINE_get_digest(e, NID_id_GostR3411_94), cn);
  FILE *f = cert != nullptr ? fopen(pem_file.c_str(), "w") : nullptr;
  bool ok = f != nullptr && PEM_write_X509(f, cert) == 1;
  if (f != nullptr) fclose(f);
  X509_free(cert);
  return ok;
}

// A key container made on the CSP through varnock.so itself (the core library has no key
// generation of its own here), with a self-signed certificate of its key written to `cert_pem`
// when one is asked for; the instance is gone when this returns.
::testing::AssertionResult make_container(const std::string &container, const std::string &cert_pem = "") {
  ENGINE_load_dynamic();
  ENGINE *e = ENGINE_by_id("dynamic");
  if (e == nullptr) return ::testing::AssertionFailure() << "no dynamic engine";
  bool ok = ENGINE_ctrl_cmd_string(e, "SO_PATH", VARNOCK_MODULE_PATH, 0) == 1 &&
            ENGINE_ctrl_cmd_string(e, "ID", "varnock-keymaker", 0) == 1 &&
            ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) == 1 &&
            ENGINE_ctrl_cmd(e, "SET_PROV_NAME", 0, const_cast<char *>(kCsp), nullptr, 0) == 1 &&
            ENGINE_ctrl_cmd(e, "SET_PROV_TYPE", 75, nullptr, nullptr, 0) == 1;
  if (ok) {
    KSTORE *store = KSTORE_new_engine(e);
    KSTORE_ITEM attrs[] = {{KSTORE_ATTR_FRIENDLYNAME, const_cast<char *>(container.data()), container.size(), nullptr},
                           {0, nullptr, 0, nullptr}};
    KSTORE_ITEM params[] = {{KSTORE_PARAM_KEY_ID, const_cast<char *>(container.data()), container.size(), nullptr},
                            {0, nullptr, 0, nullptr}};
    EVP_PKEY *key = store != nullptr ? KSTORE_generate_key(store, attrs, params) : nullptr;
    ok = key != nullptr;
    if (ok && !cert_pem.empty()) ok = self_signed(e, key, container, cert_pem);
    EVP_PKEY_free(key);
    KSTORE_free(store);
  }
  ENGINE_unregister_digests(e);
  ENGINE_unregister_ciphers(e);
  ENGINE_unregister_pkey_meths(e);
  ENGINE_unregister_pkey_asn1_meths(e);
  ENGINE_free(e);
  return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "key generation on the CSP";
}

// The core library in a scratch folder of the running test: libzyb.so copied there (it finds
// varnock.so beside its real path), varnock.so and the CryptoAPI stand-in linked beside it, the
// CSP in the provider table on token slot 1, and a configuration with the "capi" record "csp".
class CoreLibraryOnACsp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *base = getenv("TEST_WORK_DIR");
    work_ = std::string(base && *base ? base : "/tmp") + "/varnock/" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(cspfolder::make(work_, 1));
  }
  void TearDown() override { unsetenv("ZYB_CAPI_PROVIDERS"); }

  // Loads the copy of the library (after the test has made its containers) and runs zyb_create.
  ::testing::AssertionResult open_library() {
    zyb_ = dlopen((work_ + "/bin/libzyb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (zyb_ == nullptr) return ::testing::AssertionFailure() << dlerror();
    auto create = fn<decltype(&zyb_create)>("zyb_create");
    if (create == nullptr || create((work_ + "/zyb.cfg").c_str(), (work_ + "/logs").c_str(), ZYB_FLAG_P11_LOGOUT) != 0)
      return ::testing::AssertionFailure() << "zyb_create";
    return ::testing::AssertionSuccess();
  }

  // A function of the loaded copy (the test fails when it is missing).
  template <typename F>
  F fn(const char *name) {
    F f = reinterpret_cast<F>(dlsym(zyb_, name));
    EXPECT_NE(nullptr, f) << name;
    return f;
  }

  std::string zyb_log() const {
    testcommon::flush_logs_of(zyb_);
    return read_file(work_ + "/logs/zyb.log");
  }
  std::string engine_log() const { return read_file(work_ + "/logs/engine.log"); }

  std::string work_;
  void *zyb_ = nullptr;
};

TEST_F(CoreLibraryOnACsp, HashKeyListAndSigningThroughVarnock) {
  // The deliverable folder stays without the stand-in.
  EXPECT_FALSE(fs::exists(std::string(ZYB_PLUGIN_FOLDER) + "/varnock.so"));
  EXPECT_TRUE(fs::exists(std::string(ZYB_PLUGIN_FOLDER) + "/libzyb.so"));
  ASSERT_TRUE(make_container("my keys/first"));
  ASSERT_TRUE(open_library());
  auto hash = fn<decltype(&zyb_hash)>("zyb_hash");
  auto list_keys = fn<decltype(&zyb_get_list_keys)>("zyb_get_list_keys");
  auto sign = fn<decltype(&zyb_sign)>("zyb_sign");
  auto release = fn<decltype(&zyb_free)>("zyb_free");
  ASSERT_TRUE(hash && list_keys && sign && release);

  unsigned char *out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(0, hash(u"csp", reinterpret_cast<const unsigned char *>("abc"), 3, 0, &out, &out_len));
  const std::string hex = testcommon::to_hex(out, out_len);
  release(reinterpret_cast<void **>(&out));
  EXPECT_EQ(kAbcDigest, hex);

  zyb_key_info *keys = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(0, list_keys(u"csp", u"unused", &keys, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ("my keys/first", narrow(keys[0].id));
  // Released as a caller does: the key's texts, its scope record with its texts, the array.
  zyb_key_info &key = keys[0];
  for (zyb_wchar_t **t : {&key.id, &key.subject, &key.issuer, &key.valid_from, &key.valid_to, &key.serial_number})
    release(reinterpret_cast<void **>(t));
  zyb_crypto_info *info = key.info;
  for (zyb_wchar_t **t :
       {&info->name, &info->alias, &info->type, &info->path, &info->num, &info->description, &info->serial_number})
    release(reinterpret_cast<void **>(t));
  release(reinterpret_cast<void **>(&info));
  release(reinterpret_cast<void **>(&keys));

  // The parts after the alias, joined again with "/", name the container.
  const unsigned char data[] = "to be signed";
  unsigned char *sig = nullptr;
  size_t sig_len = 0;
  EXPECT_EQ(0, sign(u"csp/my keys/first", u"unused", data, sizeof(data) - 1, ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO,
                    nullptr, 0, 0, ZYB_SIGN_SIMPLE, &sig, &sig_len));
  EXPECT_EQ(64u, sig_len);
  release(reinterpret_cast<void **>(&sig));
  EXPECT_NE(0, sign(u"csp/my keys", u"unused", data, sizeof(data) - 1, ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO, nullptr,
                    0, 0, ZYB_SIGN_SIMPLE, &sig, &sig_len));
  EXPECT_EQ(nullptr, sig);

  const std::string log = zyb_log();
  EXPECT_THAT(log, HasSubstr("engine ID was set to varnock-csp"));
  EXPECT_THAT(log, HasSubstr("load_varnock result [0]"));
  EXPECT_THAT(engine_log(), HasSubstr("varnock-csp"));
}

// Encryption for the holder of a CSP key and its decryption run on the CSP engine; a "capi"
// container is never logged out, whatever ZYB_FLAG_P11_LOGOUT says.
TEST_F(CoreLibraryOnACsp, EncryptionAndDecryptionThroughVarnock) {
  const std::string cert_pem = work_ + "/csp-key.pem";
  ASSERT_TRUE(make_container("crypt keys/one", cert_pem));
  ASSERT_TRUE(open_library());
  auto load = fn<decltype(&zyb_load_x509_from_file)>("zyb_load_x509_from_file");
  auto free_cert = fn<decltype(&zyb_free_x509)>("zyb_free_x509");
  auto encrypt = fn<decltype(&zyb_encrypt)>("zyb_encrypt");
  auto decrypt = fn<decltype(&zyb_decrypt)>("zyb_decrypt");
  auto release = fn<decltype(&zyb_free)>("zyb_free");
  ASSERT_TRUE(load && free_cert && encrypt && decrypt && release);
  x509_st *cert = nullptr;
  ASSERT_EQ(0, load(cert_pem.c_str(), ZYB_X509_FORMAT_PEM, &cert));

  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
  std::string cipher(data.size(), '\0');
  size_t cipher_len = 0;
  unsigned char *enc_key = nullptr;
  size_t enc_key_len = 0;
  ASSERT_EQ(0, encrypt(u"csp/crypt keys/one", u"unused", cert, bytes, data.size(),
                       reinterpret_cast<unsigned char *>(&cipher[0]), &cipher_len, &enc_key, &enc_key_len));
  EXPECT_EQ(data.size(), cipher_len);
  EXPECT_EQ(175u, enc_key_len);
  EXPECT_NE(data, cipher);

  std::string plain(data.size(), '\0');
  size_t plain_len = 0;
  ASSERT_EQ(0, decrypt(u"csp/crypt keys/one", u"unused", cert, reinterpret_cast<const unsigned char *>(cipher.data()),
                       cipher.size(), enc_key, enc_key_len, reinterpret_cast<unsigned char *>(&plain[0]), &plain_len));
  EXPECT_EQ(data.size(), plain_len);
  EXPECT_EQ(data, plain);
  EXPECT_EQ(ZYB_ERR_KEY_NOT_FOUND,
            decrypt(u"csp/crypt keys/none", u"unused", cert, reinterpret_cast<const unsigned char *>(cipher.data()),
                    cipher.size(), enc_key, enc_key_len, reinterpret_cast<unsigned char *>(&plain[0]), &plain_len));
  release(reinterpret_cast<void **>(&enc_key));
  free_cert(&cert);

  const std::string engine = engine_log();
  EXPECT_THAT(engine, HasSubstr(":varnock-csp:pkey_GOST01cp_encrypt_not_tls:PASSED"));
  EXPECT_THAT(engine, HasSubstr(":varnock-csp:pkey_GOST01cp_decrypt:PASSED"));
  EXPECT_THAT(zyb_log(), HasSubstr("OIDs are equal. Use our key"));
  EXPECT_THAT(zyb_log(), ::testing::Not(HasSubstr("func: zyb_p11_logout")));
}

}  // namespace
