// GOST 28147-89 MAC digest (NID 815) of the engine against the gost engine's "gost-mac" run as a
// separate process; its key controls and its refusal to compute without a key.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"

using ::testing::HasSubstr;

namespace gostcard_test {
namespace {

// Controls of the MAC digest: EVP_MD_CTRL_ALG_CTRL + 3 and + 4.
constexpr int kCtrlKeyLen = EVP_MD_CTRL_ALG_CTRL + 3;
constexpr int kCtrlSetKey = EVP_MD_CTRL_ALG_CTRL + 4;

// Byte i is 0xA5 XOR (i*7), so the key starts A5 A2 AB. The key is fixed so the engine and the
// reference process get the same one, and its bytes are distinct enough to be searched for in the
// log.
std::vector<unsigned char> test_key() {
  std::vector<unsigned char> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xA5 ^ (i * 7));
  return key;
}

// Byte i is (i*29+3) mod 256, for example 3, 32, 61 and, at i=9, 8. Both the engine and the
// reference hash this same deterministic data.
std::vector<unsigned char> pattern(size_t len) {
  std::vector<unsigned char> data(len);
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 29 + 3);
  return data;
}

// Frees the context on scope exit, so an ASSERT that returns early does not leak it.
struct MdCtx {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

class GostcardMacTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The MAC digest is taken from the engine by NID. The error queue is cleared so that later
    // error checks see only what the test itself caused.
    md_ = ENGINE_get_digest(engine(), NID_id_Gost28147_89_MAC);
    ASSERT_NE(nullptr, md_);
    ERR_clear_error();
  }

  // Initialises the digest and, when a key is given, sets it as 32 bytes; with a null key the
  // context stays keyless, which the refusal tests rely on. Returns false if either step fails.
  bool start(EVP_MD_CTX *ctx, const std::vector<unsigned char> *key) {
    if (EVP_DigestInit_ex(ctx, md_, engine()) != 1) return false;
    return key == nullptr || EVP_MD_CTX_ctrl(ctx, kCtrlSetKey, 32, const_cast<unsigned char *>(key->data())) == 1;
  }

  // MAC of `data` under `key` in pieces of `piece` bytes; "" on failure.
  std::string mac(const std::vector<unsigned char> &key, const std::vector<unsigned char> &data, size_t piece) {
    MdCtx c;
    if (!start(c.ctx, &key)) return "";
    // The data is fed in pieces of `piece` bytes, with a shorter last piece; 12 bytes in pieces of
    // 5 gives updates of 5, 5 and 2.
    for (size_t at = 0; at < data.size(); at += piece) {
      if (EVP_DigestUpdate(c.ctx, data.data() + at, std::min(piece, data.size() - at)) != 1) return "";
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(c.ctx, out, &len) != 1) return "";
    return to_hex(out, len);
  }

  // Rewrites data.bin on every call and passes the key as hex to the reference process.
  std::string reference(const std::vector<unsigned char> &key, const std::vector<unsigned char> &data) {
    const std::string file = work_dir() + "/data.bin";
    write_file(file, data);
    return reference_gost_mac(to_hex(key), file);
  }

  const EVP_MD *md_ = nullptr;
};

TEST_F(GostcardMacTest, MatchesTheReferenceForSeveralLengths) {
  const std::vector<unsigned char> key = test_key();
  struct Case {
    size_t len;
    size_t piece;
  };
  // The lengths fall below, on and off the 8-byte block boundary, and the piece sizes split the
  // data unevenly. For example, 70000 in pieces of 999 makes 70 full pieces and a last piece of 70
  // bytes.
  const Case cases[] = {{1, 1}, {8, 8}, {12, 5}, {16, 16}, {100, 7}, {1500, 1024}, {70000, 999}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.len << " bytes in pieces of " << c.piece);
    const std::vector<unsigned char> data = pattern(c.len);
    const std::string expected = reference(key, data);
    // The reference gives 8 hex characters, which is a 4-byte MAC.
    ASSERT_EQ(8u, expected.size());
    EXPECT_EQ(expected, mac(key, data, c.piece));
  }
}

TEST_F(GostcardMacTest, KeyLengthControls) {
  MdCtx c;
  ASSERT_TRUE(start(c.ctx, nullptr));
  int key_len = 0;
  // The key-length control writes the expected key length into its int argument.
  EXPECT_EQ(1, EVP_MD_CTX_ctrl(c.ctx, kCtrlKeyLen, 0, &key_len));
  EXPECT_EQ(32, key_len);

  // A key of 16 bytes is refused through OpenSSL's error queue with the engine's strings.
  unsigned char short_key[16] = {0};
  EXPECT_EQ(0, EVP_MD_CTX_ctrl(c.ctx, kCtrlSetKey, 16, short_key));
  const char *file = nullptr, *func = nullptr;
  int line = 0;
  const unsigned long err = ERR_get_error_all(&file, &line, &func, nullptr, nullptr);
  ASSERT_NE(0u, err);
  EXPECT_STREQ("invalid mac key length", ERR_reason_error_string(err));
  EXPECT_STREQ("gostcard engine", ERR_lib_error_string(err));
  EXPECT_STREQ("GOST_IMIT_CTRL", func);
  // The refused key left the context without a key: the final refuses.
  EXPECT_EQ(1, EVP_DigestUpdate(c.ctx, "data", 4));
  unsigned char out[8];
  unsigned int len = 0;
  EXPECT_EQ(0, EVP_DigestFinal_ex(c.ctx, out, &len));
}

