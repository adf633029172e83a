// The core library on a "capi" record with the CSP engine stand-in: libzyb.so is copied into a
// scratch folder, with varnock.so and the CryptoAPI stand-in beside it (the core library loads
// "<its own folder>/varnock.so"; the plug-in folder never holds it).
#include <dlfcn.h>
#include <openssl/engine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kstore.h"
#include "softgost_testing.h"
#include "zyb.h"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

const char kUserPin[] = "12345678";
const char kCsp[] = "Stand-in GOST CSP";
const char kAbcDigest[] = "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c";

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string narrow(const zyb_wchar_t *text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

// A key container made on the CSP through varnock.so itself (the core library has no key
// generation of its own here); the instance is gone when this returns.
::testing::AssertionResult make_container(const std::string &container) {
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

TEST(CoreLibraryOnACsp, HashKeyListAndSigningThroughVarnock) {
  const char *base = getenv("TEST_WORK_DIR");
  // The deliverable folder stays without the stand-in.
  EXPECT_FALSE(fs::exists(std::string(ZYB_PLUGIN_FOLDER) + "/varnock.so"));
  EXPECT_TRUE(fs::exists(std::string(ZYB_PLUGIN_FOLDER) + "/libzyb.so"));

  const std::string work = std::string(base && *base ? base : "/tmp") + "/varnock/core-library";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work + "/bin");
  fs::create_directories(work + "/logs");
  softgost::use_store(work + "/store");
  ASSERT_TRUE(softgost::init_token(1, "csp token", "87654321", kUserPin));
  std::ofstream(work + "/providers") << "75|" << kCsp << "||" << softgost::module_path() << "|1|" << kUserPin << "\n";
  setenv("ZYB_CAPI_PROVIDERS", (work + "/providers").c_str(), 1);
  ASSERT_TRUE(make_container("my keys/first"));

  // libzyb.so is copied (it finds varnock.so beside its real path); the others are links.
  fs::copy_file(ZYB_LIBRARY_PATH, work + "/bin/libzyb.so");
  fs::create_symlink(VARNOCK_MODULE_PATH, work + "/bin/varnock.so");
  fs::create_symlink(ZYBCAPI_PATH, work + "/bin/libzybcapi.so");
  std::ofstream(work + "/zyb.cfg") << "log: { level = \"DEBUG\"; size = \"10240000\"; roll_count = \"3\"; };\n"
                                   << "params = (\n  { name = \"Stand-in CSP\"; alias = \"csp\"; type = \"capi\"; "
                                   << "provider_name = \"" << kCsp << "\"; provider_num = \"75\"; }\n);\n";

  void *zyb = dlopen((work + "/bin/libzyb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, zyb) << dlerror();
  auto create = reinterpret_cast<decltype(&zyb_create)>(dlsym(zyb, "zyb_create"));
  auto hash = reinterpret_cast<decltype(&zyb_hash)>(dlsym(zyb, "zyb_hash"));
  auto list_keys = reinterpret_cast<decltype(&zyb_get_list_keys)>(dlsym(zyb, "zyb_get_list_keys"));
  auto sign = reinterpret_cast<decltype(&zyb_sign)>(dlsym(zyb, "zyb_sign"));
  auto release = reinterpret_cast<decltype(&zyb_free)>(dlsym(zyb, "zyb_free"));
  ASSERT_TRUE(create && hash && list_keys && sign && release);

  ASSERT_EQ(0, create((work + "/zyb.cfg").c_str(), (work + "/logs").c_str(), ZYB_FLAG_P11_LOGOUT));
  unsigned char *out = nullptr;
  size_t out_len = 0;
  ASSERT_EQ(0, hash(u"csp", reinterpret_cast<const unsigned char *>("abc"), 3, 0, &out, &out_len));
  std::string hex;
  for (size_t i = 0; i < out_len; ++i) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 0xF];
  }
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
  for (zyb_wchar_t **t : {&info->name, &info->alias, &info->type, &info->path, &info->num, &info->description,
                          &info->serial_number})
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

  const std::string zyb_log = read_file(work + "/logs/zyb.log");
  EXPECT_THAT(zyb_log, HasSubstr("engine ID was set to varnock-csp"));
  EXPECT_THAT(zyb_log, HasSubstr("load_varnock result [0]"));
  EXPECT_THAT(read_file(work + "/logs/engine.log"), HasSubstr("varnock-csp"));
  unsetenv("ZYB_CAPI_PROVIDERS");
}

}  // namespace
