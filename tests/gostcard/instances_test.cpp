// Several engine instances in one process, loaded through the dynamic engine as the core library
// keeps one per token slot: each serves its own contexts, and one going away leaves the others
// working.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace gostcard_test {
namespace {

const char kAbcCryptoPro[] = "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c";

// Digest of "abc" with `md` on `impl` (NULL: OpenSSL's default engine for the digest).
std::string digest_abc(const EVP_MD *md, ENGINE *impl) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = md != nullptr && EVP_DigestInit_ex(ctx, md, impl) == 1 && EVP_DigestUpdate(ctx, "abc", 3) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &len) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? to_hex(out, len) : "";
}

class GostcardInstancesTest : public EngineFixture {};

TEST_F(GostcardInstancesTest, SurvivorKeepsWorkingWhenTheOtherIsFreed) {
  // Either instance may go first; the digest OpenSSL's table names (EVP_get_digestbynid) stays.
  for (bool free_first : {true, false}) {
    SCOPED_TRACE(free_first ? "first instance freed" : "second instance freed");
    ENGINE *first = engine() != nullptr ? engine() : open_engine(0);
    ENGINE *second = open_engine(1, "second");
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(kAbcCryptoPro, digest_abc(ENGINE_get_digest(first, NID_id_GostR3411_94), first));
    EXPECT_EQ(kAbcCryptoPro, digest_abc(ENGINE_get_digest(second, NID_id_GostR3411_94), second));

    ENGINE *survivor = free_first ? second : first;
    release_engine(free_first ? first : second);
    ASSERT_TRUE(make_default(survivor));
    clear_log();
    EXPECT_EQ(kAbcCryptoPro, digest_abc(ENGINE_get_digest(survivor, NID_id_GostR3411_94), survivor));
    EXPECT_EQ(kAbcCryptoPro, digest_abc(EVP_get_digestbynid(NID_id_GostR3411_94), nullptr));
    const std::string survivor_id = ENGINE_get_id(survivor);
    EXPECT_THAT(engine_log(), HasSubstr(":" + survivor_id + ":gost_digest_final:PASSED"));
    release_engine(survivor);
  }
}

TEST_F(GostcardInstancesTest, TheServingInstanceDoesTheWork) {
  // Two slots with different hash parameter sets; the digest asked for by name belongs to no
  // instance: the work is done by the default engine, or by the one given.
  ENGINE *first = engine();
  ENGINE *second = open_engine(1, "second");
  ASSERT_NE(nullptr, second);
  ASSERT_EQ(1, ctrl(second, "SET_HASH_OID", 9, const_cast<unsigned char *>(kTestHashOid)));
  const std::string second_value = digest_abc(ENGINE_get_digest(second, NID_id_GostR3411_94), second);
  ASSERT_EQ(64u, second_value.size());
  ASSERT_NE(kAbcCryptoPro, second_value);

  ASSERT_TRUE(make_default(first));
  const EVP_MD *by_name = EVP_get_digestbynid(NID_id_GostR3411_94);
  ASSERT_NE(nullptr, by_name);
  EXPECT_NE(ENGINE_get_digest(first, NID_id_GostR3411_94), by_name);
  EXPECT_NE(ENGINE_get_digest(second, NID_id_GostR3411_94), by_name);
  clear_log();
  EXPECT_EQ(kAbcCryptoPro, digest_abc(by_name, nullptr));
  EXPECT_EQ(kAbcCryptoPro, digest_abc(by_name, first));
  const std::string log = engine_log();
  EXPECT_THAT(log, HasSubstr(":gostcard-test-0:gost_digest_final:PASSED"));
  EXPECT_THAT(log, Not(HasSubstr(":gostcard-second-1:")));

  ASSERT_TRUE(make_default(second));
  EXPECT_EQ(second_value, digest_abc(EVP_get_digestbynid(NID_id_GostR3411_94), nullptr));
}

TEST_F(GostcardInstancesTest, InstancesMadeWithoutTheDynamicEngineToo) {
  // An instance bound directly lives beside the loaded ones and goes away on its own.
  ENGINE *bound = open_engine(1, "bound", kUserPin, Load::kBind);
  ENGINE *loaded = open_engine(1, "loaded");
  ASSERT_NE(nullptr, bound);
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(kAbcCryptoPro, digest_abc(ENGINE_get_digest(bound, NID_id_GostR3411_94), bound));
  release_engine(bound, false);
  EXPECT_EQ(kAbcCryptoPro, digest_abc(ENGINE_get_digest(loaded, NID_id_GostR3411_94), loaded));
  EXPECT_EQ(kAbcCryptoPro, digest_abc(ENGINE_get_digest(engine(), NID_id_GostR3411_94), engine()));
}

TEST_F(GostcardInstancesTest, LoadsAgainAfterEveryInstanceWentAway) {
  const EVP_MD *by_name = EVP_get_digestbynid(NID_id_GostR3411_94);
  ASSERT_NE(nullptr, by_name);
  release_engine(engine());
  // The names stay with the module, which stays loaded; with no engine to serve it the named
  // digest refuses to start.
  EXPECT_EQ(by_name, EVP_get_digestbynid(NID_id_GostR3411_94));
  EXPECT_EQ(32, EVP_MD_get_size(by_name));
  EXPECT_EQ("", digest_abc(by_name, nullptr));
  ENGINE *again = open_engine(0, "again");
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(kAbcCryptoPro, digest_abc(ENGINE_get_digest(again, NID_id_GostR3411_94), again));
  EXPECT_EQ(by_name, EVP_get_digestbynid(NID_id_GostR3411_94));
  ASSERT_TRUE(make_default(again));
  EXPECT_EQ(kAbcCryptoPro, digest_abc(by_name, nullptr));

  // The error strings are there for the new instance.
  ERR_clear_error();
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ASSERT_EQ(1, EVP_DigestInit_ex(ctx, ENGINE_get_digest(again, NID_id_Gost28147_89_MAC), again));
  unsigned char key[16] = {0};
  EXPECT_EQ(0, EVP_MD_CTX_ctrl(ctx, EVP_MD_CTRL_ALG_CTRL + 4, 16, key));
  EXPECT_STREQ("invalid mac key length", ERR_reason_error_string(ERR_get_error()));
  EVP_MD_CTX_free(ctx);
}

}  // namespace
}  // namespace gostcard_test
