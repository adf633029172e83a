// Tokens that go away within a call, on a library that tells no slot event: a token module that
// passes the calls on to the software token makes one chosen call meet a token taken out and put
// back, or answer an error. An encryption that meets it still ends with its record released, the
// slot is never left answering a wrong PIN for the right one, and a login that meets a lost token
// is not a refused PIN.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "crypt_util.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace crypttest;

namespace {

Bytes message() {
  const std::string text = "data of an encryption that meets a token taken out";
  return Bytes(text.begin(), text.end());
}

class TokenFault : public CryptFixture, public ::testing::WithParamInterface<uint8_t> {
 protected:
  uint8_t flags() const override { return GetParam(); }

  void SetUp() override {
    CryptFixture::SetUp();
    if (HasFatalFailure()) return;
    // The library loads the module as the test does: one instance, which the test arms.
    module_ = dlopen(TOKENFAULT_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module_) << dlerror();
    arm_ = reinterpret_cast<void (*)(const char *, const char *)>(dlsym(module_, "tokenfault_arm"));
    pending_ = reinterpret_cast<int (*)()>(dlsym(module_, "tokenfault_pending"));
    ASSERT_NE(nullptr, arm_);
    ASSERT_NE(nullptr, pending_);
    const std::string cfg = path("tokenfault.cfg");
    write_file(cfg,
               "log: { level = \"DEBUG\"; size = \"10240000\"; roll_count = \"3\"; };\n"
               "params = (\n"
               "  { name = \"Soft token\"; alias = \"soft\"; type = \"pkcs11\"; lib_linux = \"" TOKENFAULT_PATH
               "\"; lib_win = \"x.dll\"; lib_mac = \"x\"; }\n"
               ");\n");
    ASSERT_EQ(ZYB_OK, zyb_create(cfg.c_str(), (stand().dir + "/logs").c_str(), flags()));
    id_ = container(0, key_id("own"));
    cert_ = token_recipient(0, "own");
    ASSERT_NE(nullptr, cert_);
  }
  void TearDown() override {
    if (arm_ != nullptr) arm_("", "");
    CryptFixture::TearDown();
    if (module_ != nullptr) dlclose(module_);
  }

  int sign() {
    const Bytes data = message();
    Out sig;
    return zyb_sign(id_.c_str(), kPin, data.data(), data.size(), ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO, nullptr, 0, 0,
                    ZYB_SIGN_SIMPLE, &sig.data, &sig.len);
  }
  // Signatures, an encryption with its decryption and a key listing, all with the right PIN.
  void expect_slot_works() {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ZYB_OK, sign()) << "signature " << i;
    Encrypted enc;
    ASSERT_EQ(ZYB_OK, encrypt(id_, cert_, message(), &enc));
    Bytes plain;
    ASSERT_EQ(ZYB_OK, decrypt(id_, cert_, enc, &plain));
    EXPECT_EQ(message(), plain);
    zyb_key_info *keys = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ZYB_OK, zyb_get_list_keys(u"soft/0", kPin, &keys, &count));
    free_keys(keys, count);
  }

  void *module_ = nullptr;
  void (*arm_)(const char *, const char *) = nullptr;
  int (*pending_)() = nullptr;
  std::u16string id_;
  X509 *cert_ = nullptr;
};

// The token put back while the one-shot encryption waits in its update: the encryption is made
// again on the token now in the slot, and every later operation of the slot works.
TEST_P(TokenFault, OneShotEncryptionMeetsATokenPutBack) {
  ASSERT_EQ(ZYB_OK, sign());
  arm_("C_EncryptUpdate", "loss");
  Encrypted enc;
  ASSERT_EQ(ZYB_OK, encrypt(id_, cert_, message(), &enc));
  EXPECT_EQ(0, pending_()) << "the update met the fault";
  EXPECT_THAT(log_text(), HasSubstr("the operation is made once more on a new engine"));
  Bytes plain;
  ASSERT_EQ(ZYB_OK, decrypt(id_, cert_, enc, &plain));
  EXPECT_EQ(message(), plain);
  expect_slot_works();
}

// A one-shot encryption whose update fails ends its record (the cipher and its session key) as
// its final would: a final afterwards finds no encryption started on the slot.
TEST_P(TokenFault, FailedOneShotUpdateEndsTheRecord) {
  arm_("C_EncryptUpdate", "0x31");  // CKR_DEVICE_MEMORY: the token is still there
  Encrypted enc;
  ASSERT_EQ(ZYB_ERR_FAILED, encrypt(id_, cert_, message(), &enc));
  const size_t before = log_text().size();
  unsigned char tail[8];
  size_t tail_len = 0;
  Out key;
  EXPECT_EQ(ZYB_ERR_FAILED, zyb_encrypt_final(id_.c_str(), tail, &tail_len, &key.data, &key.len));
  EXPECT_EQ(nullptr, key.data);
  const std::string final_log = log_text().substr(before);
  EXPECT_THAT(final_log, HasSubstr("no encryption or decryption was started on this slot"));
  EXPECT_THAT(final_log, Not(HasSubstr("an update of this encryption failed")));
  expect_slot_works();
}

// A login answered on a session or a token that is gone never reached the PIN. On a slot already
// started (logged out) the slot starts anew and the call works; at the start of a slot the call
// fails without ZYB_ERR_PIN_INCORRECT. A PIN the token refuses is still ZYB_ERR_PIN_INCORRECT.
TEST_P(TokenFault, LoginThatMeetsALostTokenIsNoWrongPin) {
  const char *const losses[] = {"0xB3" /* CKR_SESSION_HANDLE_INVALID */, "0xB0" /* CKR_SESSION_CLOSED */,
                                "0x32" /* CKR_DEVICE_REMOVED */, "0xE0" /* CKR_TOKEN_NOT_PRESENT */,
                                "0x30" /* CKR_DEVICE_ERROR */};
  ASSERT_EQ(ZYB_OK, sign());
  for (const char *rv : losses) {
    SCOPED_TRACE(rv);
    ASSERT_EQ(ZYB_OK, zyb_p11_logout(id_.c_str()));
    arm_("C_Login", rv);
    EXPECT_EQ(ZYB_OK, sign()) << "the cached slot's login";
    EXPECT_EQ(0, pending_());

    ASSERT_TRUE(softgost::queue_slot_event(0));  // the next selection starts the slot anew
    arm_("C_Login", rv);
    EXPECT_EQ(ZYB_ERR_PKCS11_LIB, sign()) << "the new slot's login";
    EXPECT_EQ(0, pending_());
    EXPECT_EQ(ZYB_OK, sign());
  }
  ASSERT_EQ(ZYB_OK, zyb_p11_logout(id_.c_str()));
  const Bytes data = message();
  Out sig;
  EXPECT_EQ(ZYB_ERR_PIN_INCORRECT,
            zyb_sign(id_.c_str(), u"00000000", data.data(), data.size(), ZYB_DATA_RAW, ZYB_HASH_TYPE_CRYPTOPRO, nullptr,
                     0, 0, ZYB_SIGN_SIMPLE, &sig.data, &sig.len));
  EXPECT_EQ(ZYB_OK, sign());
}

INSTANTIATE_TEST_SUITE_P(Flags, TokenFault, ::testing::Values(uint8_t{0}, uint8_t{ZYB_FLAG_P11_LOGOUT}),
                         [](const ::testing::TestParamInfo<uint8_t> &info) {
                           return std::string(info.param == 0 ? "NoFlags" : "P11Logout");
                         });

}  // namespace