TEST_F(GostcardMacTest, FinalWithoutAKeyIsRefused) {
  MdCtx c;
  ASSERT_TRUE(start(c.ctx, nullptr));
  ASSERT_EQ(1, EVP_DigestUpdate(c.ctx, "12345678", 8));
  clear_log();
  unsigned char out[8];
  unsigned int len = 0;
  EXPECT_EQ(0, EVP_DigestFinal_ex(c.ctx, out, &len));
  const unsigned long err = ERR_get_error();
  EXPECT_STREQ("mac key not set", ERR_reason_error_string(err));
  const std::string log = engine_log();
  EXPECT_THAT(log, HasSubstr("gost_imit_final:ERROR:mac key not set"));
  // The log shows that no key was set before the final was refused.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("gost_imito_set_key")));
}

TEST_F(GostcardMacTest, CopyGivesTheSameMac) {
  const std::vector<unsigned char> key = test_key();
  const std::vector<unsigned char> data = pattern(3000);
  MdCtx source, copy;
  ASSERT_TRUE(start(source.ctx, &key));
  ASSERT_EQ(1, EVP_DigestUpdate(source.ctx, data.data(), 1200));
  // The copy is taken after 1200 of the 3000 bytes, and both contexts then take the remaining
  // 1800.
  ASSERT_EQ(1, EVP_MD_CTX_copy_ex(copy.ctx, source.ctx));
  ASSERT_EQ(1, EVP_DigestUpdate(source.ctx, data.data() + 1200, data.size() - 1200));
  ASSERT_EQ(1, EVP_DigestUpdate(copy.ctx, data.data() + 1200, data.size() - 1200));
  unsigned char a[8], b[8];
  unsigned int la = 0, lb = 0;
  ASSERT_EQ(1, EVP_DigestFinal_ex(source.ctx, a, &la));
  // The source is reset before the copy finishes, so the copy's MAC must not depend on the
  // source's state.
  EVP_MD_CTX_reset(source.ctx);
  ASSERT_EQ(1, EVP_DigestFinal_ex(copy.ctx, b, &lb));
  EXPECT_EQ(reference(key, data), to_hex(a, la));
  EXPECT_EQ(to_hex(a, la), to_hex(b, lb));
}

// A final whose session closes only at the second attempt answers failure ("FAILED" and 0),
// although the output holds the MAC.
TEST_F(GostcardMacTest, CloseThatSucceedsOnlyWhenRetriedFailsTheFinal) {
  const std::vector<unsigned char> key = test_key();
  const std::vector<unsigned char> data = pattern(20);
  MdCtx c;
  ASSERT_TRUE(start(c.ctx, &key));
  ASSERT_EQ(1, EVP_DigestUpdate(c.ctx, data.data(), data.size()));
  clear_log();
  unsigned char out[EVP_MAX_MD_SIZE] = {0};
  unsigned int len = 0;
  {
    // The failing close is scoped to this single final.
    FailingClose failing(engine(), functions(), 1);
    EXPECT_EQ(0, EVP_DigestFinal_ex(c.ctx, out, &len));
  }
  // Only the first 4 bytes are compared, the length of the reference MAC.
  EXPECT_EQ(reference(key, data), to_hex(out, 4));
  // Exactly one failed close is logged before the retry.
  EXPECT_EQ(1u, log_count("gost_imit_final:ERROR:C_CloseSession failed - CKR_DEVICE_ERROR"));
  EXPECT_EQ(1u, log_count("gost_imit_final:FAILED"));
  EXPECT_EQ(0u, log_count("gost_imit_final:PASSED"));
}

TEST_F(GostcardMacTest, RecordsNeverHoldTheKey) {
  const std::vector<unsigned char> key = test_key();
  clear_log();
  ASSERT_EQ(8u, mac(key, pattern(20), 20).size());
  const std::string log = engine_log();
  EXPECT_THAT(log, HasSubstr("gost_imit_ctrl:EVP_MD_CTRL_SET_KEY done"));
  EXPECT_THAT(log, HasSubstr("gost_imito_set_key:PASSED"));
  EXPECT_THAT(log, HasSubstr(">>>IMito final MD"));
  // Only the length of the data, never its bytes.
  EXPECT_THAT(log, HasSubstr("gost_imit_update:Imito update data length: 20"));
  // No run of the key's bytes appears in any dump.
  const std::string first_bytes = to_hex(key.data(), 3, testcommon::HexCase::kUpper, " ");
  EXPECT_THAT(log, ::testing::Not(HasSubstr(first_bytes)));
}

}  // namespace
}  // namespace gostcard_test
